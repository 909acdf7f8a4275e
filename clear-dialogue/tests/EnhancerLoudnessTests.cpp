// The enhancer's loudness stage against libebur128 (measurement and the
// levelled result), the noise manager's decision, the look-ahead and its
// latency-mode change, bursts far above full scale, and the setters' codes.
#include <ebur128.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <new>
#include <numbers>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kiv/clear-dialogue/EnhancerLoudness.h"
#include "ClearDialogueTestSupport.h"
#include "kiv/testing/Python.h"
#include "kiv/testing/Signals.h"

namespace {

using ClearDialogueTest::Join;
using Kiv::Testing::Noise;
using Channels = std::vector<std::vector<float>>;

class LoudnessStage {
public:
    explicit LoudnessStage(std::int32_t channels = 12) {
        memory_.assign(EnhancerLoudnessGetPersistentSize(&channels) / 8 + 1, 0);
        scratch_.assign(EnhancerLoudnessGetScratchSize(&channels) / 8 + 1, 0);
        status_ = EnhancerLoudnessCreate(&stage_, memory_.data(), nullptr, &channels,
                                         static_cast<std::uint32_t>(memory_.size() * 8));
        if (status_ == 0) status_ = EnhancerLoudnessSetSampleRate(stage_, 48000);
    }
    EnhancerLoudnessStage* get() { return stage_; }
    std::int32_t status() const { return status_; }

