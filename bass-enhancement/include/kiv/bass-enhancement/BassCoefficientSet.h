// The bass enhancement's coefficient set: its design rule (the custom set a
// compile designs for one speaker size, and the rule the preset tables are
// built by) and the fixed-point custom block it travels in. Any thread;
// touches only its arguments, allocates nothing.
#pragma once

#include <cstdint>

#include "kiv/dsp/KivModule.h"

// A first-order section (b0, b1, f1) then a second-order section (b0, b1,
// b2, f1, f2); feedback terms are stored negated (f1 = -a1, f2 = -a2).
inline constexpr std::uint32_t BassFilterSetWords = 8;

// Word positions of a 52-word coefficient set.
namespace BassSetWord {
inline constexpr std::uint32_t SetA = 0;   // harmonic low-pass
inline constexpr std::uint32_t SetB = 8;   // output high-pass
inline constexpr std::uint32_t SetC = 16;  // pre low-pass
inline constexpr std::uint32_t SetD = 24;  // harmonic high-pass
inline constexpr std::uint32_t Peak1 = 32;
inline constexpr std::uint32_t Peak2 = 37;
inline constexpr std::uint32_t Shelf = 42;
inline constexpr std::uint32_t Design = 45;  // S, b, r, x, f, g, h
inline constexpr std::uint32_t Count = 52;
}  // namespace BassSetWord

inline constexpr std::uint32_t BassCustomBlockBytes = 256;
inline constexpr std::uint32_t BassCustomBlockWords = BassCustomBlockBytes / 4;
inline constexpr KivModuleResult BassSetRefused = -1000;

struct BassDesignInputs {
    float speakerSize;        // S, Hz, 40..600
    std::uint32_t sampleRate; // R: 32000, 44100, 48000, 88200, 96000, 176400 or 192000
    float bassLevel;          // b, linear, 0..1
    float highPassRatio;      // r, 0..1
    float extendedBass;       // x, linear, 0..1
    float lowPassFactor;      // f: set A's cut-off is f x S (1000 / S for a custom set)
    float preLowPassCutoff;   // g, Hz
    float harmonicHighPassCutoff;  // h, Hz
    float harmonicClipLevel;  // e; 1 leaves the peaks unwidened
};

// The 52 words of the set; -1002002 when the inputs are outside their ranges.
KivModuleResult BassDesignCoefficientSet(const BassDesignInputs* inputs, float* set) noexcept;

// Integer bits v of a group whose largest magnitude is M (0 for M = 0).
std::int32_t BassIntegerBits(float largestMagnitude) noexcept;

// Words 0-44 in eleven fixed-point groups (v, then each word x 2^(32-v)),
// then S, b, r, x (Q31), f (Q22), g and h; the rest of the 64 words is 0.
void BassPackCustomBlock(const float* set, std::int32_t* block) noexcept;

// The 52-word set back from a custom block: mantissas over 2^(32-v) - 1,
// words 45-51 from the stored integers and fixed-point values. -1000 for a
// group whose integer-bit count lies outside 0..31 (nothing to divide by).
KivModuleResult BassUnpackCustomBlock(const std::int32_t* block, float* set) noexcept;
