// Constant tables of the bass harmonic engine. The tables the design leaves
// open are generated at compile time by fixed rules:
// - harmonic gains: per size a blend w of the two quoted rows (size 60 and
//   size 180 of shape 0, drive 0.01315725), w = 0, 0.5, 1, 0.85, 0.6, 0.4 for
//   sizes 60, 80, 180, 250, 400, 600, plus 0.03 dB per drive step and
//   -0.02 dB per shape, rounded to 1/256 dB;
// - wave-shaper curves: the parabola a*s + b*s^2 through (-1, low), (0, 0)
//   and (1, high) of each shape's quoted end points;
// - anti-denormal values: 1.2e-7 + 0.9e-7 * u with u the top 24 bits of the
//   LCG x' = 1664525 x + 1013904223 (mod 2^32) over 2^24, seed 0x4B495621.
#include "kiv/bass-enhancement/BassEngineTables.h"

#include <array>
#include <cmath>
#include <cstring>

#include "kiv/bass-enhancement/BassCoefficientSet.h"

// Supplies the engine's constant data and the functions that look values up in it. The larger
// tables are filled at compile time by the Make functions, so reading them needs no set-up call.
// Gain and curve lookups clamp their input to the table's range and interpolate between
// neighbours, while BassPresetCoefficientSet runs the coefficient design for a stored size and
// rate and then replaces some of its words. A rate is passed around as its index in this array, so
// the order here must match the tables kept per rate.
const std::uint32_t BassRates[BassRateCount] = {44100, 48000, 88200, 96000, 176400, 192000};

// Needs an exact match. The -1 for an unknown rate becomes a huge value when passed on as an
// unsigned index, which BassPresetCoefficientSet refuses.
int BassFindRate(std::uint32_t rate) noexcept
{
    for (int i = 0; i < static_cast<int>(BassRateCount); ++i) {
        if (BassRates[i] == rate) return i;
    }
    return -1;
}

const float BassSpeakerSizes[BassPresetSizeCount] = {40, 60, 80, 100, 120, 150, 200, 250, 300, 400, 500, 600};

// One row per entry of BassRates, in the same order.
const BassRateShelf BassRateShelves[BassRateCount] = {
    {0.999947667f, -0.754226804f, 0.830878913f, 0.34413257f},
    {1.00002146f, -0.793673396f, 0.851151884f, 0.36067238f},
    {1.73068702f, -1.50412452f, 0.688129723f, 0.34413257f},
    {1.76547515f, -1.57342052f, 0.722924769f, 0.36067238f},
    {2.89643669f, -2.70043707f, 0.460401773f, 0.34413257f},
    {3.01696038f, -2.84827495f, 0.513278782f, 0.36067238f},
};

