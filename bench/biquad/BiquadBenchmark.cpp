// A 20-section cascade on a 256-frame stereo block: the ramped cascade
// (settled, and mid-ramp in blend and increment mode), the fixed cascade and
// a plain direct-form I loop as the reference, all in one run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "kiv/dsp/BiquadCascade.h"
#include "kiv/dsp/FilterDesign.h"
#include "kiv/dsp/RampedBiquadCascade.h"

namespace {

constexpr std::uint32_t kSections = 20;
constexpr std::uint32_t kFrames = 256;
constexpr int kChannels = 2;

std::vector<KivBiquadCoefficients> Sections(float scale) {
    std::vector<KivBiquadCoefficients> k(kSections);
    for (std::uint32_t s = 0; s < kSections; ++s) {
        const KivFilterDesignSpec spec{(100.0f + 900.0f * s) * scale, 1.2f, 1.5f, 48000.0f};
        s % 2 ? DesignLowShelfSection(&spec, &k[s]) : DesignHighShelfSection(&spec, &k[s]);
    }
    return k;
}

struct Block {
    Block() {
        std::mt19937 rng(1);
        std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
        for (auto& ch : samples) {
            ch.resize(kFrames);
            for (auto& v : ch) v = dist(rng);
        }
    }
    std::vector<float> samples[kChannels];
};

template <class Cascade, KivModuleResult (*SizeOf)(std::uint32_t, std::uint64_t*)>
std::vector<std::uint64_t> Memory() {
    std::uint64_t size = 0;
    SizeOf(kSections, &size);
    return std::vector<std::uint64_t>(size / 8 + 1);
}

void RampedCascade(benchmark::State& state, std::uint32_t mode, bool ramping) {
    const auto from = Sections(1.0f);
    const auto to = Sections(1.1f);
    std::vector<std::uint64_t> memory[kChannels];
    KivRampedBiquadCascade* cascades[kChannels];
    for (int c = 0; c < kChannels; ++c) {
        memory[c] = Memory<KivRampedBiquadCascade, RampedBiquadCascadeGetInstanceSize>();
        cascades[c] = reinterpret_cast<KivRampedBiquadCascade*>(memory[c].data());
        RampedBiquadCascadeInit(cascades[c], kSections, 4800, from.data());
        cascades[c]->mode = mode;
    }
    Block block;
    bool forward = true;
    for (auto _ : state) {
        for (int c = 0; c < kChannels; ++c) {
            // Keep a ramp in progress in every block.
            if (ramping && cascades[c]->remaining < kFrames) {
                RampedBiquadCascadeSetCoefficients(cascades[c], forward ? to.data() : from.data());
                forward = !forward;
            }
            float* x = block.samples[c].data();
            RampedBiquadCascadeProcess(cascades[c], x, x, kFrames);
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kFrames * kChannels);
}

void BM_RampedCascadeSettled(benchmark::State& state) { RampedCascade(state, KivRampModeBlend, false); }
void BM_RampedCascadeBlendRamping(benchmark::State& state) { RampedCascade(state, KivRampModeBlend, true); }
void BM_RampedCascadeIncrementRamping(benchmark::State& state) { RampedCascade(state, KivRampModeIncrement, true); }

void BM_FixedCascade(benchmark::State& state) {
    const auto k = Sections(1.0f);
    std::vector<std::uint64_t> memory[kChannels];
    KivBiquadCascade* cascades[kChannels];
    for (int c = 0; c < kChannels; ++c) {
        memory[c] = Memory<KivBiquadCascade, BiquadCascadeGetInstanceSize>();
        cascades[c] = reinterpret_cast<KivBiquadCascade*>(memory[c].data());
        BiquadCascadeInit(cascades[c], kSections, k.data());
    }
    Block block;
    for (auto _ : state) {
        for (int c = 0; c < kChannels; ++c) {
            float* x = block.samples[c].data();
            BiquadCascadeProcess(cascades[c], x, x, kFrames);
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kFrames * kChannels);
}

// The reference: direct form I, fixed coefficients, one section after another.
void BM_DirectFormReference(benchmark::State& state) {
    const auto k = Sections(1.0f);
    float history[kChannels][kSections][4] = {};  // x1, x2, y1, y2
    Block block;
    for (auto _ : state) {
        for (int c = 0; c < kChannels; ++c) {
            float* x = block.samples[c].data();
            for (std::uint32_t s = 0; s < kSections; ++s) {
                const KivBiquadCoefficients q = k[s];
                float* h = history[c][s];
                for (std::uint32_t i = 0; i < kFrames; ++i) {
                    const float in = x[i];
                    const float y = q.b0 * in + q.b1 * h[0] + q.b2 * h[1] - q.a1 * h[2] - q.a2 * h[3];
                    h[1] = h[0];
                    h[0] = in;
                    h[3] = h[2];
                    h[2] = y;
                    x[i] = y;
                }
            }
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kFrames * kChannels);
}

BENCHMARK(BM_DirectFormReference);
BENCHMARK(BM_FixedCascade);
BENCHMARK(BM_RampedCascadeSettled);
BENCHMARK(BM_RampedCascadeBlendRamping);
BENCHMARK(BM_RampedCascadeIncrementRamping);

}  // namespace

BENCHMARK_MAIN();
