// Cost of one stereo 256-frame block at 48 kHz through the parametric
// equalizer with 20 filters (10 per channel), steady and while a new compiled
// record glides in, next to a bare 20-section KivRampedBiquadCascade over
// the same samples.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kiv/dsp/RampedBiquadCascade.h"
#include "kiv/peq/ParametricEqModule.h"

namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kFrames = 256;
constexpr std::uint32_t kChannels = 2;
constexpr std::uint32_t kFilters = 20;
constexpr std::uint32_t kSmoothing = 4800;

struct Aligned {
    void* p;
    explicit Aligned(std::size_t size) : p(std::aligned_alloc(32, (size + 31) / 32 * 32))
    {
        std::memset(p, 0, (size + 31) / 32 * 32);
    }
    ~Aligned() { std::free(p); }
    Aligned(const Aligned&) = delete;
    Aligned& operator=(const Aligned&) = delete;
};

const KivModuleConfig kConfig{kRate, kFrames, kChannels, kRate, kFrames, kChannels};
const KivParametricEqualizerFeatureConfig kFeature{kFilters, kSmoothing};

// Ten peaking filters per channel, spread over the band.
struct Records {
    Aligned params;
    Aligned compiledA;
    Aligned compiledB;
    KivParametricEqualizerCompiledParameters* a;
    KivParametricEqualizerCompiledParameters* b;

    Records() : params(Size(0)), compiledA(Size(1)), compiledB(Size(1))
    {
        a = Compile(compiledA.p, 6.0f);
        b = Compile(compiledB.p, -6.0f);
    }
    static std::size_t Size(int kind)
    {
        std::uint64_t size = 0;
        if (kind == 0) {
            kivParametricEqualizerGetParametersSize(&kFeature, &size);
        } else {
            kivParametricEqualizerGetCompiledParametersSize(&kConfig, &kFeature, &size);
        }
        return size;
    }
    KivParametricEqualizerCompiledParameters* Compile(void* memory, float gainDb)
    {
        auto* p = static_cast<KivParametricEqualizerParameters*>(params.p);
        kivParametricEqualizerInitialiseParameters(&kFeature, p);
        p->crossFadeSmoothing = 50.0f;
        for (std::uint32_t i = 0; i < kFilters; ++i) {
            const float f = 40.0f * std::pow(1.9f, static_cast<float>(i / 2));
            p->filters[i] = {0, 7, 2, f, 1.0f, gainDb, i % kChannels};
        }
        std::uint64_t scratchSize = 0;
        kivParametricEqualizerGetCompileScratchSize(&kConfig, &kFeature, &scratchSize);
        Aligned scratch(scratchSize);
        auto* record = static_cast<KivParametricEqualizerCompiledParameters*>(memory);
        if (kivParametricEqualizerCompileParameters(&kConfig, &kFeature, p, record, scratch.p) != 0) std::abort();
        return record;
    }
};

struct Audio {
    Aligned memory{4ull * kFrames * kChannels};
    float* channels[kChannels];
    Audio()
    {
        auto* base = static_cast<float*>(memory.p);
        for (std::uint32_t c = 0; c < kChannels; ++c) {
            channels[c] = base + c * kFrames;
            for (std::uint32_t n = 0; n < kFrames; ++n) channels[c][n] = 0.25f * std::sin(0.05f * n + c);
        }
    }
};

void ParametricEqualizer(benchmark::State& state, bool gliding)
{
    Records records;
    std::uint64_t size = 0;
    kivParametricEqualizerGetInstanceSize(&kConfig, &kFeature, &size);
    Aligned memory(size);
    auto* inst = static_cast<KivModuleInst*>(memory.p);
    if (kivParametricEqualizerInit(inst, &kConfig, &kFeature, records.a, true) != 0) std::abort();
    Audio audio;
    bool toB = true;
    std::uint32_t block = 0;
    for (auto _ : state) {
        // Gliding: a new record every ramp's worth of blocks, so every block ramps.
        if (gliding && block++ % (kSmoothing / kFrames) == 0) {
            kivParametricEqualizerSetCompiledParameters(inst, toB ? records.b : records.a);
            toB = !toB;
        }
        kivParametricEqualizerProcess(inst, audio.channels);
        benchmark::DoNotOptimize(audio.channels[0][0]);
    }
    state.SetItemsProcessed(state.iterations() * kFrames * kChannels);
}

// The same section count without the module around it: per channel one
// 20-section cascade holding both sections of that channel's ten filters.
void BareCascade(benchmark::State& state, bool gliding)
{
    Records records;
    std::vector<KivBiquadCoefficients> a;
    std::vector<KivBiquadCoefficients> b;
    for (std::uint32_t i = 0; i < kFilters; ++i) {
        if (records.a->filters[i].channelIndex != 0) continue;
        for (int s = 0; s < 2; ++s) {
            a.push_back(records.a->filters[i].sections[s]);
            b.push_back(records.b->filters[i].sections[s]);
        }
    }
    const auto sections = static_cast<std::uint32_t>(a.size());
    std::uint64_t size = 0;
    RampedBiquadCascadeGetInstanceSize(sections, &size);
    Aligned memory0(size);
    Aligned memory1(size);
    KivRampedBiquadCascade* cascades[kChannels] = {static_cast<KivRampedBiquadCascade*>(memory0.p),
                                                   static_cast<KivRampedBiquadCascade*>(memory1.p)};
    for (auto* cascade : cascades) RampedBiquadCascadeInit(cascade, sections, kSmoothing, a.data());
    Audio audio;
    bool toB = true;
    std::uint32_t block = 0;
    for (auto _ : state) {
        if (gliding && block++ % (kSmoothing / kFrames) == 0) {
            for (auto* cascade : cascades) RampedBiquadCascadeSetCoefficients(cascade, toB ? b.data() : a.data());
            toB = !toB;
        }
        for (std::uint32_t c = 0; c < kChannels; ++c) {
            RampedBiquadCascadeProcess(cascades[c], audio.channels[c], audio.channels[c], kFrames);
        }
        benchmark::DoNotOptimize(audio.channels[0][0]);
    }
    state.SetItemsProcessed(state.iterations() * kFrames * kChannels);
}

}  // namespace

BENCHMARK_CAPTURE(ParametricEqualizer, steady, false);
BENCHMARK_CAPTURE(ParametricEqualizer, gliding, true);
BENCHMARK_CAPTURE(BareCascade, steady, false);
BENCHMARK_CAPTURE(BareCascade, gliding, true);
BENCHMARK_MAIN();
