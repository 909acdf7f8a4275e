// The loudness control module against libebur128 and the EBU test signals,
// its control loop, look-ahead latency, limiter, checks and images.
#include <ebur128.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <vector>

#include "kiv/dsp/BiquadCascade.h"
#include "kiv/loudness-control/LoudnessControlModule.h"
#include "kiv/testing/AlignedBuffers.h"
#include "kiv/testing/Python.h"
#include "LoudnessTestSupport.h"

namespace {

using Kiv::Testing::AlignedMemory;
using Kiv::Testing::ChannelBlock;

// Interleaved-free multichannel signal: one vector per channel.
using Signal = std::vector<std::vector<float>>;

Signal Sine(std::uint32_t channels, std::uint32_t rate, double seconds, const std::vector<double>& dbfs)
{
    const auto n = static_cast<std::size_t>(seconds * rate);
    Signal s(channels, std::vector<float>(n, 0.0f));
    for (std::uint32_t c = 0; c < channels; ++c) {
        if (dbfs[c] < -200.0) continue;
        const double a = std::pow(10.0, dbfs[c] / 20.0);
        for (std::size_t i = 0; i < n; ++i) s[c][i] = static_cast<float>(a * std::sin(2.0 * M_PI * 1000.0 * i / rate));
    }
    return s;
}

// Pink noise (Kellet's filter over white noise) scaled to an RMS level.
Signal Pink(std::uint32_t channels, std::uint32_t rate, double seconds, double rmsDbfs, const std::vector<bool>& on)
{
    const auto n = static_cast<std::size_t>(seconds * rate);
    Signal s(channels, std::vector<float>(n, 0.0f));
    std::mt19937 rng(7);
    std::normal_distribution<double> white(0.0, 1.0);
    for (std::uint32_t c = 0; c < channels; ++c) {
        if (!on[c]) continue;
        double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0, energy = 0;
        std::vector<double> x(n);
        for (std::size_t i = 0; i < n; ++i) {
            const double w = white(rng);
            b0 = 0.99886 * b0 + w * 0.0555179;
            b1 = 0.99332 * b1 + w * 0.0750759;
            b2 = 0.96900 * b2 + w * 0.1538520;
            b3 = 0.86650 * b3 + w * 0.3104856;
            b4 = 0.55000 * b4 + w * 0.5329522;
            b5 = -0.7616 * b5 - w * 0.0168980;
            x[i] = b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362;
            b6 = w * 0.115926;
            energy += x[i] * x[i];
        }
        const double scale = std::pow(10.0, rmsDbfs / 20.0) / std::sqrt(energy / n);
        for (std::size_t i = 0; i < n; ++i) s[c][i] = static_cast<float>(x[i] * scale);
    }
    return s;
}

// libebur128's integrated loudness; channel 3 of a six-channel signal is the LFE.
double Ebur128Integrated(const Signal& s, std::uint32_t rate, std::size_t from = 0)
{
    const auto channels = static_cast<unsigned>(s.size());
    ebur128_state* st = ebur128_init(channels, rate, EBUR128_MODE_I);
    if (channels == 6) ebur128_set_channel(st, 3, EBUR128_UNUSED);
    std::vector<float> frame(channels);
    for (std::size_t i = from; i < s[0].size(); ++i) {
        for (unsigned c = 0; c < channels; ++c) frame[c] = s[c][i];
        ebur128_add_frames_float(st, frame.data(), 1);
    }
    double out = 0;
    ebur128_loudness_global(st, &out);
    ebur128_destroy(&st);
    return out;
}

// The module's K-weighting and block loudness, one reading per 256-frame block.
std::vector<double> ModuleBlockLoudness(const Signal& s, std::uint32_t rate)
{
    const auto channels = static_cast<std::uint32_t>(s.size());
    constexpr std::uint32_t n = 256;
    KivBiquadCoefficients pre{}, highPass{};
    EXPECT_TRUE(LoudnessControlKWeighting(rate, &pre, &highPass));
    std::vector<float> weights(channels);
    EXPECT_TRUE(LoudnessControlChannelWeights(channels, weights.data()));
    std::vector<std::vector<std::uint8_t>> cascades(2 * channels, std::vector<std::uint8_t>(64));
    for (std::uint32_t c = 0; c < channels; ++c) {
        BiquadCascadeInit(reinterpret_cast<KivBiquadCascade*>(cascades[2 * c].data()), 1, &pre);
        BiquadCascadeInit(reinterpret_cast<KivBiquadCascade*>(cascades[2 * c + 1].data()), 1, &highPass);
    }
    Signal work(channels, std::vector<float>(n));
    std::vector<const float*> pointers(channels);
    std::vector<double> blocks;
    for (std::size_t at = 0; at + n <= s[0].size(); at += n) {
        for (std::uint32_t c = 0; c < channels; ++c) {
            BiquadCascadeProcess(reinterpret_cast<KivBiquadCascade*>(cascades[2 * c].data()), s[c].data() + at,
                                 work[c].data(), n);
            BiquadCascadeProcess(reinterpret_cast<KivBiquadCascade*>(cascades[2 * c + 1].data()), work[c].data(),
                                 work[c].data(), n);
            pointers[c] = work[c].data();
        }
        blocks.push_back(LoudnessControlBlockLoudness(pointers.data(), weights.data(), channels, n));
    }
    return blocks;
}

double Energy(double lufs) { return std::pow(10.0, (lufs + 0.691) / 10.0); }
double Lufs(double energy) { return 10.0 * std::log10(energy) - 0.691; }

// The energy average of the block readings from block `first` on.
double AverageLoudness(const std::vector<double>& blocks, std::size_t first = 0)
{
    double sum = 0;
    for (std::size_t b = first; b < blocks.size(); ++b) sum += Energy(blocks[b]);
    return Lufs(sum / static_cast<double>(blocks.size() - first));
}

// The block readings energy averaged over the blocks after the first second.
double ModuleLoudness(const Signal& s, std::uint32_t rate) { return AverageLoudness(ModuleBlockLoudness(s, rate), rate / 256); }

TEST(LoudnessControlMeasurement, BlockLoudnessMatchesLibebur128)
{
    for (const std::uint32_t rate : {44100u, 48000u, 88200u, 96000u, 176400u, 192000u}) {
        const Signal sine = Sine(2, rate, 3.0, {-20.0, -20.0});
        EXPECT_NEAR(ModuleLoudness(sine, rate), Ebur128Integrated(sine, rate, rate), 0.1) << rate;
    }
    const Signal pink = Pink(6, 48000, 6.0, -30.0, {true, true, true, false, true, true});
    const double reference = Ebur128Integrated(pink, 48000, 48000);
    EXPECT_NEAR(ModuleLoudness(pink, 48000), reference, 0.1);
    EXPECT_GT(reference, -40.0);
}

// The EBU Tech 3341 signals that are generated rather than recorded: 1 kHz
// sines in segments (seconds, dBFS per channel). Cases 3 and 4 read -23
// only through the gates of the integrated loudness (absolute -70 LUFS,
// relative -10 LU), which the ungated block loudness does not apply: for
// them (plain averages -24.2 and -25.2 LUFS) libebur128 checks the signal
// and the blocks must give the plain energy average of the segments. Every case also follows libebur128's
// momentary loudness (the last 400 ms, 75 blocks) block by block.
TEST(LoudnessControlMeasurement, Ebu3341Signals)
{
    constexpr std::uint32_t rate = 48000;
    const double off = -1000.0;
    struct Segment {
        double seconds;
        std::vector<double> levels;
    };
    struct Case {
        int number;
        std::vector<Segment> segments;
        double expected;  // integrated, gated
        bool gated;       // the reading needs the gates
    };
    const std::vector<double> s23{-23.0, -23.0}, s36{-36.0, -36.0}, s72{-72.0, -72.0};
    const Case cases[] = {
        {1, {{20.0, s23}}, -23.0, false},
        {2, {{20.0, {-33.0, -33.0}}}, -33.0, false},
        {3, {{10.0, s36}, {60.0, s23}, {10.0, s36}}, -23.0, true},
        {4, {{10.0, s72}, {10.0, s36}, {60.0, s23}, {10.0, s36}, {10.0, s72}}, -23.0, true},
        {5, {{20.0, {-26.0, -26.0}}, {20.1, {-20.0, -20.0}}, {20.0, {-26.0, -26.0}}}, -23.0, false},
        {6, {{20.0, {-28.0, -28.0, -24.0, off, -30.0, -30.0}}}, -23.0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        const auto channels = static_cast<std::uint32_t>(c.segments[0].levels.size());
        Signal s(channels);
        double energy = 0, seconds = 0;  // the segments' plain energy average
        for (const Segment& segment : c.segments) {
            const Signal part = Sine(channels, rate, segment.seconds, segment.levels);
            for (std::uint32_t ch = 0; ch < channels; ++ch) s[ch].insert(s[ch].end(), part[ch].begin(), part[ch].end());
            double power = 0;  // a 1 kHz sine reads its dBFS level per two channels
            for (std::uint32_t ch = 0; ch < channels; ++ch)
                if (segment.levels[ch] > -200.0) power += (ch >= 4 ? 1.41 : 1.0) * std::pow(10.0, segment.levels[ch] / 10.0) / 2.0;
            energy += power * segment.seconds;
            seconds += segment.seconds;
        }
        const double ungated = 10.0 * std::log10(energy / seconds);

        ebur128_state* st = ebur128_init(channels, rate, EBUR128_MODE_M | EBUR128_MODE_I);
        ASSERT_NE(st, nullptr);
        if (channels == 6) ebur128_set_channel(st, 3, EBUR128_UNUSED);
        const std::vector<double> blocks = ModuleBlockLoudness(s, rate);
        std::vector<float> frames(256 * channels);
        double worst = 0, window = 0;
        for (std::size_t b = 0; b < blocks.size(); ++b) {
            for (std::size_t i = 0; i < 256; ++i)
                for (std::uint32_t ch = 0; ch < channels; ++ch) frames[i * channels + ch] = s[ch][b * 256 + i];
            ASSERT_EQ(ebur128_add_frames_float(st, frames.data(), 256), EBUR128_SUCCESS);
            window += Energy(blocks[b]);
            if (b >= 75) window -= Energy(blocks[b - 75]);
            if (b < 74) continue;
            double momentary = 0;
            ASSERT_EQ(ebur128_loudness_momentary(st, &momentary), EBUR128_SUCCESS);
            worst = std::max(worst, std::fabs(Lufs(std::max(window, 1e-30) / 75.0) - momentary));
        }
        EXPECT_LT(worst, 0.1);
        double integrated = 0;
        ASSERT_EQ(ebur128_loudness_global(st, &integrated), EBUR128_SUCCESS);
        ebur128_destroy(&st);
        EXPECT_NEAR(integrated, c.expected, 0.1);
        EXPECT_NEAR(AverageLoudness(blocks), ungated, 0.1);
        if (!c.gated) {
            EXPECT_NEAR(AverageLoudness(blocks), c.expected, 0.1);
        }
    }
}

TEST(LoudnessControlMeasurement, BlockLoudnessEdges)
{
    const float one = 1.0f;
    const float tiny = std::sqrt(1e-11f);
    const float* unit[1] = {&one};
    const float* quiet[1] = {&tiny};
    const float weight = 1.0f;
    EXPECT_NEAR(LoudnessControlBlockLoudness(unit, &weight, 1, 1), -0.691f, 1e-6f);
    EXPECT_FLOAT_EQ(LoudnessControlBlockLoudness(quiet, &weight, 1, 1), -100.691f);
    float weights[8];
    EXPECT_FALSE(LoudnessControlChannelWeights(3, weights));
    ASSERT_TRUE(LoudnessControlChannelWeights(6, weights));
    EXPECT_EQ(weights[3], 0.0f);
    EXPECT_EQ(weights[4], 1.41f);
}

// One running instance over a whole signal.
class Runner {
public:
    explicit Runner(KivModuleConfig config, const KivLoudnessControlParameters& params = DefaultLoudnessParameters(),
                    bool enabled = true)
        : m_config(config), m_block(config)
    {
        std::uint64_t size = 0;
        EXPECT_EQ(kivLoudnessControlGetInstanceSize(&config, &size), 0);
        m_memory = std::make_unique<AlignedMemory>(size);
        EXPECT_EQ(Compile(params, &m_compiled), 0);
        EXPECT_EQ(kivLoudnessControlInit(m_memory->inst(), &config, &m_compiled, enabled), 0);
    }
    KivModuleResult Compile(const KivLoudnessControlParameters& params, KivLoudnessControlCompiledParameters* out)
    {
        return kivLoudnessControlCompileParameters(&m_config, &params, out);
    }
    KivModuleInst* inst() { return m_memory->inst(); }
    // Runs the signal block by block; returns the output.
    Signal Run(const Signal& in)
    {
        const std::uint32_t n = m_config.inputFrameCount;
        Signal out(in.size(), std::vector<float>(in[0].size(), 0.0f));
        for (std::size_t at = 0; at + n <= in[0].size(); at += n) {
            for (std::size_t c = 0; c < in.size(); ++c) std::copy_n(in[c].data() + at, n, m_block.channels()[c]);
            EXPECT_EQ(kivLoudnessControlProcess(inst(), m_block.channels()), 0);
            for (std::size_t c = 0; c < in.size(); ++c) std::copy_n(m_block.channels()[c], n, out[c].data() + at);
        }
        return out;
    }

private:
    KivModuleConfig m_config;
    ChannelBlock m_block;
    std::unique_ptr<AlignedMemory> m_memory;
    KivLoudnessControlCompiledParameters m_compiled{};
};

constexpr KivModuleConfig kStereo{48000, 256, 2, 48000, 256, 2};

TEST(LoudnessControlModule, QuietProgrammeReachesTarget)
{
    for (const std::uint32_t mode : {KivLoudnessControlLatencyLow, KivLoudnessControlLatencyHigh}) {
        KivLoudnessControlParameters params = DefaultLoudnessParameters();
        params.latencyMode = mode;
        Runner runner(kStereo, params);
        const Signal out = runner.Run(Pink(2, 48000, 12.0, -40.0, {true, true}));
        EXPECT_NEAR(Ebur128Integrated(out, 48000, 48000 * 10), -24.0, 2.0) << mode;
    }
}

// A programme far below the target gets at most maxGain: the output is the
// input raised by maxGain (measured with libebur128), however far the target.
TEST(LoudnessControlModule, CorrectionStopsAtTheMaximumGain)
{
    const Signal in = Pink(2, 48000, 12.0, -45.0, {true, true});
    const double before = Ebur128Integrated(in, 48000, 48000 * 10);
    ASSERT_LT(before, -24.0 - 12.0 - 3.0) << "the programme is to lie below target - maxGain";
    for (const float maxGain : {0.0f, 6.0f, 12.0f}) {
        KivLoudnessControlParameters params = DefaultLoudnessParameters();
        params.maxGain = maxGain;
        Runner runner(kStereo, params);
        const Signal out = runner.Run(in);
        // One block of look-ahead moves the measured stretch by 256 frames.
        EXPECT_NEAR(Ebur128Integrated(out, 48000, 48000 * 10 + 256) - before, maxGain, 0.3) << maxGain;
    }
}

TEST(LoudnessControlModule, ImpulseLeavesAtTheReportedLatency)
{
    for (const std::uint32_t mode : {KivLoudnessControlLatencyLow, KivLoudnessControlLatencyHigh}) {
        KivLoudnessControlParameters params = DefaultLoudnessParameters();
        params.latencyMode = mode;
        Runner runner(kStereo, params);
        std::uint32_t latency = 0;
        ASSERT_EQ(kivLoudnessControlGetCurrentLatency(runner.inst(), &latency), 0);
        EXPECT_EQ(latency, mode == 0 ? 256u : 9u * 256u);
        Signal in(2, std::vector<float>(256 * 12, 0.0f));
        in[0][0] = 0.5f;
        in[1][0] = -0.25f;
        const Signal out = runner.Run(in);
        for (std::size_t c = 0; c < 2; ++c) {
            for (std::size_t i = 0; i < out[c].size(); ++i) {
                if (i == latency) {
                    EXPECT_NEAR(out[c][i], in[c][0], 1e-3f);
                } else {
                    ASSERT_EQ(out[c][i], 0.0f) << "mode " << mode << " channel " << c << " at " << i;
                }
            }
        }
    }
}

// A switch from high to low latency while the look-ahead index is past the
// one-block ring: the next blocks read inside their buffers and the delay is
// one block from then on.
TEST(LoudnessControlModule, LatencyModeChangeStaysInsideTheHistory)
{
    KivLoudnessControlParameters params = DefaultLoudnessParameters();
    params.latencyMode = KivLoudnessControlLatencyHigh;
    Runner runner(kStereo, params);
    runner.Run(Pink(2, 48000, 256 * 5 / 48000.0, -30.0, {true, true}));
    params.latencyMode = KivLoudnessControlLatencyLow;
    KivLoudnessControlCompiledParameters low{};
    ASSERT_EQ(runner.Compile(params, &low), 0);
    ASSERT_EQ(kivLoudnessControlSetCompiledParameters(runner.inst(), &low), 0);
    runner.Run(Signal(2, std::vector<float>(256 * 2, 0.0f)));
    Signal in(2, std::vector<float>(256 * 4, 0.0f));
    in[0][10] = 0.5f;
    const Signal out = runner.Run(in);
    EXPECT_NE(out[0][256 + 10], 0.0f);
    EXPECT_EQ(out[0][10], 0.0f);
}

// The limiter always runs with its fixed -2 dB ceiling, whatever the record
// says in enableLimiter and limiterCeiling; the output is the same for each.
TEST(LoudnessControlModule, LimiterAlwaysRunsAtItsFixedCeiling)
{
    Signal loud = Sine(2, 48000, 1.0, {-1.0, -1.0});
    for (float& v : loud[1]) v *= 0.9f;
    struct Case {
        std::uint32_t enable;
        float ceilingDb;
    } cases[] = {{1, -2.0f}, {1, -6.0f}, {1, -1.0f}, {0, -2.0f}, {0, -20.0f}, {0, 0.0f}};
    const float ceiling = static_cast<float>(std::pow(10.0, -2.0 / 20.0));
    Signal first;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "enableLimiter " << c.enable << ", limiterCeiling " << c.ceilingDb);
        KivLoudnessControlParameters params = DefaultLoudnessParameters();
        params.targetLoudness = -1.0f;
        params.enableLimiter = c.enable;
        params.limiterCeiling = c.ceilingDb;
        Runner runner(kStereo, params);
        const Signal out = runner.Run(loud);
        for (std::size_t ch = 0; ch < 2; ++ch) {
            float peak = 0.0f;
            for (std::size_t i = 48000 / 2; i < out[ch].size(); ++i) peak = std::max(peak, std::fabs(out[ch][i]));
            EXPECT_LE(peak, ceiling + 1e-4f) << "channel " << ch;
            EXPECT_GT(peak, ceiling - 0.01f) << "channel " << ch;
        }
        if (first.empty()) first = out;
        EXPECT_EQ(out, first);
    }
}

