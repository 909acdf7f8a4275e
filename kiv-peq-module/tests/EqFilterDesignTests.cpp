// Filter design and the parametric compile step, against independent
// designs in numpy/scipy and against the properties each design must have.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "PeqTestSupport.h"
#include "kiv/peq/EqFilterDesign.h"
#include "kiv/testing/Python.h"

using namespace PeqTest;

namespace {

// Reading stops at the first word that is not a number. Damaged script output therefore shows up
// as a short vector, which the size assertions in the tests catch.
std::vector<double> ReadNumbers(const std::string& text)
{
    std::istringstream in(text);
    std::vector<double> values;
    double v = 0.0;
    while (in >> v) values.push_back(v);
    return values;
}

// Passband response of scipy's elliptic design, then the band where its
// stopband attenuation holds: "n f1 dB1 ... fn dBn lo hi" per case.
const char* kEllipticOracle = R"(
import sys
import numpy as np
from scipy import signal
for line in sys.stdin:
    order, high, f, fs = line.split()
    order, high, f, fs = int(order), int(high) == 1, float(f), float(fs)
    rp = -20 * np.log10(0.99)
    rs = 40.0
    b, a = signal.ellip(order, rp, rs, f / (fs / 2), btype='highpass' if high else 'lowpass')
    if high:
        passband = np.linspace(f, fs / 2 * 0.995, 60)
    else:
        passband = np.linspace(1.0, f, 60)
    _, h = signal.freqz(b, a, worN=passband, fs=fs)
    db = 20 * np.log10(np.abs(h))
    grid = np.linspace(1.0, fs / 2 * 0.999, 20000)
    _, hg = signal.freqz(b, a, worN=grid, fs=fs)
    dbg = 20 * np.log10(np.maximum(np.abs(hg), 1e-30))
    ok = dbg <= -rs + 1e-3
    if high:
        # largest edge below f such that everything under it is in the stopband
        idx = np.argmax(~ok)
        lo, hi = 1.0, grid[max(idx - 1, 0)]
    else:
        bad = np.nonzero(~ok)[0]
        lo, hi = grid[bad[-1] + 1], grid[-1]
    print(len(passband), ' '.join('%.9g %.9g' % (x, y) for x, y in zip(passband, db)), '%.9g %.9g' % (lo, hi))
)";

struct EllipticCase {
    std::uint32_t order;
    std::uint32_t type;  // low or high pass
    float frequency;
};

TEST(EllipticDesign, MatchesScipyInPassbandAndReachesStopband)
{
    // Orders 1 to 4 at 1000 Hz for both directions, then one high and one low corner frequency,
    // where a warped frequency axis would show errors first.
    const std::vector<EllipticCase> cases = {
        {1, KivEqTypeLowPass, 1000.0f},  {2, KivEqTypeLowPass, 1000.0f},  {3, KivEqTypeLowPass, 1000.0f},
        {4, KivEqTypeLowPass, 1000.0f},  {1, KivEqTypeHighPass, 1000.0f}, {2, KivEqTypeHighPass, 1000.0f},
        {3, KivEqTypeHighPass, 1000.0f}, {4, KivEqTypeHighPass, 1000.0f}, {4, KivEqTypeLowPass, 8000.0f},
        {3, KivEqTypeHighPass, 150.0f},
    };
    std::string input;
    for (const auto& c : cases) {
        // One line per case as the script splits it: order, 1 for high pass or 0 for low pass,
        // frequency, sample rate. The first case reads "1 0 1000.000000 48000".
        input += std::to_string(c.order) + " " + (c.type == KivEqTypeHighPass ? "1 " : "0 ") +
                 std::to_string(c.frequency) + " 48000\n";
    }
    // All cases go through a single Python run. The script prints one line per case in input
    // order, so the loop below reads the output in step with the same list.
    const auto oracle = Kiv::Testing::RunPython(kEllipticOracle, input);
    ASSERT_EQ(oracle.exitCode, 0);
    std::istringstream lines(oracle.output);
    for (const auto& c : cases) {
        SCOPED_TRACE("order " + std::to_string(c.order) + (c.type == KivEqTypeHighPass ? " high" : " low") +
                     " pass at " + std::to_string(c.frequency));
        std::string line;
        ASSERT_TRUE(std::getline(lines, line));
        const std::vector<double> v = ReadNumbers(line);
        const std::size_t n = static_cast<std::size_t>(v.at(0));
        // One count, n pairs of frequency and level, and the two stopband edges. The script uses
        // 60 points, which makes 123 numbers.
        ASSERT_EQ(v.size(), 2 * n + 3);

        // Gain stays at 0 dB because the script applies none, and the topology is given explicitly
        // to select the elliptic design.
        Parameters params({Filter(c.type, c.frequency, 1.0f, 0.0f, c.order, 0, KivEqTopologyElliptic)});
        Compiled compiled(Config(48000, 256, 1), params);
        ASSERT_EQ(compiled.result, 0);
        for (std::size_t i = 0; i < n; ++i) {
            // Pair i starts at index 1 + 2i: the frequency first, then the level in dB.
            const double f = v[1 + 2 * i];
            EXPECT_NEAR(ChannelResponseDb(*compiled.record, 0, f), v[2 + 2 * i], 0.05) << "at " << f << " Hz";
        }
        // The edges come from scipy's own response, so the test asks for the attenuation only
        // where the reference design reaches it too.
        const double lo = v[2 * n + 1];
        const double hi = v[2 * n + 2];
        // Takes 401 evenly spaced points, both edges included.
        for (int i = 0; i <= 400; ++i) {
            const double f = lo + (hi - lo) * i / 400.0;
            // The script designs for 40 dB of stopband attenuation; 0.05 dB is left for
            // single-precision coefficients.
            EXPECT_LE(ChannelResponseDb(*compiled.record, 0, f), -40.0 + 0.05) << "at " << f << " Hz";
        }
    }
}

