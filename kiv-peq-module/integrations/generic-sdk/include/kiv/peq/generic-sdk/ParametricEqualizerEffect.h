// The parametric equalizer as the generic adapters see it: identity, the
// feature and parameter trees and the module verbs. Its three plug-in
// libraries are built from this one type.
#pragma once

#include "kiv/peq/ParametricEqModuleVerbs.h"
#include "kiv/plugin-core/effect/EffectLibraries.h"

namespace Kiv::GenericSdk {

// One element of the filter array.
class KivParametricEqualizerGenericSdkPFilterParameter final
    : public Kiv::PluginCore::StructureParameterBase<KivParametricEqualizerGenericSdkPFilterParameter> {
public:
    using StructureParameterBase::StructureParameterBase;
};

KIV_EFFECT_IDENTITY_VERSIONED(KivParametricEqualizer, "KIV Parametric Equalizer", "The KIV Parametric Equalizer",
                              KivParametricEqualizerImageVersion, KivParametricEqualizerImageVersion,
                              KivParametricEqualizerImageVersion, 2025, 4, 0, 0);

struct KivParametricEqualizerEffect
    : IdentifiedEffect<KivParametricEqualizerIdentity, kivParametricEqualizerModuleVerbs> {
    static constexpr bool HasCompileScratch = true;
    // Built without processor image caches; a failed feature WriteTo leaves
    // its target as it was.
    static constexpr bool ProcessorImageCaches = false;
    static constexpr bool FeatureWriteEmptiesTarget = false;

    // Trees (ParametricEqualizerTree.cpp).
    KIV_EFFECT_FEATURE_TREE;
    KIV_EFFECT_PARAMETER_TREE;
};

KIV_GENERIC_SDK_EFFECT_TYPES(KivParametricEqualizer, KivParametricEqualizerEffect);
using KivParametricEqualizerGenericSdkFeatureConfig = EffectFeatureConfiguration<KivParametricEqualizerEffect>;

}  // namespace Kiv::GenericSdk
