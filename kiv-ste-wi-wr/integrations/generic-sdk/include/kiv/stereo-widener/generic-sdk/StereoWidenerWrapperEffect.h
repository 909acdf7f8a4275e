// The stereo widener wrapper as the generic adapters see it: identity, the
// parameter tree and the module verbs. Its three plug-in libraries are built
// from this type.
#pragma once

#include "kiv/plugin-core/effect/EffectLibraries.h"
#include "kiv/stereo-widener/StereoWidenerWrapperVerbs.h"

namespace Kiv::GenericSdk {

KIV_EFFECT_IDENTITY_VERSIONED(KivStereoWidenerWrapper, "KIV Stereo Widener Wrapper", "The KIV Stereo Widener Wrapper", 1,
                              KivStereoWidenerWrapperParametersImageVersion, KivStereoWidenerWrapperCompiledImageVersion,
                              2024, 4, 0, 1);

struct KivStereoWidenerWrapperEffect
    : IdentifiedEffect<KivStereoWidenerWrapperIdentity, kivStereoWidenerWrapperModuleVerbs> {
    static constexpr bool HasCompileScratch = true;

    // Trees (StereoWidenerWrapperTree.cpp).
    KIV_EFFECT_PARAMETER_TREE;
};

KIV_GENERIC_SDK_EFFECT_TYPES(KivStereoWidenerWrapper, KivStereoWidenerWrapperEffect);

}  // namespace Kiv::GenericSdk
