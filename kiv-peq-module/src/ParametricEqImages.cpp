// FEAT, UNCO and COMP images of the parametric equalizer records. Any thread;
// touches only its arguments.
#include <cstring>

#include "kiv/dsp/KivImageRecord.h"
#include "kiv/peq/ParametricEqModule.h"

namespace {

constexpr KivImageLayout kFeature{KivParametricEqualizerUuid, KivImageTagFeature, KivParametricEqualizerImageVersion,
                                  [](auto& f, auto& r) {
                                      f.Word(r.numFilters);
                                      f.Word(r.smoothingNumSamples);
                                  }};

constexpr KivImageLayout kParameters{
    KivParametricEqualizerUuid, KivImageTagParameters, KivParametricEqualizerImageVersion, [](auto& f, auto& r) {
        f.Word(r.numFilters);
        f.Word(r.smoothingNumSamples);
        f.Float(r.crossFadeSmoothing);
        f.Each(r.filters, r.numFilters, [](auto& g, auto& filter) {
            for (auto* v : {&filter.topology, &filter.type, &filter.order}) g.Word(*v);
            for (auto* v : {&filter.frequencyHz, &filter.qFactor, &filter.gainDb}) g.Float(*v);
            g.Word(filter.channelIndex);
        });
    }};

constexpr KivImageLayout kCompiled{
    KivParametricEqualizerUuid, KivImageTagCompiled, KivParametricEqualizerImageVersion, [](auto& f, auto& r) {
        f.Config(r.config);
        f.Word(r.reserved);
        f.Word(r.numFilters);
        f.Word(r.smoothingNumSamples);
        f.Float(r.crossFadeCoefficient);
        f.Each(r.filters, r.numFilters, [](auto& g, auto& filter) {
            for (auto& section : filter.sections) g.Section(section);
            g.Word(filter.channelIndex);
        });
    }};

constexpr std::uint64_t kCompiledCountsEnd = 24 + 12;  // what the size query reads: up to smoothingNumSamples

// Validates an UNCO image and reads its head; the payload must be as long as
// its filter count needs.
KivModuleResult ReadParametersHead(const std::uint8_t* image, std::uint64_t length, KivModuleImagePayload* payload,
                                   KivParametricEqualizerParameters* head)
{
    if (const KivModuleResult r = kParameters.Head(image, length, payload, head); r != KivResult::Success) return r;
    if (head->numFilters > KivParametricEqualizerMaxFilters) return KivResult::ImageSizeDiffers;
    return kParameters.PayloadFits(*payload, *head);
}

}  // namespace

// FEAT -----------------------------------------------------------------------

KivModuleResult kivParametricEqualizerGetFeatureConfigurationImageSize(const KivParametricEqualizerFeatureConfig* feature,
                                                                       std::uint64_t* size) noexcept
{
    if (size == nullptr) {
        return KivResult::NullArgument;
    }
    const KivModuleResult check = kivParametricEqualizerCheckFeatureConfiguration(feature);
    if (check != KivResult::Success) {
        return check;
    }
    *size = kFeature.ImageSize(*feature);
    return KivResult::Success;
}

KivModuleResult kivParametricEqualizerWriteFeatureConfigurationImage(std::uint8_t* buffer,
                                                                     const KivParametricEqualizerFeatureConfig* feature) noexcept
{
    if (buffer == nullptr) {
        return KivResult::NullArgument;
    }
    std::uint64_t size = 0;
    const KivModuleResult check = kivParametricEqualizerGetFeatureConfigurationImageSize(feature, &size);
    return check != KivResult::Success ? check : kFeature.Write(buffer, size, *feature);
}

KivModuleResult kivParametricEqualizerGetFeatureConfigurationSizeFromImage(const std::uint8_t* image, std::uint64_t length,
                                                                           std::uint64_t* size) noexcept
{
    if (image == nullptr || size == nullptr) {
        return KivResult::NullArgument;
    }
    KivModuleImagePayload payload;
    const KivModuleResult read = kFeature.Payload<KivParametricEqualizerFeatureConfig>(image, length, &payload);
    if (read == KivResult::Success) {
        *size = sizeof(KivParametricEqualizerFeatureConfig);
    }
    return read;
}

KivModuleResult kivParametricEqualizerReadFeatureConfigurationImage(const std::uint8_t* image, std::uint64_t length,
                                                                    KivParametricEqualizerFeatureConfig* feature) noexcept
{
    if (image == nullptr || feature == nullptr) {
        return KivResult::NullArgument;
    }
    KivModuleImagePayload payload;
    const KivModuleResult read = kFeature.Payload<KivParametricEqualizerFeatureConfig>(image, length, &payload);
    if (read == KivResult::Success) {
        kFeature.Read(payload.data, feature);
    }
    return read;
}

// UNCO -----------------------------------------------------------------------

KivModuleResult kivParametricEqualizerGetParametersImageSize(const KivParametricEqualizerParameters* params,
                                                             std::uint64_t* size) noexcept
{
    if (params == nullptr || size == nullptr) {
        return KivResult::NullArgument;
    }
    const KivParametricEqualizerFeatureConfig feature{params->numFilters, params->smoothingNumSamples};
    const KivModuleResult check = kivParametricEqualizerCheckParameters(&feature, params);
    if (check != KivResult::Success) {
        return check;
    }
    *size = kParameters.ImageSize(*params);
    return KivResult::Success;
}

