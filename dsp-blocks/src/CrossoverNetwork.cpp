// The run-time functions are real-time safe: no allocation, no locks, no system calls.
#include "kiv/dsp/CrossoverNetwork.h"

#include <cstring>

#include "kiv/dsp/FilterDesign.h"
#include "kiv/dsp/KivModule.h"
#include "kiv/dsp/SkewedSections.h"

namespace {

constexpr std::uint64_t kHeadSize = sizeof(KivCrossoverNetwork);

// The buffers of every section in the order they run: the high-pass pairs
// first (pair i makes output i from output i - 1), then per output j < m - 1
// its low-pass pair and all-passes in place, every section over the block.
template <class T>
struct Router {
    T* const* outputs;
    std::uint32_t m;
    std::uint32_t band = 0;  // output of the section being routed
    std::uint32_t left = 0;  // sections of that output's chain still to come
    void operator()(std::uint32_t index, const T*& in, T*& out) {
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
};

// Four channels side by side; lanes without a channel run on zeros.
typedef float Lanes __attribute__((vector_size(16)));
constexpr std::uint32_t kLanes = 4;
constexpr std::uint32_t kLaneChunk = 64;
constexpr std::uint32_t kLaneOutputs = 8;

struct LaneSection {
    Lanes b0, b1, b2, na1, na2, s1, s2;
    // BiquadSectionTick in every lane.
    Lanes Tick(Lanes x, std::uint32_t) {
        const Lanes y = b0 * x + s1;
        s1 = b1 * x + na1 * y + s2;
        s2 = b2 * x + na2 * y;
        return y;
    }
};

void ProcessLanes(KivCrossoverNetwork* const* networks, std::uint32_t lanes, const float* const* inputs,
                  float* const* outputs, std::uint32_t stride, std::uint32_t frames) noexcept {
    const std::uint32_t m = networks[0]->outputCount;
    alignas(16) Lanes buffers[kLaneOutputs][kLaneChunk];
    Lanes* bands[kLaneOutputs];
    for (std::uint32_t i = 0; i < m; ++i) bands[i] = buffers[i];
    const auto load = [&](std::uint32_t s) {
        LaneSection section{};
        for (std::uint32_t l = 0; l < lanes; ++l) {
            const KivBiquadCoefficients& k = networks[l]->coefficients[s];
            section.b0[l] = k.b0;
            section.b1[l] = k.b1;
            section.b2[l] = k.b2;
            section.na1[l] = -k.a1;
            section.na2[l] = -k.a2;
            section.s1[l] = networks[l]->states[2 * s];
            section.s2[l] = networks[l]->states[2 * s + 1];
        }
        return section;
    };
    const auto store = [&](std::uint32_t s, const LaneSection& section) {
        for (std::uint32_t l = 0; l < lanes; ++l) {
            networks[l]->states[2 * s] = section.s1[l];
            networks[l]->states[2 * s + 1] = section.s2[l];
        }
    };
    for (std::uint32_t start = 0; start < frames; start += kLaneChunk) {
        const std::uint32_t n = frames - start < kLaneChunk ? frames - start : kLaneChunk;
        for (std::uint32_t t = 0; t < n; ++t) {
            Lanes v = {0.0f, 0.0f, 0.0f, 0.0f};
            for (std::uint32_t l = 0; l < lanes; ++l) v[l] = inputs[l][start + t];
            buffers[0][t] = v;
        }
        Router<Lanes> route{bands, m};
        KivDspDetail::RunRoutedCascade<LaneSection, Lanes>(networks[0]->sectionCount, n, load, store, route);
        for (std::uint32_t l = 0; l < lanes; ++l) {
            for (std::uint32_t i = 0; i < m; ++i) {
                float* out = outputs[l * stride + i] + start;
                for (std::uint32_t t = 0; t < n; ++t) out[t] = buffers[i][t][l];
            }
        }
    }
}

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
    Router<float> route{outputs, m};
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

KivModuleResult CrossoverProcessChannels(KivCrossoverNetwork* const* networks, std::uint32_t channels,
                                         const float* const* inputs, float* const* outputs, std::uint32_t stride,
                                         std::uint32_t frames) noexcept {
    if (networks == nullptr || inputs == nullptr || outputs == nullptr) return KivResult::NullPointer;
    for (std::uint32_t c = 0; c < channels; c += kLanes) {
        const std::uint32_t lanes = channels - c < kLanes ? channels - c : kLanes;
        bool together = lanes > 1;
        for (std::uint32_t l = 0; l < lanes; ++l) {
            const KivCrossoverNetwork* net = networks[c + l];
            if (net == nullptr || inputs[c + l] == nullptr) return KivResult::NullPointer;
            if (net->outputCount == 0) return KivResult::InvalidMode;
            if (net->outputCount > kLaneOutputs || net->outputCount != networks[c]->outputCount) together = false;
            for (std::uint32_t i = 0; i < net->outputCount; ++i) {
                if (outputs[(c + l) * stride + i] == nullptr) return KivResult::NullPointer;
            }
        }
        if (together) {
            ProcessLanes(networks + c, lanes, inputs + c, outputs + std::size_t{c} * stride, stride, frames);
            continue;
        }
        for (std::uint32_t l = 0; l < lanes; ++l) {
            const KivModuleResult r =
                CrossoverProcess(networks[c + l], inputs[c + l], outputs + std::size_t{c + l} * stride, frames);
            if (r != KivResult::Success) return r;
        }
    }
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
