// The designs against independent references: the cookbook formulas in double
// precision (numpy) and scipy's Butterworth second-order sections.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "kiv/dsp/FilterDesign.h"
#include "kiv/testing/Python.h"

namespace {

using Sections = std::vector<KivBiquadCoefficients>;

// |H| in dB of a cascade at f Hz, evaluated in double from the f32 coefficients.
double ResponseDb(const Sections& sections, double f, double fs) {
    // This is z^-1 on the unit circle at f: the angle is minus 2*pi*f/fs, so at half the rate it
    // is -1.
    const std::complex<double> z1 = std::polar(1.0, -2.0 * M_PI * f / fs);
    const std::complex<double> z2 = z1 * z1;
    std::complex<double> h = 1.0;
    // A cascade's response is the product of its sections' responses. The denominator starts at a
    // literal 1.0 because the coefficients hold no a0; the script divides by a[0] to reach the
    // same form.
    for (const auto& k : sections) {
        h *= (double(k.b0) + double(k.b1) * z1 + double(k.b2) * z2) / (1.0 + double(k.a1) * z1 + double(k.a2) * z2);
    }
    return 20.0 * std::log10(std::abs(h));
}

// 64 frequencies, log-spaced from 10 Hz to 0.45 of the rate.
std::vector<double> Frequencies(double fs) {
    std::vector<double> f(64);
    // Dividing by 63 rather than 64 puts both ends on the grid: i = 0 gives 10 Hz and i = 63 gives
    // 0.45 * fs. The script builds the same grid by the same formula and prints no frequencies, so
    // the two must be changed together.
    for (int i = 0; i < 64; ++i) f[i] = 10.0 * std::pow(0.45 * fs / 10.0, i / 63.0);
    return f;
}

struct DesignCase {
    std::string kind;  // allpass, bandpass, lowshelf, highshelf, butterlow, butterhigh
    double fs;
    double frequency;
    double q;          // Q, or the order for the Butterworth designs
    double gain;       // linear
    double tolerance;  // dB
};

// Runs the design that c names and returns its sections. The parameters are narrowed to float
// here, while the reference works from the doubles, so that rounding counts against the case's
// tolerance.
Sections Design(const DesignCase& c) {
    // rfind with position 0 is a prefix test, the same split as the script's startswith('butter').
    if (c.kind.rfind("butter", 0) == 0) {
        const KivButterworthDesignSpec spec{static_cast<std::uint32_t>(c.q), float(c.frequency), float(c.gain),
                                            float(c.fs)};
        // The design is handed a bare pointer without a length, so the vector must have its full
        // section count before the call.
        Sections out(ButterworthSectionCount(spec.order));
        const auto r = c.kind == "butterlow" ? DesignButterworthLowPass(&spec, out.data())
                                             : DesignButterworthHighPass(&spec, out.data());
        // An ASSERT cannot be used here, since it returns without a value and this function
        // returns Sections.
        EXPECT_EQ(r, 0);
        return out;
    }
    const KivFilterDesignSpec spec{float(c.frequency), float(c.q), float(c.gain), float(c.fs)};
    Sections out(1);
    // A kind that matches none of the names below leaves r at -1, so a misspelt case fails instead
    // of comparing an untouched section.
    KivModuleResult r = -1;
    if (c.kind == "allpass") r = DesignAllPassSection(&spec, out.data());
    if (c.kind == "bandpass") r = DesignBandPassSection(&spec, out.data());
    if (c.kind == "lowshelf") r = DesignLowShelfSection(&spec, out.data());
    if (c.kind == "highshelf") r = DesignHighShelfSection(&spec, out.data());
    EXPECT_EQ(r, 0) << c.kind;
    return out;
}

// Reads "kind fs f q gain" lines and prints the reference |H| in dB at the
// 64 frequencies of each case, one line per case. The reference works from
// the design parameters as given in double precision, not from our output.
const char* kReferenceScript = R"(
import sys
import numpy as np
from scipy import signal

def cookbook(kind, fs, f0, q, g):
    w0 = 2 * np.pi * f0 / fs
    alpha = np.sin(w0) / (2 * q)
    cw = np.cos(w0)
    if kind == 'allpass':
        b = [1 - alpha, -2 * cw, 1 + alpha]; a = [1 + alpha, -2 * cw, 1 - alpha]
        b = [g * x for x in b]
    elif kind == 'bandpass':
        b = [alpha, 0, -alpha]; a = [1 + alpha, -2 * cw, 1 - alpha]
        b = [g * x for x in b]
    else:
        A = np.sqrt(g)
        s = 2 * np.sqrt(A) * alpha
        if kind == 'lowshelf':
            b = [A * ((A + 1) - (A - 1) * cw + s), 2 * A * ((A - 1) - (A + 1) * cw), A * ((A + 1) - (A - 1) * cw - s)]
            a = [(A + 1) + (A - 1) * cw + s, -2 * ((A - 1) + (A + 1) * cw), (A + 1) + (A - 1) * cw - s]
        else:
            b = [A * ((A + 1) + (A - 1) * cw + s), -2 * A * ((A - 1) + (A + 1) * cw), A * ((A + 1) + (A - 1) * cw - s)]
            a = [(A + 1) - (A - 1) * cw + s, 2 * ((A - 1) - (A + 1) * cw), (A + 1) - (A - 1) * cw - s]
    return np.array([b + a]) / a[0]

for line in sys.stdin:
    kind, fs, f0, q, g = line.split()
    fs, f0, q, g = float(fs), float(f0), float(q), float(g)
    if kind.startswith('butter'):
        sos = signal.butter(int(q), f0, btype='low' if kind == 'butterlow' else 'high', fs=fs, output='sos')
        sos[0 if abs(g) <= 1 else -1, :3] *= g
    else:
        sos = cookbook(kind, fs, f0, q, g)
    freqs = 10.0 * (0.45 * fs / 10.0) ** (np.arange(64) / 63.0)
    _, h = signal.sosfreqz(sos, worN=freqs, fs=fs)
    print(' '.join(repr(x) for x in 20 * np.log10(np.abs(h))))
)";

