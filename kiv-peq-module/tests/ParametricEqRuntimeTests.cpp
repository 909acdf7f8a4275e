// The parametric equalizer runtime: what it does to signals (gain, channel
// isolation, glides, cross-fades) and how it guards its instance.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "PeqTestSupport.h"
#include "kiv/dsp/RampedBiquadCascade.h"

using namespace PeqTest;

namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kFrames = 256;
// Integer division rounds down to whole blocks: 48000 / 256 is 187, and 187 * 256 = 47872 samples,
// slightly less than a second.
constexpr std::size_t kSecond = 48000 / 256 * 256;

// Measures gain as output level minus input level in dB. At the 1000 Hz centre it must be the full
// 6 dB within 0.05; a decade to either side at most 0.6 dB may remain.
TEST(ParametricEqRuntime, PeakingFilterRaisesItsCentreOnly)
{
    Parameters params({Filter(KivEqTypePeaking, 1000.0f, 1.0f, 6.0f)});
    Compiled compiled(Config(kRate, kFrames, 1), params);
    ASSERT_EQ(compiled.result, 0);
    struct Case {
        double frequency;
        double minDb;
        double maxDb;
    };
    const Case cases[] = {{1000.0, 5.95, 6.05}, {100.0, -0.6, 0.6}, {10000.0, -0.6, 0.6}};
    for (const auto& c : cases) {
        // A new instance per frequency, so that no filter state from the previous tone reaches the
        // next measurement.
        Instance eq(Config(kRate, kFrames, 1), params.feature, compiled.record, true);
        ASSERT_EQ(eq.result, 0);
        const auto input = Sine(c.frequency, kRate, kSecond);
        const auto output = RunBlocks(eq.inst, input, 1, kFrames);
        // Skip the first 0.25 s of settling; whole periods are close enough
        // over the remaining 0.75 s.
        const double gain = RmsDb(output[0], kSecond / 4) - RmsDb(input, kSecond / 4);
        EXPECT_GE(gain, c.minDb) << c.frequency << " Hz";
        EXPECT_LE(gain, c.maxDb) << c.frequency << " Hz";
    }
}

// Channel 0 has no filter and must come out bit for bit as it went in. Channel 1 is compared with
// the compiled sections run by hand, which also ties the test to the coefficients in the record
// and not to the filter design.
TEST(ParametricEqRuntime, FiltersTouchOnlyTheirOwnChannelInCompiledOrder)
{
    // Two filters on channel 1, none on channel 0.
    Parameters params({Filter(KivEqTypeLowShelf, 300.0f, 0.7f, 9.0f, 2, 1),
                       Filter(KivEqTypeHighPass, 100.0f, 1.0f, 0.0f, 2, 1)});
    Compiled compiled(Config(kRate, kFrames, 2), params);
    ASSERT_EQ(compiled.result, 0);
    Instance eq(Config(kRate, kFrames, 2), params.feature, compiled.record, true);
    ASSERT_EQ(eq.result, 0);
    const auto input = Sine(80.0, kRate, 16 * kFrames);
    const auto output = RunBlocks(eq.inst, input, 2, kFrames);
    EXPECT_EQ(std::memcmp(output[0].data(), input.data(), 4 * input.size()), 0);

    // The same two sections run in record order by hand.
    std::vector<float> expected = input;
    for (std::uint32_t f = 0; f < 2; ++f) {
        for (const auto& s : compiled.record->filters[f].sections) {
            // Each section starts from zero state, as in a fresh instance, and keeps it over the
            // whole signal. Running one section over all samples before the next gives the same
            // result as running all sections sample by sample, because each depends only on the
            // output of the one before.
            float s1 = 0.0f;
            float s2 = 0.0f;
            for (float& x : expected) x = BiquadSectionTick(s, x, s1, s2);
        }
    }
    // ASSERT_FLOAT_EQ allows four units in the last place, so this is close agreement and not bit
    // equality.
    for (std::size_t n = 0; n < input.size(); ++n) ASSERT_FLOAT_EQ(output[1][n], expected[n]) << n;
}

