// The bass enhancement module's verbs as the generic adapters call them.
#pragma once

#include "kiv/bass-enhancement/BassEnhancementModule.h"
#include "kiv/plugin-core/effect/ModuleVerbs.h"

namespace Kiv::GenericSdk {

inline constexpr ModuleVerbs<NoFeatureRecord, KivBassEnhancementParameters, KivBassEnhancementCompiledParameters>
    kivBassEnhancementModuleVerbs = {
        KIV_PARAMETER_RECORD_VERBS(kivBassEnhancement),
        .GetCompiledParametersSize = Adapt<kivBassEnhancementGetCompiledParametersSize>,
        .GetCompileScratchSize = Adapt<kivBassEnhancementGetCompileScratchSize>,
        .CompileParameters = Adapt<kivBassEnhancementCompileParameters>,
        KIV_COMPILED_IMAGE_VERBS(kivBassEnhancement),
        KIV_INSTANCE_VERBS(kivBassEnhancement),
};

}  // namespace Kiv::GenericSdk
