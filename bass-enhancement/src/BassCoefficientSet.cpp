// Design rule and fixed-point packing of the bass enhancement coefficient set.
// Tangents, cosines and powers in double from single-precision arguments,
// results stored as f32.
#include "kiv/bass-enhancement/BassCoefficientSet.h"

#include <cmath>
#include <cstring>
#include <initializer_list>

namespace {

// Computes the filter coefficients for a speaker size and sample rate, and converts such a set to
// and from a block of 32-bit integers. BassDesignCoefficientSet checks its inputs, clears the set,
// then lets the section helpers write their words at fixed offsets, ending with the design inputs
// themselves. Packing and unpacking walk the set as consecutive groups with the sizes in
// kGroupSizes, so that table has to follow the set's layout. Feedback terms are stored already
// negated, ready to be added by the filter loops. No state is kept between calls.
constexpr float kSqrt2 = 1.4142135f;
constexpr float kPi = 3.1415927f;
constexpr float kTwoPi = 6.2831855f;
// Adds up to 45 coefficients. With one bit count per group and seven design words, a packed block
// uses 45 + 11 + 7 = 63 words.
constexpr std::uint32_t kGroupSizes[11] = {3, 5, 3, 5, 3, 5, 3, 5, 5, 5, 3};

float Tan(float x) { return static_cast<float>(std::tan(static_cast<double>(x))); }
float Cos(float x) { return static_cast<float>(std::cos(static_cast<double>(x))); }
float Pow10(float x) { return static_cast<float>(std::pow(10.0, static_cast<double>(x))); }

// Exact matches only. 32000 is accepted here although BassRates has no such entry, so that rate
// can be designed for but has no preset.
bool DesignRate(std::uint32_t rate)
{
    for (std::uint32_t r : {32000u, 44100u, 48000u, 88200u, 96000u, 176400u, 192000u}) {
        if (r == rate) return true;
    }
    return false;
}

// Has no bounds check: the caller must leave room for the whole list at the given offset.
void Write(float* at, std::initializer_list<float> words)
{
    for (float w : words) *at++ = w;
}

// Butterworth low-pass pair at the cut-off whose 1/tan(w/2) is o.
void LowPass(float* set, float o)
{
    // For o = 1, a cut-off at a quarter of the sample rate, t is 0.5 and the section becomes {0.5,
    // 0.5, 0}. Gain at zero frequency is 1 for both sections.
    const float t = 1.0f / (o + 1.0f);
    Write(set, {t, t, -(1.0f - 2.0f * o * t)});
    const float n = 1.0f / (kSqrt2 * o + o * o + 1.0f);
    Write(set + 3, {n, 2.0f * n, n, -(2.0f - 2.0f * o * o) * n, -(o * o - kSqrt2 * o + 1.0f) * n});
}

// Butterworth second-order high-pass whose tan(w/2) is a.
void HighPass2(float* section, float a)
{
    // The feed-forward terms n, -2n, n add up to zero, which is what blocks a constant offset.
    const float n = 1.0f / (kSqrt2 * a + a * a + 1.0f);
    Write(section, {n, -2.0f * n, n, -(2.0f * a * a - 2.0f) * n, -(a * a - kSqrt2 * a + 1.0f) * n});
}

// Gain is m at the centre w and 1 at zero frequency. With m = 1 the feed-forward and feedback
// parts cancel and the signal passes unchanged.
void Peak(float* section, float w, float bandwidth, float m)
{
    const float T = Tan(bandwidth / 2.0f);
    const float I = 1.0f / (T + 1.0f);
    const float c = Cos(w);
    Write(section, {(T * m + 1.0f) * I, -2.0f * c * I, (1.0f - T * m) * I, 2.0f * c * I, -(1.0f - T) * I});
}

// Upper bounds are inclusive: 100 gives 1.262 and 101 gives 1.187. The factor does not fall
// steadily; it rises again above 400.
float SizeFactor(float S)
{
    if (S <= 60.0f) return 1.377f;
    if (S <= 100.0f) return 1.262f;
    if (S <= 200.0f) return 1.187f;
    if (S <= 300.0f) return 1.04f;
    if (S <= 400.0f) return 0.972f;
    if (S <= 500.0f) return 0.9826f;
    return 1.07f;
}

// Clamps before the cast, since converting an out-of-range double to an integer is undefined. The
// cast itself truncates, so Fixed rounds first.
std::int32_t Saturate(double v)
{
    if (v >= 2147483647.0) return 2147483647;
    if (v <= -2147483648.0) return -2147483647 - 1;
    return static_cast<std::int32_t>(v);
}
// Rounded half away from zero, saturated.
std::int32_t Fixed(float w, double scale) { return Saturate(std::round(static_cast<double>(w) * scale)); }

}  // namespace

