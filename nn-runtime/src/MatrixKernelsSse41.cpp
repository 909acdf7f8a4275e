// SSE4.1 linear and attention executes. Built with -msse4.1; selected only
// when the processor reported SSE4.1. [real-time thread]
#include <smmintrin.h>

#include "MatrixKernelsSimd.h"

namespace Kiv::Nn {
namespace {

struct Sse41Bytes {
    static constexpr std::int64_t kStep = 8;
    static __m128i Zero() { return _mm_setzero_si128(); }
    template <bool UnsignedA>
    static __m128i Step(__m128i acc, const std::uint8_t* a, const std::int8_t* b) {
        const __m128i va = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(a));
        const __m128i wa = UnsignedA ? _mm_cvtepu8_epi16(va) : _mm_cvtepi8_epi16(va);
        const __m128i wb = _mm_cvtepi8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(b)));
        return _mm_add_epi32(acc, _mm_madd_epi16(wa, wb));
    }
    static std::int32_t Sum(__m128i v) {
        v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
        v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
        return _mm_cvtsi128_si32(v);
    }
};

struct Sse41Level : Matrix::ByteDots<Sse41Bytes> {
    static constexpr std::int64_t kLanes = 4;
    // Lane i takes the terms i, i + 4, ...; multiply, then add; (l0 + l1) + (l2 + l3).
    static float Dot(const float* a, const float* b, std::int64_t n) {
        __m128 acc = _mm_setzero_ps();
        for (std::int64_t i = 0; i < n; i += 4) {
            acc = _mm_add_ps(acc, _mm_mul_ps(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i)));
        }
        alignas(16) float l[4];
        _mm_store_ps(l, acc);
        return (l[0] + l[1]) + (l[2] + l[3]);
    }
    // Keys ascending into one accumulator per feature, multiply then add: the generic result.
    static void Mix(const float* prob, const float* values, std::int64_t keys, std::int64_t features, float* out) {
        for (std::int64_t d = 0; d < features; d += 4) {
            __m128 acc = _mm_setzero_ps();
            for (std::int64_t j = 0; j < keys; ++j) {
                acc = _mm_add_ps(acc, _mm_mul_ps(_mm_set1_ps(prob[j]), _mm_loadu_ps(values + j * features + d)));
            }
            _mm_storeu_ps(out + d, acc);
        }
    }
};

}  // namespace

KIV_NN_MATRIX_LEVEL(Sse41Level, Sse41, Sse41)

}  // namespace Kiv::Nn
