// The bass engine's second-order sections over a block: one signal, or both
// channels at once with one coefficient set, each channel in its own lane of
// a register with the arithmetic it has alone (the same bits). Real-time:
// no allocation, no lock, no system call.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <emmintrin.h>

#include "kiv/dsp/LaneEngine.h"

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

using Lanes = KivLanes::Float4;

using SecondOrderSection = SectionOf<float>;
// Four SecondOrderSections side by side: one section on lanes 0 and 1
// (left, right), the next on lanes 2 and 3.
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

namespace PairDetail {

// x[0], x[1] in lanes 0 and 1.
inline __m128 LoadTwo(const float* x)
{
    return _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(x)));
}

// One step of the pair chain: vector v holds sections 2v (lanes 0, 1: left,
// right) and 2v + 1 (lanes 2, 3); section j works on sample t - j in step t,
// its input the output section j - 1 gave in the step before. With `Masked`,
// a lane keeps its state unless its section has a sample in this step.
template <std::uint32_t V, bool Masked>
inline void Step(PairSection* run, Lanes* out, Lanes head, std::int32_t t, std::int32_t n)
{
    Lanes in[V];
    in[0] = Lanes{head[0], head[1], out[0][0], out[0][1]};
    for (std::uint32_t v = 1; v < V; ++v)
        in[v] = Lanes{out[v - 1][2], out[v - 1][3], out[v][0], out[v][1]};
    for (std::uint32_t v = 0; v < V; ++v) {
        if constexpr (Masked) {
            const std::int32_t first = t - static_cast<std::int32_t>(2 * v), second = first - 1;
            const bool a = first >= 0 && first < n, b = second >= 0 && second < n;
            if (!a && !b) continue;
            const Lanes s0 = run[v].s0, s1 = run[v].s1;
            const Lanes y = run[v].Tick(in[v], 0);
            using Mask = KivLanes::Int4;
            const Mask keep = Mask{a ? 0 : -1, a ? 0 : -1, b ? 0 : -1, b ? 0 : -1};
            run[v].s0 = keep ? s0 : run[v].s0;
            run[v].s1 = keep ? s1 : run[v].s1;
            out[v] = y;
        } else {
            out[v] = run[v].Tick(in[v], 0);
        }
    }
}

}  // namespace PairDetail

// SecondOrders<N> on L with the states sL and on R with sR, in one pass: the
// sections are skewed in time and two of them share a register (each section
// and channel in its own lane, with the arithmetic it has alone, so the same
// bits), so that every lane works.
template <std::uint32_t N>
void SecondOrdersPair(const float* const* k, float* L, float* R, std::int32_t n, float* const* sL, float* const* sR)
{
    static_assert(N % 2 == 0, "sections go two to a register");
    constexpr std::uint32_t V = N / 2;
    constexpr std::int32_t lead = static_cast<std::int32_t>(N) - 1;
    PairSection run[V];
    for (std::uint32_t v = 0; v < V; ++v) {
        const std::uint32_t a = 2 * v, b = a + 1;
        for (int c = 0; c < 5; ++c) run[v].k[c] = Lanes{k[a][c], k[a][c], k[b][c], k[b][c]};
        run[v].s0 = Lanes{sL[a][0], sR[a][0], sL[b][0], sR[b][0]};
        run[v].s1 = Lanes{sL[a][1], sR[a][1], sL[b][1], sR[b][1]};
    }
    Lanes out[V] = {};
    auto head = [&](std::int32_t t) { return t < n ? Lanes{L[t], R[t], 0.0f, 0.0f} : Lanes{}; };
    auto emit = [&](std::int32_t t) {
        if (t >= lead) {
            L[t - lead] = out[V - 1][2];
            R[t - lead] = out[V - 1][3];
        }
    };
    const std::int32_t steps = n + lead;
    const std::int32_t body = n > lead ? n : lead;  // steps lead .. n - 1 need no mask
    std::int32_t t = 0;
    for (; t < lead && t < steps; ++t) {
        PairDetail::Step<V, true>(run, out, head(t), t, n);
        emit(t);
    }
    if (t < body) {
        using PairDetail::LoadTwo;
        PairSection local[V];
        Lanes o[V];
        for (std::uint32_t v = 0; v < V; ++v) {
            local[v] = run[v];
            o[v] = out[v];
        }
        // One step with the head (left, right) in lanes 0 and 1 of `head`.
        auto step = [&](__m128 head) {
            Lanes in[V];
            in[0] = Lanes(_mm_movelh_ps(head, __m128(o[0])));
            for (std::uint32_t v = 1; v < V; ++v)
                in[v] = Lanes(_mm_shuffle_ps(__m128(o[v - 1]), __m128(o[v]), _MM_SHUFFLE(1, 0, 3, 2)));
            for (std::uint32_t v = 0; v < V; ++v) o[v] = local[v].Tick(in[v], 0);
        };
        // Two steps at a time: two samples of each channel in and out at once.
        for (; t + 2 <= body; t += 2) {
            const __m128 lr = _mm_unpacklo_ps(LoadTwo(L + t), LoadTwo(R + t));  // L[t], R[t], L[t+1], R[t+1]
            step(lr);
            const __m128 first = __m128(o[V - 1]);
            step(_mm_movehl_ps(lr, lr));
            const __m128 both = _mm_unpackhi_ps(first, __m128(o[V - 1]));  // L, L, R, R
            _mm_storel_pi(reinterpret_cast<__m64*>(L + t - lead), both);
            _mm_storeh_pi(reinterpret_cast<__m64*>(R + t - lead), both);
        }
        for (; t < body; ++t) {
            step(_mm_unpacklo_ps(_mm_load_ss(L + t), _mm_load_ss(R + t)));
            const __m128 last = __m128(o[V - 1]);
            _mm_store_ss(L + t - lead, _mm_movehl_ps(last, last));
            _mm_store_ss(R + t - lead, _mm_shuffle_ps(last, last, _MM_SHUFFLE(3, 3, 3, 3)));
        }
        for (std::uint32_t v = 0; v < V; ++v) {
            run[v] = local[v];
            out[v] = o[v];
        }
    }
    for (; t < steps; ++t) {
        PairDetail::Step<V, true>(run, out, head(t), t, n);
        emit(t);
    }
    for (std::uint32_t v = 0; v < V; ++v) {
        const std::uint32_t a = 2 * v, b = a + 1;
        sL[a][0] = run[v].s0[0];
        sR[a][0] = run[v].s0[1];
        sL[b][0] = run[v].s0[2];
        sR[b][0] = run[v].s0[3];
        sL[a][1] = run[v].s1[0];
        sR[a][1] = run[v].s1[1];
        sL[b][1] = run[v].s1[2];
        sR[b][1] = run[v].s1[3];
    }
    for (std::uint32_t j = 0; j < N; ++j) {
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
