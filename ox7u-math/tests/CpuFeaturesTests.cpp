/*
 * Checks how raw CPUID and XCR0 values are turned into the library's CPU and FMA feature words.
 * Two tests hand made-up reports to the decoding functions, so processors and operating systems
 * other than the host are covered. The last one compares detection on the running machine with
 * what the Linux kernel lists for it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "kiv/ox7u/VectorMath.h"

namespace {

using namespace Kiv::Ox7u;

// The suffix tells which register a bit is read from: Edx and Ecx belong to leaf 1, Ebx to leaf 7
// and ExtEcx to the extended leaf, so the masks are not interchangeable.
constexpr uint32_t kSse2Edx = 1u << 26;
constexpr uint32_t kFma3Ecx = 1u << 12;
constexpr uint32_t kOsxsaveEcx = 1u << 27;
constexpr uint32_t kAvxEcx = 1u << 28;
constexpr uint32_t kAvx2Ebx = 1u << 5;
constexpr uint32_t kFma4ExtEcx = 1u << 16;

// Leaf 1 EAX for a family: base family 0xF plus an extended family, as AMD reports them.
constexpr uint32_t FamilyEax(uint32_t family) {
    // Family 0x15 gives 0xF00 | (6 << 20) = 0x600F00, while family 6 fits the base field and gives
    // 0x600.
    return family >= 0xF ? (0xFu << 8) | ((family - 0xF) << 20) : family << 8;
}

CpuidReport Report(const char* vendor, uint32_t maxLeaf, uint32_t eax, uint32_t ecx, uint32_t edx, uint32_t leaf7Ebx,
                   uint64_t xcr0, uint32_t extEcx = 0) {
    CpuidReport r;
    // A CPUID vendor string is exactly 12 characters without a terminator, hence the cap.
    std::memcpy(r.vendor, vendor, std::min<size_t>(std::strlen(vendor), 12));
    r.maxBasicLeaf = maxLeaf;
    r.leaf1Eax = eax;
    r.leaf1Ecx = ecx;
    r.leaf1Edx = edx;
    r.leaf7Ebx = leaf7Ebx;
    r.xcr0 = xcr0;
    r.extLeaf1Ecx = extEcx;
    return r;
}

TEST(CpuFeatures, WordFollowsWhatTheProcessorAndTheOsReport) {
    const uint32_t avxEcx = kOsxsaveEcx | kAvxEcx;
    // AVX needs three things at once: the AVX bit, OSXSAVE, and XCR0 bit 2 for the YMM state,
    // which 0x7 has and 0x3 lacks. AVX2 further needs leaf 7 to exist. Family 15h loses both, but
    // only with the AMD vendor string.
    const struct {
        const char* name;
        CpuidReport report;
        uint32_t expected;
    } cases[] = {
        {"no SSE2", Report("GenuineIntel", 13, FamilyEax(6), 0, 0, 0, 0), 0},
        {"SSE2 only", Report("GenuineIntel", 13, FamilyEax(6), 0, kSse2Edx, 0, 0), kCpuSse2},
        {"AVX and AVX2", Report("GenuineIntel", 13, FamilyEax(6), avxEcx, kSse2Edx, kAvx2Ebx, 0x7),
         kCpuSse2 | kCpuAvx | kCpuAvx2},
        {"AVX without AVX2", Report("GenuineIntel", 13, FamilyEax(6), avxEcx, kSse2Edx, 0, 0x7), kCpuSse2 | kCpuAvx},
        {"OS without YMM state", Report("GenuineIntel", 13, FamilyEax(6), avxEcx, kSse2Edx, kAvx2Ebx, 0x3), kCpuSse2},
        {"OSXSAVE clear", Report("GenuineIntel", 13, FamilyEax(6), kAvxEcx, kSse2Edx, kAvx2Ebx, 0x7), kCpuSse2},
        {"AVX bit clear", Report("GenuineIntel", 13, FamilyEax(6), kOsxsaveEcx, kSse2Edx, kAvx2Ebx, 0x7), kCpuSse2},
        {"AMD family 15h", Report("AuthenticAMD", 13, FamilyEax(0x15), avxEcx, kSse2Edx, kAvx2Ebx, 0x7), kCpuSse2},
        {"AMD family 17h", Report("AuthenticAMD", 13, FamilyEax(0x17), avxEcx, kSse2Edx, kAvx2Ebx, 0x7),
         kCpuSse2 | kCpuAvx | kCpuAvx2},
        {"family 15h of another vendor", Report("GenuineIntel", 13, FamilyEax(0x15), avxEcx, kSse2Edx, 0, 0x7),
         kCpuSse2 | kCpuAvx},
        {"AVX2 bit but no leaf 7", Report("GenuineIntel", 6, FamilyEax(6), avxEcx, kSse2Edx, kAvx2Ebx, 0x7),
         kCpuSse2 | kCpuAvx},
    };
    for (const auto& c : cases) EXPECT_EQ(CpuFeaturesFromReport(c.report), c.expected) << c.name;
}

TEST(CpuFeatures, FmaWordFollowsBothFlags) {
    const struct {
        uint32_t ecx, extEcx, expected;
    } cases[] = {{0, 0, 0}, {kFma3Ecx, 0, kFma3}, {0, kFma4ExtEcx, kFma4}, {kFma3Ecx, kFma4ExtEcx, kFma3 | kFma4}};
    // OSXSAVE and XCR0 are zero here, so the FMA word must report the bare flags without looking
    // at operating system support.
    for (const auto& c : cases)
        EXPECT_EQ(FmaFeaturesFromReport(Report("AuthenticAMD", 13, 0, c.ecx, kSse2Edx, 0, 0, c.extEcx)), c.expected)
            << c.ecx << " " << c.extEcx;
}

// The kernel's view of this processor: the flags line of /proc/cpuinfo
// (the kernel lists avx only when it saves the YMM state).
TEST(CpuFeatures, ThisProcessorAgreesWithTheKernel) {
    std::ifstream cpuinfo("/proc/cpuinfo");
    if (!cpuinfo) GTEST_SKIP() << "/proc/cpuinfo is not readable";
    std::set<std::string> flags;
    std::string vendor, line;
    unsigned family = 0;
    while (std::getline(cpuinfo, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        // The key ends at the first blank, so "cpu family" arrives as "cpu", which "cpu MHz" and
        // "cpu cores" share; hence the prefix test below.
        const std::string key = line.substr(0, line.find_first_of(" \t"));
        std::istringstream value(line.substr(colon + 1));
        if (key == "flags" && flags.empty()) {
            for (std::string f; value >> f;) flags.insert(f);
        } else if (key == "vendor_id" && vendor.empty()) {
            value >> vendor;
        } else if (key == "cpu" && line.rfind("cpu family", 0) == 0 && family == 0) {
            value >> family;
        }
        if (!flags.empty() && !vendor.empty() && family != 0) break;
    }
    ASSERT_FALSE(flags.empty());
    // The kernel prints the family in decimal, so family 15h reads as 21, which equals 0x15.
    const bool avxUsed = flags.count("avx") && !(vendor == "AuthenticAMD" && family == 0x15);
    uint32_t expected = flags.count("sse2") ? kCpuSse2 : 0;
    if (avxUsed) expected |= kCpuAvx | (flags.count("avx2") ? kCpuAvx2 : 0);
    EXPECT_EQ(DetectCpuFeatures(), expected);
    EXPECT_EQ(DetectFmaFeatures(), (flags.count("fma") ? kFma3 : 0) | (flags.count("fma4") ? kFma4 : 0));
}

}  // namespace
