// The content equalizer runtime: the parametric runtime on the embedded
// record, checking records as the content equalizer does. Real-time verbs
// allocate nothing and take no lock.
#include "kiv/content-eq/ContentEqModule.h"
#include "kiv/dsp/KivModuleFeatureChecks.h"
#include "kiv/peq/ParametricEqRuntime.h"

KivModuleResult kivContentEqGetInstanceSize(const KivModuleConfig* config, const KivContentEqFeatureConfig* feature,
                                            std::uint64_t* size) noexcept
{
    std::uint64_t compiledSize = 0;
    const KivModuleResult check = kivContentEqGetCompiledParametersSize(config, feature, &compiledSize);
    if (check != KivResult::Success) {
        return check;
    }
    const KivParametricEqualizerFeatureConfig inner = KivContentEqInnerFeature(*config, *feature);
    return kivParametricEqualizerGetInstanceSize(config, &inner, size);
}

KivModuleResult kivContentEqInit(KivModuleInst* inst, const KivModuleConfig* config,
                                 const KivContentEqFeatureConfig* feature,
                                 const KivContentEqCompiledParameters* compiled, bool enabled) noexcept
{
    if (inst == nullptr || config == nullptr || feature == nullptr || compiled == nullptr || compiled->inner == nullptr) {
        return KivResult::NullArgument;
    }
    const KivModuleConfigurationAndFeature<kivContentEqCheckConfiguration, kivContentEqCheckFeatureConfiguration> check{};
    if (const KivModuleResult r = check(config, feature); r != KivResult::Success) {
        return r;
    }
    const KivParametricEqualizerFeatureConfig inner = KivContentEqInnerFeature(*config, *feature);
    return KivParametricEqRuntimeInit(inst, config, &inner, compiled->inner, enabled, KivEqCompiledCheck::Content);
}

KivModuleResult kivContentEqSetEnabled(KivModuleInst* inst, bool enabled) noexcept
{
    return kivParametricEqualizerWriteEnabledFlag(inst, enabled);
}

KivModuleResult kivContentEqSetCompiledParameters(KivModuleInst* inst,
                                                  const KivContentEqCompiledParameters* compiled) noexcept
{
    if (inst == nullptr || compiled == nullptr || compiled->inner == nullptr) {
        return KivResult::NullArgument;
    }
    return kivParametricEqualizerSetCompiledParameters(inst, compiled->inner);
}
