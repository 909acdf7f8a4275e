// The hard limiter: compile step, latency against the cross-correlation
// peak, the settled level of a sine, true peak of boosted pink noise
// (scipy's 4x polyphase resampler as the oversampler), anti-clip, centre
// protection, the pass-through mode, switching off and on and the flag
// words of the parameter image.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>
#include <vector>

#include "HardLimiterTestSupport.h"
#include "kiv/plugin-core/BinaryImage.h"
#include "kiv/testing/ImageReaderFuzzing.h"
#include "kiv/testing/Python.h"
#include "kiv/testing/SwitchLevel.h"

namespace {

using namespace LimiterTest;

using Channels = std::vector<std::vector<float>>;

// The frames a fade-in from rest holds beyond the latency while the limited
// path rings out its onset: 1 ms at 48 kHz.
constexpr std::size_t kOnset = 48;

Channels Sine(float amplitude, double f, std::size_t n, std::uint32_t channels = 2) {
    Channels x(channels, std::vector<float>(n));
    for (std::size_t t = 0; t < n; ++t)
        for (auto& ch : x) ch[t] = float(amplitude * std::sin(2.0 * M_PI * f * double(t) / 48000.0));
    return x;
}

// Pink noise (a sum of octave-spaced random-hold generators), peak `peak`.
Channels Pink(std::size_t n, float peak, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    Channels x(2, std::vector<float>(n));
    for (auto& ch : x) {
        float rows[12] = {};
        float top = 0.0f;
        for (std::size_t t = 0; t < n; ++t) {
            float sum = 0.0f;
            for (int r = 0; r < 12; ++r) {
                if (t % (std::size_t{1} << r) == 0) rows[r] = u(rng);
                sum += rows[r];
            }
            ch[t] = sum;
            top = std::max(top, std::fabs(sum));
        }
        for (auto& v : ch) v *= peak / top;
    }
    return x;
}

float Peak(const std::vector<float>& x, std::size_t from = 0) {
    float p = 0.0f;
    for (std::size_t t = from; t < x.size(); ++t) p = std::max(p, std::fabs(x[t]));
    return p;
}

TEST(HardLimiter, CompileStepOfTheDefaults) {
    const KivModuleConfig config{48000, 256, 2, 48000, 256, 2};
    const auto p = Defaults();
    KivHardLimiterCompiledParameters k{};
    ASSERT_EQ(kivHardLimiterCompileParameters(&config, &p, &k), 0);
    EXPECT_EQ(k.limiterActive, 1u);
    EXPECT_EQ(k.boost, 1.0f);
    EXPECT_EQ(k.threshold, 1.0f);
    EXPECT_EQ(k.delaySubframeCount, 16u);
    EXPECT_NEAR(k.clipSmoother.attackCoefficient, 1.0 - std::exp(-1.0 / 5.68), 1e-5);
    EXPECT_NEAR(k.clipSmoother.releaseCoefficient, 1.0 - std::exp(-1.0 / 1.5), 1e-6);
    EXPECT_NEAR(k.fastSmoother.attackCoefficient, 1.0 - std::exp(-1.0 / 15.0), 1e-6);
    EXPECT_NEAR(k.slowSmoother.releaseCoefficient, 1.0 - std::exp(-1.0 / 1500.0), 1e-7);
    EXPECT_NEAR(k.slowSmoother.hysteresis, 0.8912509, 1e-6);
    EXPECT_NEAR(k.antiClipDrive, std::pow(10.0, 0.54004 / 20.0), 1e-6);
    EXPECT_NEAR(k.centerProtectionLevel, std::pow(10.0, 24.0 / 20.0), 1e-4);

    struct Case {
        const char* name;
        void (*change)(KivHardLimiterParameters&);
        KivModuleConfig config;
        KivModuleResult expected;
    };
    const Case cases[] = {
        {"threshold -30", [](KivHardLimiterParameters& q) { q.threshold = -30.0f; }, config, -1004001},
        {"delay 33", [](KivHardLimiterParameters& q) { q.delaySubframeCount = 33; }, config, -1004003},
        {"anti-clip 12.5 dB", [](KivHardLimiterParameters& q) { q.antiClipLevel = 12.5f; }, config, -1004008},
        {"centre protection on 6 channels", [](KivHardLimiterParameters& q) { q.centerProtectionEnable = 1; },
         {48000, 256, 6, 48000, 256, 6}, -1006001},
        {"centre protection on 2 channels", [](KivHardLimiterParameters& q) { q.centerProtectionEnable = 1; }, config, 0},
        {"8 kHz, 16 frames", [](KivHardLimiterParameters&) {}, {8000, 16, 1, 8000, 16, 1}, 0},
        {"8 kHz, 8 frames", [](KivHardLimiterParameters&) {}, {8000, 8, 1, 8000, 8, 1}, -1003002},
        {"fast attack 0", [](KivHardLimiterParameters& q) { q.fastAttack = 0.0f; }, config, 0},
    };
    for (const auto& c : cases) {
        auto q = Defaults();
        c.change(q);
        EXPECT_EQ(kivHardLimiterCompileParameters(&c.config, &q, &k), c.expected) << c.name;
    }
    EXPECT_EQ(k.fastSmoother.attackCoefficient, 1.0f);
    EXPECT_EQ(k.clipSmoother.releaseCoefficient, 1.0f);
    auto zero = Defaults();
    zero.delaySubframeCount = 0;
    ASSERT_EQ(kivHardLimiterCompileParameters(&config, &zero, &k), 0);
    EXPECT_EQ(k.clipSmoother.attackCoefficient, 1.0f);
    k.delaySubframeCount = 33;
    EXPECT_EQ(kivHardLimiterCheckCompiledParametersConfiguration(&config, &k), -1003009);
}

// Below the threshold the gain stays exactly 1: the output is the input
// delayed, and the cross-correlation peaks at the reported latency.
TEST(HardLimiter, CrossCorrelationPeakIsTheReportedLatency) {
    for (std::uint32_t delay : {0u, 1u, 7u, 16u, 32u}) {
        SCOPED_TRACE(delay);
        auto p = Defaults();
        p.delaySubframeCount = delay;
        p.crossFadeSmoothing = 0.0f;
        Limiter limiter(p);
        const std::uint32_t latency = limiter.Latency();
        EXPECT_EQ(latency, 16u * std::max(delay, 1u));
        const Channels in = Pink(256 * 16, 0.25f, delay + 1);
        const Channels out = limiter.Run(in);
        std::size_t best = 0;
        double bestValue = -1.0;
        for (std::size_t lag = 0; lag < 1024; ++lag) {
            double sum = 0.0;
            for (std::size_t t = lag; t < in[0].size(); ++t) sum += double(in[0][t - lag]) * out[0][t];
            if (sum > bestValue) bestValue = sum, best = lag;
        }
        EXPECT_EQ(best, latency);
        // The instant fade from Init keeps the input until the limited path
        // has taken in its latency and rung out its onset (1 ms), then for
        // at most the 3 frames its wait allows at c = 1, up to the frame of
        // the switch (mix 0 there); from the next frame on the delayed input.
        std::size_t s = latency + kOnset;
        while (s < latency + kOnset + 3 && out[1][s + 1] == in[1][s + 1]) ++s;
        for (std::size_t t = 0; t <= s; ++t) ASSERT_EQ(out[1][t], in[1][t]) << t;
        for (std::size_t t = s + 1; t < in[0].size(); ++t) ASSERT_EQ(out[1][t], in[1][t - latency]) << t;
    }
}

// Below the threshold the limited path is the input delayed. Switched off,
// at once or through the cross-fade, the stream becomes the input itself
// with no latency reported; switched on again it is the delayed input once
// more.
TEST(HardLimiter, SwitchedOffTheInputPassesWithoutDelay) {
    for (const float fadeMs : {0.0f, 50.0f}) {
        for (const std::uint32_t delay : {1u, 16u}) {
            SCOPED_TRACE(testing::Message() << fadeMs << " ms, " << delay << " sub-frames");
            auto p = Defaults();
            p.delaySubframeCount = delay;
            p.crossFadeSmoothing = fadeMs;
            Limiter limiter(p);
            const std::uint32_t latency = limiter.Latency();
            EXPECT_EQ(latency, 16u * delay);
            const Channels in = Pink(256 * 60, 0.25f, 9);
            Channels out(2);
            const auto run = [&](std::size_t from, std::size_t to) {
                Channels part(2);
                for (int c = 0; c < 2; ++c) part[c].assign(in[c].begin() + from * 256, in[c].begin() + to * 256);
                part = limiter.Run(part);
                for (int c = 0; c < 2; ++c) out[c].insert(out[c].end(), part[c].begin(), part[c].end());
            };
            run(0, 20);
            ASSERT_EQ(kivHardLimiterSetEnabled(limiter.inst, 0), 0);
            EXPECT_EQ(limiter.Latency(), 0u);
            run(20, 40);
            ASSERT_EQ(kivHardLimiterSetEnabled(limiter.inst, 1), 0);
            EXPECT_EQ(limiter.Latency(), latency);
            run(40, 60);
            // Blocks after each switch (and after Init) that the fade may take.
            const std::size_t settle = fadeMs == 0.0f ? 1 : 11;
            for (int c = 0; c < 2; ++c) {
                for (std::size_t t = 0; t < in[c].size(); ++t) {
                    const std::size_t block = t / 256;
                    if (block < 20 && t >= settle * 256 + latency) {
                        ASSERT_NEAR(out[c][t], in[c][t - latency], 1e-7f) << "on, " << c << ":" << t;
                    } else if (block >= 20 + settle && block < 40) {
                        ASSERT_EQ(out[c][t], in[c][t]) << "off, " << c << ":" << t;
                    } else if (t >= (40 + settle) * 256 + latency) {
                        ASSERT_NEAR(out[c][t], in[c][t - latency], 1e-7f) << "on again, " << c << ":" << t;
                    }
                }
            }
        }
    }
}

TEST(HardLimiter, SineSettlesAtTheThreshold) {
    for (std::uint32_t antiClip : {0u, 1u}) {
        SCOPED_TRACE(antiClip);
        auto p = Defaults();
        p.threshold = -12.0f;
        p.antiClipEnable = antiClip;
        p.antiClipLevel = 0.0f;
        Limiter limiter(p);
        const Channels out = limiter.Run(Sine(0.5f, 1000.0, 256 * 600));
        const float settled = Peak(out[0], out[0].size() - 4800);
        // The anti-clip curve is about 0.942 v at small levels.
        EXPECT_NEAR(20.0f * std::log10(settled), antiClip ? -12.0f + 20.0f * std::log10(0.9423f) : -12.0f, 0.5f);
        EXPECT_LE(Peak(out[0]), 1.0f);
    }
}

const char* kTruePeakScript = R"(
import sys
import numpy as np
from scipy import signal
x = np.array([float(v) for v in sys.stdin.read().split()])
print(repr(float(np.max(np.abs(signal.resample_poly(x, 4, 1))))))
)";

