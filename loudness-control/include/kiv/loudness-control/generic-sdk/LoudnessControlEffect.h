// The loudness control as the generic adapters see it: identity, the parameter tree
// and the module verbs. Its three plug-in libraries are built from this type.
#pragma once

#include "kiv/loudness-control/LoudnessControlModuleVerbs.h"
#include "kiv/plugin-core/effect/EffectLibraries.h"

namespace Kiv::GenericSdk {

KIV_EFFECT_IDENTITY(KivLoudnessControl, "KIV Loudness Control", "The KIV Loudness Control", 2025, 3, 0, 0);

struct KivLoudnessControlEffect : IdentifiedEffect<KivLoudnessControlIdentity, kivLoudnessControlModuleVerbs> {
    // Trees (LoudnessControlTree.cpp).
    KIV_EFFECT_PARAMETER_TREE;
};

KIV_GENERIC_SDK_EFFECT_TYPES(KivLoudnessControl, KivLoudnessControlEffect);

}  // namespace Kiv::GenericSdk
