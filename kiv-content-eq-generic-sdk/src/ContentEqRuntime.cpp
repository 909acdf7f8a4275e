// The content equalizer runtime: the parametric runtime on the embedded
// record, checking records as the content equalizer does. Real-time verbs
// allocate nothing and take no lock.
#include "ContentEqChecks.h"
#include "kiv/peq/ParametricEqRuntime.h"

// The instance is a parametric one for the inner feature, with no extra content state, so its size
// is passed on as is.
KivModuleResult kivContentEqGetInstanceSize(const KivModuleConfig* config, const KivContentEqFeatureConfig* feature,
                                            std::uint64_t* size) noexcept
{
    KivParametricEqualizerFeatureConfig inner{};
    if (const KivModuleResult r = KivContentEqCheckedInnerFeature(config, feature, &inner); r != KivResult::Success) {
        return r;
    }
    return kivParametricEqualizerGetInstanceSize(config, &inner, size);
}

// The instance memory must have the size from kivContentEqGetInstanceSize. Only the inner record
// goes on to the runtime, together with the Content check mode.
KivModuleResult kivContentEqInit(KivModuleInst* inst, const KivModuleConfig* config,
                                 const KivContentEqFeatureConfig* feature,
                                 const KivContentEqCompiledParameters* compiled, bool enabled) noexcept
{
    if (inst == nullptr || config == nullptr || feature == nullptr || compiled == nullptr || compiled->inner == nullptr) {
        return KivResult::NullArgument;
    }
    // Runs before the inner feature is derived, so that rate and filter count are already within
    // range.
    if (const KivModuleResult r = KivContentEqCheckRecords(config, feature); r != KivResult::Success) {
        return r;
    }
    const KivParametricEqualizerFeatureConfig inner = KivContentEqInnerFeature(*config, *feature);
    return KivParametricEqRuntimeInit(inst, config, &inner, compiled->inner, enabled, KivEqCompiledCheck::Content);
}

// Writes the flag alone; the cross-fade to the new state happens while later blocks are processed.
KivModuleResult kivContentEqSetEnabled(KivModuleInst* inst, bool enabled) noexcept
{
    return kivParametricEqualizerWriteEnabledFlag(inst, enabled);
}

// Passes no check mode, so the instance must come from kivContentEqInit: its Content mode then
// also governs replacement records. Without it, a section on the stability limit would be refused.
KivModuleResult kivContentEqSetCompiledParameters(KivModuleInst* inst,
                                                  const KivContentEqCompiledParameters* compiled) noexcept
{
    if (inst == nullptr || compiled == nullptr || compiled->inner == nullptr) {
        return KivResult::NullArgument;
    }
    return kivParametricEqualizerSetCompiledParameters(inst, compiled->inner);
}
