// A one-shelf enhancement effect as the generic adapters see it. An effect
// supplies its identity, the table of its module's verbs and the texts and
// range of its two parameters; everything else is shared.
#pragma once

#include "kiv/plugin-core/effect/EffectLibraries.h"
#include "kiv/shelf-enhancement/ShelfEnhancement.h"

namespace Kiv::GenericSdk {

// The texts and range an effect gives its two parameters.
struct ShelfEnhancementTexts {
    const char* crossFadeDescription;
    const char* levelDisplayName;
    const char* levelDescription;
    float levelMin;
    float levelMax;
    float levelDefault;
};

// The identity of a one-shelf enhancement effect Name (KIV_EFFECT_IDENTITY).
#define KIV_SHELF_ENHANCEMENT_IDENTITY(Name, DisplayName, Description)                                                 \
    KIV_EFFECT_IDENTITY_VERSIONED(Name, DisplayName, Description, KivShelfEnhancement::ImageVersion,                   \
                                  KivShelfEnhancement::ImageVersion, KivShelfEnhancement::ImageVersion, 2025, 4, 0, 0)

template <const EffectIdentity& Identity, const auto& ModuleTable, const ShelfEnhancementTexts& Texts>
struct ShelfEnhancementEffect : IdentifiedEffect<Identity, ModuleTable> {
    using Base = IdentifiedEffect<Identity, ModuleTable>;
    using typename Base::Common;
    using typename Base::FeatureRecord;
    using typename Base::List;
    using typename Base::ParameterRecord;

    static constexpr bool ProcessorImageCaches = false;

    // Parameters: 1 crossFadeSmoothing, 2 level.
    static void BuildParameters(const Common& creator, const FeatureRecord&, List& list) {
        Kiv::PluginCore::Ref<Kiv::PluginCore::FloatParameter> fade(creator.CreateFloatParameter(
            1, "CrossFade Smoothing", "crossFadeSmoothing", Texts.crossFadeDescription, 0.0f, 100.0f, 50.0f, 50.0f));
        Kiv::PluginCore::Ref<Kiv::PluginCore::FloatParameter> level(
            creator.CreateFloatParameter(2, Texts.levelDisplayName, "level", Texts.levelDescription, Texts.levelMin,
                                         Texts.levelMax, Texts.levelDefault, Texts.levelDefault));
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
};

}  // namespace Kiv::GenericSdk
