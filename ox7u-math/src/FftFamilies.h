// The per-length members of the two FFT kernel families (internal).
#pragma once

#include "kiv/ox7u/Fft.h"

namespace Kiv::Ox7u {

inline constexpr unsigned kFftOrderCount = KivOx7uFftMaxOrder - KivOx7uFftMinOrder + 1;
inline constexpr unsigned kFftTablesOffset = 32;

inline bool FftOrderSupported(uint32_t order) noexcept {
    return order >= KivOx7uFftMinOrder && order <= KivOx7uFftMaxOrder;
}

// SSE members, indexed by order - 6; they take the tables, not the plan.
using FftForwardRealSseFn = void (*)(const void* tables, const float* in, float* outRe, float* outIm);
using FftInverseRealSseFn = void (*)(const void* tables, const float* inRe, const float* inIm, float* out,
                                     float* scratch);
extern const FftForwardRealSseFn kFftForwardRealSse[kFftOrderCount];
extern const FftInverseRealSseFn kFftInverseRealSse[kFftOrderCount];

}  // namespace Kiv::Ox7u
