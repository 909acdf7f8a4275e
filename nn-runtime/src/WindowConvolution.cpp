// Window convolutions (5x1, 5x2, 5x5), the depthwise convolutions and the
// grouped float fallback: the constructors of every level and the generic
// executes.
#include <cmath>
#include <cstring>

#include "WindowKernels.h"

namespace Kiv::Nn {
namespace {

using Window::ConvBiasNode;

// Nodes with an adjusted bias; those of the fixed-point input 8 bytes more.
constexpr std::uint64_t kBiasNodeBytes = 432;
static_assert(sizeof(ConvBiasNode) <= kBiasNodeBytes);

enum class Family { F5x1, U5x1, F5x2, U5x2, Q28F32, F32U8, Q28U8, DepthwiseU8, DepthwiseF32 };

struct VariantEntry {
    Family family;
    KernelLevel level;
    ExecuteFn execute;
    CreateNodeFn create;
};

bool TypesAre(const ConvParams& p, std::int32_t in, std::int32_t wt, std::int32_t out) {
    return p.input.dataType == in && p.weights.dataType == wt && p.output.dataType == out;
}

// A window kernel: as wide as the input, kernelH / 2 rows of padding on both
// sides, the output one column of the shape rule's height.
bool WindowFits(const ConvParams& p, std::int32_t kh, std::int32_t kw) {
    const std::int32_t sh = p.strideH;
    return p.transposed == 0 && p.kernelH == kh && p.kernelW == kw && p.input.dims[3] == kw && sh >= 1 &&
           p.padTop == kh / 2 && p.padBottom == kh / 2 && p.padLeft == 0 && p.padRight == 0 &&
           p.output.dims[3] == 1 && p.output.dims[2] == (p.input.dims[2] - 1) / sh + 1;
}

// The int32 sums stay exact while channels x products x 255 x 128 < 2^31.
bool AccumulatorsFit(std::int64_t channels, std::int64_t products) {
    return channels * products * 255 * 128 < (std::int64_t{1} << 31);
}

// The fixed-point input multiplier k = (int)((1 / s) x 2^22), or false when
// the scale gives none in range.
bool InputMultiplier(const ConvParams& p, std::int32_t* k) {
    const float m = (1.0f / *p.input.scale) * 4194304.0f;
    if (!(std::fabs(m) < 2147483520.0f)) return false;
    *k = static_cast<std::int32_t>(m);
    return true;
}

bool Accepts(const ConvParams& p, const VariantEntry& s) {
    const bool vector = s.level != KernelLevel::Generic;
    const std::int32_t c = p.inChannels;
    const std::int32_t strideW = p.strideW;
    switch (s.family) {
        case Family::F5x1:
            return TypesAre(p, Float32, Float32, Float32) && WindowFits(p, 5, 1) && p.strideH == 1 && strideW == 1;
        case Family::U5x1:
            return TypesAre(p, UInt8, Int8, UInt8) && WindowFits(p, 5, 1) && p.strideH == 1 && strideW == 1 &&
                   AccumulatorsFit(c, 5);
        case Family::F5x2:
            return TypesAre(p, Float32, Float32, Float32) && WindowFits(p, 5, 2) && p.strideH == 1 && strideW == 1;
        case Family::U5x2:
            return TypesAre(p, UInt8, Int8, UInt8) && WindowFits(p, 5, 2) && p.strideH == 1 && strideW == 1 &&
                   AccumulatorsFit(c, 10);
        case Family::Q28F32:
            return TypesAre(p, FixedQ28, Float32, Float32) && WindowFits(p, 5, 5) && p.strideH == 1 &&
                   strideW == 1 && p.groups == 1;
        case Family::F32U8:
        case Family::Q28U8: {
            std::int32_t k = 0;
            const bool typesFit = s.family == Family::F32U8 ? TypesAre(p, Float32, Int8, UInt8)
                                                            : TypesAre(p, FixedQ28, Int8, UInt8) &&
                                                                  p.input.scale != nullptr && InputMultiplier(p, &k);
            return typesFit && p.input.scale != nullptr && WindowFits(p, 5, 5) && p.strideH == 1 && strideW == 1 &&
                   p.groups == 1 && AccumulatorsFit(c, 25) && p.input.zeroPoint >= -128 && p.input.zeroPoint <= 127;
        }
        case Family::DepthwiseU8:
            // The loops serve a channel multiplier of 5 only.
            return TypesAre(p, UInt8, Int8, UInt8) && WindowFits(p, 5, 5) && p.strideH == 2 &&
                   (strideW == 1 || strideW == 2) && p.groups != 1 && p.groups == c && p.outChannels == 5 * c;
        case Family::DepthwiseF32: {
            const bool shape = vector ? WindowFits(p, 5, 5) : p.kernelH % 2 == 1 && WindowFits(p, p.kernelH, p.kernelW);
            return TypesAre(p, Float32, Float32, Float32) && shape && (p.strideH == 1 || p.strideH == 2) &&
                   (strideW == 1 || strideW == 2) && p.groups == c && p.outChannels % c == 0;
        }
    }
    return false;
}

std::uint64_t Count(const TensorDesc& t) {
    return static_cast<std::uint64_t>(t.dims[0]) * t.dims[1] * t.dims[2] * t.dims[3];
}

struct Sizes {
    std::uint64_t node, scratch;
    bool weightCopy, adjustedBias;
};

Sizes SizesOf(const ConvParams& p, const VariantEntry& s) {
    const bool vector = s.level != KernelLevel::Generic;
    const std::uint64_t c = static_cast<std::uint64_t>(p.inChannels);
    const std::uint64_t h = static_cast<std::uint64_t>(p.input.dims[2]);
    const std::uint64_t o = static_cast<std::uint64_t>(p.outChannels);
    const std::uint64_t nW = o * c * p.kernelH * p.kernelW;
    const std::uint64_t acc = Pad8(4 * Count(p.output));
    const std::uint64_t padded5 = (h + 4) * c * 5;
    const std::uint64_t copyNode = Pad8(sizeof(ConvWeightCopyNode)) + 8;
    switch (s.family) {
        case Family::F5x1:
            if (!vector) return {Pad8(sizeof(ConvNode)) + 8, 0, false, false};
            return {copyNode + Pad8(4 * nW), Pad8((h + 4) * c * 4) + 8, true, false};
        case Family::U5x1: return {copyNode + Pad8(nW), Pad8((h + 4) * c) + acc + 8, true, false};
        case Family::F5x2:
            if (s.level != KernelLevel::Avx2) return {kPointwiseNodeBytes, 0, false, false};
            return {kUpsamplingNodeBytes + Pad8(4 * nW), 8 + Pad8(4 * (h + 4) * c * 2), true, false};
        case Family::U5x2: return {kUpsamplingNodeBytes + Pad8(nW), 8 + Pad8((h + 4) * c * 2) + acc, true, false};
        case Family::Q28F32: return {kDenseNodeBytes, 8 + Pad8(4 * h * c * 5), false, false};
        case Family::F32U8:
            if (!vector) return {kDenseNodeBytes, 8 + acc + Pad8(h * c * 5), false, false};
            return {kBiasNodeBytes + Pad8(4 * o), 8 + Pad8(padded5) + acc, false, true};
        case Family::Q28U8:
            if (!vector) return {kPointwiseNodeBytes, 8 + acc + Pad8(h * c * 5), false, false};
            return {kBiasNodeBytes + 8 + Pad8(4 * o), 8 + Pad8(padded5) + acc, false, true};
        case Family::DepthwiseU8:
            if (!vector) return {kPointwiseNodeBytes, 8 + acc, false, false};
            return {kPointwiseNodeBytes + Pad8(4 * o), 8 + Pad8(padded5) + acc, false, false};
        case Family::DepthwiseF32:
            if (!vector) return {kPointwiseNodeBytes, 0, false, false};
            return {kPointwiseNodeBytes + 8 + Pad8(4 * o), 8 + Pad8(4 * padded5) + acc, false, false};
    }
    return {};
}

// adjustedBias[o] = b[o] - (S[o] x 128) x m[o], S the float sum of the
// channel's weights in storage order.
void AdjustBias(const ConvParams& p, float* out) {
    const auto* w = static_cast<const std::int8_t*>(TensorData(&p.weights));
    const auto* b = static_cast<const float*>(TensorData(&p.bias));
    const std::size_t n = static_cast<std::size_t>(p.inChannels) * 25;
    for (std::int32_t o = 0; o < p.outChannels; ++o) {
        float sum = 0.0f;
        for (std::size_t i = 0; i < n; ++i) sum = sum + static_cast<float>(w[o * n + i]);
        out[o] = b[o] - (sum * 128.0f) * p.weights.scale[o];
    }
}

std::int32_t CreateWindow(LayerNode** nodeOut, const void* params, MemoryPlanner* planner, const VariantEntry& variant) {
    if (params == nullptr || planner == nullptr) return kStatusMissing;
    const auto& p = *static_cast<const ConvParams*>(params);
    if (p.inChannels < 1 || p.outChannels < 1 || p.input.dims[0] != 1 || p.output.dims[0] != 1 ||
        p.input.dims[1] != p.inChannels || p.output.dims[1] != p.outChannels || p.input.dims[2] < 1 ||
        !Accepts(p, variant)) {
        return kStatusBadArgument;
    }
    const Sizes sizes = SizesOf(p, variant);
    ConvWeightCopyNode* node = nullptr;
    const std::int32_t status =
        PlanLayerNode(planner, nodeOut, sizes.node, sizes.scratch, variant.create, variant.execute,
                      sizes.weightCopy ? ReleaseConvolutionNodeWithWeightCopy : ReleaseConvolutionNode, &node);
    if (status != 0 || node == nullptr) return status;
    auto* place = reinterpret_cast<std::uint8_t*>(node);
    node->params = p;
    if (sizes.weightCopy) {
        // [O][5][C][F]: each tap's channels and frames together.
        node->weightCopy = p.weights;
        node->weightCopy.storage = Fixed;
        node->weightCopy.data = place + sizeof(ConvWeightCopyNode);
        const void* weights = TensorData(&p.weights);
        if (p.weights.dataType == Float32) {
            ReorderWeights32(weights, node->weightCopy.data, p.outChannels, p.inChannels, p.kernelH, p.kernelW, 0);
        } else {
            ReorderWeights8(weights, node->weightCopy.data, p.outChannels, p.inChannels, p.kernelH, p.kernelW, 0);
        }
    }
    if (sizes.adjustedBias) {
        auto* biasNode = reinterpret_cast<ConvBiasNode*>(place);
        biasNode->adjustedBias = p.bias;
        biasNode->adjustedBias.storage = Fixed;
        biasNode->adjustedBias.data = place + sizeof(ConvBiasNode);
        AdjustBias(p, static_cast<float*>(biasNode->adjustedBias.data));
    }
    if (variant.family == Family::Q28U8) {
        // Q28U8 nodes of every level keep the multiplier at the same place.
        InputMultiplier(p, &reinterpret_cast<ConvBiasNode*>(place)->inputMultiplier);
    }
    return 0;
}

#define KIV_NN_CREATE(family, kind, level)                                                                         \
    std::int32_t Create##family##level(LayerNode** nodeOut, const void* params, MemoryPlanner* planner) noexcept { \
        static constexpr VariantEntry variant{Family::kind, KernelLevel::level, family##level, Create##family##level};   \
        return CreateWindow(nodeOut, params, planner, variant);                                                       \
    }
#define KIV_NN_CREATE_LEVELS(family, kind) \
    KIV_NN_CREATE(family, kind, Generic)   \
    KIV_NN_CREATE(family, kind, Sse41)     \
    KIV_NN_CREATE(family, kind, Avx2)

}  // namespace

KIV_NN_CREATE_LEVELS(Conv5x1F32, F5x1)
KIV_NN_CREATE_LEVELS(Conv5x1U8, U5x1)
KIV_NN_CREATE_LEVELS(Conv5x2F32, F5x2)
KIV_NN_CREATE_LEVELS(Conv5x2U8, U5x2)
KIV_NN_CREATE(Conv5x5Q28F32, Q28F32, Generic)
KIV_NN_CREATE_LEVELS(Conv5x5F32U8, F32U8)
KIV_NN_CREATE_LEVELS(Conv5x5Q28U8, Q28U8)
KIV_NN_CREATE_LEVELS(ConvDepthwise5x5U8, DepthwiseU8)
KIV_NN_CREATE_LEVELS(ConvDepthwiseF32, DepthwiseF32)

// ---- generic executes ------------------------------------------------------------------

namespace {

// Quantised 5x5 from the unpadded Int8 copy [C][H][5]: padding taps count as
// z times the sum of their weight row.
std::int32_t QuantizedWindowGeneric(LayerNode* node) {
    const Conv::View v = Conv::ViewOf(node, false);
    const std::int32_t z = v.p->input.zeroPoint;
    const std::size_t n = static_cast<std::size_t>(v.c) * v.h * 5;
    auto* q = reinterpret_cast<std::int8_t*>(v.scratch);
    if (v.p->input.dataType == Float32) {
        const auto* x = static_cast<const float*>(v.x);
        const float r = 1.0f / *v.p->input.scale;
        for (std::size_t i = 0; i < n; ++i) q[i] = static_cast<std::int8_t>(Window::QuantizeFloat(x[i], r, z, 0, -128, 127));
    } else {
        const auto* x = static_cast<const std::int32_t*>(v.x);
        const std::int32_t k = Window::BiasNode(node).inputMultiplier;
        for (std::size_t i = 0; i < n; ++i) q[i] = static_cast<std::int8_t>(Window::QuantizeQ28(x[i], k, z, 0, -128, 127));
    }
    std::int32_t* acc = Window::AccumulatorsAfter(v, n);
    const auto* w = static_cast<const std::int8_t*>(v.w);
    for (std::int32_t o = 0; o < v.o; ++o) {
        for (std::int32_t h = 0; h < v.h; ++h) {
            const Window::TapRange taps = Window::Taps(h, v.h, 5);
            std::int32_t s = 0;
            for (std::int32_t c = 0; c < v.c; ++c) {
                const std::int8_t* wc = w + (static_cast<std::size_t>(o) * v.c + c) * 25;
                const std::int8_t* qc = q + static_cast<std::size_t>(c) * v.h * 5;
                for (std::int32_t t = 0; t < 5; ++t) {
                    const bool inside = t >= taps.t0 && t < taps.t1;
                    for (std::int32_t f = 0; f < 5; ++f) {
                        s += wc[t * 5 + f] * (inside ? qc[(h + t - 2) * 5 + f] : z);
                    }
                }
            }
            acc[static_cast<std::size_t>(o) * v.h + h] = s;
        }
    }
    RequantizeToUInt8(acc, static_cast<std::uint8_t*>(v.y), v.o, v.outH, 1, v.bias, v.scale);
    return 0;
}

}  // namespace

std::int32_t Conv5x1F32Generic(LayerNode* node) noexcept {
    const Conv::View v = Conv::ViewOf(node, false);
    Conv::DenseWindow(v, static_cast<const float*>(v.x));
    return 0;
}
std::int32_t Conv5x2F32Generic(LayerNode* node) noexcept { return Conv5x1F32Generic(node); }

std::int32_t Conv5x1U8Generic(LayerNode* node) noexcept {
    return Window::FrameMajorToBytes<Conv::DotGeneric, RequantizeToUInt8>(node);
}
std::int32_t Conv5x2U8Generic(LayerNode* node) noexcept {
    return Window::FrameMajorToBytes<Conv::DotGeneric, RequantizeToUInt8>(node);
}

std::int32_t Conv5x5Q28F32Generic(LayerNode* node) noexcept {
    const Conv::View v = Conv::ViewOf(node, false);
    const auto* x = static_cast<const std::int32_t*>(v.x);
    auto* copy = reinterpret_cast<float*>(v.scratch);
    const std::size_t n = static_cast<std::size_t>(v.c) * v.h * 5;
    for (std::size_t i = 0; i < n; ++i) copy[i] = static_cast<float>(x[i]) * 0x1p-28f;
    Conv::DenseWindow(v, copy);
    return 0;
}

std::int32_t Conv5x5F32U8Generic(LayerNode* node) noexcept { return QuantizedWindowGeneric(node); }
std::int32_t Conv5x5Q28U8Generic(LayerNode* node) noexcept { return QuantizedWindowGeneric(node); }

std::int32_t ConvDepthwise5x5U8Generic(LayerNode* node) noexcept {
    const Conv::View v = Conv::ViewOf(node, false);
    const auto* x = static_cast<const std::uint8_t*>(v.x);
    const auto* w = static_cast<const std::int8_t*>(v.w);
    auto* acc = reinterpret_cast<std::int32_t*>(v.scratch);
    const std::int32_t stride = v.p->strideH;
    for (std::int32_t o = 0; o < v.o; ++o) {
        const std::uint8_t* xc = x + static_cast<std::size_t>(o / 5) * v.h * 5;
        for (std::int32_t j = 0; j < v.outH; ++j) {
            const std::int32_t p = j * stride;
            const Window::TapRange taps = Window::Taps(p, v.h, 5);
            std::int32_t s = 0;
            for (std::int32_t t = taps.t0; t < taps.t1; ++t) {
                for (std::int32_t f = 0; f < 5; ++f) s += w[o * 25 + t * 5 + f] * xc[(p + t - 2) * 5 + f];
            }
            acc[static_cast<std::size_t>(o) * v.outH + j] = s;
        }
    }
    RequantizeToUInt8(acc, static_cast<std::uint8_t*>(v.y), v.o, v.outH, 1, v.bias, v.scale);
    return 0;
}

// Any odd kernel height: y = (sum over the tap range, t then f ascending) + b.
std::int32_t ConvDepthwiseF32Generic(LayerNode* node) noexcept {
    const Conv::View v = Conv::ViewOf(node, false);
    const auto* x = static_cast<const float*>(v.x);
    const auto* w = static_cast<const float*>(v.w);
    auto* y = static_cast<float*>(v.y);
    const std::int32_t k = v.p->kernelH;
    const std::int32_t width = v.p->input.dims[3];
    const std::int32_t multiplier = v.o / v.c;
    const std::int32_t stride = v.p->strideH;
    for (std::int32_t o = 0; o < v.o; ++o) {
        const float* xc = x + static_cast<std::size_t>(o / multiplier) * v.h * width;
        const float* wo = w + static_cast<std::size_t>(o) * k * width;
        for (std::int32_t j = 0; j < v.outH; ++j) {
            const std::int32_t p = j * stride;
            const Window::TapRange taps = Window::Taps(p, v.h, k);
            float s = 0.0f;
            for (std::int32_t t = taps.t0; t < taps.t1; ++t) {
                const float* xr = xc + static_cast<std::size_t>(p + t - k / 2) * width;
                for (std::int32_t f = 0; f < width; ++f) s = s + wo[t * width + f] * xr[f];
            }
            y[static_cast<std::size_t>(o) * v.outH + j] = s + v.bias[o];
        }
    }
    return 0;
}

}  // namespace Kiv::Nn
