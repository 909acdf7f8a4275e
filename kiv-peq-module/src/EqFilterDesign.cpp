// Mapping of an equalizer filter to its design request, and the design
// dispatch by topology and type. Compile-time code: no allocation.
#include "kiv/peq/EqFilterDesign.h"

#include <cmath>

// Writes pass-through sections, b0 = 1 and the rest 0. An odd order rounds up, so orders 3 and 4
// both fill two; the caller has to bound the order to the room it owns.
KivModuleResult FillUnitySections(KivBiquadCoefficients* sections, std::uint32_t order) noexcept
{
    if (sections == nullptr) {
        return KivResult::NullPointer;
    }
    if (order == 0) {
        return KivResult::InvalidArgument;
    }
    for (std::uint32_t i = 0; i < (order + 1) / 2; ++i) {
        sections[i] = KivBiquadCoefficients{1.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    }
    return KivResult::Success;
}

// Turns one filter into the spec its design will read. The request stays untouched until the type
// and topology checks have passed, and the type is tested first, so its error wins when both are
// out of range.
KivModuleResult MapFilterToDesignRequest(const KivModuleConfig* config, const KivParametricEqualizerFilter* filter,
                                         KivEqFilterDesignRequest* request) noexcept
{
    if (config == nullptr || filter == nullptr || request == nullptr) {
        return KivResult::NullArgument;
    }
    float gain = 0.0f;
    DbToLinear(&filter->gainDb, &gain, 1);
    const float rate = static_cast<float>(config->outputSampleRate);
    if (filter->type > KivEqTypeNotch) {
        return KivResult::InnerFailure;
    }
    if (filter->topology > KivEqTopologyElliptic) {
        return KivResult::ParameterOutOfRange(4);
    }
    request->topology = filter->topology;
    request->type = filter->type;
    switch (filter->type) {
        case KivEqTypeBypass:
            request->butterworth = {filter->order, filter->frequencyHz, gain, rate};
            break;
        case KivEqTypeLowPass:
        case KivEqTypeHighPass:
            if (filter->topology == KivEqTopologyElliptic) {
                // The list is positional, with the stopband gain ahead of the passband gain. A
                // swap would still compile, but the elliptic design would then refuse the spec.
                request->elliptic = {filter->order, filter->frequencyHz, gain, kEllipticStopbandGain,
                                     kEllipticPassbandGain, rate};
            } else {
                // Other topologies land here as well; DesignEqFilter later refuses those that are
                // not Butterworth.
                request->butterworth = {filter->order, filter->frequencyHz, gain, rate};
            }
            break;
        default:
            // These types have a fixed order of two, so the filter's order is ignored and qFactor
            // is used instead.
            request->secondOrder = {filter->frequencyHz, filter->qFactor, gain, rate};
            break;
    }
    return KivResult::Success;
}

namespace {

// The checks of a second-order design, then `fill(spec, w0, alpha, out)`.
template <class Fill>
KivModuleResult DesignSecondOrder(const KivFilterDesignSpec* spec, KivBiquadCoefficients* out, Fill&& fill)
{
    if (spec == nullptr || out == nullptr) {
        return KivResult::NullPointer;
    }
    // Has to come before the divisions by sampleRate and q below. On failure *out is not written.
    const KivModuleResult check = CheckFilterDesignSpec(spec);
    if (check != KivResult::Success) {
        return check;
    }
    const float w0 = (spec->frequency / spec->sampleRate) * KivTwoPi;
    // alpha sets the bandwidth and shrinks as q grows. At 12 kHz, a 48 kHz rate and q = 1, w0 is
    // pi/2 and alpha is 0.5.
    const float alpha = std::sin(w0) / (2.0f * spec->q);
    fill(*spec, w0, alpha, *out);
    return KivResult::Success;
}

}  // namespace

KivModuleResult DesignPeakingSection(const KivFilterDesignSpec* spec, KivBiquadCoefficients* out) noexcept
{
    return DesignSecondOrder(spec, out, [](const KivFilterDesignSpec& s, float w0, float alpha,
                                           KivBiquadCoefficients& k) {
        // The root splits the gain between numerator and denominator, so the response at w0 is a *
        // a. With gain 4 and alpha 0.5 at w0 = pi/2: b0 = 1.6, b2 = 0, a2 = 0.6, and 1.6 / (1 -
        // 0.6) = 4. Gain 1 makes both sides equal and the section passes the signal through.
        const float a = std::sqrt(s.gain);
        const float a0 = 1.0f + alpha / a;
        k.b0 = (1.0f + alpha * a) / a0;
        k.b1 = -2.0f * std::cos(w0) / a0;
        k.a1 = k.b1;
        k.b2 = (1.0f - alpha * a) / a0;
        k.a2 = (1.0f - alpha / a) / a0;
    });
}

KivModuleResult DesignNotchSection(const KivFilterDesignSpec* spec, KivBiquadCoefficients* out) noexcept
{
    return DesignSecondOrder(spec, out, [](const KivFilterDesignSpec& s, float w0, float alpha,
                                           KivBiquadCoefficients& k) {
        // Equal b0 and b2 put the zeros on the unit circle at w0. The gain scales the numerator
        // alone, so it is the level away from the notch, and the null stays complete.
        k.b0 = s.gain / (1.0f + alpha);
        k.b2 = k.b0;
        k.a1 = -2.0f * std::cos(w0) / (1.0f + alpha);
        k.b1 = s.gain * k.a1;
        k.a2 = (1.0f - alpha) / (1.0f + alpha);
    });
}

// Chooses the design by topology first, then by type, and passes its result on. sections needs
// room for (order + 1) / 2 entries for bypass and the elliptic designs, so two at order 4.
KivModuleResult DesignEqFilter(KivBiquadCoefficients* sections, const KivEqFilterDesignRequest* request,
                               void* workspace) noexcept
{
    if (sections == nullptr || request == nullptr) {
        return KivResult::NullPointer;
    }
    if (request->topology == KivEqTopologyElliptic) {
        // The workspace is demanded for every elliptic request, even a bypass that does not use
        // it; Butterworth requests may pass null.
        if (workspace == nullptr || request->elliptic.order > kEllipticMaxOrder) {
            return KivResult::InvalidArgument;
        }
        switch (request->type) {
            case KivEqTypeBypass: return FillUnitySections(sections, request->elliptic.order);
            case KivEqTypeLowPass: return DesignEllipticLowPass(sections, &request->elliptic, workspace);
            case KivEqTypeHighPass: return DesignEllipticHighPass(sections, &request->elliptic, workspace);
            // Band, shelf, peaking and notch types have no elliptic form and are refused under
            // this topology.
            default: return KivResult::InvalidArgument;
        }
    }
    if (request->topology != KivEqTopologyButterworth) {
        return KivResult::InvalidArgument;  // Chebyshev topologies are not designed
    }
    // A filter owns two sections: orders above 4 do not fit.
    if (request->type <= KivEqTypeHighPass && request->butterworth.order > kEllipticMaxOrder) {
        // The test relies on bypass, low-pass and high-pass having the lowest type values. The
        // later types carry no order in their spec, so it must not be applied to them.
        return KivResult::InvalidArgument;
    }
    switch (request->type) {
        case KivEqTypeBypass: return FillUnitySections(sections, request->butterworth.order);
        case KivEqTypeLowPass: return DesignButterworthLowPass(&request->butterworth, sections);
        case KivEqTypeHighPass: return DesignButterworthHighPass(&request->butterworth, sections);
        case KivEqTypeBandPass: return DesignBandPassSection(&request->secondOrder, sections);
        case KivEqTypeAllPass: return DesignAllPassSection(&request->secondOrder, sections);
        case KivEqTypeLowShelf: return DesignLowShelfSection(&request->secondOrder, sections);
        case KivEqTypeHighShelf: return DesignHighShelfSection(&request->secondOrder, sections);
        // Peaking and notch write sections[0] alone; a second section the filter owns keeps its
        // former contents.
        case KivEqTypePeaking: return DesignPeakingSection(&request->secondOrder, sections);
        case KivEqTypeNotch: return DesignNotchSection(&request->secondOrder, sections);
        default: return KivResult::InvalidArgument;
    }
}
