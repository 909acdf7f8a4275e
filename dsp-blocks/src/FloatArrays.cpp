// Real-time safe: no allocation, no locks, no system calls.
#include "kiv/dsp/FloatArrays.h"

#include <bit>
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

bool ClearNonFiniteFloats(float* x, std::uint32_t n) noexcept {
    if (n == 0 || x == nullptr) return false;
    // A float is not finite exactly when its exponent bits are all set; adding
    // one unit of exponent then carries into the top bit. Integer and, add and
    // or only, so the scan vectorises.
    constexpr std::uint32_t exponent = 0x7F800000u, unit = 0x00800000u;
    std::uint32_t carry = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, x + i, sizeof bits);
        carry |= (bits & exponent) + unit;
    }
    if ((carry & 0x80000000u) == 0) return false;
    for (std::uint32_t i = 0; i < n; ++i) {
        if (!std::isfinite(x[i])) x[i] = 0.0f;
    }
    return true;
}

bool BoundGlitchFloats(float* x, std::uint32_t n) noexcept {
    if (n == 0 || x == nullptr) return false;
    // On the magnitude's bits (the sign cleared) a finite float beyond the
    // glitch level lies strictly between the level's bits and the infinity's;
    // NaNs lie above. Integer compares only, so the scan vectorises.
    constexpr std::uint32_t sign = 0x80000000u, infinity = 0x7F800000u, one = std::bit_cast<std::uint32_t>(1.0f);
    constexpr auto level = std::bit_cast<std::int32_t>(KivGlitchLevel);
    auto glitch = [](std::uint32_t bits) {
        const auto magnitude = static_cast<std::int32_t>(bits & ~sign);
        return static_cast<std::uint32_t>(magnitude > level) & static_cast<std::uint32_t>(magnitude < std::int32_t{infinity});
    };
    std::uint32_t found = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, x + i, sizeof bits);
        found |= glitch(bits);
    }
    if (found == 0) return false;
    for (std::uint32_t i = 0; i < n; ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, x + i, sizeof bits);
        if (glitch(bits) != 0) {
            bits = (bits & sign) | one;
            std::memcpy(x + i, &bits, sizeof bits);
        }
    }
    return true;
}
