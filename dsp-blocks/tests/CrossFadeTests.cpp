// The cross-fade, the smoothing coefficient and the float helpers against
// their closed forms.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "kiv/dsp/CrossFade.h"
#include "kiv/dsp/FloatArrays.h"

namespace {

// The mix used for a sample is the value before that sample's update: out[k] blends with m_k, and
// only then does the mix step towards the target. In the last case it runs 0.3, 0.65, 0.825,
// halving the remaining distance at each step.
TEST(CrossFade, FollowsTheOnePoleClosedForm) {
    struct Case {
        float start;
        float target;
        float coefficient;
    };
    for (const Case c : {Case{1.0f, 0.0f, 0.01f}, Case{0.0f, 1.0f, 0.002f}, Case{0.3f, 1.0f, 0.5f}}) {
        const int n = 500;
        std::vector<float> wet(n), dry(n), out(n);
        for (int k = 0; k < n; ++k) {
            wet[k] = std::sin(0.01f * k);
            dry[k] = 0.5f - 0.001f * k;
        }
        float mix = c.start;
        ASSERT_EQ(CrossFade(wet.data(), dry.data(), out.data(), &mix, c.target, c.coefficient, n), 0);
        double m = c.start;
        for (int k = 0; k < n; ++k) {
            // m_k = target + (start - target)(1 - c)^k
            m = c.target + (c.start - c.target) * std::pow(1.0 - c.coefficient, k);
            ASSERT_NEAR(out[k], (1.0 - m) * dry[k] + m * wet[k], 2e-6) << "sample " << k;
        }
        // The exponent is n, not n - 1, because the call leaves in mix the value the next block
        // would start with. With coefficient 0.002 the fade is still under way after 500 samples,
        // at about 0.63.
        EXPECT_NEAR(mix, c.target + (c.start - c.target) * std::pow(1.0 - c.coefficient, n), 2e-6);
    }
}

TEST(CrossFade, CoefficientOneJumpsAfterTheFirstSample) {
    const float wet[4] = {1, 2, 3, 4};
    const float dry[4] = {-1, -2, -3, -4};
    float out[4];
    float mix = 0.0f;
    ASSERT_EQ(CrossFade(wet, dry, out, &mix, 1.0f, 1.0f, 4), 0);
    // The first sample still uses the incoming mix of 0 and is pure dry. The update then lands on
    // 1, so the later samples are pure wet.
    EXPECT_EQ(out[0], -1.0f);
    EXPECT_EQ(out[1], 2.0f);
    EXPECT_EQ(out[3], 4.0f);
    EXPECT_EQ(mix, 1.0f);
}

TEST(CrossFade, OutputMayBeEitherInputAndEmptyCountsWriteNothing) {
    const std::vector<float> wet = {1, 2, 3, 4, 5};
    const std::vector<float> dry = {5, 4, 3, 2, 1};
    std::vector<float> separate(5);
    float mix = 0.25f;
    ASSERT_EQ(CrossFade(wet.data(), dry.data(), separate.data(), &mix, 1.0f, 0.1f, 5), 0);
    for (bool intoWet : {true, false}) {
        // Each pass needs fresh copies, since the call overwrites one of its own inputs. The
        // in-place samples and the final mix must equal those of the separate run exactly.
        std::vector<float> w = wet, d = dry;
        float m = 0.25f;
        float* out = intoWet ? w.data() : d.data();
        ASSERT_EQ(CrossFade(w.data(), d.data(), out, &m, 1.0f, 0.1f, 5), 0);
        EXPECT_EQ(intoWet ? w : d, separate);
        EXPECT_EQ(m, mix);
    }
    for (int count : {0, -3}) {
        std::vector<float> out(5, 7.0f);
        float m = 0.25f;
        EXPECT_EQ(CrossFade(wet.data(), dry.data(), out.data(), &m, 1.0f, 0.1f, count), 0);
        EXPECT_EQ(out, std::vector<float>(5, 7.0f));
        EXPECT_EQ(m, 0.25f);
    }
    float m = 0.0f;
    EXPECT_EQ(CrossFade(nullptr, dry.data(), separate.data(), &m, 1.0f, 0.1f, 5), -1001002);
    EXPECT_EQ(CrossFade(wet.data(), dry.data(), separate.data(), nullptr, 1.0f, 0.1f, 5), -1001002);
}

TEST(SmoothingCoefficient, NoSmoothingForZeroTimeOrRateAndFormulaOtherwise) {
    float c = 0.0f;
    EXPECT_EQ(ComputeSmoothingCoefficient(48000, 0.0f, -100.0f, &c), 0);
    EXPECT_EQ(c, 1.0f);
    // Clearing c keeps the 1 left by the previous call from satisfying the next check.
    c = 0.0f;
    EXPECT_EQ(ComputeSmoothingCoefficient(0, 50.0f, -100.0f, &c), 0);
    EXPECT_EQ(c, 1.0f);
    // 50 ms at 48000 Hz is 2400 samples and -100 dB is a factor of 10^-5, so the error shrinks by
    // 10^(-5/2400), about 0.99521, per sample and the coefficient is about 0.00479.
    EXPECT_EQ(ComputeSmoothingCoefficient(48000, 50.0f, -100.0f, &c), 0);
    // Single precision: within one step of the power near 1.
    EXPECT_NEAR(c, 1.0 - std::pow(10.0, -5000.0 / 2400000.0), 6e-8);
    EXPECT_EQ(ComputeSmoothingCoefficient(48000, 50.0f, -100.0f, nullptr), -10006);
}

TEST(SmoothingCoefficient, FollowerReachesTheLevelInTheGivenTime) {
    struct Case {
        std::uint32_t rate;
        float ms;
        float levelDb;
    };
    for (const Case c : {Case{48000, 10.0f, -100.0f}, Case{44100, 50.0f, -100.0f}, Case{192000, 5.0f, -60.0f},
                         Case{96000, 200.0f, -100.0f}}) {
        float coefficient = 0.0f;
        ASSERT_EQ(ComputeSmoothingCoefficient(c.rate, c.ms, c.levelDb, &coefficient), 0);
        const double threshold = std::pow(10.0, c.levelDb / 20.0);
        const long expected = std::lround(c.rate * c.ms / 1000.0);
        double error = 1.0;
        long n = 0;
        // Counts the samples until the remaining error is at or below the level, for example 480
        // for 10 ms at 48000 Hz. A coefficient of 0 would leave the error at 1 and the loop would
        // never end; the ASSERT above stops the test first if the call fails.
        while (error > threshold) {
            error *= 1.0 - coefficient;
            ++n;
        }
        EXPECT_NEAR(n, expected, 1 + expected / 1000) << c.rate << " Hz, " << c.ms << " ms";
    }
}

TEST(FloatArrays, DbToLinearMatchesPowersOfTen) {
    const std::vector<float> db = {0.0f, 20.0f, -6.0206f, -100.0f, 24.0f, -96.0f};
    std::vector<float> linear(db.size());
    ASSERT_EQ(DbToLinear(db.data(), linear.data(), db.size()), 0);
    for (std::size_t i = 0; i < db.size(); ++i) {
        const double expected = std::pow(10.0, db[i] / 20.0);
        // The tolerance is relative because the results span from about 16 down to 10^-5, where a
        // fixed one would hide errors in the small values.
        EXPECT_NEAR(linear[i], expected, expected * 1e-6) << db[i] << " dB";
    }
    EXPECT_EQ(DbToLinear(nullptr, linear.data(), 1), -1001002);
    // A zero count succeeds even with null pointers, while a null input with a count of 1 is an
    // error.
    EXPECT_EQ(DbToLinear(nullptr, nullptr, 0), 0);
}

TEST(FloatArrays, CopyAndZeroTouchExactlyNFloats) {
    const float src[4] = {1, 2, 3, 4};
    // The fifth element is a guard: it must still be 9 after four floats are copied.
    float dst[5] = {9, 9, 9, 9, 9};
    EXPECT_EQ(CopyFloats(src, dst, 0), 0);
    EXPECT_EQ(dst[0], 9.0f);
    EXPECT_EQ(CopyFloats(src, dst, 4), 0);
    EXPECT_EQ(dst[3], 4.0f);
    EXPECT_EQ(dst[4], 9.0f);
    EXPECT_EQ(ZeroFloats(dst, 0), 0);
    EXPECT_EQ(dst[0], 1.0f);
    EXPECT_EQ(ZeroFloats(dst, 3), 0);
    EXPECT_EQ(dst[2], 0.0f);
    EXPECT_EQ(dst[3], 4.0f);
    EXPECT_EQ(CopyFloats(nullptr, dst, 1), -1001002);
    EXPECT_EQ(ZeroFloats(nullptr, 1), -1001002);
}

}  // namespace
