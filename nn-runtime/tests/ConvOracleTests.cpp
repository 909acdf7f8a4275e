// Every convolution family on random shapes (odd channel counts, one to three
// rows, stride 2) at every level this processor runs: the float forms against
// PyTorch's conv2d, the 8-bit forms against the reference interpreter.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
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
using Testing::RandomFloats;
using Testing::RandomInts;
using Testing::Reference;
using Testing::RunLayer;
using Testing::RunnableLevels;

using Creates = CreateNodeFn[3];

std::int32_t Between(std::mt19937& rng, std::int32_t lo, std::int32_t hi) {
    return std::uniform_int_distribution<std::int32_t>(lo, hi)(rng);
}

// Channel counts: mostly odd and small, sometimes multiples of 8 so that the
// vector paths run too.
std::int32_t Channels(std::mt19937& rng) {
    return Between(rng, 0, 3) == 0 ? 8 * Between(rng, 1, 3) : 2 * Between(rng, 0, 6) + 1;
}

// Rows: the first cases of a family take one, two and three rows.
std::int32_t Rows(std::mt19937& rng, std::size_t index) {
    return index < 3 ? static_cast<std::int32_t>(index) + 1 : Between(rng, 1, 12);
}

struct FloatFamily {
    const char* name;
    Creates create;  // nullptr where a level has no variant of its own
    std::int32_t inType;
    Geometry (*shape)(std::mt19937&, std::size_t);
};

const FloatFamily kFloatFamilies[] = {
    {"Conv5x1F32", {CreateConv5x1F32Generic, CreateConv5x1F32Sse41, CreateConv5x1F32Avx2}, Float32,
     [](std::mt19937& r, std::size_t i) { return Geometry{5, 1, Channels(r), Rows(r, i), Channels(r)}; }},
    {"Conv5x2F32", {CreateConv5x2F32Generic, CreateConv5x2F32Sse41, CreateConv5x2F32Avx2}, Float32,
     [](std::mt19937& r, std::size_t i) { return Geometry{5, 2, Channels(r), Rows(r, i), Channels(r)}; }},
    {"Conv5x5Q28F32", {CreateConv5x5Q28F32Generic, nullptr, nullptr}, FixedQ28,
     [](std::mt19937& r, std::size_t i) { return Geometry{5, 5, Channels(r), Rows(r, i), Between(r, 1, 9)}; }},
    {"ConvDepthwiseF32 5x5", {CreateConvDepthwiseF32Generic, CreateConvDepthwiseF32Sse41, CreateConvDepthwiseF32Avx2},
     Float32,
     [](std::mt19937& r, std::size_t i) {
         const std::int32_t c = Channels(r);
         return Geometry{5, 5, c, Rows(r, i), c * Between(r, 1, 3), c, Between(r, 1, 2), Between(r, 1, 2)};
     }},
    {"ConvDepthwiseF32 odd kernels", {CreateConvDepthwiseF32Generic, nullptr, nullptr}, Float32,
     [](std::mt19937& r, std::size_t i) {
         const std::int32_t c = Channels(r);
         return Geometry{2 * Between(r, 0, 4) + 1, Between(r, 1, 4), c, Rows(r, i), c * Between(r, 1, 3), c,
                         Between(r, 1, 2), Between(r, 1, 2)};
     }},
    {"ConvDenseF32", {CreateConvDenseF32Generic, nullptr, nullptr}, Float32,
     [](std::mt19937& r, std::size_t i) {
         return Geometry{2 * Between(r, 0, 3) + 1, Between(r, 1, 5), Channels(r), Rows(r, i), Between(r, 1, 9)};
     }},
};

struct FloatCase {
    const FloatFamily* family;
    Geometry g;
    std::unique_ptr<Layer> layer;
    std::vector<std::uint8_t> x;
};

