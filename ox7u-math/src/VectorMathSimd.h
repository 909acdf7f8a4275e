// The vector kernels written once over a lane type (F32x4 or F32x8). Each
// kernel runs a vector main loop and finishes the remaining elements with the
// scalar form of the same operations, in the same order as the scalar
// kernels, so every family gives the scalar results bit for bit. Included by
// one source file per instruction set (internal linkage, see SimdLanes.h).
#pragma once

#include "SimdLanes.h"
#include "VectorMathKernels.h"

namespace Kiv::Ox7u {
namespace {

// One lane type V becomes a complete family of kernels: static functions that load W floats,
// combine them through V's operations and store them back. Complex arrays are viewed as
// alternating re, im floats, while spectra keep real parts in the first half and imaginary parts
// in the second. The spectrum products give the real-valued bins and the leftover bins to the
// helpers the scalar kernels use. SimdKernelTable then sets these functions beside conversions and
// a bit-reversed product that come from elsewhere.
template <class V>
struct SimdKernels {
    // Loops test i + W <= n and not i <= n - W, because the counts are unsigned: with W = 8 and n
    // = 3 the subtraction would wrap to a huge number and the loop would run past the arrays.
    static constexpr uint64_t W = V::kLanes;
    using T = typename V::T;

    static KivOx7uResult Add32f(const float* a, const float* b, float* out, uint64_t n) {
        uint64_t i = 0;
        // With W = 4 and n = 10 this handles elements 0 to 7 in two steps, and the next loop does
        // 8 and 9. Loads and stores never reach past element n - 1.
        for (; i + W <= n; i += W) V::Store(out + i, V::Add(V::Load(a + i), V::Load(b + i)));
        for (; i < n; ++i) out[i] = a[i] + b[i];
        return KivOx7uSuccess;
    }

    static KivOx7uResult AddInPlace32f(const float* a, float* io, uint64_t n) {
        uint64_t i = 0;
        for (; i + W <= n; i += W) V::Store(io + i, V::Add(V::Load(io + i), V::Load(a + i)));
        for (; i < n; ++i) io[i] = io[i] + a[i];
        return KivOx7uSuccess;
    }

    static KivOx7uResult Sub32f(const float* a, const float* b, float* out, uint64_t n) {
        uint64_t i = 0;
        for (; i + W <= n; i += W) V::Store(out + i, V::Sub(V::Load(a + i), V::Load(b + i)));
        for (; i < n; ++i) out[i] = a[i] - b[i];
        return KivOx7uSuccess;
    }

    static KivOx7uResult SubInPlace32f(const float* a, float* io, uint64_t n) {
        uint64_t i = 0;
        // io is the left operand: the result is io minus a, not a minus io.
        for (; i + W <= n; i += W) V::Store(io + i, V::Sub(V::Load(io + i), V::Load(a + i)));
        for (; i < n; ++i) io[i] = io[i] - a[i];
        return KivOx7uSuccess;
    }

    static KivOx7uResult MulScalar32f(const float* a, float k, float* out, uint64_t n) {
        const T kv = V::Set1(k);
        uint64_t i = 0;
        for (; i + W <= n; i += W) V::Store(out + i, V::Mul(V::Load(a + i), kv));
        for (; i < n; ++i) out[i] = a[i] * k;
        return KivOx7uSuccess;
    }

    static KivOx7uResult MulScalarInPlace32f(float k, float* io, uint64_t n) {
        const T kv = V::Set1(k);
        uint64_t i = 0;
        for (; i + W <= n; i += W) V::Store(io + i, V::Mul(V::Load(io + i), kv));
        for (; i < n; ++i) io[i] = io[i] * k;
        return KivOx7uSuccess;
    }

    static KivOx7uResult MulAddInPlace32f(const float* a, const float* b, float* io, uint64_t n) {
        uint64_t i = 0;
        // The product is rounded before the addition, as two separate operations. A fused
        // multiply-add rounds once and could change the last bit against the scalar form.
        for (; i + W <= n; i += W)
            V::Store(io + i, V::Add(V::Load(io + i), V::Mul(V::Load(a + i), V::Load(b + i))));
        for (; i < n; ++i) io[i] = io[i] + a[i] * b[i];
        return KivOx7uSuccess;
    }

    static KivOx7uResult MulAddScalarInPlace32f(const float* a, float k, float* io, uint64_t n) {
        const T kv = V::Set1(k);
        uint64_t i = 0;
        for (; i + W <= n; i += W) V::Store(io + i, V::Add(V::Load(io + i), V::Mul(V::Load(a + i), kv)));
        for (; i < n; ++i) io[i] = io[i] + a[i] * k;
        return KivOx7uSuccess;
    }

