/*
 * Runs two threads: one answers requests on a REP socket, the other pulls device events and runs
 * an optional periodic task between them. Both hold the component mutex while they call the
 * handler chain, the delegate or the task, so these calls do not overlap. StartServers binds the
 * sockets and moves them to the threads; StopServers raises a flag, wakes both loops with empty
 * messages and joins them. Each loop closes its own socket when it ends.
 */
#include "kiv/hub-core/HubServers.h"

#include "kiv/hub-core/KivAppException.h"
#include "kiv/hub-core/MessageHandOff.h"
#include "kiv/hub-core/RequestAcceptance.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace {

// Limit in bytes for the reply buffer kept between requests: a reply of 65536 bytes leaves it in
// place for reuse, one of 65537 makes ProcessRequest replace it with a fresh one.
constexpr std::size_t kKeptReplyBuffer = 64 * 1024;

std::string UniqueControlEndpoint()
{
    // An inproc name can be bound once per context, so each start takes a new number; the counter
    // is atomic because several instances may start at the same time.
    static std::atomic<unsigned> counter{0};
    return "inproc://kiv-hub-request-control-" + std::to_string(counter.fetch_add(1));
}

zmq::socket_t MakeSocket(zmq::context_t& context, zmq::socket_type type)
{
    zmq::socket_t socket(context, type);
    socket.set(zmq::sockopt::linger, 0);  // closing never waits for peers
    return socket;
}

void BindOrThrow(zmq::socket_t& socket, const std::string& endpoint)
{
    try {
        socket.bind(endpoint);
    } catch (const zmq::error_t& e) {
        throw KivIllegalStateException("KivCorvelComponent::StartServers() :: cannot bind " + endpoint + ": " +
                                       e.what());
    }
}

}  // namespace

// Packs both error replies up front, so that sending one later needs neither the handler chain nor
// any packing, even when building a normal reply has just failed.
HubServers::HubServers(zmq::context_t& context, std::mutex& componentMutex, RequestHandler& chainHead,
                       Kiv::Audio::DeviceManager::IDeviceMonitorDelegate& delegate, HubServerSettings settings,
                       std::function<void()> periodicTask)
    : m_context(context),
      m_componentMutex(componentMutex),
      m_chainHead(chainHead),
      m_delegate(delegate),
      m_settings(std::move(settings)),
      m_periodicTask(std::move(periodicTask))
{
    CorvelReplyError fallback;  // built field by field: not a client's error, not logged as one
    fallback.protocolVersion = 0;
    fallback.errorCode = kCorvelExecutionError;
    CopyReplyText(fallback.message, sizeof fallback.message, "Internal error");
    msgpack::sbuffer packed;
    PackReplyError(fallback, packed);
    m_fallbackReply.assign(packed.data(), packed.size());
    CorvelReplyError invalid;  // what a malformed message gets
    invalid.protocolVersion = 0;
    invalid.errorCode = kCorvelRequestError;
    CopyReplyText(invalid.message, sizeof invalid.message, "Invalid request type");
    // Without this the second reply would be appended to the bytes of the first.
    packed.clear();
    PackReplyError(invalid, packed);
    m_invalidRequestReply.assign(packed.data(), packed.size());
}

HubServers::~HubServers()
{
    // Destroying a std::thread that is still joinable terminates the process, so loops that were
    // not stopped are stopped and joined here.
    if (m_replyThread.joinable() || m_pullThread.joinable()) {
        StopServers();
        WaitForServers();
    }
}

