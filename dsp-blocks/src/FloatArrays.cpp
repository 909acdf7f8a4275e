// Real-time safe: no allocation, no locks, no system calls.
#include "kiv/dsp/FloatArrays.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "kiv/dsp/KivModule.h"
#include "kiv/dsp/ProcessorFeatures.h"

namespace {

// A float is not finite exactly when its exponent bits are all set; adding
// one unit of exponent then carries into the top bit. Integer and, add and
// or only, so the scan vectorises.
constexpr std::uint32_t kExponent = 0x7F800000u, kExponentUnit = 0x00800000u;

// The top bit set when a sample of x is not finite.
[[gnu::always_inline]] inline std::uint32_t NonFiniteCarry(const float* x, std::uint32_t n) noexcept {
    std::uint32_t carry = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, x + i, sizeof bits);
        carry |= (bits & kExponent) + kExponentUnit;
    }
    return carry & 0x80000000u;
}

// On the magnitude's bits (the sign cleared) a finite float beyond the
// glitch level lies strictly between the level's bits and the infinity's;
// NaNs lie above. Integer compares only, so the scan vectorises.
constexpr std::uint32_t kSign = 0x80000000u, kInfinity = 0x7F800000u, kOne = std::bit_cast<std::uint32_t>(1.0f);
constexpr auto kLevel = std::bit_cast<std::int32_t>(KivGlitchLevel);

[[gnu::always_inline]] inline std::uint32_t Glitch(std::uint32_t bits) noexcept {
    const auto magnitude = static_cast<std::int32_t>(bits & ~kSign);
    return static_cast<std::uint32_t>(magnitude > kLevel) &
           static_cast<std::uint32_t>(magnitude < std::int32_t{kInfinity});
}

// Non-zero when a sample of x is a glitch.
[[gnu::always_inline]] inline std::uint32_t GlitchFound(const float* x, std::uint32_t n) noexcept {
    std::uint32_t found = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, x + i, sizeof bits);
        found |= Glitch(bits);
    }
    return found;
}

// The same scans in AVX2 registers, eight samples a step.
[[gnu::target("avx2")]] std::uint32_t NonFiniteCarryAvx2(const float* x, std::uint32_t n) noexcept {
    return NonFiniteCarry(x, n);
}
[[gnu::target("avx2")]] std::uint32_t GlitchFoundAvx2(const float* x, std::uint32_t n) noexcept {
    return GlitchFound(x, n);
}

}  // namespace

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
    if ((KivProcessorHasAvx2() ? NonFiniteCarryAvx2(x, n) : NonFiniteCarry(x, n)) == 0) return false;
    for (std::uint32_t i = 0; i < n; ++i) {
        if (!std::isfinite(x[i])) x[i] = 0.0f;
    }
    return true;
}

bool BoundGlitchFloats(float* x, std::uint32_t n) noexcept {
    if (n == 0 || x == nullptr) return false;
    if ((KivProcessorHasAvx2() ? GlitchFoundAvx2(x, n) : GlitchFound(x, n)) == 0) return false;
    for (std::uint32_t i = 0; i < n; ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, x + i, sizeof bits);
        if (Glitch(bits) != 0) {
            bits = (bits & kSign) | kOne;
            std::memcpy(x + i, &bits, sizeof bits);
        }
    }
    return true;
}
