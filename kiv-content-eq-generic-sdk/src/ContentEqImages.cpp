// FEAT, UNCO and COMP images of the content equalizer. The COMP image embeds
// a complete parametric COMP image of the inner record. Any thread.
#include <cstring>

#include "kiv/content-eq/ContentEqModule.h"
#include "kiv/dsp/KivImageRecord.h"

namespace {

constexpr KivImageLayout kFeature{KivContentEqUuid, KivImageTagFeature, KivContentEqFeatureImageVersion,
                                  [](auto& f, auto& r) { f.Word(r.maxNumTuningFilters); }};

// The count stands twice: the record is sized by one and filled by the other.
constexpr KivImageLayout kParameters{
    KivContentEqUuid, KivImageTagParameters, KivContentEqParametersImageVersion, [](auto& f, auto& r) {
        f.Word(r.filterCount);
        f.Repeat(r.filterCount);
        f.Each(r.filters, r.filterCount, [](auto& g, auto& filter) {
            for (auto* v : {&filter.topology, &filter.type, &filter.order}) g.Word(*v);
            for (auto* v : {&filter.frequencyHz, &filter.qFactor, &filter.gainDb}) g.Float(*v);
        });
        f.Float(r.crossFadeSmoothing);
    }};

// The parametric equalizer's COMP image as the content equalizer embeds it:
// its filter count stands again before the filters.
constexpr KivImageLayout kEmbedded{
    KivParametricEqualizerUuid, KivImageTagCompiled, KivParametricEqualizerImageVersion, [](auto& f, auto& r) {
        f.Config(r.config);
        f.Word(r.reserved);
        f.Word(r.numFilters);
        f.Word(r.smoothingNumSamples);
        f.Float(r.crossFadeCoefficient);
        f.Repeat(r.numFilters);
        f.Each(r.filters, r.numFilters, [](auto& g, auto& filter) {
            for (auto& section : filter.sections) g.Section(section);
            g.Word(filter.channelIndex);
        });
    }};

constexpr KivImageLayout kCompiled{KivContentEqUuid, KivImageTagCompiled, KivContentEqCompiledImageVersion,
                                   [](auto& f, auto& r) {
                                       f.Config(r.config);
                                       f.Word(r.reserved);
                                       f.Word(r.maxNumTuningFilters);
                                       f.Embedded(kEmbedded, r.inner);
                                   }};

// Validates the embedded parametric image, which must fill exactly the
// `length` bytes left in the outer payload, and returns its record size and
// filter count.
KivModuleResult ReadEmbeddedSize(const std::uint8_t* embedded, std::uint64_t length, std::uint64_t* size,
                                 std::uint32_t* numFilters)
{
    KivModuleImagePayload payload;
    KivParametricEqualizerCompiledParameters head{};
    if (const KivModuleResult r = kEmbedded.Head(embedded, length, &payload, &head); r != KivResult::Success) return r;
    if (payload.size + KivImageMinimumSize != length) return KivResult::ImageSizeDiffers;
    if (const KivModuleResult r = kEmbedded.PayloadFits(payload, head); r != KivResult::Success) return r;
    *numFilters = head.numFilters;
    return kivParametricEqualizerGetCompiledParametersSizeFromPayload(payload.data, payload.size, size);
}

// Outer header and fields; *embedded points at the embedded image, which has
// the *embeddedLength bytes left in the outer payload.
KivModuleResult ReadOuter(const std::uint8_t* image, std::uint64_t length, KivContentEqCompiledParameters* head,
                          const std::uint8_t** embedded, std::uint64_t* embeddedLength)
{
    KivModuleImagePayload payload;
    if (const KivModuleResult r = kCompiled.Head(image, length, &payload, head); r != KivResult::Success) return r;
    const std::uint64_t fields = kCompiled.HeadSize<KivContentEqCompiledParameters>();
    *embedded = payload.data + fields;
    *embeddedLength = payload.size - fields;
    return KivResult::Success;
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
    *size = kFeature.ImageSize(*feature);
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
    return check != KivResult::Success ? check : kFeature.Write(buffer, size, *feature);
}

KivModuleResult kivContentEqGetFeatureConfigurationSizeFromImage(const std::uint8_t* image, std::uint64_t length,
                                                                 std::uint64_t* size) noexcept
{
    if (image == nullptr || size == nullptr) {
        return KivResult::NullArgument;
    }
    KivModuleImagePayload payload;
    const KivModuleResult read = kFeature.Payload<KivContentEqFeatureConfig>(image, length, &payload);
    if (read == KivResult::Success) {
        *size = sizeof(KivContentEqFeatureConfig);
    }
    return read;
}

KivModuleResult kivContentEqReadFeatureConfigurationImage(const std::uint8_t* image, std::uint64_t length,
                                                          KivContentEqFeatureConfig* feature) noexcept
{
    std::uint64_t size = 0;
    if (feature == nullptr) {
        return KivResult::NullArgument;
    }
    const KivModuleResult sized = kivContentEqGetFeatureConfigurationSizeFromImage(image, length, &size);
    if (sized == KivResult::Success) {
        kFeature.Read(image + kivImageGetHeaderSize(), feature);
    }
    return sized;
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
    *size = kParameters.ImageSize(*params);
    return KivResult::Success;
}

KivModuleResult kivContentEqWriteParametersImage(std::uint8_t* buffer, const KivContentEqParameters* params) noexcept
{
    if (buffer == nullptr) {
        return KivResult::NullArgument;
    }
    std::uint64_t size = 0;
    const KivModuleResult check = kivContentEqGetParametersImageSize(params, &size);
    return check != KivResult::Success ? check : kParameters.Write(buffer, size, *params);
}

namespace {

// Both counts must agree with each other and with the image's size.
KivModuleResult ReadParametersCount(const std::uint8_t* image, std::uint64_t length, std::uint32_t* count)
{
    KivModuleImagePayload payload;
    KivContentEqParameters head{};
    if (const KivModuleResult r = kParameters.Head(image, length, &payload, &head); r != KivResult::Success) {
        return r;
    }
    if (head.filterCount > KivContentEqMaxTuningFilters) {
        return KivResult::ImageSizeDiffers;
    }
    *count = head.filterCount;
    return kParameters.PayloadFits(payload, head);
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
    if (read == KivResult::Success) {
        *size = sizeof(KivContentEqParameters) + sizeof(KivContentEqFilter) * count;
    }
    return read;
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
    params->filters = reinterpret_cast<KivContentEqFilter*>(params + 1);
    kParameters.Read(image + kivImageGetHeaderSize(), params);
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
    *size = kCompiled.ImageSize(*compiled);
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
    return check != KivResult::Success ? check : kCompiled.Write(buffer, size, *compiled);
}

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
    compiled->inner = reinterpret_cast<KivParametricEqualizerCompiledParameters*>(compiled + 1);
    compiled->inner->filters = reinterpret_cast<KivParametricEqualizerCompiledFilter*>(compiled->inner + 1);
    kCompiled.Read(image + kivImageGetHeaderSize(), compiled);
    return KivResult::Success;
}
