// The downmix as the generic adapters see it: identity, the parameter tree
// and the module verbs. Its three plug-in libraries are built from this type.
#pragma once

#include "kiv/downmix/DownmixModuleVerbs.h"
#include "kiv/plugin-core/effect/EffectLibraries.h"

namespace Kiv::GenericSdk {

inline constexpr EffectIdentity KivDownmixIdentity = {
    .displayName = "KIV Downmix", .identifier = "KivDownmix", .description = "The KIV Downmix",
    .version = {2025, 3, 0, 0}, .uuid = KivDownmixUuid, .featureImageVersion = 0,
    .parametersVersion = KivDownmixParametersImageVersion,
    .compiledParametersVersion = KivDownmixCompiledImageVersion};

struct KivDownmixEffect : IdentifiedEffect<KivDownmixIdentity, kivDownmixModuleVerbs> {
    // Trees (DownmixTree.cpp).
    KIV_EFFECT_PARAMETER_TREE;
};

KIV_GENERIC_SDK_EFFECT_TYPES(KivDownmix, KivDownmixEffect);

}  // namespace Kiv::GenericSdk
