// The graphic equalizer's band design (computed once at Init, in double
// precision) and the section designs it and every parameter change use.
// Sections are in filter order: peaks 0..N-1, low shelf N, high shelf N+1.
#pragma once

#include <cstdint>

#include "kiv/dsp/BiquadCascade.h"
#include "kiv/geq/GraphicEqModule.h"

namespace KivGraphicEq {

// The design's arrays, all in caller memory (the instance).
struct BandDesign {
    std::uint32_t bands;       // N
    std::uint32_t sections;    // M = N + 2
    float sampleRate;
    float lowShelfCorner;      // Hz
    float highShelfCorner;     // Hz
    double* frequencies;       // F[0..N+1]
    float* alpha;              // per peak: bandwidth term
    float* cosine;             // per peak: cos of the centre's angular frequency
    double* interaction;       // T, M x M, points by sections, matrix order
    double* work;              // M x M, the LU factors
    double* inverse;           // M x M, the inverse in matrix order
    std::int32_t* pivots;      // M
    float* sectionsByPoints;   // V, M x M in filter order: V[j * M + i]
};

// Bytes of each array for N bands; the instance lays them out in this order.
std::uint64_t BandDesignBytes(std::uint32_t bands) noexcept;
// Points the arrays into `memory` (BandDesignBytes long, 32-byte aligned).
void LayOutBandDesign(BandDesign& design, std::uint32_t bands, std::uint8_t* memory) noexcept;

// Frequencies, section design values, interaction matrix and its inverse for
// the centre frequencies (N floats) at `sampleRate`. -1003023 when the matrix
// cannot be inverted or the inverse is not finite.
KivModuleResult RunBandDesign(BandDesign& design, const float* centres, std::uint32_t sampleRate) noexcept;

// Section j at gainDb. -1003023 when a design fails.
KivModuleResult DesignSection(const BandDesign& design, std::uint32_t j, float gainDb,
                              KivBiquadCoefficients* out) noexcept;

// Section gains (dB, M of them) for the compiled record's band gains; the
// median band gain comes back through *median. `sortScratch` holds N floats.
void SectionGains(const BandDesign& design, const KivGraphicEqualizerCompiledParameters& compiled,
                  float* sortScratch, float* gains, float* median) noexcept;

}  // namespace KivGraphicEq
