// Linear and attention kernels: the generic variants and what every level
// shares. Executes run on the real-time thread: no allocation, no lock.
#include "MatrixKernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Kiv::Nn {
namespace Matrix {
namespace {

std::uint64_t AlignedNodeBytes(std::uint64_t bytes) { return Pad8(bytes) + 8; }

// Size of one history, keys or values. The input's last axis holds query, key and value side by
// side, so a third of its elements is stored per frame. Input dims {1, 4, 1, 24} with 10 frames
// give 96 / 3 * 10 = 320 elements.
std::uint64_t HistoryBytes(const AttentionParams& p, std::uint32_t e) {
    const TensorDesc& in = p.input;
    const std::uint64_t elements =
        static_cast<std::uint64_t>(in.dims[0]) * in.dims[1] * in.dims[2] * static_cast<std::uint64_t>(in.dims[3]) / 3;
    return static_cast<std::uint64_t>(p.windowFrames) * elements * e;
}

// Position-major [p][slot][d] block -> the feature-major value layout (d P + p) e + slot.
void ToFeatureMajor(const std::int8_t* source, std::int8_t* destination, const AttentionShapeInfo& s) {
    for (std::int64_t p = 0; p < s.positions; ++p) {
        for (std::int64_t slot = 0; slot < s.frames; ++slot) {
            for (std::int64_t d = 0; d < s.features; ++d) {
                // With 2 positions, 3 frames and 4 features, the element at position 0, slot 1,
                // feature 2 moves from index (0 * 3 + 1) * 4 + 2 = 6 to (2 * 2 + 0) * 3 + 1 = 13.
                destination[(d * s.positions + p) * s.frames + slot] = source[(p * s.frames + slot) * s.features + d];
            }
        }
    }
}

// Loads both histories with their initial contents, or with a value that stands for zero.
// Transposed concerns only the value history; keys are position-major in either case.
template <typename T, bool Transposed>
std::int32_t ResetHistory(LayerNode* node) noexcept {
    auto* a = reinterpret_cast<AttentionNode*>(node);
    if (a == nullptr || a->keyHistory == nullptr) return kStatusMissing;
    const std::uint64_t h = HistoryBytes(a->params, sizeof(T));
    // A quantised zero is the input's zero point, not byte 0. memset works bytewise, which is
    // enough for one-byte elements and for a float zero.
    const int fill = sizeof(T) == 1 ? static_cast<std::uint8_t>(a->params.input.zeroPoint) : 0;
    if (a->params.initialKeys != nullptr) {
        std::memcpy(a->keyHistory, a->params.initialKeys, h);
    } else {
        std::memset(a->keyHistory, fill, h);
    }
    if (a->valueHistory == nullptr) return kStatusMissing;
    if (a->params.initialValues == nullptr) {
        std::memset(a->valueHistory, fill, h);
    } else if constexpr (Transposed) {
        // Initial values arrive position-major whatever the kernel, and are rearranged here. A
        // caller therefore needs no knowledge of the layout used inside the node.
        ToFeatureMajor(static_cast<const std::int8_t*>(a->params.initialValues),
                       static_cast<std::int8_t*>(a->valueHistory), ShapeOf(a));
    } else {
        std::memcpy(a->valueHistory, a->params.initialValues, h);
    }
    // Slot 0 becomes the next one to be overwritten, so initial data must be ordered with the
    // oldest frame first.
    a->historyIndex = 0;
    return 0;
}

// Counts both histories, as ReadHistory writes keys and values into one block.
template <typename T>
std::int32_t HistoryStateSize(LayerNode* node, std::uint32_t* bytes) noexcept {
    auto* a = reinterpret_cast<AttentionNode*>(node);
    if (a == nullptr || bytes == nullptr) return kStatusMissing;
    *bytes = static_cast<std::uint32_t>(2 * HistoryBytes(a->params, sizeof(T)));
    return 0;
}

// Writes all keys, then all values, each by position and with the oldest frame first. The two
// halves have the order that ResetHistory expects from initialKeys and initialValues, so a state
// can be saved and restored.
template <typename T, bool Transposed>
std::int32_t ReadHistory(LayerNode* node, void* destination) noexcept {
    auto* a = reinterpret_cast<AttentionNode*>(node);
    if (a == nullptr || destination == nullptr || a->keyHistory == nullptr || a->valueHistory == nullptr) {
        return kStatusMissing;
    }
    const AttentionShapeInfo s = ShapeOf(a);
    auto* out = static_cast<T*>(destination);
    const T* halves[2] = {static_cast<const T*>(a->keyHistory), static_cast<const T*>(a->valueHistory)};
    for (int half = 0; half < 2; ++half) {
        const T* history = halves[half];
        for (std::int64_t p = 0; p < s.positions; ++p) {
            for (std::int64_t k = 0; k < s.frames; ++k) {
                // The history index marks the oldest frame. With 4 frames and index 1 the slots
                // are read as 1, 2, 3, 0.
                const std::int64_t slot = (a->historyIndex + k) % s.frames;
                // Feature-major values have to be gathered one by one, since the features of one
                // frame lie positions * frames elements apart.
                if (Transposed && half == 1) {
                    for (std::int64_t d = 0; d < s.features; ++d) {
                        out[d] = history[(d * s.positions + p) * s.frames + slot];
                    }
                } else {
                    std::memcpy(out, history + (p * s.frames + slot) * s.features, s.features * sizeof(T));
                }
                out += s.features;
            }
        }
    }
    return 0;
}

// Stores the newest key and value of every position over the oldest frame. The query part is not
// kept, since it serves the current step only.
template <typename T>
void AppendPositionMajor(AttentionNode* a, const T* x) {
    const AttentionShapeInfo s = ShapeOf(a);
    auto* keys = static_cast<T*>(a->keyHistory);
    auto* values = static_cast<T*>(a->valueHistory);
    for (std::int64_t p = 0; p < s.positions; ++p) {
        // Each input row is query, key, value. With 8 features the row has 24 elements, the key
        // starts at element 8 and the value at 16.
        const T* row = x + p * 3 * s.features;
        const std::int64_t at = (p * s.frames + a->historyIndex) * s.features;
        std::memcpy(keys + at, row + s.features, s.features * sizeof(T));
        std::memcpy(values + at, row + 2 * s.features, s.features * sizeof(T));
    }
    // Advanced after the loop because all positions share the index: moving it earlier would
    // scatter one frame over several slots.
    a->historyIndex = static_cast<std::int32_t>((a->historyIndex + 1) % s.frames);
}

// Exponentials of one row of scaled scores, divided by their sum. The row's
// largest score is taken off first, so that no exponential overflows.
void NormaliseRow(float* row, std::int64_t keys) {
    // An empty row gets 0 here and passes through the loops untouched, without row[0] being read.
    float top = keys > 0 ? row[0] : 0.0f;
    for (std::int64_t j = 1; j < keys; ++j) top = std::fmax(top, row[j]);
    float sum = 1e-30f;
    // After the subtraction the largest score adds exp(0) = 1, so the sum cannot vanish for
    // ordinary scores. A row {2, 0} gives 1 and about 0.135, which become about 0.881 and 0.119.
    for (std::int64_t j = 0; j < keys; ++j) sum += std::exp(row[j] - top);
    for (std::int64_t j = 0; j < keys; ++j) row[j] = std::exp(row[j] - top) / sum;
}

}  // namespace

// Turns the two supported axis orders into strides, so that one set of loops can serve both. Any
// other pairing returns false. The item sizes use inFeatures while the strides use the
// descriptor's dimensions, so the two must agree for batches after the first to be found.
bool GeometryOf(const LinearParams& p, LinearGeometry* g) noexcept {
    const std::int32_t* in = p.input.dims;
    g->k = p.inFeatures;
    g->l = p.outFeatures;
    if (p.inputLayout == AxisOrder231 && p.outputLayout == AxisOrder123) {
        g->a = in[2];
        g->b = in[3];
        // Here the features form the outer axis of the input, so one row is spread out. Input dims
        // {1, 8, 2, 5} give a feature stride of 10, an a stride of 5 and a b stride of 1. With 4
        // output features the output steps are 20, 4 and 1.
        g->featureStride = static_cast<std::int64_t>(in[2]) * in[3];
        g->aStride = in[3];
        g->bStride = 1;
        g->outA = g->b * g->l;
        g->outB = g->l;
        g->outL = 1;
    } else if (p.inputLayout == AxisOrder123 && p.outputLayout == AxisOrder321) {
        g->a = in[1];
        g->b = in[2];
        // Here the features of a row are adjacent on input, while the output has its features
        // outermost. Input dims {1, 2, 5, 8} give strides of 40 for a and 8 for b; on output a
        // steps by 1, b by 2 and the feature by 10.
        g->featureStride = 1;
        g->aStride = static_cast<std::int64_t>(in[2]) * in[3];
        g->bStride = in[3];
        g->outA = 1;
        g->outB = g->a;
        g->outL = g->b * g->a;
    } else {
        return false;
    }
    g->inItem = g->a * g->b * g->k;
    g->outItem = g->a * g->b * g->l;
    return true;
}

// Packs scattered rows into one dense block, in the order batch, a, b, feature. The destination
// must hold dims[0] * a * b * k elements of type T.
template <typename T>
void CopyRows(const LinearParams& p, const LinearGeometry& g, T* destination, T add) {
    const auto* x = static_cast<const T*>(TensorData(&p.input));
    for (std::int64_t n = 0; n < p.input.dims[0]; ++n) {
        for (std::int64_t a = 0; a < g.a; ++a) {
            for (std::int64_t b = 0; b < g.b; ++b) {
                const T* row = x + n * g.inItem + a * g.aStride + b * g.bStride;
                for (std::int64_t k = 0; k < g.k; ++k) *destination++ = static_cast<T>(row[k * g.featureStride] + add);
            }
        }
    }
}

void CopyRowsFloat(const LinearParams& p, const LinearGeometry& g, float* destination) noexcept {
    CopyRows<float>(p, g, destination, 0.0f);
}

// Adding 128 modulo 256 maps signed bytes to unsigned ones: -128 becomes 0, 0 becomes 128 and 127
// becomes 255. A kernel that uses this must add the corrections CreateLinearNode prepares, or its
// sums are shifted.
void CopyRowsBytes(const LinearParams& p, const LinearGeometry& g, std::uint8_t* destination, bool flipped) noexcept {
    CopyRows<std::uint8_t>(p, g, destination, static_cast<std::uint8_t>(flipped ? 128 : 0));
}

// Common creation for the linear kernels. It checks the types, plans the node with its optional
// work area and, for CopyFlipped, computes a correction table that lies in the node's own block.
std::int32_t CreateLinearNode(LayerNode** nodeOut, const void* params, MemoryPlanner* planner, std::int32_t inType,
                              std::int32_t weightType, std::int32_t outType, ExecuteFn execute, CreateNodeFn create,
                              LinearWorkArea workArea) noexcept {
    if (params == nullptr || planner == nullptr) return kStatusMissing;
    const auto* p = static_cast<const LinearParams*>(params);
    if (p->input.dataType != inType || p->weights.dataType != weightType || p->output.dataType != outType) {
        return kStatusBadArgument;
    }
    const bool flip = workArea == LinearWorkArea::CopyFlipped;
    std::uint64_t bytes = AlignedNodeBytes(flip ? sizeof(LinearFlipNode) : sizeof(LinearNode));
    // One correction per element of the bias descriptor, and never fewer than the output features read.
    const std::uint64_t biasCount = TensorBytes({{p->bias.dims[0], p->bias.dims[1], p->bias.dims[2], p->bias.dims[3]},
                                                 Int8, 0, nullptr, Fixed, nullptr});
    const std::uint64_t corrections =
        std::max<std::uint64_t>(biasCount, p->outFeatures > 0 ? static_cast<std::uint64_t>(p->outFeatures) : 0);
    // One 32-bit integer per correction, placed directly behind the padded node.
    if (flip) bytes += Pad8(4 * corrections);
    std::uint64_t scratch = 0;
    if (workArea != LinearWorkArea::None) scratch = Pad8(TensorBytes(p->input)) + 8;
    LinearNode* node = nullptr;
    if (const std::int32_t s =
            PlanLayerNode(planner, nodeOut, bytes, scratch, create, execute, ReleaseLinearNode, &node);
        s != 0 || node == nullptr) {
        return s;
    }
    auto* place = reinterpret_cast<std::uint8_t*>(node);
    node->params = *p;
    if (flip) {
        auto* f = reinterpret_cast<LinearFlipNode*>(place);
        // The descriptor borrows the bias shape and gets its own type and address. The table holds
        // plain 32-bit sums, whatever the fixed-point type tag suggests.
        f->correction = p->bias;
        f->correction.storage = Fixed;
        f->correction.dataType = FixedQ28;
        auto* correction = reinterpret_cast<std::int32_t*>(place + Pad8(sizeof(LinearFlipNode)));
        f->correction.data = correction;
        // The weights are read at creation, so they must be in memory by then. Changing them later
        // would leave the corrections out of date.
        const auto* w = static_cast<const std::int8_t*>(p->weights.data);
        for (std::int64_t l = 0; l < p->outFeatures; ++l) {
            std::int32_t sum = 0;
            for (std::int64_t k = 0; k < p->inFeatures; ++k) sum += w[l * p->inFeatures + k];
            // Cancels the +128 on the inputs, since the sum of w * (x + 128) exceeds the sum of w
            // * x by 128 times the weight sum. For weights {1, 2} and inputs {3, -4} the flipped
            // sum is 131 + 2 * 124 = 379; the correction is -384, leaving the true -5.
            correction[l] = -128 * sum;
        }
    }
    return 0;
}

// Derives the loop bounds from the descriptors. Each position attends to the stored frames of all
// positions, so keys is their product. Input dims {1, 4, 1, 24} with 10 frames give 4 positions, 8
// features and 40 keys.
AttentionShapeInfo ShapeOf(const AttentionNode* a) noexcept {
    const TensorDesc& in = a->params.input;
    AttentionShapeInfo s{};
    s.positions = static_cast<std::int64_t>(in.dims[0]) * in.dims[1] * in.dims[2];
    s.features = in.dims[3] / 3;
    s.frames = a->params.windowFrames;
    s.keys = s.positions * s.frames;
    return s;
}

// Builds an attention node with both histories in its own block. The layout decides the element
// type and the state functions, so it must match the append function used by the execute function
// that is passed along.
std::int32_t CreateAttentionNode(LayerNode** nodeOut, const void* params, MemoryPlanner* planner,
                                 HistoryLayout layout, ExecuteFn execute, CreateNodeFn create) noexcept {
    if (params == nullptr || planner == nullptr) return kStatusMissing;
    const auto* p = static_cast<const AttentionParams*>(params);
    const std::int32_t type = layout == HistoryLayout::Float ? Float32 : Int8;
    if (p->input.dataType != type || p->output.dataType != type) return kStatusBadArgument;
    // The input carries query, key and value, each as wide as the output. At least one frame is
    // needed, because the history index is taken modulo the frame count.
    if (p->input.dims[3] != 3 * p->output.dims[3] || p->windowFrames < 1) return kStatusBadArgument;
    const std::uint64_t h = HistoryBytes(*p, ElementBytes(type));
    const std::uint64_t head = AlignedNodeBytes(sizeof(AttentionNode));
    const std::uint64_t total = head + 2 * Pad8(h);
    const std::uint64_t positions = static_cast<std::uint64_t>(p->input.dims[1]);
    // One four-byte cell per score, for float and 32-bit integer scores alike. With 4 positions
    // and 10 frames this is 4 * 10 * 4 * 4 = 640 bytes.
    const std::uint64_t scratch = positions * static_cast<std::uint64_t>(p->windowFrames) * positions * 4;
    AttentionNode* node = nullptr;
    if (const std::int32_t s =
            PlanLayerNode(planner, nodeOut, total, scratch, create, execute, ReleaseAttentionNode, &node);
        s != 0 || node == nullptr) {
        return s;
    }
    switch (layout) {
        case HistoryLayout::Float:
            node->head.resetState = ResetHistory<float, false>;
            node->head.getStateSize = HistoryStateSize<float>;
            node->head.readState = ReadHistory<float, false>;
            break;
        case HistoryLayout::Int8:
            node->head.resetState = ResetHistory<std::int8_t, false>;
            node->head.getStateSize = HistoryStateSize<std::int8_t>;
            node->head.readState = ReadHistory<std::int8_t, false>;
            break;
        // Only the value history differs from the plain Int8 case, and the byte count is the same,
        // so the size function is shared.
        case HistoryLayout::Int8Transposed:
            node->head.resetState = ResetHistory<std::int8_t, true>;
            node->head.getStateSize = HistoryStateSize<std::int8_t>;
            node->head.readState = ReadHistory<std::int8_t, true>;
            break;
    }
    node->params = *p;
    // The histories start right behind the padded node and not at head, which includes eight bytes
    // more. Those eight bytes end up behind the value history.
    node->keyHistory = reinterpret_cast<std::uint8_t*>(node) + Pad8(sizeof(AttentionNode));
    node->valueHistory = static_cast<std::uint8_t*>(node->keyHistory) + Pad8(h);
    // One over the square root of the feature count: a last dimension of 24 means 8 features and a
    // factor of about 0.354.
    node->scoreMultiplier = 1.0f / std::sqrt(static_cast<float>(p->input.dims[3]) / 3.0f);
    // The reset reads the parameters and both history addresses, so it must be the last step.
    return node->head.resetState(&node->head);
}

void AppendHistoryFloat(AttentionNode* a, const float* x) noexcept { AppendPositionMajor(a, x); }
void AppendHistoryInt8(AttentionNode* a, const std::int8_t* x) noexcept { AppendPositionMajor(a, x); }

// Keys are stored as in the position-major variant, but values are spread so that each feature has
// one contiguous run over all keys. The run is ordered by position and slot, just as the keys are,
// so a mixing loop can read weights and values in step.
void AppendHistoryInt8Transposed(AttentionNode* a, const std::int8_t* x) noexcept {
    const AttentionShapeInfo s = ShapeOf(a);
    auto* keys = static_cast<std::int8_t*>(a->keyHistory);
    auto* values = static_cast<std::int8_t*>(a->valueHistory);
    for (std::int64_t p = 0; p < s.positions; ++p) {
        const std::int8_t* row = x + p * 3 * s.features;
        std::memcpy(keys + (p * s.frames + a->historyIndex) * s.features, row + s.features, s.features);
        for (std::int64_t d = 0; d < s.features; ++d) {
            values[(d * s.positions + p) * s.frames + a->historyIndex] = row[2 * s.features + d];
        }
    }
    a->historyIndex = static_cast<std::int32_t>((a->historyIndex + 1) % s.frames);
}

// Adds strictly in index order. Float addition depends on order, so regrouping the terms could
// change the last bits of the result. Only b is strided, so the dense operand must be passed as a.
float SequentialDot(const float* a, const float* b, std::int64_t n, std::int64_t bStride) noexcept {
    float sum = 0.0f;
    for (std::int64_t i = 0; i < n; ++i) {
        const float product = a[i] * b[i * bStride];
        sum += product;
    }
    return sum;
}

void NormaliseScores(float* scores, std::int64_t rows, std::int64_t keys) noexcept {
    for (std::int64_t p = 0; p < rows; ++p) NormaliseRow(scores + p * keys, keys);
}

// Turns integer scores into probability bytes within the same memory. On return each row takes
// keys bytes instead of keys four-byte cells, and readers must step accordingly.
void ScoresToProbabilityBytes(std::int32_t* cells, std::int64_t rows, std::int64_t keys, float multiplier) noexcept {
    // Probability bytes of row p are packed at byte p * keys; row p's scores
    // lie at or after that byte, so each row is read before it is overwritten.
    auto* weights = reinterpret_cast<float*>(cells);
    auto* bytes = reinterpret_cast<std::uint8_t*>(cells);
    for (std::int64_t p = 0; p < rows; ++p) {
        float* row = weights + p * keys;
        const std::int32_t* scoreRow = cells + p * keys;
        // Score and float share the same four-byte cell, so each score is read before its own cell
        // is overwritten.
        for (std::int64_t j = 0; j < keys; ++j) row[j] = multiplier * static_cast<float>(scoreRow[j]);
        NormaliseRow(row, keys);
        std::uint8_t* packed = bytes + p * keys;
        // Must run upwards: byte j is written after the float at bytes 4j to 4j + 3 has been read.
        // With 40 keys, row 1 is packed into bytes 40 to 79 while its floats start at byte 160.
        for (std::int64_t j = 0; j < keys; ++j) packed[j] = QuantizeUnitToUInt8(row[j], 255.0f);
    }
}

}  // namespace Matrix

