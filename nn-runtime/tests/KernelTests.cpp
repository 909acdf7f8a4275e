// Kernels and layers against the reference interpreter (nn_reference.py) on
// random tensors, at every level this processor runs; selection by data type
// and feature word; the numeric helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "NnTestSupport.h"
#include "kiv/nn-runtime/Kernels.h"

namespace Kiv::Nn {
namespace {

using Testing::As;
using Testing::ForcedLevel;
using Testing::MaxUlp;
using Testing::RandomFloats;
using Testing::RandomInts;
using Testing::Reference;
using Testing::RunnableLevels;
using Testing::SameBits;

// ---- a convolution layer outside a graph -------------------------------------------------

struct ConvLayer {
    // Zero-initialised, so whatever the constructor leaves alone, such as the paddings, stays 0.
    ConvParams params{};
    // The descriptors and params.scratch hold the addresses of these members, so a built layer
    // must not be copied or moved. The case lists below therefore keep layers behind a unique_ptr.
    BufferSlot inSlot{}, outSlot{}, scratchSlot{};
    // The caller fills these after construction, sized by WeightCount() and the output channel
    // count. Of weightsF and weightsQ only the one that fits the weight type is used.
    std::vector<float> weightsF, bias, scale;
    std::vector<std::int8_t> weightsQ;

    // Builds a consistent record for an input of width 1. A transposed layer has stride 2 along H
    // and stride kw along W, so a 2x2 kernel on 5 positions gives 10 x 2 outputs and a 2x1 kernel
    // gives 10 x 1.
    ConvLayer(std::int32_t kh, std::int32_t kw, bool transposed, std::int32_t inType, std::int32_t wType,
              std::int32_t outType, std::int32_t c, std::int32_t h, std::int32_t o) {
        ConvParams& p = params;
        p.inChannels = c;
        p.outChannels = o;
        p.kernelH = kh;
        p.kernelW = kw;
        p.strideH = transposed ? 2 : 1;
        p.strideW = transposed ? kw : 1;
        p.groups = 1;
        p.transposed = transposed ? 1 : 0;
        p.scratch = &scratchSlot;
        // Both descriptors are locals. Later methods read params.input and params.output, which
        // are filled through the ConvolutionShape call below. A Planned descriptor points at a
        // slot, a Fixed one at the numbers themselves.
        TensorDesc in{{1, c, h, 1}, inType, 0, nullptr, Planned, &inSlot};
        TensorDesc out{{1, o, 0, 0}, outType, 0, nullptr, Planned, &outSlot};
        // The data pointer stays null until Bind(), because the vectors are still empty here.
        p.weights = {{o, c, kh, kw}, wType, 0, nullptr, Fixed, nullptr};
        p.bias = {{1, o, 1, 1}, Float32, 0, nullptr, Fixed, nullptr};
        // EXPECT and not ASSERT, because the ASSERT macros return from the function and cannot be
        // used in a constructor. A failure is reported, but the object is still built.
        EXPECT_EQ(ConvolutionShape(&p, &in, &out), 0);
    }