// Inputs are checked before the first write, so a refused call leaves the set as it was.
KivModuleResult BassDesignCoefficientSet(const BassDesignInputs* in, float* set) noexcept
{
    if (in == nullptr || set == nullptr) return KivResult::NullArgument;
    const float S = in->speakerSize;
    if (!KivModuleInRange(S, 40.0f, 600.0f) || !DesignRate(in->sampleRate) ||
        !KivModuleInRange(in->bassLevel, 0.0f, 1.0f) || !KivModuleInRange(in->highPassRatio, 0.0f, 1.0f) ||
        !KivModuleInRange(in->extendedBass, 0.0f, 1.0f)) {
        return KivResult::InnerFailure;
    }
    // Needed because the first three words of SetD are not written below and must read as zero.
    std::memset(set, 0, BassSetWord::Count * sizeof(float));
    const float R = static_cast<float>(in->sampleRate);
    const float k = 0.00033211955f * S + 0.7368902f;
    // Sk is the size scaled by a factor that grows with it: 80 gives about 61. W is half the
    // angular frequency of Sk.
    const float Sk = S * k;
    const float W = kPi * Sk / R;
    const float f = in->lowPassFactor, g = in->preLowPassCutoff, h = in->harmonicHighPassCutoff;
    const float r = in->highPassRatio, x = in->extendedBass, e = in->harmonicClipLevel;

    // k cancels out, leaving a cut-off of f * S Hz: 5.5555553 with size 80 gives about 444 Hz. In
    // the next line S cancels too, so g is a cut-off in Hz.
    LowPass(set + BassSetWord::SetA, 1.0f / Tan((f / k) * W));
    LowPass(set + BassSetWord::SetC, 1.0f / Tan((g / S / k) * W));

    const float C = Tan((h / S / k) * W);
    const float F = 1.0f / (C + 1.0f);
    Write(set + BassSetWord::SetB, {F, -F, -(2.0f * C * F - 1.0f)});
    // As r nears zero, both poles of the high-pass move onto z = 1, where rounding errors build
    // up, so a plain pass-through is written instead.
    if (r < 0.05f) {
        Write(set + BassSetWord::SetB + 3, {1.0f, 0.0f, 0.0f, 0.0f, 0.0f});
    } else {
        HighPass2(set + BassSetWord::SetB + 3, Tan(W * r));
    }
    // A negative h also lands here; the presets pass -1 and so get the pass-through.
    if (h / S / k < 0.05f) {
        Write(set + BassSetWord::SetD + 3, {1.0f, 0.0f, 0.0f, 0.0f, 0.0f});
    } else {
        HighPass2(set + BassSetWord::SetD + 3, C);
    }

    const float X = 1.0f + in->bassLevel;
    if (X <= 1.0f) {
        Write(set + BassSetWord::Peak1, {1.0f, 0.0f, 0.0f, 0.0f, 0.0f});
        Write(set + BassSetWord::Peak2, {1.0f, 0.0f, 0.0f, 0.0f, 0.0f});
    } else {
        // Steps on the scaled size, not on S: a size of 120 has Sk of about 93 and still takes
        // 2.1.
        const float q = Sk < 100.0f ? 2.1f : Sk < 200.0f ? 1.2f : Sk < 300.0f ? 1.35f : Sk < 400.0f ? 1.55f : 1.7f;
        float m = S <= 100.0f ? X * 1.2877009f : X * 1.2624519f;
        float drive = X;
        if (S <= 75.0f) {
            drive = X <= 1.32f ? X * 1.005f : (X < 1.5f ? X * 1.04f : X * 1.09f);
            if (drive > 1.6f) drive *= 1.04f;
        } else if (S <= 100.0f) {
            if (X >= 1.5f) drive = X * 1.07f;
            if (drive > 1.984f) drive = 1.984f + (drive - 1.984f) * 0.08700013f / 0.15199995f;
        } else if (drive > 1.818f) {
            drive = 1.818f + (drive - 1.818f) * 0.04100001f / 0.14780009f;
        }
        // Meets e without a jump at a drive of 1.33. For e = 1, a drive of 1.165 gives 1 / (2 *
        // 0.5 + 1) = 0.5.
        const float clip = drive < 1.33f ? e / ((e + 1.0f) * (1.33f - drive) / 0.33f + 1.0f) : e;
        m *= clip;
        // Adds 0.5 dB per 200 Hz above 300, so 500 gets 0.5 dB and 600 gets 0.75 dB.
        if (S > 300.0f) m *= Pow10((S - 300.0f) * 0.5f / 200.0f / 20.0f);
        const bool widen = std::fabs(clip - 1.0f) > 0.01f;
        const float centre = widen ? 1.4f : 1.0f;
        const float width = widen ? 1.125f : 1.0f;
        // Centred near 0.616 * Sk Hz, with the second peak near 0.96 * Sk. x only narrows this
        // first peak, to half its bandwidth at x = 0.
        Peak(set + BassSetWord::Peak1, 3.8704422f * Sk / R * centre, (q * kTwoPi * Sk / R) * (0.5f * x + 0.5f) * width,
             m);
        Peak(set + BassSetWord::Peak2, 0.77f * 1.25f * kTwoPi * Sk / R * centre, q * 5.340708f * Sk / R * width, m);
    }

    const float t = (0.22138274f * X * X - 0.0067901528f * X + 1.1869731f) * SizeFactor(S) * X;
    if (t <= 1.0f) {
        Write(set + BassSetWord::Shelf, {1.0f, 0.0f, 0.0f});
    } else {
        // A high shelf: gain 1 at zero frequency, rising to t at half the sample rate.
        const float w = kPi * std::fmin(R / 2.0f, 1.5f * Sk) / R;
        const float D = 1.0f / Tan(w);
        const float E = 1.0f / (D + 1.0f);
        Write(set + BassSetWord::Shelf, {(D * t + 1.0f) * E, (1.0f - D * t) * E, -(1.0f - D) * E});
    }
    Write(set + BassSetWord::Design, {S, in->bassLevel, r, x, f, g, h});
    return KivResult::Success;
}