TEST(ConvolutionOracle, FloatFamiliesFollowTorchConv2d) {
    constexpr std::size_t kShapesPerFamily = 10;
    std::mt19937 rng(2024);
    std::vector<FloatCase> cases;
    Reference ref;
    for (const FloatFamily& family : kFloatFamilies) {
        for (std::size_t i = 0; i < kShapesPerFamily; ++i) {
            const Geometry g = family.shape(rng, i);
            FloatCase c{&family, g, std::make_unique<Layer>(g, family.inType, Float32, Float32), {}};
            Layer& layer = *c.layer;
            layer.weightsF = RandomFloats(rng, layer.WeightCount());
            layer.bias = RandomFloats(rng, static_cast<std::size_t>(g.o), 0.5f);
            ref.Request("{\"op\":\"torch_conv\",\"groups\":" + std::to_string(g.groups) + ",\"stride\":[" +
                        std::to_string(g.strideH) + "," + std::to_string(g.strideW) + "]}");
            if (family.inType == FixedQ28) {
                const auto v = RandomInts<std::int32_t>(rng, layer.InCount(), -(3 << 28), 3 << 28);
                std::vector<double> real(v.size());
                for (std::size_t k = 0; k < v.size(); ++k) real[k] = std::ldexp(static_cast<double>(v[k]), -28);
                c.x.assign(reinterpret_cast<const std::uint8_t*>(v.data()),
                           reinterpret_cast<const std::uint8_t*>(v.data() + v.size()));
                ref.Array("f64", layer.InShape(), real);
            } else {
                const auto x = RandomFloats(rng, layer.InCount(), 2.0f);
                c.x.assign(reinterpret_cast<const std::uint8_t*>(x.data()),
                           reinterpret_cast<const std::uint8_t*>(x.data() + x.size()));
                ref.Array("f32", layer.InShape(), x);
            }
            ref.Array("f32", layer.WeightShape(), layer.weightsF).Array("f32", {g.o}, layer.bias);
            cases.push_back(std::move(c));
        }
    }
    ref.Run();
    const auto levels = RunnableLevels();
    for (FloatCase& c : cases) {
        const Geometry& g = c.g;
        SCOPED_TRACE(Name(c.family->name, g) + " kernel " + std::to_string(g.kh) + "x" + std::to_string(g.kw));
        const std::size_t n = c.layer->OutCount();
        ASSERT_EQ(static_cast<std::int32_t>(n), g.o * ((g.h - 1) / g.strideH + 1));
        const auto torch32 = ref.Next<float>(n);
        const auto torch64 = ref.Next<double>(n);
        const auto magnitude = ref.Next<double>(n);
        // Forward error of a float sum of the layer's products and the bias
        // (and, for fixed-point input, the rounding of every input value).
        const double products = static_cast<double>(g.c / g.groups) * g.kh * g.kw;
        const double bound = (2.0 * products + 4.0) * std::ldexp(1.0, -24);
        for (const ForcedLevel& level : levels) {
            const CreateNodeFn create = c.family->create[static_cast<int>(level.level)];
            if (create == nullptr) continue;
            SCOPED_TRACE(level.name);
            const auto y = As<float>(RunLayer(*c.layer, create, c.x.data(), c.x.size(), -1).y);
            ASSERT_EQ(y.size(), n);
            for (std::size_t i = 0; i < n; ++i) {
                ASSERT_LE(std::fabs(y[i] - torch64[i]), bound * magnitude[i]) << "element " << i;
                ASSERT_LE(std::fabs(y[i] - torch32[i]), 2.0 * bound * magnitude[i]) << "element " << i;
            }
        }
    }
}

// ---- 8-bit -------------------------------------------------------------------------------------

enum class ByteKind { Window, FloatIn, FixedIn, Depthwise };

struct ByteFamily {
    const char* name;
    Creates create;
    ByteKind kind;
    std::int32_t kw;
};

const ByteFamily kByteFamilies[] = {
    {"Conv5x1U8", {CreateConv5x1U8Generic, CreateConv5x1U8Sse41, CreateConv5x1U8Avx2}, ByteKind::Window, 1},
    {"Conv5x2U8", {CreateConv5x2U8Generic, CreateConv5x2U8Sse41, CreateConv5x2U8Avx2}, ByteKind::Window, 2},
    {"Conv5x5F32U8", {CreateConv5x5F32U8Generic, CreateConv5x5F32U8Sse41, CreateConv5x5F32U8Avx2}, ByteKind::FloatIn,
     5},
    {"Conv5x5Q28U8", {CreateConv5x5Q28U8Generic, CreateConv5x5Q28U8Sse41, CreateConv5x5Q28U8Avx2}, ByteKind::FixedIn,
     5},
    {"ConvDepthwise5x5U8",
     {CreateConvDepthwise5x5U8Generic, CreateConvDepthwise5x5U8Sse41, CreateConvDepthwise5x5U8Avx2},
     ByteKind::Depthwise, 5},
};

struct ByteCase {
    const ByteFamily* family;
    Geometry g;
    std::int32_t zero;
    std::unique_ptr<Layer> layer;
    std::vector<std::uint8_t> x;
};

// Where the accumulators start in the scratch: after the level's input copy.
std::int64_t AccumulatorOffset(const ByteCase& c, KernelLevel level) {
    const std::uint64_t c64 = static_cast<std::uint64_t>(c.g.c);
    const std::uint64_t h = static_cast<std::uint64_t>(c.g.h);
    const bool generic = level == KernelLevel::Generic;
    switch (c.family->kind) {
        case ByteKind::Window: return static_cast<std::int64_t>(Pad8((h + 4) * c64 * c.g.kw));
        case ByteKind::FloatIn:
        case ByteKind::FixedIn: return static_cast<std::int64_t>(Pad8((generic ? h : h + 4) * c64 * 5));
        case ByteKind::Depthwise: return generic ? 0 : static_cast<std::int64_t>(Pad8((h + 4) * c64 * 5));
    }
    return -1;
}

