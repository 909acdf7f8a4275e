// Multi-band compressor module: contiguous bands split by a crossover network
// with look-ahead compression, or floating bands applied as dynamic peaking
// stages. Records, run-time verbs and the compile step.
#pragma once

#include <cstdint>

#include "kiv/dsp/BiquadCascade.h"
#include "kiv/dsp/CompressorBand.h"
#include "kiv/dsp/CrossoverNetwork.h"
#include "kiv/dsp/KivModule.h"
#include "kiv/platform/Types.h"

inline constexpr std::uint32_t KivMbcMaxBands = 20;
inline constexpr std::uint32_t KivMbcMaxChannels = 256;

// The two effects built on this module; each stamps its images with its own uuid.
// {240146C2-25B6-4055-A12D-42B226EDE8F8}
inline constexpr GUID KivContentMbcUuid{
    0x240146C2, 0x25B6, 0x4055, {0xA1, 0x2D, 0x42, 0xB2, 0x26, 0xED, 0xE8, 0xF8}};
// {A88BB058-30B1-40F1-B65F-BE050C8E8B82}
inline constexpr GUID KivMultiBandCompressorUuid{
    0xA88BB058, 0x30B1, 0x40F1, {0xB6, 0x5F, 0xBE, 0x05, 0x0C, 0x8E, 0x8B, 0x82}};
inline constexpr std::uint32_t KivMbcFeatureImageVersion = 1;
inline constexpr std::uint32_t KivMbcParametersImageVersion = 2;
inline constexpr std::uint32_t KivMbcCompiledImageVersion = 2;

struct KivMultiBandCompressorFeatureConfig {
    std::uint32_t numCompressorBands;
};

struct KivMultiBandCompressorBandParameters {
    std::uint32_t enable;
    float lowerCutoffFrequency;
    float upperCutoffFrequency;
    float threshold;
    float ratio;
    std::uint32_t attack;   // ms
    std::uint32_t release;  // ms
    float preGain;
    float postGain;
    float headroom;
    float maxAttenuation;
    std::uint32_t centerProtectionEnable;
    float centerProtectionLevel;
};
static_assert(sizeof(KivMultiBandCompressorBandParameters) == 52);

struct KivMultiBandCompressorParameters {
    std::uint32_t bandCount;
    std::uint32_t compressorMode;  // 0 contiguous, 1 floating
    float preGain;
    float postGain;
    KivMultiBandCompressorBandParameters* bands;
    float crossFadeSmoothing;
};
static_assert(sizeof(KivMultiBandCompressorParameters) == 32);

struct KivMultiBandCompressorCompiledParameters {
    KivModuleConfig config;
    std::uint32_t bandCount;
    std::uint32_t reserved;
    float crossFadeCoefficient;
    float preGainLinear;
    float postGainLinear;
    std::uint32_t compressorMode;
    float* crossoverFrequencies;        // bandCount + 1
    KivBiquadCoefficients* sections;    // CrossoverCoefficientBytes(bandCount)
    std::uint32_t outputCount;
    std::uint32_t* outputFlags;         // bandCount + 2
    KivCompressorBandCoefficients* bands;
    std::uint64_t tail;  // keeps the head at 96 bytes
};
static_assert(sizeof(KivMultiBandCompressorCompiledParameters) == 96);

constexpr std::uint64_t MbcCrossoverCoefficientBytes(std::uint32_t n) noexcept {
    const std::uint32_t s = CrossoverSections(n + 2);
    return 20ull * (s > 2 * n ? s : 2 * n);
}

// [any thread] Checks a configuration.
KivModuleResult kivMultiBandCompressorCheckConfiguration(const KivModuleConfig* config) noexcept;
// [any thread] Checks a feature record.
KivModuleResult kivMultiBandCompressorCheckFeatureConfiguration(
    const KivMultiBandCompressorFeatureConfig* feature) noexcept;
// [any thread] Checks a parameter record.
KivModuleResult kivMultiBandCompressorCheckParameters(const KivMultiBandCompressorFeatureConfig* feature,
                                                      const KivMultiBandCompressorParameters* params) noexcept;