// Pink noise boosted 20 dB: no sample beyond the 0 dBFS ceiling (the clip
// stage and the final clamp); between samples, measured 4x oversampled, the
// true peak stays within 1 dB of it.
TEST(HardLimiter, BoostedPinkNoiseStaysUnderTheCeiling) {
    auto p = Defaults();
    p.boost = 20.0f;
    p.crossFadeSmoothing = 0.0f;
    Limiter limiter(p);
    const Channels out = limiter.Run(Pink(256 * 400, 0.5f, 7));
    EXPECT_LE(Peak(out[0]), 1.0f);
    EXPECT_LE(Peak(out[1]), 1.0f);
    std::ostringstream samples;
    samples.precision(9);
    for (std::size_t t = 48000; t < out[0].size(); ++t) samples << out[0][t] << '\n';
    const auto result = Kiv::Testing::RunPython(kTruePeakScript, samples.str());
    ASSERT_EQ(result.exitCode, 0);
    const double truePeak = std::stod(result.output);
    EXPECT_LT(20.0 * std::log10(truePeak), 1.0);
    EXPECT_GT(Peak(out[0], 48000), 0.5f) << "the boost lifts the noise";
}

// Without anti-clip the clip stage sees every sub-frame still in the
// look-ahead and the incoming one: while a peak's sub-frame leaves the delay
// line the gain still falls, and it rises only from the next sub-frame on.
// A window one sub-frame short lets it rise under the peak, where the final
// clamp would hide the overshoot. The gain is read on a steady carrier.
TEST(HardLimiter, ClipStageHoldsUntilThePeakHasLeftTheLookAhead) {
    constexpr std::uint32_t L = 16;
    for (const std::uint32_t delay : {2u, 4u, 16u}) {
        SCOPED_TRACE(delay);
        auto p = Defaults();
        p.delaySubframeCount = delay;
        p.crossFadeSmoothing = 0.0f;
        Limiter limiter(p);
        const std::uint32_t latency = limiter.Latency();
        ASSERT_EQ(latency, delay * L);
        Channels in{std::vector<float>(256 * 12, 0.1f), std::vector<float>(256 * 12, -0.07f)};
        const std::size_t spike = 256 * 8 + 3 * L;  // the start of a sub-frame
        in[0][spike] = 4.0f;
        const Channels out = limiter.Run(in);
        auto gain = [&](std::size_t t) { return out[1][t + latency] / in[1][t]; };
        EXPECT_NEAR(gain(spike - (delay + 1) * L), 1.0f, 1e-4f) << "the carrier alone is not limited";
        for (std::size_t t = spike; t + 1 < spike + L; ++t) {
            EXPECT_LE(gain(t + 1), gain(t) + 1e-6f) << "the gain rises under the peak's sub-frame, sample " << t - spike;
        }
        EXPECT_LT(gain(spike + L - 1), 0.5f) << "the clip stage pulls the peak down";
        EXPECT_GT(gain(spike + 2 * L - 1), gain(spike + L - 1)) << "and releases after it";
    }
}

