// Range checks, record sizes and record set-up of the parametric equalizer.
// Any thread; touches only its arguments.
#include <cmath>
#include <cstring>

#include "kiv/dsp/KivModuleFeatureChecks.h"
#include "kiv/peq/ParametricEqModule.h"
#include "kiv/peq/ParametricEqRuntime.h"

namespace {

// Field codes of the uncompiled record, in field order.
enum : std::uint32_t {
    // The values go to the caller inside ParameterOutOfRange, so renumbering a field changes what
    // callers see. Codes 4 and 5 are not reported by any check here.
    kFieldNumFilters = 0,
    kFieldSmoothing = 1,
    kFieldCrossFade = 2,
    kFieldFilters = 3,
    kFieldOrder = 6,
    kFieldFrequency = 7,
    kFieldQ = 8,
    kFieldGain = 9,
    kFieldChannel = 10,
};

// The results from here to kCrossFadeOutside come from KivParametricEqCheckCompiled, one per rule,
// so a caller can tell which comparison refused the record. Null pointers are reported with the
// shared NullArgument instead.
constexpr KivModuleResult kRatesDiffer = -1003005;
constexpr KivModuleResult kChannelsDiffer = -1003006;
constexpr KivModuleResult kFramesDiffer = -1003007;
constexpr KivModuleResult kFilterCountDiffers = -1003008;
constexpr KivModuleResult kSectionUnstable = -1003009;
constexpr KivModuleResult kChannelIndexOutside = -1003010;
constexpr KivModuleResult kReservedNotZero = -1003011;
constexpr KivModuleResult kCrossFadeOutside = -1003012;

// The stability tests look at the denominators only; a numerator that is not
// a number would pass them and poison the channel.
bool SectionsFinite(const KivParametricEqualizerCompiledFilter& filter)
{
    // Both sections are walked, so one bad numerator in either refuses the filter. The
    // denominators a1 and a2 are left to the stability test that runs just before this at the call
    // site.
    for (const KivBiquadCoefficients& s : filter.sections) {
        if (!std::isfinite(s.b0) || !std::isfinite(s.b1) || !std::isfinite(s.b2)) {
            return false;
        }
    }
    return true;
}

std::uint64_t CompiledSize(std::uint32_t numFilters)
{
    // A compiled filter takes 44 bytes: two sections of 20 bytes and a 4-byte channel index. Three
    // filters need 132 bytes before rounding. Only the filter part is rounded up; the record that
    // precedes it in memory is added as it is. The 44ull keeps the product in 64 bits.
    return KivModuleAlignUp(44ull * numFilters) + sizeof(KivParametricEqualizerCompiledParameters);
}

}  // namespace

// The equalizer works in place on the caller's buffers, so input and output must agree in rate,
// frame count and channel count, and none may be zero. The tests run in that order and the first
// failure is returned. A zero input channel count is reported as OutputChannelsUnsupported too.
KivModuleResult kivParametricEqualizerCheckConfiguration(const KivModuleConfig* config) noexcept
{
    if (config == nullptr) {
        return KivResult::NullArgument;
    }
    if (config->inputSampleRate == 0 || config->inputSampleRate != config->outputSampleRate) {
        return KivResult::SampleRateUnsupported;
    }
    if (config->inputFrameCount == 0 || config->inputFrameCount != config->outputFrameCount) {
        return KivResult::FrameCountUnsupported;
    }
    if (config->inputChannelCount == 0 || config->inputChannelCount != config->outputChannelCount) {
        return KivResult::OutputChannelsUnsupported;
    }
    return KivResult::Success;
}

KivModuleResult kivParametricEqualizerCheckFeatureConfiguration(const KivParametricEqualizerFeatureConfig* feature) noexcept
{
    if (feature == nullptr) {
        return KivResult::NullArgument;
    }
    // At least one filter is required, so the loops and sizes that rely on this check do not have
    // to deal with an empty filter list.
    if (!KivModuleInRange(feature->numFilters, 1u, KivParametricEqualizerMaxFilters)) {
        return KivResult::ParameterOutOfRange(kFieldNumFilters);
    }
    if (!KivModuleInRange(feature->smoothingNumSamples, 1u, KivParametricEqualizerMaxSmoothingSamples)) {
        return KivResult::ParameterOutOfRange(kFieldSmoothing);
    }
    return KivResult::Success;
}

