// "gain": a test-only effect module that follows every module convention:
// a gain in dB that glides to new values, with the module enable cross-fade.
// It exists so that the generic plug-in adapters and the module conformance
// suite have a small, fully specified module to drive.
//
// Configuration: sample rate from the shared table, 1..4096 frames and
// 1..32 channels; input equal to output in each.
//
// Feature record (FEAT):
//   rampLength          u32  1..8192, default 64  samples over which a new gain glides   -1004000
// Parameters (UNCO), in parameter-id order:
//   gainDb              f32  -96..24, default 0   gain in dB                            -1004000
//   crossFadeSmoothing  f32  0..1000, default 10  enable cross-fade time in ms          -1004001
// Compiled record (COMP): configuration, rampLength, reserved (0), linearGain
// = 10^(gainDb/20), crossFadeCoefficient = ComputeSmoothingCoefficient(input
// rate, crossFadeSmoothing, -100 dB). Compiled-record checks, in order: rates
// -1003005, channel counts -1003006, frame counts -1003007, rampLength
// -1003008, reserved -1003009, linearGain outside 0..16 -1003010,
// crossFadeCoefficient outside (0, 1] -1003011.
//
// Images, effect uuid {6A1D2F3C-0B7E-4C59-9A41-2E8D5B7C9F10}, image version 1 each:
//   FEAT  rampLength                                                        44 bytes
//   UNCO  gainDb, crossFadeSmoothing                                        48 bytes
//   COMP  configuration section, reserved, rampLength, linearGain,
//         crossFadeCoefficient                                              80 bytes
// The image readers read at most the image size above; a header whose total
// size differs from it is refused with -1005006.
//
// SetCompiledParameters applies the record at once: while enabled the gain
// glides linearly from its current value over rampLength samples; while
// disabled it jumps. Reset ends a glide at its target. Latency is 0.
#pragma once

#include <cstdint>

#include "kiv/dsp/KivModule.h"
#include "kiv/platform/Guid.h"

inline constexpr GUID KivGainEffectUuid = Kiv::Platform::MakeGuid("6A1D2F3C-0B7E-4C59-9A41-2E8D5B7C9F10");
inline constexpr std::uint32_t KivGainFeatureImageVersion = 1;
inline constexpr std::uint32_t KivGainParametersImageVersion = 1;
inline constexpr std::uint32_t KivGainCompiledImageVersion = 1;

inline constexpr std::uint32_t KivGainDefaultRampLength = 64;
inline constexpr float KivGainDefaultGainDb = 0.0f;
inline constexpr float KivGainDefaultCrossFadeSmoothing = 10.0f;

struct KivGainFeatureConfig {
    std::uint32_t rampLength;
};

struct KivGainParameters {
    float gainDb;
    float crossFadeSmoothing;
};

struct KivGainCompiledParameters {
    KivModuleConfig config;
    std::uint32_t rampLength;
    std::uint32_t reserved;
    float linearGain;
    float crossFadeCoefficient;
};

// Checks and sizes [any thread].
KivModuleResult kivGainCheckConfiguration(const KivModuleConfig* config) noexcept;
KivModuleResult kivGainCheckFeatureConfiguration(const KivGainFeatureConfig* feature) noexcept;
KivModuleResult kivGainCheckParameters(const KivGainFeatureConfig* feature, const KivGainParameters* params) noexcept;
KivModuleResult kivGainCheckCompiledParametersConfiguration(const KivModuleConfig* config,
                                                            const KivGainFeatureConfig* feature,
                                                            const KivGainCompiledParameters* compiled) noexcept;
KivModuleResult kivGainGetParametersSize(const KivGainFeatureConfig* feature, std::uint64_t* size) noexcept;
KivModuleResult kivGainInitialiseParameters(const KivGainFeatureConfig* feature, KivGainParameters* params) noexcept;
KivModuleResult kivGainGetCompiledParametersSize(const KivModuleConfig* config, const KivGainFeatureConfig* feature,
                                                 std::uint64_t* size) noexcept;
