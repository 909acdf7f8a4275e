// The wrapper's checks, sizes and instance verbs. Process, Reset,
// SetCompiledParameters, SetEnabled, GetEnabled and GetLatency allocate
// nothing, take no lock and make no system call.
#include <cstring>

#include "kiv/dsp/KivModuleShell.h"
#include "kiv/stereo-widener/StereoWidenerWrapper.h"
#include "kiv/virtualiser/BuiltinFilterSets.h"
#include "StereoWidenerWrapperInternal.h"

namespace {

// The handle passed between the verbs is the address of this head. Options gives the shell the
// same number, so the two must stay in step.
constexpr std::uint64_t kHeadSize = 64;

// Lay fills the two pointers through the layout and Start fills the rest of the wrapper's state.
// The core keeps its own state behind the widener pointer.
struct Instance {
    KivModuleConfig config;
    std::uint64_t marker;
    KivStereoWidenerWrapperCompiledParameters* copy;  // private copy of the compiled record
    // Mirrors the core's flag as 0 or 1. GetEnabled answers from the core and rewrites this field,
    // so the core's flag is the one that counts.
    std::uint32_t enabled;
    KivModuleInst* widener;
};
// A new field that pushes Instance past 64 bytes stops the build here, before it could run into
// the memory behind the head.
static_assert(sizeof(Instance) <= kHeadSize);

// A plain cast without a check. The verbs call Initialised or a shell check first and only then
// read through it.
Instance* Head(KivModuleInst* inst) { return reinterpret_cast<Instance*>(inst); }
KivModuleResult Initialised(KivModuleInst* inst) { return KivModuleCheckInitialised<Instance>(inst); }

// Apply this to the core's results only, and once. The wrapper's own -1004001 (mode out of range)
// would come out as -1006002, and a code that is already mapped, such as -1006001, would fall to
// -1006000.
KivModuleResult Widener(KivModuleResult r) { return kivStereoWidenerWrapperMapWidenerResult(r); }

// What the instance's layout is derived from.
struct Plan {
    // Covers all built-in sets, so the layout does not depend on the mode and a later mode change
    // needs no new memory.
    KivStereoWidenerRequirements requirements;
    std::uint64_t compiled;
    std::uint64_t widener;
};

// Depends on the configuration alone, so the size query and Init reach the same layout for the
// same configuration.
KivModuleResult MakePlan(const KivModuleConfig& config, Plan* plan) noexcept
{
    // This call also checks the configuration, so a refused one ends here with the wrapper's own
    // code, which is returned unmapped.
    if (const KivModuleResult r = kivStereoWidenerWrapperGetCompiledParametersSize(&config, &plan->compiled);
        r != KivResult::Success) {
        return r;
    }
    if (const KivModuleResult r = kivStereoWidenerWrapperGetRequirements(&plan->requirements);
        r != KivResult::Success) {
        return r;
    }
    // Asks the core with the same requirements that Start later passes to its Init. The size and
    // the use of that memory must agree.
    if (const KivModuleResult r = kivStereoWidenerGetInstanceSize(&config, &plan->requirements, &plan->widener);
        r != KivResult::Success) {
        return Widener(r);
    }
    return KivResult::Success;
}

// The record's head, its core record's head and filter bytes into the
// private copy, relinked to the copy's own memory.
void CopyRecord(KivStereoWidenerWrapperCompiledParameters& to, const KivStereoWidenerWrapperCompiledParameters& from)
{
    to.config = from.config;
    to.reserved = from.reserved;
    auto* inner = reinterpret_cast<KivStereoWidenerCompiledParameters*>(reinterpret_cast<std::uint8_t*>(&to) +
                                                                        KivStereoWidenerWrapperInnerOffset);
    // The caller has already refused a null inner, and the core has accepted this record.
    const KivStereoWidenerCompiledParameters& source = *from.inner;
    inner->config = source.config;
    inner->reserved = source.reserved;
    inner->requirements = source.requirements;
    inner->crossFadeCoefficient = source.crossFadeCoefficient;
    // The source's pointers lead into the caller's memory, which may be gone after the call. Both
    // links are therefore set anew, and only values and bytes are copied.
    inner->filter = &inner->header;
    inner->header.data = reinterpret_cast<std::uint8_t*>(inner) + KivStereoWidenerCompiledHeadSize;
    inner->header.filterBytes = source.filter->filterBytes;
    // An empty filter may come with a null data pointer, and memcpy must not be given one even for
    // zero bytes.
    if (source.filter->filterBytes > 0) {
        std::memcpy(inner->header.data, source.filter->data, static_cast<std::size_t>(source.filter->filterBytes));
    }
    to.inner = inner;
}

// The parts from which KivModuleShell builds the size, init and release verbs: MakePlan computes
// the sizes, Lay hands out the memory, Start brings the core up and Stop takes it down. The record
// types and checks come in through the base.
struct StereoWidenerWrapperShell
    : KivModuleRecords<Instance, KivStereoWidenerWrapperParameters, KivStereoWidenerWrapperCompiledParameters,
                       kivStereoWidenerWrapperCheckConfig, StereoWidenerWrapperCheckRecord> {
    using Plan = ::Plan;
    static constexpr KivModuleShellOptions Options{.headSize = kHeadSize};
    static constexpr auto MakePlan = ::MakePlan;

    // Each block must get the size the plan worked out for it. A block added to Instance needs its
    // size in Plan and its Place call here.
    static void Lay(KivModuleLayout& layout, const KivModuleConfig&, const Plan& plan, Instance& head) noexcept
    {
        layout.Place(head.copy, plan.compiled);
        layout.Place(head.widener, plan.widener);
    }

    // The core first; then the record goes in as SetCompiledParameters takes it.
    static KivModuleResult Start(Instance& head, const Compiled& compiled, bool enabled, const Plan& plan) noexcept
    {
        if (const KivModuleResult r =
                kivStereoWidenerInit(head.widener, &head.config, &plan.requirements, compiled.inner, enabled);
            r != KivResult::Success) {
            return Widener(r);
        }
        // Set from the argument that the core's Init has just been given, so the two flags start
        // out equal.
        head.enabled = enabled ? 1 : 0;
        // The head lies at the very start of the instance, so its address serves as the public
        // handle.
        auto* inst = reinterpret_cast<KivModuleInst*>(&head);
        // Going through the public verb fills the private copy by the same path as a later update.
        // The core thereby receives the record a second time, after its Init.
        if (const KivModuleResult r = kivStereoWidenerWrapperSetCompiledParameters(inst, &compiled);
            r != KivResult::Success) {
            // The core is already up at this point. Without this release a failed Init would leave
            // it initialised.
            kivStereoWidenerRelease(head.widener);
            return r;
        }
        // Processing should begin from the core's reset state and not from the update just made.
        kivStereoWidenerReset(head.widener);
        return KivResult::Success;
    }

    // The core is the one part with a release of its own. The private copy is plain memory inside
    // the instance.
    static KivModuleResult Stop(Instance& head) noexcept { return Widener(kivStereoWidenerRelease(head.widener)); }
};
using Shell = KivModuleShell<StereoWidenerWrapperShell>;

}  // namespace

