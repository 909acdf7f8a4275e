// The treble enhancement as the generic adapters see it; its three plug-in
// libraries are built from this one type.
#pragma once

#include "kiv/shelf-enhancement/generic-sdk/ShelfEnhancementEffect.h"
#include "kiv/treble-enhance/TrebleEnhancementModuleVerbs.h"

namespace Kiv::GenericSdk {

struct KivTrebleEnhancementFacts {
    static constexpr const char* DisplayName = "KIV Treble Enhancement";
    static constexpr const char* Identifier = "KivTrebleEnhancement";
    static constexpr const char* Description = "The KIV Treble Enhancement";
    static constexpr InterfaceId Uuid = KivTrebleEnhancementUuid;
    static constexpr const char* CrossFadeDescription =
        "CrossFade Smoothing is used for creating a smooth transition from                            "
        "enable to disable and vice versa ";
    static constexpr const char* LevelDisplayName = "Level";
    static constexpr const char* LevelDescription = "Adjusts the amount of treble enhancement.";
    static constexpr float LevelMin = -60.0f;
    static constexpr float LevelMax = 60.0f;
    static constexpr float LevelDefault = 6.0f;

    static constexpr auto Verbs = kivTrebleEnhancementModuleVerbs;
};

using KivTrebleEnhancementEffect = ShelfEnhancementEffect<KivTrebleEnhancementFacts>;
KIV_GENERIC_SDK_EFFECT_TYPES(KivTrebleEnhancement, KivTrebleEnhancementEffect);

}  // namespace Kiv::GenericSdk
