// One stereo 256-frame block at 48 kHz through the parametric equalizer (1,
// 2, 4 and 10 peaking filters per channel, the filters taking the channels
// in turn) and through the
// content equalizer (8 of its 20 tuning filters in use), settled and while a
// new compiled record glides in. The peer is a plain direct-form I loop, one section after
// another over the block, over the same compiled sections less the unity
// ones; gliding, it blends each section's coefficients per sample as the
// equalizer's ramp does, its ramp and coefficients in locals as a user would
// write it. Every block is fresh music-like input, different per channel,
// and the output is checked to be finite; before the timing the plain loop's
// output is compared with ours over the same 64 blocks (glides included).
// Settled, the two agree; gliding, the plain loop's per-sample blend is not
// the equalizer's glide (its row says by how much they differ), so the
// gliding ratio compares unlike work.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kiv/bench/Comparison.h"
#include "kiv/content-eq/ContentEqModule.h"
#include "kiv/peq/ParametricEqModule.h"

namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kFrames = 256;
constexpr std::uint32_t kChannels = 2;

struct Aligned {
    void* p;
    explicit Aligned(std::size_t size) : p(std::aligned_alloc(32, (size + 31) / 32 * 32 + 32))
    {
        std::memset(p, 0, (size + 31) / 32 * 32 + 32);
    }
    ~Aligned() { std::free(p); }
    Aligned(const Aligned&) = delete;
    Aligned& operator=(const Aligned&) = delete;
};

const KivModuleConfig kConfig{kRate, kFrames, kChannels, kRate, kFrames, kChannels};

// The equalizer under test: two compiled records (the glide goes back and
// forth between them) and the calls to run it.
struct Equalizer {
    virtual ~Equalizer() = default;
    virtual const KivParametricEqualizerCompiledParameters* Record(int which) const = 0;
    virtual std::uint32_t Smoothing() const = 0;
    virtual KivModuleInst* Create() = 0;
    virtual void Set(KivModuleInst* inst, int which) = 0;
};

struct Parametric : Equalizer {
    std::uint32_t filters;
    KivParametricEqualizerFeatureConfig feature{filters, 4800};
    std::vector<std::unique_ptr<Aligned>> memory;
    KivParametricEqualizerCompiledParameters* records[2];

    explicit Parametric(std::uint32_t count) : filters(count)
    {
        for (int which = 0; which < 2; ++which) records[which] = Compile(which == 0 ? 6.0f : -6.0f);
    }
    KivParametricEqualizerCompiledParameters* Compile(float gainDb)
    {
        std::uint64_t size = 0;
        kivParametricEqualizerGetParametersSize(&feature, &size);
        Aligned params(size);
        auto* p = static_cast<KivParametricEqualizerParameters*>(params.p);
        kivParametricEqualizerInitialiseParameters(&feature, p);
        p->crossFadeSmoothing = 50.0f;
        for (std::uint32_t i = 0; i < filters; ++i) {
            const float f = 40.0f * std::pow(1.9f, static_cast<float>(i / 2));
            p->filters[i] = {0, 7, 2, f, 1.0f, gainDb, i % kChannels};
        }
        kivParametricEqualizerGetCompiledParametersSize(&kConfig, &feature, &size);
        memory.push_back(std::make_unique<Aligned>(size));
        auto* record = static_cast<KivParametricEqualizerCompiledParameters*>(memory.back()->p);
        std::uint64_t scratchSize = 0;
        kivParametricEqualizerGetCompileScratchSize(&kConfig, &feature, &scratchSize);
        Aligned scratch(scratchSize);
        if (kivParametricEqualizerCompileParameters(&kConfig, &feature, p, record, scratch.p) != 0) std::abort();
        return record;
    }
    const KivParametricEqualizerCompiledParameters* Record(int which) const override { return records[which]; }
    std::uint32_t Smoothing() const override { return feature.smoothingNumSamples; }
    KivModuleInst* Create() override
    {
        std::uint64_t size = 0;
        kivParametricEqualizerGetInstanceSize(&kConfig, &feature, &size);
        memory.push_back(std::make_unique<Aligned>(size));
        auto* inst = static_cast<KivModuleInst*>(memory.back()->p);
        if (kivParametricEqualizerInit(inst, &kConfig, &feature, records[0], true) != 0) std::abort();
        return inst;
    }
    void Set(KivModuleInst* inst, int which) override { kivParametricEqualizerSetCompiledParameters(inst, records[which]); }
};