// Stops at the first value out of range. The result names the field but not the filter it was
// found in. The smoothing length held in params is not compared with the feature's; the compile
// step takes the feature's.
KivModuleResult kivParametricEqualizerCheckParameters(const KivParametricEqualizerFeatureConfig* feature,
                                                      const KivParametricEqualizerParameters* params) noexcept
{
    // The feature has to be checked first, because its count bounds the filter loop below.
    if (const KivModuleResult r =
            KivModuleCheckFeatureFor(kivParametricEqualizerCheckFeatureConfiguration, feature, params);
        r != KivResult::Success) {
        return r;
    }
    // The filters are walked by the feature's count: a record holding another
    // count would be read past its end.
    if (params->numFilters != feature->numFilters) {
        return KivResult::ParameterOutOfRange(kFieldNumFilters);
    }
    // Zero is a legal time: the compile step turns it into a coefficient of exactly 1.
    if (!KivModuleInRange(params->crossFadeSmoothing, 0.0f, 100.0f)) {
        return KivResult::ParameterOutOfRange(kFieldCrossFade);
    }
    for (std::uint32_t i = 0; i < feature->numFilters; ++i) {
        // The count is at least 1 by now, so this test inside the loop is reached on the first
        // pass and a null filter list cannot slip through.
        if (params->filters == nullptr) {
            return KivResult::ParameterOutOfRange(kFieldFilters);
        }
        const KivParametricEqualizerFilter& f = params->filters[i];
        if (!KivModuleInRange(f.order, 1u, 4u)) {
            return KivResult::ParameterOutOfRange(kFieldOrder);
        }
        // The upper limit is fixed and does not follow the sample rate. A peaking filter at 24000
        // Hz passes here even for a 44100 Hz stream and is refused later by the filter design.
        if (!KivModuleInRange(f.frequencyHz, 1.0f, 24000.0f)) {
            return KivResult::ParameterOutOfRange(kFieldFrequency);
        }
        if (!KivModuleInRange(f.qFactor, 0.1f, 10.0f)) {
            return KivResult::ParameterOutOfRange(kFieldQ);
        }
        if (!KivModuleInRange(f.gainDb, -15.0f, 15.0f)) {
            return KivResult::ParameterOutOfRange(kFieldGain);
        }
        // Compares with the fixed maximum only, since no stream configuration is at hand. An index
        // beyond the stream's channels is dealt with in the compile step, which puts a unity
        // filter in its place.
        if (f.channelIndex > KivParametricEqualizerMaxChannelIndex) {
            return KivResult::ParameterOutOfRange(kFieldChannel);
        }
    }
    return KivResult::Success;
}

// Shared by Init, SetCompiledParameters and the public check. The check argument selects the
// rules: Content also compares the frame counts and uses the closed stability test, Parametric
// does neither. The configuration itself is not validated here, only compared; Init validates it
// beforehand.
KivModuleResult KivParametricEqCheckCompiled(const KivModuleConfig* config,
                                             const KivParametricEqualizerFeatureConfig* feature,
                                             const KivParametricEqualizerCompiledParameters* compiled,
                                             KivEqCompiledCheck check) noexcept
{
    if (config == nullptr || feature == nullptr || compiled == nullptr) {
        return KivResult::NullArgument;
    }
    const KivModuleConfig& c = compiled->config;
    if (c.inputSampleRate != config->inputSampleRate || c.outputSampleRate != config->outputSampleRate) {
        return kRatesDiffer;
    }
    if (c.inputChannelCount != config->inputChannelCount || c.outputChannelCount != config->outputChannelCount) {
        return kChannelsDiffer;
    }
    // Under Parametric, a record compiled for 256 frames is accepted by an instance that runs 512.
    if (check == KivEqCompiledCheck::Content &&
        (c.inputFrameCount != config->inputFrameCount || c.outputFrameCount != config->outputFrameCount)) {
        return kFramesDiffer;
    }
    // The instance reserves room for the feature's count, and the runtime later copies as many
    // filters as the record claims, so the two must be equal before any copy.
    if (compiled->numFilters != feature->numFilters) {
        return kFilterCountDiffers;
    }
    if (compiled->reserved != 0) {
        return kReservedNotZero;
    }
    // A one-pole coefficient lies in 0..1; anything else (NaN included) would
    // drive the mix off its range once the effect is switched.
    if (!KivModuleInRange(compiled->crossFadeCoefficient, 0.0f, 1.0f)) {
        return kCrossFadeOutside;
    }
    if (compiled->numFilters != 0 && compiled->filters == nullptr) {
        return KivResult::NullArgument;
    }
    for (std::uint32_t i = 0; i < compiled->numFilters; ++i) {
        const KivParametricEqualizerCompiledFilter& f = compiled->filters[i];
        const KivModuleResult stability = check == KivEqCompiledCheck::Content
                                              ? BiquadCheckStabilityClosed(f.sections, 2)
                                              : BiquadCascadeCheckStability(f.sections, 2);
        // A numerator that is not finite is reported with the same result as an unstable
        // denominator.
        if (stability != KivResult::Success || !SectionsFinite(f)) {
            return kSectionUnstable;
        }
        // The index selects a channel buffer in Process. With two channels, 0 and 1 pass and 2 is
        // refused.
        if (f.channelIndex >= config->outputChannelCount) {
            return kChannelIndexOutside;
        }
    }
    return KivResult::Success;
}

