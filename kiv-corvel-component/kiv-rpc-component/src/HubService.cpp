/*
 * Carries each control or mode call over one ZeroMQ request socket to the hub as msgpack. Getters
 * fetch a state map, look up one topic in it and reduce the entry to an int; setters pack a small
 * map and send it under a topic. Both go through Exchange, which handles stopping, timeouts and
 * reconnecting. Requests share m_socket without a lock here, so callers must run them one at a
 * time; only the stopping call may come in from another thread. Objects read from a reply point
 * into that reply's memory, so the reply must outlive them.
 */
#include "kiv/rpc-component/HubService.h"

#include "kiv/hub-core/CorvelProtocol.h"
#include "kiv/hub-core/KivAppException.h"
#include "kiv/hub-core/StateTopic.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace Kiv::Service {

namespace {

// Stands for Off where a content mode's UUID text is asked for, and is the content mode written
// when the current state could not be read.
constexpr const char* kNilUuidText = "00000000-0000-0000-0000-000000000000";
constexpr const char* kUnknownText = "Unknown";
// Topics are completed with a device index and a slash, so headphones use "v0/geq/stateMap/0/".
// The trailing slash belongs to the key, because lookups compare the whole text.
constexpr const char* kGeqTopic = "v0/geq/stateMap/";
constexpr const char* kClearDialogTopic = "v0/custom/cleardialog/stateMap/";

using Packer = msgpack::packer<msgpack::sbuffer>;

// The clear-dialogue setting `key` of what `settings` reads, converted by `read`;
// kClearDialogFailure, logged for `label`, when it is missing or cannot be read.
template <typename Settings, typename Read>
int ReadClearDialogSetting(const char* label, const char* key, Settings&& settings, Read&& read)
{
    // The call that fetches the settings is inside the try as well, so a missing reply, a missing
    // topic or a ZeroMQ error ends as kClearDialogFailure and not as an exception to the caller.
    try {
        const auto all = settings();
        const auto found = all.find(key);
        if (found == all.end()) {
            spdlog::error("HubService : {}  Unable to find ClearDiaog '{}' key", label, key);
            return kClearDialogFailure;
        }
        return read(found->second);
    } catch (const std::exception& e) {
        spdlog::error("HubService : {}  Exception while parsing ZMQ reply: {}", label, e.what());
        return kClearDialogFailure;
    }
}

// Packs the settings map {key: value} of a one-field set.
template <typename Value>
std::function<void(Packer&)> OneField(const char* key, Value value)
{
    // The key is captured as a pointer, so it must outlive the returned function; the callers pass
    // string literals. The value is copied.
    return [key, value](Packer& packer) {
        packer.pack_map(1);
        packer.pack(key);
        packer.pack(value);
    };
}

// The processing-state entry, the ChangeContentMode key and the device index
// the getters read, per form factor.
const char* DeviceTypeKey(FormFactor formFactor)
{
    // The empty text for other form factors is a marker: GetDeviceStateForFormFactor answers false
    // when it gets it.
    switch (formFactor) {
    case FormFactor::internalSpeaker: return "deviceType1";
    case FormFactor::headphones: return "deviceType0";
    case FormFactor::externalSpeaker: return "deviceType2";
    default: return "";
    }
}

// A read needs a single device, so everything but headphones reads index 1, even the form factors
// whose writes go to both indices.
char ReadIndex(FormFactor formFactor) { return formFactor == FormFactor::headphones ? '0' : '1'; }

std::vector<char> WrittenIndices(FormFactor formFactor)
{
    // Speaker and headphones are written alone; an external speaker or no form factor writes index
    // 0 and then 1. ResetGEQ relies on this to reach both with FormFactor::none.
    if (formFactor == FormFactor::internalSpeaker) return {'1'};
    if (formFactor == FormFactor::headphones) return {'0'};
    return {'0', '1'};
}

msgpack::unpack_limit NoLimits()
{
    // The six limits are for array, map, string, binary and extension sizes and for nesting depth.
    // At this value none of them turns away a large state map.
    constexpr std::size_t most = 0xFFFFFFFFu;
    return msgpack::unpack_limit(most, most, most, most, most, most);
}

// Returns a pointer into the map's own storage, valid as long as the handle that owns it, or null
// when the key is missing. The first of two equal keys wins. A value that is not a map, or a
// non-string key met before the match, throws type_error, so callers need a handler for it.
const msgpack::object* FindKey(const msgpack::object& map, std::string_view key)
{
    if (map.type != msgpack::type::MAP) throw msgpack::type_error();
    for (std::uint32_t i = 0; i < map.via.map.size; ++i) {
        const msgpack::object_kv& entry = map.via.map.ptr[i];
        if (entry.key.type != msgpack::type::STR) throw msgpack::type_error();
        if (std::string_view(entry.key.via.str.ptr, entry.key.via.str.size) == key) return &entry.val;
    }
    return nullptr;
}

// Needed before via.map is read directly: via is a union, and its map member means nothing for a
// value of another type.
void RequireMap(const msgpack::object& value)
{
    if (value.type != msgpack::type::MAP) throw msgpack::type_error();
}

int ReadBoolean(const msgpack::object& value)
{
    // Strict on purpose of type: an integer 1 is refused with type_error and not taken as true.
    if (value.type != msgpack::type::BOOLEAN) throw msgpack::type_error();
    return value.via.boolean ? 1 : 0;
}

// A whole-number gain from an integer or a float, truncated towards zero and
// held to the 32-bit range; not-a-number reads as 0.
int ReadGain(const msgpack::object& value)
{
    constexpr double lowest = std::numeric_limits<int>::min();
    constexpr double highest = std::numeric_limits<int>::max();
    switch (value.type) {
    case msgpack::type::POSITIVE_INTEGER:
        // Compared as 64-bit before the cast, so 3000000000 becomes 2147483647 and does not wrap
        // to a negative gain.
        return static_cast<int>(std::min<std::uint64_t>(value.via.u64, std::numeric_limits<int>::max()));
    case msgpack::type::NEGATIVE_INTEGER:
        return static_cast<int>(std::max<std::int64_t>(value.via.i64, std::numeric_limits<int>::min()));
    case msgpack::type::FLOAT32:
    case msgpack::type::FLOAT64: {
        // msgpack keeps 32-bit floats in f64 too, so one read serves both types. Truncation goes
        // towards zero: 3.9 gives 3 and -3.9 gives -3.
        const double gain = std::trunc(value.via.f64);
        // Must come before the clamp, which lets not-a-number through; casting that to int is
        // undefined.
        if (std::isnan(gain)) return 0;
        return static_cast<int>(std::clamp(gain, lowest, highest));
    }
    default: throw msgpack::type_error();
    }
}

std::string ProcessingTopicFor(const std::string& productUuid)
{
    // The UUID is parsed and written again so that its spelling is the one GetTextStringForUuid
    // produces, since the topic is later looked up by exact text. A product id that does not parse
    // is logged and used as given, so construction goes on.
    std::string text = productUuid;
    try {
        text = KivAppUtils::GetTextStringForUuid(KivAppUtils::GetUuidForTextString(productUuid));
    } catch (const KivAppException&) {
        spdlog::error("HubService : the product UUID {} is not a UUID", productUuid);
    }
    return GetTopicVersionPrefix(2) + "/processing/" + text + "/stateMap/";
}

// Logs an error reply to a setter's request.
void LogErrorReply(const zmq::message_t& reply, std::string_view label)
{
    // Nothing may escape from here: the request has already been sent, and a reply that cannot be
    // read should only be logged. An empty reply also ends in the handler, as unpacking it throws.
    try {
        const msgpack::object_handle handle = msgpack::unpack(static_cast<const char*>(reply.data()), reply.size(),
                                                              nullptr, nullptr, NoLimits());
        const msgpack::object* type = FindKey(handle.get(), "replyType");
        // Any reply that is not marked "Error", or that has no type, counts as accepted and is
        // passed over silently.
        if (type == nullptr || type->as<std::string>() != "Error") return;
        const msgpack::object* message = FindKey(handle.get(), "message");
        const msgpack::object* code = FindKey(handle.get(), "errorCode");
        spdlog::error("HubService [{}] the hub answered with an error: {} (code {})", label,
                      message != nullptr && message->type == msgpack::type::STR ? message->as<std::string>() : "",
                      code != nullptr && code->type == msgpack::type::POSITIVE_INTEGER ? code->via.u64 : 0);
    } catch (const std::exception&) {
        spdlog::error("HubService [{}] the hub's reply could not be read", label);
    }
}

// The content mode a number names; none for Automatic, Off and unknown numbers.
const char* ContentModeName(int number)
{
    // The names double as keys of the product's content-mode table, so changing one here changes
    // which entry is found.
    switch (number) {
    case kMusic: return "Music";
    case kMovie: return "Movie";
    case kVoice: return "Voice";
    case kGaming: return "Gaming";
    case kCustom: return "Custom";
    default: return nullptr;
    }
}

}  // namespace