    static KivOx7uResult Copy32f(const float* in, float* out, uint64_t n) {
        uint64_t i = 0;
        for (; i + W <= n; i += W) V::Store(out + i, V::Load(in + i));
        for (; i < n; ++i) out[i] = in[i];
        return KivOx7uSuccess;
    }

    static KivOx7uResult Copy32fc(const KivOx7uComplex* in, KivOx7uComplex* out, uint64_t n) {
        // A complex value is two consecutive floats, so the count doubles: n = 3 copies 6 floats.
        return Copy32f(reinterpret_cast<const float*>(in), reinterpret_cast<float*>(out), 2 * n);
    }

    static KivOx7uResult Zero32f(float* out, uint64_t n) {
        const T zero = V::Zero();
        uint64_t i = 0;
        for (; i + W <= n; i += W) V::Store(out + i, zero);
        for (; i < n; ++i) out[i] = 0.0f;
        return KivOx7uSuccess;
    }

    static KivOx7uResult Zero8u(uint8_t* out, uint64_t n) {
        const T zero = V::Zero();
        // Each lane is four bytes, so one store clears 16 bytes with W = 4 and 32 with W = 8. For
        // n = 50 and W = 8, one store clears 32 bytes and the byte loop clears the other 18.
        constexpr uint64_t bytes = 4 * W;
        uint64_t i = 0;
        for (; i + bytes <= n; i += bytes) V::Store(reinterpret_cast<float*>(out + i), zero);
        for (; i < n; ++i) out[i] = 0;
        return KivOx7uSuccess;
    }

    static KivOx7uResult Interleave32f(const float* re, const float* im, KivOx7uComplex* out, uint64_t n) {
        float* o = reinterpret_cast<float*>(out);
        uint64_t i = 0;
        for (; i + W <= n; i += W) {
            T lo, hi;
            // W pairs fill two vectors. With W = 4, lo must hold r0 i0 r1 i1 and hi must hold r2
            // i2 r3 i3 for the stores below to leave the pairs in order.
            V::Interleave(V::Load(re + i), V::Load(im + i), lo, hi);
            V::Store(o + 2 * i, lo);
            V::Store(o + 2 * i + W, hi);
        }
        for (; i < n; ++i) out[i] = {re[i], im[i]};
        return KivOx7uSuccess;
    }

    static KivOx7uResult DeInterleave32f(const KivOx7uComplex* in, float* re, float* im, uint64_t n) {
        const float* p = reinterpret_cast<const float*>(in);
        uint64_t i = 0;
        for (; i + W <= n; i += W) {
            T r, m;
            // The two loads cover 2 * W floats, which is W complex values, so i advances by W
            // values while the float offset advances by 2 * i.
            V::DeInterleave(V::Load(p + 2 * i), V::Load(p + 2 * i + W), r, m);
            V::Store(re + i, r);
            V::Store(im + i, m);
        }
        for (; i < n; ++i) {
            re[i] = in[i].re;
            im[i] = in[i].im;
        }
        return KivOx7uSuccess;
    }

    static KivOx7uResult Mul32fc(const KivOx7uComplex* a, const KivOx7uComplex* b, KivOx7uComplex* out,
                                 uint64_t n) {
        const float* pa = reinterpret_cast<const float*>(a);
        const float* pb = reinterpret_cast<const float*>(b);
        float* po = reinterpret_cast<float*>(out);
        // Flipping the sign of the even lanes of q turns the one addition below into a subtraction
        // for real parts and leaves it an addition for imaginary parts.
        const T sign = V::EvenSignMask();
        // A vector holds W / 2 complex values, so the step here is 2 or 4 and not W.
        constexpr uint64_t perVector = W / 2;
        uint64_t i = 0;
        for (; i + perVector <= n; i += perVector) {
            const T x = V::Load(pa + 2 * i);
            const T y = V::Load(pb + 2 * i);
            const T p = V::Mul(V::DupRe(x), y);                // xr*yr, xr*yi
            const T q = V::Mul(V::DupIm(x), V::SwapReIm(y));   // xi*yi, xi*yr
            V::Store(po + 2 * i, V::Add(p, V::Xor(q, sign)));  // xr*yr - xi*yi, xr*yi + xi*yr
        }
        for (; i < n; ++i) {
            const KivOx7uComplex x = a[i];
            const KivOx7uComplex y = b[i];
            out[i] = {x.re * y.re - x.im * y.im, x.re * y.im + x.im * y.re};
        }
        return KivOx7uSuccess;
    }

