// The vector-math table: twenty function pointers, exported as data so that
// other components of a library use the same kernels. The table is filled
// once when the library loads, from the processor's features, and is only
// read afterwards. Every kernel returns 0 and checks nothing; n is an element
// count and n = 0 does nothing. Buffers need no particular alignment, and the
// element-wise kernels allow the output to be one of the inputs.
//
// Spectra are in the packed split layout of N = n floats (h = n / 2):
// position 0 DC, position h Nyquist, positions k and h + k the real and
// imaginary parts of bin k.
//
// [thread-safe] every kernel: it touches only its arguments.
#pragma once

#include <stdint.h>

#include "kiv/ox7u/Types.h"

#define KIV_OX7U_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

typedef KivOx7uResult (*KivOx7uMathAdd32fFn)(const float* a, const float* b, float* out, uint64_t n);
typedef KivOx7uResult (*KivOx7uMathAddInPlace32fFn)(const float* a, float* io, uint64_t n);
typedef KivOx7uResult (*KivOx7uMathSub32fFn)(const float* a, const float* b, float* out, uint64_t n);
typedef KivOx7uResult (*KivOx7uMathSubInPlace32fFn)(const float* a, float* io, uint64_t n);
typedef KivOx7uResult (*KivOx7uMathMulScalar32fFn)(const float* a, float k, float* out, uint64_t n);
typedef KivOx7uResult (*KivOx7uMathMulScalarInPlace32fFn)(float k, float* io, uint64_t n);
typedef KivOx7uResult (*KivOx7uMathMulAddInPlace32fFn)(const float* a, const float* b, float* io, uint64_t n);
typedef KivOx7uResult (*KivOx7uMathMulAddScalarInPlace32fFn)(const float* a, float k, float* io, uint64_t n);
typedef KivOx7uResult (*KivOx7uMathCopy32fFn)(const float* in, float* out, uint64_t n);
typedef KivOx7uResult (*KivOx7uMathCopy32fcFn)(const KivOx7uComplex* in, KivOx7uComplex* out, uint64_t n);
typedef KivOx7uResult (*KivOx7uMathZero32fFn)(float* out, uint64_t n);
typedef KivOx7uResult (*KivOx7uMathZero8uFn)(uint8_t* out, uint64_t n);
typedef KivOx7uResult (*KivOx7uMathInterleave32fFn)(const float* re, const float* im, KivOx7uComplex* out,
                                                    uint64_t n);
typedef KivOx7uResult (*KivOx7uMathDeInterleave32fFn)(const KivOx7uComplex* in, float* re, float* im,
                                                      uint64_t n);
typedef KivOx7uResult (*KivOx7uMathMul32fcFn)(const KivOx7uComplex* a, const KivOx7uComplex* b,
                                              KivOx7uComplex* out, uint64_t n);
typedef KivOx7uResult (*KivOx7uMathConvert16sqTo32fFn)(const int16_t* in, float* out, uint64_t n,
                                                       int32_t fractionBits);
typedef KivOx7uResult (*KivOx7uMathConvert32fTo16sqFn)(const float* in, int16_t* out, uint64_t n,
                                                       float fullScale);
typedef KivOx7uResult (*KivOx7uMathMulAccumFdCoeffsFn)(const float* X, const float* H, float* acc, uint64_t n);
typedef KivOx7uResult (*KivOx7uMathMulAccumFdCoeffsModifiedFn)(const float* X, const float* H, float* acc,
                                                               uint64_t n);
typedef KivOx7uResult (*KivOx7uMathMulAccumFdCoeffsModified_BitReverseFn)(const float* X, const float* H,
                                                                          float* acc, const uint16_t* order,
                                                                          uint64_t n);

