// The downmix as the generic adapters see it: identity, the parameter tree
// and the module verbs. Its three plug-in libraries are built from this type.
#pragma once

#include "kiv/downmix/DownmixModuleVerbs.h"
#include "kiv/plugin-core/effect/EffectLibraries.h"

namespace Kiv::GenericSdk {

KIV_EFFECT_IDENTITY(KivDownmix, "KIV Downmix", "The KIV Downmix", 2025, 3, 0, 0);

struct KivDownmixEffect : IdentifiedEffect<KivDownmixIdentity, kivDownmixModuleVerbs> {
    // Trees (DownmixTree.cpp).
    KIV_EFFECT_PARAMETER_TREE;
};

KIV_GENERIC_SDK_EFFECT_TYPES(KivDownmix, KivDownmixEffect);

}  // namespace Kiv::GenericSdk
