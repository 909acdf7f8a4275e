// The virtualiser as the generic adapters see it: identity, the parameter
// tree and the module verbs. Its three plug-in libraries are built from this
// type.
#pragma once

#include "kiv/plugin-core/effect/EffectLibraries.h"
#include "kiv/virtualiser/VirtualiserModuleVerbs.h"

namespace Kiv::GenericSdk {

KIV_EFFECT_IDENTITY(KivVirtualiser, "KIV Virtualiser", "The KIV Virtualiser", 2025, 3, 3, 0);

struct KivVirtualiserEffect : IdentifiedEffect<KivVirtualiserIdentity, kivVirtualiserModuleVerbs> {
    static constexpr bool HasCompileScratch = true;

    // Trees (VirtualiserTree.cpp).
    KIV_EFFECT_PARAMETER_TREE;
};

KIV_GENERIC_SDK_EFFECT_TYPES(KivVirtualiser, KivVirtualiserEffect);

}  // namespace Kiv::GenericSdk
