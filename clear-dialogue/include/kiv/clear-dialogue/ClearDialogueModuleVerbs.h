// The clear dialogue module's verbs as the generic adapters call them.
#pragma once

#include "kiv/clear-dialogue/ClearDialogueModule.h"
#include "kiv/plugin-core/effect/ModuleVerbs.h"

namespace Kiv::GenericSdk {

inline constexpr auto kivClearDialogueModuleVerbs =
    KIV_MODULE_VERBS_AS(kivClearDialogue, KivClearDialogue, NoScratch, Compile, Compiled, GetLatency, SetEnabled);

}  // namespace Kiv::GenericSdk
