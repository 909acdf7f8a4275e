// Compile step: gains, crossover or floating-band sections, output flags and
// band coefficients. Any thread; no allocation, no state.
#include <cmath>
#include <cstring>

#include "kiv/dsp/FilterDesign.h"
#include "kiv/dsp/KivModuleFeatureChecks.h"
#include "kiv/mbc/MultiBandCompressorModule.h"

namespace {

// Builds two smoothers that share a middle time constant: a tenth of the release is the release of
// the fast one and the attack of the slow one.
void DesignCompressorBandSmoothers(KivCompressorBandCoefficients* k, const KivMultiBandCompressorBandParameters& b,
                                   std::int32_t rate) noexcept {
    const std::int32_t L = GetRateFactor(rate, 16);
    // The coefficients are designed for the rate divided by L, not for the sample rate. The
    // division is between integers, so a remainder would be dropped.
    const float C = static_cast<float>(rate / L);
    const float attack = static_cast<float>(b.attack);
    const float release = static_cast<float>(b.release);
    // A release of 300 gives 30. Checked parameters have a release of 50 to 2000, hence 5 to 200
    // here, and the floor of 1 does not come into play.
    const float r10 = std::fmax(release * 0.1f, 1.0f);
    // This is -1.5 dB as an amplitude factor, about 0.841.
    const float hysteresis = std::pow(10.0f, -1.5f * 0.05f);
    k->fastSmoother = {hysteresis, BallisticsCoefficient(C, attack), BallisticsCoefficient(C, r10)};
    k->slowSmoother = {hysteresis, BallisticsCoefficient(C, r10), BallisticsCoefficient(C, release)};
}

// Flag slots are fixed: 0 is the region below the bands, j + 1 is band j, and n + 1 is the region
// above. The edges in f are packed from the front instead. Bands 100 to 1000 and 1000 to 5000 at
// 48000 give edges 100, 1000, 5000, both outer flags set and four outputs.
void MbcCompileContiguous(KivMultiBandCompressorCompiledParameters* c, const KivMultiBandCompressorParameters* p,
                          float rate) noexcept {
    const std::uint32_t n = p->bandCount;
    float* f = c->crossoverFrequencies;
    std::uint32_t* flags = c->outputFlags;
    std::uint32_t k = 0;
    flags[0] = 0;
    f[0] = 0.0f;
    if (p->bands[0].lowerCutoffFrequency != 0.0f) {
        flags[0] = 1;
        f[0] = p->bands[0].lowerCutoffFrequency;
        k = 1;
    }
    for (std::uint32_t j = 0; j < n; ++j) {
        flags[j + 1] = p->bands[j].enable != 0 ? 1 : 0;
        // When the first band starts at 0, k is still 0 and this overwrites the placeholder in
        // f[0]. The last band's upper edge is left to the test after the loop.
        if (j + 1 < n) f[k++] = p->bands[j].upperCutoffFrequency;
    }
    flags[n + 1] = 0;
    f[k] = 0.0f;
    // An upper edge equal to the full sample rate, not half of it, marks a band that is open at
    // the top and needs no output above it.
    if (p->bands[n - 1].upperCutoffFrequency != rate) {
        flags[n + 1] = 1;
        f[k++] = p->bands[n - 1].upperCutoffFrequency;
    }
    // k edges split the signal into k + 1 outputs. k reaches at most n + 1, which just fills the
    // edge array and gives n + 2 outputs.
    c->outputCount = k + 1;
    std::memset(c->sections, 0, sizeof(KivBiquadCoefficients) * CrossoverSections(n + 2));
    // A single band from 0 to the sample rate has no edge to split at, so the layout gets a null
    // edge list.
    const KivCrossoverLayout layout{c->outputCount, rate, c->outputCount > 1 ? f : nullptr};
    DesignCrossoverNetwork(c->sections, &layout);
}

// Each band is designed on its own and owns two sections, the band-pass at 2 * j and the all-pass
// at 2 * j + 1. A disabled band keeps zeroed sections.
void MbcCompileFloating(KivMultiBandCompressorCompiledParameters* c, const KivMultiBandCompressorParameters* p,
                        float rate) noexcept {
    const std::uint32_t n = p->bandCount;
    std::memset(c->sections, 0, sizeof(KivBiquadCoefficients) * 2 * n);
    // A first enabled band without usable edges gets the full-range centre.
    float centre = std::sqrt(20.0f * rate * 0.4f);
    float q = centre / (rate * 0.4f - 20.0f);
    for (std::uint32_t j = 0; j < n; ++j) {
        const auto& b = p->bands[j];
        c->outputFlags[j] = b.enable != 0 ? 1 : 0;
        c->crossoverFrequencies[j] = b.lowerCutoffFrequency;
        if (b.enable == 0) continue;
        // The open-edge markers become real frequencies before the logarithms: 0 turns into 20,
        // and an upper edge equal to the rate turns into 0.4 of it, which is 19200 at 48000.
        const float lo = b.lowerCutoffFrequency == 0.0f ? 20.0f : b.lowerCutoffFrequency;
        const float hi = b.upperCutoffFrequency == rate ? rate * 0.5f * 0.8f : b.upperCutoffFrequency;
        if (lo < hi) {
            // The centre is the geometric mean of the edges. For 200 to 800 it is 400, and q is
            // 400 / 600, about 0.67.
            centre = std::exp2((std::log2(hi) + std::log2(lo)) * 0.5f);
            q = centre / (hi - lo);
        }
        const KivFilterDesignSpec layout{centre, q, 1.0f, rate};
        DesignBandPassSection(&layout, &c->sections[2 * j]);
        DesignAllPassSection(&layout, &c->sections[2 * j + 1]);
    }
}

}  // namespace

