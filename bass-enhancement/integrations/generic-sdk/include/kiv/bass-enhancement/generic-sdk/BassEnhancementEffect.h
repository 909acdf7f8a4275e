// Bass enhancement as the generic adapters see it: identity, the parameter
// tree and the module verbs. Its three plug-in libraries are built from
// this one type.
#pragma once

#include "kiv/bass-enhancement/BassEnhancementModuleVerbs.h"
#include "kiv/plugin-core/effect/EffectLibraries.h"

namespace Kiv::GenericSdk {

KIV_EFFECT_IDENTITY_VERSIONED(KivBassEnhancement, "KIV Bass Enhancement", "The KIV Bass Enhancement",
                              KivBassEnhancementImageVersion, KivBassEnhancementImageVersion,
                              KivBassEnhancementImageVersion, 2025, 2, 0, 0);

struct KivBassEnhancementEffect : IdentifiedEffect<KivBassEnhancementIdentity, kivBassEnhancementModuleVerbs> {
    static constexpr bool LegacySystemConfiguration = true;
    static constexpr bool HasCompileScratch = true;
    static constexpr bool ProcessorImageCaches = false;

    // Trees (BassEnhancementTree.cpp).
    KIV_EFFECT_PARAMETER_TREE;
};

KIV_GENERIC_SDK_EFFECT_TYPES(KivBassEnhancement, KivBassEnhancementEffect);

}  // namespace Kiv::GenericSdk
