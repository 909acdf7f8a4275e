// 4-lane (SSE) and 8-lane (AVX) float vectors with the few operations the
// kernels use. Each source file that includes this header is compiled for one
// instruction set; everything here has internal linkage so that the builds of
// different files never mix. Loads and stores tolerate any alignment.
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace Kiv::Ox7u {
namespace {

struct F32x4 {
    using T = __m128;
    static constexpr unsigned kLanes = 4;

    static T Load(const float* p) { return _mm_loadu_ps(p); }
    static void Store(float* p, T v) { _mm_storeu_ps(p, v); }
    static T Set1(float x) { return _mm_set1_ps(x); }
    static T Zero() { return _mm_setzero_ps(); }
    static T Add(T a, T b) { return _mm_add_ps(a, b); }
    static T Sub(T a, T b) { return _mm_sub_ps(a, b); }
    static T Mul(T a, T b) { return _mm_mul_ps(a, b); }
    static T Xor(T a, T b) { return _mm_xor_ps(a, b); }
    // Lanes in the opposite order.
    static T Reverse(T v) { return _mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 1, 2, 3)); }
    // -0 in the even lanes: xor turns a + b into a - b there.
    static T EvenSignMask() { return _mm_castsi128_ps(_mm_set_epi32(0, INT32_MIN, 0, INT32_MIN)); }

    // (re, im) lanes to interleaved complex values: lo holds the first half.
    static void Interleave(T re, T im, T& lo, T& hi) {
        lo = _mm_unpacklo_ps(re, im);
        hi = _mm_unpackhi_ps(re, im);
    }
    static void DeInterleave(T lo, T hi, T& re, T& im) {
        re = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
        im = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
    }
    // Real parts copied into both lanes of each complex value, likewise the
    // imaginary parts, and the parts of each value exchanged.
    static T DupRe(T v) { return _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 2, 0, 0)); }
    static T DupIm(T v) { return _mm_shuffle_ps(v, v, _MM_SHUFFLE(3, 3, 1, 1)); }
    static T SwapReIm(T v) { return _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 3, 0, 1)); }

    // Eight rows to kLanes groups of 8 floats: lane l of rows[j] goes to
    // dst[at[l] + j].
    static void StoreGroups(float* dst, const uint16_t* at, T* rows) {
        _MM_TRANSPOSE4_PS(rows[0], rows[1], rows[2], rows[3]);
        _MM_TRANSPOSE4_PS(rows[4], rows[5], rows[6], rows[7]);
        for (unsigned l = 0; l < 4; ++l) {
            Store(dst + at[l], rows[l]);
            Store(dst + at[l] + 4, rows[4 + l]);
        }
    }
};

#ifdef __AVX__
struct F32x8 {
    using T = __m256;
    static constexpr unsigned kLanes = 8;

    static T Load(const float* p) { return _mm256_loadu_ps(p); }
    static void Store(float* p, T v) { _mm256_storeu_ps(p, v); }
    static T Set1(float x) { return _mm256_set1_ps(x); }
    static T Zero() { return _mm256_setzero_ps(); }
    static T Add(T a, T b) { return _mm256_add_ps(a, b); }
    static T Sub(T a, T b) { return _mm256_sub_ps(a, b); }
    static T Mul(T a, T b) { return _mm256_mul_ps(a, b); }
    static T Xor(T a, T b) { return _mm256_xor_ps(a, b); }
    static T Reverse(T v) {
        const T halves = _mm256_permute2f128_ps(v, v, 0x01);
        return _mm256_permute_ps(halves, _MM_SHUFFLE(0, 1, 2, 3));
    }
    static T EvenSignMask() {
        return _mm256_castsi256_ps(_mm256_set_epi32(0, INT32_MIN, 0, INT32_MIN, 0, INT32_MIN, 0, INT32_MIN));
    }

    static void Interleave(T re, T im, T& lo, T& hi) {
        const T a = _mm256_unpacklo_ps(re, im);
        const T b = _mm256_unpackhi_ps(re, im);
        lo = _mm256_permute2f128_ps(a, b, 0x20);
        hi = _mm256_permute2f128_ps(a, b, 0x31);
    }
    static void DeInterleave(T lo, T hi, T& re, T& im) {
        const T a = _mm256_permute2f128_ps(lo, hi, 0x20);
        const T b = _mm256_permute2f128_ps(lo, hi, 0x31);
        re = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
        im = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
    }
    static T DupRe(T v) { return _mm256_shuffle_ps(v, v, _MM_SHUFFLE(2, 2, 0, 0)); }
    static T DupIm(T v) { return _mm256_shuffle_ps(v, v, _MM_SHUFFLE(3, 3, 1, 1)); }
    static T SwapReIm(T v) { return _mm256_shuffle_ps(v, v, _MM_SHUFFLE(2, 3, 0, 1)); }

    static void StoreGroups(float* dst, const uint16_t* at, const T* rows) {
        T a[8], b[8];
        for (unsigned j = 0; j < 8; j += 2) {
            a[j] = _mm256_unpacklo_ps(rows[j], rows[j + 1]);
            a[j + 1] = _mm256_unpackhi_ps(rows[j], rows[j + 1]);
        }
        for (unsigned j = 0; j < 8; j += 4) {
            b[j] = _mm256_shuffle_ps(a[j], a[j + 2], _MM_SHUFFLE(1, 0, 1, 0));
            b[j + 1] = _mm256_shuffle_ps(a[j], a[j + 2], _MM_SHUFFLE(3, 2, 3, 2));
            b[j + 2] = _mm256_shuffle_ps(a[j + 1], a[j + 3], _MM_SHUFFLE(1, 0, 1, 0));
            b[j + 3] = _mm256_shuffle_ps(a[j + 1], a[j + 3], _MM_SHUFFLE(3, 2, 3, 2));
        }
        for (unsigned l = 0; l < 4; ++l) {
            Store(dst + at[l], _mm256_permute2f128_ps(b[l], b[l + 4], 0x20));
            Store(dst + at[l + 4], _mm256_permute2f128_ps(b[l], b[l + 4], 0x31));
        }
    }
};
#endif

}  // namespace
}  // namespace Kiv::Ox7u
