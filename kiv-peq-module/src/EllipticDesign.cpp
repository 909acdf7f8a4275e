// Elliptic low- and high-pass design of order 1..4: the analogue prototype is
// built from Jacobi elliptic functions evaluated by descending Landen
// transformations, then mapped to the z-plane by the bilinear transform.
// All arithmetic is single precision. Compile-time code: no allocation, the
// complex arrays live in the caller's workspace.
#include "kiv/peq/EqFilterDesign.h"

#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>

namespace {

using Complex = std::complex<float>;

// Adjacent floats just below 1 lie about 6e-8 apart, so a comparison of k with 1 under this
// tolerance holds for exactly 1.0f alone.
constexpr float kEpsilon = 2.220446e-16f;
constexpr float kHalfPi = 1.5707964f;
constexpr float kPi = 3.1415927f;
constexpr float kTwoOverPi = 0.63661975f;
// Marks unused Landen entries: the loops over a sequence stop at it or skip it, so it must not be
// replaced by 0, which is a valid modulus.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfinity = std::numeric_limits<float>::infinity();

// Complex operations in the forms the design is stated in.
Complex Cos(Complex z)
{
    return {std::cos(z.real()) * std::cosh(z.imag()), -(std::sin(z.real()) * std::sinh(z.imag()))};
}

Complex Sin(Complex z)
{
    return {std::sin(z.real()) * std::cosh(z.imag()), std::cos(z.real()) * std::sinh(z.imag())};
}

// z^p = exp(p ln z); 0 for z = 0.
Complex Power(Complex z, Complex p)
{
    const float modulus = std::abs(z);
    if (modulus == 0.0f) {
        return {0.0f, 0.0f};
    }
    const float argument = std::arg(z);
    // A real exponent needs no logarithm: the modulus is raised and the angle scaled. Sqrt(-1) has
    // modulus 1 and angle pi, so the phase becomes pi/2 and the result is j up to rounding.
    if (p.imag() == 0.0f) {
        const float m = std::pow(modulus, p.real());
        const float phase = p.real() * argument;
        return {m * std::cos(phase), m * std::sin(phase)};
    }
    const Complex logarithm{std::log(modulus), argument};
    const Complex e = p * logarithm;
    const float m = std::exp(e.real());
    return {m * std::cos(e.imag()), m * std::sin(e.imag())};
}

Complex Sqrt(Complex z) { return Power(z, {0.5f, 0.0f}); }

// acos(w) = arg(t) - j ln|t| with t = w + j sqrt(1 - w^2).
Complex Acos(Complex w)
{
    // Works outside [-1, 1] too: for w = 2 the root is j1.732, t = 2 - 1.732 = 0.268, and the
    // result is 0 + j1.317.
    const Complex t = w + Complex{0.0f, 1.0f} * Sqrt(Complex{1.0f, 0.0f} - w * w);
    return {std::arg(t), -std::log(std::abs(t))};
}

// Remainder of x by y, reduced into [-y/2, y/2].
float SymmetricRemainder(float x, float y)
{
    // fmod keeps the sign of x and stays below y in size, so one step of y is enough: 3 by 4 gives
    // -1, and -3 by 4 gives 1. An infinite y leaves a finite x unchanged.
    float z = std::fmod(x, y);
    if (std::fabs(z) > y * 0.5f) {
        z -= std::copysign(y, z);
    }
    return z;
}

struct Landen {
    float v[kEllipticLandenDepth];
};

}  // namespace

// Writes depth moduli that shrink towards 0, each computed from the one before: 0.8 gives (0.8 /
// 1.6)^2 = 0.25, then about 0.0161. The fast decay is what lets a short fixed depth serve the
// integrals and functions below.
KivModuleResult LandenSequence(float k, std::uint32_t depth, float* values) noexcept
{
    if (values == nullptr || depth == 0) {
        return KivResult::InvalidArgument;
    }
    // Written as a negated range test so that a NaN modulus is refused as well.
    if (!(k >= 0.0f && k <= 1.0f)) {
        return KivResult::InvalidArgument;
    }
    for (std::uint32_t n = 0; n < depth; ++n) {
        values[n] = kNaN;
    }
    // 0 and 1 map to themselves under the recursion, so one entry describes the whole sequence and
    // the rest keep their NaN marker.
    if (std::fabs(k) <= kEpsilon) {
        values[0] = 0.0f;
    } else if (std::fabs(k - 1.0f) <= kEpsilon) {
        values[0] = 1.0f;
    } else {
        float v = k;
        for (std::uint32_t n = 0; n < depth; ++n) {
            const float ratio = v / (1.0f + std::sqrt(1.0f - v * v));
            v = ratio * ratio;
            values[n] = v;
        }
    }
    return std::isnan(values[0]) ? KivResult::EllipticDesignFailed : KivResult::Success;
}