// One block far above full scale (yet below a glitch) moves the trackers no
// further than the loudest full-scale block, the same block at +-1: once the
// limiter has recovered from either, the two outputs lie within 1 dB.
TEST(LoudnessControlModule, BlockFarAboveFullScaleMovesTheTrackersNoFurtherThanAFullScaleBlock)
{
    const Signal programme = Pink(2, 48000, 10.0, -20.0, {true, true});
    const std::size_t at = 48000 * 2 / 256 * 256;
    auto run = [&](float peak) {
        Signal in = programme;
        for (std::size_t c = 0; c < 2; ++c) {
            for (std::size_t i = at; i < at + 256; ++i) in[c][i] = (i % 2 == c % 2) ? peak : -peak;
        }
        return Runner(kStereo).Run(in);
    };
    const Signal full = run(1.0f), far = run(30.0f);
    // 250 ms windows from 4 s after the block on.
    for (std::size_t from = at + 48000 * 4; from + 12000 <= full[0].size(); from += 12000) {
        for (std::size_t c = 0; c < 2; ++c) {
            double a = 0, b = 0;
            for (std::size_t i = from; i < from + 12000; ++i) {
                a += double(far[c][i]) * far[c][i];
                b += double(full[c][i]) * full[c][i];
            }
            EXPECT_NEAR(10.0 * std::log10(a / b), 0.0, 1.0) << "channel " << c << " at " << from / 48000.0 << " s";
        }
    }
}