KivModuleResult kivParametricEqualizerWriteParametersImage(std::uint8_t* buffer,
                                                           const KivParametricEqualizerParameters* params) noexcept
{
    if (buffer == nullptr) {
        return KivResult::NullArgument;
    }
    std::uint64_t size = 0;
    const KivModuleResult check = kivParametricEqualizerGetParametersImageSize(params, &size);
    return check != KivResult::Success ? check : kParameters.Write(buffer, size, *params);
}

KivModuleResult kivParametricEqualizerGetParametersSizeFromImage(const std::uint8_t* image, std::uint64_t length,
                                                                 std::uint64_t* size) noexcept
{
    if (image == nullptr || size == nullptr) {
        return KivResult::NullArgument;
    }
    KivModuleImagePayload payload;
    KivParametricEqualizerParameters head{};
    const KivModuleResult read = ReadParametersHead(image, length, &payload, &head);
    if (read != KivResult::Success) {
        return read;
    }
    *size = sizeof(KivParametricEqualizerParameters) + sizeof(KivParametricEqualizerFilter) * head.numFilters;
    return KivResult::Success;
}

KivModuleResult kivParametricEqualizerReadParametersImage(const std::uint8_t* image, std::uint64_t length,
                                                          KivParametricEqualizerParameters* params,
                                                          std::uint64_t size) noexcept
{
    if (image == nullptr || params == nullptr) {
        return KivResult::NullArgument;
    }
    std::uint64_t needed = 0;
    const KivModuleResult sized = kivParametricEqualizerGetParametersSizeFromImage(image, length, &needed);
    if (sized != KivResult::Success) {
        return sized;
    }
    if (needed != size) {
        return KivResult::ImageSizeDiffers;
    }
    params->filters = reinterpret_cast<KivParametricEqualizerFilter*>(params + 1);
    kParameters.Read(image + kivImageGetHeaderSize(), params);
    return KivResult::Success;
}

// COMP -----------------------------------------------------------------------

KivModuleResult kivParametricEqualizerGetCompiledParametersSizeFromPayload(const std::uint8_t* payload,
                                                                           std::uint64_t length,
                                                                           std::uint64_t* size) noexcept
{
    if (payload == nullptr || size == nullptr) {
        return KivResult::NullArgument;
    }
    if (length < kCompiledCountsEnd) {
        return KivResult::ImageSizeDiffers;
    }
    KivModuleConfig config{};
    KivParametricEqualizerFeatureConfig feature{};
    const std::uint8_t* p = kivReadModuleConfig(payload, &config);
    p = kivReadUInt32(p, nullptr);  // reserved
    p = kivReadUInt32(p, &feature.numFilters);
    kivReadUInt32(p, &feature.smoothingNumSamples);
    return kivParametricEqualizerGetCompiledParametersSize(&config, &feature, size);
}


KivModuleResult kivParametricEqualizerGetCompiledParametersImageSize(
    const KivParametricEqualizerCompiledParameters* compiled, std::uint64_t* size) noexcept
{
    if (compiled == nullptr || size == nullptr) {
        return KivResult::NullArgument;
    }
    const KivParametricEqualizerFeatureConfig feature{compiled->numFilters, compiled->smoothingNumSamples};
    const KivModuleResult check =
        kivParametricEqualizerCheckCompiledParametersConfiguration(&compiled->config, &feature, compiled);
    if (check != KivResult::Success) {
        return check;
    }
    *size = kCompiled.ImageSize(*compiled);
    return KivResult::Success;
}

KivModuleResult kivParametricEqualizerWriteCompiledParametersImage(
    std::uint8_t* buffer, const KivParametricEqualizerCompiledParameters* compiled) noexcept
{
    if (buffer == nullptr) {
        return KivResult::NullArgument;
    }
    std::uint64_t size = 0;
    const KivModuleResult check = kivParametricEqualizerGetCompiledParametersImageSize(compiled, &size);
    return check != KivResult::Success ? check : kCompiled.Write(buffer, size, *compiled);
}

KivModuleResult kivParametricEqualizerGetCompiledParametersSizeFromImage(const std::uint8_t* image, std::uint64_t length,
                                                                         std::uint64_t* size) noexcept
{
    if (image == nullptr || size == nullptr) {
        return KivResult::NullArgument;
    }
    KivModuleImagePayload payload;
    KivParametricEqualizerCompiledParameters head{};
    const KivModuleResult read = kCompiled.Head(image, length, &payload, &head);
    if (read != KivResult::Success) {
        return read;
    }
    const KivModuleResult sized =
        kivParametricEqualizerGetCompiledParametersSizeFromPayload(payload.data, payload.size, size);
    return sized != KivResult::Success ? sized : kCompiled.PayloadFits(payload, head);
}

KivModuleResult kivParametricEqualizerReadCompiledParametersImage(const std::uint8_t* image, std::uint64_t length,
                                                                  KivParametricEqualizerCompiledParameters* compiled,
                                                                  std::uint64_t size) noexcept
{
    if (image == nullptr || compiled == nullptr) {
        return KivResult::NullArgument;
    }
    std::uint64_t needed = 0;
    const KivModuleResult sized = kivParametricEqualizerGetCompiledParametersSizeFromImage(image, length, &needed);
    if (sized != KivResult::Success) {
        return sized;
    }
    if (needed != size) {
        return KivResult::ImageSizeDiffers;
    }
    std::memset(static_cast<void*>(compiled), 0, size);
    compiled->filters = reinterpret_cast<KivParametricEqualizerCompiledFilter*>(compiled + 1);
    kCompiled.Read(image + kivImageGetHeaderSize(), compiled);
    return KivResult::Success;
}
