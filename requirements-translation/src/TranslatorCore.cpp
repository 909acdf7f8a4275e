/*
 * Carries values both ways between requirement lists and a component's parameter groups. Translate
 * creates a group of defaults and tries each requirement against the open candidates:
 * MatchRequirement compares names, Accepts checks kind and value and sets the parameter, and a
 * parameter once matched leaves the list. Composite requirements repeat this on their members with
 * a list of their own. DescribeParameterGroup goes the other way, turning parameters into
 * requirements and recursing into structures and collections. Candidates are borrowed pointers, so
 * the group must outlive the matching.
 */
#include <algorithm>
#include <string>

#include "kiv/plugin-core/ISdkIdentity.h"
#include "kiv/requirements-translation/Translator.h"

namespace Kiv::RequirementsTranslation {

using namespace Kiv::PluginCore;
using Kiv::GenericSdk::IDefinition;
using Kiv::GenericSdk::IFeatureConfiguration;
using Kiv::GenericSdk::IParameterGroup;

namespace {

// The text of a returned string, which is released; "" for none.
std::string TakeText(IString* text) {
    // Adopts the returned reference; the text is copied before owned releases the string at the
    // return.
    Ref<IString> owned(text);
    return owned ? std::string(owned->GetText()) : std::string();
}

// Every element of an enumerable from its start, borrowed: the enumerable's
// owner keeps them alive.
template <class Enumerable>
TranslatorCore::Candidates CandidatesOf(Enumerable* enumerable) {
    TranslatorCore::Candidates candidates;
    candidates.reserve(enumerable->GetCount());
    enumerable->Reset();
    while (IParameter* parameter = enumerable->Next()) {
        candidates.push_back(parameter);
        parameter->Release();
    }
    return candidates;
}

// Both passes over a requirement list against one candidate list.
bool MatchAll(IRequirementEnumerable* requirements, TranslatorCore::Candidates& candidates) {
    // Mandatory requirements choose first, whatever their place in the list. With one parameter
    // "rate" and an optional "rate" listed before a mandatory one, the mandatory value is set and
    // the optional one finds no candidate. Both passes share the candidates, so the second cannot
    // overwrite what the first has set.
    for (const bool optionalPass : {false, true}) {
        requirements->Reset();
        while (IRequirement* raw = requirements->Next()) {
            Ref<IRequirement> requirement(raw);
            if (requirement->IsOptional() != optionalPass) continue;
            if (!TranslatorCore::MatchRequirement(requirement.Get(), candidates) && !optionalPass) return false;
        }
    }
    return true;
}

template <class T>
bool WithinRange(IRangedParameter<T>* parameter, T value) {
    // Both ends belong to the range: with 1 to 8, the values 1 and 8 pass and 9 does not.
    return value >= parameter->GetMinimum() && value <= parameter->GetMaximum();
}

bool SetInteger(IParameter* candidate, std::int32_t value) {
    // An enumeration is matched by option value, not by position: with options 0, 2 and 4, the
    // value 2 selects the second and 1 is refused. Once the candidate answers as an enumeration,
    // the ranges below are not tried.
    if (auto enumeration = QueryAs<IEnumParameter>(candidate, IID_IEnumParameter)) {
        Ref<IEnumOptionEnumerable> options(enumeration->GetOptions());
        if (!options) return false;
        options->Reset();
        while (IEnumOption* raw = options->Next()) {
            Ref<IEnumOption> option(raw);
            if (option->GetValue() == value) {
                enumeration->SetValue(option.Get());
                return true;
            }
        }
        return false;
    }
    auto ranged = QueryAs<IRangedParameter<std::int32_t>>(candidate, IID_IIntegerParameter);
    if (!ranged) ranged = QueryAs<IRangedParameter<std::int32_t>>(candidate, IID_RangedInt32Parameter);
    if (!ranged || !WithinRange(ranged.Get(), value)) return false;
    ranged->SetValue(value);
    return true;
}

// Whether the candidate, whose name matched, takes the requirement's value.
bool Accepts(IRequirement* requirement, const InterfaceId& kind, IParameter* candidate) {
    // The requirement's kind picks the branch and the candidate must answer to the fitting
    // interface, so nothing is converted: an integer requirement does not set a float parameter.
    // An out-of-range number is refused, not clamped.
    if (IsSameId(kind, IID_IBooleanRequirement)) {
        auto parameter = QueryAs<IBooleanParameter>(candidate, IID_IBooleanParameter);
        auto value = QueryAs<IBooleanRequirement>(requirement, IID_IBooleanRequirement);
        if (!parameter || !value) return false;
        parameter->SetValue(value->GetValue());
        return true;
    }
    if (IsSameId(kind, IID_ICompositeRequirement)) {
        auto parameter = QueryAs<IEnumerableParameter>(candidate, IID_IEnumerableParameter);
        auto composite = QueryAs<ICompositeRequirement>(requirement, IID_ICompositeRequirement);
        if (!parameter || !composite) return false;
        Ref<IRequirementEnumerable> children(composite->GetValue());
        // An empty child list accepts a parameter with members and changes none of them.
        return children && TranslatorCore::MatchCompositeMembers(children.Get(), parameter.Get());
    }
    if (IsSameId(kind, IID_IFloatRequirement)) {
        auto parameter = QueryAs<IFloatParameter>(candidate, IID_IFloatParameter);
        auto value = QueryAs<IFloatRequirement>(requirement, IID_IFloatRequirement);
        if (!parameter || !value) return false;
        const float v = value->GetValue();  // a NaN fails both comparisons
        if (!WithinRange<float>(parameter.Get(), v)) return false;
        parameter->SetValue(v);
        return true;
    }
    if (IsSameId(kind, IID_IIntegerRequirement)) {
        auto value = QueryAs<IIntegerRequirement>(requirement, IID_IIntegerRequirement);
        return value && SetInteger(candidate, value->GetValue());
    }
    return false;
}

}  // namespace

// Either record may come out null, since a constructor without exceptions cannot report it. Create
// checks HasRecords afterwards and releases such a translator.
TranslatorCore::TranslatorCore(PluginCoreAllocate allocate, PluginCoreFree free) noexcept
    : PluginCoreCommon(allocate, free),
      m_description(NewObject<PluginCoreCommon>(allocate, free)),
      m_translation(NewObject<PluginCoreCommon>(allocate, free)) {}

// The free callback belongs to the PluginCoreCommon base, which is destroyed after this body, so
// it can still be used here.
TranslatorCore::~TranslatorCore() {
    // Plain records: nothing to destroy, only their blocks to return.
    Free(m_description);
    Free(m_translation);
}

std::int32_t TranslatorCore::QueryInterface(const InterfaceId& iid, void** out) {
    if (out == nullptr) return PluginCoreInvalidArgument;
    if (!IsSameId(iid, IID_IBase) && !IsSameId(iid, IID_ITranslator2)) return PluginCoreNoInterface;
    *out = static_cast<ITranslator2*>(this);
    IncrementReference();
    return PluginCoreSuccess;
}

IParameterGroup* TranslatorCore::Translate(IRequirementEnumerable* requirements, IFeatureConfiguration* feature) {
    if (requirements == nullptr || feature == nullptr) return nullptr;
    Ref<IDefinition> definition(feature->GetDefinition());
    if (!definition) return nullptr;
    Ref<IParameterGroup> group(definition->CreateParameters(feature));
    definition.Reset();
    if (!group) return nullptr;
    try {
        // Values are written straight into the new group. If a mandatory requirement fails
        // halfway, the group is released with the values set so far, and the caller gets null
        // instead of a partly translated group.
        if (!TranslateRequirements(requirements, group.Get())) return nullptr;
    } catch (...) {  // nothing crosses the boundary but the result
        return nullptr;
    }
    return group.Detach();
}

IRequirementEnumerable* TranslatorCore::DescribeRequirements(IParameterGroup* parameters) {
    return DescribeParameterGroup(parameters);
}

bool TranslatorCore::TranslateRequirements(IRequirementEnumerable* requirements, IParameterGroup* group) {
    Ref<IParameterEnumerable> parameters(group->GetParameters());
    if (!parameters) return false;
    Candidates candidates = CandidatesOf(parameters.Get());
    // Only the enumerator goes; the candidates stay valid through the group. They are its
    // top-level parameters, so nested ones are reached only through a composite requirement.
    parameters.Reset();
    return MatchAll(requirements, candidates);
}

// True does not prove that a value was set, as an unmatched optional requirement also gives true.
// Names must be equal in every character, and duplicates are told apart by kind and value: with a
// boolean and a float both named "gain", a float requirement passes over the first and sets the
// second.
bool TranslatorCore::MatchRequirement(IRequirement* requirement, Candidates& candidates) {
    const std::string name = TakeText(requirement->GetName());
    const InterfaceId kind = *requirement->GetClassId();
    for (IParameter* candidate : candidates) {
        if (TakeText(candidate->GetName()) != name) continue;
        if (!Accepts(requirement, kind, candidate)) continue;  // a later one of that name may still match
        std::erase(candidates, candidate);  // also invalidates the loop: leave it
        return true;
    }
    return requirement->IsOptional();
}

// Accepts calls this for each nested composite, so the mandatory and optional rules hold per
// level. An unmet mandatory member makes its composite unaccepted, which fails the translation
// only if that composite is mandatory too.
bool TranslatorCore::MatchCompositeMembers(IRequirementEnumerable* children, IEnumerableParameter* parameter) {
    Candidates members = CandidatesOf(parameter);
    return MatchAll(children, members);
}

IRequirementEnumerable* TranslatorCore::DescribeParameterGroup(IParameterGroup* group) {
    if (group == nullptr) return nullptr;
    {
        Ref<IDefinition> definition(group->GetDefinition());
        if (!definition || !CanTranslate(definition.Get())) return nullptr;
    }
    Ref<RequirementEnumerable> list(CreateRequirementList(*m_description));
    Ref<IParameterEnumerable> parameters(group->GetParameters());
    if (!list || !parameters) return nullptr;
    // Building the texts can throw when memory runs out; list then releases what was described so
    // far.
    try {
        parameters->Reset();
        while (IParameter* raw = parameters->Next()) {
            Ref<IParameter> parameter(raw);
            DescribeParameter(list.Get(), parameter.Get());
        }
    } catch (...) {
        return nullptr;
    }
    return list.Detach();
}

void TranslatorCore::DescribeParameter(IRequirementEnumerable* list, IParameter* parameter) const {
    const InterfaceId kind = *parameter->GetTypeId();
    const std::string friendlyName = TakeText(parameter->GetDisplayName());
    const std::string name = TakeText(parameter->GetName());
    const std::string description = TakeText(parameter->GetDescription());
    // These pointers lead into the three strings above, which must stay unchanged until the
    // requirement is created.
    const char* texts[] = {friendlyName.c_str(), name.c_str(), description.c_str()};
    const PluginCoreCommon& creator = *m_description;

    Ref<IRequirement> requirement;
    const auto composite = [&](const InterfaceId& walkedAs, bool optional) {
        Ref<CompositeRequirement> made(
            CreateCompositeRequirement(creator, texts[0], texts[1], texts[2], nullptr, optional));
        if (!made) return;
        if (auto members = QueryAs<IEnumerableParameter>(parameter, walkedAs)) {
            // The composite was created with an empty list of its own, and the members are added
            // to that list by recursion. If the parameter does not answer to walkedAs, the list
            // stays empty.
            Ref<IRequirementEnumerable> children(made->GetValue());
            members->Reset();
            while (IParameter* raw = members->Next()) {
                Ref<IParameter> member(raw);
                DescribeParameter(children.Get(), member.Get());
            }
        }
        requirement.Reset(made.Detach());
    };

    if (IsSameId(kind, IID_IArrayParameter) || IsSameId(kind, IID_CollectionParameter)) {
        composite(IID_IHomogenousCollection, false);
    } else if (IsSameId(kind, IID_IStructureParameter)) {
        composite(IID_IEnumerableParameter, false);
    } else if (IsSameId(kind, IID_OptionalGroupParameter)) {
        // Described as present but optional; its members are not described.
        void* answer = nullptr;
        // The query only confirms that the parameter answers to its kind, so the reference it
        // yields is dropped at once.
        if (parameter->QueryInterface(IID_OptionalGroupParameter, &answer) == PluginCoreSuccess) {
            static_cast<IBase*>(answer)->Release();
            requirement.Reset(CreateCompositeRequirement(creator, texts[0], texts[1], texts[2], nullptr, true));
        }
    } else if (IsSameId(kind, IID_IBooleanParameter)) {
        if (auto value = QueryAs<IBooleanParameter>(parameter, IID_IBooleanParameter))
            requirement.Reset(
                CreateBooleanRequirement(creator, texts[0], texts[1], texts[2], value->GetValue(), false));
    } else if (IsSameId(kind, IID_IEnumParameter)) {
        if (auto value = QueryAs<IEnumParameter>(parameter, IID_IEnumParameter)) {
            // An enumeration is described by the value of its current option, the number
            // SetInteger looks up on the way back. Without a current option nothing is added.
            Ref<IEnumOption> option(value->GetValue());
            if (option)
                requirement.Reset(
                    CreateIntegerRequirement(creator, texts[0], texts[1], texts[2], option->GetValue(), false));
        }
    } else if (IsSameId(kind, IID_IFloatParameter)) {
        if (auto value = QueryAs<IFloatParameter>(parameter, IID_IFloatParameter))
            requirement.Reset(CreateFloatRequirement(creator, texts[0], texts[1], texts[2], value->GetValue(), false));
    } else if (IsSameId(kind, IID_IIntegerParameter) || IsSameId(kind, IID_RangedInt32Parameter)) {
        // Both integer kinds share this branch because kind itself serves as the interface id to
        // ask for.
        if (auto value = QueryAs<IRangedParameter<std::int32_t>>(parameter, kind))
            requirement.Reset(
                CreateIntegerRequirement(creator, texts[0], texts[1], texts[2], value->GetValue(), false));
    }
    if (requirement) list->Add(requirement.Get());
}

bool TranslatorCore::ReadComponentUuid(IDefinition* definition, InterfaceId* uuid) {
    if (definition == nullptr) return false;
    Ref<Kiv::GenericSdk::ISdkUuid> sdkUuid(definition->GetUuid());
    // On false, uuid is left untouched. On success the id is copied out while sdkUuid still holds
    // the object that owns it.
    if (!sdkUuid || sdkUuid->GetUuid() == nullptr) return false;
    *uuid = *sdkUuid->GetUuid();
    return true;
}

}  // namespace Kiv::RequirementsTranslation
