// Window (5x1, 5x2, 5x5), depthwise and grouped convolutions against the
// reference interpreter (nn_reference.py) on random shapes, at every level
// this processor runs; their constructors' checks and accounting.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <iterator>
#include <string>
#include <vector>

#include "ConvTestLayer.h"
#include "kiv/nn-runtime/Kernels.h"

namespace Kiv::Nn {
namespace {

using Testing::As;
using Testing::ForcedLevel;
using Testing::Geometry;
using Testing::Layer;
using Testing::LayerRun;
using Testing::Multipliers;
using Testing::Name;
using Testing::RunLayer;
using Testing::MaxUlp;
using Testing::RandomFloats;
using Testing::RandomInts;
using Testing::Reference;
using Testing::RunnableLevels;
using Testing::SameBits;

using Creates = CreateNodeFn[3];

// Sits at namespace scope so that the captureless lambda in the constructors' table can take its
// address and still convert to a plain function pointer.
const float kZeroScale = 0.0f;

// ---- 5x1 and 5x2 float ------------------------------------------------------------------

struct FloatWindowCase {
    const char* name;
    Geometry g;
    // Held by pointer, so the layer stays at one heap address while the cases vector grows. It
    // also makes the case move-only, hence the std::move at push_back.
    std::unique_ptr<Layer> layer;
    std::vector<float> x;
};

// Works in two passes. The first fills the layers and queues the requests, one Run() computes them
// together, and the second reads the replies back in the order they were queued. Adding, dropping
// or reordering a request or a Next call on one side shifts what later reads receive.
TEST(WindowFloat, EachLevelFollowsItsSummationOrder) {
    struct Family {
        const char* name;
        std::int32_t kw;
        // Indexed by the integer value of KernelLevel, so the initialisers must stay in the order
        // generic, SSE4.1, AVX2.
        Creates create;
        std::vector<Geometry> shapes;
    };
    // Geometry lists kernel height, kernel width, channels, rows and outputs. The shapes mix
    // channel and output counts that are multiples of 4 or 8 with ones that are not, because the
    // order expected below depends on them. 2056 channels divide by 8, 2052 by 4 but not by 8, and
    // 2049 by neither.
    const Family families[] = {
        {"Conv5x1F32", 1, {CreateConv5x1F32Generic, CreateConv5x1F32Sse41, CreateConv5x1F32Avx2},
         {{5, 1, 1, 1, 1}, {5, 1, 3, 2, 5}, {5, 1, 7, 3, 8}, {5, 1, 4, 5, 8}, {5, 1, 8, 8, 16}, {5, 1, 12, 7, 8},
          {5, 1, 9, 4, 3}, {5, 1, 16, 1, 8}, {5, 1, 2056, 2, 8}, {5, 1, 2052, 3, 8}}},
        {"Conv5x2F32", 2, {CreateConv5x2F32Generic, CreateConv5x2F32Sse41, CreateConv5x2F32Avx2},
         {{5, 2, 1, 1, 1}, {5, 2, 3, 2, 2}, {5, 2, 5, 3, 7}, {5, 2, 4, 8, 8}, {5, 2, 8, 5, 16}, {5, 2, 2049, 3, 2},
          {5, 2, 2052, 4, 8}}},
    };
    // One fixed-seed generator feeds the weights, biases and inputs in turn, so a change to the
    // shapes or to the order of the draws alters the data of the cases after it.
    std::mt19937 rng(31);
    std::vector<FloatWindowCase> cases;
    Reference ref;
    for (const Family& family : families) {
        for (const Geometry& g : family.shapes) {
            FloatWindowCase c{family.name, g, std::make_unique<Layer>(g, Float32, Float32, Float32), {}};
            Layer& layer = *c.layer;
            layer.weightsF = RandomFloats(rng, layer.WeightCount());
            layer.bias = RandomFloats(rng, static_cast<std::size_t>(g.o), 0.5f);
            c.x = RandomFloats(rng, layer.InCount(), 2.0f);
            // The same tensors go out three times and just the level differs, since a float sum
            // depends on the order of its additions. The replies fill expected[0] to expected[2]
            // in this order.
            for (const char* level : {"generic", "sse41", "avx2"}) {
                ref.Request(std::string("{\"op\":\"window_f32\",\"level\":\"") + level + "\"}");
                ref.Array("f32", layer.InShape(), c.x).Array("f32", layer.WeightShape(), layer.weightsF);
                ref.Array("f32", {g.o}, layer.bias);
            }
            cases.push_back(std::move(c));
        }
    }
    ref.Run();
    const auto levels = RunnableLevels();
    for (FloatWindowCase& c : cases) {
        const Geometry& g = c.g;
        SCOPED_TRACE(Name(c.name, g));
        const std::size_t n = c.layer->OutCount();
        std::vector<float> expected[3];
        std::vector<double> exact, magnitude;
        // Each reply holds the float result, then the double sum, then the double magnitude that
        // scales the error bound. All three must be read even though the two double arrays are
        // overwritten on each pass and the last reply's values are kept.
        for (auto& e : expected) {
            e = ref.Next<float>(n);
            exact = ref.Next<double>(n);
            magnitude = ref.Next<double>(n);
        }
        // A kernel width of 2 marks the second family. This relies on the order of the families
        // table, as the case itself stores no constructors.
        const bool wide = g.kw == 2;
        const Creates& creates = wide ? families[1].create : families[0].create;
        for (const ForcedLevel& level : levels) {
            SCOPED_TRACE(level.name);
            // The input size is passed in bytes, four per float. The -1 stands where the 8-bit
            // tests give the offset of their int32 accumulators, and just the output y is used
            // here.
            const auto y = As<float>(RunLayer(*c.layer, creates[static_cast<int>(level.level)], c.x.data(),
                                              c.x.size() * 4, -1)
                                         .y);
            // An assertion rather than an expectation, because the loops below index y up to n.
            ASSERT_EQ(y.size(), n);
            // Every level within the forward error bound of its sum.
            const double bound = (10.0 * g.c + 4.0) * std::ldexp(1.0, -24);
            for (std::size_t i = 0; i < n; ++i) ASSERT_LE(std::fabs(y[i] - exact[i]), bound * magnitude[i]) << i;
            // Starts from the generic order, which a vector level must also reproduce when the
            // shape does not fit its blocks. For 5x1 with 4 channels and 8 outputs, SSE4.1 is held
            // to expected[1], while AVX2 falls back to expected[0] because 4 is not a multiple of
            // 8.
            std::vector<float>* order = &expected[0];
            if (level.level == KernelLevel::Sse41) {
                if (wide) continue;  // pair sums in an order of its own: the bound only
                if (g.o % 8 == 0 && g.c % 4 == 0) order = &expected[1];
            } else if (level.level == KernelLevel::Avx2) {
                // For 5x2 the AVX2 order applies whatever the shape. For 5x1 both the outputs and
                // the channels must be multiples of 8.
                if (wide || (g.o % 8 == 0 && g.c % 8 == 0)) order = &expected[2];
            }
            EXPECT_TRUE(SameBits(y, *order)) << "max ulp " << MaxUlp(y, *order);
        }
    }
}

// ---- 5x1 and 5x2 8-bit -----------------------------------------------------------------

struct WindowByteCase {
    const char* name;
    Geometry g;
    // Points into an array local to the test body, so that array has to outlive the cases.
    const CreateNodeFn* create;
    std::unique_ptr<Layer> layer;
    std::vector<std::uint8_t> x;
};

// Integer sums do not depend on the order of addition, so one request per case serves the three
// levels and the accumulators must agree exactly. The output bytes come in two reference versions,
// one for the generic level and one for the vector levels.
TEST(WindowBytes, AccumulatorsAreExactAtEveryLevelAcrossChunks) {
    const CreateNodeFn u5x1[] = {CreateConv5x1U8Generic, CreateConv5x1U8Sse41, CreateConv5x1U8Avx2};
    const CreateNodeFn u5x2[] = {CreateConv5x2U8Generic, CreateConv5x2U8Sse41, CreateConv5x2U8Avx2};
    // The kernel width is 0 as a placeholder. The loop below takes each geometry by value and sets
    // it to 1 or 2, so the same shapes serve both window widths.
    const Geometry shapes[] = {{5, 0, 1, 1, 1},  {5, 0, 3, 2, 5},  {5, 0, 17, 3, 8}, {5, 0, 9, 4, 16},
                               {5, 0, 33, 7, 9}, {5, 0, 24, 8, 8}, {5, 0, 2049, 3, 2}};
    std::mt19937 rng(32);
    std::vector<WindowByteCase> cases;
    Reference ref;
    for (std::int32_t kw : {1, 2}) {
        for (Geometry g : shapes) {
            g.kw = kw;
            WindowByteCase c{kw == 1 ? "Conv5x1U8" : "Conv5x2U8", g, kw == 1 ? u5x1 : u5x2,
                       std::make_unique<Layer>(g, UInt8, Int8, UInt8), {}};
            Layer& layer = *c.layer;
            // The weights and the input span their whole types, -128 included. The largest case
            // has 2049 x 10 = 20490 products of at most 255 x 128, about 6.7e8 in total, which
            // still fits an int32.
            layer.weightsQ = RandomInts<std::int8_t>(rng, layer.WeightCount(), -128, 127);
            layer.bias = RandomFloats(rng, static_cast<std::size_t>(g.o), 64.0f);
            // The last argument is the number of products in one accumulator, for example 3 x 5 x
            // 2 = 30 for a 5x2 window over 3 channels.
            layer.scale = Multipliers(rng, g.o, g.c * 5 * kw);
            c.x = RandomInts<std::uint8_t>(rng, layer.InCount(), 0, 255);
            ref.Request("{\"op\":\"window_u8\"}");
            ref.Array("u8", layer.InShape(), c.x).Array("i8", layer.WeightShape(), layer.weightsQ);
            ref.Array("f32", {g.o}, layer.scale).Array("f32", {g.o}, layer.bias);
            cases.push_back(std::move(c));
        }
    }
    ref.Run();
    for (WindowByteCase& c : cases) {
        SCOPED_TRACE(Name(c.name, c.g));
        const std::size_t n = c.layer->OutCount();
        // The reads must follow the reply's layout: int32 accumulators first, then the two byte
        // outputs.
        const auto acc = ref.Next<std::int32_t>(n);
        const auto away = ref.Next<std::uint8_t>(n);
        const auto even = ref.Next<std::uint8_t>(n);
        // The accumulators lie behind an input copy with four extra rows, two above and two below.
        // For 3 rows, 2 channels and width 1 that is 7 x 2 x 1 = 14 bytes before Pad8. A change to
        // the kernels' scratch layout has to be repeated here.
        const auto accOffset = static_cast<std::int64_t>(Pad8(static_cast<std::uint64_t>(c.g.h + 4) * c.g.c * c.g.kw));
        for (const ForcedLevel& level : RunnableLevels()) {
            SCOPED_TRACE(level.name);
            const LayerRun run = RunLayer(*c.layer, c.create[static_cast<int>(level.level)], c.x.data(), c.x.size(), accOffset);
            EXPECT_EQ(run.acc, acc);
            EXPECT_EQ(run.y, level.level == KernelLevel::Generic ? away : even);
        }
    }
}

// ---- 5x5 windows on fixed-point and quantised input ----------------------------------------

TEST(FixedPointWindow, FloatOutputMatchesTheReferenceBitForBit) {
    // Just the generic constructor is run for this type pair, so one expected output per shape is
    // enough. The layers and inputs vectors are filled in step and share their index with shapes.
    const Geometry shapes[] = {{5, 5, 1, 1, 1}, {5, 5, 3, 2, 4}, {5, 5, 5, 3, 2}, {5, 5, 4, 7, 3}};
    std::mt19937 rng(33);
    Reference ref;
    std::vector<std::unique_ptr<Layer>> layers;
    std::vector<std::vector<std::int32_t>> inputs;
    for (const Geometry& g : shapes) {
        auto layer = std::make_unique<Layer>(g, FixedQ28, Float32, Float32);
        layer->weightsF = RandomFloats(rng, layer->WeightCount());
        layer->bias = RandomFloats(rng, static_cast<std::size_t>(g.o), 0.5f);
        // With 28 fraction bits, a bound of 2^29 corresponds to values from -2.0 to 2.0.
        inputs.push_back(RandomInts<std::int32_t>(rng, layer->InCount(), -(1 << 29), 1 << 29));
        ref.Request("{\"op\":\"q28_f32\"}").Array("i32", layer->InShape(), inputs.back());
        ref.Array("f32", layer->WeightShape(), layer->weightsF).Array("f32", {g.o}, layer->bias);
        // Moves the layer away, so it has to follow the last use of its weights and bias in the
        // request.
        layers.push_back(std::move(layer));
    }
    ref.Run();
    for (std::size_t i = 0; i < layers.size(); ++i) {
        SCOPED_TRACE(Name("Conv5x5Q28F32", shapes[i]));
        const auto expected = ref.Next<float>(layers[i]->OutCount());
        const auto y = As<float>(
            RunLayer(*layers[i], CreateConv5x5Q28F32Generic, inputs[i].data(), inputs[i].size() * 4, -1).y);
        EXPECT_TRUE(SameBits(y, expected)) << "max ulp " << MaxUlp(y, expected);
    }
}

struct QuantizingCase {
    const char* name;
    Geometry g;
    // The input type selects the constructors when the case is run and says how the bytes in x are
    // to be read, as floats or as int32 values.
    std::int32_t inType, zero;
    std::unique_ptr<Layer> layer;
    std::vector<std::uint8_t> x;
};

// Unlike the plain byte windows, the accumulators differ between levels here. The generic level
// holds the true sum, while the vector levels hold the sum of the input shifted by 128, so the
// reference supplies both forms, each with its own output bytes.
TEST(QuantizingWindow, OffsetFormAndAdjustedBiasAtTheVectorLevels) {
    const CreateNodeFn f32u8[] = {CreateConv5x5F32U8Generic, CreateConv5x5F32U8Sse41, CreateConv5x5F32U8Avx2};
    const CreateNodeFn q28u8[] = {CreateConv5x5Q28U8Generic, CreateConv5x5Q28U8Sse41, CreateConv5x5Q28U8Avx2};
    const Geometry shapes[] = {{5, 5, 1, 1, 1}, {5, 5, 3, 2, 6}, {5, 5, 5, 3, 4}, {5, 5, 7, 6, 5}, {5, 5, 16, 4, 9}};
    // Paired with shapes by index, so the two arrays must keep the same length. The values include
    // both ends of the signed byte range, 127 and -128.
    const std::int32_t zeros[] = {0, 127, -128, -7, 33};
    std::mt19937 rng(34);
    std::vector<QuantizingCase> cases;
    Reference ref;
    for (std::int32_t inType : {Float32, FixedQ28}) {
        for (std::size_t s = 0; s < std::size(shapes); ++s) {
            const Geometry& g = shapes[s];
            QuantizingCase c{inType == Float32 ? "Conv5x5F32U8" : "Conv5x5Q28U8", g, inType, zeros[s],
                             std::make_unique<Layer>(g, inType, Int8, UInt8, zeros[s]), {}};
            Layer& layer = *c.layer;
            layer.inputScale = 0.0173f;
            layer.weightsQ = RandomInts<std::int8_t>(rng, layer.WeightCount(), -128, 127);
            layer.bias = RandomFloats(rng, static_cast<std::size_t>(g.o), 64.0f);
            layer.scale = Multipliers(rng, g.o, g.c * 25);
            std::string dtype;
            if (inType == Float32) {
                const auto x = RandomFloats(rng, layer.InCount(), 3.0f);  // some beyond the byte range
                // Floats and fixed-point values are both four bytes wide, so their raw bytes fit
                // one vector type and a single run loop serves both input types.
                c.x.assign(reinterpret_cast<const std::uint8_t*>(x.data()),
                           reinterpret_cast<const std::uint8_t*>(x.data() + x.size()));
                ref.Request("{\"op\":\"quantizing_window\",\"zero_point\":" + std::to_string(c.zero) + "}");
                ref.Array("f32", layer.InShape(), x);
            } else {
                // The limits correspond to -3.0 and 3.0. Divided by the input scale 0.0173 that is
                // about 173 steps either way, beyond a signed byte, so clamping is exercised as
                // well.
                const auto x = RandomInts<std::int32_t>(rng, layer.InCount(), -(3 << 28), 3 << 28);
                c.x.assign(reinterpret_cast<const std::uint8_t*>(x.data()),
                           reinterpret_cast<const std::uint8_t*>(x.data() + x.size()));
                ref.Request("{\"op\":\"quantizing_window\",\"zero_point\":" + std::to_string(c.zero) + "}");
                ref.Array("i32", layer.InShape(), x);
            }
            ref.Array("i8", layer.WeightShape(), layer.weightsQ).Array("f32", {g.o}, layer.scale);
            ref.Array("f32", {g.o}, layer.bias).Array("f32", {1}, std::vector<float>{layer.inputScale});
            cases.push_back(std::move(c));
        }
    }
    ref.Run();
    for (QuantizingCase& c : cases) {
        SCOPED_TRACE(Name(c.name, c.g) + " z=" + std::to_string(c.zero));
        const std::size_t n = c.layer->OutCount();
        const auto acc = ref.Next<std::int32_t>(n);
        const auto offsetAcc = ref.Next<std::int32_t>(n);
        const auto generic = ref.Next<std::uint8_t>(n);
        const auto vector = ref.Next<std::uint8_t>(n);
        const CreateNodeFn* creates = c.inType == Float32 ? f32u8 : q28u8;
        for (const ForcedLevel& level : RunnableLevels()) {
            SCOPED_TRACE(level.name);
            const bool isGeneric = level.level == KernelLevel::Generic;
            // The size of the quantised input copy in front of the accumulators. The generic level
            // keeps the bare rows and the vector levels add four padding rows. For 2 rows and 3
            // channels that is 2 x 3 x 5 = 30 bytes against 6 x 3 x 5 = 90, before Pad8.
            const std::uint64_t copy = static_cast<std::uint64_t>(c.g.h + (isGeneric ? 0 : 4)) * c.g.c * 5;
            const LayerRun run = RunLayer(*c.layer, creates[static_cast<int>(level.level)], c.x.data(), c.x.size(),
                                     static_cast<std::int64_t>(Pad8(copy)));
            EXPECT_EQ(run.acc, isGeneric ? acc : offsetAcc);
            EXPECT_EQ(run.y, isGeneric ? generic : vector);
        }
    }
}

TEST(QuantizingWindow, InputRoundingEdges) {
    // One channel, one row, only the centre weight of frame 0 set: acc = q of x[0].
    struct Case {
        // Selects which of the next two fields is the input: x for float, v for fixed point. The
        // other one is left at 0.
        std::int32_t inType;
        float x;
        std::int32_t v;
        std::int32_t zero;
        std::int32_t acc;
    };
    // Float ties go away from zero: -2.5 gives -3 and 2.5 gives 3. Fixed-point ties go up: 1 << 27
    // is 0.5 and gives 1, while its negative gives 0. The zero point is added before clamping: 200
    // - 100 gives 100, where clamping first would give 27. Likewise -200 + 5 ends at -128, and 4 +
    // 127 ends at 127.
    const Case cases[] = {
        {Float32, -2.5f, 0, 0, -3},           {Float32, 2.5f, 0, 0, 3},           {Float32, 200.0f, 0, -100, 100},
        {Float32, -200.0f, 0, 5, -128},       {FixedQ28, 0, 1 << 27, 0, 1},       {FixedQ28, 0, -(1 << 27), 0, 0},
        {FixedQ28, 0, 3 << 27, 0, 2},         {FixedQ28, 0, 1 << 30, 127, 127},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("x " + std::to_string(c.x) + " v " + std::to_string(c.v) + " z " + std::to_string(c.zero));
        Layer layer({5, 5, 1, 1, 1}, c.inType, Int8, UInt8, c.zero);
        layer.weightsQ.assign(25, 0);
        // Index 10 is row 2, frame 0 of the 5x5 kernel (2 x 5 + 0). With two rows of padding
        // above, row 2 lies over the single input row.
        layer.weightsQ[10] = 1;
        layer.bias = {0.0f};
        layer.scale = {1.0f};
        std::vector<std::int32_t> x(5, 0);
        if (c.inType == Float32) {
            // Copies the float's bit pattern into the int32 buffer, which avoids reading one type
            // through a pointer to the other. The four remaining zeros meet zero weights.
            std::memcpy(&x[0], &c.x, 4);
        } else {
            x[0] = c.v;
        }
        const CreateNodeFn creates[] = {c.inType == Float32 ? CreateConv5x5F32U8Generic : CreateConv5x5Q28U8Generic,
                                        c.inType == Float32 ? CreateConv5x5F32U8Sse41 : CreateConv5x5Q28U8Sse41,
                                        c.inType == Float32 ? CreateConv5x5F32U8Avx2 : CreateConv5x5Q28U8Avx2};
        for (const ForcedLevel& level : RunnableLevels()) {
            const bool isGeneric = level.level == KernelLevel::Generic;
            // 20 is the byte size of five four-byte values. The offset starts from 1 x 1 x 5 = 5
            // bytes for the generic copy and (1 + 4) x 1 x 5 = 25 for the padded one.
            const LayerRun run = RunLayer(layer, creates[static_cast<int>(level.level)], x.data(), 20,
                                     static_cast<std::int64_t>(Pad8(isGeneric ? 5 : 25)));
            // The vector levels add 128 per weight unit: acc' = acc + 128 x S.
            EXPECT_EQ(run.acc, std::vector<std::int32_t>{c.acc + (isGeneric ? 0 : 128)}) << level.name;
        }
    }
}

// ---- depthwise ------------------------------------------------------------------------------

struct DepthwiseCase {
    Geometry g;
    std::unique_ptr<Layer> layer;
    // Each depthwise test fills one of the two inputs and leaves the other empty: xf for the float
    // kernels, xq for the 8-bit ones.
    std::vector<float> xf;
    std::vector<std::uint8_t> xq;
};

TEST(Depthwise, BytesWithMultiplierFiveAndStrideTwo) {
    const CreateNodeFn creates[] = {CreateConvDepthwise5x5U8Generic, CreateConvDepthwise5x5U8Sse41,
                                    CreateConvDepthwise5x5U8Avx2};
    std::mt19937 rng(35);
    std::vector<DepthwiseCase> cases;
    Reference ref;
    struct Shape {
        std::int32_t c, h, strideW;
    };
    for (const Shape& s : {Shape{2, 1, 1}, Shape{2, 2, 2}, Shape{3, 3, 1}, Shape{2, 8, 1}, Shape{5, 7, 2},
                           Shape{4, 6, 1}}) {
        // The geometry goes on with groups and the two strides. Groups equal channels and each
        // channel has five outputs. The request below states just the stride of 2 over rows, so a
        // width stride of 1 or 2 must give the same result: a kernel of width 5 fits an input of
        // width 5 once.
        const Geometry g{5, 5, s.c, s.h, 5 * s.c, s.c, 2, s.strideW};
        DepthwiseCase dc{g, std::make_unique<Layer>(g, UInt8, Int8, UInt8), {}, {}};
        Layer& layer = *dc.layer;
        layer.weightsQ = RandomInts<std::int8_t>(rng, layer.WeightCount(), -128, 127);
        layer.bias = RandomFloats(rng, static_cast<std::size_t>(g.o), 64.0f);
        // Each output sums over a single channel, so the product count stays at 25 whatever the
        // channel count.
        layer.scale = Multipliers(rng, g.o, 25);
        dc.xq = RandomInts<std::uint8_t>(rng, layer.InCount(), 0, 255);
        ref.Request("{\"op\":\"depthwise_u8\",\"stride\":2}");
        ref.Array("u8", layer.InShape(), dc.xq).Array("i8", layer.WeightShape(), layer.weightsQ);
        ref.Array("f32", {g.o}, layer.scale).Array("f32", {g.o}, layer.bias);
        cases.push_back(std::move(dc));
    }
    ref.Run();
    for (DepthwiseCase& dc : cases) {
        SCOPED_TRACE(Name("ConvDepthwise5x5U8", dc.g));
        const std::size_t n = dc.layer->OutCount();
        // The padding keeps the height and the stride halves it, rounding up: 7 rows give 4, 8
        // rows give 4 and 1 row gives 1.
        EXPECT_EQ(static_cast<std::int32_t>(n), dc.g.o * ((dc.g.h + 1) / 2));
        const auto acc = ref.Next<std::int32_t>(n);
        const auto away = ref.Next<std::uint8_t>(n);
        const auto even = ref.Next<std::uint8_t>(n);
        for (const ForcedLevel& level : RunnableLevels()) {
            SCOPED_TRACE(level.name);
            const bool isGeneric = level.level == KernelLevel::Generic;
            // The generic level makes no input copy, so its accumulators start at offset 0. The
            // vector levels place them behind the padded copy, for example (3 + 4) x 3 x 5 = 105
            // bytes before Pad8 for 3 rows and 3 channels.
            const std::uint64_t copy = isGeneric ? 0 : static_cast<std::uint64_t>(dc.g.h + 4) * dc.g.c * 5;
            const LayerRun run = RunLayer(*dc.layer, creates[static_cast<int>(level.level)], dc.xq.data(), dc.xq.size(),
                                     static_cast<std::int64_t>(Pad8(copy)));
            // No offset form is used here, so one set of accumulators holds for the three levels.
            // Just the output bytes differ by level.
            EXPECT_EQ(run.acc, acc);
            EXPECT_EQ(run.y, isGeneric ? away : even);
        }
    }
}

TEST(Depthwise, GroupedFloatFollowsEachLevelsOrder) {
    const CreateNodeFn creates[] = {CreateConvDepthwiseF32Generic, CreateConvDepthwiseF32Sse41,
                                    CreateConvDepthwiseF32Avx2};
    std::mt19937 rng(36);
    std::vector<DepthwiseCase> cases;
    Reference ref;
    struct Shape {
        std::int32_t k, w, c, h, multiplier, stride;
    };
    // The columns are kernel height, kernel width, channels, rows, multiplier and stride. The
    // kernels other than 5x5 are run at the generic level alone.
    const Shape shapes[] = {{5, 5, 1, 1, 1, 1}, {5, 5, 3, 8, 1, 2}, {5, 5, 2, 3, 2, 1}, {5, 5, 3, 7, 2, 2},
                            {5, 5, 4, 2, 1, 2}, {3, 3, 3, 5, 1, 1}, {7, 2, 2, 6, 3, 2}, {1, 4, 3, 3, 1, 1}};
    for (const Shape& s : shapes) {
        const std::int32_t stride = s.stride;
        const Geometry g{s.k, s.w, s.c, s.h, s.multiplier * s.c, s.c, stride, 1};
        DepthwiseCase dc{g, std::make_unique<Layer>(g, Float32, Float32, Float32), {}, {}};
        Layer& layer = *dc.layer;
        layer.weightsF = RandomFloats(rng, layer.WeightCount());
        layer.bias = RandomFloats(rng, static_cast<std::size_t>(g.o), 0.5f);
        dc.xf = RandomFloats(rng, layer.InCount(), 2.0f);
        for (const char* level : {"generic", "sse41", "avx2"}) {
            ref.Request(std::string("{\"op\":\"depthwise_f32\",\"stride\":") + std::to_string(stride) +
                        ",\"level\":\"" + level + "\"}");
            ref.Array("f32", layer.InShape(), dc.xf).Array("f32", layer.WeightShape(), layer.weightsF);
            ref.Array("f32", {g.o}, layer.bias);
        }
        cases.push_back(std::move(dc));
    }
    ref.Run();
    for (DepthwiseCase& dc : cases) {
        SCOPED_TRACE(Name("ConvDepthwiseF32", dc.g) + " k=" + std::to_string(dc.g.kh));
        const std::size_t n = dc.layer->OutCount();
        // General form of the row count for any stride: 8 rows at stride 2 give 7 / 2 + 1 = 4, and
        // 5 rows at stride 1 give 5.
        EXPECT_EQ(static_cast<std::int32_t>(n), dc.g.o * ((dc.g.h - 1) / dc.g.strideH + 1));
        std::vector<float> expected[3];
        // Three replies were requested for each shape, so three are read, even where the vector
        // levels are skipped below. Leaving them unread would hand them to the next case.
        for (auto& e : expected) e = ref.Next<float>(n);
        const bool fiveByFive = dc.g.kh == 5 && dc.g.kw == 5;
        for (const ForcedLevel& level : RunnableLevels()) {
            if (!fiveByFive && level.level != KernelLevel::Generic) continue;  // the vector levels serve 5x5 only
            SCOPED_TRACE(level.name);
            const auto y = As<float>(
                RunLayer(*dc.layer, creates[static_cast<int>(level.level)], dc.xf.data(), dc.xf.size() * 4, -1).y);
            // No fallback to the generic order here, unlike the 5x1 windows: for 5x5 kernels each
            // level is held to its own order, whatever the channel count.
            const auto& order = expected[static_cast<int>(level.level)];
            EXPECT_TRUE(SameBits(y, order)) << "max ulp " << MaxUlp(y, order);
        }
    }
}

// ---- constructors ------------------------------------------------------------------------------

TEST(WindowConstructors, RefuseWhatTheLoopsCannotServeAndAccountTheirSizes) {
    struct Case {
        const char* name;
        CreateNodeFn create;
        Geometry g;
        std::int32_t in, wt, out;
        // Changes the parameters after Layer has filled them in, to break one condition that a
        // geometry alone cannot express. A function pointer, so the lambdas must not capture.
        void (*edit)(ConvParams&);
        std::int32_t status;
        std::uint32_t nodeBytes, scratch;  // checked when accepted
    };
    const auto none = [](ConvParams&) {};
    // Scratch sums spell out their parts: 8 + 48 + 32 for 5x2 8-bit has a padded copy of 8 x 3 x 2
    // bytes and 4 x 2 accumulators of four bytes. The channel limits are exact: 13158 x 5 x 255 x
    // 128 is 2147385600, just below 2^31 = 2147483648, and one more channel gives 2147548800.
    // Doubling the products halves the limit to 6579, and 25 products bring it to 2631.
    const Case cases[] = {
        {"5x1 float generic", CreateConv5x1F32Generic, {5, 1, 3, 4, 2}, Float32, Float32, Float32, none, 0, 336, 0},
        {"5x1 float SSE4.1", CreateConv5x1F32Sse41, {5, 1, 3, 4, 2}, Float32, Float32, Float32, none, 0, 504, 104},
        {"5x1 8-bit", CreateConv5x1U8Avx2, {5, 1, 3, 4, 2}, UInt8, Int8, UInt8, none, 0, 416, 24 + 32 + 8},
        {"5x2 float SSE4.1", CreateConv5x2F32Sse41, {5, 2, 3, 4, 2}, Float32, Float32, Float32, none, 0, 384, 0},
        {"5x2 float AVX2", CreateConv5x2F32Avx2, {5, 2, 3, 4, 2}, Float32, Float32, Float32, none, 0, 440 + 240,
         8 + 192},
        {"5x2 8-bit", CreateConv5x2U8Generic, {5, 2, 3, 4, 2}, UInt8, Int8, UInt8, none, 0, 440 + 64, 8 + 48 + 32},
        {"5x5 fixed point to float", CreateConv5x5Q28F32Generic, {5, 5, 3, 4, 2}, FixedQ28, Float32, Float32, none, 0,
         376, 8 + 240},
        {"5x5 float to bytes generic", CreateConv5x5F32U8Generic, {5, 5, 3, 4, 2}, Float32, Int8, UInt8, none, 0,
         376, 8 + 32 + 64},
        {"5x5 float to bytes SSE4.1", CreateConv5x5F32U8Sse41, {5, 5, 3, 4, 2}, Float32, Int8, UInt8, none, 0,
         432 + 8, 8 + 120 + 32},
        {"5x5 fixed point to bytes AVX2", CreateConv5x5Q28U8Avx2, {5, 5, 3, 4, 2}, FixedQ28, Int8, UInt8, none, 0,
         440 + 8, 8 + 120 + 32},
        {"depthwise 8-bit generic", CreateConvDepthwise5x5U8Generic, {5, 5, 2, 4, 10, 2, 2}, UInt8, Int8, UInt8, none,
         0, 384, 8 + 80},
        {"depthwise 8-bit AVX2", CreateConvDepthwise5x5U8Avx2, {5, 5, 2, 4, 10, 2, 2}, UInt8, Int8, UInt8, none, 0,
         384 + 40, 8 + 80 + 80},
        {"grouped float SSE4.1", CreateConvDepthwiseF32Sse41, {5, 5, 2, 4, 2, 2}, Float32, Float32, Float32, none, 0,
         392 + 8, 8 + 320 + 32},
        {"grouped float generic", CreateConvDepthwiseF32Generic, {3, 2, 2, 4, 2, 2}, Float32, Float32, Float32, none,
         0, 384, 0},
        // int32 accumulators: channels x products x 255 x 128 below 2^31
        {"5x1 8-bit, 13158 channels", CreateConv5x1U8Sse41, {5, 1, 13158, 1, 1}, UInt8, Int8, UInt8, none, 0, 0, 0},
        {"5x1 8-bit, 13159 channels", CreateConv5x1U8Sse41, {5, 1, 13159, 1, 1}, UInt8, Int8, UInt8, none,
         kStatusBadArgument, 0, 0},
        {"5x2 8-bit, 6579 channels", CreateConv5x2U8Avx2, {5, 2, 6579, 1, 1}, UInt8, Int8, UInt8, none, 0, 0, 0},
        {"5x2 8-bit, 6580 channels", CreateConv5x2U8Avx2, {5, 2, 6580, 1, 1}, UInt8, Int8, UInt8, none,
         kStatusBadArgument, 0, 0},
        {"5x5 float to bytes, 2631 channels", CreateConv5x5F32U8Generic, {5, 5, 2631, 1, 1}, Float32, Int8, UInt8,
         none, 0, 0, 0},
        {"5x5 float to bytes, 2632 channels", CreateConv5x5F32U8Generic, {5, 5, 2632, 1, 1}, Float32, Int8, UInt8,
         none, kStatusBadArgument, 0, 0},
        {"5x5 fixed point to bytes, 2632 channels", CreateConv5x5Q28U8Sse41, {5, 5, 2632, 1, 1}, FixedQ28, Int8,
         UInt8, none, kStatusBadArgument, 0, 0},
        // shapes the loops do not serve
        {"depthwise 8-bit, multiplier 2", CreateConvDepthwise5x5U8Sse41, {5, 5, 2, 4, 4, 2, 2}, UInt8, Int8, UInt8,
         none, kStatusBadArgument, 0, 0},
        {"depthwise 8-bit, stride 1", CreateConvDepthwise5x5U8Generic, {5, 5, 2, 4, 10, 2, 1}, UInt8, Int8, UInt8,
         none, kStatusBadArgument, 0, 0},
        {"grouped float SSE4.1, 3x3", CreateConvDepthwiseF32Sse41, {3, 3, 2, 4, 2, 2}, Float32, Float32, Float32,
         none, kStatusBadArgument, 0, 0},
        {"grouped float, groups below channels", CreateConvDepthwiseF32Generic, {5, 5, 4, 4, 4, 2}, Float32, Float32,
         Float32, none, kStatusBadArgument, 0, 0},
        {"grouped float, even kernel", CreateConvDepthwiseF32Generic, {4, 5, 2, 4, 2, 2}, Float32, Float32, Float32,
         none, kStatusBadArgument, 0, 0},
        {"5x1 stride 2", CreateConv5x1F32Avx2, {5, 1, 3, 4, 2, 1, 2}, Float32, Float32, Float32, none,
         kStatusBadArgument, 0, 0},
        {"5x2 padding 1", CreateConv5x2F32Generic, {5, 2, 3, 4, 2}, Float32, Float32, Float32,
         [](ConvParams& p) { p.padTop = 1; }, kStatusBadArgument, 0, 0},
        {"5x5 fixed point, float weights into the 8-bit family", CreateConv5x5Q28U8Generic, {5, 5, 3, 4, 2},
         FixedQ28, Float32, UInt8, none, kStatusBadArgument, 0, 0},
        {"5x5 float to bytes, grouped", CreateConv5x5F32U8Avx2, {5, 5, 3, 4, 3, 3}, Float32, Int8, UInt8, none,
         kStatusBadArgument, 0, 0},
        {"5x5 fixed point, no multiplier from scale 0", CreateConv5x5Q28U8Generic, {5, 5, 3, 4, 2}, FixedQ28, Int8,
         UInt8, [](ConvParams& p) { p.input.scale = &kZeroScale; }, kStatusBadArgument, 0, 0},
        {"5x1 input W 2", CreateConv5x1U8Generic, {5, 1, 3, 4, 2}, UInt8, Int8, UInt8,
         [](ConvParams& p) { p.input.dims[3] = 2; }, kStatusBadArgument, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Layer layer(c.g, c.in, c.wt, c.out);
        c.edit(layer.params);
        // A fresh planner for each case, so the sizes start from zero and are not summed over the
        // table.
        MemoryPlanner sizing{nullptr, 0, 0};
        EXPECT_EQ(c.create(nullptr, &layer.params, &sizing), c.status);
        if (c.status != 0) {
            // A refusing constructor must leave the planner untouched, so its checks have to come
            // before it reserves anything.
            EXPECT_EQ(sizing.nodeBytes, 0u);
            EXPECT_EQ(sizing.maxScratch, 0u);
            continue;
        }
        // A node size of 0 in an accepted row means that the sizes are not compared, as in the
        // rows at the channel limits, which test acceptance alone.
        if (c.nodeBytes != 0) {
            EXPECT_EQ(sizing.nodeBytes, c.nodeBytes);
            EXPECT_EQ(sizing.maxScratch, c.scratch);
        }
    }
    Layer layer({5, 1, 3, 4, 2}, Float32, Float32, Float32);
    MemoryPlanner planner{nullptr, 0, 0};
    EXPECT_EQ(CreateConv5x1F32Generic(nullptr, nullptr, &planner), kStatusMissing);
    // The layer is a float 5x1 one, which does not suit this constructor either. Expecting
    // kStatusMissing therefore also fixes the order: the null planner is reported before the
    // parameters are judged.
    EXPECT_EQ(CreateConv5x2U8Generic(nullptr, &layer.params, nullptr), kStatusMissing);
}

}  // namespace
}  // namespace Kiv::Nn
