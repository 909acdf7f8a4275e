// The translator of the dynamic crosstalk cancellation component alone. Its
// described requirements leave the gain and crossover optional from
// parameters version 2 on.
#include <cstring>

#include "kiv/requirements-translation/Translator.h"

namespace Kiv::RequirementsTranslation {

namespace {
// Claims one component by its UUID and adjusts how that component's parameters are described. The
// shared core builds the requirement list from a parameter group, then this class walks the list
// and marks two names optional. The factory at the end of the file hands out translators made with
// the host's allocator pair.
constexpr InterfaceId kDynamicCtcUuid = MakeGuid("47F19391-0E42-4FA4-8FBC-690489C0B8EA");
// Matched with strcmp against the requirement names, so case counts: "gainDB" would not be
// relaxed.
constexpr const char* kRelaxed[] = {"gainDb", "crossoverFrequency"};
}  // namespace

class KivCtcTranslator final : public TranslatorCore {
public:
    KivCtcTranslator(PluginCoreAllocate allocate, PluginCoreFree free) noexcept : TranslatorCore(allocate, free) {}

    std::uint32_t Release() override { return Kiv::PluginCore::ReleaseObject(this); }

    bool CanTranslate(Kiv::GenericSdk::IDefinition* definition) override
    {
        // The id is compared after a successful read, so an unreadable definition gives false.
        InterfaceId uuid{};
        return ReadComponentUuid(definition, &uuid) && Kiv::PluginCore::IsSameId(uuid, kDynamicCtcUuid);
    }

    IRequirementEnumerable* DescribeRequirements(Kiv::GenericSdk::IParameterGroup* group) override
    {
        if (group == nullptr) return nullptr;
        IRequirementEnumerable* list = DescribeParameterGroup(group);
        if (list == nullptr) return nullptr;
        // The cast makes a version of 0x80000000 or more negative, so it is treated like version 1
        // and keeps its requirements mandatory.
        if (static_cast<std::int32_t>(group->GetImageVersion()) <= 1) return list;
        list->Reset();
        while (IRequirement* requirement = list->Next()) {
            // Takes over the reference from Next at once, so the `continue` below releases it too.
            Kiv::PluginCore::Ref<IRequirement> owned(requirement);
            Kiv::PluginCore::Ref<Kiv::PluginCore::IString> name(requirement->GetName());
            if (!name) continue;
            const char* text = name->GetText();
            for (const char* relaxed : kRelaxed) {
                if (text != nullptr && std::strcmp(text, relaxed) == 0) requirement->SetOptional(true);
            }
        }
        // The walk has left the list at its end, so a caller that iterates it starts with Reset.
        return list;
    }
};

using KivCtcTranslatorFactory = TranslatorFactory<KivCtcTranslator>;

}  // namespace Kiv::RequirementsTranslation

extern "C" KIV_PLUGIN_EXPORT Kiv::PluginCore::IFactory* PluginCoreGetClassFactory(
    Kiv::PluginCore::PluginCoreAllocate allocate, Kiv::PluginCore::PluginCoreFree free) {
    using namespace Kiv::RequirementsTranslation;
    return Kiv::PluginCore::NewObject<KivCtcTranslatorFactory>(allocate, free);
}
