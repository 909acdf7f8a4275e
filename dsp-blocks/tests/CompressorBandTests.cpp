// Level detection, smoothing and the look-ahead compressor band.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "kiv/dsp/CompressorBand.h"

namespace {

TEST(CompressorBand, RateFactorAndDetectorWindow) {
    const std::pair<int, int> factors[] = {{44100, 16}, {48000, 16}, {88200, 32}, {96000, 32},
                                           {176400, 64}, {192000, 64}, {22050, 16}, {8000, 16}};
    for (const auto& [rate, L] : factors) EXPECT_EQ(GetRateFactor(rate, 16), L) << rate;
    struct WindowCase {
        int rate, frequency, expected;
    };
    const WindowCase windows[] = {{48000, 20, 75}, {44100, 20, 68}, {96000, 20, 75}, {48000, 1000, 1}, {8000, 1, 250},
                                  {192000, 1, 300}};
    for (const auto& c : windows) {
        KivLevelDetector d{};
        EXPECT_EQ(LevelDetectorInit(&d, c.rate, GetRateFactor(c.rate, 16), c.frequency), 0);
        EXPECT_EQ(d.windowLength, c.expected) << c.rate << ' ' << c.frequency;
    }
    EXPECT_FLOAT_EQ(BallisticsCoefficient(3000.0f, 0.0f), 1.0f);
    EXPECT_NEAR(BallisticsCoefficient(3000.0f, 10.0f), 1.0 - std::exp(-1.0 / 30.0), 1e-6);
}

float UpdateWith(KivLevelDetector& d, float level) {
    std::vector<float> x(16, level);
    const float* ch[] = {x.data()};
    return LevelDetectorUpdate(&d, ch, 0, 16, 1);
}

TEST(CompressorBand, DetectorShortWindowAfterTransient) {
    KivLevelDetector d{};
    LevelDetectorInit(&d, 48000, 16, 20);  // 75 sub-frames
    for (int i = 0; i < 200; ++i) EXPECT_FLOAT_EQ(UpdateWith(d, 0.25f), 0.25f);
    EXPECT_EQ(d.shortWindow, 0);

    KivLevelDetector q{};
    LevelDetectorInit(&q, 48000, 16, 20);
    EXPECT_FLOAT_EQ(UpdateWith(q, 1.0f), 1.0f);  // maximum of the last 4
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
    std::uniform_int_distribution<int> updates(0, 400);
    std::uniform_real_distribution<float> level(0.0f, 1.0f);
    for (int record = 0; record < 1000; ++record) {
        LevelDetectorSetWindow(d.get(), 48000, 16, frequency(rng));
        const int n = updates(rng);
        for (int i = 0; i < n; ++i) {
            const float p = UpdateWith(*d, level(rng));
            ASSERT_GE(d->writeIndex, 0);
            ASSERT_LT(d->writeIndex, d->windowLength);
            ASSERT_LE(p, 1.0f);
        }
    }
}

TEST(CompressorBand, SmootherHysteresisPicksCoefficient) {
    KivGainSmoother s{};
    ASSERT_EQ(DesignGainSmoother(&s, 3000.0f, 1.5f, 5.0f, 250.0f), 0);
    EXPECT_NEAR(s.hysteresis, std::pow(10.0, -1.5 / 20.0), 1e-6);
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
    BandFixture(int rate, int channelCount) : lines(std::size_t(channelCount) * 512, 0.0f), channels(channelCount) {
        band.delayLines = lines.data();
        EXPECT_EQ(CompressorBandInit(&band, rate), 0);
        EXPECT_EQ(CompressorBandReset(&band, channelCount), 0);
    }
};

KivCompressorBandCoefficients Coefficients(float threshold, float ratio, float attackMs, float releaseMs) {
    KivCompressorBandCoefficients k{};
    k.enabled = 1;
    k.threshold = threshold;
    k.slope = 1.0f - 1.0f / ratio;
    DesignGainSmoother(&k.fastSmoother, 3000.0f, 0.0f, attackMs, releaseMs);
    DesignGainSmoother(&k.slowSmoother, 3000.0f, 0.0f, 0.0f, 0.0f);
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
        const int frames = 256 * L / 16, blocks = 6;
        std::vector<std::vector<float>> input(2, std::vector<float>(std::size_t(frames) * blocks));
        for (auto& ch : input)
            for (auto& x : ch) x = u(rng);
        std::vector<std::vector<float>> output = input;
        for (int b = 0; b < blocks; ++b) {
            float* io[] = {output[0].data() + b * frames, output[1].data() + b * frames};
            ASSERT_EQ(CompressorBandProcess(&f.band, &k, io, io, frames, 2, nullptr), 0);
        }
        const int delay = 8 * L;
        for (int c = 0; c < 2; ++c)
            for (int t = 0; t < frames * blocks; ++t)
                ASSERT_NEAR(output[c][t], t < delay ? 0.0f : input[c][t - delay], 1e-6) << rate << ' ' << t;
    }
}

