// Run-time half: instance layout, set-up, processing. Process, Reset and the
// getters are real-time safe: no allocation, no locks, no system calls.
#include <cstring>

#include "kiv/dsp/FloatArrays.h"
#include "kiv/dsp/KivModuleShell.h"
#include "kiv/dsp/KivModuleFeatureChecks.h"
#include "kiv/mbc/MultiBandCompressorModule.h"

// Lays a multi-band compressor out in one block of memory from the caller and runs it on blocks of
// audio. Layout walks the block twice, once to measure it and once to set the pointers, and Init
// then takes a compiled record and resets the filters and bands. TakeRecord copies a record into
// the instance and sets up for its mode, at Init and again when a new record comes in. Process
// applies the pre gain, runs either the contiguous path (split, compress, sum) or the floating
// path (bands in series), then applies the post gain. Both paths share the bands, the band buffers
// and the scratch tables.
struct KivModuleInst {
    KivModuleConfig config;
    std::uint32_t bandCount;
    std::uint64_t marker;
    // The instance's own copy of the record. Its array pointers are set by TakeRecord to lie
    // behind it in the same block, so the caller's record is not needed after the call.
    KivMultiBandCompressorCompiledParameters* compiled;
    KivCrossoverNetwork** crossovers;
    // Output count the networks were last initialised for. 0 means they are not in use, either
    // because no contiguous record was taken yet or because a floating one came last; ResetBands
    // then leaves them alone.
    std::uint32_t crossoverOutputs;
    KivBiquadCascade** bandPassFilters;  // [channel * bandCount + band]
    KivBiquadCascade** allPassFilters;
    // The extra band at index bandCount does no compression: the contiguous path uses its delay
    // for the outputs that lie outside the bands.
    KivCompressorBand* bands;            // bandCount + 1
    float** bandBuffers;                 // [channel * (bandCount + 2) + buffer]
    // Three tables of one pointer per channel. They hold no samples, and each path assigns them
    // its own use, so nothing in them carries over from one block to the next.
    float** scratch[3];
    // The floating path keeps its running signal at the start of this, one stretch of
    // inputFrameCount floats per channel.
    float* workBuffers;
    float mix;
    std::uint32_t taken;  // frames the bands took in since they were last at rest
    float* dry;
    std::uint8_t enabled;
};

