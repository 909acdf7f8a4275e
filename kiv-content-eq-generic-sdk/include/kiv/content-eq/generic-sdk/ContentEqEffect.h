// The content equalizer as the generic adapters see it: identity, the
// feature and parameter trees and the module verbs. Its three plug-in
// libraries are built from this one type.
#pragma once

#include "kiv/content-eq/ContentEqModuleVerbs.h"
#include "kiv/plugin-core/effect/EffectLibraries.h"

namespace Kiv::GenericSdk {

// One element of the filter array.
class KivContentEqGenericSdkPFilterParametersParameter final
    : public Kiv::PluginCore::StructureParameterBase<KivContentEqGenericSdkPFilterParametersParameter> {
public:
    using StructureParameterBase::StructureParameterBase;
};

KIV_FEATURE_EFFECT_IDENTITY(KivContentEq, "KIV Content EQ", "The KIV Content EQ SDK", 2025, 1, 0, 0);

struct KivContentEqEffect : IdentifiedEffect<KivContentEqIdentity, kivContentEqModuleVerbs> {
    static constexpr bool HasCompileScratch = true;
    // Built without processor image caches; a failed feature WriteTo leaves
    // its target as it was.
    static constexpr bool ProcessorImageCaches = false;
    static constexpr bool FeatureWriteEmptiesTarget = false;

    // Trees (ContentEqTree.cpp).
    KIV_EFFECT_FEATURE_TREE;
    KIV_EFFECT_PARAMETER_TREE;
};

KIV_GENERIC_SDK_EFFECT_TYPES(KivContentEq, KivContentEqEffect);

}  // namespace Kiv::GenericSdk
