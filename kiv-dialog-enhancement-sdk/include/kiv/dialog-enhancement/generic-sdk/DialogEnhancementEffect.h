// The dialog enhancement as the generic adapters see it; its three plug-in
// libraries are built from this one type.
#pragma once

#include "kiv/shelf-enhancement/generic-sdk/ShelfEnhancementEffect.h"
#include "kiv/dialog-enhancement/DialogEnhancementModuleVerbs.h"

namespace Kiv::GenericSdk {

KIV_SHELF_ENHANCEMENT_IDENTITY(KivDialogEnhancement, "KIV Dialog Enhancement", "The KIV Dialog Enhancement");

inline constexpr ShelfEnhancementTexts KivDialogEnhancementTexts = {
    .crossFadeDescription =
        "CrossFade Smoothing is used for creating a smooth transition from  enable to disable and vice versa",
    .levelDisplayName = "Dialog Enhancement Level",
    .levelDescription = "Dialog Enhancement Level is used to adjust the level of clarity of dialog content",
    .levelMin = 0.0f,
    .levelMax = 1.0f,
    .levelDefault = 0.4f,
};

using KivDialogEnhancementEffect = ShelfEnhancementEffect<KivDialogEnhancementIdentity,
                                                         kivDialogEnhancementModuleVerbs, KivDialogEnhancementTexts>;
KIV_GENERIC_SDK_EFFECT_TYPES(KivDialogEnhancement, KivDialogEnhancementEffect);

}  // namespace Kiv::GenericSdk