namespace {

KivModuleResult MakeLanden(float k, Landen* landen)
{
    return LandenSequence(k, kEllipticLandenDepth, landen->v);
}

// K(k) from the Landen values, with the asymptotic form near k = 1.
float CompleteIntegral(float k, float kc, const Landen& landen)
{
    if (std::fabs(k - 1.0f) <= kEpsilon) {
        return kInfinity;
    }
    // Close to 1 the modulus k has lost the digits that fix K, so the complementary modulus kc is
    // used instead: K is about ln(4 / kc) plus a small correction.
    if (k > 0.999999f) {
        const float l = -std::log(kc / 4.0f);
        return l + (kc * kc / 4.0f) * (l - 1.0f);
    }
    // K = pi/2 times the product of (1 + v). For k = 0.8 the first two factors, 1.25 and 1.0161,
    // already give 1.9952; for k = 0 the single entry 0 leaves pi/2.
    float product = 1.0f;
    for (float v : landen.v) {
        if (std::isnan(v)) {
            break;
        }
        product *= 1.0f + v;
    }
    return kHalfPi * product;
}

}  // namespace

// Gives the quarter periods for k and for its complement sqrt(1 - k^2). The end points succeed
// with one infinite result: k = 0 yields pi/2 and infinity, k = 1 the reverse. Callers that divide
// the two have to expect that.
KivModuleResult EllipticIntegralK(float k, float* K, float* Kprime) noexcept
{
    if (K == nullptr || Kprime == nullptr) {
        return KivResult::NullPointer;
    }
    if (!(k >= 0.0f && k <= 1.0f)) {
        return KivResult::InvalidArgument;
    }
    const float kc = std::sqrt(1.0f - k * k);
    Landen landen;
    Landen landenComplement;
    KivModuleResult result = MakeLanden(k, &landen);
    if (result != KivResult::Success) {
        return result;
    }
    result = MakeLanden(kc, &landenComplement);
    if (result != KivResult::Success) {
        return result;
    }
    *K = CompleteIntegral(k, kc, landen);
    // K' = K(k'): its asymptotic form applies for small k, +inf at k = 0.
    if (k == 0.0f) {
        *Kprime = kInfinity;
    } else if (k < 0.001f) {
        // For such k the complement rounds to 1 or close to it, and CompleteIntegral(kc) would
        // lose K'. With k = 0.0001, kc is exactly 1.0f and the result would be infinite, while
        // ln(4 / k) gives 10.6.
        const float l = -std::log(k / 4.0f);
        *Kprime = l + (k * k / 4.0f) * (l - 1.0f);
    } else {
        *Kprime = CompleteIntegral(kc, k, landenComplement);
    }
    if (std::isnan(*K) || std::isnan(*Kprime)) {
        return KivResult::EllipticDesignFailed;
    }
    return KivResult::Success;
}

namespace {

// w = sin(u pi/2) (or cos), then the ascending Landen recursion of k.
KivModuleResult AscendingLanden(Complex w, float k, Complex* out)
{
    // Starts from the circular function, which is the limit for modulus 0, and climbs back to
    // modulus k. The steps must run from the smallest modulus to the largest, so the array is
    // walked backwards and its NaN tail is met first; hence the skip instead of a break.
    if (out == nullptr) {
        return KivResult::NullPointer;
    }
    Landen landen;
    const KivModuleResult result = MakeLanden(k, &landen);
    if (result != KivResult::Success) {
        return result;
    }
    for (int n = kEllipticLandenDepth - 1; n >= 0; --n) {
        const float v = landen.v[n];
        if (std::isnan(v)) {
            continue;
        }
        // Each step keeps 0 and 1 in place, as (1 + v) / (1 + v) = 1, so the quarter-period values
        // stay exact.
        w = (1.0f + v) * w / (Complex{1.0f, 0.0f} + v * (w * w));
    }
    *out = w;
    return KivResult::Success;
}

}  // namespace

// u counts in quarter periods K, not in radians: u = 0 gives 0 and u = 1 gives 1, whatever k is.
KivModuleResult EllipticSn(Complex u, float k, Complex* out) noexcept
{
    return AscendingLanden(Sin(u * kHalfPi), k, out);
}