// A named mode missing from the table makes at() throw std::out_of_range, which is why
// ChangeContentMode checks the table first. Automatic has no name and is not Off, so it yields
// "Unknown", a text good only for logging.
std::string ContentModeUuidTextFor(const std::unordered_map<std::string, std::string>& table, int number)
{
    if (const char* name = ContentModeName(number)) return table.at(name);
    return number == kOff ? kNilUuidText : kUnknownText;
}

int ContentModeIndexForUuidText(const std::unordered_map<std::string, std::string>& table, std::string_view uuidText)
{
    // The order decides when two modes share a UUID: if Voice and Movie have the same one, the
    // answer is Voice.
    static constexpr std::pair<const char*, int> kOrder[] = {
        {"Music", kMusic}, {"Voice", kVoice}, {"Movie", kMovie}, {"Gaming", kGaming}, {"Custom", kCustom}};
    KivUuid wanted;
    try {
        wanted = KivAppUtils::GetUuidForTextString(uuidText);
    } catch (const KivAppException&) {
        return kOff;
    }
    // UUIDs are compared in parsed form, not as text. Modes the product lacks are skipped, and an
    // entry that does not parse is logged without ending the search, so one bad entry cannot hide
    // the others.
    for (const auto& [name, number] : kOrder) {
        const auto entry = table.find(name);
        if (entry == table.end()) continue;
        try {
            if (KivAppUtils::GetUuidForTextString(entry->second) == wanted) return number;
        } catch (const KivAppException&) {
            spdlog::error("HubService : the content mode {} has no UUID: {}", name, entry->second);
        }
    }
    return kOff;
}

