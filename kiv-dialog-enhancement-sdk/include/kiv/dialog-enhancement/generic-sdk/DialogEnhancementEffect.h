// The dialog enhancement as the generic adapters see it; its three plug-in
// libraries are built from this one type.
#pragma once

#include "kiv/shelf-enhancement/generic-sdk/ShelfEnhancementEffect.h"
#include "kiv/dialog-enhancement/DialogEnhancementModuleVerbs.h"

namespace Kiv::GenericSdk {

struct KivDialogEnhancementFacts {
    static constexpr const char* DisplayName = "KIV Dialog Enhancement";
    static constexpr const char* Identifier = "KivDialogEnhancement";
    static constexpr const char* Description = "The KIV Dialog Enhancement";
    static constexpr InterfaceId Uuid = KivDialogEnhancementUuid;
    static constexpr const char* CrossFadeDescription =
        "CrossFade Smoothing is used for creating a smooth transition from  enable to disable and vice versa";
    static constexpr const char* LevelDisplayName = "Dialog Enhancement Level";
    static constexpr const char* LevelDescription =
        "Dialog Enhancement Level is used to adjust the level of clarity of dialog content";
    static constexpr float LevelMin = 0.0f;
    static constexpr float LevelMax = 1.0f;
    static constexpr float LevelDefault = 0.4f;

    static constexpr auto Verbs = kivDialogEnhancementModuleVerbs;
};

using KivDialogEnhancementEffect = ShelfEnhancementEffect<KivDialogEnhancementFacts>;
KIV_GENERIC_SDK_EFFECT_TYPES(KivDialogEnhancement, KivDialogEnhancementEffect);

}  // namespace Kiv::GenericSdk
