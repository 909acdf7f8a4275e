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
        .CheckFeatureConfiguration = kivParametricEqualizerCheckFeatureConfiguration,
        .GetFeatureConfigurationImageSize = kivParametricEqualizerGetFeatureConfigurationImageSize,
        .WriteFeatureConfigurationImage = kivParametricEqualizerWriteFeatureConfigurationImage,
        .GetFeatureConfigurationSizeFromImage = kivParametricEqualizerGetFeatureConfigurationSizeFromImage,
        .ReadFeatureConfigurationImage = kivParametricEqualizerReadFeatureConfigurationImage,
        // A record read from an image is checked against its own head, so that an
        // image of another filter count reshapes the group.
        .CheckParameters = Verb([](const KivParametricEqualizerFeatureConfig*,
                                   const KivParametricEqualizerParameters* p) noexcept {
            if (p == nullptr) return KivResult::NullArgument;
            const KivParametricEqualizerFeatureConfig head{p->numFilters, p->smoothingNumSamples};
            return kivParametricEqualizerCheckParameters(&head, p);
        }),
        .GetParametersSize = kivParametricEqualizerGetParametersSize,
        .InitialiseParameters = kivParametricEqualizerInitialiseParameters,
        .GetParametersImageSize = kivParametricEqualizerGetParametersImageSize,
        .WriteParametersImage = kivParametricEqualizerWriteParametersImage,
        .GetParametersSizeFromImage = kivParametricEqualizerGetParametersSizeFromImage,
        .ReadParametersImage = kivParametricEqualizerReadParametersImage,
        .GetCompiledParametersSize = kivParametricEqualizerGetCompiledParametersSize,
        .GetCompileScratchSize = kivParametricEqualizerGetCompileScratchSize,
        .CompileParameters = kivParametricEqualizerCompileParameters,
        .GetCompiledParametersImageSize = kivParametricEqualizerGetCompiledParametersImageSize,
        .WriteCompiledParametersImage = kivParametricEqualizerWriteCompiledParametersImage,
        .GetCompiledParametersSizeFromImage = kivParametricEqualizerGetCompiledParametersSizeFromImage,
        .ReadCompiledParametersImage = kivParametricEqualizerReadCompiledParametersImage,
        .GetInstanceSize = Recoded<kivParametricEqualizerGetInstanceSize, kivParametricEqualizerInstanceSizeRefused>,
        .Init = Recoded<kivParametricEqualizerInit, kivParametricEqualizerInitRefused>,
        .Release = kivParametricEqualizerRelease,
        .Process = kivParametricEqualizerProcess,
        .Reset = kivParametricEqualizerReset,
        .GetCurrentLatency = kivParametricEqualizerGetCurrentLatency,
        .GetEnabled = kivParametricEqualizerGetEnabled,
        .SetEnabled = kivParametricEqualizerWriteEnabledFlag,
        .SetCompiledParameters = kivParametricEqualizerSetCompiledParameters,
};

}  // namespace Kiv::GenericSdk