KivModuleResult kivParametricEqualizerCheckCompiledParametersConfiguration(
    const KivModuleConfig* config, const KivParametricEqualizerFeatureConfig* feature,
    const KivParametricEqualizerCompiledParameters* compiled) noexcept
{
    // Fixes the Parametric rules, so a differing frame count is not an error through this entry.
    return KivParametricEqCheckCompiled(config, feature, compiled, KivEqCompiledCheck::Parametric);
}

KivModuleResult kivParametricEqualizerGetParametersSize(const KivParametricEqualizerFeatureConfig* feature,
                                                        std::uint64_t* size) noexcept
{
    // The filters lie directly behind the record with no rounding. The images code computes the
    // same sum for a record read from an image, so both have to change together. The count is
    // widened to 64 bits before it is multiplied.
    const auto bytes = [](const KivParametricEqualizerFeatureConfig& f) {
        return sizeof(KivParametricEqualizerFilter) * std::uint64_t{f.numFilters} +
               sizeof(KivParametricEqualizerParameters);
    };
    return KivModuleCheckedSize(size, kivParametricEqualizerCheckFeatureConfiguration, bytes, feature);
}

// The caller's block must hold at least the size that kivParametricEqualizerGetParametersSize
// reports for the same feature.
KivModuleResult kivParametricEqualizerInitialiseParameters(const KivParametricEqualizerFeatureConfig* feature,
                                                           KivParametricEqualizerParameters* params) noexcept
{
    std::uint64_t size = 0;
    if (params == nullptr) {
        return KivResult::NullArgument;
    }
    // The size query also validates the feature, null included, so nothing is written for a
    // feature that is refused.
    const KivModuleResult check = kivParametricEqualizerGetParametersSize(feature, &size);
    if (check != KivResult::Success) {
        return check;
    }
    // Zeroed filters do not yet pass kivParametricEqualizerCheckParameters: order 0 is below the
    // minimum of 1. The caller has to fill in each filter first.
    std::memset(static_cast<void*>(params), 0, size);
    params->numFilters = feature->numFilters;
    params->smoothingNumSamples = feature->smoothingNumSamples;
    // The pointer leads into the same block, so a byte copy of the record elsewhere would still
    // point at the old filters.
    params->filters = reinterpret_cast<KivParametricEqualizerFilter*>(params + 1);
    return KivResult::Success;
}

KivModuleResult kivParametricEqualizerGetCompiledParametersSize(const KivModuleConfig* config,
                                                                const KivParametricEqualizerFeatureConfig* feature,
                                                                std::uint64_t* size) noexcept
{
    const KivModuleConfigurationAndFeature<kivParametricEqualizerCheckConfiguration,
                                           kivParametricEqualizerCheckFeatureConfiguration>
        check{};
    // The configuration takes part in the check only; the size depends on the filter count alone.
    const auto bytes = [](const KivModuleConfig&, const KivParametricEqualizerFeatureConfig& f) {
        return CompiledSize(f.numFilters);
    };
    return KivModuleCheckedSize(size, check, bytes, config, feature);
}

KivModuleResult kivParametricEqualizerGetInstanceSize(const KivModuleConfig* config,
                                                      const KivParametricEqualizerFeatureConfig* feature,
                                                      std::uint64_t* size) noexcept
{
    if (size == nullptr) {
        return KivResult::NullArgument;
    }
    std::uint64_t compiledSize = 0;
    // Must come before the configuration is read below, because this call is what rules out null
    // and zero values in config and feature.
    const KivModuleResult check = kivParametricEqualizerGetCompiledParametersSize(config, feature, &compiledSize);
    if (check != KivResult::Success) {
        return check;
    }
    // Room for an unprocessed copy of one block, 4 bytes a sample: 256 frames of 2 channels take
    // 2048 bytes. The sum below mirrors the layout in KivParametricEqRuntimeInit: a 96-byte head,
    // the dry block, the compiled record, then a 240-byte cascade and an 8-byte pointer for each
    // filter. Init compares the two and returns LayoutMismatch if they drift apart.
    const std::uint64_t dry = 4ull * config->inputFrameCount * config->inputChannelCount;
    *size = KivModuleAlignUp(dry) + KivModuleAlignUp(compiledSize) +
            KivModuleAlignUp(std::uint64_t{feature->numFilters} * (240 + 8)) + 96;
    return KivResult::Success;
}
