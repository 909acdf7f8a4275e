/*
 * Carries content mode changes from a ZMQ publisher to the RPC clients that wait in
 * ListenForDeviceEvents. Each waiting call registers a listener under its context handle; the
 * first one starts a thread that receives publications, works out a mode number per device type
 * and queues it on the listeners of that form factor. The waiting call takes the number off its
 * queue and calls its client back on its own thread. m_mutex guards the listeners and their
 * queues, m_subscriptionMutex the start and stop; where both are needed m_subscriptionMutex comes
 * first, so m_mutex must be free when StartSubscription or StopSubscription is called.
 */
#include "kiv/rpc-component/RPCCallbacks.h"

#include "kiv/hub-core/CorvelProtocol.h"
#include "kiv/hub-core/StateTopic.h"
#include "kiv/rpc-component/RpcCallbackChannel.h"
#include "kiv/rpc-component/RPCReceiver.h"

#include <spdlog/spdlog.h>

#include <sstream>

namespace Kiv::Rpc {

namespace {

constexpr const char* kCallbacksUnit = "RPCCallbacks";
// A receive gives up after this time, so the subscription thread tests m_running at least that
// often on a quiet socket.
constexpr int kReceiveTimeoutMs = 5000;
// Nothing signals m_wakeUp when a client vanishes, so a waiting call wakes this often to look for
// itself.
constexpr std::chrono::milliseconds kClientCheckInterval{200};

// Terminating a ZMQ context blocks until its sockets are closed, so callers reset m_subscriber
// first. A close reported as interrupted by a signal is tried again; another error goes to the
// caller.
void TerminateContext(zmq::context_t& context)
{
    for (;;) {
        try {
            context.close();
            return;
        } catch (const zmq::error_t& e) {
            if (e.num() != EINTR) throw;
        }
    }
}

}  // namespace

RPCCallbacks::RPCCallbacks(HubServiceSettings settings) : m_settings(std::move(settings))
{
    // One I/O thread. The context must exist before StartSubscription, which builds its socket on
    // it; StopSubscription replaces it with a fresh one.
    m_context.emplace(1);
}

RPCCallbacks::~RPCCallbacks()
{
    // An exception leaving a destructor would end the process, so a failed stop is logged and the
    // teardown goes on.
    try {
        StopSubscription(true);
    } catch (const std::exception& e) {
        spdlog::error("HubService : stopping the subscription failed: {}", e.what());
    }
    // A connect that threw in StartSubscription leaves a socket behind with m_running still false,
    // and then StopSubscription returns early. Closing the socket here keeps the termination below
    // from blocking on it.
    m_subscriber.reset();
    if (m_context) TerminateContext(*m_context);
}

// Holds the RPC call for as long as the client listens: it registers, makes sure the subscription
// runs, then sleeps until an event, an abort, a vanished client or a closed context. Returning
// ends the client's call.
void RPCCallbacks::ListenForDeviceEvents(PCONTEXT_HANDLE_TYPE context)
{
    spdlog::info("{} [{}]ListenForDeviceEvents implementation : phContext:[{}]\n\r", kCallbacksUnit,
                 "ListenForDeviceEvents", context);
    std::shared_ptr<ListenerContextData> listener;
    bool first = false;
    {
        // The call may have read its handle before another call of the client
        // closed the context: a closed context is refused and gets no
        // listener. A close takes the context out of the open ones first and
        // then unregisters under this mutex, so a close either comes before
        // this test or finds the listener registered.
        std::lock_guard lock(m_mutex);
        const std::optional<OpenContextRecord> open = OpenContext(context);
        if (!open) {
            spdlog::info("{} [{}] phContext:[{}] is not open\n\r", kCallbacksUnit, "ListenForDeviceEvents", context);
            RefuseClosedContext();
        }
        // A second call on the same handle finds the slot filled and shares its listener and
        // queue, so an event is then delivered by just one of the two calls.
        auto& slot = m_listeners[context];
        if (!slot) {
            slot = std::make_shared<ListenerContextData>();
            slot->context = *open;
            first = m_listeners.size() == 1;
        }
        // The call keeps its own reference: UnregisterListener erases the map entry while this
        // call may still sleep, and abort has to stay readable afterwards.
        listener = slot;
    }
    // Decided under the lock but acted on after it, because StartSubscription takes m_mutex
    // itself. The listener is already registered, so the check for listeners in there finds it
    // unless a close came in between.
    if (first) {
        if (m_beforeSubscriptionStart) m_beforeSubscriptionStart();
        StartSubscription();
    }

    for (;;) {
        ListenerEvent event;
        {
            std::unique_lock lock(m_mutex);
            // A client that is gone cannot be called back: the call ends and
            // the listener waits for the context's rundown. A context closed
            // after this call registered, past the close's unregistering,
            // takes its listener with it.
            bool gone = false;
            bool closed = false;
            // The wait has no predicate, so after each wake-up, timeout or not, the client and the
            // context are tested before the loop condition looks at abort and the queue again.
            while (!listener->abort && listener->events.empty()) {
                m_wakeUp.wait_for(lock, kClientCheckInterval);
                if (CallbackClientGone()) {
                    gone = true;
                    break;
                }
                // While the lock is free an event may be queued or abort set. Both are read again
                // under the lock, by the loop condition and by the tests after it.
                lock.unlock();
                const std::optional<OpenContextRecord> now = OpenContext(context);
                lock.lock();
                if (!now || now->opening != listener->context.opening) {
                    closed = true;
                    break;
                }
            }
            if (gone) {
                spdlog::info("{} [{}] ListenForDeviceEvents client of phContext:[{}] is gone\n\r", kCallbacksUnit,
                             "ListenForDeviceEvents", context);
                return;
            }
            // With abort set, UnregisterListener has already erased the entry and dealt with the
            // subscription, so the cleanup here is only for a close it did not see.
            if (closed && !listener->abort) {
                spdlog::info("{} [{}] ListenForDeviceEvents phContext:[{}] was closed\n\r", kCallbacksUnit,
                             "ListenForDeviceEvents", context);
                const auto found = m_listeners.find(context);
                // The entry is erased only if it is still this call's listener; another call
                // sharing it may have removed it first.
                if (found != m_listeners.end() && found->second == listener) m_listeners.erase(found);
                const bool last = m_listeners.empty();
                // StopSubscription joins a thread that may be waiting for m_mutex in
                // PushListenerEvent, so stopping with the lock held would deadlock.
                lock.unlock();
                if (last) StopSubscription();
                return;
            }
            // Abort wins over queued events: what is still in the queue is dropped.
            if (listener->abort) {
                spdlog::info("{} [{}] ListenForDeviceEvents aborting for phContext:[{}]\n\r", kCallbacksUnit,
                             "ListenForDeviceEvents", context);
                return;
            }
            // The event is copied out under the lock and delivered without it, so a slow client
            // holds up neither the subscription thread nor an unregistering.
            event = listener->events.front();
            listener->events.pop_front();
        }
        // PushListenerEvent queues kind 0, the one kind that is delivered here.
        if (event.kind != 0) continue;
        const std::int16_t mode = OperatingModeForContentModeNumber(event.value);
        spdlog::info("{} [{}] ListenForDeviceEvents : Firing NotifyApoModeChanged to client context {}, mode:{}\n\r",
                     kCallbacksUnit, "ListenForDeviceEvents", context, mode);
        NotifyApoModeChanged(mode);
    }
}

void RPCCallbacks::UnregisterListener(PCONTEXT_HANDLE_TYPE* context)
{
    spdlog::info("{} [{}] UnregisterListener implementation : phContext:[{}]\n\r", kCallbacksUnit, "UnregisterListener",
                 static_cast<void*>(context));
    bool last = false;
    {
        std::lock_guard lock(m_mutex);
        const auto found = m_listeners.find(*context);
        // A context that never listened, or was unregistered before, ends here and does not touch
        // the subscription.
        if (found == m_listeners.end()) return;
        // Set before the entry goes, since the sleeping call sees only its own reference. All
        // listeners share one condition variable, hence notify_all; the calls that are not aborted
        // go back to sleep.
        found->second->abort = true;
        m_wakeUp.notify_all();
        m_listeners.erase(found);
        last = m_listeners.empty();
    }
    if (last) StopSubscription();
}

void RPCCallbacks::StartSubscription()
{
    std::lock_guard guard(m_subscriptionMutex);
    if (m_running) return;
    {
        // The listener that asked may have been unregistered already, by a
        // close that found no subscription to stop yet.
        std::lock_guard lock(m_mutex);
        if (m_listeners.empty()) return;
    }
    spdlog::info("HubService : Starting ZMQ Subscription thread");
    // Drops a socket that an earlier, failed start may have left.
    m_subscriber.reset();
    m_subscriber.emplace(*m_context, zmq::socket_type::sub);
    m_subscriber->set(zmq::sockopt::linger, 0);
    m_subscriber->set(zmq::sockopt::rcvtimeo, kReceiveTimeoutMs);
    m_subscriber->set(zmq::sockopt::subscribe, "");
    m_subscriber->connect(m_settings.publishEndpoint);
    // Set before the thread exists, because SubscriptionTask tests it first and would otherwise
    // end at once.
    m_running.exchange(true);
    m_subscriptionThread = std::thread([this] { SubscriptionTask(); });
}

// Stops the thread and leaves a usable context for the next start. The destructor passes true to
// stop even while listeners are registered.
void RPCCallbacks::StopSubscription(bool evenWithListeners)
{
    std::lock_guard guard(m_subscriptionMutex);
    if (!m_running) return;
    {
        // A listener that came after the last one left keeps the subscription.
        std::lock_guard lock(m_mutex);
        if (!evenWithListeners && !m_listeners.empty()) return;
    }
    spdlog::info("HubService : Stopping ZMQ Subscription thread");
    m_running.exchange(false);
    // Shutting the context down makes a blocked recv fail with ETERM, so the join below need not
    // sit out the 5000 ms receive timeout.
    m_context->shutdown();
    if (m_subscriptionThread.joinable()) m_subscriptionThread.join();
    // The socket may go only after the join, since the thread reads from it, and must go before
    // the termination, which waits for it.
    m_subscriber.reset();
    TerminateContext(*m_context);
    m_context.reset();
    // A context that was shut down opens no new sockets, so the next StartSubscription needs this
    // new one.
    m_context.emplace(1);
}

// Reads messages of two parts, topic and value, until m_running is cleared or the context is shut
// down. Other errors are logged and the loop goes on, so one bad publication does not end the
// subscription.
void RPCCallbacks::SubscriptionTask()
{
    while (m_running) {
        try {
            zmq::message_t topic;
            // An empty result means the receive timed out; the loop then tests m_running again.
            if (!m_subscriber->recv(topic, zmq::recv_flags::none)) continue;
            // A message of a single part carries no value and is dropped.
            if (!topic.more()) continue;
            zmq::message_t value;
            if (!m_subscriber->recv(value, zmq::recv_flags::none)) continue;
            // Further parts of a longer message are not ours.
            while (value.more()) {
                // Reading up to the last part keeps the next recv at the start of a message. The
                // value itself is not replaced, so the loop ends through the breaks.
                zmq::message_t rest;
                if (!m_subscriber->recv(rest, zmq::recv_flags::none)) break;
                if (!rest.more()) break;
            }
            HandlePublication(topic.to_string_view(), value.data(), value.size());
        } catch (const zmq::error_t& e) {
            if (e.num() == ETERM) return;
            spdlog::error("HubService : ZMQ Subscription Task Error: {}", e.what());
        } catch (const std::exception& e) {
            spdlog::error("HubService : ZMQ Subscription Task Error: {}", e.what());
        } catch (...) {
            spdlog::error("HubService : ZMQ Subscription Task Error");
        }
    }
}

// Only topics that contain both "processing" and "stateMap" are decoded. The payload must be a
// msgpack map with string keys; unknown keys are skipped, a wrong type rejects the whole
// publication.
void RPCCallbacks::HandlePublication(std::string_view topic, const void* data, std::size_t size)
{
    spdlog::info("HubService : Received matching sub topic: {}", topic);
    if (topic.find("processing") == std::string_view::npos || topic.find("stateMap") == std::string_view::npos) return;
    spdlog::info("HubService : [SubscriptionTask] v2 \n\r");
    Kiv::Service::DeviceState states[3];
    try {
        constexpr std::size_t most = 0xFFFFFFFFu;
        const msgpack::object_handle handle = msgpack::unpack(static_cast<const char*>(data), size, nullptr, nullptr,
                                                              msgpack::unpack_limit(most, most, most, most, most, most));
        const msgpack::object& root = handle.get();
        if (root.type != msgpack::type::MAP) throw msgpack::type_error();
        for (std::uint32_t i = 0; i < root.via.map.size; ++i) {
            const msgpack::object_kv& entry = root.via.map.ptr[i];
            if (entry.key.type != msgpack::type::STR) throw msgpack::type_error();
            // A view into the unpacked data, valid only while the handle above lives.
            const std::string_view key(entry.key.via.str.ptr, entry.key.via.str.size);
            int index = -1;
            if (key == "deviceType0") index = 0;
            if (key == "deviceType1") index = 1;
            if (key == "deviceType2") index = 2;
            if (index < 0) continue;
            CorvelProcessingStateV2 read;
            read.msgpack_unpack(entry.val);
            states[index] = {read.contentMode, read.autoModeEnabled, read.autoModeAvailable, read.enabled};
        }
    } catch (const msgpack::type_error&) {
        spdlog::error("HubService : Could not parse as CorvelProcessingStateV2");
        return;
    } catch (const std::exception& e) {
        spdlog::error("HubService : Could not read the publication on {}: {}", topic, e.what());
        return;
    }
    // Reached only when the whole map was read, so a publication with one bad entry pushes
    // nothing. The index is the number in the key: "deviceType0" goes to headphones, "deviceType1"
    // to the internal speaker, "deviceType2" to the external one.
    ProcessDeviceState(states[1], FormFactor::internalSpeaker);
    ProcessDeviceState(states[0], FormFactor::headphones);
    ProcessDeviceState(states[2], FormFactor::externalSpeaker);
}

void RPCCallbacks::ProcessDeviceState(const Kiv::Service::DeviceState& state, FormFactor formFactor)
{
    // A state with the empty uuid names no content mode and causes no event.
    if (state.contentMode == KivUuid{}) return;
    // Off beats automatic, and automatic beats the content mode. A state that is enabled with
    // autoModeEnabled true but autoModeAvailable false therefore reports the number looked up for
    // its content mode uuid.
    if (!state.enabled) {
        PushListenerEvent(formFactor, Kiv::Service::kOff);
    } else if (state.autoModeAvailable && state.autoModeEnabled) {
        PushListenerEvent(formFactor, Kiv::Service::kAutomatic);
    } else {
        std::ostringstream text;
        text << state.contentMode;
        PushListenerEvent(formFactor, Kiv::Service::ContentModeIndexForUuidText(m_settings.contentModes, text.str()));
    }
}

// Queues the number on each listener whose context has this form factor. Contexts opened through
// RemoteOpen carry FormFactor::none, which HandlePublication does not report, so their listeners
// get no events.
void RPCCallbacks::PushListenerEvent(FormFactor formFactor, int number)
{
    std::lock_guard lock(m_mutex);
    bool pushed = false;
    for (auto& entry : m_listeners) {
        ListenerContextData& listener = *entry.second;
        if (listener.context.formFactor != formFactor) continue;
        listener.events.push_back({0, number});
        pushed = true;
    }
    if (pushed) m_wakeUp.notify_all();
}

}  // namespace Kiv::Rpc