TEST(EllipticDesign, OrderOneUsesTheSelectiveModulusItself)
{
    // Passband edge 0.99 at f and DC gain 1 for odd orders.
    Parameters params({Filter(KivEqTypeLowPass, 1000.0f, 1.0f, 0.0f, 1, 0, KivEqTopologyElliptic)});
    Compiled compiled(Config(48000, 256, 1), params);
    ASSERT_EQ(compiled.result, 0);
    const auto& f = compiled.record->filters[0];
    // A first-order design has no second-order terms, and the second section it does not need must
    // pass the signal unchanged.
    EXPECT_EQ(f.sections[0].b2, 0.0f);
    EXPECT_EQ(f.sections[0].a2, 0.0f);
    EXPECT_TRUE(IsUnity(f.sections[1]));
    EXPECT_NEAR(SectionMagnitude(f.sections[0], 0.0, 48000.0), 1.0, 1e-5);
    // The passband edge of the design is a gain of 0.99, the same ripple the script derives its rp
    // from.
    EXPECT_NEAR(SectionMagnitude(f.sections[0], 1000.0, 48000.0), 0.99, 1e-4);

    float k = 0.0f;
    // For order 1 the degree equation has the same ratio K'/K on both sides, so the modulus that
    // solves it is the one passed in, 0.25.
    ASSERT_EQ(EllipticDegree(1, 0.25f, &k), 0);
    EXPECT_NEAR(k, 0.25f, 1e-6f);
}

TEST(EllipticDesign, OrderTwoHasDcGainOfThePassbandRipple)
{
    Parameters params({Filter(KivEqTypeLowPass, 1000.0f, 1.0f, 0.0f, 2, 0, KivEqTopologyElliptic)});
    Compiled compiled(Config(48000, 256, 1), params);
    ASSERT_EQ(compiled.result, 0);
    // An even order starts at the bottom of its passband ripple, so the gain at 0 Hz is 0.99 and
    // not 1 as for odd orders. Order 2 still fits in one section.
    EXPECT_NEAR(SectionMagnitude(compiled.record->filters[0].sections[0], 0.0, 48000.0), 0.99, 1e-4);
    EXPECT_TRUE(IsUnity(compiled.record->filters[0].sections[1]));
}

