// AVX2 executes of the point-wise and up-sampling convolutions; the float
// ones use fused multiply-add. Built with -mavx2 -mfma; run only when the
// processor reported the features. [real-time thread]
#include <immintrin.h>

#include "ConvKernels.h"

namespace Kiv::Nn {
namespace {

constexpr std::int32_t kChannelBlock = 4096;

// Eight fused lanes (lane l takes the channels l mod 8) reduced as
// ((a0 + a1) + (a2 + a3)) + ((a4 + a5) + (a6 + a7)). n is a multiple of 8.
float FusedDot(const float* x, const float* w, std::int32_t n) {
    __m256 acc = _mm256_setzero_ps();
    for (std::int32_t i = 0; i < n; i += 8) acc = _mm256_fmadd_ps(_mm256_loadu_ps(w + i), _mm256_loadu_ps(x + i), acc);
    alignas(32) float a[8];
    _mm256_store_ps(a, acc);
    return ((a[0] + a[1]) + (a[2] + a[3])) + ((a[4] + a[5]) + (a[6] + a[7]));
}

float* PositionMajorFloats(const Conv::View& v) {
    auto* xt = reinterpret_cast<float*>(v.scratch);
    TransposeToPositionMajor32(v.x, xt, v.c, v.h, 1);
    return xt;
}

// Up-sampling from the re-laid weights [o][tap][i], one accumulator per tap.
std::int32_t UpsamplingF32(LayerNode* node) {
    const Conv::View v = Conv::ViewOf(node, true);
    const float* xt = PositionMajorFloats(v);
    auto* y = static_cast<float*>(v.y);
    const auto* w = static_cast<const float*>(v.w);
    const std::int32_t kw = v.p->kernelW;
    const std::size_t plane = static_cast<std::size_t>(v.outH) * v.outW;
    const bool fused = v.c % 8 == 0;
    for (std::size_t k = 0; k < v.o * plane; ++k) y[k] = 0.0f;
    for (std::int32_t o = 0; o < v.o; ++o) {
        float* yo = y + o * plane;
        for (std::int32_t pos = 0; pos < v.h; ++pos) {
            const float* xp = xt + static_cast<std::size_t>(pos) * v.c;
            for (std::int32_t t = 0; t < v.taps; ++t) {
                const float* wt = w + (static_cast<std::size_t>(o) * v.taps + t) * v.c;
                float& out = yo[static_cast<std::size_t>(2 * pos + t / kw) * kw + t % kw];
                if (fused) {
                    out = FusedDot(xp, wt, v.c) + out;
                } else {
                    for (std::int32_t i = 0; i < v.c; ++i) out = (xp[i] * wt[i]) + out;
                }
            }
        }
    }
    AddChannelBias(y, y, v.o, v.outH, v.outW, v.bias);
    return 0;
}

}  // namespace

std::int32_t Conv1x1F32Avx2(LayerNode* node) noexcept {
    const Conv::View v = Conv::ViewOf(node, false);
    const float* xt = PositionMajorFloats(v);
    auto* y = static_cast<float*>(v.y);
    const auto* w = static_cast<const float*>(v.w);
    for (std::size_t k = 0; k < static_cast<std::size_t>(v.o) * v.h; ++k) y[k] = 0.0f;
    for (std::int32_t o = 0; o < v.o; ++o) {
        const float* wo = w + static_cast<std::size_t>(o) * v.c;
        for (std::int32_t h = 0; h < v.h; ++h) {
            const float* xp = xt + static_cast<std::size_t>(h) * v.c;
            float& out = y[static_cast<std::size_t>(o) * v.h + h];
            if (v.c % 8 != 0) {
                out = Conv::SequentialDot(xp, wo, v.c);
                continue;
            }
            for (std::int32_t start = 0; start < v.c; start += kChannelBlock) {
                const std::int32_t n = v.c - start < kChannelBlock ? v.c - start : kChannelBlock;
                out = FusedDot(xp + start, wo + start, n) + out;
            }
        }
    }
    AddChannelBias(y, y, v.o, v.h, 1, v.bias);
    return 0;
}

std::int32_t Conv1x1U8Avx2(LayerNode* node) noexcept {
    return Conv::PointwiseToBytes<Conv::DotAvx2, RequantizeToUInt8Simd>(node);
}

std::int32_t Conv1x1U8F32Avx2(LayerNode* node) noexcept { return Conv::PointwiseToFloats<Conv::DotAvx2>(node); }

std::int32_t ConvT2x2F32Avx2(LayerNode* node) noexcept { return UpsamplingF32(node); }
std::int32_t ConvT2x1F32Avx2(LayerNode* node) noexcept { return UpsamplingF32(node); }

std::int32_t ConvT2x2U8Avx2(LayerNode* node) noexcept {
    return Conv::UpsamplingToBytes<Conv::DotAvx2, RequantizeToUInt8Simd>(node);
}
std::int32_t ConvT2x1U8Avx2(LayerNode* node) noexcept {
    return Conv::UpsamplingToBytes<Conv::DotAvx2, RequantizeToUInt8Simd>(node);
}

}  // namespace Kiv::Nn