    // Runs x through the stage in calls of `call` frames; returns the output.
    Channels Process(const Channels& x, std::int32_t call = 256, std::vector<EnhancerLoudnessMeter>* meters = nullptr) {
        Channels y(x.size(), std::vector<float>(x[0].size()));
        for (std::size_t at = 0; at + static_cast<std::size_t>(call) <= x[0].size();
             at += static_cast<std::size_t>(call)) {
            std::vector<const float*> in;
            std::vector<float*> out;
            for (std::size_t c = 0; c < x.size(); ++c) {
                in.push_back(x[c].data() + at);
                out.push_back(y[c].data() + at);
            }
            EXPECT_EQ(EnhancerLoudnessProcess(stage_, in.data(), out.data(), call, scratch_.data()), 0);
            if (meters != nullptr) {
                EnhancerLoudnessMeter m{};
                EnhancerLoudnessGetMeter(stage_, &m);
                meters->push_back(m);
            }
        }
        return y;
    }

private:
    std::vector<std::uint64_t> memory_, scratch_;
    EnhancerLoudnessStage* stage_ = nullptr;
    std::int32_t status_ = -1;
};

// libebur128's integrated loudness of the frames [from, to).
double Ebur128Loudness(const Channels& x, unsigned rate, const std::vector<int>& map, std::size_t from,
                       std::size_t to) {
    ebur128_state* st = ebur128_init(static_cast<unsigned>(x.size()), rate, EBUR128_MODE_I);
    for (std::size_t c = 0; c < x.size(); ++c) ebur128_set_channel(st, static_cast<unsigned>(c), map[c]);
    std::vector<float> frame(x.size());
    for (std::size_t i = from; i < to; ++i) {
        for (std::size_t c = 0; c < x.size(); ++c) frame[c] = x[c][i];
        ebur128_add_frames_float(st, frame.data(), 1);
    }
    double out = 0.0;
    ebur128_loudness_global(st, &out);
    ebur128_destroy(&st);
    return out;
}

// Steady noise, a different seed and level per channel.
Channels SteadyNoise(std::size_t channels, std::size_t frames, float level) {
    Channels x;
    for (std::size_t c = 0; c < channels; ++c) {
        auto v = Noise(frames, 40u + static_cast<unsigned>(c));
        const float g = level * (1.0f - 0.05f * static_cast<float>(c));
        for (float& s : v) s *= g;
        x.push_back(std::move(v));
    }
    return x;
}

// Pink noise (Kellet's filter over white noise), a different seed per channel.
Channels PinkNoise(std::size_t channels, std::size_t frames) {
    Channels x;
    for (std::size_t c = 0; c < channels; ++c) {
        std::mt19937 rng(70u + static_cast<unsigned>(c));
        std::normal_distribution<double> white(0.0, 1.0);
        double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
        std::vector<float> v(frames);
        for (auto& s : v) {
            const double w = white(rng);
            b0 = 0.99886 * b0 + w * 0.0555179;
            b1 = 0.99332 * b1 + w * 0.0750759;
            b2 = 0.96900 * b2 + w * 0.1538520;
            b3 = 0.86650 * b3 + w * 0.3104856;
            b4 = 0.55000 * b4 + w * 0.5329522;
            b5 = -0.7616 * b5 - w * 0.0168980;
            s = static_cast<float>((b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362) * 0.05);
            b6 = w * 0.115926;
        }
        x.push_back(std::move(v));
    }
    return x;
}

void Scale(Channels& x, double gain) {
    for (auto& ch : x) {
        for (float& s : ch) s = static_cast<float>(s * gain);
    }
}

// The stage's channel order (ascending mask bits) in libebur128's terms.
std::vector<int> Ebur128Map(std::int32_t mask) {
    switch (mask) {
        case 6: return {EBUR128_LEFT, EBUR128_RIGHT};
        case 63:
            return {EBUR128_CENTER, EBUR128_LEFT, EBUR128_RIGHT, EBUR128_LEFT_SURROUND, EBUR128_RIGHT_SURROUND,
                    EBUR128_UNUSED};
        default:  // 25208743: C L R, bit 5 unused, 7 8 at 1, 9 10 surround, 13 15 23 24 at 1
            return {EBUR128_CENTER, EBUR128_LEFT,          EBUR128_RIGHT,          EBUR128_UNUSED,
                    EBUR128_LEFT,   EBUR128_RIGHT,         EBUR128_LEFT_SURROUND,  EBUR128_RIGHT_SURROUND,
                    EBUR128_LEFT,   EBUR128_RIGHT,         EBUR128_LEFT,           EBUR128_RIGHT};
    }
}

TEST(EnhancerLoudness, BlockLoudnessOfSteadyNoiseMatchesLibebur128) {
    struct Case {
        std::int32_t mask, rate;
    };
    for (const Case c : {Case{6, 48000}, Case{63, 48000}, Case{25208743, 48000}, Case{6, 44100}, Case{6, 32000}}) {
        SCOPED_TRACE(testing::Message() << "mask " << c.mask << " at " << c.rate);
        LoudnessStage stage;
        ASSERT_EQ(stage.status(), 0);
        ASSERT_EQ(EnhancerLoudnessSetSampleRate(stage.get(), c.rate), 0);
        ASSERT_EQ(EnhancerLoudnessSetChannelMask(stage.get(), c.mask), 0);
        const auto channels = static_cast<std::size_t>(std::popcount(static_cast<std::uint32_t>(c.mask)));
        const Channels x = SteadyNoise(channels, static_cast<std::size_t>(c.rate) * 6, 0.1f);
        std::vector<EnhancerLoudnessMeter> meters;
        stage.Process(x, 64, &meters);
        double power = 0.0;
        for (const auto& m : meters) power += std::pow(10.0, (m.blockLoudness + 0.691) / 10.0);
        const double ours = 10.0 * std::log10(power / static_cast<double>(meters.size())) - 0.691;
        const double reference = Ebur128Loudness(x, static_cast<unsigned>(c.rate), Ebur128Map(c.mask), 0, x[0].size());
        EXPECT_NEAR(ours, reference, 0.05);
    }
}

TEST(EnhancerLoudness, QuietPinkNoiseIsLevelledToTheTarget) {
    constexpr std::size_t kRate = 48000;
    Channels x = PinkNoise(2, 20 * kRate);
    const std::vector<int> map = Ebur128Map(6);
    Scale(x, std::pow(10.0, (-35.0 - Ebur128Loudness(x, kRate, map, 0, x[0].size())) / 20.0));
    ASSERT_NEAR(Ebur128Loudness(x, kRate, map, 0, x[0].size()), -35.0, 0.01);

    LoudnessStage stage;
    ASSERT_EQ(EnhancerLoudnessSetChannelMask(stage.get(), 6), 0);
    ASSERT_EQ(EnhancerLoudnessSetNoiseManagerEnable(stage.get(), 0), 0);
    ASSERT_EQ(EnhancerLoudnessSetTargetLoudness(stage.get(), -18), 0);
    ASSERT_EQ(EnhancerLoudnessSetMaxGain(stage.get(), 40), 0);
    const Channels y = stage.Process(x);
    EXPECT_NEAR(Ebur128Loudness(y, kRate, map, 15 * kRate, 20 * kRate), -18.0, 1.0);
}

// The noise manager's decision from a reset, in numpy: the sliding analysis
// buffer, window, 128 magnitudes, the three history tests and the run
// counters, written from their definitions. Input: the thresholds (as
// settings), the two-channel gate in dB or "single", then one line of samples
// per analysed channel. Prints the first block (from 1) whose decision is
// noise, and per block whether each channel's frame was noise.
constexpr const char* kNoiseManagerModel = R"(
import sys
import numpy as np
lines = sys.stdin.read().split('\n')
c, d, e = (float(v) / 100 for v in lines[0].split())
gate = 1e-14 if lines[1] == 'single' else 10.0 ** (float(lines[1]) / 10)
x = [np.array(l.split(), dtype=np.float32) for l in lines[2:] if l.strip()]
i = np.arange(1024)
w = 1 - 1.1719226 * np.cos(2 * np.pi * i / 1023) + 0.1844557 * np.cos(4 * np.pi * i / 1023)
w *= 2.0 / w.sum()
buf = [np.zeros(1024) for _ in x]
flat = [np.zeros(16) for _ in x]
diff = [np.zeros(16) for _ in x]
seen = noise_run = clean_run = decision = 0
first, frames = 0, []
for b in range(len(x[0]) // 64):
    res = []
    for k in range(len(x)):
        block = x[k][64 * b:64 * b + 64].astype(np.float64)
        buf[k] = np.concatenate([buf[k][64:], block])
        if not np.mean(block ** 2) > gate:
            res.append(False)
            continue
        m = np.abs(np.fft.rfft(buf[k] * w)[:128])
        s = m.sum()
        fl = np.exp(np.log(m[m > 0]).sum() / 128) * 128 / s if s > 0 else 1.0
        flat[k] = np.append(flat[k][1:], fl)
        diff[k] = np.append(diff[k][1:], np.abs(np.diff(m)).sum() / s if s > 0 else 0.0)
        res.append(bool(flat[k].sum() / 16 > 0.6 / (1.5 * c + 0.5) - 0.3
                        and diff[k].sum() < 3.333 / (2.5 - (1.5 * d + 0.5)) + 4.333
                        and np.sqrt(((diff[k] - diff[k].mean()) ** 2).sum()) / 16
                            < 0.039 / (2.5 - (1.5 * e + 0.5)) - 0.017))
    frames.append(''.join('n' if r else '-' for r in res))
    seen += 1
    if seen > 16:
        if all(res):
            noise_run, clean_run = min(noise_run + 1, 33), 1
        elif not any(res):
            noise_run, clean_run = 1, min(clean_run + 1, 33)
        if noise_run > 32:
            decision = 1
        if clean_run > 32:
            decision = 0
    if decision and not first:
        first = b + 1
print(first)
print(' '.join(frames))
)";

// Steady white noise from a reset. With the loosest thresholds every frame,
// the first ones with the analysis buffer still filling included, counts as
// noise: 16 blocks of warm-up and a run that must pass 32 give block 49. With
// the default thresholds the frames of the filling buffer spread too much and
// the run starts later, at the block numpy finds. Stereo masks analyse both
// channels, others channel 0 alone. A tone then needs more than 32 clean
// blocks to clear the decision.
TEST(EnhancerLoudness, NoiseManagerRecognisesWhiteNoiseAtItsBlock) {
    struct Case {
        std::int32_t mask, flatness, sum, spread;
    };
    for (const Case c : {Case{6, 60, 60, 70}, Case{63, 60, 60, 70}, Case{6, 100, 100, 100}, Case{63, 100, 100, 100}}) {
        SCOPED_TRACE(testing::Message() << "mask " << c.mask << ", thresholds " << c.flatness << ' ' << c.sum << ' '
                                        << c.spread);
        LoudnessStage stage;
        ASSERT_EQ(EnhancerLoudnessSetChannelMask(stage.get(), c.mask), 0);
        ASSERT_EQ(EnhancerLoudnessSetSpectralFlatness(stage.get(), c.flatness), 0);
        ASSERT_EQ(EnhancerLoudnessSetSumThreshold(stage.get(), c.sum), 0);
        ASSERT_EQ(EnhancerLoudnessSetSpreadThreshold(stage.get(), c.spread), 0);
        const auto channels = static_cast<std::size_t>(std::popcount(static_cast<std::uint32_t>(c.mask)));
        const Channels x = SteadyNoise(channels, 64 * 100, 0.3f);
        std::vector<EnhancerLoudnessMeter> meters;
        stage.Process(x, 64, &meters);
        std::size_t first = 0;
        while (first < meters.size() && meters[first].noise == 0) ++first;

        const bool stereo = c.mask == 6;
        const char* gate = stereo ? "-75" : "single";  // the default preset's gate
        std::string input = std::to_string(c.flatness) + ' ' + std::to_string(c.sum) + ' ' +
                            std::to_string(c.spread) + '\n' + gate + '\n' + Join(x[0]) + '\n';
        if (stereo) input += Join(x[1]) + '\n';
        const auto model = Kiv::Testing::RunPython(kNoiseManagerModel, input);
        ASSERT_EQ(model.exitCode, 0);
        std::istringstream out(model.output);
        std::size_t expected = 0;
        std::string frames;
        std::getline(out >> expected >> std::ws, frames);
        ASSERT_GT(expected, 0u) << frames;
        EXPECT_EQ(first + 1, expected) << "frames per block (n: noise): " << frames;
        if (c.flatness == 100) {
            EXPECT_EQ(first + 1, 49u) << frames;
        }
        for (std::size_t b = first; b < meters.size(); ++b) EXPECT_EQ(meters[b].noise, 1) << b;
        if (c.flatness == 100) continue;

        Channels tone(channels, std::vector<float>(64 * 120));
        for (std::size_t ch = 0; ch < channels; ++ch) {
            for (std::size_t i = 0; i < tone[ch].size(); ++i) {
                tone[ch][i] = 0.3f * static_cast<float>(std::sin(0.05 * static_cast<double>(i) * (1.0 + 0.1 * ch)));
            }
        }
        meters.clear();
        stage.Process(tone, 64, &meters);
        for (std::size_t b = 0; b < 32; ++b) EXPECT_EQ(meters[b].noise, 1) << b;
        EXPECT_EQ(meters.back().noise, 0);
    }
}

// With the noise manager on, quiet noise is not boosted towards the target.
TEST(EnhancerLoudness, NoiseManagerHoldsTheEstimateOnNoise) {
    float gains[2] = {};
    for (const std::int32_t on : {0, 1}) {
        LoudnessStage stage;
        ASSERT_EQ(EnhancerLoudnessSetChannelMask(stage.get(), 6), 0);
        ASSERT_EQ(EnhancerLoudnessSetNoiseManagerEnable(stage.get(), on), 0);
        ASSERT_EQ(EnhancerLoudnessSetMaxGain(stage.get(), 40), 0);
        std::vector<EnhancerLoudnessMeter> meters;
        stage.Process(SteadyNoise(2, 48000 * 10, 0.003f), 256, &meters);
        gains[on] = meters.back().gain;
    }
    EXPECT_GT(20.0 * std::log10(gains[0] / gains[1]), 10.0);
}

// Input 6 dB below the target with a maximum gain of 3 dB: the estimate stops
// at target - 3 and the gain at +3 dB; silence then leaves the gain alone.
TEST(EnhancerLoudness, GainStopsAtTheMaximumAndSilenceHoldsIt) {
    LoudnessStage stage;
    ASSERT_EQ(EnhancerLoudnessSetChannelMask(stage.get(), 6), 0);
    ASSERT_EQ(EnhancerLoudnessSetNoiseManagerEnable(stage.get(), 0), 0);
    Channels x = SteadyNoise(2, 48000 * 10, 1.0f);
    const std::vector<int> map = Ebur128Map(6);
    Scale(x, std::pow(10.0, (-24.0 - Ebur128Loudness(x, 48000, map, 0, x[0].size())) / 20.0));
    std::vector<EnhancerLoudnessMeter> meters;
    stage.Process(x, 256, &meters);
    EXPECT_NEAR(meters.back().estimate, -21.0f, 1e-4f);
    EXPECT_NEAR(20.0 * std::log10(meters.back().gain), 3.0, 0.05);
    const float held = meters.back().gain;
    meters.clear();
    stage.Process(Channels(2, std::vector<float>(48000 * 2, 0.0f)), 256, &meters);
    EXPECT_EQ(meters.back().gain, held);
    EXPECT_FLOAT_EQ(meters.back().blockLoudness, -80.0f);
}

Channels Sine(std::size_t channels, std::size_t frames, double frequency, float amplitude) {
    Channels x(channels, std::vector<float>(frames));
    for (std::size_t c = 0; c < channels; ++c) {
        for (std::size_t i = 0; i < frames; ++i) {
            x[c][i] = amplitude * static_cast<float>(
                                      std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(i) / 48000.0 +
                                               0.7 * static_cast<double>(c)));
        }
    }
    return x;
}

