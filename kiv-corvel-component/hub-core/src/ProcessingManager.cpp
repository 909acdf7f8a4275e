/*
 * Keeps one audio processing state per device type, changes it on SetState requests and announces
 * the result down the handler chain. The manager picks the processing topics out of a request's
 * state map and hands each one to the store, which edits a copy of its states, commits it once the
 * whole topic has been read, and then drives the endpoints. After a successful change the manager
 * publishes the state in three forms through its successor, building the values in the caller's
 * msgpack zone. Requests of other kinds, and topics it does not recognise, go on to the successor
 * too.
 */
#include "kiv/hub-core/ProcessingManager.h"

#include "kiv/hub-core/StateTopic.h"

#include <spdlog/spdlog.h>

#include <stdexcept>

namespace {

// Bit 0 of a PubState request's rawFlags, set by Announce when its persist argument is true.
constexpr std::uint32_t kPersistFlag = 1u << 0;
// Doubles as "no content mode": it is what an endpoint gets when processing is disabled.
const KivUuid kNilUuid{};

// A failed key check, answered as "Invalid value for key".
struct InvalidValue {
    std::string key;
};

// The returned view points into the msgpack object's own bytes, so it is valid only as long as the
// memory behind that object.
std::string_view KeyText(const msgpack::object& key)
{
    if (key.type == msgpack::type::STR) {
        return {key.via.str.ptr, key.via.str.size};
    }
    if (key.type == msgpack::type::BIN) {
        return {key.via.bin.ptr, key.via.bin.size};
    }
    throw msgpack::type_error();
}

// A map whose keys are all str or bin.
const msgpack::object_map& ReadMap(const msgpack::object& value)
{
    if (value.type != msgpack::type::MAP) {
        throw msgpack::type_error();
    }
    // Checking each key here means a bad one is refused before any entry is used, and callers can
    // later run KeyText on the same keys without it throwing.
    for (std::uint32_t i = 0; i < value.via.map.size; ++i) {
        KeyText(value.via.map.ptr[i].key);
    }
    return value.via.map;
}

bool ReadBool(const msgpack::object& value, std::string_view key)
{
    // Strict on type: an integer 0 or 1 is refused, not converted. The thrown key ends up in the
    // log line of SetProcessingState.
    if (value.type != msgpack::type::BOOLEAN) {
        throw InvalidValue{std::string(key)};
    }
    return value.via.boolean;
}

KivUuid ReadContentMode(const msgpack::object& value, std::string_view key)
{
    // A content mode travels as exactly 16 raw bytes. Text of the same UUID, being a str, is
    // refused, and the size check keeps the conversion below from reading past the value.
    if (value.type != msgpack::type::BIN || value.via.bin.size != 16) {
        throw InvalidValue{std::string(key)};
    }
    return KivAppUtils::GetKivUuidForByteArray(reinterpret_cast<const std::uint8_t*>(value.via.bin.ptr), 16);
}

CorvelReply Success(std::int32_t protocolVersion)
{
    CorvelReplySuccess reply;
    reply.protocolVersion = protocolVersion;
    return reply;
}

// Builds the map key for a device type, for example "deviceType0" for index 0. Reading a version 2
// topic and publishing one both use it, so the two formats stay in step.
std::string DeviceTypeKey(std::size_t type)
{
    return "deviceType" + std::to_string(type);
}

}  // namespace

// ---- ProcessingStateStore ----------------------------------------------------

ProcessingStateStore::ProcessingStateStore(const Kiv::Audio::ProductTuningModel::ProductConfiguration& product,
                                           IProcessingDevices& devices, bool apoSupportsAutoMode)
    : m_productUuid(product.uuid().ToKivUuid()), m_devices(devices), m_apoSupportsAutoMode(apoSupportsAutoMode)
{
    for (const auto& contentMode : product.contentModes()) {
        m_contentModes.push_back(contentMode.uuid().ToKivUuid());
    }
    // Each device type starts on the product's first content mode, or on nil if the product lists
    // none. Endpoints are not touched here; they follow at the first apply.
    for (DeviceProcessingState& state : m_states) {
        state.contentMode = m_contentModes.empty() ? kNilUuid : m_contentModes.front();
    }
}

// Nil gets no special treatment here, so callers that accept it test for it before asking.
bool ProcessingStateStore::IsContentMode(const KivUuid& contentMode) const
{
    for (const KivUuid& known : m_contentModes) {
        if (known == contentMode) {
            return true;
        }
    }
    return false;
}

