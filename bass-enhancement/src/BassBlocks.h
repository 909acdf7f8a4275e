// The bass engine's per-block loops over its signals and detector values:
// first-order sections (alone, or both channels in the lanes of a register),
// peaks, local maxima, the decayed level history and the gain law of the
// two gain stages. Real-time: no allocation, no lock, no system call.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <emmintrin.h>

#include "BassSections.h"
#include "kiv/bass-enhancement/BassHarmonicEngine.h"

namespace BassBlocks {

// (b0, b1, f1) in transposed direct form II.
inline void FirstOrder(const float* k, float* x, std::int32_t n, float& s)
{
    const float b0 = k[0], b1 = k[1], f1 = k[2];
    float state = s;
    for (std::int32_t i = 0; i < n; ++i) {
        const float y = b0 * x[i] + state;
        state = f1 * y + b1 * x[i];
        x[i] = y;
    }
    s = state;
    BassSections::Flush(&s, 1);
}

// FirstOrder on L with sL and on R with sR in one pass, each channel in its
// own lane with the arithmetic it has alone (the same bits).
inline void FirstOrderPair(const float* k, float* L, float* R, std::int32_t n, float& sL, float& sR)
{
    using BassSections::Lanes;
    const Lanes b0 = {k[0], k[0], 0.0f, 0.0f}, b1 = {k[1], k[1], 0.0f, 0.0f}, f1 = {k[2], k[2], 0.0f, 0.0f};
    Lanes state = {sL, sR, 0.0f, 0.0f};
    std::int32_t i = 0;
    // Two samples of each channel in and out at once.
    for (; i + 2 <= n; i += 2) {
        using BassSections::PairDetail::LoadTwo;
        const __m128 lr = _mm_unpacklo_ps(LoadTwo(L + i), LoadTwo(R + i));  // L[i], R[i], L[i+1], R[i+1]
        const Lanes x0 = Lanes(lr), x1 = Lanes(_mm_movehl_ps(lr, lr));
        const Lanes y0 = b0 * x0 + state;
        state = f1 * y0 + b1 * x0;
        const Lanes y1 = b0 * x1 + state;
        state = f1 * y1 + b1 * x1;
        const __m128 split = _mm_unpacklo_ps(__m128(y0), __m128(y1));  // L, L, R, R
        _mm_storel_pi(reinterpret_cast<__m64*>(L + i), split);
        _mm_storeh_pi(reinterpret_cast<__m64*>(R + i), split);
    }
    for (; i < n; ++i) {
        const Lanes x = Lanes(_mm_unpacklo_ps(_mm_load_ss(L + i), _mm_load_ss(R + i)));
        const Lanes y = b0 * x + state;
        state = f1 * y + b1 * x;
        _mm_store_ss(L + i, __m128(y));
        _mm_store_ss(R + i, _mm_shuffle_ps(__m128(y), __m128(y), _MM_SHUFFLE(1, 1, 1, 1)));
    }
    sL = state[0];
    sR = state[1];
    BassSections::Flush(&sL, 1);
    BassSections::Flush(&sR, 1);
}

// The largest magnitude of x[0..n-1], 0 for none; NaNs are passed over.
inline float BlockPeak(const float* x, std::int32_t n)
{
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    __m128 lanes = _mm_setzero_ps();
    std::int32_t i = 0;
    for (; i + 4 <= n; i += 4) lanes = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(x + i), magnitude), lanes);
    alignas(16) float m[4];
    _mm_store_ps(m, lanes);
    float p = std::max({m[0], m[1], m[2], m[3]});
    for (; i < n; ++i) p = std::max(p, std::fabs(x[i]));
    return p;
}

