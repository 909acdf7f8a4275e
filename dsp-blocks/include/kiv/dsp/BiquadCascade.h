// Second-order sections and the fixed-coefficient cascade.
// Real-time safe: no allocation, no locks, no system calls.
#pragma once

#include <cstdint>

using KivModuleResult = std::int32_t;

// One section, H(z) = (b0 + b1 z^-1 + b2 z^-2) / (1 + a1 z^-1 + a2 z^-2).
// A first-order section has b2 = a2 = 0.
struct KivBiquadCoefficients {
    float b0;
    float b1;
    float b2;
    float a1;
    float a2;
};
static_assert(sizeof(KivBiquadCoefficients) == 20);

// a*b + c*d + e and a*b + c*d, evaluated left to right in single precision.
inline float DotProduct2Plus(float a, float b, float c, float d, float e) noexcept { return a * b + c * d + e; }
inline float DotProduct2(float a, float b, float c, float d) noexcept { return a * b + c * d; }

// One sample through a section in transposed direct form II; s1, s2 are its state.
inline float BiquadSectionTick(const KivBiquadCoefficients& k, float x, float& s1, float& s2) noexcept {
    const float y = k.b0 * x + s1;
    s1 = DotProduct2Plus(k.b1, x, -k.a1, y, s2);
    s2 = DotProduct2(k.b2, x, -k.a2, y);
    return y;
}

// A cascade in caller memory of BiquadCascadeGetInstanceSize bytes: this
// 24-byte head, then n coefficient sets, then 2n states (s1, s2 per section).
struct KivBiquadCascade {
    std::uint32_t sectionCount;
    KivBiquadCoefficients* coefficients;
    float* states;
};
static_assert(sizeof(KivBiquadCascade) == 24);

// 28*n + 24. -1001002 null size, -1001003 n = 0.
KivModuleResult BiquadCascadeGetInstanceSize(std::uint32_t n, std::uint64_t* size) noexcept;

// Writes the head, copies the n sets, zeroes the states; no stability test.
// -1001002 null cascade or coefficients, -1001003 n = 0.
KivModuleResult BiquadCascadeInit(KivBiquadCascade* cascade, std::uint32_t n,
                                  const KivBiquadCoefficients* coefficients) noexcept;

// Copies in to out when they differ, then runs each section over the whole
// block in place, in order; states carry over to the next call. [audio-thread]
KivModuleResult BiquadCascadeProcess(KivBiquadCascade* cascade, const float* in, float* out,
                                     std::uint32_t frames) noexcept;

// BiquadCascadeProcess for several channels and cascades in one pass:
// channel c copies in[c] to out[c] when they differ, then runs
// cascades[c * perChannel + 0..perChannel-1] in order in place, the sections
// of all channels skewed together; the same bits as one cascade after
// another. [audio-thread]
KivModuleResult BiquadCascadeProcessChannels(KivBiquadCascade* const* cascades, std::uint32_t perChannel,
                                             std::uint32_t channels, const float* const* in, float* const* out,
                                             std::uint32_t frames) noexcept;

// Zeroes all states. [audio-thread]
KivModuleResult BiquadCascadeReset(KivBiquadCascade* cascade) noexcept;

// Per section m = min(1 - a2, 1 - a1 + a2, 1 + a1 + a2); below 1e-7 (or not a
// number) -1001005. -1001002 null sections; n = 0 gives 0.
KivModuleResult BiquadCascadeCheckStability(const KivBiquadCoefficients* sections, std::uint32_t n) noexcept;

// The closed stability triangle without margin: a section fails (-1001005)
// when a2 > 1, a2 < a1 - 1 or a2 < -a1 - 1 (or any of them is not a number).
KivModuleResult BiquadCheckStabilityClosed(const KivBiquadCoefficients* sections, std::uint32_t n) noexcept;

// The loudest mean square over an n-frame block that samples within +-1
// give through `count` sections (at most 4) from rest, `history` samples
// (also within +-1) before the block, n + history at most 8192: each of 8
// steps takes the signs of the gradient of the block's energy, from an
// alternating start. The bound a loudness measurement puts on what it
// reads, so that no input beyond full scale moves it further than full
// scale can. 0 for null sections or sizes outside those ranges.
// [any thread; 32 KiB of stack]
double BiquadLoudestFullScaleBlock(const KivBiquadCoefficients* sections, std::uint32_t count, std::uint32_t n,
                                   std::uint32_t history) noexcept;
