// Checks, record sizes and the compile step of the content equalizer.
// Any thread; touches only its arguments.
#include <cstdint>
#include <cstring>

#include "ContentEqChecks.h"
#include "kiv/dsp/CrossFade.h"
#include "kiv/peq/ParametricEqRuntime.h"

namespace {

// Each number is the field index passed to KivResult::ParameterOutOfRange, and the result falls by
// one per index: kFieldCount gives -1004000, kFieldOrder -1004004, kFieldCrossFade -1004008. There
// is no entry for 2 or 3, and a filter's topology and type are never refused by the parameter
// check.
enum : std::uint32_t {
    kFieldCount = 0,
    kFieldFilters = 1,
    kFieldOrder = 4,
    kFieldFrequency = 5,
    kFieldQ = 6,
    kFieldGain = 7,
    kFieldCrossFade = 8,
};

// Has to equal the distance from the head to the inner record, because the compile step places
// that record at compiled + 1.
constexpr std::uint64_t kHeadSize = sizeof(KivContentEqCompiledParameters);

// The inner uncompiled record sits at the start of the compile scratch, the
// parametric scratch after it.
std::uint64_t InnerParametersSize(const KivParametricEqualizerFeatureConfig& inner)
{
    // Rounding up keeps the parametric scratch behind this record on the module alignment,
    // provided the scratch itself starts on it. The count is widened first so that the product is
    // formed in 64 bits.
    return KivModuleAlignUp(sizeof(KivParametricEqualizerParameters) +
                            sizeof(KivParametricEqualizerFilter) * std::uint64_t{inner.numFilters});
}

// A content filter as a parametric filter on `channel`.
KivParametricEqualizerFilter ToParametric(const KivContentEqFilter& f, std::uint32_t channel)
{
    // Neutral start values: a case below overwrites just the fields its filter type uses, so an
    // unused content value never reaches the parametric checks.
    KivParametricEqualizerFilter out{KivEqTopologyButterworth, KivEqTypeBypass, 4, 100.0f, 1.0f, 0.0f, channel};
    // The content check lets any topology through, so a value past the last known one is mapped
    // here: 7 becomes Butterworth.
    const std::uint32_t topology = f.topology <= KivEqTopologyElliptic ? f.topology : KivEqTopologyButterworth;
    switch (f.type) {
        case KivEqTypeBypass:
            out.type = f.type;
            out.topology = topology;
            out.order = f.order;
            break;
        // Low and high pass filters carry order but not Q, which stays 1.0. A low pass with Q
        // 0.001 therefore compiles, although the parametric equalizer would refuse so small a Q
        // where it is used.
        case KivEqTypeLowPass:
        case KivEqTypeHighPass:
            out.type = f.type;
            out.topology = topology;
            out.order = f.order;
            out.frequencyHz = f.frequencyHz;
            out.gainDb = f.gainDb;
            break;
        // These types carry Q but not order, which stays 4: a peaking filter of order 2 converts
        // to the same result as one of order 4. Q is copied unclamped, so 0.05 passes the content
        // check and is refused later by the parametric compile.
        case KivEqTypeBandPass:
        case KivEqTypeAllPass:
        case KivEqTypeLowShelf:
        case KivEqTypeHighShelf:
        case KivEqTypePeaking:
        case KivEqTypeNotch:
            out.type = f.type;
            out.topology = topology;
            out.frequencyHz = f.frequencyHz;
            out.qFactor = f.qFactor;
            out.gainDb = f.gainDb;
            break;
        default:
            break;  // stays a Butterworth bypass of order 4
    }
    return out;
}

}  // namespace

// Gives the parametric equalizer one filter per content filter and channel: 20 filters in stereo
// become 40. The smoothing length is a tenth of the sample rate, so 44100 Hz gives 4410 samples
// and 96000 Hz gives 9600. Nothing is checked here; callers that need a usable result validate the
// two records first.
KivParametricEqualizerFeatureConfig KivContentEqInnerFeature(const KivModuleConfig& config,
                                                             const KivContentEqFeatureConfig& feature) noexcept
{
    // A product beyond 32 bits saturates, so that the filter-count check
    // refuses it instead of seeing the wrapped value.
    const std::uint64_t numFilters = std::uint64_t{config.inputChannelCount} * feature.maxNumTuningFilters;
    return {numFilters > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(numFilters),
            static_cast<std::uint32_t>(std::uint64_t{config.inputSampleRate} * 4800 / 48000)};
}

