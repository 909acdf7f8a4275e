// The bass enhancement module's verbs as the generic adapters call them.
#pragma once

#include "kiv/bass-enhancement/BassEnhancementModule.h"
#include "kiv/plugin-core/effect/ModuleVerbs.h"

namespace Kiv::GenericSdk {

inline constexpr ModuleVerbs<NoFeatureRecord, KivBassEnhancementParameters, KivBassEnhancementCompiledParameters>
    kivBassEnhancementModuleVerbs = {
        .CheckParameters = Adapt<kivBassEnhancementCheckParameters>,
        .GetParametersSize = Adapt<kivBassEnhancementGetParametersSize>,
        .InitialiseParameters = Adapt<kivBassEnhancementInitialiseParameters>,
        .GetParametersImageSize = kivBassEnhancementGetParametersImageSize,
        .WriteParametersImage = kivBassEnhancementWriteParametersImage,
        .GetParametersSizeFromImage = kivBassEnhancementGetParametersSizeFromImage,
        .ReadParametersImage = kivBassEnhancementReadParametersImage,
        .GetCompiledParametersSize = Adapt<kivBassEnhancementGetCompiledParametersSize>,
        .GetCompileScratchSize = Adapt<kivBassEnhancementGetCompileScratchSize>,
        .CompileParameters = Adapt<kivBassEnhancementCompileParameters>,
        .GetCompiledParametersImageSize = kivBassEnhancementGetCompiledParametersImageSize,
        .WriteCompiledParametersImage = kivBassEnhancementWriteCompiledParametersImage,
        .GetCompiledParametersSizeFromImage = kivBassEnhancementGetCompiledParametersSizeFromImage,
        .ReadCompiledParametersImage = kivBassEnhancementReadCompiledParametersImage,
        .GetInstanceSize = Adapt<kivBassEnhancementGetInstanceSize>,
        .Init = Adapt<kivBassEnhancementInit>,
        .Release = kivBassEnhancementRelease,
        .Process = kivBassEnhancementProcess,
        .Reset = kivBassEnhancementReset,
        .GetCurrentLatency = kivBassEnhancementGetCurrentLatency,
        .GetEnabled = kivBassEnhancementGetEnabled,
        .SetEnabled = kivBassEnhancementSetEnabled,
        .SetCompiledParameters = kivBassEnhancementSetCompiledParameters,
};

}  // namespace Kiv::GenericSdk