// [any thread] Checks a compiled record against a configuration.
KivModuleResult kivMultiBandCompressorCheckCompiledParametersConfiguration(
    const KivModuleConfig* config, const KivMultiBandCompressorFeatureConfig* feature,
    const KivMultiBandCompressorCompiledParameters* compiled) noexcept;
// [any thread] The parameter record's size in bytes.
KivModuleResult kivMultiBandCompressorGetParametersSize(const KivMultiBandCompressorFeatureConfig* feature,
                                                        std::uint64_t* size) noexcept;
// [any thread] Writes the default parameters into the caller's record.
KivModuleResult kivMultiBandCompressorInitialiseParameters(const KivMultiBandCompressorFeatureConfig* feature,
                                                           KivMultiBandCompressorParameters* params) noexcept;
// [any thread] The compiled record's size in bytes for a configuration.
KivModuleResult kivMultiBandCompressorGetCompiledParametersSize(const KivModuleConfig* config,
                                                                const KivMultiBandCompressorFeatureConfig* feature,
                                                                std::uint64_t* size) noexcept;

// Runtime: the flag is a byte and the channels are float**. Init takes
// caller instance memory, 32-byte aligned and zero; SetCompiledParameters
// runs between blocks and keeps the previous record on failure; Process runs
// one block in place.
// [any thread] The instance's size in bytes for a configuration.
KivModuleResult kivMultiBandCompressorGetInstanceSize(const KivModuleConfig* config,
                                                      const KivMultiBandCompressorFeatureConfig* feature,
                                                      std::uint64_t* size) noexcept;
// [main-thread, outside processing] Makes zeroed caller memory an instance; the caller owns the memory.
KivModuleResult kivMultiBandCompressorInit(KivModuleInst* inst, const KivModuleConfig* config,
                                           const KivMultiBandCompressorFeatureConfig* feature,
                                           const KivMultiBandCompressorCompiledParameters* compiled,
                                           std::uint8_t enabled) noexcept;
// [audio-thread] Takes a new compiled record checked against the configuration.
KivModuleResult kivMultiBandCompressorSetCompiledParameters(
    KivModuleInst* inst, const KivMultiBandCompressorCompiledParameters* compiled) noexcept;
// [audio-thread] Processes one block of the configured channels.
KivModuleResult kivMultiBandCompressorProcess(KivModuleInst* inst, float** channels) noexcept;
// [audio-thread] Clears the processing state.
KivModuleResult kivMultiBandCompressorReset(KivModuleInst* inst) noexcept;
// [audio-thread] The current latency in frames.
KivModuleResult kivMultiBandCompressorGetCurrentLatency(KivModuleInst* inst, std::uint32_t* latency) noexcept;
// [audio-thread] The enable flag.
KivModuleResult kivMultiBandCompressorGetEnabled(KivModuleInst* inst, std::uint8_t* enabled) noexcept;
// [audio-thread] Sets the enable flag.
KivModuleResult kivMultiBandCompressorSetEnabled(KivModuleInst* inst, std::uint8_t enabled) noexcept;
// [main-thread, outside processing] Ends the instance; the caller frees its memory.
KivModuleResult kivMultiBandCompressorRelease(KivModuleInst* inst) noexcept;

// Compile step; any thread, no allocation.
// [any thread] Compiles a parameter record into the caller's compiled record.
KivModuleResult kivMultiBandCompressorCompileParameters(const KivModuleConfig* config,
                                                        const KivMultiBandCompressorFeatureConfig* feature,
                                                        const KivMultiBandCompressorParameters* params,
                                                        KivMultiBandCompressorCompiledParameters* compiled) noexcept;
// [any thread] The scratch bytes the compile step takes: none.
KivModuleResult kivMultiBandCompressorGetCompileScratchSize(const KivModuleConfig* config,
                                                            const KivMultiBandCompressorFeatureConfig* feature,
                                                            std::uint64_t* size) noexcept;

