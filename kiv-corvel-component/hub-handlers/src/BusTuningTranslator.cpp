/*
 * Gives each group of requirements to the first SDK, in list order, that a plugin translator can
 * turn into a parameter image, and sends that image down the request-handler chain as a SetState.
 * The helpers look up definitions and translators in the plugin registries and rebuild the model's
 * requirements as objects made by the translator's own factory; TranslateGroup returns the outcome
 * as an Attempt. TranslateBusTuning moves one index through the SDK list. SDKs that the index
 * passes without an image, and those still ahead of it at the end, have their entry removed
 * directly on the bus, without the chain.
 */
#include "kiv/hub-handlers/BusTuningTranslator.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <variant>

#include <spdlog/spdlog.h>

#include "kiv/app-utils/HubPluginHost.h"
#include "kiv/hub-core/KivAppException.h"
#include "kiv/hub-core/StateTopic.h"
#include "kiv/hub-handlers/TuningManager.h"
#include "kiv/plugin-core/IDataBlob.h"
#include "kiv/plugin-core/IFeatureConfiguration.h"
#include "kiv/plugin-core/Object.h"
#include "kiv/requirements-translation/IRequirement.h"

namespace ptm = Kiv::Audio::ProductTuningModel;
namespace rt = Kiv::RequirementsTranslation;
using Kiv::PluginCore::IFactory;
using Kiv::PluginCore::InterfaceId;
using Kiv::PluginCore::Ref;