// A sequence of 1024 values within +-1 whose last `n` read loud through a
// rate's weighting (numpy/scipy): from an alternating start and from
// random ones, each step takes the signs of the gradient of the last
// block's energy; the loudest one found.
std::vector<float> LoudFullScaleSequence(const KivBiquadCoefficients& pre, const KivBiquadCoefficients& highPass,
                                         std::uint32_t n)
{
    std::ostringstream input;
    input.precision(9);
    for (const KivBiquadCoefficients& k : {pre, highPass}) {
        input << k.b0 << ' ' << k.b1 << ' ' << k.b2 << ' ' << k.a1 << ' ' << k.a2 << ' ';
    }
    input << n;
    const auto result = Kiv::Testing::RunPython(R"(
import sys
import numpy as np
from scipy.signal import sosfilt
v = sys.stdin.read().split()
sos = np.array([[float(v[0]), float(v[1]), float(v[2]), 1, float(v[3]), float(v[4])],
                [float(v[5]), float(v[6]), float(v[7]), 1, float(v[8]), float(v[9])]])
n, length = int(v[10]), 1024
rng = np.random.default_rng(3)
starts = [np.where(np.arange(length) % 2 == 0, 1.0, -1.0)] + [rng.choice([-1.0, 1.0], length) for _ in range(6)]
best, loudest = None, 0.0
for x in starts:
    for step in range(30):
        y = sosfilt(sos, x)
        if np.mean(y[-n:] ** 2) > loudest:
            loudest, best = np.mean(y[-n:] ** 2), x.copy()
        g = np.zeros(length)
        g[-n:] = y[-n:]
        x = np.where(sosfilt(sos, g[::-1])[::-1] >= 0, 1.0, -1.0)
print(' '.join(str(int(s)) for s in best))
)",
                                                input.str());
    std::vector<float> sequence;
    std::istringstream out(result.output);
    for (int v = 0; out >> v;) sequence.push_back(static_cast<float>(v));
    return sequence;
}

