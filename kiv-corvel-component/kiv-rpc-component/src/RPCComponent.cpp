/*
 * Runs the RPC server on a thread of its own and holds the two process-wide slots in which the
 * server routines find their handlers. SetHandlers fills the slots before Start, since a routine
 * that finds its slot empty does no work. The thread opens the endpoint, registers the interface
 * and then blocks in listening until Stop ends it. m_running stays set from a start to a
 * successful stop, also when the server fails, while m_serverEnded tells that the thread is
 * through its work.
 */
#include "kiv/rpc-component/RPCComponent.h"

#include "kiv/platform/Rpc.h"
#include "kiv/rpc-component/RPCImplementation.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <system_error>

namespace Kiv::Rpc {

namespace {

void LogRpcInfo(const char* text) { spdlog::info("{}", text); }

// Limits the server to the users and groups behind the companion app capability. A descriptor that
// names neither is refused with an exception rather than used.
SECURITY_DESCRIPTOR GetSecurityDescriptor()
{
    SECURITY_DESCRIPTOR allowed;
    if (!DeriveCapabilitySidsFromName(kCompanionAppCapability, &allowed)) {
        throw std::runtime_error("GetSecurityDescriptor DeriveCapabilitySidsFromName error \n\r");
    }
    if (allowed.uids.empty() && allowed.gids.empty()) {
        throw std::runtime_error("GetSecurityDescriptor capabilitySidCount incorrect  \n\r");
    }
    return allowed;
}

}  // namespace

// Hands out the slot itself, not the pointer, so that SetHandlers can replace its content. The
// static is created at first use, whichever thread comes first.
std::unique_ptr<IRPCReceiver>& ReceiverSlot()
{
    static std::unique_ptr<IRPCReceiver> receiver;
    return receiver;
}

std::unique_ptr<IRPCCallbacks>& CallbacksSlot()
{
    static std::unique_ptr<IRPCCallbacks> callbacks;
    return callbacks;
}

RPCComponent::~RPCComponent()
{
    if (m_serverThread.joinable()) Stop();
    // Destroying a joinable std::thread ends the process, so a thread that Stop could not end is
    // let go.
    if (m_serverThread.joinable()) m_serverThread.detach();
}

// Takes both handlers over and leaves the caller's pointers null. Handlers set before are
// destroyed here, so no call may still be using them.
void RPCComponent::SetHandlers(std::unique_ptr<IRPCReceiver>& receiver, std::unique_ptr<IRPCCallbacks>& callbacks)
{
    ReceiverSlot() = std::move(receiver);
    CallbacksSlot() = std::move(callbacks);
}

void RPCComponent::Start()
{
    if (m_serverThread.joinable()) {
        // Left by a stop that gave up: joined when it has ended, else refused.
        if (!m_serverEnded) {
            spdlog::error("RPC server start refused: the server thread of the last start is still running\n\r");
            return;
        }
        // Assigning to a joinable std::thread would end the process, so the finished one is joined
        // first.
        m_serverThread.join();
    }
    // Takes back the stopping mark that an earlier Stop left on the receiver.
    if (IRPCReceiver* receiver = ReceiverSlot().get()) receiver->SetStopping(false);
    m_running.exchange(true);
    // Cleared before the thread starts: a server that fails at once sets it to true, and clearing
    // it later would hide that from Stop.
    m_serverEnded = false;
    m_serverThread = std::thread([this] { RunRpcServer(); });
}

void RPCComponent::RunRpcServer()
{
    // A failure ends this thread only: it is logged, the component stays marked running.
    try {
        const SECURITY_DESCRIPTOR security = GetSecurityDescriptor();
        if (RpcServerUseProtseqEpW(u"ncalrpc", 10, kRpcEndpoint, &security) != RPC_S_OK) {
            throw std::runtime_error("RpcServerUseProtseqEp error \n\r");
        }
        if (RpcServerRegisterIf3(&KivTamsaControllerRpcServerInterface(), nullptr, nullptr,
                                 RPC_IF_AUTOLISTEN | RPC_IF_ALLOW_LOCAL_ONLY, RPC_C_LISTEN_MAX_CALLS_DEFAULT, 0,
                                 nullptr, &security) != RPC_S_OK) {
            throw std::runtime_error("RpcServerRegisterIf3 error \n\r");
        }
        LogRpcInfo("RPC server is running: \n\r");
        // The final 0 makes this call block until RpcMgmtStopServerListening, so the thread spends
        // the server's life here.
        if (RpcServerListen(1, RPC_C_LISTEN_MAX_CALLS_DEFAULT, 0) != RPC_S_OK) {
            throw std::runtime_error("RpcServerListen error \n\r");
        }
    } catch (const std::exception& e) {
        spdlog::error("RPC server failed: {}", e.what());
        // Said where the hub was started too: the event log is not where its starter looks.
        std::string reason = e.what();
        // Cuts the trailing blanks and line ends, so "RpcServerListen error \n\r" prints as
        // "RpcServerListen error". With nothing else in the text find_last_not_of gives npos, npos
        // + 1 is 0, and the whole text goes.
        reason.erase(reason.find_last_not_of(" \n\r") + 1);
        std::fprintf(stderr, "KIV Hub Service: its RPC server did not start (%s): the companion app's calls are not "
                             "served\n", reason.c_str());
    }
    // Set after success and failure alike; Start and Stop rely on it to know that a join will not
    // block for long.
    m_serverEnded = true;
}

// Returns false when nothing runs or when listening could not be ended. In the second case
// m_running and the thread stay as they are, so Stop can be tried again.
bool RPCComponent::Stop()
{
    if (!m_running) return false;
    // The server thread would wait for itself in the join below.
    if (m_serverThread.joinable() && m_serverThread.get_id() == std::this_thread::get_id()) {
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    }
    // A server thread still on its way to listening is waited for, briefly.
    RPC_STATUS status = RPC_S_NOT_LISTENING;
    // Until the thread reaches RpcServerListen the stop request fails, so it is repeated every 10
    // ms for up to five seconds. A server that failed meanwhile ends the loop through
    // m_serverEnded.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!m_serverEnded) {
        status = RpcMgmtStopServerListening(nullptr);
        if (status == RPC_S_OK || std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!m_serverEnded && status != RPC_S_OK) {
        spdlog::info("RpcMgmtStopServerListening failed: {}\n", status);
        return false;
    }
    // Listening has stopped: the calls in flight end without waiting on the hub.
    if (IRPCReceiver* receiver = ReceiverSlot().get()) receiver->SetStopping(true);
    const RPC_STATUS unregistered = RpcServerUnregisterIf(&KivTamsaControllerRpcServerInterface(), nullptr, 0);
    if (unregistered != RPC_S_OK) spdlog::info("RpcServerUnregisterIf failed: {}\n", unregistered);
    if (m_serverThread.joinable()) m_serverThread.join();
    return m_running.exchange(false);
}

}  // namespace Kiv::Rpc
