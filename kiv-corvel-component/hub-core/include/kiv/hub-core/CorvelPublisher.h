// The last handler of the chain: keeps the states that PubState requests
// announce, publishes them on the PUB socket, hands those marked for
// persistence to the settings manager over a PAIR socket, and answers GetState
// from what it keeps (including "v1/allsettings/").
//
// Publication and persistence messages have two parts: the topic text, then
// the value packed with msgpack.
#pragma once

#include "kiv/hub-core/RequestHandler.h"

#include <zmq.hpp>

#include <map>
#include <optional>
#include <string>

inline constexpr std::string_view kAllSettingsPrefix = "v1/allsettings/";
inline constexpr std::string_view kDefaultDeviceTopic = "v0/device/default/render/multimedia/";

class CorvelPublisher : public RequestHandler {
public:
    // Creates the PUB socket (bound later by StartPublishing) and the PAIR
    // socket, bound here to `settingsEndpoint`. Throws zmq::error_t.
    // `publishEndpoint` may name port "*" to take a free one.
    CorvelPublisher(zmq::context_t& context, std::string publishEndpoint, const std::string& settingsEndpoint,
                    RequestHandler* pSuccessor = nullptr);
    ~CorvelPublisher() override;

    // [service thread] Binds the PUB socket; throws zmq::error_t.
    void StartPublishing();
    // [service thread] Closes the PUB socket; later publications go nowhere.
    void StopPublishing();
    // The bound PUB endpoint ("tcp://127.0.0.1:<port>"); empty before the start.
    const std::string& PublishEndpoint() const noexcept { return m_boundEndpoint; }

    // [under the hub mutex] Lets both sockets take in their peers' comings and
    // goings; publishes nothing. A peer that left is freed only when its
    // socket is used: an idle hub calls this on a timer.
    void ProcessPeerChanges();

    // [under the hub mutex] PubState and GetState; anything else ends the chain.
    CorvelReply HandleRequest(const CorvelRequest& request, msgpack::zone& zone) override;

    // [under the hub mutex] Device publications, not kept. The default device
    // is published as a str, empty when there is none; a removed device as an
    // empty map under "v0/device/stateMap/<id>/".
    void PublishDefaultDevice(const std::optional<std::string>& deviceId);
    void PublishDeviceRemoved(const std::string& deviceId);
    // [under the hub mutex] A device's packed state record under
    // "v0/device/stateMap/<id>/", not kept.
    void PublishDeviceState(const std::string& deviceId, const msgpack::sbuffer& record);

private:
    struct PublishedState {
        std::int32_t minimumProtocolVersion = 0;
        std::int32_t maximumProtocolVersion = 1;
        msgpack::object_handle value;  // deep copy with a zone of its own
    };

    CorvelReply HandlePubState(const CorvelRequestPubState& request);
    CorvelReply HandleGetState(const CorvelRequestGetState& request, msgpack::zone& zone);
    // Sends topic + packed value; false when the socket would block (EAGAIN),
    // other failures throw zmq::error_t.
    static bool SendTwoParts(zmq::socket_t& socket, std::string_view topic, const msgpack::sbuffer& value);
    void Publish(std::string_view topic, const msgpack::sbuffer& value);
    // Topic + packed value to the settings listener, waiting for room in its
    // queue up to a time-out; false when it took nothing in that time.
    bool HandOver(std::string_view topic, const msgpack::sbuffer& value);

    std::string m_publishEndpoint;
    std::string m_boundEndpoint;
    zmq::socket_t m_publishSocket;
    zmq::socket_t m_settingsSocket;
    std::map<std::string, PublishedState, std::less<>> m_states;
};