// The frame count has to match as well, so a record compiled for another block size is refused.
// Updates and the compiled image's size query both rely on this check.
KivModuleResult StereoWidenerWrapperCheckRecord(const KivModuleConfig* config,
                                                const KivStereoWidenerWrapperCompiledParameters* compiled) noexcept
{
    return KivModuleCheckCompiledRecord(config, compiled, KivModuleCompiledMatch::FramesToo);
}

// Accepts 32 to 32768 frames and 2 to 8 channels. A block of 48 frames lies within the range but
// is refused because it is not a power of two.
KivModuleResult kivStereoWidenerWrapperCheckConfig(const KivModuleConfig* config) noexcept
{
    return KivModuleCheckStreamConfiguration(config, 32u, 32768u, 2u, 8u);
}

KivModuleResult kivStereoWidenerWrapperCheckParameters(const KivStereoWidenerWrapperParameters* params) noexcept
{
    if (params == nullptr) return KivResult::NullArgument;
    // The number given to ParameterOutOfRange is the field's position in the parameters, so the
    // cross-fade time reports -1004000. NaN is refused here too.
    if (!KivModuleInRange(params->crossFadeSmoothing, 0.0f, 100.0f)) return KivResult::ParameterOutOfRange(0);
    // Modes count from 0, so the count itself is the first value refused, with -1004001.
    if (params->mode >= KivStereoWidenerWrapperModeCount) return KivResult::ParameterOutOfRange(1);
    return KivResult::Success;
}

