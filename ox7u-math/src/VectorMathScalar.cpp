// Scalar kernels: the reference forms of the twenty operations.
#include "VectorMathKernels.h"

namespace Kiv::Ox7u {
namespace {

// Plain element-by-element loops compute vector arithmetic, copies, sample conversions and
// spectrum products, and one constant table gathers them for selection at run time. A count of
// zero does no work and still returns success. The spectrum products hand their per-bin arithmetic
// to helpers that the vector kernels also call, so a formula change there reaches both.
// VectorMathSelect installs this table when the feature word reports neither AVX nor SSE2.
KivOx7uResult Add32f(const float* a, const float* b, float* out, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) out[i] = a[i] + b[i];
    return KivOx7uSuccess;
}

KivOx7uResult AddInPlace32f(const float* a, float* io, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) io[i] = io[i] + a[i];
    return KivOx7uSuccess;
}

KivOx7uResult Sub32f(const float* a, const float* b, float* out, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) out[i] = a[i] - b[i];
    return KivOx7uSuccess;
}

KivOx7uResult SubInPlace32f(const float* a, float* io, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) io[i] = io[i] - a[i];
    return KivOx7uSuccess;
}

KivOx7uResult MulScalar32f(const float* a, float k, float* out, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) out[i] = a[i] * k;
    return KivOx7uSuccess;
}

KivOx7uResult MulScalarInPlace32f(float k, float* io, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) io[i] = io[i] * k;
    return KivOx7uSuccess;
}

KivOx7uResult MulAddInPlace32f(const float* a, const float* b, float* io, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) io[i] = io[i] + a[i] * b[i];
    return KivOx7uSuccess;
}

KivOx7uResult MulAddScalarInPlace32f(const float* a, float k, float* io, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) io[i] = io[i] + a[i] * k;
    return KivOx7uSuccess;
}

KivOx7uResult Copy32f(const float* in, float* out, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) out[i] = in[i];
    return KivOx7uSuccess;
}

KivOx7uResult Copy32fc(const KivOx7uComplex* in, KivOx7uComplex* out, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) out[i] = in[i];
    return KivOx7uSuccess;
}

KivOx7uResult Zero32f(float* out, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) out[i] = 0.0f;
    return KivOx7uSuccess;
}

KivOx7uResult Zero8u(uint8_t* out, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) out[i] = 0;
    return KivOx7uSuccess;
}

KivOx7uResult Interleave32f(const float* re, const float* im, KivOx7uComplex* out, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) out[i] = {re[i], im[i]};
    return KivOx7uSuccess;
}

KivOx7uResult DeInterleave32f(const KivOx7uComplex* in, float* re, float* im, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) {
        re[i] = in[i].re;
        im[i] = in[i].im;
    }
    return KivOx7uSuccess;
}

KivOx7uResult Mul32fc(const KivOx7uComplex* a, const KivOx7uComplex* b, KivOx7uComplex* out, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) {
        const KivOx7uComplex x = a[i];
        const KivOx7uComplex y = b[i];
        // Worked example: (1 + 2i) times (3 + 4i) gives 3 - 8 = -5 for the real part and 4 + 6 =
        // 10 for the imaginary part.
        out[i] = {x.re * y.re - x.im * y.im, x.re * y.im + x.im * y.re};
    }
    return KivOx7uSuccess;
}

KivOx7uResult Convert16sqTo32f(const int16_t* in, float* out, uint64_t n, int32_t fractionBits) {
    const float factor = FractionFactor(fractionBits);
    for (uint64_t i = 0; i < n; ++i) out[i] = static_cast<float>(in[i]) * factor;
    return KivOx7uSuccess;
}

KivOx7uResult Convert32fTo16sq(const float* in, int16_t* out, uint64_t n, float fullScale) {
    const float factor = FullScaleFactor(fullScale);
    for (uint64_t i = 0; i < n; ++i) out[i] = ConvertTo16sq(in[i] * factor);
    return KivOx7uSuccess;
}

KivOx7uResult MulAccumFdCoeffs(const float* X, const float* H, float* acc, uint64_t n) {
    if (n == 0) return KivOx7uSuccess;
    MulAccumRealBins(X, H, acc, n);
    // The loop starts at 1 because MulAccumRealBins has already dealt with the real-valued bins.
    // With n = 8 it visits bins 1, 2 and 3.
    for (uint64_t k = 1; k < n / 2; ++k) MulAccumBin(X, H, acc, n, k);
    return KivOx7uSuccess;
}

KivOx7uResult MulAccumFdCoeffsModified(const float* X, const float* H, float* acc, uint64_t n) {
    if (n == 0) return KivOx7uSuccess;
    const uint64_t h = n / 2;
    MulAccumModifiedRealBins(X, H, acc, n);
    // Each bin k also needs its mirror h - k from X. With n = 8 the pairs are (1, 3), (2, 2) and
    // (3, 1).
    for (uint64_t k = 1; k < h; ++k) MulAccumModifiedBin(X, H, acc, n, k, h - k);
    return KivOx7uSuccess;
}

}  // namespace

// Declared outside the unnamed namespace because the SSE2 table uses it too.
KivOx7uResult MulAccumFdCoeffsModifiedBitReversePortable(const float* X, const float* H, float* acc,
                                                         const uint16_t* order, uint64_t n) {
    if (n == 0) return KivOx7uSuccess;
    const uint64_t h = n / 2;
    MulAccumModifiedRealBins(X, H, acc, n);
    // Bin positions go through the caller's order table, which must cover indexes 1 to h - 1;
    // entry 0 is not read. With n = 8, k = 1 passes order[1] and order[3].
    for (uint64_t k = 1; k < h; ++k) MulAccumModifiedBin(X, H, acc, n, order[k], order[h - k]);
    return KivOx7uSuccess;
}

// Entries are matched to fields by position. Add32f and Sub32f share a signature, so swapping them
// would still compile and quietly exchange the operations. Constant initialisation makes the table
// ready before load-time constructors copy from it.
constinit const VectorMathKernels kScalarKernels = {
    Add32f,           AddInPlace32f,    Sub32f,          SubInPlace32f,
    MulScalar32f,     MulScalarInPlace32f, MulAddInPlace32f, MulAddScalarInPlace32f,
    Copy32f,          Copy32fc,         Zero32f,         Zero8u,
    Interleave32f,    DeInterleave32f,  Mul32fc,         Convert16sqTo32f,
    Convert32fTo16sq, MulAccumFdCoeffs, MulAccumFdCoeffsModified, MulAccumFdCoeffsModifiedBitReversePortable,
};

}  // namespace Kiv::Ox7u
