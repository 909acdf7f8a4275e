// The hard limiter as the generic adapters see it: identity, the parameter
// tree and the module verbs. Its three plug-in libraries are built from this type.
#pragma once

#include "kiv/hard-limiter/HardLimiterModuleVerbs.h"
#include "kiv/plugin-core/effect/EffectLibraries.h"

namespace Kiv::GenericSdk {

KIV_EFFECT_IDENTITY_VERSIONED(KivHardLimiter, "KIV Hard Limiter", "The KIV Hard Limiter", 0, KivHardLimiterImageVersion,
                              KivHardLimiterImageVersion, 2025, 1, 1, 0);

struct KivHardLimiterEffect : IdentifiedEffect<KivHardLimiterIdentity, kivHardLimiterModuleVerbs> {
    // Built without processor image caches.
    static constexpr bool ProcessorImageCaches = false;

    // Trees (HardLimiterTree.cpp).
    KIV_EFFECT_PARAMETER_TREE;
};

KIV_GENERIC_SDK_EFFECT_TYPES(KivHardLimiter, KivHardLimiterEffect);

}  // namespace Kiv::GenericSdk
