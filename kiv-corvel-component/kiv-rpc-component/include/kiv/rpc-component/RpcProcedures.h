// The numbers of the local RPC interface KivTamsaControllerRpc (version
// 1.10) that server and clients share: its uuid, the served procedures, the
// callback procedure and the endpoint.
#pragma once

#include "kiv/platform/Types.h"

#include <cstdint>

namespace Kiv::Rpc {

inline constexpr GUID kRpcInterfaceUuid{0x980B2EB0, 0x6AF1, 0x45DB, {0x9B, 0xEC, 0xB0, 0xB7, 0x0B, 0xA0, 0x9E, 0x91}};
inline constexpr const char16_t* kRpcEndpoint = u"KivTamsaControllerRpcEndpoint";

enum RpcProcedure : std::uint16_t {
    kRemoteOpen = 0,
    kRemoteClose = 1,
    kListenForDeviceEvents = 2,
    kSetOperatingMode = 3,
    kGetOperatingMode = 4,
    kSetControlValue = 5,
    kGetControlValue = 8,
    kResetToFactoryDefaults = 18,
    kRemoteEpOpen = 27,
    kResetToDefaultsAllEndpoints = 28,
    kResetToDefaultsForAnEndpoint = 29,
    kProcedureCount = 58,
};

inline constexpr std::uint16_t kNotifyApoModeChanged = 6;  // callback procedure

}  // namespace Kiv::Rpc
