// Kernel variants, their selectors and the helpers they share.
//
// A family of kernels exists at up to three levels (generic, SSE4.1, AVX2);
// the selectors choose one variant per layer while the graph is built, and the
// node keeps that variant's functions. Creates run on the configuration
// thread; executes run on the real-time thread and allocate nothing.
#pragma once

#include <cstdint>

#include "kiv/nn-runtime/CpuFeatures.h"
#include "kiv/nn-runtime/Graph.h"

namespace Kiv::Nn {

// ---- selectors --------------------------------------------------------------

// Convolution families, in the order of the decision table.
enum class ConvFamily : std::uint8_t {
    Conv1x1U8,
    Conv1x1U8F32,
    Conv1x1F32,
    Conv5x2U8,
    Conv5x2F32,
    Conv5x1U8,
    Conv5x1F32,
    ConvDenseF32,
    ConvDepthwiseF32,
    Conv5x5F32U8,
    Conv5x5Q28F32,
    Conv5x5Q28U8,
    ConvDepthwise5x5U8,
    ConvT2x2U8,
    ConvT2x2F32,
    ConvT2x1U8,
    ConvT2x1F32,
    ConvDepthwiseF32GenericOnly,
    Count,
};

// The family a record belongs to, or -10001 (no family serves it).
std::int32_t ClassifyConvolution(const ConvParams* params, ConvFamily* family) noexcept;

// The variants of one family by level; a family served by one variant for
// every CPU lists it at every level. A family whose kernels are not part of
// this build has no variants, and selecting it answers -10001.
struct KernelFamily {
    bool integerRule;
    CreateNodeFn variants[3];  // Generic, Sse41, Avx2
};
const KernelFamily& ConvolutionFamily(ConvFamily family) noexcept;

std::int32_t SelectConvolutionKernel(const ConvParams* params, std::uint32_t features, CreateNodeFn* out) noexcept;
std::int32_t SelectActivationKernel(const ActivationParams* params, CreateNodeFn* out) noexcept;
std::int32_t SelectAddKernel(const AddParams* params, CreateNodeFn* out) noexcept;
std::int32_t SelectConcatKernel(const ConcatParams* params, CreateNodeFn* out) noexcept;
std::int32_t SelectLinearKernel(const LinearParams* params, std::uint32_t features, CreateNodeFn* out) noexcept;
std::int32_t SelectAttentionKernel(const AttentionParams* params, std::uint32_t features, CreateNodeFn* out) noexcept;

// ---- state layer and skip tap -------------------------------------------------

struct StateNode {
    LayerNode head;
    StateParams params;
    TensorDesc ring;  // [N, C, H, ringLength], Fixed, in the node
    std::int32_t dilation;
    std::int32_t ringLength;
    std::int32_t skipMode;
    std::int32_t writePosition;  // the slot that receives the next frame
    std::int32_t tapped;         // a skip tap advances the ring
};
inline constexpr std::uint32_t kStateRingOffset = 360;
static_assert(sizeof(StateNode) <= kStateRingOffset);

struct SkipTapNode {
    LayerNode head;
    StateNode* state;
};

std::int32_t CreateStateNode(LayerNode** nodeOut, const void* params, MemoryPlanner* planner) noexcept;
std::int32_t ExecuteState(LayerNode* node) noexcept;
std::int32_t ResetStateRing(LayerNode* node) noexcept;
std::int32_t GetStateRingSize(LayerNode* node, std::uint32_t* bytes) noexcept;
std::int32_t ReadStateRing(LayerNode* node, void* destination) noexcept;
std::int32_t CreateSkipTap(LayerNode** nodeOut, LayerNode* stateNode, MemoryPlanner* planner) noexcept;
std::int32_t ExecuteSkipTap(LayerNode* node) noexcept;

// What releasing a convolution or linear node lets go of: its tensors' data
// and its work area.
template <typename Params>
inline void ForgetTensorData(Params& p) noexcept {
    p.input.data = nullptr;
    p.output.data = nullptr;
    p.weights.data = nullptr;
    p.bias.data = nullptr;
    if (p.scratch != nullptr) p.scratch->data = nullptr;
}
std::int32_t NoRelease(LayerNode* node) noexcept;
std::int32_t ReleaseConvolutionNode(LayerNode* node) noexcept;
std::int32_t ReleaseConvolutionNodeWithWeightCopy(LayerNode* node) noexcept;

// ---- activation, addition, concatenation ---------------------------------------

struct ActivationNode {
    LayerNode head;
    ActivationParams params;
};
struct AddNode {
    LayerNode head;
    AddParams params;
};
struct ConcatNode {
    LayerNode head;
    ConcatParams params;
};
inline constexpr std::uint32_t kActivationNodeBytes = 224;
inline constexpr std::uint32_t kAddNodeBytes = 280;
inline constexpr std::uint32_t kConcatNodeBytes = 272;
inline constexpr std::uint32_t kSkipTapNodeBytes = 80;
static_assert(sizeof(ActivationNode) <= kActivationNodeBytes);
static_assert(sizeof(AddNode) <= kAddNodeBytes);
static_assert(sizeof(ConcatNode) <= kConcatNodeBytes);
static_assert(sizeof(SkipTapNode) <= kSkipTapNodeBytes);

// The 8-bit ReLU6 scale: a UInt8 value v stands for v x 6/255.
inline constexpr float kRelu6Step = 6.0f / 255.0f;

std::int32_t CreateRelu6F32(LayerNode** nodeOut, const void* params, MemoryPlanner* planner) noexcept;
std::int32_t CreateSigmoidF32(LayerNode** nodeOut, const void* params, MemoryPlanner* planner) noexcept;
std::int32_t CreateRelu6F32U8(LayerNode** nodeOut, const void* params, MemoryPlanner* planner) noexcept;
std::int32_t CreateSigmoidF32Q28(LayerNode** nodeOut, const void* params, MemoryPlanner* planner) noexcept;
std::int32_t CreateRelu6U8F32(LayerNode** nodeOut, const void* params, MemoryPlanner* planner) noexcept;
std::int32_t CreateRelu6U8(LayerNode** nodeOut, const void* params, MemoryPlanner* planner) noexcept;
std::int32_t CreateAddF32(LayerNode** nodeOut, const void* params, MemoryPlanner* planner) noexcept;
std::int32_t CreateAddU8S8(LayerNode** nodeOut, const void* params, MemoryPlanner* planner) noexcept;
std::int32_t CreateConcatF32(LayerNode** nodeOut, const void* params, MemoryPlanner* planner) noexcept;
std::int32_t CreateConcatU8(LayerNode** nodeOut, const void* params, MemoryPlanner* planner) noexcept;

// ---- linear and attention layers ---------------------------------------------------

// Generic variants carry no suffix; the vector ones Sse41, and Avx2Fma (float) or Avx2 (8-bit).
#define KIV_NN_MATRIX_VARIANT(name) \
    std::int32_t name(LayerNode** nodeOut, const void* params, MemoryPlanner* planner) noexcept;
KIV_NN_MATRIX_VARIANT(CreateLinearFloat)
KIV_NN_MATRIX_VARIANT(CreateLinearFloatSse41)
KIV_NN_MATRIX_VARIANT(CreateLinearFloatAvx2Fma)
KIV_NN_MATRIX_VARIANT(CreateLinearU8)
KIV_NN_MATRIX_VARIANT(CreateLinearU8Sse41)
KIV_NN_MATRIX_VARIANT(CreateLinearU8Avx2)
KIV_NN_MATRIX_VARIANT(CreateLinearS8)
KIV_NN_MATRIX_VARIANT(CreateLinearS8Sse41)
KIV_NN_MATRIX_VARIANT(CreateLinearS8Avx2)
KIV_NN_MATRIX_VARIANT(CreateAttentionFloat)
KIV_NN_MATRIX_VARIANT(CreateAttentionFloatSse41)
KIV_NN_MATRIX_VARIANT(CreateAttentionFloatAvx2Fma)
KIV_NN_MATRIX_VARIANT(CreateAttentionInt8)
KIV_NN_MATRIX_VARIANT(CreateAttentionInt8Sse41)
KIV_NN_MATRIX_VARIANT(CreateAttentionInt8Avx2)
#undef KIV_NN_MATRIX_VARIANT
std::int32_t ReleaseLinearNode(LayerNode* node) noexcept;
std::int32_t ReleaseAttentionNode(LayerNode* node) noexcept;

// ---- convolutions of this build -------------------------------------------------

struct ConvNode {
    LayerNode head;
    ConvParams params;
};
// Up-sampling nodes: the private, re-laid weights follow the descriptor.
struct ConvWeightCopyNode {
    LayerNode head;
    ConvParams params;
    TensorDesc weightCopy;
};
inline constexpr std::uint32_t kPointwiseNodeBytes = 384;
inline constexpr std::uint32_t kUpsamplingNodeBytes = 440;  // plus the re-laid weights
inline constexpr std::uint32_t kDenseNodeBytes = 376;
static_assert(sizeof(ConvNode) <= kDenseNodeBytes);
static_assert(sizeof(ConvWeightCopyNode) <= kUpsamplingNodeBytes);

#define KIV_NN_CONV_VARIANT(family)                                                                          \
    std::int32_t Create##family##Generic(LayerNode** nodeOut, const void* params, MemoryPlanner* planner) noexcept; \
    std::int32_t Create##family##Sse41(LayerNode** nodeOut, const void* params, MemoryPlanner* planner) noexcept;   \
    std::int32_t Create##family##Avx2(LayerNode** nodeOut, const void* params, MemoryPlanner* planner) noexcept;    \
    std::int32_t family##Generic(LayerNode* node) noexcept;                                                         \
    std::int32_t family##Sse41(LayerNode* node) noexcept;                                                           \
    std::int32_t family##Avx2(LayerNode* node) noexcept;
KIV_NN_CONV_VARIANT(Conv1x1F32)
KIV_NN_CONV_VARIANT(Conv1x1U8)
KIV_NN_CONV_VARIANT(Conv1x1U8F32)
KIV_NN_CONV_VARIANT(ConvT2x2F32)
KIV_NN_CONV_VARIANT(ConvT2x1F32)
KIV_NN_CONV_VARIANT(ConvT2x2U8)
KIV_NN_CONV_VARIANT(ConvT2x1U8)
KIV_NN_CONV_VARIANT(Conv5x1F32)
KIV_NN_CONV_VARIANT(Conv5x1U8)
KIV_NN_CONV_VARIANT(Conv5x2F32)
KIV_NN_CONV_VARIANT(Conv5x2U8)
KIV_NN_CONV_VARIANT(Conv5x5F32U8)
KIV_NN_CONV_VARIANT(Conv5x5Q28U8)
KIV_NN_CONV_VARIANT(ConvDepthwise5x5U8)
KIV_NN_CONV_VARIANT(ConvDepthwiseF32)
#undef KIV_NN_CONV_VARIANT

// Dense float fallback for every other shape (one variant for every CPU).
std::int32_t CreateConvDenseF32Generic(LayerNode** nodeOut, const void* params, MemoryPlanner* planner) noexcept;
std::int32_t ConvDenseF32Generic(LayerNode* node) noexcept;
// 5x5 window on fixed-point input with float weights (one variant for every CPU).
std::int32_t CreateConv5x5Q28F32Generic(LayerNode** nodeOut, const void* params, MemoryPlanner* planner) noexcept;
std::int32_t Conv5x5Q28F32Generic(LayerNode* node) noexcept;

// ---- numeric and layout helpers ----------------------------------------------------

void DotU8S8x16(std::int32_t acc[4], const std::uint8_t* u, const std::int8_t* s) noexcept;
std::int32_t SumInt32x4(const std::int32_t lanes[4]) noexcept;
void Load16(void* lane, const void* source) noexcept;
void Load8Low(void* lane, const void* source) noexcept;
void Zero16(void* lane) noexcept;
void AddChannelBias(const float* source, float* destination, std::int32_t c, std::int32_t h, std::int32_t w,
                    const float* bias) noexcept;
void DequantizeAccumulators(const std::int32_t* acc, float* destination, std::int32_t c, std::int32_t h,
                            std::int32_t w, const float* bias, const float* scale) noexcept;
void RequantizeToUInt8(const std::int32_t* acc, std::uint8_t* destination, std::int32_t c, std::int32_t h,
                       std::int32_t w, const float* bias, const float* scale) noexcept;
void RequantizeToUInt8Simd(const std::int32_t* acc, std::uint8_t* destination, std::int32_t c, std::int32_t h,
                           std::int32_t w, const float* bias, const float* scale) noexcept;
std::uint8_t QuantizeUnitToUInt8(float a, float b) noexcept;
std::int8_t QuantizeToInt8(std::int32_t acc, float scale) noexcept;
void TransposeToPositionMajor32(const void* source, void* destination, std::int32_t c, std::int32_t h,
                                std::int32_t w) noexcept;
void PadTransposeToPositionMajor32(const void* source, void* destination, std::int32_t c, std::int32_t h,
                                   std::int32_t w) noexcept;
void TransposeToPositionMajor8(const void* source, void* destination, std::int32_t c, std::int32_t h,
                               std::int32_t w) noexcept;
void PadTransposeToPositionMajor8(const void* source, void* destination, std::int32_t c, std::int32_t h,
                                  std::int32_t w) noexcept;
void ReorderWeights32(const void* source, void* destination, std::int32_t o, std::int32_t c, std::int32_t kh,
                      std::int32_t kw, std::int32_t mode) noexcept;
void ReorderWeights8(const void* source, void* destination, std::int32_t o, std::int32_t c, std::int32_t kh,
                     std::int32_t kw, std::int32_t mode) noexcept;
void SwapLeadingAxes32(const void* source, void* destination, std::int32_t a, std::int32_t b, std::int32_t x,
                       std::int32_t y) noexcept;

// ---- first-order filter ------------------------------------------------------------

struct alignas(8) FirstOrderFilter {
    float previousInput;
    float previousOutput;
    const float* coefficients;  // a1, b0, b1
};

std::int32_t FirstOrderFilterInit(FirstOrderFilter* filter, const float* coefficients) noexcept;
std::int32_t FirstOrderFilterClearState(FirstOrderFilter* filter) noexcept;
std::int32_t FirstOrderFilterSetCoefficients(FirstOrderFilter* filter, const float* coefficients) noexcept;
std::int32_t FirstOrderFilterProcess(FirstOrderFilter* filter, const float* input, float* output,
                                     std::int32_t count) noexcept;

}  // namespace Kiv::Nn