// The topic is built from m_settings and not from the parameter, which has been moved from by
// then.
HubService::HubService(HubServiceSettings settings)
    : m_context(1), m_settings(std::move(settings)), m_processingTopic(ProcessingTopicFor(m_settings.productUuid))
{
    // Has to precede Connect: the socket limit of a ZeroMQ context is fixed once its first socket
    // is created.
    m_context.set(zmq::ctxopt::max_sockets, 1023);
    Connect();
    spdlog::debug("HubService : ZMQ client connected  \n\r");
}

HubService::~HubService()
{
    // The socket goes first, because closing a context waits until all of its sockets are closed.
    m_socket.reset();
    m_context.close();
}

// Replaces the socket with a fresh one, losing any request still pending on the old one. Used at
// construction, after a failed exchange and when the server starts again after a stop.
void HubService::Connect()
{
    m_socket.reset();
    m_socket.emplace(m_context, zmq::socket_type::req);
    // The timeout applies to the send and to the receive separately, so with 500 ms one exchange
    // can take up to about 1000 ms.
    const int timeout = static_cast<int>(m_settings.requestTimeout.count());
    // Without this, unsent messages to a hub that is not there could hold up closing the context.
    m_socket->set(zmq::sockopt::linger, 0);
    m_socket->set(zmq::sockopt::sndtimeo, timeout);
    m_socket->set(zmq::sockopt::rcvtimeo, timeout);
    try {
        m_socket->connect(m_settings.requestEndpoint);
    } catch (const zmq::error_t& e) {
        // Every request then times out and fails as a hung hub would.
        spdlog::error("HubService : cannot connect to the hub at {}: {}", m_settings.requestEndpoint, e.what());
    }
}