TEST(CompressorBand, SineSettlesOnStaticCurve) {
    BandFixture f(48000, 1);
    const auto k = Coefficients(-20.0f, 4.0f, 5.0f, 100.0f);
    const int total = 256 * 188;
    std::vector<float> x(total);
    for (int t = 0; t < total; ++t) x[t] = 0.5f * std::sin(2.0 * M_PI * 1000.0 * t / 48000.0);
    std::vector<float> y = x;
    for (int s = 0; s < total; s += 256) {
        float* io[] = {y.data() + s};
        ASSERT_EQ(CompressorBandProcess(&f.band, &k, io, io, 256, 1, nullptr), 0);
    }
    float peak = 0.0f;
    for (int t = total - 4800; t < total; ++t) peak = std::max(peak, std::fabs(y[t]));
    const double level = 20.0 * std::log10(0.5);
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
    for (int s = 0; s < 3000; ++s) {
        const bool on = s >= 100 && s < 1100;
        for (int j = 0; j < 16; ++j) x[j] = on ? float(std::sin(2.0 * M_PI * 1000.0 * (s * 16 + j) / 48000.0)) : 0.0f;
        float* io[] = {x.data()};
        ASSERT_EQ(CompressorBandProcess(&f.band, &k, io, io, 16, 1, nullptr), 0);
        gains.push_back(f.band.lastGain);
    }
    const float low = gains[1099];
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
    EXPECT_NEAR((crossing(100, 1.0f, low) + 1) * subFrameMs, attackMs, 0.1 * attackMs);
    EXPECT_NEAR((crossing(releaseStart - 1, low, 1.0f) + 1) * subFrameMs, releaseMs, 0.1 * releaseMs);
}

TEST(CompressorBand, SilentBandSettlesAtGainLimitedByFloor) {
    BandFixture f(48000, 1);
    auto k = Coefficients(-20.0f, 4.0f, 5.0f, 50.0f);
    k.preGain = -10.0f;
    k.postGain = -30.0f;
    k.maxAttenuation = -25.0f;
    std::vector<float> zero(256, 0.0f);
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
    r = l;
    for (int s = 0; s < 2048; s += 256) {
        float* io[] = {l.data() + s, r.data() + s};
        ASSERT_EQ(CompressorBandProcess(&f.band, &k, io, io, 256, 2, nullptr), 0);
    }
    EXPECT_EQ(l, r);
    EXPECT_LT(f.band.lastGain, 0.9f);
    for (int channels : {1, 6}) {
        std::vector<float> buf(256 * 6);
        float* io[6];
        for (int c = 0; c < 6; ++c) io[c] = buf.data() + 256 * c;
        EXPECT_EQ(CompressorBandProcessCentreProtected(&f.band, &k, io, io, 256, channels, nullptr), -10006);
    }
}

TEST(CompressorBand, ErrorsAndResetKeepsRingAndWindows) {
    BandFixture f(48000, 1);
    const auto k = Coefficients(-20.0f, 4.0f, 5.0f, 100.0f);
    std::vector<float> x(64, 0.5f);
    float* io[] = {x.data()};
    for (int frames : {0, -16, 24}) {
        EXPECT_EQ(CompressorBandProcess(&f.band, &k, io, io, frames, 1, nullptr), -10006) << frames;
        EXPECT_EQ(CompressorBandDelay(&f.band, io, io, frames, 1), -10006) << frames;
    }
    EXPECT_EQ(f.band.ringPosition, 0);
    EXPECT_EQ(CompressorBandInit(nullptr, 48000), -10006);
    EXPECT_EQ(CompressorBandReset(nullptr, 1), -10006);
    EXPECT_EQ(CompressorBandDelay(nullptr, io, io, 16, 1), -10006);

    ASSERT_EQ(CompressorBandProcess(&f.band, &k, io, io, 48, 1, nullptr), 0);
    LevelDetectorSetWindow(&f.band.detector, 48000, 16, 100);
    EXPECT_EQ(f.band.ringPosition, 3);
    ASSERT_EQ(CompressorBandReset(&f.band, 1), 0);
    EXPECT_EQ(f.band.ringPosition, 3);
    EXPECT_EQ(f.band.detector.windowLength, 15);
    EXPECT_EQ(f.band.lastGain, 1.0f);
    for (float v : f.lines) EXPECT_EQ(v, 0.0f);
}

TEST(CompressorBand, DelayPassesBlockThroughLookAhead) {
    BandFixture f(48000, 1);
    std::vector<float> x(256);
    for (int t = 0; t < 256; ++t) x[t] = float(t + 1);
    std::vector<float> y(256);
    const float* in[] = {x.data()};
    float* out[] = {y.data()};
    ASSERT_EQ(CompressorBandDelay(&f.band, in, out, 256, 1), 0);
    for (int t = 0; t < 256; ++t) EXPECT_EQ(y[t], t < 128 ? 0.0f : float(t + 1 - 128));
    EXPECT_EQ(f.band.lastGain, 1.0f);
}

}  // namespace