struct Content : Equalizer {
    KivContentEqFeatureConfig feature{KivContentEqMaxTuningFilters};
    std::vector<std::unique_ptr<Aligned>> memory;
    KivContentEqCompiledParameters* records[2];

    explicit Content(std::uint32_t)
    {
        for (int which = 0; which < 2; ++which) records[which] = Compile(which == 0 ? 4.0f : -4.0f);
    }
    KivContentEqCompiledParameters* Compile(float gainDb)
    {
        std::uint64_t size = 0;
        kivContentEqGetParametersSize(&feature, &size);
        Aligned params(size);
        auto* p = static_cast<KivContentEqParameters*>(params.p);
        kivContentEqInitialiseParameters(&feature, p);
        kivContentEqGetDefaultParameters(&feature, p);
        p->crossFadeSmoothing = 50.0f;
        // Eight filters in use; the others stay at their bypass default.
        for (std::uint32_t i = 0; i < 8; ++i) {
            p->filters[i] = {0, 7, 2, 60.0f * std::pow(2.2f, static_cast<float>(i)), 1.2f, gainDb};
        }
        kivContentEqGetCompiledParametersSize(&kConfig, &feature, &size);
        memory.push_back(std::make_unique<Aligned>(size));
        auto* record = static_cast<KivContentEqCompiledParameters*>(memory.back()->p);
        std::uint64_t scratchSize = 0;
        kivContentEqGetCompileScratchSize(&kConfig, &feature, &scratchSize);
        Aligned scratch(scratchSize);
        if (kivContentEqCompileParameters(&kConfig, &feature, p, record, scratch.p) != 0) std::abort();
        return record;
    }
    const KivParametricEqualizerCompiledParameters* Record(int which) const override { return records[which]->inner; }
    std::uint32_t Smoothing() const override { return records[0]->inner->smoothingNumSamples; }
    KivModuleInst* Create() override
    {
        std::uint64_t size = 0;
        kivContentEqGetInstanceSize(&kConfig, &feature, &size);
        memory.push_back(std::make_unique<Aligned>(size));
        auto* inst = static_cast<KivModuleInst*>(memory.back()->p);
        if (kivContentEqInit(inst, &kConfig, &feature, records[0], true) != 0) std::abort();
        return inst;
    }
    void Set(KivModuleInst* inst, int which) override { kivContentEqSetCompiledParameters(inst, records[which]); }
};

// One block buffer refilled from the test signal before each block.
struct Audio {
    Aligned memory{4ull * kFrames * kChannels};
    float* channels[kChannels];
    KivBench::Signal signal{kChannels, kRate};
    KivBench::FiniteWatch finite;
    Audio()
    {
        auto* base = static_cast<float*>(memory.p);
        for (std::uint32_t c = 0; c < kChannels; ++c) channels[c] = base + c * kFrames;
    }
    void Next() { signal.Next(channels, kFrames); }
    void Watch(auto& state)
    {
        for (float* c : channels) {
            finite.Add(c, kFrames);
            KivBench::Record(state, c, kFrames);
        }
    }
};

// Gliding: a new record every ramp's worth of blocks, so every block ramps.
bool NewRecordDue(bool gliding, std::uint32_t& block, std::uint32_t smoothing)
{
    return gliding && block++ % (smoothing / kFrames) == 0;
}

template <class Eq>
void Ours(auto& state, bool gliding, std::uint32_t filters)
{
    Eq eq(filters);
    KivModuleInst* inst = eq.Create();
    Audio audio;
    int which = 0;
    std::uint32_t block = 0;
    for (auto _ : state) {
        if (NewRecordDue(gliding, block, eq.Smoothing())) eq.Set(inst, which = 1 - which);
        audio.Next();
        kivParametricEqualizerProcess(inst, audio.channels);
        audio.Watch(state);
        benchmark::ClobberMemory();
    }
    if (!audio.finite.Check(state)) return;
    state.SetItemsProcessed(state.iterations() * kFrames * kChannels);
}

bool IsUnity(const KivBiquadCoefficients& k)
{
    return k.b0 == 1.0f && k.b1 == 0.0f && k.b2 == 0.0f && k.a1 == 0.0f && k.a2 == 0.0f;
}

// One section of the plain loop: direct form I, gliding by a blend factor.
struct PlainSection {
    KivBiquadCoefficients from;
    KivBiquadCoefficients target;
    KivBiquadCoefficients running;
    float c = 1.0f;
    float x1 = 0, x2 = 0, y1 = 0, y2 = 0;

