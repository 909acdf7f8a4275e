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

// Owns one module instance for the length of a test. Construction runs the calls in the order they
// depend on each other: compile the record for the configuration, ask for the instance size,
// allocate, then Init. The unique_ptr member rules out copying, and the declared destructor
// suppresses the implicit move, so one instance is released by one owner.
struct Module {
    explicit Module(const KivModuleConfig& c, bool enabled = true,
                    KivClearDialogueParameters params = ClearDialogueTest::DefaultRecord())
        : config(c)
    {
        // EXPECT rather than ASSERT, because ASSERT returns from the function and a constructor
        // does not allow that; a failure here is recorded and construction goes on.
        EXPECT_EQ(kivClearDialogueCompile(&config, &params, &compiled), 0);
        std::uint64_t size = 0;
        EXPECT_EQ(kivClearDialogueGetInstanceSize(&config, &size), 0);
        memory = std::make_unique<AlignedMemory>(size);
        // The result is kept and not checked, so that a test can also build a module that Init is
        // meant to refuse. Tests that need a running instance assert on initResult first.
        initResult = kivClearDialogueInit(memory->inst(), &config, &compiled, enabled);
    }
    ~Module()
    {
        // Only an instance that Init accepted is released. The destructor body runs before the
        // members are destroyed, so the memory is still there for this call.
        if (initResult == 0) kivClearDialogueRelease(memory->inst());
    }
    KivModuleInst* inst() { return memory->inst(); }
    // A failing query is recorded as a test failure but does not stop the caller, which carries on
    // with l as the call left it.
    std::uint32_t Latency()
    {
        std::uint32_t l = 0;
        EXPECT_EQ(kivClearDialogueGetLatency(inst(), &l), 0);
        return l;
    }
    KivModuleConfig config;
    KivClearDialogueCompiledParameters compiled{};
    // Held through a pointer because the size is known only once GetInstanceSize has answered,
    // inside the constructor body.
    std::unique_ptr<AlignedMemory> memory;
    KivModuleResult initResult = -1;
};

// The configuration check and the size query accept 4, 5 and 12 channels; it is Init that refuses
// them, with -1003003. A caller therefore has to look at Init's own result even after the earlier
// calls have succeeded.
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
    // A second Init on a live instance is refused with its own code. initResult still holds the 0
    // of the first Init, so the destructor releases the instance as usual.
    EXPECT_EQ(kivClearDialogueInit(twice.inst(), &twice.config, &twice.compiled, true), -1002001);
}

// The 44.1 kHz multiples belong to the 48 kHz family of the same multiple. Frame length and delay
// capacity grow with the family, 1024 and 4352 at 48000, four times that at 192000, while the
// enhancer's rate is the stream rate divided by the same factor: 176400 / 4 = 44100.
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
        // The enhancer works on 1024 frames at its own rate, whatever the stream's block size,
        // here 480; the channel count passes through unchanged.
        EXPECT_EQ(e.inputFrameCount, 1024u);
        EXPECT_EQ(e.inputChannelCount, 6u);
        ASSERT_EQ(kivClearDialogueGetConvertedBlockSize(&config, &v), 0);
        // A stream already at its family rate needs no conversion and reports 0. Otherwise the
        // size is rounded up so that a converted block fits: 480 * 48000 / 44100 = 522.4 gives
        // 523.
        EXPECT_EQ(v, c.rate == c.family ? 0u : static_cast<std::uint32_t>(std::ceil(480.0 * c.family / c.rate)));
    }
    // An unsupported rate and a null configuration give different codes, so a caller can tell them
    // apart.
    const KivModuleConfig bad = StreamConfig(32000, 480);
    std::uint32_t v = 0;
    EXPECT_EQ(kivClearDialogueGetDelayCapacity(&bad, &v), -1003001);
    EXPECT_EQ(kivClearDialogueGetFamilyRate(nullptr, &v), -1003000);
}