// Tests null, then rates, then frame counts, and returns the first failure. Channel counts are not
// examined here; too many channels show up later as too many inner filters.
KivModuleResult kivContentEqCheckConfiguration(const KivModuleConfig* config) noexcept
{
    if (config == nullptr) {
        return KivResult::NullArgument;
    }
    const std::uint32_t rate = config->inputSampleRate;
    // Comparing the two rates also limits the output rate to the four accepted values.
    if ((rate != 44100 && rate != 48000 && rate != 88200 && rate != 96000) || rate != config->outputSampleRate) {
        return KivResult::SampleRateUnsupported;
    }
    // Both ends are inclusive and values in between need not be powers of two, so 480 is accepted.
    // The equality test is still needed, as 256 in and 512 out would pass both range tests.
    if (!KivModuleInRange(config->inputFrameCount, 128u, 4096u) ||
        !KivModuleInRange(config->outputFrameCount, 128u, 4096u) ||
        config->inputFrameCount != config->outputFrameCount) {
        return KivResult::FrameCountUnsupported;
    }
    return KivResult::Success;
}

// Zero filters are refused as well as too many. The size, initialise, default and parameter checks
// rely on this one, so a change of range takes effect in them together.
KivModuleResult kivContentEqCheckFeatureConfiguration(const KivContentEqFeatureConfig* feature) noexcept
{
    if (feature == nullptr) {
        return KivResult::NullArgument;
    }
    if (!KivModuleInRange(feature->maxNumTuningFilters, 1u, KivContentEqMaxTuningFilters)) {
        return KivResult::ParameterOutOfRange(kFieldCount);
    }
    return KivResult::Success;
}

// Returns the first failure, going through the filters in index order; the result names the field
// but not which filter held it. Topology and type are left to ToParametric, which replaces unknown
// values.
KivModuleResult kivContentEqCheckParameters(const KivContentEqFeatureConfig* feature,
                                            const KivContentEqParameters* params) noexcept
{
    if (const KivModuleResult r = KivModuleCheckFeatureFor(kivContentEqCheckFeatureConfiguration, feature, params);
        r != KivResult::Success) {
        return r;
    }
    // A smaller count is refused too, because the compile loop reads maxNumTuningFilters entries
    // whatever filterCount says.
    if (params->filterCount != feature->maxNumTuningFilters) {
        return KivResult::ParameterOutOfRange(kFieldCount);
    }
    if (params->filters == nullptr) {
        return KivResult::ParameterOutOfRange(kFieldFilters);
    }
    for (std::uint32_t i = 0; i < params->filterCount; ++i) {
        const KivContentEqFilter& f = params->filters[i];
        // Fields are tested whatever the filter type, so order 0 is refused even on a peaking
        // filter, whose order is dropped in the conversion.
        if (!KivModuleInRange(f.order, 1u, 4u)) {
            return KivResult::ParameterOutOfRange(kFieldOrder);
        }
        if (!KivModuleInRange(f.frequencyHz, 20.0f, 20000.0f)) {
            return KivResult::ParameterOutOfRange(kFieldFrequency);
        }
        // A NaN fails this test as well. The lower end is wider than the parametric range, so
        // passing here does not promise that the compile succeeds.
        if (!KivModuleInRange(f.qFactor, 0.001f, 10.0f)) {
            return KivResult::ParameterOutOfRange(kFieldQ);
        }
        if (!KivModuleInRange(f.gainDb, -15.0f, 15.0f)) {
            return KivResult::ParameterOutOfRange(kFieldGain);
        }
    }
    // Zero is allowed and compiles to a coefficient of 1.
    if (!KivModuleInRange(params->crossFadeSmoothing, 0.0f, 250.0f)) {
        return KivResult::ParameterOutOfRange(kFieldCrossFade);
    }
    return KivResult::Success;
}

