// The core's compile step: a built-in filter set converted to a CHAN chunk at
// the stream rate, and the cross-fade time as a per-sample coefficient.
// Any thread; touches only its arguments and the caller's scratch.
#include "kiv/stereo-widener/StereoWidenerCore.h"
#include "kiv/virtualiser/FilterPreparation.h"
#include "StereoWidenerInternal.h"

namespace R = KivStereoWidenerResult;

// Validates the requirement record before anything in the source, so an error in the limits is
// reported ahead of an error in the source.
KivModuleResult kivStereoWidenerCheckCompileSource(const KivStereoWidenerRequirements* requirements,
                                                   const KivStereoWidenerCompileSource* source) noexcept
{
    if (requirements == nullptr || source == nullptr) return KivResult::NullArgument;
    if (const KivModuleResult r = kivStereoWidenerCheckRequirements(requirements); r != KivResult::Success) return r;
    if (!KivModuleInRange(source->crossFadeSmoothing, 0.0f, 100.0f)) return R::SourceCrossFadeOutside;
    if (source->requirements.maxSetBytes != requirements->maxSetBytes) return R::SourceSetBytesDiffer;
    // A source with setBytes 0 may leave set null; kivStereoWidenerCompile then yields a record
    // without a filter.
    if (source->setBytes != 0 && source->set == nullptr) return KivResult::NullArgument;
    return KivResult::Success;
}

// The scratch size depends on the output sample rate alone; the requirements are validated but do
// not change it. *size is written only on success.
KivModuleResult kivStereoWidenerGetCompileScratchSize(const KivModuleConfig* config,
                                                      const KivStereoWidenerRequirements* requirements,
                                                      std::uint64_t* size) noexcept
{
    if (config == nullptr || size == nullptr) return KivResult::NullArgument;
    if (const KivModuleResult r = kivStereoWidenerCheckRequirements(requirements); r != KivResult::Success) return r;
    std::uint64_t scratch = 0;
    if (const std::int32_t r = FilterPreparationGetScratchSize(&config->outputSampleRate, &scratch); r != 0) {
        return kivStereoWidenerMapRendererResult(r);
    }
    *size = KivModuleAlignUp(scratch);
    return KivResult::Success;
}

// Argument, config and size checks come before the first write to compiled. A failure after
// kivStereoWidenerPrepareCompiledParameters leaves a partly filled record that must not be used.
// The scratch must hold at least the size given by kivStereoWidenerGetCompileScratchSize, and may
// not be null even for an empty set.
KivModuleResult kivStereoWidenerCompile(const KivModuleConfig* config, const KivStereoWidenerRequirements* requirements,
                                        const KivStereoWidenerCompileSource* source, void* scratch,
                                        KivStereoWidenerCompiledParameters* compiled) noexcept
{
    if (config == nullptr || requirements == nullptr || source == nullptr || scratch == nullptr ||
        compiled == nullptr) {
        return KivResult::NullArgument;
    }
    if (const KivModuleResult r = kivStereoWidenerCheckConfig(config); r != KivResult::Success) return r;
    if (const KivModuleResult r = kivStereoWidenerCheckCompileSource(requirements, source); r != KivResult::Success) {
        return r;
    }
    // sizes.filter is the room behind the record's head; it bounds both the fit test and the
    // conversion below.
    StereoWidenerSizes sizes;
    if (const KivModuleResult r = StereoWidenerGetSizes(config, requirements, &sizes); r != KivResult::Success) return r;
    if (const KivModuleResult r = kivStereoWidenerPrepareCompiledParameters(config, requirements, compiled);
        r != KivResult::Success) {
        return r;
    }
    compiled->reserved = 0;
    // This must follow the prepare step, which zeroes the whole record and would wipe the
    // coefficient.
    if (const KivModuleResult r = ComputeSmoothingCoefficient(config->inputSampleRate, source->crossFadeSmoothing,
                                                              -100.0f, &compiled->crossFadeCoefficient);
        r != KivResult::Success) {
        return r;
    }
    // With no set, filterBytes keeps the 0 left by the prepare step, which
    // StereoWidenerCheckFilter accepts as "no filter".
    if (source->setBytes == 0) return KivResult::Success;

    auto* state = static_cast<FilterPreparationState*>(scratch);
    if (const std::int32_t r = FilterPreparationSetup(state, &config->outputSampleRate); r != 0) {
        return kivStereoWidenerMapRendererResult(r);
    }
    std::uint64_t chanBytes = 0;
    // The chunk size is asked for before converting, so a set that is too large returns
    // SetDoesNotFit instead of a mapped renderer error.
    if (const std::int32_t r = FilterPreparationGetChanSize(state, source->set, source->setBytes, &chanBytes); r != 0) {
        return kivStereoWidenerMapRendererResult(r);
    }
    if (chanBytes > sizes.filter) return R::SetDoesNotFit;
    if (const std::int32_t r =
            FilterPreparationConvert(state, source->set, source->setBytes, compiled->header.data, sizes.filter);
        r != 0) {
        return kivStereoWidenerMapRendererResult(r);
    }
    // Set last: if the conversion fails, the count is still 0 and the record does not announce a
    // half-written chunk.
    compiled->header.filterBytes = static_cast<std::int32_t>(chanBytes);
    return KivResult::Success;
}
