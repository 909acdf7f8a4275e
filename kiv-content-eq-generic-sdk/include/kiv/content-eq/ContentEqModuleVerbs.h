// The content equalizer module's verbs as the generic adapters call them.
#pragma once

#include "kiv/content-eq/ContentEqModule.h"
#include "kiv/plugin-core/effect/ModuleVerbs.h"

namespace Kiv::GenericSdk {

inline constexpr ModuleVerbs<KivContentEqFeatureConfig, KivContentEqParameters, KivContentEqCompiledParameters>
    kivContentEqModuleVerbs = {
        .CheckFeatureConfiguration = kivContentEqCheckFeatureConfiguration,
        .GetFeatureConfigurationImageSize = kivContentEqGetFeatureConfigurationImageSize,
        .WriteFeatureConfigurationImage = kivContentEqWriteFeatureConfigurationImage,
        .GetFeatureConfigurationSizeFromImage = kivContentEqGetFeatureConfigurationSizeFromImage,
        .ReadFeatureConfigurationImage = kivContentEqReadFeatureConfigurationImage,
        // The record's count stands for the feature value.
        .CheckParameters = Verb([](const KivContentEqFeatureConfig*, const KivContentEqParameters* p) noexcept {
            if (p == nullptr) return KivResult::NullArgument;
            const KivContentEqFeatureConfig own{p->filterCount};
            return kivContentEqCheckParameters(&own, p);
        }),
        .GetParametersSize = kivContentEqGetParametersSize,
        .InitialiseParameters = kivContentEqInitialiseParameters,
        .GetParametersImageSize = kivContentEqGetParametersImageSize,
        .WriteParametersImage = kivContentEqWriteParametersImage,
        .GetParametersSizeFromImage = kivContentEqGetParametersSizeFromImage,
        // The content readers size their records from the image themselves.
        .ReadParametersImage = Adapt<kivContentEqReadParametersImage>,
        .GetCompiledParametersSize = kivContentEqGetCompiledParametersSize,
        .GetCompileScratchSize = kivContentEqGetCompileScratchSize,
        .CompileParameters = kivContentEqCompileParameters,
        .GetCompiledParametersImageSize = kivContentEqGetCompiledParametersImageSize,
        .WriteCompiledParametersImage = kivContentEqWriteCompiledParametersImage,
        .GetCompiledParametersSizeFromImage = kivContentEqGetCompiledParametersSizeFromImage,
        .ReadCompiledParametersImage = Adapt<kivContentEqReadCompiledParametersImage>,
        // The processor's code when the inner runtime cannot be sized or initialised.
        .GetInstanceSize = Recoded<kivContentEqGetInstanceSize, KivResult::InnerFailure>,
        .Init = Recoded<kivContentEqInit, KivResult::InnerFailure>,
        // The run time is the parametric equalizer's.
        .Release = kivParametricEqualizerRelease,
        .Process = kivParametricEqualizerProcess,
        .Reset = kivParametricEqualizerReset,
        .GetCurrentLatency = kivParametricEqualizerGetCurrentLatency,
        .GetEnabled = kivParametricEqualizerGetEnabled,
        .SetEnabled = kivContentEqSetEnabled,
        .SetCompiledParameters = kivContentEqSetCompiledParameters,
};

}  // namespace Kiv::GenericSdk
