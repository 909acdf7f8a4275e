// AVX2 executes of the window and depthwise convolutions; the float ones use
// fused multiply-add. Built with -mavx2 -mfma; run only when the processor
// reported the features. [real-time thread]
#include <immintrin.h>

#include "WindowKernels.h"

namespace Kiv::Nn {
namespace {

float Reduce8(__m256 a) {
    alignas(32) float l[8];
    _mm256_store_ps(l, a);
    return ((l[0] + l[1]) + (l[2] + l[3])) + ((l[4] + l[5]) + (l[6] + l[7]));
}

// Eight fused lanes over n floats of each of the five tap rows.
float Lanes(const float* w, const float* x, std::size_t row, std::int32_t n) {
    __m256 acc = _mm256_setzero_ps();
    for (std::int32_t i = 0; i < n; i += 8) {
        for (std::size_t t = 0; t < 5; ++t) {
            acc = _mm256_fmadd_ps(_mm256_loadu_ps(w + t * row + i), _mm256_loadu_ps(x + t * row + i), acc);
        }
    }
    return Reduce8(acc);
}

float Lanes24(const float* w, const float* x) {
    __m256 acc = _mm256_setzero_ps();
    for (std::int32_t i = 0; i < 24; i += 8) acc = _mm256_fmadd_ps(_mm256_loadu_ps(w + i), _mm256_loadu_ps(x + i), acc);
    return Reduce8(acc);
}

// One 16-byte and one 8-byte step, the 25th product into lane 0.
std::int32_t Dot25(const std::uint8_t* x, const std::int8_t* w) {
    const __m256i x16 = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x)));
    const __m256i w16 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w)));
    const __m256i wide = _mm256_madd_epi16(x16, w16);
    const __m128i x8 = _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(x + 16)));
    const __m128i w8 = _mm_cvtepi8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(w + 16)));
    __m128i acc = _mm_add_epi32(_mm256_castsi256_si128(wide), _mm256_extracti128_si256(wide, 1));
    acc = _mm_add_epi32(acc, _mm_madd_epi16(x8, w8));
    acc = _mm_add_epi32(acc, _mm_cvtsi32_si128(static_cast<std::int32_t>(x[24]) * w[24]));
    acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, _MM_SHUFFLE(1, 0, 3, 2)));
    acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(acc);
}

}  // namespace

std::int32_t Conv5x1F32Avx2(LayerNode* node) noexcept {
    const Conv::View v = Conv::ViewOf(node, true);
    if (v.o % 8 == 0 && v.c % 8 == 0) {
        Window::FrameMajorLanes<Lanes>(v, 8);
    } else {
        Window::FrameMajorSequential(v);
    }
    return 0;
}

// Steps of 4 channels x 2 frames; leftover channels of a chunk one product at a time.
std::int32_t Conv5x2F32Avx2(LayerNode* node) noexcept {
    Window::FrameMajorLanes<Lanes>(Conv::ViewOf(node, true), 4);
    return 0;
}

std::int32_t Conv5x1U8Avx2(LayerNode* node) noexcept {
    return Window::FrameMajorToBytes<Conv::DotAvx2, RequantizeToUInt8Simd>(node);
}
std::int32_t Conv5x2U8Avx2(LayerNode* node) noexcept {
    return Window::FrameMajorToBytes<Conv::DotAvx2, RequantizeToUInt8Simd>(node);
}

std::int32_t Conv5x5F32U8Avx2(LayerNode* node) noexcept { return Window::QuantizingWindow<Dot25>(node); }
std::int32_t Conv5x5Q28U8Avx2(LayerNode* node) noexcept { return Window::QuantizingWindow<Dot25>(node); }
std::int32_t ConvDepthwise5x5U8Avx2(LayerNode* node) noexcept { return Window::Depthwise5x5Bytes<Dot25>(node); }
std::int32_t ConvDepthwiseF32Avx2(LayerNode* node) noexcept { return Window::DepthwiseFloat5x5<Lanes24>(node); }

}  // namespace Kiv::Nn