// The runtime runs each channel's filters as one chain and leaves out unity
// sections; that must filter as the filters' own cascades, one after another
// in compiled order, do (up to the sign of a zero), settled and gliding.
TEST(ParametricEqRuntime, FiltersLikeTheirCascadesOneAfterAnother)
{
    constexpr std::uint32_t kChannels = 3;
    // Longer than the two blocks between the switches below: the change at block 4 has run for 512
    // samples when block 6 reverses it, 88 samples before its end. A shorter value, such as 512,
    // would let the first glide finish and lose the mid-glide case.
    constexpr std::uint32_t kSmoothing = 600;
    // Makes 14 filters, two rounds of the seven types, with orders cycling through 1 to 4. The
    // channels run 0, 2, 1, 0, 2, 1 and so on, so neighbours in the record belong to different
    // channels and the runtime has to gather each channel's chain from scattered entries. The
    // highest frequency is 60 * 1.5^13, about 11.7 kHz, or 15.2 kHz at scale 1.3, still below half
    // the sample rate.
    auto filters = [](float scale, float gainDb) {
        std::vector<KivParametricEqualizerFilter> f;
        for (std::uint32_t i = 0; i < 14; ++i) {
            const float hz = scale * 60.0f * std::pow(1.5f, static_cast<float>(i));
            const std::uint32_t types[] = {KivEqTypePeaking, KivEqTypeLowShelf, KivEqTypeHighPass, KivEqTypeNotch,
                                           KivEqTypeBypass, KivEqTypeLowPass, KivEqTypeAllPass};
            const std::uint32_t type = types[i % 7];
            // Taken from the series, the first low-pass (i = 5) would sit near 456 Hz and weaken
            // the 997 Hz tone for the filters behind it on its channel. At 12 kHz the tone gets
            // through.
            const float lowPassHz = type == KivEqTypeLowPass ? 12000.0f : hz;
            f.push_back(Filter(type, lowPassHz, 0.9f, gainDb, 1 + i % 4, (i * 2) % kChannels));
        }
        return f;
    };
    Parameters a(filters(1.0f, 6.0f), kSmoothing);
    // Differs from a only in frequency and gain. Types, orders and channels are the same, which is
    // why the comparison below can take the channel from ca even while cb is active.
    Parameters b(filters(1.3f, -4.0f), kSmoothing);
    const KivModuleConfig config = Config(kRate, kFrames, kChannels);
    Compiled ca(config, a);
    Compiled cb(config, b);
    ASSERT_EQ(ca.result, 0);
    ASSERT_EQ(cb.result, 0);
    Instance eq(config, a.feature, ca.record, true);
    ASSERT_EQ(eq.result, 0);

    const std::uint32_t n = a.feature.numFilters;
    std::uint64_t size = 0;
    ASSERT_EQ(RampedBiquadCascadeGetInstanceSize(2, &size), 0);
    // Owns the blocks the raw cascade pointers refer to, so it has to live as long as they are
    // used.
    std::vector<AlignedBuffer> memory;
    std::vector<KivRampedBiquadCascade*> cascades;
    for (std::uint32_t j = 0; j < n; ++j) {
        memory.push_back(AllocateAligned(size));
        cascades.push_back(reinterpret_cast<KivRampedBiquadCascade*>(memory.back().get()));
        // Every reference cascade gets two sections, the number each compiled filter carries, and
        // the same smoothing length as the equalizer, so both sides glide over the same samples.
        ASSERT_EQ(RampedBiquadCascadeInit(cascades[j], 2, kSmoothing, ca.record->filters[j].sections), 0);
    }

    Block block(kChannels, kFrames);
    std::vector<std::vector<float>> expected(kChannels, std::vector<float>(kFrames));
    const auto input = Sine(997.0, kRate, 24 * kFrames, 0.7);
    for (std::uint32_t k = 0; k < 24; ++k) {
        // A glide to b from block 4, back to a from block 6 (mid-glide).
        const Compiled* next = k == 4 ? &cb : k == 6 ? &ca : nullptr;
        if (next != nullptr) {
            // The equalizer and all reference cascades take the new coefficients before the same
            // block, so their glides start on the same sample. Moving either update past the
            // processing would shift one side by 256 samples.
            ASSERT_EQ(kivParametricEqualizerSetCompiledParameters(eq.inst, next->record), 0);
            for (std::uint32_t j = 0; j < n; ++j) {
                RampedBiquadCascadeSetCoefficients(cascades[j], next->record->filters[j].sections);
            }
        }
        for (std::uint32_t c = 0; c < kChannels; ++c) {
            for (std::uint32_t i = 0; i < kFrames; ++i) {
                // A different signal per channel, with exact zeros in it.
                const float x = i % 17 == 0 ? 0.0f : input[k * kFrames + i] * (1.0f - 0.2f * c);
                // Process works in place, so the block is refilled every round, and the reference
                // gets the same samples before its own in-place pass.
                block.pointers[c][i] = x;
                expected[c][i] = x;
            }
        }
        ASSERT_EQ(kivParametricEqualizerProcess(eq.inst, block.data()), 0);
        for (std::uint32_t c = 0; c < kChannels; ++c) {
            for (std::uint32_t j = 0; j < n; ++j) {
                // Going through j upwards while skipping other channels keeps the compiled order
                // within a channel. That order matters because rounding, and the output during a
                // glide, depend on it.
                if (ca.record->filters[j].channelIndex != c) continue;
                RampedBiquadCascadeProcess(cascades[j], expected[c].data(), expected[c].data(), kFrames);
            }
            for (std::uint32_t i = 0; i < kFrames; ++i) {
                // Compares values, not bytes: -0.0f equals 0.0f here, which a memcmp would report
                // as a difference.
                ASSERT_EQ(block.pointers[c][i], expected[c][i]) << "block " << k << ", channel " << c << ", " << i;
            }
        }
    }
}

