// The dynamic crosstalk cancellation: the rate re-map against the bilinear
// mapping it implements, the geometry of the compile step, the listener
// compensation, the checks and the images.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <memory>
#include <sstream>
#include <vector>

#include "kiv/dynamic-ctc/DynamicCtcModule.h"
#include "kiv/testing/AlignedBuffers.h"
#include "kiv/testing/Python.h"
#include "DynamicCtcTestSupport.h"

namespace {

using Kiv::Testing::AlignedMemory;
using Kiv::Testing::ChannelBlock;

// Tests the module through its C functions, from single filter sections up to whole signals.
// Response evaluates one section at a point z, and RowSections gathers real sections for the rate
// tests to use. Compile turns parameters into a compiled record, which Runner loads into an
// instance and feeds block by block with the output of Noise. Expected results come from closed
// formulas, from a second instance, or from a Python script that models the whole canceller.
std::complex<double> Response(const KivBiquadCoefficients& s, std::complex<double> z)
{
    const std::complex<double> zi = 1.0 / z;
    return (double(s.b0) + double(s.b1) * zi + double(s.b2) * zi * zi) / (1.0 + double(s.a1) * zi + double(s.a2) * zi * zi);
}

// The sections of every row, as the compile step picks them at 48000 Hz.
std::vector<KivBiquadCoefficients> RowSections()
{
    std::vector<KivBiquadCoefficients> all;
    const KivModuleConfig config{48000, 256, 2, 48000, 256, 2};
    // The speakers sit at x = -0.1 and 0.1, so the height y sets the half-angle as atan(0.1 / y):
    // about 2.9, 9.5, 14.0, 18.4 and 24.4 degrees. Each lands in a different row.
    for (const float y : {2.0f, 0.6f, 0.4f, 0.3f, 0.22f}) {
        KivDynamicCtcParameters p = DefaultCtcParameters();
        p.headPosition = {0.0f, y, 0.0f};
        // Puts the speakers at the same z as the head, which leaves y as the only thing that
        // changes the angle.
        p.speakerLeft.z = p.speakerRight.z = 0.0f;
        KivDynamicCtcCompiledParameters c{};
        // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function
        // returning void.
        EXPECT_EQ(kivDynamicCtcCompileParameters(&config, &p, &c), 0);
        for (const auto& s : c.shaping) all.push_back(s);
        all.push_back(c.crosstalkFilter);
    }
    return all;
}

TEST(DynamicCtcRemap, MatchesTheBilinearMappingAndReturns)
{
    const std::vector<KivBiquadCoefficients> sections = RowSections();
    // Five rows of three shaping sections and one crosstalk filter.
    ASSERT_EQ(sections.size(), 20u);
    for (const KivBiquadCoefficients& s : sections) {
        KivBiquadCoefficients same{};
        ASSERT_EQ(RemapSectionRate(&s, 48000.0f, &same, 48000.0f), 0);
        // With equal rates the coefficients must come back bit for bit, whereas the round trip
        // through 96000 Hz below is allowed rounding error.
        EXPECT_EQ(std::memcmp(&same, &s, sizeof s), 0);

        KivBiquadCoefficients at96{}, back{};
        ASSERT_EQ(RemapSectionRate(&s, 48000.0f, &at96, 96000.0f), 0);
        ASSERT_EQ(RemapSectionRate(&at96, 96000.0f, &back, 48000.0f), 0);
        const float original[5] = {s.b0, s.b1, s.b2, s.a1, s.a2};
        const float returned[5] = {back.b0, back.b1, back.b2, back.a1, back.a2};
        for (int i = 0; i < 5; ++i) EXPECT_NEAR(returned[i], original[i], 1e-4f) << i;

        // Without pre-warping, the analogue frequency w lands at
        // z = (1 + jw/2f) / (1 - jw/2f) at either rate.
        for (const double w : {2.0 * M_PI * 100.0, 2.0 * M_PI * 2000.0, 2.0 * M_PI * 9000.0}) {
            const std::complex<double> jw(0.0, w);
            // The divisor is 2f: 96000 for the 48000 Hz section and 192000 for the 96000 Hz one.
            // One analogue frequency thus gives two different points z, at which the two sections
            // must respond alike.
            const auto z48 = (1.0 + jw / 96000.0) / (1.0 - jw / 96000.0);
            const auto z96 = (1.0 + jw / 192000.0) / (1.0 - jw / 192000.0);
            const auto h48 = Response(s, z48);
            // The tolerance grows with the response above a magnitude of 1 and stays absolute
            // below it, so deep cuts are not held to a tiny relative error.
            EXPECT_NEAR(std::abs(Response(at96, z96) - h48), 0.0, 2e-3 * std::max(1.0, std::abs(h48))) << w;
        }
    }
    // The denominator is 1 + 2/z + 1/z^2 = (1 + 1/z)^2, a double pole at z = -1. The bilinear
    // mapping sends that point to infinite frequency, so no section at another rate corresponds to
    // it and an error is expected.
    const KivBiquadCoefficients poleAtNyquist{1.0f, 0.0f, 0.0f, 2.0f, 1.0f};
    KivBiquadCoefficients out{};
    EXPECT_EQ(RemapSectionRate(&poleAtNyquist, 48000.0f, &out, 96000.0f), -1001005);
}

KivDynamicCtcCompiledParameters Compile(const KivModuleConfig& config, const KivDynamicCtcParameters& p,
                                        KivModuleResult expected = 0)
{
    KivDynamicCtcCompiledParameters c{};
    // A mismatch is recorded but does not stop the caller, which still receives the record, zeroed
    // wherever the compile step wrote nothing.
    EXPECT_EQ(kivDynamicCtcCompileParameters(&config, &p, &c), expected);
    return c;
}

constexpr KivModuleConfig k48{48000, 256, 2, 48000, 256, 2};

TEST(DynamicCtcCompile, DefaultGeometry)
{
    const KivDynamicCtcCompiledParameters c = Compile(k48, DefaultCtcParameters());
    // From the head at (0, 0.3, 0.5) to a speaker at (0.1, 0, 0.05) the distance is sqrt(0.01 +
    // 0.09 + 0.2025) = 0.55.
    EXPECT_NEAR(c.distanceLeft, 0.55f, 1e-6f);
    EXPECT_FLOAT_EQ(c.distanceLeft, c.distanceRight);
    // speakerAngle is the full angle between the speakers in radians. Half of it is asin(0.1 /
    // 0.55), about 10.48 degrees.
    EXPECT_NEAR(c.speakerAngle * 0.5f * 180.0f / 3.1415927f, 10.48f, 0.05f);
    EXPECT_EQ(c.crosstalkDelay, 2);
    EXPECT_EQ(c.shaping[0].b0, 1.02494f);
    EXPECT_EQ(c.crosstalkFilter.a2, -0.745637f);
    EXPECT_EQ(c.outputGain, 1.0f);
    // With this coefficient the remaining difference shrinks by 10^(-100/48000) per sample, which
    // is to a tenth after 480 samples or 10 ms.
    EXPECT_NEAR(c.crossFadeCoefficient, 1.0 - std::pow(10.0, -100.0 / 48000.0), 1e-6);
    // The crossover is a Linkwitz-Riley pair: two equal sections each.
    EXPECT_EQ(std::memcmp(&c.lowPass[0], &c.lowPass[1], sizeof c.lowPass[0]), 0);
    EXPECT_EQ(std::memcmp(&c.highPass[0], &c.highPass[1], sizeof c.highPass[0]), 0);

    KivDynamicCtcParameters close = DefaultCtcParameters();
    // The head is only 0.05 from the left speaker, yet 0.1 is expected: the compile step keeps the
    // distance from going below that.
    close.headPosition = {-0.1f, 0.05f, 0.05f};
    EXPECT_FLOAT_EQ(Compile(k48, close).distanceLeft, 0.1f);
}

TEST(DynamicCtcCompile, RangesAndFailures)
{
    struct Case {
        // Index into the record seen as floats: 0 is the smoothing, 2 the camera's y, 13 the hinge
        // angle, 19 the z of the head look-at, 20 the gain and 21 the crossover. A range failure
        // in the record check returns -1004000 minus this index; the compile step's gain refusal
        // shares the code of index 19.
        int field;
        float value;
        KivModuleResult check;
        KivModuleResult compile;
    } cases[] = {
        {0, 101.0f, -1004000, -1004000},
        {2, 1.5f, -1004002, -1004002},
        {13, 181.0f, -1004013, -1004013},
        {19, -11.0f, -1004019, -1004019},
        // The record check leaves the gain to the compile step, which holds
        // it to the parameter tree's 0..10 dB, ends included.
        {20, 0.0f, 0, 0},
        {20, 10.0f, 0, 0},
        {20, 10.5f, 0, -1004019},
        {20, -0.5f, 0, -1004019},
        {20, 120.0f, 0, -1004019},
        {20, -40.0f, 0, -1004019},
        {20, std::nanf(""), 0, -1004019},
        // The crossover is not range-checked: what can be designed stably
        // compiles.
        {21, 19.0f, 0, 0},
        {21, 20000.0f, 0, 0},
        // Beyond half the rate, or not a number: no design.
        {21, 30000.0f, 0, -1006001},
        {21, std::nanf(""), 0, -1006001},
        {21, -5.0f, 0, -1006001},
        // Designable, but the poles sit on the unit circle.
        {21, 0.0f, 0, -1006001},
        {21, 1.0f, 0, -1006001},
        {21, 24000.0f, 0, -1006001},
    };
    for (const Case& c : cases) {
        KivDynamicCtcParameters p = DefaultCtcParameters();
        // Works only while the record is an unbroken run of floats in this order, so a new or
        // moved field shifts the indices in the table above.
        reinterpret_cast<float*>(&p)[c.field] = c.value;
        EXPECT_EQ(kivDynamicCtcCheckParameters(&p), c.check) << c.field << " " << c.value;
        KivDynamicCtcCompiledParameters compiled{};
        // A marker that differs from the default geometry's distance of 0.55, so a write to the
        // record would show.
        compiled.distanceLeft = 7.0f;
        EXPECT_EQ(kivDynamicCtcCompileParameters(&k48, &p, &compiled), c.compile) << c.field << " " << c.value;
        // A refused parameter record, or gain, leaves the compiled record untouched.
        if (c.check != 0 || (c.field == 20 && c.compile != 0)) {
            // Refused crossovers are left out of this check; for them only the result code is
            // pinned.
            EXPECT_EQ(compiled.distanceLeft, 7.0f);
        }
        if (c.compile == 0 && c.field == 20) {
            // The tolerance is relative to the gain; 10 dB, for instance, must give about 3.162.
            EXPECT_NEAR(compiled.outputGain, std::pow(10.0, c.value / 20.0), 1e-5 * compiled.outputGain);
        }
    }
    const KivModuleConfig threeChannels{48000, 256, 3, 48000, 256, 2};
    const KivModuleConfig longBlock{48000, 1024, 2, 48000, 1024, 2};
    EXPECT_EQ(kivDynamicCtcCheckConfiguration(&threeChannels), -1003003);
    // 1024 frames are too many, while the 512 used by the head sweep below are accepted.
    EXPECT_EQ(kivDynamicCtcCheckConfiguration(&longBlock), -1003002);
}

// One running instance.
class Runner {
public:
    // Keeps the result of Init instead of asserting on it, since some tests expect a refusal.
    // Tests that go on to process should check init() first.
    Runner(const KivModuleConfig& config, const KivDynamicCtcCompiledParameters& compiled, bool enabled = true)
        : m_config(config), m_block(config)
    {
        std::uint64_t size = 0;
        EXPECT_EQ(kivDynamicCtcGetInstanceSize(&config, &size), 0);
        m_memory = std::make_unique<AlignedMemory>(size);
        m_init = kivDynamicCtcInit(m_memory->inst(), &config, &compiled, enabled);
    }
    KivModuleResult init() const { return m_init; }
    KivModuleInst* inst() { return m_memory->inst(); }
    // Feeds whole blocks and returns as many samples as it was given. A last part shorter than a
    // block is not processed and stays zero in the output, so inputs should be a multiple of the
    // block size. Filter and delay state carries over from one call to the next.
    std::vector<std::vector<float>> Run(const std::vector<std::vector<float>>& in)
    {
        const std::uint32_t n = m_config.inputFrameCount;
        std::vector<std::vector<float>> out(2, std::vector<float>(in[0].size(), 0.0f));
        for (std::size_t at = 0; at + n <= in[0].size(); at += n) {
            for (int c = 0; c < 2; ++c) std::copy_n(in[c].data() + at, n, m_block.channels()[c]);
            // Processing is in place: the same channel buffers hold the input before the call and
            // the output after it, so they are copied out before the next block is loaded.
            EXPECT_EQ(kivDynamicCtcProcess(inst(), m_block.channels()), 0);
            for (int c = 0; c < 2; ++c) std::copy_n(m_block.channels()[c], n, out[c].data() + at);
        }
        return out;
    }

private:
    KivModuleConfig m_config;
    ChannelBlock m_block;
    std::unique_ptr<AlignedMemory> m_memory;
    KivModuleResult m_init = 0;
};

std::vector<std::vector<float>> Noise(std::size_t frames)
{
    // One block as long as the whole signal serves only as a source of samples, so frames may go
    // beyond the block size the module accepts, as with 256 * 12 = 3072.
    ChannelBlock block({48000, static_cast<std::uint32_t>(frames), 2, 48000, static_cast<std::uint32_t>(frames), 2}, 3);
    return {std::vector<float>(block.channels()[0], block.channels()[0] + frames),
            std::vector<float>(block.channels()[1], block.channels()[1] + frames)};
}

// Distances of 2 m and 1 m: channel 1 is the first channel of the equal-distance
// rendering, delayed by trunc(0.9 * 48000 / 343 + 0.5) samples and lowered by
// 0.45 * 20 log10(2) dB.
TEST(DynamicCtcModule, ListenerCompensation)
{
    const KivDynamicCtcCompiledParameters equal = Compile(k48, DefaultCtcParameters());
    // Only the two distances are changed, directly in the compiled record. Filters, crosstalk
    // delay and gain stay equal, so any difference in output comes from the listener compensation.
    KivDynamicCtcCompiledParameters apart = equal;
    apart.distanceLeft = 2.0f;
    apart.distanceRight = 1.0f;
    Runner a(k48, equal);
    Runner b(k48, apart);
    const auto in = Noise(256 * 8);
    const auto outA = a.Run(in);
    const auto outB = b.Run(in);
    const float level = 0.45f * 20.0f * std::log10(2.0f);
    const float g0 = std::pow(10.0f, level / 20.0f);
    // The level is 0.45 * 6.02 = 2.71 dB, so the farther channel 0 is raised by about 1.366 and
    // the nearer channel 1 lowered by about 0.732.
    const float g1 = std::pow(10.0f, -level / 20.0f);
    // Starting at 512 skips the first two blocks and keeps k - 126 inside the signal.
    for (std::size_t k = 512; k < in[0].size(); ++k) {
        ASSERT_NEAR(outB[0][k], g0 * outA[0][k], 1e-5f) << k;
        // 0.9 * 48000 / 343 + 0.5 is 126.4, truncated to 126 samples.
        ASSERT_NEAR(outB[1][k], g1 * outA[1][k - 126], 1e-5f) << k;
    }
}

TEST(DynamicCtcModule, DisabledPassesUnchangedAndShortBlocksAreRefused)
{
    const auto in = Noise(256 * 3);
    Runner off(k48, Compile(k48, DefaultCtcParameters()), false);
    // Exact equality means a disabled instance adds neither delay nor rounding. It also relies on
    // the input being three whole blocks, as Run would leave a remainder at zero.
    EXPECT_EQ(off.Run(in), in);

    KivDynamicCtcParameters wide = DefaultCtcParameters();
    // A height of 0.22 gives the widest half-angle used here, about 24.4 degrees, and with it a
    // crosstalk delay of 9 samples, more than the block of 4 frames.
    wide.headPosition = {0.0f, 0.22f, 0.0f};
    wide.speakerLeft.z = wide.speakerRight.z = 0.0f;
    const KivModuleConfig tiny{48000, 4, 2, 48000, 4, 2};
    const KivDynamicCtcCompiledParameters row4 = Compile(tiny, wide);
    ASSERT_EQ(row4.crosstalkDelay, 9);
    EXPECT_EQ(Runner(tiny, row4).init(), -1003002);
    // A running instance keeps its record when offered one it cannot process.
    KivDynamicCtcCompiledParameters row0 = Compile(tiny, DefaultCtcParameters());
    // Lowered from the 2 samples of the default geometry, so that this instance starts with blocks
    // of 4 frames.
    row0.crosstalkDelay = 1;
    Runner running(tiny, row0);
    ASSERT_EQ(running.init(), 0);
    EXPECT_EQ(kivDynamicCtcSetCompiledParameters(running.inst(), &row4), -1003002);
}

// The crosstalk line holds 1 to 9 samples: a record outside is refused
// before it can index the line, at Init and on a running instance.
TEST(DynamicCtcModule, CrosstalkDelayOutsideTheLineIsRefused)
{
    const KivDynamicCtcCompiledParameters base = Compile(k48, DefaultCtcParameters());
    Runner running(k48, base);
    ASSERT_EQ(running.init(), 0);
    // Both ends of the range and the nearest value beyond each, plus 0 and 10 against 1 and 9. The
    // check, Init and the setter must give the same answer for every one.
    for (const auto& [delay, expected] : {std::pair{0, -1003009}, std::pair{1, 0}, std::pair{9, 0},
                                          std::pair{10, -1003009}, std::pair{-1, -1003009}}) {
        KivDynamicCtcCompiledParameters c = base;
        c.crosstalkDelay = delay;
        EXPECT_EQ(kivDynamicCtcCheckCompiledParametersConfiguration(&k48, &c), expected) << delay;
        EXPECT_EQ(Runner(k48, c).init(), expected) << delay;
        // The same running instance takes all five records in turn, so accepted delays are also
        // tried after refused ones.
        EXPECT_EQ(kivDynamicCtcSetCompiledParameters(running.inst(), &c), expected) << delay;
    }
}

// A head sweeping across and along the speaker line at 192000 Hz, with path
// differences beyond what the listener line holds: every output is finite.
TEST(DynamicCtcModule, HeadSweepAtTheHighestRate)
{
    const KivModuleConfig config{192000, 512, 2, 192000, 512, 2};
    KivDynamicCtcParameters p = DefaultCtcParameters();
    // Speakers 2 m apart allow a path difference of up to 2 m, about 2 * 192000 / 343 = 1120
    // samples at this rate.
    p.speakerLeft = {-1.0f, 0.0f, 0.0f};
    p.speakerRight = {1.0f, 0.0f, 0.0f};
    Runner runner(config, Compile(config, p));
    ASSERT_EQ(runner.init(), 0);
    const auto in = Noise(512);
    for (int step = 0; step <= 40; ++step) {
        const float t = -10.0f + step * 0.5f;
        // Every third step puts the head exactly on the line through the speakers. At step 18 it
        // is at x = -1, on the left speaker itself, where the true distance is zero.
        p.headPosition = {t, step % 3 == 0 ? 0.0f : 0.3f, 0.0f};
        const KivDynamicCtcCompiledParameters c = Compile(config, p);
        ASSERT_TRUE(std::isfinite(c.speakerAngle)) << t;
        ASSERT_EQ(kivDynamicCtcSetCompiledParameters(runner.inst(), &c), 0);
        // One block per position, with the instance kept throughout, so the changes between
        // records are exercised too.
        for (const auto& channel : runner.Run(in)) {
            for (const float v : channel) ASSERT_TRUE(std::isfinite(v)) << t;
        }
    }
}

// The canceller against one built with scipy from the crossover's design
// rule and row 2's sections and delay (a half-angle near 15 degrees, the head
// equidistant from both speakers so the listener correction is neutral):
// each channel keeps its low band two samples late, its own shaped high band
// and loses the other channel's delayed, filtered high band.
constexpr const char* kReferenceCanceller = R"(
import sys
import numpy as np
from scipy import signal
head = sys.stdin.readline().split()
rate, fc, gain = float(head[0]), float(head[1]), float(head[2])
x = np.array([[float(v) for v in sys.stdin.readline().split()] for _ in range(2)])
shaping = [[1.01744, -1.97139, 0.954395, 1, -1.97139, 0.971838],
           [0.937453, -1.33902, 0.562385, 1, -1.33902, 0.499838],
           [1.13465, 1.29016, 0.212567, 1, 1.29016, 0.347216]]
crosstalk = [[0.0622334, 0.124467, 0.0622334, 1, -0.00163999, -0.749427]]
delay = 6
low = signal.butter(2, fc, 'lowpass', fs=rate, output='sos')
high = signal.butter(2, fc, 'highpass', fs=rate, output='sos')
def late(v, n):
    return np.concatenate([np.zeros(n), v[:len(v) - n]])
bands = []
for c in range(2):
    lo = late(signal.sosfilt(np.vstack([low, low]), x[c]), 2)
    hi = signal.sosfilt(np.array(shaping), gain * signal.sosfilt(np.vstack([high, high]), x[c]))
    xt = signal.sosfilt(np.array(crosstalk), late(hi, delay))
    bands.append((lo, hi, xt))
for c in range(2):
    lo, hi, _ = bands[c]
    print(' '.join('%.9g' % v for v in lo + hi - bands[1 - c][2]))
)";