namespace {

// Layout reserves this many bytes and TakeRecord gives the same figure to MbcPointCompiledArrays,
// so both have to ask with the same configuration and band count.
std::uint64_t CompiledSize(const KivModuleConfig* c, std::uint32_t n) noexcept {
    KivMultiBandCompressorFeatureConfig f{n};
    std::uint64_t size = 0;
    kivMultiBandCompressorGetCompiledParametersSize(c, &f, &size);
    return size;
}

// Eight times the rate factor that the set-up also passes to the detector windows as L; a factor
// of 16 would give 128 frames.
std::uint32_t LatencyFrames(const KivModuleConfig& c) noexcept {
    return 8u * static_cast<std::uint32_t>(GetRateFactor(static_cast<std::int32_t>(c.inputSampleRate), 16));
}

// Walks the layout; with an instance it also sets the pointers. Returns the total size.
std::uint64_t Layout(const KivModuleConfig& c, std::uint32_t n, KivModuleInst* inst) noexcept {
    // Null on a size-only walk. Nothing may be written through the table pointers in that case,
    // hence the tests of base below.
    unsigned char* base = reinterpret_cast<unsigned char*>(inst);
    const std::uint64_t ch = c.inputChannelCount, frames = c.inputFrameCount;
    std::uint64_t at = KivModuleAlignUp(sizeof(KivModuleInst));
    // Hands out the next region and moves on by its rounded size. Both walks make the same calls
    // in the same order, which is what makes the measured size match the placed one; a take that
    // ran only with an instance would break Init's comparison.
    auto take = [&](std::uint64_t bytes) {
        unsigned char* p = base != nullptr ? base + at : nullptr;
        at += KivModuleAlignUp(bytes);
        return p;
    };
    auto* compiled = take(CompiledSize(&c, n));
    std::uint64_t networkBytes = 0;
    // Sized for the largest network, one output per band plus one below and one above. A later
    // record with another output count then fits without new memory.
    CrossoverGetInstanceSize(n + 2, &networkBytes);
    auto* networkTable = reinterpret_cast<KivCrossoverNetwork**>(take(sizeof(void*) * ch));
    for (std::uint64_t i = 0; i < ch; ++i) {
        auto* net = reinterpret_cast<KivCrossoverNetwork*>(take(networkBytes));
        if (base != nullptr) networkTable[i] = net;
    }
    std::uint64_t cascadeBytes = 0;
    BiquadCascadeGetInstanceSize(1, &cascadeBytes);
    auto* bandPass = reinterpret_cast<KivBiquadCascade**>(take(sizeof(void*) * ch * n));
    auto* allPass = reinterpret_cast<KivBiquadCascade**>(take(sizeof(void*) * ch * n));
    // Each band has a band-pass and an all-pass cascade of one section for each channel, because
    // every channel needs filter state of its own.
    for (std::uint64_t i = 0; i < ch * n; ++i) {
        auto* bp = reinterpret_cast<KivBiquadCascade*>(take(cascadeBytes));
        auto* ap = reinterpret_cast<KivBiquadCascade*>(take(cascadeBytes));
        if (base != nullptr) {
            bandPass[i] = bp;
            allPass[i] = ap;
        }
    }
    auto* bands = reinterpret_cast<KivCompressorBand*>(take(sizeof(KivCompressorBand) * (n + 1)));
    // One run of floats for the delay lines of all n + 1 bands, shared out where delayLines is set
    // below.
    auto* lines = reinterpret_cast<float*>(take(sizeof(float) * (n + 1) * ch * KivCompressorBandChannelFloats));
    auto* bufferTable = reinterpret_cast<float**>(take(sizeof(void*) * ch * (n + 2)));
    auto* buffers = reinterpret_cast<float*>(take(sizeof(float) * ch * (n + 2) * frames));
    float** scratch[3];
    for (auto& s : scratch) s = reinterpret_cast<float**>(take(sizeof(void*) * ch));
    auto* work = reinterpret_cast<float*>(take(sizeof(float) * 3 * ch * frames));
    auto* dry = reinterpret_cast<float*>(take(sizeof(float) * ch * frames));
    if (base != nullptr) {
        inst->compiled = reinterpret_cast<KivMultiBandCompressorCompiledParameters*>(compiled);
        inst->crossovers = networkTable;
        inst->bandPassFilters = bandPass;
        inst->allPassFilters = allPass;
        inst->bands = bands;
        // Band b starts after the lines of b bands: in stereo, band 2 begins 4 *
        // KivCompressorBandChannelFloats floats in.
        for (std::uint32_t b = 0; b <= n; ++b) bands[b].delayLines = lines + b * ch * KivCompressorBandChannelFloats;
        inst->bandBuffers = bufferTable;
        // Buffers lie channel by channel. With 3 bands and 256 frames, channel 1 starts at entry
        // 5, which is float 1280.
        for (std::uint64_t i = 0; i < ch * (n + 2); ++i) bufferTable[i] = buffers + i * frames;
        for (int s = 0; s < 3; ++s) inst->scratch[s] = scratch[s];
        inst->workBuffers = work;
        inst->dry = dry;
    }
    return at;
}

using Runtime = KivModuleRuntime<KivModuleInst>;

// A band edge truncated to whole hertz for the detector window; 20 for 0 and
// for values no compile step writes (negative, NaN, beyond the checked range).
std::int32_t DetectorFrequency(float edge) noexcept {
    // Written as a negated range test because NaN fails both comparisons and so ends up at 20. The
    // upper bound keeps the cast within int32, where a larger float would be undefined behaviour.
    // An edge of 199.7 gives 199, and 0.5 gives 20.
    if (!(edge >= 1.0f && edge <= 1.0e7f)) return 20;
    return static_cast<std::int32_t>(edge);
}

// The set-up of a record's mode; the record is already in the instance.
void SetUpContiguous(KivModuleInst* inst) noexcept {
    const auto* c = inst->compiled;
    const std::int32_t rate = static_cast<std::int32_t>(inst->config.inputSampleRate);
    const std::int32_t L = GetRateFactor(rate, 16);
    // Networks are built again just when the number of outputs changes; otherwise they get new
    // coefficients. A fresh instance and one that comes from the floating mode hold 0 here, so a
    // contiguous record with outputs takes the CrossoverInit branch.
    if (c->outputCount != inst->crossoverOutputs) {
        inst->crossoverOutputs = c->outputCount;
        for (std::uint32_t ch = 0; ch < inst->config.inputChannelCount; ++ch)
            CrossoverInit(inst->crossovers[ch], c->outputCount, c->sections);
        // The lanes' plan here, so that ProcessContiguous only runs it.
        CrossoverPlanChannels(inst->crossovers, inst->config.inputChannelCount, inst->bandCount + 2);
    } else {
        for (std::uint32_t ch = 0; ch < inst->config.inputChannelCount; ++ch)
            CrossoverSetCoefficients(inst->crossovers[ch], c->sections);
    }
    for (std::uint32_t i = 0; i < inst->bandCount; ++i) {
        float edge = 20.0f;
        // The detector follows the band's lower edge. If outputFlags[0] is 0 there is no output
        // below band 0, so band 0 has no lower edge and keeps 20, and the other edges sit one
        // place earlier. With frequencies 200 and 2000 the bands get 20, 200 and 2000; with the
        // flag set and 50, 200, 2000 they get 50, 200 and 2000.
        if (!(i == 0 && c->outputFlags[0] == 0))
            edge = c->outputFlags[0] == 0 ? c->crossoverFrequencies[i - 1] : c->crossoverFrequencies[i];
        const std::int32_t f = DetectorFrequency(edge);
        LevelDetectorSetWindow(&inst->bands[i].detector, rate, L, f);
        LevelDetectorSetWindow(&inst->bands[i].sideDetector, rate, L, f);
        // Flags are shifted by one in this mode: [0] is the output below the bands, [i + 1] is
        // band i, [n + 1] the output above. A band that is off is reset, so what it held while on
        // does not reach a later record that turns it on.
        if (c->outputFlags[i + 1] == 0) CompressorBandReset(&inst->bands[i], static_cast<std::int32_t>(inst->config.inputChannelCount));
    }
}

void SetUpFloating(KivModuleInst* inst) noexcept {
    const auto* c = inst->compiled;
    const std::int32_t rate = static_cast<std::int32_t>(inst->config.inputSampleRate);
    const std::int32_t L = GetRateFactor(rate, 16);
    const std::uint32_t n = inst->bandCount;
    for (std::uint32_t i = 0; i < n; ++i) {
        for (std::uint32_t ch = 0; ch < inst->config.inputChannelCount; ++ch) {
            // Sections come in pairs, band-pass first: band 2 uses sections 4 and 5. All channels
            // share the coefficients.
            BiquadCascadeInit(inst->bandPassFilters[ch * n + i], 1, &c->sections[2 * i]);
            BiquadCascadeInit(inst->allPassFilters[ch * n + i], 1, &c->sections[2 * i + 1]);
        }
        // In this mode both the frequencies and the flags are indexed by the band itself, without
        // the shift of the contiguous mode.
        const std::int32_t f = DetectorFrequency(c->crossoverFrequencies[i]);
        LevelDetectorSetWindow(&inst->bands[i].detector, rate, L, f);
        LevelDetectorSetWindow(&inst->bands[i].sideDetector, rate, L, f);
        if (c->outputFlags[i] == 0) CompressorBandReset(&inst->bands[i], static_cast<std::int32_t>(inst->config.inputChannelCount));
    }
    // Marks the networks as out of use, so the next contiguous record initialises and plans them
    // again even if its output count is the one they had before.
    inst->crossoverOutputs = 0;
}

// Stability of the sections a record's mode uses, checked before the record is taken.
KivModuleResult CheckSections(const KivMultiBandCompressorCompiledParameters* c, std::uint32_t n) noexcept {
    // The contiguous count is that of the full network with n + 2 outputs, whatever the record's
    // own output count; the floating count is one pair per band, so 6 for 3 bands.
    const std::uint32_t count = c->compressorMode == 0 ? CrossoverSections(n + 2) : 2 * n;
    // Any failure of the check becomes this one code.
    return BiquadCascadeCheckStability(c->sections, count) == KivResult::Success ? KivResult::Success : -1003017;
}

void TakeRecord(KivModuleInst* inst, const KivMultiBandCompressorCompiledParameters* compiled) noexcept {
    const std::uint64_t size = CompiledSize(&inst->config, inst->bandCount);
    // Keeps the source's array pointers at hand, since the pointers inside the instance's copy are
    // replaced two steps on. It also lets the record passed in be the instance's own.
    const KivMultiBandCompressorCompiledParameters source = *compiled;
    *inst->compiled = source;
    // Has to come before the moves: until then the copied pointers still lead to the source's
    // arrays, and the moves would write there.
    MbcPointCompiledArrays(inst->compiled, inst->bandCount, size);
    std::memmove(inst->compiled->crossoverFrequencies, source.crossoverFrequencies, 4ull * (inst->bandCount + 1));
    std::memmove(inst->compiled->sections, source.sections, MbcCrossoverCoefficientBytes(inst->bandCount));
    std::memmove(inst->compiled->outputFlags, source.outputFlags, 4ull * (inst->bandCount + 2));
    std::memmove(inst->compiled->bands, source.bands, 64ull * inst->bandCount);
    // The set-up reads the instance's copy, so it runs after all four arrays are in place.
    if (inst->compiled->compressorMode == 0) SetUpContiguous(inst);
    else SetUpFloating(inst);
}

// Clears the crossovers, the band filters and the compressor bands.
void ResetBands(KivModuleInst* inst) noexcept {
    const std::uint32_t ch = inst->config.inputChannelCount;
    // Networks that are out of use may never have been initialised, so they are not touched.
    for (std::uint32_t c = 0; c < ch; ++c)
        if (inst->crossoverOutputs != 0) CrossoverReset(inst->crossovers[c]);
    // Init demands zero-filled memory, so a section count of 0 marks a cascade that no floating
    // record has set up yet.
    for (std::uint32_t i = 0; i < ch * inst->bandCount; ++i) {
        if (inst->bandPassFilters[i]->sectionCount != 0) BiquadCascadeReset(inst->bandPassFilters[i]);
        if (inst->allPassFilters[i]->sectionCount != 0) BiquadCascadeReset(inst->allPassFilters[i]);
    }
    // Up to and including bandCount, to clear the delay of the extra band as well.
    for (std::uint32_t b = 0; b <= inst->bandCount; ++b) CompressorBandReset(&inst->bands[b], static_cast<std::int32_t>(ch));
}

void Scale(float** channels, std::uint32_t ch, std::uint32_t frames, float g) noexcept {
    for (std::uint32_t c = 0; c < ch; ++c)
        for (std::uint32_t t = 0; t < frames; ++t) channels[c][t] *= g;
}

void Accumulate(float* dst, const float* src, std::uint32_t frames) noexcept {
    for (std::uint32_t t = 0; t < frames; ++t) dst[t] += src[t];
}

// dst += src[0], then src[1], ... per sample in that order, up to three in one pass.
void AccumulateInOrder(float* dst, float* const* src, std::uint32_t count, std::uint32_t frames) noexcept {
    std::uint32_t i = 0;
    // Float addition depends on order, so the grouping keeps the sums of a buffer-by-buffer loop
    // while walking dst fewer times. Five sources take a pass of three and one of two; four take
    // three and one. Writing i + 3 <= count avoids count - 3, which would wrap for small unsigned
    // counts.
    for (; i + 3 <= count; i += 3) {
        const float *a = src[i], *b = src[i + 1], *c = src[i + 2];
        for (std::uint32_t t = 0; t < frames; ++t) dst[t] = ((dst[t] + a[t]) + b[t]) + c[t];
    }
    if (i + 2 <= count) {
        const float *a = src[i], *b = src[i + 1];
        for (std::uint32_t t = 0; t < frames; ++t) dst[t] = (dst[t] + a[t]) + b[t];
        i += 2;
    }
    if (i < count) Accumulate(dst, src[i], frames);
}

void ProcessContiguous(KivModuleInst* inst, float** channels) noexcept {
    const auto* c = inst->compiled;
    const std::uint32_t n = inst->bandCount, ch = inst->config.inputChannelCount, frames = inst->config.inputFrameCount;
    // Flags from an image may hold any word; the buffer index takes 0 or 1.
    const std::uint32_t m = c->outputCount, b = c->outputFlags[0] != 0 ? 1 : 0, top = c->outputFlags[n + 1];
    float** buffers = inst->scratch[0];
    CrossoverProcessChannels(inst->crossovers, ch, channels, inst->bandBuffers, n + 2, frames);
    for (std::uint32_t k = 0; k < ch; ++k) {
        float** out = inst->bandBuffers + k * (n + 2);
        // The channels become the sum from here on, which is possible because the crossover has
        // already read the input.
        std::memset(channels[k], 0, sizeof(float) * frames);
        if (b != 0) Accumulate(channels[k], out[0], frames);
        if (top != 0) Accumulate(channels[k], out[m - 1], frames);
    }
    // The outputs outside the bands pass uncompressed, but through a delay, so that they line up
    // with the bands. Without such outputs the channels are still zero and there is nothing to
    // delay.
    if (b != 0 || top != 0)
        CompressorBandDelay(&inst->bands[n], channels, channels, static_cast<std::int32_t>(frames), static_cast<std::int32_t>(ch));
    for (std::uint32_t i = 0; i < n; ++i) {
        for (std::uint32_t k = 0; k < ch; ++k) buffers[k] = inst->bandBuffers[k * (n + 2) + i + b];
        // A band that is off still belongs to the sum. It is delayed rather than skipped, since
        // dropping it would leave a hole in the spectrum.
        if (c->outputFlags[i + 1] != 0)
            CompressorBandProcess(&inst->bands[i], &c->bands[i], buffers, buffers, static_cast<std::int32_t>(frames),
                                  static_cast<std::int32_t>(ch), inst->scratch[1]);
        else
            CompressorBandDelay(&inst->bands[i], buffers, buffers, static_cast<std::int32_t>(frames), static_cast<std::int32_t>(ch));
    }
    // Added last, on top of the delayed outer outputs, in band order from output b.
    for (std::uint32_t k = 0; k < ch; ++k) AccumulateInOrder(channels[k], inst->bandBuffers + k * (n + 2) + b, n, frames);
}

void ProcessFloating(KivModuleInst* inst, float** channels) noexcept {
    const auto* c = inst->compiled;
    const std::uint32_t n = inst->bandCount, ch = inst->config.inputChannelCount, frames = inst->config.inputFrameCount;
    float** running = inst->scratch[0];
    float** band = inst->scratch[1];
    // channels keeps the input until the end, because the band-pass of every band reads it. The
    // gains act on running, one band after another, so a band's detector does not hear the cuts of
    // the bands before it.
    for (std::uint32_t k = 0; k < ch; ++k) {
        running[k] = inst->workBuffers + k * frames;
        std::memcpy(running[k], channels[k], sizeof(float) * frames);
    }
    for (std::uint32_t i = 0; i < n; ++i) {
        // A band that is off leaves the running signal as it is, with no all-pass applied.
        if (c->outputFlags[i] == 0) continue;
        KivCompressorBand* cb = &inst->bands[i];
        const std::uint32_t L = static_cast<std::uint32_t>(cb->subFrameLength);
        for (std::uint32_t k = 0; k < ch; ++k) band[k] = inst->bandBuffers[k * (n + 2) + i];
        // The block must be a whole number of sub-frames: for 256 frames and an L of 16, o ends at
        // 240. Each round reuses the first L samples of the band buffer.
        for (std::uint32_t o = 0; o < frames; o += L) {
            for (std::uint32_t k = 0; k < ch; ++k)
                BiquadCascadeProcess(inst->bandPassFilters[k * n + i], channels[k] + o, band[k], L);
            // Read before CompressorBandProcess, which moves lastGain on; the two values are the
            // ends of the gain ramp.
            const float g0 = cb->lastGain;
            // Run for the gain it leaves in lastGain. The samples it writes to band are replaced
            // by the all-pass output below.
            CompressorBandProcess(cb, &c->bands[i], band, band, static_cast<std::int32_t>(L), static_cast<std::int32_t>(ch),
                                  inst->scratch[2]);
            // From 1.0 to 0.5 over 16 samples the step is -0.03125. The last sample gets 0.53125,
            // and the next sub-frame starts at 0.5, so the ramp has no jump or repeated value.
            const float step = (cb->lastGain - g0) / static_cast<float>(L);
            for (std::uint32_t k = 0; k < ch; ++k) {
                float* r = running[k] + o;
                BiquadCascadeProcess(inst->allPassFilters[k * n + i], r, band[k], L);
                // Each channel starts the ramp anew, so all channels get the same gain at the same
                // sample.
                float G = g0;
                for (std::uint32_t j = 0; j < L; ++j) {
                    // Blends the signal with its all-pass version. Where the all-pass leaves a
                    // frequency unchanged the weights add up to 1 and it passes as is; where it
                    // inverts it, the result is G times the input. For G = 0.5 the weights are
                    // 0.25 and 0.75, giving 1.0 and 0.5. A G of 1 leaves the signal untouched.
                    r[j] = (1.0f - G) * 0.5f * band[k][j] + (1.0f + G) * 0.5f * r[j];
                    G += step;
                }
            }
        }
    }
    for (std::uint32_t k = 0; k < ch; ++k) std::memcpy(channels[k], running[k], sizeof(float) * frames);
}

}  // namespace

