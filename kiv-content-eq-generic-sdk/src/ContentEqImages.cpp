// FEAT, UNCO and COMP images of the content equalizer. The COMP image embeds
// a complete parametric COMP image of the inner record. Any thread.
#include <cstring>

#include "kiv/content-eq/ContentEqModule.h"
#include "kiv/dsp/KivImageVerbs.h"
#include "kiv/peq/ParametricEqImageFields.h"

namespace {

constexpr KivImageLayout kFeature{KivContentEqUuid, KivImageTagFeature, KivContentEqFeatureImageVersion,
                                  [](auto& f, auto& r) { f(r.maxNumTuningFilters); }};

// The count stands twice: the record is sized by one and filled by the other.
constexpr KivImageLayout kParameters{
    KivContentEqUuid, KivImageTagParameters, KivContentEqParametersImageVersion, [](auto& f, auto& r) {
        f(r.filterCount);
        f.Repeat(r.filterCount);
        f.Each(r.filters, r.filterCount, KivParametricEqualizerFilterDesignFields);
        f(r.crossFadeSmoothing);
    }};

// The parametric equalizer's COMP image as the content equalizer embeds it:
// its filter count stands again before the filters.
constexpr KivImageLayout kEmbedded{
    KivParametricEqualizerUuid, KivImageTagCompiled, KivParametricEqualizerImageVersion, [](auto& f, auto& r) {
        f(r.config, r.reserved, r.numFilters, r.smoothingNumSamples, r.crossFadeCoefficient);
        f.Repeat(r.numFilters);
        f.Each(r.filters, r.numFilters, KivParametricEqualizerCompiledFilterFields);
    }};

constexpr KivImageLayout kCompiled{KivContentEqUuid, KivImageTagCompiled, KivContentEqCompiledImageVersion,
                                   [](auto& f, auto& r) {
                                       f(r.config, r.reserved, r.maxNumTuningFilters);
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

// The outer fields of a COMP image and the embedded image after them, which
// has the bytes left in the outer payload.
struct Outer {
    KivContentEqCompiledParameters head{};
    const std::uint8_t* embedded = nullptr;
    std::uint64_t embeddedLength = 0;
};

KivModuleResult ReadOuter(const std::uint8_t* image, std::uint64_t length, Outer* outer)
{
    KivModuleImagePayload payload;
    if (const KivModuleResult r = kCompiled.Head(image, length, &payload, &outer->head); r != KivResult::Success) {
        return r;
    }
    const std::uint64_t fields = kCompiled.HeadSize<KivContentEqCompiledParameters>();
    outer->embedded = payload.data + fields;
    outer->embeddedLength = payload.size - fields;
    return KivResult::Success;
}

// The writer's checks: the record's own and the embedded record's.
constexpr auto kCompiledImage = KivImage::Kind<KivContentEqCompiledParameters>(
    kCompiled, [](const KivContentEqCompiledParameters* compiled) {
        if (compiled->inner == nullptr) return KivResult::NullArgument;
        if (compiled->reserved != 0) return -1003008;
        std::uint64_t innerImage = 0;
        return kivParametricEqualizerGetCompiledParametersImageSize(compiled->inner, &innerImage);
    });

constexpr auto kFeatureImage = KivImage::Kind<KivContentEqFeatureConfig>(kFeature, kivContentEqCheckFeatureConfiguration);

// Both counts must agree with each other and with the image's size; the
// filters follow the record.
constexpr auto kParametersImage = KivImage::Kind<KivContentEqParameters>(
    kParameters,
    [](const KivContentEqParameters* params) {
        const KivContentEqFeatureConfig feature{params->filterCount};
        return kivContentEqCheckParameters(&feature, params);
    },
    KivImage::Counted{[](const KivContentEqParameters& head) {
                          return head.filterCount > KivContentEqMaxTuningFilters ? KivResult::ImageSizeDiffers
                                                                                 : KivResult::Success;
                      },
                      [](const KivContentEqParameters& head) {
                          return sizeof(KivContentEqParameters) + sizeof(KivContentEqFilter) * head.filterCount;
                      }},
    [](KivContentEqParameters* params, std::uint64_t, const std::uint8_t*) {
        params->filters = reinterpret_cast<KivContentEqFilter*>(params + 1);
    });

}  // namespace

// COMP -----------------------------------------------------------------------

KivModuleResult kivContentEqGetCompiledParametersSizeFromImage(const std::uint8_t* image, std::uint64_t length,
                                                               std::uint64_t* size) noexcept
{
    if (image == nullptr || size == nullptr) return KivResult::NullArgument;
    Outer outer;
    if (const KivModuleResult r = ReadOuter(image, length, &outer); r != KivResult::Success) return r;
    std::uint64_t innerSize = 0;
    std::uint32_t numFilters = 0;
    if (ReadEmbeddedSize(outer.embedded, outer.embeddedLength, &innerSize, &numFilters) != KivResult::Success) {
        return KivResult::ImageEmbeddedSize;
    }
    *size = innerSize + sizeof(KivContentEqCompiledParameters);
    return KivResult::Success;
}

KivModuleResult kivContentEqReadCompiledParametersImage(const std::uint8_t* image, std::uint64_t length,
                                                        KivContentEqCompiledParameters* compiled) noexcept
{
    if (image == nullptr || compiled == nullptr) return KivResult::NullArgument;
    Outer outer;
    if (const KivModuleResult r = ReadOuter(image, length, &outer); r != KivResult::Success) return r;
    // The record was sized from the embedded image: its filter count must be
    // the one the outer configuration and maxNumTuningFilters call for.
    const KivModuleConfig& config = outer.head.config;
    const KivParametricEqualizerFeatureConfig innerFeature =
        KivContentEqInnerFeature(config, KivContentEqFeatureConfig{outer.head.maxNumTuningFilters});
    std::uint64_t expectedSize = 0;
    std::uint64_t innerSize = 0;
    std::uint32_t numFilters = 0;
    if (kivParametricEqualizerGetCompiledParametersSize(&config, &innerFeature, &expectedSize) != KivResult::Success ||
        ReadEmbeddedSize(outer.embedded, outer.embeddedLength, &innerSize, &numFilters) != KivResult::Success ||
        innerSize != expectedSize || numFilters != innerFeature.numFilters) {
        return KivResult::ImageEmbeddedRead;
    }
    std::memset(static_cast<void*>(compiled), 0, sizeof(KivContentEqCompiledParameters) + innerSize);
    compiled->inner = reinterpret_cast<KivParametricEqualizerCompiledParameters*>(compiled + 1);
    compiled->inner->filters = reinterpret_cast<KivParametricEqualizerCompiledFilter*>(compiled->inner + 1);
    return kCompiled.Read(image + kivImageGetHeaderSize(), compiled) ? KivResult::Success : KivResult::ImageSizeDiffers;
}

KIV_IMAGE_SIZE_VERB(kFeatureImage, kivContentEqGetFeatureConfigurationImageSize)
KIV_IMAGE_WRITE_VERB(kFeatureImage, kivContentEqWriteFeatureConfigurationImage)
KIV_IMAGE_SIZE_QUERY(kFeatureImage, kivContentEqGetFeatureConfigurationSizeFromImage)
KIV_IMAGE_READ_VERB_UNSIZED(kFeatureImage, kivContentEqReadFeatureConfigurationImage)
KIV_IMAGE_SIZE_VERB(kParametersImage, kivContentEqGetParametersImageSize)
KIV_IMAGE_WRITE_VERB(kParametersImage, kivContentEqWriteParametersImage)
KIV_IMAGE_SIZE_QUERY(kParametersImage, kivContentEqGetParametersSizeFromImage)
KIV_IMAGE_READ_VERB_UNSIZED(kParametersImage, kivContentEqReadParametersImage)
KIV_IMAGE_SIZE_VERB(kCompiledImage, kivContentEqGetCompiledParametersImageSize)
KIV_IMAGE_WRITE_VERB(kCompiledImage, kivContentEqWriteCompiledParametersImage)
