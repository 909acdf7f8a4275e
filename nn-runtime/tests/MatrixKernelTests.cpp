// Linear and attention layers against the numpy reference, at every level
// this processor runs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "NnTestSupport.h"
#include "kiv/nn-runtime/Kernels.h"

namespace Kiv::Nn {
namespace {

using namespace Testing;

// Both passes of create, which must agree; the node lives in arena.
LayerNode* Place(CreateNodeFn create, const void* params, std::vector<std::uint64_t>& arena,
                 MemoryPlanner* sizingOut = nullptr) {
    MemoryPlanner sizing{nullptr, 0, 0};
    EXPECT_EQ(create(nullptr, params, &sizing), 0);
    arena.assign(static_cast<std::size_t>(sizing.nodeBytes) / 8 + 1, 0);
    MemoryPlanner placing{reinterpret_cast<std::uint8_t*>(arena.data()), 0, 0};
    LayerNode* node = nullptr;
    EXPECT_EQ(create(&node, params, &placing), 0);
    EXPECT_EQ(placing.nodeBytes, sizing.nodeBytes);
    EXPECT_EQ(placing.maxScratch, sizing.maxScratch);
    EXPECT_LE(placing.cursor, reinterpret_cast<std::uint8_t*>(arena.data()) + sizing.nodeBytes);
    if (sizingOut != nullptr) *sizingOut = sizing;
    return node;
}

struct LinearCase {
    const char* name;
    std::int32_t inType, outType;
    std::int32_t a, b, k, l;  // rows A x B, K features in, L out
    std::int32_t inLayout, outLayout;
    bool bias;
};

TEST(LinearLayer, EveryFamilyAndLayoutMatchesTheReference) {
    const LinearCase cases[] = {
        {"qkv float with bias", Float32, Float32, 5, 1, 6, 12, AxisOrder231, AxisOrder123, true},
        {"qkv float, rows over both axes", Float32, Float32, 3, 4, 8, 8, AxisOrder231, AxisOrder123, false},
        {"proj float", Float32, Float32, 1, 7, 5, 6, AxisOrder123, AxisOrder321, true},
        {"proj float, A above one", Float32, Float32, 2, 3, 4, 3, AxisOrder123, AxisOrder321, false},
        {"qkv unsigned 8-bit", UInt8, Int8, 8, 1, 20, 9, AxisOrder231, AxisOrder123, false},
        {"proj signed 8-bit", Int8, Int8, 1, 8, 17, 5, AxisOrder123, AxisOrder321, true},
        {"qkv float, rows copied", Float32, Float32, 8, 1, 16, 12, AxisOrder231, AxisOrder123, true},
        {"proj float, rows in place", Float32, Float32, 1, 6, 8, 16, AxisOrder123, AxisOrder321, true},
        {"proj float, K a multiple of 4 only", Float32, Float32, 1, 4, 12, 8, AxisOrder123, AxisOrder321, false},
        {"qkv unsigned 8-bit, many features", UInt8, Int8, 4, 1, 37, 6, AxisOrder231, AxisOrder123, true},
        {"proj signed 8-bit, many features", Int8, Int8, 1, 4, 40, 3, AxisOrder123, AxisOrder321, false},
    };
    // The first pass makes the requests, which one interpreter run answers; the second runs the layers.
    Reference ref;
    for (int pass = 0; pass < 2; ++pass) {
        if (pass == 1) ref.Run();
        std::mt19937 rng(7);
        for (const LinearCase& c : cases) {
            SCOPED_TRACE(c.name);
            const bool f = c.inType == Float32;
            const std::size_t rows = static_cast<std::size_t>(c.a) * c.b;
            const std::size_t inCount = rows * c.k;
            std::vector<float> xf = RandomFloats(rng, inCount, 2.0f);
            std::vector<std::uint8_t> x8 = RandomInts<std::uint8_t>(rng, inCount, 0, 255);
            x8[0] = 0x80;  // -128 as a signed byte
            const std::vector<float> wf = RandomFloats(rng, static_cast<std::size_t>(c.l) * c.k);
            const std::vector<std::int8_t> w8 = RandomInts<std::int8_t>(rng, static_cast<std::size_t>(c.l) * c.k, -128, 127);
            std::vector<float> scale = RandomFloats(rng, static_cast<std::size_t>(c.l), 0.02f);
            scale[0] = 1.0f / 512.0f;  // large sums saturate
            const std::vector<float> bias = RandomFloats(rng, static_cast<std::size_t>(c.l));

            // The reference takes rows [R, K] in (a, b) order.
            const bool featuresFirst = c.inLayout == AxisOrder231;
            const auto inIndex = [&](std::size_t r, std::int32_t k) {
                return featuresFirst ? static_cast<std::size_t>(k) * rows + r : r * c.k + k;
            };
            std::vector<float> rowsF(inCount);
            std::vector<std::uint8_t> rows8(inCount);
            for (std::size_t r = 0; r < rows; ++r) {
                for (std::int32_t k = 0; k < c.k; ++k) {
                    rowsF[r * c.k + k] = xf[inIndex(r, k)];
                    rows8[r * c.k + k] = x8[inIndex(r, k)];
                }
            }
            // The reference for every level this processor runs, in their order.
            for (const ForcedLevel& level : RunnableLevels()) {
                if (pass == 1) break;
                if (f) {
                    ref.Request("{\"op\":\"linear_f32\",\"level\":\"" + std::string(level.name) +
                                "\",\"a\":" + std::to_string(c.a) + ",\"b\":" + std::to_string(c.b) +
                                ",\"features_last\":" + (featuresFirst ? "false" : "true") + "}");
                    ref.Array("f32", {static_cast<std::int32_t>(rows), c.k}, rowsF).Array("f32", {c.l, c.k}, wf);
                    if (c.bias) ref.Array("f32", {c.l}, bias);
                } else {
                    ref.Request("{\"op\":\"linear_i8\"}")
                        .Array(c.inType == UInt8 ? "u8" : "i8", {static_cast<std::int32_t>(rows), c.k}, rows8)
                        .Array("i8", {c.l, c.k}, w8)
                        .Array("f32", {c.l}, scale);
                }
            }
            if (pass == 0) continue;
            const std::size_t outCount = rows * c.l;
            for (const ForcedLevel& level : RunnableLevels()) {
                SCOPED_TRACE(level.name);
                std::vector<float> expectedF;
                std::vector<std::int8_t> expected8;
                if (f) expectedF = ref.Next<float>(outCount);
                else expected8 = ref.Next<std::int8_t>(outCount);
                if (c.outLayout == AxisOrder321) {
                    // The reference answers [A, B, L]; the layer writes [L, B, A].
                    const auto reorder = [&](auto& v) {
                        auto copy = v;
                        for (std::int32_t a = 0; a < c.a; ++a)
                            for (std::int32_t b = 0; b < c.b; ++b)
                                for (std::int32_t l = 0; l < c.l; ++l)
                                    v[(static_cast<std::size_t>(l) * c.b + b) * c.a + a] =
                                        copy[(static_cast<std::size_t>(a) * c.b + b) * c.l + l];
                    };
                    if (f) reorder(expectedF);
                    else reorder(expected8);
                }

                BufferSlot inSlot{}, outSlot{}, scratchSlot{};
                LinearParams p{};
                p.inFeatures = c.k;
                p.outFeatures = c.l;
                p.inputLayout = c.inLayout;
                p.outputLayout = c.outLayout;
                p.input = featuresFirst ? TensorDesc{{1, c.k, c.a, c.b}, c.inType, 0, nullptr, Planned, &inSlot}
                                        : TensorDesc{{1, c.a, c.b, c.k}, c.inType, 0, nullptr, Planned, &inSlot};
                p.output = {{1, 0, 0, 0}, c.outType, 0, nullptr, Planned, &outSlot};
                p.weights = {{c.l, c.k, 1, 1}, f ? Float32 : Int8, 0, f ? nullptr : scale.data(), Fixed,
                             f ? static_cast<void*>(const_cast<float*>(wf.data())) : const_cast<std::int8_t*>(w8.data())};
                p.bias = {{1, c.l, 1, 1}, Float32, 0, nullptr, Fixed, c.bias ? const_cast<float*>(bias.data()) : nullptr};
                p.scratch = &scratchSlot;
                TensorDesc shaped = p.output;
                ASSERT_EQ(LinearShape(&p, &p.input, &shaped), 0);
                CreateNodeFn create = nullptr;
                ASSERT_EQ(SelectLinearKernel(&p, level.features, &create), 0);
                std::vector<std::uint64_t> arena;
                MemoryPlanner sizing{};
                LayerNode* node = Place(create, &p, arena, &sizing);
                ASSERT_NE(node, nullptr);
                std::vector<std::uint8_t> y(outCount * ElementBytes(c.outType), 0xCD);
                std::vector<std::uint64_t> scratch(static_cast<std::size_t>(sizing.maxScratch) / 8 + 1);
                inSlot.data = f ? static_cast<void*>(xf.data()) : x8.data();
                outSlot.data = y.data();
                scratchSlot.data = scratch.data();
                ASSERT_EQ(node->execute(node), 0);
                if (f) {
                    std::vector<float> got(outCount);
                    std::memcpy(got.data(), y.data(), y.size());
                    EXPECT_TRUE(SameBits(got, expectedF)) << "max ulp " << MaxUlp(got, expectedF);
                } else {
                    EXPECT_EQ(std::memcmp(y.data(), expected8.data(), outCount), 0);
                }
                EXPECT_EQ(node->release(node), 0);
                EXPECT_EQ(scratchSlot.data, nullptr);
            }
        }
    }
}

TEST(LinearLayer, RefusesForeignTypesAndRunsOnlyTheTwoLayoutPairs) {
    BufferSlot inSlot{}, outSlot{}, scratchSlot{};
    std::vector<float> x(12, 1.0f), w(6, 1.0f), y(8, 5.0f);
    LinearParams p{};
    p.inFeatures = 3;
    p.outFeatures = 2;
    p.inputLayout = AxisOrder123;
    p.outputLayout = AxisOrder123;
    p.input = {{1, 3, 1, 4}, Float32, 0, nullptr, Planned, &inSlot};
    p.output = {{1, 0, 0, 0}, Float32, 0, nullptr, Planned, &outSlot};
    p.weights = {{2, 3, 1, 1}, Float32, 0, nullptr, Fixed, w.data()};
    p.bias = {{1, 2, 1, 1}, Float32, 0, nullptr, Fixed, nullptr};
    p.scratch = &scratchSlot;
    TensorDesc shaped = p.output;
    ASSERT_EQ(LinearShape(&p, &p.input, &shaped), 0);
    EXPECT_EQ(shaped.dims[3], 2);
    // The shape rule lets this pair through; no kernel executes it.
    std::vector<std::uint64_t> arena;
    LayerNode* node = Place(CreateLinearFloat, &p, arena);
    ASSERT_NE(node, nullptr);
    inSlot.data = x.data();
    outSlot.data = y.data();
    EXPECT_EQ(node->execute(node), kStatusUnsupported);
    EXPECT_EQ(y, std::vector<float>(8, 5.0f));

    MemoryPlanner planner{nullptr, 0, 0};
    for (CreateNodeFn create : {CreateLinearU8, CreateLinearS8}) {
        EXPECT_EQ(create(nullptr, &p, &planner), kStatusBadArgument);
    }
    p.weights.dataType = Int8;
    EXPECT_EQ(CreateLinearFloat(nullptr, &p, &planner), kStatusBadArgument);
    EXPECT_EQ(CreateLinearFloat(nullptr, nullptr, &planner), kStatusMissing);
    EXPECT_EQ(planner.nodeBytes, 0);
    EXPECT_EQ(planner.maxScratch, 0);
    CreateNodeFn create = nullptr;
    p.input.dataType = UInt8;
    p.output.dataType = Float32;
    EXPECT_EQ(SelectLinearKernel(&p, 0, &create), kStatusBadArgument);
}

// The level rules: float families need AVX2 and FMA for their AVX2 variant,
// 8-bit families only AVX2.
TEST(MatrixKernelSelection, FloatFamiliesNeedFmaForAvx2AndEightBitOnesDoNot) {
    constexpr std::uint32_t kAll = CpuSse41 | CpuAvx | CpuAvx2 | CpuFma;
    constexpr std::uint32_t kNoFma = CpuSse41 | CpuAvx | CpuAvx2;
    struct Case {
        std::int32_t in, weights, out;
        CreateNodeFn byLevel[4];  // none, SSE4.1, AVX2 without FMA, everything
    };
    const Case linear[] = {
        {Float32, Float32, Float32,
         {CreateLinearFloat, CreateLinearFloatSse41, CreateLinearFloatSse41, CreateLinearFloatAvx2Fma}},
        {UInt8, Int8, Int8, {CreateLinearU8, CreateLinearU8Sse41, CreateLinearU8Avx2, CreateLinearU8Avx2}},
        {Int8, Int8, Int8, {CreateLinearS8, CreateLinearS8Sse41, CreateLinearS8Avx2, CreateLinearS8Avx2}},
    };
    const Case attention[] = {
        {Float32, 0, Float32,
         {CreateAttentionFloat, CreateAttentionFloatSse41, CreateAttentionFloatSse41, CreateAttentionFloatAvx2Fma}},
        {Int8, 0, Int8, {CreateAttentionInt8, CreateAttentionInt8Sse41, CreateAttentionInt8Avx2, CreateAttentionInt8Avx2}},
    };
    const std::uint32_t words[4] = {0, CpuSse41, kNoFma, kAll};
    for (const Case& c : linear) {
        LinearParams p{};
        p.input.dataType = c.in;
        p.weights.dataType = c.weights;
        p.output.dataType = c.out;
        for (int i = 0; i < 4; ++i) {
            CreateNodeFn create = nullptr;
            ASSERT_EQ(SelectLinearKernel(&p, words[i], &create), 0);
            EXPECT_EQ(create, c.byLevel[i]) << "linear types " << c.in << " level " << i;
        }
    }
    for (const Case& c : attention) {
        AttentionParams a{};
        a.input.dataType = c.in;
        a.output.dataType = c.out;
        for (int i = 0; i < 4; ++i) {
            CreateNodeFn create = nullptr;
            ASSERT_EQ(SelectAttentionKernel(&a, words[i], &create), 0);
            EXPECT_EQ(create, c.byLevel[i]) << "attention type " << c.in << " level " << i;
        }
    }
}

struct AttentionCase {
    const char* name;
    bool int8;
    std::int32_t positions, features, frames;
    bool initial;
    std::int32_t zeroPoint;
};

TEST(AttentionLayer, FramesAndTheHistoryImageMatchTheReference) {
    const AttentionCase cases[] = {
        {"float, empty history", false, 4, 8, 3, false, 0},
        {"float, every vector step", false, 4, 16, 2, true, 0},
        {"float, key count off the vector steps", false, 3, 8, 1, false, 0},
        {"8-bit, features past the vector steps", true, 5, 21, 4, true, 0},
        {"float, model history", false, 3, 5, 2, true, 0},
        {"float, one frame kept", false, 5, 3, 1, false, 0},
        {"8-bit, zero-point fill", true, 4, 6, 3, false, -3},
        {"8-bit, model history", true, 6, 16, 2, true, 0},
    };
    const std::int32_t runs = 4;
    std::mt19937 rng(11);
    for (const AttentionCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::int32_t p = c.positions, d = c.features, e = c.frames;
        const std::size_t frameCount = static_cast<std::size_t>(p) * 3 * d;
        const std::size_t history = static_cast<std::size_t>(p) * e * d;
        const std::size_t eb = c.int8 ? 1 : 4;
        // Raw element bytes of the inputs and of the two initial histories.
        std::vector<std::uint8_t> frames(runs * frameCount * eb), keys(history * eb), values(history * eb);
        const auto fill = [&](std::vector<std::uint8_t>& bytes, float range) {
            if (c.int8) {
                const auto v = RandomInts<std::uint8_t>(rng, bytes.size(), 0, 255);
                std::memcpy(bytes.data(), v.data(), bytes.size());
            } else {
                const auto v = RandomFloats(rng, bytes.size() / 4, range);
                std::memcpy(bytes.data(), v.data(), bytes.size());
            }
        };
        fill(frames, 1.5f);
        fill(keys, 1.5f);
        fill(values, 1.5f);
        const float sqk = 0.004f, sout = 1.0f / 256.0f;
        const char* dtype = c.int8 ? "i8" : "f32";

        // The reference for every level this processor runs, in their order.
        Reference ref;
        for (const ForcedLevel& level : RunnableLevels()) {
            ref.Request("{\"op\":\"attention\",\"level\":\"" + std::string(level.name) + "\",\"positions\":" +
                        std::to_string(p) + ",\"features\":" + std::to_string(d) + ",\"frames\":" +
                        std::to_string(e) + ",\"fill\":" + std::to_string(c.zeroPoint) +
                        ",\"s_qk\":0.004,\"s_out\":0.00390625}");
            ref.Array(dtype, {runs, p, 3 * d}, frames);
            if (c.initial) ref.Array(dtype, {p, e, d}, keys).Array(dtype, {p, e, d}, values);
        }
        ref.Run();

        BufferSlot inSlot{}, outSlot{}, scratchSlot{};
        AttentionParams a{};
        a.featureDim = d;
        a.windowFrames = e;
        a.name = "attn";
        const std::int32_t type = c.int8 ? Int8 : Float32;
        a.input = {{1, p, 1, 3 * d}, type, c.zeroPoint, nullptr, Planned, &inSlot};
        a.output = {{1, 0, 0, 0}, type, 0, nullptr, Planned, &outSlot};
        a.scores.multiplier = sqk;
        a.mix.multiplier = sout;
        a.scratch = &scratchSlot;
        a.initialKeys = c.initial ? keys.data() : nullptr;
        a.initialValues = c.initial ? values.data() : nullptr;
        TensorDesc shaped = a.output;
        ASSERT_EQ(AttentionShape(&a, &a.input, &shaped), 0);
        EXPECT_EQ(shaped.dims[2], p);
        EXPECT_EQ(shaped.dims[3], d);

        for (const ForcedLevel& level : RunnableLevels()) {
            SCOPED_TRACE(level.name);
            const auto expected = ref.Next<std::uint8_t>(runs * static_cast<std::size_t>(p) * d * eb);
            const auto expectedImage = ref.Next<std::uint8_t>(2 * history * eb);
            CreateNodeFn create = nullptr;
            ASSERT_EQ(SelectAttentionKernel(&a, level.features, &create), 0);
            std::vector<std::uint64_t> arena;
            MemoryPlanner sizing{};
            LayerNode* node = Place(create, &a, arena, &sizing);
            ASSERT_NE(node, nullptr);
            EXPECT_GE(sizing.maxScratch, p * e * p * 4);
            std::vector<std::uint64_t> scratch(static_cast<std::size_t>(sizing.maxScratch) / 8 + 1);
            std::vector<std::uint8_t> y(static_cast<std::size_t>(p) * d * eb);
            std::vector<std::uint8_t> got;
            inSlot.data = nullptr;
            outSlot.data = y.data();
            scratchSlot.data = scratch.data();
            for (std::int32_t t = 0; t < runs; ++t) {
                inSlot.data = frames.data() + t * frameCount * eb;
                ASSERT_EQ(node->execute(node), 0);
                got.insert(got.end(), y.begin(), y.end());
            }
            if (c.int8) {
                EXPECT_EQ(got, expected);
            } else {
                std::vector<float> gf(got.size() / 4), ef(expected.size() / 4);
                std::memcpy(gf.data(), got.data(), got.size());
                std::memcpy(ef.data(), expected.data(), expected.size());
                EXPECT_TRUE(SameBits(gf, ef)) << "max ulp " << MaxUlp(gf, ef);
            }
            std::uint32_t bytes = 0;
            ASSERT_EQ(node->getStateSize(node, &bytes), 0);
            ASSERT_EQ(bytes, expectedImage.size());
            std::vector<std::uint8_t> image(bytes);
            ASSERT_EQ(node->readState(node, image.data()), 0);
            EXPECT_EQ(image, expectedImage);
            // A reset brings back the created history: the first frame again gives the first output.
            ASSERT_EQ(node->resetState(node), 0);
            inSlot.data = frames.data();
            ASSERT_EQ(node->execute(node), 0);
            EXPECT_TRUE(std::equal(y.begin(), y.end(), got.begin()));
            EXPECT_EQ(node->release(node), 0);
            EXPECT_EQ(node->resetState(node), kStatusMissing);
        }
    }
}

// Scores of 1e4 and more: the normalisation stays finite (the exponential of
// the raw score overflows) and follows the reference, in both data types.
TEST(AttentionLayer, ScoresOfTenThousandGiveFiniteProbabilities) {
    const std::int32_t p = 3, d = 4, e = 2;
    std::vector<float> xf(static_cast<std::size_t>(p) * 3 * d);
    std::vector<std::int8_t> x8(xf.size());
    for (std::int32_t r = 0; r < p; ++r) {
        for (std::int32_t i = 0; i < 3 * d; ++i) {
            // q . k / sqrt(d) = 2 q k: from 1.25e4 up to 3.7e4 in float.
            xf[r * 3 * d + i] = i < 2 * d ? 79.0f * static_cast<float>(r + 1) : static_cast<float>(i - r);
            x8[r * 3 * d + i] = static_cast<std::int8_t>(i < 2 * d ? 100 - 20 * r : i - 2 * d - r);
        }
    }
    for (const bool int8 : {false, true}) {
        SCOPED_TRACE(int8 ? "8-bit" : "float");
        Reference ref("{\"op\":\"attention\",\"positions\":3,\"features\":4,\"frames\":2,\"fill\":0,"
                      "\"s_qk\":1.0,\"s_out\":0.25}");
        if (int8) ref.Array("i8", {1, p, 3 * d}, x8);
        else ref.Array("f32", {1, p, 3 * d}, xf);
        ref.Run();
        const std::size_t eb = int8 ? 1 : 4;
        const auto expected = ref.Next<std::uint8_t>(static_cast<std::size_t>(p) * d * eb);
        BufferSlot inSlot{}, outSlot{}, scratchSlot{};
        AttentionParams a{};
        a.featureDim = d;
        a.windowFrames = e;
        const std::int32_t type = int8 ? Int8 : Float32;
        a.input = {{1, p, 1, 3 * d}, type, 0, nullptr, Planned, &inSlot};
        a.output = {{1, 0, 0, 0}, type, 0, nullptr, Planned, &outSlot};
        a.scores.multiplier = 1.0f;
        a.mix.multiplier = 0.25f;
        a.scratch = &scratchSlot;
        TensorDesc shaped = a.output;
        ASSERT_EQ(AttentionShape(&a, &a.input, &shaped), 0);
        for (const ForcedLevel& level : RunnableLevels()) {
            SCOPED_TRACE(level.name);
            CreateNodeFn create = nullptr;
            ASSERT_EQ(SelectAttentionKernel(&a, level.features, &create), 0);
            std::vector<std::uint64_t> arena;
            MemoryPlanner sizing{};
            LayerNode* node = Place(create, &a, arena, &sizing);
            ASSERT_NE(node, nullptr);
            std::vector<std::uint64_t> scratch(static_cast<std::size_t>(sizing.maxScratch) / 8 + 1);
            std::vector<std::uint8_t> y(expected.size());
            inSlot.data = int8 ? static_cast<void*>(x8.data()) : xf.data();
            outSlot.data = y.data();
            scratchSlot.data = scratch.data();
            ASSERT_EQ(node->execute(node), 0);
            if (!int8) {
                std::vector<float> got(y.size() / 4);
                std::memcpy(got.data(), y.data(), y.size());
                for (const float v : got) EXPECT_TRUE(std::isfinite(v));
                // Every row attends to the largest key, the last position's: the output is its value.
                for (std::int32_t r = 0; r < p; ++r) {
                    for (std::int32_t i = 0; i < d; ++i) EXPECT_EQ(got[r * d + i], xf[(p - 1) * 3 * d + 2 * d + i]);
                }
            }
            EXPECT_EQ(y, expected);
        }
    }
}

TEST(AttentionLayer, RefusesForeignTypesAndShapes) {
    BufferSlot slot{};
    AttentionParams a{};
    a.featureDim = 2;
    a.windowFrames = 2;
    a.input = {{1, 3, 1, 6}, Float32, 0, nullptr, Planned, &slot};
    a.output = {{1, 1, 3, 2}, Float32, 0, nullptr, Planned, &slot};
    MemoryPlanner planner{nullptr, 0, 0};
    EXPECT_EQ(CreateAttentionInt8(nullptr, &a, &planner), kStatusBadArgument);
    a.output.dims[3] = 3;
    EXPECT_EQ(CreateAttentionFloat(nullptr, &a, &planner), kStatusBadArgument);
    EXPECT_EQ(CreateAttentionFloat(nullptr, nullptr, &planner), kStatusMissing);
    EXPECT_EQ(planner.nodeBytes, 0);
    CreateNodeFn create = nullptr;
    a.output.dataType = Int8;
    EXPECT_EQ(SelectAttentionKernel(&a, 0, &create), kStatusBadArgument);
}

}  // namespace
}  // namespace Kiv::Nn