    static KivOx7uResult MulAccumFdCoeffs(const float* X, const float* H, float* acc, uint64_t n) {
        if (n == 0) return KivOx7uSuccess;
        // Bin k has its real part at index k and its imaginary part at h + k. Indexes 0 and h are
        // left to MulAccumRealBins, which is why k starts at 1.
        const uint64_t h = n / 2;
        MulAccumRealBins(X, H, acc, n);
        uint64_t k = 1;
        // Keeping k + W within h also keeps the imaginary loads within n. With n = 32 and W = 8,
        // one pass covers bins 1 to 8 and the scalar helper finishes 9 to 15.
        for (; k + W <= h; k += W) {
            const T xr = V::Load(X + k), xi = V::Load(X + h + k);
            const T hr = V::Load(H + k), hi = V::Load(H + h + k);
            V::Store(acc + k, V::Add(V::Load(acc + k), V::Sub(V::Mul(xr, hr), V::Mul(xi, hi))));
            V::Store(acc + h + k, V::Add(V::Load(acc + h + k), V::Add(V::Mul(xi, hr), V::Mul(xr, hi))));
        }
        for (; k < h; ++k) MulAccumBin(X, H, acc, n, k);
        return KivOx7uSuccess;
    }

    static KivOx7uResult MulAccumFdCoeffsModified(const float* X, const float* H, float* acc, uint64_t n) {
        if (n == 0) return KivOx7uSuccess;
        const uint64_t h = n / 2;
        const float* H1 = H;
        // H must hold 2 * n floats: two coefficient sets of n, each with the same split into real
        // and imaginary halves.
        const float* H2 = H + n;
        MulAccumModifiedRealBins(X, H, acc, n);
        uint64_t k = 1;
        for (; k + W <= h; k += W) {
            // Partner bins h - k .. h - k - W + 1, loaded as one run and reversed.
            const uint64_t m = h - k - (W - 1);
            const T xr = V::Load(X + k), xi = V::Load(X + h + k);
            const T mr = V::Reverse(V::Load(X + m)), mi = V::Reverse(V::Load(X + h + m));
            const T ar = V::Load(H1 + k), ai = V::Load(H1 + h + k);
            const T br = V::Load(H2 + k), bi = V::Load(H2 + h + k);
            // Together re and im equal H2[k] * X[h - k] + i * H1[k] * conj(X[k]). With H2 zero, H1
            // = 1 and X[k] = 2 + 3i this gives 3 + 2i. Float addition is not associative, so the
            // grouping has to stay in step with MulAccumModifiedBin to keep results identical.
            const T re = V::Sub(V::Add(V::Sub(V::Mul(br, mr), V::Mul(bi, mi)), V::Mul(ar, xi)), V::Mul(ai, xr));
            const T im = V::Add(V::Add(V::Add(V::Mul(bi, mr), V::Mul(br, mi)), V::Mul(ai, xi)), V::Mul(ar, xr));
            V::Store(acc + k, V::Add(V::Load(acc + k), re));
            V::Store(acc + h + k, V::Add(V::Load(acc + h + k), im));
        }
        for (; k < h; ++k) MulAccumModifiedBin(X, H, acc, n, k, h - k);
        return KivOx7uSuccess;
    }
};

// A family's table: the kernels above over V, the SSE2 conversions (the
// selection swaps in the AVX2 ones where it can) and the given bit-reversed
// modified product.
template <class V>
constexpr VectorMathKernels SimdKernelTable(KivOx7uMathMulAccumFdCoeffsModified_BitReverseFn bitReverse) {
    using K = SimdKernels<V>;
    // The list is positional and follows the field order of VectorMathKernels. Building it in a
    // constexpr function lets a family table be declared constinit.
    return {
        K::Add32f,           K::AddInPlace32f,    K::Sub32f,          K::SubInPlace32f,
        K::MulScalar32f,     K::MulScalarInPlace32f, K::MulAddInPlace32f, K::MulAddScalarInPlace32f,
        K::Copy32f,          K::Copy32fc,         K::Zero32f,         K::Zero8u,
        K::Interleave32f,    K::DeInterleave32f,  K::Mul32fc,         Sse2Convert16sqTo32f,
        Sse2Convert32fTo16sq, K::MulAccumFdCoeffs, K::MulAccumFdCoeffsModified, bitReverse,
    };
}

}  // namespace
}  // namespace Kiv::Ox7u
