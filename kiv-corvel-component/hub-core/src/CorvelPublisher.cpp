#include "kiv/hub-core/CorvelPublisher.h"

#include "kiv/hub-core/MessageHandOff.h"
#include "kiv/hub-core/ProcessingStateTopic.h"
#include "kiv/hub-core/StateTopic.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace {

// Topics that "v1/allsettings/" never returns.
constexpr std::array<std::string_view, 1> kAllSettingsExclusions = {kLegacyProcessingTopic};

constexpr std::uint32_t kPersistFlag = 1u << 0;

// How long a hand-over to the settings listener may wait for room in its queue.
constexpr int kHandOverTimeoutMs = 2000;
constexpr std::int32_t kLatestProtocolVersion = 1;

msgpack::sbuffer PackValue(const msgpack::object& value)
{
    msgpack::sbuffer buffer(1024);
    msgpack::pack(buffer, value);
    return buffer;
}

bool StartsWith(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

// A map of `entries` built in `zone`, each value copied deep into it.
msgpack::object MakeStateMap(const std::vector<std::pair<std::string_view, const msgpack::object*>>& entries,
                             msgpack::zone& zone)
{
    msgpack::object map;
    map.type = msgpack::type::MAP;
    map.via.map.size = static_cast<std::uint32_t>(entries.size());
    map.via.map.ptr = static_cast<msgpack::object_kv*>(zone.allocate_align(
        sizeof(msgpack::object_kv) * std::max<std::size_t>(entries.size(), 1), MSGPACK_ZONE_ALIGNOF(msgpack::object_kv)));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        map.via.map.ptr[i].key = msgpack::object(entries[i].first, zone);
        map.via.map.ptr[i].val = msgpack::object(*entries[i].second, zone);
    }
    return map;
}

}  // namespace

CorvelPublisher::CorvelPublisher(zmq::context_t& context, std::string publishEndpoint,
                                 const std::string& settingsEndpoint, RequestHandler* pSuccessor)
    : RequestHandler(pSuccessor),
      m_publishEndpoint(std::move(publishEndpoint)),
      m_publishSocket(context, zmq::socket_type::pub),
      m_settingsSocket(context, zmq::socket_type::pair)
{
    m_publishSocket.set(zmq::sockopt::linger, 0);
    m_settingsSocket.set(zmq::sockopt::linger, 0);
    m_settingsSocket.set(zmq::sockopt::sndtimeo, kHandOverTimeoutMs);
    m_settingsSocket.bind(settingsEndpoint);
}

CorvelPublisher::~CorvelPublisher() = default;

void CorvelPublisher::StartPublishing()
{
    m_publishSocket.bind(m_publishEndpoint);
    m_boundEndpoint = m_publishSocket.get(zmq::sockopt::last_endpoint);
}

void CorvelPublisher::StopPublishing()
{
    m_publishSocket.close();
    m_boundEndpoint.clear();
}

void CorvelPublisher::ProcessPeerChanges()
{
    // Reading the events runs the commands pending on the socket.
    if (m_publishSocket) (void)m_publishSocket.get(zmq::sockopt::events);
    (void)m_settingsSocket.get(zmq::sockopt::events);
}

CorvelReply CorvelPublisher::HandleRequest(const CorvelRequest& request, msgpack::zone& zone)
{
    if (request.protocolVersion != 0 && request.protocolVersion != 1) {
        return CorvelReplyError(1, kCorvelProtocolVersionError, "Unsupported protocol version");
    }
    if (request.requestType == "PubState") {
        if (const auto* pubState = dynamic_cast<const CorvelRequestPubState*>(&request)) {
            return HandlePubState(*pubState);
        }
    } else if (request.requestType == "GetState") {
        if (const auto* getState = dynamic_cast<const CorvelRequestGetState*>(&request)) {
            return HandleGetState(*getState, zone);
        }
    }
    return RequestHandler::HandleRequest(request, zone);
}

CorvelReply CorvelPublisher::HandlePubState(const CorvelRequestPubState& request)
{
    const bool persist = (request.rawFlags & kPersistFlag) != 0;
    for (const auto& [topic, value] : request.stateMap) {
        PublishedState state;
        state.minimumProtocolVersion = request.minimumProtocolVersion;
        state.maximumProtocolVersion = request.maximumProtocolVersion;
        state.value = msgpack::clone(value);
        m_states.insert_or_assign(topic, std::move(state));

        const msgpack::sbuffer packed = PackValue(value);
        if (persist) {
            if (request.maximumProtocolVersion != kLatestProtocolVersion) {
                return CorvelReplyError(request.protocolVersion, kCorvelRequestError,
                                        "Settings can only be persisted in the latest format");
            }
            if (!HandOver(topic, packed)) {
                // Kept and published as the state it is, but not a success:
                // the entries after it are not looked at.
                spdlog::error("CorvelPublisher::HandleRequest() :: the settings listener takes nothing, {} not "
                              "persisted",
                              topic);
                Publish(topic, packed);
                return CorvelReplyError(request.protocolVersion, kCorvelExecutionError,
                                        "Settings could not be persisted");
            }
        }
        Publish(topic, packed);
    }
    CorvelReplySuccess reply;
    reply.protocolVersion = request.protocolVersion;
    return reply;
}

