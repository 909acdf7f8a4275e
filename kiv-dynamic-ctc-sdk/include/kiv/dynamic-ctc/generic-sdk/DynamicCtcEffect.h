// The dynamic crosstalk cancellation as the generic adapters see it: identity, the parameter tree
// and the module verbs. Its three plug-in libraries are built from this type.
#pragma once

#include "kiv/dynamic-ctc/DynamicCtcModuleVerbs.h"
#include "kiv/plugin-core/effect/EffectLibraries.h"

namespace Kiv::GenericSdk {

KIV_EFFECT_IDENTITY(KivDynamicCtc, "KIV Dynamic Ctc", "The KIV Dynamic Ctc", 2025, 3, 0, 0);

struct KivDynamicCtcEffect : IdentifiedEffect<KivDynamicCtcIdentity, kivDynamicCtcModuleVerbs> {
    static constexpr bool ProcessorOnIProcessor2 = false;

    // Trees (DynamicCtcTree.cpp).
    KIV_EFFECT_PARAMETER_TREE;
};

KIV_GENERIC_SDK_EFFECT_TYPES(KivDynamicCtc, KivDynamicCtcEffect);

}  // namespace Kiv::GenericSdk
