/*
 * Keeps one callback channel per thread: a scope installs it and its destructor puts the previous
 * one back, so scopes nest, end in reverse order and stay on the thread that made them.
 */
#include "kiv/rpc-component/RpcCallbackChannel.h"

namespace Kiv::Rpc {

namespace {

thread_local IRpcCallbackChannel* t_channel = nullptr;

}  // namespace

CallbackChannelScope::CallbackChannelScope(IRpcCallbackChannel& channel) : m_previous(t_channel)
{
    t_channel = &channel;
}

CallbackChannelScope::~CallbackChannelScope() { t_channel = m_previous; }

void NotifyApoModeChanged(std::int16_t rpcMode)
{
    if (t_channel == nullptr) throw RpcCallbackError("no RPC call in progress to call back on");
    t_channel->NotifyApoModeChanged(rpcMode);
}

bool CallbackClientGone() { return t_channel != nullptr && t_channel->ClientGone(); }

}  // namespace Kiv::Rpc