TEST(HardLimiter, AntiClipShapesASteadyLevel) {
    auto p = Defaults();
    p.antiClipEnable = 1;
    p.antiClipLevel = 0.0f;
    p.crossFadeSmoothing = 0.0f;
    Limiter limiter(p);
    const Channels out = limiter.Run(Channels(2, std::vector<float>(256 * 8, 0.5f)));
    EXPECT_NEAR(out[0].back(), 0.4502241f, 1e-6f);
    float table[] = {0.5f, 2.0f, 8.0f};
    AntiClip(table, 3, 1.0f);
    EXPECT_NEAR(table[0], 0.4502241f, 1e-6f);
    EXPECT_NEAR(table[1], 2.0f * (1.0f - 0.5000246f), 1e-6f);
    EXPECT_NEAR(table[2], 8.0f * (1.0f - 0.7512381f), 1e-5f);
}

// Identical channels stay identical through the mid/side path; a mono
// configuration cannot run it.
TEST(HardLimiter, CentreProtectionKeepsEqualChannelsEqual) {
    auto p = Defaults();
    p.threshold = -12.0f;
    p.centerProtectionEnable = 1;
    p.centerProtectionLevel = 6.0f;
    Limiter limiter(p);
    Channels in = Pink(256 * 200, 0.9f, 3);
    in[1] = in[0];
    const Channels out = limiter.Run(in);
    EXPECT_EQ(out[0], out[1]);
    EXPECT_LT(Peak(out[0], 256 * 100), 0.9f) << "the limiter acts";

    KivHardLimiterCompiledParameters k = limiter.compiled;
    k.config.inputChannelCount = k.config.outputChannelCount = 1;
    Limiter mono(Defaults(), {48000, 256, 1, 48000, 256, 1});
    ASSERT_EQ(kivHardLimiterSetCompiledParameters(mono.inst, &k), 0);
    alignas(32) float block[256];
    for (int t = 0; t < 256; ++t) block[t] = 0.1f * float(t % 7);
    float* ch[] = {block};
    EXPECT_EQ(kivHardLimiterProcess(mono.inst, ch), -1002002);
}