// Discard passes the input in the same call; measuring only (enable 0) delays
// it by exactly the look-ahead; a call of 100 frames processes one block and
// zeroes the 36 frames it does not reach.
TEST(EnhancerLoudness, DiscardDelayAndPartialCalls) {
    const Channels x = SteadyNoise(2, 256 * 40, 0.2f);
    {
        LoudnessStage stage;
        ASSERT_EQ(EnhancerLoudnessSetChannelMask(stage.get(), 6), 0);
        ASSERT_EQ(EnhancerLoudnessSetDiscard(stage.get(), 1), 0);
        std::int32_t latency = -1;
        EnhancerLoudnessGetLatency(stage.get(), &latency);
        EXPECT_EQ(latency, 0);
        EXPECT_EQ(stage.Process(x), x);
    }
    for (const std::int32_t mode : {0, 1}) {
        SCOPED_TRACE(mode);
        LoudnessStage stage;
        ASSERT_EQ(EnhancerLoudnessSetChannelMask(stage.get(), 6), 0);
        ASSERT_EQ(EnhancerLoudnessSetEnable(stage.get(), 0), 0);
        ASSERT_EQ(EnhancerLoudnessSetLatencyMode(stage.get(), mode), 0);
        ASSERT_EQ(EnhancerLoudnessReset(stage.get()), 0);
        std::int32_t latency = -1;
        EnhancerLoudnessGetLatency(stage.get(), &latency);
        EXPECT_EQ(latency, mode == 0 ? 256 : 2304);
        const Channels y = stage.Process(x);
        for (std::size_t c = 0; c < 2; ++c) {
            for (std::size_t i = 0; i < x[c].size(); ++i) {
                ASSERT_EQ(y[c][i], i < static_cast<std::size_t>(latency) ? 0.0f : x[c][i - latency]) << c << ' ' << i;
            }
        }
    }
    LoudnessStage stage;
    ASSERT_EQ(EnhancerLoudnessSetChannelMask(stage.get(), 6), 0);
    ASSERT_EQ(EnhancerLoudnessSetEnable(stage.get(), 0), 0);
    Channels y(2, std::vector<float>(100, 7.0f));
    std::vector<std::uint64_t> scratch(EnhancerLoudnessGetScratchSize(nullptr) / 8 + 1);
    for (int call = 0; call < 6; ++call) {
        const float* in[2] = {x[0].data() + 100 * call, x[1].data() + 100 * call};
        float* out[2] = {y[0].data(), y[1].data()};
        ASSERT_EQ(EnhancerLoudnessProcess(stage.get(), in, out, 100, scratch.data()), 0);
    }
    for (std::size_t c = 0; c < 2; ++c) {
        // Each call processes its first 64 frames as one block; the last
        // call's block gives the block of call 1, four blocks earlier.
        for (std::size_t i = 0; i < 64; ++i) ASSERT_EQ(y[c][i], x[c][100 * 1 + i]) << i;
        for (std::size_t i = 64; i < 100; ++i) ASSERT_EQ(y[c][i], 0.0f) << i;
    }
}

