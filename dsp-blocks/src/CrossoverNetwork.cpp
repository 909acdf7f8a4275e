// The run-time functions are real-time safe: no allocation, no locks, no system calls.
#include "kiv/dsp/CrossoverNetwork.h"

#include <cstring>

#include "kiv/dsp/FilterDesign.h"
#include "kiv/dsp/KivModule.h"
#include "kiv/dsp/SkewedSections.h"

namespace {

constexpr std::uint64_t kHeadSize = sizeof(KivCrossoverNetwork);

}  // namespace

KivModuleResult CrossoverSectionCount(std::uint32_t m, std::uint32_t* count) noexcept {
    if (count == nullptr) return KivResult::NullPointer;
    if (m == 0) return KivResult::InvalidArgument;
    *count = CrossoverSections(m);
    return KivResult::Success;
}

KivModuleResult CrossoverGetInstanceSize(std::uint32_t m, std::uint64_t* bytes) noexcept {
    std::uint32_t n = 0;
    if (bytes == nullptr) return KivResult::NullPointer;
    const KivModuleResult r = CrossoverSectionCount(m, &n);
    if (r != KivResult::Success) return r;
    *bytes = 28ull * n + kHeadSize;
    return KivResult::Success;
}

KivModuleResult CrossoverInit(KivCrossoverNetwork* network, std::uint32_t m, const KivBiquadCoefficients* sections) noexcept {
    if (network == nullptr || sections == nullptr) return KivResult::NullPointer;
    if (m == 0) return KivResult::InvalidArgument;
    auto* base = reinterpret_cast<unsigned char*>(network);
    const std::uint32_t n = CrossoverSections(m);
    network->outputCount = m;
    network->sectionCount = n;
    network->coefficients = reinterpret_cast<KivBiquadCoefficients*>(base + kHeadSize);
    network->states = reinterpret_cast<float*>(base + kHeadSize + sizeof(KivBiquadCoefficients) * n);
    if (n != 0) {
        std::memmove(network->coefficients, sections, sizeof(KivBiquadCoefficients) * n);
        std::memset(network->states, 0, sizeof(float) * 2 * n);
    }
    return KivResult::Success;
}

KivModuleResult CrossoverSetCoefficients(KivCrossoverNetwork* network, const KivBiquadCoefficients* sections) noexcept {
    if (network == nullptr || sections == nullptr) return KivResult::NullPointer;
    if (network->sectionCount != 0) {
        std::memmove(network->coefficients, sections, sizeof(KivBiquadCoefficients) * network->sectionCount);
    }
    return KivResult::Success;
}

KivModuleResult CrossoverReset(KivCrossoverNetwork* network) noexcept {
    if (network == nullptr) return KivResult::NullPointer;
    if (network->sectionCount != 0) std::memset(network->states, 0, sizeof(float) * 2 * network->sectionCount);
    return KivResult::Success;
}

KivModuleResult CrossoverProcess(KivCrossoverNetwork* network, const float* input, float* const* outputs,
                                 std::uint32_t frames) noexcept {
    if (network == nullptr || input == nullptr || outputs == nullptr) return KivResult::NullPointer;
    const std::uint32_t m = network->outputCount;
    if (m == 0) return KivResult::InvalidMode;
    for (std::uint32_t i = 0; i < m; ++i) {
        if (outputs[i] == nullptr) return KivResult::NullPointer;
    }
    std::memmove(outputs[0], input, sizeof(float) * frames);
    // The high-pass pairs first (pair i makes output i from output i - 1),
    // then per output j < m - 1 its low-pass pair and all-passes in place,
    // every section over the block in that order; skewed groups of them.
    struct Router {
        float* const* outputs;
        std::uint32_t m;
        std::uint32_t band = 0;  // output of the section being routed
        std::uint32_t left = 0;  // sections of that output's chain still to come
        void operator()(std::uint32_t index, const float*& in, float*& out) {
            if (index < 2 * (m - 1)) {
                const std::uint32_t i = index / 2 + 1;
                in = outputs[index % 2 == 0 ? i - 1 : i];
                out = outputs[i];
                return;
            }
            if (left == 0) {
                band = index == 2 * (m - 1) ? 0 : band + 1;
                left = m - band;
            }
            --left;
            in = out = outputs[band];
        }
    } route{outputs, m};
    const KivBiquadCoefficients* k = network->coefficients;
    float* st = network->states;
    KivDspDetail::RunRoutedCascade<KivDspDetail::FixedSection>(
        network->sectionCount, frames,
        [&](std::uint32_t s) { return KivDspDetail::FixedSection{k[s], st[2 * s], st[2 * s + 1]}; },
        [&](std::uint32_t s, const KivDspDetail::FixedSection& section) {
            st[2 * s] = section.s1;
            st[2 * s + 1] = section.s2;
        },
        route);
    return KivResult::Success;
}

KivModuleResult CheckCrossoverLayout(const KivCrossoverLayout* layout) noexcept {
    if (layout == nullptr) return KivResult::NullPointer;
    const std::uint32_t m = layout->outputCount;
    if (m == 0) return KivResult::InvalidArgument;
    if (m == 1) return layout->frequencies != nullptr ? KivResult::InvalidArgument : KivResult::Success;
    if (layout->frequencies == nullptr) return KivResult::NullPointer;
    const float nyquist = layout->sampleRate / 2.0f;
    for (std::uint32_t i = 0; i + 1 < m; ++i) {
        const float f = layout->frequencies[i];
        if (!(f > 0.0f) || !(f < nyquist)) return KivResult::InvalidArgument;
        if (i > 0 && !(f > layout->frequencies[i - 1])) return KivResult::InvalidArgument;
    }
    return KivResult::Success;
}

KivModuleResult DesignCrossoverNetwork(KivBiquadCoefficients* sections, const KivCrossoverLayout* layout) noexcept {
    KivModuleResult r = CheckCrossoverLayout(layout);
    if (r != KivResult::Success) return r;
    const std::uint32_t m = layout->outputCount;
    if (m < 2) return KivResult::Success;
    if (sections == nullptr) return KivResult::NullPointer;
    const float* f = layout->frequencies;
    std::uint32_t next = 0;
    for (std::uint32_t i = 1; i < m; ++i) {
        const KivButterworthDesignSpec butter{2, f[i - 1], 1.0f, layout->sampleRate};
        r = DesignButterworthHighPass(&butter, &sections[next]);
        if (r != KivResult::Success) return r;
        sections[next + 1] = sections[next];
        next += 2;
    }
    for (std::uint32_t j = 0; j + 1 < m; ++j) {
        const KivButterworthDesignSpec butter{2, f[j], 1.0f, layout->sampleRate};
        r = DesignButterworthLowPass(&butter, &sections[next]);
        if (r != KivResult::Success) return r;
        sections[next + 1] = sections[next];
        next += 2;
        for (std::uint32_t k = j + 1; k + 1 < m; ++k) {
            const KivFilterDesignSpec allPass{f[k], 0.70710677f, 1.0f, layout->sampleRate};
            r = DesignAllPassSection(&allPass, &sections[next]);
            if (r != KivResult::Success) return r;
            ++next;
        }
    }
    return KivResult::Success;
}
