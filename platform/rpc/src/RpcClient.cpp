/*
 * Carries remote calls over one Unix-domain stream socket that several threads can share. A call
 * registers an entry under a fresh call id, writes its request and sleeps; a single reader thread
 * takes in frames and matches them to entries by id, running callbacks itself and waking callers
 * for replies. The pending map and the closed flag share one mutex, while a second keeps request
 * frames from mixing on the socket. Once the connection closes, calls without a reply and later
 * calls fail with the recorded status.
 */
#include "kiv/platform/Rpc.h"

#include "kiv/platform/Utf16.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace Kiv::Platform::Rpc {

struct ClientBinding::State {
    struct Pending {
        CallbackHandler onCallback;
        std::optional<Frame> reply;
    };
    int fd = -1;
    std::mutex writeMutex;
    std::mutex mutex;
    std::condition_variable answered;
    std::map<std::uint32_t, Pending> pending;
    std::uint32_t nextCallId = 1;
    bool closed = false;
    long closedStatus = RPC_S_CALL_FAILED;
    std::string closedMessage = "the connection ended";
    std::thread reader;

    void Read()
    {
        for (;;) {
            Frame frame;
            try {
                if (!ReadFrame(fd, frame)) break;
            } catch (const RpcFault& fault) {
                Close(fault.Status(), fault.what());
                return;
            }
            // A fault for call 0 speaks for the whole connection, such as a refused client.
            // Whatever part of its payload cannot be read keeps the default set here.
            if (frame.kind == FrameKind::fault && frame.callId == 0) {
                WireReader reader(frame.payload.data(), frame.payload.size());
                long status = RPC_S_CALL_FAILED;
                std::string message = "the server ended the connection";
                try {
                    status = reader.Long();
                    message = Utf16ToUtf8(reader.WideString());
                } catch (const RpcFault&) {
                }
                Close(status, message);
                return;
            }
            if (frame.kind == FrameKind::callback) {
                CallbackHandler handler;
                {
                    std::lock_guard lock(mutex);
                    const auto found = pending.find(frame.callId);
                    if (found != pending.end()) handler = found->second.onCallback;
                }
                // The handler runs on this thread, without the mutex, before the next frame is
                // read. So callbacks finish before their call's reply is delivered, and a handler
                // that waited for a call on this same binding would block the reader that has to
                // deliver the answer.
                if (handler) {
                    WireReader parameters(frame.payload.data(), frame.payload.size());
                    try {
                        handler(frame.procedure, parameters);
                    } catch (const std::exception&) {
                    }
                }
                continue;
            }
            std::lock_guard lock(mutex);
            const auto found = pending.find(frame.callId);
            if (found == pending.end()) continue;
            found->second.reply = std::move(frame);
            answered.notify_all();
        }
        Close(RPC_S_CALL_FAILED, "the connection ended");
    }

    void Close(long status, const std::string& message)
    {
        std::lock_guard lock(mutex);
        if (!closed) {
            closed = true;
            closedStatus = status;
            closedMessage = message;
        }
        // No reply can arrive after the reader stops, so all waiting calls must wake and fail.
        answered.notify_all();
    }
};

ClientBinding::ClientBinding(std::u16string_view endpoint) : m_state(std::make_shared<State>())
{
    const std::string path = EndpointPath(endpoint).string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path and its terminating null must fit, or snprintf would cut it and name another
    // socket.
    if (path.size() >= sizeof address.sun_path) throw RpcFault(RPC_S_INVALID_ENDPOINT_FORMAT, "endpoint path too long");
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    m_state->fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_state->fd < 0 || ::connect(m_state->fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (m_state->fd >= 0) ::close(m_state->fd);
        throw RpcFault(RPC_S_SERVER_UNAVAILABLE, "nothing listens at " + path);
    }
    // The thread borrows a raw pointer, so it must be joined before the state can go.
    m_state->reader = std::thread([state = m_state.get()] { state->Read(); });
}

ClientBinding::~ClientBinding()
{
    ::shutdown(m_state->fd, SHUT_RDWR);
    // The shutdown makes a blocked read return. The descriptor stays open until the join, so the
    // reader cannot touch a reused number.
    m_state->reader.join();
    ::close(m_state->fd);
}

std::vector<std::uint8_t> ClientBinding::Call(std::uint16_t procedure, const WireWriter& parameters,
                                              CallbackHandler onCallback)
{
    const std::shared_ptr<State> keep = m_state;  // a call may outlast the binding's other users
    State& state = *keep;
    std::uint32_t callId = 0;
    {
        std::lock_guard lock(state.mutex);
        if (state.closed) throw RpcFault(state.closedStatus, state.closedMessage);
        callId = state.nextCallId++;
        // Id 0 is skipped on wraparound, because the reader takes a fault with id 0 as the end of
        // the connection.
        if (state.nextCallId == 0) state.nextCallId = 1;
        // The entry must exist before the request is written, or a quick reply would find no call
        // and be dropped.
        state.pending[callId].onCallback = std::move(onCallback);
    }
    try {
        std::lock_guard lock(state.writeMutex);
        WriteFrame(state.fd, {callId, FrameKind::request, procedure, parameters.Bytes()});
    } catch (const RpcFault&) {
        // A server that refused the connection said why before it closed it.
        std::unique_lock lock(state.mutex);
        state.pending.erase(callId);
        if (state.answered.wait_for(lock, std::chrono::seconds(5), [&] { return state.closed; })) {
            throw RpcFault(state.closedStatus, state.closedMessage);
        }
        throw;
    }
    std::unique_lock lock(state.mutex);
    state.answered.wait(lock, [&] { return state.pending[callId].reply.has_value() || state.closed; });
    std::optional<Frame> reply = std::move(state.pending[callId].reply);
    state.pending.erase(callId);
    // A reply that arrived before the connection closed still counts; the closed status is raised
    // when there is none.
    if (!reply) throw RpcFault(state.closedStatus, state.closedMessage);
    if (reply->kind == FrameKind::fault) {
        WireReader reader(reply->payload.data(), reply->payload.size());
        const long status = reader.Long();
        throw RpcFault(status, Utf16ToUtf8(reader.WideString()));
    }
    return std::move(reply->payload);
}

}  // namespace Kiv::Platform::Rpc