// From the first words of a COMP payload (configuration section, reserved, rampLength).
// `length`: the payload's byte count; too short for the fields read gives -1005006.
KivModuleResult kivGainGetCompiledParametersSizeFromPayload(const std::uint8_t* payload, std::uint64_t length,
                                                            std::uint64_t* size) noexcept;
KivModuleResult kivGainGetCompileScratchSize(const KivModuleConfig* config, const KivGainFeatureConfig* feature,
                                             std::uint64_t* size) noexcept;
KivModuleResult kivGainCompileParameters(const KivModuleConfig* config, const KivGainFeatureConfig* feature,
                                         const KivGainParameters* params,
                                         KivGainCompiledParameters* compiled) noexcept;
KivModuleResult kivGainGetInstanceSize(const KivModuleConfig* config, const KivGainFeatureConfig* feature,
                                       std::uint64_t* size) noexcept;

// Instance lifetime [main thread, outside processing].
KivModuleResult kivGainInit(KivModuleInst* inst, const KivModuleConfig* config, const KivGainFeatureConfig* feature,
                            const KivGainCompiledParameters* compiled, bool enabled) noexcept;
KivModuleResult kivGainRelease(KivModuleInst* inst) noexcept;

// Runtime [audio-thread]: no allocation, no locks, no system calls.
KivModuleResult kivGainProcess(KivModuleInst* inst, float* const* channels) noexcept;
KivModuleResult kivGainReset(KivModuleInst* inst) noexcept;
KivModuleResult kivGainGetCurrentLatency(KivModuleInst* inst, std::uint32_t* latency) noexcept;
KivModuleResult kivGainGetEnabled(KivModuleInst* inst, bool* enabled) noexcept;
KivModuleResult kivGainSetEnabled(KivModuleInst* inst, bool enabled) noexcept;
KivModuleResult kivGainSetCompiledParameters(KivModuleInst* inst, const KivGainCompiledParameters* compiled) noexcept;

// Images [any thread]. A buffer to write holds exactly the reported image size;
// readers take the real byte count `length` of the image and stay within it.
KivModuleResult kivGainGetFeatureConfigurationImageSize(const KivGainFeatureConfig* feature,
                                                        std::uint64_t* size) noexcept;
KivModuleResult kivGainWriteFeatureConfigurationImage(std::uint8_t* buffer,
                                                      const KivGainFeatureConfig* feature) noexcept;
KivModuleResult kivGainGetFeatureConfigurationSizeFromImage(const std::uint8_t* image, std::uint64_t length,
                                                            std::uint64_t* size) noexcept;
KivModuleResult kivGainReadFeatureConfigurationImage(const std::uint8_t* image, std::uint64_t length,
                                                     KivGainFeatureConfig* feature) noexcept;

KivModuleResult kivGainGetParametersImageSize(const KivGainParameters* params, std::uint64_t* size) noexcept;
KivModuleResult kivGainWriteParametersImage(std::uint8_t* buffer, const KivGainParameters* params) noexcept;
KivModuleResult kivGainGetParametersSizeFromImage(const std::uint8_t* image, std::uint64_t length,
                                                  std::uint64_t* size) noexcept;
// -1005006 (nothing written) when `size` differs from the record size the image needs.
KivModuleResult kivGainReadParametersImage(const std::uint8_t* image, std::uint64_t length, KivGainParameters* params,
                                           std::uint64_t size) noexcept;

KivModuleResult kivGainGetCompiledParametersImageSize(const KivGainCompiledParameters* compiled,
                                                      std::uint64_t* size) noexcept;
KivModuleResult kivGainWriteCompiledParametersImage(std::uint8_t* buffer,
                                                    const KivGainCompiledParameters* compiled) noexcept;
KivModuleResult kivGainGetCompiledParametersSizeFromImage(const std::uint8_t* image, std::uint64_t length,
                                                          std::uint64_t* size) noexcept;
KivModuleResult kivGainReadCompiledParametersImage(const std::uint8_t* image, std::uint64_t length,
                                                   KivGainCompiledParameters* compiled, std::uint64_t size) noexcept;
