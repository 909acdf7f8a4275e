// The downmix module's verbs as the generic adapters call them.
#pragma once

#include "kiv/downmix/DownmixModule.h"
#include "kiv/plugin-core/effect/ModuleVerbs.h"

namespace Kiv::GenericSdk {

inline constexpr ModuleVerbs<NoFeatureRecord, KivDownmixParameters, KivDownmixCompiledParameters>
    kivDownmixModuleVerbs = {
        .CheckParameters = Adapt<kivDownmixCheckParameters>,
        .GetParametersSize = Adapt<kivDownmixGetParametersSize>,
        .InitialiseParameters = Adapt<kivDownmixInitialiseParameters>,
        .GetParametersImageSize = kivDownmixGetParametersImageSize,
        .WriteParametersImage = kivDownmixWriteParametersImage,
        .GetParametersSizeFromImage = kivDownmixGetParametersSizeFromImage,
        .ReadParametersImage = kivDownmixReadParametersImage,
        .GetCompiledParametersSize = Adapt<kivDownmixGetCompiledParametersSize>,
        .CompileParameters = Adapt<kivDownmixCompileParameters>,
        .GetCompiledParametersImageSize = kivDownmixGetCompiledParametersImageSize,
        .WriteCompiledParametersImage = kivDownmixWriteCompiledParametersImage,
        .GetCompiledParametersSizeFromImage = kivDownmixGetCompiledParametersSizeFromImage,
        .ReadCompiledParametersImage = kivDownmixReadCompiledParametersImage,
        .GetInstanceSize = Adapt<kivDownmixGetInstanceSize>,
        .Init = Adapt<kivDownmixInit>,
        .Release = kivDownmixRelease,
        .Process = kivDownmixProcess,
        .Reset = kivDownmixReset,
        .GetCurrentLatency = kivDownmixGetCurrentLatency,
        .GetEnabled = kivDownmixGetEnabled,
        .SetEnabled = kivDownmixWriteEnabledFlag,
        .SetCompiledParameters = kivDownmixSetCompiledParameters,
};

}  // namespace Kiv::GenericSdk
