// The bass engine's second-order sections over a block: one signal, or both
// channels at once with one coefficient set, each channel in its own lane of
// a register with the arithmetic it has alone (the same bits). Real-time:
// no allocation, no lock, no system call.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "kiv/dsp/SkewedSections.h"

namespace BassSections {

// States below this are set to zero after every block.
inline void Flush(float* states, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i) {
        if (std::fabs(states[i]) < 1e-15f) states[i] = 0.0f;
    }
}

// (b0, b1, b2, f1, f2) in transposed direct form II, its state in registers;
// `Value` a float, or a register of lanes each running the same arithmetic.
template <class Value>
struct SectionOf {
    Value k[5];
    Value s0, s1;
    Value Tick(Value v, std::uint32_t)
    {
        const Value y = k[0] * v + s0;
        s0 = k[1] * v + s1 + k[3] * y;
        s1 = k[4] * y + k[2] * v;
        return y;
    }
};

typedef float Lanes __attribute__((vector_size(16)));

using SecondOrderSection = SectionOf<float>;
// SecondOrderSection on lane 0 (left) and lane 1 (right) side by side.
using PairSection = SectionOf<Lanes>;

// Sections k[0..N-1] over the block one after another (skewed, the same
// bits); each state s[j] (two floats) flushed after the block.
template <std::uint32_t N>
void SecondOrders(const float* const* k, float* x, std::int32_t n, float* const* s)
{
    SecondOrderSection run[N];
    for (std::uint32_t j = 0; j < N; ++j) {
        std::memcpy(run[j].k, k[j], sizeof(run[j].k));
        run[j].s0 = s[j][0];
        run[j].s1 = s[j][1];
    }
    KivDspDetail::RunSkewed<N>(run, x, static_cast<std::uint32_t>(n));
    for (std::uint32_t j = 0; j < N; ++j) {
        s[j][0] = run[j].s0;
        s[j][1] = run[j].s1;
        Flush(s[j], 2);
    }
}

// SecondOrders<N> on L with the states sL and on R with sR, in one pass.
template <std::uint32_t N>
void SecondOrdersPair(const float* const* k, float* L, float* R, std::int32_t n, float* const* sL, float* const* sR)
{
    PairSection run[N];
    for (std::uint32_t j = 0; j < N; ++j) {
        for (int c = 0; c < 5; ++c) run[j].k[c] = Lanes{k[j][c], k[j][c], 0.0f, 0.0f};
        run[j].s0 = Lanes{sL[j][0], sR[j][0], 0.0f, 0.0f};
        run[j].s1 = Lanes{sL[j][1], sR[j][1], 0.0f, 0.0f};
    }
    constexpr std::int32_t kChunk = 64;
    Lanes x[kChunk];
    for (std::int32_t start = 0; start < n; start += kChunk) {
        const std::int32_t m = n - start < kChunk ? n - start : kChunk;
        for (std::int32_t i = 0; i < m; ++i) x[i] = Lanes{L[start + i], R[start + i], 0.0f, 0.0f};
        Lanes* route[N];
        const Lanes* from[N];
        for (std::uint32_t j = 0; j < N; ++j) from[j] = route[j] = x;
        KivDspDetail::RunSkewedRouted<N, PairSection, Lanes>(run, from, route, static_cast<std::uint32_t>(m));
        for (std::int32_t i = 0; i < m; ++i) {
            L[start + i] = x[i][0];
            R[start + i] = x[i][1];
        }
    }
    for (std::uint32_t j = 0; j < N; ++j) {
        sL[j][0] = run[j].s0[0];
        sL[j][1] = run[j].s1[0];
        sR[j][0] = run[j].s0[1];
        sR[j][1] = run[j].s1[1];
        Flush(sL[j], 2);
        Flush(sR[j], 2);
    }
}

// A filter set as a cascade of even order: its second-order section
// (words 3..7 of the set) order/2 times, states two floats a section.
template <std::uint32_t Order>
void Cascade(const float* set, float* x, std::int32_t n, float* states)
{
    constexpr std::uint32_t N = Order / 2;
    const float* k[N];
    float* s[N];
    for (std::uint32_t r = 0; r < N; ++r) {
        k[r] = set + 3;
        s[r] = states + 2 * r;
    }
    SecondOrders<N>(k, x, n, s);
}

// Cascade<Order> on L with statesL and on R with statesR, in one pass.
template <std::uint32_t Order>
void CascadePair(const float* set, float* L, float* R, std::int32_t n, float* statesL, float* statesR)
{
    constexpr std::uint32_t N = Order / 2;
    const float* k[N];
    float* sL[N];
    float* sR[N];
    for (std::uint32_t r = 0; r < N; ++r) {
        k[r] = set + 3;
        sL[r] = statesL + 2 * r;
        sR[r] = statesR + 2 * r;
    }
    SecondOrdersPair<N>(k, L, R, n, sL, sR);
}

}  // namespace BassSections
