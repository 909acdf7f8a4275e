// The hub's two serving threads: the request loop (REP on the loopback
// interface) and the device-event loop (PULL on "inproc://device").
//
// Both sockets are bound by StartServers on the calling thread, so a port in
// use stops the start. The request loop ends only through StopServers (a flag,
// and a wake-up message on an inproc endpoint of the REP socket that only
// this process can reach); an empty frame or a message of several
// parts from a client is answered with one error reply like any other
// malformed request, and nothing of it is served.
//
// The device-event loop also runs the periodic task, when one is given, every
// `periodicTaskInterval` under the component mutex, whether events come or not.
#pragma once

#include "kiv/hub-core/DeviceEvent.h"
#include "kiv/hub-core/RequestHandler.h"

#include <zmq.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

struct HubServerSettings {
    std::uint16_t requestPort = 5556;  // on 127.0.0.1; 0 picks a free port
    std::string deviceEndpoint = "inproc://device";
    std::int64_t maximumRequestSize = 4 * 1024 * 1024;  // larger messages drop the connection
    std::chrono::milliseconds periodicTaskInterval{100};
};

class HubServers {
public:
    // Every reference must outlive this object. `componentMutex` serialises
    // requests and device events with the rest of the hub component.
    // `periodicTask` [device-event thread, under componentMutex], when given,
    // runs while the loops run; what it throws is logged.
    HubServers(zmq::context_t& context, std::mutex& componentMutex, RequestHandler& chainHead,
               Kiv::Audio::DeviceManager::IDeviceMonitorDelegate& delegate, HubServerSettings settings = {},
               std::function<void()> periodicTask = {});
    ~HubServers();  // stops and joins the loops when they still run
    HubServers(const HubServers&) = delete;
    HubServers& operator=(const HubServers&) = delete;

    // [service thread] Binds both sockets, then starts the device-event and
    // the request thread, in this order. Throws KivIllegalStateException when
    // a socket cannot be bound or the servers already run.
    void StartServers();
    // [service thread] Asks both loops to end and waits until both have:
    // the request or event in progress is finished first.
    void StopServers();
    // [service thread] Joins the device-event thread, then the request thread,
    // where StopServers has not.
    void WaitForServers();

    // The bound request endpoint, "tcp://127.0.0.1:<port>"; empty before the start.
    const std::string& RequestEndpoint() const noexcept { return m_requestEndpoint; }

private:
    void ReplyTask();
    void PullTask();
    void ProcessRequest(const zmq::message_t& request);
    void SendReply(const char* data, std::size_t size);
    void DispatchDeviceEvent(const zmq::message_t& event, bool& stop);
    void RunPeriodicTask();

    zmq::context_t& m_context;
    std::mutex& m_componentMutex;
    RequestHandler& m_chainHead;
    Kiv::Audio::DeviceManager::IDeviceMonitorDelegate& m_delegate;
    HubServerSettings m_settings;
    std::function<void()> m_periodicTask;

    zmq::socket_t m_replySocket;
    zmq::socket_t m_deviceSocket;
    zmq::socket_t m_stopSender;  // used by StopServers only
    std::atomic<bool> m_stopping{false};
    msgpack::sbuffer m_reply;  // the request thread's reply buffer, reused
    std::string m_requestEndpoint;
    std::string m_fallbackReply;        // packed error for when no reply can be built
    std::string m_invalidRequestReply;  // packed error for a message that is no request
    std::thread m_replyThread;
    std::thread m_pullThread;
};
