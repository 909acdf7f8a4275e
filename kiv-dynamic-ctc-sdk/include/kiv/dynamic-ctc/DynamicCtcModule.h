// The dynamic crosstalk cancellation module: per channel a Linkwitz-Riley
// split, the high band gained and shaped, a delayed and filtered copy of it
// subtracted from the other channel, the low band added back two samples
// late; then a level and time correction from the listener's distances to
// the two speakers. The compile step derives every filter and the distances
// from the listener and speaker geometry.
//
// Plain functions in caller memory, following kiv/dsp/KivModule.h; no
// feature record. Process, Reset, SetCompiledParameters and the flag verbs
// are [audio-thread]; Init and Release [main-thread, outside processing];
// every other function touches only its arguments.
#pragma once

#include <cstdint>

#include "kiv/dsp/BiquadCascade.h"
#include "kiv/dsp/KivModule.h"
#include "kiv/platform/Guid.h"

KIV_MODULE_IMAGE_IDENTITY(KivDynamicCtc, "47F19391-0E42-4FA4-8FBC-690489C0B8EA", 2, 3);
// Samples each channel's listener delay line holds.
inline constexpr std::uint32_t KivDynamicCtcListenerDelaySize = 1024;

struct KivDynamicCtcVector {
    float x;
    float y;
    float z;
};

struct KivDynamicCtcParameters {
    float crossFadeSmoothing;  // ms, 0..100
    KivDynamicCtcVector cameraPosition;
    KivDynamicCtcVector cameraLookAt;
    KivDynamicCtcVector speakerLeft;
    KivDynamicCtcVector speakerRight;
    float hingeAngle;  // degrees
    KivDynamicCtcVector headPosition;
    KivDynamicCtcVector headLookAt;
    float gainDb;              // dB, 0..10 (checked by the compile step)
    float crossoverFrequency;  // Hz, as far as the crossover stays stable
};
static_assert(sizeof(KivDynamicCtcParameters) == 88);

struct KivDynamicCtcCompiledParameters {
    KivModuleConfig config;
    std::uint32_t reserved;  // 0
    float crossFadeCoefficient;
    float distanceLeft;   // m, at least 0.1
    float distanceRight;  // m, at least 0.1
    float speakerAngle;   // radians
    KivBiquadCoefficients highPass[2];
    KivBiquadCoefficients lowPass[2];
    KivBiquadCoefficients shaping[3];
    KivBiquadCoefficients crosstalkFilter;
    std::int32_t crosstalkDelay;  // samples, 1..9
    float outputGain;             // linear
    std::uint8_t unused[12];
};
static_assert(sizeof(KivDynamicCtcCompiledParameters) == 224);

// The verb set. Images: UNCO (128 bytes) and COMP (252 bytes); readers take
// the real byte count.
KIV_MODULE_VERB_SET(kivDynamicCtc, KivDynamicCtcParameters, KivDynamicCtcCompiledParameters, SetEnabled);
KIV_MODULE_COMPILE_VERB(kivDynamicCtc, KivDynamicCtcParameters, KivDynamicCtcCompiledParameters);
KivModuleResult kivDynamicCtcGetCompileScratchSize(const KivModuleConfig* config, std::uint64_t* size) noexcept;

// One section designed at rateFrom re-mapped to rateTo through the analogue
// plane (bilinear transform, no pre-warping); -1001005 when a pole or zero
// cannot be mapped or the result is not stable. Equal rates copy.
KivModuleResult RemapSectionRate(const KivBiquadCoefficients* in, float rateFrom, KivBiquadCoefficients* out,
                                 float rateTo) noexcept;
KivModuleResult RemapSectionsRate(const KivBiquadCoefficients* in, float rateFrom, KivBiquadCoefficients* out,
                                  float rateTo, std::uint32_t count) noexcept;
