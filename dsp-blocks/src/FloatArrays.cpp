// Real-time safe: no allocation, no locks, no system calls.
#include "kiv/dsp/FloatArrays.h"

#include <cmath>
#include <cstring>

#include "kiv/dsp/KivModule.h"

KivModuleResult CopyFloats(const float* src, float* dst, std::uint32_t n) noexcept {
    if (n == 0) return KivResult::Success;
    if (src == nullptr || dst == nullptr) return KivResult::NullPointer;
    if (src != dst) std::memmove(dst, src, static_cast<std::size_t>(n) * sizeof(float));
    return KivResult::Success;
}

KivModuleResult ZeroFloats(float* dst, std::uint32_t n) noexcept {
    if (n == 0) return KivResult::Success;
    if (dst == nullptr) return KivResult::NullPointer;
    std::memset(dst, 0, static_cast<std::size_t>(n) * sizeof(float));
    return KivResult::Success;
}

KivModuleResult DbToLinear(const float* db, float* linear, std::uint32_t n) noexcept {
    if (n == 0) return KivResult::Success;
    if (db == nullptr || linear == nullptr) return KivResult::NullPointer;
    for (std::uint32_t i = 0; i < n; ++i) linear[i] = std::pow(10.0f, 0.05f * db[i]);
    return KivResult::Success;
}
