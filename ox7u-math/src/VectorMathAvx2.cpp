// AVX2 conversions between 16-bit fixed point and float (compiled with -mavx2).
#include <immintrin.h>

#include "VectorMathKernels.h"

namespace Kiv::Ox7u {
namespace {

KivOx7uResult Convert16sqTo32f(const int16_t* in, float* out, uint64_t n, int32_t fractionBits) {
    const float factor = FractionFactor(fractionBits);
    const __m256 f = _mm256_set1_ps(factor);
    uint64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256i x = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)));
        _mm256_storeu_ps(out + i, _mm256_mul_ps(_mm256_cvtepi32_ps(x), f));
    }
    for (; i < n; ++i) out[i] = static_cast<float>(in[i]) * factor;
    return KivOx7uSuccess;
}

KivOx7uResult Convert32fTo16sq(const float* in, int16_t* out, uint64_t n, float fullScale) {
    const float factor = FullScaleFactor(fullScale);
    const __m256 f = _mm256_set1_ps(factor);
    const __m256 upper = _mm256_set1_ps(kInt16Max);
    const __m256 lower = _mm256_set1_ps(kInt16Min);
    uint64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        // Clamped first, as in the SSE2 kernel.
        const __m256 a = _mm256_max_ps(_mm256_min_ps(_mm256_mul_ps(_mm256_loadu_ps(in + i), f), upper), lower);
        const __m256 b =
            _mm256_max_ps(_mm256_min_ps(_mm256_mul_ps(_mm256_loadu_ps(in + i + 8), f), upper), lower);
        // The pack works per 128-bit half; the permute restores the order.
        const __m256i packed = _mm256_packs_epi32(_mm256_cvtps_epi32(a), _mm256_cvtps_epi32(b));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_permute4x64_epi64(packed, 0xD8));
    }
    for (; i < n; ++i) out[i] = ConvertTo16sq(in[i] * factor);
    return KivOx7uSuccess;
}

}  // namespace

constinit const ConversionKernels kAvx2Conversions = {Convert16sqTo32f, Convert32fTo16sq};

}  // namespace Kiv::Ox7u
