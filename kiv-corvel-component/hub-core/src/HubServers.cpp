#include "kiv/hub-core/HubServers.h"

#include "kiv/hub-core/KivAppException.h"
#include "kiv/hub-core/RequestAcceptance.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <cerrno>

namespace {

std::string UniqueControlEndpoint()
{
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

HubServers::HubServers(zmq::context_t& context, std::mutex& componentMutex, RequestHandler& chainHead,
                       Kiv::Audio::DeviceManager::IDeviceMonitorDelegate& delegate, HubServerSettings settings)
    : m_context(context),
      m_componentMutex(componentMutex),
      m_chainHead(chainHead),
      m_delegate(delegate),
      m_settings(std::move(settings))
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
    packed.clear();
    PackReplyError(invalid, packed);
    m_invalidRequestReply.assign(packed.data(), packed.size());
}

HubServers::~HubServers()
{
    if (m_replyThread.joinable() || m_pullThread.joinable()) {
        StopServers();
        WaitForServers();
    }
}

void HubServers::StartServers()
{
    if (m_replyThread.joinable() || m_pullThread.joinable()) {
        throw KivIllegalStateException("KivCorvelComponent::StartServers() :: servers already running");
    }
    zmq::socket_t reply = MakeSocket(m_context, zmq::socket_type::rep);
    reply.set(zmq::sockopt::maxmsgsize, m_settings.maximumRequestSize);
    // A client pipelining large requests waits in its own queue, not in the hub's memory.
    reply.set(zmq::sockopt::rcvhwm, kRequestReceiveHighWaterMark);
    const std::string requestEndpoint =
        m_settings.requestPort == 0 ? std::string("tcp://127.0.0.1:*")
                                    : "tcp://127.0.0.1:" + std::to_string(m_settings.requestPort);
    BindOrThrow(reply, requestEndpoint);

    zmq::socket_t device = MakeSocket(m_context, zmq::socket_type::pull);
    BindOrThrow(device, m_settings.deviceEndpoint);

    const std::string controlEndpoint = UniqueControlEndpoint();
    zmq::socket_t stopReceiver = MakeSocket(m_context, zmq::socket_type::pair);
    BindOrThrow(stopReceiver, controlEndpoint);
    zmq::socket_t stopSender = MakeSocket(m_context, zmq::socket_type::pair);
    stopSender.connect(controlEndpoint);

    m_requestEndpoint = reply.get(zmq::sockopt::last_endpoint);
    m_replySocket = std::move(reply);
    m_deviceSocket = std::move(device);
    m_stopReceiver = std::move(stopReceiver);
    m_stopSender = std::move(stopSender);

    // The sockets move to their threads here; thread start orders the hand-over.
    m_pullThread = std::thread([this] { PullTask(); });
    m_replyThread = std::thread([this] { ReplyTask(); });
}

void HubServers::StopServers()
{
    if (m_stopSender) {
        try {
            m_stopSender.send(zmq::const_buffer("", 0), zmq::send_flags::dontwait);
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
}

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
    zmq::pollitem_t items[] = {
        {m_replySocket.handle(), 0, ZMQ_POLLIN, 0},
        {m_stopReceiver.handle(), 0, ZMQ_POLLIN, 0},
    };
    for (;;) {
        try {
            zmq::poll(items, 2, std::chrono::milliseconds{-1});
            if (items[1].revents & ZMQ_POLLIN) {
                break;
            }
            if (!(items[0].revents & ZMQ_POLLIN)) {
                continue;
            }
            zmq::message_t request;
            if (!m_replySocket.recv(request, zmq::recv_flags::dontwait)) {
                continue;  // EAGAIN: nothing ready after all
            }
            if (request.more()) {
                // A request is one part: a message of several gets one error reply and is not served.
                while (request.more() && m_replySocket.recv(request, zmq::recv_flags::none)) {
                }
                spdlog::error("KivCorvelComponent::ProcessRequest() :: multi-part request refused");
                SendReply(m_invalidRequestReply.data(), m_invalidRequestReply.size());
                continue;
            }
            ProcessRequest(request);
        } catch (const zmq::error_t& e) {
            if (e.num() == EINTR) {
                continue;
            }
            spdlog::critical("Exception thrown in ReplyTask (exiting thread): {} ", e.what());
            break;
        }
    }
    m_replySocket.close();
    m_stopReceiver.close();
}

void HubServers::ProcessRequest(const zmq::message_t& request)
{
    std::lock_guard lock(m_componentMutex);
    spdlog::debug("KivCorvelComponent::ProcessRequest() called");
    msgpack::sbuffer reply(1024);
    bool built = false;
    try {
        ServeRequestMessage(std::string_view(static_cast<const char*>(request.data()), request.size()),
                            m_chainHead, reply);
        built = true;
    } catch (const std::exception& e) {
        spdlog::critical("KivCorvelComponent::ProcessRequest() :: no reply could be built: {}", e.what());
    }
    if (built) {
        SendReply(reply.data(), reply.size());
    } else {
        SendReply(m_fallbackReply.data(), m_fallbackReply.size());
    }
}

void HubServers::SendReply(const char* data, std::size_t size)
{
    for (;;) {
        try {
            if (!m_replySocket.send(zmq::const_buffer(data, size), zmq::send_flags::none)) {
                spdlog::error("KivCorvelComponent::ProcessRequest() :: reply not sent (EAGAIN)");
            }
            return;
        } catch (const zmq::error_t& e) {
            if (e.num() == EINTR) {
                continue;
            }
            if (e.num() == ETERM) {
                throw;
            }
            spdlog::error("KivCorvelComponent::ProcessRequest() :: reply not sent: {}", e.what());
            return;
        }
    }
}

void HubServers::PullTask()
{
    bool stop = false;
    while (!stop) {
        try {
            zmq::message_t event;
            if (!m_deviceSocket.recv(event, zmq::recv_flags::none)) {
                continue;  // EAGAIN
            }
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