// A latency-mode change mid-stream cross-fades between the two look-aheads:
// no output step is larger than the sine's own sample-to-sample change, also
// when the mode is switched back halfway through a fade.
TEST(EnhancerLoudness, LatencyModeChangeIsCrossFaded) {
    constexpr double kFrequency = 1000.0;
    constexpr float kAmplitude = 0.25f;
    const double ownStep = 2.0 * kAmplitude * std::sin(std::numbers::pi * kFrequency / 48000.0);
    for (const std::int32_t enable : {0, 1}) {
        SCOPED_TRACE(enable);
        LoudnessStage stage;
        ASSERT_EQ(EnhancerLoudnessSetChannelMask(stage.get(), 6), 0);
        ASSERT_EQ(EnhancerLoudnessSetEnable(stage.get(), enable), 0);
        ASSERT_EQ(EnhancerLoudnessSetNoiseManagerEnable(stage.get(), 0), 0);
        const Channels x = Sine(2, 48000 * 4, kFrequency, kAmplitude);
        Channels y(2, std::vector<float>(x[0].size()));
        std::vector<std::uint64_t> scratch(EnhancerLoudnessGetScratchSize(nullptr) / 8 + 1);
        for (std::size_t at = 0; at < x[0].size(); at += 256) {
            const std::size_t call = at / 256;
            if (call == 200) EnhancerLoudnessSetLatencyMode(stage.get(), 1);
            if (call == 400) EnhancerLoudnessSetLatencyMode(stage.get(), 0);
            if (call == 404) EnhancerLoudnessSetLatencyMode(stage.get(), 1);
            if (call == 600) EnhancerLoudnessSetLatencyMode(stage.get(), 0);
            const float* in[2] = {x[0].data() + at, x[1].data() + at};
            float* out[2] = {y[0].data() + at, y[1].data() + at};
            ASSERT_EQ(EnhancerLoudnessProcess(stage.get(), in, out, 256, scratch.data()), 0);
        }
        for (std::size_t c = 0; c < 2; ++c) {
            double worst = 0.0;
            std::size_t where = 0;
            for (std::size_t i = 24000; i < y[c].size(); ++i) {
                const double step = std::fabs(double{y[c][i]} - y[c][i - 1]);
                if (step > worst) {
                    worst = step;
                    where = i;
                }
            }
            EXPECT_LE(worst, ownStep * 1.01) << "channel " << c << " at " << where;
        }
        if (enable == 0) {
            // Once the fade is over the output is the input delayed by the new look-ahead.
            for (std::size_t i = 250 * 256; i < 390 * 256; ++i) ASSERT_EQ(y[0][i], x[0][i - 2304]) << i;
        }
    }
}

