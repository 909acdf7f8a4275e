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

// Register blocks of the point-wise layers: kBlockRows output channels by
// kBlockColumns positions share every loaded input and weight vector.
constexpr std::int32_t kBlockRows = 4;
constexpr std::int32_t kBlockColumns = 2;

inline float Reduce8(__m256 acc) {
    alignas(32) float a[8];
    _mm256_store_ps(a, acc);
    return ((a[0] + a[1]) + (a[2] + a[3])) + ((a[4] + a[5]) + (a[6] + a[7]));
}

// Four lane reductions at once, each ((a0 + a1) + (a2 + a3)) + ((a4 + a5) + (a6 + a7)).
inline __m128 Reduce8x4(__m256 a, __m256 b, __m256 c, __m256 d) {
    const __m256 pairs = _mm256_hadd_ps(_mm256_hadd_ps(a, b), _mm256_hadd_ps(c, d));
    return _mm_add_ps(_mm256_castps256_ps128(pairs), _mm256_extractf128_ps(pairs, 1));
}

// R x P elements, each the FusedDot of its n channels, added to y.
template <int R, int P>
void FusedBlock(const float* x, const float* w, std::size_t stride, std::int32_t n, float* y, std::size_t yRow) {
    __m256 acc[R * P];
#pragma GCC unroll 8
    for (int k = 0; k < R * P; ++k) acc[k] = _mm256_setzero_ps();
    for (std::int32_t i = 0; i < n; i += 8) {
        __m256 xv[P];
#pragma GCC unroll 8
        for (int p = 0; p < P; ++p) xv[p] = _mm256_loadu_ps(x + p * stride + i);
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            const __m256 wv = _mm256_loadu_ps(w + r * stride + i);
#pragma GCC unroll 8
            for (int p = 0; p < P; ++p) acc[r * P + p] = _mm256_fmadd_ps(wv, xv[p], acc[r * P + p]);
        }
    }
    alignas(16) float sums[R * P];
    if constexpr (R * P % 4 == 0) {
        for (int k = 0; k < R * P; k += 4) _mm_store_ps(sums + k, Reduce8x4(acc[k], acc[k + 1], acc[k + 2], acc[k + 3]));
    } else {
        for (int k = 0; k < R * P; ++k) sums[k] = Reduce8(acc[k]);
    }
    for (int r = 0; r < R; ++r) {
        for (int p = 0; p < P; ++p) y[r * yRow + p] = sums[r * P + p] + y[r * yRow + p];
    }
}

template <int R>
void FusedRows(const Conv::View& v, const float* xt, const float* w, std::int32_t start, std::int32_t n,
               std::int32_t o, float* y) {
    const std::size_t c = static_cast<std::size_t>(v.c);
    const float* wo = w + o * c + start;
    float* yo = y + static_cast<std::size_t>(o) * v.h;
    std::int32_t h = 0;
    for (; h + kBlockColumns <= v.h; h += kBlockColumns) {
        FusedBlock<R, kBlockColumns>(xt + h * c + start, wo, c, n, yo + h, static_cast<std::size_t>(v.h));
    }
    for (; h < v.h; ++h) FusedBlock<R, 1>(xt + h * c + start, wo, c, n, yo + h, static_cast<std::size_t>(v.h));
}

// Exact sums of R x P accumulators over n channels: 16 per step in 16-bit
// pair products, the rest one at a time.
template <int R, int P>
void MaddBlock(const std::uint8_t* x, const std::int8_t* w, std::size_t stride, std::int32_t n, std::int32_t* acc,
               std::size_t accRow) {
    __m256i a[R][P];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
#pragma GCC unroll 8
        for (int p = 0; p < P; ++p) a[r][p] = _mm256_setzero_si256();
    }
    std::int32_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m256i xv[P];
#pragma GCC unroll 8
        for (int p = 0; p < P; ++p) {
            xv[p] = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + p * stride + i)));
        }
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            const __m256i wv =
                _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + r * stride + i)));
