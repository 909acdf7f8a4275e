// The dialog enhancement module: conformance, what each channel layout
// filters, a transparent flat shelf and a level change without a click.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <vector>

#include "kiv/dialog-enhancement/DialogEnhancementModule.h"
#include "kiv/testing/AlignedBuffers.h"
#include "kiv/testing/ModuleConformance.h"

namespace {

using Kiv::Testing::AlignedMemory;
using Kiv::Testing::ModuleConformance;
using Kiv::Testing::ModuleUnderTest;

// Drives the module's C functions directly, without the plug-in layer. Compile makes a compiled
// record for a configuration and level, and Running turns it into an initialised instance with
// channel buffers that a test fills, processes in place and reads back. DialogEnhancementUnderTest
// hands the same functions to the shared conformance suite for one, two and six channels. The
// remaining tests check levels, routing, result codes and a level change against numbers worked
// out from the mid and side weights and the 9.7 dB shelf.
const auto* AsCompiled(const void* p) { return static_cast<const KivDialogEnhancementCompiledParameters*>(p); }

// Uses EXPECT because a gtest ASSERT cannot be used in a function that returns a value; after a
// failure the test goes on with whatever the record holds.
KivDialogEnhancementCompiledParameters Compile(const KivModuleConfig& config, float level) {
    const KivDialogEnhancementParameters params{10.0f, level};
    KivDialogEnhancementCompiledParameters compiled{};
    EXPECT_EQ(kivDialogEnhancementCompileParameters(&config, &params, &compiled), 0);
    return compiled;
}

ModuleUnderTest DialogEnhancementUnderTest(std::uint32_t channels) {
    ModuleUnderTest m;
    m.name = "DialogEnhancement" + std::to_string(channels);
    // The fields are rate, frames and channels, first for the input and then for the output; this
    // module requires the two halves to be equal.
    m.config = {48000, 256, channels, 48000, 256, channels};
    m.otherRateConfig = {96000, 256, channels, 96000, 256, channels};
    // The code expected when rates disagree; a record for another channel count gives -1003006, as
    // ConfigurationRules checks.
    m.rateMismatch = -1003005;
    // Asks for the size first and passes on its error, then compiles into zeroed bytes. Level 0.7
    // keeps the shelf from being flat, so filtering has a visible effect.
    m.compile = [](const KivModuleConfig& config, Kiv::Testing::AlignedBytes& out) {
        std::uint64_t size = 0;
        if (const auto r = kivDialogEnhancementGetCompiledParametersSize(&config, &size); r != 0) return r;
        out.assign(size, 0);
        const KivDialogEnhancementParameters params{10.0f, 0.7f};
        return kivDialogEnhancementCompileParameters(
            &config, &params, reinterpret_cast<KivDialogEnhancementCompiledParameters*>(out.data()));
    };
    m.getInstanceSize = kivDialogEnhancementGetInstanceSize;
    // The suite passes compiled records as untyped pointers because it serves modules with
    // different record types; the lambda restores the type.
    m.init = [](KivModuleInst* inst, const KivModuleConfig* config, const void* c, bool enabled) {
        return kivDialogEnhancementInit(inst, config, AsCompiled(c), enabled);
    };
    m.process = kivDialogEnhancementProcess;
    m.reset = kivDialogEnhancementReset;
    m.release = kivDialogEnhancementRelease;
    m.getEnabled = kivDialogEnhancementGetEnabled;
    m.getCurrentLatency = kivDialogEnhancementGetCurrentLatency;
    m.setCompiledParameters = [](KivModuleInst* inst, const void* c) {
        return kivDialogEnhancementSetCompiledParameters(inst, AsCompiled(c));
    };
    m.memoryBlocks = 8;
    // The sweep over rates and channel counts is attached to the stereo entry alone, so it is not
    // repeated for the other two.
    if (channels == 2) {
        m.sampleRates = {44100, 48000, 88200, 96000, 176400, 192000};
        m.channelCounts = {1, 2, 3, 4, 5, 6, 7, 8};
        // From three channels on only the centre (channel 2) is filtered.
        m.channelRole = [](std::uint32_t count, std::uint32_t channel) {
            // The condition groups as (count < 3 || channel == 2): mono and stereo count as
            // processed throughout, while of six channels just channel 2 does.
            return count < 3 || channel == 2 ? ModuleUnderTest::Channel::Processed
                                             : ModuleUnderTest::Channel::Untouched;
        };
    }
    return m;
}

INSTANTIATE_TEST_SUITE_P(DialogEnhancement, ModuleConformance,
                         ::testing::Values(DialogEnhancementUnderTest(1), DialogEnhancementUnderTest(2),
                                           DialogEnhancementUnderTest(6)),
                         Kiv::Testing::ModuleName);

// An initialised instance and aligned channel buffers of `frames` frames.
struct Running {
    // Has to stay the first member: members are initialised in declaration order, and `memory` is
    // sized from this configuration.
    KivModuleConfig config;
    AlignedMemory memory;
    AlignedMemory audio;
    std::vector<float*> channels;
    Running(std::uint32_t count, std::uint32_t frames, float level)
        : config{48000, frames, count, 48000, frames, count}, memory(Size(config)),
          audio(std::size_t{count} * ((frames + 7) / 8 * 8) * sizeof(float)) {
        const auto compiled = Compile(config, level);
        EXPECT_EQ(kivDialogEnhancementInit(memory.inst(), &config, &compiled, true), 0);
        for (std::uint32_t c = 0; c < count; ++c) {
            // Channels lie a multiple of 8 floats apart, so each starts at the same 32-byte
            // alignment as the first. For 7 frames the stride is (7 + 7) / 8 * 8 = 8 floats, for
            // 256 it stays 256. The allocation in the constructor uses the same formula and has to
            // change with it.
            channels.push_back(reinterpret_cast<float*>(audio.bytes()) + c * ((frames + 7) / 8 * 8));
        }
    }
    static std::uint64_t Size(const KivModuleConfig& config) {
        std::uint64_t size = 0;
        EXPECT_EQ(kivDialogEnhancementGetInstanceSize(&config, &size), 0);
        return size;
    }
    // A failed ASSERT returns from this method alone; the calling test carries on.
    void Process() { ASSERT_EQ(kivDialogEnhancementProcess(memory.inst(), channels.data()), 0); }
};

// At level 0 the shelf is flat, and a stereo block still changes: the mid is
// weighted by -6 dB and the side by -3 dB before they are rebuilt.
TEST(DialogEnhancement, FlatShelfStillWeightsStereoMidAndSide) {
    // Expected values follow from the two weights: equal channels give 2 x 0.5011872 = 1.0023744,
    // opposite ones 2 x 0.70794576 = 1.4158915. A signal on one side alone leaks into the other,
    // with its sign turned.
    struct Case {
        float left, right;
        float outLeft, outRight;
    } cases[] = {
        {1.0f, 1.0f, 1.0023744f, 1.0023744f},      // mid only
        {1.0f, -1.0f, 1.4158915f, -1.4158915f},    // side only
        {0.0f, 0.0f, 0.0f, 0.0f},
        {0.5f, 0.0f, 0.6045665f, -0.1033793f},     // 0.25059 + 0.35397, 0.25059 - 0.35397
        {-0.25f, 0.75f, -0.4573522f, 0.9585394f},  // 0.25059 - 0.70795, 0.25059 + 0.70795
    };
    // Seven frames make a block that is not a multiple of eight, and they cover the five cases
    // with the first two repeated.
    Running run(2, 7, 0.0f);
    for (int i = 0; i < 7; ++i) {
        const Case& c = cases[i % std::size(cases)];
        run.channels[0][i] = c.left;
        run.channels[1][i] = c.right;
    }
    run.Process();
    for (int i = 0; i < 7; ++i) {
        const Case& c = cases[i % std::size(cases)];
        EXPECT_NEAR(run.channels[0][i], c.outLeft, 2e-6f) << i;
        EXPECT_NEAR(run.channels[1][i], c.outRight, 2e-6f) << i;
    }
}

TEST(DialogEnhancement, StereoLiftsTheMidAndKeepsTheSideShape) {
    std::vector<float> in(256 * 40);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(0.25 * std::sin(2.0 * M_PI * 8000.0 * i / 48000.0));
    // Mid-only input (L = R) takes the mid weight and the shelf (+9.7 dB at
    // full level); side-only input takes the side weight alone.
    struct Case {
        // Multiplies the right channel: 1 makes the input pure mid, -1 pure side. The targets come
        // to about 9.72 dB and 3.02 dB. The side bypasses the filter and is a plain factor, hence
        // its much tighter tolerance.
        float sign;
        double gainDb;
        double tolerance;
    } cases[] = {{1.0f, 20.0 * std::log10(0.5011872 * 2.0) + 9.7, 0.3},
                 {-1.0f, 20.0 * std::log10(0.70794576 * 2.0), 1e-4}};
    for (const Case& c : cases) {
        // A fresh instance for each case, so no filter state carries over from the mid to the side
        // run.
        Running r(2, 256, 1.0f);
        double inE = 0, outE = 0;
        for (int b = 0; b < 40; ++b) {
            for (int i = 0; i < 256; ++i) {
                r.channels[0][i] = in[b * 256 + i];
                r.channels[1][i] = c.sign * in[b * 256 + i];
            }
            r.Process();
            // Skips 20 blocks, about 107 ms, to let the filter settle before the energies are
            // summed.
            if (b < 20) continue;
            for (int i = 0; i < 256; ++i) {
                inE += double(in[b * 256 + i]) * in[b * 256 + i];
                outE += double(r.channels[0][i]) * r.channels[0][i];
                // With no side the outputs are equal, with no mid they are opposite, so one
                // channel's energy stands for both.
                EXPECT_NEAR(r.channels[1][i], c.sign * r.channels[0][i], 1e-6f);
            }
        }
        EXPECT_NEAR(10.0 * std::log10(outE / inE), c.gainDb, c.tolerance) << c.sign;
    }
}

TEST(DialogEnhancement, SixChannelsChangeOnlyTheCentre) {
    Running run(6, 256, 1.0f);
    std::vector<std::vector<float>> before(6);
    for (int block = 0; block < 4; ++block) {
        for (std::uint32_t c = 0; c < 6; ++c) {
            for (int i = 0; i < 256; ++i) {
                // Each channel gets its own frequency, so swapped or mixed channels would not
                // compare equal.
                run.channels[c][i] = static_cast<float>(std::sin(0.3 * (c + 1) * (block * 256 + i)));
            }
            before[c].assign(run.channels[c], run.channels[c] + 256);
        }
        run.Process();
        for (std::uint32_t c = 0; c < 6; ++c) {
            // Exact comparison on purpose: the other five channels have to come through bit for
            // bit, and the centre has to differ in each block.
            const bool same = std::equal(before[c].begin(), before[c].end(), run.channels[c]);
            EXPECT_EQ(same, c != 2) << "channel " << c;
        }
    }
}

TEST(DialogEnhancement, ConfigurationRules) {
    struct Case {
        KivModuleConfig config;
        KivModuleResult expected;
    };
    // The cases also fix the order of the checks. With 17 channels on both sides the input count
    // is reported (-1003003); 2 in and 17 out reports the output range (-1003004) before the
    // inequality; 2 in and 6 out are both in range, so the inequality is reported (-1003003).
    const Case cases[] = {
        {{48000, 7, 1, 48000, 7, 1}, 0},           {{44100, 256, 16, 44100, 256, 16}, 0},
        {{22050, 256, 2, 22050, 256, 2}, -1003001}, {{48000, 256, 2, 48000, 255, 2}, -1003002},
        {{48000, 256, 0, 48000, 256, 0}, -1003003}, {{48000, 256, 17, 48000, 256, 17}, -1003003},
        {{48000, 256, 2, 48000, 256, 17}, -1003004}, {{48000, 256, 2, 48000, 256, 6}, -1003003},
    };
    for (const auto& c : cases) EXPECT_EQ(kivDialogEnhancementCheckConfiguration(&c.config), c.expected);
    const KivDialogEnhancementParameters tooHigh{10.0f, 1.5f};
    EXPECT_EQ(kivDialogEnhancementCheckParameters(&tooHigh), -1004001);
    // A compiled record for another channel count does not fit.
    Running run(2, 256, 0.5f);
    const KivModuleConfig six{48000, 256, 6, 48000, 256, 6};
    // Compile expects success here, so the refusal below is due to the record not matching the
    // stereo instance.
    const auto other = Compile(six, 0.5f);
    EXPECT_EQ(kivDialogEnhancementSetCompiledParameters(run.memory.inst(), &other), -1003006);
}

// A new level glides in with the filter state kept: no step in a mono sine.
TEST(DialogEnhancement, LevelChangeGlidesWithoutAStep) {
    Running run(1, 256, 0.0f);
    std::vector<float> out;
    // Counts on across blocks and across both calls of `sine`, since restarting the phase would
    // itself put a step into the signal.
    std::uint64_t n = 0;
    auto sine = [&](int blocks) {
        for (int b = 0; b < blocks; ++b) {
            for (int i = 0; i < 256; ++i, ++n) run.channels[0][i] = static_cast<float>(0.5 * std::sin(2.0 * M_PI * 3000.0 * n / 48000.0));
            run.Process();
            out.insert(out.end(), run.channels[0], run.channels[0] + 256);
        }
    };
    sine(20);
    // Index of the first sample rendered with the new record, 20 x 256 = 5120.
    const std::size_t change = out.size();
    const auto lifted = Compile(run.config, 1.0f);
    ASSERT_EQ(kivDialogEnhancementSetCompiledParameters(run.memory.inst(), &lifted), 0);
    sine(20);
    // Largest difference between neighbouring samples in the range. For the flat 3 kHz sine of
    // amplitude 0.5 it is about 0.19, and it grows in proportion to the gain.
    auto maxStep = [&](std::size_t from, std::size_t to) {
        float m = 0.0f;
        for (std::size_t i = from + 1; i < to; ++i) m = std::max(m, std::fabs(out[i] - out[i - 1]));
        return m;
    };
    // Just after the change the slope may not exceed that of the settled louder sine by more than
    // 5 %, which an overshoot or click would do.
    EXPECT_LE(maxStep(change, change + 250), maxStep(out.size() - 512, out.size()) * 1.05f);
    // The lower bound catches the opposite fault, a dropout: the output may not fall clearly below
    // the level it had before the change.
    EXPECT_GE(maxStep(change, change + 250), maxStep(change - 512, change) * 0.95f);
}

}  // namespace
