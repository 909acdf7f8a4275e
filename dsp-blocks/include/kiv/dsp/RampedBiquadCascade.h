// A biquad cascade whose coefficients glide from one set to another over a
// fixed number of samples. Real-time safe: no allocation, no locks, no
// system calls.
#pragma once

#include <cstdint>

#include "kiv/dsp/BiquadCascade.h"

// Ramp modes.
inline constexpr std::uint32_t KivRampModeBlend = 0;      // coefficients = target*c + from*(1 - c)
inline constexpr std::uint32_t KivRampModeIncrement = 1;  // running += increments per sample

// In caller memory of RampedBiquadCascadeGetInstanceSize bytes: this 64-byte
// head, then n sets each of from, target, running and increments, then 2n states.
struct KivRampedBiquadCascade {
    std::uint32_t sectionCount;
    float step;               // 1/N
    float rampFactor;         // c, 0..1; 1 means the target is reached
    std::uint32_t mode;       // KivRampModeBlend or KivRampModeIncrement (Init sets blend)
    std::uint32_t remaining;  // samples left in the current ramp
    std::uint32_t rampLength; // N
    KivBiquadCoefficients* from;
    KivBiquadCoefficients* target;
    KivBiquadCoefficients* running;
    KivBiquadCoefficients* increments;
    float* states;
};
static_assert(sizeof(KivRampedBiquadCascade) == 64);

// 88*n + 64. -1001002 null size, -1001003 n = 0.
KivModuleResult RampedBiquadCascadeGetInstanceSize(std::uint32_t n, std::uint64_t* size) noexcept;

// Lays out the arrays, step = 1/N, blend mode, settled on `coefficients`.
// -1001002 null block or coefficients, -1001003 n = 0 or N = 0.
KivModuleResult RampedBiquadCascadeInit(KivRampedBiquadCascade* block, std::uint32_t n, std::uint32_t rampLength,
                                        const KivBiquadCoefficients* coefficients) noexcept;

// Starts a ramp from the set in use now to `coefficients`; states are kept.
// [audio-thread]
KivModuleResult RampedBiquadCascadeSetCoefficients(KivRampedBiquadCascade* block,
                                                   const KivBiquadCoefficients* coefficients) noexcept;

// Jumps to the target set and clears the states; the mode is kept. [audio-thread]
KivModuleResult RampedBiquadCascadeReset(KivRampedBiquadCascade* block) noexcept;

// Copies in to out when they differ, then filters out in place while ramping.
// -1001002 null arguments, -1001004 a mode other than blend or increment.
// [audio-thread]
KivModuleResult RampedBiquadCascadeProcess(KivRampedBiquadCascade* block, const float* in, float* out,
                                           std::uint32_t frames) noexcept;

// Runs `count` cascades one after another over x in place, as
// RampedBiquadCascadeProcess on each in turn would, but in one pass with the
// sections of all cascades interleaved. A section whose coefficient sets are
// all exactly b0 = 1, b1 = b2 = a1 = a2 = 0 and whose states are zero is
// skipped: for finite input that changes nothing but the sign of a zero.
// -1001002 null arguments (a null cascade is left out, the others run),
// -1001004 a cascade with a mode other than blend or increment (left out).
// [audio-thread]
KivModuleResult RampedBiquadCascadeProcessChain(KivRampedBiquadCascade* const* cascades, std::uint32_t count,
                                                float* x, std::uint32_t frames) noexcept;

// As RampedBiquadCascadeProcessChain, with cascade j in place on buffers[j]:
// cascades of one buffer run in the order given, those of other buffers
// (channels) in the same pass, so their sections are in flight together.
// -1001002 null arguments (a null cascade or buffer is left out), -1001004
// as above. [audio-thread]
KivModuleResult RampedBiquadCascadeProcessBuffers(KivRampedBiquadCascade* const* cascades, float* const* buffers,
                                                  std::uint32_t count, std::uint32_t frames) noexcept;
