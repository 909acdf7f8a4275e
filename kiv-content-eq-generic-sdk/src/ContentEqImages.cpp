// FEAT, UNCO and COMP images of the content equalizer. The COMP image embeds
// a complete parametric COMP image of the inner record. Any thread.
#include <cstring>

#include "kiv/content-eq/ContentEqModule.h"
#include "kiv/dsp/KivModuleImages.h"

namespace {

constexpr std::uint64_t kFramingSize = KivImageMinimumSize;  // header and payload CRC
constexpr std::uint64_t kFeaturePayload = 4;
constexpr std::uint64_t kFeatureImageSize = kFramingSize + kFeaturePayload;
constexpr std::uint64_t kParametersHead = 8;            // the two count words
constexpr std::uint64_t kOuterCompiledFields = 24 + 8;  // configuration section, reserved, maxNumTuningFilters
constexpr std::uint32_t kCompiledFilterWords = 11;
// The embedded payload: configuration section, reserved, numFilters,
// smoothingNumSamples, crossFadeCoefficient, numFilters again, the filters.
constexpr std::uint64_t kEmbeddedHead = 24 + 20;
constexpr std::uint64_t kEmbeddedNumFiltersAt = 28;
constexpr std::uint64_t kEmbeddedNumFiltersAgainAt = 40;

std::uint64_t ParametersPayload(std::uint64_t count) { return kParametersHead + 24 * count + 4; }
std::uint64_t ParametersImageSize(std::uint32_t count) { return kFramingSize + ParametersPayload(count); }
std::uint64_t EmbeddedPayload(std::uint64_t numFilters) { return kEmbeddedHead + 4 * kCompiledFilterWords * numFilters; }
std::uint64_t EmbeddedImageSize(std::uint32_t numFilters) { return kFramingSize + EmbeddedPayload(numFilters); }

// Validates the embedded parametric image, which must fill exactly the
// `length` bytes left in the outer payload, and returns its record size and
// filter count.
KivModuleResult ReadEmbeddedSize(const std::uint8_t* embedded, std::uint64_t length, std::uint64_t* size,
                                 std::uint32_t* numFilters)
{
    KivModuleImagePayload payload;
    if (KivModuleReadImageHeader(embedded, length, KivParametricEqualizerUuid, KivImageTagCompiled,
                                 KivParametricEqualizerImageVersion, &payload) != KivResult::Success) {
        return KivResult::InnerFailure;
    }
    if (payload.size + kFramingSize != length || payload.size < kEmbeddedHead) {
        return KivResult::ImageSizeDiffers;
    }
    std::uint32_t again = 0;
    kivReadUInt32(payload.data + kEmbeddedNumFiltersAt, numFilters);
    kivReadUInt32(payload.data + kEmbeddedNumFiltersAgainAt, &again);
    if (again != *numFilters || payload.size != EmbeddedPayload(*numFilters)) {
        return KivResult::ImageSizeDiffers;
    }
    return kivParametricEqualizerGetCompiledParametersSizeFromPayload(payload.data, payload.size, size);
}

}  // namespace

// FEAT -----------------------------------------------------------------------

KivModuleResult kivContentEqGetFeatureConfigurationImageSize(const KivContentEqFeatureConfig* feature,
                                                             std::uint64_t* size) noexcept
{
    if (size == nullptr) {
        return KivResult::NullArgument;
    }
    const KivModuleResult check = kivContentEqCheckFeatureConfiguration(feature);
    if (check != KivResult::Success) {
        return check;
    }
    *size = kFeatureImageSize;
    return KivResult::Success;
}

KivModuleResult kivContentEqWriteFeatureConfigurationImage(std::uint8_t* buffer,
                                                           const KivContentEqFeatureConfig* feature) noexcept
{
    if (buffer == nullptr) {
        return KivResult::NullArgument;
    }
    std::uint64_t size = 0;
    const KivModuleResult check = kivContentEqGetFeatureConfigurationImageSize(feature, &size);
    if (check != KivResult::Success) {
        return check;
    }
    std::uint8_t* p = KivModuleBeginImage(buffer, size, KivContentEqUuid, KivImageTagFeature, KivContentEqFeatureImageVersion);
    p = kivWriteUInt32(p, feature->maxNumTuningFilters);
    return KivModuleFinishImage(buffer, p, size);
}

