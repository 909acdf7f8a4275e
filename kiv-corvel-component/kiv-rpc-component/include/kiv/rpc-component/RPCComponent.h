// The RPC server component: the thread that registers the RPC interface with
// the local RPC runtime and listens on it, the process-wide receiver and
// callbacks slots the procedures call, and the stop.
#pragma once

#include "kiv/rpc-component/RpcInterface.h"
#include "kiv/rpc-component/RpcProcedures.h"

#include <atomic>
#include <memory>
#include <thread>

namespace Kiv::Rpc {

inline constexpr const char16_t* kCompanionAppCapability = u"Tanvo.kivAudioSettings_k8m3qwzpn2v4x";

class RPCComponent final : public IRPCComponent {
public:
    RPCComponent() = default;
    // Stops a component left running.
    ~RPCComponent() override;

    void SetHandlers(std::unique_ptr<IRPCReceiver>& receiver, std::unique_ptr<IRPCCallbacks>& callbacks) override;
    void Start() override;
    bool IsRunning() const override { return m_running.load(); }
    bool Stop() override;

private:
    void RunRpcServer();

    std::atomic<bool> m_running{false};
    std::atomic<bool> m_serverEnded{false};
    std::thread m_serverThread;
};

// The process-wide handler slots. [RPC threads read them without a lock; set before Start]
std::unique_ptr<IRPCReceiver>& ReceiverSlot();
std::unique_ptr<IRPCCallbacks>& CallbacksSlot();

}  // namespace Kiv::Rpc
