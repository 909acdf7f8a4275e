// The SSE4.1 and AVX2 linear and attention executes, written once over a
// level's primitives (`Level`: float lanes, their dot product and mix step,
// the exact 8-bit dot products, as ByteDots over its byte step). Included
// only by the two level files, each compiled for its instruction set;
// everything here has internal linkage.
// [real-time thread; no allocation, no lock]
#pragma once

#include "MatrixKernels.h"

namespace Kiv::Nn::Matrix {
namespace {

// A level's two 8-bit dot products over its byte step (`Bytes`: kStep bytes a
// step, Zero(), Step<UnsignedA>(acc, a, b) adding the pair sums of the widened
// products, Sum(acc)); the terms past the last whole step one by one.
template <typename Bytes>
struct ByteDots {
    template <bool UnsignedA>
    static std::int32_t DotBytes(const void* a, const std::int8_t* b, std::int64_t n);
    static std::int32_t DotU8S8(const std::uint8_t* a, const std::int8_t* b, std::int64_t n) {
        return DotBytes<true>(a, b, n);
    }
    static std::int32_t DotS8S8(const std::int8_t* a, const std::int8_t* b, std::int64_t n) {
        return DotBytes<false>(a, b, n);
    }
};

// Defined out of the class, so that it is not implicitly inline: one call per
// dot product, not a copy in every execute.
template <typename Bytes>
template <bool UnsignedA>
std::int32_t ByteDots<Bytes>::DotBytes(const void* a, const std::int8_t* b, std::int64_t n) {
    const auto* ua = static_cast<const std::uint8_t*>(a);
    const auto* sa = static_cast<const std::int8_t*>(a);
    auto acc = Bytes::Zero();
    std::int64_t i = 0;
    for (; i + Bytes::kStep <= n; i += Bytes::kStep) acc = Bytes::template Step<UnsignedA>(acc, ua + i, b + i);
    std::int32_t sum = Bytes::Sum(acc);
    for (; i < n; ++i) sum += (UnsignedA ? static_cast<std::int32_t>(ua[i]) : sa[i]) * b[i];
    return sum;
}

// Rows of a features-last input read in place (A = 1, B > 1, L a multiple of
// 8), or rows copied into the work area (B = 1, A and L multiples of 4); K a
// multiple of the lanes. Any other shape takes the generic order.
template <typename Level>
bool FloatVectorShape(const LinearParams& p, const LinearGeometry& g, bool* direct) {
    if (g.k % Level::kLanes != 0) return false;
    *direct = p.inputLayout == AxisOrder123 && g.a == 1 && g.b > 1 && g.l % 8 == 0;
    return *direct || (g.b == 1 && g.a % 4 == 0 && g.l % 4 == 0);
}

template <typename Level>
std::int32_t ExecuteLinearFloatSimd(LayerNode* node) noexcept {
    const LinearParams& p = reinterpret_cast<LinearNode*>(node)->params;
    LinearGeometry g{};
    if (!GeometryOf(p, &g)) return kStatusUnsupported;
    const auto* x = static_cast<const float*>(TensorData(&p.input));
    const auto* w = static_cast<const float*>(p.weights.data);
    const auto* bias = static_cast<const float*>(p.bias.data);
    auto* y = static_cast<float*>(TensorData(&p.output));
    bool direct = false;
    const bool vector = FloatVectorShape<Level>(p, g, &direct);
    const float* copied = nullptr;
    if (vector && !direct) {
        auto* rows = static_cast<float*>(p.scratch->data);
        CopyRowsFloat(p, g, rows);
        copied = rows;
    }
    std::int64_t r = 0;
    for (std::int64_t n = 0; n < p.input.dims[0]; ++n) {
        for (std::int64_t a = 0; a < g.a; ++a) {
            for (std::int64_t b = 0; b < g.b; ++b, ++r) {
                const float* row = x + n * g.inItem + a * g.aStride + b * g.bStride;
                const std::int64_t out = n * g.outItem + a * g.outA + b * g.outB;
                for (std::int64_t l = 0; l < g.l; ++l) {
                    const float* wl = w + l * g.k;
                    float sum = vector ? Level::Dot(wl, copied != nullptr ? copied + r * g.k : row, g.k)
                                       : SequentialDot(wl, row, g.k, g.featureStride);
                    if (bias != nullptr) sum += bias[l];
                    y[out + l * g.outL] = sum;
                }
            }
        }
    }
    return 0;
}

// Both 8-bit families: the input copied as [row][feature] bytes (signed input
// with its top bit flipped), unsigned x signed products, the flipped rows'
// correction added before requantisation.
template <typename Level, bool Flipped>
std::int32_t ExecuteLinearBytesSimd(LayerNode* node) noexcept {
    const LinearParams& p = reinterpret_cast<LinearNode*>(node)->params;
    LinearGeometry g{};
    if (!GeometryOf(p, &g)) return kStatusUnsupported;
    const auto* w = static_cast<const std::int8_t*>(p.weights.data);
    auto* y = static_cast<std::int8_t*>(TensorData(&p.output));
    auto* rows = static_cast<std::uint8_t*>(p.scratch->data);
    CopyRowsBytes(p, g, rows, Flipped);
    const std::int32_t* correction = Flipped ? FlipCorrection(node) : nullptr;
    std::int64_t r = 0;
    for (std::int64_t n = 0; n < p.input.dims[0]; ++n) {
        for (std::int64_t a = 0; a < g.a; ++a) {
            for (std::int64_t b = 0; b < g.b; ++b, ++r) {
                const std::int64_t out = n * g.outItem + a * g.outA + b * g.outB;
                for (std::int64_t l = 0; l < g.l; ++l) {
                    std::int32_t acc = Level::DotU8S8(rows + r * g.k, w + l * g.k, g.k);
                    if constexpr (Flipped) acc += correction[l];
                    y[out + l * g.outL] = QuantizeToInt8(acc, p.weights.scale[l]);
                }
            }
        }
    }
    return 0;
}

template <typename Level>
std::int32_t ExecuteAttentionFloatSimd(LayerNode* node) noexcept {
    auto* a = reinterpret_cast<AttentionNode*>(node);
    const AttentionStep<float> step = BeginAttention<float>(a, AppendHistoryFloat);
    const AttentionShapeInfo& s = step.s;
    auto* scores = static_cast<float*>(a->params.scratch->data);
    const bool vectorScores = s.keys % 4 == 0 && s.features % Level::kLanes == 0;
    ScoreKeys(step, scores, [&](const float* q, const float* k) {
        const float sum = vectorScores ? Level::Dot(q, k, s.features) : SequentialDot(q, k, s.features, 1);
        return sum * a->scoreMultiplier;
    });
    NormaliseScores(scores, s.positions, s.keys);
    const bool vectorMix = s.keys % 4 == 0 && s.positions % 4 == 0 && s.features % Level::kLanes == 0;
    for (std::int64_t p = 0; p < s.positions; ++p) {
        const float* row = scores + p * s.keys;
        float* out = step.y + p * s.features;
        if (vectorMix) {
            Level::Mix(row, step.values, s.keys, s.features, out);
            continue;
        }
        for (std::int64_t d = 0; d < s.features; ++d) out[d] = SequentialDot(row, step.values + d, s.keys, s.features);
    }
    return 0;
}

// Values feature-major: all keys of one feature lie together.
template <typename Level>
std::int32_t ExecuteAttentionInt8Simd(LayerNode* node) noexcept {
    auto* a = reinterpret_cast<AttentionNode*>(node);
    const AttentionStep<std::int8_t> step = BeginAttention<std::int8_t>(a, AppendHistoryInt8Transposed);
    const AttentionShapeInfo& s = step.s;
    auto* cells = static_cast<std::int32_t*>(a->params.scratch->data);
    ScoreKeys(step, cells, [&](const std::int8_t* q, const std::int8_t* k) { return Level::DotS8S8(q, k, s.features); });
    ScoresToProbabilityBytes(cells, s.positions, s.keys, a->scoreMultiplier * a->params.scores.multiplier);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(cells);
    for (std::int64_t p = 0; p < s.positions; ++p) {
        for (std::int64_t d = 0; d < s.features; ++d) {
            const std::int32_t acc = Level::DotU8S8(bytes + p * s.keys, step.values + d * s.keys, s.keys);
            step.y[p * s.features + d] = QuantizeToInt8(acc, a->params.mix.multiplier);
        }
    }
    return 0;
}

}  // namespace
}  // namespace Kiv::Nn::Matrix

