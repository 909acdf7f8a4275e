// The real FFT's per-length kernels, written once over the lane type of the
// wide stages (F32x4 for the SSE family, F32x8 for the AVX family). Stages 1
// to 3 and the first split steps run 4 lanes wide in both families (the
// inverse runs stages 1 to 3 across W groups at once, W lanes wide); every
// butterfly, split and merge step forms its products and sums in the same
// order in both, each rounded on its own, so the families agree bit for bit.
// Included by one source file per family (internal linkage, see SimdLanes.h).
//
// Real-time code: no allocation, no locks, no calls out.
#pragma once

#include <bit>

#include "SimdLanes.h"

namespace Kiv::Ox7u::FftDetail {
namespace {

// The plan's tables (they start 32 bytes into the plan), for M = N / 2.
struct Tables {
    const float* twRe;        // M floats, stage-packed twiddles
    const float* twIm;        // M floats
    const uint16_t* bitrev;   // M entries
    const float* sine;        // N / 4 floats, -sin(2 pi k / N)
    const float* cosine;      // N / 4 floats, -cos(2 pi k / N)
};

template <unsigned M>
Tables TablesAt(const void* tables) {
    const auto* base = static_cast<const unsigned char*>(tables);
    return {reinterpret_cast<const float*>(base), reinterpret_cast<const float*>(base + 4 * M),
            reinterpret_cast<const uint16_t*>(base + 8 * M), reinterpret_cast<const float*>(base + 10 * M),
            reinterpret_cast<const float*>(base + 12 * M)};
}

// A = A + w B, B = A - w B on split vectors.
template <class V>
inline void Butterfly(typename V::T& ar, typename V::T& ai, typename V::T& br, typename V::T& bi,
                      typename V::T wr, typename V::T wi) {
    const typename V::T tr = V::Sub(V::Mul(wr, br), V::Mul(wi, bi));
    const typename V::T ti = V::Add(V::Mul(wi, br), V::Mul(wr, bi));
    br = V::Sub(ar, tr);
    bi = V::Sub(ai, ti);
    ar = V::Add(ar, tr);
    ai = V::Add(ai, ti);
}

// Stage 1 of one group of 8 on one part: e holds x0, x4, x2, x6 and o holds
// x1, x5, x3, x7; lower gets x0 + x1, x0 - x1, x4 + x5, x4 - x5 and upper
// x2 + x3, x2 - x3, x6 + x7, x6 - x7.
inline void Stage1(__m128 e, __m128 o, __m128& lower, __m128& upper) {
    const __m128 s = _mm_add_ps(e, o);
    const __m128 d = _mm_sub_ps(e, o);
    lower = _mm_unpacklo_ps(s, d);
    upper = _mm_unpackhi_ps(s, d);
}

// Stages 2 (twiddles 1, -i, 1, -i) and 3 (span 4) of one group of 8, leaving
// the group in natural order.
inline void Stages23(__m128& lr, __m128& li, __m128& ur, __m128& ui, __m128 w3r, __m128 w3i) {
    const __m128 w2r = _mm_setr_ps(1.0f, 0.0f, 1.0f, 0.0f);
    const __m128 w2i = _mm_setr_ps(0.0f, -1.0f, 0.0f, -1.0f);
    const __m128 tr = _mm_sub_ps(_mm_mul_ps(w2r, ur), _mm_mul_ps(w2i, ui));
    const __m128 ti = _mm_add_ps(_mm_mul_ps(w2i, ur), _mm_mul_ps(w2r, ui));
    const __m128 pr = _mm_add_ps(lr, tr), qr = _mm_sub_ps(lr, tr);
    const __m128 pi = _mm_add_ps(li, ti), qi = _mm_sub_ps(li, ti);
    lr = _mm_movelh_ps(pr, qr);
    ur = _mm_movehl_ps(qr, pr);
    li = _mm_movelh_ps(pi, qi);
    ui = _mm_movehl_ps(qi, pi);
    Butterfly<F32x4>(lr, li, ur, ui, w3r, w3i);
}

// Samples p and q of an interleaved signal as (re p, im p, re q, im q).
inline __m128 LoadTwoPoints(const float* in, unsigned p, unsigned q) {
    const __m128 lo = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + 2 * p)));
    return _mm_loadh_pi(lo, reinterpret_cast<const __m64*>(in + 2 * q));
}

