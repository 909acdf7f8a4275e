// The processor feature word the kernel selectors read, and the two level
// rules that pick a variant of a kernel family.
#pragma once

#include <cstdint>

namespace Kiv::Nn {

enum CpuFeatureBits : std::uint32_t {
    CpuSse41 = 1u << 0,
    CpuAvx = 1u << 1,
    CpuAvx2 = 1u << 2,
    CpuAvx512F = 1u << 3,
    CpuFma = 1u << 4,
};

// What CPUID (leaves 0, 1, 7) and XGETBV reported.
struct CpuidWords {
    std::uint32_t maxLeaf;
    std::uint32_t leaf1Ecx;
    std::uint32_t leaf7Ebx;
    std::uint64_t xcr0;
};

CpuidWords ReadCpuid() noexcept;
// The feature word. Leaf 7 counts only when leaf 0 reports 7 or more; the AVX
// family counts only when the operating system saves the YMM state.
std::uint32_t CpuFeaturesFromCpuid(const CpuidWords& words) noexcept;
// This processor's word ANDed with the runtime's feature mask.
std::uint32_t ReadCpuFeatures() noexcept;

// The mask every build ANDs with the feature word; all ones unless a test
// narrows it to force a lower level. [configuration thread]
void SetCpuFeatureMask(std::uint32_t mask) noexcept;
std::uint32_t CpuFeatureMask() noexcept;

enum class KernelLevel : std::uint8_t { Generic = 0, Sse41 = 1, Avx2 = 2 };

// Float families: AVX2 with FMA, else SSE4.1, else generic.
KernelLevel FloatLevel(std::uint32_t features) noexcept;
// 8-bit families: AVX2, else SSE4.1, else generic.
KernelLevel IntegerLevel(std::uint32_t features) noexcept;

}  // namespace Kiv::Nn
