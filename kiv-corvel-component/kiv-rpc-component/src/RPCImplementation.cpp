/*
 * Translates between the RPC wire and the handlers in the component's slots. There is one routine
 * per procedure number, found through the table kRoutines that the served interface points to. A
 * routine reads the context and then its parameters in wire order, calls the receiver or the
 * callbacks object, and writes the results in wire order, the return value last. When a slot is
 * empty this is logged and the routine answers with defaults. RemoteClose and the rundown both end
 * a context through CloseContext.
 */
#include "kiv/rpc-component/RPCImplementation.h"

#include "kiv/platform/Utf16.h"
#include "kiv/rpc-component/RPCComponent.h"
#include "kiv/rpc-component/RpcCallbackChannel.h"

#include <spdlog/spdlog.h>

#include <array>

namespace Kiv::Rpc {

namespace {

using Kiv::Platform::Rpc::ServerCall;
using Kiv::Platform::Rpc::ServerRoutine;

constexpr const char* kImplementationUnit = "RPCImplementation";

// Looked up anew for each call and may be null, so callers test it. The slot keeps the ownership.
IRPCReceiver* Receiver()
{
    IRPCReceiver* receiver = ReceiverSlot().get();
    if (receiver == nullptr) spdlog::info("No RPC service available!\n");
    return receiver;
}

IRPCCallbacks* Callbacks()
{
    IRPCCallbacks* callbacks = CallbacksSlot().get();
    if (callbacks == nullptr) spdlog::info("No RPC callbacks service available!\n");
    return callbacks;
}

// Callbacks of a ListenForDeviceEvents call go back on its own call.
class CallChannel final : public IRpcCallbackChannel {
public:
    // Keeps a reference only, so the channel must not outlive the call it was made for.
    explicit CallChannel(ServerCall& call) : m_call(call) {}
    void NotifyApoModeChanged(std::int16_t rpcMode) override
    {
        Kiv::Platform::Rpc::WireWriter parameters;
        parameters.Enum16(rpcMode);
        try {
            m_call.Callback(kNotifyApoModeChanged, parameters);
        } catch (const Kiv::Platform::Rpc::RpcFault& fault) {
            // The platform's fault becomes the channel's own error type, so code that works
            // through IRpcCallbackChannel need not know the RPC runtime.
            throw RpcCallbackError(fault.what());
        }
    }
    bool ClientGone() const override { return m_call.ClientGone(); }

private:
    ServerCall& m_call;
};

// What RemoteClose and the rundown share: the context closes, then its
// listener goes. In this order a listen that tests the context while it
// closes either is refused or has registered before the unregistering.
void CloseContext(void*& context)
{
    IRPCReceiver* receiver = Receiver();
    if (receiver == nullptr) return;
    // RemoteClose sets the context to null, but the listener is registered under the old handle,
    // so that value is kept for the unregistering.
    void* closing = context;
    receiver->RemoteClose(&context);
    if (IRPCCallbacks* callbacks = Callbacks()) callbacks->UnregisterListener(&closing);
}

// The client brings no context, hence the null first argument of WriteContext. Without a receiver
// the new context stays null too and the client gets no handle.
void RemoteOpen(ServerCall& call)
{
    void* context = nullptr;
    spdlog::info("{} [{}] remote open received: pphContext:[{}] hBinding:[{}] \n\r", kImplementationUnit, "RemoteOpen",
                 context, call.Binding());
    if (IRPCReceiver* receiver = Receiver()) receiver->RemoteOpen(call.Binding(), &context);
    call.WriteContext(nullptr, context);
}

// Writes back both the handle as it came in and what became of it. After a close the second is
// null, which tells the client that its handle is used up.
void RemoteClose(ServerCall& call)
{
    void* const held = call.ReadContext();
    void* context = held;
    spdlog::info("{} [{}] remote close received: pphContext:[{}]\n\n\n\r", kImplementationUnit, "RemoteClose", context);
    CloseContext(context);
    call.WriteContext(held, context);
}

// Stays in here as long as the client listens, and so occupies one server thread per listening
// client.
void ListenForDeviceEvents(ServerCall& call)
{
    void* context = call.ReadContext();
    spdlog::info("{} [{}] ListenForDeviceEvents received: phContext:[{}]\n\r", kImplementationUnit,
                 "ListenForDeviceEvents", context);
    if (Receiver() == nullptr) return;
    IRPCCallbacks* callbacks = Callbacks();
    if (callbacks == nullptr) return;
    CallChannel channel(call);
    // Makes the channel available to the callbacks object for the length of this call. Declared
    // after the channel, it is destroyed first, so the scope never refers to a channel that is
    // gone.
    CallbackChannelScope scope(channel);
    callbacks->ListenForDeviceEvents(context);
}

// Answers TRUE also when the hub fails to change the mode, since the receiver logs such failures
// and goes on. Only a context that is not open makes the call fail there.
void SetOperatingMode(ServerCall& call)
{
    void* context = call.ReadContext();
    const std::int16_t mode = call.In().Enum16();
    spdlog::info("{} [{}] set operating mode: pphContext:[{}] mode:[{}]\n\r", kImplementationUnit, "set_OperatingMode",
                 context, mode);
    if (IRPCReceiver* receiver = Receiver()) receiver->SetOperatingMode(context, ContentModeNumberForOperatingMode(mode));
    call.Out().Boolean(true);
}

void GetOperatingMode(ServerCall& call)
{
    void* context = call.ReadContext();
    // This start value is converted and sent only when there is no receiver; otherwise the
    // receiver overwrites it, with the off mode if the hub fails.
    int number = 1;
    if (IRPCReceiver* receiver = Receiver()) receiver->GetOperatingMode(context, &number);
    const std::int16_t mode = OperatingModeForContentModeNumber(number);
    spdlog::info("{} [{}] get operating mode: pphContext:[{}] mode return :[{}]\n\r", kImplementationUnit,
                 "get_OperatingMode", context, mode);
    call.Out().Enum16(mode);
    call.Out().Boolean(true);
}

void SetControlValue(ServerCall& call)
{
    void* context = call.ReadContext();
    // Parameters come off the wire one after another, so the name must be read before the value.
    // The receiver gets a pointer into this local string, valid for the length of the call.
    const std::u16string name = call.In().WideString();
    const std::int32_t value = call.In().Long();
    if (IRPCReceiver* receiver = Receiver()) receiver->SetControlValue(context, name.c_str(), value);
    call.Out().Boolean(true);
}

void GetControlValue(ServerCall& call)
{
    void* context = call.ReadContext();
    const std::u16string name = call.In().WideString();
    // The client receives 0 when there is no receiver, the control name is unknown or the hub call
    // fails, because the receiver then leaves the value alone.
    int value = 0;
    if (IRPCReceiver* receiver = Receiver()) receiver->GetControlValue(context, name.c_str(), &value);
    call.Out().Long(value);
    call.Out().Boolean(true);
}

// This procedure has no return value, so nothing is written, unlike in the two resets further
// down.
void ResetToFactoryDefaults(ServerCall& call)
{
    void* context = call.ReadContext();
    if (IRPCReceiver* receiver = Receiver()) receiver->ResetToFactoryDefaults(context);
}

void RemoteEpOpen(ServerCall& call)
{
    const std::u16string deviceId = call.In().WideString();
    void* context = nullptr;
    spdlog::info("{} [{}] remote ep open received: pphContext:[{}] hBinding:[{}] deviceId:[{}]\n\r",
                 kImplementationUnit, "RemoteEpOpen", context, call.Binding(), Kiv::Platform::Utf16ToUtf8(deviceId));
    // The receiver derives the context's form factor from the device id, which later decides the
    // events and settings this client gets.
    if (IRPCReceiver* receiver = Receiver()) receiver->RemoteOpenWithDeviceId(call.Binding(), &context, deviceId.c_str());
    call.WriteContext(nullptr, context);
}

void ResetToDefaultsAllEndpoints(ServerCall& call)
{
    void* context = call.ReadContext();
    const bool defaultMode = call.In().Boolean();
    spdlog::info("{} [{}] ResetToDefaultsAllEndpointsAndSetDefaultContentMode(ph, mode) : pphContext:[{}] "
                 "bDefaultMode:[{}] \n\r",
                 kImplementationUnit, "ResetToDefaultsAllEndpointsAndSetDefaultContentMode", context, defaultMode);
    if (IRPCReceiver* receiver = Receiver()) receiver->ResetToFactoryDefaults(context);
    call.Out().Boolean(true);
}

void ResetToDefaultsForAnEndpoint(ServerCall& call)
{
    void* context = call.ReadContext();
    const std::u16string deviceId = call.In().WideString();
    const bool defaultMode = call.In().Boolean();
    spdlog::info("{} [{}] ResetToDefaultsForAEndpointAndSetDefaultContentMode(ph, id, mode) : pphContext:[{}] "
                 "deviceId:[{}] bDefaultMode:[{}] \n\r",
                 kImplementationUnit, "ResetToDefaultsForAEndpointAndSetDefaultContentMode", context,
                 Kiv::Platform::Utf16ToUtf8(deviceId), defaultMode);
    if (IRPCReceiver* receiver = Receiver()) receiver->ResetToFactoryDefaults(context);
    call.Out().Boolean(true);
}

// The procedures the front end does not serve: the context is checked, the
// rest is not read; they return TRUE or nothing.
void ReturnsTrue(ServerCall& call)
{
    call.ReadContext();
    call.Out().Boolean(true);
}

void DoesNothing(ServerCall& call) { call.ReadContext(); }

// Fills the table in three layers, each overwriting the one before: first every number answers
// TRUE, then the listed ones do nothing, then the served ones get their routine. No entry is left
// null. Number 22, for example, starts as ReturnsTrue and becomes DoesNothing. As the table is
// built at compile time, a number outside it stops the build.
constexpr std::array<ServerRoutine, kProcedureCount> MakeRoutines()
{
    std::array<ServerRoutine, kProcedureCount> routines{};
    for (auto& routine : routines) routine = &ReturnsTrue;
    for (const int number : {22, 23, 26, 30, 38, 39, 41, 43, 45, 49, 51, 53, 56}) routines[number] = &DoesNothing;
    routines[kRemoteOpen] = &RemoteOpen;
    routines[kRemoteClose] = &RemoteClose;
    routines[kListenForDeviceEvents] = &ListenForDeviceEvents;
    routines[kSetOperatingMode] = &SetOperatingMode;
    routines[kGetOperatingMode] = &GetOperatingMode;
    routines[kSetControlValue] = &SetControlValue;
    routines[kGetControlValue] = &GetControlValue;
    routines[kResetToFactoryDefaults] = &ResetToFactoryDefaults;
    routines[kRemoteEpOpen] = &RemoteEpOpen;
    routines[kResetToDefaultsAllEndpoints] = &ResetToDefaultsAllEndpoints;
    routines[kResetToDefaultsForAnEndpoint] = &ResetToDefaultsForAnEndpoint;
    return routines;
}

// The served interface keeps a pointer to this data, so the table has to live as long as the
// program.
constexpr std::array<ServerRoutine, kProcedureCount> kRoutines = MakeRoutines();

}  // namespace

// Called by the runtime for a context whose client went away without closing it. It also removes
// the listener that ListenForDeviceEvents leaves in place when it finds its client gone. The copy
// is needed because CloseContext sets its argument to null.
void PCONTEXT_HANDLE_TYPE_rundown(void* context)
{
    spdlog::info("{} [{}] rundown: pphContext:[{}]\n\r", kImplementationUnit, "PCONTEXT_HANDLE_TYPE_rundown", context);
    void* local = context;
    CloseContext(local);
}

// Returns the same object each time, so registering and unregistering the interface name the same
// address.
const Kiv::Platform::Rpc::ServerInterface& KivTamsaControllerRpcServerInterface()
{
    static const Kiv::Platform::Rpc::ServerInterface served{kRpcInterfaceUuid, 1, 10, kRoutines.data(),
                                                          static_cast<std::uint32_t>(kRoutines.size()),
                                                          &PCONTEXT_HANDLE_TYPE_rundown};
    return served;
}

}  // namespace Kiv::Rpc
