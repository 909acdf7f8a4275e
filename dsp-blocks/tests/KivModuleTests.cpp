// The shared module helpers: the enable cross-fade and the small rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "kiv/dsp/KivModule.h"

namespace {

// Two channels of a constant signal; "processing" halves every sample.
struct FadeFixture {
    static constexpr std::uint32_t kFrames = 64;
    static constexpr std::uint32_t kChannels = 2;
    std::vector<float> left = std::vector<float>(kFrames), right = std::vector<float>(kFrames);
    std::vector<float> dry = std::vector<float>(kFrames * kChannels);
    float* channels[2] = {left.data(), right.data()};
    int processCalls = 0;
    int resetCalls = 0;
    float mix = 1.0f;
    float coefficient = 0.0f;

    FadeFixture() { EXPECT_EQ(ComputeSmoothingCoefficient(48000, 10.0f, -100.0f, &coefficient), 0); }

    void Run(bool enabled) {
        std::fill(left.begin(), left.end(), 1.0f);
        std::fill(right.begin(), right.end(), 1.0f);
        KivModuleProcessWithEnableCrossFade(
            &mix, enabled, coefficient, channels, kChannels, kFrames, dry.data(),
            [&](float* const* ch) {
                ++processCalls;
                for (std::uint32_t c = 0; c < kChannels; ++c)
                    for (std::uint32_t i = 0; i < kFrames; ++i) ch[c][i] *= 0.5f;
            },
            [&] { ++resetCalls; });
    }
};

TEST(EnableCrossFade, EnabledAndSettledOnlyProcesses) {
    FadeFixture f;
    f.Run(true);
    EXPECT_EQ(f.processCalls, 1);
    EXPECT_EQ(f.left, std::vector<float>(FadeFixture::kFrames, 0.5f));
    EXPECT_EQ(f.mix, 1.0f);
}

TEST(EnableCrossFade, DisablingFadesToDryWithinTheSmoothingTimeThenBypasses) {
    FadeFixture f;
    int samples = 0;
    while (f.mix != 0.0f && samples < 48000) {
        f.Run(false);
        samples += FadeFixture::kFrames;
        // Both channels start from the same mix.
        ASSERT_EQ(f.left, f.right);
        // Output moves monotonically from processed (0.5) towards dry (1).
        for (std::uint32_t i = 1; i < FadeFixture::kFrames; ++i) ASSERT_GE(f.left[i], f.left[i - 1]);
    }
    // 10 ms at 48 kHz: 480 samples to -100 dB, snapped in the block that gets there.
    EXPECT_GE(samples, 448);
    EXPECT_LE(samples, 512);
    EXPECT_EQ(f.resetCalls, 1);
    EXPECT_GT(f.left.back(), 1.0f - 1e-5f);

    const int calls = f.processCalls;
    f.Run(false);
    EXPECT_EQ(f.processCalls, calls) << "a settled disabled module does not process";
    EXPECT_EQ(f.left, std::vector<float>(FadeFixture::kFrames, 1.0f));
    EXPECT_EQ(f.resetCalls, 1);
}

TEST(EnableCrossFade, EnablingFadesInAndSnapsToProcessed) {
    FadeFixture f;
    f.mix = 0.0f;
    f.Run(true);
    EXPECT_EQ(f.left.front(), 1.0f) << "the first sample is still dry";
    EXPECT_LT(f.left.back(), 1.0f);
    int blocks = 1;
    while (f.mix != 1.0f && blocks < 1000) {
        f.Run(true);
        ++blocks;
    }
    EXPECT_EQ(f.mix, 1.0f);
    EXPECT_LE(blocks, 8);
    EXPECT_EQ(f.resetCalls, 0);
    f.Run(true);
    EXPECT_EQ(f.left, std::vector<float>(FadeFixture::kFrames, 0.5f));
}

TEST(EnableCrossFade, DisabledWithMixJustAboveThresholdStillFades) {
    FadeFixture f;
    f.mix = 2e-5f;
    f.Run(false);
    EXPECT_EQ(f.processCalls, 1);
    EXPECT_EQ(f.mix, 0.0f);
    EXPECT_EQ(f.resetCalls, 1);
    f.mix = 1e-5f;
    f.Run(false);
    EXPECT_EQ(f.processCalls, 1) << "at the threshold the module bypasses";
}

// The mix snaps to its target only when it ends strictly closer than 1e-5;
// one sample at coefficient 0.5 halves the mix exactly.
TEST(EnableCrossFade, SnapsOnlyStrictlyInsideTheThreshold) {
    const float threshold = 1e-5f;
    const struct {
        const char* name;
        float start;
        float mixAfter;
        int resets;
    } cases[] = {
        {"ends exactly at the threshold", 2.0f * threshold, threshold, 0},
        {"ends just inside", 2.0f * std::nextafter(threshold, 0.0f), 0.0f, 1},
    };
    for (const auto& c : cases) {
        alignas(32) float sample[1] = {1.0f};
        alignas(32) float dry[1] = {};
        float* channels[1] = {sample};
        float mix = c.start;
        int resets = 0;
        KivModuleProcessWithEnableCrossFade(
            &mix, false, 0.5f, channels, 1, 1, dry, [](float* const* ch) { ch[0][0] = 0.0f; }, [&] { ++resets; });
        EXPECT_EQ(mix, c.mixAfter) << c.name;
        EXPECT_EQ(resets, c.resets) << c.name;
        EXPECT_EQ(sample[0], 1.0f - c.start) << c.name << ": faded from the start mix";
    }
}

// Only NaN and the infinities are cleared; every finite value, the largest,
// the denormals and negative zero included, stays bit for bit.
TEST(NonFiniteSamples, OnlyNonFiniteValuesAreClearedToZero) {
    using L = std::numeric_limits<float>;
    const float finite[] = {0.0f, -0.0f, 1.0f, -1.0f, L::max(), L::lowest(), L::min(), L::denorm_min(), -L::denorm_min()};
    const float nonFinite[] = {L::quiet_NaN(), -L::quiet_NaN(), L::signaling_NaN(), L::infinity(), -L::infinity()};
    // Every length up to two steps of the widest vector loop (32 floats a
    // step) and every position, so a vector loop's tail and head are both
    // reached.
    for (std::uint32_t n = 1; n <= 70; ++n) {
        std::vector<float> x(n);
        for (std::uint32_t i = 0; i < n; ++i) x[i] = finite[i % std::size(finite)];
        const std::vector<float> clean = x;
        EXPECT_FALSE(ClearNonFiniteFloats(x.data(), n));
        EXPECT_EQ(std::memcmp(x.data(), clean.data(), n * sizeof(float)), 0);
        for (std::uint32_t at = 0; at < n; ++at) {
            for (const float bad : nonFinite) {
                x = clean;
                x[at] = bad;
                EXPECT_TRUE(ClearNonFiniteFloats(x.data(), n)) << n << " " << at << " " << bad;
                std::vector<float> expected = clean;
                expected[at] = 0.0f;
                EXPECT_EQ(std::memcmp(x.data(), expected.data(), n * sizeof(float)), 0) << n << " " << at;
            }
        }
    }
    EXPECT_FALSE(ClearNonFiniteFloats(nullptr, 4));
}

// A finite sample beyond +-KivGlitchLevel becomes full scale of its sign;
// everything else, the glitch level itself, NaN and the infinities
// included, stays bit for bit.
TEST(GlitchSamples, OnlyFiniteSamplesBeyondTheGlitchLevelBecomeFullScale) {
    using L = std::numeric_limits<float>;
    const float kept[] = {0.0f,           -0.0f,           1.0f,          -1.5f,          4.0f,
                          KivGlitchLevel, -KivGlitchLevel, L::denorm_min(), L::infinity(), -L::infinity(),
                          L::quiet_NaN(), -L::quiet_NaN()};
    struct Glitch {
        float sample, becomes;
    };
    const Glitch glitches[] = {{std::nextafter(KivGlitchLevel, 100.0f), 1.0f}, {-32768.0f, -1.0f}, {1e6f, 1.0f},
                               {-1e15f, -1.0f}, {L::max(), 1.0f}, {L::lowest(), -1.0f}};
    for (std::uint32_t n = 1; n <= 70; ++n) {
        std::vector<float> x(n);
        for (std::uint32_t i = 0; i < n; ++i) x[i] = kept[i % std::size(kept)];
        const std::vector<float> clean = x;
        EXPECT_FALSE(BoundGlitchFloats(x.data(), n));
        EXPECT_EQ(std::memcmp(x.data(), clean.data(), n * sizeof(float)), 0);
        for (std::uint32_t at = 0; at < n; ++at) {
            for (const Glitch& g : glitches) {
                x = clean;
                x[at] = g.sample;
                EXPECT_TRUE(BoundGlitchFloats(x.data(), n)) << n << " " << at << " " << g.sample;
                std::vector<float> expected = clean;
                expected[at] = g.becomes;
                EXPECT_EQ(std::memcmp(x.data(), expected.data(), n * sizeof(float)), 0) << n << " " << at;
            }
        }
    }
    std::vector<float> nan(4, L::quiet_NaN());
    EXPECT_FALSE(BoundGlitchFloats(nan.data(), 4));
    EXPECT_TRUE(std::isnan(nan[3]));
    EXPECT_FALSE(BoundGlitchFloats(nullptr, 4));
}

// The input is cleared before the module runs; an output that still is not
// finite is cleared and the module's state reset, once per such block.
TEST(NonFiniteSamples, ProcessFiniteClearsTheInputAndResetsAfterAnOverflow) {
    std::vector<float> left(8, 0.5f), right(8, -0.25f);
    float* channels[2] = {left.data(), right.data()};
    int resets = 0;
    right[3] = std::numeric_limits<float>::quiet_NaN();
    bool sawFinite = true;
    KivModuleProcessFinite(
        channels, 2, 8,
        [&] {
            for (float* ch : channels)
                for (int i = 0; i < 8; ++i) sawFinite = sawFinite && std::isfinite(ch[i]);
        },
        [&] { ++resets; });
    EXPECT_TRUE(sawFinite);
    EXPECT_EQ(right[3], 0.0f);
    EXPECT_EQ(resets, 0);

    KivModuleProcessFinite(
        channels, 2, 8, [&] { left[5] = left[5] * std::numeric_limits<float>::max() * 4.0f; }, [&] { ++resets; });
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(left[5], 0.0f);
    EXPECT_EQ(left[4], 0.5f);
}

// A block that is bypassed is left as it came, non-finite samples and all.
TEST(NonFiniteSamples, BypassedBlockIsNotTouched) {
    FadeFixture f;
    f.mix = 0.0f;
    std::fill(f.left.begin(), f.left.end(), std::numeric_limits<float>::infinity());
    KivModuleProcessWithEnableCrossFade(&f.mix, false, f.coefficient, f.channels, 2, FadeFixture::kFrames, f.dry.data(),
                                        [&](float* const*) { ++f.processCalls; }, [&] { ++f.resetCalls; });
    EXPECT_EQ(f.processCalls, 0);
    EXPECT_TRUE(std::isinf(f.left[0]));
}

// Two channels through a module whose processing is a plain delay of
// kLatency frames (silent after a reset), in blocks shorter than it.
struct DelayFixture {
    static constexpr std::uint32_t kFrames = 64;
    static constexpr std::uint32_t kLatency = 100;
    std::vector<float> delay[2] = {std::vector<float>(kLatency), std::vector<float>(kLatency)};
    std::size_t at = 0;
    std::vector<float> block[2] = {std::vector<float>(kFrames), std::vector<float>(kFrames)};
    std::vector<float> dry = std::vector<float>(kFrames * 2);
    float* channels[2] = {block[0].data(), block[1].data()};
    float mix = 0.0f;
    std::uint32_t taken = 0;
    int resetCalls = 0;
    float coefficient = 0.0f;
    std::uint32_t sample = 0;  // of the input ramp below