// Bit-reversed load of the M interleaved points of `in` with stage 1 into re
// (real parts) and im (imaginary parts), then stages 2 and 3; with Exchanged
// the arrays' roles are exchanged for stages 2 and 3 (im serves as the real
// parts, re as the imaginary ones).
template <unsigned M, bool Exchanged>
inline void Gather(const Tables& t, const float* in, float* re, float* im) {
    const __m128 w3r = _mm_loadu_ps(t.twRe + 4), w3i = _mm_loadu_ps(t.twIm + 4);
    for (unsigned g = 0; g < M; g += 8) {
        const uint16_t* b = t.bitrev + g;
        const __m128 p04 = LoadTwoPoints(in, b[0], b[4]);
        const __m128 p26 = LoadTwoPoints(in, b[2], b[6]);
        const __m128 p15 = LoadTwoPoints(in, b[1], b[5]);
        const __m128 p37 = LoadTwoPoints(in, b[3], b[7]);
        __m128 lr, ur, li, ui;
        Stage1(_mm_shuffle_ps(p04, p26, _MM_SHUFFLE(2, 0, 2, 0)), _mm_shuffle_ps(p15, p37, _MM_SHUFFLE(2, 0, 2, 0)),
               lr, ur);
        Stage1(_mm_shuffle_ps(p04, p26, _MM_SHUFFLE(3, 1, 3, 1)), _mm_shuffle_ps(p15, p37, _MM_SHUFFLE(3, 1, 3, 1)),
               li, ui);
        if constexpr (Exchanged) {
            Stages23(li, lr, ui, ur, w3r, w3i);
        } else {
            Stages23(lr, li, ur, ui, w3r, w3i);
        }
        _mm_storeu_ps(re + g, lr);
        _mm_storeu_ps(re + g + 4, ur);
        _mm_storeu_ps(im + g, li);
        _mm_storeu_ps(im + g + 4, ui);
    }
}

// The forward transform's gather.
template <unsigned M>
inline void GatherForward(const Tables& t, const float* in, float* re, float* im) {
    Gather<M, false>(t, in, re, im);
}

// The inverse's gather of the M interleaved points Z': stage 1 into first
// (real parts) and second (imaginary parts), stages 2 and 3 with second as
// the real parts and first as the imaginary ones.
template <unsigned M>
inline void GatherInverse(const Tables& t, const float* points, float* first, float* second) {
    Gather<M, true>(t, points, first, second);
}

// The butterflies of spans h and 2h on the four points x0 + k h (k = 0..3)
// of r and i, with the twiddles of lane offset j.
template <class V>
inline void PairButterflies(const Tables& t, unsigned h, unsigned j, typename V::T* r, typename V::T* i) {
    const auto war = V::Load(t.twRe + h + j), wai = V::Load(t.twIm + h + j);
    Butterfly<V>(r[0], i[0], r[1], i[1], war, wai);
    Butterfly<V>(r[2], i[2], r[3], i[3], war, wai);
    Butterfly<V>(r[0], i[0], r[2], i[2], V::Load(t.twRe + 2 * h + j), V::Load(t.twIm + 2 * h + j));
    Butterfly<V>(r[1], i[1], r[3], i[3], V::Load(t.twRe + 3 * h + j), V::Load(t.twIm + 3 * h + j));
}

