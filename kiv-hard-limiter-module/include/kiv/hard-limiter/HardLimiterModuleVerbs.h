// The hard limiter module's verbs as the generic adapters call them.
#pragma once

#include "kiv/hard-limiter/HardLimiterModule.h"
#include "kiv/plugin-core/effect/ModuleVerbs.h"

namespace Kiv::GenericSdk {

// The module keeps its flag as a byte and takes the channels as float**.
inline constexpr auto kivHardLimiterModuleVerbs = KIV_MODULE_VERBS(kivHardLimiter, KivHardLimiter);

}  // namespace Kiv::GenericSdk
