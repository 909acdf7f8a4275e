// Band design and section designs of the graphic equalizer. The band design
// runs at Init only; SectionGains and DesignSection run on every parameter
// change and allocate nothing, take no lock and make no system call.
#include "GraphicEqDesign.h"

#include <cmath>
#include <utility>

#include "kiv/dsp/FilterDesign.h"

namespace KivGraphicEq {
namespace {

constexpr double kSqrt2 = 1.4142135623730951;
constexpr double kPi = 3.141592653589793;
constexpr double kHalfLn2 = 0.34657359027997264;
constexpr double kSqrtPointNine = 0.9486832980505138;
// The boost each section gets while its influence is measured. RunBandDesign divides the measured
// rise by it, so the matrix holds dB of response per dB of section gain.
constexpr float kTestGainDb = 12.0f;
constexpr float kShelfQ = 0.5f;  // with the shelf designs' sqrt(A)*sin(w)/Q: a slope of 1
constexpr KivModuleResult kDesignFailed = -1003023;

std::uint64_t Aligned(std::uint64_t bytes) { return KivModuleAlignUp(bytes); }

// Matrix position of the section or point in filter position f: 0 Hz and
// the low shelf first, then the bands, then half the rate and the high shelf.
std::uint32_t MatrixIndex(std::uint32_t f, std::uint32_t bands)
{
    // Filter order keeps the bands at 0 to n - 1 and puts the shelves last; matrix order runs by
    // frequency. With ten bands, position 10 maps to 0, position 11 to 11, and positions 0 to 9 to
    // 1 to 10.
    if (f == bands) return 0;
    if (f == bands + 1) return bands + 1;
    return f + 1;
}

// |H(e^jw)|^2 of a section, in double precision.
double PowerResponse(const KivBiquadCoefficients& k, double w)
{
    // The real and imaginary parts are summed separately, with the leading denominator coefficient
    // taken as 1. The sign of the sine terms does not matter, since both imaginary parts are
    // squared.
    const double c1 = std::cos(w), s1 = std::sin(w), c2 = std::cos(2.0 * w), s2 = std::sin(2.0 * w);
    const double nr = k.b0 + k.b1 * c1 + k.b2 * c2, ni = k.b1 * s1 + k.b2 * s2;
    const double dr = 1.0 + k.a1 * c1 + k.a2 * c2, di = k.a1 * s1 + k.a2 * s2;
    return (nr * nr + ni * ni) / (dr * dr + di * di);
}

// In-place LU factors of the m x m matrix `a` with partial pivoting, then the
// inverse column by column. False when a pivot column is all zero.
bool Invert(double* a, std::int32_t* pivots, double* inverse, std::uint32_t m)
{
    for (std::uint32_t k = 0; k < m; ++k) {
        std::uint32_t best = k;
        for (std::uint32_t r = k + 1; r < m; ++r) {
            if (std::fabs(a[r * m + k]) > std::fabs(a[best * m + k])) best = r;
        }
        // Written as a negated comparison so that a NaN pivot is refused as well as a zero one.
        if (!(std::fabs(a[best * m + k]) > 0.0)) return false;
        pivots[k] = static_cast<std::int32_t>(best);
        if (best != k) {
            // Whole rows are swapped, including the factors already stored left of column k, so
            // that the row exchanges can later be applied to the identity in one go.
            for (std::uint32_t c = 0; c < m; ++c) std::swap(a[k * m + c], a[best * m + c]);
        }
        for (std::uint32_t r = k + 1; r < m; ++r) {
            const double factor = a[r * m + k] / a[k * m + k];
            // The factor takes the place of the entry it eliminates; the unit diagonal of the
            // lower matrix is implied.
            a[r * m + k] = factor;
            for (std::uint32_t c = k + 1; c < m; ++c) a[r * m + c] -= factor * a[k * m + c];
        }
    }
    // The permuted identity, then forward and back substitution per column.
    for (std::uint32_t i = 0; i < m * m; ++i) inverse[i] = 0.0;
    for (std::uint32_t i = 0; i < m; ++i) inverse[i * m + i] = 1.0;
    // The exchanges must be replayed in the order they were made.
    for (std::uint32_t k = 0; k < m; ++k) {
        const auto p = static_cast<std::uint32_t>(pivots[k]);
        if (p != k) {
            for (std::uint32_t c = 0; c < m; ++c) std::swap(inverse[k * m + c], inverse[p * m + c]);
        }
    }
    for (std::uint32_t c = 0; c < m; ++c) {
        for (std::uint32_t r = 1; r < m; ++r) {
            double sum = inverse[r * m + c];
            for (std::uint32_t k = 0; k < r; ++k) sum -= a[r * m + k] * inverse[k * m + c];
            inverse[r * m + c] = sum;
        }
        // The test before the decrement lets the unsigned index reach row 0 and stop. The divisors
        // are the pivots accepted above.
        for (std::uint32_t r = m; r-- > 0;) {
            double sum = inverse[r * m + c];
            for (std::uint32_t k = r + 1; k < m; ++k) sum -= a[r * m + k] * inverse[k * m + c];
            inverse[r * m + c] = sum / a[r * m + r];
        }
    }
    return true;
}

// Peaking section whose gain at the centre is `gainDb`. Dividing alpha by A in the denominator and
// multiplying it by A in the numerator (a * L = alpha * A) makes a cut the exact inverse of the
// equal boost, apart from rounding.
void DesignPeak(float alpha, float c, float gainDb, KivBiquadCoefficients* out)
{
    const float L = std::pow(10.0f, gainDb / 20.0f);
    const float A = std::sqrt(L);
    const float a = alpha / A;
    const float e = 1.0f / (1.0f + a);
    out->b0 = (1.0f + a * L) * e;
    out->b1 = (-2.0f * c) * e;
    out->b2 = (1.0f - a * L) * e;
    out->a1 = out->b1;
    out->a2 = (1.0f - a) * e;
    // At 0 dB the numerator should equal the denominator, but (1 + a) * e can round to just beside
    // 1. Forcing b0 to 1 makes the section an exact pass-through.
    if (out->b2 == out->a2) out->b0 = 1.0f;
}

}  // namespace

// The terms must match the sizes LayOutBandDesign takes, block by block, or its last arrays would
// run past the memory.
std::uint64_t BandDesignBytes(std::uint32_t bands) noexcept
{
    const std::uint64_t m = bands + 2;
    return Aligned(8 * m) + 2 * Aligned(4 * m) + 3 * Aligned(8 * m * m) + Aligned(4 * m) + Aligned(4 * m * m);
}

void LayOutBandDesign(BandDesign& design, std::uint32_t bands, std::uint8_t* memory) noexcept
{
    const std::uint64_t m = bands + 2;
    design.bands = bands;
    design.sections = static_cast<std::uint32_t>(m);
    std::uint8_t* p = memory;
    auto take = [&p](std::uint64_t bytes) {
        std::uint8_t* at = p;
        p += Aligned(bytes);
        return at;
    };
    design.frequencies = reinterpret_cast<double*>(take(8 * m));
    design.alpha = reinterpret_cast<float*>(take(4 * m));
    design.cosine = reinterpret_cast<float*>(take(4 * m));
    design.interaction = reinterpret_cast<double*>(take(8 * m * m));
    design.work = reinterpret_cast<double*>(take(8 * m * m));
    design.inverse = reinterpret_cast<double*>(take(8 * m * m));
    design.pivots = reinterpret_cast<std::int32_t*>(take(4 * m));
    design.sectionsByPoints = reinterpret_cast<float*>(take(4 * m * m));
}

// Needs LayOutBandDesign first and the centres in ascending order. Steps depend on each other:
// spacing gives corners and alphas, these give the test sections, and their responses give the
// matrix to invert.
KivModuleResult RunBandDesign(BandDesign& design, const float* centres, std::uint32_t sampleRate) noexcept
{
    const std::uint32_t n = design.bands;
    const std::uint32_t m = design.sections;
    const double rate = sampleRate;
    design.sampleRate = static_cast<float>(sampleRate);
    double* F = design.frequencies;
    for (std::uint32_t k = 1; k <= n; ++k) F[k] = centres[k - 1];
    if (n == 1) {
        // No neighbour to extrapolate from: the band's neighbours are an octave away.
        F[0] = F[1] / 2.0;
        F[2] = std::fmin(F[1] * 2.0, rate / 2.0);
    } else {
        // The spacing continues geometrically past both ends: 31.25 and 62.5 Hz give 15.625 Hz
        // below. Above 8000 and 16000 Hz comes 32000, capped to 24000 at a 48000 Hz rate.
        F[0] = F[1] * F[1] / F[2];
        F[n + 1] = std::fmin(F[n] * F[n] / F[n - 1], rate / 2.0);
    }
    double highCorner = std::sqrt(F[n] * F[n + 1]);
    // Raises the corner at low rates, by about 2 % at 44100 Hz. The condition also keeps the inner
    // root from taking a negative number.
    if (rate < 48000.0) highCorner /= std::sqrt(1.0 - std::sqrt(48000.0 - rate) / 1600.0);
    design.lowShelfCorner = static_cast<float>(std::sqrt(F[1] * F[0]) * kSqrtPointNine);
    design.highShelfCorner = static_cast<float>(highCorner);
    for (std::uint32_t k = 1; k <= n; ++k) {
        // The band edges are the geometric means with the neighbours. At octave spacing this comes
        // to exactly F[k].
        const double bandwidth = kSqrt2 * (std::sqrt(F[k + 1] * F[k]) - std::sqrt(F[k - 1] * F[k]));
        const double w = 2.0 * kPi * F[k] / rate;
        const double b = bandwidth * kSqrt2 / F[k];
        design.alpha[k - 1] = static_cast<float>(std::sin(w) * std::sinh(kHalfLn2 * b * w / std::sin(w)));
        design.cosine[k - 1] = static_cast<float>(std::cos(w));
    }
    // T[i][j]: the dB rise of section j boosted by 12 dB at point i, over 12.
    for (std::uint32_t j = 0; j < m; ++j) {
        KivBiquadCoefficients test;
        if (DesignSection(design, j, kTestGainDb, &test) != KivResult::Success) return kDesignFailed;
        const std::uint32_t column = MatrixIndex(j, n);
        for (std::uint32_t i = 0; i < m; ++i) {
            // The end points are measured at 0 Hz and half the rate, not at F[0] and F[n + 1],
            // which serve only for spacing and corners.
            const double w = i == 0 ? 0.0 : (i == m - 1 ? kPi : 2.0 * kPi * F[i] / rate);
            design.interaction[i * m + column] = 10.0 * std::log10(PowerResponse(test, w)) / kTestGainDb;
        }
    }
    // Invert overwrites its input, so it works on a copy and `interaction` stays intact.
    for (std::uint32_t i = 0; i < m * m; ++i) design.work[i] = design.interaction[i];
    if (!Invert(design.work, design.pivots, design.inverse, m)) return kDesignFailed;
    for (std::uint32_t j = 0; j < m; ++j) {
        for (std::uint32_t i = 0; i < m; ++i) {
            // Inverse rows are sections and columns are points. Both go back to filter order here,
            // so SectionGains needs no index mapping.
            const double v = design.inverse[MatrixIndex(j, n) * m + MatrixIndex(i, n)];
            if (!std::isfinite(v)) return kDesignFailed;
            design.sectionsByPoints[j * m + i] = static_cast<float>(v);
        }
    }
    return KivResult::Success;
}

// Position `j` is in filter order: bands first, then the low shelf, then the high shelf.
// RunBandDesign must have set the alphas, cosines, corners and rate.
KivModuleResult DesignSection(const BandDesign& design, std::uint32_t j, float gainDb,
                              KivBiquadCoefficients* out) noexcept
{
    if (j < design.bands) {
        DesignPeak(design.alpha[j], design.cosine[j], gainDb, out);
        return KivResult::Success;
    }
    const KivFilterDesignSpec target{j == design.bands ? design.lowShelfCorner : design.highShelfCorner, kShelfQ,
                                   std::pow(10.0f, gainDb / 20.0f), design.sampleRate};
    const KivModuleResult r =
        j == design.bands ? DesignLowShelfSection(&target, out) : DesignHighShelfSection(&target, out);
    return r == KivResult::Success ? KivResult::Success : kDesignFailed;
}

// Multiplies the inverse by each point's distance from the median. `sortScratch` needs room for
// one float per band and `gains` for one per section; the compiled record is left unchanged.
void SectionGains(const BandDesign& design, const KivGraphicEqualizerCompiledParameters& compiled,
                  float* sortScratch, float* gains, float* median) noexcept
{
    const std::uint32_t n = design.bands;
    const std::uint32_t m = design.sections;
    const float* bands = compiled.bandGains;
    // Insertion sort of at most 50 values.
    for (std::uint32_t i = 0; i < n; ++i) {
        const float v = bands[i];
        std::uint32_t at = i;
        while (at > 0 && sortScratch[at - 1] > v) {
            sortScratch[at] = sortScratch[at - 1];
            --at;
        }
        sortScratch[at] = v;
    }
    // An even count averages the middle pair: 0, 3, 6 and 9 dB give 4.5 dB.
    const float mid = n % 2 == 1 ? sortScratch[n / 2] : (sortScratch[n / 2 - 1] + sortScratch[n / 2]) * 0.5f;
    *median = mid;
    // A disabled shelf keeps its section but aims for 0 dB at its end. With all bands at 6 dB and
    // both shelves on, every section gain is 0; with them off, the ends aim 6 dB below the median.
    // Only the value 1 counts as on.
    const float lowEnd = compiled.enableLSF == 1 ? bands[0] : 0.0f;
    const float highEnd = compiled.enableHSF == 1 ? bands[n - 1] : 0.0f;
    for (std::uint32_t j = 0; j < m; ++j) {
        const float* row = design.sectionsByPoints + std::size_t{j} * m;
        float g = 0.0f;
        for (std::uint32_t i = 0; i < n; ++i) g += row[i] * (bands[i] - mid);
        g += row[n] * (lowEnd - mid);
        g += row[n + 1] * (highEnd - mid);
        gains[j] = g;
    }
}

}  // namespace KivGraphicEq