namespace {

// Set A cut-offs at 88.2 kHz and above, per preset size.
constexpr float kHighRateLowPass[BassPresetSizeCount] = {58.771f,  88.451f,  118.306f, 148.319f, 178.470f, 223.919f,
                                                         300.107f, 376.587f, 453.052f, 604.658f, 752.245f, 892.949f};

constexpr float kRow60[5] = {-1.33203125f, -1.46484375f, -1.59765625f, -1.72265625f, -1.84765625f};
constexpr float kRow180[5] = {0.33984375f, 0.25390625f, 0.16015625f, 0.08203125f, 0.0f};
constexpr float kSizeBlend[6] = {0.0f, 0.5f, 1.0f, 0.85f, 0.6f, 0.4f};

// The cast truncates toward zero, so half a step is added away from zero first: -1.3 scales to
// -332.8, becomes -333 and returns -1.30078125.
constexpr float RoundTo256th(double v)
{
    const double scaled = v * 256.0;
    const long long n = static_cast<long long>(scaled < 0 ? scaled - 0.5 : scaled + 0.5);
    return static_cast<float>(static_cast<double>(n) / 256.0);
}

// Indexed by shape, drive, size and amount, in that order; BassHarmonicGainDb reads it the same
// way.
constexpr auto MakeGains()
{
    std::array<std::array<std::array<std::array<float, 5>, 6>, 5>, BassHarmonicShapeCount> t{};
    for (std::uint32_t shape = 0; shape < BassHarmonicShapeCount; ++shape)
        for (std::uint32_t d = 0; d < 5; ++d)
            for (std::uint32_t s = 0; s < 6; ++s)
                for (std::uint32_t a = 0; a < 5; ++a) {
                    const double w = kSizeBlend[s];
                    // For shape 1, drive step 2, size 80 and amount 0, the blend is -0.49609375;
                    // adding 0.06 and taking off 0.02 gives -0.45609375, stored as -117 / 256 =
                    // -0.45703125.
                    t[shape][d][s][a] = RoundTo256th((1.0 - w) * kRow60[a] + w * kRow180[a] + 0.03 * d - 0.02 * shape);
                }
    return t;
}

constexpr float kCurveEnds[4][2] = {{-0.496428907f, 2.09325147f},
                                    {-0.399810761f, 1.85291922f},
                                    {-0.34603253f, 1.78604996f},
                                    {-0.316962749f, 1.75568545f}};

constexpr auto MakeCurves()
{
    std::array<std::array<float, BassShapeCurveLength>, 4> c{};
    for (std::uint32_t j = 0; j < 4; ++j) {
        const double low = kCurveEnds[j][0], high = kCurveEnds[j][1];
        // Solves b - a = low and a + b = high, the parabola's values at -1 and 1.
        const double a = (high - low) / 2.0, b = (high + low) / 2.0;
        for (std::uint32_t i = 0; i <= 200; ++i) {
            const double s = static_cast<double>(i) / 100.0 - 1.0;
            c[j][i] = static_cast<float>(a * s + b * s * s);
        }
        // Writes the end points and the zero directly, so that rounding in the parabola cannot
        // shift them.
        c[j][200] = kCurveEnds[j][1];
        c[j][0] = kCurveEnds[j][0];
        c[j][100] = 0.0f;
        // A spare entry past the curve: at full positive input BassShapeSample reads index 200 and
        // its neighbour 201.
        c[j][201] = 0.0f;
    }
    return c;
}

constexpr auto MakeAntiDenormal()
{
    std::array<float, BassAntiDenormalLength> t{};
    std::uint32_t x = 0x4B495621u;
    for (auto& v : t) {
        // Unsigned wrap-around supplies the modulus, so x must remain a 32-bit unsigned value for
        // the sequence to stay the same.
        x = 1664525u * x + 1013904223u;
        v = static_cast<float>(1.2e-7 + 0.9e-7 * static_cast<double>(x >> 8) / 16777216.0);
    }
    return t;
}

// Factors build up as a level ages, since DecayLevels multiplies it by the next entry on each
// block. After 100 blocks the product is about 0.904, although entry 100 itself is 0.998.
constexpr auto MakeDecayWindow()
{
    std::array<float, BassDecayWindowLength> t{};
    for (std::uint32_t i = 0; i < BassDecayWindowLength; ++i) t[i] = 1.0f - 0.00002f * static_cast<float>(i);
    return t;
}

// The axis position of v: the first index i >= 1 whose breakpoint is not
// below v, and the fraction between breakpoints i - 1 and i.
template <std::size_t N>
std::uint32_t Locate(const float (&axis)[N], float v, float& t)
{
    // Starts at 1 so that i - 1 is a valid index, and stops at the last breakpoint. Nothing is
    // clamped here, so callers must bring v into the axis range first. A size of 120 gives i = 2
    // and t = (120 - 80) / 100 = 0.4.
    std::uint32_t i = 1;
    while (i + 1 < N && axis[i] < v) ++i;
    t = (v - axis[i - 1]) / (axis[i] - axis[i - 1]);
    return i;
}

// Piecewise-linear map through (x[k], y[k]); a breakpoint takes the segment ending at it.
template <std::size_t N>
float Interpolate(const float (&x)[N], const float (&y)[N], float v)
{
    // Holds the end values outside the breakpoints instead of extending the line.
    if (v <= x[0]) return y[0];
    for (std::size_t k = 1; k < N; ++k) {
        if (v <= x[k]) return y[k - 1] + (v - x[k - 1]) * (y[k] - y[k - 1]) / (x[k] - x[k - 1]);
    }
    return y[N - 1];
}

}  // namespace

const float BassHarmonicDriveAxis[5] = {0.01315725f, 0.035072919f, 0.330000043f, 0.417999983f, 0.549999952f};
const float BassHarmonicSizeAxis[6] = {60, 80, 180, 250, 400, 600};
const float BassHarmonicAmountAxis[5] = {0, 0.25f, 0.5f, 0.75f, 1};

// constinit makes the build fail if a table could not be computed at compile time, so initialisers
// elsewhere can read these tables in any order.
constinit const BassGainTable BassHarmonicGainTable = MakeGains();
constinit const std::array<std::array<float, BassShapeCurveLength>, 4> BassHarmonicShapeCurves = MakeCurves();
constinit const std::array<float, BassAntiDenormalLength> BassAntiDenormal = MakeAntiDenormal();
constinit const std::array<float, BassDecayWindowLength> BassDecayWindow = MakeDecayWindow();