// Two consecutive stages, spans h and 2h, in one pass over the data.
template <class V, unsigned M, unsigned h>
inline void StagePair(const Tables& t, float* re, float* im) {
    constexpr unsigned W = V::kLanes;
    for (unsigned q = 0; q < M; q += 4 * h) {
        for (unsigned j = 0; j < h; j += W) {
            typename V::T r[4], i[4];
            for (unsigned k = 0; k < 4; ++k) r[k] = V::Load(re + q + j + k * h), i[k] = V::Load(im + q + j + k * h);
            PairButterflies<V>(t, h, j, r, i);
            for (unsigned k = 0; k < 4; ++k) V::Store(re + q + j + k * h, r[k]), V::Store(im + q + j + k * h, i[k]);
        }
    }
}

// One stage of span h.
template <class V, unsigned M, unsigned h>
inline void Stage(const Tables& t, float* re, float* im) {
    constexpr unsigned W = V::kLanes;
    for (unsigned q = 0; q < M; q += 2 * h) {
        for (unsigned j = 0; j < h; j += W) {
            const unsigned a = q + j, b = a + h;
            auto ar = V::Load(re + a), ai = V::Load(im + a);
            auto br = V::Load(re + b), bi = V::Load(im + b);
            Butterfly<V>(ar, ai, br, bi, V::Load(t.twRe + h + j), V::Load(t.twIm + h + j));
            V::Store(re + a, ar), V::Store(im + a, ai);
            V::Store(re + b, br), V::Store(im + b, bi);
        }
    }
}

// Stages of span h, 2h, ..., last (h >= 8), two per pass while two remain.
template <class V, unsigned M, unsigned h, unsigned last>
inline void StagesFrom(const Tables& t, float* re, float* im) {
    if constexpr (2 * h <= last) {
        StagePair<V, M, h>(t, re, im);
        StagesFrom<V, M, 4 * h, last>(t, re, im);
    } else if constexpr (h <= last) {
        Stage<V, M, h>(t, re, im);
    }
}

// Lanes 0..2 of v to p[0..2], and lanes 1..3 of v to p[1..3].
inline void StoreLow3(float* p, __m128 v) {
    _mm_storel_pi(reinterpret_cast<__m64*>(p), v);
    _mm_store_ss(p + 2, _mm_movehl_ps(v, v));
}
inline void StoreHigh3(float* p, __m128 v) {
    _mm_store_ss(p + 1, _mm_shuffle_ps(v, v, _MM_SHUFFLE(1, 1, 1, 1)));
    _mm_storeh_pi(reinterpret_cast<__m64*>(p + 2), v);
}

// Forward split of bins k..k+W-1 against their mirrors M-k..M-k-W+1.
template <class V>
struct SplitBins {
    typename V::T xr, xi, yr, yi;  // bins k.. and, in the same lane order, their mirrors

    SplitBins(const Tables& t, const float* zr, const float* zi, unsigned k, unsigned m) {
        const auto ar = V::Load(zr + k), ai = V::Load(zi + k);
        const auto mr = V::Reverse(V::Load(zr + m)), mi = V::Reverse(V::Load(zi + m));
        const auto s = V::Load(t.sine + k), c = V::Load(t.cosine + k);
        const auto a = V::Add(ar, mr), b = V::Sub(ar, mr);
        const auto cc = V::Add(ai, mi), d = V::Sub(ai, mi);
        const auto u = V::Sub(V::Mul(b, s), V::Mul(cc, c));
        const auto v = V::Add(V::Mul(cc, s), V::Mul(b, c));
        const auto half = V::Set1(0.5f);
        xr = V::Mul(half, V::Add(a, u));
        xi = V::Mul(half, V::Add(d, v));
        yr = V::Mul(half, V::Sub(a, u));
        yi = V::Mul(half, V::Sub(v, d));
    }
};

template <class V>
inline void SplitStep(const Tables& t, float* zr, float* zi, unsigned k, unsigned M) {
    const unsigned m = M - k - (V::kLanes - 1);
    const SplitBins<V> r(t, zr, zi, k, m);
    V::Store(zr + k, r.xr);
    V::Store(zi + k, r.xi);
    V::Store(zr + m, V::Reverse(r.yr));
    V::Store(zi + m, V::Reverse(r.yi));
}

