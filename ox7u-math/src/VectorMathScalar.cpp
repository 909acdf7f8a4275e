// Scalar kernels: the reference forms of the twenty operations.
#include "VectorMathKernels.h"

namespace Kiv::Ox7u {
namespace {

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
    const uint64_t h = n / 2;
    acc[0] = acc[0] + X[0] * H[0];
    acc[h] = acc[h] + X[h] * H[h];
    for (uint64_t k = 1; k < h; ++k) {
        const float xr = X[k], xi = X[h + k], hr = H[k], hi = H[h + k];
        acc[k] = acc[k] + (xr * hr - xi * hi);
        acc[h + k] = acc[h + k] + (xi * hr + xr * hi);
    }
    return KivOx7uSuccess;
}

KivOx7uResult MulAccumFdCoeffsModified(const float* X, const float* H, float* acc, uint64_t n) {
    if (n == 0) return KivOx7uSuccess;
    const uint64_t h = n / 2;
    const float* H1 = H;
    const float* H2 = H + n;
    const float x0 = X[0], xh = X[h];
    acc[0] = acc[0] + (H1[0] * xh - x0 * H1[h] + x0 * H2[0] - H2[h] * xh);
    acc[h] = acc[h] + ((H1[0] + H2[h]) * x0 + H2[0] * xh + H1[h] * xh);
    for (uint64_t k = 1; k < h; ++k) {
        const uint64_t m = h - k;
        const float xr = X[k], xi = X[h + k], mr = X[m], mi = X[h + m];
        const float ar = H1[k], ai = H1[h + k], br = H2[k], bi = H2[h + k];
        acc[k] = acc[k] + (br * mr - bi * mi + ar * xi - ai * xr);
        acc[h + k] = acc[h + k] + (bi * mr + br * mi + ai * xi + ar * xr);
    }
    return KivOx7uSuccess;
}

}  // namespace

KivOx7uResult MulAccumFdCoeffsModifiedBitReversePortable(const float* X, const float* H, float* acc,
                                                         const uint16_t* order, uint64_t n) {
    if (n == 0) return KivOx7uSuccess;
    const uint64_t h = n / 2;
    const float* H1 = H;
    const float* H2 = H + n;
    const float x0 = X[0], xh = X[h];
    acc[0] = acc[0] + (H1[0] * xh - x0 * H1[h] + x0 * H2[0] - H2[h] * xh);
    acc[h] = acc[h] + ((H1[0] + H2[h]) * x0 + H2[0] * xh + H1[h] * xh);
    for (uint64_t k = 1; k < h; ++k) {
        const uint64_t p = order[k];
        const uint64_t q = order[h - k];
        const float xr = X[p], xi = X[h + p], mr = X[q], mi = X[h + q];
        const float ar = H1[p], ai = H1[h + p], br = H2[p], bi = H2[h + p];
        acc[p] = acc[p] + (br * mr - bi * mi + ar * xi - ai * xr);
        acc[h + p] = acc[h + p] + (bi * mr + br * mi + ai * xi + ar * xr);
    }
    return KivOx7uSuccess;
}

constinit const VectorMathKernels kScalarKernels = {
    Add32f,           AddInPlace32f,    Sub32f,          SubInPlace32f,
    MulScalar32f,     MulScalarInPlace32f, MulAddInPlace32f, MulAddScalarInPlace32f,
    Copy32f,          Copy32fc,         Zero32f,         Zero8u,
    Interleave32f,    DeInterleave32f,  Mul32fc,         Convert16sqTo32f,
    Convert32fTo16sq, MulAccumFdCoeffs, MulAccumFdCoeffsModified, MulAccumFdCoeffsModifiedBitReversePortable,
};

}  // namespace Kiv::Ox7u
