// Level detection, smoothing and the look-ahead compressor band.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "kiv/dsp/CompressorBand.h"

namespace {

TEST(CompressorBand, RateFactorAndDetectorWindow) {
    // The sub-frame length doubles with each doubling of the rate family and stays at the base of
    // 16 below 44100. That keeps a sub-frame at a third of a millisecond for 48000, 96000 and
    // 192000.
    const std::pair<int, int> factors[] = {{44100, 16}, {48000, 16}, {88200, 32}, {96000, 32},
                                           {176400, 64}, {192000, 64}, {22050, 16}, {8000, 16}};
    for (const auto& [rate, L] : factors) EXPECT_EQ(GetRateFactor(rate, 16), L) << rate;
    struct WindowCase {
        int rate, frequency, expected;
    };
    // The values fit half a period of the frequency counted in sub-frames, cut to a whole number
    // and kept within 1 to 300. At 48000 Hz there are 3000 sub-frames a second, so 20 Hz gives
    // 3000 / 40 = 75 and 1000 Hz gives 1.5, cut to 1. At 192000 Hz, 1 Hz would give 1500 and is
    // held at 300.
    const WindowCase windows[] = {{48000, 20, 75}, {44100, 20, 68}, {96000, 20, 75}, {48000, 1000, 1}, {8000, 1, 250},
                                  {192000, 1, 300}};
    for (const auto& c : windows) {
        KivLevelDetector d{};
        EXPECT_EQ(LevelDetectorInit(&d, c.rate, GetRateFactor(c.rate, 16), c.frequency), 0);
        EXPECT_EQ(d.windowLength, c.expected) << c.rate << ' ' << c.frequency;
    }
    // A time of zero means no smoothing: the coefficient is 1 and the state jumps straight to its
    // input.
    EXPECT_FLOAT_EQ(BallisticsCoefficient(3000.0f, 0.0f), 1.0f);
    // At 3000 updates a second, 10 ms is 30 updates, hence the 1/30 in the exponent.
    EXPECT_NEAR(BallisticsCoefficient(3000.0f, 10.0f), 1.0 - std::exp(-1.0 / 30.0), 1e-6);
}

// Feeds one sub-frame of 16 equal samples, so its peak is the level itself. It suits detectors set
// up with a sub-frame length of 16.
float UpdateWith(KivLevelDetector& d, float level) {
    std::vector<float> x(16, level);
    const float* ch[] = {x.data()};
    return LevelDetectorUpdate(&d, ch, 0, 16, 1);
}

TEST(CompressorBand, DetectorShortWindowAfterTransient) {
    KivLevelDetector d{};
    LevelDetectorInit(&d, 48000, 16, 20);  // 75 sub-frames
    // A fresh history is zero, so the first updates look like a transient and arm the short
    // window. It is last armed at update 29 (75 / 29 is above 2.5), then grows by one per update
    // and closes at update 87, well within these 200.
    for (int i = 0; i < 200; ++i) EXPECT_FLOAT_EQ(UpdateWith(d, 0.25f), 0.25f);
    EXPECT_EQ(d.shortWindow, 0);

    KivLevelDetector q{};
    LevelDetectorInit(&q, 48000, 16, 20);
    EXPECT_FLOAT_EQ(UpdateWith(q, 1.0f), 1.0f);  // maximum of the last 4
    // One loud entry among 75 gives a crest of 75, which arms a window of 4. The update uses it
    // and leaves it one longer for the next call.
    EXPECT_EQ(q.shortWindow, 5);
    // A crest above 3 keeps re-arming the 4-window while the burst is in the history.
    for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(UpdateWith(q, 0.0f), 1.0f);
    EXPECT_FLOAT_EQ(UpdateWith(q, 0.0f), 0.0f);  // the burst left the last 4 sub-frames
}

// The window can shrink under the write index; the history must never be
// written past its end. The detector sits alone on the heap so ASan sees it.
TEST(CompressorBand, DetectorSurvivesRandomWindowChanges) {
    auto d = std::make_unique<KivLevelDetector>();
    LevelDetectorInit(d.get(), 48000, 16, 1);  // 300 sub-frames
    std::mt19937 rng(27);
    std::uniform_int_distribution<int> frequency(1, 2000);
    // Up to 400 updates against a window of at most 300: some rounds wrap the history fully,
    // others change the window again with few or no writes between.
    std::uniform_int_distribution<int> updates(0, 400);
    std::uniform_real_distribution<float> level(0.0f, 1.0f);
    for (int record = 0; record < 1000; ++record) {
        // The new window can be shorter than the current index. With the index at 250 and a window
        // cut to 75, the next update has to wrap before it writes.
        LevelDetectorSetWindow(d.get(), 48000, 16, frequency(rng));
        const int n = updates(rng);
        for (int i = 0; i < n; ++i) {
            const float p = UpdateWith(*d, level(rng));
            ASSERT_GE(d->writeIndex, 0);
            ASSERT_LT(d->writeIndex, d->windowLength);
            // The levels fed in stay below 1, so a larger result would mean the detector read
            // something that was never written as a peak.
            ASSERT_LE(p, 1.0f);
        }
    }
}

// The detector as one plain loop per step: one channel after another for the
// sub-frame's peak, lane k of eight summing every eighth entry from k.
float ReferenceDetectorUpdate(KivLevelDetector* d, const float* const* channels, int start, int count, int channelCount) {
    // The running peak is the first argument of std::max, so a NaN sample compares false and is
    // dropped, while an infinity gets through.
    float p = 0.0f;
    for (int c = 0; c < channelCount; ++c)
        for (int i = 0; i < count; ++i) p = std::max(p, std::fabs(channels[c][start + i]));
    const int w = d->windowLength;
    // A window change may have left the index past the new end, so it is wrapped before the write
    // as well as after it.
    if (d->writeIndex >= w) d->writeIndex = 0;
    d->history[d->writeIndex] = p;
    d->writeIndex = d->writeIndex + 1 >= w ? 0 : d->writeIndex + 1;
    float peaks[8], sums[8];
    for (int k = 0; k < 8; ++k) {
        peaks[k] = p;
        sums[k] = 0.0f;
    }
    // Scans the entire window, the entry just written included. Slots not yet filled are zero and
    // pull the mean down.
    for (int i = 0; i < w; ++i) {
        peaks[i % 8] = std::max(peaks[i % 8], d->history[i]);
        sums[i % 8] += d->history[i];
    }
    float peak = p;
    for (float v : peaks) peak = std::max(peak, v);
    // Float addition depends on order, so both the eight lanes and this pairing are part of the
    // result; a plain running sum could differ in the last bits.
    const float sum = ((sums[0] + sums[1]) + (sums[2] + sums[3])) + ((sums[4] + sums[5]) + (sums[6] + sums[7]));
    const float W = static_cast<float>(w);
    // Compares peak over mean with a limit, multiplied out to avoid a division. In silence both
    // sides are 0 and nothing is armed; with an infinity in the window both are infinite and again
    // nothing is armed. The highest limit comes first so the sharpest transient gets the shortest
    // window.
    if (W * peak > 3.0f * sum) d->shortWindow = 4;
    else if (W * peak > 2.75f * sum) d->shortWindow = 8;
    else if (W * peak > 2.5f * sum) d->shortWindow = 16;
    if (d->shortWindow < 1) return peak;
    // The short window may date from before the full window shrank, so it is capped at the current
    // length.
    const int n = std::min(d->shortWindow, w);
    float recent = 0.0f;
    int index = d->writeIndex;
    // Walks back from the newest entry, which lies just before the write index, wrapping from 0 to
    // w - 1.
    for (int i = 0; i < n; ++i) {
        index = index == 0 ? w - 1 : index - 1;
        recent = std::max(recent, d->history[index]);
    }
    // Unless a new transient re-arms it, the short window grows by one per update. With w = 75 it
    // goes 4, 5 and so on up to 74, then 0, which means the full window is back in use.
    d->shortWindow = n + 1 < w ? n + 1 : 0;
    return recent;
}

// Bursts over a quiet bed, per channel its own, with the odd -0, infinity and
// NaN, so that every short window is armed and the peaks tie and overflow.
std::vector<float> DetectorSignal(std::mt19937& rng, int frames) {
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::uniform_int_distribution<int> pick(0, 999);
    std::vector<float> x(frames);
    float level = 0.01f;
    for (float& v : x) {
        // The level changes about once in 125 samples, half the time to a near-silent 0.001 and
        // otherwise to a burst of up to 2.
        if (pick(rng) < 8) level = pick(rng) < 500 ? 0.001f : 2.0f * std::fabs(u(rng));
        v = level * u(rng);
        // Three of a thousand draws give a special value, so each kind turns up about once in a
        // thousand samples.
        const int r = pick(rng);
        if (r == 0) v = -0.0f;
        else if (r == 1) v = std::numeric_limits<float>::infinity();
        else if (r == 2) v = std::numeric_limits<float>::quiet_NaN();
    }
    return x;
}

TEST(CompressorBand, DetectorGivesTheBitsOfThePlainLoops) {
    std::mt19937 rng(81);
    std::uniform_int_distribution<int> frequency(1, 400);
    for (const int channels : {1, 2, 3}) {
        for (const int L : {1, 5, 16, 32, 64}) {
            KivLevelDetector d{}, expected{};
            LevelDetectorInit(&d, 48000, L, 20);
            LevelDetectorInit(&expected, 48000, L, 20);
            std::vector<std::vector<float>> x;
            for (int c = 0; c < channels; ++c) x.push_back(DetectorSignal(rng, 400 * L));
            std::vector<const float*> ch;
            for (const auto& v : x) ch.push_back(v.data());
            for (int s = 0; s < 400; ++s) {
                // Both detectors get the same new window every 50 sub-frames, in the middle of
                // their history, so stale entries and an index beyond the end are compared too.
                if (s % 50 == 49) {
                    const int f = frequency(rng);
                    LevelDetectorSetWindow(&d, 48000, L, f);
                    LevelDetectorSetWindow(&expected, 48000, L, f);
                }
                const float want = ReferenceDetectorUpdate(&expected, ch.data(), s * L, L, channels);
                const float got = LevelDetectorUpdate(&d, ch.data(), s * L, L, channels);
                ASSERT_EQ(std::memcmp(&got, &want, sizeof(float)), 0) << channels << " channels, L " << L << ", sub-frame " << s;
                // Comparing the whole struct finds a wrong history entry or index at the sub-frame
                // where it arises, even if the returned peak still agrees.
                ASSERT_EQ(std::memcmp(&d, &expected, sizeof(d)), 0) << channels << " channels, L " << L << ", sub-frame " << s;
            }
        }
    }
}

TEST(CompressorBand, SmootherHysteresisPicksCoefficient) {
    KivGainSmoother s{};
    ASSERT_EQ(DesignGainSmoother(&s, 3000.0f, 1.5f, 5.0f, 250.0f), 0);
    EXPECT_NEAR(s.hysteresis, std::pow(10.0, -1.5 / 20.0), 1e-6);
    // With a state of 1 and 1.5 dB of hysteresis, attack begins below about 0.841. A drop of 1 dB
    // (0.891) stays above that and uses the release coefficient; a drop of 2 dB (0.794) falls
    // below and uses attack.
    const float one = std::pow(10.0f, -1.0f / 20.0f);
    const float two = std::pow(10.0f, -2.0f / 20.0f);
    float state = 1.0f;
    GainSmootherStep(&s, &one, &state, 1);
    EXPECT_FLOAT_EQ(state, (1.0f - s.releaseCoefficient) + s.releaseCoefficient * one);
    state = 1.0f;
    GainSmootherStep(&s, &two, &state, 1);
    EXPECT_FLOAT_EQ(state, (1.0f - s.attackCoefficient) + s.attackCoefficient * two);
}

struct BandFixture {
    KivCompressorBand band{};
    std::vector<float> lines;
    int channels;
    // 512 floats per channel hold eight sub-frames at the longest length of 64. Shorter sub-frames
    // use less of it.
    BandFixture(int rate, int channelCount) : lines(std::size_t(channelCount) * 512, 0.0f), channels(channelCount) {
        // Set before the reset, which clears the delay lines through this pointer. The band points
        // into this fixture's own vector, so a copied fixture would share the original's lines.
        band.delayLines = lines.data();
        EXPECT_EQ(CompressorBandInit(&band, rate), 0);
        EXPECT_EQ(CompressorBandReset(&band, channelCount), 0);
    }
};

KivCompressorBandCoefficients Coefficients(float threshold, float ratio, float attackMs, float releaseMs) {
    KivCompressorBandCoefficients k{};
    k.enabled = 1;
    k.threshold = threshold;
    // The share of the excess over the threshold that is taken away: ratio 4 gives 0.75, ratio 1
    // gives 0 and so no compression.
    k.slope = 1.0f - 1.0f / ratio;
    DesignGainSmoother(&k.fastSmoother, 3000.0f, 0.0f, attackMs, releaseMs);
    // Zero times stand for no smoothing, so the slow smoother follows the fast one and the fast
    // one alone shapes the gain.
    DesignGainSmoother(&k.slowSmoother, 3000.0f, 0.0f, 0.0f, 0.0f);
    // A headroom of 100 dB and a floor of -100 dB are out of reach for ordinary signals. Tests of
    // those limits set their own values.
    k.headroom = 100.0f;
    k.maxAttenuation = -100.0f;
    return k;
}

TEST(CompressorBand, RatioOneIsPureDelayAtEveryRate) {
    for (int rate : {48000, 96000, 192000}) {
        BandFixture f(rate, 2);
        const int L = GetRateFactor(rate, 16);
        const auto k = Coefficients(-40.0f, 1.0f, 5.0f, 100.0f);
        std::mt19937 rng(1);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        // Scaled with the sub-frame length so that a block is 16 sub-frames at each rate: 256, 512
        // and 1024 frames.
        const int frames = 256 * L / 16, blocks = 6;
        std::vector<std::vector<float>> input(2, std::vector<float>(std::size_t(frames) * blocks));
        for (auto& ch : input)
            for (auto& x : ch) x = u(rng);
        std::vector<std::vector<float>> output = input;
        for (int b = 0; b < blocks; ++b) {
            float* io[] = {output[0].data() + b * frames, output[1].data() + b * frames};
            ASSERT_EQ(CompressorBandProcess(&f.band, &k, io, io, frames, 2, nullptr), 0);
        }
        // The look-ahead is eight sub-frames, so 128, 256 or 512 samples for the three rates, and
        // the output is silent until then.
        const int delay = 8 * L;
        for (int c = 0; c < 2; ++c)
            for (int t = 0; t < frames * blocks; ++t)
                ASSERT_NEAR(output[c][t], t < delay ? 0.0f : input[c][t - delay], 1e-6) << rate << ' ' << t;
    }
}

TEST(CompressorBand, SineSettlesOnStaticCurve) {
    BandFixture f(48000, 1);
    const auto k = Coefficients(-20.0f, 4.0f, 5.0f, 100.0f);
    // About one second of signal, or ten release time constants, so the gain has settled long
    // before the end.
    const int total = 256 * 188;
    std::vector<float> x(total);
    for (int t = 0; t < total; ++t) x[t] = 0.5f * std::sin(2.0 * M_PI * 1000.0 * t / 48000.0);
    std::vector<float> y = x;
    for (int s = 0; s < total; s += 256) {
        float* io[] = {y.data() + s};
        ASSERT_EQ(CompressorBandProcess(&f.band, &k, io, io, 256, 1, nullptr), 0);
    }
    float peak = 0.0f;
    // Only the last 4800 samples, a tenth of a second, are measured, which leaves out the onset
    // and the settling.
    for (int t = total - 4800; t < total; ++t) peak = std::max(peak, std::fabs(y[t]));
    const double level = 20.0 * std::log10(0.5);
    // The sine peaks at -6.02 dB, 13.98 dB above the threshold. Three quarters of that is removed,
    // so the output should peak near -16.5 dB.
    const double expected = level + (-20.0 - level) * 0.75;
    EXPECT_NEAR(20.0 * std::log10(peak), expected, 0.5);
}

// Time constants measured on a tone burst: sub-frames until the gain has
// covered 1 - 1/e of its move, against the record's attack and release.
TEST(CompressorBand, BurstAttackAndReleaseMatchTimeConstants) {
    const float attackMs = 10.0f, releaseMs = 100.0f;
    BandFixture f(48000, 1);
    const auto k = Coefficients(-40.0f, 4.0f, attackMs, releaseMs);
    std::vector<float> gains;
    std::vector<float> x(16);
    // One sub-frame per call, so the band's last gain can be logged at each sub-frame. The tone's
    // phase runs on the global sample index and has no jumps between calls.
    for (int s = 0; s < 3000; ++s) {
        const bool on = s >= 100 && s < 1100;
        for (int j = 0; j < 16; ++j) x[j] = on ? float(std::sin(2.0 * M_PI * 1000.0 * (s * 16 + j) / 48000.0)) : 0.0f;
        float* io[] = {x.data()};
        ASSERT_EQ(CompressorBandProcess(&f.band, &k, io, io, 16, 1, nullptr), 0);
        gains.push_back(f.band.lastGain);
    }
    // The last sub-frame of the tone, 1000 sub-frames in or about 33 attack constants, serves as
    // the settled gain.
    const float low = gains[1099];
    // Finds the first sub-frame at which the gain has covered about 63 % of the way from start to
    // end, falling or rising. It returns the distance from the starting index, or -1 if the mark
    // is never reached.
    const auto crossing = [&](int from, float start, float end) {
        const float mark = start + (end - start) * float(1.0 - std::exp(-1.0));
        for (int s = from; s < int(gains.size()); ++s)
            if ((end < start) ? gains[s] <= mark : gains[s] >= mark) return s - from;
        return -1;
    };
    // The tone starts at sub-frame 100; the release starts once the burst leaves the 75-sub-frame window.
    int releaseStart = 1100;
    while (gains[releaseStart] <= low) ++releaseStart;
    const double subFrameMs = 16.0 / 48.0;
    // An index of 0 already means one update has been made, hence the + 1. The 10 ms attack is
    // about 30 sub-frames, the 100 ms release about 300.
    EXPECT_NEAR((crossing(100, 1.0f, low) + 1) * subFrameMs, attackMs, 0.1 * attackMs);
    EXPECT_NEAR((crossing(releaseStart - 1, low, 1.0f) + 1) * subFrameMs, releaseMs, 0.1 * releaseMs);
}

TEST(CompressorBand, SilentBandSettlesAtGainLimitedByFloor) {
    BandFixture f(48000, 1);
    auto k = Coefficients(-20.0f, 4.0f, 5.0f, 50.0f);
    // Silence lies below the threshold, so the law asks for pre-gain plus post-gain, -40 dB. The
    // floor of -25 dB is higher and wins, which gives a gain of about 0.056.
    k.preGain = -10.0f;
    k.postGain = -30.0f;
    k.maxAttenuation = -25.0f;
    std::vector<float> zero(256, 0.0f);
    // The buffer is reused in place: silence times any gain is still silence, so each block sees
    // the same input.
    for (int b = 0; b < 200; ++b) {
        float* io[] = {zero.data()};
        CompressorBandProcess(&f.band, &k, io, io, 256, 1, nullptr);
    }
    EXPECT_NEAR(f.band.lastGain, std::pow(10.0f, -25.0f / 20.0f), 1e-5);
}

TEST(CompressorBand, CentreProtectionWithIdenticalChannels) {
    BandFixture f(48000, 2);
    auto k = Coefficients(-20.0f, 4.0f, 5.0f, 100.0f);
    k.centerProtectionEnable = 1;
    k.centerProtectionLevel = 6.0f;
    std::vector<float> l(2048), r;
    for (int t = 0; t < 2048; ++t) l[t] = 0.7f * std::sin(0.1f * t);
    // Equal channels have a side signal of zero, so left and right both come out as the mid times
    // its gain and must match exactly.
    r = l;
    for (int s = 0; s < 2048; s += 256) {
        float* io[] = {l.data() + s, r.data() + s};
        ASSERT_EQ(CompressorBandProcess(&f.band, &k, io, io, 256, 2, nullptr), 0);
    }
    EXPECT_EQ(l, r);
    // Shows that the band did compress; a gain left at 1 would also keep the channels equal.
    EXPECT_LT(f.band.lastGain, 0.9f);
    for (int channels : {1, 6}) {
        std::vector<float> buf(256 * 6);
        float* io[6];
        // All six pointers are valid, so the channel count is the only reason for the refusal.
        for (int c = 0; c < 6; ++c) io[c] = buf.data() + 256 * c;
        EXPECT_EQ(CompressorBandProcessCentreProtected(&f.band, &k, io, io, 256, channels, nullptr), -10006);
    }
}

// Sub-frame by sub-frame, each output sample is the input of eight
// sub-frames before times the gain ramp from the previous gain, by
// (gain - previous) / L a sample summed in order; a block of four sub-frames
// gives the same bits as four one-sub-frame calls. Linked channels and the
// mid/side pair, each channel its own signal.
TEST(CompressorBand, OutputIsTheDelayedInputTimesTheGainRamp) {
    struct Case {
        int rate, channels;
        bool centre;
    };
    const Case cases[] = {{48000, 1, false}, {48000, 2, false}, {96000, 3, false}, {192000, 2, false},
                          {48000, 2, true}, {192000, 2, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.channels << " channels" << (c.centre ? ", centre" : ""));
        // Two bands with the same setup: one is fed a sub-frame at a time, the other four at once,
        // and their outputs must agree.
        BandFixture single(c.rate, c.channels), blocks(c.rate, c.channels);
        auto k = Coefficients(-30.0f, 4.0f, 1.0f, 20.0f);
        k.centerProtectionEnable = c.centre ? 1 : 0;
        k.centerProtectionLevel = 3.0f;
        const int L = single.band.subFrameLength, subFrames = 160;
        std::mt19937 rng(c.rate + c.channels);
        std::vector<std::vector<float>> in;
        for (int ch = 0; ch < c.channels; ++ch) in.push_back(DetectorSignal(rng, subFrames * L));
        // Replaces the infinities and NaNs of the detector signal with 0.5, so the products
        // checked below are ordinary numbers with well-defined bits.
        for (auto& x : in)
            for (float& v : x)
                if (!std::isfinite(v)) v = 0.5f;
        auto one = in, four = in;
        float lowest = 1.0f;  // the ramps must move
        for (int s = 0; s < subFrames; ++s) {
            // The gains are read before the call because the call overwrites them, and the ramp
            // starts from the previous ones. With centre protection lastGain belongs to the mid
            // and sideLastGain to the side.
            const float from = c.centre ? single.band.sideLastGain : single.band.lastGain;
            const float fromMid = single.band.lastGain;
            std::vector<float*> io;
            for (auto& x : one) io.push_back(x.data() + s * L);
            ASSERT_EQ(CompressorBandProcess(&single.band, &k, io.data(), io.data(), L, c.channels, nullptr), 0);
            lowest = std::min(lowest, single.band.lastGain);
            // Once sub-frames s - 3 to s have gone through singly, the same four go through the
            // other band as one block.
            if (s % 4 == 3) {
                std::vector<float*> io4;
                for (auto& x : four) io4.push_back(x.data() + (s - 3) * L);
                ASSERT_EQ(CompressorBandProcess(&blocks.band, &k, io4.data(), io4.data(), 4 * L, c.channels, nullptr), 0);
            }
            // The first sample has the old gain and the last stops one step short of the new one.
            // From 1 to 0.5 over 16 samples the step is -0.03125 and the last value 0.53125. The
            // step is added up rather than multiplied by the index, since the rounding can differ.
            const auto ramp = [L](float a, float b, std::vector<float>& g) {
                float v = a;
                const float step = (b - a) * (1.0f / static_cast<float>(L));
                for (float& x : g) {
                    x = v;
                    v += step;
                }
            };
            std::vector<float> g(L), gs(L);
            ramp(fromMid, single.band.lastGain, g);
            ramp(from, single.band.sideLastGain, gs);
            for (int j = 0; j < L; ++j) {
                // Index of the input sample eight sub-frames back. Sub-frame 8 is the first to
                // reach real input, at t = j; before that the delay line gives zeros.
                const int t = (s - 8) * L + j;
                const auto at = [&](int ch) { return t < 0 ? 0.0f : in[ch][t]; };
                std::vector<float> want(c.channels);
                if (c.centre) {
                    // Mid is half the sum and side half the difference, each with its own ramp.
                    // Their sum gives back channel 0 and their difference channel 1: inputs 0.4
                    // and 0.2 make mid 0.3 and side 0.1.
                    const float m = g[j] * ((at(1) + at(0)) * 0.5f), sd = gs[j] * ((at(0) - at(1)) * 0.5f);
                    want = {m + sd, m - sd};
                } else {
                    for (int ch = 0; ch < c.channels; ++ch) want[ch] = g[j] * at(ch);
                }
                for (int ch = 0; ch < c.channels; ++ch)
                    ASSERT_EQ(std::memcmp(&one[ch][s * L + j], &want[ch], sizeof(float)), 0)
                        << "channel " << ch << ", sub-frame " << s << ", sample " << j;
            }
        }
        for (int ch = 0; ch < c.channels; ++ch) ASSERT_EQ(one[ch], four[ch]) << "channel " << ch;
        // Without a real drop in gain the ramps would be flat and the comparisons above would show
        // little.
        EXPECT_LT(lowest, 0.5f);
    }
}

// The linked band's gain sub-frame by sub-frame against the plain law, log10
// and pow worked out afresh every time: levels swept across the threshold
// and the headroom (just below, at and above each, held and repeated),
// pre- and post-gain moving both, a floor that clips, and a record change
// between blocks, at every sub-frame length; the bits of every gain must agree.
TEST(CompressorBand, GainFollowsThePlainLawAtEveryLevel) {
    struct Case {
        float threshold, ratio, preGain, postGain, headroom, maxAttenuation;
    };
    const Case cases[] = {{-3.0f, 3.0f, 0.0f, 0.0f, 0.0f, -12.0f},   {-30.0f, 4.0f, 6.0f, -2.0f, 100.0f, -100.0f},
                          {-20.0f, 2.0f, -6.0f, 3.0f, -8.0f, -100.0f}, {0.0f, 16.0f, 12.0f, 0.0f, -3.0f, -6.0f},
                          {-60.0f, 1.0f, 0.0f, 10.0f, 5.0f, -100.0f},  {12.0f, 8.0f, 24.0f, -24.0f, -100.0f, -40.0f}};
    // The sub-frame lengths of every rate, and one no rate gives.
    struct Length {
        int rate, L;
    };
    const Length lengths[] = {{48000, 16}, {96000, 32}, {192000, 64}, {48000, 8}};
    for (const Length& length : lengths) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "threshold " << c.threshold << ", pre " << c.preGain << ", headroom "
                                            << c.headroom << ", L " << length.L);
            BandFixture f(length.rate, 2);
            // For the length of 8 the band is patched by hand. The ramp step and the detector
            // window both depend on the sub-frame length, so the three change together.
            if (f.band.subFrameLength != length.L) {
                f.band.subFrameLength = length.L;
                f.band.rampStep = 1.0f / static_cast<float>(length.L);
                LevelDetectorSetWindow(&f.band.detector, length.rate, length.L, 20);
            }
            auto k = Coefficients(c.threshold, c.ratio, 1.0f, 20.0f);
            k.preGain = c.preGain;
            k.postGain = c.postGain;
            k.headroom = c.headroom;
            k.maxAttenuation = c.maxAttenuation;
            // Copied after any patching, so this detector starts from the same window and history
            // as the band's own and then sees the same input.
            KivLevelDetector detector = f.band.detector;
            // A reset band starts at a gain of 1, so the reference smoothers do too.
            float fast = 1.0f, slow = 1.0f;
            // Peaks in dB from silence to +20 around every edge the law has, each
            // held for a while, with exact repeats of the edges themselves.
            std::vector<float> levels = {-1000.0f};
            // The first edge is the input level that reaches the threshold after pre-gain: -30 - 6
            // = -36 dB in the second case. The second is where pre-gain and post-gain alone would
            // reach the headroom: in the third case -8 + 3 + 6 = 1 dB.
            for (float edge : {c.threshold - c.preGain, c.headroom - (c.preGain + c.postGain) - c.preGain, -50.0f})
                for (float d : {-0.2f, -0.06f, -0.05f, -0.04f, -0.001f, 0.0f, 0.001f, 0.05f, 0.3f}) levels.push_back(edge + d);
            for (float l = -80.0f; l <= 20.0f; l += 2.5f) levels.push_back(l);
            std::mt19937 rng(static_cast<unsigned>(c.threshold * 7 + c.preGain));
            std::uniform_real_distribution<float> u(-1.0f, 1.0f);
            const int L = f.band.subFrameLength, block = 4 * L;
            std::vector<float> x0(block), x1(block);
            // State runs on through all three rounds, so the same levels return with a different
            // history and changed settings.
            for (int round = 0; round < 3; ++round) {
                for (std::size_t i = 0; i < levels.size(); ++i) {
                    // Channel 0 holds the peak exactly once a block; channel 1 stays below.
                    const float peak = levels[i] <= -999.0f ? 0.0f : std::pow(10.0f, levels[i] / 20.0f);
                    for (int t = 0; t < block; ++t) {
                        // Sample 3 of each sub-frame carries the peak, so all four sub-frames of
                        // the block have the same one. The index is odd for these even lengths,
                        // which makes the sample negative and tests that the absolute value is
                        // taken. The other samples stay at or below half the peak.
                        x0[t] = t % L == 3 ? (t % 2 ? -peak : peak) : 0.5f * peak * u(rng);
                        x1[t] = 0.25f * peak * u(rng);
                    }
                    const float* in[] = {x0.data(), x1.data()};
                    std::vector<float> y0(block), y1(block);
                    float* out[] = {y0.data(), y1.data()};
                    ASSERT_EQ(CompressorBandProcess(&f.band, &k, in, out, block, 2, nullptr), 0);
                    float want = 0.0f;
                    for (int s = 0; s < block; s += L) {
                        const float p = LevelDetectorUpdate(&detector, in, s, L, 2);
                        // The logarithm of zero is avoided by a level of -1000 dB, which no
                        // threshold here comes near.
                        const float level = p > 0.0f ? 20.0f * std::log10(p) : -1000.0f;
                        const float xl = level + k.preGain;
                        // Excess over the threshold times the slope, plus both gains, in dB. For
                        // the second case at -6 dB, the level after pre-gain is 0, so the gain is
                        // -30 * 0.75 + 4 = -18.5.
                        float g = std::min(k.threshold - xl, 0.0f) * k.slope + (k.preGain + k.postGain);
                        // Whatever lies above the headroom is taken off in full. In the fourth
                        // case at 0 dB input the gain is 0.75 and the level 12, which is 15.75
                        // over the headroom of -3, so the gain becomes -15. The floor comes last
                        // and raises it to -6, so it overrides the headroom.
                        g = g - std::max(g + xl - k.headroom, 0.0f);
                        g = std::max(g, k.maxAttenuation);
                        const float target = std::pow(10.0f, g * 0.05f);
                        // Attack applies when the input is below the state by more than the
                        // hysteresis, release otherwise.
                        const auto step = [](const KivGainSmoother& sm, float in, float state) {
                            const float a = state * sm.hysteresis > in ? sm.attackCoefficient : sm.releaseCoefficient;
                            return (1.0f - a) * state + a * in;
                        };
                        fast = step(k.fastSmoother, target, fast);
                        // The slow smoother is fed by the fast one's new output, not by the
                        // target, so the order of these two steps matters.
                        slow = step(k.slowSmoother, fast, slow);
                        want = std::min(fast, slow);
                    }
                    // The band reports its gain after the last of the four sub-frames, so that is
                    // the one compared. Smoother state carries on, so an earlier slip tends to
                    // show up here too.
                    ASSERT_EQ(std::memcmp(&f.band.lastGain, &want, sizeof(float)), 0)
                        << "round " << round << ", level " << levels[i] << " dB: " << f.band.lastGain << " against " << want;
                }
                // A record change between blocks; the band keeps its state.
                k.preGain += 1.5f;
                // Together with the pre-gain change this shifts both edges, so a value kept from
                // the old settings would give wrong gains in the next round.
                k.headroom -= 1.0f;
            }
        }
    }
}

