// Single precision throughout, operations in the order written.
// No allocation, no locks, no system calls.
#include "kiv/dsp/FilterDesign.h"

#include <cfloat>
#include <cmath>

#include "kiv/dsp/KivModule.h"

namespace {

// Positive and finite; NaN fails.
bool IsPositiveFinite(float x) { return x > 0.0f && x <= FLT_MAX; }

float AngularFrequency(const KivFilterDesignSpec& spec) { return (spec.frequency / spec.sampleRate) * KivTwoPi; }

void ScaleNumerator(KivBiquadCoefficients& k, float g) {
    k.b0 = k.b0 * g;
    k.b1 = k.b1 * g;
    k.b2 = k.b2 * g;
}

// w0, alpha and a0 = 1 + alpha of the all-pass and band-pass sections.
struct AlphaTerms {
    float w0;
    float alpha;
    float a0;
};

AlphaTerms AlphaTermsOf(const KivFilterDesignSpec& design) {
    const float w0 = AngularFrequency(design);
    const float alpha = std::sin(w0) / (2.0f * design.q);
    return {w0, alpha, 1.0f + alpha};
}

KivModuleResult CheckDesignArguments(const KivFilterDesignSpec* spec, const KivBiquadCoefficients* out) {
    if (spec == nullptr || out == nullptr) return KivResult::NullPointer;
    return CheckFilterDesignSpec(spec);
}

template <bool LowPass>
KivModuleResult DesignButterworth(const KivButterworthDesignSpec* spec, KivBiquadCoefficients* out) {
    if (spec == nullptr || out == nullptr) return KivResult::NullPointer;
    if (const KivModuleResult r = CheckButterworthDesignSpec(spec); r != KivResult::Success) return r;

    const std::uint32_t order = spec->order;
    const float K = std::tan((KivPi * spec->cutoff) / spec->sampleRate);
    const float KK = K * K;
    KivBiquadCoefficients* section = out;
    if (order % 2 == 1) {
        const float d = K + 1.0f;
        if (LowPass) {
            section->b0 = K / d;
            section->b1 = K / d;
        } else {
            section->b0 = 1.0f / d;
            section->b1 = -1.0f / d;
        }
        section->b2 = 0.0f;
        section->a1 = (K - 1.0f) / d;
        section->a2 = 0.0f;
        ++section;
    }
    for (std::uint32_t k = 0; k < order / 2; ++k, ++section) {
        const float theta = (KivPi * static_cast<float>(order + 1 + 2 * k)) / static_cast<float>(2 * order);
        const float c = (2.0f * K) * std::cos(theta);
        const float m = (1.0f - c) + KK;
        section->a1 = (2.0f * KK - 2.0f) / m;
        section->a2 = ((1.0f + c) + KK) / m;
        if (LowPass) {
            section->b0 = KK / m;
            section->b1 = (2.0f * KK) / m;
            section->b2 = KK / m;
        } else {
            section->b0 = 1.0f / m;
            section->b1 = -2.0f / m;
            section->b2 = 1.0f / m;
        }
    }
    const float g = spec->gain;
    KivBiquadCoefficients& scaled = std::fabs(g) > 1.0f ? out[ButterworthSectionCount(order) - 1] : out[0];
    ScaleNumerator(scaled, g);
    return KivResult::Success;
}

// Both shelves: the low shelf's denominator sum ap + am cos w0 is the high
// shelf's numerator sum and the other way round; b1 and a1 differ outright.
template <bool Low>
KivModuleResult DesignShelf(const KivFilterDesignSpec* design, KivBiquadCoefficients* out) {
    if (const KivModuleResult r = CheckDesignArguments(design, out); r != KivResult::Success) return r;
    const float w0 = AngularFrequency(*design);
    const float A = std::sqrt(design->gain);
    const float beta = (std::sqrt(A) * std::sin(w0)) / design->q;
    const float C = std::cos(w0);
    const float ap = A + 1.0f;
    const float am = A - 1.0f;
    const float plus = ap + am * C;
    const float minus = ap - am * C;
    const float den = Low ? plus : minus;
    const float num = Low ? minus : plus;
    const float a0 = den + beta;
    out->b0 = (A * (num + beta)) / a0;
    out->b1 = Low ? ((2.0f * A) * (am - ap * C)) / a0 : ((-2.0f * A) * (am + ap * C)) / a0;
    out->b2 = (A * (num - beta)) / a0;
    out->a1 = Low ? (-2.0f * (am + ap * C)) / a0 : (2.0f * (am - ap * C)) / a0;
    out->a2 = (den - beta) / a0;
    return KivResult::Success;
}

}  // namespace

KivModuleResult CheckFilterDesignSpec(const KivFilterDesignSpec* spec) noexcept {
    if (spec == nullptr) return KivResult::NullPointer;
    const bool valid = IsPositiveFinite(spec->sampleRate) && spec->frequency >= 0.0f &&
                       spec->frequency <= spec->sampleRate * 0.5f && IsPositiveFinite(spec->q);
    return valid ? KivResult::Success : KivResult::InvalidArgument;
}

KivModuleResult CheckButterworthDesignSpec(const KivButterworthDesignSpec* spec) noexcept {
    if (spec == nullptr) return KivResult::NullPointer;
    const bool valid = IsPositiveFinite(spec->sampleRate) && spec->order != 0 && spec->cutoff >= 0.0f &&
                       spec->cutoff <= spec->sampleRate * 0.5f;
    return valid ? KivResult::Success : KivResult::InvalidArgument;
}

KivModuleResult DesignAllPassSection(const KivFilterDesignSpec* spec, KivBiquadCoefficients* out) noexcept {
    if (const KivModuleResult r = CheckDesignArguments(spec, out); r != KivResult::Success) return r;
    const auto [w0, alpha, a0] = AlphaTermsOf(*spec);
    const float g = spec->gain;
    const float a1 = (-2.0f * std::cos(w0)) / a0;
    const float a2 = (1.0f - alpha) / a0;
    *out = {g * a2, g * a1, g, a1, a2};
    return KivResult::Success;
}

KivModuleResult DesignBandPassSection(const KivFilterDesignSpec* spec, KivBiquadCoefficients* out) noexcept {
    if (const KivModuleResult r = CheckDesignArguments(spec, out); r != KivResult::Success) return r;
    const auto [w0, alpha, a0] = AlphaTermsOf(*spec);
    const float g = spec->gain;
    *out = {(g * alpha) / a0, 0.0f, (-g * alpha) / a0, (-2.0f * std::cos(w0)) / a0, (1.0f - alpha) / a0};
    return KivResult::Success;
}

KivModuleResult DesignLowShelfSection(const KivFilterDesignSpec* spec, KivBiquadCoefficients* out) noexcept {
    return DesignShelf<true>(spec, out);
}

KivModuleResult DesignHighShelfSection(const KivFilterDesignSpec* spec, KivBiquadCoefficients* out) noexcept {
    return DesignShelf<false>(spec, out);
}

KivModuleResult DesignButterworthLowPass(const KivButterworthDesignSpec* spec, KivBiquadCoefficients* out) noexcept {
    return DesignButterworth<true>(spec, out);
}

KivModuleResult DesignButterworthHighPass(const KivButterworthDesignSpec* spec, KivBiquadCoefficients* out) noexcept {
    return DesignButterworth<false>(spec, out);
}
