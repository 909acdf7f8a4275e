// The parametric equalizer module's verbs as the generic adapters call them.
#pragma once

#include "kiv/peq/ParametricEqModule.h"
#include "kiv/plugin-core/effect/ModuleVerbs.h"

namespace Kiv::GenericSdk {

// Processor initialise codes of this effect: the configuration refused, the
// compiled record refused by Init.
inline constexpr std::int32_t kivParametricEqualizerInstanceSizeRefused = -9;
inline constexpr std::int32_t kivParametricEqualizerInitRefused = -7;

inline constexpr ModuleVerbs<KivParametricEqualizerFeatureConfig, KivParametricEqualizerParameters,
                             KivParametricEqualizerCompiledParameters>
    kivParametricEqualizerModuleVerbs = {
        KIV_FEATURE_RECORD_VERBS(kivParametricEqualizer),
        // A record read from an image is checked against its own head, so that an
        // image of another filter count reshapes the group.
        KIV_PARAMETER_RECORD_VERBS_CHECKED(kivParametricEqualizer,
                                           CheckedAsOwnFeature<kivParametricEqualizerCheckParameters,
                                                               &KivParametricEqualizerParameters::numFilters,
                                                               &KivParametricEqualizerParameters::smoothingNumSamples>),
        KIV_SCRATCH_COMPILED_RECORD_VERBS(kivParametricEqualizer),
        .GetInstanceSize = Recoded<kivParametricEqualizerGetInstanceSize, kivParametricEqualizerInstanceSizeRefused>,
        .Init = Recoded<kivParametricEqualizerInit, kivParametricEqualizerInitRefused>,
        KIV_RUN_VERBS_AS(kivParametricEqualizer, GetCurrentLatency, WriteEnabledFlag),
};

}  // namespace Kiv::GenericSdk
