// The loudness control module's verbs as the generic adapters call them.
#pragma once

#include "kiv/loudness-control/LoudnessControlModule.h"
#include "kiv/plugin-core/effect/ModuleVerbs.h"

namespace Kiv::GenericSdk {

inline constexpr ModuleVerbs<NoFeatureRecord, KivLoudnessControlParameters, KivLoudnessControlCompiledParameters>
    kivLoudnessControlModuleVerbs = {
        .CheckParameters = Adapt<kivLoudnessControlCheckParameters>,
        .GetParametersSize = Adapt<kivLoudnessControlGetParametersSize>,
        .InitialiseParameters = Adapt<kivLoudnessControlInitialiseParameters>,
        .GetParametersImageSize = kivLoudnessControlGetParametersImageSize,
        .WriteParametersImage = kivLoudnessControlWriteParametersImage,
        .GetParametersSizeFromImage = kivLoudnessControlGetParametersSizeFromImage,
        .ReadParametersImage = kivLoudnessControlReadParametersImage,
        .GetCompiledParametersSize = Adapt<kivLoudnessControlGetCompiledParametersSize>,
        .CompileParameters = Adapt<kivLoudnessControlCompileParameters>,
        .GetCompiledParametersImageSize = kivLoudnessControlGetCompiledParametersImageSize,
        .WriteCompiledParametersImage = kivLoudnessControlWriteCompiledParametersImage,
        .GetCompiledParametersSizeFromImage = kivLoudnessControlGetCompiledParametersSizeFromImage,
        .ReadCompiledParametersImage = kivLoudnessControlReadCompiledParametersImage,
        .GetInstanceSize = Adapt<kivLoudnessControlGetInstanceSize>,
        .Init = Adapt<kivLoudnessControlInit>,
        .Release = kivLoudnessControlRelease,
        .Process = kivLoudnessControlProcess,
        .Reset = kivLoudnessControlReset,
        .GetCurrentLatency = kivLoudnessControlGetCurrentLatency,
        .GetEnabled = kivLoudnessControlGetEnabled,
        .SetEnabled = kivLoudnessControlSetEnabled,
        .SetCompiledParameters = kivLoudnessControlSetCompiledParameters,
};

}  // namespace Kiv::GenericSdk
