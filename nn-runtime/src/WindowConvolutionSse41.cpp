// SSE4.1 executes of the window and depthwise convolutions. Built with
// -msse4.1; run only when the processor reported SSE4.1. [real-time thread]
#include <smmintrin.h>

#include "WindowKernels.h"

namespace Kiv::Nn {
namespace {

float Reduce4(__m128 a) {
    alignas(16) float l[4];
    _mm_store_ps(l, a);
    return (l[0] + l[1]) + (l[2] + l[3]);
}

// Lane k takes the channels k mod 4, for each channel the five taps in order.
float Lanes(const float* w, const float* x, std::size_t row, std::int32_t n) {
    __m128 acc = _mm_setzero_ps();
    for (std::int32_t i = 0; i < n; i += 4) {
        for (std::size_t t = 0; t < 5; ++t) {
            acc = _mm_add_ps(acc, _mm_mul_ps(_mm_loadu_ps(w + t * row + i), _mm_loadu_ps(x + t * row + i)));
        }
    }
    return Reduce4(acc);
}

// The first 24 of 25 products in four lanes.
float Lanes24(const float* w, const float* x) {
    __m128 acc = _mm_setzero_ps();
    for (std::int32_t i = 0; i < 24; i += 4) acc = _mm_add_ps(acc, _mm_mul_ps(_mm_loadu_ps(w + i), _mm_loadu_ps(x + i)));
    return Reduce4(acc);
}

__m128i Madd8(const std::uint8_t* x, const std::int8_t* w) {
    const __m128i xv = _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(x)));
    const __m128i wv = _mm_cvtepi8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(w)));
    return _mm_madd_epi16(xv, wv);
}

// Three 8-byte steps, the 25th product into lane 0.
std::int32_t Dot25(const std::uint8_t* x, const std::int8_t* w) {
    __m128i acc = _mm_add_epi32(_mm_add_epi32(Madd8(x, w), Madd8(x + 8, w + 8)), Madd8(x + 16, w + 16));
    acc = _mm_add_epi32(acc, _mm_cvtsi32_si128(static_cast<std::int32_t>(x[24]) * w[24]));
    acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, _MM_SHUFFLE(1, 0, 3, 2)));
    acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(acc);
}

// The valid products of one channel (n contiguous weights and inputs) into four lanes.
__m128 AddRun(__m128 acc, const float* w, const float* x, std::int32_t n) {
    std::int32_t i = 0;
    for (; i + 4 <= n; i += 4) acc = _mm_add_ps(acc, _mm_mul_ps(_mm_loadu_ps(w + i), _mm_loadu_ps(x + i)));
    if (i < n) acc = _mm_add_ps(acc, _mm_mul_ps(_mm_setr_ps(w[i], w[i + 1], 0.0f, 0.0f), _mm_setr_ps(x[i], x[i + 1], 0.0f, 0.0f)));
    return acc;
}

}  // namespace

std::int32_t Conv5x1F32Sse41(LayerNode* node) noexcept {
    const Conv::View v = Conv::ViewOf(node, true);
    if (v.o % 8 == 0 && v.c % 4 == 0) {
        Window::FrameMajorLanes<Lanes>(v, 4);
    } else {
        Window::FrameMajorSequential(v);
    }
    return 0;
}

// Channels in pairs (a last odd one alone); each pair's valid products of a
// row in four lanes, reduced and added to the output; then the bias.
std::int32_t Conv5x2F32Sse41(LayerNode* node) noexcept {
    const Conv::View v = Conv::ViewOf(node, false);
    const auto* x = static_cast<const float*>(v.x);
    const auto* w = static_cast<const float*>(v.w);
    auto* y = static_cast<float*>(v.y);
    for (std::int32_t o = 0; o < v.o; ++o) {
        float* yo = y + static_cast<std::size_t>(o) * v.h;
        for (std::int32_t h = 0; h < v.h; ++h) yo[h] = 0.0f;
        for (std::int32_t c = 0; c < v.c; c += 2) {
            const std::int32_t last = c + 2 <= v.c ? c + 2 : c + 1;
            for (std::int32_t h = 0; h < v.h; ++h) {
                const Window::TapRange taps = Window::Taps(h, v.h, 5);
                const std::int32_t n = 2 * (taps.t1 - taps.t0);
                __m128 acc = _mm_setzero_ps();
                for (std::int32_t ch = c; ch < last; ++ch) {
                    acc = AddRun(acc, w + ((static_cast<std::size_t>(o) * v.c + ch) * 5 + taps.t0) * 2,
                                 x + (static_cast<std::size_t>(ch) * v.h + h + taps.t0 - 2) * 2, n);
                }
                acc = _mm_hadd_ps(acc, acc);
                acc = _mm_hadd_ps(acc, acc);
                yo[h] = yo[h] + _mm_cvtss_f32(acc);
            }
        }
    }
    AddChannelBias(y, y, v.o, v.h, 1, v.bias);
    return 0;
}

std::int32_t Conv5x1U8Sse41(LayerNode* node) noexcept {
    return Window::FrameMajorToBytes<Conv::DotSse41, RequantizeToUInt8Simd>(node);
}
std::int32_t Conv5x2U8Sse41(LayerNode* node) noexcept {
    return Window::FrameMajorToBytes<Conv::DotSse41, RequantizeToUInt8Simd>(node);
}

std::int32_t Conv5x5F32U8Sse41(LayerNode* node) noexcept { return Window::QuantizingWindow<Dot25>(node); }
std::int32_t Conv5x5Q28U8Sse41(LayerNode* node) noexcept { return Window::QuantizingWindow<Dot25>(node); }
std::int32_t ConvDepthwise5x5U8Sse41(LayerNode* node) noexcept { return Window::Depthwise5x5Bytes<Dot25>(node); }
std::int32_t ConvDepthwiseF32Sse41(LayerNode* node) noexcept { return Window::DepthwiseFloat5x5<Lanes24>(node); }

}  // namespace Kiv::Nn
