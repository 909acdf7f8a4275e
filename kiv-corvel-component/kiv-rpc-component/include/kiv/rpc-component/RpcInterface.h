// The RPC front end's interfaces: the process-wide RPC server component, the
// receiver of the RPC procedures and the device-event callbacks, the client
// context and the operating modes of the RPC interface.
#pragma once

#include "kiv/rpc-component/HubServiceSettings.h"

#include <cstdint>
#include <memory>

namespace Kiv::Rpc {

// One open client context. Allocated with MIDL_user_allocate and released with
// MIDL_user_free. The context handle the server side holds is not its address
// but the number of its opening, never reused, so that a handle closed by one
// call of a client is refused in its other calls, also after a new open.
class RpcContext {
public:
    virtual ~RpcContext() = default;
    Kiv::Rpc::FormFactor FormFactor = Kiv::Rpc::FormFactor::none;
};

using PCONTEXT_HANDLE_TYPE = void*;  // an opening number (RPCReceiver.h)
using handle_t = void*;              // the RPC binding handle

// The RPC interface's operating modes (a 16-bit enumeration on the wire).
enum class RpcOperatingMode : std::int16_t {
    music = 0, movie = 1, voice = 2, gaming = 3, custom = 6, off = 7, automatic = 8
};

// Content-mode numbers of the hub client <-> RPC operating modes. The two maps
// are not inverse: 4, 5 and unknown values set Off, and any unknown number
// reads as Off.
int ContentModeNumberForOperatingMode(std::int16_t rpcMode);
std::int16_t OperatingModeForContentModeNumber(int number);

class IRPCReceiver {
public:
    virtual ~IRPCReceiver() = default;
    // [RPC thread] Closing frees only a context that is open; a second close of
    // it is logged and does nothing. Each takes the receiver mutex.
    virtual void RemoteOpen(handle_t binding, PCONTEXT_HANDLE_TYPE* context) = 0;
    virtual void RemoteOpenWithDeviceId(handle_t binding, PCONTEXT_HANDLE_TYPE* context, const char16_t* deviceId) = 0;
    virtual void RemoteClose(PCONTEXT_HANDLE_TYPE* context) = 0;
    // [RPC thread] Each runs under the process-wide receiver mutex; a context
    // closed meanwhile is logged and refused (RPC_X_SS_CONTEXT_MISMATCH).
    virtual void SetOperatingMode(PCONTEXT_HANDLE_TYPE context, int mode) = 0;
    virtual bool GetOperatingMode(PCONTEXT_HANDLE_TYPE context, int* mode) = 0;
    virtual bool SetControlValue(PCONTEXT_HANDLE_TYPE context, const char16_t* controlName, int value) = 0;
    virtual bool GetControlValue(PCONTEXT_HANDLE_TYPE context, const char16_t* controlName, int* value) = 0;
    virtual void ResetToFactoryDefaults(PCONTEXT_HANDLE_TYPE context) = 0;
    // [service thread] While stopping, the hub request in flight ends at once
    // and no other is sent; the calls answer with their failure values.
    virtual void SetStopping(bool stopping) { (void)stopping; }
};

class IRPCCallbacks {
public:
    virtual ~IRPCCallbacks() = default;
    // [RPC thread] Blocks until the context's listener is unregistered, calling
    // the client back on this call's connection for each event.
    virtual void ListenForDeviceEvents(PCONTEXT_HANDLE_TYPE context) = 0;
    // [RPC thread] Ends the context's waiting calls; none when it never listened.
    virtual void UnregisterListener(PCONTEXT_HANDLE_TYPE* context) = 0;
};

class IRPCComponent {
public:
    virtual ~IRPCComponent() = default;
    // [service thread, before Start] Takes both over; earlier ones are destroyed.
    virtual void SetHandlers(std::unique_ptr<IRPCReceiver>& receiver, std::unique_ptr<IRPCCallbacks>& callbacks) = 0;
    // [service thread] Starts the RPC server thread; once per stop.
    virtual void Start() = 0;
    virtual bool IsRunning() const = 0;
    // [service thread] Stops listening and joins the server thread; whether it ran.
    virtual bool Stop() = 0;
};

}  // namespace Kiv::Rpc

// The RPC runtime's allocator of client contexts: plain heap memory.
void* MIDL_user_allocate(std::size_t size);
void MIDL_user_free(void* memory);
