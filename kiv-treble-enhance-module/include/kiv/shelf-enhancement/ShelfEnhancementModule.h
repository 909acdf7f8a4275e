// A one-shelf enhancement module whole: its verbs come from the shared core,
// and an effect states only what is its own, in one Design:
//
//   constexpr KivShelfEnhancement::Design kMy{.uuid = ..., .layout = {cascades, midBuffer}, ...};
//
// The module header declares each verb kivMy... by hand; the module's source
// defines them from the core, one line a verb.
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
    static constexpr std::uint64_t HeadSize = KivShelfEnhancement::HeadSize;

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

// The reader verbs of one image kind (`Name` Parameters or CompiledParameters)
// with the effect's uuid.
#define KIV_SHELF_ENHANCEMENT_IMAGE_READER_VERBS(prefix, Name, Record)                                         \
    KivModuleResult prefix##Get##Name##SizeFromImage(const std::uint8_t* image, std::uint64_t length,          \
                                                     std::uint64_t* size) noexcept {                           \
        return KivShelfEnhancement::Get##Name##SizeFromImage(image, length, size, prefix##Module::Uuid);       \
    }                                                                                                          \
    KivModuleResult prefix##Read##Name##Image(const std::uint8_t* image, std::uint64_t length, Record* record, \
                                              std::uint64_t size) noexcept {                                   \
        return KivShelfEnhancement::Read##Name##Image(image, length, record, size, prefix##Module::Uuid);      \
    }

// Defines every verb KIV_SHELF_ENHANCEMENT_VERBS declares, for the Design `design`.
#define KIV_SHELF_ENHANCEMENT_MODULE(prefix, design)                                                                \
    using prefix##Module = KivShelfEnhancement::Module<design>;                                                     \
    KIV_MODULE_SHELL_VERBS(prefix, prefix##Module::Shell)                                                           \
    KivModuleResult prefix##CheckConfiguration(const KivModuleConfig* config) noexcept {                            \
        return prefix##Module::CheckConfiguration(config);                                                          \
    }                                                                                                               \
    KivModuleResult prefix##CheckParameters(const KivShelfEnhancementParameters* params) noexcept {                 \
        return prefix##Module::CheckParameters(params);                                                             \
    }                                                                                                               \
    KivModuleResult prefix##CheckCompiledParametersConfiguration(                                                   \
        const KivModuleConfig* config, const KivShelfEnhancementCompiledParameters* compiled) noexcept {            \
        return KivShelfEnhancement::CheckCompiledAgainst(config, compiled);                                         \
    }                                                                                                               \
    KivModuleResult prefix##GetParametersSize(std::uint64_t* size) noexcept {                                       \
        return prefix##Module::Shell::ParametersSize(size);                                                         \
    }                                                                                                               \
    KivModuleResult prefix##InitialiseParameters(KivShelfEnhancementParameters* params) noexcept {                  \
        return prefix##Module::InitialiseParameters(params);                                                        \
    }                                                                                                               \
    KIV_MODULE_SHELL_COMPILED_SIZE(prefix, prefix##Module::Shell)                                                   \
    KivModuleResult prefix##Process(KivModuleInst* inst, float* const* channels) noexcept {                         \
        return prefix##Module::Process(inst, channels);                                                             \
    }                                                                                                               \
    KivModuleResult prefix##Reset(KivModuleInst* inst) noexcept { return KivShelfEnhancement::Reset(inst); }        \
    KivModuleResult prefix##GetCurrentLatency(KivModuleInst* inst, std::uint32_t* latency) noexcept {               \
        return KivShelfEnhancement::GetCurrentLatency(inst, latency);                                               \
    }                                                                                                               \
    KIV_MODULE_RUNTIME_ENABLE_VERBS(prefix, SetEnabled, KivShelfEnhancement, bool)                                  \
    KivModuleResult prefix##SetCompiledParameters(KivModuleInst* inst,                                              \
                                                  const KivShelfEnhancementCompiledParameters* compiled) noexcept { \
        return KivShelfEnhancement::SetCompiledParameters(inst, compiled);                                          \
    }                                                                                                               \
    KivModuleResult prefix##GetParametersImageSize(const KivShelfEnhancementParameters* params,                     \
                                                   std::uint64_t* size) noexcept {                                  \
        return prefix##Module::GetParametersImageSize(params, size);                                                \
    }                                                                                                               \
    KivModuleResult prefix##WriteParametersImage(std::uint8_t* buffer,                                              \
                                                 const KivShelfEnhancementParameters* params) noexcept {            \
        return prefix##Module::WriteParametersImage(buffer, params);                                                \
    }                                                                                                               \
    KIV_SHELF_ENHANCEMENT_IMAGE_READER_VERBS(prefix, Parameters, KivShelfEnhancementParameters)                     \
    KIV_SHELF_ENHANCEMENT_IMAGE_READER_VERBS(prefix, CompiledParameters, KivShelfEnhancementCompiledParameters)     \
    KivModuleResult prefix##CompileParameters(const KivModuleConfig* config,                                        \
                                              const KivShelfEnhancementParameters* params,                          \
                                              KivShelfEnhancementCompiledParameters* compiled) noexcept {           \
        return prefix##Module::CompileParameters(config, params, compiled);                                         \
    }                                                                                                               \
    KivModuleResult prefix##GetCompiledParametersImageSize(const KivShelfEnhancementCompiledParameters* compiled,   \
                                                           std::uint64_t* size) noexcept {                          \
        return KivShelfEnhancement::GetCompiledParametersImageSize(compiled, size);                                 \
    }                                                                                                               \
    KivModuleResult prefix##WriteCompiledParametersImage(                                                           \
        std::uint8_t* buffer, const KivShelfEnhancementCompiledParameters* compiled) noexcept {                     \
        return KivShelfEnhancement::WriteCompiledParametersImage(buffer, compiled, prefix##Module::Uuid);           \
    }