// Complex result Z in (zr, zi) to the packed split spectrum, in place.
template <class V, unsigned M>
inline void SplitForward(const Tables& t, float* zr, float* zi) {
    const float r0 = zr[0], i0 = zi[0];
    {
        // Bins 1..3: a 4-lane step over bins 1..4 whose lane of bin 4 is
        // not stored (bin 4 belongs to the next step).
        const SplitBins<F32x4> r(t, zr, zi, 1, M - 4);
        StoreLow3(zr + 1, r.xr);
        StoreLow3(zi + 1, r.xi);
        StoreHigh3(zr + M - 4, F32x4::Reverse(r.yr));
        StoreHigh3(zi + M - 4, F32x4::Reverse(r.yi));
    }
    if constexpr (V::kLanes == 8) {
        SplitStep<F32x4>(t, zr, zi, 4, M);
        for (unsigned k = 8; k < M / 2; k += 8) SplitStep<V>(t, zr, zi, k, M);
    } else {
        for (unsigned k = 4; k < M / 2; k += 4) SplitStep<V>(t, zr, zi, k, M);
    }
    zr[0] = r0 + i0;
    zi[0] = r0 - i0;  // position M: the Nyquist bin
    // Bin M/2 is the conjugate of Z[M/2].
    _mm_store_ss(zi + M / 2, _mm_xor_ps(_mm_load_ss(zi + M / 2), _mm_set_ss(-0.0f)));
}

// Inverse merge of bins k..k+W-1 of (xr, xi) with their mirrors into Z' = 2 Z.
template <class V>
struct MergeBins {
    typename V::T zr, zi, mr, mi;

    MergeBins(const Tables& t, const float* xr, const float* xi, unsigned k, unsigned m) {
        const auto ar = V::Load(xr + k), ai = V::Load(xi + k);
        const auto br = V::Reverse(V::Load(xr + m)), bi = V::Reverse(V::Load(xi + m));
        const auto s = V::Load(t.sine + k), c = V::Load(t.cosine + k);
        const auto a = V::Add(ar, br), b = V::Sub(ar, br);
        const auto cc = V::Add(ai, bi), d = V::Sub(ai, bi);
        const auto e = V::Add(V::Mul(s, b), V::Mul(c, cc));
        const auto f = V::Sub(V::Mul(s, cc), V::Mul(c, b));
        zr = V::Add(a, e);
        zi = V::Add(d, f);
        mr = V::Sub(a, e);
        mi = V::Sub(f, d);
    }
};

// Stores W points from split vectors as interleaved pairs at point p.
template <class V>
inline void StorePoints(float* points, unsigned p, typename V::T re, typename V::T im) {
    typename V::T lo, hi;
    V::Interleave(re, im, lo, hi);
    V::Store(points + 2 * p, lo);
    V::Store(points + 2 * p + V::kLanes, hi);
}

template <class V>
inline void MergeStep(const Tables& t, const float* xr, const float* xi, float* points, unsigned k, unsigned M) {
    const unsigned m = M - k - (V::kLanes - 1);
    const MergeBins<V> r(t, xr, xi, k, m);
    StorePoints<V>(points, k, r.zr, r.zi);
    StorePoints<V>(points, m, V::Reverse(r.mr), V::Reverse(r.mi));
}

// Packed split spectrum (xr = in, xi = in + M) to the M points Z' = 2 Z,
// interleaved (re, im) in `points`.
template <class V, unsigned M>
inline void MergeInverse(const Tables& t, const float* xr, const float* xi, float* points) {
    // Bins 1..4 with their mirrors as one 4-lane step: it reads only `in`, so
    // its bin 4 equals, bit for bit, what the next step writes there.
    MergeStep<F32x4>(t, xr, xi, points, 1, M);
    if constexpr (V::kLanes == 8) {
        MergeStep<F32x4>(t, xr, xi, points, 4, M);
        for (unsigned k = 8; k < M / 2; k += 8) MergeStep<V>(t, xr, xi, points, k, M);
    } else {
        for (unsigned k = 4; k < M / 2; k += 4) MergeStep<V>(t, xr, xi, points, k, M);
    }
    points[0] = xr[0] + xi[0];  // xi[0] is the Nyquist bin
    points[1] = xr[0] - xi[0];
    points[M] = xr[M / 2] + xr[M / 2];
    points[M + 1] = -2.0f * xi[M / 2];
}