// Four codes, -1003005 to -1003008, are translated to others. -1003004, -1003000, -1002001,
// -1001000 and 0 pass through as they are, and the two codes without a counterpart, -1004002 and
// -7, both end up as -1002002.
TEST(ClearDialogueModule, ResultMapTurnsConverterCodesIntoModuleCodes)
{
    const struct {
        std::int32_t in, out;
    } cases[] = {{-1003008, -1006002}, {-1003007, -1006001}, {-1003006, -1006000}, {-1003005, -1003002},
                 {-1003004, -1003004}, {-1003000, -1003000}, {-1002001, -1002001}, {-1001000, -1001000},
                 {-1004002, -1002002}, {-7, -1002002},       {0, 0}};
    for (const auto& c : cases) EXPECT_EQ(kivClearDialogueMapResult(c.in), c.out) << c.in;
}

// Noise below 16 kHz (white noise through a windowed-sinc low-pass), so that
// it lies in the band the enhancer carries at every rate: the lag at which
// the enhanced stream correlates best with it is the latency the module
// reports, to the frame. (Above 24 kHz the half-band stages carry the
// stream past the enhancer; noise there correlates at lags a frame or more
// apart nearly equally, and measures no single delay.)
TEST(ClearDialogueModule, EnhancedStreamLagsByTheReportedLatency)
{
    for (const KivModuleConfig& config : {StreamConfig(48000, 480), StreamConfig(44100, 441), StreamConfig(88200, 882),
                                          StreamConfig(96000, 1024), StreamConfig(176400, 1764),
                                          StreamConfig(192000, 1024)}) {
        SCOPED_TRACE(config.inputSampleRate);
        Module m(config);
        ASSERT_EQ(m.initResult, 0);
        const std::uint32_t latency = m.Latency();
        const std::uint32_t rate = config.inputSampleRate;
        const std::uint32_t frames = config.inputFrameCount;
        // Enough blocks for the latency plus at least three quarters of a second; the + 1 makes up
        // for the integer division. At 44100 this leaves more than 31000 frames to correlate after
        // the skipped start.
        const std::uint32_t blocks = (latency + 3 * rate / 4) / frames + 1;
        // 63 taps, Blackman window, cut-off 16 kHz.
        constexpr int kTaps = 63;
        std::vector<double> taps(kTaps);
        const double fc = 16000.0 / rate;
        for (int k = 0; k < kTaps; ++k) {
            const double n = k - (kTaps - 1) / 2.0;
            // The middle tap, k = 31, has n = 0, where the quotient would be 0 / 0; its limit 2 *
            // fc is used instead. At 48000 that is 0.667, and the window is 1 there.
            const double sinc = n == 0.0 ? 2.0 * fc : std::sin(2.0 * M_PI * fc * n) / (M_PI * n);
            const double w = 0.42 - 0.5 * std::cos(2.0 * M_PI * k / (kTaps - 1)) + 0.08 * std::cos(4.0 * M_PI * k / (kTaps - 1));
            taps[k] = sinc * w;
        }
        AlignedChannels io(2, frames);
        std::vector<float> in[2], out[2], white[2];
        std::uint32_t seed = 12345;
        for (std::uint32_t b = 0; b < blocks; ++b) {
            for (std::uint32_t c = 0; c < 2; ++c) {
                for (std::uint32_t i = 0; i < frames; ++i) {
                    // The unsigned product wraps modulo 2^32, so the sequence is the same on each
                    // run. One seed runs through both channels, which therefore carry different
                    // noise.
                    seed = seed * 1664525u + 1013904223u;
                    // The upper 24 bits divided by 2^23 lie in [0, 2), so the sample lies in
                    // [-0.5, 0.5).
                    white[c].push_back(0.5f * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f));
                    double y = 0.0;
                    // The second bound covers the first 62 samples, when there is less history
                    // than taps. white is never cleared, so the filter runs on across block
                    // borders without a seam.
                    for (int k = 0; k < kTaps && k < static_cast<int>(white[c].size()); ++k) {
                        y += taps[k] * white[c][white[c].size() - 1 - k];
                    }
                    io.pointers[c][i] = static_cast<float>(y);
                    // The input is saved before Process, which writes its output over the same
                    // buffers.
                    in[c].push_back(io.pointers[c][i]);
                }
            }
            ASSERT_EQ(kivClearDialogueProcess(m.inst(), io.pointers.data()), 0);
            for (std::uint32_t c = 0; c < 2; ++c) out[c].insert(out[c].end(), io.pointers[c], io.pointers[c] + frames);
        }
        for (std::uint32_t c = 0; c < 2; ++c) {
            double best = -1.0;
            std::int64_t bestLag = -1;
            // Skips the start-up of the stream and also keeps the shifted input in range: at the
            // largest lag, latency + 64, x still starts at 2048 - 64 = 1984.
            const std::size_t from = latency + 2048;
            const std::size_t count = out[c].size() - from;
            // The latency is widened to a signed type first; a latency below 64 would wrap around
            // in unsigned arithmetic.
            for (std::int64_t lag = std::int64_t{latency} - 64; lag <= std::int64_t{latency} + 64; ++lag) {
                const float* y = out[c].data() + from;
                const float* x = in[c].data() + from - lag;
                double xy = 0.0;
                for (std::size_t t = 0; t < count; ++t) xy += double(y[t]) * x[t];
                // A silent output cannot pass: its sum is 0 at every lag, so the first lag,
                // latency - 64, beats the starting -1 and stays the best.
                if (xy > best) {
                    best = xy;
                    bestLag = lag;
                }
            }
            EXPECT_EQ(bestLag, static_cast<std::int64_t>(latency)) << "channel " << c;
        }
    }
}

