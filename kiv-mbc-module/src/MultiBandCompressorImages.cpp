// FEAT, UNCO and COMP images of the multi-band compressor records, stamped
// with the writing effect's uuid. Any thread; touches only its arguments.
#include <cstring>

#include "kiv/dsp/KivModuleImages.h"
#include "kiv/mbc/MultiBandCompressorModule.h"

namespace {

constexpr std::uint64_t kFramingSize = 40;  // header and payload CRC
constexpr std::uint64_t kFeaturePayload = 4;
constexpr std::uint64_t kParametersHead = 16;   // bandCount, mode, two gains
constexpr std::uint64_t kParametersTail = 4;    // crossFadeSmoothing
constexpr std::uint64_t kBandWords = 13;
constexpr std::uint64_t kCompiledHead = 24 + 24;  // configuration, reserved, bandCount, three gains, mode
constexpr std::uint64_t kCompiledBandCountAt = 28;
constexpr std::uint64_t kCoefficientWords = sizeof(KivCompressorBandCoefficients) / 4;

std::uint64_t ParametersPayload(std::uint64_t n) { return kParametersHead + 4 * kBandWords * n + kParametersTail; }
std::uint64_t CompiledPayload(std::uint32_t n)
{
    return kCompiledHead + 4ull * (n + 1) + MbcCrossoverCoefficientBytes(n) + 4 + 4ull * (n + 2) +
           4 * kCoefficientWords * n;
}

// 32-bit words copied as they are (float bit patterns included).
std::uint8_t* WriteWords(std::uint8_t* p, const void* words, std::size_t count)
{
    const auto* w = static_cast<const std::uint8_t*>(words);
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t v;
        std::memcpy(&v, w + 4 * i, 4);
        p = kivWriteUInt32(p, v);
    }
    return p;
}

KivModuleResult ReadPayload(const GUID& uuid, const std::uint8_t* image, std::uint64_t length, const char (&tag)[4],
                            std::uint32_t version, KivModuleImagePayload* payload)
{
    return KivModuleReadImageHeader(image, length, uuid, tag, version, payload);
}

}  // namespace

// FEAT -----------------------------------------------------------------------

KivModuleResult kivMultiBandCompressorGetFeatureConfigurationImageSize(const KivMultiBandCompressorFeatureConfig* feature,
                                                                       std::uint64_t* size) noexcept
{
    if (size == nullptr) return KivResult::NullArgument;
    const KivModuleResult check = kivMultiBandCompressorCheckFeatureConfiguration(feature);
    if (check != KivResult::Success) return check;
    *size = kFramingSize + kFeaturePayload;
    return KivResult::Success;
}

KivModuleResult kivMultiBandCompressorWriteFeatureConfigurationImage(const GUID& uuid, std::uint8_t* buffer,
                                                                     const KivMultiBandCompressorFeatureConfig* feature) noexcept
{
    if (buffer == nullptr) return KivResult::NullArgument;
    std::uint64_t size = 0;
    const KivModuleResult check = kivMultiBandCompressorGetFeatureConfigurationImageSize(feature, &size);
    if (check != KivResult::Success) return check;
    std::uint8_t* p = KivModuleBeginImage(buffer, size, uuid, KivImageTagFeature, KivMbcFeatureImageVersion);
    p = kivWriteUInt32(p, feature->numCompressorBands);
    return KivModuleFinishImage(buffer, p, size);
}

namespace {

KivModuleResult ReadFeaturePayload(const GUID& uuid, const std::uint8_t* image, std::uint64_t length,
                                   KivModuleImagePayload* payload)
{
    const KivModuleResult read = ReadPayload(uuid, image, length, KivImageTagFeature, KivMbcFeatureImageVersion, payload);
    if (read != KivResult::Success) return read;
    return payload->size == kFeaturePayload ? KivResult::Success : KivResult::ImageSizeDiffers;
}

}  // namespace

KivModuleResult kivMultiBandCompressorGetFeatureConfigurationSizeFromImage(const GUID& uuid, const std::uint8_t* image,
                                                                           std::uint64_t length, std::uint64_t* size) noexcept
{
    if (image == nullptr || size == nullptr) return KivResult::NullArgument;
    KivModuleImagePayload payload;
    const KivModuleResult read = ReadFeaturePayload(uuid, image, length, &payload);
    if (read != KivResult::Success) return read;
    *size = sizeof(KivMultiBandCompressorFeatureConfig);
    return KivResult::Success;
}

