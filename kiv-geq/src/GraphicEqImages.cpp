// FEAT, UNCO and COMP images of the graphic equalizer records. Any thread;
// touches only its arguments.
#include <cstring>

#include "kiv/dsp/KivModuleImages.h"
#include "kiv/geq/GraphicEqModule.h"

namespace {

constexpr std::uint64_t kFeaturePayload = 12;
constexpr std::uint64_t kFeatureImageSize = KivImageMinimumSize + kFeaturePayload;

std::uint64_t ParametersPayload(std::uint32_t n) { return 4 * std::uint64_t{n} + 28; }
std::uint64_t CompiledPayload(std::uint32_t n) { return 4 * std::uint64_t{n} + 56; }

KivModuleResult ReadHeader(const std::uint8_t* image, std::uint64_t length, const char (&tag)[4],
                           std::uint32_t version, KivModuleImagePayload* payload)
{
    return KivModuleReadImageHeader(image, length, KivGraphicEqualizerUuid, tag, version, payload);
}

const std::uint8_t* ReadFeature(const std::uint8_t* p, KivGraphicEqualizerFeatureConfig* feature)
{
    p = kivReadUInt32(p, &feature->numCentreFrequencies);
    p = kivReadFloat(p, &feature->minCentreFrequency);
    return kivReadFloat(p, &feature->maxCentreFrequency);
}

std::uint8_t* WriteFeature(std::uint8_t* p, const KivGraphicEqualizerFeatureConfig& feature)
{
    p = kivWriteUInt32(p, feature.numCentreFrequencies);
    p = kivWriteFloat(p, feature.minCentreFrequency);
    return kivWriteFloat(p, feature.maxCentreFrequency);
}

KivModuleResult ReadFeaturePayload(const std::uint8_t* image, std::uint64_t length, KivModuleImagePayload* payload)
{
    if (const KivModuleResult r =
            ReadHeader(image, length, KivImageTagFeature, KivGraphicEqualizerFeatureImageVersion, payload);
        r != KivResult::Success) {
        return r;
    }
    return payload->size == kFeaturePayload ? KivResult::Success : KivResult::ImageSizeDiffers;
}

// The UNCO payload, its stored feature and the record size for it; the
// payload must be exactly as long as that feature asks.
KivModuleResult ReadParametersPayload(const std::uint8_t* image, std::uint64_t length, KivModuleImagePayload* payload,
                                      std::uint64_t* recordSize)
{
    if (const KivModuleResult r =
            ReadHeader(image, length, KivImageTagParameters, KivGraphicEqualizerParametersImageVersion, payload);
        r != KivResult::Success) {
        return r;
    }
    if (payload->size < kFeaturePayload) return KivResult::ImageSizeDiffers;
    KivGraphicEqualizerFeatureConfig feature{};
    ReadFeature(payload->data, &feature);
    if (const KivModuleResult r = kivGraphicEqualizerGetParametersSize(&feature, recordSize); r != KivResult::Success) {
        return r;
    }
    return payload->size == ParametersPayload(feature.numCentreFrequencies) ? KivResult::Success
                                                                             : KivResult::ImageSizeDiffers;
}

KivModuleResult ReadCompiledPayload(const std::uint8_t* image, std::uint64_t length, KivModuleImagePayload* payload,
                                    std::uint64_t* recordSize)
{
    if (const KivModuleResult r =
            ReadHeader(image, length, KivImageTagCompiled, KivGraphicEqualizerCompiledImageVersion, payload);
        r != KivResult::Success) {
        return r;
    }
    if (const KivModuleResult r =
            kivGraphicEqualizerGetCompiledParametersSizeFromPayload(payload->data, payload->size, recordSize);
        r != KivResult::Success) {
        return r;
    }
    const std::uint64_t n = (*recordSize - sizeof(KivGraphicEqualizerCompiledParameters)) / 4;
    return payload->size == CompiledPayload(static_cast<std::uint32_t>(n)) ? KivResult::Success
                                                                            : KivResult::ImageSizeDiffers;
}

// The record's own consistency: its configuration and feature copy, then the record against them.
KivModuleResult CheckCompiledRecord(const KivGraphicEqualizerCompiledParameters* compiled)
{
    if (const KivModuleResult r = kivGraphicEqualizerCheckConfiguration(&compiled->config); r != KivResult::Success) {
        return r;
    }
    if (const KivModuleResult r = kivGraphicEqualizerCheckFeatureConfiguration(&compiled->feature);
        r != KivResult::Success) {
        return r;
    }
    return kivGraphicEqualizerCheckCompiledParametersConfiguration(&compiled->config, &compiled->feature, compiled);
}

}  // namespace