// The level's create functions, named after the family and its suffix.
#define KIV_NN_MATRIX_LEVEL(Level, FloatSuffix, IntSuffix)                                                       \
    std::int32_t CreateLinearFloat##FloatSuffix(LayerNode** nodeOut, const void* params,                          \
                                                MemoryPlanner* planner) noexcept {                                \
        return Matrix::CreateLinearNode(nodeOut, params, planner, Float32, Float32, Float32,                      \
                                        Matrix::ExecuteLinearFloatSimd<Level>, CreateLinearFloat##FloatSuffix,    \
                                        Matrix::LinearWorkArea::Copy);                                            \
    }                                                                                                             \
    std::int32_t CreateLinearU8##IntSuffix(LayerNode** nodeOut, const void* params,                               \
                                           MemoryPlanner* planner) noexcept {                                     \
        return Matrix::CreateLinearNode(nodeOut, params, planner, UInt8, Int8, Int8,                              \
                                        Matrix::ExecuteLinearBytesSimd<Level, false>, CreateLinearU8##IntSuffix,  \
                                        Matrix::LinearWorkArea::Copy);                                            \
    }                                                                                                             \
    std::int32_t CreateLinearS8##IntSuffix(LayerNode** nodeOut, const void* params,                               \
                                           MemoryPlanner* planner) noexcept {                                     \
        return Matrix::CreateLinearNode(nodeOut, params, planner, Int8, Int8, Int8,                               \
                                        Matrix::ExecuteLinearBytesSimd<Level, true>, CreateLinearS8##IntSuffix,   \
                                        Matrix::LinearWorkArea::CopyFlipped);                                     \
    }                                                                                                             \
    std::int32_t CreateAttentionFloat##FloatSuffix(LayerNode** nodeOut, const void* params,                       \
                                                   MemoryPlanner* planner) noexcept {                             \
        return Matrix::CreateAttentionNode(nodeOut, params, planner, Matrix::HistoryLayout::Float,                \
                                           Matrix::ExecuteAttentionFloatSimd<Level>,                              \
                                           CreateAttentionFloat##FloatSuffix);                                    \
    }                                                                                                             \
    std::int32_t CreateAttentionInt8##IntSuffix(LayerNode** nodeOut, const void* params,                          \
                                                MemoryPlanner* planner) noexcept {                                \
        return Matrix::CreateAttentionNode(nodeOut, params, planner, Matrix::HistoryLayout::Int8Transposed,       \
                                           Matrix::ExecuteAttentionInt8Simd<Level>,                               \
                                           CreateAttentionInt8##IntSuffix);                                       \
    }