KivModuleResult kivMultiBandCompressorGetCompileScratchSize(const KivModuleConfig* config,
                                                            const KivMultiBandCompressorFeatureConfig* feature,
                                                            std::uint64_t* size) noexcept {
    const auto none = [](const KivModuleConfig&, const KivMultiBandCompressorFeatureConfig&) {
        return std::uint64_t{0};
    };
    return KivModuleCheckedSize(size, MbcCheckConfigurationAndFeature, none, config, feature);
}

// The output block must have the size reported for this feature. Checks before the clear leave it
// untouched; a later error leaves it partly filled, so the record is usable only on success.
KivModuleResult kivMultiBandCompressorCompileParameters(const KivModuleConfig* config,
                                                        const KivMultiBandCompressorFeatureConfig* feature,
                                                        const KivMultiBandCompressorParameters* p,
                                                        KivMultiBandCompressorCompiledParameters* c) noexcept {
    if (c == nullptr) return KivResult::NullArgument;
    KivModuleResult r = MbcCheckConfigurationAndFeature(config, feature);
    if (r == KivResult::Success) r = kivMultiBandCompressorCheckParameters(feature, p);
    if (r != KivResult::Success) return r;
    const std::uint32_t n = feature->numCompressorBands;
    std::uint64_t size = 0;
    kivMultiBandCompressorGetCompiledParametersSize(config, feature, &size);
    // Has to come before the pointers are set, since it would wipe them. Disabled bands and the
    // floating mode's outputCount rely on these zeros.
    std::memset(c, 0, size);
    c->config = *config;
    c->bandCount = n;
    if (!MbcPointCompiledArrays(c, n, size)) return KivResult::LayoutMismatch;
    c->reserved = 0;
    // Decibels to amplitude: -6 gives about 0.5, and the checked range of -60 to 60 gives 0.001 to
    // 1000.
    c->preGainLinear = std::pow(10.0f, p->preGain * 0.05f);
    c->postGainLinear = std::pow(10.0f, p->postGain * 0.05f);
    c->compressorMode = p->compressorMode;
    const float rate = static_cast<float>(config->inputSampleRate);
    if (p->compressorMode == 0) MbcCompileContiguous(c, p, rate);
    if (p->compressorMode == 1) MbcCompileFloating(c, p, rate);
    const float half = static_cast<float>(config->inputSampleRate >> 1);
    for (std::uint32_t j = 0; j < n; ++j) {
        const auto& b = p->bands[j];
        // Needs the sample rate, so it sits here and not in the parameter check. At 48000 an edge
        // of 23999 passes, 24000 fails, and 48000 passes as the open-top marker. Disabled bands
        // are tested as well, because this comes before the enable test.
        if (b.upperCutoffFrequency >= half && b.upperCutoffFrequency != rate) return -1004006;
        if (b.centerProtectionEnable != 0 && config->inputChannelCount != 2) return -1006001;
        auto& k = c->bands[j];
        k.enabled = b.enable != 0 ? 1 : 0;
        if (k.enabled == 0) continue;
        k.threshold = b.threshold;
        // A ratio of 4 gives 0.75 and a ratio of 1 gives 0, meaning no reduction. The checked
        // minimum of 1 rules out a division by zero.
        k.slope = 1.0f - 1.0f / b.ratio;
        k.preGain = b.preGain;
        k.postGain = b.postGain;
        k.reserved = 0.0f;
        k.headroom = b.headroom;
        k.maxAttenuation = b.maxAttenuation;
        k.centerProtectionEnable = b.centerProtectionEnable != 0 ? 1 : 0;
        k.centerProtectionLevel = b.centerProtectionLevel;
        DesignCompressorBandSmoothers(&k, b, static_cast<std::int32_t>(config->inputSampleRate));
    }
    // The last coefficient's result is the result of the whole compile, so a failure there is
    // passed on to the caller.
    return ComputeSmoothingCoefficient(config->inputSampleRate, p->crossFadeSmoothing, -100.0f, &c->crossFadeCoefficient);
}