KIV_MODULE_SHELL_PARAMETERS_SIZE(Shell, kivStereoWidenerWrapperGetParametersSize)
KIV_MODULE_SHELL_INITIALISE_PARAMETERS(Shell, kivStereoWidenerWrapperInitialiseParameters)

KivModuleResult kivStereoWidenerWrapperGetRequirements(KivStereoWidenerRequirements* requirements) noexcept
{
    if (requirements == nullptr) return KivResult::NullArgument;
    // Sets the starting values that the loop below then raises set by set.
    if (const KivModuleResult r = kivStereoWidenerInitialiseRequirements(requirements); r != KivResult::Success) {
        return Widener(r);
    }
    // Goes through every mode, not just a selected one. A record, scratch or instance sized from
    // the result therefore serves any mode.
    for (std::uint32_t mode = 0; mode < KivStereoWidenerWrapperModeCount; ++mode) {
        std::uint32_t bytes = 0;
        const std::uint8_t* set = kivStereoWidenerGetBuiltinFilterSet(mode, &bytes);
        if (const KivModuleResult r = kivStereoWidenerAddFilterSetRequirements(set, bytes, requirements);
            r != KivResult::Success) {
            return Widener(r);
        }
    }
    return KivResult::Success;
}

KivModuleResult kivStereoWidenerWrapperGetCompiledParametersSize(const KivModuleConfig* config,
                                                                 std::uint64_t* size) noexcept
{
    // The size is written only at the end, after every step has succeeded, so a failing call
    // leaves the caller's value alone.
    if (config == nullptr || size == nullptr) return KivResult::NullArgument;
    if (const KivModuleResult r = kivStereoWidenerWrapperCheckConfig(config); r != KivResult::Success) return r;
    KivStereoWidenerRequirements q;
    if (const KivModuleResult r = kivStereoWidenerWrapperGetRequirements(&q); r != KivResult::Success) return r;
    std::uint64_t inner = 0;
    if (const KivModuleResult r = kivStereoWidenerGetCompiledParametersSize(config, &q, &inner);
        r != KivResult::Success) {
        return Widener(r);
    }
    *size = KivModuleAlignUp(inner) + KivStereoWidenerWrapperInnerOffset;
    return KivResult::Success;
}

KIV_MODULE_SHELL_INSTANCE_SIZE(Shell, kivStereoWidenerWrapperGetInstanceSize)
KIV_MODULE_SHELL_INIT(Shell, kivStereoWidenerWrapperInit)
KIV_MODULE_SHELL_RELEASE(Shell, kivStereoWidenerWrapperRelease)

