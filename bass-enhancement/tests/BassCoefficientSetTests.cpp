// The bass coefficient set: cut-offs of the designed sections against
// scipy.signal.sosfreqz, the fixed-point packing and its decoding precision.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <vector>

#include "kiv/bass-enhancement/BassCoefficientSet.h"
#include "kiv/testing/Python.h"

namespace {

// A valid set of design inputs that the tests start from and then change one field at a time. The
// low-pass factor is multiplied by the size, so 1000 / S puts that cut-off at 1000 Hz for every
// size: the factor is 10 at size 100 and about 5.5556 at size 180.
BassDesignInputs Custom(float S, std::uint32_t rate)
{
    return {S, rate, 0.33352149f, 0.5f, 0.8f, 1000.0f / S, 500.0f, 40.0f, 0.0f};
}

// Starts from -99 in every word, so a word the design leaves unwritten stands out in the
// comparisons. The status check is non-fatal: after a refusal the caller still gets the vector.
std::vector<float> Design(const BassDesignInputs& in)
{
    std::vector<float> set(BassSetWord::Count, -99.0f);
    EXPECT_EQ(BassDesignCoefficientSet(&in, set.data()), 0);
    return set;
}

// scipy's response in dB of each section at its frequency; sections are
// given as (b0, b1, b2, f1, f2) with negated feedback.
std::vector<double> ScipyDb(const std::vector<std::vector<float>>& sections, const std::vector<double>& hz, double rate)
{
    std::ostringstream input;
    // Nine significant digits carry a float through text and back unchanged, so scipy sees the
    // same coefficients.
    input.precision(9);
    for (std::size_t i = 0; i < sections.size(); ++i) {
        for (float v : sections[i]) input << v << ' ';
        input << hz[i] << ' ' << rate << '\n';
    }
    // One input line per section gives one output line, in the same order. scipy subtracts the
    // feedback terms where these sections add them, hence -f1 and -f2 after the leading 1.0.
    const auto result = Kiv::Testing::RunPython(R"(
import sys
import numpy as np
from scipy import signal
for line in sys.stdin:
    b0, b1, b2, f1, f2, hz, rate = map(float, line.split())
    _, h = signal.sosfreqz(np.array([[b0, b1, b2, 1.0, -f1, -f2]]), worN=[hz], fs=rate)
    print('%.9f' % (20 * np.log10(abs(h[0]))))
)", input.str());
    EXPECT_EQ(result.exitCode, 0);
    std::vector<double> db;
    std::istringstream out(result.output);
    for (double v; out >> v;) db.push_back(v);
    EXPECT_EQ(db.size(), sections.size());
    // Callers index the result by section, so it keeps their length even when the script fails; a
    // missing value reads as 0 dB and misses the expected -3 dB.
    db.resize(sections.size());
    return db;
}

// A first-order section is stored as three words (b0, b1, f1); zeros for b2 and f2 turn it into
// the five-word form that ScipyDb takes.
std::vector<float> FirstOrder(const std::vector<float>& set, std::uint32_t at) { return {set[at], set[at + 1], 0.0f, set[at + 2], 0.0f}; }
std::vector<float> SecondOrder(const std::vector<float>& set, std::uint32_t at)
{
    return {set[at], set[at + 1], set[at + 2], set[at + 3], set[at + 4]};
}

// Each section is measured alone, because a Butterworth section of either order has a gain of
// 1/sqrt(2) at its cut-off, 20 log10(0.7071) = -3.0103 dB; the two in cascade would be 6 dB down.
TEST(BassCoefficientSet, ButterworthSectionsAreThreeDecibelsDownAtTheirCutOffs)
{
    // Size 180 at 48 kHz: set A's cut-off is 1000 Hz, set C's 500 Hz, the
    // output high-pass at r x S x k, the harmonic high-pass at 40 Hz.
    const float S = 180.0f;
    const auto set = Design(Custom(S, 48000));
    // At size 180, k is 0.05978 + 0.73689 = 0.79667, so the output high-pass sits at 0.5 x 180 x
    // 0.79667 = 71.7 Hz.
    const double k = 0.00033211955 * S + 0.7368902;
    const std::vector<std::vector<float>> sections = {
        FirstOrder(set, BassSetWord::SetA),  SecondOrder(set, BassSetWord::SetA + 3),
        FirstOrder(set, BassSetWord::SetC),  SecondOrder(set, BassSetWord::SetC + 3),
        FirstOrder(set, BassSetWord::SetB),  SecondOrder(set, BassSetWord::SetB + 3),
        SecondOrder(set, BassSetWord::SetD + 3)};
    // Matched to the sections by index. Set B holds two different cut-offs: its first-order
    // section is at 40 Hz, its second-order one at the output high-pass frequency.
    const std::vector<double> hz = {1000, 1000, 500, 500, 40, 0.5 * S * k, 40};
    const auto db = ScipyDb(sections, hz, 48000.0);
    for (std::size_t i = 0; i < sections.size(); ++i) EXPECT_NEAR(db[i], -3.0103, 0.01) << "section " << i;
    // The preset rule's factor 5.5555553 gives the same set A at size 180.
    for (std::uint32_t rate : {44100u, 48000u}) {
        // 5.5555553 x 180 falls just short of 1000, so the two designs are compared within 1e-6
        // and not bit for bit. Words 0 to 7 are set A: three words of first order, then five of
        // second.
        BassDesignInputs preset = Custom(S, rate);
        preset.lowPassFactor = 5.5555553f;
        const auto custom = Design(Custom(S, rate));
        const auto rule = Design(preset);
        for (std::uint32_t w = 0; w < 8; ++w) EXPECT_NEAR(rule[w], custom[w], 1e-6) << rate << " word " << w;
    }
}

TEST(BassCoefficientSet, PassThroughSectionsAndRefusedInputs)
{
    BassDesignInputs in = Custom(100.0f, 44100);
    // This ratio turns set B's second-order section into a pass-through, and the cut-off of -1
    // below does the same for set D's. With b0 = 1 and the rest zero, the output equals the input.
    in.highPassRatio = 0.04f;
    in.harmonicHighPassCutoff = -1.0f;
    const auto set = Design(in);
    EXPECT_EQ(SecondOrder(set, BassSetWord::SetB + 3), (std::vector<float>{1, 0, 0, 0, 0}));
    EXPECT_EQ(SecondOrder(set, BassSetWord::SetD + 3), (std::vector<float>{1, 0, 0, 0, 0}));
    // The words from Design onwards repeat the inputs as given; 10 is the factor 1000 / 100 from
    // Custom.
    EXPECT_EQ(std::vector<float>(set.begin() + BassSetWord::Design, set.end()),
              (std::vector<float>{100.0f, 0.33352149f, 0.04f, 0.8f, 10.0f, 500.0f, -1.0f}));
    in.bassLevel = 0.0f;
    const auto flat = Design(in);
    EXPECT_EQ(SecondOrder(flat, BassSetWord::Peak1), (std::vector<float>{1, 0, 0, 0, 0}));
    EXPECT_EQ(SecondOrder(flat, BassSetWord::Peak2), (std::vector<float>{1, 0, 0, 0, 0}));

    // One way to spoil a valid input. The lambdas capture nothing, so they convert to plain
    // function pointers.
    struct Refused {
        const char* name;
        void (*damage)(BassDesignInputs&);
    };
    // Sizes 39 and 601 lie one step outside 40 and 600, which the decoding test designs
    // successfully. NaN needs its own case because it compares false with both ends of a range.
    const Refused refused[] = {
        {"size 39", [](BassDesignInputs& d) { d.speakerSize = 39.0f; }},
        {"size 601", [](BassDesignInputs& d) { d.speakerSize = 601.0f; }},
        {"rate 22050", [](BassDesignInputs& d) { d.sampleRate = 22050; }},
        {"bass level 1.5", [](BassDesignInputs& d) { d.bassLevel = 1.5f; }},
        {"ratio NaN", [](BassDesignInputs& d) { d.highPassRatio = NAN; }},
        {"extended bass -0.1", [](BassDesignInputs& d) { d.extendedBass = -0.1f; }},
    };
    for (const auto& r : refused) {
        BassDesignInputs d = Custom(100.0f, 32000);
        // Shows that the inputs are accepted before the damage, so the refusal below comes from
        // the one changed field.
        Design(d);  // 32 kHz is a design rate
        r.damage(d);
        std::vector<float> out(BassSetWord::Count);
        EXPECT_EQ(BassDesignCoefficientSet(&d, out.data()), -1002002) << r.name;
    }
}

TEST(BassCoefficientSet, PackingScalesEachGroupByItsIntegerBits)
{
    struct Bits {
        float magnitude;
        std::int32_t bits;
    };
    // The count is 2 + floor(log2(magnitude)), but not below 0, and the scale is 2^(32 - count).
    // An exact power of two needs the higher count: 1.0 at 2^31 would be one more than an int32
    // can hold, at 2^30 it fits.
    for (const Bits& b : {Bits{1.0f, 2}, Bits{0.75f, 1}, Bits{0.3f, 0}, Bits{0.0f, 0}, Bits{0.5f, 1}, Bits{2.0f, 3},
                          Bits{1.5f, 2}, Bits{1e-9f, 0}}) {
        EXPECT_EQ(BassIntegerBits(b.magnitude), b.bits) << b.magnitude;
    }
    std::vector<float> set(BassSetWord::Count, 0.0f);
    // The largest magnitude in a group sets the scale for all of it: 1.0 gives a count of 2, so
    // 0.5 becomes 2^29 and -0.25 becomes -2^28. In the block each group is preceded by its count,
    // which puts the groups' counts at words 0, 4 and 10.
    set[0] = 1.0f, set[1] = 0.5f, set[2] = -0.25f;  // scale 2^30
    set[3] = 0.3f;                                 // alone in its group: scale 2^32
    set[8] = -0.75f;                               // scale 2^31
    std::int32_t block[BassCustomBlockWords];
    BassPackCustomBlock(set.data(), block);
    EXPECT_EQ(block[0], 2);
    EXPECT_EQ(block[1], 1 << 30);
    EXPECT_EQ(block[2], 1 << 29);
    EXPECT_EQ(block[3], -(1 << 28));
    EXPECT_EQ(block[4], 0);
    // Computed in double, since the product needs more bits than a float's 24.
    EXPECT_EQ(block[5], static_cast<std::int32_t>(std::round(double(0.3f) * 4294967296.0)));
    EXPECT_EQ(block[10], 1);
    EXPECT_EQ(block[11], static_cast<std::int32_t>(-0.75 * 2147483648.0));
    for (std::uint32_t w = 63; w < BassCustomBlockWords; ++w) EXPECT_EQ(block[w], 0);
}

TEST(BassCoefficientSet, CustomBlockDecodesToTheDesignedSet)
{
    for (float S : {40.0f, 180.0f, 600.0f}) {
        for (std::uint32_t rate : {44100u, 192000u}) {
            const auto set = Design(Custom(S, rate));
            std::int32_t block[BassCustomBlockWords];
            BassPackCustomBlock(set.data(), block);
            std::vector<float> back(BassSetWord::Count, -99.0f);
            // Fatal, because the comparisons below mean nothing without a decoded set.
            ASSERT_EQ(BassUnpackCustomBlock(block, back.data()), 0);
            std::uint32_t at = 0, word = 0;
            // The group sizes in order, 45 coefficients in all. `word` walks the set, while `at`
            // walks the block and also steps over each group's count.
            for (std::uint32_t size : {3u, 5u, 3u, 5u, 3u, 5u, 3u, 5u, 5u, 5u, 3u}) {
                const double divisor = std::ldexp(1.0, 32 - block[at]) - 1.0;
                for (std::uint32_t i = 0; i < size; ++i, ++word) {
                    // Packing multiplies by 2^n but decoding divides by 2^n - 1, which adds an
                    // error of |value| / divisor to the half step of rounding; the last term
                    // allows for float precision.
                    const double bound = (0.5 + std::fabs(set[word])) / divisor + 1.2e-7 * std::fabs(set[word]);
                    EXPECT_NEAR(back[word], set[word], bound) << S << " Hz at " << rate << ", word " << word;
                }
                at += 1 + size;
            }
            // The size comes back as a whole number, its fraction cut off.
            EXPECT_EQ(back[45], std::trunc(S));
            for (std::uint32_t w = 46; w <= 48; ++w) EXPECT_NEAR(back[w], set[w], 1e-9);
            EXPECT_NEAR(back[49], set[49], 1e-5);
            EXPECT_EQ(back[50], 500.0f);
            EXPECT_EQ(back[51], 40.0f);
        }
    }
    // A group whose integer-bit count leaves nothing to divide by is refused.
    std::int32_t block[BassCustomBlockWords] = {};
    // Word 4 is the second group's count, after the first count and its three values. A count of
    // 32 makes the divisor 2^0 - 1 = 0.
    block[4] = 32;
    std::vector<float> out(BassSetWord::Count);
    EXPECT_EQ(BassUnpackCustomBlock(block, out.data()), BassSetRefused);
}

}  // namespace