void HubServers::StartServers()
{
    // A thread whose loop has ended by itself stays joinable until it is joined, so a new start
    // also needs WaitForServers or StopServers first in that case.
    if (m_replyThread.joinable() || m_pullThread.joinable()) {
        throw KivIllegalStateException("KivCorvelComponent::StartServers() :: servers already running");
    }
    zmq::socket_t reply = MakeSocket(m_context, zmq::socket_type::rep);
    reply.set(zmq::sockopt::maxmsgsize, m_settings.maximumRequestSize);
    // A client pipelining large requests waits in its own queue, not in the hub's memory.
    reply.set(zmq::sockopt::rcvhwm, kRequestReceiveHighWaterMark);
    // Port 0 lets the system pick a free port; m_requestEndpoint then holds the address with the
    // real number.
    const std::string requestEndpoint =
        m_settings.requestPort == 0 ? std::string("tcp://127.0.0.1:*")
                                    : "tcp://127.0.0.1:" + std::to_string(m_settings.requestPort);
    BindOrThrow(reply, requestEndpoint);

    zmq::socket_t device = MakeSocket(m_context, zmq::socket_type::pull);
    if (m_periodicTask) {
        // The loop wakes for the periodic task when no event comes.
        const auto interval = std::max<std::int64_t>(1, m_settings.periodicTaskInterval.count());
        // The lower bound of 1 ms matters: a time-out of 0 would make the receive return at once
        // and the loop spin, and -1 would make it wait forever.
        device.set(zmq::sockopt::rcvtimeo, static_cast<int>(interval));
    }
    BindOrThrow(device, m_settings.deviceEndpoint);

    // Has to be read before the control endpoint is bound, because the option reports the latest
    // bind and would then give the inproc name.
    m_requestEndpoint = reply.get(zmq::sockopt::last_endpoint);
    // The request loop blocks in one receive: StopServers wakes it through
    // an inproc endpoint of the same socket, reachable from this process only.
    const std::string controlEndpoint = UniqueControlEndpoint();
    BindOrThrow(reply, controlEndpoint);
    zmq::socket_t stopSender = MakeSocket(m_context, zmq::socket_type::dealer);
    stopSender.connect(controlEndpoint);

    // Cleared before the threads start; a flag left over from an earlier stop would end each loop
    // at its first message.
    m_stopping = false;
    m_replySocket = std::move(reply);
    m_deviceSocket = std::move(device);
    m_stopSender = std::move(stopSender);

    // The sockets move to their threads here; thread start orders the hand-over.
    m_pullThread = std::thread([this] { PullTask(); });
    m_replyThread = std::thread([this] { ReplyTask(); });
}

// The caller must not hold the component mutex: a loop waiting for it to finish a request or an
// event could not end, and the join below would hang. For the same reason this cannot be called
// from within a handler, the delegate or the periodic task.
void HubServers::StopServers()
{
    if (m_stopSender) {
        // Set before the wake-up is sent, so that the loop finds the flag raised when its receive
        // returns.
        m_stopping = true;
        try {
            // A REP socket takes an empty delimiter frame, then the body.
            if (m_stopSender.send(zmq::const_buffer("", 0), zmq::send_flags::dontwait | zmq::send_flags::sndmore)) {
                m_stopSender.send(zmq::const_buffer("", 0), zmq::send_flags::dontwait);
            }
        } catch (const zmq::error_t& e) {
            spdlog::error("KivCorvelComponent::StopServers() :: cannot stop the request loop: {}", e.what());
        }
    }
    if (m_pullThread.joinable()) {
        try {
            zmq::socket_t push = MakeSocket(m_context, zmq::socket_type::push);
            push.connect(m_settings.deviceEndpoint);
            if (!push.send(zmq::const_buffer("", 0), zmq::send_flags::dontwait)) {
                spdlog::error("KivCorvelComponent::StopServers() :: the device-event loop does not take messages");
            }
        } catch (const zmq::error_t& e) {
            spdlog::error("KivCorvelComponent::StopServers() :: cannot stop the device-event loop: {}", e.what());
        }
    }
    // Both loops are done before anyone closes what they publish on.
    WaitForServers();
}

// Only waits and does not ask the loops to stop, so called alone it blocks until they end for
// another reason. Repeated calls are harmless, since joined threads are skipped; the destructor
// relies on this after StopServers.
void HubServers::WaitForServers()
{
    if (m_pullThread.joinable()) {
        m_pullThread.join();
    }
    if (m_replyThread.joinable()) {
        m_replyThread.join();
    }
    m_stopSender.close();
    m_requestEndpoint.clear();
}

void HubServers::ReplyTask()
{
    for (;;) {
        try {
            zmq::message_t request;
            const bool received = m_replySocket.recv(request, zmq::recv_flags::none).has_value();
            // Any message after StopServers, the wake-up or a client's, ends the loop.
            if (m_stopping) {
                break;
            }
            if (!received) {
                continue;  // EAGAIN
            }
            if (request.more()) {
                // A request is one part: a message of several gets one error reply and is not served.
                while (request.more() && m_replySocket.recv(request, zmq::recv_flags::none)) {
                }
                spdlog::error("KivCorvelComponent::ProcessRequest() :: multi-part request refused");
                // A REP socket must send before it may receive again, so a refused message is
                // answered too; without a reply the next receive would fail.
                SendReply(m_invalidRequestReply.data(), m_invalidRequestReply.size());
                continue;
            }
            AcquireMessageBytes(request);
            ProcessRequest(request);
        } catch (const zmq::error_t& e) {
            // An interrupted call is simply repeated, while other errors, such as ETERM when the
            // context is shut down, end the loop.
            if (e.num() == EINTR) {
                continue;
            }
            spdlog::critical("Exception thrown in ReplyTask (exiting thread): {} ", e.what());
            break;
        }
    }
    m_replySocket.close();
}

