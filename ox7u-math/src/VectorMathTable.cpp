// The exported vector-math table and its one-time selection at library load.
// This file is linked as an object into every library that uses the table, so
// that each library holds its own exported copy and runs its own initialiser.
#include "VectorMathKernels.h"

extern "C" {
// Callers reach the vector kernels through these exported pointers, which stay null until a kernel
// family is chosen. A static object's constructor calls InitVectorMathTable, which reads the
// processor features once and passes them to VectorMathSelect. That fills the pointers from one
// family's table and then replaces single entries where a better kernel exists. The writes take no
// lock, so a selection must not overlap with calls through the pointers.
KivOx7uMathAdd32fFn KivOx7uMathAdd32f = nullptr;
KivOx7uMathAddInPlace32fFn KivOx7uMathAddInPlace32f = nullptr;
KivOx7uMathSub32fFn KivOx7uMathSub32f = nullptr;
KivOx7uMathSubInPlace32fFn KivOx7uMathSubInPlace32f = nullptr;
KivOx7uMathMulScalar32fFn KivOx7uMathMulScalar32f = nullptr;
KivOx7uMathMulScalarInPlace32fFn KivOx7uMathMulScalarInPlace32f = nullptr;
KivOx7uMathMulAddInPlace32fFn KivOx7uMathMulAddInPlace32f = nullptr;
KivOx7uMathMulAddScalarInPlace32fFn KivOx7uMathMulAddScalarInPlace32f = nullptr;
KivOx7uMathCopy32fFn KivOx7uMathCopy32f = nullptr;
KivOx7uMathCopy32fcFn KivOx7uMathCopy32fc = nullptr;
KivOx7uMathZero32fFn KivOx7uMathZero32f = nullptr;
KivOx7uMathZero8uFn KivOx7uMathZero8u = nullptr;
KivOx7uMathInterleave32fFn KivOx7uMathInterleave32f = nullptr;
KivOx7uMathDeInterleave32fFn KivOx7uMathDeInterleave32f = nullptr;
KivOx7uMathMul32fcFn KivOx7uMathMul32fc = nullptr;
KivOx7uMathConvert16sqTo32fFn KivOx7uMathConvert16sqTo32f = nullptr;
KivOx7uMathConvert32fTo16sqFn KivOx7uMathConvert32fTo16sq = nullptr;
KivOx7uMathMulAccumFdCoeffsFn KivOx7uMathMulAccumFdCoeffs = nullptr;
KivOx7uMathMulAccumFdCoeffsModifiedFn KivOx7uMathMulAccumFdCoeffsModified = nullptr;
KivOx7uMathMulAccumFdCoeffsModified_BitReverseFn KivOx7uMathMulAccumFdCoeffsModified_BitReverse = nullptr;
}

namespace Kiv::Ox7u {
namespace {

uint32_t g_cpuFeatures = 0;
uint32_t g_fmaFeatures = 0;
// Kept apart from the feature words because zero is a possible detection result and cannot also
// mean "not yet detected".
bool g_detected = false;

// Writes all twenty pointers, so selecting again leaves nothing behind from an earlier family. A
// new operation needs a line here, or its pointer stays null.
void Fill(const VectorMathKernels& k) noexcept {
    KivOx7uMathAdd32f = k.add32f;
    KivOx7uMathAddInPlace32f = k.addInPlace32f;
    KivOx7uMathSub32f = k.sub32f;
    KivOx7uMathSubInPlace32f = k.subInPlace32f;
    KivOx7uMathMulScalar32f = k.mulScalar32f;
    KivOx7uMathMulScalarInPlace32f = k.mulScalarInPlace32f;
    KivOx7uMathMulAddInPlace32f = k.mulAddInPlace32f;
    KivOx7uMathMulAddScalarInPlace32f = k.mulAddScalarInPlace32f;
    KivOx7uMathCopy32f = k.copy32f;
    KivOx7uMathCopy32fc = k.copy32fc;
    KivOx7uMathZero32f = k.zero32f;
    KivOx7uMathZero8u = k.zero8u;
    KivOx7uMathInterleave32f = k.interleave32f;
    KivOx7uMathDeInterleave32f = k.deInterleave32f;
    KivOx7uMathMul32fc = k.mul32fc;
    KivOx7uMathConvert16sqTo32f = k.convert16sqTo32f;
    KivOx7uMathConvert32fTo16sq = k.convert32fTo16sq;
    KivOx7uMathMulAccumFdCoeffs = k.mulAccumFdCoeffs;
    KivOx7uMathMulAccumFdCoeffsModified = k.mulAccumFdCoeffsModified;
    KivOx7uMathMulAccumFdCoeffsModified_BitReverse = k.mulAccumFdCoeffsModifiedBitReverse;
}

// Replaces two entries only, so it must follow Fill, which would overwrite them.
void Use(const FusedKernels& k) noexcept {
    KivOx7uMathMulAddScalarInPlace32f = k.mulAddScalarInPlace32f;
    KivOx7uMathMulAccumFdCoeffs = k.mulAccumFdCoeffs;
}

// Runs when the library is loaded, before any export is used.
struct TableInitialiser {
    TableInitialiser() noexcept { InitVectorMathTable(); }
} g_tableInitialiser;

}  // namespace

// The widest family is tested first, since a processor with AVX also reports SSE2. The fma word
// counts only in the AVX branch; elsewhere it is ignored.
void VectorMathSelect(uint32_t features, uint32_t fma) noexcept {
    if (features & kCpuAvx) {
        Fill(kAvxKernels);
        if (fma & kFma4) Use(kFma4Kernels);
        if (fma & kFma3) Use(kFma3Kernels);  // FMA3 wins when both are present
        if (features & kCpuAvx2) {
            KivOx7uMathConvert16sqTo32f = kAvx2Conversions.convert16sqTo32f;
            KivOx7uMathConvert32fTo16sq = kAvx2Conversions.convert32fTo16sq;
        } else {
            // AVX without AVX2 keeps the 128-bit integer conversions, as AVX itself adds no
            // 256-bit integer arithmetic.
            KivOx7uMathConvert16sqTo32f = kSse2Kernels.convert16sqTo32f;
            KivOx7uMathConvert32fTo16sq = kSse2Kernels.convert32fTo16sq;
        }
    } else if (features & kCpuSse2) {
        Fill(kSse2Kernels);
    } else {
        Fill(kScalarKernels);
    }
}

void InitVectorMathTable() noexcept {
    // Later calls return here, so they do not undo a family chosen since by a direct
    // VectorMathSelect call.
    if (g_detected) {
        return;
    }
    g_cpuFeatures = DetectCpuFeatures();
    g_detected = true;
    g_fmaFeatures = DetectFmaFeatures();
    VectorMathSelect(g_cpuFeatures, g_fmaFeatures);
}

// Reads zero before detection as well as on a processor with no reported features;
// CpuFeaturesDetected tells the two apart.
uint32_t CpuFeatureWord() noexcept { return g_cpuFeatures; }
uint32_t FmaFeatureWord() noexcept { return g_fmaFeatures; }
bool CpuFeaturesDetected() noexcept { return g_detected; }

}  // namespace Kiv::Ox7u
