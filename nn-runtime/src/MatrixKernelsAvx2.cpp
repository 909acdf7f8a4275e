// AVX2 linear and attention executes (the float ones with fused
// multiply-add). Built with -mavx2 -mfma; selected only when the processor
// reported the features. [real-time thread]
#include <immintrin.h>

#include "MatrixKernelsSimd.h"

namespace Kiv::Nn {
namespace {

struct Avx2Bytes {
    static constexpr std::int64_t kStep = 16;
    static __m256i Zero() { return _mm256_setzero_si256(); }
    template <bool UnsignedA>
    static __m256i Step(__m256i acc, const std::uint8_t* a, const std::int8_t* b) {
        const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
        const __m256i wa = UnsignedA ? _mm256_cvtepu8_epi16(va) : _mm256_cvtepi8_epi16(va);
        const __m256i wb = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b)));
        return _mm256_add_epi32(acc, _mm256_madd_epi16(wa, wb));
    }
    static std::int32_t Sum(__m256i v) {
        __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
        s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
        s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
        return _mm_cvtsi128_si32(s);
    }
};

struct Avx2Level : Matrix::ByteDots<Avx2Bytes> {
    static constexpr std::int64_t kLanes = 8;
    // Lane i takes the terms i, i + 8, ... fused; ((l0 + l1) + (l2 + l3)) + ((l4 + l5) + (l6 + l7)).
    static float Dot(const float* a, const float* b, std::int64_t n) {
        __m256 acc = _mm256_setzero_ps();
        for (std::int64_t i = 0; i < n; i += 8) acc = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc);
        alignas(32) float l[8];
        _mm256_store_ps(l, acc);
        return ((l[0] + l[1]) + (l[2] + l[3])) + ((l[4] + l[5]) + (l[6] + l[7]));
    }
    // Keys ascending into one accumulator per feature, each step fused.
    static void Mix(const float* prob, const float* values, std::int64_t keys, std::int64_t features, float* out) {
        for (std::int64_t d = 0; d < features; d += 8) {
            __m256 acc = _mm256_setzero_ps();
            for (std::int64_t j = 0; j < keys; ++j) {
                acc = _mm256_fmadd_ps(_mm256_set1_ps(prob[j]), _mm256_loadu_ps(values + j * features + d), acc);
            }
            _mm256_storeu_ps(out + d, acc);
        }
    }
};

}  // namespace

KIV_NN_MATRIX_LEVEL(Avx2Level, Avx2Fma, Avx2)

}  // namespace Kiv::Nn