// The largest jump between neighbouring samples in [from, to). The first pair is from and from +
// 1, and a range of fewer than two samples gives 0.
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
        // At 48000 with blocks of 256 this is 28800 / 256 = 112, plus 1, so 113 blocks or 28928
        // frames.
        const std::uint32_t phase = rate * 6 / 10 / frames + 1;  // blocks per phase: 0.6 s
        // Off, on (the first switch starts from a cold pipeline), off, on.
        const bool schedule[] = {false, true, false, true};
        // Counts frames over the whole schedule and is not reset at a switch, so the input sine
        // has no jump of its own that could be taken for one of the module's.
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
                // The blocks are joined into one signal, so that steps at block borders and at the
                // switches are measured too.
                for (std::uint32_t c = 0; c < 2; ++c) out[c].insert(out[c].end(), io.pointers[c], io.pointers[c] + frames);
            }
        }
        for (std::uint32_t c = 0; c < 2; ++c) {
            // The sine's own largest step, with room for the enhancer's gain.
            const double sineStep = amplitude * 2.0 * M_PI * freqs[c] / rate;
            // The frames in one phase, and so the index where the first enabled phase begins. Its
            // last quarter, from 1.75 to 2 times this value, is taken as the settled part.
            const std::size_t on = std::size_t{phase} * frames;
            const double onStep = MaxStep(out[c], on + 3 * on / 4, 2 * on);  // settled on
            // For 220 Hz at 48000 the sine's step is about 0.0086, so the bound is at least
            // 0.0174, far below a jump on the scale of the amplitude 0.3.
            const double bound = 2.0 * std::max(sineStep, onStep) + 1e-4;
            EXPECT_LT(MaxStep(out[c], 0, out[c].size()), bound) << "channel " << c;
            // The upper bound alone would also hold for silence, so the settled part must show
            // some movement of its own.
            EXPECT_GT(onStep, 0.2 * sineStep) << "the enhanced sine is there";
        }
    }
}

// A disabled module reports no latency and passes the block through exactly, compared with == and
// no tolerance. The comparison reads the second channel, whose sine has twice the frequency of the
// first.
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
    // Starts as true, so the getter has to write the value for the check below to hold.
    bool enabled = true;
    ASSERT_EQ(kivClearDialogueGetEnabled(m.inst(), &enabled), 0);
    EXPECT_FALSE(enabled);
}