KivModuleResult kivMultiBandCompressorReadFeatureConfigurationImage(const GUID& uuid, const std::uint8_t* image,
                                                                    std::uint64_t length,
                                                                    KivMultiBandCompressorFeatureConfig* feature) noexcept
{
    if (image == nullptr || feature == nullptr) return KivResult::NullArgument;
    KivModuleImagePayload payload;
    const KivModuleResult read = ReadFeaturePayload(uuid, image, length, &payload);
    if (read != KivResult::Success) return read;
    kivReadUInt32(payload.data, &feature->numCompressorBands);
    return KivResult::Success;
}

// UNCO -----------------------------------------------------------------------

KivModuleResult kivMultiBandCompressorGetParametersImageSize(const KivMultiBandCompressorParameters* params,
                                                             std::uint64_t* size) noexcept
{
    if (params == nullptr || size == nullptr) return KivResult::NullArgument;
    const KivMultiBandCompressorFeatureConfig feature{params->bandCount};
    const KivModuleResult check = kivMultiBandCompressorCheckParameters(&feature, params);
    if (check != KivResult::Success) return check;
    *size = kFramingSize + ParametersPayload(params->bandCount);
    return KivResult::Success;
}

KivModuleResult kivMultiBandCompressorWriteParametersImage(const GUID& uuid, std::uint8_t* buffer,
                                                           const KivMultiBandCompressorParameters* params) noexcept
{
    if (buffer == nullptr) return KivResult::NullArgument;
    std::uint64_t size = 0;
    const KivModuleResult check = kivMultiBandCompressorGetParametersImageSize(params, &size);
    if (check != KivResult::Success) return check;
    std::uint8_t* p = KivModuleBeginImage(buffer, size, uuid, KivImageTagParameters, KivMbcParametersImageVersion);
    p = kivWriteUInt32(p, params->bandCount);
    p = kivWriteUInt32(p, params->compressorMode);
    p = kivWriteFloat(p, params->preGain);
    p = kivWriteFloat(p, params->postGain);
    for (std::uint32_t i = 0; i < params->bandCount; ++i) {
        const KivMultiBandCompressorBandParameters& b = params->bands[i];
        p = kivWriteUInt32(p, b.enable != 0 ? 1 : 0);
        p = kivWriteFloat(p, b.lowerCutoffFrequency);
        p = kivWriteFloat(p, b.upperCutoffFrequency);
        p = kivWriteFloat(p, b.threshold);
        p = kivWriteFloat(p, b.ratio);
        p = kivWriteUInt32(p, b.attack);
        p = kivWriteUInt32(p, b.release);
        p = kivWriteFloat(p, b.preGain);
        p = kivWriteFloat(p, b.postGain);
        p = kivWriteFloat(p, b.headroom);
        p = kivWriteFloat(p, b.maxAttenuation);
        p = kivWriteUInt32(p, b.centerProtectionEnable != 0 ? 1 : 0);
        p = kivWriteFloat(p, b.centerProtectionLevel);
    }
    p = kivWriteFloat(p, params->crossFadeSmoothing);
    return KivModuleFinishImage(buffer, p, size);
}

namespace {

// Validates an UNCO image and reads its band count (1 to 20); the payload
// must be exactly as long as that count needs.
KivModuleResult ReadParametersCount(const GUID& uuid, const std::uint8_t* image, std::uint64_t length,
                                    KivModuleImagePayload* payload, std::uint32_t* bandCount)
{
    const KivModuleResult read =
        ReadPayload(uuid, image, length, KivImageTagParameters, KivMbcParametersImageVersion, payload);
    if (read != KivResult::Success) return read;
    if (payload->size < kParametersHead) return KivResult::ImageSizeDiffers;
    kivReadUInt32(payload->data, bandCount);
    if (*bandCount < 1 || *bandCount > KivMbcMaxBands) return KivResult::ImageFieldOutOfRange;
    return payload->size == ParametersPayload(*bandCount) ? KivResult::Success : KivResult::ImageSizeDiffers;
}

}  // namespace

