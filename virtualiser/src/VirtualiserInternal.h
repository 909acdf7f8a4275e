// What the virtualiser's source files share: the sizes of one configuration
// and the checks behind the public ones.
#pragma once

#include <cstdint>

#include "kiv/virtualiser/VirtualiserModule.h"

// The compiled record's head; the filter data follows at this offset.
inline constexpr std::uint64_t VirtualiserCompiledHeadSize = KivModuleAlignUp(sizeof(KivVirtualiserCompiledParameters));

struct VirtualiserSizes {
    VirtualiserFilterRequirements requirements;
    std::uint64_t capacity;           // filter data bytes
    std::uint64_t compiled;           // compiled record bytes
};

// Configuration check, requirement scan and the sizes that follow from them.
KivModuleResult VirtualiserGetSizes(const KivModuleConfig* config, VirtualiserSizes* sizes) noexcept;
// The configuration check plus what the renderer needs: a power-of-two block.
KivModuleResult VirtualiserCheckRunnable(const KivModuleConfig* config) noexcept;
// Filter channel count, map entries and data size against the tables and `capacity`.
KivModuleResult VirtualiserCheckFilterHeader(const VirtualiserFilterHeader& header, std::uint64_t capacity) noexcept;
