// Kernel variant selection: one decision table per layer kind, read once per
// layer while the graph is built.
#include "kiv/nn-runtime/Kernels.h"

namespace Kiv::Nn {
namespace {

#define KIV_NN_LEVELS(family) {Create##family##Generic, Create##family##Sse41, Create##family##Avx2}
#define KIV_NN_ONE_VARIANT(create) {create, create, create}

// Indexed by ConvFamily.
const KernelFamily kConvolutionFamilies[] = {
    /* Conv1x1U8 */ {true, KIV_NN_LEVELS(Conv1x1U8)},
    /* Conv1x1U8F32 */ {true, KIV_NN_LEVELS(Conv1x1U8F32)},
    /* Conv1x1F32 */ {false, KIV_NN_LEVELS(Conv1x1F32)},
    /* Conv5x2U8 */ {true, KIV_NN_LEVELS(Conv5x2U8)},
    /* Conv5x2F32 */ {false, KIV_NN_LEVELS(Conv5x2F32)},
    /* Conv5x1U8 */ {true, KIV_NN_LEVELS(Conv5x1U8)},
    /* Conv5x1F32 */ {false, KIV_NN_LEVELS(Conv5x1F32)},
    /* ConvDenseF32 */ {false, KIV_NN_ONE_VARIANT(CreateConvDenseF32Generic)},
    /* ConvDepthwiseF32 */ {false, KIV_NN_LEVELS(ConvDepthwiseF32)},
    /* Conv5x5F32U8 */ {true, KIV_NN_LEVELS(Conv5x5F32U8)},
    /* Conv5x5Q28F32 */ {false, KIV_NN_ONE_VARIANT(CreateConv5x5Q28F32Generic)},
    /* Conv5x5Q28U8 */ {true, KIV_NN_LEVELS(Conv5x5Q28U8)},
    /* ConvDepthwise5x5U8 */ {true, KIV_NN_LEVELS(ConvDepthwise5x5U8)},
    /* ConvT2x2U8 */ {true, KIV_NN_LEVELS(ConvT2x2U8)},
    /* ConvT2x2F32 */ {false, KIV_NN_LEVELS(ConvT2x2F32)},
    /* ConvT2x1U8 */ {true, KIV_NN_LEVELS(ConvT2x1U8)},
    /* ConvT2x1F32 */ {false, KIV_NN_LEVELS(ConvT2x1F32)},
    /* ConvDepthwiseF32GenericOnly */ {false, KIV_NN_ONE_VARIANT(CreateConvDepthwiseF32Generic)},
};
static_assert(sizeof kConvolutionFamilies / sizeof kConvolutionFamilies[0] ==
              static_cast<std::size_t>(ConvFamily::Count));

#undef KIV_NN_LEVELS
#undef KIV_NN_ONE_VARIANT

bool Is(const TensorDesc& t, std::int32_t type) { return t.dataType == type; }

std::int32_t Pick(ConvFamily family, ConvFamily* out) {
    *out = family;
    return 0;
}

}  // namespace

namespace {

// Linear and attention families (float, 8-bit on unsigned input, 8-bit on
// signed input; float and 8-bit attention), indexed as below.
enum : std::size_t { LinearFloat, LinearU8, LinearS8, AttentionFloat, AttentionInt8, MatrixFamilyCount };
const KernelFamily kMatrixFamilies[MatrixFamilyCount] = {
    /* LinearFloat */ {false, {CreateLinearFloat, CreateLinearFloatSse41, CreateLinearFloatAvx2Fma}},
    /* LinearU8 */ {true, {CreateLinearU8, CreateLinearU8Sse41, CreateLinearU8Avx2}},
    /* LinearS8 */ {true, {CreateLinearS8, CreateLinearS8Sse41, CreateLinearS8Avx2}},
    /* AttentionFloat */ {false, {CreateAttentionFloat, CreateAttentionFloatSse41, CreateAttentionFloatAvx2Fma}},
    /* AttentionInt8 */ {true, {CreateAttentionInt8, CreateAttentionInt8Sse41, CreateAttentionInt8Avx2}},
};

std::int32_t PickLevel(const KernelFamily& f, std::uint32_t features, std::int32_t missing, CreateNodeFn* out) {
    const KernelLevel level = f.integerRule ? IntegerLevel(features) : FloatLevel(features);
    const CreateNodeFn create = f.variants[static_cast<std::size_t>(level)];
    if (create == nullptr) return missing;
    *out = create;
    return 0;
}

}  // namespace

const KernelFamily& ConvolutionFamily(ConvFamily family) noexcept {
    return kConvolutionFamilies[static_cast<std::size_t>(family)];
}

std::int32_t ClassifyConvolution(const ConvParams* p, ConvFamily* family) noexcept {
    if (p == nullptr || family == nullptr) return kStatusMissing;
    const TensorDesc& in = p->input;
    const TensorDesc& out = p->output;
    const TensorDesc& wt = p->weights;
    const bool allFloat = Is(in, Float32) && Is(out, Float32) && Is(wt, Float32);
    const bool u8s8u8 = Is(in, UInt8) && Is(wt, Int8) && Is(out, UInt8);
    const auto generalRows = [&]() -> std::int32_t {
        if (p->transposed != 0 || !allFloat) return kStatusUnsupported;
        return Pick(p->groups == 1 ? ConvFamily::ConvDenseF32 : ConvFamily::ConvDepthwiseF32GenericOnly, family);
    };
    const std::int32_t kh = p->kernelH;
    const std::int32_t kw = p->kernelW;
    if (kh == 1 && kw == 1) {
        if (Is(in, UInt8)) {
            if (!Is(wt, Int8)) return kStatusUnsupported;
            if (Is(out, UInt8)) return Pick(ConvFamily::Conv1x1U8, family);
            if (Is(out, Float32)) return Pick(ConvFamily::Conv1x1U8F32, family);
            return kStatusUnsupported;
        }
        return allFloat ? Pick(ConvFamily::Conv1x1F32, family) : kStatusUnsupported;
    }
    if (kh == 5 && (kw == 2 || kw == 1 || kw == 5)) {
        if (p->transposed != 0) return kStatusUnsupported;
        if (kw == 2 || kw == 1) {
            if (u8s8u8) return Pick(kw == 2 ? ConvFamily::Conv5x2U8 : ConvFamily::Conv5x1U8, family);
            if (allFloat) return Pick(kw == 2 ? ConvFamily::Conv5x2F32 : ConvFamily::Conv5x1F32, family);
            return kStatusUnsupported;
        }
        if (allFloat) return Pick(p->groups == 1 ? ConvFamily::ConvDenseF32 : ConvFamily::ConvDepthwiseF32, family);
        if (Is(in, Float32) && Is(wt, Int8) && Is(out, UInt8) && p->groups == 1) {
            return Pick(ConvFamily::Conv5x5F32U8, family);
        }
        if (Is(in, FixedQ28) && Is(wt, Float32) && Is(out, Float32) && p->groups == 1) {
            return Pick(ConvFamily::Conv5x5Q28F32, family);
        }
        if (Is(in, FixedQ28) && Is(wt, Int8) && Is(out, UInt8) && p->groups == 1) {
            return Pick(ConvFamily::Conv5x5Q28U8, family);
        }
        if (u8s8u8 && p->groups != 1) return Pick(ConvFamily::ConvDepthwise5x5U8, family);
        return kStatusUnsupported;
    }
    if (kh == 2 && (kw == 2 || kw == 1) && p->transposed == 1) {
        if (u8s8u8) return Pick(kw == 2 ? ConvFamily::ConvT2x2U8 : ConvFamily::ConvT2x1U8, family);
        if (allFloat) return Pick(kw == 2 ? ConvFamily::ConvT2x2F32 : ConvFamily::ConvT2x1F32, family);
        return kStatusUnsupported;
    }
    return generalRows();
}

std::int32_t SelectConvolutionKernel(const ConvParams* params, std::uint32_t features, CreateNodeFn* out) noexcept {
    if (params == nullptr || out == nullptr) return kStatusMissing;
    ConvFamily family{};
    const std::int32_t status = ClassifyConvolution(params, &family);
    if (status != 0) return status;
    return PickLevel(ConvolutionFamily(family), features, kStatusUnsupported, out);
}

std::int32_t SelectActivationKernel(const ActivationParams* p, CreateNodeFn* out) noexcept {
    if (p == nullptr || out == nullptr) return kStatusMissing;
    const std::int32_t in = p->input.dataType;
    const std::int32_t o = p->output.dataType;
    CreateNodeFn create = nullptr;
    if (in == Float32 && o == Float32 && p->code == Relu6) create = CreateRelu6F32;
    else if (in == Float32 && o == Float32 && p->code == Sigmoid) create = CreateSigmoidF32;
    else if (in == Float32 && o == UInt8 && p->code == Relu6) create = CreateRelu6F32U8;
    else if (in == Float32 && o == FixedQ28 && p->code == Sigmoid) create = CreateSigmoidF32Q28;
    else if (in == UInt8 && o == Float32 && p->code == Relu6) create = CreateRelu6U8F32;
    else if (in == UInt8 && o == UInt8 && p->code == Relu6) create = CreateRelu6U8;
    if (create == nullptr) return kStatusBadArgument;
    *out = create;
    return 0;
}

std::int32_t SelectAddKernel(const AddParams* p, CreateNodeFn* out) noexcept {
    if (p == nullptr || out == nullptr) return kStatusMissing;
    if (p->inputA.dataType == Float32 && p->output.dataType == Float32) {
        *out = CreateAddF32;
        return 0;
    }
    if (p->inputA.dataType == UInt8 && p->output.dataType == UInt8) {
        *out = CreateAddU8S8;
        return 0;
    }
    return kStatusBadArgument;
}

std::int32_t SelectConcatKernel(const ConcatParams* p, CreateNodeFn* out) noexcept {
    if (p == nullptr || out == nullptr) return kStatusMissing;
    if (p->axis != 1) return kStatusBadArgument;
    if (p->inputA.dataType == Float32 && p->output.dataType == Float32) {
        *out = CreateConcatF32;
        return 0;
    }
    if (p->inputA.dataType == UInt8 && p->output.dataType == UInt8) {
        *out = CreateConcatU8;
        return 0;
    }
    return kStatusBadArgument;
}

std::int32_t SelectLinearKernel(const LinearParams* p, std::uint32_t features, CreateNodeFn* out) noexcept {
    if (p == nullptr || out == nullptr) return kStatusMissing;
    const std::int32_t in = p->input.dataType;
    const std::int32_t wt = p->weights.dataType;
    const std::int32_t o = p->output.dataType;
    std::size_t family = MatrixFamilyCount;
    if (in == Float32 && o == Float32) family = LinearFloat;
    else if (in == UInt8 && wt == Int8 && o == Int8) family = LinearU8;
    else if (in == Int8 && wt == Int8 && o == Int8) family = LinearS8;
    if (family == MatrixFamilyCount) return kStatusBadArgument;
    return PickLevel(kMatrixFamilies[family], features, kStatusBadArgument, out);
}

std::int32_t SelectAttentionKernel(const AttentionParams* p, std::uint32_t features, CreateNodeFn* out) noexcept {
    if (p == nullptr || out == nullptr) return kStatusMissing;
    const std::int32_t in = p->input.dataType;
    const std::int32_t o = p->output.dataType;
    std::size_t family = MatrixFamilyCount;
    if (in == Float32 && o == Float32) family = AttentionFloat;
    else if (in == Int8 && o == Int8) family = AttentionInt8;
    if (family == MatrixFamilyCount) return kStatusBadArgument;
    return PickLevel(kMatrixFamilies[family], features, kStatusBadArgument, out);
}

}  // namespace Kiv::Nn
