// Point-wise (1x1) and up-sampling (transposed 2x2 and 2x1) convolutions: the
// constructors of every level and the generic executes.
#include <cstring>

#include "ConvKernels.h"

namespace Kiv::Nn {
namespace {

// Builds and runs layers for a fixed set of shape and element-type combinations. One shared
// creator checks the parameters against a constant variant entry, plans the node and its scratch
// memory through the planner and, for up-sampling, stores reordered weights behind the node.
// Macro-made constructors supply that entry for each kernel level. The executes then work from
// Conv::ViewOf(node): float loops are written out here, while 8-bit ones plug a dot product and a
// requantizer into shared templates. The layout a creator stores must match the one its execute
// reads.
enum class Shape { Pointwise, Up2x2, Up2x1 };
enum class Types { F32, U8, U8F32 };

struct VariantEntry {
    Shape shape;
    Types types;
    KernelLevel level;
    ExecuteFn execute;
    CreateNodeFn create;
};

// All three tensors must match together: the 8-bit variants pair unsigned input with signed
// weights and differ only in the output type.
bool TypesFit(const ConvParams& p, Types t) {
    const std::int32_t in = p.input.dataType;
    const std::int32_t wt = p.weights.dataType;
    const std::int32_t out = p.output.dataType;
    switch (t) {
        case Types::F32: return in == Float32 && wt == Float32 && out == Float32;
        case Types::U8: return in == UInt8 && wt == Int8 && out == UInt8;
        case Types::U8F32: return in == UInt8 && wt == Int8 && out == Float32;
    }
    return false;
}

bool GeometryFits(const ConvParams& p, Shape s) {
    // The kernels index by channel and row alone, so the batch must be 1 and the input a single
    // column.
    if (p.input.dims[0] != 1 || p.output.dims[0] != 1 || p.input.dims[3] != 1) return false;
    if (s == Shape::Pointwise) {
        return p.kernelH == 1 && p.kernelW == 1 && p.output.dims[3] == 1 && p.input.dims[2] == p.output.dims[2];
    }
    // Stride equals kernel size, so the windows of neighbouring positions never overlap and an
    // output element takes one tap per input channel. Five input rows become 10 x 2 for Up2x2 and
    // 10 x 1 for Up2x1.
    const std::int32_t kw = s == Shape::Up2x2 ? 2 : 1;
    return p.transposed == 1 && p.kernelH == 2 && p.kernelW == kw && p.strideH == 2 && p.strideW == kw &&
           p.padTop == 0 && p.padBottom == 0 && p.padLeft == 0 && p.padRight == 0 &&
           p.output.dims[2] == 2 * p.input.dims[2] && p.output.dims[3] == kw;
}

std::uint64_t Count(const TensorDesc& t) {
    // Widening the first factor makes the whole product 64-bit; cast afterwards, it could already
    // have overflowed.
    return static_cast<std::uint64_t>(t.dims[0]) * t.dims[1] * t.dims[2] * t.dims[3];
}

std::int32_t CreateConvolution(LayerNode** nodeOut, const void* params, MemoryPlanner* planner,
                               const VariantEntry& variant) {
    if (params == nullptr || planner == nullptr) return kStatusMissing;
    const auto& p = *static_cast<const ConvParams*>(params);
    // The descriptors' channel counts must agree with inChannels and outChannels, because the
    // tensor sizes below come from the former and the weight count from the latter.
    if (!TypesFit(p, variant.types) || !GeometryFits(p, variant.shape) || p.inChannels < 1 || p.outChannels < 1 ||
        p.input.dims[1] != p.inChannels || p.output.dims[1] != p.outChannels || p.input.dims[2] < 1) {
        return kStatusBadArgument;
    }
    const bool floatData = variant.types == Types::F32;
    const std::uint64_t nIn = Count(p.input);
    const std::uint64_t nOut = Count(p.output);
    const std::uint64_t nW = static_cast<std::uint64_t>(p.outChannels) * p.inChannels * p.kernelH * p.kernelW;
    std::uint64_t scratch = 0;
    if (!floatData) {
        // Four bytes per output element for the 32-bit accumulators, room for as many bytes as the
        // input has, and 8 more. Four input and two output channels over 4 rows need 32 + 16 + 8 =
        // 56 bytes.
        scratch = Pad8(4 * nOut) + Pad8(nIn) + 8;
    } else if (variant.level == KernelLevel::Avx2) {
        // The AVX2 up-sampling execute transposes the float input into this area before its dot
        // products; the other float levels plan no scratch.
        scratch = Pad8(4 * nIn) + 8;
    }
    const bool up = variant.shape != Shape::Pointwise;
    // The weight copy shares the node's allocation: 8 outputs x 16 inputs x 2 x 2 taps add 2048
    // bytes as floats, or 512 as 8-bit weights.
    const std::uint64_t nodeBytes = up ? kUpsamplingNodeBytes + Pad8(nW * (floatData ? 4 : 1)) : kPointwiseNodeBytes;
    ConvWeightCopyNode* node = nullptr;
    const std::int32_t status =
        PlanLayerNode(planner, nodeOut, nodeBytes, scratch, variant.create, variant.execute,
                      up ? ReleaseConvolutionNodeWithWeightCopy : ReleaseConvolutionNode, &node);
    // A zero status without a node also returns here, so the caller sees success though nothing
    // has been filled in.
    if (status != 0 || node == nullptr) return status;
    auto* place = reinterpret_cast<std::uint8_t*>(node);
    node->params = p;
    if (up) {
        node->weightCopy = p.weights;
        node->weightCopy.storage = Fixed;
        // The copy starts right behind the struct, so kUpsamplingNodeBytes must cover at least
        // sizeof(ConvWeightCopyNode).
        node->weightCopy.data = place + sizeof(ConvWeightCopyNode);
        const void* weights = TensorData(&p.weights);
        if (floatData && variant.level != KernelLevel::Avx2) {
            // [input channel][output channel][tap]
            SwapLeadingAxes32(weights, node->weightCopy.data, p.outChannels, p.inChannels, p.kernelH, p.kernelW);
        } else if (floatData) {
            // Laid out as [output channel][tap][input channel], so the weights of one dot product
            // are contiguous. UpsamplingF32 in the AVX2 code indexes exactly this order.
            ReorderWeights32(weights, node->weightCopy.data, p.outChannels, p.inChannels, p.kernelH, p.kernelW, 1);
        } else {
            ReorderWeights8(weights, node->weightCopy.data, p.outChannels, p.inChannels, p.kernelH, p.kernelW, 1);
        }
    }
    return 0;
}

// Pastes family and level into both the execute's and the constructor's name, so an execute with
// the matching name must be declared for each level. The entry is static, so it outlives the call.
#define KIV_NN_CREATE(family, shape, types, level)                                                             \
    std::int32_t Create##family##level(LayerNode** nodeOut, const void* params, MemoryPlanner* planner) noexcept { \
        static constexpr VariantEntry variant{Shape::shape, Types::types, KernelLevel::level, family##level,          \
                                          Create##family##level};                                               \
        return CreateConvolution(nodeOut, params, planner, variant);                                                \
    }
#define KIV_NN_CREATE_LEVELS(family, shape, types) \
    KIV_NN_CREATE(family, shape, types, Generic)   \
    KIV_NN_CREATE(family, shape, types, Sse41)     \
    KIV_NN_CREATE(family, shape, types, Avx2)

}  // namespace

KIV_NN_CREATE_LEVELS(Conv1x1F32, Pointwise, F32)
KIV_NN_CREATE_LEVELS(Conv1x1U8, Pointwise, U8)
KIV_NN_CREATE_LEVELS(Conv1x1U8F32, Pointwise, U8F32)
KIV_NN_CREATE_LEVELS(ConvT2x2F32, Up2x2, F32)
KIV_NN_CREATE_LEVELS(ConvT2x1F32, Up2x1, F32)
KIV_NN_CREATE_LEVELS(ConvT2x2U8, Up2x2, U8)
KIV_NN_CREATE_LEVELS(ConvT2x1U8, Up2x1, U8)

// ---- generic executes ------------------------------------------------------------------

namespace {

// y = 0; y = (x w) + y per input channel ascending; then y = y + bias.
std::int32_t UpsamplingF32Generic(LayerNode* node) {
    // The flag is true for nodes that carry a weight copy and false for the others.
    const Conv::View v = Conv::ViewOf(node, true);
    const auto* x = static_cast<const float*>(v.x);
    auto* y = static_cast<float*>(v.y);
    const auto* w = static_cast<const float*>(v.w);  // [i][o][tap]
    const std::int32_t kw = v.p->kernelW;
    const std::size_t plane = static_cast<std::size_t>(v.outH) * v.outW;
    // The loops below add into y, so it must start at zero.
    std::memset(y, 0, sizeof(float) * v.o * plane);
    for (std::int32_t o = 0; o < v.o; ++o) {
        float* yo = y + o * plane;
        for (std::int32_t i = 0; i < v.c; ++i) {
            const float* taps = w + (static_cast<std::size_t>(i) * v.o + o) * v.taps;
            for (std::int32_t pos = 0; pos < v.h; ++pos) {
                const float xv = x[static_cast<std::size_t>(i) * v.h + pos];
                for (std::int32_t t = 0; t < v.taps; ++t) {
                    // t / kw is the row within the window and t % kw the column. With kw = 2, pos
                    // = 3 and t = 3, that is row 7, column 1, element 15.
                    float& out = yo[static_cast<std::size_t>(2 * pos + t / kw) * kw + t % kw];
                    out = (xv * taps[t]) + out;
                }
            }
        }
        // Bias comes after all channels, since float sums depend on their order.
        for (std::size_t k = 0; k < plane; ++k) yo[k] = yo[k] + v.bias[o];
    }
    return 0;
}

}  // namespace

// Sums channels in ascending order and adds the bias last, like the AVX2 sequential tiles. When
// the channel count is a multiple of 8, AVX2 uses fused lanes instead, so the last bits may
// differ.
std::int32_t Conv1x1F32Generic(LayerNode* node) noexcept {
    const Conv::View v = Conv::ViewOf(node, false);
    const auto* x = static_cast<const float*>(v.x);
    auto* y = static_cast<float*>(v.y);
    const auto* w = static_cast<const float*>(v.w);
    for (std::int32_t o = 0; o < v.o; ++o) {
        for (std::int32_t h = 0; h < v.h; ++h) {
            float s = 0.0f;
            // Input is channel-major: with 5 rows, channel 2 at row 3 is element 2 * 5 + 3 = 13.
            for (std::int32_t i = 0; i < v.c; ++i) s = s + x[static_cast<std::size_t>(i) * v.h + h] * w[o * v.c + i];
            y[static_cast<std::size_t>(o) * v.h + h] = s + v.bias[o];
        }
    }
    return 0;
}

std::int32_t Conv1x1U8Generic(LayerNode* node) noexcept {
    return Conv::PointwiseToBytes<Conv::DotGeneric, RequantizeToUInt8>(node);
}

std::int32_t Conv1x1U8F32Generic(LayerNode* node) noexcept { return Conv::PointwiseToFloats<Conv::DotGeneric>(node); }

// One body serves both shapes, because the kernel width is read from the node's parameters.
std::int32_t ConvT2x2F32Generic(LayerNode* node) noexcept { return UpsamplingF32Generic(node); }
std::int32_t ConvT2x1F32Generic(LayerNode* node) noexcept { return UpsamplingF32Generic(node); }

// The AVX2 version instantiates the same template with its own dot product and requantizer, so
// both rely on the same 8-bit weight layout.
std::int32_t ConvT2x2U8Generic(LayerNode* node) noexcept {
    return Conv::UpsamplingToBytes<Conv::DotGeneric, RequantizeToUInt8>(node);
}
std::int32_t ConvT2x1U8Generic(LayerNode* node) noexcept {
    return Conv::UpsamplingToBytes<Conv::DotGeneric, RequantizeToUInt8>(node);
}

// ---- dense float fallback -------------------------------------------------------------------

std::int32_t CreateConvDenseF32Generic(LayerNode** nodeOut, const void* params, MemoryPlanner* planner) noexcept {
    if (params == nullptr || planner == nullptr) return kStatusMissing;
    const auto& p = *static_cast<const ConvParams*>(params);
    const bool typesFit = p.input.dataType == Float32 && p.weights.dataType == Float32 && p.output.dataType == Float32;
    // The loop writes H rows of one column: an odd kernel centred by its padding.
    const bool geometryFits = p.transposed == 0 && p.groups == 1 && p.input.dims[0] == 1 &&
                              p.kernelW == p.input.dims[3] && p.output.dims[3] == 1 && p.strideH == 1 &&
                              p.strideW == 1 && p.kernelH % 2 == 1 && p.padTop == p.kernelH / 2 &&
                              p.padBottom == p.kernelH / 2 && p.padLeft == 0 && p.padRight == 0 &&
                              p.output.dims[2] == p.input.dims[2] && p.input.dims[1] == p.inChannels;
    // The padding rule keeps the height: kernelH 5 with pads of 2 turns H rows into H + 4 - 5 + 1
    // = H.
    if (!typesFit || !geometryFits) return kStatusBadArgument;
    ConvNode* node = nullptr;
    // Plans no scratch and no weight copy, hence the plain release function.
    const std::int32_t status = PlanLayerNode(planner, nodeOut, kDenseNodeBytes, 0, CreateConvDenseF32Generic,
                                              ConvDenseF32Generic, ReleaseConvolutionNode, &node);
    if (status != 0 || node == nullptr) return status;
    node->params = p;
    return 0;
}

std::int32_t ConvDenseF32Generic(LayerNode* node) noexcept {
    const Conv::View v = Conv::ViewOf(node, false);
    Conv::DenseWindow(v, static_cast<const float*>(v.x));
    return 0;
}

}  // namespace Kiv::Nn
