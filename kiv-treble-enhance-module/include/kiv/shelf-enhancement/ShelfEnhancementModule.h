// A one-shelf enhancement module whole: its verbs come from the shared core,
// and an effect states only what is its own, in one Design:
//
//   constexpr KivShelfEnhancement::Design kMy{.uuid = ..., .layout = {cascades, midBuffer}, ...};
//   using My = KivShelfEnhancement::Module<kMy>;
//
// The module header declares each verb kivMy... by name; the module's source
// defines each on a line of its own from Module<kMy>, with the macros at the
// end of this file and the shell's and image kinds' (KivModuleShell.h,
// KivImageVerbs.h), each checked against the header's declaration:
//
//   KIV_SHELF_PROCESS(My, kivMyProcess)
//   KIV_MODULE_SHELL_INIT(My::Shell, kivMyInit)
//   KIV_IMAGE_READ_VERB(My::ParametersImage, kivMyReadParametersImage)
#pragma once

#include <cmath>
#include <cstdint>

#include "kiv/dsp/FilterDesign.h"
#include "kiv/dsp/KivImageVerbs.h"
#include "kiv/dsp/KivModuleShell.h"
#include "kiv/shelf-enhancement/ShelfEnhancement.h"

namespace KivShelfEnhancement {

// What sets one effect apart.
struct Design {
    GUID uuid;  // of every image
    Layout layout;
    // Both bounds are inclusive and in the effect's own unit. CheckParameters applies them before
    // a record is compiled, sized or written as an image.
    float minLevel;
    float maxLevel;
    // InitialiseParameters copies these without a range check, so they must themselves lie within
    // 0..100 ms and minLevel..maxLevel, or a fresh record fails CompileParameters.
    KivShelfEnhancementParameters defaults;
    // A high shelf at `frequency` with `q`, lifting by level * gainDbPerLevel dB.
    float frequency;
    float q;
    // Converts the effect's unit to decibels: with 0.5 here, a level of 6 lifts the shelf by 3 dB,
    // and a negative level cuts it.
    float gainDbPerLevel;
    // Input and output channels alike.
    std::uint32_t minChannels;
    std::uint32_t maxChannels;
    // Called from within Process. It may use only what `layout` asks for: cascades below
    // layout.cascades, and head.mid only when midBuffer is set.
    Route route;
};

// Binds one Design to the hooks that KivModuleShell calls. D is a reference template parameter, so
// the Design must be a constant with static storage, and its values are fixed at compile time.
template <const Design& D>
struct ShellOf {
    // head.cascades has MaxCascades slots, and LayInstance and StartInstance index it by this
    // count without a test of their own.
    static_assert(D.layout.cascades >= 1 && D.layout.cascades <= MaxCascades);
    using Instance = KivShelfEnhancement::Instance;
    using Parameters = KivShelfEnhancementParameters;
    using Compiled = KivShelfEnhancementCompiledParameters;
    static constexpr auto CheckCompiled = CheckCompiledAgainst;
    // Instance has to fit in these 128 bytes. With 8-byte pointers it takes 88: 24 for the config,
    // 57 for the other fields and their order, then 7 of padding.
    static constexpr KivModuleShellOptions Options{.headSize = KivShelfEnhancement::HeadSize};

