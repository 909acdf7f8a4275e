// The loudness control as the generic adapters see it: identity, the parameter tree
// and the module verbs. Its three plug-in libraries are built from this type.
#pragma once

#include "kiv/loudness-control/LoudnessControlModuleVerbs.h"
#include "kiv/plugin-core/effect/EffectLibraries.h"

namespace Kiv::GenericSdk {

inline constexpr EffectIdentity KivLoudnessControlIdentity = {
    .displayName = "KIV Loudness Control", .identifier = "KivLoudnessControl",
    .description = "The KIV Loudness Control", .version = {2025, 3, 0, 0}, .uuid = KivLoudnessControlUuid,
    .featureImageVersion = 0, .parametersVersion = KivLoudnessControlParametersImageVersion,
    .compiledParametersVersion = KivLoudnessControlCompiledImageVersion};

struct KivLoudnessControlEffect : IdentifiedEffect<KivLoudnessControlIdentity, kivLoudnessControlModuleVerbs> {
    // Trees (LoudnessControlTree.cpp).
    KIV_EFFECT_PARAMETER_TREE;
};

KIV_GENERIC_SDK_EFFECT_TYPES(KivLoudnessControl, KivLoudnessControlEffect);

}  // namespace Kiv::GenericSdk
