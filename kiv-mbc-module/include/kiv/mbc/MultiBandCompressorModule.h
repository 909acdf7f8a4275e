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

KIV_MODULE_FEATURE_CHECK_VERBS(kivMultiBandCompressor, KivMultiBandCompressorFeatureConfig,
                               KivMultiBandCompressorParameters, KivMultiBandCompressorCompiledParameters);
KIV_MODULE_FEATURE_RECORD_VERBS(kivMultiBandCompressor, KivMultiBandCompressorFeatureConfig,
                                KivMultiBandCompressorParameters);

// Runtime: the flag is a byte and the channels are float**. Init
// [main-thread] takes caller instance memory, 32-byte aligned and zero;
// SetCompiledParameters runs between blocks and keeps the previous record on
// failure; Process [audio-thread] runs one block in place.
KivModuleResult kivMultiBandCompressorGetInstanceSize(const KivModuleConfig* config,
                                                      const KivMultiBandCompressorFeatureConfig* feature,
                                                      std::uint64_t* size) noexcept;
KivModuleResult kivMultiBandCompressorInit(KivModuleInst* inst, const KivModuleConfig* config,
                                           const KivMultiBandCompressorFeatureConfig* feature,
                                           const KivMultiBandCompressorCompiledParameters* compiled,
                                           std::uint8_t enabled) noexcept;
KIV_MODULE_LIVE_VERBS_OF(kivMultiBandCompressor, KivMultiBandCompressorCompiledParameters, float**, std::uint8_t,
                         GetCurrentLatency, SetEnabled);

// Compile step; any thread, no allocation.
KIV_MODULE_FEATURE_COMPILE_VERB(kivMultiBandCompressor, KivMultiBandCompressorFeatureConfig,
                                KivMultiBandCompressorParameters, KivMultiBandCompressorCompiledParameters);
KivModuleResult kivMultiBandCompressorGetCompileScratchSize(const KivModuleConfig* config,
                                                            const KivMultiBandCompressorFeatureConfig* feature,
                                                            std::uint64_t* size) noexcept;

// Images (any thread). `uuid` is the writing effect's; a reader refuses
// another effect's images. Readers take the image's real byte count `length`
// and read nothing beyond it. The UNCO size is checked against the record's
// own band count; the UNCO reader refuses a compressor mode the module does
// not know (-1005000).
KIV_MODULE_UUID_IMAGE_VERBS_UNSIZED(KivMultiBandCompressorFeatureConfig,
                                    kivMultiBandCompressorGetFeatureConfigurationImageSize,
                                    kivMultiBandCompressorWriteFeatureConfigurationImage,
                                    kivMultiBandCompressorGetFeatureConfigurationSizeFromImage,
                                    kivMultiBandCompressorReadFeatureConfigurationImage);
KIV_MODULE_UUID_IMAGE_VERBS(KivMultiBandCompressorParameters, kivMultiBandCompressorGetParametersImageSize,
                            kivMultiBandCompressorWriteParametersImage,
                            kivMultiBandCompressorGetParametersSizeFromImage,
                            kivMultiBandCompressorReadParametersImage);
KIV_MODULE_UUID_IMAGE_VERBS(KivMultiBandCompressorCompiledParameters,
                            kivMultiBandCompressorGetCompiledParametersImageSize,
                            kivMultiBandCompressorWriteCompiledParametersImage,
                            kivMultiBandCompressorGetCompiledParametersSizeFromImage,
                            kivMultiBandCompressorReadCompiledParametersImage);

// The configuration check, then the feature check.
KivModuleResult MbcCheckConfigurationAndFeature(const KivModuleConfig* config,
                                               const KivMultiBandCompressorFeatureConfig* feature) noexcept;

// Points the record's arrays at its own areas; false when they would not end at `size`.
bool MbcPointCompiledArrays(KivMultiBandCompressorCompiledParameters* compiled, std::uint32_t n, std::uint64_t size) noexcept;