    static KivModuleResult CheckConfiguration(const KivModuleConfig* config) noexcept {
        return KivShelfEnhancement::CheckConfiguration(config, D.minChannels, D.maxChannels);
    }
    // Sets only the head's pointers. The sizes depend on the configuration and D.layout alone, so
    // equal inputs give equal layouts.
    static void Lay(KivModuleLayout& layout, const KivModuleConfig& config, Instance& head) noexcept {
        LayInstance(layout, config, D.layout, head);
    }
    // Needs the pointers set by Lay with the same D.layout, because it writes through
    // head.compiled and each placed cascade.
    static KivModuleResult Start(Instance& head, const Compiled& compiled, bool enabled) noexcept {
        return StartInstance(head, compiled, enabled, D.layout);
    }
};

// The UNCO image of an effect's parameter records and the COMP image of its
// compiled records, as the image verbs take a kind (KivImageVerbs.h).
template <const Design& D>
struct ParametersImageOf {
    using RecordType = KivShelfEnhancementParameters;
    // The size is constant, but the record is checked all the same, so a record that Write would
    // refuse gets no size either.
    KivModuleResult Size(const RecordType* params, std::uint64_t* size) const noexcept {
        if (size == nullptr) return KivResult::NullArgument;
        if (const KivModuleResult r = CheckParameters(params, D.minLevel, D.maxLevel); r != KivResult::Success) {
            return r;
        }
        *size = ParametersImageSize;
        return KivResult::Success;
    }
    // The range check belongs here because WriteParametersImage tests only for null and does not
    // know the effect's level range. No capacity is passed: `buffer` must hold ParametersImageSize
    // bytes, 48.
    KivModuleResult Write(std::uint8_t* buffer, const RecordType* params) const noexcept {
        if (buffer == nullptr) return KivResult::NullArgument;
        if (const KivModuleResult r = CheckParameters(params, D.minLevel, D.maxLevel); r != KivResult::Success) {
            return r;
        }
        return WriteParametersImage(buffer, params, D.uuid);
    }
    // Yields the size of the record in memory, 8 bytes, not that of the image; Read expects this
    // number as its `size`.
    KivModuleResult SizeFromImage(const std::uint8_t* image, std::uint64_t length, std::uint64_t* size) const noexcept {
        return GetParametersSizeFromImage(image, length, size, D.uuid);
    }
    // Hands back the two floats as stored. The level range is not tested here but when the record
    // is compiled, sized or written again.
    KivModuleResult Read(const std::uint8_t* image, std::uint64_t length, RecordType* params,
                         std::uint64_t size) const noexcept {
        return ReadParametersImage(image, length, params, size, D.uuid);
    }
};

// Only the UUID differs between effects here. A compiled record holds finished coefficients and no
// level, so the Design's level range has nothing to apply to.
template <const Design& D>
struct CompiledImageOf {
    using RecordType = KivShelfEnhancementCompiledParameters;
    KivModuleResult Size(const RecordType* compiled, std::uint64_t* size) const noexcept {
        return GetCompiledParametersImageSize(compiled, size);
    }
    // `buffer` must hold CompiledImageSize bytes, 92. A record whose reserved word is not 0 is
    // refused before anything is written.
    KivModuleResult Write(std::uint8_t* buffer, const RecordType* compiled) const noexcept {
        return WriteCompiledParametersImage(buffer, compiled, D.uuid);
    }
    KivModuleResult SizeFromImage(const std::uint8_t* image, std::uint64_t length, std::uint64_t* size) const noexcept {
        return GetCompiledParametersSizeFromImage(image, length, size, D.uuid);
    }
    KivModuleResult Read(const std::uint8_t* image, std::uint64_t length, RecordType* compiled,
                         std::uint64_t size) const noexcept {
        return ReadCompiledParametersImage(image, length, compiled, size, D.uuid);
    }
};

// Every verb of the effect of Design D under its verb's name; the module's
// source gives each its exported name.
template <const Design& D>
struct Module {
    using Shell = KivModuleShell<ShellOf<D>>;
    using Parameters = KivShelfEnhancementParameters;
    using Compiled = KivShelfEnhancementCompiledParameters;
    // These are constant function pointers, so the verbs that need nothing from D are one shared
    // function for all effects, not a copy for each.
    static constexpr auto CheckConfiguration = ShellOf<D>::CheckConfiguration;
    static constexpr auto CheckCompiledParametersConfiguration = CheckCompiledAgainst;
    static constexpr auto SetCompiledParameters = KivShelfEnhancement::SetCompiledParameters;
    static constexpr auto Reset = KivShelfEnhancement::Reset;
    static constexpr auto GetCurrentLatency = KivShelfEnhancement::GetCurrentLatency;
    static constexpr auto GetEnabled = KivShelfEnhancement::GetEnabled;
    static constexpr auto SetEnabled = KivShelfEnhancement::SetEnabled;
    static constexpr ParametersImageOf<D> ParametersImage{};
    static constexpr CompiledImageOf<D> CompiledImage{};

    static KivModuleResult CheckParameters(const Parameters* params) noexcept {
        return KivShelfEnhancement::CheckParameters(params, D.minLevel, D.maxLevel);
    }
    // Gives a record that CompileParameters can take unchanged, provided the Design's defaults are
    // in range.
    static KivModuleResult InitialiseParameters(Parameters* params) noexcept {
        if (params == nullptr) return KivResult::NullArgument;
        *params = D.defaults;
        return KivResult::Success;
    }
    static KivModuleResult Process(KivModuleInst* inst, float* const* channels) noexcept {
        return KivShelfEnhancement::Process(inst, channels, D.route);
    }
    // Turns the level into filter coefficients and the fade time into a coefficient. Both depend
    // on the sample rate, so a record serves only configurations of the same rate. `compiled` is
    // written last, so a failed check leaves it as it was.
    static KivModuleResult CompileParameters(const KivModuleConfig* config, const Parameters* params,
                                             Compiled* compiled) noexcept {
        if (compiled == nullptr) return KivResult::NullArgument;
        // Comes before the design, which uses the configuration's sample rate.
        if (const KivModuleResult r = CheckConfiguration(config); r != KivResult::Success) return r;
        if (const KivModuleResult r = CheckParameters(params); r != KivResult::Success) return r;
        // The third field is a linear amplitude gain, 10^(dB/20), with 0.05 standing for 1/20. At
        // 1 dB per level, level 6 gives 10^0.3, about 1.995; level 0 gives exactly 1, and level
        // -60 gives 0.001.
        const KivFilterDesignSpec target{D.frequency, D.q,
                                         std::pow(10.0f, params->level * D.gainDbPerLevel * 0.05f),
                                         static_cast<float>(config->inputSampleRate)};
        KivBiquadCoefficients shelf{};
        DesignHighShelfSection(&target, &shelf);
        // Clears the whole record first, so nothing the caller left in it survives.
        FillCompiled(*config, *params, shelf, compiled);
        return KivResult::Success;
    }
};

}  // namespace KivShelfEnhancement