// out[i] = a[i] + b[i]
extern KIV_OX7U_EXPORT KivOx7uMathAdd32fFn KivOx7uMathAdd32f;
// io[i] = io[i] + a[i]
extern KIV_OX7U_EXPORT KivOx7uMathAddInPlace32fFn KivOx7uMathAddInPlace32f;
// out[i] = a[i] - b[i]
extern KIV_OX7U_EXPORT KivOx7uMathSub32fFn KivOx7uMathSub32f;
// io[i] = io[i] - a[i]
extern KIV_OX7U_EXPORT KivOx7uMathSubInPlace32fFn KivOx7uMathSubInPlace32f;
// out[i] = a[i] * k
extern KIV_OX7U_EXPORT KivOx7uMathMulScalar32fFn KivOx7uMathMulScalar32f;
// io[i] = io[i] * k
extern KIV_OX7U_EXPORT KivOx7uMathMulScalarInPlace32fFn KivOx7uMathMulScalarInPlace32f;
// io[i] = io[i] + a[i] * b[i]
extern KIV_OX7U_EXPORT KivOx7uMathMulAddInPlace32fFn KivOx7uMathMulAddInPlace32f;
// io[i] = io[i] + a[i] * k (fused on processors with FMA)
extern KIV_OX7U_EXPORT KivOx7uMathMulAddScalarInPlace32fFn KivOx7uMathMulAddScalarInPlace32f;
// out[i] = in[i]
extern KIV_OX7U_EXPORT KivOx7uMathCopy32fFn KivOx7uMathCopy32f;
// out[i] = in[i], n complex values
extern KIV_OX7U_EXPORT KivOx7uMathCopy32fcFn KivOx7uMathCopy32fc;
// out[i] = 0, n floats
extern KIV_OX7U_EXPORT KivOx7uMathZero32fFn KivOx7uMathZero32f;
// out[i] = 0, n bytes
extern KIV_OX7U_EXPORT KivOx7uMathZero8uFn KivOx7uMathZero8u;
// out[i] = (re[i], im[i])
extern KIV_OX7U_EXPORT KivOx7uMathInterleave32fFn KivOx7uMathInterleave32f;
// re[i] = in[i].re, im[i] = in[i].im
extern KIV_OX7U_EXPORT KivOx7uMathDeInterleave32fFn KivOx7uMathDeInterleave32f;
// out[i] = a[i] * b[i], complex
extern KIV_OX7U_EXPORT KivOx7uMathMul32fcFn KivOx7uMathMul32fc;
// out[i] = in[i] / 2^(fractionBits mod 32)
extern KIV_OX7U_EXPORT KivOx7uMathConvert16sqTo32fFn KivOx7uMathConvert16sqTo32f;
// out[i] = saturate16(round(in[i] * 32768 / fullScale)); every kernel rounds
// in the processor's current rounding mode (to nearest even by default).
extern KIV_OX7U_EXPORT KivOx7uMathConvert32fTo16sqFn KivOx7uMathConvert32fTo16sq;
// acc += X * H on split spectra of n floats (DC and Nyquist as real numbers).
extern KIV_OX7U_EXPORT KivOx7uMathMulAccumFdCoeffsFn KivOx7uMathMulAccumFdCoeffs;
// acc(k) += H2(k) * X(h - k) + i * H1(k) * conj(X(k)); H holds H1 then H2,
// 2n floats.
extern KIV_OX7U_EXPORT KivOx7uMathMulAccumFdCoeffsModifiedFn KivOx7uMathMulAccumFdCoeffsModified;
// The same product on spectra whose bin k (1 <= k < h) is stored at position
// order[k] in X, H1, H2 and acc; bins 0 and h stay at positions 0 and h.
extern KIV_OX7U_EXPORT KivOx7uMathMulAccumFdCoeffsModified_BitReverseFn
    KivOx7uMathMulAccumFdCoeffsModified_BitReverse;

#ifdef __cplusplus
}  // extern "C"

namespace Kiv::Ox7u {

// CPU feature word.
inline constexpr uint32_t kCpuSse2 = 1u << 0;
inline constexpr uint32_t kCpuAvx = 1u << 1;   // AVX usable (the OS saves YMM state)
inline constexpr uint32_t kCpuAvx2 = 1u << 2;
// FMA word.
inline constexpr uint32_t kFma3 = 1u << 0;
inline constexpr uint32_t kFma4 = 1u << 1;

// What the processor reports through CPUID and XGETBV, as far as the choice
// of kernels needs it.
struct CpuidReport {
    uint32_t maxBasicLeaf = 0;     // leaf 0 EAX
    char vendor[13] = {};          // leaf 0 EBX, EDX, ECX
    uint32_t leaf1Eax = 0;
    uint32_t leaf1Ecx = 0;
    uint32_t leaf1Edx = 0;
    uint32_t leaf7Ebx = 0;         // leaf 7 sub-leaf 0; 0 when not reported
    uint32_t extLeaf1Ecx = 0;      // leaf 0x80000001; 0 when not reported
    uint64_t xcr0 = 0;             // XGETBV(0); 0 when OSXSAVE is clear
};

// [thread-safe] Runs CPUID (and XGETBV only when the OS enabled it).
CpuidReport ReadCpuid() noexcept;
// [thread-safe] The CPU feature word and the FMA word for a report.
uint32_t CpuFeaturesFromReport(const CpuidReport& report) noexcept;
uint32_t FmaFeaturesFromReport(const CpuidReport& report) noexcept;

// [thread-safe] The CPU feature word of this processor.
uint32_t DetectCpuFeatures() noexcept;
// [thread-safe] The FMA word of this processor.
uint32_t DetectFmaFeatures() noexcept;

// [main-thread] Fills the twenty table entries for the given words.
void VectorMathSelect(uint32_t features, uint32_t fma) noexcept;
// [main-thread] Detects the features and fills the table unless that was done
// already. Runs by itself when the library loads.
void InitVectorMathTable() noexcept;

// [thread-safe] The words stored by InitVectorMathTable (0 before it ran).
uint32_t CpuFeatureWord() noexcept;
uint32_t FmaFeatureWord() noexcept;
bool CpuFeaturesDetected() noexcept;

}  // namespace Kiv::Ox7u
#endif
