// Real-time safe: no allocation, no locks, no system calls.
#include "kiv/dsp/KivModuleShell.h"

KivModuleResult KivModuleCheckChannelBuffers(float* const* channels, std::uint32_t count,
                                             KivModuleResult missing) noexcept {
    for (std::uint32_t ch = 0; ch < count; ++ch) {
        if (channels[ch] == nullptr) return missing;
        if (!KivModuleIsAligned(channels[ch])) return KivResult::NotAligned;
    }
    return KivResult::Success;
}