TEST(HardLimiter, InactiveRecordPassesWithoutDelay) {
    auto p = Defaults();
    p.crossFadeSmoothing = 0.0f;
    Limiter limiter(p);
    KivHardLimiterCompiledParameters k = limiter.compiled;
    k.limiterActive = 0;
    ASSERT_EQ(kivHardLimiterSetCompiledParameters(limiter.inst, &k), 0);
    const Channels in = Pink(256 * 4, 0.7f, 5);
    const Channels out = limiter.Run(in);
    for (std::size_t t = 0; t < in[0].size(); ++t) ASSERT_NEAR(out[0][t], in[0][t], 1e-6f) << t;
}

// Fading in from Init, the output is the undelayed input until the limited
// path has taken in its latency and rung out its onset; from that frame on,
// where the two paths meet (both silent), the mix m moves along the fade's
// curve towards the input delayed: an impulse at 60 shows at once in full,
// and again at 60 + latency, weighted m there.
TEST(HardLimiter, FadeInCrossesTheDelayChange) {
    auto p = Defaults();
    Limiter limiter(p);
    const std::size_t latency = limiter.Latency();
    ASSERT_EQ(latency, 256u);
    constexpr std::size_t kAt = 60;
    Channels in(2, std::vector<float>(256 * 4, 0.0f));
    in[0][kAt] = in[1][kAt] = 0.5f;
    const Channels out = limiter.Run(in);
    const float c = limiter.compiled.crossFadeCoefficient;
    float m = 0.0f;
    for (std::size_t t = 0; t < out[0].size(); ++t) {
        if (t == kAt) {
            EXPECT_EQ(out[0][t], 0.5f);
        } else if (t == kAt + latency) {
            EXPECT_GT(m, 0.0f);
            EXPECT_NEAR(out[0][t], m * 0.5f, 1e-6f);
        } else {
            EXPECT_EQ(out[0][t], 0.0f) << t;
        }
        if (t >= latency + kOnset) m = (1.0f - c) * m + c;
    }
}