// The two directions differ in what they allow. Stopping may run while another thread is inside
// Exchange, since it sets flags and shuts the context down, which ZeroMQ permits from any thread.
// Restarting replaces the socket and the context, so no request may be in flight then.
void HubService::SetStopping(bool stopping)
{
    if (stopping) {
        // Set before the shutdown so that a request arriving after it is refused by Exchange and
        // never touches the dead socket.
        m_stopping = true;
        m_contextShutDown = true;
        m_context.shutdown();  // a send or receive in flight fails with ETERM
        return;
    }
    // A context that was shut down can only be closed, so a new one is built, with the socket
    // limit set again before the socket exists. Without an earlier stop the connection is kept.
    if (m_contextShutDown) {
        m_socket.reset();
        m_context.close();
        m_context = zmq::context_t(1);
        m_context.set(zmq::ctxopt::max_sockets, 1023);
        m_contextShutDown = false;
        Connect();
    }
    // Cleared last, so that requests are refused until the new socket is in place.
    m_stopping = false;
}

// True only when a reply was received into `reply`. Stopping and timeouts give false after being
// logged; other ZeroMQ errors are thrown.
bool HubService::Exchange(const msgpack::sbuffer& request, std::string_view label, zmq::message_t& reply)
{
    if (m_stopping) {
        spdlog::error("HubService [{}] the RPC server is stopping: no request sent", label);
        return false;
    }
    // A send or receive that timed out: the REQ socket starts afresh.
    const auto timedOut = [&](const char* call) {
        spdlog::error("HubService [{}] m_socket.{} failed: no answer from the hub within {} ms", label, call,
                      m_settings.requestTimeout.count());
        // A REQ socket must receive before it may send again, so after a missed reply it would
        // refuse the next request. A new socket also keeps a late answer from being taken for the
        // reply to a later request.
        Connect();
        return false;
    };
    try {
        const zmq::send_result_t sent = m_socket->send(zmq::buffer(request.data(), request.size()), zmq::send_flags::none);
        if (!sent) return timedOut("send");
        spdlog::debug("HubService [{}] m_socket.send result is {}", label, *sent);
        spdlog::debug("HubService [{}] waiting for reply from Corvel ...", label);
        const zmq::recv_result_t received = m_socket->recv(reply, zmq::recv_flags::none);
        if (!received) return timedOut("recv");
        spdlog::debug("HubService [{}] m_socket.recv result is {}", label, *received);
        return true;
    } catch (const zmq::error_t& e) {
        // No reconnect here: the context is shut down and cannot open sockets. SetStopping(false)
        // builds the replacement.
        if (e.num() == ETERM) {
            spdlog::error("HubService [{}] the request ended: the RPC server is stopping", label);
            return false;
        }
        // The REQ socket's turn is lost with the failed call: start afresh.
        Connect();
        throw;
    }
}

// Asks for the states under a topic prefix; the GEQ and clear-dialogue getters pass an empty one
// and pick their topic from the result. Gives nothing when the exchange failed or the message was
// empty. A reply that is not valid msgpack or has unexpected types throws instead.
std::optional<HubService::Reply> HubService::GetState(const std::string& topicPrefix, std::string_view label)
{
    CorvelRequestGetState request;
    request.topicPrefix = topicPrefix;
    msgpack::sbuffer buffer(1024);
    PackRequest(request, buffer);
    zmq::message_t message;
    if (!Exchange(buffer, label, message) || message.size() == 0) return std::nullopt;

    Reply reply;
    // With no reference function given, msgpack copies strings and binaries into the handle's own
    // memory, so the reply stays valid after the local message is gone.
    reply.handle = msgpack::unpack(static_cast<const char*>(message.data()), message.size(), nullptr, nullptr,
                                   NoLimits());
    const msgpack::object& root = reply.handle.get();
    if (const msgpack::object* type = FindKey(root, "replyType")) reply.replyType = type->as<std::string>();
    if (const msgpack::object* states = FindKey(root, "stateMap")) {
        // A nil state map is treated as an empty one, so callers then report a missing topic and
        // not an unreadable reply.
        if (states->type != msgpack::type::NIL) {
            if (states->type != msgpack::type::MAP) throw msgpack::type_error();
            for (std::uint32_t i = 0; i < states->via.map.size; ++i) {
                const msgpack::object_kv& entry = states->via.map.ptr[i];
                // The stored value is a shallow copy that points into reply.handle, so it must not
                // be used after the Reply is destroyed.
                reply.stateMap.emplace(entry.key.as<std::string>(), entry.val);
            }
        }
    }
    return reply;
}

