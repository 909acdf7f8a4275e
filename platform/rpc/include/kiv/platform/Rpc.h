// Local RPC ("ncalrpc") stand-in: server registration, listening, stop,
// context handles, rundown and callbacks, and the client side of a binding.
// An endpoint is a Unix stream socket in <System32>/rpc/ncalrpc/, a folder
// only its owner may write. Who may connect is an allow-list of uids and gids
// (the stand-in for a security descriptor's DACL), checked on the peer's
// SO_PEERCRED credentials before any procedure runs. Calls travel as
// little-endian frames (RpcWire.h); context handles cross the wire as opaque
// ids bound to the connection that created them, never as addresses.
#pragma once

#include "kiv/platform/RpcWire.h"
#include "kiv/platform/Types.h"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using RPC_STATUS = long;
inline constexpr RPC_STATUS RPC_S_OK = 0;
inline constexpr RPC_STATUS RPC_S_ACCESS_DENIED = 5;
inline constexpr RPC_STATUS RPC_S_OUT_OF_MEMORY = 14;
inline constexpr RPC_STATUS RPC_S_INVALID_ARG = 87;
inline constexpr RPC_STATUS RPC_S_PROTSEQ_NOT_SUPPORTED = 1703;
inline constexpr RPC_STATUS RPC_S_INVALID_ENDPOINT_FORMAT = 1706;
inline constexpr RPC_STATUS RPC_S_ALREADY_LISTENING = 1713;
inline constexpr RPC_STATUS RPC_S_NO_PROTSEQS_REGISTERED = 1714;
inline constexpr RPC_STATUS RPC_S_NOT_LISTENING = 1715;
inline constexpr RPC_STATUS RPC_S_UNKNOWN_IF = 1717;
inline constexpr RPC_STATUS RPC_S_SERVER_UNAVAILABLE = 1722;
inline constexpr RPC_STATUS RPC_S_SERVER_TOO_BUSY = 1723;
inline constexpr RPC_STATUS RPC_S_CALL_FAILED = 1726;
inline constexpr RPC_STATUS RPC_S_PROCNUM_OUT_OF_RANGE = 1745;
inline constexpr RPC_STATUS RPC_S_DUPLICATE_ENDPOINT = 1740;
inline constexpr RPC_STATUS RPC_X_SS_CONTEXT_MISMATCH = 6;  // a context id this connection never got
inline constexpr RPC_STATUS RPC_X_BAD_STUB_DATA = 1783;     // a call whose parameters do not parse

inline constexpr unsigned RPC_IF_AUTOLISTEN = 0x1;
inline constexpr unsigned RPC_IF_ALLOW_LOCAL_ONLY = 0x20;
inline constexpr unsigned RPC_C_LISTEN_MAX_CALLS_DEFAULT = 1234;

// Who may connect: peers whose uid, or whose primary gid, is listed.
struct SECURITY_DESCRIPTOR {
    bool daclPresent = false;  // no DACL: everyone
    std::vector<uid_t> uids;
    std::vector<gid_t> gids;
};

// The identities that hold a capability, by its name: the lines "uid <n>" and
// "gid <n>" of <System32>/config/capabilities/<name>. FALSE when the file is
// missing or unreadable. [thread-safe]
BOOL DeriveCapabilitySidsFromName(const WCHAR* capabilityName, SECURITY_DESCRIPTOR* allowed);
std::filesystem::path CapabilityFile(std::u16string_view capabilityName);

