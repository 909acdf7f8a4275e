// The dialog enhancement module's verbs as the generic adapters call them.
#pragma once

#include "kiv/plugin-core/effect/ModuleVerbs.h"
#include "kiv/dialog-enhancement/DialogEnhancementModule.h"

namespace Kiv::GenericSdk {

inline constexpr ModuleVerbs<NoFeatureRecord, KivDialogEnhancementParameters, KivDialogEnhancementCompiledParameters>
    kivDialogEnhancementModuleVerbs = {
        .CheckParameters = Adapt<kivDialogEnhancementCheckParameters>,
        .GetParametersSize = Adapt<kivDialogEnhancementGetParametersSize>,
        .InitialiseParameters = Adapt<kivDialogEnhancementInitialiseParameters>,
        .GetParametersImageSize = kivDialogEnhancementGetParametersImageSize,
        .WriteParametersImage = kivDialogEnhancementWriteParametersImage,
        .GetParametersSizeFromImage = kivDialogEnhancementGetParametersSizeFromImage,
        .ReadParametersImage = kivDialogEnhancementReadParametersImage,
        .GetCompiledParametersSize = Adapt<kivDialogEnhancementGetCompiledParametersSize>,
        .CompileParameters = Adapt<kivDialogEnhancementCompileParameters>,
        .GetCompiledParametersImageSize = kivDialogEnhancementGetCompiledParametersImageSize,
        .WriteCompiledParametersImage = kivDialogEnhancementWriteCompiledParametersImage,
        .GetCompiledParametersSizeFromImage = kivDialogEnhancementGetCompiledParametersSizeFromImage,
        .ReadCompiledParametersImage = kivDialogEnhancementReadCompiledParametersImage,
        .GetInstanceSize = Adapt<kivDialogEnhancementGetInstanceSize>,
        .Init = Adapt<kivDialogEnhancementInit>,
        .Release = kivDialogEnhancementRelease,
        .Process = kivDialogEnhancementProcess,
        .Reset = kivDialogEnhancementReset,
        .GetCurrentLatency = kivDialogEnhancementGetCurrentLatency,
        .GetEnabled = kivDialogEnhancementGetEnabled,
        .SetEnabled = kivDialogEnhancementSetEnabled,
        .SetCompiledParameters = kivDialogEnhancementSetCompiledParameters,
};

}  // namespace Kiv::GenericSdk