// Measures with the same walk that Init uses to place the parts, so the two cannot drift apart
// when a region is added to Layout.
KivModuleResult kivMultiBandCompressorGetInstanceSize(const KivModuleConfig* config,
                                                      const KivMultiBandCompressorFeatureConfig* feature,
                                                      std::uint64_t* size) noexcept {
    const auto bytes = [](const KivModuleConfig& c, const KivMultiBandCompressorFeatureConfig& f) {
        return Layout(c, f.numCompressorBands, nullptr);
    };
    return KivModuleCheckedSize(size, MbcCheckConfigurationAndFeature, bytes, config, feature);
}

KivModuleResult kivMultiBandCompressorInit(KivModuleInst* inst, const KivModuleConfig* config,
                                           const KivMultiBandCompressorFeatureConfig* feature,
                                           const KivMultiBandCompressorCompiledParameters* compiled,
                                           std::uint8_t enabled) noexcept {
    // The configuration, the feature and the record are judged before the instance is looked at,
    // so their errors take precedence over a null or misaligned block.
    KivModuleResult r = MbcCheckConfigurationAndFeature(config, feature);
    if (r == KivResult::Success) r = kivMultiBandCompressorCheckCompiledParametersConfiguration(config, feature, compiled);
    if (r != KivResult::Success) return r;
    if (inst == nullptr) return KivResult::NullArgument;
    if (!KivModuleIsAligned(inst)) return KivResult::NotAligned;
    if (inst->marker == KivModuleInitialisedMarker) return KivResult::AlreadyInitialised;
    // Some other leftover marker value is cleared, so that it alone does not fail the zero check
    // that follows.
    inst->marker = 0;
    const std::uint32_t n = feature->numCompressorBands;
    const std::uint64_t size = Layout(*config, n, nullptr);
    // The set-up relies on zeros: crossoverOutputs and the cascades' section counts read as "not
    // initialised" because of them.
    if (!KivModuleIsZeroFilled(inst, size)) return KivResult::InvalidArgument;
    inst->config = *config;
    inst->bandCount = n;
    // The placing walk has to end where the measuring walk did.
    if (Layout(*config, n, inst) != size) return KivResult::LayoutMismatch;
    for (std::uint32_t b = 0; b <= n; ++b) CompressorBandInit(&inst->bands[b], static_cast<std::int32_t>(config->inputSampleRate));
    inst->enabled = enabled;
    inst->mix = 0.0f;
    inst->taken = 0;
    inst->marker = KivModuleInitialisedMarker;
    r = CheckSections(compiled, n);
    if (r != KivResult::Success) {
        // The block is no longer zero-filled by now, so a new attempt at Init needs it zeroed
        // first.
        inst->marker = 0;
        return r;
    }
    TakeRecord(inst, compiled);
    // Follows TakeRecord because the output and section counts set there decide which filters get
    // reset.
    ResetBands(inst);
    return KivResult::Success;
}