TEST(EllipticDesign, LandenAndIntegralsAgreeWithKnownValues)
{
    float K = 0.0f;
    float Kp = 0.0f;
    // K(0) = pi/2, K(1/sqrt 2) = K' = 1.8540747.
    ASSERT_EQ(EllipticIntegralK(0.0f, &K, &Kp), 0);
    EXPECT_FLOAT_EQ(K, 1.5707964f);
    // The complementary modulus of 0 is 1, where the integral diverges.
    EXPECT_TRUE(std::isinf(Kp));
    // At 1/sqrt(2) the modulus equals its complement, so both integrals must give the same number.
    ASSERT_EQ(EllipticIntegralK(std::sqrt(0.5f), &K, &Kp), 0);
    EXPECT_NEAR(K, 1.8540747f, 2e-6f);
    EXPECT_NEAR(Kp, 1.8540747f, 2e-6f);

    float values[kEllipticLandenDepth];
    // A modulus above 1 and one that is not a number are both refused as invalid arguments.
    EXPECT_EQ(LandenSequence(1.5f, kEllipticLandenDepth, values), KivResult::InvalidArgument);
    EXPECT_EQ(LandenSequence(std::nanf(""), kEllipticLandenDepth, values), KivResult::InvalidArgument);
    ASSERT_EQ(LandenSequence(0.0f, kEllipticLandenDepth, values), 0);
    EXPECT_EQ(values[0], 0.0f);
    // Pins down what a modulus of 0 yields: the call succeeds, the first entry is 0 and the second
    // is not a number. Code that walks the sequence has to expect this.
    EXPECT_TRUE(std::isnan(values[1]));

    // sn(K/2, k) = 1/sqrt(1 + k') and cd(0) = 1.
    const float k = 0.6f;
    float sn = 0.0f;
    // The first argument is in units of the quarter period K, so 0.5 means K/2. For k = 0.6 the
    // complement k' is 0.8, and the expected value is 1 / sqrt(1.8), about 0.745.
    ASSERT_EQ(EllipticSnReal(0.5f, k, &sn), 0);
    EXPECT_NEAR(sn, 1.0f / std::sqrt(1.0f + 0.8f), 1e-6f);
    std::complex<float> cd;
    ASSERT_EQ(EllipticCd({0.0f, 0.0f}, k, &cd), 0);
    EXPECT_NEAR(cd.real(), 1.0f, 1e-6f);
    // acd inverts cd on the real quarter period.
    std::complex<float> u;
    // A round trip: cd of 0.3 is fed to the inverse, which must return 0.3 with no imaginary part.
    ASSERT_EQ(EllipticCd({0.3f, 0.0f}, k, &cd), 0);
    ASSERT_EQ(EllipticArcCd(cd, k, &u), 0);
    EXPECT_NEAR(u.real(), 0.3f, 1e-5f);
    EXPECT_NEAR(u.imag(), 0.0f, 1e-5f);
}

// The degree equation K'(k1)/K(k1) = N K'(k)/K(k), solved by both the nome
// series (k1 < 0.001) and the Landen product, checked with scipy's K.
TEST(EllipticDesign, DegreeSolvesTheDegreeEquation)
{
    // The first modulus lies below 0.001 and takes the series; the other three take the Landen
    // product.
    const float moduli[] = {0.0004f, 0.01f, 0.25f, 0.6f};
    std::string input;
    for (float k1 : moduli) {
        for (std::uint32_t order = 1; order <= 4; ++order) {
            float k = 0.0f;
            ASSERT_EQ(EllipticDegree(order, k1, &k), 0) << k1 << " order " << order;
            std::ostringstream line;
            // Nine significant digits carry a float through text without loss, so the script
            // checks the very values that were computed.
            line.precision(9);
            line << order << ' ' << k1 << ' ' << k << '\n';
            input += line.str();
        }
    }
    // The ellipk function of scipy takes the square of the modulus, which is why k and k1 are
    // squared in the script. It prints the relative difference of the two sides for each line.
    const auto check = Kiv::Testing::RunPython(R"(
import sys
from scipy.special import ellipk
for line in sys.stdin:
    n, k1, k = line.split()
    n, k1, k = int(n), float(k1), float(k)
    lhs = ellipk(1 - k1 * k1) / ellipk(k1 * k1)
    rhs = n * ellipk(1 - k * k) / ellipk(k * k)
    print('%.9g' % (abs(lhs - rhs) / lhs))
)",
                                               input);
    ASSERT_EQ(check.exitCode, 0);
    const std::vector<double> errors = ReadNumbers(check.output);
    // Four moduli times four orders give 16 lines; a smaller number would mean that the script
    // stopped early.
    ASSERT_EQ(errors.size(), 16u);
    for (std::size_t i = 0; i < errors.size(); ++i) EXPECT_LT(errors[i], 1e-4) << "case " << i;
}

