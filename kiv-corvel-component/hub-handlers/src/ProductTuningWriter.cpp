/*
 * Brings the endpoint stores in line with the product tuning and records by the way each
 * transaction ends whether a device is ready. UpdateDevice opens the outer transaction, removes
 * tables of a former configuration, has UpdatePersistentStoreForDevice write each bus, and then
 * sends the user settings again. For a bus, the common scope is written before the content modes,
 * both through BusTuningTranslator, whose images travel down the request-handler chain. Refusals
 * come back as false and failures as exceptions; the start-up method holds back the first
 * KivAppException until the other devices are done.
 */
#include "kiv/hub-handlers/ProductTuningWriter.h"

#include <exception>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include <spdlog/spdlog.h>

#include "kiv/hub-core/KivAppException.h"
#include "kiv/hub-handlers/BusTuningTranslator.h"

namespace ptm = Kiv::Audio::ProductTuningModel;
using Kiv::Audio::DeviceManager::Device;

namespace {

using SdkList = std::vector<const ptm::SdkConfiguration*>;
using TuningList = std::vector<const ptm::Tuning*>;
using ContentModeSet = std::set<KivUuid, KivUuidLess>;

// The elements of `items` that `keep` accepts, by pointer and in order.
template <class List, class Items, class Keep>
List Select(const Items& items, Keep&& keep) {
    // The pointers refer to elements of `items`, so the list is valid only while the model it was
    // taken from stays alive and unchanged.
    List selected;
    for (const auto& item : items)
        if (keep(item)) selected.push_back(&item);
    return selected;
}

SdkList SdksOfScope(const ptm::BusConfiguration& bus, ptm::SdkScope::value scope) {
    return Select<SdkList>(bus.sdkConfigurations(), [&](const auto& sdk) { return sdk.scope() == scope; });
}

// The tuning is compared with the endpoint of the configuration, not with that of the device, and
// by Endpoint's own comparison, whereas MatchingConfiguration looks at device type and nature
// alone.
bool BelongsTo(const ptm::Tuning& tuning, const ptm::EndpointConfiguration& endpoint, const ptm::BusConfiguration& bus) {
    return tuning.endpoint() == endpoint.endpoint() && tuning.busType() == bus.bus().busType();
}

// The content modes that the tables of contents of all the SDKs list. Only
// SDKs with a parameters version have tables here: the translation has
// raised for any other before this is asked.
ContentModeSet StoredContentModes(IKivParameterInterface& parameters, const SdkList& sdks) {
    // The result is a separate set, so callers can remove entries from the stores while they walk
    // through it. A mode listed by several SDKs appears once, and the nil key can be among them.
    // The call changes which SDK is selected on `parameters`.
    ContentModeSet modes;
    for (const ptm::SdkConfiguration* configuration : sdks) {
        const ptm::Sdk& sdk = configuration->sdk();
        if (!sdk.parametersVersion()) continue;
        parameters.SelectSdk(sdk.uuid().ToKivUuid(), static_cast<std::uint32_t>(*sdk.parametersVersion()), 0);
        modes.merge(parameters.GetContentModes());
    }
    return modes;
}

}  // namespace

ProductTuningWriter::ProductTuningWriter(const ptm::ProductConfiguration& productConfiguration,
                                         const ptm::TuningPackage& tuningPackage, const std::vector<Device>& devices,
                                         const std::vector<std::unique_ptr<IKivEndpoint>>& endpoints,
                                         RequestHandler& chainHead)
    : m_productConfiguration(productConfiguration),
      m_tuningPackage(tuningPackage),
      m_devices(devices),
      m_endpoints(endpoints),
      m_chainHead(chainHead) {}

// Searches by device id and skips empty slots, so the result does not depend on the device's
// position in the list.
IKivEndpoint& ProductTuningWriter::FindEndpoint(const Device& device) const {
    if (!device.endpoint) throw KivIllegalStateException("Device has no endpoint.");
    for (const auto& endpoint : m_endpoints)
        if (endpoint && endpoint->GetDeviceId() == device.id) return *endpoint;
    throw KivIllegalStateException("No matching endpoint context found.");
}

