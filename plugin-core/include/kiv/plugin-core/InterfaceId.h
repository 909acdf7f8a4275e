// Interface ids and the result codes of the plug-in framework.
#pragma once

#include <cstdint>
#include <cstring>

#include "kiv/platform/Guid.h"
#include "kiv/platform/Types.h"

namespace Kiv::PluginCore {

// 16 bytes in the Windows GUID layout; also the creation id of
// IFactory::CreateInstance and the section id of binary images.
using InterfaceId = ::GUID;

// Ids are equal when both 64-bit halves are equal, first half first.
inline bool IsSameId(const InterfaceId& a, const InterfaceId& b) noexcept {
    std::uint64_t x[2];
    std::uint64_t y[2];
    std::memcpy(x, &a, sizeof(x));
    std::memcpy(y, &b, sizeof(y));
    return x[0] == y[0] && x[1] == y[1];
}

// Result codes of every framework method that returns a code. Effect modules
// return their own codes, which processors pass through unchanged.
using PluginCoreResult = std::int32_t;
inline constexpr PluginCoreResult PluginCoreSuccess = 0;
inline constexpr PluginCoreResult PluginCoreNoInterface = -1;       // id not answered, nothing created
inline constexpr PluginCoreResult PluginCoreNoAggregation = -2;     // CreateInstance given an outer object
inline constexpr PluginCoreResult PluginCoreBlobTooSmall = -5;      // target too small and resize not allowed
inline constexpr PluginCoreResult PluginCoreInvalidArgument = -6;   // null argument or unusable image
inline constexpr PluginCoreResult PluginCoreImageNotWritten = -8;   // image could not be written

}  // namespace Kiv::PluginCore