// The same climb started from the cosine, so cd runs from 1 at u = 0 to 0 at u = 1.
KivModuleResult EllipticCd(Complex u, float k, Complex* out) noexcept
{
    return AscendingLanden(Cos(u * kHalfPi), k, out);
}

KivModuleResult EllipticSnReal(float u, float k, float* out) noexcept
{
    if (out == nullptr) {
        return KivResult::NullPointer;
    }
    // With a real u the imaginary part stays zero through the recursion, so dropping it loses
    // nothing. On failure *out is left as it was.
    Complex value;
    const KivModuleResult result = EllipticSn(Complex{u, 0.0f}, k, &value);
    if (result == KivResult::Success) {
        *out = value.real();
    }
    return result;
}

// Undoes EllipticCd: the moduli are walked downwards, each step inverting one ascending step,
// until an ordinary arc cosine remains. The result is again in quarter periods.
KivModuleResult EllipticArcCd(Complex w, float k, Complex* out) noexcept
{
    if (out == nullptr) {
        return KivResult::NullPointer;
    }
    Landen landen;
    KivModuleResult result = MakeLanden(k, &landen);
    if (result != KivResult::Success) {
        return result;
    }
    // Each inverse step needs two neighbouring moduli, the larger one under the root and the
    // smaller one in the factor. For w = 1 and k = 0.8 it gives 2 / (1.25 * 1.6) = 1, so 1 stays
    // fixed.
    float previous = k;
    for (float v : landen.v) {
        if (std::isnan(v)) {
            break;
        }
        const Complex scaled = previous * w;
        w = 2.0f * w / ((1.0f + v) * (Complex{1.0f, 0.0f} + Sqrt(Complex{1.0f, 0.0f} - scaled * scaled)));
        previous = v;
    }
    Complex u = kTwoOverPi * Acos(w);
    if (std::fabs(w.real() - 1.0f) <= kEpsilon) {
        u = {0.0f, 0.0f};
    }
    float K = 0.0f;
    float Kprime = 0.0f;
    result = EllipticIntegralK(k, &K, &Kprime);
    if (result != KivResult::Success) {
        return result;
    }
    // cd repeats every 4K along the real axis and every 2K' along the imaginary one, which is 4
    // and 2R in units of K. The reduction picks the representative nearest zero.
    const float R = Kprime / K;
    const float re = SymmetricRemainder(u.real(), 4.0f);
    const float im = R > 0.0f ? SymmetricRemainder(u.imag(), 2.0f * R) : kNaN;
    *out = {re, im};
    return KivResult::Success;
}

// Solves the degree equation: finds the selectivity modulus k whose ratio K'/K is 1/N of the ratio
// for k1. Order 1 runs no product and returns k1 itself, up to rounding, from the second branch.
KivModuleResult EllipticDegree(std::uint32_t order, float k1, float* k) noexcept
{
    if (k == nullptr) {
        return KivResult::NullPointer;
    }
    if (order == 0 || !(k1 > 0.0f && k1 < 1.0f)) {
        return KivResult::InvalidArgument;
    }
    const float n = static_cast<float>(order);
    if (k1 < 0.001f) {
        // Through the nome: q = q1^(1/N).
        float K = 0.0f;
        float Kprime = 0.0f;
        const KivModuleResult result = EllipticIntegralK(k1, &K, &Kprime);
        if (result != KivResult::Success) {
            return result;
        }
        // Dividing K'/K by N is the same as taking the N-th root of the nome. For order 4 and k1 =
        // 0.0001, q1 is 6.25e-10, q is 0.005 and k comes out near 0.277.
        const float q1 = std::exp(-kPi * Kprime / K);
        const float q = std::pow(q1, 1.0f / n);
        float numerator = 1.0f;
        float denominator = 0.0f;
        // The exponents run 2, 6, 12 up to 56 and 1, 4, 9 up to 49, so for a small q the later
        // terms vanish and seven are plenty.
        for (int m = 1; m <= 7; ++m) {
            numerator += std::pow(q, static_cast<float>(m * (m + 1)));
            denominator += std::pow(q, static_cast<float>(m * m));
        }
        const float ratio = numerator / (1.0f + 2.0f * denominator);
        *k = 4.0f * std::sqrt(q) * (ratio * ratio);
    } else {
        const float k1c = std::sqrt(1.0f - k1 * k1);
        float product = 1.0f;
        // For an odd order the middle point u = 1 is left out, since sn is 1 there and would not
        // change the product.
        for (std::uint32_t i = 1; i <= order / 2; ++i) {
            const float u = static_cast<float>(2 * i - 1) / n;
            float sn = 0.0f;
            const KivModuleResult result = EllipticSnReal(u, k1c, &sn);
            if (result != KivResult::Success) {
                return result;
            }
            product *= sn;
        }
        // Order 2 with k1 = 0.6: k1c = 0.8, sn(1/2) = 0.7906, so kc = 0.64 * 0.3906 = 0.25 and k =
        // 0.968.
        const float p2 = product * product;
        const float kc = std::pow(k1c, n) * p2 * p2;
        *k = std::sqrt(1.0f - kc * kc);
    }
    if (std::isnan(*k)) {
        return KivResult::EllipticDesignFailed;
    }
    return KivResult::Success;
}

