// The content equalizer module: one set of up to 20 tuning filters applied
// to every channel, run on the parametric equalizer runtime. Its compiled
// record embeds a parametric compiled record holding one copy of every
// filter per channel.
//
// Runtime verbs follow kiv/peq/ParametricEqModule.h (Process, Reset,
// SetCompiledParameters, GetEnabled, GetCurrentLatency on the audio thread;
// Init and Release on the main thread, outside processing); everything else
// touches only its arguments and may run on any thread.
#pragma once

#include <cstdint>

#include "kiv/dsp/KivModule.h"
#include "kiv/peq/ParametricEqModule.h"
#include "kiv/platform/Types.h"

#define KIV_CONTENT_EQ_EXPORT extern "C" __attribute__((visibility("default")))

// {A2BD02E5-B497-4EDC-B3CD-8CEBFB19E377}
inline constexpr GUID KivContentEqUuid{0xA2BD02E5, 0xB497, 0x4EDC, {0xB3, 0xCD, 0x8C, 0xEB, 0xFB, 0x19, 0xE3, 0x77}};
inline constexpr std::uint32_t KivContentEqFeatureImageVersion = 1;
inline constexpr std::uint32_t KivContentEqParametersImageVersion = 1;
inline constexpr std::uint32_t KivContentEqCompiledImageVersion = 2;
inline constexpr std::uint32_t KivContentEqMaxTuningFilters = 20;

struct KivContentEqFeatureConfig {
    std::uint32_t maxNumTuningFilters;  // 1..20
};

struct KivContentEqFilter {
    std::uint32_t topology;  // as the parametric equalizer
    std::uint32_t type;      // as the parametric equalizer
    std::uint32_t order;     // 1..4
    float frequencyHz;       // 20..20000
    float qFactor;           // 0.001..10
    float gainDb;            // -15..15
};
static_assert(sizeof(KivContentEqFilter) == 24);

// Uncompiled record: this 24-byte head, then the filters in the same block.
struct KivContentEqParameters {
    std::uint32_t filterCount;
    KivContentEqFilter* filters;
    float crossFadeSmoothing;  // ms, 0..250
};
static_assert(sizeof(KivContentEqParameters) == 24);

// Compiled record: this 64-byte head, then the embedded parametric record.
struct KivContentEqCompiledParameters {
    KivModuleConfig config;
    std::uint32_t reserved;  // 0
    std::uint32_t maxNumTuningFilters;
    KivParametricEqualizerCompiledParameters* inner;
    std::uint8_t padding[24];
};
static_assert(sizeof(KivContentEqCompiledParameters) == 64);

// The four functions every content equalizer library exports.
// [any thread] The compiled record's size in bytes for a configuration and feature.
KIV_CONTENT_EQ_EXPORT KivModuleResult kivContentEqGetCompiledParametersSize(const KivModuleConfig* config,
                                                                          const KivContentEqFeatureConfig* feature,
                                                                          std::uint64_t* size) noexcept;
// [any thread] Writes the default values into a record laid out by InitialiseParameters.
KIV_CONTENT_EQ_EXPORT KivModuleResult kivContentEqGetDefaultParameters(const KivContentEqFeatureConfig* feature,
                                                                     KivContentEqParameters* params) noexcept;
// [any thread] The parameter record's size in bytes for a feature.
KIV_CONTENT_EQ_EXPORT KivModuleResult kivContentEqGetParametersSize(const KivContentEqFeatureConfig* feature,
                                                                  std::uint64_t* size) noexcept;
// [any thread] Lays out the caller's record for the feature: its filter count and filter array.
KIV_CONTENT_EQ_EXPORT KivModuleResult kivContentEqInitialiseParameters(const KivContentEqFeatureConfig* feature,
                                                                     KivContentEqParameters* params) noexcept;

// Checks.
// [any thread] Checks a configuration.
KivModuleResult kivContentEqCheckConfiguration(const KivModuleConfig* config) noexcept;
// [any thread] Checks a feature record.
KivModuleResult kivContentEqCheckFeatureConfiguration(const KivContentEqFeatureConfig* feature) noexcept;
// [any thread] Checks a parameter record against its feature.
KivModuleResult kivContentEqCheckParameters(const KivContentEqFeatureConfig* feature,
                                            const KivContentEqParameters* params) noexcept;
// [any thread] Checks an inner (parametric) compiled record and feature against a configuration.
KivModuleResult kivContentEqCheckCompiledParametersConfiguration(
    const KivModuleConfig* config, const KivParametricEqualizerFeatureConfig* feature,
    const KivParametricEqualizerCompiledParameters* compiled) noexcept;

