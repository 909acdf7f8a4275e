// The virtualiser module's verbs as the generic adapters call them.
#pragma once

#include "kiv/plugin-core/effect/ModuleVerbs.h"
#include "kiv/virtualiser/VirtualiserModule.h"

namespace Kiv::GenericSdk {

inline constexpr ModuleVerbs<NoFeatureRecord, KivVirtualiserParameters, KivVirtualiserCompiledParameters>
    kivVirtualiserModuleVerbs = {
        KIV_PARAMETER_RECORD_VERBS(kivVirtualiser),
        .GetCompiledParametersSize = Adapt<kivVirtualiserGetCompiledParametersSize>,
        .GetCompileScratchSize = Adapt<kivVirtualiserGetCompileScratchSize>,
        .CompileParameters = Adapt<kivVirtualiserCompile>,
        .GetCompiledParametersImageSize = kivVirtualiserGetCompiledImageSize,
        .WriteCompiledParametersImage = kivVirtualiserWriteCompiledImage,
        .GetCompiledParametersSizeFromImage = kivVirtualiserGetCompiledParametersSizeFromImage,
        .ReadCompiledParametersImage = kivVirtualiserReadCompiledImage,
        .GetInstanceSize = Adapt<kivVirtualiserGetInstanceSize>,
        .Init = Adapt<kivVirtualiserInit>,
        .Release = kivVirtualiserRelease,
        .Process = kivVirtualiserProcess,
        .Reset = kivVirtualiserReset,
        .GetCurrentLatency = kivVirtualiserGetLatency,
        .GetEnabled = kivVirtualiserGetEnabled,
        .SetEnabled = kivVirtualiserWriteEnabledFlag,
        .SetCompiledParameters = kivVirtualiserSetCompiledParameters,
};

}  // namespace Kiv::GenericSdk
