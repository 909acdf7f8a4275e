// The parametric compile step: designs every filter and groups the compiled
// filters by channel. Any thread; the record and scratch come from the caller.
#include <cstring>

#include "kiv/dsp/CrossFade.h"
#include "kiv/peq/EqFilterDesign.h"
#include "kiv/peq/ParametricEqModule.h"

namespace {

// Each filter owns two sections, whether or not its design needs both.
constexpr std::uint64_t kSectionPairSize = 2 * sizeof(KivBiquadCoefficients);
// The level the cross-fade has decayed to after the smoothing time. For a time of 50 at 48000 Hz
// that is 2400 samples, after which 10^-5 of the step is left.
constexpr float kCrossFadeLevelDb = -100.0f;

}  // namespace

// Tests for null only and takes the filter count as given. The scratch block holds the section
// pairs first and the design workspace behind them, as kivParametricEqualizerCompileParameters
// splits it.
KivModuleResult kivParametricEqualizerGetCompileScratchSize(const KivModuleConfig* config,
                                                            const KivParametricEqualizerFeatureConfig* feature,
                                                            std::uint64_t* size) noexcept
{
    if (config == nullptr || feature == nullptr || size == nullptr) {
        return KivResult::NullArgument;
    }
    *size = kSectionPairSize * feature->numFilters + kEqFilterDesignWorkspaceSize;
    return KivResult::Success;
}

// Nothing is written to the record until all checks have passed. If a design fails after that, the
// function returns with the record already cleared and only partly filled, so its content counts
// only on Success.
KivModuleResult kivParametricEqualizerCompileParameters(const KivModuleConfig* config,
                                                        const KivParametricEqualizerFeatureConfig* feature,
                                                        const KivParametricEqualizerParameters* params,
                                                        KivParametricEqualizerCompiledParameters* compiled,
                                                        void* scratch) noexcept
{
    if (config == nullptr || feature == nullptr || params == nullptr || compiled == nullptr || scratch == nullptr) {
        return KivResult::NullArgument;
    }
    std::uint64_t size = 0;
    // Each check runs only if the ones before it succeeded, so the caller gets the first failure.
    KivModuleResult result = kivParametricEqualizerCheckParameters(feature, params);
    if (result == KivResult::Success) {
        result = kivParametricEqualizerGetCompiledParametersSize(config, feature, &size);
    }
    if (result == KivResult::Success) {
        result = kivParametricEqualizerCheckConfiguration(config);
    }
    if (result == KivResult::Success) {
        result = kivParametricEqualizerCheckFeatureConfiguration(feature);
    }
    if (result != KivResult::Success) {
        return result;
    }

    const std::uint32_t numFilters = feature->numFilters;
    // Has to precede the field writes, the filter pointer above all, because it wipes the whole
    // block. The caller's memory must hold the size computed above.
    std::memset(static_cast<void*>(compiled), 0, size);
    compiled->config = *config;
    compiled->numFilters = numFilters;
    compiled->smoothingNumSamples = feature->smoothingNumSamples;
    compiled->filters = reinterpret_cast<KivParametricEqualizerCompiledFilter*>(compiled + 1);
    compiled->reserved = 0;
    ComputeSmoothingCoefficient(config->inputSampleRate, params->crossFadeSmoothing, kCrossFadeLevelDb,
                                &compiled->crossFadeCoefficient);

    auto* sections = static_cast<KivBiquadCoefficients*>(scratch);
    void* workspace = static_cast<std::uint8_t*>(scratch) + kSectionPairSize * numFilters;
    if (FillUnitySections(sections, 4 * numFilters) != KivResult::Success) {
        return KivResult::InnerFailure;
    }

    std::uint32_t placed = 0;
    std::uint32_t s = 0;
    // Walking the channels outside and the filters inside groups by channel and keeps the caller's
    // order within a channel. Filters on channels 1, 0, 1 come out as second, first, third.
    for (std::uint32_t c = 0; c < config->outputChannelCount; ++c) {
        const std::uint32_t first = s;
        for (std::uint32_t i = 0; i < numFilters; ++i) {
            const KivParametricEqualizerFilter& filter = params->filters[i];
            if (filter.channelIndex != c) {
                continue;
            }
            KivEqFilterDesignRequest request{};
            // This result is passed on unchanged, while a failed design becomes InnerFailure. An
            // unknown topology therefore reports its own code and an unknown type reports
            // InnerFailure.
            result = MapFilterToDesignRequest(config, &filter, &request);
            if (result != KivResult::Success) {
                return result;
            }
            if (DesignEqFilter(&sections[s], &request, workspace) != KivResult::Success) {
                return KivResult::InnerFailure;
            }
            // Steps over a whole pair even when the design used one section; the unused one stays
            // at unity.
            s += 2;
        }
        for (std::uint32_t pair = first; pair < s; pair += 2) {
            KivParametricEqualizerCompiledFilter& out = compiled->filters[placed++];
            out.sections[0] = sections[pair];
            out.sections[1] = sections[pair + 1];
            out.channelIndex = c;
        }
    }
    // Filters aimed at a channel the stream does not have are not designed.
    // Their entries become unity filters on the last channel, so that they
    // neither fail the record nor touch the audio (an all-zero entry would
    // pass the stability test and silence the channel it lands on).
    for (; placed < numFilters; ++placed) {
        KivParametricEqualizerCompiledFilter& out = compiled->filters[placed];
        FillUnitySections(out.sections, 4);
        // The last channel exists, because the configuration check has refused a channel count of
        // zero. Index 0 to count minus 1 is what the compiled check accepts.
        out.channelIndex = config->outputChannelCount - 1;
    }
    return KivResult::Success;
}