// Takes the inner feature and inner record, not the content ones; the feature comes from
// KivContentEqInnerFeature. The Content mode accepts a section right on the stability limit, which
// the plain parametric check refuses.
KivModuleResult kivContentEqCheckCompiledParametersConfiguration(
    const KivModuleConfig* config, const KivParametricEqualizerFeatureConfig* feature,
    const KivParametricEqualizerCompiledParameters* compiled) noexcept
{
    return KivParametricEqCheckCompiled(config, feature, compiled, KivEqCompiledCheck::Content);
}

// Room for the record and its filter array in one block: three filters need 24 * 3 + 24 = 96
// bytes.
KivModuleResult kivContentEqGetParametersSize(const KivContentEqFeatureConfig* feature, std::uint64_t* size) noexcept
{
    const auto bytes = [](const KivContentEqFeatureConfig& f) {
        return sizeof(KivContentEqFilter) * std::uint64_t{f.maxNumTuningFilters} + sizeof(KivContentEqParameters);
    };
    return KivModuleCheckedSize(size, kivContentEqCheckFeatureConfiguration, bytes, feature);
}

// Sets the count and the array pointer and leaves filter values and cross-fade time as they were.
// The memory must have the size from kivContentEqGetParametersSize, and this call must precede
// kivContentEqGetDefaultParameters, which writes through the pointer.
KivModuleResult kivContentEqInitialiseParameters(const KivContentEqFeatureConfig* feature,
                                                 KivContentEqParameters* params) noexcept
{
    if (const KivModuleResult r = KivModuleCheckFeatureFor(kivContentEqCheckFeatureConfiguration, feature, params);
        r != KivResult::Success) {
        return r;
    }
    params->filterCount = feature->maxNumTuningFilters;
    // Points into the caller's own block, so a byte copy of the record elsewhere still refers to
    // the old array.
    params->filters = reinterpret_cast<KivContentEqFilter*>(params + 1);
    return KivResult::Success;
}

// Fills as many filters as the feature allows and the cross-fade time, but does not touch
// filterCount; that comes from kivContentEqInitialiseParameters.
KivModuleResult kivContentEqGetDefaultParameters(const KivContentEqFeatureConfig* feature,
                                                 KivContentEqParameters* params) noexcept
{
    if (const KivModuleResult r = KivModuleCheckFeatureFor(kivContentEqCheckFeatureConfiguration, feature, params);
        r != KivResult::Success) {
        return r;
    }
    if (params->filters == nullptr) {
        return KivResult::ParameterOutOfRange(kFieldFilters);
    }
    for (std::uint32_t i = 0; i < feature->maxNumTuningFilters; ++i) {
        // Bypass keeps the default inaudible, while the other values lie within the ranges of
        // kivContentEqCheckParameters, so the record passes as it stands.
        params->filters[i] = {KivEqTopologyButterworth, KivEqTypeBypass, 4, 500.0f, 0.707f, 0.0f};
    }
    params->crossFadeSmoothing = 50.0f;
    return KivResult::Success;
}

// Besides giving the size, this is the test of whether channels and filters fit together, since
// the parametric equalizer judges the product. The size is written on success alone.
KivModuleResult kivContentEqGetCompiledParametersSize(const KivModuleConfig* config,
                                                      const KivContentEqFeatureConfig* feature,
                                                      std::uint64_t* size) noexcept
{
    if (config == nullptr || feature == nullptr || size == nullptr) {
        return KivResult::NullArgument;
    }
    if (const KivModuleResult r = KivContentEqCheckRecords(config, feature); r != KivResult::Success) {
        return r;
    }
    const KivParametricEqualizerFeatureConfig inner = KivContentEqInnerFeature(*config, *feature);
    std::uint64_t innerSize = 0;
    // Whatever the parametric reason, the caller sees the content filter count as out of range.
    // Three channels with 20 filters ask for 60 inner filters and end here; stereo with 20 asks
    // for 40 and passes.
    if (kivParametricEqualizerGetCompiledParametersSize(config, &inner, &innerSize) != KivResult::Success) {
        return KivResult::ParameterOutOfRange(kFieldCount);
    }
    *size = innerSize + kHeadSize;
    return KivResult::Success;
}

