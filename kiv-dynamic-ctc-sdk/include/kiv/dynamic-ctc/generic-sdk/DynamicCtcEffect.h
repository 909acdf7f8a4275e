// The dynamic crosstalk cancellation as the generic adapters see it: identity, the parameter tree
// and the module verbs. Its three plug-in libraries are built from this type.
#pragma once

#include "kiv/dynamic-ctc/DynamicCtcModuleVerbs.h"
#include "kiv/plugin-core/effect/EffectLibraries.h"

namespace Kiv::GenericSdk {

inline constexpr EffectIdentity KivDynamicCtcIdentity = {
    .displayName = "KIV Dynamic Ctc", .identifier = "KivDynamicCtc", .description = "The KIV Dynamic Ctc",
    .version = {2025, 3, 0, 0}, .uuid = KivDynamicCtcUuid, .featureImageVersion = 0,
    .parametersVersion = KivDynamicCtcParametersImageVersion,
    .compiledParametersVersion = KivDynamicCtcCompiledImageVersion};

struct KivDynamicCtcEffect : IdentifiedEffect<KivDynamicCtcIdentity, kivDynamicCtcModuleVerbs> {
    static constexpr bool ProcessorOnIProcessor2 = false;

    // Trees (DynamicCtcTree.cpp).
    KIV_EFFECT_PARAMETER_TREE;
};

KIV_GENERIC_SDK_EFFECT_TYPES(KivDynamicCtc, KivDynamicCtcEffect);

}  // namespace Kiv::GenericSdk
