// Loops shared by the point-wise and up-sampling convolution variants. Each
// level's source file instantiates them with its own dot product, so the
// arithmetic of a loop is written once. Everything here has internal linkage:
// the level files are built with different instruction sets, and no copy may
// be shared between them. [real-time thread]
#pragma once

#include <cstdint>
#include <cstring>

#if defined(__SSE4_1__) || defined(__AVX2__)
#include <immintrin.h>
#endif

#include "kiv/nn-runtime/Kernels.h"

namespace Kiv::Nn::Conv {
namespace {

// What one execute reads, taken from the node.
struct View {
    const ConvParams* p;
    const void* x;   // input, channel-major [C][H][W]
    void* y;         // output, channel-major [O][H'][W']
    const void* w;   // weights: the model's, or the node's re-laid copy
    const float* bias;
    const float* scale;
    std::uint8_t* scratch;
    std::int32_t c, h, o, outH, outW, taps;
};

inline View ViewOf(LayerNode* node, bool weightCopy) {
    auto* n = reinterpret_cast<ConvNode*>(node);
    const ConvParams& p = n->params;
    View v{};
    v.p = &p;
    v.x = TensorData(&p.input);
    v.y = TensorData(&p.output);
    v.w = weightCopy ? reinterpret_cast<ConvWeightCopyNode*>(node)->weightCopy.data : TensorData(&p.weights);
    v.bias = static_cast<const float*>(TensorData(&p.bias));
    v.scale = p.weights.scale;
    v.scratch = p.scratch != nullptr ? static_cast<std::uint8_t*>(p.scratch->data) : nullptr;
    v.c = p.inChannels;
    v.h = p.input.dims[2];
    v.o = p.outChannels;
    v.outH = p.output.dims[2];
    v.outW = p.output.dims[3];
    v.taps = p.kernelH * p.kernelW;
    return v;
}

// The 8-bit work area: the position-major input, then the accumulators.
inline std::uint8_t* PositionMajorBytes(const View& v) { return v.scratch; }
inline std::int32_t* Accumulators(const View& v) {
    const std::uint64_t n = static_cast<std::uint64_t>(v.p->input.dims[0]) * v.c * v.h * v.p->input.dims[3];
    return reinterpret_cast<std::int32_t*>(v.scratch + Pad8(n));
}

using DotU8S8Fn = std::int32_t (*)(const std::uint8_t* x, const std::int8_t* w, std::int32_t n);

// Exact byte dot products, one per level; each level file sees the ones its
// instruction set allows.
// Sixteen channels per step, then single channels.
inline std::int32_t DotGeneric(const std::uint8_t* x, const std::int8_t* w, std::int32_t n) {
    std::int32_t lanes[4] = {0, 0, 0, 0};
    std::int32_t i = 0;
    for (; i + 16 <= n; i += 16) DotU8S8x16(lanes, x + i, w + i);
    std::int32_t sum = SumInt32x4(lanes);
    for (; i < n; ++i) sum += static_cast<std::int32_t>(x[i]) * w[i];
    return sum;
}

#if defined(__SSE4_1__)
// Channels i..n-1 into acc, eight per step (bytes widened to 16 bits,
// products added in pairs), then the lanes summed and single channels added.
inline std::int32_t DotFrom(const std::uint8_t* x, const std::int8_t* w, std::int32_t i, std::int32_t n,
                            __m128i acc) {
    for (; i + 8 <= n; i += 8) {
        const __m128i xv = _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(x + i)));
        const __m128i wv = _mm_cvtepi8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(w + i)));
        acc = _mm_add_epi32(acc, _mm_madd_epi16(xv, wv));
    }
    acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, _MM_SHUFFLE(1, 0, 3, 2)));
    acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, _MM_SHUFFLE(2, 3, 0, 1)));
    std::int32_t sum = _mm_cvtsi128_si32(acc);
    for (; i < n; ++i) sum += static_cast<std::int32_t>(x[i]) * w[i];
    return sum;
}

// Eight channels per step.
inline std::int32_t DotSse41(const std::uint8_t* x, const std::int8_t* w, std::int32_t n) {
    return DotFrom(x, w, 0, n, _mm_setzero_si128());
}
#endif

#if defined(__AVX2__)
// Sixteen channels per step, then eight, then single channels.
inline std::int32_t DotAvx2(const std::uint8_t* x, const std::int8_t* w, std::int32_t n) {
    __m256i acc = _mm256_setzero_si256();
    std::int32_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256i xv = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i)));
        const __m256i wv = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + i)));
        acc = _mm256_add_epi32(acc, _mm256_madd_epi16(xv, wv));
    }
    return DotFrom(x, w, i, n, _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1)));
}
#endif