// Reads one topic's map into a copy of the states. Versions 0 and 1 set the same values for all
// device types; version 2 carries a nested map per device type. Every error return leaves m_states
// and the endpoints as they were, because the copy is stored only after the whole map has been
// read.
CorvelReply ProcessingStateStore::SetProcessingState(std::int32_t protocolVersion, const ProcessingStateTopic& topic,
                                                     const msgpack::object_map& values)
{
    std::array<DeviceProcessingState, kDeviceTypeCount> working = m_states;
    // Availability starts afresh from the APO's capability on each request, so an earlier value is
    // not carried over. It stands unless a version 2 map names the field itself.
    for (DeviceProcessingState& state : working) {
        state.autoModeAvailable = m_apoSupportsAutoMode;
    }
    const std::int32_t topicVersion = topic.GetVersion();
    try {
        if (topicVersion == 0 || topicVersion == 1) {
            for (std::uint32_t i = 0; i < values.size; ++i) {
                const std::string_view key = KeyText(values.ptr[i].key);
                const msgpack::object& value = values.ptr[i].val;
                if (key == "enabled") {
                    const bool enabled = ReadBool(value, key);
                    for (DeviceProcessingState& state : working) state.enabled = enabled;
                } else if (key == "contentMode") {
                    const KivUuid contentMode = ReadContentMode(value, key);
                    // In versions 0 and 1 nil is accepted and stored, which clears the content
                    // mode of all device types. Version 2 below treats nil differently.
                    if (contentMode != kNilUuid && !IsContentMode(contentMode)) {
                        return CorvelReplyError(protocolVersion, kCorvelRequestError, "Content mode unavailable");
                    }
                    for (DeviceProcessingState& state : working) state.contentMode = contentMode;
                }
            }
        } else if (topicVersion == 2) {
            for (std::uint32_t i = 0; i < values.size; ++i) {
                const std::string_view key = KeyText(values.ptr[i].key);
                // kDeviceTypeCount serves as "not found", since valid indexes end one below it.
                // The key "deviceType1" gives type 1, while a key that matches no index leaves the
                // marker in place and the request is refused.
                std::size_t type = kDeviceTypeCount;
                for (std::size_t t = 0; t < kDeviceTypeCount; ++t) {
                    if (key == DeviceTypeKey(t)) type = t;
                }
                if (type == kDeviceTypeCount) {
                    return CorvelReplyError(topicVersion, kCorvelRequestError,
                                            "Unsupported key in processing state map");
                }
                // A device type's fields: a map of str or bin keys.
                const msgpack::object_map* read = nullptr;
                try {
                    read = &ReadMap(values.ptr[i].val);
                } catch (const msgpack::type_error&) {
                    // Turned into InvalidValue so that the reply names an invalid value, as for a
                    // wrong field, instead of letting the msgpack error leave this method.
                    throw InvalidValue{std::string(key)};
                }
                const msgpack::object_map& fields = *read;
                // Fields missing from the map keep their present value, so a client may send only
                // what it wants to change.
                DeviceProcessingState& state = working[type];
                for (std::uint32_t f = 0; f < fields.size; ++f) {
                    const std::string_view field = KeyText(fields.ptr[f].key);
                    const msgpack::object& value = fields.ptr[f].val;
                    if (field == "enabled") {
                        state.enabled = ReadBool(value, field);
                    } else if (field == "autoModeEnabled") {
                        state.autoModeEnabled = ReadBool(value, field);
                    } else if (field == "autoModeAvailable") {
                        state.autoModeAvailable = ReadBool(value, field);
                    } else if (field == "contentMode") {
                        const KivUuid contentMode = ReadContentMode(value, field);
                        if (contentMode == kNilUuid) {
                            continue;  // keeps the device type's content mode
                        }
                        if (!IsContentMode(contentMode)) {
                            return CorvelReplyError(protocolVersion, kCorvelRequestError, "Content mode unavailable");
                        }
                        state.contentMode = contentMode;
                    } else {
                        // An unknown field is only logged and the rest of the map still counts,
                        // unlike an unknown device type key, which refuses the whole topic.
                        spdlog::error("Unrecognised key: {}", field);
                    }
                }
            }
        }
        // Any other topic version reads no key and reapplies the state.
    } catch (const InvalidValue& invalid) {
        spdlog::error("Invalid Set Processing State Request, invalid value for key: {}", invalid.key);
        return CorvelReplyError(topicVersion, kCorvelRequestError, "Invalid value for key");
    }
    // The commit point: it must come before the endpoints are updated, as ApplyToEndpoint reads
    // m_states and not the working copy.
    m_states = working;
    ApplyToEndpoints();
    return Success(protocolVersion);
}

