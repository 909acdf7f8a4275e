// The clear dialogue module with the embedded model: the shared conformance
// table, Init's refusals, the delay of the enhanced stream, the enable
// cross-fade on a sine and non-finite input.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "ClearDialogueConformance.h"
#include "ClearDialogueImageOracle.h"
#include "ClearDialogueTestSupport.h"
#include "kiv/clear-dialogue/ClearDialogueModule.h"
#include "kiv/testing/AlignedBuffers.h"
#include "kiv/testing/ModuleConformance.h"

namespace ClearDialogueModuleTest {

using ClearDialogueTest::AlignedChannels;
using ClearDialogueTest::StreamConfig;
using Kiv::Testing::AlignedMemory;
using Kiv::Testing::ModuleConformance;
using Kiv::Testing::ModuleUnderTest;

// The stream formats and their channel maps are checked with the pass-through
// enhancer (ClearDialogueStreamTests.cpp): the enhancer itself mixes the centre
// into the front pair.
INSTANTIATE_TEST_SUITE_P(ClearDialogue, ModuleConformance,
                         ::testing::Values(ClearDialogueTest::ConformanceBinding("ClearDialogue")),
                         Kiv::Testing::ModuleName);

struct Module {
    explicit Module(const KivModuleConfig& c, bool enabled = true,
                    KivClearDialogueParameters params = ClearDialogueTest::DefaultRecord())
        : config(c)
    {
        EXPECT_EQ(kivClearDialogueCompile(&config, &params, &compiled), 0);
        std::uint64_t size = 0;
        EXPECT_EQ(kivClearDialogueGetInstanceSize(&config, &size), 0);
        memory = std::make_unique<AlignedMemory>(size);
        initResult = kivClearDialogueInit(memory->inst(), &config, &compiled, enabled);
    }
    ~Module()
    {
        if (initResult == 0) kivClearDialogueRelease(memory->inst());
    }
    KivModuleInst* inst() { return memory->inst(); }
    std::uint32_t Latency()
    {
        std::uint32_t l = 0;
        EXPECT_EQ(kivClearDialogueGetLatency(inst(), &l), 0);
        return l;
    }
    KivModuleConfig config;
    KivClearDialogueCompiledParameters compiled{};
    std::unique_ptr<AlignedMemory> memory;
    KivModuleResult initResult = -1;
};

TEST(ClearDialogueModule, InitTakesTwoSixOrEightChannelsOnly)
{
    for (std::uint32_t channels : {4u, 5u, 12u}) {
        SCOPED_TRACE(channels);
        const KivModuleConfig c = StreamConfig(48000, 256, channels);
        EXPECT_EQ(kivClearDialogueCheckConfig(&c), 0);
        std::uint64_t size = 0;
        EXPECT_EQ(kivClearDialogueGetInstanceSize(&c, &size), 0);
        Module m(c);
        EXPECT_EQ(m.initResult, -1003003);
    }
    Module twice(StreamConfig(48000, 256));
    ASSERT_EQ(twice.initResult, 0);
    EXPECT_EQ(kivClearDialogueInit(twice.inst(), &twice.config, &twice.compiled, true), -1002001);
}

TEST(ClearDialogueModule, DerivedQuantitiesFollowTheStreamRate)
{
    struct Case {
        std::uint32_t rate, family, frameLength, capacity, enhancerRate;
    } cases[] = {
        {44100, 48000, 1024, 4352, 44100},   {48000, 48000, 1024, 4352, 48000},    {88200, 96000, 2048, 8704, 44100},
        {96000, 96000, 2048, 8704, 48000},   {176400, 192000, 4096, 17408, 44100}, {192000, 192000, 4096, 17408, 48000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        const KivModuleConfig config = StreamConfig(c.rate, 480, 6);
        std::uint32_t v = 0;
        ASSERT_EQ(kivClearDialogueGetFamilyRate(&config, &v), 0);
        EXPECT_EQ(v, c.family);
        ASSERT_EQ(kivClearDialogueGetFrameLength(&config, &v), 0);
        EXPECT_EQ(v, c.frameLength);
        ASSERT_EQ(kivClearDialogueGetDelayCapacity(&config, &v), 0);
        EXPECT_EQ(v, c.capacity);
        KivModuleConfig e{};
        ASSERT_EQ(kivClearDialogueGetEnhancerConfig(&config, &e), 0);
        EXPECT_EQ(e.inputSampleRate, c.enhancerRate);
        EXPECT_EQ(e.outputSampleRate, c.enhancerRate);
        EXPECT_EQ(e.inputFrameCount, 1024u);
        EXPECT_EQ(e.inputChannelCount, 6u);
        ASSERT_EQ(kivClearDialogueGetConvertedBlockSize(&config, &v), 0);
        EXPECT_EQ(v, c.rate == c.family ? 0u : static_cast<std::uint32_t>(std::ceil(480.0 * c.family / c.rate)));
    }
    const KivModuleConfig bad = StreamConfig(32000, 480);
    std::uint32_t v = 0;
    EXPECT_EQ(kivClearDialogueGetDelayCapacity(&bad, &v), -1003001);
    EXPECT_EQ(kivClearDialogueGetFamilyRate(nullptr, &v), -1003000);
}

TEST(ClearDialogueModule, ResultMapTurnsConverterCodesIntoModuleCodes)
{
    const struct {
        std::int32_t in, out;
    } cases[] = {{-1003008, -1006002}, {-1003007, -1006001}, {-1003006, -1006000}, {-1003005, -1003002},
                 {-1003004, -1003004}, {-1003000, -1003000}, {-1002001, -1002001}, {-1001000, -1001000},
                 {-1004002, -1002002}, {-7, -1002002},       {0, 0}};
    for (const auto& c : cases) EXPECT_EQ(kivClearDialogueMapResult(c.in), c.out) << c.in;
}

// White noise through the enhanced stream: the lag at which the output
// correlates best with the input is the latency the module reports.
TEST(ClearDialogueModule, EnhancedStreamLagsByTheReportedLatency)
{
    for (const KivModuleConfig& config : {StreamConfig(48000, 480), StreamConfig(44100, 441), StreamConfig(96000, 1024)}) {
        SCOPED_TRACE(config.inputSampleRate);
        Module m(config);
        ASSERT_EQ(m.initResult, 0);
        const std::uint32_t latency = m.Latency();
        const std::uint32_t frames = config.inputFrameCount;
        const std::uint32_t blocks = (latency + 3 * config.inputSampleRate / 4) / frames + 1;
        AlignedChannels io(2, frames);
        std::vector<float> in[2], out[2];
        std::uint32_t seed = 12345;
        for (std::uint32_t b = 0; b < blocks; ++b) {
            for (std::uint32_t c = 0; c < 2; ++c) {
                for (std::uint32_t i = 0; i < frames; ++i) {
                    seed = seed * 1664525u + 1013904223u;
                    io.pointers[c][i] = 0.2f * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
                    in[c].push_back(io.pointers[c][i]);
                }
            }
            ASSERT_EQ(kivClearDialogueProcess(m.inst(), io.pointers.data()), 0);
            for (std::uint32_t c = 0; c < 2; ++c) out[c].insert(out[c].end(), io.pointers[c], io.pointers[c] + frames);
        }
        for (std::uint32_t c = 0; c < 2; ++c) {
            double best = -1.0;
            std::int64_t bestLag = -1;
            const std::size_t from = latency + 2048;
            const std::size_t count = out[c].size() - from;
            for (std::int64_t lag = 0; lag < static_cast<std::int64_t>(latency) + 64; ++lag) {
                const float* y = out[c].data() + from;
                const float* x = in[c].data() + from - lag;
                double xy = 0.0;
                for (std::size_t t = 0; t < count; ++t) xy += double(y[t]) * x[t];
                if (xy > best) {
                    best = xy;
                    bestLag = lag;
                }
            }
            EXPECT_NEAR(static_cast<double>(bestLag), static_cast<double>(latency), 1.0) << "channel " << c;
        }
    }
}

double MaxStep(const std::vector<float>& x, std::size_t from, std::size_t to)
{
    double step = 0.0;
    for (std::size_t t = from + 1; t < to; ++t) step = std::max(step, std::fabs(double(x[t]) - x[t - 1]));
    return step;
}

// Switching off and on mid-stream: the output moves no faster than the
// sine itself does anywhere, neither when the fade begins nor when it ends.
TEST(ClearDialogueModule, EnableAndDisableMidStreamShowNoStep)
{
    for (const KivModuleConfig& config : {StreamConfig(48000, 256), StreamConfig(44100, 441), StreamConfig(192000, 1024)}) {
        SCOPED_TRACE(config.inputSampleRate);
        Module m(config, false);
        ASSERT_EQ(m.initResult, 0);
        const std::uint32_t rate = config.inputSampleRate;
        const std::uint32_t frames = config.inputFrameCount;
        const double freqs[2] = {220.0, 330.0};
        const double amplitude = 0.3;
        AlignedChannels io(2, frames);
        std::vector<float> out[2];
        const std::uint32_t phase = rate * 6 / 10 / frames + 1;  // blocks per phase: 0.6 s
        // Off, on (the first switch starts from a cold pipeline), off, on.
        const bool schedule[] = {false, true, false, true};
        std::uint64_t t = 0;
        for (bool enabled : schedule) {
            ASSERT_EQ(kivClearDialogueSetEnabled(m.inst(), enabled), 0);
            for (std::uint32_t b = 0; b < phase; ++b) {
                for (std::uint32_t c = 0; c < 2; ++c) {
                    for (std::uint32_t i = 0; i < frames; ++i) {
                        io.pointers[c][i] = static_cast<float>(amplitude * std::sin(2.0 * M_PI * freqs[c] * double(t + i) / rate));
                    }
                }
                t += frames;
                ASSERT_EQ(kivClearDialogueProcess(m.inst(), io.pointers.data()), 0);
                for (std::uint32_t c = 0; c < 2; ++c) out[c].insert(out[c].end(), io.pointers[c], io.pointers[c] + frames);
            }
        }
        for (std::uint32_t c = 0; c < 2; ++c) {
            // The sine's own largest step, with room for the enhancer's gain.
            const double sineStep = amplitude * 2.0 * M_PI * freqs[c] / rate;
            const std::size_t on = std::size_t{phase} * frames;
            const double onStep = MaxStep(out[c], on + 3 * on / 4, 2 * on);  // settled on
            const double bound = 2.0 * std::max(sineStep, onStep) + 1e-4;
            EXPECT_LT(MaxStep(out[c], 0, out[c].size()), bound) << "channel " << c;
            EXPECT_GT(onStep, 0.2 * sineStep) << "the enhanced sine is there";
        }
    }
}

TEST(ClearDialogueModule, DisabledModuleLeavesTheBlockUntouched)
{
    Module m(StreamConfig(48000, 480), false);
    ASSERT_EQ(m.initResult, 0);
    EXPECT_EQ(m.Latency(), 0u);
    AlignedChannels io(2, 480);
    for (std::uint32_t c = 0; c < 2; ++c) {
        for (std::uint32_t i = 0; i < 480; ++i) io.pointers[c][i] = std::sin(0.01f * i * (c + 1));
    }
    const std::vector<float> before(io.pointers[1], io.pointers[1] + 480);
    ASSERT_EQ(kivClearDialogueProcess(m.inst(), io.pointers.data()), 0);
    EXPECT_EQ(std::vector<float>(io.pointers[1], io.pointers[1] + 480), before);
    bool enabled = true;
    ASSERT_EQ(kivClearDialogueGetEnabled(m.inst(), &enabled), 0);
    EXPECT_FALSE(enabled);
}

TEST(ClearDialogueModule, NonFiniteInputLeavesLaterBlocksFinite)
{
    Module m(StreamConfig(48000, 256));
    Module clean(StreamConfig(48000, 256));
    ASSERT_EQ(m.initResult, 0);
    ASSERT_EQ(clean.initResult, 0);
    AlignedChannels io(2, 256), twin(2, 256);
    const float hostile[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity()};
    std::uint64_t t = 0;
    double energy = 0.0, cleanEnergy = 0.0;
    for (std::uint32_t b = 0; b < 400; ++b) {
        for (std::uint32_t c = 0; c < 2; ++c) {
            for (std::uint32_t i = 0; i < 256; ++i) {
                io.pointers[c][i] = twin.pointers[c][i] = 0.3f * std::sin(0.03f * (t + i) * (c + 1));
            }
        }
        t += 256;
        if (b >= 20 && b < 23) io.pointers[b % 2][17] = hostile[b - 20];
        ASSERT_EQ(kivClearDialogueProcess(m.inst(), io.pointers.data()), 0);
        ASSERT_EQ(kivClearDialogueProcess(clean.inst(), twin.pointers.data()), 0);
        for (std::uint32_t c = 0; c < 2; ++c) {
            for (std::uint32_t i = 0; i < 256; ++i) {
                ASSERT_TRUE(std::isfinite(io.pointers[c][i])) << "block " << b;
                if (b >= 300) {
                    energy += double(io.pointers[c][i]) * io.pointers[c][i];
                    cleanEnergy += double(twin.pointers[c][i]) * twin.pointers[c][i];
                }
            }
        }
    }
    ASSERT_GT(cleanEnergy, 0.0);
    EXPECT_NEAR(10.0 * std::log10(energy / cleanEnergy), 0.0, 3.0) << "the stream recovers";
}

TEST(ClearDialogueModule, CompiledRecordsThatCannotSettleAreRefused)
{
    Module m(StreamConfig(48000, 256));
    ASSERT_EQ(m.initResult, 0);
    for (float coefficient : {0.0f, -0.5f, 1.5f, std::numeric_limits<float>::quiet_NaN()}) {
        KivClearDialogueCompiledParameters c = m.compiled;
        c.crossFadeCoefficient = coefficient;
        EXPECT_NE(kivClearDialogueSetCompiledParameters(m.inst(), &c), 0) << coefficient;
    }
    KivClearDialogueCompiledParameters other = m.compiled;
    other.config.inputFrameCount = other.config.outputFrameCount = 512;
    EXPECT_EQ(kivClearDialogueSetCompiledParameters(m.inst(), &other), -1003007);
    EXPECT_EQ(kivClearDialogueSetCompiledParameters(m.inst(), &m.compiled), 0);
}

}  // namespace ClearDialogueModuleTest