namespace {

using namespace Matrix;

// Calls body once for each input row and output feature, passing the row start, the stride between
// its features, the feature number and the output index. The kernels thus need to know nothing
// about axis order.
template <typename In, typename Body>
std::int32_t ForEachRow(const LinearParams& p, Body body) {
    LinearGeometry g{};
    // An unsupported axis order is reported here, at run time, before any output is written.
    if (!GeometryOf(p, &g)) return kStatusUnsupported;
    const auto* x = static_cast<const In*>(TensorData(&p.input));
    for (std::int64_t n = 0; n < p.input.dims[0]; ++n) {
        for (std::int64_t a = 0; a < g.a; ++a) {
            for (std::int64_t b = 0; b < g.b; ++b) {
                const In* row = x + n * g.inItem + a * g.aStride + b * g.bStride;
                const std::int64_t out = n * g.outItem + a * g.outA + b * g.outB;
                for (std::int64_t l = 0; l < g.l; ++l) body(row, g.featureStride, l, out + l * g.outL);
            }
        }
    }
    return 0;
}

std::int32_t ExecuteLinearFloatGeneric(LayerNode* node) noexcept {
    const LinearParams& p = reinterpret_cast<LinearNode*>(node)->params;
    const auto* w = static_cast<const float*>(p.weights.data);
    const auto* bias = static_cast<const float*>(p.bias.data);
    auto* y = static_cast<float*>(TensorData(&p.output));
    const std::int64_t k = p.inFeatures;
    return ForEachRow<float>(p, [&](const float* row, std::int64_t stride, std::int64_t l, std::int64_t at) {
        // The weights are stored as one dense row of k per output feature; the input row is the
        // strided operand. The bias is optional and is added after the sum.
        float sum = SequentialDot(w + l * k, row, k, stride);
        if (bias != nullptr) sum += bias[l];
        y[at] = sum;
    });
}

// Serves unsigned and signed input bytes with the same loop, as both are widened to 32 bits before
// the multiplication.
template <typename In>
std::int32_t ExecuteLinearInt8(LayerNode* node) noexcept {
    const LinearParams& p = reinterpret_cast<LinearNode*>(node)->params;
    const auto* w = static_cast<const std::int8_t*>(p.weights.data);
    const float* scale = p.weights.scale;
    auto* y = static_cast<std::int8_t*>(TensorData(&p.output));
    const std::int64_t k = p.inFeatures;
    return ForEachRow<In>(p, [&](const In* row, std::int64_t stride, std::int64_t l, std::int64_t at) {
        std::int32_t acc = 0;
        // A product is at most 255 * 128 = 32640 in size, so the 32-bit sum cannot overflow with
        // up to 65793 input features.
        for (std::int64_t i = 0; i < k; ++i) acc += static_cast<std::int32_t>(w[l * k + i]) * row[i * stride];
        // The scale is looked up per output feature, so the scale array needs outFeatures entries.
        y[at] = QuantizeToInt8(acc, scale[l]);
    });
}

// Scores every query against the key history, turns each row of scores into weights that sum to
// about 1, and mixes the values with them. The scratch memory must be in place before the run.
std::int32_t ExecuteAttentionFloatGeneric(LayerNode* node) noexcept {
    auto* a = reinterpret_cast<AttentionNode*>(node);
    const AttentionStep<float> step = BeginAttention<float>(a, AppendHistoryFloat);
    const AttentionShapeInfo& s = step.s;
    auto* scores = static_cast<float*>(a->params.scratch->data);
    ScoreKeys(step, scores, [&](const float* q, const float* k) {
        return SequentialDot(q, k, s.features, 1) * a->scoreMultiplier;
    });
    NormaliseScores(scores, s.positions, s.keys);
    for (std::int64_t p = 0; p < s.positions; ++p) {
        const float* row = scores + p * s.keys;
        for (std::int64_t d = 0; d < s.features; ++d) {
            // Value d of successive keys lies s.features apart in the position-major history,
            // hence the stride. AppendHistoryFloat writes that layout, so the two must change
            // together.
            step.y[p * s.features + d] = SequentialDot(row, step.values + d, s.keys, s.features);
        }
    }
    return 0;
}

// Integer form of the same path: 32-bit dot products, probabilities as bytes, then a 32-bit
// weighted sum that is scaled back to Int8.
std::int32_t ExecuteAttentionInt8Generic(LayerNode* node) noexcept {
    auto* a = reinterpret_cast<AttentionNode*>(node);
    const AttentionStep<std::int8_t> step = BeginAttention<std::int8_t>(a, AppendHistoryInt8);
    const AttentionShapeInfo& s = step.s;
    auto* cells = static_cast<std::int32_t*>(a->params.scratch->data);
    ScoreKeys(step, cells, [&](const std::int8_t* q, const std::int8_t* k) {
        std::int32_t acc = 0;
        for (std::int64_t d = 0; d < s.features; ++d) acc += q[d] * k[d];
        return acc;
    });
    // The scaling left out of the integer dot products is applied here, combining the feature
    // factor with the multiplier from the parameters.
    ScoresToProbabilityBytes(cells, s.positions, s.keys, a->scoreMultiplier * a->params.scores.multiplier);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(cells);
    for (std::int64_t p = 0; p < s.positions; ++p) {
        // The rows are now packed bytes, so row p starts at byte p * keys and no longer at cell p
        // * keys.
        const std::uint8_t* prob = bytes + p * s.keys;
        for (std::int64_t d = 0; d < s.features; ++d) {
            std::int32_t acc = 0;
            for (std::int64_t j = 0; j < s.keys; ++j) acc += prob[j] * step.values[j * s.features + d];
            step.y[p * s.features + d] = QuantizeToInt8(acc, a->params.mix.multiplier);
        }
    }
    return 0;
}

}  // namespace