// How many of x[1..n-2] exceed 0.125 and both neighbours in magnitude.
inline std::int32_t LocalMaxima(const float* x, std::int32_t n)
{
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    const __m128 floor = _mm_set1_ps(0.125f);
    __m128i counts = _mm_setzero_si128();
    std::int32_t i = 1;
    for (; i + 5 <= n; i += 4) {
        const __m128 m = _mm_and_ps(_mm_loadu_ps(x + i), magnitude);
        const __m128 before = _mm_and_ps(_mm_loadu_ps(x + i - 1), magnitude);
        const __m128 after = _mm_and_ps(_mm_loadu_ps(x + i + 1), magnitude);
        const __m128 above = _mm_and_ps(_mm_cmpgt_ps(m, floor), _mm_cmpgt_ps(m, before));
        const __m128 peak = _mm_and_ps(above, _mm_cmpgt_ps(m, after));
        counts = _mm_sub_epi32(counts, _mm_castps_si128(peak));
    }
    alignas(16) std::int32_t c[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(c), counts);
    std::int32_t count = c[0] + c[1] + c[2] + c[3];
    for (; i + 1 < n; ++i) {
        const float m = std::fabs(x[i]);
        if (m > 0.125f && m > std::fabs(x[i - 1]) && m > std::fabs(x[i + 1])) ++count;
    }
    return count;
}

// The level history moved on one block: h[i] = h[i - 1] * window[i] from the
// end down, h[0] = newest * window[0]; answers the largest entry (NaNs passed over).
inline float DecayLevels(float* h, const float* window, float newest)
{
    constexpr std::int32_t last = BassDecayWindowLength - 1;
    __m128 lanes = _mm_setzero_ps();
    std::int32_t i = last - 3;
    for (; i >= 4; i -= 4) {
        const __m128 v = _mm_mul_ps(_mm_loadu_ps(h + i - 1), _mm_loadu_ps(window + i));
        _mm_storeu_ps(h + i, v);
        lanes = _mm_max_ps(v, lanes);
    }
    alignas(16) float m[4];
    _mm_store_ps(m, lanes);
    float c = std::max({m[0], m[1], m[2], m[3]});
    for (i += 3; i >= 1; --i) {
        h[i] = h[i - 1] * window[i];
        c = std::max(c, h[i]);
    }
    h[0] = newest * window[0];
    return std::max(c, h[0]);
}

// The per-sample gain law of a stage over the detector values d[0..n+14]:
// the held peak with its decay and countdown, the gain ramped by `step` or
// pulled down to keep the held peak in range, and its one-pole smoothing;
// the smoothed gain of every sample goes to gains[0..n-1].
inline void GainLaw(const float* d, std::int32_t n, float step, float& gain, float& smoothed, float& held,
                    std::int32_t& countdown, float* gains)
{
    // The countdown stays in 0..BassLookAhead - 1.
    float kStep[BassLookAhead], kNext[BassLookAhead];
    for (std::uint32_t k = 0; k < BassLookAhead; ++k) {
        kStep[k] = static_cast<float>(k) * step;
        kNext[k] = static_cast<float>(k + 1);
    }
    float g = gain, r = g, s = smoothed, h = held;
    std::int32_t k = countdown;
    for (std::int32_t i = 0; i < n; ++i) {
        const float v = d[i + BassLookAhead - 1];
        if (v > h) {
            h = v;
            k = BassLookAhead - 1;
        } else {
            h *= 0.9982f;
            k = k > 0 ? k - 1 : 0;
        }
        if ((kStep[k] + r) * h > 1.0f) {
            g = g - std::fabs(1.0f - g) / kNext[k];
            r = g;
        } else {
            r += step;
            g = r;
        }
        s = 0.02f * g + 0.98f * s;
        if (g * d[i] > 1.0f) g *= 0.9999f;
        gains[i] = s;
    }
    gain = g;
    smoothed = s;
    held = h;
    countdown = k;
}

// x[i] *= gains[i] * factor.
inline void ApplyGains(const float* __restrict gains, float factor, float* __restrict x, std::int32_t n)
{
    for (std::int32_t i = 0; i < n; ++i) x[i] *= gains[i] * factor;
}

}  // namespace BassBlocks