// Two modules get the same sine, except that one receives three non-finite samples. Its output
// must be finite in every block, including those three, and must later return to the level of the
// other.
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
        // Block 20 puts NaN in channel 0, block 21 puts infinity in channel 1 and block 22 puts
        // negative infinity in channel 0, each at frame 17.
        if (b >= 20 && b < 23) io.pointers[b % 2][17] = hostile[b - 20];
        ASSERT_EQ(kivClearDialogueProcess(m.inst(), io.pointers.data()), 0);
        ASSERT_EQ(kivClearDialogueProcess(clean.inst(), twin.pointers.data()), 0);
        for (std::uint32_t c = 0; c < 2; ++c) {
            for (std::uint32_t i = 0; i < 256; ++i) {
                ASSERT_TRUE(std::isfinite(io.pointers[c][i])) << "block " << b;
                // Energy is summed only from block 300, after 277 further blocks of ordinary
                // input, about 1.5 seconds at 48000, so the recovery itself is not counted.
                if (b >= 300) {
                    energy += double(io.pointers[c][i]) * io.pointers[c][i];
                    cleanEnergy += double(twin.pointers[c][i]) * twin.pointers[c][i];
                }
            }
        }
    }
    // Guards the division below and shows that the reference stream is not silent.
    ASSERT_GT(cleanEnergy, 0.0);
    // 3 dB either way lets the energy differ by about a factor of two. A stream that stayed silent
    // would give negative infinity and fail.
    EXPECT_NEAR(10.0 * std::log10(energy / cleanEnergy), 0.0, 3.0) << "the stream recovers";
}

TEST(ClearDialogueModule, CompiledRecordsThatCannotSettleAreRefused)
{
    Module m(StreamConfig(48000, 256));
    ASSERT_EQ(m.initResult, 0);
    // NaN has its own place in the list because ordered comparisons with it are false: a range
    // check written as a test for bad values would let it through.
    for (float coefficient : {0.0f, -0.5f, 1.5f, std::numeric_limits<float>::quiet_NaN()}) {
        // A fresh copy of the accepted record each time, so the coefficient is the only thing that
        // can cause the refusal.
        KivClearDialogueCompiledParameters c = m.compiled;
        c.crossFadeCoefficient = coefficient;
        EXPECT_NE(kivClearDialogueSetCompiledParameters(m.inst(), &c), 0) << coefficient;
    }
    KivClearDialogueCompiledParameters other = m.compiled;
    // A record is tied to the configuration it was compiled for. Both frame counts change
    // together, so the record differs from the instance in its block size, 512 against 256.
    other.config.inputFrameCount = other.config.outputFrameCount = 512;
    EXPECT_EQ(kivClearDialogueSetCompiledParameters(m.inst(), &other), -1003007);
    // The instance's own record is still accepted after the refusals.
    EXPECT_EQ(kivClearDialogueSetCompiledParameters(m.inst(), &m.compiled), 0);
}

// The default record with only the latency mode changed; the default itself is mode 0.
KivClearDialogueParameters WithLatencyMode(std::int32_t mode)
{
    KivClearDialogueParameters p = ClearDialogueTest::DefaultRecord();
    p.loudness.latencyMode = mode;
    return p;
}