namespace {

// Copies the bytes unchanged, so the ids in the plugin registries have to use the memory layout of
// KivUuid; the assertion checks the size and nothing more.
InterfaceId ToInterfaceId(const KivUuid& id) {
    InterfaceId result;
    static_assert(sizeof(result) == sizeof(id));
    std::memcpy(&result, &id, sizeof(result));
    return result;
}

// Null when the registry is not loaded, which TranslateGroup treats like a definition that was not
// found.
Kiv::GenericSdk::IDefinition* FindSdkDefinition(const KivUuid& id, std::int32_t version) {
    auto& holder = Kiv::Service::GetSdkPluginRegistry();
    if (!holder.loaded) return nullptr;
    return holder.registry.FindDefinition(ToInterfaceId(id), static_cast<std::uint32_t>(version), 0);
}

rt::ITranslator2* FindTranslatorForDefinition(Kiv::GenericSdk::IDefinition* definition) {
    auto& holder = Kiv::Service::GetTranslatorPluginRegistry();
    return holder.loaded ? holder.registry.FindTranslatorFor(definition) : nullptr;
}

// Looks the translator up by id and version instead of by definition, so it can also serve an SDK
// whose definition is not in the SDK registry.
rt::ITranslator* FindFirstVersionTranslator(const KivUuid& id, std::int32_t version) {
    auto& holder = Kiv::Service::GetTranslatorPluginRegistry();
    return holder.loaded ? holder.registry.FindTranslator(ToInterfaceId(id), static_cast<std::uint32_t>(version))
                         : nullptr;
}

IFactory* GetTranslatorFactory(Kiv::PluginCore::IBase* translator) {
    auto& holder = Kiv::Service::GetTranslatorPluginRegistry();
    return holder.loaded ? holder.registry.GetFactory(translator) : nullptr;
}

// An empty Ref stands for either failure: no factory, or a nonzero result of CreateInstance. T has
// to be the interface that `id` names, since the void pointer is cast without a check.
template <class T>
Ref<T> Create(IFactory* factory, const InterfaceId& id) {
    void* object = nullptr;
    if (factory == nullptr || factory->CreateInstance(nullptr, id, &object) != 0) return Ref<T>();
    return Ref<T>(static_cast<T*>(object));
}

// Each getter hands out a text object that is filled in place and then released here. Where a
// getter gives null, that text is skipped.
void SetTexts(rt::IRequirement* object, const ptm::Requirement& r, bool optional) {
    const auto set = [](Kiv::PluginCore::IString* text, const std::string& value) {
        if (text == nullptr) return;
        text->SetText(value.c_str());
        text->Release();
    };
    set(object->GetFriendlyName(), r.friendlyName());
    set(object->GetName(), r.name());
    set(object->GetDescription(), r.description());
    object->SetOptional(optional);
}

// The model says whether a requirement is mandatory and the plugin object whether it is optional,
// hence the negation. If the factory cannot make the object, the requirement is left out of the
// list without a message and the translator does not see it.
template <class Interface, class Value>
void AddValue(IFactory* factory, const InterfaceId& id, const ptm::Requirement& r, Value value,
              rt::IRequirementEnumerable* list) {
    Ref<Interface> object = Create<Interface>(factory, id);
    if (!object) return;
    SetTexts(object.Get(), r, !r.isMandatory());
    object->SetValue(value);
    list->Add(object.Get());
}

// Picks the object by the requirement's dynamic type and calls itself for the parts of a
// composite, so composites can nest. A type outside these four adds nothing.
void AddRequirementObject(IFactory* factory, const ptm::Requirement& r, rt::IRequirementEnumerable* list) {
    if (const auto* b = dynamic_cast<const ptm::BooleanRequirement*>(&r)) {
        AddValue<rt::IBooleanRequirement>(factory, rt::IID_IBooleanRequirement, r, bool(b->requiredValue()), list);
    } else if (const auto* c = dynamic_cast<const ptm::CompositeRequirement*>(&r)) {
        Ref<rt::IRequirementEnumerable> children = Create<rt::IRequirementEnumerable>(factory, rt::IID_IRequirementEnumerable);
        if (!children) return;
        std::vector<const ptm::AbstractValueRequirement*> members;
        for (const auto& m : c->booleanRequirements()) members.push_back(&m);
        for (const auto& m : c->floatRequirements()) members.push_back(&m);
        for (const auto& m : c->integerRequirements()) members.push_back(&m);
        // The model keeps the three value types in separate sequences, so their common order has
        // to be rebuilt from the indexes. The sort is stable: members of equal index stay in the
        // order boolean, float, integer.
        std::stable_sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
            return static_cast<std::uint32_t>(a->index()) < static_cast<std::uint32_t>(b->index());
        });
        // Child requirements are taken in document order and fill the gaps between the indexed
        // members. With members at 0 and 3 and children X and Y, the list becomes member 0, X, Y,
        // member 3. Once the children run out, a member is added even if its index is above the
        // position reached; children left over follow the last member.
        auto child = c->childRequirements().begin();
        const auto childEnd = c->childRequirements().end();
        std::uint32_t position = 0;
        for (const auto* member : members) {
            while (static_cast<std::uint32_t>(member->index()) != position && child != childEnd) {
                AddRequirementObject(factory, *child++, children.Get());
                ++position;
            }
            AddRequirementObject(factory, *member, children.Get());
            ++position;
        }
        for (; child != childEnd; ++child) AddRequirementObject(factory, *child, children.Get());
        // The composite joins the parent list last, so SetValue receives a child list that is
        // already filled.
        AddValue<rt::ICompositeRequirement>(factory, rt::IID_ICompositeRequirement, r, children.Get(), list);
    } else if (const auto* f = dynamic_cast<const ptm::FloatRequirement*>(&r)) {
        AddValue<rt::IFloatRequirement>(factory, rt::IID_IFloatRequirement, r, float(f->requiredValue()), list);
    } else if (const auto* i = dynamic_cast<const ptm::IntegerRequirement*>(&r)) {
        AddValue<rt::IIntegerRequirement>(factory, rt::IID_IIntegerRequirement, r,
                                          static_cast<std::int32_t>(i->requiredValue()), list);
    }
}

// A new list owned by the caller; null when the translator's library gives none.
rt::IRequirementEnumerable* BuildRequirementList(Kiv::PluginCore::IBase* translator,
                                                 const ptm::SdkRequirementsGroup::requirements_sequence& requirements) {
    // The factory is the one registered for this translator, so the translator is given objects of
    // its own library.
    Ref<IFactory> factory(GetTranslatorFactory(translator));
    Ref<rt::IRequirementEnumerable> list = Create<rt::IRequirementEnumerable>(factory.Get(), rt::IID_IRequirementEnumerable);
    if (!list) return nullptr;
    for (const auto& r : requirements) AddRequirementObject(factory.Get(), r, list.Get());
    return list.Detach();
}