// Independent second-order designs (the audio-EQ cookbook forms) and
// scipy's Butterworth, evaluated over a log grid per channel.
const char* kCompileOracle = R"(
import sys
import numpy as np
from scipy import signal
fs = 48000.0
lines = sys.stdin.read().split('\n')
channels = int(lines[0])
filters = [l.split() for l in lines[1:] if l.strip()]
grid = np.geomspace(20.0, 20000.0, 200)
def design(kind, order, f, q, db):
    g = 10 ** (db / 20)
    w0 = 2 * np.pi * f / fs
    al = np.sin(w0) / (2 * q)
    c = np.cos(w0)
    if kind == 'peak':
        A = np.sqrt(g)
        return [1 + al * A, -2 * c, 1 - al * A], [1 + al / A, -2 * c, 1 - al / A]
    if kind in ('lowshelf', 'highshelf'):
        A = np.sqrt(g)
        be = np.sqrt(A) * np.sin(w0) / q
        s = 1 if kind == 'lowshelf' else -1
        b = [A * ((A + 1) - s * (A - 1) * c + be), s * 2 * A * ((A - 1) - s * (A + 1) * c), A * ((A + 1) - s * (A - 1) * c - be)]
        a = [(A + 1) + s * (A - 1) * c + be, -s * 2 * ((A - 1) + s * (A + 1) * c), (A + 1) + s * (A - 1) * c - be]
        return b, a
    if kind == 'bandpass':
        return [g * al, 0, -g * al], [1 + al, -2 * c, 1 - al]
    if kind == 'notch':
        return [g, -2 * c * g, g], [1 + al, -2 * c, 1 - al]
    b, a = signal.butter(order, f / (fs / 2), btype=kind)
    return np.asarray(b) * g, a
for ch in range(channels):
    h = np.ones(len(grid), dtype=complex)
    for kind, order, f, q, db, chan in filters:
        if int(chan) != ch:
            continue
        b, a = design(kind, int(order), float(f), float(q), float(db))
        _, hh = signal.freqz(b, a, worN=grid, fs=fs)
        h *= hh
    print(' '.join('%.9g %.9g' % (x, y) for x, y in zip(grid, 20 * np.log10(np.abs(h)))))
)";

TEST(ParametricCompile, FiveFilterResponseMatchesIndependentDesigns)
{
    // The kind is the word the script understands and the filter is what the compile step gets.
    // Nothing ties the two together, so an entry must name the same shape in both.
    struct Spec {
        const char* kind;
        KivParametricEqualizerFilter filter;
    };
    // The channels alternate between 0 and 1, so the comparison also covers the grouping by
    // channel, not just the designs. The low pass has a gain of -2 dB to show that gain applies to
    // pass filters as well.
    const std::vector<Spec> specs = {
        {"peak", Filter(KivEqTypePeaking, 1000.0f, 1.0f, 6.0f, 2, 0)},
        {"highpass", Filter(KivEqTypeHighPass, 60.0f, 1.0f, 0.0f, 3, 1)},
        {"lowshelf", Filter(KivEqTypeLowShelf, 200.0f, 0.7f, 4.0f, 2, 0)},
        {"lowpass", Filter(KivEqTypeLowPass, 15000.0f, 1.0f, -2.0f, 4, 1)},
        {"highshelf", Filter(KivEqTypeHighShelf, 6000.0f, 0.8f, -5.0f, 2, 0)},
    };
    // The first line tells the script how many channels to print and must match the two channels
    // of the configuration below.
    std::string input = "2\n";
    std::vector<KivParametricEqualizerFilter> filters;
    for (const auto& s : specs) {
        const auto& f = s.filter;
        // The words follow the order in which the script unpacks them: kind, order, frequency, Q,
        // gain, channel.
        input += std::string(s.kind) + " " + std::to_string(f.order) + " " + std::to_string(f.frequencyHz) + " " +
                 std::to_string(f.qFactor) + " " + std::to_string(f.gainDb) + " " + std::to_string(f.channelIndex) +
                 "\n";
        filters.push_back(f);
    }
    const auto oracle = Kiv::Testing::RunPython(kCompileOracle, input);
    ASSERT_EQ(oracle.exitCode, 0);

    Parameters params(filters);
    Compiled compiled(Config(48000, 256, 2), params);
    ASSERT_EQ(compiled.result, 0);
    std::istringstream lines(oracle.output);
    for (std::uint32_t channel = 0; channel < 2; ++channel) {
        std::string line;
        ASSERT_TRUE(std::getline(lines, line));
        const std::vector<double> v = ReadNumbers(line);
        // The script evaluates 200 frequencies from 20 to 20000 Hz and prints each with its level,
        // so a line has 400 numbers.
        ASSERT_EQ(v.size(), 400u);
        for (std::size_t i = 0; i < v.size(); i += 2) {
            // The levels are those of the whole channel, the product of its filters, so a filter
            // that is missing or on the wrong channel shows up here.
            EXPECT_NEAR(ChannelResponseDb(*compiled.record, channel, v[i]), v[i + 1], 0.01)
                << "channel " << channel << " at " << v[i] << " Hz";
        }
    }
}