    DelayFixture() { EXPECT_EQ(ComputeSmoothingCoefficient(48000, 10.0f, -100.0f, &coefficient), 0); }

    // The input of frame n: a parabola through 0 at frame `vertex`, another
    // on each channel. Away from its vertex, it and its delayed copy draw
    // apart or together frame by frame with no closest frame, so that a
    // fade between them waits the whole of its limit.
    double vertex = -1.0;
    float Input(std::uint32_t c, std::uint32_t n) const {
        const double k = double(n) - vertex;
        return float(k * k * (c == 0 ? 1e-7 : -2e-7));
    }

    void Run(bool enabled) {
        const std::size_t start = at;
        for (std::uint32_t c = 0; c < 2; ++c)
            for (std::uint32_t i = 0; i < kFrames; ++i) block[c][i] = Input(c, sample + i);
        sample += kFrames;
        KivModuleProcessWithLatencyCrossFade(
            &mix, &taken, kLatency, enabled, coefficient, channels, 2, kFrames, dry.data(),
            [&](float* const* ch) {
                for (std::uint32_t c = 0; c < 2; ++c) {
                    for (std::uint32_t i = 0; i < kFrames; ++i) std::swap(ch[c][i], delay[c][(start + i) % kLatency]);
                }
                at = (start + kFrames) % kLatency;
            },
            [&] {
                ++resetCalls;
                for (auto& line : delay) std::fill(line.begin(), line.end(), 0.0f);
            });
    }
};

// Switched on from rest, the output stays the undelayed input until the
// delay has taken in kLatency frames and, past that, for no longer than the
// fade's wait for a close frame; from there the mix m rises from 0 towards
// the delayed input. Switched back off before that, the next block passes
// untouched and resets the state, so that the next switch waits the whole
// latency again; so does a switch on in the very block after a fade out
// has reached the input (there the input's vertex lies 60 frames on, where
// a fade-in not held would begin).
TEST(LatencyCrossFade, FadeInWaitsForTheDelayToFill) {
    // Six blocks switched on, the first of them with input frame `first`.
    auto expectHeldThenFading = [](DelayFixture& d, std::uint32_t first) {
        constexpr std::uint32_t kFrames = 6 * DelayFixture::kFrames;
        std::vector<float> out[2] = {std::vector<float>(kFrames), std::vector<float>(kFrames)};
        for (std::uint32_t n = 0; n < kFrames; n += DelayFixture::kFrames) {
            d.Run(true);
            for (std::uint32_t c = 0; c < 2; ++c) std::copy_n(d.block[c].data(), DelayFixture::kFrames, &out[c][n]);
        }
        // The frame the mix starts to move at (its output still the input).
        std::uint32_t begins = DelayFixture::kLatency;
        while (begins + 1 < kFrames && out[0][begins + 1] == d.Input(0, first + begins + 1)) ++begins;
        EXPECT_LE(begins, DelayFixture::kLatency + KivModuleFadeWait(d.coefficient));
        for (std::uint32_t c = 0; c < 2; ++c) {
            float m = 0.0f;
            for (std::uint32_t t = 0; t < kFrames; ++t) {
                const float x = d.Input(c, first + t);
                if (t < begins) {
                    ASSERT_EQ(out[c][t], x) << "held, frame " << t;
                    continue;
                }
                const float delayed = d.Input(c, first + t - DelayFixture::kLatency);
                ASSERT_NEAR(out[c][t], (1.0f - m) * x + m * delayed, 1e-6f) << "fading, frame " << t;
                m += d.coefficient * (1.0f - m);
            }
            EXPECT_GT(m, 0.5f);
        }
    };
    DelayFixture fresh;
    expectHeldThenFading(fresh, 0);

    DelayFixture f;
    f.Run(true);
    EXPECT_EQ(f.mix, 0.0f) << "still held";
    f.Run(false);
    for (std::uint32_t i = 0; i < DelayFixture::kFrames; ++i) {
        ASSERT_EQ(f.block[0][i], f.Input(0, DelayFixture::kFrames + i)) << "off, the input passes";
    }
    EXPECT_EQ(f.resetCalls, 1);
    expectHeldThenFading(f, 2 * DelayFixture::kFrames);

    // On until steady, then off until the fade out ends; a probe with the
    // vertex far away finds the frame at which that happens.
    auto onThenOff = [](DelayFixture& d) {
        d.Run(true);
        for (int b = 0; b < 100 && d.mix != 1.0f; ++b) d.Run(true);
        ASSERT_EQ(d.mix, 1.0f) << "never on";
        for (int b = 0; b < 100 && d.mix != 0.0f; ++b) d.Run(false);
        ASSERT_EQ(d.mix, 0.0f) << "never off";
    };
    DelayFixture probe;
    probe.vertex = 1e4;
    onThenOff(probe);
    DelayFixture back;
    back.vertex = probe.sample + 60.0;
    onThenOff(back);
    ASSERT_EQ(back.sample, probe.sample);
    EXPECT_EQ(back.resetCalls, 1);
    expectHeldThenFading(back, back.sample);
}

// Two channels of a sine of 97 Hz (wet) and the same sine kLatency frames
// earlier (dry), `frames` frames from frame `first` on.
struct SineBlocks {
    static constexpr std::uint32_t kLatency = 100;
    static constexpr double kW = 2.0 * M_PI * 97.0 / 48000.0;
    std::uint32_t frames;
    std::vector<float> wet[2];
    std::vector<float> dry;
    const float* channels[2];

