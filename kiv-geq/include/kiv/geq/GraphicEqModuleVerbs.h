// The graphic equalizer module's verbs as the generic adapters call them.
#pragma once

#include "kiv/geq/GraphicEqModule.h"
#include "kiv/plugin-core/effect/ModuleVerbs.h"

namespace Kiv::GenericSdk {

inline constexpr ModuleVerbs<KivGraphicEqualizerFeatureConfig, KivGraphicEqualizerParameters,
                             KivGraphicEqualizerCompiledParameters>
    kivGraphicEqualizerModuleVerbs = {
        KIV_FEATURE_RECORD_VERBS(kivGraphicEqualizer),
        // A record made for another feature configuration than the group's is refused.
        KIV_PARAMETER_RECORD_VERBS(kivGraphicEqualizer),
        KIV_COMPILED_RECORD_VERBS(kivGraphicEqualizer),
        KIV_INSTANCE_VERBS_AS(kivGraphicEqualizer, GetCurrentLatency, WriteEnabledFlag),
};

}  // namespace Kiv::GenericSdk
