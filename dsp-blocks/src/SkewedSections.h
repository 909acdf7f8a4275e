// Runs a cascade of sections over a block with the sections skewed by one
// sample each: in one step section j filters sample i - j, so up to four
// independent recursions are in flight instead of one. Every section still
// sees its samples in order with the same per-sample arithmetic, so the
// result is bit-identical to running the sections one after another.
// Real-time safe: no allocation, no locks, no system calls.
#pragma once

#include <cstdint>

#include "kiv/dsp/BiquadCascade.h"

namespace KivDspDetail {

inline constexpr std::uint32_t kSkewWidth = 4;

// `Section` holds one section's coefficients and state:
// float Tick(float x, std::uint32_t sampleIndex).
template <std::uint32_t N, class Section>
void RunSkewed(Section* s, float* x, std::uint32_t frames) {
    constexpr std::uint32_t lead = N - 1;
    if (frames <= lead) {
        for (std::uint32_t j = 0; j < N; ++j)
            for (std::uint32_t i = 0; i < frames; ++i) x[i] = s[j].Tick(x[i], i);
        return;
    }
    for (std::uint32_t i = 0; i < lead; ++i)
        for (std::uint32_t j = 0; j <= i; ++j) x[i - j] = s[j].Tick(x[i - j], i - j);
    for (std::uint32_t i = lead; i < frames; ++i)
        for (std::uint32_t j = 0; j < N; ++j) x[i - j] = s[j].Tick(x[i - j], i - j);
    for (std::uint32_t i = frames; i < frames + lead; ++i)
        for (std::uint32_t j = i - frames + 1; j < N; ++j) x[i - j] = s[j].Tick(x[i - j], i - j);
}

// Runs `count` sections made by load(index) in groups of up to kSkewWidth and
// hands each back to store(index, section).
template <class Section, class Load, class Store>
void RunCascade(std::uint32_t count, float* x, std::uint32_t frames, Load&& load, Store&& store) {
    std::uint32_t first = 0;
    auto group = [&]<std::uint32_t N>() {
        Section s[N];
        for (std::uint32_t j = 0; j < N; ++j) s[j] = load(first + j);
        RunSkewed<N>(s, x, frames);
        for (std::uint32_t j = 0; j < N; ++j) store(first + j, s[j]);
        first += N;
    };
    while (count - first >= 4) group.template operator()<4>();
    switch (count - first) {
        case 3: group.template operator()<3>(); break;
        case 2: group.template operator()<2>(); break;
        case 1: group.template operator()<1>(); break;
        default: break;
    }
}

// A section with one coefficient set for the whole block.
struct FixedSection {
    KivBiquadCoefficients k;
    float s1;
    float s2;
    float Tick(float x, std::uint32_t) { return BiquadSectionTick(k, x, s1, s2); }
};

}  // namespace KivDspDetail