// Returns nothing: a timeout, a stop or an error reply shows only in the log, while other ZeroMQ
// errors are thrown to the caller.
void HubService::SetState(const std::string& topic, const msgpack::object& value, std::string_view label)
{
    CorvelRequestSetState request;
    request.stateMap.emplace(topic, value);
    msgpack::sbuffer buffer(1024);
    PackRequest(request, buffer);
    zmq::message_t reply;
    if (Exchange(buffer, label, reply)) LogErrorReply(reply, label);
}

void HubService::SetOnDevices(const std::string& topicBase, FormFactor formFactor,
                              const std::function<void(Packer&)>& packValue, std::string_view label)
{
    msgpack::sbuffer valueBuffer;
    Packer packer(valueBuffer);
    packValue(packer);
    // SetState takes an object, so the packed bytes are unpacked once and the handle is kept alive
    // for the whole loop.
    const msgpack::object_handle value = msgpack::unpack(valueBuffer.data(), valueBuffer.size());
    // One request per index. A timeout on the first does not prevent the second, which waits its
    // own time; a thrown error does end the loop.
    for (const char index : WrittenIndices(formFactor)) {
        SetState(topicBase + index + "/", value.get(), label);
    }
}

// Leaves `state` untouched whenever it answers false, because the fields are copied only after the
// whole entry has been read.
bool HubService::GetDeviceStateForFormFactor(FormFactor formFactor, DeviceState& state)
{
    // Outside the try below, so ZeroMQ and unpacking errors of the request pass on to the caller;
    // only a failure to interpret the entry becomes false.
    std::optional<Reply> reply = GetState(GetTopicVersionPrefix(2) + "/processing", "GetDeviceStateForFormFactor");
    if (!reply) {
        spdlog::error("HubService : GetDeviceStateForFormFactor Could not receive processing state from corvel service ");
        return false;
    }
    try {
        const auto entry = reply->stateMap.find(m_processingTopic);
        if (entry == reply->stateMap.end()) {
            spdlog::error("HubService : GetDeviceStateForFormFactor Processing state was not returned");
            return false;
        }
        const char* key = DeviceTypeKey(formFactor);
        RequireMap(entry->second);
        if (*key == '\0') return false;
        CorvelProcessingStateV2 read;
        // A form factor missing from the entry is not a failure: the default-constructed state is
        // returned with true.
        if (const msgpack::object* value = FindKey(entry->second, key)) read.msgpack_unpack(*value);
        state.contentMode = read.contentMode;
        state.autoModeEnabled = read.autoModeEnabled;
        state.autoModeAvailable = read.autoModeAvailable;
        state.enabled = read.enabled;
        return true;
    } catch (const std::exception& e) {
        spdlog::error("HubService : GetDeviceStateForFormFactor the processing state could not be read: {}", e.what());
        return false;
    }
}

int HubService::GetContentMode(FormFactor formFactor)
{
    spdlog::debug("HubService : GetContentMode\n\r");
    DeviceState state;
    if (!GetDeviceStateForFormFactor(formFactor, state)) return kOff;
    // Checked before automatic mode, so a disabled device reads as Off even when automatic is
    // available and enabled. A failed read also gives Off, as does a UUID that matches no known
    // mode.
    if (!state.enabled) {
        spdlog::info("HubService : GetContentMode  Current DeviceState is disabled returning Off");
        return kOff;
    }
    if (state.autoModeAvailable && state.autoModeEnabled) {
        spdlog::info("HubService : GetContentMode  Current DeviceState has auto available and enabled returning Automatic");
        return kAutomatic;
    }
    const std::string text = KivAppUtils::GetTextStringForUuid(state.contentMode);
    spdlog::info("HubService : GetContentMode  Current DeviceState content mode is {}", text);
    return ContentModeIndexForUuidText(m_settings.contentModes, text);
}

