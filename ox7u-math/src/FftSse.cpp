// The SSE family of the real FFT: 4-lane kernels for every length.
#include "FftAlgorithm.h"
#include "FftFamilies.h"

namespace Kiv::Ox7u {
namespace {

// Instantiates the same algorithm template as the wide family, with F32x4 lanes. The real and
// imaginary outputs arrive as separate pointers, so the caller decides how they are laid out.
template <unsigned N>
void FftForwardRealSse(const void* tables, const float* in, float* outRe, float* outIm) {
    FftDetail::ForwardReal<F32x4, N>(tables, in, outRe, outIm);
}

template <unsigned N>
void FftInverseRealSse(const void* tables, const float* inRe, const float* inIm, float* out, float* scratch) {
    FftDetail::InverseReal<F32x4, N>(tables, inRe, inIm, out, scratch);
}

}  // namespace

// Entries must stay in ascending length, since callers index by order minus the minimum order. The
// extern declaration in FftFamilies.h gives this const array external linkage; without it the
// array would be local to this source and FftPlan.cpp could not link.
constinit const FftForwardRealSseFn kFftForwardRealSse[kFftOrderCount] = {
    FftForwardRealSse<64>,    FftForwardRealSse<128>,   FftForwardRealSse<256>,  FftForwardRealSse<512>,
    FftForwardRealSse<1024>,  FftForwardRealSse<2048>,  FftForwardRealSse<4096>, FftForwardRealSse<8192>,
    FftForwardRealSse<16384>, FftForwardRealSse<32768>, FftForwardRealSse<65536>,
};

constinit const FftInverseRealSseFn kFftInverseRealSse[kFftOrderCount] = {
    FftInverseRealSse<64>,    FftInverseRealSse<128>,   FftInverseRealSse<256>,  FftInverseRealSse<512>,
    FftInverseRealSse<1024>,  FftInverseRealSse<2048>,  FftInverseRealSse<4096>, FftInverseRealSse<8192>,
    FftInverseRealSse<16384>, FftInverseRealSse<32768>, FftInverseRealSse<65536>,
};

}  // namespace Kiv::Ox7u
