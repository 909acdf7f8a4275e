/*
 * Answers queries about auto mode support and, when the product's selection mode is 3, copies
 * per-device-type auto mode flags from a SetState request into the property stores of the matching
 * endpoints. HandleRequest collects the flags, fetches the device list by sending its own GetState
 * to the successor, joins the two on device type and writes one store per endpoint. A failure in
 * that path ends the request with an error; after a success the same request still goes on to the
 * successor. SetProductConfiguration supplies the mode and has to run before a SetState that
 * relies on it.
 */
#include "kiv/user-settings/AutoModeRequestHandler.h"

#include "kiv/device-manager/DevicePlatform.h"
#include "kiv/device-manager/EndpointStoreKeys.h"
#include "kiv/device-manager/PropertyStoreAccess.h"
#include "kiv/hub-core/StateTopic.h"
#include "kiv/platform/PropVariant.h"
#include "kiv/platform/Utf16.h"
#include "kiv/tuning-model/TuningModel.h"

#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <limits>

namespace Kiv::RequestHandler {

namespace {

// Selection mode under which a SetState is written to the endpoints; in the other modes the
// request is merely logged and passed on.
constexpr std::int32_t kOstrel = 3;

// Used for the debug log, so a number outside 0 to 3 yields "unknown" rather than an error.
const char* ModeName(std::int32_t mode)
{
    switch (mode) {
    case 0: return "manual";
    case 1: return "advanced";
    case 2: return "basic";
    case 3: return "ostrel";
    default: return "unknown";
    }
}

// "deviceType" then an optional '-' and digits to the end, within int32.
std::optional<std::int32_t> ParseDeviceTypeKey(std::string_view key)
{
    constexpr std::string_view prefix = "deviceType";
    // On a key shorter than the prefix, substr returns what there is instead of throwing, so short
    // keys simply fail the comparison.
    if (key.substr(0, prefix.size()) != prefix) return std::nullopt;
    const std::string digits(key.substr(prefix.size()));
    // Index of the first digit: 1 for "deviceType-5", 0 for "deviceType5".
    const std::size_t start = !digits.empty() && digits[0] == '-' ? 1 : 0;
    // The size test refuses "deviceType" and "deviceType-", which have no digits; the character
    // test refuses a second sign, blanks and trailing text such as "deviceType5x".
    if (digits.size() == start || digits.find_first_not_of("0123456789", start) != std::string::npos) {
        return std::nullopt;
    }
    // strtoll sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would otherwise look like an overflow here.
    errno = 0;
    const long long value = std::strtoll(digits.c_str(), nullptr, 10);
    // ERANGE catches numbers too large for long long; the two comparisons catch those that fit
    // there but not in int32, so 2147483647 is accepted and 2147483648 is refused.
    if (errno == ERANGE || value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(value);
}

// Matches v0/processing/<uuid>/stateMap followed by at least one more piece. The UUID is not
// compared with ProductUuid, so the topic of a different product matches as well.
bool IsProductProcessingTopic(std::string_view topic)
{
    const std::vector<std::string_view> pieces = SplitString(topic, '/');
    if (pieces.size() < 5 || pieces[0] != "v0" || pieces[1] != "processing" || pieces[3] != "stateMap") return false;
    try {
        // The parsed UUID is discarded: the call serves as a test, and an exception from it means
        // that the third piece is not a UUID.
        KivAppUtils::GetUuidForTextString(pieces[2]);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

// Version 2 of the processing topic, in contrast to the version 0 topics that HandleRequest
// refuses. The trailing slash matters: HandleRequest looks this text up as an exact key, and
// CollectAutoModeStates uses it as a prefix.
std::string AutoModeProcessingKey() { return "v2/processing/" + UuidToText(ProductUuid) + "/stateMap/"; }

// Replaces the store held so far. If the open fails the member stays null, and a later SetBool
// returns E_UNEXPECTED.
HRESULT RegistryPropertyStore::Open(const std::u16string& endpointId, const GUID& clsid)
{
    Close();
    PropertyStoreRef store;
    const HRESULT hr =
        GetPropertyStoreForClsid(Kiv::Platform::Utf16ToUtf8(endpointId), GuidToKivUuid(clsid), store, STGM_READWRITE);
    if (SUCCEEDED(hr)) {
        m_store = store.Get();
        // The local reference gives up its hold when the function returns, so the raw member
        // pointer needs a reference of its own, which Close releases.
        m_store->AddRef();
    }
    return hr;
}

HRESULT RegistryPropertyStore::SetBool(const PROPERTYKEY& key, bool value)
{
    if (m_store == nullptr) return E_UNEXPECTED;
    PROPVARIANT variant;
    HRESULT hr = InitPropVariantFromBoolean(value ? TRUE : FALSE, &variant);
    if (SUCCEEDED(hr)) hr = m_store->SetValue(key, variant);
    // A value set on a property store is not persisted until Commit, so success is reported once
    // both calls have succeeded.
    if (SUCCEEDED(hr)) hr = m_store->Commit();
    PropVariantClear(&variant);
    return hr;
}

// Can be called repeatedly: the pointer is nulled after the release, so a second call does
// nothing. Open relies on this when no store is held yet.
void RegistryPropertyStore::Close()
{
    if (m_store != nullptr) m_store->Release();
    m_store = nullptr;
}

AutoModeRequestHandler::AutoModeRequestHandler(RequestHandler* successor, RegistryPropertyStoreFactory factory,
                                               ApoVersionReader versionReader)
    : SubRequestHandler(successor), m_factory(std::move(factory))
{
    // An empty factory is replaced by one that creates the real registry store, so
    // WriteAutoModeToEndpoints can call m_factory without checking it.
    if (!m_factory) m_factory = [] { return std::make_unique<RegistryPropertyStore>(); };
    // The version is read once, here, and GetState replies repeat this result for the life of the
    // handler. Without a reader the check receives an empty version.
    m_apoCapable = IsApoVersionCapable(versionReader ? versionReader() : std::nullopt);
}

// The first call wins, even when its configuration has no selection mode: m_configured is set
// either way, so a later configuration with mode 3 would be ignored.
void AutoModeRequestHandler::SetProductConfiguration(
    const Kiv::Audio::ProductTuningModel::ProductConfiguration& configuration)
{
    if (m_configured) return;
    if (configuration.autoSelectionMode()) {
        // The inner cast turns the model's type into its plain enumeration value, the outer one
        // into the integer compared with kOstrel.
        m_autoSelectionMode = static_cast<std::int32_t>(
            static_cast<Kiv::Audio::ProductTuningModel::AutoSelectionMode::value>(*configuration.autoSelectionMode()));
    }
    m_configured = true;
}

CorvelReply AutoModeRequestHandler::HandleRequest(const CorvelRequest& request, msgpack::zone& zone)
{
    // Versions 0 and 1 are accepted. The refusal itself is sent with version 0, since the
    // requested version is not one this handler speaks.
    if (request.protocolVersion < 0 || request.protocolVersion > 1) {
        return CorvelReplyError(0, kCorvelProtocolVersionError, "Unsupported protocol version");
    }
    if (request.requestType == "GetState") {
        const auto* get = dynamic_cast<const CorvelRequestGetState*>(&request);
        // The name may stand anywhere in the topic prefix, not just at its end. Other GetState
        // requests go to the successor unchanged.
        if (get == nullptr || get->topicPrefix.find("autoModeEnabled") == std::string::npos) return Send(request, zone);
        CorvelReplyGetState reply;
        reply.protocolVersion = request.protocolVersion;
        // Reports the capability found at construction, not the flags that SetState has written to
        // the endpoints.
        reply.stateMap = MakeMapObject(zone, {{"autoModeEnabled", msgpack::object(m_apoCapable)}});
        return reply;
    }
    const auto* set = dynamic_cast<const CorvelRequestSetState*>(&request);
    // Both the type text and the actual class have to agree before the state map is touched;
    // otherwise the successor decides.
    if (request.requestType != "SetState" || set == nullptr) return Send(request, zone);

    // A version-0 processing state of a product is neither the hub's nor
    // applied here: it is refused rather than dropped with a success.
    for (const auto& [topic, value] : set->stateMap) {
        if (IsProductProcessingTopic(topic)) {
            return CorvelReplyError(request.protocolVersion, kCorvelRequestError,
                                    "Unsupported processing topic " + topic);
        }
    }
    // The exact key has to be present. A topic that merely starts with it does not trigger the
    // write, although CollectAutoModeStates reads such topics once it runs.
    if (set->stateMap.count(AutoModeProcessingKey()) != 0) {
        spdlog::debug("Automode type is: {}", ModeName(m_autoSelectionMode));
        if (m_autoSelectionMode == kOstrel) {
            const std::string failure = ApplyOstrelAutoMode(*set, zone);
            // An error ends the request here, so the successor does not receive the state map when
            // the endpoints could not be updated.
            if (!failure.empty()) return CorvelReplyError(0, kCorvelExecutionError, failure);
        }
    }
    // Reached after a successful write too: the whole map, auto mode entry included, continues
    // down the chain.
    return Send(request, zone);
}

// Returns an empty string on success and otherwise the text for the error reply. The three steps
// depend on each other: flags from the request, endpoint ids from the hub, then the write.
std::string AutoModeRequestHandler::ApplyOstrelAutoMode(const CorvelRequestSetState& request, msgpack::zone& zone)
{
    const std::vector<AutoModeState> states = CollectAutoModeStates(request);
    if (states.empty()) {
        spdlog::error("No Ostrel auto mode device information in SetState request");
        return "No Ostrel auto mode device information in SetState request";
    }
    spdlog::debug("Number of audio devices in incoming SetState request: {} ", states.size());
    const std::map<std::int32_t, std::vector<std::string>> devices = GetDeviceInfo(zone);
    if (devices.empty()) {
        spdlog::error("Failed to get device information from HubService");
        return "Failed to get device information from HubService";
    }
    std::vector<Assignment> assignments;
    for (const AutoModeState& state : states) {
        const auto found = devices.find(state.deviceType);
        // A device type without endpoints is skipped; it is an error just when none of them
        // matches. With flags {1: true, 2: false} and devices {1: [a, b]}, the assignments are
        // (true, a) and (true, b).
        if (found == devices.end()) continue;
        for (const std::string& id : found->second) {
            spdlog::debug("Device type {} with guid {} has Ostrel auto mode enabled {}", state.deviceType, id,
                          state.autoModeEnabled);
            assignments.push_back({state.autoModeEnabled, id});
        }
    }
    if (assignments.empty()) {
        spdlog::error("Unable to match Ostrel auto mode device types to endpoint GUIDs");
        return "Unable to match Ostrel auto mode device types to endpoint GUIDs";
    }
    // False when at least one endpoint failed. Endpoints written before or after the failing one
    // keep their new value.
    if (!WriteAutoModeToEndpoints(assignments)) {
        spdlog::error("Failed to update Ostrel auto mode in registry");
        return "Failed to update Ostrel auto mode in registry";
    }
    spdlog::debug("Ostrel auto mode. Writing to registry successful.");
    return {};
}

// Malformed entries are logged or skipped, not refused, so one bad device does not block the
// others. The caller treats an empty result as the error.
std::vector<AutoModeRequestHandler::AutoModeState> AutoModeRequestHandler::CollectAutoModeStates(
    const CorvelRequestSetState& request)
{
    std::vector<AutoModeState> states;
    const std::string processingKey = AutoModeProcessingKey();
    for (const auto& [topic, value] : request.stateMap) {
        // rfind with position 0 is a starts-with test that does not search the rest of the topic.
        if (topic.rfind(processingKey, 0) != 0) continue;
        if (value.type != msgpack::type::MAP) continue;
        for (std::uint32_t i = 0; i < value.via.map.size; ++i) {
            const msgpack::object_kv& entry = value.via.map.ptr[i];
            if (entry.key.type != msgpack::type::STR) continue;
            const std::string key(KeyOf(entry));
            const std::optional<std::int32_t> deviceType = ParseDeviceTypeKey(key);
            if (!deviceType) continue;
            if (entry.val.type != msgpack::type::MAP) {
                spdlog::warn("Ostrel auto mode device payload has unexpected format for key {}", key);
                continue;
            }
            // The loop below does not stop at the first match, so of duplicate autoModeEnabled
            // fields the last one counts.
            const msgpack::object* flag = nullptr;
            for (std::uint32_t j = 0; j < entry.val.via.map.size; ++j) {
                const msgpack::object& field = entry.val.via.map.ptr[j].key;
                if (field.type == msgpack::type::STR &&
                    std::string_view(field.via.str.ptr, field.via.str.size) == "autoModeEnabled") {
                    flag = &entry.val.via.map.ptr[j].val;
                }
            }
            if (flag == nullptr) {
                spdlog::warn("Ostrel auto mode payload is missing autoModeEnabled for key {}", key);
            } else if (flag->type != msgpack::type::BOOLEAN) {
                spdlog::warn("Ostrel auto mode autoModeEnabled has unexpected type for key {}", key);
            } else {
                spdlog::debug("Collected Ostrel auto mode state: deviceType={}, autoModeEnabled={}", *deviceType,
                              flag->via.boolean);
                // Repeated device types are kept in order. "deviceType1" and "deviceType01" both
                // parse to 1, and the later one is written last and so prevails.
                states.push_back({*deviceType, flag->via.boolean});
            }
        }
    }
    return states;
}

// Maps each device type to the ids of its endpoints. An empty map stands for a failed request as
// well as for a reply without usable devices, and the caller reports both alike.
std::map<std::int32_t, std::vector<std::string>> AutoModeRequestHandler::GetDeviceInfo(msgpack::zone& zone)
{
    std::map<std::int32_t, std::vector<std::string>> devices;
    CorvelRequestGetState request;
    request.topicPrefix = GetTopicVersionPrefix(0) + "/device/";
    // Send hands the query to the successor, so it does not pass through this handler's own
    // HandleRequest.
    const CorvelReply reply = Send(request, zone);
    const auto* state = std::get_if<CorvelReplyGetState>(&reply);
    if (state == nullptr) {
        spdlog::error("Can't get device information from HubService");
        return devices;
    }
    if (state->stateMap.type != msgpack::type::MAP) {
        spdlog::error("ParseDeviceInfoForDeviceType invalid GetState payload");
        return devices;
    }
    const msgpack::object_map& entries = state->stateMap.via.map;
    for (std::uint32_t i = 0; i < entries.size; ++i) {
        if (entries.ptr[i].key.type != msgpack::type::STR) continue;
        const std::string key(KeyOf(entries.ptr[i]));
        spdlog::debug("ParseDeviceInfoForDeviceType State key: {} \n\r", key);
        if (key.rfind("v0/device/stateMap/", 0) != 0) continue;
        // The try block covers a single entry: a malformed device is logged and dropped while the
        // rest of the list is still read.
        try {
            const msgpack::object_map& fields = ReadStringKeyMap(entries.ptr[i].val);
            std::optional<std::int32_t> deviceType;
            std::optional<std::string> deviceId;
            for (std::uint32_t j = 0; j < fields.size; ++j) {
                const std::string_view field = KeyOf(fields.ptr[j]);
                if (field == "deviceType") deviceType = ReadInteger(fields.ptr[j].val);
                if (field == "deviceId") deviceId = fields.ptr[j].val.as<std::string>();
            }
            // Both fields are required and an empty id is dropped, since the id is later used to
            // open a store. Several endpoints of one type accumulate under the same key.
            if (deviceType && deviceId && !deviceId->empty()) devices[*deviceType].push_back(*deviceId);
        } catch (const std::exception&) {
            spdlog::error("ParseDeviceInfoForDeviceType invalid entry for key {}", key);
        }
    }
    return devices;
}

// Keeps going after a failure so that the remaining endpoints still get their flag, and returns
// false if one or more of them failed.
bool AutoModeRequestHandler::WriteAutoModeToEndpoints(const std::vector<Assignment>& assignments)
{
    bool written = true;
    GUID product;
    // The UUID is copied byte for byte into the GUID below, which needs both types to be of equal
    // size.
    static_assert(sizeof product == sizeof ProductUuid);
    std::memcpy(&product, &ProductUuid, sizeof product);
    const PROPERTYKEY key = AutoModeEnabledKey(ProductUuid);
    // The hub's request thread does not keep COM initialised: the endpoint
    // stores are reached inside a scope of their own, as the hub's own writes do.
    const Kiv::Audio::App::ScopedComInit com;
    for (const Assignment& assignment : assignments) {
        // A fresh store for each assignment, so no open handle carries over from one endpoint to
        // the next.
        std::unique_ptr<IRegistryPropertyStore> store = m_factory();
        if (!store) {
            spdlog::error("Registry property store factory returned nullptr for device {}", assignment.endpointId);
            written = false;
            continue;
        }
        // The hub lists ids as UTF-8; the store takes UTF-16.
        HRESULT hr = store->Open(Kiv::Platform::Utf8ToUtf16(assignment.endpointId), product);
        if (FAILED(hr)) {
            spdlog::error("Failed to open registry property store for device {}: HRESULT 0x{:X}", assignment.endpointId,
                          static_cast<std::uint32_t>(hr));
            written = false;
            continue;
        }
        hr = store->SetBool(key, assignment.autoModeEnabled);
        if (FAILED(hr)) {
            spdlog::error("Failed to set Ostrel auto mode for device {}: HRESULT 0x{:X}", assignment.endpointId,
                          static_cast<std::uint32_t>(hr));
            written = false;
        }
        // Also reached when SetBool failed; just the failures to create or open a store leave the
        // iteration earlier.
        store->Close();
    }
    return written;
}

}  // namespace Kiv::RequestHandler
