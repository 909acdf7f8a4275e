// The runtime's processor feature word (CPUID leaves 0, 1 and 7, XGETBV).
#include "kiv/nn-runtime/CpuFeatures.h"

#include <cpuid.h>

namespace Kiv::Nn {
namespace {

constexpr std::uint32_t kEcxSse41 = 1u << 19;
constexpr std::uint32_t kEcxFma = 1u << 12;
constexpr std::uint32_t kEcxOsxsave = 1u << 27;
constexpr std::uint32_t kEcxAvx = 1u << 28;
constexpr std::uint32_t kEbxAvx2 = 1u << 5;
constexpr std::uint32_t kEbxAvx512F = 1u << 16;
constexpr std::uint64_t kXcr0YmmState = 0x6;

std::uint32_t g_featureMask = ~0u;

}  // namespace

CpuidWords ReadCpuid() noexcept {
    CpuidWords words{};
    unsigned a = 0, b = 0, c = 0, d = 0;
    __cpuid(0, a, b, c, d);
    words.maxLeaf = a;
    if (words.maxLeaf >= 1) {
        __cpuid(1, a, b, c, d);
        words.leaf1Ecx = c;
    }
    if (words.maxLeaf >= 7) {
        __cpuid_count(7, 0, a, b, c, d);
        words.leaf7Ebx = b;
    }
    if (words.leaf1Ecx & kEcxOsxsave) {
        std::uint32_t lo = 0, hi = 0;
        __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        words.xcr0 = (static_cast<std::uint64_t>(hi) << 32) | lo;
    }
    return words;
}

std::uint32_t CpuFeaturesFromCpuid(const CpuidWords& words) noexcept {
    std::uint32_t features = (words.leaf1Ecx & kEcxSse41) ? std::uint32_t{CpuSse41} : 0u;
    // Without the operating system saving YMM state no AVX instruction may run.
    const bool ymm = (words.leaf1Ecx & kEcxOsxsave) && (words.xcr0 & kXcr0YmmState) == kXcr0YmmState;
    if (!ymm) return features;
    if (words.leaf1Ecx & kEcxAvx) features |= CpuAvx;
    if (words.leaf1Ecx & kEcxFma) features |= CpuFma;
    if (words.maxLeaf >= 7) {
        if (words.leaf7Ebx & kEbxAvx2) features |= CpuAvx2;
        if (words.leaf7Ebx & kEbxAvx512F) features |= CpuAvx512F;
    }
    return features;
}

std::uint32_t ReadCpuFeatures() noexcept { return CpuFeaturesFromCpuid(ReadCpuid()) & g_featureMask; }

void SetCpuFeatureMask(std::uint32_t mask) noexcept { g_featureMask = mask; }
std::uint32_t CpuFeatureMask() noexcept { return g_featureMask; }

KernelLevel FloatLevel(std::uint32_t features) noexcept {
    if ((features & CpuAvx2) && (features & CpuFma)) return KernelLevel::Avx2;
    if (features & CpuSse41) return KernelLevel::Sse41;
    return KernelLevel::Generic;
}

KernelLevel IntegerLevel(std::uint32_t features) noexcept {
    if (features & CpuAvx2) return KernelLevel::Avx2;
    if (features & CpuSse41) return KernelLevel::Sse41;
    return KernelLevel::Generic;
}

}  // namespace Kiv::Nn