#pragma GCC unroll 8
            for (int p = 0; p < P; ++p) a[r][p] = _mm256_add_epi32(a[r][p], _mm256_madd_epi16(xv[p], wv));
        }
    }
    for (int r = 0; r < R; ++r) {
        for (int p = 0; p < P; ++p) {
            __m128i s = _mm_add_epi32(_mm256_castsi256_si128(a[r][p]), _mm256_extracti128_si256(a[r][p], 1));
            s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
            s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
            std::int32_t sum = _mm_cvtsi128_si32(s);
            for (std::int32_t j = i; j < n; ++j) sum += static_cast<std::int32_t>(x[p * stride + j]) * w[r * stride + j];
            acc[r * accRow + p] = sum;
        }
    }
}

template <int R>
void MaddRows(const Conv::View& v, const std::uint8_t* xt, const std::int8_t* w, std::int32_t o, std::int32_t* acc) {
    const std::size_t c = static_cast<std::size_t>(v.c);
    const std::int8_t* wo = w + o * c;
    std::int32_t* ao = acc + static_cast<std::size_t>(o) * v.h;
    std::int32_t h = 0;
    for (; h + kBlockColumns <= v.h; h += kBlockColumns) {
        MaddBlock<R, kBlockColumns>(xt + h * c, wo, c, v.c, ao + h, static_cast<std::size_t>(v.h));
    }
    for (; h < v.h; ++h) MaddBlock<R, 1>(xt + h * c, wo, c, v.c, ao + h, static_cast<std::size_t>(v.h));
}

// acc[o][h] = sum over i of x[i][h] w[o][i], in register blocks.
void PointwiseAccumulateBlocked(const Conv::View& v) {
    auto* xt = Conv::PositionMajorBytes(v);
    TransposeToPositionMajor8(v.x, xt, v.c, v.h, 1);
    std::int32_t* acc = Conv::Accumulators(v);
    const auto* w = static_cast<const std::int8_t*>(v.w);
    std::int32_t o = 0;
    for (; o + kBlockRows <= v.o; o += kBlockRows) MaddRows<kBlockRows>(v, xt, w, o, acc);
    for (; o < v.o; ++o) MaddRows<1>(v, xt, w, o, acc);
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
    if (v.c % 8 != 0) {
        for (std::int32_t o = 0; o < v.o; ++o) {
            for (std::int32_t h = 0; h < v.h; ++h) {
                y[static_cast<std::size_t>(o) * v.h + h] = Conv::SequentialDot(
                    xt + static_cast<std::size_t>(h) * v.c, w + static_cast<std::size_t>(o) * v.c, v.c);
            }
        }
    } else {
        // Blocks in ascending order, each block's sum added to every element.
        for (std::int32_t start = 0; start < v.c; start += kChannelBlock) {
            const std::int32_t n = v.c - start < kChannelBlock ? v.c - start : kChannelBlock;
            std::int32_t o = 0;
            for (; o + kBlockRows <= v.o; o += kBlockRows) FusedRows<kBlockRows>(v, xt, w, start, n, o, y);
            for (; o < v.o; ++o) FusedRows<1>(v, xt, w, start, n, o, y);
        }
    }
    AddChannelBias(y, y, v.o, v.h, 1, v.bias);
    return 0;
}

std::int32_t Conv1x1U8Avx2(LayerNode* node) noexcept {
    const Conv::View v = Conv::ViewOf(node, false);
    PointwiseAccumulateBlocked(v);
    Conv::ToBytes(v, RequantizeToUInt8Simd);
    return 0;
}

std::int32_t Conv1x1U8F32Avx2(LayerNode* node) noexcept {
    const Conv::View v = Conv::ViewOf(node, false);
    PointwiseAccumulateBlocked(v);
    Conv::ToFloats(v);
    return 0;
}

std::int32_t ConvT2x2F32Avx2(LayerNode* node) noexcept { return UpsamplingF32(node); }
std::int32_t ConvT2x1F32Avx2(LayerNode* node) noexcept { return UpsamplingF32(node); }

std::int32_t ConvT2x2U8Avx2(LayerNode* node) noexcept {
    return Conv::UpsamplingToBytes<Conv::DotAvx2, RequantizeToUInt8Simd>(node);
}
std::int32_t ConvT2x1U8Avx2(LayerNode* node) noexcept {
    return Conv::UpsamplingToBytes<Conv::DotAvx2, RequantizeToUInt8Simd>(node);
}

}  // namespace Kiv::Nn
