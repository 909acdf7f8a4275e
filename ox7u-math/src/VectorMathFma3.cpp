// Fused multiply-add kernels for processors with FMA3 (compiled with -mavx
// -mfma). Each multiply is fused with its add, so results can differ from the
// other families in the last bit.
#include <immintrin.h>

#include "VectorMathKernels.h"

namespace Kiv::Ox7u {
namespace {

inline float Fma(float a, float b, float c) {
    return _mm_cvtss_f32(_mm_fmadd_ss(_mm_set_ss(a), _mm_set_ss(b), _mm_set_ss(c)));
}
inline float Fnma(float a, float b, float c) {  // c - a * b
    return _mm_cvtss_f32(_mm_fnmadd_ss(_mm_set_ss(a), _mm_set_ss(b), _mm_set_ss(c)));
}

KivOx7uResult MulAddScalarInPlace32f(const float* a, float k, float* io, uint64_t n) {
    const __m256 kv = _mm256_set1_ps(k);
    uint64_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(io + i, _mm256_fmadd_ps(_mm256_loadu_ps(a + i), kv, _mm256_loadu_ps(io + i)));
    for (; i < n; ++i) io[i] = Fma(a[i], k, io[i]);
    return KivOx7uSuccess;
}

KivOx7uResult MulAccumFdCoeffs(const float* X, const float* H, float* acc, uint64_t n) {
    if (n == 0) return KivOx7uSuccess;
    const uint64_t h = n / 2;
    acc[0] = Fma(X[0], H[0], acc[0]);
    acc[h] = Fma(X[h], H[h], acc[h]);
    uint64_t k = 1;
    for (; k + 8 <= h; k += 8) {
        const __m256 xr = _mm256_loadu_ps(X + k), xi = _mm256_loadu_ps(X + h + k);
        const __m256 hr = _mm256_loadu_ps(H + k), hi = _mm256_loadu_ps(H + h + k);
        const __m256 re = _mm256_fnmadd_ps(xi, hi, _mm256_fmadd_ps(xr, hr, _mm256_loadu_ps(acc + k)));
        const __m256 im = _mm256_fmadd_ps(xr, hi, _mm256_fmadd_ps(xi, hr, _mm256_loadu_ps(acc + h + k)));
        _mm256_storeu_ps(acc + k, re);
        _mm256_storeu_ps(acc + h + k, im);
    }
    for (; k < h; ++k) {
        const float xr = X[k], xi = X[h + k], hr = H[k], hi = H[h + k];
        acc[k] = Fnma(xi, hi, Fma(xr, hr, acc[k]));
        acc[h + k] = Fma(xr, hi, Fma(xi, hr, acc[h + k]));
    }
    return KivOx7uSuccess;
}

}  // namespace

constinit const FusedKernels kFma3Kernels = {MulAddScalarInPlace32f, MulAccumFdCoeffs};

}  // namespace Kiv::Ox7u