TEST(ConvolutionOracle, ByteFamiliesFollowTheReferenceOnRandomShapes) {
    constexpr std::size_t kShapesPerFamily = 10;
    std::mt19937 rng(2025);
    std::vector<ByteCase> cases;
    Reference ref;
    for (const ByteFamily& family : kByteFamilies) {
        for (std::size_t i = 0; i < kShapesPerFamily; ++i) {
            const std::int32_t c = Channels(rng);
            const std::int32_t h = Rows(rng, i);
            Geometry g{5, family.kw, c, h, Channels(rng)};
            if (family.kind == ByteKind::Depthwise) {
                const std::int32_t groups = c > 1 ? c : 3;  // one group is the dense layer
                g = {5, 5, groups, h, 5 * groups, groups, 2, Between(rng, 1, 2)};
            }
            const bool quantizing = family.kind == ByteKind::FloatIn || family.kind == ByteKind::FixedIn;
            const std::int32_t zero = quantizing ? Between(rng, -128, 127) : 0;
            const std::int32_t inType =
                family.kind == ByteKind::FloatIn ? Float32 : (family.kind == ByteKind::FixedIn ? FixedQ28 : UInt8);
            ByteCase bc{&family, g, zero, std::make_unique<Layer>(g, inType, Int8, UInt8, zero), {}};
            Layer& layer = *bc.layer;
            layer.inputScale = 0.0173f;
            layer.weightsQ = RandomInts<std::int8_t>(rng, layer.WeightCount(), -128, 127);
            layer.bias = RandomFloats(rng, static_cast<std::size_t>(g.o), 64.0f);
            layer.scale = Multipliers(rng, g.o, (g.c / g.groups) * 5 * g.kw);
            const std::vector<std::int32_t> oneFloat{1};
            switch (family.kind) {
                case ByteKind::Window:
                case ByteKind::Depthwise:
                    bc.x = RandomInts<std::uint8_t>(rng, layer.InCount(), 0, 255);
                    ref.Request(family.kind == ByteKind::Window ? "{\"op\":\"window_u8\"}"
                                                                : "{\"op\":\"depthwise_u8\",\"stride\":2}");
                    ref.Array("u8", layer.InShape(), bc.x).Array("i8", layer.WeightShape(), layer.weightsQ);
                    ref.Array("f32", {g.o}, layer.scale).Array("f32", {g.o}, layer.bias);
                    break;
                case ByteKind::FloatIn:
                case ByteKind::FixedIn: {
                    ref.Request("{\"op\":\"quantizing_window\",\"zero_point\":" + std::to_string(zero) + "}");
                    if (family.kind == ByteKind::FloatIn) {
                        const auto x = RandomFloats(rng, layer.InCount(), 3.0f);
                        bc.x.assign(reinterpret_cast<const std::uint8_t*>(x.data()),
                                    reinterpret_cast<const std::uint8_t*>(x.data() + x.size()));
                        ref.Array("f32", layer.InShape(), x);
                    } else {
                        const auto x = RandomInts<std::int32_t>(rng, layer.InCount(), -(3 << 28), 3 << 28);
                        bc.x.assign(reinterpret_cast<const std::uint8_t*>(x.data()),
                                    reinterpret_cast<const std::uint8_t*>(x.data() + x.size()));
                        ref.Array("i32", layer.InShape(), x);
                    }
                    ref.Array("i8", layer.WeightShape(), layer.weightsQ).Array("f32", {g.o}, layer.scale);
                    ref.Array("f32", {g.o}, layer.bias).Array("f32", oneFloat, std::vector<float>{layer.inputScale});
                    break;
                }
            }
            cases.push_back(std::move(bc));
        }
    }
    ref.Run();
    for (ByteCase& c : cases) {
        SCOPED_TRACE(Name(c.family->name, c.g) + " z=" + std::to_string(c.zero));
        const std::size_t n = c.layer->OutCount();
        const bool quantizing = c.family->kind == ByteKind::FloatIn || c.family->kind == ByteKind::FixedIn;
        // Replies: acc, (acc' of the offset form,) bytes rounded half away, bytes of the vector levels.
        const auto acc = ref.Next<std::int32_t>(n);
        const auto offsetAcc = quantizing ? ref.Next<std::int32_t>(n) : acc;
        const auto generic = ref.Next<std::uint8_t>(n);
        const auto vector = ref.Next<std::uint8_t>(n);
        for (const ForcedLevel& level : RunnableLevels()) {
            SCOPED_TRACE(level.name);
            const bool isGeneric = level.level == KernelLevel::Generic;
            const LayerRun run = RunLayer(*c.layer, c.family->create[static_cast<int>(level.level)], c.x.data(),
                                          c.x.size(), AccumulatorOffset(c, level.level));
            EXPECT_EQ(run.acc, isGeneric ? acc : offsetAcc);
            EXPECT_EQ(run.y, isGeneric ? generic : vector);
        }
    }
}

}  // namespace
}  // namespace Kiv::Nn
