// The clear dialogue module's verbs as the generic adapters call them.
#pragma once

#include "kiv/clear-dialogue/ClearDialogueModule.h"
#include "kiv/plugin-core/effect/ModuleVerbs.h"

namespace Kiv::GenericSdk {

inline constexpr ModuleVerbs<NoFeatureRecord, KivClearDialogueParameters, KivClearDialogueCompiledParameters>
    kivClearDialogueModuleVerbs = {
        KIV_PARAMETER_RECORD_VERBS(kivClearDialogue),
        .GetCompiledParametersSize = Adapt<kivClearDialogueGetCompiledParametersSize>,
        .CompileParameters = Adapt<kivClearDialogueCompile>,
        .GetCompiledParametersImageSize = kivClearDialogueGetCompiledImageSize,
        .WriteCompiledParametersImage = kivClearDialogueWriteCompiledImage,
        .GetCompiledParametersSizeFromImage = kivClearDialogueGetCompiledParametersSizeFromImage,
        .ReadCompiledParametersImage = kivClearDialogueReadCompiledImage,
        .GetInstanceSize = Adapt<kivClearDialogueGetInstanceSize>,
        .Init = Adapt<kivClearDialogueInit>,
        .Release = kivClearDialogueRelease,
        .Process = kivClearDialogueProcess,
        .Reset = kivClearDialogueReset,
        .GetCurrentLatency = kivClearDialogueGetLatency,
        .GetEnabled = kivClearDialogueGetEnabled,
        .SetEnabled = kivClearDialogueSetEnabled,
        .SetCompiledParameters = kivClearDialogueSetCompiledParameters,
};

}  // namespace Kiv::GenericSdk
