// The module's stream bookkeeping with the enhancer replaced by a pass-through
// of known delay (PassThroughEnhancer.cpp): long runs at every rate and block
// size, and the reported latency against where an impulse comes out.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ClearDialogueConformance.h"
#include "ClearDialogueImageOracle.h"
#include "ClearDialogueTestSupport.h"
#include "PassThroughEnhancer.h"
#include "kiv/clear-dialogue/ClearDialogueModule.h"
#include "kiv/testing/AlignedBuffers.h"
#include "kiv/testing/ModuleConformance.h"

namespace ClearDialogueStreamTest {

using ClearDialogueTest::AlignedChannels;
using ClearDialogueTest::StreamConfig;
using Kiv::Testing::AlignedMemory;
using Kiv::Testing::ModuleConformance;

constexpr std::uint32_t kRates[] = {44100, 48000, 88200, 96000, 176400, 192000};
constexpr std::uint32_t kBlocks[] = {32, 256, 441, 1024, 3000, 4096};

struct Stream {
    explicit Stream(const KivModuleConfig& c, bool enabled = true) : config(c)
    {
        KivClearDialogueParameters p = ClearDialogueTest::DefaultRecord();
        EXPECT_EQ(kivClearDialogueCompile(&config, &p, &compiled), 0);
        std::uint64_t size = 0;
        EXPECT_EQ(kivClearDialogueGetInstanceSize(&config, &size), 0);
        memory = std::make_unique<AlignedMemory>(size);
        EXPECT_EQ(kivClearDialogueInit(memory->inst(), &config, &compiled, enabled), 0);
    }
    ~Stream() { kivClearDialogueRelease(memory->inst()); }
    std::uint32_t Latency()
    {
        std::uint32_t l = 0;
        EXPECT_EQ(kivClearDialogueGetLatency(memory->inst(), &l), 0);
        return l;
    }
    KivModuleConfig config;
    KivClearDialogueCompiledParameters compiled{};
    std::unique_ptr<AlignedMemory> memory;
};

// Band-limited test signal of channel c at sample t: a few tones below
// 12 kHz, a different set per channel. Whole numbers of hertz repeat after
// one second, so one second of each channel is computed once per rate.
float Signal(std::uint32_t c, std::uint64_t t, std::uint32_t rate)
{
    static const double freqs[2][4] = {{311.0, 1733.0, 4127.0, 9011.0}, {523.0, 2467.0, 6151.0, 11311.0}};
    static std::uint32_t tableRate = 0;
    static std::vector<float> table[2];
    if (tableRate != rate) {
        for (std::uint32_t ch = 0; ch < 2; ++ch) {
            table[ch].resize(rate);
            for (std::uint32_t i = 0; i < rate; ++i) {
                double x = 0.0;
                for (double f : freqs[ch]) x += 0.12 * std::sin(2.0 * M_PI * f * i / rate + ch);
                table[ch][i] = static_cast<float>(x);
            }
        }
        tableRate = rate;
    }
    return table[c % 2][t % rate];
}

// Blocks per case: every rate and block size runs this long without an error.
// Under the sanitizers a case runs 3000 blocks, which still takes every block
// size past the point where a FIFO without margin falls short.
std::uint32_t SoakBlocks()
{
    if (const char* v = std::getenv("KIV_CLEAR_DIALOGUE_SOAK_BLOCKS")) return static_cast<std::uint32_t>(std::atoi(v));
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return 3000;
#else
    return 20000;
#endif
}

class ClearDialogueSoak : public ::testing::TestWithParam<std::uint32_t> {};

INSTANTIATE_TEST_SUITE_P(Rates, ClearDialogueSoak, ::testing::ValuesIn(kRates),
                         [](const ::testing::TestParamInfo<std::uint32_t>& info) {
                             return std::to_string(info.param) + "Hz";
                         });

TEST_P(ClearDialogueSoak, EveryBlockSizeRunsWithoutErrorAndKeepsItsDelay)
{
    const std::uint32_t blocks = SoakBlocks();
    const std::uint32_t rate = GetParam();
    {
        for (std::uint32_t frames : kBlocks) {
            SCOPED_TRACE(std::to_string(rate) + " Hz, " + std::to_string(frames) + "-frame blocks");
            Stream s(StreamConfig(rate, frames));
            const std::uint32_t latency = s.Latency();
            AlignedChannels io(2, frames);
            // The last input kept, to compare the tail of the run with.
            const std::uint64_t total = std::uint64_t{blocks} * frames;
            const std::uint64_t window = 2048;
            std::vector<float> tail[2];
            std::uint32_t failures = 0;
            for (std::uint32_t b = 0; b < blocks; ++b) {
                const std::uint64_t t0 = std::uint64_t{b} * frames;
                for (std::uint32_t c = 0; c < 2; ++c) {
                    for (std::uint32_t i = 0; i < frames; ++i) io.pointers[c][i] = Signal(c, t0 + i, rate);
                }
                if (kivClearDialogueProcess(s.memory->inst(), io.pointers.data()) != 0) ++failures;
                if (t0 + frames + window + 8 > total) {
                    for (std::uint32_t c = 0; c < 2; ++c) tail[c].insert(tail[c].end(), io.pointers[c], io.pointers[c] + frames);
                }
            }
            EXPECT_EQ(failures, 0u);
            ASSERT_GT(total, std::uint64_t{latency} + window + 16) << "the run outlasts the delay";
            // After the whole run the output is still the input `latency`
            // frames late: the lag that matches best lies within a frame.
            const std::uint64_t tailStart = total - tail[0].size();
            double best = 1e30;
            std::int64_t bestLag = -1;
            for (std::int64_t lag = std::int64_t{latency} - 3; lag <= std::int64_t{latency} + 3; ++lag) {
                double err = 0.0;
                for (std::uint32_t c = 0; c < 2; ++c) {
                    for (std::uint64_t i = tail[c].size() - window; i < tail[c].size(); ++i) {
                        const double d = tail[c][i] - Signal(c, tailStart + i - lag, rate);
                        err += d * d;
                    }
                }
                if (err < best) {
                    best = err;
                    bestLag = lag;
                }
            }
            EXPECT_NEAR(static_cast<double>(bestLag), static_cast<double>(latency), 1.0);
        }
    }
}

TEST(ClearDialogueStream, AnImpulseComesOutAtTheReportedLatency)
{
    for (std::uint32_t rate : kRates) {
        for (std::uint32_t frames : {256u, 441u, 1024u}) {
            SCOPED_TRACE(std::to_string(rate) + " Hz, " + std::to_string(frames) + "-frame blocks");
            Stream s(StreamConfig(rate, frames));
            const std::uint32_t latency = s.Latency();
            AlignedChannels io(2, frames);
            const std::uint64_t at = 20000 + frames / 3;  // past the converters' start
            const std::uint64_t end = at + latency + 4 * frames + 8192;
            double peak[2] = {0.0, 0.0};
            std::int64_t where[2] = {-1, -1};
            for (std::uint64_t t0 = 0; t0 < end; t0 += frames) {
                for (std::uint32_t c = 0; c < 2; ++c) {
                    for (std::uint32_t i = 0; i < frames; ++i) {
                        // Opposite signs, so that a channel swap shows.
                        io.pointers[c][i] = t0 + i == at ? (c == 0 ? 0.5f : -0.5f) : 0.0f;
                    }
                }
                ASSERT_EQ(kivClearDialogueProcess(s.memory->inst(), io.pointers.data()), 0);
                for (std::uint32_t c = 0; c < 2; ++c) {
                    for (std::uint32_t i = 0; i < frames; ++i) {
                        const double v = c == 0 ? io.pointers[c][i] : -io.pointers[c][i];
                        if (v > peak[c]) {
                            peak[c] = v;
                            where[c] = static_cast<std::int64_t>(t0 + i);
                        }
                    }
                }
            }
            for (std::uint32_t c = 0; c < 2; ++c) {
                EXPECT_GT(peak[c], 0.1) << "channel " << c;
                EXPECT_EQ(where[c] - static_cast<std::int64_t>(at), static_cast<std::int64_t>(latency))
                    << "channel " << c;
            }
        }
    }
}

// The latency the module reports, against its parts: the input pre-fill, the
// stages' own delay (7 frames through one split, 19 through two) and k
// frames of the enhancer's delay E, scaled to the stream.
TEST(ClearDialogueStream, ReportedLatencyAddsUpFromItsParts)
{
    const std::int64_t e = PassThroughEnhancerDelay;
    struct Case {
        std::uint32_t rate, frames;
        std::int64_t expected;
    } cases[] = {
        {48000, 1024, e},             // no pre-fill: every block is a frame
        {48000, 4096, e},
        {48000, 480, 1024 + e},       // a frame of pre-fill
        {96000, 2048, 7 + 2 * e},
        {96000, 480, 2048 + 7 + 2 * e},
        {192000, 256, 4096 + 19 + 4 * e},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + "/" + std::to_string(c.frames));
        Stream s(StreamConfig(c.rate, c.frames));
        EXPECT_EQ(s.Latency(), c.expected);
    }
    // Converter mode: 441 frames at 44.1 kHz enter as 481 at 48 kHz.
    const KivModuleConfig cd = StreamConfig(44100, 441);
    std::uint32_t n1 = 0;
    ASSERT_EQ(kivClearDialogueGetConvertedBlockSize(&cd, &n1), 0);
    EXPECT_EQ(n1, 481u);
    Stream disabled(StreamConfig(48000, 480), false);
    EXPECT_EQ(disabled.Latency(), 0u) << "nothing is delayed while disabled";
}

// The shared conformance table on the pass-through stream, whose channels
// each carry only their own input: every supported rate with 2, 6 and 8
// channels, the channel maps both ways, and a non-finite sample.
Kiv::Testing::ModuleUnderTest PassThroughUnderTest()
{
    Kiv::Testing::ModuleUnderTest m = ClearDialogueTest::ConformanceBinding("ClearDialoguePassThrough");
    m.memoryBlocks = 24;  // the 2560-frame delay and a frame of slack
    m.sampleRates = {44100, 48000, 88200, 96000, 176400, 192000};
    m.channelCounts = {2, 6, 8};
    return m;
}

INSTANTIATE_TEST_SUITE_P(ClearDialoguePassThrough, ModuleConformance, ::testing::Values(PassThroughUnderTest()),
                         Kiv::Testing::ModuleName);

}  // namespace ClearDialogueStreamTest