// Loud material within full scale is measured as loud as it is: a loud
// full-scale burst (the loudest sequence a search finds for the block
// size) in a programme gives, sample by sample, the output of the same at
// half the level, for the module levels toward its target whatever the
// input's level (no dead band, no quiet gate, and a compressor that takes
// each block's reading at once). A measurement that read the burst's last
// block as less loud than it is turns the louder run down less.
TEST(LoudnessControlModule, FullScaleMaterialIsMeasuredAsLoudAsItIs)
{
    for (const std::uint32_t rate : {48000u, 192000u}) {
        constexpr std::uint32_t n = 32;
        SCOPED_TRACE(::testing::Message() << rate << " Hz, " << n << " frames");
        KivBiquadCoefficients pre{}, highPass{};
        ASSERT_TRUE(LoudnessControlKWeighting(rate, &pre, &highPass));
        const std::vector<float> burst = LoudFullScaleSequence(pre, highPass, n);
        ASSERT_EQ(burst.size(), 1024u);
        const KivModuleConfig config{rate, n, 2, rate, n, 2};
        KivLoudnessControlParameters params = DefaultLoudnessParameters();
        params.freezeWindow = 0.0f;
        params.quietThreshold = -80.0f;
        params.compressorThreshold = 0.0f;
        params.compressorRatio = 1.0f;
        const Signal programme = Pink(2, rate, 4.0, -14.0, {true, true});
        // The burst's last block ends on a block boundary 3 s in.
        const std::size_t end = std::size_t{rate} * 3 / n * n, first = end - burst.size();
        auto run = [&](float scale) {
            Signal in = programme;
            for (auto& channel : in) {
                for (std::size_t i = 0; i < burst.size(); ++i) channel[first + i] = burst[i];
                for (float& v : channel) v *= scale;
            }
            return Runner(config, params).Run(in);
        };
        const Signal full = run(1.0f), half = run(0.5f);
        // Sample by sample from 2 s in to the end, the burst among them:
        // the two gains.
        double worst = 0.0;
        for (std::size_t c = 0; c < 2; ++c) {
            for (std::size_t i = std::size_t{rate} * 2; i < full[c].size(); ++i) {
                if (std::fabs(half[c][i]) < 1e-4f) continue;
                const double db = std::fabs(20.0 * std::log10(std::fabs(double(full[c][i]) / half[c][i])));
                worst = std::max(worst, db);
            }
        }
        EXPECT_LT(worst, 0.2) << "dB between the full-scale run and the half-level one";
    }
}

