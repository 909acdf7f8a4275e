// FEAT, UNCO and COMP images of the graphic equalizer records. Any thread;
// touches only its arguments.
#include <cstring>

#include "kiv/dsp/KivImageRecord.h"
#include "kiv/geq/GraphicEqModule.h"

namespace {

constexpr auto kFeatureFields = [](auto& f, auto& r) {
    f.Word(r.numCentreFrequencies);
    f.Float(r.minCentreFrequency);
    f.Float(r.maxCentreFrequency);
};

constexpr KivImageLayout kFeature{KivGraphicEqualizerUuid, KivImageTagFeature, KivGraphicEqualizerFeatureImageVersion,
                                  kFeatureFields};

constexpr KivImageLayout kParameters{KivGraphicEqualizerUuid, KivImageTagParameters,
                                     KivGraphicEqualizerParametersImageVersion, [](auto& f, auto& r) {
                                         kFeatureFields(f, r.feature);
                                         f.Float(r.inputGain);
                                         f.Float(r.crossFadeSmoothing);
                                         f.Floats(r.bandGains, r.feature.numCentreFrequencies);
                                         f.Flag(r.enableHSF);
                                         f.Flag(r.enableLSF);
                                     }};

constexpr KivImageLayout kCompiled{KivGraphicEqualizerUuid, KivImageTagCompiled, KivGraphicEqualizerCompiledImageVersion,
                                   [](auto& f, auto& r) {
                                       f.Config(r.config);
                                       f.Word(r.reserved);
                                       kFeatureFields(f, r.feature);
                                       f.Float(r.crossFadeCoefficient);
                                       f.Float(r.inputGainLinear);
                                       f.Floats(r.bandGains, r.feature.numCentreFrequencies);
                                       f.Word(r.enableHSF);
                                       f.Word(r.enableLSF);
                                   }};

// The UNCO payload and the record size for the feature it stores; the
// payload must be exactly as long as that feature asks.
KivModuleResult ReadParametersPayload(const std::uint8_t* image, std::uint64_t length, KivModuleImagePayload* payload,
                                      std::uint64_t* recordSize)
{
    if (const KivModuleResult r = kParameters.Header(image, length, payload); r != KivResult::Success) return r;
    KivGraphicEqualizerParameters head{};
    if (payload->size < kFeature.PayloadSize(head.feature)) return KivResult::ImageSizeDiffers;
    kFeature.Read(payload->data, &head.feature);
    if (const KivModuleResult r = kivGraphicEqualizerGetParametersSize(&head.feature, recordSize);
        r != KivResult::Success) {
        return r;
    }
    return kParameters.PayloadFits(*payload, head);
}

// The COMP payload and the record size for its configuration and feature; the
// payload must hold as many band gains as that record.
KivModuleResult ReadCompiledPayload(const std::uint8_t* image, std::uint64_t length, KivModuleImagePayload* payload,
                                    std::uint64_t* recordSize)
{
    if (const KivModuleResult r = kCompiled.Header(image, length, payload); r != KivResult::Success) return r;
    if (const KivModuleResult r =
            kivGraphicEqualizerGetCompiledParametersSizeFromPayload(payload->data, payload->size, recordSize);
        r != KivResult::Success) {
        return r;
    }
    KivGraphicEqualizerCompiledParameters head{};
    head.feature.numCentreFrequencies =
        static_cast<std::uint32_t>((*recordSize - sizeof(KivGraphicEqualizerCompiledParameters)) / 4);
    return kCompiled.PayloadFits(*payload, head);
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
    *size = kFeature.ImageSize(*feature);
    return KivResult::Success;
}

KivModuleResult kivGraphicEqualizerWriteFeatureConfigurationImage(std::uint8_t* buffer,
                                                                  const KivGraphicEqualizerFeatureConfig* feature) noexcept
{
    if (buffer == nullptr) return KivResult::NullArgument;
    std::uint64_t size = 0;
    const KivModuleResult r = kivGraphicEqualizerGetFeatureConfigurationImageSize(feature, &size);
    return r != KivResult::Success ? r : kFeature.Write(buffer, size, *feature);
}

KivModuleResult kivGraphicEqualizerGetFeatureConfigurationSizeFromImage(const std::uint8_t* image, std::uint64_t length,
                                                                        std::uint64_t* size) noexcept
{
    if (image == nullptr || size == nullptr) return KivResult::NullArgument;
    KivModuleImagePayload payload;
    const KivModuleResult r = kFeature.Payload<KivGraphicEqualizerFeatureConfig>(image, length, &payload);
    if (r == KivResult::Success) *size = sizeof(KivGraphicEqualizerFeatureConfig);
    return r;
}

KivModuleResult kivGraphicEqualizerReadFeatureConfigurationImage(const std::uint8_t* image, std::uint64_t length,
                                                                 KivGraphicEqualizerFeatureConfig* feature) noexcept
{
    if (image == nullptr || feature == nullptr) return KivResult::NullArgument;
    KivModuleImagePayload payload;
    const KivModuleResult r = kFeature.Payload<KivGraphicEqualizerFeatureConfig>(image, length, &payload);
    if (r == KivResult::Success) kFeature.Read(payload.data, feature);
    return r;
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
    *size = kParameters.ImageSize(*params);
    return KivResult::Success;
}

KivModuleResult kivGraphicEqualizerWriteParametersImage(std::uint8_t* buffer,
                                                        const KivGraphicEqualizerParameters* params) noexcept
{
    if (buffer == nullptr) return KivResult::NullArgument;
    std::uint64_t size = 0;
    const KivModuleResult r = kivGraphicEqualizerGetParametersImageSize(params, &size);
    return r != KivResult::Success ? r : kParameters.Write(buffer, size, *params);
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
    params->bandGains = reinterpret_cast<float*>(params + 1);
    kParameters.Read(payload.data, params);
    return KivResult::Success;
}

// COMP -----------------------------------------------------------------------

KivModuleResult kivGraphicEqualizerGetCompiledParametersImageSize(const KivGraphicEqualizerCompiledParameters* compiled,
                                                                  std::uint64_t* size) noexcept
{
    if (compiled == nullptr || size == nullptr) return KivResult::NullArgument;
    if (const KivModuleResult r = CheckCompiledRecord(compiled); r != KivResult::Success) return r;
    *size = kCompiled.ImageSize(*compiled);
    return KivResult::Success;
}

KivModuleResult kivGraphicEqualizerWriteCompiledParametersImage(
    std::uint8_t* buffer, const KivGraphicEqualizerCompiledParameters* compiled) noexcept
{
    if (buffer == nullptr) return KivResult::NullArgument;
    std::uint64_t size = 0;
    const KivModuleResult r = kivGraphicEqualizerGetCompiledParametersImageSize(compiled, &size);
    return r != KivResult::Success ? r : kCompiled.Write(buffer, size, *compiled);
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
    compiled->bandGains = reinterpret_cast<float*>(compiled + 1);
    kCompiled.Read(payload.data, compiled);
    return KivResult::Success;
}