// A Reset during a switch-on's hold silences the limited path's delay line
// again, so the hold starts over: the output stays the input until the path
// has taken in its latency since the reset, and the fade hands the stream to
// a side that carries it. A 750 Hz tone (four periods in the 256-frame delay,
// so the two sides are in phase) dips no more with a reset 64, 128 or 192
// frames into the hold than without one.
TEST(HardLimiter, AResetDuringTheSwitchOnHoldStartsTheHoldAgain) {
    const KivModuleConfig config{48000, 64, 2, 48000, 64, 2};
    constexpr std::size_t kOn = 9600;  // 200 ms off first
    constexpr std::size_t kLatency = 256;
    const Channels tone = Sine(0.25f, 750.0, kOn + 24000);
    const std::size_t resets[] = {0, 64, 128, 192};  // 0: none
    double without = 0.0;
    for (const std::size_t reset : resets) {
        SCOPED_TRACE(reset);
        Limiter limiter(Defaults(), config);
        ASSERT_EQ(kivHardLimiterSetEnabled(limiter.inst, 0), 0);
        const Channels out = limiter.Run(tone, [&](std::size_t frame) {
            if (frame == kOn) {
                EXPECT_EQ(kivHardLimiterSetEnabled(limiter.inst, 1), 0);
            }
            if (reset != 0 && frame == kOn + reset) {
                EXPECT_EQ(kivHardLimiterReset(limiter.inst), 0);
            }
        });
        EXPECT_EQ(limiter.Latency(), kLatency);
        std::size_t held = 0;
        while (kOn + held < out[0].size() && out[0][kOn + held] == tone[0][kOn + held] &&
               out[1][kOn + held] == tone[1][kOn + held]) {
            ++held;
        }
        // A frame or two more where the mix has only begun to move.
        EXPECT_GE(held, reset + kLatency) << "frames the input is held after the switch";
        const double dip = Kiv::Testing::DipAroundSwitchDb(out, kOn, 48000);
        if (reset == 0) {
            without = dip;
            EXPECT_LT(dip, 0.1);
        } else {
            EXPECT_LT(dip, without + 0.05);
        }
    }
}

