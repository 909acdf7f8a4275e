// What the stereo widener's source files share: the sizes of one
// configuration and the checks behind the public ones.
#pragma once

#include <cstdint>

#include "kiv/ox7u/ConvolutionRenderer.h"
#include "kiv/stereo-widener/StereoWidenerCore.h"

inline constexpr std::uint64_t StereoWidenerInstanceHeadSize = 160;

struct StereoWidenerSizes {
    std::uint64_t filter;    // F, the CHAN capacity
    std::uint64_t compiled;  // round32(F) + 128
};

struct StereoWidenerLayout {
    StereoWidenerSizes sizes;
    std::uint64_t renderer;  // B
    std::uint64_t dry;       // round32(frames x channels x 4)
    std::uint64_t total;
};

// Configuration and requirement checks, then the record sizes.
KivModuleResult StereoWidenerGetSizes(const KivModuleConfig* config, const KivStereoWidenerRequirements* requirements,
                                      StereoWidenerSizes* sizes) noexcept;
// The instance layout.
KivModuleResult StereoWidenerGetLayout(const KivModuleConfig* config, const KivStereoWidenerRequirements* requirements,
                                       StereoWidenerLayout* layout) noexcept;
ConvolutionRendererConfig StereoWidenerRendererConfig(std::uint32_t rate, std::uint32_t frames) noexcept;
// A filter's byte count within `capacity`, its chunk's size word within the count.
KivModuleResult StereoWidenerCheckFilter(const KivStereoWidenerFilter& filter, std::uint64_t capacity) noexcept;