// Covers both ways of being off: an instance that starts disabled must pass audio through from its
// first sample, and one disabled while running must do so once its fade is over.
TEST(ParametricEqRuntime, DisabledAndFadedOutIsBitExact)
{
    Parameters params({Filter(KivEqTypePeaking, 1000.0f, 1.0f, 12.0f)}, 4800, 5.0f);
    Compiled compiled(Config(kRate, kFrames, 2), params);
    ASSERT_EQ(compiled.result, 0);
    const auto input = Sine(1000.0, kRate, 40 * kFrames);

    Instance off(Config(kRate, kFrames, 2), params.feature, compiled.record, false);
    ASSERT_EQ(off.result, 0);
    auto output = RunBlocks(off.inst, input, 2, kFrames);
    for (const auto& ch : output) EXPECT_EQ(std::memcmp(ch.data(), input.data(), 4 * input.size()), 0);

    // Running, then disabled: a 5 ms fade, then untouched audio.
    Instance on(Config(kRate, kFrames, 2), params.feature, compiled.record, true);
    ASSERT_EQ(on.result, 0);
    // The output is not needed. This run makes sure the filter is active and carries signal before
    // the flag changes.
    RunBlocks(on.inst, input, 2, kFrames);
    ASSERT_EQ(kivParametricEqualizerWriteEnabledFlag(on.inst, false), 0);
    output = RunBlocks(on.inst, input, 2, kFrames);
    // 1024 samples are about 21 ms, more than four times the fade, so the exact comparison starts
    // well clear of it.
    const std::size_t faded = 4 * kFrames;  // 5 ms fit in the first two blocks
    for (const auto& ch : output) {
        // The 4 here is the size of a float, so this covers only the first 256 samples, the block
        // in which the fade begins.
        EXPECT_NE(std::memcmp(ch.data(), input.data(), 4 * kFrames), 0) << "the fade itself is not a bypass";
        EXPECT_EQ(std::memcmp(ch.data() + faded, input.data() + faded, 4 * (input.size() - faded)), 0);
    }
    // Starts as true, so a call that leaves the variable alone cannot pass the check below.
    bool enabled = true;
    ASSERT_EQ(kivParametricEqualizerGetEnabled(on.inst, &enabled), 0);
    EXPECT_FALSE(enabled);
}

// A 50 Hz tone lies well below the 200 Hz shelf and gets nearly all of its 12 dB. The settled
// signal therefore has the largest natural steps, and the fade may not exceed them by more than 1
// %.
TEST(ParametricEqRuntime, EnablingFadesInWithoutAStep)
{
    Parameters params({Filter(KivEqTypeLowShelf, 200.0f, 0.7f, 12.0f)}, 4800, 20.0f);
    Compiled compiled(Config(kRate, kFrames, 1), params);
    ASSERT_EQ(compiled.result, 0);
    Instance eq(Config(kRate, kFrames, 1), params.feature, compiled.record, false);
    ASSERT_EQ(eq.result, 0);
    const auto input = Sine(50.0, kRate, 80 * kFrames);
    // Runs disabled first, so that the flag changes on an instance already processing audio. Only
    // the second run is measured.
    RunBlocks(eq.inst, input, 1, kFrames);
    ASSERT_EQ(kivParametricEqualizerWriteEnabledFlag(eq.inst, true), 0);
    const auto output = RunBlocks(eq.inst, input, 1, kFrames)[0];
    // 40 blocks are 10240 samples or about 213 ms, more than ten times the 20 ms fade.
    const std::size_t settled = 40 * kFrames;
    EXPECT_LE(MaxStep(output, 0, settled), MaxStep(output, settled, output.size()) * 1.01f);
    EXPECT_GT(RmsDb(output, settled) - RmsDb(input, settled), 11.0);
}

