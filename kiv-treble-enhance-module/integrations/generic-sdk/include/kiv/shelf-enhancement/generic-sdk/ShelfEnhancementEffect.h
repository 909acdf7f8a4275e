// A one-shelf enhancement effect as the generic adapters see it. An effect
// supplies its facts (identity, the texts and range of its two parameters
// and the table of its module's verbs); everything else is shared.
#pragma once

#include "kiv/plugin-core/effect/EffectLibraries.h"
#include "kiv/shelf-enhancement/ShelfEnhancement.h"

namespace Kiv::GenericSdk {

// Facts an effect provides, besides identity (DisplayName, Identifier,
// Description, Uuid): CrossFadeDescription, LevelDisplayName,
// LevelDescription, LevelMin, LevelMax, LevelDefault, and Verbs, the table
// of its module's verbs.
template <class Facts>
struct ShelfEnhancementEffect : NoFeatureEffect {
    using ParameterRecord = KivShelfEnhancementParameters;
    using CompiledRecord = KivShelfEnhancementCompiledParameters;
    using Common = Kiv::PluginCore::PluginCoreCommon;
    using List = Kiv::PluginCore::ParameterEnumerable;

    static constexpr const char* DisplayName = Facts::DisplayName;
    static constexpr const char* Identifier = Facts::Identifier;
    static constexpr const char* Description = Facts::Description;
    static constexpr std::uint32_t Version[4] = {2025, 4, 0, 0};
    static constexpr InterfaceId Uuid = Facts::Uuid;
    static constexpr std::uint32_t FeatureImageVersion = KivShelfEnhancement::ImageVersion;
    static constexpr std::uint32_t ParametersVersion = KivShelfEnhancement::ImageVersion;
    static constexpr std::uint32_t CompiledParametersVersion = KivShelfEnhancement::ImageVersion;
    static constexpr bool LegacySystemConfiguration = false;
    static constexpr bool ProcessorOnIProcessor2 = true;
    static constexpr bool ProcessorImageCaches = false;

    // Parameters: 1 crossFadeSmoothing, 2 level.
    static void BuildParameters(const Common& creator, const FeatureRecord&, List& list) {
        Kiv::PluginCore::Ref<Kiv::PluginCore::FloatParameter> fade(creator.CreateFloatParameter(
            1, "CrossFade Smoothing", "crossFadeSmoothing", Facts::CrossFadeDescription, 0.0f, 100.0f, 50.0f, 50.0f));
        Kiv::PluginCore::Ref<Kiv::PluginCore::FloatParameter> level(
            creator.CreateFloatParameter(2, Facts::LevelDisplayName, "level", Facts::LevelDescription, Facts::LevelMin,
                                         Facts::LevelMax, Facts::LevelDefault, Facts::LevelDefault));
        list.Add(fade.Get());
        list.Add(level.Get());
    }
    static bool FillParameterRecord(const List& list, const FeatureRecord&, ParameterRecord* params) {
        auto* fade = FloatAt(list, 0);
        auto* level = FloatAt(list, 1);
        if (fade == nullptr || level == nullptr) return false;
        params->crossFadeSmoothing = fade->GetValue();
        params->level = level->GetValue();
        return true;
    }
    static bool ApplyParameterRecord(const ParameterRecord* params, const FeatureRecord&, const List& list,
                                     ParameterSetter& set) {
        return set.Float(list.At(0), params->crossFadeSmoothing) && set.Float(list.At(1), params->level);
    }

    static constexpr auto Verbs = Facts::Verbs;
};

}  // namespace Kiv::GenericSdk