// Computes the compiled size just for its checks, so the scratch and instance sizes refuse the
// same configurations with the same results.
KivModuleResult KivContentEqCheckedInnerFeature(const KivModuleConfig* config, const KivContentEqFeatureConfig* feature,
                                                KivParametricEqualizerFeatureConfig* inner) noexcept
{
    std::uint64_t compiledSize = 0;
    const KivModuleResult check = kivContentEqGetCompiledParametersSize(config, feature, &compiledSize);
    if (check != KivResult::Success) {
        return check;
    }
    *inner = KivContentEqInnerFeature(*config, *feature);
    return KivResult::Success;
}

// Must add up the same two parts that kivContentEqCompileParameters lays out in the scratch, the
// rounded inner record and then the parametric scratch.
KivModuleResult kivContentEqGetCompileScratchSize(const KivModuleConfig* config,
                                                  const KivContentEqFeatureConfig* feature,
                                                  std::uint64_t* size) noexcept
{
    KivParametricEqualizerFeatureConfig inner{};
    if (const KivModuleResult r = KivContentEqCheckedInnerFeature(config, feature, &inner); r != KivResult::Success) {
        return r;
    }
    std::uint64_t innerScratch = 0;
    kivParametricEqualizerGetCompileScratchSize(config, &inner, &innerScratch);
    *size = InnerParametersSize(inner) + innerScratch;
    return KivResult::Success;
}

// The caller sizes compiled and scratch with the two size functions. Refusals up to the filter
// conversion leave compiled untouched; a failure of the inner compile leaves it cleared and partly
// filled. The scratch is not needed once the call returns.
KivModuleResult kivContentEqCompileParameters(const KivModuleConfig* config, const KivContentEqFeatureConfig* feature,
                                              const KivContentEqParameters* params,
                                              KivContentEqCompiledParameters* compiled, void* scratch) noexcept
{
    if (config == nullptr || feature == nullptr || params == nullptr || compiled == nullptr || scratch == nullptr) {
        return KivResult::NullArgument;
    }
    std::uint64_t size = 0;
    // Parameters are checked before the configuration, so with both at fault the parameter result
    // is returned.
    KivModuleResult result = kivContentEqCheckParameters(feature, params);
    if (result == KivResult::Success) {
        result = kivContentEqGetCompiledParametersSize(config, feature, &size);
    }
    if (result != KivResult::Success) {
        return result;
    }
    const KivParametricEqualizerFeatureConfig innerFeature = KivContentEqInnerFeature(*config, *feature);
    auto* innerParams = static_cast<KivParametricEqualizerParameters*>(scratch);
    void* innerScratch = static_cast<std::uint8_t*>(scratch) + InnerParametersSize(innerFeature);
    // Has to come before the loop below, which writes through innerParams->filters.
    result = kivParametricEqualizerInitialiseParameters(&innerFeature, innerParams);
    if (result != KivResult::Success) {
        return result;
    }
    const std::uint32_t channels = config->inputChannelCount;
    for (std::uint32_t i = 0; i < feature->maxNumTuningFilters; ++i) {
        for (std::uint32_t c = 0; c < channels; ++c) {
            // Interleaved by channel: in stereo, filter 1 on channel 0 goes to index 2. The last
            // index is numFilters - 1, so the array is filled exactly.
            innerParams->filters[i * channels + c] = ToParametric(params->filters[i], c);
        }
    }

    // The size covers head and inner record, so both the head fields and the inner compile have to
    // follow this clearing.
    std::memset(static_cast<void*>(compiled), 0, size);
    compiled->config = *config;
    compiled->reserved = 0;
    compiled->maxNumTuningFilters = feature->maxNumTuningFilters;
    compiled->inner = reinterpret_cast<KivParametricEqualizerCompiledParameters*>(compiled + 1);
    // Its failures go to the caller unchanged and use parametric field numbers: -1004008 from here
    // can mean a Q out of range, not kFieldCrossFade.
    result = kivParametricEqualizerCompileParameters(config, &innerFeature, innerParams, compiled->inner,
                                                     innerScratch);
    if (result != KivResult::Success) {
        return result;
    }
    // The content equalizer's own cross-fade time (up to 250 ms, beyond the
    // parametric record's 100 ms) drives the enable cross-fade.
    ComputeSmoothingCoefficient(config->inputSampleRate, params->crossFadeSmoothing, -100.0f,
                                &compiled->inner->crossFadeCoefficient);
    return KivResult::Success;
}
