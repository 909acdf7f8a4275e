// The dialog enhancement module's verbs as the generic adapters call them.
#pragma once

#include "kiv/plugin-core/effect/ModuleVerbs.h"
#include "kiv/dialog-enhancement/DialogEnhancementModule.h"

namespace Kiv::GenericSdk {

inline constexpr auto kivDialogEnhancementModuleVerbs = KIV_MODULE_VERBS(kivDialogEnhancement, KivDialogEnhancement);

}  // namespace Kiv::GenericSdk