KivModuleResult kivContentEqGetFeatureConfigurationSizeFromImage(const std::uint8_t* image, std::uint64_t length,
                                                                 std::uint64_t* size) noexcept
{
    if (image == nullptr || size == nullptr) {
        return KivResult::NullArgument;
    }
    KivModuleImagePayload payload;
    const KivModuleResult read = KivModuleReadImageHeader(image, length, KivContentEqUuid, KivImageTagFeature,
                                                          KivContentEqFeatureImageVersion, &payload);
    if (read != KivResult::Success) {
        return read;
    }
    if (payload.size != kFeaturePayload) {
        return KivResult::ImageSizeDiffers;
    }
    *size = sizeof(KivContentEqFeatureConfig);
    return KivResult::Success;
}

KivModuleResult kivContentEqReadFeatureConfigurationImage(const std::uint8_t* image, std::uint64_t length,
                                                          KivContentEqFeatureConfig* feature) noexcept
{
    std::uint64_t size = 0;
    if (feature == nullptr) {
        return KivResult::NullArgument;
    }
    const KivModuleResult sized = kivContentEqGetFeatureConfigurationSizeFromImage(image, length, &size);
    if (sized != KivResult::Success) {
        return sized;
    }
    kivReadUInt32(image + kivImageGetHeaderSize(), &feature->maxNumTuningFilters);
    return KivResult::Success;
}

// UNCO -----------------------------------------------------------------------

KivModuleResult kivContentEqGetParametersImageSize(const KivContentEqParameters* params, std::uint64_t* size) noexcept
{
    if (params == nullptr || size == nullptr) {
        return KivResult::NullArgument;
    }
    const KivContentEqFeatureConfig feature{params->filterCount};
    const KivModuleResult check = kivContentEqCheckParameters(&feature, params);
    if (check != KivResult::Success) {
        return check;
    }
    *size = ParametersImageSize(params->filterCount);
    return KivResult::Success;
}

KivModuleResult kivContentEqWriteParametersImage(std::uint8_t* buffer, const KivContentEqParameters* params) noexcept
{
    if (buffer == nullptr) {
        return KivResult::NullArgument;
    }
    std::uint64_t size = 0;
    const KivModuleResult check = kivContentEqGetParametersImageSize(params, &size);
    if (check != KivResult::Success) {
        return check;
    }
    std::uint8_t* p =
        KivModuleBeginImage(buffer, size, KivContentEqUuid, KivImageTagParameters, KivContentEqParametersImageVersion);
    p = kivWriteUInt32(p, params->filterCount);
    p = kivWriteUInt32(p, params->filterCount);
    for (std::uint32_t i = 0; i < params->filterCount; ++i) {
        const KivContentEqFilter& f = params->filters[i];
        p = kivWriteUInt32(p, f.topology);
        p = kivWriteUInt32(p, f.type);
        p = kivWriteUInt32(p, f.order);
        p = kivWriteFloat(p, f.frequencyHz);
        p = kivWriteFloat(p, f.qFactor);
        p = kivWriteFloat(p, f.gainDb);
    }
    p = kivWriteFloat(p, params->crossFadeSmoothing);
    return KivModuleFinishImage(buffer, p, size);
}

namespace {

// Both count words must agree with each other and with the image's size:
// the record is sized by one and filled by the other.
KivModuleResult ReadParametersCount(const std::uint8_t* image, std::uint64_t length, std::uint32_t* count)
{
    KivModuleImagePayload payload;
    const KivModuleResult read = KivModuleReadImageHeader(image, length, KivContentEqUuid, KivImageTagParameters,
                                                          KivContentEqParametersImageVersion, &payload);
    if (read != KivResult::Success) {
        return read;
    }
    if (payload.size < kParametersHead) {
        return KivResult::ImageSizeDiffers;
    }
    std::uint32_t again = 0;
    kivReadUInt32(kivReadUInt32(payload.data, count), &again);
    if (*count != again || *count > KivContentEqMaxTuningFilters || payload.size != ParametersPayload(*count)) {
        return KivResult::ImageSizeDiffers;
    }
    return KivResult::Success;
}

}  // namespace

KivModuleResult kivContentEqGetParametersSizeFromImage(const std::uint8_t* image, std::uint64_t length,
                                                       std::uint64_t* size) noexcept
{
    if (image == nullptr || size == nullptr) {
        return KivResult::NullArgument;
    }
    std::uint32_t count = 0;
    const KivModuleResult read = ReadParametersCount(image, length, &count);
    if (read != KivResult::Success) {
        return read;
    }
    *size = sizeof(KivContentEqParameters) + sizeof(KivContentEqFilter) * count;
    return KivResult::Success;
}