std::string VersionText(const ptm::Sdk& sdk) {
    std::ostringstream out;
    out << sdk.version();
    return out.str();
}

std::string SdkText(const ptm::Sdk& sdk) {
    return sdk.name() + " (" + static_cast<const std::string&>(sdk.uuid()) + ")";
}

// Raises even for an SDK that would merely be cleared, because the version is also needed to
// select its entry.
std::int32_t ParametersVersionOf(const ptm::Sdk& sdk) {
    if (!sdk.parametersVersion())
        throw KivIllegalStateException("Parameters version must be specified for SDK " + SdkText(sdk) + " " +
                                       VersionText(sdk));
    return *sdk.parametersVersion();
}

// translatorFound only chooses the log text: a missing translator and one that returns nothing
// both leave `group` empty and are handled alike.
struct Attempt {
    Ref<Kiv::GenericSdk::IParameterGroup> group;
    bool translatorFound = false;
};

// Prefers the translator that fits the SDK's definition. The first-version one is tried when there
// is no definition or no translator for it, but not when the preferred translator was found and
// failed to translate.
Attempt TranslateGroup(const KivUuid& id, std::int32_t version,
                       const ptm::SdkRequirementsGroup::requirements_sequence& requirements) {
    Attempt attempt;
    Ref<Kiv::GenericSdk::IDefinition> definition(FindSdkDefinition(id, version));
    if (definition) {
        Ref<rt::ITranslator2> translator(FindTranslatorForDefinition(definition.Get()));
        if (translator) {
            attempt.translatorFound = true;
            Ref<Kiv::GenericSdk::IFeatureConfiguration> feature(definition->CreateFeatureConfiguration());
            Ref<rt::IRequirementEnumerable> list(BuildRequirementList(translator.Get(), requirements));
            if (list) attempt.group.Reset(translator->Translate(list.Get(), feature.Get()));
            return attempt;
        }
    }
    Ref<rt::ITranslator> first(FindFirstVersionTranslator(id, version));
    if (!first) return attempt;
    attempt.translatorFound = true;
    Ref<Kiv::GenericSdk::IDefinition> own(first->GetDefinition());
    // Here the feature configuration comes from the translator's own definition, as the SDK
    // registry may have none. Without an own definition, Translate is given a null configuration.
    Ref<Kiv::GenericSdk::IFeatureConfiguration> feature(own ? own->CreateFeatureConfiguration() : nullptr);
    Ref<rt::IRequirementEnumerable> list(BuildRequirementList(first.Get(), requirements));
    if (list) attempt.group.Reset(first->Translate(list.Get(), feature.Get()));
    return attempt;
}

bool HasMandatory(const ptm::SdkRequirementsGroup& group) {
    return std::any_of(group.requirements().begin(), group.requirements().end(),
                       [](const ptm::Requirement& r) { return r.isMandatory(); });
}

// Remove takes no arguments and acts on what is selected on the bus, so both selections have to
// come first. A nil key selects the common-scope entry.
void Clear(IKivParameterInterface& bus, const KivUuid& id, std::uint32_t version, const KivUuid& key) {
    bus.SelectSdk(id, version, 0);
    bus.SelectContentMode(key);
    bus.Remove();
}

}  // namespace