TEST(EnhancerLoudness, SettersRefuseValuesOutOfRangeAndChangeNothing) {
    LoudnessStage stage;
    ASSERT_EQ(stage.status(), 0);
    EnhancerLoudnessStage* s = stage.get();
    struct Case {
        const char* what;
        std::int32_t (*setter)(EnhancerLoudnessStage*, std::int32_t) noexcept;
        std::int32_t bad, good, code;
    };
    const Case cases[] = {
        {"enable", EnhancerLoudnessSetEnable, 2, 0, -200},
        {"latency mode", EnhancerLoudnessSetLatencyMode, 2, 1, -201},
        {"target", EnhancerLoudnessSetTargetLoudness, 1, -40, -202},
        {"target low", EnhancerLoudnessSetTargetLoudness, -41, 0, -202},
        {"preset", EnhancerLoudnessSetPreset, 11, 10, -203},
        {"preset zero", EnhancerLoudnessSetPreset, 0, 1, -203},
        {"discard", EnhancerLoudnessSetDiscard, 2, 0, -204},
        {"max gain", EnhancerLoudnessSetMaxGain, 41, 40, -10012},
        {"noise manager", EnhancerLoudnessSetNoiseManagerEnable, 2, 1, -208},
        {"flatness", EnhancerLoudnessSetSpectralFlatness, 101, 100, -209},
        {"sum", EnhancerLoudnessSetSumThreshold, 101, 0, -210},
        {"spread", EnhancerLoudnessSetSpreadThreshold, -1, 100, -210},
        {"rate", EnhancerLoudnessSetSampleRate, 22050, 44100, -10012},
        {"mask", EnhancerLoudnessSetChannelMask, 5, 63, -206},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.setter(s, c.bad), c.code);
        EXPECT_EQ(c.setter(s, c.good), 0);
        EXPECT_EQ(c.setter(nullptr, c.good), -10006);
    }
    LoudnessStage two(2);
    ASSERT_EQ(two.status(), 0);
    EXPECT_EQ(EnhancerLoudnessSetChannelMask(two.get(), 63), -10006);
    EXPECT_EQ(EnhancerLoudnessSetChannelMask(two.get(), 6), 0);

    std::vector<float> a(256), b(256);
    const float* in[2] = {a.data(), nullptr};
    float* out[2] = {b.data(), b.data()};
    std::vector<std::uint64_t> scratch(EnhancerLoudnessGetScratchSize(nullptr) / 8 + 1);
    EXPECT_EQ(EnhancerLoudnessProcess(two.get(), in, out, 256, scratch.data()), -10006);
    in[1] = a.data();
    EXPECT_EQ(EnhancerLoudnessProcess(two.get(), in, out, 257, scratch.data()), -10006);
    EXPECT_EQ(EnhancerLoudnessProcess(two.get(), in, out, 0, scratch.data()), -10006);
    EXPECT_EQ(EnhancerLoudnessProcess(two.get(), in, out, 256, nullptr), -10006);
    EXPECT_EQ(EnhancerLoudnessProcess(two.get(), in, out, 256, scratch.data()), 0);

    const std::int32_t none = 0, thirteen = 13;
    EXPECT_EQ(EnhancerLoudnessGetPersistentSize(&none), 0u);
    EXPECT_EQ(EnhancerLoudnessGetPersistentSize(&thirteen), 0u);
    EXPECT_EQ(EnhancerLoudnessGetScratchSize(nullptr), 25608u);
}

