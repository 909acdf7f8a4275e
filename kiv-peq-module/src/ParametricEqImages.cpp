// FEAT, UNCO and COMP images of the parametric equalizer records. Any thread;
// touches only its arguments.
#include <cstring>

#include "kiv/dsp/KivImageVerbs.h"
#include "kiv/peq/ParametricEqImageFields.h"
#include "kiv/peq/ParametricEqModule.h"

namespace {

// The lambda lists the fields in the order they have in the payload, so reordering them changes
// the format.
constexpr KivImageLayout kFeature{KivParametricEqualizerUuid, KivImageTagFeature, KivParametricEqualizerImageVersion,
                                  [](auto& f, auto& r) { f(r.numFilters, r.smoothingNumSamples); }};

constexpr KivImageLayout kParameters{
    KivParametricEqualizerUuid, KivImageTagParameters, KivParametricEqualizerImageVersion, [](auto& f, auto& r) {
        // The count must be listed before the filters, because Each is bounded by r.numFilters and
        // a reader has to know it by then.
        f(r.numFilters, r.smoothingNumSamples, r.crossFadeSmoothing);
        f.Each(r.filters, r.numFilters, [](auto& g, auto& filter) {
            KivParametricEqualizerFilterDesignFields(g, filter);
            g(filter.channelIndex);
        });
    }};

constexpr KivImageLayout kCompiled{
    KivParametricEqualizerUuid, KivImageTagCompiled, KivParametricEqualizerImageVersion, [](auto& f, auto& r) {
        // The size query below reads this same head by hand: config, reserved, filter count,
        // smoothing length. A change to the order here has to be repeated there.
        f(r.config, r.reserved, r.numFilters, r.smoothingNumSamples, r.crossFadeCoefficient);
        f.Each(r.filters, r.numFilters, KivParametricEqualizerCompiledFilterFields);
    }};

// 24 bytes for the six 32-bit values of the configuration and 12 for reserved, the filter count
// and the smoothing length, 36 in all. The cross-fade coefficient that comes next has no influence
// on the size.
constexpr std::uint64_t kCompiledCountsEnd = 24 + 12;  // what the size query reads: up to smoothingNumSamples

// The record size for the head's configuration and counts; the payload must
// be as long as the counts ask.
KivModuleResult CompiledPayloadSize(const KivModuleImagePayload& payload, std::uint64_t* size)
{
    KivParametricEqualizerCompiledParameters head{};
    if (const KivModuleResult r = kCompiled.HeadOf(payload, &head); r != KivResult::Success) return r;
    // The size query runs before the length comparison, so the configuration and the count have
    // been range-checked by the time PayloadFits uses the head. A refused head therefore wins over
    // a wrong length.
    const KivModuleResult sized = kivParametricEqualizerGetCompiledParametersSizeFromPayload(payload.data, payload.size, size);
    return sized != KivResult::Success ? sized : kCompiled.PayloadFits(payload, head);
}

constexpr auto kFeatureImage =
    KivImage::Kind<KivParametricEqualizerFeatureConfig>(kFeature, kivParametricEqualizerCheckFeatureConfiguration);

// The filters follow the record.
constexpr auto kParametersImage = KivImage::Kind<KivParametricEqualizerParameters>(
    kParameters,
    [](const KivParametricEqualizerParameters* params) {
        // An image carries no separate feature, so one is built from the record's own counts. The
        // comparison of the two filter counts then holds by construction, and the range tests are
        // what can still fail.
        const KivParametricEqualizerFeatureConfig feature{params->numFilters, params->smoothingNumSamples};
        return kivParametricEqualizerCheckParameters(&feature, params);
    },
    KivImage::Counted{[](const KivParametricEqualizerParameters& head) {
                          // Bounds the count before the size below is computed from it. A count of
                          // zero is not refused here; the record check above does that.
                          return head.numFilters > KivParametricEqualizerMaxFilters ? KivResult::ImageSizeDiffers
                                                                                    : KivResult::Success;
                      },
                      [](const KivParametricEqualizerParameters& head) {
                          // Must stay equal to the sum in kivParametricEqualizerGetParametersSize,
                          // filters directly behind the record.
                          return sizeof(KivParametricEqualizerParameters) +
                                 sizeof(KivParametricEqualizerFilter) * head.numFilters;
                      }},
    [](KivParametricEqualizerParameters* params, std::uint64_t, const std::uint8_t*) {
        // A pointer has no meaning in an image, so it is set to the memory right behind the record
        // being read into.
        params->filters = reinterpret_cast<KivParametricEqualizerFilter*>(params + 1);
    });

constexpr auto kCompiledImage = KivImage::Kind<KivParametricEqualizerCompiledParameters>(
    kCompiled,
    [](const KivParametricEqualizerCompiledParameters* compiled) {
        // The record is compared with its own configuration and counts, so those tests cannot fail
        // here. What is left is the reserved field, the coefficient range, the stability of the
        // sections and the channel indices.
        const KivParametricEqualizerFeatureConfig feature{compiled->numFilters, compiled->smoothingNumSamples};
        return kivParametricEqualizerCheckCompiledParametersConfiguration(&compiled->config, &feature, compiled);
    },
    CompiledPayloadSize,
    [](KivParametricEqualizerCompiledParameters* compiled, std::uint64_t size, const std::uint8_t*) {
        // Clearing covers the record and its filters, and has to come before the pointer is set or
        // it would wipe it.
        std::memset(static_cast<void*>(compiled), 0, size);
        compiled->filters = reinterpret_cast<KivParametricEqualizerCompiledFilter*>(compiled + 1);
    });

}  // namespace