namespace Kiv::Platform::Rpc {

class ServerCall;

// A server routine (the stub of one procedure): reads its [in] parameters
// from the call, runs, writes its [out] parameters and result. A thrown
// RpcFault or other exception becomes a fault to the client.
using ServerRoutine = void (*)(ServerCall& call);
// Called with a context's server value when its connection goes away with
// the context still open.
using RundownRoutine = void (*)(void* context);

struct ServerInterface {
    GUID uuid;
    std::uint16_t majorVersion;
    std::uint16_t minorVersion;
    const ServerRoutine* routines;
    std::uint32_t routineCount;
    RundownRoutine rundown;
};

// [RPC thread] The call a server routine runs in.
class ServerCall {
public:
    virtual ~ServerCall() = default;
    // The client's binding, opaque.
    virtual void* Binding() = 0;
    virtual WireReader& In() = 0;
    virtual WireWriter& Out() = 0;
    // An [in] context handle: the server value of the next id read. Throws
    // RpcFault(RPC_X_SS_CONTEXT_MISMATCH) for an id this connection does not hold.
    virtual void* ReadContext() = 0;
    // An [out] or [in, out] context handle: binds a new value to a fresh id,
    // or releases `previous`'s id when `value` is null, and writes the id.
    virtual void WriteContext(void* previous, void* value) = 0;
    // A callback frame to the client of this call. Throws RpcFault when the
    // client is gone.
    virtual void Callback(std::uint16_t procedure, const WireWriter& parameters) = 0;
    // Whether the client is gone (RpcServerTestCancel).
    virtual bool ClientGone() const = 0;

    // The call the current thread runs; none outside server routines.
    static ServerCall* Current();
};

// Where an endpoint's socket lives.
std::filesystem::path EndpointPath(std::u16string_view endpoint);

}  // namespace Kiv::Platform::Rpc

// The server side, process-wide. [thread-safe]
RPC_STATUS RpcServerUseProtseqEpW(const WCHAR* protseq, unsigned maxCalls, const WCHAR* endpoint,
                                  const SECURITY_DESCRIPTOR* securityDescriptor);
RPC_STATUS RpcServerRegisterIf3(const Kiv::Platform::Rpc::ServerInterface* serverInterface, const GUID* managerType,
                                void* managerEpv, unsigned flags, unsigned maxCalls, unsigned maxRpcSize,
                                void* securityCallback, const SECURITY_DESCRIPTOR* securityDescriptor);
// Serves until RpcMgmtStopServerListening; dontWait is not supported (0 only).
RPC_STATUS RpcServerListen(unsigned minimumCallThreads, unsigned maxCalls, unsigned dontWait);
// Ends listening: endpoints close, connections are dropped and run down,
// and RpcServerListen returns once every call has ended.
RPC_STATUS RpcMgmtStopServerListening(void* binding);
// RPC_S_OK while RpcServerListen serves, RPC_S_NOT_LISTENING otherwise.
RPC_STATUS RpcMgmtIsServerListening(void* binding);
RPC_STATUS RpcServerUnregisterIf(const Kiv::Platform::Rpc::ServerInterface* serverInterface, const GUID* managerType,
                                 unsigned waitForCallsToComplete);
// [RPC thread] Ends the server routine that runs: its client's call fails with
// `status` (an RpcFault thrown).
[[noreturn]] void RpcRaiseException(RPC_STATUS status);

namespace Kiv::Platform::Rpc {

// The client side of a binding to an endpoint: one connection on which calls
// run concurrently, each answered by its own reply; a call's callbacks reach
// the handler it was made with, on the binding's reader thread. [thread-safe]
class ClientBinding {
public:
    using CallbackHandler = std::function<void(std::uint16_t procedure, WireReader& parameters)>;

    // Throws RpcFault(RPC_S_SERVER_UNAVAILABLE) when nothing listens there.
    explicit ClientBinding(std::u16string_view endpoint);
    ~ClientBinding();
    ClientBinding(const ClientBinding&) = delete;
    ClientBinding& operator=(const ClientBinding&) = delete;

    // The reply's [out] parameters; throws RpcFault with the server's status
    // for a fault, RPC_S_CALL_FAILED when the connection ends first.
    std::vector<std::uint8_t> Call(std::uint16_t procedure, const WireWriter& parameters,
                                   CallbackHandler onCallback = {});

private:
    struct State;
    std::shared_ptr<State> m_state;
};

}  // namespace Kiv::Platform::Rpc
