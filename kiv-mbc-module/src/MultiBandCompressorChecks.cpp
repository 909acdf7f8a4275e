// Checks and record sizes shared by the run-time half and the compile step.
#include <cstring>

#include "kiv/dsp/KivModuleFeatureChecks.h"
#include "kiv/mbc/MultiBandCompressorModule.h"

namespace {

// Written as a negated in-range test so that NaN counts as outside: both comparisons with NaN are
// false, and the negation turns that into true. A plain v < lo || v > hi would let NaN through.
// Both limits belong to the range.
bool Outside(float v, float lo, float hi) noexcept { return !(v >= lo && v <= hi); }

}  // namespace

// Tests run in the order null, rate, frame count, channels, and the first failure decides the
// code. The rate has to be accepted before L is derived from it.
KivModuleResult kivMultiBandCompressorCheckConfiguration(const KivModuleConfig* c) noexcept {
    if (c == nullptr) return KivResult::NullArgument;
    // A negative index means the rate is not in the shared table. Input and output rates must
    // match, so there is no rate conversion here.
    if (KivModuleFindSharedSampleRate(c->inputSampleRate) < 0 || c->outputSampleRate != c->inputSampleRate)
        return KivResult::SampleRateUnsupported;
    const std::uint32_t L = static_cast<std::uint32_t>(GetRateFactor(static_cast<std::int32_t>(c->inputSampleRate), 16));
    // The block must be 16 to 4096 frames and a whole multiple of L, the same factor the band
    // smoothers divide the sample rate by. If L were 3, 480 frames would pass and 512 would fail
    // with a remainder of 2.
    if (c->inputFrameCount < L || c->outputFrameCount < L || c->inputFrameCount % L != 0 || c->inputFrameCount < 16 ||
        c->inputFrameCount > 4096 || c->outputFrameCount < 16 || c->outputFrameCount > 4096 ||
        c->inputFrameCount != c->outputFrameCount)
        return KivResult::FrameCountUnsupported;
    if (c->inputChannelCount != c->outputChannelCount || c->inputChannelCount < 1 || c->inputChannelCount > KivMbcMaxChannels)
        return KivResult::InputChannelsUnsupported;
    return KivResult::Success;
}

KivModuleResult kivMultiBandCompressorCheckFeatureConfiguration(const KivMultiBandCompressorFeatureConfig* f) noexcept {
    if (f == nullptr) return KivResult::NullArgument;
    // Zero has to be refused here because the contiguous compile step reads bands[0] and bands[n -
    // 1] without testing n.
    if (f->numCompressorBands < 1 || f->numCompressorBands > KivMbcMaxBands) return -1004000;
    return KivResult::Success;
}

// Returns the code of the first field that fails. The limits here do not depend on the sample
// rate; the compile step adds the tests that need the rate or the channel count. The feature count
// itself is not range-checked, so callers do that separately.
KivModuleResult kivMultiBandCompressorCheckParameters(const KivMultiBandCompressorFeatureConfig* f,
                                                      const KivMultiBandCompressorParameters* p) noexcept {
    if (f == nullptr || p == nullptr) return KivResult::NullArgument;
    if (p->bandCount != f->numCompressorBands) return -1003005;
    if (Outside(p->preGain, -60.0f, 60.0f)) return -1004002;
    if (Outside(p->postGain, -60.0f, 60.0f)) return -1004003;
    for (std::uint32_t i = 0; i < p->bandCount; ++i) {
        if (p->bands == nullptr) return -1004004;
        const auto& b = p->bands[i];
        if (Outside(b.lowerCutoffFrequency, 0.0f, 1000000.0f)) return -1004005;
        if (Outside(b.upperCutoffFrequency, 0.0f, 1000000.0f)) return -1004006;
        if (Outside(b.threshold, -100.0f, 12.0f)) return -1004007;
        if (Outside(b.ratio, 1.0f, 16.0f)) return -1004008;
        if (b.attack > 100) return -1004009;
        if (b.release < 50 || b.release > 2000) return -1004010;
        if (Outside(b.preGain, -100.0f, 24.0f)) return -1004011;
        if (Outside(b.postGain, -100.0f, 24.0f)) return -1004012;
        if (Outside(b.headroom, -100.0f, 100.0f)) return -1004013;
        if (Outside(b.maxAttenuation, -100.0f, 0.0f)) return -1004014;
        if (Outside(b.centerProtectionLevel, 0.0f, 24.0f)) return -1004015;
        // Equal edges are refused too, in both modes, so a band always has a width above zero.
        if (b.lowerCutoffFrequency >= b.upperCutoffFrequency) return -1004005;
    }
    if (p->compressorMode == 0) {
        for (std::uint32_t i = 0; i < p->bandCount; ++i) {
            const auto& b = p->bands[i];
            if (b.lowerCutoffFrequency > b.upperCutoffFrequency) return -1004017;
            // Neighbours must share exactly the same float, with no tolerance: 0 to 200 followed
            // by 200 to 2000 passes, while 200 followed by 201 fails. The compile step relies on
            // this, as it stores only the upper edge of each inner band. Mode 1 skips the test, so
            // its bands may overlap or leave gaps.
            if (i > 0 && b.lowerCutoffFrequency != p->bands[i - 1].upperCutoffFrequency) return -1004017;
        }
    }
    if (Outside(p->crossFadeSmoothing, 0.0f, 250.0f)) return -1004016;
    return KivResult::Success;
}

