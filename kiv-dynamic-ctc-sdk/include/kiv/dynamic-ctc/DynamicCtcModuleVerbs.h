// The dynamic crosstalk cancellation module's verbs as the generic adapters call them.
#pragma once

#include "kiv/dynamic-ctc/DynamicCtcModule.h"
#include "kiv/plugin-core/effect/ModuleVerbs.h"

namespace Kiv::GenericSdk {

inline constexpr ModuleVerbs<NoFeatureRecord, KivDynamicCtcParameters, KivDynamicCtcCompiledParameters>
    kivDynamicCtcModuleVerbs = {
        .CheckParameters = Adapt<kivDynamicCtcCheckParameters>,
        .GetParametersSize = Adapt<kivDynamicCtcGetParametersSize>,
        .InitialiseParameters = Adapt<kivDynamicCtcInitialiseParameters>,
        .GetParametersImageSize = kivDynamicCtcGetParametersImageSize,
        .WriteParametersImage = kivDynamicCtcWriteParametersImage,
        .GetParametersSizeFromImage = kivDynamicCtcGetParametersSizeFromImage,
        .ReadParametersImage = kivDynamicCtcReadParametersImage,
        .GetCompiledParametersSize = Adapt<kivDynamicCtcGetCompiledParametersSize>,
        .CompileParameters = Adapt<kivDynamicCtcCompileParameters>,
        .GetCompiledParametersImageSize = kivDynamicCtcGetCompiledParametersImageSize,
        .WriteCompiledParametersImage = kivDynamicCtcWriteCompiledParametersImage,
        .GetCompiledParametersSizeFromImage = kivDynamicCtcGetCompiledParametersSizeFromImage,
        .ReadCompiledParametersImage = kivDynamicCtcReadCompiledParametersImage,
        .GetInstanceSize = Adapt<kivDynamicCtcGetInstanceSize>,
        .Init = Adapt<kivDynamicCtcInit>,
        .Release = kivDynamicCtcRelease,
        .Process = kivDynamicCtcProcess,
        .Reset = kivDynamicCtcReset,
        .GetCurrentLatency = kivDynamicCtcGetCurrentLatency,
        .GetEnabled = kivDynamicCtcGetEnabled,
        .SetEnabled = kivDynamicCtcSetEnabled,
        .SetCompiledParameters = kivDynamicCtcSetCompiledParameters,
};

}  // namespace Kiv::GenericSdk
