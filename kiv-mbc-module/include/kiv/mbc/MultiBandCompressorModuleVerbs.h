// The multi-band compressor module's verbs as the generic adapters call them,
// for each identity the module serves: its images carry that identity's uuid.
#pragma once

#include "kiv/mbc/MultiBandCompressorModule.h"
#include "kiv/plugin-core/effect/ModuleVerbs.h"

namespace Kiv::GenericSdk {

template <const GUID& Uuid>
inline constexpr ModuleVerbs<KivMultiBandCompressorFeatureConfig, KivMultiBandCompressorParameters,
                             KivMultiBandCompressorCompiledParameters>
    kivMultiBandCompressorModuleVerbs = {
        .CheckFeatureConfiguration = kivMultiBandCompressorCheckFeatureConfiguration,
        .GetFeatureConfigurationImageSize = kivMultiBandCompressorGetFeatureConfigurationImageSize,
        .WriteFeatureConfigurationImage = WithLeading<kivMultiBandCompressorWriteFeatureConfigurationImage, Uuid>,
        .GetFeatureConfigurationSizeFromImage =
            WithLeading<kivMultiBandCompressorGetFeatureConfigurationSizeFromImage, Uuid>,
        .ReadFeatureConfigurationImage = WithLeading<kivMultiBandCompressorReadFeatureConfigurationImage, Uuid>,
        // A record read from an image is checked against its own band count, so
        // that an image of another count reshapes the group.
        .CheckParameters = CheckedAsOwnFeature<kivMultiBandCompressorCheckParameters,
                                               &KivMultiBandCompressorParameters::bandCount>,
        .GetParametersSize = kivMultiBandCompressorGetParametersSize,
        .InitialiseParameters = kivMultiBandCompressorInitialiseParameters,
        .GetParametersImageSize = kivMultiBandCompressorGetParametersImageSize,
        .WriteParametersImage = WithLeading<kivMultiBandCompressorWriteParametersImage, Uuid>,
        .GetParametersSizeFromImage = WithLeading<kivMultiBandCompressorGetParametersSizeFromImage, Uuid>,
        .ReadParametersImage = WithLeading<kivMultiBandCompressorReadParametersImage, Uuid>,
        .GetCompiledParametersSize = kivMultiBandCompressorGetCompiledParametersSize,
        .GetCompileScratchSize = kivMultiBandCompressorGetCompileScratchSize,
        .CompileParameters = Adapt<kivMultiBandCompressorCompileParameters>,
        .GetCompiledParametersImageSize = kivMultiBandCompressorGetCompiledParametersImageSize,
        .WriteCompiledParametersImage = WithLeading<kivMultiBandCompressorWriteCompiledParametersImage, Uuid>,
        .GetCompiledParametersSizeFromImage =
            WithLeading<kivMultiBandCompressorGetCompiledParametersSizeFromImage, Uuid>,
        .ReadCompiledParametersImage = WithLeading<kivMultiBandCompressorReadCompiledParametersImage, Uuid>,
        // The module keeps its flag as a byte and takes the channels as float**.
        KIV_INSTANCE_VERBS(kivMultiBandCompressor),
};

}  // namespace Kiv::GenericSdk
