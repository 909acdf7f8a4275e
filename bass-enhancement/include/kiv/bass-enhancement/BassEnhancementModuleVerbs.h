// The bass enhancement module's verbs as the generic adapters call them.
#pragma once

#include "kiv/bass-enhancement/BassEnhancementModule.h"
#include "kiv/plugin-core/effect/ModuleVerbs.h"

namespace Kiv::GenericSdk {

// The entries are designated initialisers, which C++ requires in the declaration order of the
// ModuleVerbs members; a verb added here has to go in its matching place. NoFeatureRecord fills
// the feature slot, as this module compiles from its parameter record alone.
inline constexpr ModuleVerbs<NoFeatureRecord, KivBassEnhancementParameters, KivBassEnhancementCompiledParameters>
    kivBassEnhancementModuleVerbs = {
        KIV_PARAMETER_RECORD_VERBS(kivBassEnhancement),
        .GetCompiledParametersSize = Adapt<kivBassEnhancementGetCompiledParametersSize>,
        // The scratch is one size for every configuration.
        .GetCompileScratchSize = Verb([](const KivModuleConfig*, const NoFeatureRecord*, std::uint64_t* size) noexcept {
            // The module's function takes only the size pointer, so this wrapper drops the
            // configuration and feature record that the table's signature carries, and passes the
            // result code through unchanged.
            return kivBassEnhancementGetCompileScratchSize(size);
        }),
        .CompileParameters = Adapt<kivBassEnhancementCompileParameters>,
        .GetCompiledParametersImageSize = Adapt<kivBassEnhancementGetCompiledParametersImageSize>,
        .WriteCompiledParametersImage = Adapt<kivBassEnhancementWriteCompiledParametersImage>,
        .GetCompiledParametersSizeFromImage = Adapt<kivBassEnhancementGetCompiledParametersSizeFromImage>,
        .ReadCompiledParametersImage = Adapt<kivBassEnhancementReadCompiledParametersImage>,
        KIV_INSTANCE_VERBS(kivBassEnhancement),
};

}  // namespace Kiv::GenericSdk