KivModuleResult kivMultiBandCompressorGetParametersSizeFromImage(const GUID& uuid, const std::uint8_t* image,
                                                                 std::uint64_t length, std::uint64_t* size) noexcept
{
    if (image == nullptr || size == nullptr) return KivResult::NullArgument;
    KivModuleImagePayload payload;
    std::uint32_t n = 0;
    const KivModuleResult read = ReadParametersCount(uuid, image, length, &payload, &n);
    if (read != KivResult::Success) return read;
    *size = sizeof(KivMultiBandCompressorParameters) + sizeof(KivMultiBandCompressorBandParameters) * n;
    return KivResult::Success;
}

KivModuleResult kivMultiBandCompressorReadParametersImage(const GUID& uuid, const std::uint8_t* image, std::uint64_t length,
                                                          KivMultiBandCompressorParameters* params,
                                                          std::uint64_t size) noexcept
{
    if (image == nullptr || params == nullptr) return KivResult::NullArgument;
    KivModuleImagePayload payload;
    std::uint32_t n = 0;
    const KivModuleResult read = ReadParametersCount(uuid, image, length, &payload, &n);
    if (read != KivResult::Success) return read;
    if (size != sizeof(KivMultiBandCompressorParameters) + sizeof(KivMultiBandCompressorBandParameters) * n)
        return KivResult::ImageSizeDiffers;
    std::uint32_t mode = 0;
    kivReadUInt32(payload.data + 4, &mode);
    // A mode no processor runs would read as success while changing nothing.
    if (mode > 1) return KivResult::ImageFieldOutOfRange;
    const std::uint8_t* p = payload.data;
    p = kivReadUInt32(p, &params->bandCount);
    p = kivReadUInt32(p, &params->compressorMode);
    p = kivReadFloat(p, &params->preGain);
    p = kivReadFloat(p, &params->postGain);
    params->bands = reinterpret_cast<KivMultiBandCompressorBandParameters*>(params + 1);
    bool flag = false;  // a flag word is on only when it is 1
    for (std::uint32_t i = 0; i < n; ++i) {
        KivMultiBandCompressorBandParameters& b = params->bands[i];
        p = kivReadBool(p, &flag);
        b.enable = flag ? 1 : 0;
        p = kivReadFloat(p, &b.lowerCutoffFrequency);
        p = kivReadFloat(p, &b.upperCutoffFrequency);
        p = kivReadFloat(p, &b.threshold);
        p = kivReadFloat(p, &b.ratio);
        p = kivReadUInt32(p, &b.attack);
        p = kivReadUInt32(p, &b.release);
        p = kivReadFloat(p, &b.preGain);
        p = kivReadFloat(p, &b.postGain);
        p = kivReadFloat(p, &b.headroom);
        p = kivReadFloat(p, &b.maxAttenuation);
        p = kivReadBool(p, &flag);
        b.centerProtectionEnable = flag ? 1 : 0;
        p = kivReadFloat(p, &b.centerProtectionLevel);
    }
    kivReadFloat(p, &params->crossFadeSmoothing);
    return KivResult::Success;
}

// COMP -----------------------------------------------------------------------

KivModuleResult kivMultiBandCompressorGetCompiledParametersImageSize(
    const KivMultiBandCompressorCompiledParameters* compiled, std::uint64_t* size) noexcept
{
    if (compiled == nullptr || size == nullptr) return KivResult::NullArgument;
    const KivMultiBandCompressorFeatureConfig feature{compiled->bandCount};
    KivModuleResult check = MbcCheckConfigurationAndFeature(&compiled->config, &feature);
    if (check == KivResult::Success)
        check = kivMultiBandCompressorCheckCompiledParametersConfiguration(&compiled->config, &feature, compiled);
    if (check != KivResult::Success) return check;
    *size = kFramingSize + CompiledPayload(compiled->bandCount);
    return KivResult::Success;
}

