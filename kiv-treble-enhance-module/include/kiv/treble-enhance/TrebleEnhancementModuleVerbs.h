// The treble enhancement module's verbs as the generic adapters call them.
#pragma once

#include "kiv/plugin-core/effect/ModuleVerbs.h"
#include "kiv/treble-enhance/TrebleEnhancementModule.h"

namespace Kiv::GenericSdk {

inline constexpr auto kivTrebleEnhancementModuleVerbs = KIV_MODULE_VERBS(kivTrebleEnhancement, KivTrebleEnhancement);

}  // namespace Kiv::GenericSdk
