// Five contiguous bands on a 256-frame stereo block at 48 kHz: the module's
// Process (crossover network, five compressor bands with look-ahead, the
// pass-through band) next to the floor, a plain direct-form loop over the
// same crossover sections with nothing else.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "kiv/bench/Comparison.h"
#include "kiv/mbc/MultiBandCompressorModule.h"

namespace {

constexpr std::uint32_t kBands = 5;
constexpr std::uint32_t kFrames = 256;
constexpr std::uint32_t kChannels = 2;
constexpr KivModuleConfig kConfig{48000, kFrames, kChannels, 48000, kFrames, kChannels};
const KivMultiBandCompressorFeatureConfig kFeature{kBands};

struct Aligned {
    explicit Aligned(std::uint64_t size) : p(static_cast<unsigned char*>(std::aligned_alloc(32, (size + 31) / 32 * 32)))
    {
        std::memset(p, 0, (size + 31) / 32 * 32);
    }
    ~Aligned() { std::free(p); }
    unsigned char* p;
};

// The compiled record of five compressing bands, 0 Hz to 20 kHz.
struct Compiled {
    Aligned memory{Size()};
    KivMultiBandCompressorCompiledParameters* c = reinterpret_cast<KivMultiBandCompressorCompiledParameters*>(memory.p);
    static std::uint64_t Size()
    {
        std::uint64_t size = 0;
        kivMultiBandCompressorGetCompiledParametersSize(&kConfig, &kFeature, &size);
        return size;
    }
    Compiled()
    {
        std::vector<std::uint64_t> params(((32 + 52 * kBands) + 7) / 8);
        auto* p = reinterpret_cast<KivMultiBandCompressorParameters*>(params.data());
        kivMultiBandCompressorInitialiseParameters(&kFeature, p);
        p->compressorMode = 0;
        const float edges[] = {0.0f, 100.0f, 400.0f, 1600.0f, 6400.0f, 20000.0f};
        for (std::uint32_t i = 0; i < kBands; ++i)
            p->bands[i] = {1, edges[i], edges[i + 1], -30.0f, 4.0f, 5, 250, 0, 0, 100.0f, -100.0f, 0, 0};
        if (kivMultiBandCompressorCompileParameters(&kConfig, &kFeature, p, c) != 0) std::abort();
    }
};

struct Block {
    Block()
    {
        std::mt19937 rng(1);
        std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
        for (std::uint32_t c = 0; c < kChannels; ++c) {
            channels[c] = reinterpret_cast<float*>(memory.p) + c * kFrames;
            for (std::uint32_t t = 0; t < kFrames; ++t) channels[c][t] = dist(rng);
        }
    }
    Aligned memory{sizeof(float) * kFrames * kChannels};
    float* channels[kChannels];
};

void BM_Module(benchmark::State& state)
{
    Compiled compiled;
    std::uint64_t size = 0;
    kivMultiBandCompressorGetInstanceSize(&kConfig, &kFeature, &size);
    Aligned instance(size);
    auto* inst = reinterpret_cast<KivModuleInst*>(instance.p);
    if (kivMultiBandCompressorInit(inst, &kConfig, &kFeature, compiled.c, 1) != 0) std::abort();
    Block block;
    for (auto _ : state) {
        kivMultiBandCompressorProcess(inst, block.channels);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kFrames * kChannels);
}

// The floor: every crossover section once over the block, direct form I.
void PlainLoop(benchmark::State& state)
{
    Compiled compiled;
    const std::uint32_t sections = CrossoverSections(compiled.c->outputCount);
    struct History {
        float x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    };
    std::vector<History> history(sections * kChannels);
    Block block;
    std::vector<float> work(kFrames);
    for (auto _ : state) {
        for (std::uint32_t c = 0; c < kChannels; ++c) {
            for (std::uint32_t s = 0; s < sections; ++s) {
                const KivBiquadCoefficients k = compiled.c->sections[s];
                History h = history[c * sections + s];
                const float* in = s == 0 ? block.channels[c] : work.data();
                for (std::uint32_t t = 0; t < kFrames; ++t) {
                    const float x = in[t];
                    const float y = k.b0 * x + k.b1 * h.x1 + k.b2 * h.x2 - k.a1 * h.y1 - k.a2 * h.y2;
                    h.x2 = h.x1;
                    h.x1 = x;
                    h.y2 = h.y1;
                    h.y1 = y;
                    work[t] = y;
                }
                history[c * sections + s] = h;
            }
        }
        benchmark::DoNotOptimize(work.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kFrames * kChannels);
}

}  // namespace

int main(int argc, char** argv)
{
    KivBench::Register("mbc/contiguous-5-bands-stereo-256", "ours", BM_Module);
    KivBench::Register("mbc/contiguous-5-bands-stereo-256", "crossover-biquad-loop", PlainLoop);
    return KivBench::Main(argc, argv);
}
