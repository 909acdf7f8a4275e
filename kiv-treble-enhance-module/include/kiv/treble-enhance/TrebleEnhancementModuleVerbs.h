// The treble enhancement module's verbs as the generic adapters call them.
#pragma once

#include "kiv/plugin-core/effect/ModuleVerbs.h"
#include "kiv/treble-enhance/TrebleEnhancementModule.h"

namespace Kiv::GenericSdk {

inline constexpr ModuleVerbs<NoFeatureRecord, KivTrebleEnhancementParameters, KivTrebleEnhancementCompiledParameters>
    kivTrebleEnhancementModuleVerbs = {
        .CheckParameters = Adapt<kivTrebleEnhancementCheckParameters>,
        .GetParametersSize = Adapt<kivTrebleEnhancementGetParametersSize>,
        .InitialiseParameters = Adapt<kivTrebleEnhancementInitialiseParameters>,
        .GetParametersImageSize = kivTrebleEnhancementGetParametersImageSize,
        .WriteParametersImage = kivTrebleEnhancementWriteParametersImage,
        .GetParametersSizeFromImage = kivTrebleEnhancementGetParametersSizeFromImage,
        .ReadParametersImage = kivTrebleEnhancementReadParametersImage,
        .GetCompiledParametersSize = Adapt<kivTrebleEnhancementGetCompiledParametersSize>,
        .CompileParameters = Adapt<kivTrebleEnhancementCompileParameters>,
        .GetCompiledParametersImageSize = kivTrebleEnhancementGetCompiledParametersImageSize,
        .WriteCompiledParametersImage = kivTrebleEnhancementWriteCompiledParametersImage,
        .GetCompiledParametersSizeFromImage = kivTrebleEnhancementGetCompiledParametersSizeFromImage,
        .ReadCompiledParametersImage = kivTrebleEnhancementReadCompiledParametersImage,
        .GetInstanceSize = Adapt<kivTrebleEnhancementGetInstanceSize>,
        .Init = Adapt<kivTrebleEnhancementInit>,
        .Release = kivTrebleEnhancementRelease,
        .Process = kivTrebleEnhancementProcess,
        .Reset = kivTrebleEnhancementReset,
        .GetCurrentLatency = kivTrebleEnhancementGetCurrentLatency,
        .GetEnabled = kivTrebleEnhancementGetEnabled,
        .SetEnabled = kivTrebleEnhancementSetEnabled,
        .SetCompiledParameters = kivTrebleEnhancementSetCompiledParameters,
};

}  // namespace Kiv::GenericSdk