// Only the word 1 turns anti-clip or centre protection on: any other flag word
// reads as off, and the image written again from that record reads back to
// the same record, as the image fuzzer requires.
TEST(HardLimiter, ParameterImageFlagsAreOnOnlyForTheWordOne) {
    const auto defaults = Defaults();
    std::uint64_t size = 0;
    ASSERT_EQ(kivHardLimiterGetParametersImageSize(&defaults, &size), 0);
    std::vector<std::uint8_t> unco(size);
    ASSERT_EQ(kivHardLimiterWriteParametersImage(unco.data(), &defaults), 0);
    constexpr std::size_t antiClipAt = 36 + 8 * 4, centreAt = 36 + 10 * 4;
    struct FlagCase {
        std::uint32_t antiClipWord, centreWord;
        std::uint32_t antiClip, centre;
    };
    const FlagCase cases[] = {{1, 1, 1, 1}, {0, 1, 0, 1}, {2, 1, 0, 1}, {1, 0xAEC7, 1, 0}, {0xFFFFFFFFu, 0x100, 0, 0}};
    for (const FlagCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.antiClipWord << " " << c.centreWord);
        std::vector<std::uint8_t> image = unco;
        std::memcpy(&image[antiClipAt], &c.antiClipWord, 4);
        std::memcpy(&image[centreAt], &c.centreWord, 4);
        const std::uint32_t header = kivCrc32(image.data(), 32), payload = kivCrc32(&image[36], size - 40);
        std::memcpy(&image[32], &header, 4);
        std::memcpy(&image[size - 4], &payload, 4);
        KivHardLimiterParameters read{};
        ASSERT_EQ(kivHardLimiterReadParametersImage(image.data(), image.size(), &read, sizeof(read)), 0);
        EXPECT_EQ(read.antiClipEnable, c.antiClip);
        EXPECT_EQ(read.centerProtectionEnable, c.centre);
        EXPECT_EQ(read.centerProtectionLevel, defaults.centerProtectionLevel) << "the words after the flags";
        // Centre protection read as off compiles for one channel.
        const KivModuleConfig mono{48000, 256, 1, 48000, 256, 1};
        KivHardLimiterCompiledParameters compiled{};
        EXPECT_EQ(kivHardLimiterCompileParameters(&mono, &read, &compiled) == 0, c.centre == 0);
        EXPECT_TRUE(Kiv::Testing::ReaderFamilyHolds<KivHardLimiterParameters>(
            image.data(), image.size(), kivHardLimiterGetParametersSizeFromImage, kivHardLimiterReadParametersImage,
            kivHardLimiterCheckParameters, kivHardLimiterGetParametersImageSize, kivHardLimiterWriteParametersImage));
    }
}

}  // namespace