// Drops the tensor addresses in the parameters. A correction table is part of the node's block and
// needs no step of its own.
std::int32_t ReleaseLinearNode(LayerNode* node) noexcept {
    if (node != nullptr) ForgetTensorData(reinterpret_cast<LinearNode*>(node)->params);
    return 0;
}

// Clears addresses and frees nothing, as the histories lie inside the node's block. With the
// history addresses gone, later reset or read calls return kStatusMissing. The scratch descriptor
// is reached through a pointer, so clearing it shows to every holder of that descriptor.
std::int32_t ReleaseAttentionNode(LayerNode* node) noexcept {
    if (node == nullptr) return 0;
    auto* a = reinterpret_cast<AttentionNode*>(node);
    a->params.input.data = nullptr;
    a->params.output.data = nullptr;
    a->keyHistory = nullptr;
    a->valueHistory = nullptr;
    if (a->params.scratch != nullptr) a->params.scratch->data = nullptr;
    return 0;
}

std::int32_t CreateLinearFloat(LayerNode** nodeOut, const void* params, MemoryPlanner* planner) noexcept {
    return CreateLinearNode(nodeOut, params, planner, Float32, Float32, Float32, ExecuteLinearFloatGeneric,
                            CreateLinearFloat, LinearWorkArea::None);
}

