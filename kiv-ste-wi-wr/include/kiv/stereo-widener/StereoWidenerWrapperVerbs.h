// The stereo widener wrapper's verbs as the generic adapters call them.
#pragma once

#include "kiv/plugin-core/effect/ModuleVerbs.h"
#include "kiv/stereo-widener/StereoWidenerWrapper.h"

namespace Kiv::GenericSdk {

inline constexpr auto kivStereoWidenerWrapperModuleVerbs =
    KIV_MODULE_VERBS_AS(kivStereoWidenerWrapper, KivStereoWidenerWrapper, WithScratch, Compile, Compiled, GetLatency,
                        SetEnabled);

}  // namespace Kiv::GenericSdk
