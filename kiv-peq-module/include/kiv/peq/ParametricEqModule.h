// The parametric equalizer module: up to 50 filters of up to fourth order,
// each on one channel, with coefficient changes gliding over a fixed number
// of samples and a dry/processed cross-fade on enable and disable.
//
// Plain functions in caller memory, following the module conventions of
// kiv/dsp/KivModule.h. Runtime verbs are [audio-thread] (Process, Reset,
// SetCompiledParameters, GetEnabled, GetCurrentLatency) or [main-thread,
// outside processing] (Init, Release); every other function touches only its
// arguments and may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kiv/dsp/BiquadCascade.h"
#include "kiv/dsp/KivModule.h"
#include "kiv/platform/Types.h"

// {AB941249-1569-48D2-B111-4DF3DFBAB75B}: the effect uuid stamped on every image.
inline constexpr GUID KivParametricEqualizerUuid{
    0xAB941249, 0x1569, 0x48D2, {0xB1, 0x11, 0x4D, 0xF3, 0xDF, 0xBA, 0xB7, 0x5B}};
inline constexpr std::uint32_t KivParametricEqualizerImageVersion = 3;  // FEAT, UNCO and COMP

inline constexpr std::uint32_t KivParametricEqualizerMaxFilters = 50;
inline constexpr std::uint32_t KivParametricEqualizerMaxSmoothingSamples = 10000;
inline constexpr std::uint32_t KivParametricEqualizerMaxChannelIndex = 32;

// Filter topologies and types (parameter values).
enum : std::uint32_t {
    KivEqTopologyButterworth = 0,
    KivEqTopologyChebyshevType1 = 1,
    KivEqTopologyChebyshevType2 = 2,
    KivEqTopologyElliptic = 3,
};
enum : std::uint32_t {
    KivEqTypeBypass = 0,
    KivEqTypeLowPass = 1,
    KivEqTypeHighPass = 2,
    KivEqTypeBandPass = 3,
    KivEqTypeAllPass = 4,
    KivEqTypeLowShelf = 5,
    KivEqTypeHighShelf = 6,
    KivEqTypePeaking = 7,
    KivEqTypeNotch = 8,
};

struct KivParametricEqualizerFeatureConfig {
    std::uint32_t numFilters;           // 1..50
    std::uint32_t smoothingNumSamples;  // 1..10000, ramp length of a coefficient change
};
static_assert(sizeof(KivParametricEqualizerFeatureConfig) == 8);

struct KivParametricEqualizerFilter {
    std::uint32_t topology;      // KivEqTopology*
    std::uint32_t type;          // KivEqType*
    std::uint32_t order;         // 1..4
    float frequencyHz;           // 1..24000
    float qFactor;               // 0.1..10
    float gainDb;                // -15..15
    std::uint32_t channelIndex;  // 0..32
};
static_assert(sizeof(KivParametricEqualizerFilter) == 28);

// Uncompiled record: this 24-byte head, then numFilters filters in the same block.
struct KivParametricEqualizerParameters {
    std::uint32_t numFilters;
    std::uint32_t smoothingNumSamples;
    float crossFadeSmoothing;  // ms, 0..100
    KivParametricEqualizerFilter* filters;
};
static_assert(sizeof(KivParametricEqualizerParameters) == 24);

struct KivParametricEqualizerCompiledFilter {
    KivBiquadCoefficients sections[2];  // a one-section filter has a unity second section
    std::uint32_t channelIndex;
};
static_assert(sizeof(KivParametricEqualizerCompiledFilter) == 44);

// Compiled record: this 64-byte head, then the filters grouped by channel in
// ascending channel order.
struct KivParametricEqualizerCompiledParameters {
    KivModuleConfig config;
    std::uint32_t numFilters;
    std::uint32_t smoothingNumSamples;
    std::uint32_t reserved;  // 0
    float crossFadeCoefficient;
    KivParametricEqualizerCompiledFilter* filters;
    std::uint8_t padding[16];
};
static_assert(sizeof(KivParametricEqualizerCompiledParameters) == 64);

// Checks ----------------------------------------------------------------------
KIV_MODULE_FEATURE_CHECK_VERBS(kivParametricEqualizer, KivParametricEqualizerFeatureConfig,
                               KivParametricEqualizerParameters, KivParametricEqualizerCompiledParameters);

// Sizes and records ------------------------------------------------------------
// The payload form's `length` is the payload's byte count; the fields it
// needs are read only when it holds them.
KIV_MODULE_FEATURE_RECORD_VERBS(kivParametricEqualizer, KivParametricEqualizerFeatureConfig,
                                KivParametricEqualizerParameters);
KIV_MODULE_PAYLOAD_SIZE_VERB(kivParametricEqualizer);

// Compile (any thread; the record and scratch come from the caller) ------------
KIV_MODULE_FEATURE_SCRATCH_COMPILE_VERBS(kivParametricEqualizer, KivParametricEqualizerFeatureConfig,
                                         KivParametricEqualizerParameters, KivParametricEqualizerCompiledParameters);

// Runtime ----------------------------------------------------------------------
// Init [main-thread] initialises zero-filled, 32-byte aligned instance memory
// of GetInstanceSize bytes; the module copies what it needs from `compiled`.
// Process [audio-thread] runs one block in place, one 32-byte aligned buffer
// per input channel. The module has no SetEnabled of its own; the processor
// writes the flag through WriteEnabledFlag after the same null and marker
// checks. SetCompiledParameters stages a new record; it glides in at the next
// Process.
KIV_MODULE_FEATURE_RUNTIME_VERBS(kivParametricEqualizer, KivParametricEqualizerFeatureConfig,
                                 KivParametricEqualizerCompiledParameters, WriteEnabledFlag);

// Images (any thread) ------------------------------------------------------------
// Every reader takes the image's real byte count `length` (the blob's size)
// and reads nothing beyond it, whatever the header states. The parameter
// record's head serves as its feature record.
KIV_MODULE_FEATURE_IMAGE_VERBS(kivParametricEqualizer, KivParametricEqualizerFeatureConfig);
KIV_MODULE_PARAMETERS_IMAGE_VERBS(kivParametricEqualizer, KivParametricEqualizerParameters);
KIV_MODULE_COMPILED_IMAGE_VERBS(kivParametricEqualizer, KivParametricEqualizerCompiledParameters);