// Creation takes its records from an allocator in a fixed order of tags and
// frees them in reverse; with caller memory it needs the persistent size.
TEST(EnhancerLoudness, CreationOrderAndMemory) {
    struct Recorder {
        std::vector<std::uint32_t> tags;
        std::vector<void*> live, freed;
        static void* Alloc(std::uint32_t size, std::uint32_t alignment, std::uint32_t tag, void* context) {
            auto* r = static_cast<Recorder*>(context);
            r->tags.push_back(tag);
            void* p = ::operator new(size, std::align_val_t{alignment & 0xFFu});
            r->live.push_back(p);
            return p;
        }
        static void Free(void* p, void* context) {
            auto* r = static_cast<Recorder*>(context);
            r->freed.push_back(p);
            ::operator delete(p, std::align_val_t{8});
        }
    } recorder;
    const RuntimeAllocator allocator{&Recorder::Alloc, &Recorder::Free, &recorder};
    const std::int32_t two = 2;
    EnhancerLoudnessStage* stage = nullptr;
    ASSERT_EQ(EnhancerLoudnessCreate(&stage, nullptr, &allocator, &two, 0), 0);
    const std::vector<std::uint32_t> expected = {0x40000000, 0x40000001, 0x40000002, 0x40000003, 0x40000004,
                                                 0x40000004, 0x40000004, 0x40000001, 0x40000002, 0x40000003,
                                                 0x40000004, 0x40000004, 0x40000004, 0x40000004};
    EXPECT_EQ(recorder.tags, expected);
    ASSERT_EQ(EnhancerLoudnessRelease(stage, &allocator), 0);
    std::vector<void*> reversed(recorder.live.rbegin(), recorder.live.rend());
    EXPECT_EQ(recorder.freed, reversed);

    const std::uint32_t size = EnhancerLoudnessGetPersistentSize(&two);
    std::vector<std::uint64_t> memory(size / 8 + 1);
    EXPECT_EQ(EnhancerLoudnessCreate(&stage, memory.data(), nullptr, &two, size - 1), -10006);
    EXPECT_EQ(EnhancerLoudnessCreate(&stage, reinterpret_cast<std::uint8_t*>(memory.data()) + 4, nullptr, &two, size),
              -10003);
    EXPECT_EQ(EnhancerLoudnessCreate(&stage, nullptr, nullptr, &two, size), -10006);
    const std::int32_t thirteen = 13;
    EXPECT_EQ(EnhancerLoudnessCreate(&stage, memory.data(), nullptr, &thirteen, size), -10006);
    EXPECT_EQ(EnhancerLoudnessCreate(&stage, memory.data(), nullptr, &two, size), 0);
}

