// The downmix module's verbs as the generic adapters call them.
#pragma once

#include "kiv/downmix/DownmixModule.h"
#include "kiv/plugin-core/effect/ModuleVerbs.h"

namespace Kiv::GenericSdk {

inline constexpr ModuleVerbs<NoFeatureRecord, KivDownmixParameters, KivDownmixCompiledParameters>
    kivDownmixModuleVerbs = {
        KIV_PARAMETER_RECORD_VERBS(kivDownmix),
        KIV_COMPILED_RECORD_VERBS(kivDownmix),
        .GetInstanceSize = Adapt<kivDownmixGetInstanceSize>,
        .Init = Adapt<kivDownmixInit>,
        .Release = kivDownmixRelease,
        .Process = kivDownmixProcess,
        .Reset = kivDownmixReset,
        .GetCurrentLatency = kivDownmixGetCurrentLatency,
        .GetEnabled = kivDownmixGetEnabled,
        .SetEnabled = kivDownmixWriteEnabledFlag,
        .SetCompiledParameters = kivDownmixSetCompiledParameters,
};

}  // namespace Kiv::GenericSdk