// Unsigned input with signed weights. The generic loop reads the input where it lies, so neither a
// work area nor corrections are requested.
std::int32_t CreateLinearU8(LayerNode** nodeOut, const void* params, MemoryPlanner* planner) noexcept {
    return CreateLinearNode(nodeOut, params, planner, UInt8, Int8, Int8, ExecuteLinearInt8<std::uint8_t>,
                            CreateLinearU8, LinearWorkArea::None);
}

std::int32_t CreateLinearS8(LayerNode** nodeOut, const void* params, MemoryPlanner* planner) noexcept {
    return CreateLinearNode(nodeOut, params, planner, Int8, Int8, Int8, ExecuteLinearInt8<std::int8_t>, CreateLinearS8,
                            LinearWorkArea::None);
}

std::int32_t CreateAttentionFloat(LayerNode** nodeOut, const void* params, MemoryPlanner* planner) noexcept {
    return CreateAttentionNode(nodeOut, params, planner, HistoryLayout::Float, ExecuteAttentionFloatGeneric,
                               CreateAttentionFloat);
}

// Uses the plain Int8 layout because ExecuteAttentionInt8Generic appends and reads its values
// position-major; the transposed layout would not fit that kernel.
std::int32_t CreateAttentionInt8(LayerNode** nodeOut, const void* params, MemoryPlanner* planner) noexcept {
    return CreateAttentionNode(nodeOut, params, planner, HistoryLayout::Int8, ExecuteAttentionInt8Generic,
                               CreateAttentionInt8);
}

}  // namespace Kiv::Nn