// Matches each endpoint to a device by id and applies the state of that device's type. An endpoint
// without a matching device of a supported type is left unchanged.
void ProcessingStateStore::ApplyToEndpoints()
{
    const std::vector<ProcessingDevice> devices = m_devices.Devices();
    for (IKivEndpoint* endpoint : m_devices.Endpoints()) {
        const std::string& id = endpoint->GetDeviceId();
        for (const ProcessingDevice& device : devices) {
            // An entry with no type or one out of range does not end the search; a later entry
            // with the same id can still match.
            if (device.id != id || !device.deviceType ||
                *device.deviceType < 0 || *device.deviceType >= static_cast<std::int32_t>(kDeviceTypeCount)) {
                continue;
            }
            ApplyToEndpoint(*endpoint, *device.deviceType);
            break;
        }
    }
}

void ProcessingStateStore::ApplyToEndpoint(IKivEndpoint& endpoint, std::int32_t deviceType) const
{
    if (deviceType < 0 || deviceType >= static_cast<std::int32_t>(kDeviceTypeCount)) {
        // No state for the type: nothing runs on it.
        endpoint.SetActiveContentMode(kNilUuid);
        endpoint.SetBasicAutoMode(false);
        return;
    }
    const DeviceProcessingState& state = m_states[static_cast<std::size_t>(deviceType)];
    // Disabling is expressed as a nil content mode while the stored one is kept, so enabling again
    // brings it back. Auto mode is passed on whether or not processing is enabled.
    endpoint.SetActiveContentMode(state.enabled ? state.contentMode : kNilUuid);
    endpoint.SetBasicAutoMode(state.autoModeEnabled);
}

// Finds the default render device in the device list and returns the state of its type. Throws if
// there is no default device, if it is not listed, or if its type is absent or out of range. The
// reference points into m_states, so its contents change with the next successful
// SetProcessingState.
const DeviceProcessingState& ProcessingStateStore::GetActiveDeviceState() const
{
    const std::optional<std::string> active = m_devices.DefaultRenderDeviceId();
    if (!active) {
        throw std::runtime_error("Could not get active device processing state");
    }
    for (const ProcessingDevice& device : m_devices.Devices()) {
        if (device.id == *active) {
            // value() throws when the device has no type, so that case reaches callers as an
            // exception like the others.
            const std::int32_t type = device.deviceType.value();
            if (type < 0 || type >= static_cast<std::int32_t>(kDeviceTypeCount)) {
                throw std::runtime_error("Unsupported deviceType");
            }
            return m_states[static_cast<std::size_t>(type)];
        }
    }
    throw std::runtime_error("Could not determine default device type");
}

// With no usable default device this gives a default-constructed state instead of an error, so
// publishing can go ahead without one.
CorvelProcessingStateV1 ProcessingStateStore::GetActiveProcessingState() const noexcept
{
    CorvelProcessingStateV1 result;
    try {
        const DeviceProcessingState& state = GetActiveDeviceState();
        result.contentMode = state.contentMode;
        result.enabled = state.enabled;
    } catch (const std::exception&) {
        result = CorvelProcessingStateV1();
    }
    return result;
}

// ---- ProcessingManager -------------------------------------------------------

ProcessingManager::ProcessingManager(const Kiv::Audio::ProductTuningModel::ProductConfiguration& product,
                                     IProcessingDevices& devices, bool apoSupportsAutoMode, RequestHandler* pSuccessor)
    : RequestHandler(pSuccessor), m_store(product, devices, apoSupportsAutoMode), m_topic(1)
{
}

