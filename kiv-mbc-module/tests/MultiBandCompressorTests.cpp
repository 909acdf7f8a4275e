// The module end to end: compile, Init, Process, against the static curve
// and an independent crossover sum delayed by the reported latency.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

#include "MbcTestSupport.h"

namespace {

using namespace MbcTest;

std::vector<std::vector<float>> Sine(float amplitude, double f, std::size_t n) {
    std::vector<std::vector<float>> x(2, std::vector<float>(n));
    for (std::size_t t = 0; t < n; ++t) x[0][t] = x[1][t] = float(amplitude * std::sin(2.0 * M_PI * f * double(t) / 48000.0));
    return x;
}

TEST(MultiBandCompressor, ContiguousLayoutOfDefaultEdges) {
    Params params(0, -20.0f, 4.0f);
    Compiled compiled(params);
    ASSERT_EQ(compiled.result, 0);
    const auto* c = compiled.c;
    EXPECT_EQ(c->outputCount, 4u);
    const float f[] = {200.0f, 2000.0f, 20000.0f, 0.0f};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(c->crossoverFrequencies[i], f[i]);
    const std::uint32_t flags[] = {0, 1, 1, 1, 1};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(c->outputFlags[i], flags[i]);
    EXPECT_NEAR(c->bands[0].fastSmoother.attackCoefficient, 1.0 - std::exp(-1.0 / 15.0), 1e-6);
    EXPECT_NEAR(c->bands[0].slowSmoother.releaseCoefficient, 1.0 - std::exp(-1.0 / 750.0), 1e-6);
    EXPECT_EQ(c->crossFadeCoefficient, 1.0f);
}

TEST(MultiBandCompressor, SineSettlesOnStaticCurveAfterLatency) {
    Params params(0, -20.0f, 4.0f);
    Compiled compiled(params);
    ASSERT_EQ(compiled.result, 0);
    Instance instance(compiled.c);
    std::uint32_t latency = 0;
    ASSERT_EQ(kivMultiBandCompressorGetCurrentLatency(instance.inst, &latency), 0);
    EXPECT_EQ(latency, 128u);
    const auto out = instance.Run(Sine(0.5f, 1000.0, 256 * 200));
    float peak = 0.0f;
    for (std::size_t t = out[0].size() - 4800; t < out[0].size(); ++t) peak = std::max(peak, std::fabs(out[0][t]));
    // Each band carries its Linkwitz-Riley share of the sine, all in phase;
    // each share follows the static curve on its own level.
    const double r1 = std::pow(1000.0 / 200.0, 4), r2 = std::pow(1000.0 / 2000.0, 4);
    const double shares[] = {1.0 / (1.0 + r1), r1 / (1.0 + r1) / (1.0 + r2), r1 / (1.0 + r1) * r2 / (1.0 + r2)};
    double expected = 0.0;
    for (double a : shares) {
        const double level = 20.0 * std::log10(0.5 * a);
        expected += 0.5 * a * std::pow(10.0, std::min(-20.0 - level, 0.0) * 0.75 / 20.0);
    }
    EXPECT_NEAR(20.0 * std::log10(peak), 20.0 * std::log10(expected), 0.5);
}

// With ratio 1 the module is the crossover's all-pass sum, delayed by the latency.
TEST(MultiBandCompressor, RatioOneIsCrossoverSumDelayedByLatency) {
    Params params(0, -20.0f, 1.0f);
    params.p->crossFadeSmoothing = 0.0f;
    Compiled compiled(params);
    ASSERT_EQ(compiled.result, 0);
    Instance instance(compiled.c);
    std::uint32_t latency = 0;
    kivMultiBandCompressorGetCurrentLatency(instance.inst, &latency);
    std::vector<std::vector<float>> in(2, std::vector<float>(256 * 20));
    std::srand(3);
    for (auto& ch : in) {
        for (auto& x : ch) x = float(std::rand()) / float(RAND_MAX) - 0.5f;
    }
    const auto out = instance.Run(in);

    const float f[] = {200.0f, 2000.0f, 20000.0f};
    std::vector<KivBiquadCoefficients> sections(CrossoverSections(4));
    const KivCrossoverLayout layout{4, 48000.0f, f};
    ASSERT_EQ(DesignCrossoverNetwork(sections.data(), &layout), 0);
    std::uint64_t bytes = 0;
    CrossoverGetInstanceSize(4, &bytes);
    for (int c = 0; c < 2; ++c) {
        std::vector<std::uint64_t> mem(bytes / 8 + 1);
        auto* net = reinterpret_cast<KivCrossoverNetwork*>(mem.data());
        CrossoverInit(net, 4, sections.data());
        std::vector<std::vector<float>> bands(4, std::vector<float>(in[c].size()));
        float* outs[] = {bands[0].data(), bands[1].data(), bands[2].data(), bands[3].data()};
        CrossoverProcess(net, in[c].data(), outs, std::uint32_t(in[c].size()));
        // The instant fade from Init keeps the input until the bands have
        // taken in the latency and rung out their onset (1 ms), then for at
        // most the 3 frames its wait allows at c = 1, up to the frame of the
        // switch (mix 0 there).
        const auto sum = [&](std::size_t d) { return bands[0][d] + bands[1][d] + bands[2][d] + bands[3][d]; };
        std::size_t s = latency + 48;
        while (s < latency + 48 + 3 && std::fabs(out[c][s + 1] - sum(s + 1 - latency)) > 1e-6) ++s;
        for (std::size_t t = 0; t < in[c].size(); ++t) {
            const float expected = t <= s ? in[c][t] : sum(t - latency);
            ASSERT_NEAR(out[c][t], expected, 1e-6) << c << ' ' << t;
        }
    }
}

// A refused record leaves the previous one in use.
// A contiguous record drives 1 to bandCount + 2 crossover outputs (a
// pass-through band below and above): counts outside are refused.
TEST(MultiBandCompressor, ContiguousOutputCountBounds) {
    Params params(0, -20.0f, 4.0f);
    Compiled compiled(params);
    ASSERT_EQ(compiled.result, 0);
    const KivMultiBandCompressorFeatureConfig f{3};
    for (const auto& [count, expected] : {std::pair{0u, -1003016}, std::pair{1u, 0}, std::pair{5u, 0},
                                          std::pair{6u, -1003016}}) {
        compiled.c->outputCount = count;
        EXPECT_EQ(kivMultiBandCompressorCheckCompiledParametersConfiguration(&kConfig, &f, compiled.c), expected)
            << count;
    }
    // The floating layout has no crossover, so its count is not looked at.
    Params floating(1, -20.0f, 4.0f);
    Compiled other(floating);
    ASSERT_EQ(other.result, 0);
    other.c->outputCount = 6;
    EXPECT_EQ(kivMultiBandCompressorCheckCompiledParametersConfiguration(&kConfig, &f, other.c), 0);
}

// A band needs width: lower edge equal to the upper one is refused in both
// modes; any width passes.
TEST(MultiBandCompressor, ZeroWidthBandIsRefused) {
    const KivMultiBandCompressorFeatureConfig f{3};
    for (const std::uint32_t mode : {0u, 1u}) {
        for (const auto& [lower, expected] : {std::pair{2000.0f, -1004005}, std::pair{1999.0f, 0}}) {
            Params params(mode, -20.0f, 4.0f);
            params.p->bands[1].lowerCutoffFrequency = lower;
            // Contiguous bands touch: the band below ends where this one starts.
            params.p->bands[1].upperCutoffFrequency = 2000.0f;
            params.p->bands[0].upperCutoffFrequency = lower;
            EXPECT_EQ(kivMultiBandCompressorCheckParameters(&f, params.p), expected) << mode << " " << lower;
        }
    }
}

TEST(MultiBandCompressor, RefusedRecordKeepsThePreviousOne) {
    Params params(0, -20.0f, 4.0f);
    Compiled good(params);
    Compiled bad(params);
    ASSERT_EQ(good.result, 0);
    bad.c->sections[5].a2 = 2.0f;
    Instance a(good.c), b(good.c);
    EXPECT_EQ(kivMultiBandCompressorSetCompiledParameters(b.inst, bad.c), -1003017);
    bad.c->sections[5] = good.c->sections[5];
    bad.c->compressorMode = 2;
    EXPECT_EQ(kivMultiBandCompressorSetCompiledParameters(b.inst, bad.c), -1003015);
    const auto in = Sine(0.5f, 1000.0, 256 * 10);
    EXPECT_EQ(a.Run(in), b.Run(in));
    Instance refused(bad.c, -1003015);
}

// Contiguous mode fades across its delay change: fading in from Init, the
// output is the undelayed input until the bands have taken in the latency,
// so an impulse shows at once in full and again, through the bands, from the
// latency on. Switched off, once the fade is over, the input passes
// unchanged and no latency is reported.
TEST(MultiBandCompressor, ContiguousFadesCrossTheDelayChange) {
    Params params(0, -20.0f, 1.0f);
    params.p->crossFadeSmoothing = 50.0f;
    Compiled compiled(params);
    ASSERT_EQ(compiled.result, 0);
    Instance instance(compiled.c);
    std::vector<std::vector<float>> in(2, std::vector<float>(256 * 2, 0.0f));
    in[0][10] = in[1][10] = 1.0f;
    const auto out = instance.Run(in);
    EXPECT_EQ(out[0][10], 1.0f) << "the undelayed input, held";
    for (std::size_t t = 0; t < 138; ++t) {
        if (t != 10) {
            EXPECT_EQ(out[0][t], 0.0f) << t;
        }
    }
    float energy = 0.0f;
    for (std::size_t t = 138; t < out[0].size(); ++t) energy += out[0][t] * out[0][t];
    EXPECT_GT(energy, 0.0f);
    std::uint32_t latency = 0;
    ASSERT_EQ(kivMultiBandCompressorGetCurrentLatency(instance.inst, &latency), 0);
    EXPECT_EQ(latency, 128u);
    ASSERT_EQ(kivMultiBandCompressorSetEnabled(instance.inst, 0), 0);
    ASSERT_EQ(kivMultiBandCompressorGetCurrentLatency(instance.inst, &latency), 0);
    EXPECT_EQ(latency, 0u);
    const auto sine = Sine(0.25f, 440.0, 256 * 20);
    const auto off = instance.Run(sine);
    for (int c = 0; c < 2; ++c) {
        for (std::size_t t = 256 * 10; t < sine[c].size(); ++t) ASSERT_EQ(off[c][t], sine[c][t]) << c << ":" << t;
    }
}

// A Reset during a switch-on's hold clears the bands, which then take in
// their latency again: the output stays the undelayed input until 128 frames
// and the 1 ms onset after the reset, not after the switch, and the fade
// begins then, where the tone and its processed copy lie closest (within half
// the tone's period).
TEST(MultiBandCompressor, AResetDuringTheSwitchOnHoldStartsTheHoldAgain) {
    const KivModuleConfig config{48000, 32, 2, 48000, 32, 2};
    Params params(0, -20.0f, 1.0f);
    params.p->crossFadeSmoothing = 50.0f;
    Compiled compiled(params, config);
    ASSERT_EQ(compiled.result, 0);
    constexpr std::size_t kOn = 960;
    constexpr std::size_t kLatency = 128;
    const auto tone = Sine(0.25f, 440.0, kOn + 4800);
    const std::size_t resets[] = {0, 32, 64, 96};  // 0: none
    for (const std::size_t reset : resets) {
        SCOPED_TRACE(reset);
        Instance instance(compiled.c, 0, config);
        ASSERT_EQ(kivMultiBandCompressorSetEnabled(instance.inst, 0), 0);
        const auto out = instance.Run(tone, [&](std::size_t frame) {
            if (frame == kOn) {
                EXPECT_EQ(kivMultiBandCompressorSetEnabled(instance.inst, 1), 0);
            }
            if (reset != 0 && frame == kOn + reset) {
                EXPECT_EQ(kivMultiBandCompressorReset(instance.inst), 0);
            }
        });
        std::uint32_t latency = 0;
        ASSERT_EQ(kivMultiBandCompressorGetCurrentLatency(instance.inst, &latency), 0);
        ASSERT_EQ(latency, kLatency);
        std::size_t held = 0;
        while (kOn + held < out[0].size() && out[0][kOn + held] == tone[0][kOn + held] &&
               out[1][kOn + held] == tone[1][kOn + held]) {
            ++held;
        }
        const std::size_t hold = reset + kLatency + KivModuleOnsetFrames(48000);
        EXPECT_GE(held, hold);
        EXPECT_LE(held, hold + 48000 / 440 / 2 + 1) << "the fade begins";
    }
}

TEST(MultiBandCompressor, FloatingUnityGainIsIdentity) {
    Params params(1, 12.0f, 4.0f);
    for (int i = 0; i < 3; ++i) params.p->bands[i].headroom = 100.0f;
    Compiled compiled(params);
    ASSERT_EQ(compiled.result, 0);
    Instance instance(compiled.c);
    std::uint32_t latency = 9;
    kivMultiBandCompressorGetCurrentLatency(instance.inst, &latency);
    EXPECT_EQ(latency, 0u);
    const auto in = Sine(0.25f, 440.0, 256 * 8);
    EXPECT_EQ(instance.Run(in), in);
}

}  // namespace

namespace {

using namespace MbcTest;

// A fade-out after a settled stretch blends with the input of the block:
// silence in gives silence out (up to the filters' decaying tails), whatever
// the effect saw long before.
TEST(MultiBandCompressor, FadeOutBlendsWithTheRecentDelayedInput) {
    Params params(0, -20.0f, 1.0f);
    params.p->crossFadeSmoothing = 20.0f;
    Compiled compiled(params);
    ASSERT_EQ(compiled.result, 0);
    Instance instance(compiled.c);
    std::vector<std::vector<float>> loud(2, std::vector<float>(256 * 40));
    for (std::size_t t = 0; t < loud[0].size(); ++t) loud[0][t] = loud[1][t] = 0.5f * float(std::sin(0.1 * double(t)));
    instance.Run(loud);  // fades in, then settles
    const std::vector<std::vector<float>> silence(2, std::vector<float>(256 * 20, 0.0f));
    instance.Run(silence);
    ASSERT_EQ(kivMultiBandCompressorSetEnabled(instance.inst, 0), 0);
    const auto out = instance.Run(silence);
    for (std::size_t t = 0; t < out[0].size(); ++t) ASSERT_LT(std::fabs(out[0][t]), 1e-6f) << t;
}

}  // namespace
