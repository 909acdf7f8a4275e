// What every translator library is built from: the translation by parameter
// name and kind, the description of a group as requirements, and the class
// factory. A library derives its translator from TranslatorCore, adds its
// acceptance rule (CanTranslate) and, when it needs one, its own
// DescribeRequirements step, and exports CreateClassFactory<TranslatorFactory<It>>.
// All calls: [one thread at a time]; reference counts are [thread-safe].
#pragma once

#include <cstdint>
#include <vector>

#include "kiv/plugin-core/IFactory.h"
#include "kiv/plugin-core/IFeatureConfiguration.h"
#include "kiv/plugin-core/IParameterGroup.h"
#include "kiv/plugin-core/InterfaceIds.h"
#include "kiv/plugin-core/Object.h"
#include "kiv/requirements-translation/ITranslator.h"
#include "kiv/requirements-translation/Requirements.h"

namespace Kiv::RequirementsTranslation {

// Parameter kinds only the translators know (GetTypeId values).
inline constexpr InterfaceId IID_RangedInt32Parameter = MakeGuid("2AF35FC7-3118-4856-9923-6E23B9E1BF15");
inline constexpr InterfaceId IID_CollectionParameter = MakeGuid("51C59036-877D-4E65-B7AA-6168DDAEF7C4");
inline constexpr InterfaceId IID_OptionalGroupParameter = MakeGuid("57929FD4-1EDE-4F32-A6A7-F1A673142C7B");

class TranslatorCore : public ITranslator2, public PluginCoreCommon {
public:
    // Parameters still open for matching, in enumeration order, borrowed (their
    // group or structure keeps them alive).
    using Candidates = std::vector<Kiv::PluginCore::IParameter*>;

    // IBase and ITranslator2; -1 for any other id, -6 for a null out.
    std::int32_t QueryInterface(const InterfaceId& iid, void** out) override;
    std::uint32_t AddRef() override { return IncrementReference(); }

    // The component's defaults for the feature configuration with the values
    // the requirements ask for; a new group owned by the caller, or null when
    // an argument is null, there is no definition or group, or a mandatory
    // requirement is not met.
    Kiv::GenericSdk::IParameterGroup* Translate(IRequirementEnumerable* requirements,
                                                Kiv::GenericSdk::IFeatureConfiguration* feature) override;
    // DescribeParameterGroup.
    IRequirementEnumerable* DescribeRequirements(Kiv::GenericSdk::IParameterGroup* parameters) override;

    // Mandatory requirements first, then optional ones (whose results are
    // ignored); false on the first mandatory requirement not met.
    static bool TranslateRequirements(IRequirementEnumerable* requirements, Kiv::GenericSdk::IParameterGroup* group);
    // Sets the first candidate of the requirement's name and kind that accepts
    // its value and takes it out of the candidates; when none does, the result
    // is whether the requirement is optional.
    static bool MatchRequirement(IRequirement* requirement, Candidates& candidates);
    // The two passes of TranslateRequirements over the members of parameter.
    static bool MatchCompositeMembers(IRequirementEnumerable* children,
                                      Kiv::PluginCore::IEnumerableParameter* parameter);

    // A new list (description record) describing the group's current values,
    // owned by the caller; null for a null group, a group without definition or
    // one of a component this translator does not serve.
    IRequirementEnumerable* DescribeParameterGroup(Kiv::GenericSdk::IParameterGroup* group);
    // Appends the requirement describing parameter (nothing for a kind that is
    // not described).
    void DescribeParameter(IRequirementEnumerable* list, Kiv::PluginCore::IParameter* parameter) const;

    // The 16 bytes of the definition's component id; false when there are none.
    static bool ReadComponentUuid(Kiv::GenericSdk::IDefinition* definition, InterfaceId* uuid);

    // A new translator T(allocate, free) (alignment 16) with one reference;
    // null when an allocation fails.
    template <class T>
    static T* Create(PluginCoreAllocate allocate, PluginCoreFree free) noexcept {
        T* translator = Kiv::PluginCore::NewObject<T>(allocate, free);
        if (translator != nullptr && !translator->HasRecords()) {
            translator->Release();
            return nullptr;
        }
        return translator;
    }

protected:
    // Allocates the description and translation records through the host.
    TranslatorCore(PluginCoreAllocate allocate, PluginCoreFree free) noexcept;
    // Frees both records through the host, before the translator itself is freed.
    ~TranslatorCore();

    bool HasRecords() const noexcept { return m_description != nullptr && m_translation != nullptr; }

private:
    PluginCoreCommon* m_description;  // builds what DescribeRequirements returns
    PluginCoreCommon* m_translation;  // kept for Translate
};

// The class factory of a translator library: the translator for the
// ITranslator2 id, requirement objects for their ids, nothing else.
template <class Translator>
class TranslatorFactory final : public Kiv::PluginCore::Object<TranslatorFactory<Translator>, Kiv::PluginCore::IFactory> {
public:
    TranslatorFactory(PluginCoreAllocate allocate, PluginCoreFree free) noexcept
        : Kiv::PluginCore::Object<TranslatorFactory<Translator>, Kiv::PluginCore::IFactory>(allocate, free),
          m_requirementObjects(allocate, free) {}

    static bool Answers(const InterfaceId& iid) noexcept {
        return Kiv::PluginCore::IsSameId(iid, Kiv::PluginCore::IID_IFactory);
    }

    // -2 for an outer object, -6 for a null out; for ITranslator2 a new
    // translator asked for the id (the caller holds the only reference);
    // otherwise RequirementObjectFactory::CreateInstance.
    std::int32_t CreateInstance(Kiv::PluginCore::IBase* outer, const InterfaceId& id, void** out) override {
        if (outer != nullptr) return Kiv::PluginCore::PluginCoreNoAggregation;
        if (out == nullptr) return Kiv::PluginCore::PluginCoreInvalidArgument;
        if (!Kiv::PluginCore::IsSameId(id, IID_ITranslator2)) return m_requirementObjects.CreateInstance(id, out);
        Translator* translator =
            TranslatorCore::Create<Translator>(this->AllocateCallback(), this->FreeCallback());
        if (translator == nullptr) return Kiv::PluginCore::PluginCoreNoInterface;
        const std::int32_t result = translator->QueryInterface(id, out);
        translator->Release();
        return result;
    }

private:
    RequirementObjectFactory m_requirementObjects;
};

}  // namespace Kiv::RequirementsTranslation