// Off, the input passes exactly, without delay, and no latency is reported,
// in either latency mode; switched on, the latency is the look-ahead's, and
// switched off again the stream fades back to the undelayed input.
TEST(LoudnessControlModule, DisabledAndFadedOutPassesTheInputWithoutDelay)
{
    for (const std::uint32_t mode : {KivLoudnessControlLatencyLow, KivLoudnessControlLatencyHigh}) {
        SCOPED_TRACE(mode);
        KivLoudnessControlParameters params = DefaultLoudnessParameters();
        params.latencyMode = mode;
        Runner runner(kStereo, params, false);
        std::uint32_t latency = 1;
        ASSERT_EQ(kivLoudnessControlGetCurrentLatency(runner.inst(), &latency), 0);
        EXPECT_EQ(latency, 0u);
        const Signal in = Pink(2, 48000, 0.5, -20.0, {true, true});
        const std::size_t whole = in[0].size() / 256 * 256;
        const Signal first = runner.Run(in);
        for (std::size_t c = 0; c < 2; ++c) {
            EXPECT_TRUE(std::equal(in[c].begin(), in[c].begin() + whole, first[c].begin())) << c;
        }
        ASSERT_EQ(kivLoudnessControlSetEnabled(runner.inst(), true), 0);
        ASSERT_EQ(kivLoudnessControlGetCurrentLatency(runner.inst(), &latency), 0);
        EXPECT_EQ(latency, mode == KivLoudnessControlLatencyLow ? 256u : 9u * 256u);
        EXPECT_NE(runner.Run(in), in);
        ASSERT_EQ(kivLoudnessControlSetEnabled(runner.inst(), false), 0);
        ASSERT_EQ(kivLoudnessControlGetCurrentLatency(runner.inst(), &latency), 0);
        EXPECT_EQ(latency, 0u);
        // The default 50 ms fade is over within the first tenth of a second.
        const Signal out = runner.Run(in);
        for (std::size_t c = 0; c < 2; ++c) {
            for (std::size_t i = 4800; i + 256 <= in[c].size(); ++i) {
                ASSERT_EQ(out[c][i], in[c][i]) << c << ":" << i;
            }
        }
    }
}