// acc[o][h] = sum over i of x[i][h] w[o][i], exact.
template <DotU8S8Fn Dot>
void PointwiseAccumulate(const View& v) {
    auto* xt = PositionMajorBytes(v);
    TransposeToPositionMajor8(v.x, xt, v.c, v.h, 1);
    std::int32_t* acc = Accumulators(v);
    std::memset(acc, 0, sizeof(std::int32_t) * static_cast<std::size_t>(v.o) * v.h);
    const auto* w = static_cast<const std::int8_t*>(v.w);
    for (std::int32_t o = 0; o < v.o; ++o) {
        for (std::int32_t h = 0; h < v.h; ++h) {
            acc[static_cast<std::size_t>(o) * v.h + h] +=
                Dot(xt + static_cast<std::size_t>(h) * v.c, w + static_cast<std::size_t>(o) * v.c, v.c);
        }
    }
}

// acc[o][(2 v + kh) kW + kw] = sum over i of x[i][v] w[o][i][kh][kw], from the
// re-laid weights [o][tap][i].
template <DotU8S8Fn Dot>
void UpsamplingAccumulate(const View& v) {
    auto* xt = PositionMajorBytes(v);
    TransposeToPositionMajor8(v.x, xt, v.c, v.h, 1);
    std::int32_t* acc = Accumulators(v);
    const std::size_t plane = static_cast<std::size_t>(v.outH) * v.outW;
    std::memset(acc, 0, sizeof(std::int32_t) * v.o * plane);
    const auto* w = static_cast<const std::int8_t*>(v.w);
    const std::int32_t kw = v.p->kernelW;
    for (std::int32_t o = 0; o < v.o; ++o) {
        for (std::int32_t pos = 0; pos < v.h; ++pos) {
            for (std::int32_t t = 0; t < v.taps; ++t) {
                const std::int32_t kh = t / kw;
                const std::int32_t kx = t % kw;
                acc[o * plane + static_cast<std::size_t>(2 * pos + kh) * kw + kx] +=
                    Dot(xt + static_cast<std::size_t>(pos) * v.c,
                        w + (static_cast<std::size_t>(o) * v.taps + t) * v.c, v.c);
            }
        }
    }
}

using RequantizeFn = void (*)(const std::int32_t*, std::uint8_t*, std::int32_t, std::int32_t, std::int32_t,
                              const float*, const float*) noexcept;

inline void ToBytes(const View& v, RequantizeFn requantize) {
    requantize(Accumulators(v), static_cast<std::uint8_t*>(v.y), v.o, v.outH, v.outW, v.bias, v.scale);
}
inline void ToFloats(const View& v) {
    DequantizeAccumulators(Accumulators(v), static_cast<float*>(v.y), v.o, v.outH, v.outW, v.bias, v.scale);
}

// The 8-bit executes of one level: accumulate with its dot product, then convert.
template <DotU8S8Fn Dot, RequantizeFn Requantize>
std::int32_t PointwiseToBytes(LayerNode* node) {
    const View v = ViewOf(node, false);
    PointwiseAccumulate<Dot>(v);
    ToBytes(v, Requantize);
    return 0;
}
template <DotU8S8Fn Dot>
std::int32_t PointwiseToFloats(LayerNode* node) {
    const View v = ViewOf(node, false);
    PointwiseAccumulate<Dot>(v);
    ToFloats(v);
    return 0;
}
template <DotU8S8Fn Dot, RequantizeFn Requantize>
std::int32_t UpsamplingToBytes(LayerNode* node) {
    const View v = ViewOf(node, true);
    UpsamplingAccumulate<Dot>(v);
    ToBytes(v, Requantize);
    return 0;
}

// Generic-order float sums from position-major input: s = 0, s = s + x w for
// i ascending, each step rounded.
inline float SequentialDot(const float* x, const float* w, std::int32_t n) {
    float s = 0.0f;
    for (std::int32_t i = 0; i < n; ++i) s = s + x[i] * w[i];
    return s;
}

// Dense window sum over x [C][H][W] with an odd kernel of K rows centred by
// its padding: y[o][h] = (sum over c, t in the tap range, f ascending of
// w x, each step rounded) + b[o].
inline void DenseWindow(const View& v, const float* x) {
    auto* y = static_cast<float*>(v.y);
    const auto* w = static_cast<const float*>(v.w);
    const std::int32_t k = v.p->kernelH;
    const std::int32_t pad = k / 2;
    const std::int32_t width = v.p->input.dims[3];
    for (std::int32_t o = 0; o < v.o; ++o) {
        for (std::int32_t h = 0; h < v.h; ++h) {
            const std::int32_t t0 = h - pad < 0 ? pad - h : 0;
            const std::int32_t t1 = h - pad + k > v.h ? v.h - h + pad : k;
            float s = 0.0f;
            for (std::int32_t c = 0; c < v.c; ++c) {
                for (std::int32_t t = t0; t < t1; ++t) {
                    const float* xr = x + (static_cast<std::size_t>(c) * v.h + (h + t - pad)) * width;
                    const float* wr = w + ((static_cast<std::size_t>(o) * v.c + c) * k + t) * width;
                    for (std::int32_t f = 0; f < width; ++f) s = s + wr[f] * xr[f];
                }
            }
            y[static_cast<std::size_t>(o) * v.h + h] = s + v.bias[o];
        }
    }
}

}  // namespace
}  // namespace Kiv::Nn::Conv