// Applies the processing topics of a SetState request and passes the other topics to the successor
// as a smaller request of the same type and version. The client gets a single reply: the first
// error found, or else the successor's answer if topics were left over, or else success.
CorvelReply ProcessingManager::HandleRequest(const CorvelRequest& request, msgpack::zone& zone)
{
    if (request.protocolVersion < 0 || request.protocolVersion > 2) {
        return CorvelReplyError(2, kCorvelProtocolVersionError, "Unsupported protocol version");
    }
    const auto* setState = request.requestType == "SetState" ? dynamic_cast<const CorvelRequestSetState*>(&request)
                                                              : nullptr;
    if (setState == nullptr) {
        return RequestHandler::HandleRequest(request, zone);
    }

    CorvelRequestSetState passOn;
    passOn.protocolVersion = request.protocolVersion;
    passOn.requestType = request.requestType;
    std::vector<CorvelReply> replies;
    for (const auto& [topic, value] : setState->stateMap) {
        // Parse overwrites m_topic, and SetProcessingState takes the topic version from it
        // straight afterwards, so the two calls must stay paired.
        if (!m_topic.Parse(topic)) {
            passOn.stateMap.emplace(topic, value);
            continue;
        }
        try {
            replies.push_back(m_store.SetProcessingState(request.protocolVersion, m_topic, ReadMap(value)));
        } catch (const std::exception& e) {
            // Mostly reached when the topic's value is not a map with str or bin keys; the topics
            // after it are then not looked at.
            replies.emplace_back(CorvelReplyError(request.protocolVersion, kCorvelRequestError, e.what()));
            break;
        }
    }
    for (const CorvelReply& reply : replies) {
        // Returning here also means that the topics set aside in passOn are not forwarded.
        if (!std::holds_alternative<CorvelReplySuccess>(reply)) {
            return reply;
        }
        if (!PublishProcessingState(zone)) {
            return CorvelReplyError(request.protocolVersion, kCorvelExecutionError, "Failed to publish updated state");
        }
    }
    if (!passOn.stateMap.empty()) {
        return RequestHandler::HandleRequest(passOn, zone);
    }
    spdlog::debug("State map processed successfully");
    return Success(request.protocolVersion);
}

// Sends one topic as a PubState request and reports whether it was accepted. The qualified base
// class call skips this class's own HandleRequest and goes straight to the successor; without a
// successor the base returns an error and this gives false.
bool ProcessingManager::Announce(std::string topic, const msgpack::object& value, std::int32_t minimumVersion,
                                 std::int32_t maximumVersion, bool persist, msgpack::zone& zone)
{
    CorvelRequestPubState announcement;
    announcement.minimumProtocolVersion = minimumVersion;
    announcement.maximumProtocolVersion = maximumVersion;
    announcement.rawFlags = persist ? kPersistFlag : 0;
    announcement.stateMap.emplace(std::move(topic), value);
    return std::holds_alternative<CorvelReplySuccess>(RequestHandler::HandleRequest(announcement, zone));
}

// Announces the state three times: a version 2 map of all device types, a version 1 value for the
// active device, and that same value under the legacy topic, which is the only one not marked to
// persist. The first failure stops the rest, so earlier announcements may already have gone out.
bool ProcessingManager::PublishProcessingState(msgpack::zone& zone)
{
    msgpack::object v2;
    v2.type = msgpack::type::MAP;
    v2.via.map.size = static_cast<std::uint32_t>(kDeviceTypeCount);
    // The map's entries live in the zone, which frees them as a whole, so the zone must outlast
    // each use of v2.
    v2.via.map.ptr = static_cast<msgpack::object_kv*>(
        zone.allocate_align(sizeof(msgpack::object_kv) * kDeviceTypeCount, MSGPACK_ZONE_ALIGNOF(msgpack::object_kv)));
    for (std::size_t type = 0; type < kDeviceTypeCount; ++type) {
        // Passing the zone makes msgpack copy the key's text into it; the string from
        // DeviceTypeKey is gone at the end of this statement.
        v2.via.map.ptr[type].key = msgpack::object(DeviceTypeKey(type), zone);
        m_store.States()[type].msgpack_object(&v2.via.map.ptr[type].val, zone);
    }
    if (!Announce(ProcessingStateTopic::Make(2, m_store.ProductUuid()), v2, 1, 1, true, zone)) {
        return false;
    }

    msgpack::object v1;
    m_store.GetActiveProcessingState().msgpack_object(&v1, zone);
    if (!Announce(ProcessingStateTopic::Make(1, m_store.ProductUuid()), v1, 1, 1, true, zone)) {
        return false;
    }
    return Announce(std::string(kLegacyProcessingTopic), v1, 0, 0, false, zone);
}

// Gives the stored content mode even while processing is disabled, and nil when the active
// device's state cannot be determined.
KivUuid ProcessingManager::GetActiveContentMode() const noexcept
{
    try {
        return m_store.GetActiveDeviceState().contentMode;
    } catch (...) {
        return KivUuid{};
    }
}