void HubServers::ProcessRequest(const zmq::message_t& request)
{
    std::lock_guard lock(m_componentMutex);
    spdlog::debug("KivCorvelComponent::ProcessRequest() called");
    // The flag keeps the send outside the try block. An error thrown by SendReply thus reaches
    // ReplyTask instead of being taken for a failure to build the reply, which would lead to a
    // second send.
    bool built = false;
    try {
        ServeRequestMessage(std::string_view(static_cast<const char*>(request.data()), request.size()),
                            m_chainHead, m_reply);
        built = true;
    } catch (const std::exception& e) {
        spdlog::critical("KivCorvelComponent::ProcessRequest() :: no reply could be built: {}", e.what());
    }
    if (built) {
        SendReply(m_reply.data(), m_reply.size());
        if (m_reply.size() > kKeptReplyBuffer) {
            m_reply = msgpack::sbuffer();  // one large reply does not keep its memory
        }
    } else {
        SendReply(m_fallbackReply.data(), m_fallbackReply.size());
    }
}

void HubServers::SendReply(const char* data, std::size_t size)
{
    // A failed send leaves the message as it was, for the next attempt.
    zmq::message_t reply = ReleasedMessage(data, size);
    for (;;) {
        try {
            if (!m_replySocket.send(reply, zmq::send_flags::none)) {
                spdlog::error("KivCorvelComponent::ProcessRequest() :: reply not sent (EAGAIN)");
            }
            return;
        } catch (const zmq::error_t& e) {
            if (e.num() == EINTR) {
                continue;
            }
            // A terminated context is passed on so that ReplyTask ends; other send errors cost
            // only this reply, and the loop goes on.
            if (e.num() == ETERM) {
                throw;
            }
            spdlog::error("KivCorvelComponent::ProcessRequest() :: reply not sent: {}", e.what());
            return;
        }
    }
}

// The interval is the shortest gap between task runs, not an exact period. With 1000 ms, an event
// at 900 ms finds the task not yet due, and the next receive may wait until 1900 ms before the
// clock is checked again.
void HubServers::PullTask()
{
    bool stop = false;
    auto nextTask = std::chrono::steady_clock::now() + m_settings.periodicTaskInterval;
    while (!stop) {
        try {
            if (m_periodicTask && std::chrono::steady_clock::now() >= nextTask) {
                RunPeriodicTask();
                // Counted from the end of the run, so a slow task is not followed by a burst of
                // runs to catch up.
                nextTask = std::chrono::steady_clock::now() + m_settings.periodicTaskInterval;
            }
            zmq::message_t event;
            if (!m_deviceSocket.recv(event, zmq::recv_flags::none)) {
                continue;  // EAGAIN
            }
            // A full queue may have refused the stop message: any event after
            // StopServers ends the loop.
            if (m_stopping) {
                break;
            }
            AcquireMessageBytes(event);
            DispatchDeviceEvent(event, stop);
        } catch (const zmq::error_t& e) {
            if (e.num() == EINTR) {
                continue;
            }
            spdlog::critical("Exception thrown in PullTask (exiting thread): {} ", e.what());
            break;
        }
    }
    m_deviceSocket.close();
}

// Catching here keeps a failing task, including one that throws a ZeroMQ error, from ending
// PullTask; it is tried again after the next interval.
void HubServers::RunPeriodicTask()
{
    std::lock_guard lock(m_componentMutex);
    try {
        m_periodicTask();
    } catch (const std::exception& e) {
        spdlog::error("KivCorvelComponent::PullTask() :: the periodic task failed: {}", e.what());
    }
}

// An empty event sets stop, which ends the loop in PullTask. When the delegate throws, stop keeps
// its value of false and the loop takes the next event.
void HubServers::DispatchDeviceEvent(const zmq::message_t& event, bool& stop)
{
    std::lock_guard lock(m_componentMutex);
    try {
        const auto result = Kiv::Audio::DeviceManager::DispatchDeviceEventMessage(
            static_cast<const std::uint8_t*>(event.data()), event.size(), m_delegate);
        stop = result == Kiv::Audio::DeviceManager::DeviceEventResult::stop;
    } catch (const std::exception& e) {
        // One failing device must not end the handling of every later event.
        spdlog::critical("Exception thrown in PullTask: {} ", e.what());
    } catch (...) {
        spdlog::critical("Unknown exception thrown in PullTask");
    }
}
