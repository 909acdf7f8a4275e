// The local RPC interface KivTamsaControllerRpc: its 58 server routines (11
// served, the others answer at once), the context rundown and the callback
// procedure numbers. The routines hand their work to the process-wide
// receiver and callbacks.
#pragma once

#include "kiv/platform/Rpc.h"
#include "kiv/rpc-component/RpcProcedures.h"

#include <cstdint>

namespace Kiv::Rpc {

const Kiv::Platform::Rpc::ServerInterface& KivTamsaControllerRpcServerInterface();

// The rundown routine of the interface's context handle.
void PCONTEXT_HANDLE_TYPE_rundown(void* context);

}  // namespace Kiv::Rpc
