// The fixed cascade against scipy's sosfilt, and the stability tests.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <vector>

#include "kiv/dsp/BiquadCascade.h"
#include "kiv/dsp/FilterDesign.h"
#include "kiv/testing/Python.h"
#include "kiv/testing/Signals.h"

namespace {

// Cascade memory of the reported size.
struct CascadeMemory {
    // The reported byte size is rounded up to whole 64-bit words, so the block starts 8-aligned
    // for the pointers in the cascade's head. Three sections report 108 bytes, which gives 108 / 8
    // + 1 = 14 words or 112 bytes.
    explicit CascadeMemory(std::uint32_t n) {
        std::uint64_t size = 0;
        EXPECT_EQ(BiquadCascadeGetInstanceSize(n, &size), 0);
        bytes.assign(size / 8 + 1, 0);
    }
    // The cascade lives in the vector's heap storage and holds pointers into that same block.
    // Moving a CascadeMemory keeps them valid, as when a vector of them grows; a copy's pointers
    // would still lead into the source block.
    KivBiquadCascade* get() { return reinterpret_cast<KivBiquadCascade*>(bytes.data()); }
    std::vector<std::uint64_t> bytes;
};

using Kiv::Testing::Noise;

// A low-pass, a shelf and a band-pass: 6 sections with poles at several radii.
std::vector<KivBiquadCoefficients> TestSections() {
    // An order 7 low-pass takes three second-order sections and one for the odd pole, so the
    // design call fills exactly these four slots.
    std::vector<KivBiquadCoefficients> sections(4);
    const KivButterworthDesignSpec butter{7, 3000.0f, 1.0f, 48000.0f};
    EXPECT_EQ(DesignButterworthLowPass(&butter, sections.data()), 0);
    KivBiquadCoefficients shelf{}, band{};
    const KivFilterDesignSpec shelfSpec{200.0f, 0.8f, 2.0f, 48000.0f};
    const KivFilterDesignSpec bandSpec{5000.0f, 3.0f, 1.5f, 48000.0f};
    EXPECT_EQ(DesignLowShelfSection(&shelfSpec, &shelf), 0);
    EXPECT_EQ(DesignBandPassSection(&bandSpec, &band), 0);
    // Appended after the four low-pass sections, these make six; the channel test below relies on
    // that count when it picks start offsets.
    sections.push_back(shelf);
    sections.push_back(band);
    return sections;
}

TEST(BiquadCascade, MatchesSosfiltOnNoise) {
    const auto sections = TestSections();
    const auto input = Noise(10000, 7);
    CascadeMemory memory(sections.size());
    ASSERT_EQ(BiquadCascadeInit(memory.get(), sections.size(), sections.data()), 0);
    std::vector<float> output(input.size());
    ASSERT_EQ(BiquadCascadeProcess(memory.get(), input.data(), output.data(), input.size()), 0);

    std::ostringstream text;
    // Nine significant digits bring any float back unchanged, so the Python side filters with
    // exactly the coefficients and samples used here.
    text.precision(9);
    // Five numbers a line, without a0. The script inserts a column of ones as the fourth value
    // because sosfilt wants six per section, and it passes a1 and a2 on with their signs
    // unchanged.
    for (const auto& k : sections) text << k.b0 << ' ' << k.b1 << ' ' << k.b2 << ' ' << k.a1 << ' ' << k.a2 << '\n';
    // The script splits on this marker and expects exactly two parts. A negative number carries a
    // single minus, so the pair can't turn up within the data.
    text << "--\n";
    for (float v : input) text << v << '\n';
    const auto result = Kiv::Testing::RunPython(R"(
import sys
import numpy as np
from scipy import signal
head, tail = sys.stdin.read().split('--')
sos = np.array([[float(v) for v in line.split()] for line in head.strip().splitlines()])
sos = np.hstack([sos[:, :3], np.ones((len(sos), 1)), sos[:, 3:]])
x = np.array([float(v) for v in tail.split()])
print('\n'.join(repr(v) for v in signal.sosfilt(sos, x)))
)",
                                                text.str());
    ASSERT_EQ(result.exitCode, 0);
    std::istringstream lines(result.output);
    double sumSquares = 0.0;
    for (float y : output) {
        double reference;
        // Stops the test if the script printed fewer values than there are output samples, instead
        // of comparing against a stale number.
        ASSERT_TRUE(lines >> reference);
        sumSquares += (y - reference) * (y - reference);
    }
    // The reference runs in double precision, so equality can't be asked for; the bound is on the
    // root mean square of the error over the whole signal.
    EXPECT_LE(std::sqrt(sumSquares / output.size()), 2e-6);
}