TEST(ParametricCompile, GroupsFiltersByChannelInRecordOrder)
{
    Parameters params({Filter(KivEqTypePeaking, 100.0f, 1.0f, 3.0f, 2, 1),
                       Filter(KivEqTypePeaking, 200.0f, 1.0f, 3.0f, 2, 0),
                       Filter(KivEqTypePeaking, 300.0f, 1.0f, 3.0f, 2, 1)});
    Compiled compiled(Config(), params);
    ASSERT_EQ(compiled.result, 0);
    // The same three filters already sorted by channel: 200 Hz on channel 0, then 100 and 300 Hz
    // on channel 1 in their original order.
    Parameters alone({Filter(KivEqTypePeaking, 200.0f, 1.0f, 3.0f, 2, 0),
                      Filter(KivEqTypePeaking, 100.0f, 1.0f, 3.0f, 2, 1),
                      Filter(KivEqTypePeaking, 300.0f, 1.0f, 3.0f, 2, 1)});
    Compiled expected(Config(), alone);
    ASSERT_EQ(expected.result, 0);
    const std::uint32_t channels[] = {0, 1, 1};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(compiled.record->filters[i].channelIndex, channels[i]);
        // Compares all 44 bytes of an entry, both sections and the channel index. Equality to the
        // bit is fair to ask, since both records come from the same design code and the same
        // inputs.
        EXPECT_EQ(std::memcmp(&compiled.record->filters[i], &expected.record->filters[i], 44), 0) << i;
    }
}

TEST(ParametricCompile, SectionShapesOfOneSectionAndBypassFilters)
{
    Parameters params({Filter(KivEqTypeLowPass, 1000.0f, 1.0f, 0.0f, 1),  // first order + unity
                       Filter(KivEqTypeBypass, 1000.0f, 1.0f, 0.0f, 3),   // two unity sections
                       Filter(KivEqTypeNotch, 1000.0f, 2.0f, 0.0f)});
    Compiled compiled(Config(48000, 256, 1), params);
    ASSERT_EQ(compiled.result, 0);
    const auto* f = compiled.record->filters;
    EXPECT_EQ(f[0].sections[0].b2, 0.0f);
    EXPECT_EQ(f[0].sections[0].a2, 0.0f);
    // Shows that the section is a real first-order filter and not a unity section, which would
    // pass the two zero tests above.
    EXPECT_NE(f[0].sections[0].a1, 0.0f);
    EXPECT_TRUE(IsUnity(f[0].sections[1]));
    // A bypass filter ignores its order of 3 and yields unity in both sections.
    EXPECT_TRUE(IsUnity(f[1].sections[0]));
    EXPECT_TRUE(IsUnity(f[1].sections[1]));
    // The notch must remove its centre frequency almost entirely and leave 20 Hz, far below it,
    // untouched.
    EXPECT_LT(SectionMagnitude(f[2].sections[0], 1000.0, 48000.0), 1e-3);
    EXPECT_NEAR(SectionMagnitude(f[2].sections[0], 20.0, 48000.0), 1.0, 1e-3);
}

