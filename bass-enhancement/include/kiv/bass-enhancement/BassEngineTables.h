// The bass harmonic engine's constant tables and the lookups over them:
// speaker sizes, per-rate shelves, preset coefficient sets, harmonic gain
// tables, wave-shaper curves, anti-denormal values, the level-history decay
// window and the bass-level maps. Constants only; any thread; nothing
// allocates, locks or calls the system.
#pragma once

#include <array>
#include <cstdint>

#include "kiv/dsp/KivModule.h"

inline constexpr std::uint32_t BassRateCount = 6;
inline constexpr std::uint32_t BassPresetSizeCount = 12;
inline constexpr std::uint32_t BassCustomSizeIndex = 12;
inline constexpr std::uint32_t BassHarmonicShapeCount = 5;
inline constexpr std::uint32_t BassShapeCurveLength = 202;
inline constexpr std::uint32_t BassAntiDenormalLength = 256;
inline constexpr std::uint32_t BassDecayWindowLength = 300;

// 44100, 48000, 88200, 96000, 176400, 192000.
extern const std::uint32_t BassRates[BassRateCount];
// Index of `rate` in BassRates, or -1.
int BassFindRate(std::uint32_t rate) noexcept;

// Preset speaker sizes in Hz for indices 0..11.
extern const float BassSpeakerSizes[BassPresetSizeCount];

struct BassRateShelf {
    float b0, b1, f1;  // first-order section, feedback negated
    float floor;
};
extern const BassRateShelf BassRateShelves[BassRateCount];

// The preset record (52 words) for a rate index and a size index 0..11:
// the design rule at the preset values, with a fixed Butterworth set A at
// 88.2 kHz and above. -1000 for an index out of range.
KivModuleResult BassPresetCoefficientSet(std::uint32_t rateIndex, std::uint32_t sizeIndex, float* set) noexcept;

// Axes of the harmonic gain tables.
extern const float BassHarmonicDriveAxis[5];
extern const float BassHarmonicSizeAxis[6];
extern const float BassHarmonicAmountAxis[5];
// Per shape [drive][size][amount] in dB.
using BassGainTable = std::array<std::array<std::array<std::array<float, 5>, 6>, 5>, BassHarmonicShapeCount>;
extern const BassGainTable BassHarmonicGainTable;
// Trilinear lookup with each axis clamped to its range; shape 0..4.
float BassHarmonicGainDb(float drive, float size, float amount, std::uint32_t shape) noexcept;

// Curves of shapes 1..4 (row 0 is shape 1): entry i for s = i/100 - 1, entry 201 = 0.
extern const std::array<std::array<float, BassShapeCurveLength>, 4> BassHarmonicShapeCurves;
// c x curve(x / c) with x / c limited to -1..1, interpolated between entries; shape 1..4, c > 0.
float BassShapeSample(std::uint32_t shape, float x, float c) noexcept;

extern const std::array<float, BassAntiDenormalLength> BassAntiDenormal;
extern const std::array<float, BassDecayWindowLength> BassDecayWindow;

// 1 + M2(M1(b)): the engine's bass gain for a linear bass level b.
float BassGainForLevel(float b) noexcept;
