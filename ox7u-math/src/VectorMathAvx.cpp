// AVX kernels (256-bit), compiled with -mavx; reached only when the processor
// reports usable AVX. The compiler ends each function with vzeroupper.
#include "VectorMathSimd.h"

namespace Kiv::Ox7u {
namespace {

// The modified product on bins in table order: eight bins at a time, their
// operands gathered from and their results scattered to the table positions.
KivOx7uResult MulAccumFdCoeffsModifiedBitReverse(const float* X, const float* H, float* acc,
                                                 const uint16_t* order, uint64_t n) {
    if (n == 0) return KivOx7uSuccess;
    const uint64_t h = n / 2;
    const float* H1 = H;
    const float* H2 = H + n;
    MulAccumModifiedRealBins(X, H, acc, n);
    auto gather = [](const float* base, const uint64_t* at) {
        return _mm256_setr_ps(base[at[0]], base[at[1]], base[at[2]], base[at[3]], base[at[4]], base[at[5]],
                              base[at[6]], base[at[7]]);
    };
    uint64_t k = 1;
    for (; k + 8 <= h; k += 8) {
        uint64_t p[8], q[8];
        for (unsigned j = 0; j < 8; ++j) {
            p[j] = order[k + j];
            q[j] = order[h - k - j];
        }
        const __m256 xr = gather(X, p), xi = gather(X + h, p);
        const __m256 mr = gather(X, q), mi = gather(X + h, q);
        const __m256 ar = gather(H1, p), ai = gather(H1 + h, p);
        const __m256 br = gather(H2, p), bi = gather(H2 + h, p);
        const __m256 re = _mm256_sub_ps(
            _mm256_add_ps(_mm256_sub_ps(_mm256_mul_ps(br, mr), _mm256_mul_ps(bi, mi)), _mm256_mul_ps(ar, xi)),
            _mm256_mul_ps(ai, xr));
        const __m256 im = _mm256_add_ps(
            _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(bi, mr), _mm256_mul_ps(br, mi)), _mm256_mul_ps(ai, xi)),
            _mm256_mul_ps(ar, xr));
        alignas(32) float r[8], m[8];
        _mm256_store_ps(r, _mm256_add_ps(gather(acc, p), re));
        _mm256_store_ps(m, _mm256_add_ps(gather(acc + h, p), im));
        for (unsigned j = 0; j < 8; ++j) {
            acc[p[j]] = r[j];
            acc[h + p[j]] = m[j];
        }
    }
    for (; k < h; ++k) MulAccumModifiedBin(X, H, acc, n, order[k], order[h - k]);
    return KivOx7uSuccess;
}

}  // namespace

constinit const VectorMathKernels kAvxKernels = SimdKernelTable<F32x8>(MulAccumFdCoeffsModifiedBitReverse);

}  // namespace Kiv::Ox7u
