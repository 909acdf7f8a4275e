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
#include "kiv/platform/Types.h"

// {47F19391-0E42-4FA4-8FBC-690489C0B8EA}: the effect uuid stamped on every image.
inline constexpr GUID KivDynamicCtcUuid{0x47F19391, 0x0E42, 0x4FA4, {0x8F, 0xBC, 0x69, 0x04, 0x89, 0xC0, 0xB8, 0xEA}};
inline constexpr std::uint32_t KivDynamicCtcParametersImageVersion = 2;
inline constexpr std::uint32_t KivDynamicCtcCompiledImageVersion = 3;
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

// Checks.
KivModuleResult kivDynamicCtcCheckConfiguration(const KivModuleConfig* config) noexcept;
KivModuleResult kivDynamicCtcCheckParameters(const KivDynamicCtcParameters* params) noexcept;
KivModuleResult kivDynamicCtcCheckCompiledParametersConfiguration(const KivModuleConfig* config,
                                                                  const KivDynamicCtcCompiledParameters* compiled) noexcept;

// Records.
KivModuleResult kivDynamicCtcGetParametersSize(std::uint64_t* size) noexcept;
KivModuleResult kivDynamicCtcInitialiseParameters(KivDynamicCtcParameters* params) noexcept;
KivModuleResult kivDynamicCtcGetCompiledParametersSize(const KivModuleConfig* config, std::uint64_t* size) noexcept;
KivModuleResult kivDynamicCtcGetCompileScratchSize(const KivModuleConfig* config, std::uint64_t* size) noexcept;

// Runtime.
KIV_MODULE_RUNTIME_VERBS(kivDynamicCtc, KivDynamicCtcCompiledParameters, SetEnabled);

// Images: UNCO (128 bytes) and COMP (252 bytes). Readers take the real byte count.
KivModuleResult kivDynamicCtcGetParametersImageSize(const KivDynamicCtcParameters* params, std::uint64_t* size) noexcept;
KivModuleResult kivDynamicCtcWriteParametersImage(std::uint8_t* buffer, const KivDynamicCtcParameters* params) noexcept;
KivModuleResult kivDynamicCtcGetParametersSizeFromImage(const std::uint8_t* image, std::uint64_t length,
                                                        std::uint64_t* size) noexcept;
KivModuleResult kivDynamicCtcReadParametersImage(const std::uint8_t* image, std::uint64_t length,
                                                 KivDynamicCtcParameters* params, std::uint64_t size) noexcept;
KivModuleResult kivDynamicCtcGetCompiledParametersSizeFromImage(const std::uint8_t* image, std::uint64_t length,
                                                                std::uint64_t* size) noexcept;
KivModuleResult kivDynamicCtcReadCompiledParametersImage(const std::uint8_t* image, std::uint64_t length,
                                                         KivDynamicCtcCompiledParameters* compiled,
                                                         std::uint64_t size) noexcept;

// Compile step.
KivModuleResult kivDynamicCtcCompileParameters(const KivModuleConfig* config, const KivDynamicCtcParameters* params,
                                               KivDynamicCtcCompiledParameters* compiled) noexcept;
KivModuleResult kivDynamicCtcGetCompiledParametersImageSize(const KivDynamicCtcCompiledParameters* compiled,
                                                            std::uint64_t* size) noexcept;
KivModuleResult kivDynamicCtcWriteCompiledParametersImage(std::uint8_t* buffer,
                                                          const KivDynamicCtcCompiledParameters* compiled) noexcept;

// One section designed at rateFrom re-mapped to rateTo through the analogue
// plane (bilinear transform, no pre-warping); -1001005 when a pole or zero
// cannot be mapped or the result is not stable. Equal rates copy.
KivModuleResult RemapSectionRate(const KivBiquadCoefficients* in, float rateFrom, KivBiquadCoefficients* out,
                                 float rateTo) noexcept;
KivModuleResult RemapSectionsRate(const KivBiquadCoefficients* in, float rateFrom, KivBiquadCoefficients* out,
                                  float rateTo, std::uint32_t count) noexcept;
