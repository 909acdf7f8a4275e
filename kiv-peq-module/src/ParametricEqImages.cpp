// FEAT, UNCO and COMP images of the parametric equalizer records. Any thread;
// touches only its arguments.
#include <cstring>

#include "kiv/dsp/KivModuleImages.h"
#include "kiv/peq/ParametricEqModule.h"

namespace {

constexpr const char (&kTagFeature)[4] = KivImageTagFeature;
constexpr const char (&kTagParameters)[4] = KivImageTagParameters;
constexpr const char (&kTagCompiled)[4] = KivImageTagCompiled;
constexpr std::uint64_t kFramingSize = 40;  // header and payload CRC
constexpr std::uint64_t kCompiledFilterWords = 11;

// Payload sizes: the fixed fields, then one block per filter.
constexpr std::uint64_t kFeaturePayload = 8;
constexpr std::uint64_t kParametersHead = 12;
constexpr std::uint64_t kCompiledHead = 24 + 16;  // configuration section, reserved, counts, coefficient
constexpr std::uint64_t kCompiledCountsEnd = 24 + 12;  // what the size query reads: up to smoothingNumSamples
constexpr std::uint64_t kCompiledNumFiltersAt = 28;

std::uint64_t ParametersPayload(std::uint64_t numFilters) { return kParametersHead + 28 * numFilters; }
std::uint64_t CompiledPayload(std::uint64_t numFilters) { return kCompiledHead + 4 * kCompiledFilterWords * numFilters; }
std::uint64_t FeatureImageSize() { return kFramingSize + kFeaturePayload; }
std::uint64_t ParametersImageSize(std::uint32_t numFilters) { return kFramingSize + ParametersPayload(numFilters); }
std::uint64_t CompiledImageSize(std::uint32_t numFilters) { return kFramingSize + CompiledPayload(numFilters); }

KivModuleResult ReadHeader(const std::uint8_t* image, std::uint64_t length, const char (&tag)[4],
                           KivModuleImagePayload* payload)
{
    return KivModuleReadImageHeader(image, length, KivParametricEqualizerUuid, tag, KivParametricEqualizerImageVersion,
                                    payload);
}

std::uint8_t* BeginImage(std::uint8_t* buffer, std::uint64_t size, const char (&tag)[4])
{
    return KivModuleBeginImage(buffer, size, KivParametricEqualizerUuid, tag, KivParametricEqualizerImageVersion);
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
    *size = FeatureImageSize();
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
    if (check != KivResult::Success) {
        return check;
    }
    std::uint8_t* p = BeginImage(buffer, size, kTagFeature);
    p = kivWriteUInt32(p, feature->numFilters);
    p = kivWriteUInt32(p, feature->smoothingNumSamples);
    return KivModuleFinishImage(buffer, p, size);
}

namespace {

KivModuleResult ReadFeaturePayload(const std::uint8_t* image, std::uint64_t length, KivModuleImagePayload* payload)
{
    const KivModuleResult read = ReadHeader(image, length, kTagFeature, payload);
    if (read != KivResult::Success) {
        return read;
    }
    return payload->size == kFeaturePayload ? KivResult::Success : KivResult::ImageSizeDiffers;
}

}  // namespace

KivModuleResult kivParametricEqualizerGetFeatureConfigurationSizeFromImage(const std::uint8_t* image, std::uint64_t length,
                                                                           std::uint64_t* size) noexcept
{
    if (image == nullptr || size == nullptr) {
        return KivResult::NullArgument;
    }
    KivModuleImagePayload payload;
    const KivModuleResult read = ReadFeaturePayload(image, length, &payload);
    if (read != KivResult::Success) {
        return read;
    }
    *size = sizeof(KivParametricEqualizerFeatureConfig);
    return KivResult::Success;
}

KivModuleResult kivParametricEqualizerReadFeatureConfigurationImage(const std::uint8_t* image, std::uint64_t length,
                                                                    KivParametricEqualizerFeatureConfig* feature) noexcept
{
    if (image == nullptr || feature == nullptr) {
        return KivResult::NullArgument;
    }
    KivModuleImagePayload payload;
    const KivModuleResult read = ReadFeaturePayload(image, length, &payload);
    if (read != KivResult::Success) {
        return read;
    }
    const std::uint8_t* p = kivReadUInt32(payload.data, &feature->numFilters);
    kivReadUInt32(p, &feature->smoothingNumSamples);
    return KivResult::Success;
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
    *size = ParametersImageSize(params->numFilters);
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
    if (check != KivResult::Success) {
        return check;
    }
    std::uint8_t* p = BeginImage(buffer, size, kTagParameters);
    p = kivWriteUInt32(p, params->numFilters);
    p = kivWriteUInt32(p, params->smoothingNumSamples);
    p = kivWriteFloat(p, params->crossFadeSmoothing);
    for (std::uint32_t i = 0; i < params->numFilters; ++i) {
        const KivParametricEqualizerFilter& f = params->filters[i];
        p = kivWriteUInt32(p, f.topology);
        p = kivWriteUInt32(p, f.type);
        p = kivWriteUInt32(p, f.order);
        p = kivWriteFloat(p, f.frequencyHz);
        p = kivWriteFloat(p, f.qFactor);
        p = kivWriteFloat(p, f.gainDb);
        p = kivWriteUInt32(p, f.channelIndex);
    }
    return KivModuleFinishImage(buffer, p, size);
}

namespace {

// Validates an UNCO image and reads its filter count; the payload must be as
// long as that count needs.
KivModuleResult ReadParametersCount(const std::uint8_t* image, std::uint64_t length, KivModuleImagePayload* payload,
                                    std::uint32_t* numFilters)
{
    const KivModuleResult read = ReadHeader(image, length, kTagParameters, payload);
    if (read != KivResult::Success) {
        return read;
    }
    if (payload->size < kParametersHead) {
        return KivResult::ImageSizeDiffers;
    }
    kivReadUInt32(payload->data, numFilters);
    if (*numFilters > KivParametricEqualizerMaxFilters || payload->size != ParametersPayload(*numFilters)) {
        return KivResult::ImageSizeDiffers;
    }
    return KivResult::Success;
}

}  // namespace

KivModuleResult kivParametricEqualizerGetParametersSizeFromImage(const std::uint8_t* image, std::uint64_t length,
                                                                 std::uint64_t* size) noexcept
{
    if (image == nullptr || size == nullptr) {
        return KivResult::NullArgument;
    }
    KivModuleImagePayload payload;
    std::uint32_t numFilters = 0;
    const KivModuleResult read = ReadParametersCount(image, length, &payload, &numFilters);
    if (read != KivResult::Success) {
        return read;
    }
    *size = sizeof(KivParametricEqualizerParameters) + sizeof(KivParametricEqualizerFilter) * numFilters;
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
    const std::uint8_t* p = image + kivImageGetHeaderSize();
    p = kivReadUInt32(p, &params->numFilters);
    p = kivReadUInt32(p, &params->smoothingNumSamples);
    p = kivReadFloat(p, &params->crossFadeSmoothing);
    params->filters = reinterpret_cast<KivParametricEqualizerFilter*>(params + 1);
    for (std::uint32_t i = 0; i < params->numFilters; ++i) {
        KivParametricEqualizerFilter& f = params->filters[i];
        p = kivReadUInt32(p, &f.topology);
        p = kivReadUInt32(p, &f.type);
        p = kivReadUInt32(p, &f.order);
        p = kivReadFloat(p, &f.frequencyHz);
        p = kivReadFloat(p, &f.qFactor);
        p = kivReadFloat(p, &f.gainDb);
        p = kivReadUInt32(p, &f.channelIndex);
    }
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
    *size = CompiledImageSize(compiled->numFilters);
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
    if (check != KivResult::Success) {
        return check;
    }
    std::uint8_t* p = BeginImage(buffer, size, kTagCompiled);
    p = kivWriteModuleConfig(p, &compiled->config);
    p = kivWriteUInt32(p, compiled->reserved);
    p = kivWriteUInt32(p, compiled->numFilters);
    p = kivWriteUInt32(p, compiled->smoothingNumSamples);
    p = kivWriteFloat(p, compiled->crossFadeCoefficient);
    for (std::uint32_t i = 0; i < compiled->numFilters; ++i) {
        const KivParametricEqualizerCompiledFilter& f = compiled->filters[i];
        p = kivWriteFloatArray(p, reinterpret_cast<const float*>(f.sections), 10);
        p = kivWriteUInt32(p, f.channelIndex);
    }
    return KivModuleFinishImage(buffer, p, size);
}

KivModuleResult kivParametricEqualizerGetCompiledParametersSizeFromImage(const std::uint8_t* image, std::uint64_t length,
                                                                         std::uint64_t* size) noexcept
{
    if (image == nullptr || size == nullptr) {
        return KivResult::NullArgument;
    }
    KivModuleImagePayload payload;
    const KivModuleResult read = ReadHeader(image, length, kTagCompiled, &payload);
    if (read != KivResult::Success) {
        return read;
    }
    if (payload.size < kCompiledHead) {
        return KivResult::ImageSizeDiffers;
    }
    const KivModuleResult sized =
        kivParametricEqualizerGetCompiledParametersSizeFromPayload(payload.data, payload.size, size);
    if (sized != KivResult::Success) {
        return sized;
    }
    std::uint32_t numFilters = 0;
    kivReadUInt32(payload.data + kCompiledNumFiltersAt, &numFilters);
    return payload.size == CompiledPayload(numFilters) ? KivResult::Success : KivResult::ImageSizeDiffers;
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
    const std::uint8_t* p = image + kivImageGetHeaderSize();
    p = kivReadModuleConfig(p, &compiled->config);
    p = kivReadUInt32(p, &compiled->reserved);
    p = kivReadUInt32(p, &compiled->numFilters);
    p = kivReadUInt32(p, &compiled->smoothingNumSamples);
    p = kivReadFloat(p, &compiled->crossFadeCoefficient);
    compiled->filters = reinterpret_cast<KivParametricEqualizerCompiledFilter*>(compiled + 1);
    for (std::uint32_t i = 0; i < compiled->numFilters; ++i) {
        KivParametricEqualizerCompiledFilter& f = compiled->filters[i];
        p = kivReadFloatArray(p, reinterpret_cast<float*>(f.sections), 10);
        p = kivReadUInt32(p, &f.channelIndex);
    }
    return KivResult::Success;
}