// FEAT -----------------------------------------------------------------------

KivModuleResult kivGraphicEqualizerGetFeatureConfigurationImageSize(const KivGraphicEqualizerFeatureConfig* feature,
                                                                    std::uint64_t* size) noexcept
{
    if (size == nullptr) return KivResult::NullArgument;
    if (const KivModuleResult r = kivGraphicEqualizerCheckFeatureConfiguration(feature); r != KivResult::Success) {
        return r;
    }
    *size = kFeatureImageSize;
    return KivResult::Success;
}

KivModuleResult kivGraphicEqualizerWriteFeatureConfigurationImage(std::uint8_t* buffer,
                                                                  const KivGraphicEqualizerFeatureConfig* feature) noexcept
{
    if (buffer == nullptr) return KivResult::NullArgument;
    std::uint64_t size = 0;
    if (const KivModuleResult r = kivGraphicEqualizerGetFeatureConfigurationImageSize(feature, &size);
        r != KivResult::Success) {
        return r;
    }
    std::uint8_t* p = KivModuleBeginImage(buffer, size, KivGraphicEqualizerUuid, KivImageTagFeature,
                                          KivGraphicEqualizerFeatureImageVersion);
    p = WriteFeature(p, *feature);
    return KivModuleFinishImage(buffer, p, size);
}

KivModuleResult kivGraphicEqualizerGetFeatureConfigurationSizeFromImage(const std::uint8_t* image, std::uint64_t length,
                                                                        std::uint64_t* size) noexcept
{
    if (image == nullptr || size == nullptr) return KivResult::NullArgument;
    KivModuleImagePayload payload;
    if (const KivModuleResult r = ReadFeaturePayload(image, length, &payload); r != KivResult::Success) return r;
    *size = sizeof(KivGraphicEqualizerFeatureConfig);
    return KivResult::Success;
}

KivModuleResult kivGraphicEqualizerReadFeatureConfigurationImage(const std::uint8_t* image, std::uint64_t length,
                                                                 KivGraphicEqualizerFeatureConfig* feature) noexcept
{
    if (image == nullptr || feature == nullptr) return KivResult::NullArgument;
    KivModuleImagePayload payload;
    if (const KivModuleResult r = ReadFeaturePayload(image, length, &payload); r != KivResult::Success) return r;
    ReadFeature(payload.data, feature);
    return KivResult::Success;
}

// UNCO -----------------------------------------------------------------------

KivModuleResult kivGraphicEqualizerGetParametersImageSize(const KivGraphicEqualizerParameters* params,
                                                          std::uint64_t* size) noexcept
{
    if (params == nullptr || size == nullptr) return KivResult::NullArgument;
    if (const KivModuleResult r = kivGraphicEqualizerCheckParameters(&params->feature, params);
        r != KivResult::Success) {
        return r;
    }
    *size = KivImageMinimumSize + ParametersPayload(params->feature.numCentreFrequencies);
    return KivResult::Success;
}

KivModuleResult kivGraphicEqualizerWriteParametersImage(std::uint8_t* buffer,
                                                        const KivGraphicEqualizerParameters* params) noexcept
{
    if (buffer == nullptr) return KivResult::NullArgument;
    std::uint64_t size = 0;
    if (const KivModuleResult r = kivGraphicEqualizerGetParametersImageSize(params, &size); r != KivResult::Success) {
        return r;
    }
    std::uint8_t* p = KivModuleBeginImage(buffer, size, KivGraphicEqualizerUuid, KivImageTagParameters,
                                          KivGraphicEqualizerParametersImageVersion);
    p = WriteFeature(p, params->feature);
    p = kivWriteFloat(p, params->inputGain);
    p = kivWriteFloat(p, params->crossFadeSmoothing);
    p = kivWriteFloatArray(p, params->bandGains, params->feature.numCentreFrequencies);
    p = kivWriteUInt32(p, params->enableHSF != 0 ? 1u : 0u);
    p = kivWriteUInt32(p, params->enableLSF != 0 ? 1u : 0u);
    return KivModuleFinishImage(buffer, p, size);
}

KivModuleResult kivGraphicEqualizerGetParametersSizeFromImage(const std::uint8_t* image, std::uint64_t length,
                                                              std::uint64_t* size) noexcept
{
    if (image == nullptr || size == nullptr) return KivResult::NullArgument;
    KivModuleImagePayload payload;
    return ReadParametersPayload(image, length, &payload, size);
}