// Reads the current state, changes what the mode requires and writes the result back. For Movie on
// headphones after a good read, the value is {"deviceType0": {autoModeAvailable as read,
// autoModeEnabled false, contentMode Movie's UUID, enabled true}}.
void HubService::ChangeContentMode(int mode, FormFactor formFactor)
{
    // A mode the product has no content mode for is set as an unknown RPC
    // operating mode is: Off.
    const char* name = ContentModeName(mode);
    if (name != nullptr && m_settings.contentModes.count(name) == 0) {
        spdlog::warn("HubService : ChangeContentMode the product has no content mode {}; set as an unknown mode: Off",
                     name);
        mode = kOff;
    }
    const std::string modeText = ContentModeUuidTextFor(m_settings.contentModes, mode);
    spdlog::debug("HubService : ChangeContentMode to : {} ", modeText);
    DeviceState state;
    const bool read = GetDeviceStateForFormFactor(formFactor, state);
    if (!read) {
        state.contentMode = KivAppUtils::GetUuidForTextString(kNilUuidText);
        state.autoModeEnabled = false;
        // Assumed available so that a request for Automatic still takes effect when the state
        // could not be read; the assumption itself is not sent.
        state.autoModeAvailable = true;
        state.enabled = false;
    }
    if (mode == kOff) {
        // Only `enabled` changes, so the content mode and the automatic flag are written back as
        // they were read.
        state.enabled = false;
    } else if (mode == kAutomatic) {
        // When automatic is not available, the state is sent back unchanged.
        if (state.autoModeAvailable) {
            state.enabled = true;
            state.autoModeEnabled = true;
        }
    } else {
        state.enabled = true;
        state.autoModeEnabled = false;
        state.contentMode = KivAppUtils::GetUuidForTextString(modeText);
    }

    msgpack::sbuffer valueBuffer;
    Packer packer(valueBuffer);
    packer.pack_map(1);
    packer.pack(std::string(DeviceTypeKey(formFactor)));
    // The count must equal the number of pairs packed below: four with autoModeAvailable, three
    // when the state was not read and that field is left out.
    packer.pack_map(read ? 4 : 3);
    if (read) {
        packer.pack("autoModeAvailable");
        packer.pack(state.autoModeAvailable);
    }
    packer.pack("autoModeEnabled");
    packer.pack(state.autoModeEnabled);
    packer.pack("contentMode");
    // The UUID travels as 16 raw bytes in swapped byte order, not as text.
    const auto bytes = SwapUuidByteOrder(state.contentMode);
    packer.pack_bin(16);
    packer.pack_bin_body(reinterpret_cast<const char*>(bytes.data()), 16);
    packer.pack("enabled");
    packer.pack(state.enabled);
    const msgpack::object_handle value = msgpack::unpack(valueBuffer.data(), valueBuffer.size());
    spdlog::debug("HubService before sending data to ZMQ server ");
    // One topic serves all form factors; the device type key inside the value selects which one is
    // meant, so no index is appended.
    SetState(m_processingTopic, value.get(), "SetContentMode");
}

namespace {

// What `read` finds in the form factor's GEQ state of the reply `getState` brings;
// 0, logged for `label`, without a reply (logging `noReply`), a state or a readable one.
template <typename GetState, typename Read>
int ReadGeqState(const char* label, const char* noReply, FormFactor formFactor, GetState&& getState, Read&& read)
{
    // Only msgpack errors are turned into 0. A ZeroMQ error from the request passes through,
    // unlike in ReadClearDialogSetting, which catches both.
    try {
        const auto reply = getState();
        if (!reply) {
            spdlog::error("{}", noReply);
            return 0;
        }
        const auto entry = reply->stateMap.find(std::string(kGeqTopic) + ReadIndex(formFactor) + "/");
        if (entry == reply->stateMap.end()) {
            spdlog::error("HubService : {}  Unable to find GEQ state key", label);
            return 0;
        }
        // Runs while `reply` is still in scope, as the entry points into it; `read` must return a
        // plain number and keep no pointer.
        return read(entry->second);
    } catch (const msgpack::type_error&) {
        spdlog::error("HubService : {}  the GEQ state could not be read", label);
        return 0;
    } catch (const msgpack::unpack_error& e) {
        spdlog::error("HubService : {}  the hub's reply could not be read: {}", label, e.what());
        return 0;
    }
}

}  // namespace