// Coefficients from a +12 dB to a -12 dB low shelf under a 50 Hz sine: the
// glide keeps every sample-to-sample step within what the louder steady
// signal has; switching in one sample does not.
TEST(ParametricEqRuntime, NewCompiledRecordGlidesInWithoutAStep)
{
    const auto input = Sine(50.0, kRate, 120 * kFrames);
    struct Case {
        std::uint32_t smoothing;
        bool expectSmooth;
    };
    // The run with a smoothing of 1 is a counter-check. It has to produce a visible step, which
    // shows that the measurement would notice a glide that did not work.
    for (const Case c : {Case{4800, true}, Case{1, false}}) {
        Parameters loud({Filter(KivEqTypeLowShelf, 200.0f, 0.7f, 12.0f)}, c.smoothing);
        Parameters quiet({Filter(KivEqTypeLowShelf, 200.0f, 0.7f, -12.0f)}, c.smoothing);
        Compiled a(Config(kRate, kFrames, 1), loud);
        Compiled b(Config(kRate, kFrames, 1), quiet);
        ASSERT_EQ(a.result, 0);
        ASSERT_EQ(b.result, 0);
        // The smoothing length reaches the instance through the feature configuration. Both
        // records are compiled with the same value, so they fit this instance.
        Instance eq(Config(kRate, kFrames, 1), loud.feature, a.record, true);
        ASSERT_EQ(eq.result, 0);
        const auto before = RunBlocks(eq.inst, std::vector<float>(input.begin(), input.begin() + 40 * kFrames), 1,
                                kFrames)[0];
        ASSERT_EQ(kivParametricEqualizerSetCompiledParameters(eq.inst, b.record), 0);
        // The switch lands mid-cycle of the sine (sample 40*256 is not a zero crossing).
        const auto after =
            RunBlocks(eq.inst, std::vector<float>(input.begin() + 40 * kFrames, input.end()), 1, kFrames)[0];
        // Taken from block 20 on, so that the filter's start-up does not count as its steady
        // signal.
        const float steady = MaxStep(before, 20 * kFrames, before.size());
        std::vector<float> joined = before;
        joined.insert(joined.end(), after.begin(), after.end());
        // Starts one sample before the switch, so the step across the join is included, and runs
        // through the 4800-sample glide plus one more block.
        const float transition = MaxStep(joined, before.size() - 1, before.size() + 4800 + kFrames);
        if (c.expectSmooth) {
            EXPECT_LE(transition, steady * 1.01f);
        } else {
            EXPECT_GT(transition, steady * 2.0f) << "an abrupt switch should show as a step";
        }
        // 40 blocks are 10240 samples, past the 4800-sample glide, so the new shelf must show its
        // full cut in both cases.
        EXPECT_LT(RmsDb(after, 40 * kFrames) - RmsDb(input, 40 * kFrames), -11.0);
    }
}