// Example with SDKs A, B, C and groups g1, g2: if A yields no image it is cleared, g1 goes to B
// and g2 to C. With g1 alone, C is cleared at the end. An SDK that was passed over is not offered
// to later groups of the same tuning. An empty tuning list clears each SDK under the key, which
// ProductTuningWriter uses to remove content modes that are no longer wanted.
bool BusTuningTranslator::TranslateBusTuning(const std::vector<const ptm::Tuning*>& tunings,
                                             const std::vector<const ptm::SdkConfiguration*>& sdks,
                                             IKivParameterInterface& bus, const KivUuid& key) {
    const KivUuid product = m_productConfiguration.uuid().ToKivUuid();
    bool complete = true;
    std::size_t n = 0;
    for (const ptm::Tuning* tuning : tunings) {
        // Each tuning starts again at the first SDK; the clearing after the loops begins where the
        // last tuning stopped.
        n = 0;
        for (const auto& group : tuning->requirementsGroup().sdkRequirementsGroup()) {
            if (group.requirements().empty()) continue;
            for (;;) {
                // No SDK is left. A group without mandatory requirements is dropped; as n stays at
                // the end, later groups of this tuning arrive here too and are dropped or raise by
                // the same test.
                if (n >= sdks.size()) {
                    if (HasMandatory(group))
                        throw KivIllegalStateException("Insufficient modules to satisfy tuning requirements.");
                    break;
                }
                const ptm::Sdk& sdk = sdks[n]->sdk();
                const std::int32_t pv = ParametersVersionOf(sdk);
                const KivUuid id = sdk.uuid().ToKivUuid();
                Attempt attempt = TranslateGroup(id, pv, group.requirements());
                Ref<Kiv::PluginCore::IDataBlob> blob(attempt.group ? attempt.group->ToDataBlob() : nullptr);
                // A group that gives no data, or more bytes than 32 bits can count, is handled as
                // if it had not been translated.
                if (blob && blob->GetData() != nullptr &&
                    blob->GetSize() <= std::numeric_limits<std::uint32_t>::max()) {
                    const auto* bytes = static_cast<const std::uint8_t*>(blob->GetData());
                    TuningValue value;
                    value.sdkParameters.formatVersion = pv;
                    value.sdkParameters.payload.assign(bytes, bytes + blob->GetSize());
                    value.sdkEnabled = true;
                    // The packed value may refer to memory of this zone, so the zone has to live
                    // until the chain has replied.
                    msgpack::zone zone;
                    msgpack::object object;
                    value.msgpack_object(&object, zone);
                    CorvelRequestSetState request;
                    // The common scope comes in as a nil key but is expressed by a topic without a
                    // content mode, so the nil id must not reach the topic.
                    const std::optional<KivUuid> mode =
                        key == KivUuid{} ? std::nullopt : std::optional<KivUuid>(key);
                    // The topic names the device type and bus type of the tuning, not the `bus`
                    // object, and SDK index 0, the same index that Clear selects.
                    request.stateMap.emplace(
                        MakeTuningTopic(0, product, static_cast<std::uint32_t>(static_cast<ptm::DeviceType::value>(
                                                        tuning->endpoint().deviceType())),
                                        static_cast<std::uint32_t>(static_cast<ptm::BusType::value>(tuning->busType())),
                                        id, 0, mode),
                        object);
                    const std::string topic = request.stateMap.begin()->first;
                    const CorvelReply reply = m_chainHead.HandleRequest(request, zone);
                    // A refusal neither stops the work nor frees the SDK: n moves on as after a
                    // success, the SDK's entry is not cleared, and the caller learns of it from
                    // the result.
                    if (const auto* error = std::get_if<CorvelReplyError>(&reply)) {
                        spdlog::error("Tuning \"{}\" was not applied: {} (code {})", topic, error->message,
                                      error->errorCode);
                        complete = false;
                    }
                    ++n;
                    break;
                }
                spdlog::info("{}", std::string(attempt.translatorFound ? "Requirements could not be translated"
                                                                       : "No translator found") +
                                       " for SDK " + SdkText(sdk) + "\n version " + VersionText(sdk) +
                                       "\nparametersVersion " + std::to_string(pv));
                // If the group was translated but gave no usable blob, its own image version
                // selects the entry to remove, otherwise the parameters version does.
                Clear(bus, id,
                      attempt.group ? attempt.group->GetImageVersion() : static_cast<std::uint32_t>(pv), key);
                ++n;
            }
        }
    }
    // The SDKs after the last one used may still hold an image from an earlier run under this key.
    // One without a parameters version raises here as well.
    for (; n < sdks.size(); ++n) {
        const ptm::Sdk& sdk = sdks[n]->sdk();
        const std::int32_t pv = ParametersVersionOf(sdk);
        Clear(bus, sdk.uuid().ToKivUuid(), static_cast<std::uint32_t>(pv), key);
    }
    return complete;
}
