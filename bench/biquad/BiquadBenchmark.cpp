// A 20-section cascade on a 256-frame stereo block: the fixed cascade and the
// ramped cascade (settled, and mid-ramp in blend and increment mode), each
// next to a plain direct-form I loop, one section after another, doing the
// same (fixed coefficients, or the same per-sample ramp, its state in
// locals). Every block is fresh music-like input, different per channel, and
// the output is checked to be finite; before the timing the plain loop's
// output is compared with ours over the same 64 blocks.
#include <cstdint>
#include <vector>

#include "kiv/dsp/BiquadCascade.h"
#include "kiv/dsp/FilterDesign.h"
#include "kiv/dsp/RampedBiquadCascade.h"
#include "kiv/bench/Comparison.h"

namespace {

constexpr std::uint32_t kSections = 20;
constexpr std::uint32_t kFrames = 256;
constexpr int kChannels = 2;

// Designs the coefficient sets that both sides of a comparison share. The first value in the spec
// climbs by 900 per section, from 100 to 17200, or to 18920 at scale 1.1, which stays below half
// of the 48000 sample rate. More sections or a larger scale must keep it there. Odd sections are
// low shelves and even ones high shelves.
std::vector<KivBiquadCoefficients> Sections(float scale) {
    std::vector<KivBiquadCoefficients> k(kSections);
    for (std::uint32_t s = 0; s < kSections; ++s) {
        const KivFilterDesignSpec spec{(100.0f + 900.0f * s) * scale, 1.2f, 1.5f, 48000.0f};
        s % 2 ? DesignLowShelfSection(&spec, &k[s]) : DesignHighShelfSection(&spec, &k[s]);
    }
    return k;
}

// One block buffer refilled from the test signal before each block.
struct Block {
    Block() {
        for (auto& ch : samples) ch.resize(kFrames);
    }
    // Processing is in place, so without this refill a cascade would be fed its own output from
    // the block before.
    void Next() {
        float* channels[kChannels] = {samples[0].data(), samples[1].data()};
        signal.Next(channels, kFrames);
    }
    // Takes the processed samples channel by channel, in the same order on both sides of a pair,
    // so that the recorded outputs line up when they are compared.
    void Watch(auto& state) {
        for (auto& ch : samples) {
            finite.Add(ch.data(), kFrames);
            KivBench::Record(state, ch.data(), kFrames);
        }
    }
    std::vector<float> samples[kChannels];
    KivBench::Signal signal{kChannels, 48000.0};
    KivBench::FiniteWatch finite;
};

// Allocates raw storage for one instance of run-time size, in 64-bit words so that it is aligned
// for 8-byte members. The division rounds down and the extra word covers the remainder: 100 bytes
// give 12 + 1 words, or 104 bytes.
template <class Cascade, KivModuleResult (*SizeOf)(std::uint32_t, std::uint64_t*)>
std::vector<std::uint64_t> Memory() {
    std::uint64_t size = 0;
    SizeOf(kSections, &size);
    return std::vector<std::uint64_t>(size / 8 + 1);
}

void RampedCascade(auto& state, std::uint32_t mode, bool ramping) {
    const auto from = Sections(1.0f);
    const auto to = Sections(1.1f);
    std::vector<std::uint64_t> memory[kChannels];
    KivRampedBiquadCascade* cascades[kChannels];
    for (int c = 0; c < kChannels; ++c) {
        memory[c] = Memory<KivRampedBiquadCascade, RampedBiquadCascadeGetInstanceSize>();
        // The instance lives inside the vector's buffer, so the vector must stay alive and must
        // not be resized while the pointer is in use.
        cascades[c] = reinterpret_cast<KivRampedBiquadCascade*>(memory[c].data());
        // The ramp length of 4800 has to equal kRamp in PlainLoop, or the two outputs would follow
        // different ramps.
        RampedBiquadCascadeInit(cascades[c], kSections, 4800, from.data());
        cascades[c]->mode = mode;
    }
    Block block;
    bool forward = true;
    for (auto _ : state) {
        block.Next();
        for (int c = 0; c < kChannels; ++c) {
            // Keep a ramp in progress in every block.
            if (ramping && cascades[c]->remaining < kFrames) {
                RampedBiquadCascadeSetCoefficients(cascades[c], forward ? to.data() : from.data());
                forward = !forward;
            }
            float* x = block.samples[c].data();
            RampedBiquadCascadeProcess(cascades[c], x, x, kFrames);
        }
        block.Watch(state);
        benchmark::ClobberMemory();
    }
    if (!block.finite.Check(state)) return;
    state.SetItemsProcessed(state.iterations() * kFrames * kChannels);
}

// Baseline without ramp logic: one instance per channel, since the filter history of the channels
// must stay apart, run over the same coefficients as the settled cases.
void FixedCascade(auto& state) {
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
        block.Next();
        for (int c = 0; c < kChannels; ++c) {
            float* x = block.samples[c].data();
            BiquadCascadeProcess(cascades[c], x, x, kFrames);
        }
        block.Watch(state);
        benchmark::ClobberMemory();
    }
    // A failed check leaves before any throughput is reported. The items below are samples, not
    // frames: 256 * 2 = 512 per iteration.
    if (!block.finite.Check(state)) return;
    state.SetItemsProcessed(state.iterations() * kFrames * kChannels);
}

