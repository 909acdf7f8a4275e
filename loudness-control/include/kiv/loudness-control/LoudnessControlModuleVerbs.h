// The loudness control module's verbs as the generic adapters call them.
#pragma once

#include "kiv/loudness-control/LoudnessControlModule.h"
#include "kiv/plugin-core/effect/ModuleVerbs.h"

namespace Kiv::GenericSdk {

inline constexpr auto kivLoudnessControlModuleVerbs = KIV_MODULE_VERBS(kivLoudnessControl, KivLoudnessControl);

}  // namespace Kiv::GenericSdk