// Images (any thread). `uuid` is the writing effect's; a reader refuses
// another effect's images. Readers take the image's real byte count `length`
// and read nothing beyond it. The UNCO size is checked against the record's
// own band count; the UNCO reader refuses a compressor mode the module does
// not know (-1005000).
// [any thread] The byte count of the FEAT image of a record.
KivModuleResult kivMultiBandCompressorGetFeatureConfigurationImageSize(
    const KivMultiBandCompressorFeatureConfig* record, std::uint64_t* size) noexcept;
// [any thread] Writes the FEAT image of a record stamped with `uuid` into `buffer`.
KivModuleResult kivMultiBandCompressorWriteFeatureConfigurationImage(
    const GUID& uuid, std::uint8_t* buffer, const KivMultiBandCompressorFeatureConfig* record) noexcept;
// [any thread] The record size the FEAT image of `length` bytes asks for (stamped with `uuid`).
KivModuleResult kivMultiBandCompressorGetFeatureConfigurationSizeFromImage(const GUID& uuid, const std::uint8_t* image,
                                                                           std::uint64_t length,
                                                                           std::uint64_t* size) noexcept;
// [any thread] Reads the FEAT image of `length` bytes stamped with `uuid` into a record sized from it.
KivModuleResult kivMultiBandCompressorReadFeatureConfigurationImage(
    const GUID& uuid, const std::uint8_t* image, std::uint64_t length,
    KivMultiBandCompressorFeatureConfig* record) noexcept;
// [any thread] The byte count of the UNCO image of a record.
KivModuleResult kivMultiBandCompressorGetParametersImageSize(const KivMultiBandCompressorParameters* record,
                                                             std::uint64_t* size) noexcept;
// [any thread] Writes the UNCO image of a record stamped with `uuid` into `buffer`.
KivModuleResult kivMultiBandCompressorWriteParametersImage(const GUID& uuid, std::uint8_t* buffer,
                                                           const KivMultiBandCompressorParameters* record) noexcept;
// [any thread] The record size the UNCO image of `length` bytes asks for (stamped with `uuid`).
KivModuleResult kivMultiBandCompressorGetParametersSizeFromImage(const GUID& uuid, const std::uint8_t* image,
                                                                 std::uint64_t length, std::uint64_t* size) noexcept;
// [any thread] Reads the UNCO image of `length` bytes stamped with `uuid` into a record of `size` bytes.
KivModuleResult kivMultiBandCompressorReadParametersImage(const GUID& uuid, const std::uint8_t* image,
                                                          std::uint64_t length,
                                                          KivMultiBandCompressorParameters* record,
                                                          std::uint64_t size) noexcept;
// [any thread] The byte count of the COMP image of a record.
KivModuleResult kivMultiBandCompressorGetCompiledParametersImageSize(
    const KivMultiBandCompressorCompiledParameters* record, std::uint64_t* size) noexcept;
// [any thread] Writes the COMP image of a record stamped with `uuid` into `buffer`.
KivModuleResult kivMultiBandCompressorWriteCompiledParametersImage(
    const GUID& uuid, std::uint8_t* buffer, const KivMultiBandCompressorCompiledParameters* record) noexcept;
// [any thread] The record size the COMP image of `length` bytes asks for (stamped with `uuid`).
KivModuleResult kivMultiBandCompressorGetCompiledParametersSizeFromImage(const GUID& uuid, const std::uint8_t* image,
                                                                         std::uint64_t length,
                                                                         std::uint64_t* size) noexcept;
// [any thread] Reads the COMP image of `length` bytes stamped with `uuid` into a record of `size` bytes.
KivModuleResult kivMultiBandCompressorReadCompiledParametersImage(const GUID& uuid, const std::uint8_t* image,
                                                                  std::uint64_t length,
                                                                  KivMultiBandCompressorCompiledParameters* record,
                                                                  std::uint64_t size) noexcept;

// The configuration check, then the feature check.
KivModuleResult MbcCheckConfigurationAndFeature(const KivModuleConfig* config,
                                               const KivMultiBandCompressorFeatureConfig* feature) noexcept;

// Points the record's arrays at its own areas; false when they would not end at `size`.
bool MbcPointCompiledArrays(KivMultiBandCompressorCompiledParameters* compiled, std::uint32_t n, std::uint64_t size) noexcept;
