// One convolution layer for the kernel tests: its parameter record over
// owned weights, bias and multipliers, run through RunConvNode.
#pragma once

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "NnTestSupport.h"
#include "kiv/nn-runtime/Kernels.h"

namespace Kiv::Nn::Testing {

// The geometry has no input width. The layer makes the input exactly as wide as the kernel, so the
// kernel has a single position along the width and the output is one column.
struct Geometry {
    std::int32_t kh, kw, c, h, o;
    std::int32_t groups = 1, strideH = 1, strideW = 1;
};

// The parameter record holds the address of this object's scratch slot, so a layer has to stay
// where it was built.
struct Layer {
    ConvParams params{};
    BufferSlot inSlot{}, outSlot{}, scratchSlot{};
    float inputScale = 1.0f;
    std::vector<float> weightsF, bias, scale;
    std::vector<std::int8_t> weightsQ;

    Layer(const Geometry& g, std::int32_t inType, std::int32_t wType, std::int32_t outType, std::int32_t zero = 0) {
        ConvParams& p = params;
        p.inChannels = g.c;
        p.outChannels = g.o;
        p.kernelH = g.kh;
        p.kernelW = g.kw;
        p.strideH = g.strideH;
        p.strideW = g.strideW;
        // Half the kernel height on both sides keeps the height for odd kernels at stride 1: h=10,
        // kh=5 gives 10 + 4 - 5 + 1 = 10.
        p.padTop = p.padBottom = g.kh / 2;
        p.groups = g.groups;
        p.scratch = &scratchSlot;
        TensorDesc in{{1, g.c, g.h, g.kw}, inType, zero, &inputScale, Planned, &inSlot};
        // Height and width start at 0 for ConvolutionShape to work out. OutCount later relies on
        // the height found there.
        TensorDesc out{{1, g.o, 0, 0}, outType, 0, nullptr, Planned, &outSlot};
        // Each output channel sees only its group's inputs: c=8 with groups=4 stores 2 input
        // planes per output.
        p.weights = {{g.o, g.c / g.groups, g.kh, g.kw}, wType, 0, nullptr, Fixed, nullptr};
        p.bias = {{1, g.o, 1, 1}, Float32, 0, nullptr, Fixed, nullptr};
        EXPECT_EQ(ConvolutionShape(&p, &in, &out), 0);
    }
    std::size_t WeightCount() const {
        const auto& d = params.weights.dims;
        return static_cast<std::size_t>(d[0]) * d[1] * d[2] * d[3];
    }
    std::size_t InCount() const {
        const auto& d = params.input.dims;
        return static_cast<std::size_t>(d[1]) * d[2] * d[3];
    }
    std::size_t OutCount() const { return static_cast<std::size_t>(params.outChannels) * params.output.dims[2]; }
    std::vector<std::int32_t> InShape() const { return {params.input.dims[1], params.input.dims[2], params.input.dims[3]}; }
    std::vector<std::int32_t> WeightShape() const {
        const auto& d = params.weights.dims;
        return {d[0], d[1], d[2], d[3]};
    }
    // Resizing a vector can move its storage, so the pointers are taken only once the vectors are
    // filled. RunLayer binds again before each run, which lets a test refill them in between.
    void Bind() {
        params.weights.data = params.weights.dataType == Float32 ? static_cast<void*>(weightsF.data())
                                                                 : static_cast<void*>(weightsQ.data());
        params.weights.scale = scale.data();
        params.bias.data = bias.data();
    }
};

inline LayerRun RunLayer(Layer& layer, CreateNodeFn create, const void* x, std::size_t xBytes, std::int64_t accOffset) {
    layer.Bind();
    return RunConvNode(layer.params, layer.inSlot, layer.outSlot, layer.scratchSlot, create, x, xBytes,
                                layer.OutCount(), accOffset);
}

inline std::string Name(const char* family, const Geometry& g) {
    return std::string(family) + " C=" + std::to_string(g.c) + " H=" + std::to_string(g.h) +
           " O=" + std::to_string(g.o) + " groups=" + std::to_string(g.groups) + " stride=" +
           std::to_string(g.strideH) + "x" + std::to_string(g.strideW);
}

// Multipliers that spread the 8-bit outputs over the byte range.
inline std::vector<float> Multipliers(std::mt19937& rng, std::int32_t o, std::int32_t products) {
    std::vector<float> m(static_cast<std::size_t>(o));
    // The divisor grows with the square root of the products summed, as the spread of a random sum
    // does. With 16 products the factor is 40 / 32768, about 0.00122; with 64 it is half that.
    for (auto& v : m) v = RandomFloats(rng, 1, 1.0f)[0] * 40.0f / (128.0f * std::sqrt(float(products)) * 64.0f);
    return m;
}

}  // namespace Kiv::Nn::Testing
