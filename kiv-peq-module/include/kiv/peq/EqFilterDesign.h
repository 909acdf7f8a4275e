// Equalizer filter design: one filter description (topology, type, order,
// frequency, Q, gain) into one or two second-order sections. Compile-time
// code: any thread, no allocation (the workspace comes from the caller).
#pragma once

#include <complex>
#include <cstdint>

#include "kiv/dsp/FilterDesign.h"
#include "kiv/dsp/KivModule.h"
#include "kiv/peq/ParametricEqModule.h"

inline constexpr std::uint32_t kEllipticMaxOrder = 4;
inline constexpr std::uint32_t kEllipticLandenDepth = 6;
// Workspace of one design: what an order-4 elliptic design needs, with
// L = order/2: max(24L + 24, 8L + 48) + 84L + 24 bytes.
inline constexpr std::uint32_t kEqFilterDesignWorkspaceSize = 264;
inline constexpr float kEllipticStopbandGain = 0.01f;
inline constexpr float kEllipticPassbandGain = 0.99f;

struct KivEllipticDesignSpec {
    std::uint32_t order;  // 1..4
    float frequency;      // passband edge, Hz
    float gain;           // linear amplitude
    float stopbandGain;   // 0.01
    float passbandGain;   // 0.99
    float sampleRate;     // Hz
};

struct KivEqFilterDesignRequest {
    std::uint32_t topology;
    std::uint32_t type;
    union {
        KivButterworthDesignSpec butterworth;  // bypass, low and high pass (Butterworth)
        KivEllipticDesignSpec elliptic;        // low and high pass (elliptic)
        KivFilterDesignSpec secondOrder;       // band pass .. notch
    };
};

// Builds the design request of one filter for the configuration's output rate.
// -1004004 topology above 3, -1002002 type above 8.
KivModuleResult MapFilterToDesignRequest(const KivModuleConfig* config, const KivParametricEqualizerFilter* filter,
                                         KivEqFilterDesignRequest* request) noexcept;

// Writes the sections of one filter; second-order types write sections[0]
// only, leaving sections[1] as it was. Returns 0 or a -1001xxx code.
KivModuleResult DesignEqFilter(KivBiquadCoefficients* sections, const KivEqFilterDesignRequest* request,
                               void* workspace) noexcept;

// (order + 1)/2 unity sections (b0 = 1, others 0); -1001003 for order 0.
KivModuleResult FillUnitySections(KivBiquadCoefficients* sections, std::uint32_t order) noexcept;

KivModuleResult DesignPeakingSection(const KivFilterDesignSpec* spec, KivBiquadCoefficients* out) noexcept;
KivModuleResult DesignNotchSection(const KivFilterDesignSpec* spec, KivBiquadCoefficients* out) noexcept;

// Elliptic low and high pass: for odd orders a first-order section first,
// then order/2 second-order sections. -1001010 when the design fails
// numerically or places a pole on or outside the unit circle.
KivModuleResult DesignEllipticLowPass(KivBiquadCoefficients* sections, const KivEllipticDesignSpec* spec,
                                      void* workspace) noexcept;
KivModuleResult DesignEllipticHighPass(KivBiquadCoefficients* sections, const KivEllipticDesignSpec* spec,
                                       void* workspace) noexcept;

// Jacobi elliptic helpers (single precision, Landen depth 6); u is
// normalised to the quarter period (u = 1 is K).
KivModuleResult LandenSequence(float k, std::uint32_t depth, float* values) noexcept;
KivModuleResult EllipticIntegralK(float k, float* K, float* Kprime) noexcept;
KivModuleResult EllipticDegree(std::uint32_t order, float k1, float* k) noexcept;
KivModuleResult EllipticSn(std::complex<float> u, float k, std::complex<float>* out) noexcept;
KivModuleResult EllipticCd(std::complex<float> u, float k, std::complex<float>* out) noexcept;
KivModuleResult EllipticSnReal(float u, float k, float* out) noexcept;
KivModuleResult EllipticArcCd(std::complex<float> w, float k, std::complex<float>* out) noexcept;
