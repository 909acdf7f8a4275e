// The hard limiter module's verbs as the generic adapters call them.
#pragma once

#include "kiv/hard-limiter/HardLimiterModule.h"
#include "kiv/plugin-core/effect/ModuleVerbs.h"

namespace Kiv::GenericSdk {

inline constexpr ModuleVerbs<NoFeatureRecord, KivHardLimiterParameters, KivHardLimiterCompiledParameters>
    kivHardLimiterModuleVerbs = {
        KIV_PARAMETER_RECORD_VERBS(kivHardLimiter),
        KIV_COMPILED_RECORD_VERBS(kivHardLimiter),
        .GetInstanceSize = Adapt<kivHardLimiterGetInstanceSize>,
        .Init = Verb([](KivModuleInst* i, const KivModuleConfig* c, const NoFeatureRecord*,
                        const KivHardLimiterCompiledParameters* r, bool enabled) noexcept {
            return kivHardLimiterInit(i, c, r, enabled ? 1 : 0);
        }),
        .Release = kivHardLimiterRelease,
        .Process = Verb([](KivModuleInst* i, float* const* channels) noexcept {
            return kivHardLimiterProcess(i, const_cast<float**>(channels));
        }),
        .Reset = kivHardLimiterReset,
        .GetCurrentLatency = kivHardLimiterGetCurrentLatency,
        .GetEnabled = GetByteFlag<kivHardLimiterGetEnabled>,
        .SetEnabled = Verb([](KivModuleInst* i, bool e) noexcept { return kivHardLimiterSetEnabled(i, e ? 1 : 0); }),
        .SetCompiledParameters = kivHardLimiterSetCompiledParameters,
};

}  // namespace Kiv::GenericSdk