CorvelReply CorvelPublisher::HandleGetState(const CorvelRequestGetState& request, msgpack::zone& zone)
{
    std::vector<std::pair<std::string_view, const msgpack::object*>> found;
    if (request.topicPrefix == kAllSettingsPrefix) {
        for (const auto& [topic, state] : m_states) {
            if (std::find(kAllSettingsExclusions.begin(), kAllSettingsExclusions.end(), topic) !=
                kAllSettingsExclusions.end()) {
                spdlog::info("skipping : {} as it belongs in list of topics to not return as part of Get State "
                             "(AllSettings) command ",
                             topic);
                continue;
            }
            found.emplace_back(topic, &state.value.get());
        }
    } else {
        for (auto it = m_states.lower_bound(request.topicPrefix);
             it != m_states.end() && StartsWith(it->first, request.topicPrefix); ++it) {
            const PublishedState& state = it->second;
            if (state.minimumProtocolVersion <= request.protocolVersion &&
                request.protocolVersion <= state.maximumProtocolVersion) {
                found.emplace_back(it->first, &state.value.get());
            }
        }
    }
    if (found.empty()) {
        spdlog::info("No state matched topic prefix: {} in protocol version {}", request.topicPrefix,
                     request.protocolVersion);
        return CorvelReplyError(request.protocolVersion, kCorvelRequestError, "No matching state found");
    }
    CorvelReplyGetState reply;
    reply.protocolVersion = request.protocolVersion;
    reply.stateMap = MakeStateMap(found, zone);
    return reply;
}

void CorvelPublisher::PublishDefaultDevice(const std::optional<std::string>& deviceId)
{
    msgpack::sbuffer packed(1024);
    msgpack::pack(packed, deviceId.value_or(std::string()));
    Publish(kDefaultDeviceTopic, packed);
}

void CorvelPublisher::PublishDeviceRemoved(const std::string& deviceId)
{
    msgpack::sbuffer packed(1024);
    msgpack::packer<msgpack::sbuffer>(packed).pack_map(0);
    Publish(GetTopicVersionPrefix(0) + "/device/stateMap/" + deviceId + "/", packed);
}

void CorvelPublisher::PublishDeviceState(const std::string& deviceId, const msgpack::sbuffer& record)
{
    Publish(GetTopicVersionPrefix(0) + "/device/stateMap/" + deviceId + "/", record);
}

bool CorvelPublisher::SendTwoParts(zmq::socket_t& socket, std::string_view topic, const msgpack::sbuffer& value)
{
    // Reading the events takes in the peers that connected since the last
    // send; a send alone may skip that for a while, and a non-blocking send on
    // a PAIR socket whose peer is not taken in yet would be dropped.
    (void)socket.get(zmq::sockopt::events);
    zmq::message_t topicPart = ReleasedMessage(topic.data(), topic.size());
    if (!socket.send(topicPart, zmq::send_flags::sndmore | zmq::send_flags::dontwait)) {
        return false;
    }
    // Once the first part is queued the rest of the message is taken too.
    zmq::message_t valuePart = ReleasedMessage(value.data(), value.size());
    return socket.send(valuePart, zmq::send_flags::dontwait).has_value();
}

bool CorvelPublisher::HandOver(std::string_view topic, const msgpack::sbuffer& value)
{
    // A full queue only means the listener is busy (writing the file): the
    // send waits for room, up to the socket's send time-out; so does one to a
    // listener that is made again and connects meanwhile. Reading the events
    // first takes in a listener's leaving: a send alone may skip that for a
    // while and queue the message for a listener that is gone.
    (void)m_settingsSocket.get(zmq::sockopt::events);
    // A failed send leaves the message as it was, for the next attempt.
    zmq::message_t topicPart = ReleasedMessage(topic.data(), topic.size());
    zmq::message_t valuePart = ReleasedMessage(value.data(), value.size());
    for (;;) {
        try {
            if (!m_settingsSocket.send(topicPart, zmq::send_flags::sndmore)) {
                return false;
            }
            break;
        } catch (const zmq::error_t& e) {
            if (e.num() != EINTR) throw;
        }
    }
    // Once the first part is queued the rest of the message is taken too.
    for (;;) {
        try {
            return m_settingsSocket.send(valuePart, zmq::send_flags::none).has_value();
        } catch (const zmq::error_t& e) {
            if (e.num() != EINTR) throw;
        }
    }
}

void CorvelPublisher::Publish(std::string_view topic, const msgpack::sbuffer& value)
{
    if (m_publishSocket) {
        SendTwoParts(m_publishSocket, topic, value);  // EAGAIN: dropped
    }
}
