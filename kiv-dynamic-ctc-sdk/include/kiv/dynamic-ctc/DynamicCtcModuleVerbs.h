// The dynamic crosstalk cancellation module's verbs as the generic adapters call them.
#pragma once

#include "kiv/dynamic-ctc/DynamicCtcModule.h"
#include "kiv/plugin-core/effect/ModuleVerbs.h"

namespace Kiv::GenericSdk {

inline constexpr auto kivDynamicCtcModuleVerbs = KIV_MODULE_VERBS(kivDynamicCtc, KivDynamicCtc);

}  // namespace Kiv::GenericSdk
