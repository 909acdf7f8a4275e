// A stand-in for the hub's two sockets on free loopback ports: a REP socket
// served by a thread that records every request and answers it through the
// test's responder (Success by default), and a PUB socket the test publishes
// on. A silent hub takes requests and answers none until it speaks again.
#pragma once

#include "MsgpackBuilder.h"
#include "kiv/rpc-component/HubServiceSettings.h"

#include <zmq.hpp>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace RpcTesting {

inline const std::string kProduct = "12fb5b40-aef8-44cf-b007-6988e058ac12";  // lower case, as documents write it
inline const std::string kProductTopic = "v2/processing/12FB5B40-AEF8-44CF-B007-6988E058AC12/stateMap/";
inline const std::string kMusic = "0c1d2e3f-4a5b-4c6d-8e7f-901a2b3c4d01";
inline const std::string kMovie = "0c1d2e3f-4a5b-4c6d-8e7f-901a2b3c4d02";
inline const std::string kVoice = "0C1D2E3F-4A5B-4C6D-8E7F-901A2B3C4D03";

// The text of a msgpack value with its wire types: u7, i-3, f32:-2, f64:1.5,
// true, nil, "text", bin:<hex>, [..], {k: v, ...} in wire order.
std::string Describe(const msgpack::object& object);
std::string Describe(const std::string& packed);

// Packed replies.
std::string SuccessReply();
std::string ErrorReply(int code, const std::string& message);
std::string GetStateReply(const TestMsgpack::Value& stateMap);
// One device type's processing state; contentMode as its 16 big-endian bytes.
TestMsgpack::Value DeviceStateValue(const std::string& contentModeUuid, bool enabled, bool autoEnabled,
                                    bool autoAvailable);
std::string UuidBytes(const std::string& uuidText);

class FakeHub {
public:
    using Responder = std::function<std::string(const msgpack::object& request)>;

    FakeHub();
    ~FakeHub();
    FakeHub(const FakeHub&) = delete;
    FakeHub& operator=(const FakeHub&) = delete;

    // The product, Music, Movie and Voice (Voice in upper case), both endpoints.
    HubServiceSettings Settings(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000)) const;

    void SetResponder(Responder responder);
    void SetSilent(bool silent);
    // Requests received so far, described; then forgotten.
    std::vector<std::string> TakeRequests();

    // [test thread] One message of the given parts.
    void Publish(const std::vector<std::string>& parts);

private:
    void Serve();

    zmq::context_t m_context{1};
    zmq::socket_t m_reply{m_context, zmq::socket_type::rep};
    zmq::socket_t m_publisher{m_context, zmq::socket_type::pub};
    std::string m_requestEndpoint;
    std::string m_publishEndpoint;
    std::mutex m_mutex;
    Responder m_responder;
    bool m_silent = false;
    std::vector<std::string> m_requests;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace RpcTesting