    SineBlocks(std::uint32_t first, std::uint32_t n) : frames(n), wet{std::vector<float>(n), std::vector<float>(n)},
                                                        dry(2 * n), channels{wet[0].data(), wet[1].data()} {
        for (std::uint32_t c = 0; c < 2; ++c) {
            for (std::uint32_t i = 0; i < n; ++i) {
                const double t = double(first + i), g = c == 0 ? 0.25 : 0.125;
                wet[c][i] = float(g * std::sin(kW * (t - kLatency)));
                dry[c * n + i] = float(g * std::sin(kW * t));
            }
        }
    }
    // The first frame at or after `t` where the two meet: sin(w t) equals
    // sin(w (t - L)) where cos(w t - w L / 2) = 0.
    static double Meeting(double t) {
        const double k = std::ceil((kW * t - kW * kLatency / 2.0 - M_PI / 2.0) / M_PI);
        return (k * M_PI + M_PI / 2.0 + kW * kLatency / 2.0) / kW;
    }
    std::uint32_t Start(std::uint32_t from, std::uint32_t* waited, std::uint32_t limit) const {
        return KivModuleAlignFadeStart(channels, dry.data(), 2, frames, from, waited, limit);
    }
};

// A fade from a steady state begins where the two signals lie closest (a
// sine and the same sine late meet twice a period), no later than the
// wait's limit, and at once where they are the same. A block without such
// a frame is waited through.
TEST(LatencyCrossFade, FadeBeginsWhereTheSignalsLieClosest) {
    constexpr std::uint32_t kFrames = 256;
    const struct {
        std::uint32_t first, from;
    } cases[] = {{0, 0}, {300, 20}, {1000, 0}, {5000, 100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        const SineBlocks b(c.first, kFrames);
        const double meet = SineBlocks::Meeting(c.first + c.from) - c.first;
        ASSERT_LT(meet, kFrames - 1.0);
        std::uint32_t waited = 7;
        const std::uint32_t at = b.Start(c.from, &waited, 10000);
        EXPECT_NEAR(double(at), meet, 1.0);
        EXPECT_EQ(waited, 7 + at - c.from);
        // With 5 frames left to wait, 5 frames on; with none, at once.
        std::uint32_t late = 10000 - 5;
        EXPECT_EQ(b.Start(c.from, &late, 10000), c.from + 5);
        EXPECT_EQ(late, 10000u);
        EXPECT_EQ(b.Start(c.from, &late, 10000), c.from);
    }
    // Just past a meeting point, a 128-frame block ends before the next.
    const auto past = static_cast<std::uint32_t>(SineBlocks::Meeting(0.0)) + 4;
    ASSERT_GT(SineBlocks::Meeting(past) - past, 128.0 + 2.0);
    std::uint32_t waited = 0;
    EXPECT_EQ(SineBlocks(past, 128).Start(0, &waited, 10000), 128u);
    EXPECT_EQ(waited, 128u);
    const std::uint32_t at = SineBlocks(past + 128, 128).Start(0, &waited, 10000);
    EXPECT_NEAR(double(past + 128 + at), SineBlocks::Meeting(past), 1.0);
    // The same signals: at once.
    SineBlocks same(0, kFrames);
    for (std::uint32_t c = 0; c < 2; ++c) std::copy_n(same.wet[c].data(), kFrames, &same.dry[c * kFrames]);
    waited = 0;
    EXPECT_EQ(same.Start(3, &waited, 10000), 3u);
    EXPECT_EQ(waited, 0u);
}

TEST(ModuleRules, ImageReaderResultsMapToModuleCodes) {
    const std::pair<std::int32_t, KivModuleResult> table[] = {
        {0, 0},         {-1, -1005001}, {-2, -1005002}, {-3, -1005003},
        {-4, -1005004}, {-5, -1005005}, {-6, -1002002}, {7, -1002002},
    };
    for (const auto& [reader, module] : table) EXPECT_EQ(KivModuleMapImageReadResult(reader), module) << reader;
}

TEST(ModuleRules, RangeChecksRefuseNaNAndInfinity) {
    EXPECT_TRUE(KivModuleInRange(0.0f, 0.0f, 100.0f));
    EXPECT_TRUE(KivModuleInRange(100.0f, 0.0f, 100.0f));
    EXPECT_FALSE(KivModuleInRange(100.5f, 0.0f, 100.0f));
    EXPECT_FALSE(KivModuleInRange(std::numeric_limits<float>::quiet_NaN(), 0.0f, 100.0f));
    EXPECT_FALSE(KivModuleInRange(std::numeric_limits<float>::infinity(), 0.0f, 100.0f));
    EXPECT_FALSE(KivModuleInRange(-std::numeric_limits<float>::infinity(), 0.0f, 100.0f));
}

TEST(ModuleRules, SharedRatesAlignmentAndZeroFill) {
    EXPECT_EQ(KivModuleFindSharedSampleRate(44100), 0);
    EXPECT_EQ(KivModuleFindSharedSampleRate(192000), 5);
    EXPECT_EQ(KivModuleFindSharedSampleRate(32000), -1);
    EXPECT_EQ(KivModuleAlignUp(0), 0u);
    EXPECT_EQ(KivModuleAlignUp(1), 32u);
    EXPECT_EQ(KivModuleAlignUp(64), 64u);
    alignas(32) unsigned char bytes[64] = {};
    EXPECT_TRUE(KivModuleIsAligned(bytes));
    EXPECT_FALSE(KivModuleIsAligned(bytes + 16));
    EXPECT_TRUE(KivModuleIsZeroFilled(bytes, 64));
    bytes[63] = 1;
    EXPECT_FALSE(KivModuleIsZeroFilled(bytes, 64));
    EXPECT_TRUE(KivModuleIsZeroFilled(bytes, 63));
    EXPECT_EQ(KivResult::ParameterOutOfRange(2), -1004002);
}

}  // namespace
