// The kernel families the table is filled from (internal).
#pragma once

#include <cmath>

#include "kiv/ox7u/VectorMath.h"

namespace Kiv::Ox7u {

struct VectorMathKernels {
    KivOx7uMathAdd32fFn add32f;
    KivOx7uMathAddInPlace32fFn addInPlace32f;
    KivOx7uMathSub32fFn sub32f;
    KivOx7uMathSubInPlace32fFn subInPlace32f;
    KivOx7uMathMulScalar32fFn mulScalar32f;
    KivOx7uMathMulScalarInPlace32fFn mulScalarInPlace32f;
    KivOx7uMathMulAddInPlace32fFn mulAddInPlace32f;
    KivOx7uMathMulAddScalarInPlace32fFn mulAddScalarInPlace32f;
    KivOx7uMathCopy32fFn copy32f;
    KivOx7uMathCopy32fcFn copy32fc;
    KivOx7uMathZero32fFn zero32f;
    KivOx7uMathZero8uFn zero8u;
    KivOx7uMathInterleave32fFn interleave32f;
    KivOx7uMathDeInterleave32fFn deInterleave32f;
    KivOx7uMathMul32fcFn mul32fc;
    KivOx7uMathConvert16sqTo32fFn convert16sqTo32f;
    KivOx7uMathConvert32fTo16sqFn convert32fTo16sq;
    KivOx7uMathMulAccumFdCoeffsFn mulAccumFdCoeffs;
    KivOx7uMathMulAccumFdCoeffsModifiedFn mulAccumFdCoeffsModified;
    KivOx7uMathMulAccumFdCoeffsModified_BitReverseFn mulAccumFdCoeffsModifiedBitReverse;
};

// Whole families. The AVX family's two conversions are the SSE2 ones; the
// selection puts the AVX2 ones there when the processor has AVX2.
extern const VectorMathKernels kScalarKernels;
extern const VectorMathKernels kSse2Kernels;
extern const VectorMathKernels kAvxKernels;

// The two kernels with a fused multiply-add form.
struct FusedKernels {
    KivOx7uMathMulAddScalarInPlace32fFn mulAddScalarInPlace32f;
    KivOx7uMathMulAccumFdCoeffsFn mulAccumFdCoeffs;
};
extern const FusedKernels kFma3Kernels;
extern const FusedKernels kFma4Kernels;

struct ConversionKernels {
    KivOx7uMathConvert16sqTo32fFn convert16sqTo32f;
    KivOx7uMathConvert32fTo16sqFn convert32fTo16sq;
};
extern const ConversionKernels kAvx2Conversions;

// Shared by every family so that all of them scale and clamp alike. Internal
// linkage: the including files are compiled for different instruction sets,
// and no one of them may lend its copy to another.
namespace {
inline float FractionFactor(int32_t fractionBits) noexcept {
    return 1.0f / static_cast<float>(1u << (static_cast<uint32_t>(fractionBits) & 31u));
}
inline float FullScaleFactor(float fullScale) noexcept { return 32768.0f / fullScale; }
inline constexpr float kInt16Max = 32767.0f;
inline constexpr float kInt16Min = -32768.0f;

// The scalar form of one 32f -> 16s conversion: clamp (a NaN becomes the upper
// limit, as with the vector min/max), then round in the current rounding mode,
// as the vector conversions do.
inline int16_t ConvertTo16sq(float value) noexcept {
    float v = value < kInt16Max ? value : kInt16Max;
    v = v > kInt16Min ? v : kInt16Min;
    return static_cast<int16_t>(std::nearbyint(v));
}

// The products' scalar steps, so that every family's tails and ends are the
// scalar kernels' arithmetic. acc += X x H over the real bins 0 and h = n / 2,
// and over the complex bin k (real part at k, imaginary part at h + k).
inline void MulAccumRealBins(const float* X, const float* H, float* acc, uint64_t n) noexcept {
    const uint64_t h = n / 2;
    acc[0] = acc[0] + X[0] * H[0];
    acc[h] = acc[h] + X[h] * H[h];
}
inline void MulAccumBin(const float* X, const float* H, float* acc, uint64_t n, uint64_t k) noexcept {
    const uint64_t h = n / 2;
    const float xr = X[k], xi = X[h + k], hr = H[k], hi = H[h + k];
    acc[k] = acc[k] + (xr * hr - xi * hi);
    acc[h + k] = acc[h + k] + (xi * hr + xr * hi);
}
// The modified product (H1 = H, H2 = H + n): its real bins, and bin p with
// its partner bin q.
inline void MulAccumModifiedRealBins(const float* X, const float* H, float* acc, uint64_t n) noexcept {
    const uint64_t h = n / 2;
    const float* H1 = H;
    const float* H2 = H + n;
    const float x0 = X[0], xh = X[h];
    acc[0] = acc[0] + (H1[0] * xh - x0 * H1[h] + x0 * H2[0] - H2[h] * xh);
    acc[h] = acc[h] + ((H1[0] + H2[h]) * x0 + H2[0] * xh + H1[h] * xh);
}
inline void MulAccumModifiedBin(const float* X, const float* H, float* acc, uint64_t n, uint64_t p,
                                uint64_t q) noexcept {
    const uint64_t h = n / 2;
    const float* H1 = H;
    const float* H2 = H + n;
    const float xr = X[p], xi = X[h + p], mr = X[q], mi = X[h + q];
    const float ar = H1[p], ai = H1[h + p], br = H2[p], bi = H2[h + p];
    acc[p] = acc[p] + (br * mr - bi * mi + ar * xi - ai * xr);
    acc[h + p] = acc[h + p] + (bi * mr + br * mi + ai * xi + ar * xr);
}
}  // namespace

// The SSE2 conversions, also used by the AVX family on processors without AVX2.
KivOx7uResult Sse2Convert16sqTo32f(const int16_t* in, float* out, uint64_t n, int32_t fractionBits);
KivOx7uResult Sse2Convert32fTo16sq(const float* in, int16_t* out, uint64_t n, float fullScale);

// The portable bit-reversed modified product, shared by the scalar and the SSE2 families.
KivOx7uResult MulAccumFdCoeffsModifiedBitReversePortable(const float* X, const float* H, float* acc,
                                                         const uint16_t* order, uint64_t n);

}  // namespace Kiv::Ox7u
