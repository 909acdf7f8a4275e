// Processor feature detection through CPUID and XGETBV.
#include <cpuid.h>

#include <cstring>

#include "kiv/ox7u/VectorMath.h"

namespace Kiv::Ox7u {
namespace {

// Turns raw CPUID and XCR0 values into feature bit masks. One step fills a report from the
// processor, and separate functions decide from that report alone, without touching the hardware.
// Each detection call reads the processor afresh, as nothing is cached here.
constexpr uint32_t kEdxSse2 = 1u << 26;
constexpr uint32_t kEcxFma3 = 1u << 12;
constexpr uint32_t kEcxOsxsave = 1u << 27;
constexpr uint32_t kEcxAvx = 1u << 28;
constexpr uint32_t kLeaf7EbxAvx2 = 1u << 5;
constexpr uint32_t kExtEcxFma4 = 1u << 16;
constexpr uint64_t kXcr0SseAndAvxState = 0x6;  // XMM and YMM state enabled by the OS
constexpr uint32_t kBulldozerFamily = 0x15;

uint64_t ReadXcr0() noexcept {
    uint32_t lo = 0;
    uint32_t hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (static_cast<uint64_t>(hi) << 32) | lo;
}

}  // namespace

CpuidReport ReadCpuid() noexcept {
    CpuidReport report;
    unsigned a = 0, b = 0, c = 0, d = 0;
    __cpuid(0, a, b, c, d);
    report.maxBasicLeaf = a;
    // CPUID leaf 0 spreads the vendor text over EBX, EDX, ECX in that order, hence d before c.
    std::memcpy(report.vendor + 0, &b, 4);
    std::memcpy(report.vendor + 4, &d, 4);
    std::memcpy(report.vendor + 8, &c, 4);
    if (report.maxBasicLeaf >= 1) {
        __cpuid(1, a, b, c, d);
        report.leaf1Eax = a;
        report.leaf1Ecx = c;
        report.leaf1Edx = d;
    }
    if (report.maxBasicLeaf >= 7) {
        // Leaf 7 is indexed by ECX, so subleaf 0 must be passed explicitly.
        __cpuid_count(7, 0, a, b, c, d);
        report.leaf7Ebx = b;
    }
    // Extended leaves have their own maximum, unrelated to maxBasicLeaf.
    if (__get_cpuid_max(0x80000000u, nullptr) >= 0x80000001u) {
        __cpuid(0x80000001u, a, b, c, d);
        report.extLeaf1Ecx = c;
    }
    // XGETBV raises an invalid-opcode fault unless the OS has set OSXSAVE, so this test must come
    // first.
    if (report.leaf1Ecx & kEcxOsxsave) {
        report.xcr0 = ReadXcr0();
    }
    return report;
}

uint32_t CpuFeaturesFromReport(const CpuidReport& report) noexcept {
    uint32_t features = (report.leaf1Edx & kEdxSse2) ? kCpuSse2 : 0;
    const bool avxReported = (report.leaf1Ecx & kEcxOsxsave) && (report.leaf1Ecx & kEcxAvx);
    // Both state bits must be set: an xcr0 of 0x3 masks to 0x2 and leaves only the SSE2 result.
    if (!avxReported || (report.xcr0 & kXcr0SseAndAvxState) != kXcr0SseAndAvxState) {
        return features;
    }
    // Base plus extended family: leaf1Eax 0x00600F12 gives 0xF + 0x06 = 0x15.
    const uint32_t family = ((report.leaf1Eax >> 8) & 0xF) + ((report.leaf1Eax >> 20) & 0xFF);
    // Returning here withholds AVX2 as well as AVX from this family.
    if (std::strstr(report.vendor, "AMD") != nullptr && family == kBulldozerFamily) {
        return features;
    }
    features |= kCpuAvx;
    if (report.maxBasicLeaf >= 7 && (report.leaf7Ebx & kLeaf7EbxAvx2)) {
        features |= kCpuAvx2;
    }
    return features;
}

uint32_t FmaFeaturesFromReport(const CpuidReport& report) noexcept {
    uint32_t fma = 0;
    if (report.leaf1Ecx & kEcxFma3) fma |= kFma3;
    if (report.extLeaf1Ecx & kExtEcxFma4) fma |= kFma4;
    return fma;
}

uint32_t DetectCpuFeatures() noexcept { return CpuFeaturesFromReport(ReadCpuid()); }
uint32_t DetectFmaFeatures() noexcept { return FmaFeaturesFromReport(ReadCpuid()); }

}  // namespace Kiv::Ox7u