KivModuleResult kivContentEqReadParametersImage(const std::uint8_t* image, std::uint64_t length,
                                                KivContentEqParameters* params) noexcept
{
    if (image == nullptr || params == nullptr) {
        return KivResult::NullArgument;
    }
    std::uint32_t count = 0;
    const KivModuleResult read = ReadParametersCount(image, length, &count);
    if (read != KivResult::Success) {
        return read;
    }
    const std::uint8_t* p = image + kivImageGetHeaderSize() + 8;
    params->filterCount = count;
    params->filters = reinterpret_cast<KivContentEqFilter*>(params + 1);
    for (std::uint32_t i = 0; i < count; ++i) {
        KivContentEqFilter& f = params->filters[i];
        p = kivReadUInt32(p, &f.topology);
        p = kivReadUInt32(p, &f.type);
        p = kivReadUInt32(p, &f.order);
        p = kivReadFloat(p, &f.frequencyHz);
        p = kivReadFloat(p, &f.qFactor);
        p = kivReadFloat(p, &f.gainDb);
    }
    kivReadFloat(p, &params->crossFadeSmoothing);
    return KivResult::Success;
}

// COMP -----------------------------------------------------------------------

KivModuleResult kivContentEqGetCompiledParametersImageSize(const KivContentEqCompiledParameters* compiled,
                                                           std::uint64_t* size) noexcept
{
    if (compiled == nullptr || size == nullptr || compiled->inner == nullptr) {
        return KivResult::NullArgument;
    }
    if (compiled->reserved != 0) {
        return -1003008;
    }
    std::uint64_t innerImage = 0;
    const KivModuleResult check = kivParametricEqualizerGetCompiledParametersImageSize(compiled->inner, &innerImage);
    if (check != KivResult::Success) {
        return check;
    }
    *size = kFramingSize + kOuterCompiledFields + EmbeddedImageSize(compiled->inner->numFilters);
    return KivResult::Success;
}

KivModuleResult kivContentEqWriteCompiledParametersImage(std::uint8_t* buffer,
                                                         const KivContentEqCompiledParameters* compiled) noexcept
{
    if (buffer == nullptr) {
        return KivResult::NullArgument;
    }
    std::uint64_t size = 0;
    const KivModuleResult check = kivContentEqGetCompiledParametersImageSize(compiled, &size);
    if (check != KivResult::Success) {
        return check;
    }
    std::uint8_t* p = KivModuleBeginImage(buffer, size, KivContentEqUuid, KivImageTagCompiled, KivContentEqCompiledImageVersion);
    p = kivWriteModuleConfig(p, &compiled->config);
    p = kivWriteUInt32(p, compiled->reserved);
    p = kivWriteUInt32(p, compiled->maxNumTuningFilters);

    const KivParametricEqualizerCompiledParameters& inner = *compiled->inner;
    const std::uint64_t embeddedSize = EmbeddedImageSize(inner.numFilters);
    std::uint8_t* embedded = p;
    std::uint8_t* q = KivModuleBeginImage(embedded, embeddedSize, KivParametricEqualizerUuid, KivImageTagCompiled,
                                 KivParametricEqualizerImageVersion);
    q = kivWriteModuleConfig(q, &inner.config);
    q = kivWriteUInt32(q, inner.reserved);
    q = kivWriteUInt32(q, inner.numFilters);
    q = kivWriteUInt32(q, inner.smoothingNumSamples);
    q = kivWriteFloat(q, inner.crossFadeCoefficient);
    q = kivWriteUInt32(q, inner.numFilters);
    for (std::uint32_t i = 0; i < inner.numFilters; ++i) {
        q = kivWriteFloatArray(q, reinterpret_cast<const float*>(inner.filters[i].sections), 10);
        q = kivWriteUInt32(q, inner.filters[i].channelIndex);
    }
    p = KivModuleEndImage(embedded, q, embeddedSize);
    return KivModuleFinishImage(buffer, p, size);
}