TEST(ParametricCompile, RefusesWhatCannotBeDesigned)
{
    struct Case {
        const char* name;
        KivParametricEqualizerFilter filter;
        std::uint32_t rate;
        KivModuleResult expected;
    };
    // The values pass the parameter check, so these failures come from the design stage. 24000 Hz
    // is within the allowed range, yet above half of 44100 Hz and exactly at half of 48000 Hz.
    // Topology 7 is the one case with a code of its own, because the mapping step's result is
    // passed on and a design failure becomes InnerFailure.
    const std::vector<Case> cases = {
        {"Chebyshev type 1", Filter(KivEqTypeLowPass, 1000.0f, 1.0f, 0.0f, 2, 0, KivEqTopologyChebyshevType1),
         48000, KivResult::InnerFailure},
        {"Chebyshev type 2", Filter(KivEqTypePeaking, 1000.0f, 1.0f, 0.0f, 2, 0, KivEqTopologyChebyshevType2),
         48000, KivResult::InnerFailure},
        {"elliptic band pass", Filter(KivEqTypeBandPass, 1000.0f, 1.0f, 0.0f, 2, 0, KivEqTopologyElliptic), 48000,
         KivResult::InnerFailure},
        {"elliptic notch", Filter(KivEqTypeNotch, 1000.0f, 1.0f, 0.0f, 2, 0, KivEqTopologyElliptic), 48000,
         KivResult::InnerFailure},
        {"peaking above half the rate", Filter(KivEqTypePeaking, 24000.0f, 1.0f, 0.0f), 44100,
         KivResult::InnerFailure},
        {"elliptic low pass at half the rate", Filter(KivEqTypeLowPass, 24000.0f, 1.0f, 0.0f, 4, 0, 3), 48000,
         KivResult::InnerFailure},
        {"topology 7", Filter(KivEqTypePeaking, 1000.0f, 1.0f, 0.0f, 2, 0, 7), 48000, -1004004},
        {"type 9", Filter(9, 1000.0f, 1.0f, 0.0f), 48000, KivResult::InnerFailure},
    };
    for (const auto& c : cases) {
        Parameters params({c.filter});
        Compiled compiled(Config(c.rate, 256, 1), params);
        EXPECT_EQ(compiled.result, c.expected) << c.name;
    }
}

TEST(ParametricCompile, FilterOnAMissingChannelNeitherSilencesNorFails)
{
    // A filter aimed at channel 2 of a stereo stream is not designed; its
    // entry must not become an all-zero filter on channel 0.
    Parameters params({Filter(KivEqTypePeaking, 1000.0f, 1.0f, 6.0f, 2, 2),
                       Filter(KivEqTypePeaking, 500.0f, 1.0f, 3.0f, 2, 0)});
    Compiled compiled(Config(48000, 256, 2), params);
    ASSERT_EQ(compiled.result, 0);
    // The compiled check refuses an index outside the stream, so success proves that the entry for
    // channel 2 was given a valid channel.
    EXPECT_EQ(kivParametricEqualizerCheckCompiledParametersConfiguration(&compiled.record->config, &params.feature,
                                                                         compiled.record),
              0);
    for (double f : {50.0, 500.0, 5000.0}) {
        // The replacement entry sits on channel 1, the last one, and nothing else does. The
        // response must therefore be flat at 0 dB.
        EXPECT_NEAR(ChannelResponseDb(*compiled.record, 1, f), 0.0, 1e-9);
    }
    EXPECT_NEAR(ChannelResponseDb(*compiled.record, 0, 500.0), 3.0, 0.01);
    // A wide band on purpose, 0.3 to 3.3 dB. It admits the skirt of the 500 Hz filter but not the
    // 6 dB that the dropped filter would add at 1000 Hz.
    EXPECT_NEAR(ChannelResponseDb(*compiled.record, 0, 1000.0), 3.0 * 0.6, 1.5);
}

TEST(ParametricCompile, CrossFadeCoefficientFollowsTheSmoothingTime)
{
    Parameters slow({Filter(KivEqTypeBypass, 100.0f, 1.0f, 0.0f, 4)}, 4800, 50.0f);
    Compiled compiled(Config(), slow);
    ASSERT_EQ(compiled.result, 0);
    // The fade has to fall to 10^-5, or -100 dB, within 50 ms. At 48000 Hz that is 2400 samples,
    // so each keeps 10^(-5/2400) of the distance, the same exponent as -5000 / (48000 * 50).
    EXPECT_FLOAT_EQ(compiled.record->crossFadeCoefficient, 1.0f - std::pow(10.0f, -5000.0f / (48000.0f * 50.0f)));
    Parameters instant({Filter(KivEqTypeBypass, 100.0f, 1.0f, 0.0f, 4)}, 4800, 0.0f);
    Compiled at0(Config(), instant);
    ASSERT_EQ(at0.result, 0);
    // A time of zero must give exactly 1, without a division by zero on the way; the compiled
    // check accepts 1 as the top of its range.
    EXPECT_EQ(at0.record->crossFadeCoefficient, 1.0f);
}

}  // namespace
