// Loops shared by the window convolutions (kernels 5 rows high and 1, 2 or 5
// frames wide) and the depthwise convolutions. Each level file instantiates
// them with its own dot products; everything has internal linkage, as in
// ConvKernels.h. [real-time thread]
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "ConvKernels.h"

namespace Kiv::Nn::Window {
namespace {

using Conv::View;

// Input channels per partial sum of the chunked window kernels.
constexpr std::int32_t kChunk = 2048;

// Nodes that keep an adjusted bias (and, for fixed-point input, the input
// multiplier); the bias floats follow the node.
struct ConvBiasNode {
    LayerNode head;
    ConvParams params;
    TensorDesc adjustedBias;
    std::int32_t inputMultiplier;
};

inline const ConvBiasNode& BiasNode(LayerNode* node) { return *reinterpret_cast<const ConvBiasNode*>(node); }

inline std::size_t Plane(const View& v) { return static_cast<std::size_t>(v.outH) * v.outW; }

// Kernel rows inside the input for output row h: t0 <= t < t1.
struct TapRange {
    std::int32_t t0, t1;
};
inline TapRange Taps(std::int32_t h, std::int32_t height, std::int32_t k) {
    const std::int32_t p = k / 2;
    return {p - h > 0 ? p - h : 0, height + p - h < k ? height + p - h : k};
}

inline std::int32_t* AccumulatorsAfter(const View& v, std::uint64_t copyBytes) {
    return reinterpret_cast<std::int32_t*>(v.scratch + Pad8(copyBytes));
}

// ---- 5x1 and 5x2 over the padded frame-major copy [H+4][C][F] ----------------------------

inline std::size_t FrameRow(const View& v) { return static_cast<std::size_t>(v.c) * v.p->input.dims[3]; }

// acc[o][h] = sum over c, t, f of w'[o][t][c][f] x'[h+t][c][f], exact, chunk by chunk.
template <Conv::DotU8S8Fn Dot>
std::int32_t* FrameMajorAccumulate(const View& v) {
    const std::int32_t frames = v.p->input.dims[3];
    const std::size_t row = FrameRow(v);
    auto* xp = v.scratch;
    PadTransposeToPositionMajor8(v.x, xp, v.c, v.h, frames);
    std::int32_t* acc = AccumulatorsAfter(v, (v.h + 4) * row);
    std::memset(acc, 0, sizeof(std::int32_t) * v.o * Plane(v));
    const auto* w = static_cast<const std::int8_t*>(v.w);
    for (std::int32_t start = 0; start < v.c; start += kChunk) {
        const std::int32_t n = (v.c - start < kChunk ? v.c - start : kChunk) * frames;
        const std::size_t at = static_cast<std::size_t>(start) * frames;
        for (std::int32_t o = 0; o < v.o; ++o) {
            for (std::int32_t h = 0; h < v.h; ++h) {
                std::int32_t s = 0;
                for (std::int32_t t = 0; t < 5; ++t) {
                    s += Dot(xp + (h + t) * row + at, w + (static_cast<std::size_t>(o) * 5 + t) * row + at, n);
                }
                acc[static_cast<std::size_t>(o) * v.h + h] += s;
            }
        }
    }
    return acc;
}

template <Conv::DotU8S8Fn Dot, Conv::RequantizeFn Requantize>
std::int32_t FrameMajorToBytes(LayerNode* node) {
    const View v = Conv::ViewOf(node, true);
    const std::int32_t* acc = FrameMajorAccumulate<Dot>(v);
    Requantize(acc, static_cast<std::uint8_t*>(v.y), v.o, v.outH, v.outW, v.bias, v.scale);
    return 0;
}

// One chunk of one output element from the padded copy row h and the
// re-laid weights of output o: n floats per tap row, lanes as the level has them.
using LaneSumFn = float (*)(const float* w, const float* x, std::size_t row, std::int32_t n);

// y = 0; per chunk y = y + (lane sum of the chunk); leftover channels of a
// chunk (fewer than a step) one product at a time; then the bias.
template <LaneSumFn Lanes>
void FrameMajorLanes(const View& v, std::int32_t stepChannels) {
    const std::int32_t frames = v.p->input.dims[3];
    const std::size_t row = FrameRow(v);
    auto* xp = reinterpret_cast<float*>(v.scratch);
    PadTransposeToPositionMajor32(v.x, xp, v.c, v.h, frames);
    auto* y = static_cast<float*>(v.y);
    const auto* w = static_cast<const float*>(v.w);
    std::memset(y, 0, sizeof(float) * v.o * Plane(v));
    for (std::int32_t start = 0; start < v.c; start += kChunk) {
        const std::int32_t chunk = v.c - start < kChunk ? v.c - start : kChunk;
        const std::int32_t stepped = chunk / stepChannels * stepChannels;
        const std::size_t at = static_cast<std::size_t>(start) * frames;
        for (std::int32_t o = 0; o < v.o; ++o) {
            const float* wo = w + static_cast<std::size_t>(o) * 5 * row + at;
            for (std::int32_t h = 0; h < v.h; ++h) {
                const float* xh = xp + h * row + at;
                float& out = y[static_cast<std::size_t>(o) * v.h + h];
                if (stepped > 0) out = out + Lanes(wo, xh, row, stepped * frames);
                for (std::int32_t c = stepped; c < chunk; ++c) {
                    for (std::int32_t t = 0; t < 5; ++t) {
                        for (std::int32_t f = 0; f < frames; ++f) {
                            const std::size_t i = t * row + static_cast<std::size_t>(c) * frames + f;
                            out = out + wo[i] * xh[i];
                        }
                    }
                }
            }
        }
    }
    AddChannelBias(y, y, v.o, v.h, 1, v.bias);
}

// 5x1 scalar path of the vector levels: the generic sum over the padded copy
// (the zero rows add zero products), then the bias.
inline void FrameMajorSequential(const View& v) {
    const std::size_t row = static_cast<std::size_t>(v.c);
    auto* xp = reinterpret_cast<float*>(v.scratch);
    PadTransposeToPositionMajor32(v.x, xp, v.c, v.h, 1);
    auto* y = static_cast<float*>(v.y);
    const auto* w = static_cast<const float*>(v.w);
    for (std::int32_t o = 0; o < v.o; ++o) {
        for (std::int32_t h = 0; h < v.h; ++h) {
            float s = 0.0f;
            for (std::int32_t c = 0; c < v.c; ++c) {
                for (std::int32_t t = 0; t < 5; ++t) s = s + w[(o * 5 + t) * row + c] * xp[(h + t) * row + c];
            }
            y[static_cast<std::size_t>(o) * v.h + h] = s;
        }
    }
    AddChannelBias(y, y, v.o, v.h, 1, v.bias);
}

// ---- 5x5 windows over the channel-major copy [C][H+4][5] --------------------------------

inline std::size_t ChannelRows(const View& v) { return static_cast<std::size_t>(v.h + 4) * 5; }

// Channel-major copy with two padding rows on each side; convert maps one
// input element (index into the input) to the stored value.
template <typename T, typename Convert>
void PadChannelMajor(const View& v, T* copy, T padding, Convert convert) {
    const std::size_t plane = static_cast<std::size_t>(v.h) * 5;
    for (std::int32_t c = 0; c < v.c; ++c) {
        T* d = copy + c * ChannelRows(v);
        for (std::size_t i = 0; i < 10; ++i) d[i] = padding;
        for (std::size_t i = 0; i < plane; ++i) d[10 + i] = convert(static_cast<std::size_t>(c) * plane + i);
        for (std::size_t i = 0; i < 10; ++i) d[10 + plane + i] = padding;
    }
}

// Quantisation of the float input: trunc(round half away((double)(r x)) + z + offset), clamped.
inline std::int32_t QuantizeFloat(float x, float r, std::int32_t z, std::int32_t offset, std::int32_t lo,
                                  std::int32_t hi) {
    const double q = std::round(static_cast<double>(r * x)) + z + offset;
    if (!(q > lo)) return lo;  // NaN too
    if (q >= hi) return hi;
    return static_cast<std::int32_t>(q);
}
// Quantisation of the fixed-point input: z + ((k v + 2^49) >> 50) + offset, clamped.
inline std::int32_t QuantizeQ28(std::int32_t v, std::int32_t k, std::int32_t z, std::int32_t offset,
                                std::int32_t lo, std::int32_t hi) {
    const std::int64_t q = z + ((static_cast<std::int64_t>(k) * v + (std::int64_t{1} << 49)) >> 50) + offset;
    return q < lo ? lo : (q > hi ? hi : static_cast<std::int32_t>(q));
}

// The input as offset bytes q + 128 in the padded channel-major copy
// (padding z + 128) for the quantising vector levels.
inline void QuantizeOffsetCopy(LayerNode* node, const View& v, std::uint8_t* copy) {
    const std::int32_t z = v.p->input.zeroPoint;
    const auto padding = static_cast<std::uint8_t>((z + 128) & 255);
    if (v.p->input.dataType == Float32) {
        const auto* x = static_cast<const float*>(v.x);
        const float r = 1.0f / *v.p->input.scale;
        PadChannelMajor(v, copy, padding, [&](std::size_t i) {
            return static_cast<std::uint8_t>(QuantizeFloat(x[i], r, z, 128, 0, 255));
        });
    } else {
        const auto* x = static_cast<const std::int32_t*>(v.x);
        const std::int32_t k = BiasNode(node).inputMultiplier;
        PadChannelMajor(v, copy, padding, [&](std::size_t i) {
            return static_cast<std::uint8_t>(QuantizeQ28(x[i], k, z, 128, 0, 255));
        });
    }
}

using Dot25Fn = std::int32_t (*)(const std::uint8_t* x, const std::int8_t* w);

// Quantising 5x5 at the vector levels: acc' = sum of w u over 25 consecutive
// copy bytes per input channel, requantised with the adjusted bias.
template <Dot25Fn Dot25>
std::int32_t QuantizingWindow(LayerNode* node) {
    const View v = Conv::ViewOf(node, false);
    auto* copy = v.scratch;
    QuantizeOffsetCopy(node, v, copy);
    std::int32_t* acc = AccumulatorsAfter(v, v.c * ChannelRows(v));
    const auto* w = static_cast<const std::int8_t*>(v.w);
    for (std::int32_t o = 0; o < v.o; ++o) {
        for (std::int32_t h = 0; h < v.h; ++h) {
            std::int32_t s = 0;
            for (std::int32_t c = 0; c < v.c; ++c) {
                s += Dot25(copy + c * ChannelRows(v) + h * 5, w + (static_cast<std::size_t>(o) * v.c + c) * 25);
            }
            acc[static_cast<std::size_t>(o) * v.h + h] = s;
        }
    }
    const auto* bias = static_cast<const float*>(BiasNode(node).adjustedBias.data);
    RequantizeToUInt8Simd(acc, static_cast<std::uint8_t*>(v.y), v.o, v.outH, 1, bias, v.scale);
    return 0;
}

// Depthwise 8-bit at the vector levels: input channel c feeds outputs 5c..5c+4.
template <Dot25Fn Dot25>
std::int32_t Depthwise5x5Bytes(LayerNode* node) {
    const View v = Conv::ViewOf(node, false);
    auto* copy = v.scratch;
    const auto* x = static_cast<const std::uint8_t*>(v.x);
    PadChannelMajor(v, copy, std::uint8_t{0}, [&](std::size_t i) { return x[i]; });
    std::int32_t* acc = AccumulatorsAfter(v, v.c * ChannelRows(v));
    const auto* w = static_cast<const std::int8_t*>(v.w);
    const std::int32_t stride = v.p->strideH;
    for (std::int32_t c = 0; c < v.c; ++c) {
        for (std::int32_t j = 0; j < v.outH; ++j) {
            const std::uint8_t* xr = copy + c * ChannelRows(v) + static_cast<std::size_t>(j) * stride * 5;
            for (std::int32_t i = 0; i < 5; ++i) {
                const std::int32_t o = 5 * c + i;
                acc[static_cast<std::size_t>(o) * v.outH + j] = Dot25(xr, w + static_cast<std::size_t>(o) * 25);
            }
        }
    }
    RequantizeToUInt8Simd(acc, static_cast<std::uint8_t*>(v.y), v.o, v.outH, 1, v.bias, v.scale);
    return 0;
}

// Grouped float 5x5 at the vector levels: the first 24 products in lanes,
// then + the output element (0), then + the 25th product; then the bias.
using Lanes24Fn = float (*)(const float* w, const float* x);

template <Lanes24Fn Lanes24>
std::int32_t DepthwiseFloat5x5(LayerNode* node) {
    const View v = Conv::ViewOf(node, false);
    auto* copy = reinterpret_cast<float*>(v.scratch);
    const auto* x = static_cast<const float*>(v.x);
    PadChannelMajor(v, copy, 0.0f, [&](std::size_t i) { return x[i]; });
    auto* y = static_cast<float*>(v.y);
    const auto* w = static_cast<const float*>(v.w);
    const std::int32_t multiplier = v.o / v.c;
    const std::int32_t stride = v.p->strideH;
    for (std::int32_t o = 0; o < v.o; ++o) {
        const float* wo = w + static_cast<std::size_t>(o) * 25;
        for (std::int32_t j = 0; j < v.outH; ++j) {
            const float* xr = copy + (o / multiplier) * ChannelRows(v) + static_cast<std::size_t>(j) * stride * 5;
            float e = Lanes24(wo, xr) + 0.0f;
            e = e + wo[24] * xr[24];
            y[static_cast<std::size_t>(o) * v.outH + j] = e;
        }
    }
    AddChannelBias(y, y, v.o, v.outH, 1, v.bias);
    return 0;
}

}  // namespace
}  // namespace Kiv::Nn::Window
