// The graphic equalizer module's verbs as the generic adapters call them.
#pragma once

#include "kiv/geq/GraphicEqModule.h"
#include "kiv/plugin-core/effect/ModuleVerbs.h"

namespace Kiv::GenericSdk {

inline constexpr ModuleVerbs<KivGraphicEqualizerFeatureConfig, KivGraphicEqualizerParameters,
                             KivGraphicEqualizerCompiledParameters>
    kivGraphicEqualizerModuleVerbs = {
        .CheckFeatureConfiguration = kivGraphicEqualizerCheckFeatureConfiguration,
        .GetFeatureConfigurationImageSize = kivGraphicEqualizerGetFeatureConfigurationImageSize,
        .WriteFeatureConfigurationImage = kivGraphicEqualizerWriteFeatureConfigurationImage,
        .GetFeatureConfigurationSizeFromImage = kivGraphicEqualizerGetFeatureConfigurationSizeFromImage,
        .ReadFeatureConfigurationImage = kivGraphicEqualizerReadFeatureConfigurationImage,
        // A record made for another feature configuration than the group's is refused.
        .CheckParameters = kivGraphicEqualizerCheckParameters,
        .GetParametersSize = kivGraphicEqualizerGetParametersSize,
        .InitialiseParameters = kivGraphicEqualizerInitialiseParameters,
        .GetParametersImageSize = kivGraphicEqualizerGetParametersImageSize,
        .WriteParametersImage = kivGraphicEqualizerWriteParametersImage,
        .GetParametersSizeFromImage = kivGraphicEqualizerGetParametersSizeFromImage,
        .ReadParametersImage = kivGraphicEqualizerReadParametersImage,
        .GetCompiledParametersSize = kivGraphicEqualizerGetCompiledParametersSize,
        .CompileParameters = Adapt<kivGraphicEqualizerCompileParameters>,
        .GetCompiledParametersImageSize = kivGraphicEqualizerGetCompiledParametersImageSize,
        .WriteCompiledParametersImage = kivGraphicEqualizerWriteCompiledParametersImage,
        .GetCompiledParametersSizeFromImage = kivGraphicEqualizerGetCompiledParametersSizeFromImage,
        .ReadCompiledParametersImage = kivGraphicEqualizerReadCompiledParametersImage,
        .GetInstanceSize = kivGraphicEqualizerGetInstanceSize,
        .Init = kivGraphicEqualizerInit,
        .Release = kivGraphicEqualizerRelease,
        .Process = kivGraphicEqualizerProcess,
        .Reset = kivGraphicEqualizerReset,
        .GetCurrentLatency = kivGraphicEqualizerGetCurrentLatency,
        .GetEnabled = kivGraphicEqualizerGetEnabled,
        .SetEnabled = kivGraphicEqualizerWriteEnabledFlag,
        .SetCompiledParameters = kivGraphicEqualizerSetCompiledParameters,
};

}  // namespace Kiv::GenericSdk