KivModuleResult kivMultiBandCompressorSetCompiledParameters(KivModuleInst* inst,
                                                            const KivMultiBandCompressorCompiledParameters* compiled) noexcept {
    // The first function checks the record, the second takes it. Unlike Init, neither calls
    // ResetBands, so of the compressor bands the set-up resets just those that are off.
    return Runtime::SetCompiled(
        inst, compiled,
        [inst](const KivModuleConfig* config, const KivMultiBandCompressorCompiledParameters* c) {
            // The band count is fixed at Init, since the layout depends on it; a new record is
            // checked against that count.
            const KivMultiBandCompressorFeatureConfig feature{inst->bandCount};
            KivModuleResult r = kivMultiBandCompressorCheckCompiledParametersConfiguration(config, &feature, c);
            if (r == KivResult::Success) r = CheckSections(c, inst->bandCount);
            return r;
        },
        [](KivModuleInst& head, const KivMultiBandCompressorCompiledParameters& c) { TakeRecord(&head, &c); });
}

KivModuleResult kivMultiBandCompressorProcess(KivModuleInst* inst, float** channels) noexcept {
    if (const KivModuleResult r = Runtime::CheckProcessEveryBuffer(inst, channels); r != KivResult::Success) return r;
    const std::uint32_t ch = inst->config.inputChannelCount, frames = inst->config.inputFrameCount;
    const auto* c = inst->compiled;
    // The floating mode adds no delay, so it hands over a latency of 0.
    Runtime::LatencyFade(
        *inst, channels, c->compressorMode == 0 ? LatencyFrames(inst->config) : 0,
        [&](float* const* io) {
            auto** buffers = const_cast<float**>(io);
            // A glitch far beyond full scale reaches the bands as full scale.
            for (std::uint32_t k = 0; k < ch; ++k) BoundGlitchFloats(buffers[k], frames);
            // Applied before the bands, so the thresholds act on the signal with pre gain; the
            // post gain comes after them and does not affect detection.
            Scale(buffers, ch, frames, c->preGainLinear);
            if (c->compressorMode == 1) ProcessFloating(inst, buffers);
            else ProcessContiguous(inst, buffers);
            Scale(buffers, ch, frames, c->postGainLinear);
        },
        [&] { ResetBands(inst); });
    return KivResult::Success;
}

// Clears filter and band state and leaves the compiled record and its set-up as they are.
KivModuleResult kivMultiBandCompressorReset(KivModuleInst* inst) noexcept {
    return Runtime::Reset(inst, [](KivModuleInst& head) { ResetBands(&head); });
}

KivModuleResult kivMultiBandCompressorGetCurrentLatency(KivModuleInst* inst, std::uint32_t* latency) noexcept {
    // Only the contiguous bands lag the input, and only while on.
    return Runtime::CurrentLatency(inst, latency, [](const KivModuleInst& head) {
        return head.enabled != 0 && head.compiled->compressorMode == 0 ? LatencyFrames(head.config) : 0;
    });
}

KIV_MODULE_RUNTIME_GET_ENABLED(Runtime, std::uint8_t, kivMultiBandCompressorGetEnabled)
KIV_MODULE_RUNTIME_SET_ENABLED(Runtime, std::uint8_t, kivMultiBandCompressorSetEnabled)

KivModuleResult kivMultiBandCompressorRelease(KivModuleInst* inst) noexcept { return Runtime::Release(inst); }