TEST(DynamicCtcModule, MatchesAReferenceCancellerBuiltWithScipy)
{
    KivDynamicCtcParameters p = DefaultCtcParameters();
    // atan(0.1 / 0.4) is about 14 degrees, which selects the row whose sections are written out in
    // the script. A different height would need different numbers there.
    p.headPosition = {0.0f, 0.4f, 0.0f};
    p.speakerLeft.z = p.speakerRight.z = 0.0f;
    p.gainDb = 4.0f;
    p.crossoverFrequency = 700.0f;
    const KivDynamicCtcCompiledParameters compiled = Compile(k48, p);
    // Confirms that the expected row was picked; the script has the same delay of 6 fixed in its
    // text.
    ASSERT_EQ(compiled.crosstalkDelay, 6);
    Runner runner(k48, compiled);
    ASSERT_EQ(runner.init(), 0);
    const auto in = Noise(256 * 12);
    const auto out = runner.Run(in);

    std::ostringstream input;
    // Nine significant digits are enough to carry any float through text without loss.
    input.precision(9);
    // The header the script reads first: rate, crossover and gain. The gain is sent as a factor,
    // so 4 dB becomes about 1.585.
    input << 48000 << ' ' << p.crossoverFrequency << ' ' << std::pow(10.0, p.gainDb / 20.0) << '\n';
    for (const auto& channel : in) {
        for (const float v : channel) input << v << ' ';
        input << '\n';
    }
    const auto result = Kiv::Testing::RunPython(kReferenceCanceller, input.str());
    ASSERT_EQ(result.exitCode, 0);
    std::istringstream lines(result.output);
    for (int c = 0; c < 2; ++c) {
        double worst = 0.0;
        for (std::size_t k = 0; k < in[c].size(); ++k) {
            double expected = 0.0;
            // The script prints one line per channel in order, so reading on without regard to
            // line ends keeps the two in step.
            ASSERT_TRUE(lines >> expected) << "reference short at " << c << ":" << k;
            worst = std::max(worst, std::fabs(expected - out[c][k]));
        }
        EXPECT_LT(worst, 2e-4) << "channel " << c;
    }
}