TEST(LoudnessControlModule, ShapingRunsOnlyWhenAsked)
{
    // A sustained quiet programme gets gain, so shaping changes the output.
    const Signal in = Pink(2, 48000, 2.0, -44.0, {true, true});
    KivLoudnessControlParameters params = DefaultLoudnessParameters();
    const Signal flat = Runner(kStereo, params).Run(in);
    params.loudnessShaping = 1.0f;
    const Signal shaped = Runner(kStereo, params).Run(in);
    double difference = 0;
    for (std::size_t i = 48000; i < in[0].size(); ++i) difference += std::fabs(flat[0][i] - shaped[0][i]);
    EXPECT_GT(difference, 1.0);
    for (float v : shaped[0]) ASSERT_TRUE(std::isfinite(v));
}

TEST(LoudnessControlChecks, ConfigurationAndParameters)
{
    struct ConfigCase {
        KivModuleConfig config;
        KivModuleResult expected;
    } configs[] = {
        {{48000, 256, 2, 48000, 256, 2}, 0},
        {{48000, 256, 1, 48000, 256, 1}, 0},
        {{192000, 4096, 8, 192000, 4096, 8}, 0},
        {{32000, 256, 2, 32000, 256, 2}, -1003001},
        {{48000, 256, 2, 44100, 256, 2}, -1003001},
        {{48000, 16, 2, 48000, 16, 2}, -1003002},
        {{48000, 256, 2, 48000, 128, 2}, -1003002},
        {{48000, 256, 3, 48000, 256, 3}, 0},
        {{48000, 256, 0, 48000, 256, 0}, -1003003},
        {{48000, 256, 9, 48000, 256, 9}, -1003003},
        {{48000, 256, 2, 48000, 256, 9}, -1003004},
        {{48000, 256, 2, 48000, 256, 1}, -1003003},
    };
    for (const ConfigCase& c : configs) {
        std::uint64_t size = 0;
        EXPECT_EQ(kivLoudnessControlCheckConfiguration(&c.config), c.expected) << c.config.inputChannelCount;
        EXPECT_EQ(kivLoudnessControlGetInstanceSize(&c.config, &size), c.expected);
    }

    using Edit = std::function<void(KivLoudnessControlParameters&)>;
    struct ParamCase {
        Edit edit;
        KivModuleResult expected;
    } params[] = {
        {[](auto&) {}, 0},
        {[](auto& p) { p.crossFadeSmoothing = 101.0f; }, -1004000},
        {[](auto& p) { p.targetRatio = std::nanf(""); }, -1004001},
        {[](auto& p) { p.maxGain = 0.0f; }, 0},
        {[](auto& p) { p.maxGain = 40.0f; }, 0},
        {[](auto& p) { p.maxGain = 40.5f; }, -1004002},
        {[](auto& p) { p.maxGain = -0.5f; }, -1004002},
        {[](auto& p) { p.lowerLoudnessThreshold = 1.0f; }, -1004004},
        {[](auto& p) { p.attack = 20.0f; }, -1004007},
        {[](auto& p) { p.targetLoudness = -41.0f; }, -1004012},
        {[](auto& p) { p.latencyMode = 2; }, -1004013},
        {[](auto& p) { p.limiterCeiling = 0.5f; }, -1004014},
        {[](auto& p) { p.enableLimiter = 7; }, 0},
    };
    for (const ParamCase& c : params) {
        KivLoudnessControlParameters p = DefaultLoudnessParameters();
        c.edit(p);
        EXPECT_EQ(kivLoudnessControlCheckParameters(&p), c.expected);
    }
}

