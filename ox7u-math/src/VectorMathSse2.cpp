// SSE2 kernels (128-bit). The bit-reversed modified product uses the portable kernel.
#include "VectorMathSimd.h"

namespace Kiv::Ox7u {

// Samples are converted between 16-bit fixed point and float eight at a time, and the 128-bit
// kernel table is built. SimdKernelTable places both conversions in each table it makes, and
// scalar loops with the same factor finish the last n % 8 samples.
KivOx7uResult Sse2Convert16sqTo32f(const int16_t* in, float* out, uint64_t n, int32_t fractionBits) {
    const float factor = FractionFactor(fractionBits);
    const __m128 f = _mm_set1_ps(factor);
    uint64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        // Unpacking x with itself puts each sample in both halves of a 32-bit lane, and the
        // arithmetic shift leaves it sign-extended: -2 is 0xFFFE, becomes 0xFFFEFFFE and shifts
        // back to -2.
        const __m128i lo = _mm_srai_epi32(_mm_unpacklo_epi16(x, x), 16);
        const __m128i hi = _mm_srai_epi32(_mm_unpackhi_epi16(x, x), 16);
        _mm_storeu_ps(out + i, _mm_mul_ps(_mm_cvtepi32_ps(lo), f));
        _mm_storeu_ps(out + i + 4, _mm_mul_ps(_mm_cvtepi32_ps(hi), f));
    }
    for (; i < n; ++i) out[i] = static_cast<float>(in[i]) * factor;
    return KivOx7uSuccess;
}

KivOx7uResult Sse2Convert32fTo16sq(const float* in, int16_t* out, uint64_t n, float fullScale) {
    const float factor = FullScaleFactor(fullScale);
    const __m128 f = _mm_set1_ps(factor);
    const __m128 upper = _mm_set1_ps(kInt16Max);
    const __m128 lower = _mm_set1_ps(kInt16Min);
    uint64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        // Clamp before converting: a value beyond the 32-bit range would
        // otherwise convert to INT32_MIN and saturate to the wrong end.
        const __m128 a = _mm_max_ps(_mm_min_ps(_mm_mul_ps(_mm_loadu_ps(in + i), f), upper), lower);
        // _mm_min_ps returns its second operand when either is NaN, so a NaN sample comes out as
        // upper. Swapping the operands would change that.
        const __m128 b = _mm_max_ps(_mm_min_ps(_mm_mul_ps(_mm_loadu_ps(in + i + 4), f), upper), lower);
        // _mm_cvtps_epi32 rounds by the current SSE rounding mode. The pack puts a's four samples
        // before b's.
        const __m128i packed = _mm_packs_epi32(_mm_cvtps_epi32(a), _mm_cvtps_epi32(b));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), packed);
    }
    for (; i < n; ++i) out[i] = ConvertTo16sq(in[i] * factor);
    return KivOx7uSuccess;
}

constinit const VectorMathKernels kSse2Kernels = SimdKernelTable<F32x4>(MulAccumFdCoeffsModifiedBitReversePortable);

}  // namespace Kiv::Ox7u