// An empty transaction that ends with false is enough to put the flag to not ready. A failure to
// store it is only logged, but a device without an endpoint object raises from FindEndpoint.
void ProductTuningWriter::MarkNotReady(const Device& device) {
    IKivEndpoint& endpoint = FindEndpoint(device);
    endpoint.StartTransaction();
    if (!endpoint.StopTransaction(false)) spdlog::error("Could not mark device 'not ready' in persistent store");
}

void ProductTuningWriter::UpdatePersistentStoreWithProductTuningModel() {
    // All devices are marked before the first one is written, so if the start breaks off midway,
    // those not yet reached do not still count as ready from an earlier run.
    for (const Device& device : m_devices) {
        try {
            MarkNotReady(device);
        } catch (const KivIllegalStateException&) {
            spdlog::error("Product controller not found for device");
        }
    }
    // Every device is written even when one fails, so that one device's
    // broken configuration leaves only that device not ready.
    std::exception_ptr first;
    for (const Device& device : m_devices) {
        try {
            UpdateDevice(device);
        } catch (const KivAppException& e) {
            spdlog::error("An error occurred updating device \"{}\" in the persistent store: {}",
                          device.endpoint ? std::string(device.endpoint->name()) : std::string(), e.what());
            // Later failures appear in the log alone; the caller gets the first one with its
            // original type.
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
}

// Name and other properties are not compared. If two configurations share type and nature, the
// earlier one in the document is used and the later one is not reached.
const ptm::EndpointConfiguration* ProductTuningWriter::MatchingConfiguration(const ptm::Endpoint& endpoint) const {
    for (const auto& candidate : m_productConfiguration.endpointConfigurations())
        if (candidate.endpoint().deviceType() == endpoint.deviceType() &&
            candidate.endpoint().nature() == endpoint.nature())
            return &candidate;
    return nullptr;
}

// The same search as FindEndpoint, but with null where that one raises, so UpdateDevice can choose
// its path first.
IKivEndpoint* ProductTuningWriter::EndpointOf(const Device& device) const noexcept {
    for (const auto& endpoint : m_endpoints)
        if (endpoint && endpoint->GetDeviceId() == device.id) return endpoint.get();
    return nullptr;
}

void ProductTuningWriter::UpdateDevice(const Device& device, const DeviceUpdate& update) {
    IKivEndpoint* store = device.endpoint ? EndpointOf(device) : nullptr;
    // Both configurations are pointers into m_productConfiguration, so comparing addresses below
    // is enough to tell whether the device moved to another one. If it matched one before and
    // matches none now, the old tables are removed, nothing new is written and the transaction
    // ends not ready.
    const ptm::EndpointConfiguration* current = device.endpoint ? MatchingConfiguration(*device.endpoint) : nullptr;
    const ptm::EndpointConfiguration* previous =
        update.previousEndpoint != nullptr ? MatchingConfiguration(*update.previousEndpoint) : nullptr;
    if (store == nullptr || (current == nullptr && previous == nullptr)) {
        // Nothing of the product to write here: reported as the writing reports it.
        UpdatePersistentStoreForDevice(device);
        // No transaction is open on this path, so the result has no ready state to decide and is
        // dropped.
        ReapplyUserSettings(device);
        if (store != nullptr && update.initialise) update.initialise(*store);
        return;
    }
    // One transaction for the tables, the user settings and the endpoint's
    // state: the device ends ready only when all of them are in.
    store->StartTransaction();
    bool complete = false;
    try {
        // The stores then hold what a start with the new endpoint writes.
        if (previous != nullptr && previous != current) RemoveTables(*previous, *store);
        const bool written = UpdatePersistentStoreForDevice(device);
        // Called even after a refused tuning image; the two results are combined afterwards so
        // that the first cannot suppress this call.
        const bool applied = ReapplyUserSettings(device);
        if (update.initialise) update.initialise(*store);
        complete = written && applied;
    } catch (...) {
        // The result is ignored so that the original exception is the one the caller sees.
        store->StopTransaction(false);
        throw;
    }
    // A failed end matters only if the device was meant to become ready; an incomplete one has
    // already been reported and is left not ready.
    if (!store->StopTransaction(complete) && complete)
        throw KivPersistentStorageException("Error updating persistent store for device");
}

void ProductTuningWriter::RemoveTables(const ptm::EndpointConfiguration& configuration, IKivEndpoint& store) {
    for (const auto& bus : configuration.busConfigurations()) {
        IKivParameterInterface& parameters = store.GetParameterInterface(bus.bus().uuid().ToKivUuid());
        // One set per bus, because each bus has its own parameter interface. An SDK that a bus
        // lists more than once, for instance under both scopes, has its table dropped once.
        std::set<KivUuid, KivUuidLess> removed;
        for (const auto& sdkConfiguration : bus.sdkConfigurations()) {
            const ptm::Sdk& sdk = sdkConfiguration.sdk();
            const KivUuid id = sdk.uuid().ToKivUuid();
            if (!removed.insert(id).second) continue;
            // An SDK without a parameters version is selected with version 0 instead of raising as
            // the translation does, so the removal can go on.
            parameters.SelectSdk(id, sdk.parametersVersion() ? static_cast<std::uint32_t>(*sdk.parametersVersion()) : 0,
                                 0);
            parameters.RemoveTable();
        }
    }
}

bool ProductTuningWriter::UpdatePersistentStoreForDevice(const Device& device) {
    try {
        // A device without an endpoint raises here, before a transaction is started; the outer
        // handler logs it and passes it on.
        const ptm::Endpoint& endpoint = device.endpoint.value();
        const ptm::EndpointConfiguration* configuration = MatchingConfiguration(endpoint);
        if (configuration == nullptr) {
            spdlog::warn("No matching endpoint configuration found for device of type: {}, exiting",
                         std::string(endpoint.deviceType()));
            return false;
        }

        IKivEndpoint& store = FindEndpoint(device);
        store.StartTransaction();
        bool complete = true;
        try {
            for (const auto& bus : configuration->busConfigurations()) {
                try {
                    IKivParameterInterface& parameters = store.GetParameterInterface(bus.bus().uuid().ToKivUuid());
                    // The call stands to the left of `&&` so that it runs even when an earlier bus
                    // was refused; the other way round, one refusal would skip the remaining
                    // writes.
                    complete = WriteCommonTuning(bus, *configuration, parameters) && complete;
                    complete = WriteContentModeTuning(bus, *configuration, parameters) && complete;
                } catch (const KivPersistentStorageException&) {
                    spdlog::error("Unable to write settings for bus: {}", std::string(bus.bus().busType()));
                }
            }
        } catch (const std::exception&) {
            // The transaction has to end before the exception leaves, and with false, since some
            // buses may be written and others not.
            const bool stopped = store.StopTransaction(false);
            spdlog::info("Exception thrown, ending transaction, leaving endpoint in not ready state, result: {}",
                         stopped);
            throw;
        }
        if (!complete) {
            // A refused image leaves the set incomplete: the device stays not ready.
            store.StopTransaction(false);
            spdlog::error("Tuning of device \"{}\" incomplete, leaving endpoint in not ready state",
                          std::string(endpoint.name()));
            return false;
        }
        if (!store.StopTransaction(true))
            throw KivPersistentStorageException("Error updating persistent store for device");
        return true;
    } catch (const std::exception& e) {
        spdlog::error("UpdatePersistentStoreWithProductTuningModel() caught exception (and rethrowing): {}", e.what());
        throw;
    }
}

// The nil key addresses the common scope. Afterwards the content modes found in the tables are
// walked, and an empty tuning list clears the common SDKs under each of them: with nil and M
// stored, nil is skipped and M is cleared.
bool ProductTuningWriter::WriteCommonTuning(const ptm::BusConfiguration& bus,
                                            const ptm::EndpointConfiguration& endpoint,
                                            IKivParameterInterface& parameters) {
    BusTuningTranslator translator(m_productConfiguration, m_chainHead);
    const SdkList sdks = SdksOfScope(bus, ptm::SdkScope::common);
    const TuningList tunings = Select<TuningList>(m_tuningPackage.commonTunings(),
                                                  [&](const auto& tuning) { return BelongsTo(tuning, endpoint, bus); });
    bool complete = translator.TranslateBusTuning(tunings, sdks, parameters, KivUuid{});
    // Common-scope images that a content mode still holds are removed.
    for (const KivUuid& mode : StoredContentModes(parameters, sdks))
        if (mode != KivUuid{}) complete = translator.TranslateBusTuning({}, sdks, parameters, mode) && complete;
    return complete;
}

// Translates for each content mode of the product, including those without a tuning, whose empty
// list clears the SDKs. Stored modes outside the product follow: with product modes A and B and A
// and C in the tables, A and B are translated and C is cleared.
bool ProductTuningWriter::WriteContentModeTuning(const ptm::BusConfiguration& bus,
                                                 const ptm::EndpointConfiguration& endpoint,
                                                 IKivParameterInterface& parameters) {
    BusTuningTranslator translator(m_productConfiguration, m_chainHead);
    const SdkList sdks = SdksOfScope(bus, ptm::SdkScope::contentMode);
    ContentModeSet productModes;
    bool complete = true;
    for (const auto& contentMode : m_productConfiguration.contentModes()) {
        const KivUuid mode = contentMode.uuid().ToKivUuid();
        // Recorded even if the translation for this mode is refused, so that the loop below does
        // not clear a mode the product still has.
        productModes.insert(mode);
        const TuningList tunings = Select<TuningList>(m_tuningPackage.contentModeTunings(), [&](const auto& tuning) {
            return BelongsTo(tuning, endpoint, bus) && tuning.contentModeKey().ToKivUuid() == mode;
        });
        complete = translator.TranslateBusTuning(tunings, sdks, parameters, mode) && complete;
    }
    // Images of content modes the product no longer has (the nil one included).
    for (const KivUuid& mode : StoredContentModes(parameters, sdks))
        if (productModes.count(mode) == 0) complete = translator.TranslateBusTuning({}, sdks, parameters, mode) && complete;
    return complete;
}

// Reads the current settings through the chain and sends the same map back as a SetState, so the
// handlers apply them again on top of the tuning just written.
bool ProductTuningWriter::ReapplyUserSettings(const Device& device) {
    const std::string deviceType =
        std::to_string(static_cast<std::uint32_t>(static_cast<ptm::DeviceType::value>(device.endpoint.value().deviceType())));
    bool applied = true;
    // Only the graphic EQ prefix is narrowed to the device type: type value 2 gives
    // "v0/geq/stateMap/2/". The custom prefix names no type.
    for (const std::string& prefix : {"v0/geq/stateMap/" + deviceType + "/", std::string("v0/custom/")}) {
        // The state map read below is sent on in the second request and may refer to memory of
        // this zone, so both requests share it.
        msgpack::zone zone;
        CorvelRequestGetState get;
        get.topicPrefix = prefix;
        const CorvelReply reply = m_chainHead.HandleRequest(get, zone);
        const auto* state = std::get_if<CorvelReplyGetState>(&reply);
        // An error reply, like a state that is not a map, is taken as nothing to send again and
        // does not count as a refusal.
        if (state == nullptr) continue;
        if (state->stateMap.type != msgpack::type::MAP) continue;
        CorvelRequestSetState set;
        set.stateMap = state->stateMap.as<StateMap>();
        const CorvelReply result = m_chainHead.HandleRequest(set, zone);
        if (const auto* error = std::get_if<CorvelReplyError>(&result)) {
            spdlog::error("Re-applying the user settings \"{}\" failed: {} (code {})", prefix, error->message,
                          error->errorCode);
            // The loop goes on, so a refusal under the first prefix does not keep the custom
            // settings from being sent.
            applied = false;
        }
    }
    return applied;
}