KivModuleResult kivMultiBandCompressorWriteCompiledParametersImage(
    const GUID& uuid, std::uint8_t* buffer, const KivMultiBandCompressorCompiledParameters* compiled) noexcept
{
    if (buffer == nullptr) return KivResult::NullArgument;
    std::uint64_t size = 0;
    const KivModuleResult check = kivMultiBandCompressorGetCompiledParametersImageSize(compiled, &size);
    if (check != KivResult::Success) return check;
    const std::uint32_t n = compiled->bandCount;
    std::uint8_t* p = KivModuleBeginImage(buffer, size, uuid, KivImageTagCompiled, KivMbcCompiledImageVersion);
    p = kivWriteModuleConfig(p, &compiled->config);
    p = kivWriteUInt32(p, compiled->reserved);
    p = kivWriteUInt32(p, n);
    p = kivWriteFloat(p, compiled->crossFadeCoefficient);
    p = kivWriteFloat(p, compiled->preGainLinear);
    p = kivWriteFloat(p, compiled->postGainLinear);
    p = kivWriteUInt32(p, compiled->compressorMode);
    p = kivWriteFloatArray(p, compiled->crossoverFrequencies, n + 1);
    p = WriteWords(p, compiled->sections, MbcCrossoverCoefficientBytes(n) / 4);
    p = kivWriteUInt32(p, compiled->outputCount);
    p = WriteWords(p, compiled->outputFlags, n + 2);
    p = WriteWords(p, compiled->bands, kCoefficientWords * n);
    return KivModuleFinishImage(buffer, p, size);
}

KivModuleResult kivMultiBandCompressorGetCompiledParametersSizeFromImage(const GUID& uuid, const std::uint8_t* image,
                                                                         std::uint64_t length, std::uint64_t* size) noexcept
{
    if (image == nullptr || size == nullptr) return KivResult::NullArgument;
    KivModuleImagePayload payload;
    const KivModuleResult read = ReadPayload(uuid, image, length, KivImageTagCompiled, KivMbcCompiledImageVersion, &payload);
    if (read != KivResult::Success) return read;
    if (payload.size < kCompiledHead) return KivResult::ImageSizeDiffers;
    KivModuleConfig config{};
    KivMultiBandCompressorFeatureConfig feature{};
    kivReadModuleConfig(payload.data, &config);
    kivReadUInt32(payload.data + kCompiledBandCountAt, &feature.numCompressorBands);
    const KivModuleResult sized = kivMultiBandCompressorGetCompiledParametersSize(&config, &feature, size);
    if (sized != KivResult::Success) return sized;
    return payload.size == CompiledPayload(feature.numCompressorBands) ? KivResult::Success : KivResult::ImageSizeDiffers;
}

KivModuleResult kivMultiBandCompressorReadCompiledParametersImage(const GUID& uuid, const std::uint8_t* image,
                                                                  std::uint64_t length,
                                                                  KivMultiBandCompressorCompiledParameters* compiled,
                                                                  std::uint64_t size) noexcept
{
    if (image == nullptr || compiled == nullptr) return KivResult::NullArgument;
    std::uint64_t needed = 0;
    const KivModuleResult sized = kivMultiBandCompressorGetCompiledParametersSizeFromImage(uuid, image, length, &needed);
    if (sized != KivResult::Success) return sized;
    if (needed != size) return KivResult::ImageSizeDiffers;
    std::memset(static_cast<void*>(compiled), 0, size);
    const std::uint8_t* p = image + kivImageGetHeaderSize();
    p = kivReadModuleConfig(p, &compiled->config);
    p = kivReadUInt32(p, &compiled->reserved);
    p = kivReadUInt32(p, &compiled->bandCount);
    const std::uint32_t n = compiled->bandCount;
    if (!MbcPointCompiledArrays(compiled, n, size)) return KivResult::LayoutMismatch;
    p = kivReadFloat(p, &compiled->crossFadeCoefficient);
    p = kivReadFloat(p, &compiled->preGainLinear);
    p = kivReadFloat(p, &compiled->postGainLinear);
    p = kivReadUInt32(p, &compiled->compressorMode);
    p = kivReadFloatArray(p, compiled->crossoverFrequencies, n + 1);
    p = kivReadWordArray(p, compiled->sections, MbcCrossoverCoefficientBytes(n) / 4);
    p = kivReadUInt32(p, &compiled->outputCount);
    p = kivReadWordArray(p, compiled->outputFlags, n + 2);
    kivReadWordArray(p, compiled->bands, kCoefficientWords * n);
    return KivResult::Success;
}
