// The compile step of the dynamic crosstalk cancellation: geometry, the
// filter row, the rate re-map of its sections and the crossover. Any thread;
// touches only its arguments.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>

#include "kiv/dsp/BiquadCascade.h"
#include "kiv/dsp/CrossFade.h"
#include "kiv/dsp/FilterDesign.h"
#include "kiv/dynamic-ctc/DynamicCtcModule.h"

namespace {

using Complex = std::complex<float>;

// Kept apart from InnerFailure, so a caller can tell a crossover frequency that cannot be realised
// at this rate from a table section that failed its re-map.
constexpr KivModuleResult kCrossoverFailed = -1006001;
// The parameter tree's range of gainDb. The record check leaves the gain to
// this step; the range family has no code past field 19, so a gain outside
// the range answers the family's last.
constexpr float kMinGainDb = 0.0f;
constexpr float kMaxGainDb = 10.0f;
constexpr KivModuleResult kGainOutOfRange = KivResult::ParameterRangeLast;

// One tuning for a range of listening angles. Its sections hold for 48000 Hz only, so the compile
// step passes each of them through the re-map before they reach the compiled record.
struct Row {
    // Samples. The table runs from 1 to 9, and the module refuses a compiled record outside that
    // range, so a new row has to stay within it.
    std::int32_t delay;
    KivBiquadCoefficients shaping[3];
    KivBiquadCoefficients crosstalk;
};

// Tuned at 48000 Hz for half-angles of 5, 10, 15, 20 and 25 degrees.
constexpr Row kRows[5] = {
    {1,
     {{1.05754f, -1.96102f, 0.903863f, -1.96102f, 0.961399f},
      {0.915676f, -1.44605f, 0.667227f, -1.44605f, 0.582903f},
      {1.1885f, 0.940619f, -0.102369f, 0.940619f, 0.086133f}},
     {0.121193f, 0.242387f, 0.121193f, 0.173136f, -0.688363f}},
    {2,
     {{1.02494f, -1.97839f, 0.953834f, -1.97839f, 0.978773f},
      {0.945978f, -1.37799f, 0.622026f, -1.37799f, 0.568004f},
      {1.1885f, 0.940619f, -0.102369f, 0.940619f, 0.086133f}},
     {0.095386f, 0.190772f, 0.095386f, 0.127181f, -0.745637f}},
    {6,
     {{1.01744f, -1.97139f, 0.954395f, -1.97139f, 0.971838f},
      {0.937453f, -1.33902f, 0.562385f, -1.33902f, 0.499838f},
      {1.13465f, 1.29016f, 0.212567f, 1.29016f, 0.347216f}},
     {0.0622334f, 0.124467f, 0.0622334f, -0.00163999f, -0.749427f}},
    {7,
     {{1.00872f, -1.97705f, 0.968888f, -1.97705f, 0.977603f},
      {0.929364f, -1.26124f, 0.505787f, -1.26124f, 0.435151f},
      {1.1885f, 0.940619f, -0.102369f, 0.940619f, 0.086133f}},
     {0.0574841f, 0.114968f, 0.0574841f, -0.016091f, -0.753973f}},
    {9,
     {{1.00481f, -1.97613f, 0.971865f, -1.97613f, 0.976676f},
      {0.927205f, -1.22978f, 0.490681f, -1.22978f, 0.417886f},
      {1.1885f, 0.940619f, -0.102369f, 0.940619f, 0.086133f}},
     {0.0464345f, 0.0928689f, 0.0464345f, -0.0648593f, -0.749403f}},
};
constexpr float kHalfAngles[5] = {5.0f, 10.0f, 15.0f, 20.0f, 25.0f};

// Roots of z^2 + b z + c.
void Roots(float b, float c, Complex* r)
{
    // A negative discriminant gives a conjugate pair with the positive imaginary part first;
    // otherwise the two roots are real, the larger first. For b = 0.173136 and c = -0.688363, d is
    // about 2.7834 and the roots are about 0.7476 and -0.9207.
    const float d = b * b - 4.0f * c;
    if (d < 0.0f) {
        const float im = std::sqrt(-d) / 2.0f;
        r[0] = {-b / 2.0f, im};
        r[1] = {-b / 2.0f, -im};
    } else {
        const float s = std::sqrt(d);
        r[0] = {(s - b) / 2.0f, 0.0f};
        r[1] = {(-b - s) / 2.0f, 0.0f};
    }
}

float Length(const KivDynamicCtcVector& a, const KivDynamicCtcVector& b)
{
    const float x = a.x - b.x, y = a.y - b.y, z = a.z - b.z;
    return std::sqrt(x * x + y * y + z * z);
}

}  // namespace