namespace {

// The zero and pole arrays of one design, placed in the caller's workspace.
struct EllipticWorkspace {
    // One element stands for a conjugate pair, hence half the order; the real pole of an odd order
    // is kept in a local instead. The digital arrays carry values from the pole loop to the
    // section loop.
    Complex analogueZeros[kEllipticMaxOrder / 2];
    Complex analoguePoles[kEllipticMaxOrder / 2];
    Complex digitalZeros[kEllipticMaxOrder / 2];
    Complex digitalPoles[kEllipticMaxOrder / 2];
};
static_assert(sizeof(EllipticWorkspace) <= kEqFilterDesignWorkspaceSize);

// Finds the modulus k from the gains, places zeros and poles, maps them to the z-plane and writes
// (order + 1) / 2 sections, the first-order one in front. Poles are checked before any section is
// written, but a failed finite check leaves sections filled.
KivModuleResult DesignElliptic(KivBiquadCoefficients* sections, const KivEllipticDesignSpec* spec,
                               void* workspace, bool highPass)
{
    if (sections == nullptr || spec == nullptr) {
        return KivResult::NullPointer;
    }
    if (workspace == nullptr) {
        return KivResult::InvalidArgument;
    }
    const std::uint32_t order = spec->order;
    // The order of the gains makes k1 below 1, as EllipticDegree requires, and a frequency below
    // half the rate keeps the tangent below positive and finite. The negated tests also refuse
    // NaN.
    if (order == 0 || order > kEllipticMaxOrder || !(spec->sampleRate > 0.0f) ||
        !(spec->frequency > 0.0f && spec->frequency < spec->sampleRate * 0.5f) ||
        !(spec->passbandGain > 0.0f && spec->passbandGain < 1.0f) ||
        !(spec->stopbandGain > 0.0f && spec->stopbandGain < spec->passbandGain)) {
        return KivResult::InvalidArgument;
    }
    auto* ws = static_cast<EllipticWorkspace*>(workspace);
    const Complex j{0.0f, 1.0f};
    const Complex one{1.0f, 0.0f};

    const float ap = -20.0f * std::log10(spec->passbandGain);
    const float as = -20.0f * std::log10(spec->stopbandGain);
    const float w = (spec->frequency / spec->sampleRate) * 6.2831855f;
    // Ripple factors, equal to sqrt(1 / gain^2 - 1). A passband gain of 0.8 gives 0.75, a stopband
    // gain of 0.1 gives 9.95, and k1 is then 0.0754.
    const float ep = std::sqrt(std::pow(10.0f, ap / 10.0f) - 1.0f);
    const float es = std::sqrt(std::pow(10.0f, as / 10.0f) - 1.0f);
    const float k1 = ep / es;
    const std::uint32_t r = order % 2;
    const std::uint32_t L = order / 2;
    // An even-order elliptic response starts at the bottom of its ripple, so its gain at zero
    // frequency is the passband gain; an odd one starts at 1.
    const float h0 = r == 1 ? 1.0f : std::pow(10.0f, -ap / 20.0f);
    const float n = static_cast<float>(order);

    float wp = std::tan(w / 2.0f);
    if (highPass) {
        // A high-pass is designed as the low-pass mirrored about a quarter of the rate, since 1 /
        // tan(w/2) = tan((pi - w)/2): 6 kHz at 48 kHz becomes 18 kHz. The sign flips at the end
        // mirror it back.
        wp = 1.0f / wp;
    }
    float k = 0.0f;
    KivModuleResult result = EllipticDegree(order, k1, &k);
    if (result != KivResult::Success) {
        return result;
    }

    // nu = -j asn(j/ep, k1) / N with asn = 1 - acd.
    Complex acd;
    result = EllipticArcCd(j / ep, k1, &acd);
    if (result != KivResult::Success) {
        return result;
    }
    const Complex nu = -j * (one - acd) / n;

    for (std::uint32_t i = 0; i < L; ++i) {
        const float u = static_cast<float>(2 * (i + 1) - 1) / n;
        Complex zeta;
        result = EllipticCd(Complex{u, 0.0f}, k, &zeta);
        if (result != KivResult::Success) {
            return result;
        }
        // Purely imaginary, so the bilinear map puts the zeros on the unit circle, where they null
        // frequencies in the stopband.
        ws->analogueZeros[i] = j * wp / (k * zeta);
        Complex cd;
        result = EllipticCd(Complex{u, 0.0f} - j * nu, k, &cd);
        if (result != KivResult::Success) {
            return result;
        }
        ws->analoguePoles[i] = j * wp * cd;
        ws->digitalZeros[i] = (one + ws->analogueZeros[i]) / (one - ws->analogueZeros[i]);
        ws->digitalPoles[i] = (one + ws->analoguePoles[i]) / (one - ws->analoguePoles[i]);
        // A pole on or outside the unit circle would make the filter unstable; the negated form
        // catches NaN too.
        if (!(std::abs(ws->digitalPoles[i]) < 1.0f)) {
            return KivResult::EllipticDesignFailed;
        }
    }

    std::uint32_t out = 0;
    if (r == 1) {
        Complex sn;
        result = EllipticSn(j * nu, k, &sn);
        if (result != KivResult::Success) {
            return result;
        }
        const Complex pa0 = j * wp * sn;
        const Complex pd0 = (one + pa0) / (one - pa0);
        if (!(std::abs(pd0) < 1.0f)) {
            return KivResult::EllipticDesignFailed;
        }
        // Scales the section to h0 at z = 1. With a pole at 0.5, g0 is 0.25 and (0.25 + 0.25) / (1
        // - 0.5) = 1.
        const float g0 = (1.0f - pd0.real()) / 2.0f;
        KivBiquadCoefficients& s = sections[out++];
        s.b0 = h0 * g0;
        s.b1 = h0 * g0;
        s.b2 = 0.0f;
        s.a1 = -pd0.real();
        s.a2 = 0.0f;
    }
    for (std::uint32_t i = 0; i < L; ++i) {
        const Complex zd = ws->digitalZeros[i];
        const Complex pd = ws->digitalPoles[i];
        // At z = 1 the numerator is |1 - zd|^2 and the denominator |1 - pd|^2, so this factor
        // gives each pair unit gain there. h0 then has to enter the cascade just once.
        const float g = std::norm((one - pd) / (one - zd));
        KivBiquadCoefficients& s = sections[out++];
        s.b0 = g;
        s.b1 = g * (-2.0f * zd.real());
        s.b2 = g * std::norm(zd);
        s.a1 = -2.0f * pd.real();
        s.a2 = std::norm(pd);
        if (r == 0 && i == 0) {
            s.b0 *= h0;
            s.b1 *= h0;
            s.b2 *= h0;
        }
    }
    for (std::uint32_t i = 0; i < out; ++i) {
        if (highPass) {
            // Replacing z by -z negates the odd coefficients and swaps zero frequency with half
            // the sample rate.
            sections[i].b1 = -sections[i].b1;
            sections[i].a1 = -sections[i].a1;
        }
        // Reads b0 to a2 as five consecutive floats, so the member layout of the coefficient
        // struct matters here.
        const float* c = &sections[i].b0;
        for (int m = 0; m < 5; ++m) {
            if (!std::isfinite(c[m])) {
                return KivResult::EllipticDesignFailed;
            }
        }
    }
    // The sections run in cascade and their gains multiply, so the filter gain belongs in one of
    // them.
    sections[0].b0 *= spec->gain;
    sections[0].b1 *= spec->gain;
    sections[0].b2 *= spec->gain;
    return KivResult::Success;
}

}  // namespace

KivModuleResult DesignEllipticLowPass(KivBiquadCoefficients* sections, const KivEllipticDesignSpec* spec,
                                      void* workspace) noexcept
{
    return DesignElliptic(sections, spec, workspace, false);
}

KivModuleResult DesignEllipticHighPass(KivBiquadCoefficients* sections, const KivEllipticDesignSpec* spec,
                                       void* workspace) noexcept
{
    return DesignElliptic(sections, spec, workspace, true);
}