// The configuration takes 1 to 8 channels; Init only the counts with
// channel weights, and a refused Init leaves the instance uninitialised.
TEST(LoudnessControlChecks, InitTakesOnlyChannelCountsWithWeights)
{
    for (std::uint32_t channels = 1; channels <= 8; ++channels) {
        const KivModuleConfig config{48000, 256, channels, 48000, 256, channels};
        const KivLoudnessControlParameters params = DefaultLoudnessParameters();
        KivLoudnessControlCompiledParameters compiled{};
        ASSERT_EQ(kivLoudnessControlCompileParameters(&config, &params, &compiled), 0) << channels;
        std::uint64_t size = 0;
        ASSERT_EQ(kivLoudnessControlGetInstanceSize(&config, &size), 0);
        AlignedMemory memory(size);
        const bool weighted = channels == 1 || channels == 2 || channels == 6 || channels == 8;
        EXPECT_EQ(kivLoudnessControlInit(memory.inst(), &config, &compiled, true), weighted ? 0 : -1002002) << channels;
        bool enabled = false;
        EXPECT_EQ(kivLoudnessControlGetEnabled(memory.inst(), &enabled), weighted ? 0 : -1002000) << channels;
    }
}

TEST(LoudnessControlChecks, CompileStep)
{
    KivModuleConfig config = kStereo;
    const KivLoudnessControlParameters params = DefaultLoudnessParameters();
    KivLoudnessControlCompiledParameters compiled{};
    ASSERT_EQ(kivLoudnessControlCompileParameters(&config, &params, &compiled), 0);
    EXPECT_NEAR(compiled.crossFadeCoefficient, 1.0 - std::pow(10.0, -100.0 / 48000.0), 1e-6);
    EXPECT_EQ(compiled.targetLoudness, -24.0f);
    EXPECT_EQ(compiled.release, 1500.0f);
    EXPECT_EQ(compiled.enableLimiter, 1u);
    EXPECT_EQ(compiled.limiterCeiling, -2.0f);

    KivLoudnessControlParameters bad = params;
    bad.attack = 20.0f;
    KivLoudnessControlCompiledParameters untouched{};
    untouched.maxGain = 123.0f;
    EXPECT_EQ(kivLoudnessControlCompileParameters(&config, &bad, &untouched), -1004007);
    EXPECT_EQ(untouched.maxGain, 123.0f);

    std::uint64_t size = 0;
    std::vector<std::uint8_t> image(132);
    compiled.reserved = 1;
    EXPECT_EQ(kivLoudnessControlGetCompiledParametersImageSize(&compiled, &size), -1003008);
    EXPECT_EQ(kivLoudnessControlWriteCompiledParametersImage(image.data(), &compiled), -1003008);

    // A record whose mode or coefficient is outside what the module can run.
    compiled.reserved = 0;
    std::uint64_t instanceSize = 0;
    ASSERT_EQ(kivLoudnessControlGetInstanceSize(&config, &instanceSize), 0);
    AlignedMemory memory(instanceSize);
    compiled.latencyMode = 2;
    EXPECT_EQ(kivLoudnessControlInit(memory.inst(), &config, &compiled, true), -1003009);
    compiled.latencyMode = 0;
    compiled.config.inputSampleRate = 44100;
    EXPECT_EQ(kivLoudnessControlInit(memory.inst(), &config, &compiled, true), -1003005);
}