// Finds the smallest count that keeps the value below 2^31 once scaled by 2^(32 - v). 1.5 gives 2.
// An exact power of two needs one more bit: 1.0 would reach 2^31 with a count of 1, so it gets 2.
// Zero and NaN give 0.
std::int32_t BassIntegerBits(float largestMagnitude) noexcept
{
    if (!(largestMagnitude > 0.0f)) return 0;
    const double l = std::log2(static_cast<double>(largestMagnitude)) + 1.0;
    double v = std::ceil(l);
    if (v == l) v += 1.0;
    return v < 0.0 ? 0 : static_cast<std::int32_t>(v);
}

void BassPackCustomBlock(const float* set, std::int32_t* block) noexcept
{
    std::memset(block, 0, BassCustomBlockBytes);
    std::uint32_t word = 0, out = 0;
    for (std::uint32_t size : kGroupSizes) {
        // One scale serves the whole group, so its largest magnitude decides the precision of the
        // others.
        float M = 0.0f;
        for (std::uint32_t i = 0; i < size; ++i) M = std::fmax(M, std::fabs(set[word + i]));
        const std::int32_t v = BassIntegerBits(M);
        block[out++] = v;
        const double scale = std::ldexp(1.0, 32 - v);
        for (std::uint32_t i = 0; i < size; ++i) block[out++] = Fixed(set[word + i], scale);
        word += size;
    }
    const float* d = set + BassSetWord::Design;
    block[out++] = Saturate(std::trunc(static_cast<double>(d[0])));
    // These three use 31 fractional bits, so 1.0 saturates to 2147483647; unpacking rounds that
    // back to 1.0f.
    for (std::uint32_t i = 1; i <= 3; ++i) block[out++] = Fixed(d[i], 2147483648.0);
    block[out++] = Fixed(d[4], 4194304.0);
    block[out++] = Saturate(std::trunc(static_cast<double>(d[5])));
    block[out++] = Saturate(std::trunc(static_cast<double>(d[6])));
}

KivModuleResult BassUnpackCustomBlock(const std::int32_t* block, float* set) noexcept
{
    if (block == nullptr || set == nullptr) return KivResult::NullArgument;
    std::uint32_t in = 0, word = 0;
    for (std::uint32_t size : kGroupSizes) {
        // All counts are checked before anything is written, so a refused block leaves the set
        // unchanged. A count of 32 would make the divisor below zero.
        if (block[in] < 0 || block[in] > 31) return BassSetRefused;
        in += 1 + size;
    }
    in = 0;
    for (std::uint32_t size : kGroupSizes) {
        const double divisor = std::ldexp(1.0, 32 - block[in++]) - 1.0;
        for (std::uint32_t i = 0; i < size; ++i) set[word++] = static_cast<float>(block[in++] / divisor);
    }
    set[BassSetWord::Design] = static_cast<float>(block[in++]);
    for (std::uint32_t i = 1; i <= 3; ++i) set[BassSetWord::Design + i] = static_cast<float>(std::ldexp(block[in++], -31));
    set[BassSetWord::Design + 4] = static_cast<float>(block[in++] / 4194303.0);
    set[BassSetWord::Design + 5] = static_cast<float>(block[in++]);
    set[BassSetWord::Design + 6] = static_cast<float>(block[in++]);
    return KivResult::Success;
}