// A non-finite sample is taken as silence: later blocks are finite.
TEST(EnhancerLoudness, NonFiniteInputDoesNotPoisonLaterBlocks) {
    LoudnessStage stage;
    ASSERT_EQ(EnhancerLoudnessSetChannelMask(stage.get(), 6), 0);
    Channels x = SteadyNoise(2, 256 * 40, 0.2f);
    x[0][300] = std::numeric_limits<float>::quiet_NaN();
    x[1][900] = std::numeric_limits<float>::infinity();
    std::vector<EnhancerLoudnessMeter> meters;
    const Channels y = stage.Process(x, 256, &meters);
    for (const auto& ch : y) {
        for (float v : ch) ASSERT_TRUE(std::isfinite(v));
    }
    for (const auto& m : meters) {
        ASSERT_TRUE(std::isfinite(m.blockLoudness) && std::isfinite(m.estimate) && std::isfinite(m.gain));
    }
}

// A burst far above full scale (a spike, an integer sample passed as float,
// a block of 1e15) moves the trackers no further than the same samples at
// full scale: in 256-frame windows the output is back within 1 dB of a fresh
// stage's no later than after its full-scale twin.
TEST(EnhancerLoudness, BurstAboveFullScaleSettlesNoLaterThanTheSameSamplesAtFullScale) {
    struct Burst {
        float sample;
        std::size_t channel, count;  // channel 2: both
    } bursts[] = {{1e6f, 0, 1}, {-32768.0f, 1, 1}, {1e15f, 2, 10}, {-1e15f, 2, 64}};
    constexpr std::size_t window = 256, at = 48000 + 100, frames = 48000 * 4;
    const Channels x = SteadyNoise(2, frames, 0.1f);
    const auto run = [&](const Burst& b, float value) {
        Channels in = x;
        for (std::size_t c = 0; c < 2; ++c) {
            if (b.channel != c && b.channel != 2) continue;
            for (std::size_t i = at; i < at + b.count; ++i) in[c][i] = value;
        }
        LoudnessStage stage;
        EXPECT_EQ(EnhancerLoudnessSetChannelMask(stage.get(), 6), 0);
        return stage.Process(in);
    };
    const auto back = [&](const Channels& y, const Channels& fresh) {
        std::size_t from = 0;  // the first window from which every one lies within 1 dB
        for (std::size_t w = at / window; (w + 1) * window <= frames; ++w) {
            for (std::size_t c = 0; c < 2; ++c) {
                double a = 1e-30, b = 1e-30;
                for (std::size_t i = w * window; i < (w + 1) * window; ++i) {
                    a += double(y[c][i]) * y[c][i];
                    b += double(fresh[c][i]) * fresh[c][i];
                }
                if (!(std::fabs(10.0 * std::log10(a / b)) <= 1.0)) from = w + 1;
            }
        }
        return from;
    };
    const Channels fresh = run({0.0f, 0, 0}, 0.0f);
    for (const Burst& b : bursts) {
        SCOPED_TRACE(::testing::Message() << b.count << " x " << b.sample << " in channel " << b.channel);
        const Channels y = run(b, b.sample);
        for (const auto& ch : y) {
            for (float v : ch) ASSERT_TRUE(std::isfinite(v));
        }
        const std::size_t full = back(run(b, std::copysign(1.0f, b.sample)), fresh);
        ASSERT_LT(full * window, frames - 48000) << "the full-scale twin is not back within 3 s";
        EXPECT_LE(back(y, fresh), full) << "after the same samples at full scale from window " << full;
    }
}

}  // namespace