// Designs at fixed fractions of the rate, so each shape is tried at every rate.
// Well-conditioned designs agree within 1e-4 dB. Low or narrow ones (small
// w0, where 1 - cos(w0) and the poles near z = 1 lose digits in the single
// precision the designs are fixed to) are held to 5e-3 dB.
constexpr double kTight = 1e-4;
constexpr double kSinglePrecisionLimit = 5e-3;

// Each rate gives 4 * 5 cookbook cases and 8 * 4 Butterworth cases, 52 in all, so the four rates
// make 208. Their order is also the order of the script's output lines.
std::vector<DesignCase> AllCases() {
    std::vector<DesignCase> cases;
    for (double fs : {44100.0, 48000.0, 96000.0, 192000.0}) {
        for (const char* kind : {"allpass", "bandpass", "lowshelf", "highshelf"}) {
            // At 48 kHz fs / 48 is 1000 Hz and at 44.1 kHz it is 918.75 Hz, the same w0 of 2*pi/48
            // at both.
            cases.push_back({kind, fs, fs / 48.0, 0.707, 0.5, kTight});
            cases.push_back({kind, fs, fs / 6.0, 0.3, 3.98, kTight});
            // The design frequency here is also the last point of the frequency grid, so the
            // response is compared at the design frequency itself.
            cases.push_back({kind, fs, fs * 0.45, 1.0, 1.4, kTight});
            // Here w0 is 2*pi/480, about 0.0131, and 1 - cos(w0) about 8.6e-5. Floats just below 1
            // lie about 6e-8 apart, so that difference taken in single precision keeps only some
            // 1400 steps. With gain 1 both shelf formulas give equal numerators and denominators,
            // a flat 0 dB.
            cases.push_back({kind, fs, fs / 480.0, 0.707, 1.0, kSinglePrecisionLimit});
            cases.push_back({kind, fs, fs / 48.0, 2.5, 0.5, kSinglePrecisionLimit});
        }
        for (std::uint32_t order = 1; order <= 8; ++order) {
            // The gains fall on both sides of 1, the point where the script moves the gain from
            // the first section to the last. The magnitude compared here is the same wherever the
            // gain sits; which section takes it is checked by the next test.
            const double gain = order % 2 ? 2.0 : 0.5;
            cases.push_back({"butterlow", fs, fs / 48.0, double(order), 1.0, kTight});
            cases.push_back({"butterlow", fs, fs / 4.0, double(order), 0.25, kTight});
            cases.push_back({"butterhigh", fs, fs / 48.0, double(order), gain, kTight});
            cases.push_back({"butterhigh", fs, fs / 240.0, double(order), gain, kSinglePrecisionLimit});
        }
    }
    return cases;
}