TEST(BiquadCascade, StateCarriesAcrossBlocksAndInPlaceEqualsOutOfPlace) {
    const auto sections = TestSections();
    const auto input = Noise(3000, 11);

    CascadeMemory whole(sections.size());
    ASSERT_EQ(BiquadCascadeInit(whole.get(), sections.size(), sections.data()), 0);
    std::vector<float> expected(input.size());
    ASSERT_EQ(BiquadCascadeProcess(whole.get(), input.data(), expected.data(), input.size()), 0);

    CascadeMemory pieces(sections.size());
    ASSERT_EQ(BiquadCascadeInit(pieces.get(), sections.size(), sections.data()), 0);
    // The input is copied because the pieces below are filtered in place, each call reading and
    // overwriting the same range.
    std::vector<float> buffer = input;
    std::size_t at = 0;
    // The lengths add up to 3000, the whole input, which the check on the running offset confirms.
    // They mix a single sample, an odd length and long blocks, so state has to survive very uneven
    // cuts.
    for (std::size_t length : {1, 255, 256, 1000, 1488}) {
        ASSERT_EQ(BiquadCascadeProcess(pieces.get(), buffer.data() + at, buffer.data() + at, length), 0);
        at += length;
    }
    ASSERT_EQ(at, input.size());
    // Bytes are compared, not float values, so even a zero of the other sign would count as a
    // difference.
    EXPECT_EQ(std::memcmp(buffer.data(), expected.data(), buffer.size() * sizeof(float)), 0);

    // Out of place leaves the input as it was.
    const auto copy = input;
    std::vector<float> out(input.size());
    // This cascade still holds the state left by the first run. Without the reset the second run
    // would begin with the tail of the first and differ from the expected samples.
    ASSERT_EQ(BiquadCascadeReset(whole.get()), 0);
    ASSERT_EQ(BiquadCascadeProcess(whole.get(), input.data(), out.data(), input.size()), 0);
    EXPECT_EQ(input, copy);
    EXPECT_EQ(std::memcmp(out.data(), expected.data(), out.size() * sizeof(float)), 0) << "Reset clears all state";
}

// The plain order: section 1 over the whole block, then section 2, ...
std::vector<float> OneSectionAfterAnother(const std::vector<KivBiquadCoefficients>& sections, std::vector<float> x) {
    for (const auto& k : sections) {
        // State starts at zero for each section and then runs through the whole block, which
        // matches a freshly initialised cascade. The block is taken by value, so the caller's
        // input survives.
        float s1 = 0.0f, s2 = 0.0f;
        for (float& v : x) v = BiquadSectionTick(k, v, s1, s2);
    }
    return x;
}

TEST(BiquadCascade, GivesTheSameBitsAsRunningOneSectionAfterAnother) {
    auto pool = TestSections();
    const auto more = TestSections();
    // Doubling the pool to twelve sections leaves enough for the longest cascade of nine.
    pool.insert(pool.end(), more.begin(), more.end());
    // Counts 1 to 9 reach each way RunCascade can split its work: 3 is one short group, 4 one full
    // group, 7 is 4 + 3, and 9 is 4 + 4 + 1.
    for (std::uint32_t n = 1; n <= 9; ++n) {
        const std::vector<KivBiquadCoefficients> sections(pool.begin(), pool.begin() + n);
        // A group of four has a lead of 3, so RunSkewed handles 1 to 3 frames section by section.
        // Four frames is the shortest skewed block: three lead-in steps, one step with all four
        // sections, three run-out steps.
        for (std::uint32_t frames : {1u, 2u, 3u, 4u, 5u, 256u}) {
            const auto input = Noise(frames, n + frames);
            CascadeMemory memory(n);
            ASSERT_EQ(BiquadCascadeInit(memory.get(), n, sections.data()), 0);
            std::vector<float> out(frames);
            ASSERT_EQ(BiquadCascadeProcess(memory.get(), input.data(), out.data(), frames), 0);
            const auto expected = OneSectionAfterAnother(sections, input);
            EXPECT_EQ(std::memcmp(out.data(), expected.data(), frames * sizeof(float)), 0)
                << n << " sections, " << frames << " frames";
        }
    }
}