    std::size_t WeightCount() const {
        return static_cast<std::size_t>(params.outChannels) * params.inChannels * params.kernelH * params.kernelW;
    }
    // The input width is 1, so channels times positions is the whole count. A case that edits
    // dims[3] must do so after its vectors are sized.
    std::size_t InCount() const { return static_cast<std::size_t>(params.inChannels) * params.input.dims[2]; }
    // Reads the output height and width worked out by ConvolutionShape: C = 3, H = 5, O = 2 under
    // a 2x2 transposed kernel gives 2 x 10 x 2 = 40.
    std::size_t OutCount() const {
        return static_cast<std::size_t>(params.outChannels) * params.output.dims[2] * params.output.dims[3];
    }
    // Takes the current vector addresses, so it has to run after the last resize or assignment of
    // weights, scale and bias and before a constructor that reads them.
    void Bind() {
        params.weights.data = params.weights.dataType == Float32 ? static_cast<void*>(weightsF.data())
                                                                 : static_cast<void*>(weightsQ.data());
        // The multipliers hang on the weight descriptor, one per output channel, for float and
        // 8-bit layers alike.
        params.weights.scale = scale.data();
        params.bias.data = bias.data();
    }
};

// Builds the layer with one variant, runs it once on x; 8-bit layers also
// give their accumulators, which follow the position-major input copy.
using ConvRun = Testing::LayerRun;

// Binds again on each call, so a test may refill the vectors between runs. The last argument is
// the byte offset of the accumulators in the scratch buffer, or -1 for a layer that has none. With
// 3 channels and 4 positions the input copy takes 12 bytes, padded to 16, and the accumulators
// start there.
ConvRun RunConv(ConvLayer& layer, CreateNodeFn create, const void* x, std::size_t xBytes) {
    layer.Bind();
    // Int8 weights alone are enough: the 8-bit layer with float output also goes through integer
    // accumulators.
    const bool bytes = layer.params.output.dataType == UInt8 || layer.params.weights.dataType == Int8;
    return Testing::RunConvNode(layer.params, layer.inSlot, layer.outSlot, layer.scratchSlot, create, x, xBytes,
                                layer.OutCount(), bytes ? static_cast<std::int64_t>(Pad8(layer.InCount())) : -1);
}

// Input channels, input positions (the H axis) and output channels.
struct Shape {
    std::int32_t c, h, o;
};

// One layer kind with its three variants. create is indexed with the numeric value of KernelLevel,
// so its order must stay generic, SSE4.1, AVX2.
struct PointwiseFloatFamily {
    const char* name;
    std::int32_t kh, kw;
    bool transposed;
    CreateNodeFn create[3];
};

const PointwiseFloatFamily kPointwiseFloatFamilies[] = {
    {"Conv1x1F32", 1, 1, false, {CreateConv1x1F32Generic, CreateConv1x1F32Sse41, CreateConv1x1F32Avx2}},
    {"ConvT2x2F32", 2, 2, true, {CreateConvT2x2F32Generic, CreateConvT2x2F32Sse41, CreateConvT2x2F32Avx2}},
    {"ConvT2x1F32", 2, 1, true, {CreateConvT2x1F32Generic, CreateConvT2x1F32Sse41, CreateConvT2x1F32Avx2}},
};

// Channel counts off and on multiples of 4, 8 and 16; position counts off
// multiples of 4; one channel, one position; rows of several vectors of 8
// positions with a part-filled last one, and more channels and positions
// than one 8-bit work chunk holds.
const Shape kShapes[] = {{1, 1, 1}, {3, 5, 2}, {9, 4, 17}, {16, 4, 3}, {17, 3, 5}, {8, 7, 2},
                          {24, 8, 4}, {4, 4, 9}, {40, 5, 6}, {16, 37, 9}, {64, 19, 4}, {67, 70, 5}};

// The AVX2 point-wise order computed with one rounding per fused step
// (std::fmaf): per block of 4096 channels eight lanes (channel i in lane
// i mod 8, ascending), reduced as ((a0 + a1) + (a2 + a3)) + ((a4 + a5) +
// (a6 + a7)), y = block sum + y from y = 0, then y + bias.
std::vector<float> FusedPointwise(const std::vector<float>& x, const std::vector<float>& w, const std::vector<float>& bias,
                                  std::int32_t c, std::int32_t h, std::int32_t o) {
    // Starts at zero because the first block is added to y like the later ones.
    std::vector<float> y(static_cast<std::size_t>(o) * h, 0.0f);
    for (std::int32_t r = 0; r < o; ++r) {
        for (std::int32_t p = 0; p < h; ++p) {
            float& out = y[static_cast<std::size_t>(r) * h + p];
            // 8200 channels give blocks of 4096, 4096 and 8. As 4096 is a multiple of 8, i % 8 is
            // also the lane counted from the start of the block, and the lanes start again from
            // zero in each block.
            for (std::int32_t start = 0; start < c; start += 4096) {
                float a[8] = {};
                for (std::int32_t i = start; i < std::min(c, start + 4096); ++i) {
                    // std::fmaf rounds once even where the processor has no fused instruction, so
                    // a plain product and sum here would give other last bits. Weights are laid
                    // out [O][C] and inputs [C][H].
                    a[i % 8] = std::fmaf(w[static_cast<std::size_t>(r) * c + i], x[static_cast<std::size_t>(i) * h + p],
                                         a[i % 8]);
                }
                // Float addition is not associative, so the brackets are part of the expected
                // result. Regrouping them would break the bit-for-bit comparison.
                out = (((a[0] + a[1]) + (a[2] + a[3])) + ((a[4] + a[5]) + (a[6] + a[7]))) + out;
            }
            out = out + bias[static_cast<std::size_t>(r)];
        }
    }
    return y;
}

// Holds what a case needs between the two passes of the test: the layer with its weights, and the
// input that is sent to the reference and later run through the kernels.
struct PointwiseFloatCase {
    const PointwiseFloatFamily* family;
    Shape shape;
    std::unique_ptr<ConvLayer> layer;
    std::vector<float> x;
};

// Works in two passes. The first draws the data and queues the reference requests, the second runs
// the kernels and takes the answers in the order in which they were queued. Cases and requests
// must therefore keep the same order.
TEST(FloatConvolution, GenericAndSseMatchTheReferenceBitForBitAndAvx2WithinOneUlp) {
    // A fixed seed gives the same engine sequence on each run. Adding a draw in the middle changes
    // the data of the cases after it.
    std::mt19937 rng(11);
    std::vector<PointwiseFloatCase> cases;
    Reference ref;
    for (const PointwiseFloatFamily& family : kPointwiseFloatFamilies) {
        std::vector<Shape> shapes(std::begin(kShapes), std::end(kShapes));
        // 8200 is also a multiple of 8, so this shape reaches the fused comparison below and
        // checks how the blocks are joined.
        if (!family.transposed) shapes.push_back({8200, 2, 2});  // more than one block of 4096 channels
        for (const Shape& s : shapes) {
            // The layer goes on the heap because the case is moved into the vector, and the vector
            // moves its elements when it grows. The slot addresses inside the layer survive both.
            PointwiseFloatCase c{&family, s, std::make_unique<ConvLayer>(family.kh, family.kw, family.transposed, Float32,
                                                                Float32, Float32, s.c, s.h, s.o),
                        {}};
            ConvLayer& layer = *c.layer;
            layer.weightsF = RandomFloats(rng, layer.WeightCount());
            layer.bias = RandomFloats(rng, static_cast<std::size_t>(s.o), 0.5f);
            layer.scale.assign(static_cast<std::size_t>(s.o), 1.0f);
            c.x = RandomFloats(rng, layer.InCount(), 2.0f);
            // Two requests per case, generic first. The two reads in the second pass rely on this
            // order.
            for (const char* level : {"generic", "avx2"}) {
                ref.Request(std::string("{\"op\":\"") + (family.transposed ? "upsample_f32" : "conv1x1_f32") +
                            "\",\"level\":\"" + level + "\"}");
                ref.Array("f32", {s.c, s.h}, c.x);
                if (family.transposed) {
                    // The same row-major numbers are sent in either branch. The 1x1 form just
                    // drops the two axes of length 1.
                    ref.Array("f32", {s.o, s.c, family.kh, family.kw}, layer.weightsF);
                } else {
                    ref.Array("f32", {s.o, s.c}, layer.weightsF);
                }
                ref.Array("f32", {s.o}, layer.bias);
            }
            cases.push_back(std::move(c));
        }
    }
    // Answers all queued requests in one go, and has to come before the first Next().
    ref.Run();
    const auto levels = RunnableLevels();
    for (PointwiseFloatCase& c : cases) {
        const Shape& s = c.shape;
        SCOPED_TRACE(std::string(c.family->name) + " C=" + std::to_string(s.c) + " H=" + std::to_string(s.h) +
                     " O=" + std::to_string(s.o));
        // Both answers are read for each case, even where no level uses the second, so that the
        // next case starts at its own answers.
        const auto generic = ref.Next<float>(c.layer->OutCount());
        const auto fused = ref.Next<float>(c.layer->OutCount());
        for (const ForcedLevel& level : levels) {
            SCOPED_TRACE(level.name);
            const auto y = As<float>(
                RunConv(*c.layer, c.family->create[static_cast<int>(level.level)], c.x.data(), c.x.size() * 4).y);
            // AVX2 follows the fused order only when the channel count is a multiple of 8. C = 8,
            // 16, 24, 40, 64 and 8200 go to the other branch, while C = 1, 3, 4, 9, 17 and 67 must
            // give the generic bits at AVX2 too.
            if (level.level != KernelLevel::Avx2 || s.c % 8 != 0) {
                EXPECT_TRUE(SameBits(y, generic)) << "max ulp " << MaxUlp(y, generic);
            } else {
                // The reference's fused answer is held to one unit in the last place. The strict
                // check for the point-wise layers is the bit comparison below.
                EXPECT_LE(MaxUlp(y, fused), 1);
                // FusedPointwise models only the 1x1 layer, so the transposed families stop at the
                // tolerance above.
                if (!c.family->transposed) {
                    const auto exact = FusedPointwise(c.x, c.layer->weightsF, c.layer->bias, s.c, s.h, s.o);
                    EXPECT_TRUE(SameBits(y, exact)) << "max ulp " << MaxUlp(y, exact);
                }
            }
        }
    }
}

// As the float family, with the output type added, because 1x1 layers exist with byte and with
// float output. The order of create again follows KernelLevel.
struct PointwiseByteFamily {
    const char* name;
    std::int32_t kh, kw;
    bool transposed;
    std::int32_t outType;
    CreateNodeFn create[3];
};

const PointwiseByteFamily kPointwiseByteFamilies[] = {
    {"Conv1x1U8", 1, 1, false, UInt8, {CreateConv1x1U8Generic, CreateConv1x1U8Sse41, CreateConv1x1U8Avx2}},
    {"Conv1x1U8F32", 1, 1, false, Float32,
     {CreateConv1x1U8F32Generic, CreateConv1x1U8F32Sse41, CreateConv1x1U8F32Avx2}},
    {"ConvT2x2U8", 2, 2, true, UInt8, {CreateConvT2x2U8Generic, CreateConvT2x2U8Sse41, CreateConvT2x2U8Avx2}},
    {"ConvT2x1U8", 2, 1, true, UInt8, {CreateConvT2x1U8Generic, CreateConvT2x1U8Sse41, CreateConvT2x1U8Avx2}},
};

// The byte counterpart of the float case: the layer stays at one address while the case moves, and
// x is kept for the second pass.
struct PointwiseByteCase {
    const PointwiseByteFamily* family;
    Shape shape;
    std::unique_ptr<ConvLayer> layer;
    std::vector<std::uint8_t> x;
};

// Separates the two halves of an 8-bit layer. The integer sums have one right answer at each
// level, while the step from sum to byte is compared with the answer that rounds as the level
// does.
TEST(ByteConvolution, AccumulatorsAreExactAtEveryLevelAndRoundingFollowsTheLevel) {
    std::mt19937 rng(12);
    std::vector<PointwiseByteCase> cases;
    Reference ref;
    for (const PointwiseByteFamily& family : kPointwiseByteFamilies) {
        std::vector<Shape> shapes(std::begin(kShapes), std::end(kShapes));
        // 33 channels leave one over after 32. 4200 channels is the longest sum here: at most 4200
        // x 255 x 128 = 137,088,000 in size, which still fits 32 bits.
        shapes.push_back({33, 6, 3});
        shapes.push_back({4200, 2, 2});
        // Point-wise weights also all within -64 ... 64, which the AVX2
        // level sums four channels at a time.
        std::vector<std::pair<Shape, int>> sets;
        // Each shape is queued with weights over the full range, and each point-wise shape a
        // second time with small weights.
        for (const Shape& s : shapes) {
            sets.push_back({s, 128});
            if (!family.transposed) sets.push_back({s, 64});
        }
        for (const auto& [s, limit] : sets) {
            PointwiseByteCase c{&family, s, std::make_unique<ConvLayer>(family.kh, family.kw, family.transposed, UInt8, Int8,
                                                               family.outType, s.c, s.h, s.o),
                       {}};
            ConvLayer& layer = *c.layer;
            // int8 ends at 127, so the full range is -128 ... 127, while the small range is the
            // symmetric -64 ... 64.
            layer.weightsQ = RandomInts<std::int8_t>(rng, layer.WeightCount(), -limit, limit == 128 ? 127 : limit);
            layer.bias = RandomFloats(rng, static_cast<std::size_t>(s.o), 64.0f);
            layer.scale.resize(static_cast<std::size_t>(s.o));
            for (auto& m : layer.scale) {
                // A sum of C products with weights of either sign grows roughly with the square
                // root of C, so dividing by it keeps the scaled sums of like size in narrow and
                // wide layers. At C = 16 the random number is multiplied by 40 / (128 x 4 x 64),
                // about 0.0012.
                m = RandomFloats(rng, 1, 1.0f)[0] * 40.0f / (128.0f * std::sqrt(static_cast<float>(s.c)) * 64.0f);
            }
            c.x = RandomInts<std::uint8_t>(rng, layer.InCount(), 0, 255);
            // One request serves all levels and both output types, since its answer holds the
            // sums, both roundings and the float result.
            ref.Request(family.transposed ? "{\"op\":\"upsample_u8\"}" : "{\"op\":\"conv1x1_u8\"}");
            ref.Array("u8", {s.c, s.h}, c.x);
            ref.Array("i8", {s.o, s.c, family.kh, family.kw}, layer.weightsQ);
            ref.Array("f32", {s.o}, layer.scale).Array("f32", {s.o}, layer.bias);
            cases.push_back(std::move(c));
        }
    }
    ref.Run();
    const auto levels = RunnableLevels();
    for (PointwiseByteCase& c : cases) {
        const Shape& s = c.shape;
        SCOPED_TRACE(std::string(c.family->name) + " C=" + std::to_string(s.c) + " H=" + std::to_string(s.h) +
                     " O=" + std::to_string(s.o));
        const std::size_t n = c.layer->OutCount();
        // The four parts come in this order and are all read for each case, including those its
        // output type does not need. Leaving one out would shift the reads after it.
        const auto acc = ref.Next<std::int32_t>(n);
        const auto away = ref.Next<std::uint8_t>(n);
        const auto even = ref.Next<std::uint8_t>(n);
        const auto floats = ref.Next<float>(n);
        for (const ForcedLevel& level : levels) {
            SCOPED_TRACE(level.name);
            const ConvRun run =
                RunConv(*c.layer, c.family->create[static_cast<int>(level.level)], c.x.data(), c.x.size());
            // Checked for float output too, so a wrong sum shows up here and not only as a wrong
            // final value.
            EXPECT_EQ(run.acc, acc);
            if (c.family->outType == Float32) {
                // Unlike the float layers, there is one float answer for all levels, compared bit
                // for bit: the sum is an exact integer, and only its scaling and the bias are
                // float work.
                EXPECT_TRUE(SameBits(As<float>(run.y), floats));
            } else {
                EXPECT_EQ(run.y, level.level == KernelLevel::Generic ? away : even);
            }
        }
    }
}

// At |w| = 64 two products give 2 x 255 x 64 = 32640, which still fits in 16 bits. At 65 they give
// 33150, past 32767. The weights below lie on both sides of that step and at the ends of int8.
TEST(ByteConvolution, SumsStayExactAtTheEdgesOfTheWeightRange) {
    // Every input 255 and every weight w: acc = 255 w C, which a step that
    // adds two products into 16 bits would saturate from |w| = 65 on.
    constexpr std::int32_t kC = 24, kH = 13, kO = 5;
    // Indexed by [family][level]. outTypes below must list its types in the same family order.
    const CreateNodeFn creates[][3] = {{CreateConv1x1U8Generic, CreateConv1x1U8Sse41, CreateConv1x1U8Avx2},
                                       {CreateConv1x1U8F32Generic, CreateConv1x1U8F32Sse41, CreateConv1x1U8F32Avx2}};
    const std::int32_t outTypes[] = {UInt8, Float32};
    for (const int weight : {64, -64, 65, -65, 127, -128, 63}) {
        for (int family = 0; family < 2; ++family) {
            SCOPED_TRACE("weight " + std::to_string(weight) + (family == 0 ? " to bytes" : " to floats"));
            ConvLayer layer(1, 1, false, UInt8, Int8, outTypes[family], kC, kH, kO);
            layer.weightsQ.assign(layer.WeightCount(), static_cast<std::int8_t>(weight));
            layer.bias.assign(kO, 0.0f);
            // Only the sums are compared in this test, so scale and bias need just be valid
            // numbers.
            layer.scale.assign(kO, 1.0f / 65536.0f);
            const std::vector<std::uint8_t> x(layer.InCount(), 255);
            // One value for all outputs, worked out in int: w = -128 gives 255 x -128 x 24 =
            // -783,360.
            const std::vector<std::int32_t> expected(layer.OutCount(), 255 * weight * kC);
            for (const ForcedLevel& level : RunnableLevels()) {
                const ConvRun run = RunConv(layer, creates[family][static_cast<int>(level.level)], x.data(), x.size());
                EXPECT_EQ(run.acc, expected) << level.name;
            }
        }
    }
}

// A half is where the two rounding rules part. The vector rule applies to rows of four or more
// positions, while shorter rows round as the generic level does at each level.
TEST(ByteConvolution, ExactHalvesRoundAwayAtGenericAndToEvenInRowsOfFourOrMore) {
    // acc = 1 x 1, times 1, plus bias: exactly 2.5, -10 and 300.
    struct Case {
        // The value to be rounded is 1 + bias, the same at each position of the row.
        float bias;
        std::int32_t positions;
        // The byte expected at the generic level and the one expected at both vector levels.
        std::uint8_t generic, simd;
    };
    // 1 + 1.5 = 2.5 gives 3 away from zero and 2 to even. With 5 positions the fifth, past the
    // full group of four, must also give 2, while rows of 3 and 1 give 3. -10 and 300 clamp to 0
    // and 255. 3.5 gives 4 under both rules.
    const Case cases[] = {{1.5f, 4, 3, 2}, {1.5f, 5, 3, 2}, {1.5f, 3, 3, 3}, {1.5f, 1, 3, 3},
                          {-11.0f, 4, 0, 0}, {299.0f, 4, 255, 255}, {2.5f, 4, 4, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE("bias " + std::to_string(c.bias) + " positions " + std::to_string(c.positions));
        ConvLayer layer(1, 1, false, UInt8, Int8, UInt8, 1, c.positions, 1);
        layer.weightsQ = {1};
        layer.bias = {c.bias};
        layer.scale = {1.0f};
        const std::vector<std::uint8_t> x(static_cast<std::size_t>(c.positions), 1);
        const CreateNodeFn creates[] = {CreateConv1x1U8Generic, CreateConv1x1U8Sse41, CreateConv1x1U8Avx2};
        for (const ForcedLevel& level : RunnableLevels()) {
            const ConvRun run = RunConv(layer, creates[static_cast<int>(level.level)], x.data(), x.size());
            const std::uint8_t expected = level.level == KernelLevel::Generic ? c.generic : c.simd;
            // Compares the whole row, so a position rounded by another rule than its neighbours
            // fails.
            EXPECT_EQ(run.y, std::vector<std::uint8_t>(x.size(), expected)) << level.name;
        }
    }
}

// Calls the constructors with a planner that has no memory, which makes them check the record and
// count bytes without building a node. Refusals are tested first, then the byte counts, then the
// null arguments of the placing pass.
TEST(ConvolutionConstructors, RefuseRecordsOutsideTheirFamilyAndAccountNodesAndScratch) {
    struct Case {
        const char* name;
        CreateNodeFn create;
        std::int32_t kh, kw;
        bool transposed;
        // A plain function pointer, so the lambdas in the table must not capture anything.
        void (*edit)(ConvParams&);
        std::int32_t expected;
    };
    const auto none = [](ConvParams&) {};
    // Each refused row breaks one condition of a record that is otherwise right for the family, so
    // the status can be traced to that condition.
    const Case cases[] = {
        {"1x1 float", CreateConv1x1F32Generic, 1, 1, false, none, 0},
        {"1x1 output H differs", CreateConv1x1F32Sse41, 1, 1, false, [](ConvParams& p) { p.output.dims[2] = 2; },
         kStatusBadArgument},
        {"1x1 input W 2", CreateConv1x1F32Avx2, 1, 1, false, [](ConvParams& p) { p.input.dims[3] = 2; },
         kStatusBadArgument},
        {"1x1 8-bit weights into the float family", CreateConv1x1F32Generic, 1, 1, false,
         [](ConvParams& p) { p.weights.dataType = Int8; }, kStatusBadArgument},
        {"1x1 8-bit to float into the 8-bit family", CreateConv1x1U8Generic, 1, 1, false,
         [](ConvParams& p) {
             // The output type stays Float32. That makes this a record for the 1x1 8-bit-to-float
             // family, which the byte-output constructor has to turn down.
             p.input.dataType = UInt8;
             p.weights.dataType = Int8;
         },
         kStatusBadArgument},
        {"up 2x2", CreateConvT2x2F32Generic, 2, 2, true, none, 0},
        {"up 2x2 padding", CreateConvT2x2F32Sse41, 2, 2, true, [](ConvParams& p) { p.padLeft = 1; },
         kStatusBadArgument},
        {"up 2x2 stride H 1", CreateConvT2x2F32Avx2, 2, 2, true, [](ConvParams& p) { p.strideH = 1; },
         kStatusBadArgument},
        {"up 2x1 stride W 2", CreateConvT2x1F32Generic, 2, 1, true, [](ConvParams& p) { p.strideW = 2; },
         kStatusBadArgument},
        {"up 2x1 input W 2", CreateConvT2x1F32Generic, 2, 1, true, [](ConvParams& p) { p.input.dims[3] = 2; },
         kStatusBadArgument},
        {"up 2x2 not transposed", CreateConvT2x2F32Generic, 2, 2, true, [](ConvParams& p) { p.transposed = 0; },
         kStatusBadArgument},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConvLayer layer(c.kh, c.kw, c.transposed, Float32, Float32, Float32, 3, 4, 2);
        layer.weightsF.assign(layer.WeightCount(), 0.5f);
        layer.bias.assign(2, 0.0f);
        layer.scale.assign(2, 1.0f);
        layer.Bind();
        // Applied after ConvolutionShape has filled the record. An edit made before it would
        // change the derived shape as well.
        c.edit(layer.params);
        // The counters start at 16 and 40 and not at 0, so that a constructor which resets or
        // raises them before refusing is noticed.
        MemoryPlanner planner{nullptr, 16, 40};
        // The first argument may be null here because a sizing call hands out no node.
        EXPECT_EQ(c.create(nullptr, &layer.params, &planner), c.expected);
        // Accepted records are meant to raise the counters, so the check for unchanged figures is
        // for refused ones.
        if (c.expected != 0) {
            EXPECT_EQ(planner.nodeBytes, 16) << "a refused record leaves the planner unchanged";
            EXPECT_EQ(planner.maxScratch, 40);
        }
    }

    // Node and scratch figures: 3 input channels, 4 positions, 2 output channels.
    struct Size {
        // One constructor with its kernel and types, and the figures it must add to an empty
        // planner.
        CreateNodeFn create;
        std::int32_t kh, kw;
        bool transposed;
        std::int32_t in, wt, out;
        std::int32_t nodeBytes, scratch;
    };
    // The sums spell out the parts. 48 is 3 x 4 input floats. 32 is 2 x 4 sums of 4 bytes, and the
    // 2x1 layer has 8 output positions and so 64. 16 is 12 bytes padded to 8. 96 is the 2 x 3 x 2
    // x 2 float weights, and the 2x1 layer's 12 weight bytes again take 16. The last 8 is added to
    // each scratch area in use.
    const Size sizes[] = {
        {CreateConv1x1F32Sse41, 1, 1, false, Float32, Float32, Float32, 384, 0},
        {CreateConv1x1F32Avx2, 1, 1, false, Float32, Float32, Float32, 384, 48 + 8},
        {CreateConv1x1U8Generic, 1, 1, false, UInt8, Int8, UInt8, 384, 32 + 16 + 8},
        {CreateConvT2x2F32Generic, 2, 2, true, Float32, Float32, Float32, 440 + 96, 0},
        {CreateConvT2x2F32Avx2, 2, 2, true, Float32, Float32, Float32, 440 + 96, 48 + 8},
        {CreateConvT2x1U8Sse41, 2, 1, true, UInt8, Int8, UInt8, 440 + 16, 64 + 16 + 8},
    };
    for (const Size& s : sizes) {
        ConvLayer layer(s.kh, s.kw, s.transposed, s.in, s.wt, s.out, 3, 4, 2);
        // Bind() is not called for these layers, so sizing has to succeed while the weight data is
        // still null.
        MemoryPlanner planner{nullptr, 0, 0};
        EXPECT_EQ(s.create(nullptr, &layer.params, &planner), 0);
        EXPECT_EQ(planner.nodeBytes, s.nodeBytes);
        EXPECT_EQ(planner.maxScratch, s.scratch);
        // The placing pass wants somewhere to hand the node out.
        std::vector<std::uint64_t> arena(128);
        // With a base address the same call places the node. The arena is made of 64-bit words for
        // alignment, and its 1024 bytes exceed the largest node here, 536.
        MemoryPlanner placing{reinterpret_cast<std::uint8_t*>(arena.data()), 0, 0};
        // Each of these three calls lacks one thing: the place to return the node, the record, or
        // the planner.
        EXPECT_EQ(s.create(nullptr, &layer.params, &placing), kStatusMissing);
        EXPECT_EQ(s.create(nullptr, nullptr, &placing), kStatusMissing);
        EXPECT_EQ(s.create(nullptr, &layer.params, nullptr), kStatusMissing);
    }
}

// Checks the two size rules, and that a refused call leaves the output descriptor and its slot as
// they were.
TEST(ConvolutionShape, FollowsTheOrdinaryAndTransposedRulesAndRefusesWhatHasNoShape) {
    struct Case {
        std::int32_t h, w, kh, kw, sh, sw, padTop, padBottom, transposed, inChannels;
        std::int32_t status, outH, outW;
    };
    // Ordinary: (H + pads - kernel) / stride + 1, rounded down, so 10 rows with pads 2 and 2,
    // kernel 5 and stride 2 give 9 / 2 + 1 = 5. Transposed: (H - 1) x stride + kernel, so 10 rows
    // with kernel 2 and stride 2 give 20.
    const Case cases[] = {
        {10, 1, 5, 1, 1, 1, 2, 2, 0, 3, 0, 10, 1},
        {10, 1, 2, 1, 2, 1, 0, 0, 1, 3, 0, 20, 1},
        {1, 1, 2, 2, 2, 2, 0, 0, 1, 3, 0, 2, 2},
        {10, 5, 5, 5, 2, 1, 2, 2, 0, 3, 0, 5, 1},
        {10, 1, 5, 1, 0, 1, 2, 2, 0, 3, kStatusBadArgument, 0, 0},  // zero stride
        {10, 1, 5, 1, 1, 0, 2, 2, 0, 3, kStatusBadArgument, 0, 0},
        {2, 1, 5, 1, 2, 1, 0, 0, 0, 3, kStatusBadArgument, 0, 0},   // kernel longer than the padded input
        {10, 1, 5, 1, 1, 1, 2, 2, 0, 4, kStatusBadArgument, 0, 0},  // channels differ
    };
    for (const Case& c : cases) {
        ConvParams p{};
        p.inChannels = c.inChannels;
        p.outChannels = 2;
        p.kernelH = c.kh;
        p.kernelW = c.kw;
        p.strideH = c.sh;
        p.strideW = c.sw;
        p.padTop = c.padTop;
        p.padBottom = c.padBottom;
        p.transposed = c.transposed;
        // Starts at 16 bytes to show that the slot keeps the larger of its old size and the new
        // need.
        BufferSlot slot{16, nullptr};
        // Three input channels in each row, so the row with inChannels 4 is the one that
        // disagrees. The input has no slot, which a shape calculation must accept.
        const TensorDesc in{{1, 3, c.h, c.w}, Float32, 0, nullptr, Planned, nullptr};
        // -7 can come from neither rule, so it shows whether the height and width were written.
        TensorDesc out{{1, 2, -7, -7}, Float32, 0, nullptr, Planned, &slot};
        EXPECT_EQ(ConvolutionShape(&p, &in, &out), c.status);
        if (c.status == 0) {
            EXPECT_EQ(out.dims[2], c.outH);
            EXPECT_EQ(out.dims[3], c.outW);
            // Two channels of 4-byte floats: the 10 x 1 output needs 2 x 10 x 1 x 4 = 80 bytes,
            // which replaces the 16.
            EXPECT_EQ(slot.size, std::max<std::uint64_t>(16, 2ull * c.outH * c.outW * 4));
        } else {
            EXPECT_EQ(out.dims[2], -7) << "nothing is written";
            EXPECT_EQ(slot.size, 16u);
        }
    }
}

// Covers the general float loop, whose kernel spans the full input width. It goes through
// selection, construction and execution, and then compares the outputs with the reference in a
// second pass.
TEST(DenseFallback, MatchesTheReferenceBitForBit) {
    std::mt19937 rng(13);
    struct Case {
        std::int32_t c, h, kh, w, o;
    };
    // w is both input width and kernel width, so the output is one column wide. The kernel heights
    // are odd. The fourth case has a kernel of 3 rows on an input of only 2, which fits thanks to
    // the padding.
    const Case cases[] = {{1, 1, 1, 2, 1}, {4, 8, 3, 5, 3}, {3, 7, 5, 3, 2},
                          {2, 2, 3, 1, 4}, {5, 6, 1, 7, 2}, {2, 6, 5, 5, 2}};
    Reference ref;
    std::vector<std::vector<float>> outputs;
    for (const Case& c : cases) {
        ConvParams p{};
        p.inChannels = c.c;
        p.outChannels = c.o;
        p.kernelH = c.kh;
        p.kernelW = c.w;
        p.strideH = p.strideW = 1;
        // With an odd kernel, half of it on either side keeps the height: 7 rows and kernel 5 give
        // 7 + 4 - 5 + 1 = 7. The size of y below relies on that.
        p.padTop = p.padBottom = c.kh / 2;
        p.groups = 1;
        BufferSlot inSlot{}, outSlot{};
        TensorDesc in{{1, c.c, c.h, c.w}, Float32, 0, nullptr, Planned, &inSlot};
        TensorDesc out{{1, c.o, 0, 0}, Float32, 0, nullptr, Planned, &outSlot};
        // Also fills p.input and p.output, which selection and construction read, hence ASSERT.
        ASSERT_EQ(ConvolutionShape(&p, &in, &out), 0);
        auto w = RandomFloats(rng, static_cast<std::size_t>(c.o) * c.c * c.kh * c.w);
        auto b = RandomFloats(rng, static_cast<std::size_t>(c.o));
        auto x = RandomFloats(rng, static_cast<std::size_t>(c.c) * c.h * c.w);
        p.weights = {{c.o, c.c, c.kh, c.w}, Float32, 0, nullptr, Fixed, w.data()};
        p.bias = {{1, c.o, 1, 1}, Float32, 0, nullptr, Fixed, b.data()};
        CreateNodeFn create = nullptr;
        // All feature bits are set, and the generic constructor must still come back because this
        // family has a single variant.
        ASSERT_EQ(SelectConvolutionKernel(&p, ~0u, &create), 0);
        EXPECT_EQ(create, CreateConvDenseF32Generic);
        std::vector<std::uint64_t> arena(64);
        // Places the node directly without a sizing pass. The arena has 512 bytes and the node
        // takes 376.
        MemoryPlanner planner{reinterpret_cast<std::uint8_t*>(arena.data()), 0, 0};
        LayerNode* node = nullptr;
        ASSERT_EQ(create(&node, &p, &planner), 0);
        EXPECT_EQ(planner.nodeBytes, 376);
        std::vector<float> y(static_cast<std::size_t>(c.o) * c.h);
        // The buffers are attached after the node has been built. The node must therefore fetch
        // its data pointers from the slots when it runs, not when it is created.
        inSlot.data = x.data();
        outSlot.data = y.data();
        EXPECT_EQ(node->execute(node), 0);
        ref.Request("{\"op\":\"dense_f32\"}");
        ref.Array("f32", {c.c, c.h, c.w}, x).Array("f32", {c.o, c.c, c.kh, c.w}, w).Array("f32", {c.o}, b);
        // Inputs and weights end with this iteration, so the output is kept for the comparison
        // after Run().
        outputs.push_back(y);
    }
    ref.Run();
    for (const auto& y : outputs) EXPECT_TRUE(SameBits(y, ref.Next<float>(y.size())));
    // An even kernel or a stride has no row in this loop.
    ConvParams p{};
    p.inChannels = 1;
    p.outChannels = 1;
    p.kernelH = 4;
    p.kernelW = 1;
    p.strideH = p.strideW = 1;
    p.padTop = p.padBottom = 2;
    p.groups = 1;
    p.input = {{1, 1, 6, 1}, Float32, 0, nullptr, Planned, nullptr};
    // 6 rows with pads 2 and 2 and kernel 4 give 6 + 4 - 4 + 1 = 7. The shape agrees with the
    // ordinary rule, and the constructor still has to refuse it.
    p.output = {{1, 1, 7, 1}, Float32, 0, nullptr, Planned, nullptr};
    MemoryPlanner planner{nullptr, 0, 0};
    EXPECT_EQ(CreateConvDenseF32Generic(nullptr, &p, &planner), kStatusBadArgument);
}

// ---- selection -----------------------------------------------------------------------------

TEST(KernelSelection, PicksTheFamilyByTypesAndShapeAndTheLevelByTheFeatureWord) {
    // The two masks differ only in FMA. Float families need it for their AVX2 variant and
    // otherwise fall back to SSE4.1, while families with 8-bit weights reach AVX2 without it.
    constexpr std::uint32_t kAll = CpuSse41 | CpuAvx | CpuAvx2 | CpuFma;
    constexpr std::uint32_t kAvx2NoFma = CpuSse41 | CpuAvx | CpuAvx2;
    struct Case {
        const char* name;
        std::int32_t kh, kw, transposed, groups, in, wt, out;
        std::uint32_t features;
        std::int32_t status;
        // Null for refused rows, where create must keep the null it starts with.
        CreateNodeFn expected;
    };
    // Some rows depend on the order of the tests in the selector. A 1x1 kernel marked transposed
    // is still the plain 1x1 layer, and a 2x2 kernel that is not transposed goes to the dense loop
    // in float and nowhere in 8 bits. Families with one variant return it whatever the feature
    // word says.
    const Case cases[] = {
        {"1x1 float, AVX2+FMA", 1, 1, 0, 1, Float32, Float32, Float32, kAll, 0, CreateConv1x1F32Avx2},
        {"1x1 float, AVX2 without FMA", 1, 1, 0, 1, Float32, Float32, Float32, kAvx2NoFma, 0, CreateConv1x1F32Sse41},
        {"1x1 float, nothing", 1, 1, 0, 1, Float32, Float32, Float32, 0, 0, CreateConv1x1F32Generic},
        {"1x1 8-bit, AVX2 without FMA", 1, 1, 0, 1, UInt8, Int8, UInt8, kAvx2NoFma, 0, CreateConv1x1U8Avx2},
        {"1x1 8-bit, SSE4.1", 1, 1, 0, 1, UInt8, Int8, UInt8, CpuSse41, 0, CreateConv1x1U8Sse41},
        {"1x1 8-bit to float", 1, 1, 0, 1, UInt8, Int8, Float32, 0, 0, CreateConv1x1U8F32Generic},
        {"1x1 marked transposed", 1, 1, 1, 1, Float32, Float32, Float32, CpuSse41, 0, CreateConv1x1F32Sse41},
        {"1x1 8-bit to fixed point", 1, 1, 0, 1, UInt8, Int8, FixedQ28, kAll, kStatusUnsupported, nullptr},
        {"1x1 float with 8-bit weights", 1, 1, 0, 1, Float32, Int8, Float32, kAll, kStatusUnsupported, nullptr},
        {"up 2x2 float", 2, 2, 1, 1, Float32, Float32, Float32, kAll, 0, CreateConvT2x2F32Avx2},
        {"up 2x1 8-bit", 2, 1, 1, 1, UInt8, Int8, UInt8, kAvx2NoFma, 0, CreateConvT2x1U8Avx2},
        {"up 2x1 float, SSE4.1", 2, 1, 1, 1, Float32, Float32, Float32, CpuSse41, 0, CreateConvT2x1F32Sse41},
        {"up 2x2 float to bytes", 2, 2, 1, 1, Float32, Float32, UInt8, kAll, kStatusUnsupported, nullptr},
        {"2x2 not transposed: dense", 2, 2, 0, 1, Float32, Float32, Float32, kAll, 0, CreateConvDenseF32Generic},
        {"2x2 not transposed, 8-bit", 2, 2, 0, 1, UInt8, Int8, UInt8, kAll, kStatusUnsupported, nullptr},
        {"5x5 dense float, one variant", 5, 5, 0, 1, Float32, Float32, Float32, 0, 0, CreateConvDenseF32Generic},
        {"5x5 dense float on AVX2", 5, 5, 0, 1, Float32, Float32, Float32, kAll, 0, CreateConvDenseF32Generic},
        {"3x5 dense float", 3, 5, 0, 1, Float32, Float32, Float32, kAll, 0, CreateConvDenseF32Generic},
        {"5x1 transposed", 5, 1, 1, 1, Float32, Float32, Float32, kAll, kStatusUnsupported, nullptr},
        {"5x5 fixed point to bytes, grouped", 5, 5, 0, 4, FixedQ28, Int8, UInt8, kAll, kStatusUnsupported, nullptr},
        {"3x3 transposed float", 3, 3, 1, 1, Float32, Float32, Float32, kAll, kStatusUnsupported, nullptr},
        {"5x1 float, AVX2+FMA", 5, 1, 0, 1, Float32, Float32, Float32, kAll, 0, CreateConv5x1F32Avx2},
        {"5x1 8-bit, AVX2 without FMA", 5, 1, 0, 1, UInt8, Int8, UInt8, kAvx2NoFma, 0, CreateConv5x1U8Avx2},
        {"5x2 float, AVX2 without FMA", 5, 2, 0, 1, Float32, Float32, Float32, kAvx2NoFma, 0, CreateConv5x2F32Sse41},
        {"5x2 8-bit, nothing", 5, 2, 0, 1, UInt8, Int8, UInt8, 0, 0, CreateConv5x2U8Generic},
        {"5x5 fixed point to float, one variant", 5, 5, 0, 1, FixedQ28, Float32, Float32, kAll, 0,
         CreateConv5x5Q28F32Generic},
        {"5x5 fixed point to bytes", 5, 5, 0, 1, FixedQ28, Int8, UInt8, CpuSse41, 0, CreateConv5x5Q28U8Sse41},
        {"5x5 float to bytes", 5, 5, 0, 1, Float32, Int8, UInt8, kAvx2NoFma, 0, CreateConv5x5F32U8Avx2},
        {"5x5 depthwise 8-bit", 5, 5, 0, 3, UInt8, Int8, UInt8, CpuSse41, 0, CreateConvDepthwise5x5U8Sse41},
        {"5x5 8-bit not grouped", 5, 5, 0, 1, UInt8, Int8, UInt8, kAll, kStatusUnsupported, nullptr},
        {"5x5 grouped float", 5, 5, 0, 4, Float32, Float32, Float32, kAll, 0, CreateConvDepthwiseF32Avx2},
        {"3x5 grouped float, one variant", 3, 5, 0, 4, Float32, Float32, Float32, kAll, 0,
         CreateConvDepthwiseF32Generic},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only kernel size, transposition, groups and types are set. Channel counts, strides and
        // sizes stay 0, so selection must decide without them and leave their checking to the
        // constructors.
        ConvParams p{};
        p.kernelH = c.kh;
        p.kernelW = c.kw;
        p.transposed = c.transposed;
        p.groups = c.groups;
        p.input.dataType = c.in;
        p.weights.dataType = c.wt;
        p.output.dataType = c.out;
        CreateNodeFn create = nullptr;
        EXPECT_EQ(SelectConvolutionKernel(&p, c.features, &create), c.status);
        EXPECT_EQ(create, c.expected);
    }

    // Families whose kernels come with other layer shapes.
    struct Family {
        // Here only the family is asked for. No feature word is involved, so these rows hold on
        // each processor.
        std::int32_t kh, kw, groups, in, wt, out;
        ConvFamily family;
    };
    // Grouped float splits in two by kernel: 5x5 has level variants, while 3x3 falls into the
    // family that has just the generic one. This agrees with the 3x5 grouped row above.
    const Family families[] = {
        {5, 2, 1, UInt8, Int8, UInt8, ConvFamily::Conv5x2U8},
        {5, 1, 1, Float32, Float32, Float32, ConvFamily::Conv5x1F32},
        {5, 5, 4, Float32, Float32, Float32, ConvFamily::ConvDepthwiseF32},
        {5, 5, 1, Float32, Int8, UInt8, ConvFamily::Conv5x5F32U8},
        {5, 5, 1, FixedQ28, Float32, Float32, ConvFamily::Conv5x5Q28F32},
        {5, 5, 1, FixedQ28, Int8, UInt8, ConvFamily::Conv5x5Q28U8},
        {5, 5, 3, UInt8, Int8, UInt8, ConvFamily::ConvDepthwise5x5U8},
        {3, 3, 4, Float32, Float32, Float32, ConvFamily::ConvDepthwiseF32GenericOnly},
    };
    for (const Family& f : families) {
        ConvParams p{};
        p.kernelH = f.kh;
        p.kernelW = f.kw;
        p.groups = f.groups;
        p.input.dataType = f.in;
        p.weights.dataType = f.wt;
        p.output.dataType = f.out;
        ConvFamily family{};
        EXPECT_EQ(ClassifyConvolution(&p, &family), 0);
        EXPECT_EQ(family, f.family);
    }
}

TEST(KernelSelection, ActivationAdditionAndConcatenationRows) {
    struct Act {
        std::int32_t in, out, code;
        CreateNodeFn expected;
    };
    // A null constructor marks a pair of types that has no row for that activation: Sigmoid, for
    // instance, has none with byte output.
    const Act acts[] = {
        {Float32, Float32, Relu6, CreateRelu6F32},      {Float32, Float32, Sigmoid, CreateSigmoidF32},
        {Float32, UInt8, Relu6, CreateRelu6F32U8},      {Float32, FixedQ28, Sigmoid, CreateSigmoidF32Q28},
        {UInt8, Float32, Relu6, CreateRelu6U8F32},      {UInt8, UInt8, Relu6, CreateRelu6U8},
        {UInt8, UInt8, Sigmoid, nullptr},               {Float32, UInt8, Sigmoid, nullptr},
        {Float32, FixedQ28, Relu6, nullptr},            {Int8, Int8, Relu6, nullptr},
    };
    for (const Act& a : acts) {
        ActivationParams p{};
        p.code = a.code;
        p.input.dataType = a.in;
        p.output.dataType = a.out;
        CreateNodeFn create = nullptr;
        // An activation without a row gives kStatusBadArgument, whereas an unknown convolution
        // gives kStatusUnsupported. A caller that tells the two apart relies on this.
        EXPECT_EQ(SelectActivationKernel(&p, &create), a.expected ? 0 : kStatusBadArgument);
        EXPECT_EQ(create, a.expected);
    }
    AddParams add{};
    CreateNodeFn create = nullptr;
    add.inputA.dataType = add.output.dataType = UInt8;
    EXPECT_EQ(SelectAddKernel(&add, &create), 0);
    EXPECT_EQ(create, CreateAddU8S8);
    // Byte input with float output has no addition row.
    add.output.dataType = Float32;
    EXPECT_EQ(SelectAddKernel(&add, &create), kStatusBadArgument);
    ConcatParams concat{};
    concat.axis = 1;
    EXPECT_EQ(SelectConcatKernel(&concat, &create), 0);
    EXPECT_EQ(create, CreateConcatF32);
    concat.axis = 2;
    // The selector answers axis 2 with kStatusBadArgument, while the concatenation constructors
    // answer the same axis with kStatusUnsupported, as their own test shows.
    EXPECT_EQ(SelectConcatKernel(&concat, &create), kStatusBadArgument);
}

TEST(CpuFeatureWord, ReadsLeavesOneAndSevenAndNeedsTheSavedYmmState) {
    // Bit positions of CPUID leaf 1, register ECX. The two on the next line belong to leaf 7,
    // register EBX.
    constexpr std::uint32_t sse41 = 1u << 19, fma = 1u << 12, osxsave = 1u << 27, avx = 1u << 28;
    constexpr std::uint32_t avx2 = 1u << 5, avx512 = 1u << 16;
    struct Case {
        // In order: the highest leaf, the leaf 1 word, the leaf 7 word and the register-state mask
        // of the operating system.
        CpuidWords words;
        std::uint32_t expected;
    };
    // In the last word, bit 1 stands for saved XMM and bit 2 for saved YMM registers, so 0x6 has
    // both and 0x2 only the first. Without saved YMM state or without OSXSAVE the AVX, AVX2 and
    // FMA bits are dropped although the processor reports them, and SSE4.1 stays.
    const Case cases[] = {
        {{7, sse41 | fma | osxsave | avx, avx2 | avx512, 0x6}, CpuSse41 | CpuFma | CpuAvx | CpuAvx2 | CpuAvx512F},
        {{6, sse41 | fma | osxsave | avx, avx2, 0x6}, CpuSse41 | CpuFma | CpuAvx},  // leaf 7 not reported
        {{7, sse41 | fma | osxsave | avx, avx2, 0x2}, CpuSse41},                  // YMM state not saved
        {{7, sse41 | fma | avx, avx2, 0x6}, CpuSse41},                            // no OSXSAVE
        {{1, 0, 0, 0}, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(CpuFeaturesFromCpuid(c.words), c.expected);
    // The same word gives two levels: without FMA the float kernels stay at SSE4.1 while the
    // integer kernels go to AVX2.
    EXPECT_EQ(FloatLevel(CpuSse41 | CpuAvx2), KernelLevel::Sse41);
    EXPECT_EQ(IntegerLevel(CpuSse41 | CpuAvx2), KernelLevel::Avx2);
    // AVX2 and FMA are enough by themselves. The SSE4.1 bit is not asked for as well.
    EXPECT_EQ(FloatLevel(CpuAvx2 | CpuFma), KernelLevel::Avx2);
    EXPECT_EQ(IntegerLevel(0), KernelLevel::Generic);

    // The runtime's mask narrows what the processor reports.
    const std::uint32_t saved = CpuFeatureMask();
    // The mask outlives this test, so the saved value has to be put back for the tests that run
    // later in the same process.
    SetCpuFeatureMask(CpuSse41);
    // Tests that nothing besides SSE4.1 is left, which also holds on a processor that lacks
    // SSE4.1.
    EXPECT_EQ(ReadCpuFeatures() & ~std::uint32_t{CpuSse41}, 0u);
    SetCpuFeatureMask(saved);
}

// ---- activation, addition, concatenation -------------------------------------------------------

// Creates a node with one of the simple variants and runs it on bound tensors.
template <typename Params>
std::int32_t CreateAndRun(CreateNodeFn create, const Params& params, std::int32_t* nodeBytes = nullptr,
                          std::int32_t* scratch = nullptr) {
    // First pass: with no base address the constructor only counts, and its figures size the
    // memory for the second pass.
    MemoryPlanner sizing{nullptr, 0, 0};
    if (const std::int32_t s = create(nullptr, &params, &sizing); s != 0) return s;
    // 64-bit words give the alignment, and the added word covers a size that is not a multiple of
    // 8: 224 bytes give 29 words, 232 bytes.
    std::vector<std::uint64_t> arena(static_cast<std::size_t>(sizing.nodeBytes) / 8 + 1);
    MemoryPlanner placing{reinterpret_cast<std::uint8_t*>(arena.data()), 0, 0};
    LayerNode* node = nullptr;
    if (const std::int32_t s = create(&node, &params, &placing); s != 0) return s;
    // The figures come from the sizing pass. They are written only when both passes succeed, so a
    // caller must check the status before using them.
    if (nodeBytes != nullptr) *nodeBytes = sizing.nodeBytes;
    if (scratch != nullptr) *scratch = sizing.maxScratch;
    // The arena ends with this function, so the node is run here and never handed out. The slots
    // of the record must already hold their buffers.
    return node->execute(node);
}

// Runs each activation row on the same inputs and compares the output as raw bytes, so float and
// fixed-point results must agree in each bit.
TEST(Activations, MatchTheReferenceIncludingTheQuantisedEdges) {
    std::mt19937 rng(14);
    auto x = RandomFloats(rng, 3 * 7 * 5, 9.0f);
    // The clamp ends, values beyond them, both zeros and large arguments for the sigmoid. On the
    // byte scale 3.0 x 255 / 6 = 127.5 and 0.011764706 x 255 / 6 is about 0.5, the halves where
    // rounding decides.
    const float edges[] = {6.0f, 3.0f, -1.0f, 0.0f, 0.011764706f, 7.5f, -0.0f, 40.0f, -40.0f, 88.0f};
    std::copy(std::begin(edges), std::end(edges), x.begin());
    const auto bytes = RandomInts<std::uint8_t>(rng, x.size(), 0, 255);
    struct Case {
        CreateNodeFn create;
        std::int32_t code, in, out;
    };
    const Case cases[] = {{CreateRelu6F32, Relu6, Float32, Float32}, {CreateSigmoidF32, Sigmoid, Float32, Float32},
                          {CreateRelu6F32U8, Relu6, Float32, UInt8}, {CreateSigmoidF32Q28, Sigmoid, Float32, FixedQ28},
                          {CreateRelu6U8F32, Relu6, UInt8, Float32}, {CreateRelu6U8, Relu6, UInt8, UInt8}};
    Reference ref;
    std::vector<std::vector<std::uint8_t>> outputs;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in * 10 + c.out);
        BufferSlot inSlot{}, outSlot{}, scratchSlot{};
        ActivationParams p{};
        p.code = c.code;
        p.input = {{1, 3, 7, 5}, c.in, 0, nullptr, Planned, &inSlot};
        p.output = {{1, 3, 7, 5}, c.out, 0, nullptr, Planned, &outSlot};
        p.scratch = &scratchSlot;
        std::vector<std::uint8_t> input(c.in == Float32 ? x.size() * 4 : bytes.size());
        std::memcpy(input.data(), c.in == Float32 ? static_cast<const void*>(x.data()) : bytes.data(), input.size());
        std::vector<std::uint8_t> output(x.size() * ElementBytes(c.out));
        // Provided for each row, though only one of them asks for scratch.
        std::vector<std::uint8_t> scratch(Pad8(x.size()) + 8);
        inSlot.data = input.data();
        outSlot.data = output.data();
        scratchSlot.data = scratch.data();
        std::int32_t nodeBytes = 0, scratchBytes = 0;
        ASSERT_EQ(CreateAndRun(c.create, p, &nodeBytes, &scratchBytes), 0);
        EXPECT_EQ(nodeBytes, 224);
        // Only the byte-to-float ReLU needs scratch: its padded input length and 8 bytes more. The
        // other rows must report 0.
        EXPECT_EQ(scratchBytes, c.create == CreateRelu6U8F32 ? static_cast<std::int32_t>(Pad8(x.size()) + 8) : 0);
        ref.Request("{\"op\":\"activation\",\"code\":" + std::to_string(c.code) + ",\"out_type\":" +
                    std::to_string(c.out) + "}");
        if (c.in == Float32) {
            ref.Array("f32", {3, 7, 5}, x);
        } else {
            ref.Array("u8", {3, 7, 5}, bytes);
        }
        outputs.push_back(output);
        if (c.create == CreateRelu6F32U8) {
            EXPECT_EQ(output[0], 255);  // 6.0
            EXPECT_EQ(output[1], 128);  // 127.5 away from zero
            EXPECT_EQ(output[2], 0);    // -1.0
        }
        // Wrong types for the row.
        p.output.dataType = c.out == UInt8 ? Int8 : UInt8;
        // A constructor takes only its own pair of types: CreateRelu6F32 refuses byte output
        // although another constructor covers it. The record is changed after the run, so the
        // result above is not affected.
        MemoryPlanner planner{nullptr, 0, 0};
        EXPECT_EQ(c.create(nullptr, &p, &planner), kStatusBadArgument);
    }
    ref.Run();
    for (const auto& output : outputs) EXPECT_EQ(output, ref.Next<std::uint8_t>(output.size()));
}

// The output is four times as long as the input and begins at the same address, so writing the
// first float overwrites the first four input bytes. The kernel has to have read its input before
// it writes.
TEST(Activations, EightBitReluToFloatMayShareItsBuffer) {
    // Room for 8 floats. The 8 input bytes take up only the first quarter.
    std::vector<std::uint8_t> buffer(4 * 8, 0);
    const std::uint8_t values[] = {0, 1, 128, 255, 17, 200, 254, 3};
    std::memcpy(buffer.data(), values, sizeof values);
    // One slot stands behind both descriptors, which makes the two tensors share memory.
    BufferSlot slot{0, buffer.data()}, scratchSlot{};
    std::vector<std::uint8_t> scratch(24);
    scratchSlot.data = scratch.data();
    ActivationParams p{};
    p.input = {{1, 1, 8, 1}, UInt8, 0, nullptr, Planned, &slot};
    p.output = {{1, 1, 8, 1}, Float32, 0, nullptr, Planned, &slot};
    p.scratch = &scratchSlot;
    ASSERT_EQ(CreateAndRun(CreateRelu6U8F32, p), 0);
    for (int i = 0; i < 8; ++i) {
        float y;
        std::memcpy(&y, buffer.data() + 4 * i, 4);
        // Compared for equality with the same float steps: multiply by the step, then clamp to 0
        // ... 6. Input 0 must give exactly 0.
        EXPECT_EQ(y, std::fmin(std::fmax(static_cast<float>(values[i]) * kRelu6Step, 0.0f), 6.0f));
    }
}

// The float part checks plain sums bit for bit. The second part adds a signed tensor to an
// unsigned one with the result held to 0 ... 255.
TEST(Addition, FloatAndSaturatingEightBitAgainstTheReference) {
    std::mt19937 rng(15);
    const std::int32_t dims[4] = {1, 4, 6, 3};
    const std::size_t n = 72;
    {
        auto a = RandomFloats(rng, n), b = RandomFloats(rng, n);
        std::vector<float> y(n);
        BufferSlot sa{0, a.data()}, sb{0, b.data()}, sy{0, y.data()};
        AddParams p{};
        p.inputA = {{dims[0], dims[1], dims[2], dims[3]}, Float32, 0, nullptr, Planned, &sa};
        p.inputB = p.inputA;
        // The descriptor was copied from input A, so its slot has to be replaced. Otherwise both
        // inputs would read the same buffer.
        p.inputB.data = &sb;
        p.output = p.inputA;
        p.output.data = &sy;
        std::int32_t nodeBytes = 0;
        ASSERT_EQ(CreateAndRun(CreateAddF32, p, &nodeBytes), 0);
        EXPECT_EQ(nodeBytes, 280);
        Reference ref("{\"op\":\"add_f32\"}");
        ref.Array("f32", {72}, a).Array("f32", {72}, b).Run();
        EXPECT_TRUE(SameBits(y, ref.Next<float>(n)));
        // Width 2 against 3: addition takes tensors of equal shape only and does not stretch the
        // smaller one.
        p.inputB.dims[3] = 2;
        MemoryPlanner planner{nullptr, 0, 0};
        EXPECT_EQ(CreateAddF32(nullptr, &p, &planner), kStatusBadArgument);
    }
    {
        auto a = RandomInts<std::uint8_t>(rng, n, 0, 255);
        auto b = RandomInts<std::int8_t>(rng, n, -128, 127);
        // 250 + 10 = 260 is held at 255, and 5 - 10 = -5 in the next line at 0. Wrapping
        // arithmetic would give 4 and 251.
        a[0] = 250, b[0] = 10;  // 255
        a[1] = 5, b[1] = -10;   // 0
        std::vector<std::uint8_t> y(n);
        BufferSlot sa{0, a.data()}, sb{0, b.data()}, sy{0, y.data()};
        AddParams p{};
        p.inputA = {{1, 4, 6, 3}, UInt8, 0, nullptr, Planned, &sa};
        p.inputB = {{1, 4, 6, 3}, Int8, 0, nullptr, Planned, &sb};
        p.output = {{1, 4, 6, 3}, UInt8, 0, nullptr, Planned, &sy};
        ASSERT_EQ(CreateAndRun(CreateAddU8S8, p), 0);
        Reference ref("{\"op\":\"add_u8s8\"}");
        ref.Array("u8", {72}, a).Array("i8", {72}, b).Run();
        EXPECT_EQ(y, ref.Next<std::uint8_t>(n));
        EXPECT_EQ(y[0], 255);
        EXPECT_EQ(y[1], 0);
        // The second input has to be Int8. Two unsigned inputs are refused even though the first
        // input and the output are right.
        p.inputB.dataType = UInt8;
        MemoryPlanner planner{nullptr, 0, 0};
        EXPECT_EQ(CreateAddU8S8(nullptr, &p, &planner), kStatusBadArgument);
    }
}

// Joining channels only moves data, so random bytes serve for both element types and the
// comparison sees each bit, even where four bytes form a NaN.
TEST(Concatenation, JoinsChannelsAndRefusesMismatchedPlanes) {
    std::mt19937 rng(16);
    for (const std::int32_t type : {Float32, UInt8}) {
        // 4 for floats and 1 for bytes, so the float inputs are 3 x 5 x 2 x 4 = 120 and 160 bytes
        // long.
        const std::int32_t e = static_cast<std::int32_t>(ElementBytes(type));
        const auto a = RandomInts<std::uint8_t>(rng, 3u * 5 * 2 * e, 0, 255);
        const auto b = RandomInts<std::uint8_t>(rng, 4u * 5 * 2 * e, 0, 255);
        std::vector<std::uint8_t> y(a.size() + b.size());
        BufferSlot sa{0, const_cast<std::uint8_t*>(a.data())}, sb{0, const_cast<std::uint8_t*>(b.data())},
            sy{0, y.data()};
        ConcatParams p{};
        p.axis = 1;
        p.inputA = {{1, 3, 5, 2}, type, 0, nullptr, Planned, &sa};
        p.inputB = {{1, 4, 5, 2}, type, 0, nullptr, Planned, &sb};
        p.output = {{1, 7, 5, 2}, type, 0, nullptr, Planned, &sy};
        const CreateNodeFn create = type == Float32 ? CreateConcatF32 : CreateConcatU8;
        std::int32_t nodeBytes = 0;
        ASSERT_EQ(CreateAndRun(create, p, &nodeBytes), 0);
        EXPECT_EQ(nodeBytes, 272);
        Reference ref("{\"op\":\"concat\"}");
        // In channel-first layout one channel is one run of 5 x 2 x e bytes. The reference can
        // therefore join both inputs as byte rows along the first axis.
        ref.Array("u8", {3, 5 * 2 * e}, a).Array("u8", {4, 5 * 2 * e}, b).Run();
        EXPECT_EQ(y, ref.Next<std::uint8_t>(y.size()));
        MemoryPlanner planner{nullptr, 0, 0};
        p.inputB.dims[2] = 4;  // would read past the second input
        EXPECT_EQ(create(nullptr, &p, &planner), kStatusBadArgument);
        // Restores the height so that the axis is the only thing wrong in the next call.
        p.inputB.dims[2] = 5;
        p.axis = 2;
        EXPECT_EQ(create(nullptr, &p, &planner), kStatusUnsupported);
    }
}

// ---- numeric helpers --------------------------------------------------------------------------------

TEST(NumericHelpers, RoundingRulesAndLayouts) {
    // Two channels of four positions. The second channel holds 5, -3, 600 and 7, which scale by
    // 0.5 to 2.5, -1.5, 300 and 3.5 and so reach both clamps and a second tie.
    const std::int32_t acc[8] = {5, 5, 5, 5, 5, -3, 600, 7};
    const float scale[2] = {0.5f, 0.5f};
    const float bias[2] = {0.0f, 0.0f};  // 2.5 per element of channel 0
    std::uint8_t away[8], even[8];
    RequantizeToUInt8(acc, away, 2, 4, 1, bias, scale);
    RequantizeToUInt8Simd(acc, even, 2, 4, 1, bias, scale);
    EXPECT_EQ(away[0], 3);
    EXPECT_EQ(even[0], 2);
    EXPECT_EQ(away[5], 0);
    EXPECT_EQ(away[6], 255);
    EXPECT_EQ(even[7], 4);  // 3.5 to even

    // Rows of at least 4: nearest with ties to even, clamped to the byte range,
    // NaN to 0; acc 1 with the value as multiplier makes the operand the value.
    std::vector<float> values{-1.0f, -0.5f, std::nextafter(-0.5f, 0.0f), -0.0f, 0.5f, 1.5f, 253.5f, 254.5f,
                              std::nextafter(254.5f, 255.0f), 255.5f, 1e9f, -1e9f, std::nanf(""), INFINITY, -INFINITY};
    // Quarter steps from -3 to 260 pass through each whole number, each half and the quarters
    // beside them over the full byte range and a little past both ends.
    for (int q = -12; q <= 1040; ++q) values.push_back(0.25f * static_cast<float>(q));
    for (const float v : values) {
        const std::int32_t ones[4] = {1, 1, 1, 1};
        const float m[1] = {v};
        const float b[1] = {0.0f};
        std::uint8_t y[4];
        RequantizeToUInt8Simd(ones, y, 1, 4, 1, b, m);
        // Under the default rounding mode nearbyint takes ties to even, which makes it the model
        // for the vector rule.
        const float r = std::nearbyint(v);
        // The negated comparison also catches NaN, for which r > 0 is false. The range is settled
        // before the cast, because converting NaN or an infinity to int is undefined.
        const int expected = !(r > 0.0f) ? 0 : (r >= 255.0f ? 255 : static_cast<int>(r));
        EXPECT_EQ(y[0], expected) << v;
    }
    // 0.5 x 5 = 2.5 gives 3: these helpers round halves away from zero, as the generic level does.
    // For int8 this holds on both sides, 2.5 to 3 and -2.5 to -3.
    EXPECT_EQ(QuantizeUnitToUInt8(0.5f, 5.0f), 3);
    EXPECT_EQ(QuantizeUnitToUInt8(-2.0f, 5.0f), 0);
    EXPECT_EQ(QuantizeToInt8(5, 0.5f), 3);
    EXPECT_EQ(QuantizeToInt8(-5, 0.5f), -3);
    EXPECT_EQ(QuantizeToInt8(1000, 1.0f), 127);
    EXPECT_EQ(QuantizeToInt8(-1000, 1.0f), -128);

    // The lanes start at 1 to 4, so a step that overwrites them instead of adding to them fails.
    std::int32_t lanes[4] = {1, 2, 3, 4};
    std::uint8_t u[16];
    std::int8_t s[16];
    for (int i = 0; i < 16; ++i) {
        // Large unsigned values against both ends of int8. In lane 0: 255 x 127 - 254 x 128 + 253
        // x 127 - 252 x 128 = -252, and with the starting 1 it ends at -251.
        u[i] = static_cast<std::uint8_t>(255 - i);
        s[i] = static_cast<std::int8_t>(i % 2 ? -128 : 127);
    }
    DotU8S8x16(lanes, u, s);
    for (int k = 0; k < 4; ++k) {
        std::int32_t expected = k + 1;
        // Lane k takes the four neighbouring pairs from 4k on, not each fourth pair.
        for (int i = 0; i < 4; ++i) expected += u[4 * k + i] * s[4 * k + i];
        EXPECT_EQ(lanes[k], expected);
    }

    // [C=2][H=3][W=2] -> [H][C][W], padded with two zero rows either side.
    float src[12];
    for (int i = 0; i < 12; ++i) src[i] = static_cast<float>(i + 1);
    // 3 rows and two padding rows on either side make 7. The buffer is not initialised, so the
    // zeros checked below must have been written by the function.
    float padded[7 * 2 * 2];
    PadTransposeToPositionMajor32(src, padded, 2, 3, 2);
    for (int row = 0; row < 7; ++row) {
        for (int c = 0; c < 2; ++c) {
            for (int w = 0; w < 2; ++w) {
                // Padded row r holds source row r - 2. For row 2, channel 1, column 0 the source
                // index is (1 x 3 + 0) x 2 = 6, whose value is 7.
                const float expected = (row < 2 || row >= 5) ? 0.0f : src[(c * 3 + row - 2) * 2 + w];
                EXPECT_EQ(padded[(row * 2 + c) * 2 + w], expected);
            }
        }
    }
    // Weights [O=2][C=3][2][2] -> mode 1 [O][kh][kw][C]; swap [O][C] -> [C][O].
    float w[24], mode1[24], swapped[24];
    // Each value equals its own index, so a misplaced element shows where it came from.
    for (int i = 0; i < 24; ++i) w[i] = static_cast<float>(i);
    ReorderWeights32(w, mode1, 2, 3, 2, 2, 1);
    SwapLeadingAxes32(w, swapped, 2, 3, 2, 2);
    for (int o = 0; o < 2; ++o) {
        for (int c = 0; c < 3; ++c) {
            for (int t = 0; t < 4; ++t) {
                // w[4], which is output 0, channel 1, tap 0, moves to index 1 here because the
                // channel becomes the innermost axis. After the swap below it is at index (1 x 2 +
                // 0) x 4 = 8.
                EXPECT_EQ(mode1[(o * 4 + t) * 3 + c], w[(o * 3 + c) * 4 + t]);
                EXPECT_EQ(swapped[(c * 2 + o) * 4 + t], w[(o * 3 + c) * 4 + t]);
            }
        }
    }
}

// Splits six samples into two calls of three. The fourth output is right only if the last input
// and output of the first block were carried over.
TEST(FirstOrderFilter, RunsTheDifferenceEquationAcrossBlocksAndFlushesTinyState) {
    // The alignment matters: Init refuses a filter that is not on an 8-byte boundary, as the last
    // check shows.
    alignas(8) FirstOrderFilter filter{};
    // Feedback first, then the weights of the current and the previous input. The feedback is
    // subtracted, so -0.5 appears as + 0.5 y1 in the expected equation.
    const float coefficients[3] = {-0.5f, 0.25f, 0.125f};
    ASSERT_EQ(FirstOrderFilterInit(&filter, coefficients), 0);
    std::vector<float> x{1.0f, 0.0f, 0.0f, 2.0f, -1.0f, 0.5f};
    std::vector<float> y(x.size());
    ASSERT_EQ(FirstOrderFilterProcess(&filter, x.data(), y.data(), 3), 0);
    ASSERT_EQ(FirstOrderFilterProcess(&filter, x.data() + 3, y.data() + 3, 3), 0);
    float x1 = 0, y1 = 0;
    for (std::size_t n = 0; n < x.size(); ++n) {
        // The first outputs are 0.25, 0.125 + 0.5 x 0.25 = 0.25, 0.5 x 0.25 = 0.125 and 0.5 + 0.5
        // x 0.125 = 0.5625. Such short binary fractions are exact in float, so equality is a fair
        // test.
        const float expected = (0.25f * x[n] + 0.125f * x1) + 0.5f * y1;
        EXPECT_EQ(y[n], expected);
        x1 = x[n];
        y1 = expected;
    }
    // Set by hand, as decaying this far would take many samples. The tiny state must become 0 even
    // in a call with no samples.
    filter.previousOutput = 1e-16f;
    EXPECT_EQ(FirstOrderFilterProcess(&filter, x.data(), y.data(), 0), 0);
    EXPECT_EQ(filter.previousOutput, 0.0f);
    // The two functions answer a null filter differently: processing gives kStatusBadArgument and
    // initialising gives kStatusMissing.
    EXPECT_EQ(FirstOrderFilterProcess(nullptr, x.data(), y.data(), 1), kStatusBadArgument);
    EXPECT_EQ(FirstOrderFilterInit(nullptr, coefficients), kStatusMissing);
    // The array itself is aligned to 8, so raw + 4 is certain to be off the boundary. The pointer
    // is passed only to be refused.
    alignas(8) std::uint8_t raw[24];
    EXPECT_EQ(FirstOrderFilterInit(reinterpret_cast<FirstOrderFilter*>(raw + 4), coefficients), kStatusMisaligned);
}

}  // namespace
}  // namespace Kiv::Nn