// Factors the section into poles and zeros, takes them to the s plane at the old rate and back to
// the z plane at the new one, then multiplies the factors out again. The gain is carried along
// separately. `out` is written only on success and after the last read of `in`, so both may be the
// same section.
KivModuleResult RemapSectionRate(const KivBiquadCoefficients* in, float rateFrom, KivBiquadCoefficients* out,
                                 float rateTo) noexcept
{
    if (in == nullptr || out == nullptr) return KivResult::NullArgument;
    // A plain copy keeps the coefficients bit for bit and skips the stability test below.
    if (rateFrom == rateTo) {
        *out = *in;
        return KivResult::Success;
    }
    Complex poles[2];
    Complex zeros[2];
    Roots(in->a1, in->a2, poles);
    // The numerator is made monic by dividing by b0, so b0 must not be zero; it returns later as
    // the gain g.
    Roots(in->b1 / in->b0, in->b2 / in->b0, zeros);
    const float g = in->b0;
    for (const Complex& p : poles) {
        if (p.real() == -1.0f && p.imag() == 0.0f) return KivResult::UnstableSection;
    }
    const float k1 = 2.0f * rateFrom;
    Complex sp[2];
    for (int i = 0; i < 2; ++i) {
        // The inverse transform s = k1 (z - 1) / (z + 1) divides by z + 1, so a pole at -1 has no
        // finite place in the s plane and is refused.
        const Complex d = poles[i] + 1.0f;
        if (std::norm(d) == 0.0f) return KivResult::UnstableSection;
        sp[i] = k1 * (poles[i] - 1.0f) / d;
    }
    Complex sz[2];
    int finite = 0;
    for (const Complex& z : zeros) {
        const Complex d = z + 1.0f;
        // A zero at z = -1 lies at infinity in the s plane. It is left out of the finite count and
        // comes back through the default of -1 in `nz`.
        if (std::norm(d) == 0.0f) continue;
        sz[finite++] = k1 * (z - 1.0f) / d;
    }
    // Substituting the transform into the monic factors leaves one factor (k1 - s) per pole and
    // its reciprocal per finite zero. G is therefore the gain of the analogue section, independent
    // of either rate.
    float G = g * ((k1 - sp[0]) * (k1 - sp[1])).real();
    if (finite == 2) {
        G /= ((k1 - sz[0]) * (k1 - sz[1])).real();
    } else if (finite == 1 && std::fabs(sz[0].imag()) < 1e-6f) {
        G /= k1 - sz[0].real();
    }
    const float k2 = 2.0f * rateTo;
    Complex np[2];
    for (int i = 0; i < 2; ++i) {
        const Complex d = 1.0f - sp[i] / k2;
        if (std::norm(d) == 0.0f) return KivResult::UnstableSection;
        np[i] = (1.0f + sp[i] / k2) / d;
    }
    // Zeros that were at infinity stay at -1 at the new rate too, so both entries start there and
    // only the finite ones are overwritten.
    Complex nz[2] = {Complex{-1.0f, 0.0f}, Complex{-1.0f, 0.0f}};
    int back = 0;
    for (int i = 0; i < finite; ++i) {
        const Complex d = 1.0f - sz[i] / k2;
        if (std::norm(d) == 0.0f) continue;
        nz[back++] = (1.0f + sz[i] / k2) / d;
    }
    if (back == 2) {
        G *= ((k2 - sz[0]) * (k2 - sz[1])).real();
    } else if (back == 1 && std::fabs(sz[0].imag()) < 1e-6f) {
        G *= k2 - sz[0].real();
    }
    // The same factors as for G, inverted and taken at the new rate, turn the analogue gain into
    // the new b0.
    const float gNew = G / ((k2 - sp[0]) * (k2 - sp[1])).real();
    // An imaginary part below 5e-7 counts as rounding noise, and the pair is then treated as two
    // real roots.
    const bool complexPoles = 2.0f * std::fabs(np[0].imag()) >= 1e-6f;
    const bool complexZeros = 2.0f * std::fabs(nz[0].imag()) >= 1e-6f;
    if (complexPoles) {
        const double re = np[0].real(), im = np[0].imag();
        // Written as a negated comparison so that a NaN fails as well. Double precision keeps a
        // pole just inside the unit circle from being rounded onto it.
        if (!(std::sqrt(re * re + im * im) < 1.0)) return KivResult::UnstableSection;
    } else if (!(std::fabs(np[0].real()) < 1.0f) || !(std::fabs(np[1].real()) < 1.0f)) {
        return KivResult::UnstableSection;
    }
    KivBiquadCoefficients r{};
    if (complexPoles) {
        // A conjugate pair multiplies out to z^2 - 2 Re(p) z + |p|^2, so the first root is enough.
        // Real poles use their sum and product: 0.7476 and -0.9207 give a1 = 0.1731 and a2 =
        // -0.6883.
        r.a1 = -2.0f * np[0].real();
        r.a2 = std::norm(np[0]);
    } else {
        r.a1 = -(np[0].real() + np[1].real());
        r.a2 = np[0].real() * np[1].real();
    }
    if (complexZeros) {
        r.b1 = -2.0f * nz[0].real() * gNew;
        r.b2 = std::norm(nz[0]) * gNew;
    } else {
        r.b1 = -(nz[0].real() + nz[1].real()) * gNew;
        r.b2 = nz[0].real() * nz[1].real() * gNew;
    }
    r.b0 = gNew;
    if (!std::isfinite(r.b0) || !std::isfinite(r.b1) || !std::isfinite(r.b2)) return KivResult::UnstableSection;
    *out = r;
    return KivResult::Success;
}