TEST(BiquadCascade, ChannelsInOnePassGiveTheBitsOfOneCascadeAfterAnother) {
    // Per channel cascades of 1, 2 and 3 sections from the pool, or two
    // sections in one or two cascades, each channel's own; out of place and
    // in place; blocks with state carried.
    const auto pool = TestSections();
    // Each inner list gives the section counts of one channel's cascades, in running order. The
    // last two both total two sections, once in a single cascade and once split over two.
    const std::vector<std::vector<std::uint32_t>> layouts = {{1, 2, 3}, {2}, {1, 1}};
    for (const auto& layout : layouts)
    for (std::uint32_t channels : {1u, 2u, 3u}) {
        for (bool inPlace : {false, true}) {
            SCOPED_TRACE(testing::Message() << channels << " channels, in place " << inPlace << ", "
                                            << layout.size() << " cascades");
            const auto per = static_cast<std::uint32_t>(layout.size());
            std::vector<CascadeMemory> together, alone;
            for (std::uint32_t c = 0; c < channels; ++c)
                for (std::uint32_t k = 0; k < per; ++k) {
                    // With six pool sections the start is taken modulo 4, so it is at most 3. The
                    // longest cascade has 3 sections and then ends at 3 + 3 = 6, just inside the
                    // pool.
                    const std::uint32_t n = layout[k], first = (c + k) % (pool.size() - 2);
                    together.emplace_back(n);
                    alone.emplace_back(n);
                    ASSERT_EQ(BiquadCascadeInit(together.back().get(), n, pool.data() + first), 0);
                    ASSERT_EQ(BiquadCascadeInit(alone.back().get(), n, pool.data() + first), 0);
                }
            // Grouped by channel: cascade k of channel c sits at c * per + k, the same index used
            // for the separate cascades.
            std::vector<KivBiquadCascade*> table;
            for (auto& m : together) table.push_back(m.get());
            // Both sets of cascades live outside this loop, so each block carries on from the
            // state of the one before, including across blocks of 1 and 3 frames.
            for (std::uint32_t frames : {256u, 1u, 3u, 480u}) {
                std::vector<std::vector<float>> in, out, expected;
                for (std::uint32_t c = 0; c < channels; ++c) {
                    in.push_back(Noise(frames, 10 * c + frames));
                    // Out of place, the 9.0 fill makes any sample the call fails to write stand
                    // out.
                    out.push_back(inPlace ? in.back() : std::vector<float>(frames, 9.0f));
                    expected.push_back(in.back());
                    // The expected signal passes through the channel's cascades one after another
                    // in place, so the output of cascade k feeds cascade k + 1.
                    for (std::uint32_t k = 0; k < per; ++k)
                        ASSERT_EQ(BiquadCascadeProcess(alone[c * per + k].get(), expected[c].data(), expected[c].data(), frames), 0);
                }
                std::vector<const float*> ins;
                std::vector<float*> outs;
                for (std::uint32_t c = 0; c < channels; ++c) {
                    outs.push_back(out[c].data());
                    ins.push_back(inPlace ? out[c].data() : in[c].data());
                }
                ASSERT_EQ(BiquadCascadeProcessChannels(table.data(), per, channels, ins.data(), outs.data(), frames), 0);
                for (std::uint32_t c = 0; c < channels; ++c)
                    EXPECT_EQ(std::memcmp(out[c].data(), expected[c].data(), frames * sizeof(float)), 0)
                        << "channel " << c << ", " << frames << " frames";
            }
        }
    }
    const float* ins[1] = {nullptr};
    float* outs[1] = {nullptr};
    EXPECT_EQ(BiquadCascadeProcessChannels(nullptr, 1, 1, ins, outs, 4), -1001002);
}

TEST(BiquadCascade, LayoutFollowsTheHeadInOneBlock) {
    // Fifteen different values, so a swapped or shifted coefficient shows in the byte comparison.
    const KivBiquadCoefficients sections[3] = {{1, 2, 3, 4, 5}, {6, 7, 8, 9, 10}, {11, 12, 13, 14, 15}};
    std::uint64_t size = 0;
    ASSERT_EQ(BiquadCascadeGetInstanceSize(3, &size), 0);
    // A head of 24 bytes, then 28 per section: five float coefficients (20 bytes) and two float
    // states (8 bytes).
    EXPECT_EQ(size, 28u * 3 + 24);
    // A non-zero fill means the zero states checked below must have been written by the init call.
    std::vector<unsigned char> bytes(size, 0xAB);
    auto* cascade = reinterpret_cast<KivBiquadCascade*>(bytes.data());
    ASSERT_EQ(BiquadCascadeInit(cascade, 3, sections), 0);
    EXPECT_EQ(cascade->sectionCount, 3u);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(cascade->coefficients), bytes.data() + 24);
    // The states follow all the coefficients: 24 + 3 * 20 = byte 84, leaving 24 bytes for two
    // floats per section.
    EXPECT_EQ(reinterpret_cast<unsigned char*>(cascade->states), bytes.data() + 24 + 60);
    EXPECT_EQ(std::memcmp(cascade->coefficients, sections, sizeof(sections)), 0);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(cascade->states[i], 0.0f);
}