TEST(LoudnessControlImages, RoundTrips)
{
    KivLoudnessControlParameters params = DefaultLoudnessParameters();
    params.latencyMode = 1;
    params.enableLimiter = 0;
    params.limiterCeiling = -7.5f;
    std::uint64_t size = 0;
    ASSERT_EQ(kivLoudnessControlGetParametersImageSize(&params, &size), 0);
    ASSERT_EQ(size, 104u);
    std::vector<std::uint8_t> unco(size);
    ASSERT_EQ(kivLoudnessControlWriteParametersImage(unco.data(), &params), 0);
    std::uint64_t recordSize = 0;
    ASSERT_EQ(kivLoudnessControlGetParametersSizeFromImage(unco.data(), unco.size(), &recordSize), 0);
    KivLoudnessControlParameters back{};
    EXPECT_EQ(kivLoudnessControlReadParametersImage(unco.data(), unco.size(), &back, 63), -1005006);
    ASSERT_EQ(kivLoudnessControlReadParametersImage(unco.data(), unco.size(), &back, recordSize), 0);
    EXPECT_EQ(std::memcmp(&back, &params, sizeof params), 0);
    unco[50] ^= 1;
    EXPECT_EQ(kivLoudnessControlReadParametersImage(unco.data(), unco.size(), &back, recordSize), -1005005);

    KivModuleConfig config{96000, 512, 6, 96000, 512, 6};
    KivLoudnessControlCompiledParameters compiled{};
    ASSERT_EQ(kivLoudnessControlCompileParameters(&config, &params, &compiled), 0);
    ASSERT_EQ(kivLoudnessControlGetCompiledParametersImageSize(&compiled, &size), 0);
    ASSERT_EQ(size, 132u);
    std::vector<std::uint8_t> comp(size);
    ASSERT_EQ(kivLoudnessControlWriteCompiledParametersImage(comp.data(), &compiled), 0);
    ASSERT_EQ(kivLoudnessControlGetCompiledParametersSizeFromImage(comp.data(), comp.size(), &recordSize), 0);
    KivLoudnessControlCompiledParameters compiledBack{};
    ASSERT_EQ(kivLoudnessControlReadCompiledParametersImage(comp.data(), comp.size(), &compiledBack, recordSize), 0);
    EXPECT_EQ(std::memcmp(&compiledBack, &compiled, sizeof compiled), 0);
}

}  // namespace
