// Client callbacks of the RPC interface. A callback goes back on the
// connection of the call in progress on the calling thread: whoever runs an
// RPC call installs that connection's channel for the call's duration.
#pragma once

#include <cstdint>
#include <stdexcept>

namespace Kiv::Rpc {

// The client is gone, or no call with a callback channel is in progress.
class RpcCallbackError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class IRpcCallbackChannel {
public:
    virtual ~IRpcCallbackChannel() = default;
    // [the call's thread] Throws RpcCallbackError when the client cannot be reached.
    virtual void NotifyApoModeChanged(std::int16_t rpcMode) = 0;
    // [the call's thread] Whether the client of the call is gone.
    virtual bool ClientGone() const { return false; }
};

// Installs a channel for the current thread's call; restores the previous one.
class CallbackChannelScope {
public:
    explicit CallbackChannelScope(IRpcCallbackChannel& channel);
    ~CallbackChannelScope();
    CallbackChannelScope(const CallbackChannelScope&) = delete;
    CallbackChannelScope& operator=(const CallbackChannelScope&) = delete;

private:
    IRpcCallbackChannel* m_previous;
};

// Callback procedure 6, to the client of the current thread's call.
void NotifyApoModeChanged(std::int16_t rpcMode);
// Whether the client of the current thread's call is gone; false outside a call.
bool CallbackClientGone();

}  // namespace Kiv::Rpc
