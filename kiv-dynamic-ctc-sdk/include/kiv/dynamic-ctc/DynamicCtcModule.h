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

inline constexpr GUID KivDynamicCtcUuid = Kiv::Platform::MakeGuid("47F19391-0E42-4FA4-8FBC-690489C0B8EA");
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

// The verb set. Images: UNCO (128 bytes) and COMP (252 bytes); readers take
// the real byte count.
// [any thread] Checks a configuration.
KivModuleResult kivDynamicCtcCheckConfiguration(const KivModuleConfig* config) noexcept;
// [any thread] Checks a parameter record.
KivModuleResult kivDynamicCtcCheckParameters(const KivDynamicCtcParameters* params) noexcept;
// [any thread] Checks a compiled record against a configuration.
KivModuleResult kivDynamicCtcCheckCompiledParametersConfiguration(
    const KivModuleConfig* config, const KivDynamicCtcCompiledParameters* compiled) noexcept;
// [any thread] The parameter record's size in bytes.
KivModuleResult kivDynamicCtcGetParametersSize(std::uint64_t* size) noexcept;
// [any thread] Writes the default parameters into the caller's record.
KivModuleResult kivDynamicCtcInitialiseParameters(KivDynamicCtcParameters* params) noexcept;
// [any thread] The compiled record's size in bytes for a configuration.
KivModuleResult kivDynamicCtcGetCompiledParametersSize(const KivModuleConfig* config, std::uint64_t* size) noexcept;
// [any thread] The instance's size in bytes for a configuration.
KivModuleResult kivDynamicCtcGetInstanceSize(const KivModuleConfig* config, std::uint64_t* size) noexcept;
// [main-thread, outside processing] Makes zeroed caller memory an instance; the caller owns the memory.
KivModuleResult kivDynamicCtcInit(KivModuleInst* inst, const KivModuleConfig* config,
                                  const KivDynamicCtcCompiledParameters* compiled, bool enabled) noexcept;
// [audio-thread] Takes a new compiled record checked against the configuration.
KivModuleResult kivDynamicCtcSetCompiledParameters(KivModuleInst* inst,
                                                   const KivDynamicCtcCompiledParameters* compiled) noexcept;
// [audio-thread] Processes one block of the configured channels.
KivModuleResult kivDynamicCtcProcess(KivModuleInst* inst, float* const* channels) noexcept;
// [audio-thread] Clears the processing state.
KivModuleResult kivDynamicCtcReset(KivModuleInst* inst) noexcept;
// [audio-thread] The current latency in frames.
KivModuleResult kivDynamicCtcGetCurrentLatency(KivModuleInst* inst, std::uint32_t* latency) noexcept;
// [audio-thread] The enable flag.
KivModuleResult kivDynamicCtcGetEnabled(KivModuleInst* inst, bool* enabled) noexcept;
// [audio-thread] Sets the enable flag.
KivModuleResult kivDynamicCtcSetEnabled(KivModuleInst* inst, bool enabled) noexcept;
// [main-thread, outside processing] Ends the instance; the caller frees its memory.
KivModuleResult kivDynamicCtcRelease(KivModuleInst* inst) noexcept;
// [any thread] The byte count of the UNCO image of a record.
KivModuleResult kivDynamicCtcGetParametersImageSize(const KivDynamicCtcParameters* record,
                                                    std::uint64_t* size) noexcept;
// [any thread] Writes the UNCO image of a record into `buffer`.
KivModuleResult kivDynamicCtcWriteParametersImage(std::uint8_t* buffer, const KivDynamicCtcParameters* record) noexcept;
// [any thread] The record size the UNCO image of `length` bytes asks for.
KivModuleResult kivDynamicCtcGetParametersSizeFromImage(const std::uint8_t* image, std::uint64_t length,
                                                        std::uint64_t* size) noexcept;
// [any thread] Reads the UNCO image of `length` bytes into a record of `size` bytes.
KivModuleResult kivDynamicCtcReadParametersImage(const std::uint8_t* image, std::uint64_t length,
                                                 KivDynamicCtcParameters* record, std::uint64_t size) noexcept;
// [any thread] The byte count of the COMP image of a record.
KivModuleResult kivDynamicCtcGetCompiledParametersImageSize(const KivDynamicCtcCompiledParameters* record,
                                                            std::uint64_t* size) noexcept;
// [any thread] Writes the COMP image of a record into `buffer`.
KivModuleResult kivDynamicCtcWriteCompiledParametersImage(std::uint8_t* buffer,
                                                          const KivDynamicCtcCompiledParameters* record) noexcept;
// [any thread] The record size the COMP image of `length` bytes asks for.
KivModuleResult kivDynamicCtcGetCompiledParametersSizeFromImage(const std::uint8_t* image, std::uint64_t length,
                                                                std::uint64_t* size) noexcept;
// [any thread] Reads the COMP image of `length` bytes into a record of `size` bytes.
KivModuleResult kivDynamicCtcReadCompiledParametersImage(const std::uint8_t* image, std::uint64_t length,
                                                         KivDynamicCtcCompiledParameters* record,
                                                         std::uint64_t size) noexcept;
// [any thread] Compiles a parameter record into the caller's compiled record.
KivModuleResult kivDynamicCtcCompileParameters(const KivModuleConfig* config, const KivDynamicCtcParameters* params,
                                               KivDynamicCtcCompiledParameters* compiled) noexcept;
// [any thread] The scratch bytes the compile step takes: none.
KivModuleResult kivDynamicCtcGetCompileScratchSize(const KivModuleConfig* config, std::uint64_t* size) noexcept;

// One section designed at rateFrom re-mapped to rateTo through the analogue
// plane (bilinear transform, no pre-warping); -1001005 when a pole or zero
// cannot be mapped or the result is not stable. Equal rates copy.
KivModuleResult RemapSectionRate(const KivBiquadCoefficients* in, float rateFrom, KivBiquadCoefficients* out,
                                 float rateTo) noexcept;
KivModuleResult RemapSectionsRate(const KivBiquadCoefficients* in, float rateFrom, KivBiquadCoefficients* out,
                                  float rateTo, std::uint32_t count) noexcept;
