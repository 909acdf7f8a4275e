// The graphic equalizer as the generic adapters see it: identity, the
// feature and parameter trees and the module verbs. Its three plug-in
// libraries are built from this one type.
#pragma once

#include "kiv/geq/GraphicEqModuleVerbs.h"
#include "kiv/plugin-core/effect/EffectLibraries.h"

namespace Kiv::GenericSdk {

KIV_FEATURE_EFFECT_IDENTITY(KivGraphicEqualizer, "KIV Graphic Equalizer", "The KIV Graphic Equalizer SDK", 2026, 2, 0, 0);

struct KivGraphicEqualizerEffect : IdentifiedEffect<KivGraphicEqualizerIdentity, kivGraphicEqualizerModuleVerbs> {
    static constexpr bool ProcessorImageCaches = false;
    static constexpr bool FeatureWriteEmptiesTarget = false;
    // This effect's definition creates 44100 Hz, 512 frames, 2 channels.
    static constexpr std::uint32_t DefaultInputOutput[3] = {44100, 512, 2};

    // Trees (GraphicEqualizerTree.cpp).
    KIV_EFFECT_FEATURE_TREE;
    KIV_EFFECT_PARAMETER_TREE;
};

KIV_GENERIC_SDK_EFFECT_TYPES(KivGraphicEqualizer, KivGraphicEqualizerEffect);

}  // namespace Kiv::GenericSdk