// Stages 1 to 3 of W groups of 8 at once, W the lanes of V: lane l of r[j]
// and i[j] holds point j of group l (the groups' points base + l + j M/8,
// in GatherInverse's order). Every point gets the very operations and
// constants of Stage1 and Stages23 with the parts exchanged, so the result
// matches GatherInverse bit for bit; the groups are then transposed to their
// bit-reversed positions.
template <class V>
inline void GatherRows(const Tables& t, typename V::T* r, typename V::T* i, unsigned base, float* first,
                       float* second) {
    using T = typename V::T;
    for (unsigned k = 0; k < 4; ++k) {
        const T sr = V::Add(r[k], r[k + 4]), dr = V::Sub(r[k], r[k + 4]);
        const T si = V::Add(i[k], i[k + 4]), di = V::Sub(i[k], i[k + 4]);
        r[k] = sr, r[k + 4] = dr, i[k] = si, i[k + 4] = di;
    }
    // Stage 1 leaves point 2k + 1 in row k + 4 and point 2k in row k. Stage
    // 2 (twiddles 1, -i, 1, -i) pairs points k and k + 4, that is rows
    // (0, 2), (4, 6), (1, 3), (5, 7); stage 3 pairs its results p0..p3,
    // q0..q3 as (p0, p2), (p1, p3), (q0, q2), (q1, q3).
    constexpr unsigned kLower[4] = {0, 4, 1, 5}, kUpper[4] = {2, 6, 3, 7};
    const float w2r[4] = {1.0f, 0.0f, 1.0f, 0.0f}, w2i[4] = {0.0f, -1.0f, 0.0f, -1.0f};
    for (unsigned k = 0; k < 4; ++k) {
        Butterfly<V>(i[kLower[k]], r[kLower[k]], i[kUpper[k]], r[kUpper[k]], V::Set1(w2r[k]), V::Set1(w2i[k]));
    }
    // Now p_k in row kLower[k], q_k in row kUpper[k].
    constexpr unsigned kFrom[4] = {0, 4, 2, 6}, kWith[4] = {1, 5, 3, 7};
    for (unsigned k = 0; k < 4; ++k) {
        Butterfly<V>(i[kFrom[k]], r[kFrom[k]], i[kWith[k]], r[kWith[k]], V::Set1(t.twRe[4 + k]),
                     V::Set1(t.twIm[4 + k]));
    }
    // Output point k sits in row kFrom[k], point k + 4 in row kWith[k].
    T rows[8], cols[8];
    for (unsigned k = 0; k < 4; ++k) rows[k] = r[kFrom[k]], rows[k + 4] = r[kWith[k]];
    for (unsigned k = 0; k < 4; ++k) cols[k] = i[kFrom[k]], cols[k + 4] = i[kWith[k]];
    V::StoreGroups(first, t.bitrev + base, rows);
    V::StoreGroups(second, t.bitrev + base, cols);
}