namespace {

// The 64 samples within +-1 that give the loudest block on its own (from
// rest) through the 48 kHz weighting (numpy/scipy: the signs of the
// gradient of the block's energy, eight steps from an alternating start).
std::vector<float> LoudestFullScaleBlock64() {
    const auto result = Kiv::Testing::RunPython(R"(
import numpy as np
from scipy.signal import sosfilt
sos = np.array([[1.5351249, -2.69169617, 1.19839287, 1, -1.69065928, 0.73248076],
                [1, -2, 1, 1, -1.99004745, 0.99007225]])
n = length = 64
x = np.where(np.arange(length) % 2 == 0, 1.0, -1.0)
best, loudest = x.copy(), 0.0
for step in range(8):
    y = sosfilt(sos, x)
    if np.mean(y[-n:] ** 2) > loudest:
        loudest, best = np.mean(y[-n:] ** 2), x.copy()
    g = np.zeros(length)
    g[-n:] = y[-n:]
    x = np.where(sosfilt(sos, g[::-1])[::-1] >= 0, 1.0, -1.0)
print(' '.join(str(int(v)) for v in best[-n:]))
)");
    std::vector<float> block;
    std::istringstream in(result.output);
    for (int v = 0; in >> v;) block.push_back(static_cast<float>(v));
    return block;
}

}  // namespace

// Loud input within the glitch bound (one sample of 31, ten of them, a
// block of 16 or of -32) moves the stage no further and for no longer than
// its loudest full-scale block (four of the loudest 64-sample blocks on
// their own, in a row): in 10 ms windows against a fresh stage, the deepest
// window and the time until the output is back within 1 dB. The programme:
// noise and tones at -20 dBFS RMS.
TEST(EnhancerLoudness, LoudInputMovesTheStageNoFurtherNorLongerThanItsLoudestFullScaleBlock) {
    constexpr std::size_t frames = 48000 * 8, at = 256 * 188, window = 480;
    const std::vector<float> loudest = LoudestFullScaleBlock64();
    ASSERT_EQ(loudest.size(), 64u);
    Channels x = SteadyNoise(2, frames, 0.1f);
    for (std::size_t c = 0; c < 2; ++c) {
        double power = 0.0;
        for (std::size_t i = 0; i < frames; ++i) {
            x[c][i] += float(0.1 * std::sin(2.0 * M_PI * 440.0 * double(i) / 48000.0) +
                             0.05 * std::sin(2.0 * M_PI * 2500.0 * double(i) / 48000.0 + double(c)));
            power += double(x[c][i]) * x[c][i];
        }
        const float g = float(0.1 / std::sqrt(power / frames));
        for (float& v : x[c]) v *= g;
    }
    const auto run = [&](const Channels& in) {
        LoudnessStage stage;
        EXPECT_EQ(EnhancerLoudnessSetChannelMask(stage.get(), 6), 0);
        EXPECT_EQ(EnhancerLoudnessSetEnable(stage.get(), 1), 0);
        return stage.Process(in);
    };
    const Channels fresh = run(x);
    struct Duck {
        double depthDb, seconds;  // the deepest window below the fresh stage; until back within 1 dB
    };
    const auto duck = [&](const Channels& y) {
        Duck d{0.0, 0.0};
        for (std::size_t w = at; w + window <= frames; w += window) {
            double a = 1e-30, b = 1e-30;
            for (std::size_t c = 0; c < 2; ++c) {
                for (std::size_t i = w; i < w + window; ++i) {
                    a += double(y[c][i]) * y[c][i];
                    b += double(fresh[c][i]) * fresh[c][i];
                }
            }
            const double db = 10.0 * std::log10(a / b);
            d.depthDb = std::max(d.depthDb, -db);
            if (db < -1.0) d.seconds = double(w + window - at) / 48000.0;
        }
        return d;
    };
    const auto with = [&](std::size_t first, std::size_t count, const std::vector<float>& values) {
        Channels in = x;
        for (auto& channel : in) {
            for (std::size_t i = 0; i < count; ++i) channel[first + i] = values[i % values.size()];
        }
        return duck(run(in));
    };
    const Duck reference = with(at, 256, loudest);
    ASSERT_LT(reference.seconds, double(frames - at) / 48000.0 - 1.0) << "the full-scale block is not back in time";
    const struct {
        std::size_t first, count;
        float value;
    } cases[] = {{at + 100, 1, 31.0f}, {at + 100, 10, 31.0f}, {at, 256, 16.0f}, {at, 256, -32.0f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.count << " x " << c.value);
        const Duck d = with(c.first, c.count, {c.value});
        EXPECT_LE(d.depthDb, reference.depthDb) << "deepest window, dB below the fresh stage";
        EXPECT_LE(d.seconds, reference.seconds) << "seconds until back within 1 dB";
    }
}
