// The wrapper's compile step: the built-in set of the mode and the cross-fade
// time handed to the core's compile step, into the core record inside the
// outer one. Any thread; touches only its arguments and the caller's scratch.
#include <cstring>

#include "kiv/stereo-widener/StereoWidenerWrapper.h"
#include "kiv/virtualiser/BuiltinFilterSets.h"

KivModuleResult kivStereoWidenerWrapperSelectFilterSet(std::uint32_t mode, const std::uint8_t** set,
                                                       std::uint32_t* bytes) noexcept
{
    // Both outputs are cleared right after this check, so a refused mode leaves a null set and 0
    // bytes, not the caller's old values.
    if (set == nullptr || bytes == nullptr) return KivResult::NullArgument;
    *set = nullptr;
    *bytes = 0;
    // Uses the same position number as kivStereoWidenerWrapperCheckParameters, so a bad mode gives
    // one code on either path.
    if (mode >= KivStereoWidenerWrapperModeCount) return KivResult::ParameterOutOfRange(1);
    *set = kivStereoWidenerGetBuiltinFilterSet(mode, bytes);
    // A valid mode without a set is an internal failure, not a parameter error.
    return *set != nullptr ? KivResult::Success : KivResult::InnerFailure;
}

KivModuleResult kivStereoWidenerWrapperGetCompileScratchSize(const KivModuleConfig* config,
                                                             std::uint64_t* size) noexcept
{
    if (config == nullptr || size == nullptr) return KivResult::NullArgument;
    KivStereoWidenerRequirements q;
    if (const KivModuleResult r = kivStereoWidenerWrapperGetRequirements(&q); r != KivResult::Success) return r;
    // The requirements span all built-in sets, so one scratch buffer serves every mode. The
    // configuration goes to the core without a check of the wrapper's own.
    return kivStereoWidenerWrapperMapWidenerResult(kivStereoWidenerGetCompileScratchSize(config, &q, size));
}

KivModuleResult kivStereoWidenerWrapperCompile(const KivModuleConfig* config,
                                               const KivStereoWidenerWrapperParameters* params,
                                               KivStereoWidenerWrapperCompiledParameters* compiled,
                                               void* scratch) noexcept
{
    if (config == nullptr || params == nullptr || compiled == nullptr) return KivResult::NullArgument;
    // Both checks and the size query run before the first write, so refused arguments leave the
    // record untouched. The caller's memory must hold the whole size that the query returns.
    if (const KivModuleResult r = kivStereoWidenerWrapperCheckConfig(config); r != KivResult::Success) return r;
    if (const KivModuleResult r = kivStereoWidenerWrapperCheckParameters(params); r != KivResult::Success) return r;
    std::uint64_t outer = 0;
    if (const KivModuleResult r = kivStereoWidenerWrapperGetCompiledParametersSize(config, &outer);
        r != KivResult::Success) {
        return r;
    }
    // Clears the core record's area as well as the head, so no old bytes remain where the new
    // filter is shorter.
    std::memset(static_cast<void*>(compiled), 0, static_cast<std::size_t>(outer));
    compiled->config = *config;
    KivStereoWidenerRequirements q;
    if (const KivModuleResult r = kivStereoWidenerWrapperGetRequirements(&q); r != KivResult::Success) return r;
    std::uint64_t inner = 0;
    if (const KivModuleResult r = kivStereoWidenerGetCompiledParametersSize(config, &q, &inner);
        r != KivResult::Success) {
        return kivStereoWidenerWrapperMapWidenerResult(r);
    }
    // The link points into the record's own memory. A plain byte copy of the record would still
    // point at the original, which is why CopyRecord relinks.
    compiled->inner = reinterpret_cast<KivStereoWidenerCompiledParameters*>(reinterpret_cast<std::uint8_t*>(compiled) +
                                                                           KivStereoWidenerWrapperInnerOffset);
    // The outer size rounds the core's size up, so the two agree only if the core's size is
    // already aligned.
    if (inner + KivStereoWidenerWrapperInnerOffset != outer) return KivResult::LayoutMismatch;
    compiled->reserved = 0;

    KivStereoWidenerCompileSource source{};
    source.requirements = q;
    source.crossFadeSmoothing = params->crossFadeSmoothing;
    // The mode has been checked above, so what can still fail here is a missing set.
    if (const KivModuleResult r = kivStereoWidenerWrapperSelectFilterSet(params->mode, &source.set, &source.setBytes);
        r != KivResult::Success) {
        return r;
    }
    // The same requirements size the core record and go into the compile, so the filter is built
    // for the capacity that was reserved.
    return kivStereoWidenerWrapperMapWidenerResult(
        kivStereoWidenerCompile(config, &q, &source, scratch, compiled->inner));
}