// The verbs of Module<D> (`Shelf`) the shell's and image kinds' macros do not
// define, one line a verb under the name the module header declares, each
// checked against that declaration. GetEnabled and SetEnabled are
// KIV_MODULE_RUNTIME_GET_ENABLED(Shelf, bool, name) and its setter.
#define KIV_SHELF_CHECK_CONFIGURATION(Shelf, name)                                                                 \
    KIV_DECLARED_AS(name, KivModuleResult(const KivModuleConfig*) noexcept);                                       \
    KivModuleResult name(const KivModuleConfig* config) noexcept { return Shelf::CheckConfiguration(config); }
// Shelf::Parameters is the shared record type, so the module header may declare the verb with
// either the shared name or the effect's alias. Since C++17 noexcept is part of a function's type,
// so the declaration must carry it too.
#define KIV_SHELF_CHECK_PARAMETERS(Shelf, name)                                                                    \
    KIV_DECLARED_AS(name, KivModuleResult(const Shelf::Parameters*) noexcept);                                     \
    KivModuleResult name(const Shelf::Parameters* params) noexcept { return Shelf::CheckParameters(params); }
#define KIV_SHELF_CHECK_COMPILED(Shelf, name)                                                                      \
    KIV_DECLARED_AS(name, KivModuleResult(const KivModuleConfig*, const Shelf::Compiled*) noexcept);               \
    KivModuleResult name(const KivModuleConfig* config, const Shelf::Compiled* compiled) noexcept {                \
        return Shelf::CheckCompiledParametersConfiguration(config, compiled);                                      \
    }
#define KIV_SHELF_INITIALISE_PARAMETERS(Shelf, name)                                                               \
    KIV_DECLARED_AS(name, KivModuleResult(Shelf::Parameters*) noexcept);                                           \
    KivModuleResult name(Shelf::Parameters* params) noexcept { return Shelf::InitialiseParameters(params); }
// The configuration passed here must agree in channels and rates with the one the instance is made
// with, or the compiled record is refused later.
#define KIV_SHELF_COMPILE(Shelf, name)                                                                             \
    KIV_DECLARED_AS(name,                                                                                          \
                    KivModuleResult(const KivModuleConfig*, const Shelf::Parameters*, Shelf::Compiled*) noexcept); \
    KivModuleResult name(const KivModuleConfig* config, const Shelf::Parameters* params,                           \
                         Shelf::Compiled* compiled) noexcept {                                                     \
        return Shelf::CompileParameters(config, params, compiled);                                                 \
    }
// Takes no configuration: the record is checked against the one the instance holds.
#define KIV_SHELF_SET_COMPILED(Shelf, name)                                                                        \
    KIV_DECLARED_AS(name, KivModuleResult(KivModuleInst*, const Shelf::Compiled*) noexcept);                       \
    KivModuleResult name(KivModuleInst* inst, const Shelf::Compiled* compiled) noexcept {                          \
        return Shelf::SetCompiledParameters(inst, compiled);                                                       \
    }
// The only runtime verb that depends on the Design, through D.route; the samples are replaced in
// place.
#define KIV_SHELF_PROCESS(Shelf, name)                                                                             \
    KIV_DECLARED_AS(name, KivModuleResult(KivModuleInst*, float* const*) noexcept);                                \
    KivModuleResult name(KivModuleInst* inst, float* const* channels) noexcept { return Shelf::Process(inst, channels); }
#define KIV_SHELF_RESET(Shelf, name)                                                                               \
    KIV_DECLARED_AS(name, KivModuleResult(KivModuleInst*) noexcept);                                               \
    KivModuleResult name(KivModuleInst* inst) noexcept { return Shelf::Reset(inst); }
// Reports 0 frames for every effect built on this core.
#define KIV_SHELF_LATENCY(Shelf, name)                                                                             \
    KIV_DECLARED_AS(name, KivModuleResult(KivModuleInst*, std::uint32_t*) noexcept);                               \
    KivModuleResult name(KivModuleInst* inst, std::uint32_t* latency) noexcept {                                   \
        return Shelf::GetCurrentLatency(inst, latency);                                                            \
    }
