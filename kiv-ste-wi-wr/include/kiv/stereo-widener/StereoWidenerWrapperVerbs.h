// The stereo widener wrapper's verbs as the generic adapters call them.
#pragma once

#include "kiv/plugin-core/effect/ModuleVerbs.h"
#include "kiv/stereo-widener/StereoWidenerWrapper.h"

namespace Kiv::GenericSdk {

inline constexpr ModuleVerbs<NoFeatureRecord, KivStereoWidenerWrapperParameters, KivStereoWidenerWrapperCompiledParameters>
    kivStereoWidenerWrapperModuleVerbs = {
        KIV_PARAMETER_RECORD_VERBS(kivStereoWidenerWrapper),
        .GetCompiledParametersSize = Adapt<kivStereoWidenerWrapperGetCompiledParametersSize>,
        .GetCompileScratchSize = Adapt<kivStereoWidenerWrapperGetCompileScratchSize>,
        .CompileParameters = Adapt<kivStereoWidenerWrapperCompile>,
        .GetCompiledParametersImageSize = kivStereoWidenerWrapperGetCompiledImageSize,
        .WriteCompiledParametersImage = kivStereoWidenerWrapperWriteCompiledImage,
        .GetCompiledParametersSizeFromImage = kivStereoWidenerWrapperGetCompiledParametersSizeFromImage,
        .ReadCompiledParametersImage = kivStereoWidenerWrapperReadCompiledImage,
        .GetInstanceSize = Adapt<kivStereoWidenerWrapperGetInstanceSize>,
        .Init = Adapt<kivStereoWidenerWrapperInit>,
        .Release = kivStereoWidenerWrapperRelease,
        .Process = kivStereoWidenerWrapperProcess,
        .Reset = kivStereoWidenerWrapperReset,
        .GetCurrentLatency = kivStereoWidenerWrapperGetLatency,
        .GetEnabled = kivStereoWidenerWrapperGetEnabled,
        .SetEnabled = kivStereoWidenerWrapperSetEnabled,
        .SetCompiledParameters = kivStereoWidenerWrapperSetCompiledParameters,
};

}  // namespace Kiv::GenericSdk