// MergeInverse and GatherInverse in one pass, for M >= 16 W: group p (its
// points p + j M/8) holds the mirrors of group M/8 - p, so groups p..p+W-1
// and M/8-p-W+1..M/8-p are merged together from eight W-lane merge steps,
// each the very step MergeInverse runs at its bins. Group 0 (bins 0 and M/2)
// is merged on its own; group M/16 belongs to two blocks and is computed
// twice, with the same bits.
template <class V, unsigned M>
inline void MergeGatherInverse(const Tables& t, const float* xr, const float* xi, float* first, float* second) {
    constexpr unsigned R = M / 8, W = V::kLanes;
    static_assert(M >= 16 * W);
    for (unsigned p = 1; p + W - 1 <= R / 2; p += W) {
        const unsigned q = R - p - (W - 1);
        typename V::T pr[8], pi[8], qr[8], qi[8];
        for (unsigned j = 0; j < 4; ++j) {
            const MergeBins<V> a(t, xr, xi, p + j * R, q + (7 - j) * R);
            pr[j] = a.zr;
            pi[j] = a.zi;
            qr[7 - j] = V::Reverse(a.mr);
            qi[7 - j] = V::Reverse(a.mi);
            const MergeBins<V> b(t, xr, xi, q + j * R, p + (7 - j) * R);
            qr[j] = b.zr;
            qi[j] = b.zi;
            pr[7 - j] = V::Reverse(b.mr);
            pi[7 - j] = V::Reverse(b.mi);
        }
        GatherRows<V>(t, pr, pi, p, first, second);
        GatherRows<V>(t, qr, qi, q, first, second);
    }
    // Group 0: lanes 1..3 merge bins R, 2R, 3R with their mirrors 7R, 6R, 5R.
    const __m128 ar = _mm_setr_ps(0.0f, xr[R], xr[2 * R], xr[3 * R]);
    const __m128 ai = _mm_setr_ps(0.0f, xi[R], xi[2 * R], xi[3 * R]);
    const __m128 br = _mm_setr_ps(0.0f, xr[7 * R], xr[6 * R], xr[5 * R]);
    const __m128 bi = _mm_setr_ps(0.0f, xi[7 * R], xi[6 * R], xi[5 * R]);
    const __m128 s = _mm_setr_ps(0.0f, t.sine[R], t.sine[2 * R], t.sine[3 * R]);
    const __m128 c = _mm_setr_ps(0.0f, t.cosine[R], t.cosine[2 * R], t.cosine[3 * R]);
    const __m128 a = _mm_add_ps(ar, br), b = _mm_sub_ps(ar, br);
    const __m128 cc = _mm_add_ps(ai, bi), d = _mm_sub_ps(ai, bi);
    const __m128 e = _mm_add_ps(_mm_mul_ps(s, b), _mm_mul_ps(c, cc));
    const __m128 f = _mm_sub_ps(_mm_mul_ps(s, cc), _mm_mul_ps(c, b));
    const __m128 x0 = _mm_set_ss(xr[0]), n0 = _mm_set_ss(xi[0]);  // xi[0] is the Nyquist bin
    const __m128 xh = _mm_set_ss(xr[M / 2]), ih = _mm_set_ss(xi[M / 2]);
    const __m128 er = _mm_move_ss(_mm_add_ps(a, e), _mm_add_ss(x0, n0));
    const __m128 ei = _mm_move_ss(_mm_add_ps(d, f), _mm_sub_ss(x0, n0));
    const __m128 mr = _mm_move_ss(_mm_sub_ps(a, e), _mm_add_ss(xh, xh));
    const __m128 mi = _mm_move_ss(_mm_sub_ps(f, d), _mm_mul_ss(_mm_set_ss(-2.0f), ih));
    __m128 lr, ur, li, ui;
    Stage1(er, _mm_shuffle_ps(mr, mr, _MM_SHUFFLE(1, 2, 3, 0)), lr, ur);
    Stage1(ei, _mm_shuffle_ps(mi, mi, _MM_SHUFFLE(1, 2, 3, 0)), li, ui);
    const __m128 w3r = _mm_loadu_ps(t.twRe + 4), w3i = _mm_loadu_ps(t.twIm + 4);
    Stages23(li, lr, ui, ur, w3r, w3i);
    _mm_storeu_ps(first, lr);
    _mm_storeu_ps(first + 4, ur);
    _mm_storeu_ps(second, li);
    _mm_storeu_ps(second + 4, ui);
}

