// The virtualiser module's verbs as the generic adapters call them.
#pragma once

#include "kiv/plugin-core/effect/ModuleVerbs.h"
#include "kiv/virtualiser/VirtualiserModule.h"

namespace Kiv::GenericSdk {

inline constexpr auto kivVirtualiserModuleVerbs =
    KIV_MODULE_VERBS_AS(kivVirtualiser, KivVirtualiser, WithScratch, Compile, Compiled, GetLatency, WriteEnabledFlag);

}  // namespace Kiv::GenericSdk
