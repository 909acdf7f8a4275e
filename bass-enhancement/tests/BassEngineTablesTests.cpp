// The bass harmonic engine's tables: every quoted value held exactly, the
// generated tables within their roles' ranges, the lookups, and the preset
// sets against the design rule and scipy.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <sstream>
#include <vector>

#include "kiv/bass-enhancement/BassCoefficientSet.h"
#include "kiv/bass-enhancement/BassEngineTables.h"
#include "kiv/testing/Python.h"

namespace {

// Steps of 1/256 are exact in a float (-1.33203125 is -341/256), so the quoted values can be
// compared with EXPECT_EQ. The indices run shape, drive, size and then the five-point axis.
TEST(BassEngineTables, QuotedHarmonicGainsHoldAndEveryValueIsInSteps256thOfADecibel)
{
    const float row60[5] = {-1.33203125f, -1.46484375f, -1.59765625f, -1.72265625f, -1.84765625f};
    const float row180[5] = {0.33984375f, 0.25390625f, 0.16015625f, 0.08203125f, 0.0f};
    for (int a = 0; a < 5; ++a) {
        EXPECT_EQ(BassHarmonicGainTable[0][0][0][a], row60[a]);
        EXPECT_EQ(BassHarmonicGainTable[0][0][2][a], row180[a]);
    }
    for (const auto& shape : BassHarmonicGainTable)
        for (const auto& drive : shape)
            for (const auto& size : drive)
                for (float v : size) {
                    // Multiplying by a power of two loses no bits, so any difference from the
                    // rounded value means an entry off the grid.
                    EXPECT_EQ(v * 256.0f, std::round(v * 256.0f)) << v;
                    EXPECT_GE(v, -2.0f);
                    EXPECT_LE(v, 0.6f);
                }
}

TEST(BassEngineTables, HarmonicGainLookupInterpolatesAndClamps)
{
    // At breakpoints the table, between two sizes the mean, beyond the axes the ends.
    EXPECT_FLOAT_EQ(BassHarmonicGainDb(0.01315725f, 180.0f, 0.5f, 0), 0.16015625f);
    // 130 is halfway between the sizes at indices 1 and 2, so both get a weight of one half.
    EXPECT_FLOAT_EQ(BassHarmonicGainDb(0.01315725f, 130.0f, 0.0f, 0),
                    0.5f * (BassHarmonicGainTable[0][0][1][0] + BassHarmonicGainTable[0][0][2][0]));
    // All three inputs lie below their axes, so the result is the first entry of the table and not
    // an extrapolation.
    EXPECT_FLOAT_EQ(BassHarmonicGainDb(0.0f, 10.0f, -1.0f, 0), -1.33203125f);
    EXPECT_FLOAT_EQ(BassHarmonicGainDb(9.0f, 9000.0f, 2.0f, 4), BassHarmonicGainTable[4][4][5][4]);
    // Trilinear: the centre of one cell is the mean of its eight corners.
    const float d = 0.5f * (BassHarmonicDriveAxis[1] + BassHarmonicDriveAxis[2]);
    float mean = 0.0f;
    // Each bit of i picks the lower or upper neighbour on one axis: bit 0 the drive, bit 1 the
    // size, bit 2 the last axis. For i = 5 that is drive 2, size 3, last index 1.
    for (int i = 0; i < 8; ++i) mean += BassHarmonicGainTable[2][1 + (i & 1)][3 + ((i >> 1) & 1)][((i >> 2) & 1)] / 8.0f;
    EXPECT_NEAR(BassHarmonicGainDb(d, 325.0f, 0.125f, 2), mean, 1e-6);
}

TEST(BassEngineTables, ShapeCurvesPassTheirQuotedPointsSmoothly)
{
    const float ends[4][2] = {{-0.496428907f, 2.09325147f},
                              {-0.399810761f, 1.85291922f},
                              {-0.34603253f, 1.78604996f},
                              {-0.316962749f, 1.75568545f}};
    for (std::uint32_t j = 0; j < 4; ++j) {
        // Entries 0 to 200 span x / c from -1 to 1, with zero input at entry 100. Entry 201 lies
        // past the curve and is held at zero.
        const auto& c = BassHarmonicShapeCurves[j];
        EXPECT_EQ(c[0], ends[j][0]);
        EXPECT_EQ(c[100], 0.0f);
        EXPECT_EQ(c[200], ends[j][1]);
        EXPECT_EQ(c[201], 0.0f);
        // The second difference exposes a single wrong entry: an error of d there shifts it by 2d.
        // The loop stops at 199 so that entry 201, which is not on the curve, stays out of it.
        for (std::uint32_t i = 1; i < 200; ++i) {
            EXPECT_LT(std::fabs(c[i + 1] - 2.0f * c[i] + c[i - 1]), 1e-3f) << "shape " << j + 1 << " entry " << i;
        }
        // c x curve(x / c): x = c gives entry 200, anything larger the same.
        EXPECT_FLOAT_EQ(BassShapeSample(j + 1, 0.2f, 0.2f), 0.2f * ends[j][1]);
        EXPECT_FLOAT_EQ(BassShapeSample(j + 1, 5.0f, 0.2f), 0.2f * ends[j][1]);
        // The lower end is clamped in the same way and gives entry 0. Shapes are numbered from 1
        // in the call but from 0 in the table.
        EXPECT_FLOAT_EQ(BassShapeSample(j + 1, -5.0f, 0.2f), 0.2f * ends[j][0]);
        // 0.001 / 0.2 = 0.005 lands at position 100.5, halfway between entries 100 and 101.
        EXPECT_NEAR(BassShapeSample(j + 1, 0.001f, 0.2f), 0.2f * (0.5f * c[100] + 0.5f * c[101]), 1e-6);
    }
}

TEST(BassEngineTables, AntiDenormalValuesDecayWindowSizesAndShelves)
{
    // Duplicates collapse in the set, so its size shows that the values really vary and are not
    // one repeated constant.
    std::set<float> distinct;
    for (float v : BassAntiDenormal) {
        EXPECT_GE(v, 1.2e-7f);
        EXPECT_LE(v, 2.1e-7f);
        distinct.insert(v);
    }
    EXPECT_GT(distinct.size(), 250u);
    EXPECT_EQ(BassDecayWindow[0], 1.0f);
    EXPECT_NEAR(BassDecayWindow[299], 0.99402f, 1e-7);
    EXPECT_EQ(BassSpeakerSizes[2], 80.0f);
    EXPECT_EQ(BassSpeakerSizes[11], 600.0f);
    // The index found here is the one BassPresetCoefficientSet takes as its first argument. 32 kHz
    // has no index, although the design function accepts it as a rate.
    EXPECT_EQ(BassFindRate(96000), 3);
    EXPECT_EQ(BassFindRate(32000), -1);
    EXPECT_EQ(BassRateShelves[1].b0, 1.00002146f);
    EXPECT_EQ(BassRateShelves[4].floor, 0.34413257f);
}

TEST(BassEngineTables, BassLevelMapsTakeTheSegmentEndingAtABreakpoint)
{
    struct Case {
        float level, gain;
    };
    // M1 then M2: 0.33 -> 0.33 -> 0.03; 0.3 -> 0.325 -> 0.02 + 0.01 x 0.225/0.23.
    for (const Case& c : {Case{0.0f, 1.0f}, Case{0.33f, 1.03f}, Case{1.0f, 1.4f},
                          Case{0.3f, 1.0f + 0.02f + 0.01f * (0.225f / 0.23f)}, Case{0.05f, 1.005f}}) {
        EXPECT_NEAR(BassGainForLevel(c.level), c.gain, 1e-6) << c.level;
    }
    // A strict comparison, because the tolerance of 1e-6 above could not tell a very small boost
    // from none.
    EXPECT_GT(BassGainForLevel(0.00001f), 1.0f) << "a level of -100 dB still boosts";
}

TEST(BassEngineTables, PresetSetsFollowTheDesignRule)
{
    std::vector<float> preset(BassSetWord::Count), rule(BassSetWord::Count);
    // 48 kHz, size 150: the design at the preset values, words 45-51 as stored.
    ASSERT_EQ(BassPresetCoefficientSet(1, 5, preset.data()), 0);
    // Built to match preset (1, 5): 48 kHz and size 150, with a low-pass cut-off of 5.5555553 x
    // 150, about 833 Hz.
    const BassDesignInputs inputs{150.0f, 48000, 0.33352149f, 0.5f, 0.8f, 5.5555553f, 500.0f, -1.0f, 1.0f};
    ASSERT_EQ(BassDesignCoefficientSet(&inputs, rule.data()), 0);
    // Only the coefficients are compared with the rule, and exactly. The design words differ: the
    // preset stores its bass level as 1.33352149, one more than the input, where a custom design
    // stores the input itself.
    for (std::uint32_t w = 0; w < BassSetWord::Design; ++w) EXPECT_EQ(preset[w], rule[w]) << w;
    EXPECT_EQ(std::vector<float>(preset.begin() + 45, preset.end()),
              (std::vector<float>{150.0f, 1.33352149f, 0.5f, 0.8f, 5.5555553f, 500.0f, -1.0f}));
    EXPECT_EQ(BassPresetCoefficientSet(6, 0, preset.data()), BassSetRefused);
    // Index 11 holds the size 600, so 12 is the first one past it.
    EXPECT_EQ(BassPresetCoefficientSet(0, 12, preset.data()), BassSetRefused);

    // At 96 kHz set A is a Butterworth pair at the size's fixed cut-off: each
    // section 3 dB down there (scipy).
    ASSERT_EQ(BassPresetCoefficientSet(3, 3, preset.data()), 0);
    std::ostringstream input;
    input.precision(9);
    // The first-order section takes zeros for b2 and f2 to fill the five columns the script reads;
    // words 3 to 7 follow as the second line.
    input << preset[0] << ' ' << preset[1] << " 0 " << preset[2] << " 0\n";
    for (int i = 3; i < 8; ++i) input << preset[i] << ' ';
    input << '\n';
    const auto result = Kiv::Testing::RunPython(R"(
import sys
import numpy as np
from scipy import signal
for line in sys.stdin:
    b0, b1, b2, f1, f2 = map(float, line.split())
    _, h = signal.sosfreqz(np.array([[b0, b1, b2, 1.0, -f1, -f2]]), worN=[148.319], fs=96000)
    print('%.9f' % (20 * np.log10(abs(h[0]))))
)", input.str());
    ASSERT_EQ(result.exitCode, 0);
    std::istringstream out(result.output);
    // If the script prints too little, the missing value is 0 dB and fails the check against
    // -3.0103.
    double first = 0, second = 0;
    out >> first >> second;
    EXPECT_NEAR(first, -3.0103, 0.01);
    EXPECT_NEAR(second, -3.0103, 0.01);
}

}  // namespace
