// The treble enhancement as the generic adapters see it; its three plug-in
// libraries are built from this one type.
#pragma once

#include "kiv/shelf-enhancement/generic-sdk/ShelfEnhancementEffect.h"
#include "kiv/treble-enhance/TrebleEnhancementModuleVerbs.h"

namespace Kiv::GenericSdk {

KIV_SHELF_ENHANCEMENT_IDENTITY(KivTrebleEnhancement, "KIV Treble Enhancement", "The KIV Treble Enhancement");

inline constexpr ShelfEnhancementTexts KivTrebleEnhancementTexts = {
    .crossFadeDescription = "CrossFade Smoothing is used for creating a smooth transition from                            "
                            "enable to disable and vice versa ",
    .levelDisplayName = "Level",
    .levelDescription = "Adjusts the amount of treble enhancement.",
    .levelMin = -60.0f,
    .levelMax = 60.0f,
    .levelDefault = 6.0f,
};

using KivTrebleEnhancementEffect = ShelfEnhancementEffect<KivTrebleEnhancementIdentity,
                                                         kivTrebleEnhancementModuleVerbs, KivTrebleEnhancementTexts>;
KIV_GENERIC_SDK_EFFECT_TYPES(KivTrebleEnhancement, KivTrebleEnhancementEffect);

}  // namespace Kiv::GenericSdk