// Offers three unsuitable records to a running instance, one with another rate, one with another
// channel count and one with a broken coefficient. It then shows by the sound that none of them
// left a trace.
TEST(ParametricEqRuntime, RefusedRecordKeepsTheRunningParameters)
{
    Parameters params({Filter(KivEqTypePeaking, 1000.0f, 1.0f, 6.0f)});
    Compiled running(Config(44100, kFrames, 2), params);
    Compiled other(Config(48000, kFrames, 2), params);
    Parameters flat({Filter(KivEqTypeBypass, 1000.0f, 1.0f, 0.0f, 4)});
    Compiled mono(Config(44100, kFrames, 1), flat);
    ASSERT_EQ(running.result, 0);
    ASSERT_EQ(other.result, 0);
    ASSERT_EQ(mono.result, 0);
    Instance eq(Config(44100, kFrames, 2), params.feature, running.record, true);
    ASSERT_EQ(eq.result, 0);
    EXPECT_EQ(kivParametricEqualizerSetCompiledParameters(eq.inst, other.record), -1003005);
    EXPECT_EQ(kivParametricEqualizerSetCompiledParameters(eq.inst, mono.record), -1003006);
    Compiled poisoned(Config(44100, kFrames, 2), params);
    ASSERT_EQ(poisoned.result, 0);
    // Every ordered comparison with NaN is false, so a range check written as "below 0 or above 1"
    // would let it through. The value does no harm until a fade uses it, which is why the test
    // ends by disabling.
    poisoned.record->crossFadeCoefficient = std::nanf("");
    EXPECT_EQ(kivParametricEqualizerSetCompiledParameters(eq.inst, poisoned.record), -1003012);
    const auto input = Sine(1000.0, 44100, 172 * kFrames);
    const auto output = RunBlocks(eq.inst, input, 2, kFrames);
    // Still the 6 dB of the first record, measured after the first quarter. The 172 blocks are
    // 44032 samples, just under a second at 44100 Hz.
    EXPECT_NEAR(RmsDb(output[0], input.size() / 4) - RmsDb(input, input.size() / 4), 6.0, 0.05);

    // Disabling fades with the running coefficient: every sample stays a number.
    ASSERT_EQ(kivParametricEqualizerWriteEnabledFlag(eq.inst, false), 0);
    for (const auto& channel : RunBlocks(eq.inst, input, 2, kFrames)) {
        // isfinite rejects infinities as well as NaN.
        EXPECT_TRUE(std::all_of(channel.begin(), channel.end(), [](float x) { return std::isfinite(x); }));
    }
}

// Damages one field at a time in an otherwise valid record. The separate check and Init must give
// the same code, so a caller can test a record beforehand and rely on the answer.
TEST(ParametricEqRuntime, CompiledRecordChecks)
{
    Parameters params({Filter(KivEqTypePeaking, 1000.0f, 1.0f, 6.0f), Filter(KivEqTypePeaking, 90.0f, 1.0f, 3.0f)});
    const KivModuleConfig config = Config(kRate, kFrames, 2);
    struct Case {
        const char* name;
        void (*damage)(KivParametricEqualizerCompiledParameters*);
        KivModuleResult expected;
    };
    // Rates and channel counts must match the instance, but the frame count need not. The
    // cross-fade coefficient must lie in 0 to 1, with 1 itself allowed. The section {1, 0, 0, 0,
    // 1} has its poles on the unit circle, where a second-order filter rings without decaying.
    // Damaging filters[1], and once its second section, shows that the check goes beyond the first
    // entry.
    const Case cases[] = {
        {"intact", [](KivParametricEqualizerCompiledParameters*) {}, 0},
        {"output rate", [](KivParametricEqualizerCompiledParameters* r) { r->config.outputSampleRate = 44100; },
         -1003005},
        {"input channels", [](KivParametricEqualizerCompiledParameters* r) { r->config.inputChannelCount = 1; },
         -1003006},
        {"frame count is not compared",
         [](KivParametricEqualizerCompiledParameters* r) { r->config.inputFrameCount = 512; }, 0},
        {"filter count", [](KivParametricEqualizerCompiledParameters* r) { r->numFilters = 1; }, -1003008},
        {"reserved", [](KivParametricEqualizerCompiledParameters* r) { r->reserved = 1; }, -1003011},
        {"cross-fade coefficient 3", [](KivParametricEqualizerCompiledParameters* r) { r->crossFadeCoefficient = 3.0f; },
         -1003012},
        {"cross-fade coefficient below 0",
         [](KivParametricEqualizerCompiledParameters* r) { r->crossFadeCoefficient = -0.25f; }, -1003012},
        {"cross-fade coefficient not a number",
         [](KivParametricEqualizerCompiledParameters* r) { r->crossFadeCoefficient = std::nanf(""); }, -1003012},
        {"cross-fade coefficient 1 (no smoothing)",
         [](KivParametricEqualizerCompiledParameters* r) { r->crossFadeCoefficient = 1.0f; }, 0},
        {"a2 = 1 within the margin",
         [](KivParametricEqualizerCompiledParameters* r) { r->filters[1].sections[0] = {1, 0, 0, 0, 1.0f}; },
         -1003009},
        {"numerator not a number",
         [](KivParametricEqualizerCompiledParameters* r) { r->filters[1].sections[1].b0 = std::nanf(""); },
         -1003009},
        {"channel 2 of two", [](KivParametricEqualizerCompiledParameters* r) { r->filters[1].channelIndex = 2; },
         -1003010},
    };
    for (const auto& c : cases) {
        // Compiled anew for each case, since the damage is done to the record itself.
        Compiled compiled(config, params);
        ASSERT_EQ(compiled.result, 0);
        c.damage(compiled.record);
        EXPECT_EQ(kivParametricEqualizerCheckCompiledParametersConfiguration(&config, &params.feature,
                                                                             compiled.record),
                  c.expected)
            << c.name;
        Instance eq(config, params.feature, compiled.record, true);
        EXPECT_EQ(eq.result, c.expected) << c.name;
    }
}

