// Second-order and Butterworth designs producing KivBiquadCoefficients, in
// single precision with a fixed order of operations. No allocation, no
// locks, no system calls. The designs do not test stability.
#pragma once

#include <cstdint>

#include "kiv/dsp/BiquadCascade.h"

// Single-precision constants of the designs.
inline constexpr float KivTwoPi = 6.2831855f;
inline constexpr float KivPi = 3.1415927f;

struct KivFilterDesignSpec {
    float frequency;   // Hz
    float q;
    float gain;        // linear amplitude
    float sampleRate;  // Hz
};

struct KivButterworthDesignSpec {
    std::uint32_t order;  // N
    float cutoff;         // Hz
    float gain;           // linear amplitude
    float sampleRate;     // Hz
};

// 0 when the rate is positive and finite, 0 <= frequency <= rate*0.5 and Q
// is positive and finite; -1001003 otherwise, -1001002 for null.
KivModuleResult CheckFilterDesignSpec(const KivFilterDesignSpec* spec) noexcept;

// 0 when the rate is positive and finite, the order is not 0 and
// 0 <= cut-off <= rate*0.5; -1001003 otherwise, -1001002 for null.
KivModuleResult CheckButterworthDesignSpec(const KivButterworthDesignSpec* spec) noexcept;

// One section each; 0, -1001002 for null pointers, -1001003 for an invalid design record.
KivModuleResult DesignAllPassSection(const KivFilterDesignSpec* spec, KivBiquadCoefficients* out) noexcept;
KivModuleResult DesignBandPassSection(const KivFilterDesignSpec* spec, KivBiquadCoefficients* out) noexcept;
KivModuleResult DesignLowShelfSection(const KivFilterDesignSpec* spec, KivBiquadCoefficients* out) noexcept;
KivModuleResult DesignHighShelfSection(const KivFilterDesignSpec* spec, KivBiquadCoefficients* out) noexcept;

// Number of sections of an order-N Butterworth design: N/2 + N%2.
constexpr std::uint32_t ButterworthSectionCount(std::uint32_t order) noexcept { return order / 2 + order % 2; }

// ButterworthSectionCount(order) sections into `out` (the caller's room); for
// an odd order the first is first-order. The gain scales the numerator of
// the last section when |gain| > 1, else of the first.
KivModuleResult DesignButterworthLowPass(const KivButterworthDesignSpec* spec, KivBiquadCoefficients* out) noexcept;
KivModuleResult DesignButterworthHighPass(const KivButterworthDesignSpec* spec, KivBiquadCoefficients* out) noexcept;