TEST(CompressorBand, ErrorsAndResetKeepsRingAndWindows) {
    BandFixture f(48000, 1);
    const auto k = Coefficients(-20.0f, 4.0f, 5.0f, 100.0f);
    std::vector<float> x(64, 0.5f);
    float* io[] = {x.data()};
    // Zero, a negative count and one and a half sub-frames: a block has to be a positive multiple
    // of the sub-frame length.
    for (int frames : {0, -16, 24}) {
        EXPECT_EQ(CompressorBandProcess(&f.band, &k, io, io, frames, 1, nullptr), -10006) << frames;
        EXPECT_EQ(CompressorBandDelay(&f.band, io, io, frames, 1), -10006) << frames;
    }
    // Refused calls must leave the ring where it was, or the delay would slip against the stream.
    EXPECT_EQ(f.band.ringPosition, 0);
    EXPECT_EQ(CompressorBandInit(nullptr, 48000), -10006);
    EXPECT_EQ(CompressorBandReset(nullptr, 1), -10006);
    EXPECT_EQ(CompressorBandDelay(nullptr, io, io, 16, 1), -10006);

    // Three sub-frames of 16 move the ring on by three slots.
    ASSERT_EQ(CompressorBandProcess(&f.band, &k, io, io, 48, 1, nullptr), 0);
    // At 100 Hz the window is 3000 / 200 = 15 sub-frames, a value distinct from the 75 of 20 Hz.
    LevelDetectorSetWindow(&f.band.detector, 48000, 16, 100);
    EXPECT_EQ(f.band.ringPosition, 3);
    ASSERT_EQ(CompressorBandReset(&f.band, 1), 0);
    // Reset clears the delay lines and puts the gain back to 1, but the ring position and the
    // detector window stay. The position does not matter for the sound, since all slots are zero.
    EXPECT_EQ(f.band.ringPosition, 3);
    EXPECT_EQ(f.band.detector.windowLength, 15);
    EXPECT_EQ(f.band.lastGain, 1.0f);
    for (float v : f.lines) EXPECT_EQ(v, 0.0f);
}

TEST(CompressorBand, DelayPassesBlockThroughLookAhead) {
    BandFixture f(48000, 1);
    std::vector<float> x(256);
    // A ramp that starts at 1, so each sample is distinct and none can be mistaken for the zeros
    // of an empty delay line.
    for (int t = 0; t < 256; ++t) x[t] = float(t + 1);
    std::vector<float> y(256);
    const float* in[] = {x.data()};
    float* out[] = {y.data()};
    ASSERT_EQ(CompressorBandDelay(&f.band, in, out, 256, 1), 0);
    // Eight sub-frames of 16 make 128 samples of delay: y[128] is the first input sample, 1, and
    // the second half of the input stays in the lines.
    for (int t = 0; t < 256; ++t) EXPECT_EQ(y[t], t < 128 ? 0.0f : float(t + 1 - 128));
    // The plain delay applies no gain and leaves the smoothing state at its reset value.
    EXPECT_EQ(f.band.lastGain, 1.0f);
}

}  // namespace