// Looks at header fields only and never follows the array pointers.
KivModuleResult kivMultiBandCompressorCheckCompiledParametersConfiguration(
    const KivModuleConfig* config, const KivMultiBandCompressorFeatureConfig* feature,
    const KivMultiBandCompressorCompiledParameters* compiled) noexcept {
    if (config == nullptr || feature == nullptr || compiled == nullptr) return KivResult::NullArgument;
    if (compiled->config.inputSampleRate != config->inputSampleRate ||
        compiled->config.outputSampleRate != config->outputSampleRate)
        return -1003006;
    if (compiled->reserved != 0) return -1003009;
    if (compiled->compressorMode > 1) return -1003015;
    if (compiled->bandCount != feature->numCompressorBands) return -1003010;
    // Contiguous bands can gain one output below the first band and one above the last, so three
    // bands give at most five outputs. The floating compile step leaves outputCount at zero, which
    // is why the test is limited to mode 0.
    if (compiled->compressorMode == 0 && (compiled->outputCount < 1 || compiled->outputCount > compiled->bandCount + 2))
        return -1003016;
    return KivResult::Success;
}

// A 32-byte header is followed by 52 bytes per band, so three bands take 188 bytes. On failure the
// size is left unwritten.
KivModuleResult kivMultiBandCompressorGetParametersSize(const KivMultiBandCompressorFeatureConfig* f,
                                                        std::uint64_t* size) noexcept {
    if (size == nullptr) return KivResult::NullArgument;
    const KivModuleResult r = kivMultiBandCompressorCheckFeatureConfiguration(f);
    if (r != KivResult::Success) return r;
    *size = 52ull * f->numCompressorBands + 32;
    return KivResult::Success;
}

// The caller must supply a block of the size reported by the function above. Only the count and
// the band pointer are set; every other field keeps what it held.
KivModuleResult kivMultiBandCompressorInitialiseParameters(const KivMultiBandCompressorFeatureConfig* f,
                                                           KivMultiBandCompressorParameters* p) noexcept {
    if (p == nullptr) return KivResult::NullArgument;
    const KivModuleResult r = kivMultiBandCompressorCheckFeatureConfiguration(f);
    if (r != KivResult::Success) return r;
    p->bandCount = f->numCompressorBands;
    // The pointer is an absolute address inside the same block, so a byte copy of the record would
    // still point at the old bands.
    p->bands = reinterpret_cast<KivMultiBandCompressorBandParameters*>(reinterpret_cast<unsigned char*>(p) + 32);
    return KivResult::Success;
}

KivModuleResult MbcCheckConfigurationAndFeature(const KivModuleConfig* config,
                                               const KivMultiBandCompressorFeatureConfig* feature) noexcept {
    const KivModuleResult r = kivMultiBandCompressorCheckConfiguration(config);
    return r != KivResult::Success ? r : kivMultiBandCompressorCheckFeatureConfiguration(feature);
}

namespace {

// Must add up the same parts as MbcPointCompiledArrays, which compares its end offset with this
// total. For n = 3 that is 96 + 16 + 20 + 192 = 324 bytes plus the crossover coefficients.
std::uint64_t CompiledSize(std::uint32_t n) noexcept {
    return 96 + 4ull * (n + 1) + MbcCrossoverCoefficientBytes(n) + 4ull * (n + 2) + 64ull * n;
}

}  // namespace

KivModuleResult kivMultiBandCompressorGetCompiledParametersSize(const KivModuleConfig* config,
                                                                const KivMultiBandCompressorFeatureConfig* f,
                                                                std::uint64_t* size) noexcept {
    // The configuration is checked but does not affect the size; only the band count does.
    const auto bytes = [](const KivModuleConfig&, const KivMultiBandCompressorFeatureConfig& feature) {
        return CompiledSize(feature.numCompressorBands);
    };
    return KivModuleCheckedSize(size, MbcCheckConfigurationAndFeature, bytes, config, f);
}

// Walks the block in layout order and aims each pointer at its part, returning true only if the
// walk ends exactly at size. For n = 3 the edges start at 96 and the sections at 112. The pointers
// are written even when the result is false, and they hold only for this address of the block.
bool MbcPointCompiledArrays(KivMultiBandCompressorCompiledParameters* c, std::uint32_t n, std::uint64_t size) noexcept {
    auto* base = reinterpret_cast<unsigned char*>(c);
    std::uint64_t at = 96;
    c->crossoverFrequencies = reinterpret_cast<float*>(base + at);
    at += 4ull * (n + 1);
    c->sections = reinterpret_cast<KivBiquadCoefficients*>(base + at);
    at += MbcCrossoverCoefficientBytes(n);
    c->outputFlags = reinterpret_cast<std::uint32_t*>(base + at);
    at += 4ull * (n + 2);
    c->bands = reinterpret_cast<KivCompressorBandCoefficients*>(base + at);
    at += 64ull * n;
    return at == size;
}
