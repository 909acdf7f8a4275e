// Device-event listening: one listener per listening client context, fed by a
// subscription thread on the hub's publication socket that runs while at
// least one listener exists. Each published processing state becomes a
// content-mode number per form factor, queued to that form factor's
// listeners and called back from their waiting ListenForDeviceEvents calls.
#pragma once

#include "kiv/rpc-component/HubService.h"
#include "kiv/rpc-component/RPCReceiver.h"
#include "kiv/rpc-component/RpcInterface.h"

#include <zmq.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace Kiv::Rpc {

struct ListenerEvent {
    std::int32_t kind = 0;  // 0: operating-mode change; value is a content-mode number
    std::int32_t value = 0;
};

struct ListenerContextData {
    std::deque<ListenerEvent> events;
    bool abort = false;
    OpenContextRecord context;  // the listening context, as it was opened
};

class RPCCallbacks final : public IRPCCallbacks {
public:
    // Creates the own ZeroMQ context; no thread runs yet. Throws zmq::error_t.
    explicit RPCCallbacks(HubServiceSettings settings);
    ~RPCCallbacks() override;
    RPCCallbacks(const RPCCallbacks&) = delete;
    RPCCallbacks& operator=(const RPCCallbacks&) = delete;

    void ListenForDeviceEvents(PCONTEXT_HANDLE_TYPE context) override;
    void UnregisterListener(PCONTEXT_HANDLE_TYPE* context) override;

    // [any thread] Whether the subscription thread runs.
    bool IsSubscribed() const noexcept { return m_running.load(); }

    // [tests, before any call] `hook` runs on a listening call's thread once
    // it has registered the first listener, before it starts the subscription.
    void SetBeforeSubscriptionStart(std::function<void()> hook) { m_beforeSubscriptionStart = std::move(hook); }

    // [subscription thread; tests] Turns one publication into listener
    // events; a message that cannot be read is logged and dropped.
    void HandlePublication(std::string_view topic, const void* data, std::size_t size);

private:
    void StartSubscription();
    void StopSubscription(bool evenWithListeners = false);
    void SubscriptionTask();
    void ProcessDeviceState(const Kiv::Service::DeviceState& state, FormFactor formFactor);
    void PushListenerEvent(FormFactor formFactor, int number);

    HubServiceSettings m_settings;
    std::map<PCONTEXT_HANDLE_TYPE, std::shared_ptr<ListenerContextData>> m_listeners;
    std::thread m_subscriptionThread;
    std::atomic<bool> m_running{false};
    std::mutex m_mutex;
    std::mutex m_subscriptionMutex;  // serialises starting and stopping the subscription
    std::condition_variable m_wakeUp;
    std::optional<zmq::context_t> m_context;
    std::optional<zmq::socket_t> m_subscriber;
    std::function<void()> m_beforeSubscriptionStart;
};

}  // namespace Kiv::Rpc