namespace {

// Outer header and fields; *embedded points at the embedded image, which has
// the *embeddedLength bytes left in the outer payload.
KivModuleResult ReadOuter(const std::uint8_t* image, std::uint64_t length, KivContentEqCompiledParameters* head,
                          const std::uint8_t** embedded, std::uint64_t* embeddedLength)
{
    KivModuleImagePayload payload;
    const KivModuleResult read = KivModuleReadImageHeader(image, length, KivContentEqUuid, KivImageTagCompiled,
                                                          KivContentEqCompiledImageVersion, &payload);
    if (read != KivResult::Success) {
        return read;
    }
    if (payload.size < kOuterCompiledFields) {
        return KivResult::ImageSizeDiffers;
    }
    const std::uint8_t* p = kivReadModuleConfig(payload.data, &head->config);
    p = kivReadUInt32(p, &head->reserved);
    *embedded = kivReadUInt32(p, &head->maxNumTuningFilters);
    *embeddedLength = payload.size - kOuterCompiledFields;
    return KivResult::Success;
}

}  // namespace

KivModuleResult kivContentEqGetCompiledParametersSizeFromImage(const std::uint8_t* image, std::uint64_t length,
                                                               std::uint64_t* size) noexcept
{
    if (image == nullptr || size == nullptr) {
        return KivResult::NullArgument;
    }
    KivContentEqCompiledParameters head{};
    const std::uint8_t* embedded = nullptr;
    std::uint64_t embeddedLength = 0;
    const KivModuleResult read = ReadOuter(image, length, &head, &embedded, &embeddedLength);
    if (read != KivResult::Success) {
        return read;
    }
    std::uint64_t innerSize = 0;
    std::uint32_t numFilters = 0;
    if (ReadEmbeddedSize(embedded, embeddedLength, &innerSize, &numFilters) != KivResult::Success) {
        return KivResult::ImageEmbeddedSize;
    }
    *size = innerSize + sizeof(KivContentEqCompiledParameters);
    return KivResult::Success;
}

KivModuleResult kivContentEqReadCompiledParametersImage(const std::uint8_t* image, std::uint64_t length,
                                                        KivContentEqCompiledParameters* compiled) noexcept
{
    if (image == nullptr || compiled == nullptr) {
        return KivResult::NullArgument;
    }
    KivContentEqCompiledParameters head{};
    const std::uint8_t* embedded = nullptr;
    std::uint64_t embeddedLength = 0;
    const KivModuleResult read = ReadOuter(image, length, &head, &embedded, &embeddedLength);
    if (read != KivResult::Success) {
        return read;
    }
    // The record was sized from the embedded image: its filter count must be
    // the one the outer configuration and maxNumTuningFilters call for.
    const KivParametricEqualizerFeatureConfig innerFeature =
        KivContentEqInnerFeature(head.config, KivContentEqFeatureConfig{head.maxNumTuningFilters});
    std::uint64_t expectedSize = 0;
    std::uint64_t innerSize = 0;
    std::uint32_t numFilters = 0;
    if (kivParametricEqualizerGetCompiledParametersSize(&head.config, &innerFeature, &expectedSize) !=
            KivResult::Success ||
        ReadEmbeddedSize(embedded, embeddedLength, &innerSize, &numFilters) != KivResult::Success ||
        innerSize != expectedSize || numFilters != innerFeature.numFilters) {
        return KivResult::ImageEmbeddedRead;
    }
    std::memset(static_cast<void*>(compiled), 0, sizeof(KivContentEqCompiledParameters) + innerSize);
    compiled->config = head.config;
    compiled->reserved = head.reserved;
    compiled->maxNumTuningFilters = head.maxNumTuningFilters;
    compiled->inner = reinterpret_cast<KivParametricEqualizerCompiledParameters*>(compiled + 1);
    KivParametricEqualizerCompiledParameters& inner = *compiled->inner;
    const std::uint8_t* p = kivReadModuleConfig(embedded + kivImageGetHeaderSize(), &inner.config);
    p = kivReadUInt32(p, &inner.reserved);
    p = kivReadUInt32(p, &inner.numFilters);
    p = kivReadUInt32(p, &inner.smoothingNumSamples);
    p = kivReadFloat(p, &inner.crossFadeCoefficient);
    p = kivReadUInt32(p, nullptr);  // numFilters again
    inner.filters = reinterpret_cast<KivParametricEqualizerCompiledFilter*>(compiled->inner + 1);
    for (std::uint32_t i = 0; i < inner.numFilters; ++i) {
        p = kivReadFloatArray(p, reinterpret_cast<float*>(inner.filters[i].sections), 10);
        p = kivReadUInt32(p, &inner.filters[i].channelIndex);
    }
    return KivResult::Success;
}
