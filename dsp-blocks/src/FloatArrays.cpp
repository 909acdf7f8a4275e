// Real-time safe: no allocation, no locks, no system calls.
#include "kiv/dsp/FloatArrays.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "kiv/dsp/KivModule.h"
#include "kiv/dsp/LaneEngine.h"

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

// The same scans in eight lanes, built for AVX2 by the dispatch: 32 samples
// a step in four registers (one load, two operations each), the rest as above.
using U32x8 = KivLanes::Bits8;

[[gnu::always_inline]] inline void LoadBits(U32x8& bits, const float* x) noexcept { std::memcpy(&bits, x, sizeof bits); }

std::uint32_t NonFiniteCarryWide(const float* x, std::uint32_t n) noexcept {
    U32x8 carry[4] = {};
    std::uint32_t i = 0;
    for (; i + 32 <= n; i += 32) {
        for (std::uint32_t k = 0; k < 4; ++k) {
            U32x8 bits;
            LoadBits(bits, x + i + 8 * k);
            carry[k] |= (bits & kExponent) + kExponentUnit;
        }
    }
    const U32x8 all = carry[0] | carry[1] | carry[2] | carry[3];
    std::uint32_t found = NonFiniteCarry(x + i, n - i);
    for (std::uint32_t k = 0; k < 8; ++k) found |= all[k] & kSign;
    return found;
}

// A glitch's magnitude less one unit above the level is, unsigned, at most
// kGlitchSpan; every other magnitude, NaN's included, wraps or lies above.
// Kept as the smallest such difference, one compare at the end.
constexpr std::uint32_t kAboveLevel = static_cast<std::uint32_t>(kLevel) + 1u;
constexpr std::uint32_t kGlitchSpan = kInfinity - 1u - kAboveLevel;

std::uint32_t GlitchFoundWide(const float* x, std::uint32_t n) noexcept {
    U32x8 least[4];
    for (U32x8& l : least) l = U32x8{} + ~0u;
    std::uint32_t i = 0;
    for (; i + 32 <= n; i += 32) {
        for (std::uint32_t k = 0; k < 4; ++k) {
            U32x8 bits;
            LoadBits(bits, x + i + 8 * k);
            const U32x8 above = (bits & ~kSign) - kAboveLevel;
            least[k] = above < least[k] ? above : least[k];
        }
    }
    const U32x8 low = least[0] < least[1] ? least[0] : least[1], high = least[2] < least[3] ? least[2] : least[3];
    const U32x8 hit = (low < high ? low : high) <= kGlitchSpan;
    std::uint32_t found = GlitchFound(x + i, n - i);
    for (std::uint32_t k = 0; k < 8; ++k) found |= hit[k] & 1u;
    return found;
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
    if (KivLanes::Dispatch([&] { return NonFiniteCarryWide(x, n); }, [&] { return NonFiniteCarry(x, n); }) == 0) return false;
    for (std::uint32_t i = 0; i < n; ++i) {
        if (!std::isfinite(x[i])) x[i] = 0.0f;
    }
    return true;
}

bool BoundGlitchFloats(float* x, std::uint32_t n) noexcept {
    if (n == 0 || x == nullptr) return false;
    if (KivLanes::Dispatch([&] { return GlitchFoundWide(x, n); }, [&] { return GlitchFound(x, n); }) == 0) return false;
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
