// Crossover network: a tree of 4th-order Linkwitz-Riley splits with all-pass
// phase compensation, so the m outputs add up to an all-pass of the input.
// The run-time half allocates nothing, takes no lock, makes no system call.
#pragma once

#include <cstdint>

#include "kiv/dsp/BiquadCascade.h"

// One channel's network in caller memory of CrossoverGetInstanceSize bytes:
// this 24-byte head, the sections, two states per section, then (for 2, 3
// and 5 to 8 outputs) the room of the lane plan of the channels it leads.
struct KivCrossoverNetwork {
    std::uint32_t outputCount;
    std::uint32_t sectionCount;
    KivBiquadCoefficients* coefficients;
    float* states;
};
static_assert(sizeof(KivCrossoverNetwork) == 24);

struct KivCrossoverLayout {
    std::uint32_t outputCount;
    float sampleRate;
    const float* frequencies;  // outputCount - 1 rising frequencies; null for one output
};

// S(1) = 0, S(m) = 2(m - 1) + m(m + 1)/2 - 1 for m >= 2.
constexpr std::uint32_t CrossoverSections(std::uint32_t m) noexcept {
    return m < 2 ? 0 : 2 * (m - 1) + m * (m + 1) / 2 - 1;
}

// -1001002 null out, -1001003 m = 0.
KivModuleResult CrossoverSectionCount(std::uint32_t m, std::uint32_t* count) noexcept;
// 28 * S(m) + 24, and the plan room for output counts that run in lanes.
KivModuleResult CrossoverGetInstanceSize(std::uint32_t m, std::uint64_t* bytes) noexcept;
// Lays out the record, copies S(m) sections, zeroes the states, forgets the plan.
KivModuleResult CrossoverInit(KivCrossoverNetwork* network, std::uint32_t m, const KivBiquadCoefficients* sections) noexcept;
// New coefficients for the same output count; states kept.
KivModuleResult CrossoverSetCoefficients(KivCrossoverNetwork* network, const KivBiquadCoefficients* sections) noexcept;
// [audio-thread]
KivModuleResult CrossoverReset(KivCrossoverNetwork* network) noexcept;
// Splits input into outputs[0..m-1]; the input is none of the outputs. [audio-thread]
KivModuleResult CrossoverProcess(KivCrossoverNetwork* network, const float* input, float* const* outputs,
                                 std::uint32_t frames) noexcept;

// CrossoverProcess on `channels` networks at once: channel c splits
// inputs[c] into outputs[c * stride + 0..m-1]. Networks of one output count
// (up to 8) run in vector lanes, eight where the processor has AVX2, else
// four (the lane engine's dispatch), each lane chains of sections one after another (a channel's
// high-pass chain, a band's low-pass and all-pass chain) with their own
// network's coefficients and states. Networks of four outputs take four
// lanes a channel and run all their sections in four steps a sample. The
// same bits as CrossoverProcess on each. [audio-thread]
KivModuleResult CrossoverProcessChannels(KivCrossoverNetwork* const* networks, std::uint32_t channels,
                                         const float* const* inputs, float* const* outputs, std::uint32_t stride,
                                         std::uint32_t frames) noexcept;
// Lays out, in the networks' own memory, the lane plan CrossoverProcessChannels
// runs for these channels and this stride (the first call after an Init lays
// it out otherwise). Allocates nothing. [any thread, after CrossoverInit and
// not during a call on these networks]
KivModuleResult CrossoverPlanChannels(KivCrossoverNetwork* const* networks, std::uint32_t channels,
                                      std::uint32_t stride) noexcept;
// CrossoverProcessChannels in `width` lanes: 4, or 8 on a processor with
// AVX2; -1001003 otherwise. [audio-thread]
KivModuleResult CrossoverProcessChannelsInLanes(KivCrossoverNetwork* const* networks, std::uint32_t channels,
                                                const float* const* inputs, float* const* outputs, std::uint32_t stride,
                                                std::uint32_t frames, std::uint32_t width) noexcept;

// Design half.
KivModuleResult CheckCrossoverLayout(const KivCrossoverLayout* layout) noexcept;
// Writes S(m) sections into the caller's cleared room; stops at the first error.
KivModuleResult DesignCrossoverNetwork(KivBiquadCoefficients* sections, const KivCrossoverLayout* layout) noexcept;