// Both latency modes of the loudness stage at every rate: Init takes either,
// a running instance switches from one to the other and back and keeps
// processing, and the latency it reports follows the mode.
TEST(ClearDialogueModule, EveryLatencyModeInitialisesAndUpdatesAtEveryRate)
{
    for (std::uint32_t rate : {44100u, 48000u, 88200u, 96000u, 176400u, 192000u}) {
        SCOPED_TRACE(rate);
        const KivModuleConfig config = StreamConfig(rate, 480);
        Module low(config, true, WithLatencyMode(0));
        // This second instance is never processed. It shows that Init takes mode 1, and supplies
        // the compiled record and the latency expected after the switch.
        Module high(config, true, WithLatencyMode(1));
        ASSERT_EQ(low.initResult, 0);
        ASSERT_EQ(high.initResult, 0);
        const std::uint32_t latency[2] = {low.Latency(), high.Latency()};
        // The two latencies must differ, or the comparison after each switch would prove nothing.
        EXPECT_GT(latency[1], latency[0]);
        AlignedChannels io(2, 480);
        // The instance starts in mode 0, so going to 1 and then back to 0 makes both updates real
        // changes.
        for (std::int32_t mode : {1, 0}) {
            SCOPED_TRACE(mode);
            const KivClearDialogueCompiledParameters& record = mode == 1 ? high.compiled : low.compiled;
            ASSERT_EQ(kivClearDialogueSetCompiledParameters(low.inst(), &record), 0);
            EXPECT_EQ(low.Latency(), latency[mode]);
            for (std::uint32_t b = 0; b < 8; ++b) {
                for (std::uint32_t c = 0; c < 2; ++c) {
                    for (std::uint32_t i = 0; i < 480; ++i) io.pointers[c][i] = 0.2f * std::sin(0.02f * (b * 480 + i) * (c + 1));
                }
                ASSERT_EQ(kivClearDialogueProcess(low.inst(), io.pointers.data()), 0) << "block " << b;
            }
        }
    }
}

// A record refused part-way (a level the enhancer takes, then a loudness
// word it refuses) leaves the running instance as it was: the latency it
// reports, and block for block the output of a twin that never saw it.
TEST(ClearDialogueModule, ARefusedUpdateLeavesTheRunningStateAsItWas)
{
    for (std::uint32_t rate : {48000u, 96000u}) {
        SCOPED_TRACE(rate);
        const KivModuleConfig config = StreamConfig(rate, 512);
        Module m(config);
        Module twin(config);
        ASSERT_EQ(m.initResult, 0);
        ASSERT_EQ(twin.initResult, 0);
        // The level and the latency mode are changed along with the refused threshold. Were either
        // kept after the refusal, it could show in the output or in the reported latency.
        KivClearDialogueCompiledParameters refused = m.compiled;
        refused.level = 12;
        refused.loudness.latencyMode = 1;
        refused.loudness.noiseManagerSumThreshold = 500;
        const std::uint32_t latency = m.Latency();
        AlignedChannels io(2, 512), twinIo(2, 512);
        std::uint32_t seed = 99;
        std::size_t differing = 0;
        // The latency plus one second, at least 93 blocks at 48000, so a change left behind at
        // block 10 has time to travel through the delay and reach the output.
        const std::uint32_t blocks = (latency + rate) / 512;
        for (std::uint32_t b = 0; b < blocks; ++b) {
            // The refused update arrives in mid-stream, between two Process calls, when the
            // instance already holds signal history.
            if (b == 10) {
                EXPECT_NE(kivClearDialogueSetCompiledParameters(m.inst(), &refused), 0);
                EXPECT_EQ(m.Latency(), latency);
            }
            for (std::uint32_t c = 0; c < 2; ++c) {
                for (std::uint32_t i = 0; i < 512; ++i) {
                    seed = seed * 1664525u + 1013904223u;
                    const float tone = 0.2f * std::sin(0.013f * float(b * 512 + i) * float(c + 2));
                    // Both instances get identical samples but need separate buffers, since each
                    // call overwrites its own.
                    io.pointers[c][i] = twinIo.pointers[c][i] =
                        tone + 0.05f * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
                }
            }
            ASSERT_EQ(kivClearDialogueProcess(m.inst(), io.pointers.data()), 0);
            ASSERT_EQ(kivClearDialogueProcess(twin.inst(), twinIo.pointers.data()), 0);
            for (std::uint32_t c = 0; c < 2; ++c) {
                // The comparison adds 0 or 1, so one count covers the whole run. It is exact, and
                // a NaN would count as differing even from another NaN.
                for (std::uint32_t i = 0; i < 512; ++i) differing += io.pointers[c][i] != twinIo.pointers[c][i];
            }
        }
        EXPECT_EQ(differing, 0u);
    }
}

}  // namespace ClearDialogueModuleTest