// Checks the ranges in three groups: the module configuration, the feature configuration, and the
// parameters that belong to a feature.
TEST(ParametricEqRuntime, ConfigurationFeatureAndParameterRanges)
{
    const KivParametricEqualizerFeatureConfig feature{2, 4800};
    std::uint64_t size = 0;
    KivModuleConfig config = Config();
    // Input and output must have the same rate. The same goes for the channel count below; each
    // case starts again from a valid configuration, so only one field is wrong.
    config.outputSampleRate = 44100;
    EXPECT_EQ(kivParametricEqualizerCheckConfiguration(&config), -1003001);
    config = Config();
    config.outputChannelCount = 1;
    EXPECT_EQ(kivParametricEqualizerCheckConfiguration(&config), -1003004);
    config = Config();
    config.inputFrameCount = 0;
    EXPECT_EQ(kivParametricEqualizerGetInstanceSize(&config, &feature, &size), -1003002);

    config = Config();
    // One above the limit of 50. Each of the three size queries has to refuse it by itself,
    // because each may be the first call a caller makes.
    const KivParametricEqualizerFeatureConfig tooMany{51, 4800};
    const KivParametricEqualizerFeatureConfig noSmoothing{2, 0};
    EXPECT_EQ(kivParametricEqualizerGetParametersSize(&tooMany, &size), -1004000);
    EXPECT_EQ(kivParametricEqualizerGetCompiledParametersSize(&config, &tooMany, &size), -1004000);
    EXPECT_EQ(kivParametricEqualizerGetInstanceSize(&config, &tooMany, &size), -1004000);
    EXPECT_EQ(kivParametricEqualizerGetCompiledParametersSize(&config, &noSmoothing, &size), -1004001);

    struct Case {
        const char* name;
        void (*change)(KivParametricEqualizerParameters*);
        KivModuleResult expected;
    };
    // Several cases change filters[1], which is a bypass filter. Its order, Q and gain are still
    // range-checked although it shapes nothing, so unused fields need valid values too. The
    // channel check here works without a module configuration and so can only apply a fixed limit;
    // whether the channel exists is decided when a record is checked against a configuration. A
    // count of 1 is valid in itself and fails only because the feature says 2.
    const Case cases[] = {
        {"defaults", [](KivParametricEqualizerParameters*) {}, 0},
        {"cross-fade 101 ms", [](KivParametricEqualizerParameters* p) { p->crossFadeSmoothing = 101.0f; }, -1004002},
        {"cross-fade NaN", [](KivParametricEqualizerParameters* p) { p->crossFadeSmoothing = std::nanf(""); },
         -1004002},
        {"no filter array", [](KivParametricEqualizerParameters* p) { p->filters = nullptr; }, -1004003},
        {"order 5", [](KivParametricEqualizerParameters* p) { p->filters[1].order = 5; }, -1004006},
        {"frequency 0.5 Hz", [](KivParametricEqualizerParameters* p) { p->filters[0].frequencyHz = 0.5f; }, -1004007},
        {"frequency infinite",
         [](KivParametricEqualizerParameters* p) { p->filters[0].frequencyHz = INFINITY; }, -1004007},
        {"Q NaN", [](KivParametricEqualizerParameters* p) { p->filters[1].qFactor = std::nanf(""); }, -1004008},
        {"gain 15.5 dB", [](KivParametricEqualizerParameters* p) { p->filters[1].gainDb = 15.5f; }, -1004009},
        {"channel 33", [](KivParametricEqualizerParameters* p) { p->filters[0].channelIndex = 33; }, -1004010},
        {"record count differs from the feature",
         [](KivParametricEqualizerParameters* p) { p->numFilters = 1; }, -1004000},
    };
    for (const auto& c : cases) {
        Parameters params({Filter(KivEqTypePeaking, 1000.0f, 1.0f, 6.0f), Filter(KivEqTypeBypass, 100, 0.707f, 0, 4)});
        c.change(params.record);
        EXPECT_EQ(kivParametricEqualizerCheckParameters(&params.feature, params.record), c.expected) << c.name;
    }
}