TEST(BiquadCascade, RefusesNullAndZeroArguments) {
    const KivBiquadCoefficients k{1, 0, 0, 0, 0};
    CascadeMemory memory(1);
    float buffer[4] = {};
    std::uint64_t size = 0;
    EXPECT_EQ(BiquadCascadeGetInstanceSize(1, nullptr), -1001002);
    EXPECT_EQ(BiquadCascadeGetInstanceSize(0, &size), -1001003);
    EXPECT_EQ(BiquadCascadeInit(nullptr, 1, &k), -1001002);
    EXPECT_EQ(BiquadCascadeInit(memory.get(), 1, nullptr), -1001002);
    EXPECT_EQ(BiquadCascadeInit(memory.get(), 0, &k), -1001003);
    // A valid init comes first, so in the process calls that follow the null argument is the only
    // thing wrong.
    ASSERT_EQ(BiquadCascadeInit(memory.get(), 1, &k), 0);
    EXPECT_EQ(BiquadCascadeProcess(nullptr, buffer, buffer, 4), -1001002);
    EXPECT_EQ(BiquadCascadeProcess(memory.get(), nullptr, buffer, 4), -1001002);
    EXPECT_EQ(BiquadCascadeProcess(memory.get(), buffer, nullptr, 4), -1001002);
    EXPECT_EQ(BiquadCascadeReset(nullptr), -1001002);
    EXPECT_EQ(BiquadCascadeCheckStability(nullptr, 1), -1001002);
    EXPECT_EQ(BiquadCheckStabilityClosed(nullptr, 1), -1001002);
}

TEST(BiquadCascade, StabilityWithMarginAndClosedTriangle) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float a1;
        float a2;
        KivModuleResult margin;  // BiquadCascadeCheckStability
        KivModuleResult closed;  // BiquadCheckStabilityClosed
    };
    // A section is stable when |a2| < 1 and |a1| < 1 + a2. The low pass near DC passes narrowly,
    // with 1.9537 against 1.9548. The closed check also accepts the edges of that triangle.
    // Comparisons with NaN are false, so a check must demand the good range, not look for the bad
    // one, to refuse those rows.
    const Case cases[] = {
        {0.0f, 0.5f, 0, 0},
        {-1.9537f, 0.9548f, 0, 0},       // low pass near DC
        {0.0f, 1.0f, -1001005, 0},       // poles on the unit circle
        {-2.0f, 1.0f, -1001005, 0},      // double pole at z = 1
        {2.0f, 1.0f, -1001005, 0},       // double pole at z = -1
        {0.0f, 1.01f, -1001005, -1001005},
        {2.5f, 1.0f, -1001005, -1001005},
        {-2.5f, 1.0f, -1001005, -1001005},
        {0.5f, -1.6f, -1001005, -1001005},
        {nan, 0.5f, -1001005, -1001005},
        {0.0f, nan, -1001005, -1001005},
        {inf, 0.0f, -1001005, -1001005},
    };
    for (const auto& c : cases) {
        // Put the section under test second, after a stable one.
        const KivBiquadCoefficients sections[2] = {{1, 0, 0, 0.1f, 0.2f}, {1, 0, 0, c.a1, c.a2}};
        EXPECT_EQ(BiquadCascadeCheckStability(sections, 2), c.margin) << c.a1 << " " << c.a2;
        EXPECT_EQ(BiquadCheckStabilityClosed(sections, 2), c.closed) << c.a1 << " " << c.a2;
    }
    const KivBiquadCoefficients any{};
    // No sections means nothing unstable, so a count of zero succeeds here, while the size and
    // init calls refuse it.
    EXPECT_EQ(BiquadCascadeCheckStability(&any, 0), 0);
}

}  // namespace
