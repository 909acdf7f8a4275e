// The downmix module's verbs as the generic adapters call them.
#pragma once

#include "kiv/downmix/DownmixModule.h"
#include "kiv/plugin-core/effect/ModuleVerbs.h"

namespace Kiv::GenericSdk {

inline constexpr auto kivDownmixModuleVerbs =
    KIV_MODULE_VERBS_AS(kivDownmix, KivDownmix, NoScratch, CompileParameters, CompiledParameters, GetCurrentLatency,
                        WriteEnabledFlag);

}  // namespace Kiv::GenericSdk
