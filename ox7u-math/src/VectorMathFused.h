// The two fused multiply-add kernels, written once over the fused operations
// of the instruction set the including file is compiled for (-mfma: FMA3,
// -mfma4: FMA4). Included by VectorMathFma3.cpp and VectorMathFma4.cpp only,
// which name the tables; everything here has internal linkage.
#pragma once

#include <x86intrin.h>

#include "VectorMathKernels.h"

namespace Kiv::Ox7u {
namespace {

// MulAdd: a * b + c, NegMulAdd: c - a * b; on 8 lanes, or on lane 0 alone.
#if defined(__FMA4__)
inline __m256 MulAdd(__m256 a, __m256 b, __m256 c) { return _mm256_macc_ps(a, b, c); }
inline __m256 NegMulAdd(__m256 a, __m256 b, __m256 c) { return _mm256_nmacc_ps(a, b, c); }
inline __m128 MulAdd(__m128 a, __m128 b, __m128 c) { return _mm_macc_ss(a, b, c); }
inline __m128 NegMulAdd(__m128 a, __m128 b, __m128 c) { return _mm_nmacc_ss(a, b, c); }
#elif defined(__FMA__)
inline __m256 MulAdd(__m256 a, __m256 b, __m256 c) { return _mm256_fmadd_ps(a, b, c); }
inline __m256 NegMulAdd(__m256 a, __m256 b, __m256 c) { return _mm256_fnmadd_ps(a, b, c); }
inline __m128 MulAdd(__m128 a, __m128 b, __m128 c) { return _mm_fmadd_ss(a, b, c); }
inline __m128 NegMulAdd(__m128 a, __m128 b, __m128 c) { return _mm_fnmadd_ss(a, b, c); }
#else
#error "VectorMathFused.h needs -mfma or -mfma4"
#endif

inline float MulAdd(float a, float b, float c) {
    return _mm_cvtss_f32(MulAdd(_mm_set_ss(a), _mm_set_ss(b), _mm_set_ss(c)));
}
inline float NegMulAdd(float a, float b, float c) {
    return _mm_cvtss_f32(NegMulAdd(_mm_set_ss(a), _mm_set_ss(b), _mm_set_ss(c)));
}

KivOx7uResult MulAddScalarInPlace32f(const float* a, float k, float* io, uint64_t n) {
    const __m256 kv = _mm256_set1_ps(k);
    uint64_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(io + i, MulAdd(_mm256_loadu_ps(a + i), kv, _mm256_loadu_ps(io + i)));
    for (; i < n; ++i) io[i] = MulAdd(a[i], k, io[i]);
    return KivOx7uSuccess;
}

KivOx7uResult MulAccumFdCoeffs(const float* X, const float* H, float* acc, uint64_t n) {
    if (n == 0) return KivOx7uSuccess;
    const uint64_t h = n / 2;
    acc[0] = MulAdd(X[0], H[0], acc[0]);
    acc[h] = MulAdd(X[h], H[h], acc[h]);
    uint64_t k = 1;
    for (; k + 8 <= h; k += 8) {
        const __m256 xr = _mm256_loadu_ps(X + k), xi = _mm256_loadu_ps(X + h + k);
        const __m256 hr = _mm256_loadu_ps(H + k), hi = _mm256_loadu_ps(H + h + k);
        const __m256 re = NegMulAdd(xi, hi, MulAdd(xr, hr, _mm256_loadu_ps(acc + k)));
        const __m256 im = MulAdd(xr, hi, MulAdd(xi, hr, _mm256_loadu_ps(acc + h + k)));
        _mm256_storeu_ps(acc + k, re);
        _mm256_storeu_ps(acc + h + k, im);
    }
    for (; k < h; ++k) {
        const float xr = X[k], xi = X[h + k], hr = H[k], hi = H[h + k];
        acc[k] = NegMulAdd(xi, hi, MulAdd(xr, hr, acc[k]));
        acc[h + k] = MulAdd(xr, hi, MulAdd(xi, hr, acc[h + k]));
    }
    return KivOx7uSuccess;
}

}  // namespace
}  // namespace Kiv::Ox7u
