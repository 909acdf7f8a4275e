// Numeric and layout helpers shared by the kernels. None allocates.
#include <cmath>
#include <cstring>

#include "kiv/nn-runtime/Kernels.h"

namespace Kiv::Nn {
namespace {

std::uint8_t ClampByte(std::int64_t v) { return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// acc x scale + bias, each step rounded to single precision.
float Scaled(std::int32_t acc, float scale, float bias) {
    const float product = static_cast<float>(acc) * scale;
    return product + bias;
}

std::uint8_t RoundAwayToByte(float v) {
    const double r = std::round(static_cast<double>(v));
    if (!(r > 0.0)) return 0;
    if (r >= 255.0) return 255;
    return static_cast<std::uint8_t>(static_cast<std::int32_t>(r));
}

std::uint8_t RoundEvenToByte(float v) {
    // Nearest, ties to even: inside the byte range, adding and taking off
    // 1.5 x 2^23 leaves the rounded value (default rounding mode), without a
    // library call. NaN gives 0.
    if (!(v > -0.5f)) return 0;
    if (v > 254.5f) return 255;
    const float r = (v + 12582912.0f) - 12582912.0f;
    return static_cast<std::uint8_t>(static_cast<std::int32_t>(r));
}

}  // namespace

void DotU8S8x16(std::int32_t acc[4], const std::uint8_t* u, const std::int8_t* s) noexcept {
    for (int k = 0; k < 4; ++k) {
        for (int i = 0; i < 4; ++i) acc[k] += static_cast<std::int32_t>(u[4 * k + i]) * s[4 * k + i];
    }
}

std::int32_t SumInt32x4(const std::int32_t lanes[4]) noexcept { return lanes[0] + lanes[1] + lanes[2] + lanes[3]; }

void Load16(void* lane, const void* source) noexcept { std::memcpy(lane, source, 16); }
void Load8Low(void* lane, const void* source) noexcept {
    std::memcpy(lane, source, 8);
    std::memset(static_cast<std::uint8_t*>(lane) + 8, 0, 8);
}
void Zero16(void* lane) noexcept { std::memset(lane, 0, 16); }

void AddChannelBias(const float* source, float* destination, std::int32_t c, std::int32_t h, std::int32_t w,
                    const float* bias) noexcept {
    const std::int64_t n = static_cast<std::int64_t>(h) * w;
    for (std::int32_t ch = 0; ch < c; ++ch) {
        for (std::int64_t i = 0; i < n; ++i) destination[ch * n + i] = source[ch * n + i] + bias[ch];
    }
}

void DequantizeAccumulators(const std::int32_t* acc, float* destination, std::int32_t c, std::int32_t h,
                            std::int32_t w, const float* bias, const float* scale) noexcept {
    const std::int64_t n = static_cast<std::int64_t>(h) * w;
    for (std::int32_t ch = 0; ch < c; ++ch) {
        for (std::int64_t i = 0; i < n; ++i) destination[ch * n + i] = Scaled(acc[ch * n + i], scale[ch], bias[ch]);
    }
}

void RequantizeToUInt8(const std::int32_t* acc, std::uint8_t* destination, std::int32_t c, std::int32_t h,
                       std::int32_t w, const float* bias, const float* scale) noexcept {
    const std::int64_t n = static_cast<std::int64_t>(h) * w;
    for (std::int32_t ch = 0; ch < c; ++ch) {
        for (std::int64_t i = 0; i < n; ++i) {
            destination[ch * n + i] = RoundAwayToByte(Scaled(acc[ch * n + i], scale[ch], bias[ch]));
        }
    }
}

void RequantizeToUInt8Simd(const std::int32_t* acc, std::uint8_t* destination, std::int32_t c, std::int32_t h,
                           std::int32_t w, const float* bias, const float* scale) noexcept {
    const std::int64_t n = static_cast<std::int64_t>(h) * w;
    for (std::int32_t ch = 0; ch < c; ++ch) {
        for (std::int64_t i = 0; i < n; ++i) {
            const float v = Scaled(acc[ch * n + i], scale[ch], bias[ch]);
            destination[ch * n + i] = n >= 4 ? RoundEvenToByte(v) : RoundAwayToByte(v);
        }
    }
}

std::uint8_t QuantizeUnitToUInt8(float a, float b) noexcept {
    const float r = std::round(a * b);
    if (!(r > 0.0f)) return 0;
    if (r >= 255.0f) return 255;
    return ClampByte(static_cast<std::int64_t>(r));
}

std::int8_t QuantizeToInt8(std::int32_t acc, float scale) noexcept {
    const float r = std::round(static_cast<float>(acc) * scale);
    if (r <= -128.0f) return -128;
    if (r >= 127.0f) return 127;
    if (r != r) return 0;
    return static_cast<std::int8_t>(static_cast<std::int32_t>(r));
}

namespace {

template <std::size_t E>
void TransposeToPositionMajor(const void* source, void* destination, std::int32_t c, std::int32_t h,
                              std::int32_t w, std::int32_t padRows) {
    const auto* s = static_cast<const std::uint8_t*>(source);
    auto* d = static_cast<std::uint8_t*>(destination);
    const std::size_t row = static_cast<std::size_t>(w) * E;
    const std::size_t cRow = static_cast<std::size_t>(c) * row;
    if (padRows != 0) {
        std::memset(d, 0, cRow * padRows);
        std::memset(d + cRow * (padRows + h), 0, cRow * padRows);
        d += cRow * padRows;
    }
    if (w == 1) {
        // One element per row: a copy of constant size, which the compiler inlines.
        for (std::int32_t ch = 0; ch < c; ++ch) {
            for (std::int32_t y = 0; y < h; ++y) {
                std::memcpy(d + y * cRow + ch * E, s + (static_cast<std::size_t>(ch) * h + y) * E, E);
            }
        }
        return;
    }
    for (std::int32_t y = 0; y < h; ++y) {
        for (std::int32_t ch = 0; ch < c; ++ch) {
            std::memcpy(d + y * cRow + ch * row, s + (static_cast<std::size_t>(ch) * h + y) * row, row);
        }
    }
}

template <std::size_t E>
void Reorder(const void* source, void* destination, std::int32_t o, std::int32_t c, std::int32_t kh, std::int32_t kw,
             std::int32_t mode) {
    const auto* s = static_cast<const std::uint8_t*>(source);
    auto* d = static_cast<std::uint8_t*>(destination);
    for (std::int32_t oo = 0; oo < o; ++oo) {
        for (std::int32_t cc = 0; cc < c; ++cc) {
            for (std::int32_t y = 0; y < kh; ++y) {
                for (std::int32_t x = 0; x < kw; ++x) {
                    const std::size_t from = ((static_cast<std::size_t>(oo) * c + cc) * kh + y) * kw + x;
                    const std::size_t to = mode == 0 ? ((static_cast<std::size_t>(oo) * kh + y) * c + cc) * kw + x
                                                     : ((static_cast<std::size_t>(oo) * kh + y) * kw + x) * c + cc;
                    std::memcpy(d + to * E, s + from * E, E);
                }
            }
        }
    }
}

}  // namespace

void TransposeToPositionMajor32(const void* s, void* d, std::int32_t c, std::int32_t h, std::int32_t w) noexcept {
    TransposeToPositionMajor<4>(s, d, c, h, w, 0);
}
void PadTransposeToPositionMajor32(const void* s, void* d, std::int32_t c, std::int32_t h, std::int32_t w) noexcept {
    TransposeToPositionMajor<4>(s, d, c, h, w, 2);
}
void TransposeToPositionMajor8(const void* s, void* d, std::int32_t c, std::int32_t h, std::int32_t w) noexcept {
    TransposeToPositionMajor<1>(s, d, c, h, w, 0);
}
void PadTransposeToPositionMajor8(const void* s, void* d, std::int32_t c, std::int32_t h, std::int32_t w) noexcept {
    TransposeToPositionMajor<1>(s, d, c, h, w, 2);
}

void ReorderWeights32(const void* s, void* d, std::int32_t o, std::int32_t c, std::int32_t kh, std::int32_t kw,
                      std::int32_t mode) noexcept {
    Reorder<4>(s, d, o, c, kh, kw, mode);
}
void ReorderWeights8(const void* s, void* d, std::int32_t o, std::int32_t c, std::int32_t kh, std::int32_t kw,
                     std::int32_t mode) noexcept {
    Reorder<1>(s, d, o, c, kh, kw, mode);
}

void SwapLeadingAxes32(const void* source, void* destination, std::int32_t a, std::int32_t b, std::int32_t x,
                       std::int32_t y) noexcept {
    const auto* s = static_cast<const std::uint8_t*>(source);
    auto* d = static_cast<std::uint8_t*>(destination);
    const std::size_t plane = static_cast<std::size_t>(x) * y * 4;
    for (std::int32_t i = 0; i < a; ++i) {
        for (std::int32_t j = 0; j < b; ++j) {
            std::memcpy(d + (static_cast<std::size_t>(j) * a + i) * plane,
                        s + (static_cast<std::size_t>(i) * b + j) * plane, plane);
        }
    }
}

}  // namespace Kiv::Nn