    // History, ramp and coefficients live in locals during the loop, as a
    // plain loop would have them.
    void Run(float* x, std::uint32_t frames, float step)
    {
        float h[4] = {x1, x2, y1, y2};
        if (c < 1.0f) {
            const KivBiquadCoefficients t = target, f = from;
            KivBiquadCoefficients k = running;
            float blend = c;
            for (std::uint32_t i = 0; i < frames; ++i) {
                blend = blend + step;
                if (!(blend <= 1.0f)) blend = 1.0f;
                const float r = 1.0f - blend;
                k = {t.b0 * blend + f.b0 * r, t.b1 * blend + f.b1 * r, t.b2 * blend + f.b2 * r,
                     t.a1 * blend + f.a1 * r, t.a2 * blend + f.a2 * r};
                x[i] = Tick(k, x[i], h);
            }
            c = blend;
            running = k;
        } else {
            const KivBiquadCoefficients k = running;
            for (std::uint32_t i = 0; i < frames; ++i) x[i] = Tick(k, x[i], h);
        }
        x1 = h[0];
        x2 = h[1];
        y1 = h[2];
        y2 = h[3];
    }
    static float Tick(const KivBiquadCoefficients& k, float in, float (&h)[4])
    {
        const float y = k.b0 * in + k.b1 * h[0] + k.b2 * h[1] - k.a1 * h[2] - k.a2 * h[3];
        h[1] = h[0];
        h[0] = in;
        h[3] = h[2];
        h[2] = y;
        return y;
    }
};

template <class Eq>
void PlainLoop(auto& state, bool gliding, std::uint32_t filters)
{
    Eq eq(filters);
    // Per channel, the sections that are not unity in either record.
    std::vector<PlainSection> sections[kChannels];
    std::vector<std::uint32_t> index[kChannels];
    const auto* a = eq.Record(0);
    const auto* b = eq.Record(1);
    for (std::uint32_t j = 0; j < a->numFilters; ++j) {
        for (std::uint32_t s = 0; s < 2; ++s) {
            const KivBiquadCoefficients& ka = a->filters[j].sections[s];
            if (IsUnity(ka) && IsUnity(b->filters[j].sections[s])) continue;
            const std::uint32_t ch = a->filters[j].channelIndex;
            sections[ch].push_back({ka, ka, ka});
            index[ch].push_back(2 * j + s);
        }
    }
    const float step = 1.0f / static_cast<float>(eq.Smoothing());
    Audio audio;
    int which = 0;
    std::uint32_t block = 0;
    for (auto _ : state) {
        if (NewRecordDue(gliding, block, eq.Smoothing())) {
            which = 1 - which;
            for (std::uint32_t ch = 0; ch < kChannels; ++ch) {
                for (std::size_t i = 0; i < sections[ch].size(); ++i) {
                    PlainSection& p = sections[ch][i];
                    p.from = p.running;
                    p.target = eq.Record(which)->filters[index[ch][i] / 2].sections[index[ch][i] % 2];
                    p.c = 0.0f;
                }
            }
        }
        audio.Next();
        for (std::uint32_t ch = 0; ch < kChannels; ++ch) {
            for (PlainSection& p : sections[ch]) p.Run(audio.channels[ch], kFrames, step);
        }
        audio.Watch(state);
        benchmark::ClobberMemory();
    }
    if (!audio.finite.Check(state)) return;
    state.SetItemsProcessed(state.iterations() * kFrames * kChannels);
    std::size_t count = 0;
    for (const auto& ch : sections) count += ch.size();
    state.counters["sections"] = static_cast<double>(count);
}

}  // namespace

int main(int argc, char** argv)
{
    const KivBench::Check check{-60.0, true, 64};
    for (bool gliding : {false, true}) {
        const std::string how = gliding ? "gliding" : "settled";
        for (std::uint32_t perChannel : {1u, 2u, 4u, 10u}) {
            KivBench::RegisterPair(
                "peq/" + std::to_string(perChannel) + "-per-channel/" + how, "plain-loop", check,
                [](auto& state, bool g, std::uint32_t n) { Ours<Parametric>(state, g, n); },
                [](auto& state, bool g, std::uint32_t n) { PlainLoop<Parametric>(state, g, n); }, gliding,
                perChannel * kChannels);
        }
        KivBench::RegisterPair(
            "content-eq/" + how, "plain-loop", check,
            [](auto& state, bool g, std::uint32_t n) { Ours<Content>(state, g, n); },
            [](auto& state, bool g, std::uint32_t n) { PlainLoop<Content>(state, g, n); }, gliding, 0u);
    }
    return KivBench::Main(argc, argv);
}
