// A one-shelf enhancement module whole: its verbs come from the shared core,
// and an effect states only what is its own, in one Design:
//
//   constexpr KivShelfEnhancement::Design kMy{.uuid = ..., .layout = {cascades, midBuffer}, ...};
//
// The module header declares each verb kivMy... by hand; the module's source
// defines them from the core with ShelfEnhancementVerbs.inc, one definition
// a verb, after naming its prefix and Design:
//
//   #define KIV_SHELF_PREFIX kivMy
//   #define KIV_SHELF_DESIGN kMy
//   #include "kiv/shelf-enhancement/ShelfEnhancementVerbs.inc"
#pragma once

#include <cmath>
#include <cstdint>

#include "kiv/dsp/FilterDesign.h"
#include "kiv/dsp/KivModuleShell.h"
#include "kiv/shelf-enhancement/ShelfEnhancement.h"

namespace KivShelfEnhancement {

// What sets one effect apart.
struct Design {
    GUID uuid;  // of every image
    Layout layout;
    float minLevel;
    float maxLevel;
    KivShelfEnhancementParameters defaults;
    // A high shelf at `frequency` with `q`, lifting by level * gainDbPerLevel dB.
    float frequency;
    float q;
    float gainDbPerLevel;
    // Input and output channels alike.
    std::uint32_t minChannels;
    std::uint32_t maxChannels;
    Route route;
};

template <const Design& D>
struct ShellOf {
    static_assert(D.layout.cascades >= 1 && D.layout.cascades <= MaxCascades);
    using Instance = KivShelfEnhancement::Instance;
    using Parameters = KivShelfEnhancementParameters;
    using Compiled = KivShelfEnhancementCompiledParameters;
    static constexpr auto CheckCompiled = CheckCompiledAgainst;
    static constexpr KivModuleShellOptions Options{.headSize = KivShelfEnhancement::HeadSize};

    static KivModuleResult CheckConfiguration(const KivModuleConfig* config) noexcept {
        return KivShelfEnhancement::CheckConfiguration(config, D.minChannels, D.maxChannels);
    }
    static void Lay(KivModuleLayout& layout, const KivModuleConfig& config, Instance& head) noexcept {
        LayInstance(layout, config, D.layout, head);
    }
    static KivModuleResult Start(Instance& head, const Compiled& compiled, bool enabled) noexcept {
        return StartInstance(head, compiled, enabled, D.layout);
    }
};

template <const Design& D>
struct Module {
    using Shell = KivModuleShell<ShellOf<D>>;
    using Parameters = KivShelfEnhancementParameters;
    using Compiled = KivShelfEnhancementCompiledParameters;
    static constexpr GUID Uuid = D.uuid;
    static constexpr auto CheckConfiguration = ShellOf<D>::CheckConfiguration;

    static KivModuleResult CheckParameters(const Parameters* params) noexcept {
        return KivShelfEnhancement::CheckParameters(params, D.minLevel, D.maxLevel);
    }
    static KivModuleResult InitialiseParameters(Parameters* params) noexcept {
        if (params == nullptr) return KivResult::NullArgument;
        *params = D.defaults;
        return KivResult::Success;
    }
    static KivModuleResult Process(KivModuleInst* inst, float* const* channels) noexcept {
        return KivShelfEnhancement::Process(inst, channels, D.route);
    }
    static KivModuleResult GetParametersImageSize(const Parameters* params, std::uint64_t* size) noexcept {
        if (size == nullptr) return KivResult::NullArgument;
        if (const KivModuleResult r = CheckParameters(params); r != KivResult::Success) return r;
        *size = ParametersImageSize;
        return KivResult::Success;
    }
    static KivModuleResult WriteParametersImage(std::uint8_t* buffer, const Parameters* params) noexcept {
        if (buffer == nullptr) return KivResult::NullArgument;
        if (const KivModuleResult r = CheckParameters(params); r != KivResult::Success) return r;
        return KivShelfEnhancement::WriteParametersImage(buffer, params, D.uuid);
    }
    static KivModuleResult CompileParameters(const KivModuleConfig* config, const Parameters* params,
                                             Compiled* compiled) noexcept {
        if (compiled == nullptr) return KivResult::NullArgument;
        if (const KivModuleResult r = CheckConfiguration(config); r != KivResult::Success) return r;
        if (const KivModuleResult r = CheckParameters(params); r != KivResult::Success) return r;
        const KivFilterDesignSpec target{D.frequency, D.q,
                                         std::pow(10.0f, params->level * D.gainDbPerLevel * 0.05f),
                                         static_cast<float>(config->inputSampleRate)};
        KivBiquadCoefficients shelf{};
        DesignHighShelfSection(&target, &shelf);
        FillCompiled(*config, *params, shelf, compiled);
        return KivResult::Success;
    }
};

}  // namespace KivShelfEnhancement