TEST(FilterDesign, MatchesIndependentReferenceAtAllRates) {
    const auto cases = AllCases();
    std::ostringstream input;
    // 17 significant digits carry a double through text and back unchanged, so the script designs
    // from exactly the values held in the cases.
    input.precision(17);
    for (const auto& c : cases) input << c.kind << ' ' << c.fs << ' ' << c.frequency << ' ' << c.q << ' ' << c.gain << '\n';
    // One Python run answers all the cases, which saves starting the interpreter and importing
    // scipy for each.
    const auto result = Kiv::Testing::RunPython(kReferenceScript, input.str());
    ASSERT_EQ(result.exitCode, 0);
    std::istringstream lines(result.output);
    // The output carries no case names, so the cases must be walked in the order they were sent,
    // with 64 values taken for each.
    for (const auto& c : cases) {
        const Sections ours = Design(c);
        const auto freqs = Frequencies(c.fs);
        double worst = 0.0, worstF = 0.0, worstRef = 0.0;
        for (double f : freqs) {
            double reference;
            // The value is read before the -100 dB skip below: leaving one unread would pair every
            // later frequency and case with the wrong reference. It also stops the test if the
            // output ends early.
            ASSERT_TRUE(lines >> reference);
            // Below -100 dB the single-precision coefficients alone decide the value.
            if (reference < -100.0) continue;
            const double error = std::fabs(ResponseDb(ours, f, c.fs) - reference);
            // Only the largest error of a case is kept, so a bad design is reported once, with the
            // frequency where it is worst, and not up to 64 times.
            if (error > worst) {
                worst = error;
                worstF = f;
                worstRef = reference;
            }
        }
        EXPECT_LE(worst, c.tolerance) << c.kind << " fs=" << c.fs << " f=" << c.frequency << " q/order=" << c.q
                               << " g=" << c.gain << " worst at " << worstF << " Hz (reference " << worstRef
                               << " dB)";
    }
}

TEST(FilterDesign, OddButterworthStartsWithFirstOrderSectionAndGainGoesToOneSection) {
    // scaledSection is the section expected to carry the gain: the last for a magnitude above 1,
    // otherwise the first. The -3 row shows that the magnitude decides, not the signed value. For
    // a gain of 1 the index makes no difference.
    struct Case {
        float gain;
        int scaledSection;
    };
    for (const Case c : {Case{2.0f, 1}, Case{0.5f, 0}, Case{-3.0f, 1}, Case{1.0f, 0}}) {
        // Order 3 is one first-order section followed by one second-order section, hence the
        // arrays of two.
        const KivButterworthDesignSpec unity{3, 1000.0f, 1.0f, 48000.0f};
        const KivButterworthDesignSpec scaled{3, 1000.0f, c.gain, 48000.0f};
        KivBiquadCoefficients plain[2], gained[2];
        ASSERT_EQ(DesignButterworthLowPass(&unity, plain), 0);
        ASSERT_EQ(DesignButterworthLowPass(&scaled, gained), 0);
        EXPECT_EQ(plain[0].b2, 0.0f);
        EXPECT_EQ(plain[0].a2, 0.0f);
        EXPECT_NE(plain[1].a2, 0.0f);
        for (int s = 0; s < 2; ++s) {
            const float g = s == c.scaledSection ? c.gain : 1.0f;
            // The comparison is exact, so the design has to scale the finished single-precision
            // coefficients. Products with 2 and 0.5 are exact, but one with -3 can round and must
            // round the same way.
            EXPECT_EQ(gained[s].b0, plain[s].b0 * g) << "gain " << c.gain << " section " << s;
            EXPECT_EQ(gained[s].b1, plain[s].b1 * g);
            EXPECT_EQ(gained[s].b2, plain[s].b2 * g);
            // The gain belongs to the numerator alone; scaling a1 or a2 would move the poles and
            // change the filter's shape.
            EXPECT_EQ(gained[s].a1, plain[s].a1);
            EXPECT_EQ(gained[s].a2, plain[s].a2);
        }
    }
}