KivModuleResult RemapSectionsRate(const KivBiquadCoefficients* in, float rateFrom, KivBiquadCoefficients* out,
                                  float rateTo, std::uint32_t count) noexcept
{
    if (in == nullptr || out == nullptr) return KivResult::NullArgument;
    // Stops at the first section that fails; the sections before it have already been written to
    // `out`.
    for (std::uint32_t i = 0; i < count; ++i) {
        if (const KivModuleResult r = RemapSectionRate(in + i, rateFrom, out + i, rateTo); r != KivResult::Success) {
            return r;
        }
    }
    return KivResult::Success;
}

KivModuleResult kivDynamicCtcCompileParameters(const KivModuleConfig* config, const KivDynamicCtcParameters* params,
                                               KivDynamicCtcCompiledParameters* compiled) noexcept
{
    if (config == nullptr || params == nullptr || compiled == nullptr) return KivResult::NullArgument;
    if (const KivModuleResult r = kivDynamicCtcCheckConfiguration(config); r != KivResult::Success) return r;
    if (const KivModuleResult r = kivDynamicCtcCheckParameters(params); r != KivResult::Success) return r;
    if (!KivModuleInRange(params->gainDb, kMinGainDb, kMaxGainDb)) return kGainOutOfRange;
    // Refusals above leave the caller's record untouched, while a failure below leaves it partly
    // filled, so it may be used only after Success. Zeroing also sets `reserved` to the 0 that the
    // COMP image check demands.
    std::memset(compiled, 0, sizeof(KivDynamicCtcCompiledParameters));
    compiled->config = *config;
    const auto rate = static_cast<float>(config->inputSampleRate);
    if (const KivModuleResult r = ComputeSmoothingCoefficient(config->inputSampleRate, params->crossFadeSmoothing,
                                                              -100.0f, &compiled->crossFadeCoefficient);
        r != KivResult::Success) {
        return r;
    }
    const float s = Length(params->speakerRight, params->speakerLeft);
    // The floor of 0.1 m keeps the divisor of the cosine above zero when the head sits on a
    // speaker.
    const float dL = std::max(0.1f, Length(params->headPosition, params->speakerLeft));
    const float dR = std::max(0.1f, Length(params->headPosition, params->speakerRight));
    // Rounding can push the cosine of a head on the speaker line past +-1.
    const float cosine = std::clamp((dR * dR + dL * dL - s * s) / (2.0f * dL * dR), -1.0f, 1.0f);
    // Law of cosines for the angle at the head between the speakers. With speakers at x = -0.3 and
    // 0.3 and the head 1.2 in front of their midpoint, the cosine is about 0.882 and half the
    // angle about 14.04 degrees.
    const float angle = std::acos(cosine);
    const float half = angle * 0.5f * 180.0f / 3.1415927f;
    // Picks the row with the nearest half-angle by comparing with the midpoints 7.5, 12.5, 17.5
    // and 22.5. A half-angle of 14.04 passes the first two and stops at row 2, delay 6. A tie goes
    // to the wider row, and everything from 22.5 up uses row 4.
    std::uint32_t row = 0;
    while (row < 4 && !((kHalfAngles[row] + kHalfAngles[row + 1]) * 0.5f > half)) ++row;

    const KivButterworthDesignSpec target{2, params->crossoverFrequency, 1.0f, rate};
    // Two identical second-order Butterworth sections in series make the fourth-order
    // Linkwitz-Riley slope: each is 3 dB down at the crossover, the pair 6 dB, so the bands add up
    // flat.
    for (int j = 0; j < 2; ++j) {
        if (DesignButterworthLowPass(&target, &compiled->lowPass[j]) != 0 ||
            DesignButterworthHighPass(&target, &compiled->highPass[j]) != 0) {
            return kCrossoverFailed;
        }
    }
    // At 0 Hz, at half the rate and within a few hertz of either, the poles
    // reach the unit circle.
    if (BiquadCascadeCheckStability(compiled->lowPass, 2) != 0 ||
        BiquadCascadeCheckStability(compiled->highPass, 2) != 0) {
        return kCrossoverFailed;
    }
    if (RemapSectionsRate(kRows[row].shaping, 48000.0f, compiled->shaping, rate, 3) != 0 ||
        RemapSectionRate(&kRows[row].crosstalk, 48000.0f, &compiled->crosstalkFilter, rate) != 0) {
        return KivResult::InnerFailure;
    }
    compiled->crosstalkDelay = kRows[row].delay;
    compiled->distanceLeft = dL;
    compiled->distanceRight = dR;
    compiled->speakerAngle = angle;
    // Decibels to linear amplitude: 0 dB gives 1 and 10 dB about 3.162.
    compiled->outputGain = std::pow(10.0f, params->gainDb * 0.05f);
    if (!std::isfinite(compiled->outputGain)) return KivResult::InnerFailure;
    return KivResult::Success;
}
