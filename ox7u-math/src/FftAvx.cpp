// The wide family of the real FFT: kernels for every length whose stages of
// span 8 and more run 8 lanes wide. Compiled with -mavx; reached only through
// plans built on a processor with usable AVX.
#include "FftAlgorithm.h"
#include "FftFamilies.h"

namespace Kiv::Ox7u {
namespace {

// The tables start kFftTablesOffset bytes into the plan, the same constant the plan builder writes
// them at, so a change to it moves both sides together.
const void* TablesOf(const KivOx7uFftPlan* plan) {
    return reinterpret_cast<const unsigned char*>(plan) + kFftTablesOffset;
}

template <unsigned N>
void FftForwardRealAvx(const KivOx7uFftPlan* plan, const float* in, float* out) {
    // The spectrum is split, not interleaved: N/2 real parts, then N/2 imaginary parts. For N = 64
    // the imaginary half starts at out[32].
    FftDetail::ForwardReal<F32x8, N>(TablesOf(plan), in, out, out + N / 2);
}

template <unsigned N>
void FftInverseRealAvx(const KivOx7uFftPlan* plan, const float* in, float* out, float* scratch) {
    // Reads the layout the forward kernel writes, so the imaginary half is taken from in + N / 2.
    FftDetail::InverseReal<F32x8, N>(TablesOf(plan), in, in + N / 2, out, scratch);
}

using ForwardMember = void (*)(const KivOx7uFftPlan*, const float*, float*);
using InverseMember = void (*)(const KivOx7uFftPlan*, const float*, float*, float*);

// Indexed by order - KivOx7uFftMinOrder, so entries must stay in ascending length: order 10 picks
// index 4, the 1024-point kernel.
constexpr ForwardMember kForward[kFftOrderCount] = {
    FftForwardRealAvx<64>,    FftForwardRealAvx<128>,   FftForwardRealAvx<256>,  FftForwardRealAvx<512>,
    FftForwardRealAvx<1024>,  FftForwardRealAvx<2048>,  FftForwardRealAvx<4096>, FftForwardRealAvx<8192>,
    FftForwardRealAvx<16384>, FftForwardRealAvx<32768>, FftForwardRealAvx<65536>,
};

constexpr InverseMember kInverse[kFftOrderCount] = {
    FftInverseRealAvx<64>,    FftInverseRealAvx<128>,   FftInverseRealAvx<256>,  FftInverseRealAvx<512>,
    FftInverseRealAvx<1024>,  FftInverseRealAvx<2048>,  FftInverseRealAvx<4096>, FftInverseRealAvx<8192>,
    FftInverseRealAvx<16384>, FftInverseRealAvx<32768>, FftInverseRealAvx<65536>,
};

}  // namespace
}  // namespace Kiv::Ox7u

using namespace Kiv::Ox7u;

// The order is checked before the lookup because an order below the minimum would wrap in the
// subtraction and index far outside the table. plan->wide is not consulted here;
// KivOx7uFftForwardReal does that.
extern "C" KivOx7uResult KivOx7uFftForwardRealWide(const KivOx7uFftPlan* plan, const float* in, float* out) {
    if (!FftOrderSupported(plan->order)) return KivOx7uErrorBadOrder;
    kForward[plan->order - KivOx7uFftMinOrder](plan, in, out);
    return KivOx7uSuccess;
}

extern "C" KivOx7uResult KivOx7uFftInverseRealWide(const KivOx7uFftPlan* plan, const float* in, float* out,
                                                   float* scratch) {
    if (!FftOrderSupported(plan->order)) return KivOx7uErrorBadOrder;
    kInverse[plan->order - KivOx7uFftMinOrder](plan, in, out, scratch);
    return KivOx7uSuccess;
}