// COMP -----------------------------------------------------------------------

KivModuleResult kivParametricEqualizerGetCompiledParametersSizeFromPayload(const std::uint8_t* payload,
                                                                           std::uint64_t length,
                                                                           std::uint64_t* size) noexcept
{
    if (payload == nullptr || size == nullptr) {
        return KivResult::NullArgument;
    }
    // Guards the hand-written reads below, which take exactly this many bytes and do not look at
    // the length themselves.
    if (length < kCompiledCountsEnd) {
        return KivResult::ImageSizeDiffers;
    }
    KivModuleConfig config{};
    KivParametricEqualizerFeatureConfig feature{};
    // Each read returns the position after the bytes it took, so the order of the calls is the
    // payload order.
    const std::uint8_t* p = kivReadModuleConfig(payload, &config);
    // The value is stepped over without being stored; the size does not depend on it.
    p = kivReadUInt32(p, nullptr);  // reserved
    p = kivReadUInt32(p, &feature.numFilters);
    kivReadUInt32(p, &feature.smoothingNumSamples);
    // The configuration and counts read from the payload are validated in this call, so a filter
    // count beyond the maximum ends in an error and not in a huge size.
    return kivParametricEqualizerGetCompiledParametersSize(&config, &feature, size);
}

// The macros define the public entry points, four for each of the three records: image size,
// write, record size from an image, and read. Each one ties a name to the layout, check and size
// rules of its kind above.
KIV_IMAGE_SIZE_VERB(kFeatureImage, kivParametricEqualizerGetFeatureConfigurationImageSize)
KIV_IMAGE_WRITE_VERB(kFeatureImage, kivParametricEqualizerWriteFeatureConfigurationImage)
KIV_IMAGE_SIZE_QUERY(kFeatureImage, kivParametricEqualizerGetFeatureConfigurationSizeFromImage)
KIV_IMAGE_READ_VERB_UNSIZED(kFeatureImage, kivParametricEqualizerReadFeatureConfigurationImage)
KIV_IMAGE_SIZE_VERB(kParametersImage, kivParametricEqualizerGetParametersImageSize)
KIV_IMAGE_WRITE_VERB(kParametersImage, kivParametricEqualizerWriteParametersImage)
KIV_IMAGE_SIZE_QUERY(kParametersImage, kivParametricEqualizerGetParametersSizeFromImage)
KIV_IMAGE_READ_VERB(kParametersImage, kivParametricEqualizerReadParametersImage)
KIV_IMAGE_SIZE_VERB(kCompiledImage, kivParametricEqualizerGetCompiledParametersImageSize)
KIV_IMAGE_WRITE_VERB(kCompiledImage, kivParametricEqualizerWriteCompiledParametersImage)
KIV_IMAGE_SIZE_QUERY(kCompiledImage, kivParametricEqualizerGetCompiledParametersSizeFromImage)
KIV_IMAGE_READ_VERB(kCompiledImage, kivParametricEqualizerReadCompiledParametersImage)