// The last two stages (spans M/4 and M/2) on the exchanged arrays, scaled by
// 1/N and interleaved into `out`, as LastStageScaleInterleave after a StagePair.
template <class V, unsigned M>
inline void LastPairScaleInterleave(const Tables& t, const float* first, const float* second, float* out) {
    constexpr unsigned W = V::kLanes, h = M / 4;
    const auto scale = V::Set1(1.0f / static_cast<float>(2 * M));
    for (unsigned j = 0; j < h; j += W) {
        typename V::T r[4], i[4];
        for (unsigned k = 0; k < 4; ++k) r[k] = V::Load(second + j + k * h), i[k] = V::Load(first + j + k * h);
        PairButterflies<V>(t, h, j, r, i);
        for (unsigned k = 0; k < 4; ++k) StorePoints<V>(out, j + k * h, V::Mul(scale, i[k]), V::Mul(scale, r[k]));
    }
}

// The last stage (span M/2) on the exchanged arrays, scaled by 1/N and
// interleaved into `out`: out[2m] = first[m] / N, out[2m + 1] = second[m] / N.
template <class V, unsigned M>
inline void LastStageScaleInterleave(const Tables& t, const float* first, const float* second, float* out) {
    constexpr unsigned W = V::kLanes, h = M / 2;
    const auto scale = V::Set1(1.0f / static_cast<float>(2 * M));
    for (unsigned j = 0; j < h; j += W) {
        auto ar = V::Load(second + j), ai = V::Load(first + j);
        auto br = V::Load(second + h + j), bi = V::Load(first + h + j);
        Butterfly<V>(ar, ai, br, bi, V::Load(t.twRe + h + j), V::Load(t.twIm + h + j));
        StorePoints<V>(out, j, V::Mul(scale, ai), V::Mul(scale, ar));
        StorePoints<V>(out, h + j, V::Mul(scale, bi), V::Mul(scale, br));
    }
}

// The forward real transform of length N: samples `in` to the packed split
// spectrum in (re, im) = (out, out + N/2). Both transforms are flattened: with
// eleven lengths per family the compiler's inlining budget runs out and would
// leave helpers out of line that take their vectors through memory.
template <class V, unsigned N>
[[gnu::flatten]] void ForwardReal(const void* tables, const float* in, float* re, float* im) {
    constexpr unsigned M = N / 2;
    const Tables t = TablesAt<M>(tables);
    GatherForward<M>(t, in, re, im);
    StagesFrom<V, M, 8, M / 2>(t, re, im);
    SplitForward<V, M>(t, re, im);
}

// The inverse real transform of length N: packed split spectrum (re, im) to
// N samples in `out`, scaled by 1/N. `scratch` (N floats) holds the points
// while the stages run, and the last stage (or pair of stages) writes the
// samples. Below N = 128, `out` holds Z' before the gather.
template <class V, unsigned N>
[[gnu::flatten]] void InverseReal(const void* tables, const float* re, const float* im, float* out, float* scratch) {
    constexpr unsigned M = N / 2;
    const Tables t = TablesAt<M>(tables);
    float* first = scratch;
    float* second = scratch + M;
    if constexpr (M >= 16 * V::kLanes) {
        MergeGatherInverse<V, M>(t, re, im, first, second);
    } else if constexpr (M >= 64) {
        MergeGatherInverse<F32x4, M>(t, re, im, first, second);
    } else {
        MergeInverse<V, M>(t, re, im, out);
        GatherInverse<M>(t, out, first, second);
    }
    // Spans 8..M/2 remain: in pairs, the last pair writing the samples, when
    // their count is even.
    constexpr bool evenStages = (std::countr_zero(M) - 3) % 2 == 0;
    if constexpr (evenStages) {
        StagesFrom<V, M, 8, M / 8>(t, second, first);
        LastPairScaleInterleave<V, M>(t, first, second, out);
    } else {
        StagesFrom<V, M, 8, M / 4>(t, second, first);
        LastStageScaleInterleave<V, M>(t, first, second, out);
    }
}

}  // namespace
}  // namespace Kiv::Ox7u::FftDetail