// The parametric feature values the content filters run with:
// channels x maxNumTuningFilters filters, 4800 samples of glide per 48 kHz.
KivParametricEqualizerFeatureConfig KivContentEqInnerFeature(const KivModuleConfig& config,
                                                             const KivContentEqFeatureConfig& feature) noexcept;

// Compile: the scratch holds the inner uncompiled record and the parametric
// compile scratch.
// [any thread] The scratch bytes the compile step takes.
KivModuleResult kivContentEqGetCompileScratchSize(const KivModuleConfig* config,
                                                  const KivContentEqFeatureConfig* feature,
                                                  std::uint64_t* size) noexcept;
// [any thread] Compiles a parameter record into the caller's compiled record, using `scratch`.
KivModuleResult kivContentEqCompileParameters(const KivModuleConfig* config, const KivContentEqFeatureConfig* feature,
                                              const KivContentEqParameters* params,
                                              KivContentEqCompiledParameters* compiled, void* scratch) noexcept;

// Runtime: the parametric runtime on the inner record.
// [any thread] The instance's size in bytes for a configuration.
KivModuleResult kivContentEqGetInstanceSize(const KivModuleConfig* config, const KivContentEqFeatureConfig* feature,
                                            std::uint64_t* size) noexcept;
// [main-thread, outside processing] Makes zeroed caller memory an instance; the caller owns the memory.
KivModuleResult kivContentEqInit(KivModuleInst* inst, const KivModuleConfig* config,
                                 const KivContentEqFeatureConfig* feature,
                                 const KivContentEqCompiledParameters* compiled, bool enabled) noexcept;
// [audio-thread] Sets the enable flag.
KivModuleResult kivContentEqSetEnabled(KivModuleInst* inst, bool enabled) noexcept;
// [audio-thread] Takes a new compiled record checked against the configuration.
KivModuleResult kivContentEqSetCompiledParameters(KivModuleInst* inst,
                                                  const KivContentEqCompiledParameters* compiled) noexcept;

// Images. Every reader takes the image's real byte count `length` and reads
// nothing beyond it; the embedded image is bounded by the outer one. The
// parameter record's count stands for the feature value.
// [any thread] The byte count of the FEAT image of a record.
KivModuleResult kivContentEqGetFeatureConfigurationImageSize(const KivContentEqFeatureConfig* record,
                                                             std::uint64_t* size) noexcept;
// [any thread] Writes the FEAT image of a record into `buffer`.
KivModuleResult kivContentEqWriteFeatureConfigurationImage(std::uint8_t* buffer,
                                                           const KivContentEqFeatureConfig* record) noexcept;
// [any thread] The record size the FEAT image of `length` bytes asks for.
KivModuleResult kivContentEqGetFeatureConfigurationSizeFromImage(const std::uint8_t* image, std::uint64_t length,
                                                                 std::uint64_t* size) noexcept;
// [any thread] Reads the FEAT image of `length` bytes into a record sized from it.
KivModuleResult kivContentEqReadFeatureConfigurationImage(const std::uint8_t* image, std::uint64_t length,
                                                          KivContentEqFeatureConfig* record) noexcept;
// [any thread] The byte count of the UNCO image of a record.
KivModuleResult kivContentEqGetParametersImageSize(const KivContentEqParameters* record, std::uint64_t* size) noexcept;
// [any thread] Writes the UNCO image of a record into `buffer`.
KivModuleResult kivContentEqWriteParametersImage(std::uint8_t* buffer, const KivContentEqParameters* record) noexcept;
// [any thread] The record size the UNCO image of `length` bytes asks for.
KivModuleResult kivContentEqGetParametersSizeFromImage(const std::uint8_t* image, std::uint64_t length,
                                                       std::uint64_t* size) noexcept;
// [any thread] Reads the UNCO image of `length` bytes into a record sized from it.
KivModuleResult kivContentEqReadParametersImage(const std::uint8_t* image, std::uint64_t length,
                                                KivContentEqParameters* record) noexcept;
// [any thread] The byte count of the COMP image of a record.
KivModuleResult kivContentEqGetCompiledParametersImageSize(const KivContentEqCompiledParameters* record,
                                                           std::uint64_t* size) noexcept;
// [any thread] Writes the COMP image of a record into `buffer`.
KivModuleResult kivContentEqWriteCompiledParametersImage(std::uint8_t* buffer,
                                                         const KivContentEqCompiledParameters* record) noexcept;
// [any thread] The record size the COMP image of `length` bytes asks for.
KivModuleResult kivContentEqGetCompiledParametersSizeFromImage(const std::uint8_t* image, std::uint64_t length,
                                                               std::uint64_t* size) noexcept;
// [any thread] Reads the COMP image of `length` bytes into a record sized from it.
KivModuleResult kivContentEqReadCompiledParametersImage(const std::uint8_t* image, std::uint64_t length,
                                                        KivContentEqCompiledParameters* record) noexcept;