int HubService::GetGEQEnable(FormFactor formFactor)
{
    spdlog::debug("HubService : GetGEQEnable \n\r");
    // A 0 can mean disabled or failed; only the log tells them apart.
    return ReadGeqState(
        "GetGEQEnable", "HubService : GetGEQEnable Could not receive settings from corvel service ", formFactor,
        [&] { return GetState("", "GetGEQEnable"); },
        [](const msgpack::object& state) {
            const msgpack::object* enabled = FindKey(state, "enabled");
            if (enabled == nullptr) {
                spdlog::error("HubService : GetGEQEnable  Unable to find GEQ 'enabled' key");
                return 0;
            }
            return ReadBoolean(*enabled);
        });
}

void HubService::SetGEQEnable(int value, FormFactor formFactor)
{
    spdlog::debug("HubService : SetGEQEnable \n\r");
    // Any positive value switches it on; 0 and negative values switch it off.
    SetOnDevices(kGeqTopic, formFactor, OneField("enabled", value > 0), "SetGEQEnable");
}

int HubService::GetGEQBandGain(int band, FormFactor formFactor)
{
    spdlog::debug("HubService : GetGEQBandGain \n\r");
    // Valid bands are 0 to 9, matching the keys "band0" to "band9". The check comes first, so a
    // bad band costs no request.
    if (band < 0 || band > 9) {
        spdlog::error("HubService : GetGEQBandGain  band {} is out of range", band);
        return 0;
    }
    return ReadGeqState(
        "GetGEQBandGain", "HubService : GetGEQBandGain Could not receive GEQ settings from corvel service \n\r",
        formFactor, [&] { return GetState("", "GetGEQBandGain"); },
        [&](const msgpack::object& state) {
            const msgpack::object* bandState = FindKey(state, "band" + std::to_string(band));
            if (bandState == nullptr) {
                spdlog::error("HubService : GetGEQBandGain  Unable to find GEQ 'band' key");
                return 0;
            }
            const msgpack::object* gain = FindKey(*bandState, "gain");
            if (gain == nullptr) {
                spdlog::error("HubService : GetGEQBandGain  Unable to find GEQ 'gain' key");
                return 0;
            }
            return ReadGain(*gain);
        });
}

void HubService::SetGEQBandGain(int band, int gain, FormFactor formFactor)
{
    spdlog::debug("HubService : SetGEQBandGain \n\r");
    if (band < 0 || band > 9) {
        spdlog::error("HubService : SetGEQBandGain  band {} is out of range, nothing sent", band);
        return;
    }
    SetOnDevices(kGeqTopic, formFactor, [&](Packer& packer) {
        packer.pack_map(1);
        packer.pack("band" + std::to_string(band));
        packer.pack_map(1);
        packer.pack("gain");
        // Sent as a float, so a gain of 5 goes out as 5.0; ReadGain accepts floats and gives 5
        // again.
        packer.pack_float(static_cast<float>(gain));
    }, "SetGEQBandGain");
    spdlog::debug("HubService : SetBandGain for band: {} , value: {} \n\r", band, gain);
}

// The returned objects point into `reply`, which is why the caller supplies it and must keep it
// for as long as the map is used. Failures are thrown, and ReadClearDialogSetting turns them into
// the failure value.
std::map<std::string, msgpack::object> HubService::GetClearDialogSettings(FormFactor formFactor,
                                                                          std::optional<Reply>& reply)
{
    reply = GetState("", "GetClearDialogSettings");
    if (!reply) {
        throw std::runtime_error(
            "HubService : GetClearDialogSettings Could not receive ClearDialog settings from corvel service \n\r");
    }
    // Checked before the topic lookup so that an error answer is not logged as a missing key.
    if (reply->replyType == "Error") {
        throw std::runtime_error("HubService : GetClearDialogSettings Bad reply from HubService \n\r");
    }
    const auto entry = reply->stateMap.find(std::string(kClearDialogTopic) + ReadIndex(formFactor) + "/");
    if (entry == reply->stateMap.end()) {
        throw std::runtime_error("HubService : GetClearDialogSettings  Unable to find ClearDialog state key");
    }
    RequireMap(entry->second);
    std::map<std::string, msgpack::object> settings;
    for (std::uint32_t i = 0; i < entry->second.via.map.size; ++i) {
        const msgpack::object_kv& field = entry->second.via.map.ptr[i];
        settings.emplace(field.key.as<std::string>(), field.val);
    }
    return settings;
}

