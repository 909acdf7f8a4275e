// Real-time safe: no allocation, no locks, no system calls.
#include "kiv/dsp/BiquadCascade.h"

#include <cstring>

#include "kiv/dsp/KivModule.h"
#include "kiv/dsp/SkewedSections.h"

namespace {

constexpr std::uint64_t kHeadSize = sizeof(KivBiquadCascade);
constexpr float kStabilityMargin = 1e-7f;

// UnstableSection for the first section whose (a1, a2) is not inside.
template <class Inside>
KivModuleResult CheckSections(const KivBiquadCoefficients* sections, std::uint32_t n, Inside inside) noexcept {
    if (sections == nullptr) return KivResult::NullPointer;
    for (std::uint32_t s = 0; s < n; ++s) {
        if (!inside(sections[s].a1, sections[s].a2)) return KivResult::UnstableSection;
    }
    return KivResult::Success;
}

}  // namespace

KivModuleResult BiquadCascadeGetInstanceSize(std::uint32_t n, std::uint64_t* size) noexcept {
    if (size == nullptr) return KivResult::NullPointer;
    if (n == 0) return KivResult::InvalidArgument;
    *size = 28ull * n + kHeadSize;
    return KivResult::Success;
}

KivModuleResult BiquadCascadeInit(KivBiquadCascade* cascade, std::uint32_t n,
                                  const KivBiquadCoefficients* coefficients) noexcept {
    if (cascade == nullptr || coefficients == nullptr) return KivResult::NullPointer;
    if (n == 0) return KivResult::InvalidArgument;
    auto* base = reinterpret_cast<unsigned char*>(cascade);
    cascade->sectionCount = n;
    cascade->coefficients = reinterpret_cast<KivBiquadCoefficients*>(base + kHeadSize);
    cascade->states = reinterpret_cast<float*>(base + kHeadSize + sizeof(KivBiquadCoefficients) * n);
    std::memmove(cascade->coefficients, coefficients, sizeof(KivBiquadCoefficients) * n);
    std::memset(cascade->states, 0, sizeof(float) * 2 * n);
    return KivResult::Success;
}

KivModuleResult BiquadCascadeProcess(KivBiquadCascade* cascade, const float* in, float* out,
                                     std::uint32_t frames) noexcept {
    if (cascade == nullptr || in == nullptr || out == nullptr) return KivResult::NullPointer;
    if (in != out) std::memmove(out, in, sizeof(float) * frames);
    KivDspDetail::RunCascade<KivDspDetail::FixedSection>(
        cascade->sectionCount, out, frames,
        [cascade](std::uint32_t s) {
            return KivDspDetail::FixedSection{cascade->coefficients[s], cascade->states[2 * s], cascade->states[2 * s + 1]};
        },
        [cascade](std::uint32_t s, const KivDspDetail::FixedSection& section) {
            cascade->states[2 * s] = section.s1;
            cascade->states[2 * s + 1] = section.s2;
        });
    return KivResult::Success;
}

KivModuleResult BiquadCascadeProcessChannels(KivBiquadCascade* const* cascades, std::uint32_t perChannel,
                                             std::uint32_t channels, const float* const* in, float* const* out,
                                             std::uint32_t frames) noexcept {
    if (cascades == nullptr || in == nullptr || out == nullptr) return KivResult::NullPointer;
    std::uint32_t count = 0;
    for (std::uint32_t c = 0; c < channels; ++c) {
        if (in[c] == nullptr || out[c] == nullptr) return KivResult::NullPointer;
        for (std::uint32_t k = 0; k < perChannel; ++k) {
            if (cascades[c * perChannel + k] == nullptr) return KivResult::NullPointer;
            count += cascades[c * perChannel + k]->sectionCount;
        }
    }
    for (std::uint32_t c = 0; c < channels; ++c)
        if (in[c] != out[c]) std::memmove(out[c], in[c], sizeof(float) * frames);
    // Walks the sections in order: channel, its cascades, their sections.
    struct Cursor {
        KivBiquadCascade* const* cascades;
        std::uint32_t cascade = 0, section = 0;
        KivBiquadCascade* Next(std::uint32_t& s) {
            for (;;) {
                KivBiquadCascade* q = cascades[cascade];
                if (section < q->sectionCount) {
                    s = section++;
                    return q;
                }
                section = 0;
                ++cascade;
            }
        }
    };
    Cursor loads{cascades}, stores{cascades}, routes{cascades};
    KivDspDetail::RunRoutedCascade<KivDspDetail::FixedSection>(
        count, frames,
        [&](std::uint32_t) {
            std::uint32_t s = 0;
            const KivBiquadCascade* q = loads.Next(s);
            return KivDspDetail::FixedSection{q->coefficients[s], q->states[2 * s], q->states[2 * s + 1]};
        },
        [&](std::uint32_t, const KivDspDetail::FixedSection& section) {
            std::uint32_t s = 0;
            KivBiquadCascade* q = stores.Next(s);
            q->states[2 * s] = section.s1;
            q->states[2 * s + 1] = section.s2;
        },
        [&](std::uint32_t, const float*& from, float*& to) {
            std::uint32_t s = 0;
            routes.Next(s);
            const std::uint32_t c = routes.cascade / (perChannel == 0 ? 1 : perChannel);
            from = to = out[c];
        });
    return KivResult::Success;
}

KivModuleResult BiquadCascadeReset(KivBiquadCascade* cascade) noexcept {
    if (cascade == nullptr) return KivResult::NullPointer;
    std::memset(cascade->states, 0, sizeof(float) * 2 * cascade->sectionCount);
    return KivResult::Success;
}

KivModuleResult BiquadCascadeCheckStability(const KivBiquadCoefficients* sections, std::uint32_t n) noexcept {
    // Each distance must reach the margin; NaN fails.
    return CheckSections(sections, n, [](float a1, float a2) {
        return (1.0f - a2) >= kStabilityMargin && (1.0f - a1 + a2) >= kStabilityMargin &&
               (1.0f + a1 + a2) >= kStabilityMargin;
    });
}

KivModuleResult BiquadCheckStabilityClosed(const KivBiquadCoefficients* sections, std::uint32_t n) noexcept {
    return CheckSections(sections, n,
                         [](float a1, float a2) { return a2 <= 1.0f && a2 >= a1 - 1.0f && a2 >= -a1 - 1.0f; });
}
