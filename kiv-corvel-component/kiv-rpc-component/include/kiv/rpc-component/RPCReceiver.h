// The receiver of the RPC procedures: client contexts and the control and
// operating-mode calls, carried out through the hub client. Every call that
// reaches the hub client runs under one process-wide mutex. A failure of the
// hub client is logged and answered with the neutral value; the procedures'
// boolean stays TRUE.
#pragma once

#include "kiv/rpc-component/HubService.h"
#include "kiv/rpc-component/RpcInterface.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace Kiv::Rpc {

class RPCReceiver final : public IRPCReceiver {
public:
    explicit RPCReceiver(std::unique_ptr<Kiv::Service::IHubService> hubService);
    ~RPCReceiver() override;

    void RemoteOpen(handle_t binding, PCONTEXT_HANDLE_TYPE* context) override;
    void RemoteOpenWithDeviceId(handle_t binding, PCONTEXT_HANDLE_TYPE* context, const char16_t* deviceId) override;
    void RemoteClose(PCONTEXT_HANDLE_TYPE* context) override;
    void SetOperatingMode(PCONTEXT_HANDLE_TYPE context, int mode) override;
    bool GetOperatingMode(PCONTEXT_HANDLE_TYPE context, int* mode) override;
    bool SetControlValue(PCONTEXT_HANDLE_TYPE context, const char16_t* controlName, int value) override;
    bool GetControlValue(PCONTEXT_HANDLE_TYPE context, const char16_t* controlName, int* value) override;
    void ResetToFactoryDefaults(PCONTEXT_HANDLE_TYPE context) override;
    void SetStopping(bool stopping) override { m_hubService->SetStopping(stopping); }

private:
    void Open(handle_t binding, PCONTEXT_HANDLE_TYPE* context, FormFactor formFactor, const char* operation);

    std::unique_ptr<Kiv::Service::IHubService> m_hubService;
    std::map<std::u16string, std::function<void(int, FormFactor)>> m_setters;
    std::map<std::u16string, std::function<int(FormFactor)>> m_getters;
};

// What a listener keeps of an open context: its form factor, and the number
// of its opening (its handle, never reused).
struct OpenContextRecord {
    FormFactor formFactor = FormFactor::none;
    std::uint64_t opening = 0;
};

// [any thread] The record of an open context, read under the open contexts'
// own mutex (not the receiver mutex); nothing once it is closed.
std::optional<OpenContextRecord> OpenContext(PCONTEXT_HANDLE_TYPE context);

// [any thread] The context an open handle stands for; refused as below for
// one that is closed. It lives until the handle is closed.
RpcContext& ContextOf(PCONTEXT_HANDLE_TYPE handle);

// Raises RPC_X_SS_CONTEXT_MISMATCH out of the RPC call: the runtime's answer
// to a context handle the server does not hold.
[[noreturn]] void RefuseClosedContext();

}  // namespace Kiv::Rpc
