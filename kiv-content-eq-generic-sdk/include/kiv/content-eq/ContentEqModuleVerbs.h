// The content equalizer module's verbs as the generic adapters call them.
#pragma once

#include "kiv/content-eq/ContentEqModule.h"
#include "kiv/plugin-core/effect/ModuleVerbs.h"

namespace Kiv::GenericSdk {

inline constexpr ModuleVerbs<KivContentEqFeatureConfig, KivContentEqParameters, KivContentEqCompiledParameters>
    kivContentEqModuleVerbs = {
        KIV_FEATURE_RECORD_VERBS(kivContentEq),
        // The record's count stands for the feature value; the content readers
        // size their records from the image themselves.
        .CheckParameters = CheckedAsOwnFeature<kivContentEqCheckParameters, &KivContentEqParameters::filterCount>,
        .GetParametersSize = Adapt<kivContentEqGetParametersSize>,
        .InitialiseParameters = Adapt<kivContentEqInitialiseParameters>,
        .GetParametersImageSize = Adapt<kivContentEqGetParametersImageSize>,
        .WriteParametersImage = Adapt<kivContentEqWriteParametersImage>,
        .GetParametersSizeFromImage = Adapt<kivContentEqGetParametersSizeFromImage>,
        .ReadParametersImage = WithoutRecordSize<kivContentEqReadParametersImage>,
        .GetCompiledParametersSize = Adapt<kivContentEqGetCompiledParametersSize>,
        .GetCompileScratchSize = Adapt<kivContentEqGetCompileScratchSize>,
        .CompileParameters = Adapt<kivContentEqCompileParameters>,
        .GetCompiledParametersImageSize = Adapt<kivContentEqGetCompiledParametersImageSize>,
        .WriteCompiledParametersImage = Adapt<kivContentEqWriteCompiledParametersImage>,
        .GetCompiledParametersSizeFromImage = Adapt<kivContentEqGetCompiledParametersSizeFromImage>,
        .ReadCompiledParametersImage = WithoutRecordSize<kivContentEqReadCompiledParametersImage>,
        // The processor's code when the inner runtime cannot be sized or initialised.
        .GetInstanceSize = Recoded<kivContentEqGetInstanceSize, KivResult::InnerFailure>,
        .Init = Recoded<kivContentEqInit, KivResult::InnerFailure>,
        // The run time is the parametric equalizer's.
        .Release = kivParametricEqualizerRelease,
        .Process = kivParametricEqualizerProcess,
        .Reset = kivParametricEqualizerReset,
        .GetCurrentLatency = kivParametricEqualizerGetCurrentLatency,
        .GetEnabled = kivParametricEqualizerGetEnabled,
        .SetEnabled = kivContentEqSetEnabled,
        .SetCompiledParameters = kivContentEqSetCompiledParameters,
};

}  // namespace Kiv::GenericSdk
