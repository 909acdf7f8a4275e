// The bass enhancement module's verbs as the generic adapters call them.
#pragma once

#include "kiv/bass-enhancement/BassEnhancementModule.h"
#include "kiv/plugin-core/effect/ModuleVerbs.h"

namespace Kiv::GenericSdk {

inline constexpr auto kivBassEnhancementModuleVerbs =
    KIV_MODULE_VERBS_AS(kivBassEnhancement, KivBassEnhancement, WithScratch, CompileParameters, CompiledParameters,
                        GetCurrentLatency, SetEnabled);

}  // namespace Kiv::GenericSdk
