// The bass harmonic engine: on two channels in place, a harmonic generator
// on the low band, peaking and shelf sections, two look-ahead gain stages
// and an output high-pass; a mono chain (on the mid) and a stereo chain, both
// 30 samples late. Lives in BassHarmonicEngineBytes of caller memory.
//
// Every operation touches only the engine and its arguments; Process and the
// setters allocate nothing, take no lock and make no system call
// [audio-thread]. Setters return 0, or -1000 and change nothing.
#pragma once

#include <cstdint>

#include "kiv/bass-enhancement/BassCoefficientSet.h"
#include "kiv/bass-enhancement/BassEngineTables.h"

inline constexpr std::uint32_t BassHarmonicEngineBytes = 3416;
inline constexpr std::uint32_t BassEngineLatency = 30;
inline constexpr std::uint32_t BassLookAhead = 15;

// Scratch floats Process needs for n frames.
constexpr std::uint64_t BassEngineScratchFloats(std::uint32_t n) { return 4ull * n + 47; }

struct BassEngineSnapshot {
    float levelHistory[300];
    float stage1Limit, stage1Gain, stage2Target, stage2Gain, clipLevel, stage1Smoothed, stage2Smoothed;
};

struct BassHarmonicEngine {
    // Controls.
    std::uint32_t enabled, stereo, speakerIndex, harmonicShape;
    std::int32_t rateIndex;
    float inputGain, bassLevelLinear, bassPlus1, bassGain, dynamics, harmonicAmount, extendedBass;
    std::int32_t lastBassQ31, lastExtendedQ31;
    std::uint8_t recomputeGains, recomputeFilters, reload, customLoaded, gainLatch;
    // Derived gains and sections.
    float harmonicWeight, dryWeight, shelfGain, inverseShelfGain;
    float peakBase[2][3];  // alpha, B, C
    float shelfBase[2];    // alpha, B
    float peak[2][5];
    float shelf[3];
    float set[BassSetWord::Count];
    float custom[BassSetWord::Count];
    // Filter states, per signal (0: p / L / pL, 1: R / pR).
    float preLowPass[2][8], harmonicLowPass[2][4], rateShelf[2], peakState[2][2][2], shelfState[2], output[2][4];
    // Harmonic generator.
    float peakRing[2][10];
    std::uint32_t peakRingIndex;
    float clipLevel;
    // Gain stage 1.
    float lookAhead1[2][BassLookAhead];
    float blockPeaks1[20];
    std::int32_t maximaCounts[40];
    std::uint32_t ring1Index, countIndex;
    float levelHistory[300];
    float limit1, gain1, smoothed1, held1;
    std::int32_t countdown1;
    // Gain stage 2.
    float lookAhead2[2][BassLookAhead];
    float blockPeaks2[50];
    std::uint32_t ring2Index;
    float exponent, target2, gain2, smoothed2, held2;
    std::int32_t countdown2;
    // Dry and disabled paths.
    float delay[2][BassEngineLatency];
};
static_assert(sizeof(BassHarmonicEngine) <= BassHarmonicEngineBytes);

// Lays out the engine in `memory` (BassHarmonicEngineBytes, 8-byte aligned) with every default.
BassHarmonicEngine* BassEngineCreate(void* memory) noexcept;
KivModuleResult BassEngineLoadRateConstants(BassHarmonicEngine* e, std::uint32_t sampleRate) noexcept;
KivModuleResult BassEngineSetEnabled(BassHarmonicEngine* e, std::uint32_t enabled) noexcept;
KivModuleResult BassEngineSetStereo(BassHarmonicEngine* e, std::uint32_t stereo) noexcept;
KivModuleResult BassEngineSetBassLevel(BassHarmonicEngine* e, std::int32_t q31) noexcept;
// A new size also recomputes the size-dependent gains.
KivModuleResult BassEngineSetSpeakerIndex(BassHarmonicEngine* e, std::uint32_t index) noexcept;
KivModuleResult BassEngineSetDynamics(BassHarmonicEngine* e, std::int32_t q31) noexcept;
KivModuleResult BassEngineSetHarmonicAmount(BassHarmonicEngine* e, std::int32_t q31) noexcept;
KivModuleResult BassEngineSetHarmonicShape(BassHarmonicEngine* e, std::uint32_t shape) noexcept;
KivModuleResult BassEngineSetInputGain(BassHarmonicEngine* e, std::int16_t q15) noexcept;
KivModuleResult BassEngineSetExtendedBass(BassHarmonicEngine* e, std::int32_t q31) noexcept;
// The 64-word custom block; -1000 when it cannot be decoded.
KivModuleResult BassEngineLoadCustomSet(BassHarmonicEngine* e, const std::int32_t* block) noexcept;
// Two channels of n frames in place; scratch of BassEngineScratchFloats(n). -1000 for n <= 0.
KivModuleResult BassEngineProcess(BassHarmonicEngine* e, float* left, float* right, std::int32_t n,
                                  float* scratch) noexcept;
void BassEngineTakeSnapshot(const BassHarmonicEngine* e, BassEngineSnapshot* snapshot) noexcept;
void BassEngineRestoreSnapshot(BassHarmonicEngine* e, const BassEngineSnapshot* snapshot) noexcept;
void BassEngineReset(BassHarmonicEngine* e) noexcept;

// x delayed in place by BassEngineLatency samples through `line` (that many floats).
void BassEngineDelay(float* x, std::int32_t n, float* line) noexcept;
