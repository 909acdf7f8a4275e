// SSE4.1 executes of the point-wise and up-sampling convolutions. Built with
// -msse4.1; run only when the processor reported SSE4.1. [real-time thread]
#include <smmintrin.h>

#include "ConvKernels.h"

namespace Kiv::Nn {
namespace {

// Up-sampling: every tap of one (input, output) channel pair side by side;
// y = (x w) + y per input channel ascending, then the bias.
template <std::int32_t Taps>
std::int32_t UpsamplingF32(LayerNode* node) {
    const Conv::View v = Conv::ViewOf(node, true);
    const auto* x = static_cast<const float*>(v.x);
    auto* y = static_cast<float*>(v.y);
    const auto* w = static_cast<const float*>(v.w);  // [i][o][tap]
    const std::size_t plane = static_cast<std::size_t>(v.h) * Taps;
    for (std::int32_t o = 0; o < v.o; ++o) {
        float* yo = y + o * plane;
        for (std::size_t k = 0; k < plane; ++k) yo[k] = 0.0f;
        for (std::int32_t i = 0; i < v.c; ++i) {
            const float* taps = w + (static_cast<std::size_t>(i) * v.o + o) * Taps;
            const float* xi = x + static_cast<std::size_t>(i) * v.h;
            if constexpr (Taps == 4) {
                const __m128 wv = _mm_loadu_ps(taps);
                for (std::int32_t pos = 0; pos < v.h; ++pos) {
                    float* out = yo + 4 * pos;
                    _mm_storeu_ps(out, _mm_add_ps(_mm_mul_ps(_mm_set1_ps(xi[pos]), wv), _mm_loadu_ps(out)));
                }
            } else {
                const __m128 wv = _mm_setr_ps(taps[0], taps[1], taps[0], taps[1]);
                std::int32_t pos = 0;
                for (; pos + 2 <= v.h; pos += 2) {
                    float* out = yo + 2 * pos;
                    const __m128 xv = _mm_setr_ps(xi[pos], xi[pos], xi[pos + 1], xi[pos + 1]);
                    _mm_storeu_ps(out, _mm_add_ps(_mm_mul_ps(xv, wv), _mm_loadu_ps(out)));
                }
                for (; pos < v.h; ++pos) {
                    yo[2 * pos] = (xi[pos] * taps[0]) + yo[2 * pos];
                    yo[2 * pos + 1] = (xi[pos] * taps[1]) + yo[2 * pos + 1];
                }
            }
        }
        const __m128 b = _mm_set1_ps(v.bias[o]);
        std::size_t k = 0;
        for (; k + 4 <= plane; k += 4) _mm_storeu_ps(yo + k, _mm_add_ps(_mm_loadu_ps(yo + k), b));
        for (; k < plane; ++k) yo[k] = yo[k] + v.bias[o];
    }
    return 0;
}

}  // namespace

// Four positions side by side, each in the generic per-element order.
std::int32_t Conv1x1F32Sse41(LayerNode* node) noexcept {
    const Conv::View v = Conv::ViewOf(node, false);
    const auto* x = static_cast<const float*>(v.x);
    auto* y = static_cast<float*>(v.y);
    const auto* w = static_cast<const float*>(v.w);
    for (std::int32_t o = 0; o < v.o; ++o) {
        float* yo = y + static_cast<std::size_t>(o) * v.h;
        const float* wo = w + static_cast<std::size_t>(o) * v.c;
        std::int32_t h = 0;
        for (; h + 4 <= v.h; h += 4) {
            __m128 s = _mm_setzero_ps();
            for (std::int32_t i = 0; i < v.c; ++i) {
                s = _mm_add_ps(s,
                               _mm_mul_ps(_mm_loadu_ps(x + static_cast<std::size_t>(i) * v.h + h), _mm_set1_ps(wo[i])));
            }
            _mm_storeu_ps(yo + h, _mm_add_ps(s, _mm_set1_ps(v.bias[o])));
        }
        for (; h < v.h; ++h) {
            float s = 0.0f;
            for (std::int32_t i = 0; i < v.c; ++i) s = s + x[static_cast<std::size_t>(i) * v.h + h] * wo[i];
            yo[h] = s + v.bias[o];
        }
    }
    return 0;
}

std::int32_t Conv1x1U8Sse41(LayerNode* node) noexcept {
    return Conv::PointwiseToBytes<Conv::DotSse41, RequantizeToUInt8Simd>(node);
}

std::int32_t Conv1x1U8F32Sse41(LayerNode* node) noexcept { return Conv::PointwiseToFloats<Conv::DotSse41>(node); }

std::int32_t ConvT2x2F32Sse41(LayerNode* node) noexcept { return UpsamplingF32<4>(node); }
std::int32_t ConvT2x1F32Sse41(LayerNode* node) noexcept { return UpsamplingF32<2>(node); }

std::int32_t ConvT2x2U8Sse41(LayerNode* node) noexcept {
    return Conv::UpsamplingToBytes<Conv::DotSse41, RequantizeToUInt8Simd>(node);
}
std::int32_t ConvT2x1U8Sse41(LayerNode* node) noexcept {
    return Conv::UpsamplingToBytes<Conv::DotSse41, RequantizeToUInt8Simd>(node);
}

}  // namespace Kiv::Nn