// The peer: direct form I, one section after another; while ramping the
// coefficients of every sample are worked out as the ramped cascade does.
void PlainLoop(auto& state, std::uint32_t mode, bool ramping) {
    const auto from = Sections(1.0f);
    const auto to = Sections(1.1f);
    struct Section {
        KivBiquadCoefficients from, target, running, increments;
        float c = 1.0f;
        std::uint32_t remaining = 0;
        float h[4] = {};  // x1, x2, y1, y2
    };
    constexpr std::uint32_t kRamp = 4800;
    // One sample's share of the ramp, 1/4800, used both as the blend increment and to scale the
    // coefficient differences.
    const float step = 1.0f / kRamp;
    std::vector<Section> sections[kChannels];
    for (auto& ch : sections) {
        // Every section starts settled: all three sets are equal, remaining is 0 and the history
        // is silent.
        for (std::uint32_t s = 0; s < kSections; ++s) ch.push_back({from[s], from[s], from[s], {}});
    }
    Block block;
    bool forward = true;
    for (auto _ : state) {
        block.Next();
        for (int c = 0; c < kChannels; ++c) {
            // Section 0 speaks for the whole channel, because its sections start together and
            // count down by the same amount. A ramp of 4800 has 192 samples left after 18 blocks
            // of 256, too few for the next block, so a new one starts there and the block is
            // ramped throughout.
            if (ramping && sections[c][0].remaining < kFrames) {
                for (std::uint32_t s = 0; s < kSections; ++s) {
                    Section& q = sections[c][s];
                    // Starting from the coefficients in use, not from the old target, avoids a
                    // jump when the previous ramp is cut short, as with those 192 samples left.
                    q.from = q.running;
                    q.target = forward ? to[s] : from[s];
                    q.increments = {(q.target.b0 - q.from.b0) * step, (q.target.b1 - q.from.b1) * step,
                                    (q.target.b2 - q.from.b2) * step, (q.target.a1 - q.from.a1) * step,
                                    (q.target.a2 - q.from.a2) * step};
                    q.c = 0.0f;
                    q.remaining = kRamp;
                }
                forward = !forward;
            }
            float* x = block.samples[c].data();
            for (Section& q : sections[c]) {
                // The history in locals; the ramped samples first, then the
                // rest of the block with the settled set.
                float x1 = q.h[0], x2 = q.h[1], y1 = q.h[2], y2 = q.h[3];
                // Feedback terms are subtracted and there is no a0, so the coefficients must be
                // normalised to a0 = 1. The older history value is overwritten before the newer
                // one; the other order would lose a sample.
                auto tick = [&](const KivBiquadCoefficients& k, float in) {
                    const float y = k.b0 * in + k.b1 * x1 + k.b2 * x2 - k.a1 * y1 - k.a2 * y2;
                    x2 = x1;
                    x1 = in;
                    y2 = y1;
                    y1 = y;
                    return y;
                };
                // Capped at the block length, so the subtraction from remaining further down
                // cannot wrap. When settled it is 0 and the whole block goes to the second loop.
                const std::uint32_t ramped = q.remaining < kFrames ? q.remaining : kFrames;
                // Local copies let the compiler keep the values in registers; through the
                // reference, each float written to x might alias them and force a reload.
                const KivBiquadCoefficients target = q.target, start = q.from, inc = q.increments;
                KivBiquadCoefficients running = q.running;
                float blend = q.c;
                for (std::uint32_t i = 0; i < ramped; ++i) {
                    if (mode == KivRampModeBlend) {
                        blend = blend + step;
                        // Summing a rounded step can overshoot, so the weight is held at 1. The
                        // negated test also catches NaN.
                        if (!(blend <= 1.0f)) blend = 1.0f;
                        const float r = 1.0f - blend;
                        // Weights blend and 1 - blend always sum to 1. Both modes update before
                        // filtering, so the first ramped sample is already one step along: 1/4800
                        // of the way.
                        running = {target.b0 * blend + start.b0 * r, target.b1 * blend + start.b1 * r,
                                   target.b2 * blend + start.b2 * r, target.a1 * blend + start.a1 * r,
                                   target.a2 * blend + start.a2 * r};
                    } else {
                        running = {running.b0 + inc.b0, running.b1 + inc.b1, running.b2 + inc.b2,
                                   running.a1 + inc.a1, running.a2 + inc.a2};
                    }
                    // Written in place, so the next section reads this one's output as its input.
                    x[i] = tick(running, x[i]);
                }
                q.c = blend;
                q.running = running;
                q.remaining -= ramped;
                const KivBiquadCoefficients k = running;
                for (std::uint32_t i = ramped; i < kFrames; ++i) x[i] = tick(k, x[i]);
                // Carries the history into the next block; without it every block edge would
                // restart the filter.
                q.h[0] = x1;
                q.h[1] = x2;
                q.h[2] = y1;
                q.h[3] = y2;
            }
        }
        block.Watch(state);
        benchmark::ClobberMemory();
    }
    if (!block.finite.Check(state)) return;
    state.SetItemsProcessed(state.iterations() * kFrames * kChannels);
}

}  // namespace

int main(int argc, char** argv) {
    const KivBench::Check check{-60.0, true, 64};
    // The benchmark functions are templates because of their auto parameter and cannot be passed
    // on by name alone, so generic lambdas wrap them as objects.
    const auto plain = [](auto& state, std::uint32_t mode, bool ramping) { PlainLoop(state, mode, ramping); };
    const auto ramped = [](auto& state, std::uint32_t mode, bool ramping) { RampedCascade(state, mode, ramping); };
    KivBench::RegisterPair("biquad/fixed", "plain-loop", check,
                           [](auto& state, std::uint32_t, bool) { FixedCascade(state); }, plain, KivRampModeBlend,
                           false);
    // With ramping false no new coefficients are set after the start, so this measures what the
    // ramped cascade costs while idle.
    KivBench::RegisterPair("biquad/ramped-settled", "plain-loop", check, ramped, plain, KivRampModeBlend, false);
    KivBench::RegisterPair("biquad/blend-ramping", "plain-loop", check, ramped, plain, KivRampModeBlend, true);
    KivBench::RegisterPair("biquad/increment-ramping", "plain-loop", check, ramped, plain, KivRampModeIncrement, true);
    return KivBench::Main(argc, argv);
}