TEST(DynamicCtcImages, RoundTripsAndReservedWord)
{
    KivDynamicCtcParameters p = DefaultCtcParameters();
    p.gainDb = 3.5f;
    std::uint64_t size = 0;
    ASSERT_EQ(kivDynamicCtcGetParametersImageSize(&p, &size), 0);
    ASSERT_EQ(size, 128u);
    std::vector<std::uint8_t> unco(size);
    ASSERT_EQ(kivDynamicCtcWriteParametersImage(unco.data(), &p), 0);
    KivDynamicCtcParameters back{};
    ASSERT_EQ(kivDynamicCtcReadParametersImage(unco.data(), unco.size(), &back, sizeof back), 0);
    // Comparing bytes also catches a lost sign of zero: the default left speaker has y = -0.0,
    // which would compare equal to 0.0 as a float.
    EXPECT_EQ(std::memcmp(&back, &p, sizeof p), 0);

    const KivModuleConfig config{88200, 128, 2, 88200, 128, 2};
    KivDynamicCtcCompiledParameters c = Compile(config, p);
    ASSERT_EQ(kivDynamicCtcGetCompiledParametersImageSize(&c, &size), 0);
    ASSERT_EQ(size, 252u);
    std::vector<std::uint8_t> comp(size);
    ASSERT_EQ(kivDynamicCtcWriteCompiledParametersImage(comp.data(), &c), 0);
    std::uint64_t recordSize = 0;
    ASSERT_EQ(kivDynamicCtcGetCompiledParametersSizeFromImage(comp.data(), comp.size(), &recordSize), 0);
    KivDynamicCtcCompiledParameters cBack{};
    // Room for one byte less than the reported record size must be refused; the same image is then
    // read with the full size.
    EXPECT_EQ(kivDynamicCtcReadCompiledParametersImage(comp.data(), comp.size(), &cBack, recordSize - 1), -1005006);
    ASSERT_EQ(kivDynamicCtcReadCompiledParametersImage(comp.data(), comp.size(), &cBack, recordSize), 0);
    EXPECT_EQ(std::memcmp(&cBack, &c, sizeof c), 0);

    // Set only after the round trip, since a record with a nonzero reserved word can be neither
    // sized nor written.
    c.reserved = 1;
    EXPECT_EQ(kivDynamicCtcGetCompiledParametersImageSize(&c, &size), -1003008);
    EXPECT_EQ(kivDynamicCtcWriteCompiledParametersImage(comp.data(), &c), -1003008);
}

}  // namespace