KivModuleResult kivStereoWidenerWrapperMapWidenerResult(KivModuleResult r) noexcept
{
    // The codes are negative, so low is the bound further from zero: within(-1001004, -1001000)
    // holds for -1001002.
    auto within = [r](KivModuleResult low, KivModuleResult high) { return r >= low && r <= high; };
    // Success and these ranges mean the same in the core and in the wrapper and pass through
    // unchanged.
    if (r == 0 || within(-1001004, -1001000) || within(-1002004, -1002000) || within(-1003008, -1003000) ||
        within(-1005006, -1005001)) {
        return r;
    }
    // The core's parameter codes would clash with the wrapper's, where -1004001 means the mode.
    // They move to the -1006000 range, except -1004003, which becomes -1004000, the wrapper's code
    // for the cross-fade time.
    switch (r) {
        case -1004000: return -1006001;
        case -1004001: return -1006002;
        case -1004002: return -1006003;
        case -1004003: return -1004000;
        case -1004004: return -1006004;
        // Whatever is not listed ends here, including -1005000, which lies just outside the image
        // range above.
        default: return -1006000;
    }
}

KivModuleResult kivStereoWidenerWrapperProcess(KivModuleInst* inst, float* const* channels) noexcept
{
    // Nothing may be read through the handle until this check has passed.
    if (const KivModuleResult r = Shell::CheckProcess(inst, channels); r != KivResult::Success) return r;
    // Disabled or not, the core runs: it fades out, completes a swap and
    // then leaves the channels untouched.
    return Widener(kivStereoWidenerProcess(Head(inst)->widener, channels));
}

KivModuleResult kivStereoWidenerWrapperSetCompiledParameters(
    KivModuleInst* inst, const KivStereoWidenerWrapperCompiledParameters* compiled) noexcept
{
    return Shell::SetCompiled(inst, compiled, StereoWidenerWrapperCheckRecord,
                              [](Instance& head, const KivStereoWidenerWrapperCompiledParameters& c) {
                                  // A record read from an image without an inner image has no core
                                  // record. Both the core call and CopyRecord need one.
                                  if (c.inner == nullptr) return KivResult::NullArgument;
                                  // The core refuses a record without changing anything; only a
                                  // record it took goes into the copy.
                                  if (const KivModuleResult r = kivStereoWidenerSetCompiledParameters(head.widener, c.inner);
                                      r != KivResult::Success) {
                                      return Widener(r);
                                  }
                                  // Comes after the core's acceptance, so the copy never holds a
                                  // record that the core refused.
                                  CopyRecord(*head.copy, c);
                                  return KivResult::Success;
                              });
}

KivModuleResult kivStereoWidenerWrapperReset(KivModuleInst* inst) noexcept
{
    // Only the core is reset. The private copy and the enabled flag stay as they are.
    return Shell::Reset(inst, [](Instance& head) { return Widener(kivStereoWidenerReset(head.widener)); });
}

KivModuleResult kivStereoWidenerWrapperSetEnabled(KivModuleInst* inst, bool enabled) noexcept
{
    if (const KivModuleResult r = Initialised(inst); r != KivResult::Success) return r;
    Instance& head = *Head(inst);
    head.enabled = enabled ? 1 : 0;
    return Widener(kivStereoWidenerSetEnabled(head.widener, enabled));
}

KivModuleResult kivStereoWidenerWrapperGetEnabled(KivModuleInst* inst, bool* enabled) noexcept
{
    if (enabled == nullptr) return KivResult::NullArgument;
    if (const KivModuleResult r = Initialised(inst); r != KivResult::Success) return r;
    Instance& head = *Head(inst);
    // The answer comes from the core, and the head's flag is then brought into line with it.
    if (const KivModuleResult r = kivStereoWidenerGetEnabled(head.widener, enabled); r != KivResult::Success) {
        return Widener(r);
    }
    head.enabled = *enabled ? 1 : 0;
    return KivResult::Success;
}

KivModuleResult kivStereoWidenerWrapperGetLatency(KivModuleInst* inst, std::uint32_t* frames) noexcept
{
    if (frames == nullptr) return KivResult::NullArgument;
    if (const KivModuleResult r = Initialised(inst); r != KivResult::Success) return r;
    // The wrapper hands the channels straight to the core, so the core's latency is the whole
    // latency.
    return Widener(kivStereoWidenerGetLatency(Head(inst)->widener, frames));
}