KivModuleResult kivGraphicEqualizerReadParametersImage(const std::uint8_t* image, std::uint64_t length,
                                                       KivGraphicEqualizerParameters* params,
                                                       std::uint64_t size) noexcept
{
    if (image == nullptr || params == nullptr) return KivResult::NullArgument;
    KivModuleImagePayload payload;
    std::uint64_t needed = 0;
    if (const KivModuleResult r = ReadParametersPayload(image, length, &payload, &needed); r != KivResult::Success) {
        return r;
    }
    if (needed != size) return KivResult::ImageSizeDiffers;
    const std::uint8_t* p = ReadFeature(payload.data, &params->feature);
    p = kivReadFloat(p, &params->inputGain);
    p = kivReadFloat(p, &params->crossFadeSmoothing);
    params->bandGains = reinterpret_cast<float*>(params + 1);
    p = kivReadFloatArray(p, params->bandGains, params->feature.numCentreFrequencies);
    bool flag = false;
    p = kivReadBool(p, &flag);
    params->enableHSF = flag ? 1 : 0;
    kivReadBool(p, &flag);
    params->enableLSF = flag ? 1 : 0;
    return KivResult::Success;
}

// COMP -----------------------------------------------------------------------

KivModuleResult kivGraphicEqualizerGetCompiledParametersImageSize(const KivGraphicEqualizerCompiledParameters* compiled,
                                                                  std::uint64_t* size) noexcept
{
    if (compiled == nullptr || size == nullptr) return KivResult::NullArgument;
    if (const KivModuleResult r = CheckCompiledRecord(compiled); r != KivResult::Success) return r;
    *size = KivImageMinimumSize + CompiledPayload(compiled->feature.numCentreFrequencies);
    return KivResult::Success;
}

KivModuleResult kivGraphicEqualizerWriteCompiledParametersImage(
    std::uint8_t* buffer, const KivGraphicEqualizerCompiledParameters* compiled) noexcept
{
    if (buffer == nullptr) return KivResult::NullArgument;
    std::uint64_t size = 0;
    if (const KivModuleResult r = kivGraphicEqualizerGetCompiledParametersImageSize(compiled, &size);
        r != KivResult::Success) {
        return r;
    }
    std::uint8_t* p = KivModuleBeginImage(buffer, size, KivGraphicEqualizerUuid, KivImageTagCompiled,
                                          KivGraphicEqualizerCompiledImageVersion);
    p = kivWriteModuleConfig(p, &compiled->config);
    p = kivWriteUInt32(p, compiled->reserved);
    p = WriteFeature(p, compiled->feature);
    p = kivWriteFloat(p, compiled->crossFadeCoefficient);
    p = kivWriteFloat(p, compiled->inputGainLinear);
    p = kivWriteFloatArray(p, compiled->bandGains, compiled->feature.numCentreFrequencies);
    p = kivWriteUInt32(p, compiled->enableHSF);
    p = kivWriteUInt32(p, compiled->enableLSF);
    return KivModuleFinishImage(buffer, p, size);
}

KivModuleResult kivGraphicEqualizerGetCompiledParametersSizeFromImage(const std::uint8_t* image, std::uint64_t length,
                                                                      std::uint64_t* size) noexcept
{
    if (image == nullptr || size == nullptr) return KivResult::NullArgument;
    KivModuleImagePayload payload;
    return ReadCompiledPayload(image, length, &payload, size);
}

KivModuleResult kivGraphicEqualizerReadCompiledParametersImage(const std::uint8_t* image, std::uint64_t length,
                                                               KivGraphicEqualizerCompiledParameters* compiled,
                                                               std::uint64_t size) noexcept
{
    if (image == nullptr || compiled == nullptr) return KivResult::NullArgument;
    KivModuleImagePayload payload;
    std::uint64_t needed = 0;
    if (const KivModuleResult r = ReadCompiledPayload(image, length, &payload, &needed); r != KivResult::Success) {
        return r;
    }
    if (needed != size) return KivResult::ImageSizeDiffers;
    std::memset(compiled, 0, static_cast<std::size_t>(size));
    const std::uint8_t* p = kivReadModuleConfig(payload.data, &compiled->config);
    p = kivReadUInt32(p, &compiled->reserved);
    p = ReadFeature(p, &compiled->feature);
    p = kivReadFloat(p, &compiled->crossFadeCoefficient);
    p = kivReadFloat(p, &compiled->inputGainLinear);
    compiled->bandGains = reinterpret_cast<float*>(compiled + 1);
    p = kivReadFloatArray(p, compiled->bandGains, compiled->feature.numCentreFrequencies);
    p = kivReadUInt32(p, &compiled->enableHSF);
    kivReadUInt32(p, &compiled->enableLSF);
    return KivResult::Success;
}