float BassHarmonicGainDb(float drive, float size, float amount, std::uint32_t shape) noexcept
{
    // An unknown shape uses the first table rather than failing.
    if (shape >= BassHarmonicShapeCount) shape = 0;
    // Clamping keeps the three fractions within 0 to 1, so the weights below never extrapolate. A
    // NaN becomes the lower limit, because fmax returns its other argument.
    drive = std::fmin(std::fmax(drive, 0.01315725f), 0.54999995f);
    size = std::fmin(std::fmax(size, 60.0f), 600.0f);
    amount = std::fmin(std::fmax(amount, 0.0f), 1.0f);
    float td, ts, ta;
    const std::uint32_t d = Locate(BassHarmonicDriveAxis, drive, td);
    const std::uint32_t z = Locate(BassHarmonicSizeAxis, size, ts);
    const std::uint32_t a = Locate(BassHarmonicAmountAxis, amount, ta);
    const auto& t = BassHarmonicGainTable[shape];
    float sum = 0.0f;
    // Visits the eight corners of the table cell: bit 0 of i picks the upper drive, bit 1 the
    // upper size, bit 2 the upper amount. Corner 5 is thus upper drive, lower size, upper amount.
    // The weights add up to 1.
    for (std::uint32_t i = 0; i < 8; ++i) {
        const std::uint32_t di = d - 1 + (i & 1), zi = z - 1 + ((i >> 1) & 1), ai = a - 1 + ((i >> 2) & 1);
        const float w = ((i & 1) ? td : 1.0f - td) * ((i & 2) ? ts : 1.0f - ts) * ((i & 4) ? ta : 1.0f - ta);
        sum += w * t[di][zi][ai];
    }
    return sum;
}

float BassShapeSample(std::uint32_t shape, float x, float c) noexcept
{
    // Shapes count from 1 here; 0 and anything above 4 use the first curve.
    const auto& curve = BassHarmonicShapeCurves[(shape >= 1 && shape <= 4 ? shape : 1) - 1];
    float s = x / c;
    // Also catches the infinite or NaN quotient of a zero c before an index is formed from it; the
    // result is then zero.
    s = std::fmin(std::fmax(s, -1.0f), 1.0f);
    const float position = 100.0f * (s + 1.0f);
    const auto i = static_cast<std::uint32_t>(position);
    const float t = position - static_cast<float>(i);
    // Scaling by c undoes the division above. With shape 1, c = 0.5 and x = 0.25, s is 0.5, the
    // position is 150, the curve gives about 0.847 and the result is about 0.4235.
    return c * (curve[i] + t * (curve[i + 1] - curve[i]));
}

// Chains two maps, the first reshaping the level and the second turning it into extra gain. A
// level of 0.1 becomes 0.075, then 0.0125, and so 1.0125. Results lie between 1 and 1.4.
float BassGainForLevel(float b) noexcept
{
    static constexpr float x1[8] = {0, 0.05f, 0.1f, 0.2f, 0.3f, 0.33f, 0.4f, 1};
    static constexpr float y1[8] = {0, 0.05f, 0.075f, 0.16f, 0.325f, 0.33f, 0.4f, 1};
    static constexpr float x2[7] = {0, 0.05f, 0.1f, 0.33f, 0.5f, 0.75f, 1};
    static constexpr float y2[7] = {0, 0.005f, 0.02f, 0.03f, 0.05f, 0.19f, 0.4f};
    return 1.0f + Interpolate(x2, y2, Interpolate(x1, y1, b));
}

// Both indices are checked before the set is touched.
KivModuleResult BassPresetCoefficientSet(std::uint32_t rateIndex, std::uint32_t sizeIndex, float* set) noexcept
{
    if (set == nullptr) return KivResult::NullArgument;
    if (rateIndex >= BassRateCount || sizeIndex >= BassPresetSizeCount) return BassSetRefused;
    const float S = BassSpeakerSizes[sizeIndex];
    const std::uint32_t rate = BassRates[rateIndex];
    const BassDesignInputs inputs{S, rate, 0.33352149f, 0.5f, 0.8f, 5.5555553f, 500.0f, -1.0f, 1.0f};
    if (BassDesignCoefficientSet(&inputs, set) != KivResult::Success) return KivResult::InnerFailure;
    // At these rates the designed SetA low-pass, at 5.5555553 times the size, gives way to a much
    // lower tabled cut-off: about 118 Hz instead of 444 Hz for size 80.
    if (rate >= 88200) {
        // Butterworth pair (Q 0.7071) at the size's fixed cut-off.
        const float o = static_cast<float>(1.0 / std::tan(3.141592653589793 * kHighRateLowPass[sizeIndex] / rate));
        const float t = 1.0f / (o + 1.0f);
        const float q = 1.0f / 0.7071f;
        const float n = 1.0f / (q * o + o * o + 1.0f);
        const float words[8] = {t, t, -(1.0f - 2.0f * o * t), n, 2.0f * n, n, -(2.0f - 2.0f * o * o) * n,
                                -(o * o - q * o + 1.0f) * n};
        // The eight words are a first-order section of three and a second-order section of five,
        // which fill SetA exactly.
        std::memcpy(set + BassSetWord::SetA, words, sizeof(words));
    }
    // Overwrites the design words left by the design call. The second one holds 1 plus the bass
    // level passed in above.
    const float design[7] = {S, 1.33352149f, 0.5f, 0.8f, 5.5555553f, 500.0f, -1.0f};
    std::memcpy(set + BassSetWord::Design, design, sizeof(design));
    return KivResult::Success;
}
