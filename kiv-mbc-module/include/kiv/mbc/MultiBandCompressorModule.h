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

KivModuleResult kivMultiBandCompressorCheckConfiguration(const KivModuleConfig* config) noexcept;
KivModuleResult kivMultiBandCompressorCheckFeatureConfiguration(const KivMultiBandCompressorFeatureConfig* feature) noexcept;
KivModuleResult kivMultiBandCompressorCheckParameters(const KivMultiBandCompressorFeatureConfig* feature,
                                                      const KivMultiBandCompressorParameters* params) noexcept;
KivModuleResult kivMultiBandCompressorCheckCompiledParametersConfiguration(
    const KivModuleConfig* config, const KivMultiBandCompressorFeatureConfig* feature,
    const KivMultiBandCompressorCompiledParameters* compiled) noexcept;
KivModuleResult kivMultiBandCompressorGetParametersSize(const KivMultiBandCompressorFeatureConfig* feature,
                                                        std::uint64_t* size) noexcept;
KivModuleResult kivMultiBandCompressorInitialiseParameters(const KivMultiBandCompressorFeatureConfig* feature,
                                                           KivMultiBandCompressorParameters* params) noexcept;
KivModuleResult kivMultiBandCompressorGetCompiledParametersSize(const KivModuleConfig* config,
                                                                const KivMultiBandCompressorFeatureConfig* feature,
                                                                std::uint64_t* size) noexcept;
KivModuleResult kivMultiBandCompressorGetInstanceSize(const KivModuleConfig* config,
                                                      const KivMultiBandCompressorFeatureConfig* feature,
                                                      std::uint64_t* size) noexcept;
// [main-thread] instance memory is the caller's, 32-byte aligned and zero.
KivModuleResult kivMultiBandCompressorInit(KivModuleInst* inst, const KivModuleConfig* config,
                                           const KivMultiBandCompressorFeatureConfig* feature,
                                           const KivMultiBandCompressorCompiledParameters* compiled,
                                           std::uint8_t enabled) noexcept;
// Between blocks; on failure the previous record stays in use.
KivModuleResult kivMultiBandCompressorSetCompiledParameters(KivModuleInst* inst,
                                                            const KivMultiBandCompressorCompiledParameters* compiled) noexcept;
// [audio-thread] one block in place.
KivModuleResult kivMultiBandCompressorProcess(KivModuleInst* inst, float** channels) noexcept;
KivModuleResult kivMultiBandCompressorReset(KivModuleInst* inst) noexcept;
KivModuleResult kivMultiBandCompressorGetCurrentLatency(KivModuleInst* inst, std::uint32_t* latency) noexcept;
KivModuleResult kivMultiBandCompressorGetEnabled(KivModuleInst* inst, std::uint8_t* enabled) noexcept;
KivModuleResult kivMultiBandCompressorSetEnabled(KivModuleInst* inst, std::uint8_t enabled) noexcept;
KivModuleResult kivMultiBandCompressorRelease(KivModuleInst* inst) noexcept;

// Compile step; any thread, no allocation.
KivModuleResult kivMultiBandCompressorCompileParameters(const KivModuleConfig* config,
                                                        const KivMultiBandCompressorFeatureConfig* feature,
                                                        const KivMultiBandCompressorParameters* params,
                                                        KivMultiBandCompressorCompiledParameters* compiled) noexcept;
KivModuleResult kivMultiBandCompressorGetCompileScratchSize(const KivModuleConfig* config,
                                                            const KivMultiBandCompressorFeatureConfig* feature,
                                                            std::uint64_t* size) noexcept;

// Images (any thread). `uuid` is the writing effect's; a reader refuses
// another effect's images. Readers take the image's real byte count `length`
// and read nothing beyond it.
KivModuleResult kivMultiBandCompressorGetFeatureConfigurationImageSize(const KivMultiBandCompressorFeatureConfig* feature,
                                                                       std::uint64_t* size) noexcept;
KivModuleResult kivMultiBandCompressorWriteFeatureConfigurationImage(const GUID& uuid, std::uint8_t* buffer,
                                                                     const KivMultiBandCompressorFeatureConfig* feature) noexcept;
KivModuleResult kivMultiBandCompressorGetFeatureConfigurationSizeFromImage(const GUID& uuid, const std::uint8_t* image,
                                                                           std::uint64_t length, std::uint64_t* size) noexcept;
KivModuleResult kivMultiBandCompressorReadFeatureConfigurationImage(const GUID& uuid, const std::uint8_t* image,
                                                                    std::uint64_t length,
                                                                    KivMultiBandCompressorFeatureConfig* feature) noexcept;
// Checked against the record's own band count.
KivModuleResult kivMultiBandCompressorGetParametersImageSize(const KivMultiBandCompressorParameters* params,
                                                             std::uint64_t* size) noexcept;
KivModuleResult kivMultiBandCompressorWriteParametersImage(const GUID& uuid, std::uint8_t* buffer,
                                                           const KivMultiBandCompressorParameters* params) noexcept;
KivModuleResult kivMultiBandCompressorGetParametersSizeFromImage(const GUID& uuid, const std::uint8_t* image,
                                                                 std::uint64_t length, std::uint64_t* size) noexcept;
// Refuses a compressor mode the module does not know (-1005000).
KivModuleResult kivMultiBandCompressorReadParametersImage(const GUID& uuid, const std::uint8_t* image, std::uint64_t length,
                                                          KivMultiBandCompressorParameters* params,
                                                          std::uint64_t size) noexcept;
KivModuleResult kivMultiBandCompressorGetCompiledParametersImageSize(
    const KivMultiBandCompressorCompiledParameters* compiled, std::uint64_t* size) noexcept;
KivModuleResult kivMultiBandCompressorWriteCompiledParametersImage(
    const GUID& uuid, std::uint8_t* buffer, const KivMultiBandCompressorCompiledParameters* compiled) noexcept;
KivModuleResult kivMultiBandCompressorGetCompiledParametersSizeFromImage(const GUID& uuid, const std::uint8_t* image,
                                                                         std::uint64_t length, std::uint64_t* size) noexcept;
KivModuleResult kivMultiBandCompressorReadCompiledParametersImage(const GUID& uuid, const std::uint8_t* image,
                                                                  std::uint64_t length,
                                                                  KivMultiBandCompressorCompiledParameters* compiled,
                                                                  std::uint64_t size) noexcept;

// The configuration check, then the feature check.
KivModuleResult MbcCheckConfigurationAndFeature(const KivModuleConfig* config,
                                               const KivMultiBandCompressorFeatureConfig* feature) noexcept;

// Points the record's arrays at its own areas; false when they would not end at `size`.
bool MbcPointCompiledArrays(KivMultiBandCompressorCompiledParameters* compiled, std::uint32_t n, std::uint64_t size) noexcept;