int HubService::GetClearDialogEnable(FormFactor formFactor)
{
    // Declared outside the lambda so that the reply is still alive when the value is converted
    // after the lambda has returned.
    std::optional<Reply> reply;
    return ReadClearDialogSetting(
        "GetClearDialogEnable", "enabled", [&] { return GetClearDialogSettings(formFactor, reply); },
        [](const msgpack::object& value) { return ReadBoolean(value); });
}

int HubService::GetClearDialogLevel(FormFactor formFactor)
{
    std::optional<Reply> reply;
    return ReadClearDialogSetting(
        "GetClearDialogLevel", "value", [&] { return GetClearDialogSettings(formFactor, reply); },
        [](const msgpack::object& value) { return value.as<std::int32_t>(); });
}

void HubService::SetClearDialogEnable(int value, FormFactor formFactor)
{
    spdlog::debug("HubService : SetClearDialogEnable \n\r");
    SetOnDevices(kClearDialogTopic, formFactor, OneField("enabled", value > 0), "SetClearDialogEnable");
}

void HubService::SetClearDialogLevel(int value, FormFactor formFactor)
{
    spdlog::debug("HubService : SetClearDialogLevel \n\r");
    // The level is sent as given, with no range check.
    SetOnDevices(kClearDialogTopic, formFactor, OneField("value", value), "SetClearDialogValue");
    spdlog::debug("HubService : SetClearDialogLevel value: {} \n\r", value);
}

void HubService::ResetGEQ()
{
    for (const FormFactor formFactor : {FormFactor::headphones, FormFactor::internalSpeaker}) {
        // Each form factor has its own try, so an exception for headphones stops neither the
        // internal speaker nor the equaliser reset below. A product without Music has these
        // devices set to Off by ChangeContentMode.
        try {
            ChangeContentMode(kMusic, formFactor);
        } catch (const std::exception& e) {
            spdlog::error("HubService : ResetGEQ could not set the content mode Music: {}", e.what());
        }
    }
    SetOnDevices(kGeqTopic, FormFactor::none, [](Packer& packer) {
        // Eleven pairs: ten bands at gain 0 and the enabled flag, sent in one value so that a
        // device gets them together. FormFactor::none sends it to both indices.
        packer.pack_map(11);
        for (int band = 0; band < 10; ++band) {
            packer.pack("band" + std::to_string(band));
            packer.pack_map(1);
            packer.pack("gain");
            packer.pack_float(0.0f);
        }
        packer.pack("enabled");
        packer.pack(false);
    }, "SetGEQEnable");
}

FormFactor HubService::GetFormFactorForDevice(const std::u16string& deviceId) const
{
    const auto exact = m_settings.formFactors.find(deviceId);
    if (exact != m_settings.formFactors.end()) return exact->second;
    // A longer identifier that holds a device's id (a device path, say): the
    // longest id it holds wins, then the smallest; an empty id matches nothing.
    const std::pair<const std::u16string, FormFactor>* best = nullptr;
    for (const auto& entry : m_settings.formFactors) {
        // The empty id needs its own test, because searching for an empty text succeeds in every
        // string.
        if (entry.first.empty() || deviceId.find(entry.first) == std::u16string::npos) continue;
        // With the ids "ab" and "abc", the identifier "xabcx" holds both and resolves to "abc".
        // The tie rule makes the result independent of the order in which the entries are visited.
        if (best == nullptr || entry.first.size() > best->first.size() ||
            (entry.first.size() == best->first.size() && entry.first < best->first)) {
            best = &entry;
        }
    }
    return best != nullptr ? best->second : FormFactor::none;
}

}  // namespace Kiv::Service