TEST(FilterDesign, SpecChecksRefuseOutOfRangeAndNonFiniteValues) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        KivFilterDesignSpec spec;
        KivModuleResult expected;
    };
    // The fields are frequency, Q, gain and rate. Zero and exactly half the rate are both inside
    // the permitted range. The infinite-rate row needs a finiteness check of its own, because 1000
    // Hz is below half of infinity and passes a plain comparison.
    const Case cases[] = {
        {{24000.0f, 1.0f, 1.0f, 48000.0f}, 0},        // exactly half the rate
        {{0.0f, 1.0f, 1.0f, 48000.0f}, 0},            // zero frequency
        {{24001.0f, 1.0f, 1.0f, 48000.0f}, -1001003}, // 1 Hz above half the rate
        {{-1.0f, 1.0f, 1.0f, 48000.0f}, -1001003},
        {{1000.0f, 0.0f, 1.0f, 48000.0f}, -1001003},  // Q not positive
        {{1000.0f, 1.0f, 1.0f, 0.0f}, -1001003},      // rate not positive
        {{nan, 1.0f, 1.0f, 48000.0f}, -1001003},
        {{1000.0f, nan, 1.0f, 48000.0f}, -1001003},
        {{1000.0f, 1.0f, 1.0f, nan}, -1001003},
        {{1000.0f, inf, 1.0f, 48000.0f}, -1001003},
        {{1000.0f, 1.0f, 1.0f, inf}, -1001003},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CheckFilterDesignSpec(&c.spec), c.expected)
            << c.spec.frequency << " " << c.spec.q << " " << c.spec.sampleRate;
        // The 9s are a marker: a refused design must leave them, so b0 still reads 9 afterwards.
        KivBiquadCoefficients out{9, 9, 9, 9, 9};
        // The four functions share one signature, so they can be listed as pointers and must all
        // answer the same code as the check itself.
        for (auto design : {DesignAllPassSection, DesignBandPassSection, DesignLowShelfSection, DesignHighShelfSection}) {
            EXPECT_EQ(design(&c.spec, &out), c.expected);
            // For the accepted rows only the result code is checked. They lie at 0 and half the
            // rate, the ends of the range.
            if (c.expected != 0) {
                EXPECT_EQ(out.b0, 9.0f) << "nothing is written for a refused design";
            }
        }
    }

    struct ButterCase {
        KivButterworthDesignSpec spec;
        KivModuleResult expected;
    };
    // The first field is the order, and 0 is refused. The other rows use order 4, which needs two
    // sections, hence the two-element output below.
    const ButterCase butterCases[] = {
        {{4, 24000.0f, 1.0f, 48000.0f}, 0},
        {{0, 1000.0f, 1.0f, 48000.0f}, -1001003},
        {{4, 24001.0f, 1.0f, 48000.0f}, -1001003},
        {{4, -1.0f, 1.0f, 48000.0f}, -1001003},
        {{4, nan, 1.0f, 48000.0f}, -1001003},
        {{4, 1000.0f, 1.0f, nan}, -1001003},
        {{4, 1000.0f, 1.0f, inf}, -1001003},
        {{4, 1000.0f, 1.0f, -48000.0f}, -1001003},
    };
    for (const auto& c : butterCases) {
        EXPECT_EQ(CheckButterworthDesignSpec(&c.spec), c.expected) << c.spec.order << " " << c.spec.cutoff;
        KivBiquadCoefficients out[2]{{9, 9, 9, 9, 9}, {9, 9, 9, 9, 9}};
        EXPECT_EQ(DesignButterworthLowPass(&c.spec, out), c.expected);
        EXPECT_EQ(DesignButterworthHighPass(&c.spec, out), c.expected);
        // Both designs have run by now, so the marker shows that neither wrote to the first
        // section.
        if (c.expected != 0) {
            EXPECT_EQ(out[0].b0, 9.0f);
        }
    }
}

// A null pointer has its own code, -1001002, apart from the -1001003 of a value out of range. Each
// argument is tested with the other one valid, so neither check can hide the other.
TEST(FilterDesign, NullPointersAreRefused) {
    const KivFilterDesignSpec spec{1000.0f, 1.0f, 1.0f, 48000.0f};
    // Order 2 needs a single section, so the one output record is large enough for the Butterworth
    // designs as well.
    const KivButterworthDesignSpec butter{2, 1000.0f, 1.0f, 48000.0f};
    KivBiquadCoefficients out{};
    EXPECT_EQ(CheckFilterDesignSpec(nullptr), -1001002);
    EXPECT_EQ(CheckButterworthDesignSpec(nullptr), -1001002);
    for (auto design : {DesignAllPassSection, DesignBandPassSection, DesignLowShelfSection, DesignHighShelfSection}) {
        EXPECT_EQ(design(nullptr, &out), -1001002);
        EXPECT_EQ(design(&spec, nullptr), -1001002);
    }
    for (auto design : {DesignButterworthLowPass, DesignButterworthHighPass}) {
        EXPECT_EQ(design(nullptr, &out), -1001002);
        EXPECT_EQ(design(&butter, nullptr), -1001002);
    }
}

}  // namespace
