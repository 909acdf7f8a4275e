// Shared by the linear and attention kernels of every level: the node
// layouts, the row geometry of the two executed axis-order pairs, node
// creation, the attention histories and the normalisation step. The
// functions declared here are compiled for the baseline processor; those
// defined here have internal linkage, so that each level's file runs its own
// copy and lends none to another. [executes: real-time thread]
#pragma once

#include <cstdint>

#include "kiv/nn-runtime/Kernels.h"

namespace Kiv::Nn::Matrix {

struct LinearNode {
    LayerNode head;
    LinearParams params;
};

// The signed 8-bit vector variants: the bias descriptor made Fixed over the
// correction vector that follows, -128 x the sum of each weight row.
struct LinearFlipNode {
    LayerNode head;
    LinearParams params;
    TensorDesc correction;
};

namespace {
inline const std::int32_t* FlipCorrection(const LayerNode* node) {
    return static_cast<const std::int32_t*>(reinterpret_cast<const LinearFlipNode*>(node)->correction.data);
}
}  // namespace

struct AttentionNode {
    LayerNode head;
    AttentionParams params;
    void* keyHistory;
    void* valueHistory;
    std::int32_t historyIndex;
    float scoreMultiplier;
};

// Rows (a, b) of one batch item and the strides of their features under the
// input code; the output index of (a, b, l) under the output code.
struct LinearGeometry {
    std::int64_t a, b, k, l;
    std::int64_t featureStride, aStride, bStride, inItem;
    std::int64_t outA, outB, outL, outItem;
};
// False for any pair but (231, 123) and (123, 321).
bool GeometryOf(const LinearParams& p, LinearGeometry* g) noexcept;

enum class LinearWorkArea : std::uint8_t { None, Copy, CopyFlipped };
std::int32_t CreateLinearNode(LayerNode** nodeOut, const void* params, MemoryPlanner* planner, std::int32_t inType,
                              std::int32_t weightType, std::int32_t outType, ExecuteFn execute, CreateNodeFn create,
                              LinearWorkArea workArea) noexcept;

// Copies the input rows as [row][feature] (rows in (n, a, b) order) into
// destination; flipped adds 128 to every byte.
void CopyRowsFloat(const LinearParams& p, const LinearGeometry& g, float* destination) noexcept;
void CopyRowsBytes(const LinearParams& p, const LinearGeometry& g, std::uint8_t* destination, bool flipped) noexcept;

struct AttentionShapeInfo {
    std::int64_t positions, features, frames, keys;
};
AttentionShapeInfo ShapeOf(const AttentionNode* a) noexcept;

enum class HistoryLayout : std::uint8_t { Float, Int8, Int8Transposed };
std::int32_t CreateAttentionNode(LayerNode** nodeOut, const void* params, MemoryPlanner* planner,
                                 HistoryLayout layout, ExecuteFn execute, CreateNodeFn create) noexcept;

// The append step of each history layout.
void AppendHistoryFloat(AttentionNode* a, const float* x) noexcept;
void AppendHistoryInt8(AttentionNode* a, const std::int8_t* x) noexcept;
void AppendHistoryInt8Transposed(AttentionNode* a, const std::int8_t* x) noexcept;

// One execute's view of an attention node once append has taken this frame's
// keys and values: x holds [position][query | key | value].
template <typename T>
struct AttentionStep {
    AttentionShapeInfo s;
    const T* x;
    T* y;
    const T* keys;
    const T* values;
};
namespace {
template <typename T>
AttentionStep<T> BeginAttention(AttentionNode* a, void (*append)(AttentionNode*, const T*) noexcept) noexcept {
    AttentionStep<T> step{ShapeOf(a), static_cast<const T*>(TensorData(&a->params.input)),
                          static_cast<T*>(TensorData(&a->params.output)), nullptr, nullptr};
    append(a, step.x);
    step.keys = static_cast<const T*>(a->keyHistory);
    step.values = static_cast<const T*>(a->valueHistory);
    return step;
}
// cells[p keys + j] = score(query of position p, key j), for every position and key.
template <typename T, typename Cell, typename Score>
void ScoreKeys(const AttentionStep<T>& step, Cell* cells, Score score) noexcept {
    const AttentionShapeInfo& s = step.s;
    for (std::int64_t p = 0; p < s.positions; ++p) {
        const T* q = step.x + p * 3 * s.features;
        Cell* row = cells + p * s.keys;
        for (std::int64_t j = 0; j < s.keys; ++j) row[j] = score(q, step.keys + j * s.features);
    }
}
}  // namespace

// Sum of a[i] x b[i stride], i ascending, multiply then add, from 0: the
// generic order every level falls back to.
float SequentialDot(const float* a, const float* b, std::int64_t n, std::int64_t bStride) noexcept;

// The normalisation step: rows x keys float scores become probabilities in place.
void NormaliseScores(float* scores, std::int64_t rows, std::int64_t keys) noexcept;
// Int8: the 32-bit scores (cells) become probability bytes packed from the
// start of the area, row p at byte p x keys.
void ScoresToProbabilityBytes(std::int32_t* cells, std::int64_t rows, std::int64_t keys, float multiplier) noexcept;

}  // namespace Kiv::Nn::Matrix