// Walks one block of memory through its whole life: refused starts, a valid one, processing,
// release and the calls after it. The steps build on each other, so their order matters.
TEST(ParametricEqRuntime, InstanceLifecycle)
{
    Parameters params({Filter(KivEqTypePeaking, 1000.0f, 1.0f, 6.0f)});
    const KivModuleConfig config = Config(kRate, kFrames, 2);
    Compiled compiled(config, params);
    ASSERT_EQ(compiled.result, 0);
    std::uint64_t size = 0;
    ASSERT_EQ(kivParametricEqualizerGetInstanceSize(&config, &params.feature, &size), 0);
    // The sum is 2528 bytes, a multiple of 32. A change to the instance layout shows up here
    // first.
    EXPECT_EQ(size, 2048u + 64 + 64 + 256 + 96);

    // 16- but not 32-byte aligned.
    AlignedBuffer memory = AllocateAligned(size + 32);
    auto* shifted = reinterpret_cast<KivModuleInst*>(memory.get() + 16);
    EXPECT_EQ(kivParametricEqualizerInit(shifted, &config, &params.feature, compiled.record, true), -1001000);
    auto* inst = reinterpret_cast<KivModuleInst*>(memory.get());
    // Init expects zeroed memory. Setting the very last byte shows that it looks at the whole
    // instance and not just at the start.
    memory.get()[size - 1] = 1;
    EXPECT_EQ(kivParametricEqualizerInit(inst, &config, &params.feature, compiled.record, true), -1001003);
    // A refused Init leaves no usable instance behind, so Reset answers as it does after a
    // release.
    EXPECT_EQ(kivParametricEqualizerReset(inst), -1002000);
    memory.get()[size - 1] = 0;
    ASSERT_EQ(kivParametricEqualizerInit(inst, &config, &params.feature, compiled.record, true), 0);
    // A live instance cannot be initialised over; it has to be released first.
    EXPECT_EQ(kivParametricEqualizerInit(inst, &config, &params.feature, compiled.record, true), -1002001);
    // Starts at 7, so the 0 below must have been written by the call.
    std::uint32_t latency = 7;
    EXPECT_EQ(kivParametricEqualizerGetCurrentLatency(inst, &latency), 0);
    EXPECT_EQ(latency, 0u);

    Block block(2, kFrames);
    // Four floats are 16 bytes, which breaks the 32-byte alignment of the first channel only.
    float* misaligned[2] = {block.pointers[0] + 4, block.pointers[1]};
    block.pointers[0][4] = 0.25f;
    EXPECT_EQ(kivParametricEqualizerProcess(inst, misaligned), -1001000);
    // The marked sample is the first one the shifted pointer refers to; it is unchanged because
    // the pointers are checked before any audio is touched.
    EXPECT_EQ(block.pointers[0][4], 0.25f);
    EXPECT_EQ(kivParametricEqualizerProcess(inst, block.data()), 0);

    // From here on the memory still belongs to the test, but the instance counts as uninitialised.
    // Each call below, a second release included, reports that with the same code and does not
    // run.
    ASSERT_EQ(kivParametricEqualizerRelease(inst), 0);
    bool enabled = false;
    EXPECT_EQ(kivParametricEqualizerProcess(inst, block.data()), -1002000);
    EXPECT_EQ(kivParametricEqualizerReset(inst), -1002000);
    EXPECT_EQ(kivParametricEqualizerGetEnabled(inst, &enabled), -1002000);
    EXPECT_EQ(kivParametricEqualizerSetCompiledParameters(inst, compiled.record), -1002000);
    EXPECT_EQ(kivParametricEqualizerGetCurrentLatency(inst, &latency), -1002000);
    EXPECT_EQ(kivParametricEqualizerRelease(inst), -1002000);
    // A null instance has its own code, distinct from that of a released one.
    EXPECT_EQ(kivParametricEqualizerWriteEnabledFlag(nullptr, true), -1003000);
}

}  // namespace
