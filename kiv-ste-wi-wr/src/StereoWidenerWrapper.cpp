// The wrapper's checks, sizes and instance verbs. Process, Reset,
// SetCompiledParameters, SetEnabled, GetEnabled and GetLatency allocate
// nothing, take no lock and make no system call.
#include <cstring>
#include <new>

#include "kiv/stereo-widener/StereoWidenerWrapper.h"
#include "kiv/virtualiser/BuiltinFilterSets.h"
#include "StereoWidenerWrapperInternal.h"

namespace {

constexpr std::uint64_t kHeadSize = 64;

struct Instance {
    KivModuleConfig config;
    std::uint64_t marker;
    KivStereoWidenerWrapperCompiledParameters* copy;  // private copy of the compiled record
    std::uint32_t enabled;
    KivModuleInst* widener;
};
static_assert(sizeof(Instance) <= kHeadSize);

Instance* Head(KivModuleInst* inst) { return reinterpret_cast<Instance*>(inst); }

KivModuleResult Initialised(KivModuleInst* inst)
{
    if (inst == nullptr) return KivResult::NullArgument;
    if (Head(inst)->marker != KivModuleInitialisedMarker) return KivResult::NotInitialised;
    return KivResult::Success;
}

KivModuleResult Widener(KivModuleResult r) { return kivStereoWidenerWrapperMapWidenerResult(r); }

struct Layout {
    KivStereoWidenerRequirements requirements;
    std::uint64_t compiled;
    std::uint64_t widener;
    std::uint64_t total;
};

KivModuleResult ComputeLayout(const KivModuleConfig* config, Layout* layout)
{
    if (const KivModuleResult r = kivStereoWidenerWrapperGetCompiledParametersSize(config, &layout->compiled);
        r != KivResult::Success) {
        return r;
    }
    if (const KivModuleResult r = kivStereoWidenerWrapperGetRequirements(&layout->requirements);
        r != KivResult::Success) {
        return r;
    }
    if (const KivModuleResult r = kivStereoWidenerGetInstanceSize(config, &layout->requirements, &layout->widener);
        r != KivResult::Success) {
        return Widener(r);
    }
    layout->total = kHeadSize + KivModuleAlignUp(layout->compiled) + KivModuleAlignUp(layout->widener);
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
    const KivStereoWidenerCompiledParameters& source = *from.inner;
    inner->config = source.config;
    inner->reserved = source.reserved;
    inner->requirements = source.requirements;
    inner->crossFadeCoefficient = source.crossFadeCoefficient;
    inner->filter = &inner->header;
    inner->header.data = reinterpret_cast<std::uint8_t*>(inner) + KivStereoWidenerCompiledHeadSize;
    inner->header.filterBytes = source.filter->filterBytes;
    if (source.filter->filterBytes > 0) {
        std::memcpy(inner->header.data, source.filter->data, static_cast<std::size_t>(source.filter->filterBytes));
    }
    to.inner = inner;
}

}  // namespace

KivModuleResult StereoWidenerWrapperCheckRecord(const KivModuleConfig* config,
                                                const KivStereoWidenerWrapperCompiledParameters* compiled) noexcept
{
    if (config == nullptr || compiled == nullptr) return KivResult::NullArgument;
    const KivModuleConfig& c = compiled->config;
    if (c.inputChannelCount != config->inputChannelCount || c.outputChannelCount != config->outputChannelCount) {
        return -1003006;
    }
    if (c.inputFrameCount != config->inputFrameCount || c.outputFrameCount != config->outputFrameCount) {
        return -1003007;
    }
    if (c.inputSampleRate != config->inputSampleRate || c.outputSampleRate != config->outputSampleRate) {
        return -1003005;
    }
    if (compiled->reserved != 0) return -1003008;
    return KivResult::Success;
}

KivModuleResult kivStereoWidenerWrapperCheckConfig(const KivModuleConfig* config) noexcept
{
    if (config == nullptr) return KivResult::NullArgument;
    if (KivModuleFindSharedSampleRate(config->inputSampleRate) < 0 ||
        config->outputSampleRate != config->inputSampleRate) {
        return KivResult::SampleRateUnsupported;
    }
    if (!KivModuleInRange(config->inputFrameCount, 32u, 32768u) ||
        !KivModuleInRange(config->outputFrameCount, 32u, 32768u) ||
        config->outputFrameCount != config->inputFrameCount) {
        return KivResult::FrameCountUnsupported;
    }
    if (!KivModuleInRange(config->inputChannelCount, 2u, 8u)) return KivResult::InputChannelsUnsupported;
    if (!KivModuleInRange(config->outputChannelCount, 2u, 8u)) return KivResult::OutputChannelsUnsupported;
    if (config->inputChannelCount != config->outputChannelCount) return KivResult::InputChannelsUnsupported;
    return KivResult::Success;
}

KivModuleResult kivStereoWidenerWrapperCheckParameters(const KivStereoWidenerWrapperParameters* params) noexcept
{
    if (params == nullptr) return KivResult::NullArgument;
    if (!KivModuleInRange(params->crossFadeSmoothing, 0.0f, 100.0f)) return KivResult::ParameterOutOfRange(0);
    if (params->mode >= KivStereoWidenerWrapperModeCount) return KivResult::ParameterOutOfRange(1);
    return KivResult::Success;
}

KivModuleResult kivStereoWidenerWrapperGetParametersSize(std::uint64_t* size) noexcept
{
    if (size == nullptr) return KivResult::NullArgument;
    *size = sizeof(KivStereoWidenerWrapperParameters);
    return KivResult::Success;
}

KivModuleResult kivStereoWidenerWrapperInitialiseParameters(KivStereoWidenerWrapperParameters* params) noexcept
{
    return params == nullptr ? KivResult::NullArgument : KivResult::Success;
}

KivModuleResult kivStereoWidenerWrapperGetRequirements(KivStereoWidenerRequirements* requirements) noexcept
{
    if (requirements == nullptr) return KivResult::NullArgument;
    if (const KivModuleResult r = kivStereoWidenerInitialiseRequirements(requirements); r != KivResult::Success) {
        return Widener(r);
    }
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

KivModuleResult kivStereoWidenerWrapperGetInstanceSize(const KivModuleConfig* config, std::uint64_t* size) noexcept
{
    if (config == nullptr || size == nullptr) return KivResult::NullArgument;
    Layout layout;
    if (const KivModuleResult r = ComputeLayout(config, &layout); r != KivResult::Success) return r;
    *size = layout.total;
    return KivResult::Success;
}

KivModuleResult kivStereoWidenerWrapperMapWidenerResult(KivModuleResult r) noexcept
{
    auto within = [r](KivModuleResult low, KivModuleResult high) { return r >= low && r <= high; };
    if (r == 0 || within(-1001004, -1001000) || within(-1002004, -1002000) || within(-1003008, -1003000) ||
        within(-1005006, -1005001)) {
        return r;
    }
    switch (r) {
        case -1004000: return -1006001;
        case -1004001: return -1006002;
        case -1004002: return -1006003;
        case -1004003: return -1004000;
        case -1004004: return -1006004;
        default: return -1006000;
    }
}

KivModuleResult kivStereoWidenerWrapperInit(KivModuleInst* inst, const KivModuleConfig* config,
                                            const KivStereoWidenerWrapperCompiledParameters* compiled,
                                            bool enabled) noexcept
{
    if (inst == nullptr || config == nullptr || compiled == nullptr) return KivResult::NullArgument;
    if (const KivModuleResult r = kivStereoWidenerWrapperCheckConfig(config); r != KivResult::Success) return r;
    if (const KivModuleResult r = StereoWidenerWrapperCheckRecord(config, compiled); r != KivResult::Success) return r;
    if (!KivModuleIsAligned(inst)) return KivResult::NotAligned;
    Instance* head = Head(inst);
    if (head->marker == KivModuleInitialisedMarker) return KivResult::AlreadyInitialised;
    head->marker = 0;
    Layout layout;
    if (const KivModuleResult r = ComputeLayout(config, &layout); r != KivResult::Success) return r;
    if (!KivModuleIsZeroFilled(inst, layout.total)) return KivResult::InvalidArgument;

    head = new (inst) Instance{};
    head->config = *config;
    auto* base = reinterpret_cast<std::uint8_t*>(inst);
    head->copy = reinterpret_cast<KivStereoWidenerWrapperCompiledParameters*>(base + kHeadSize);
    head->widener = reinterpret_cast<KivModuleInst*>(base + kHeadSize + KivModuleAlignUp(layout.compiled));
    if (kHeadSize + KivModuleAlignUp(layout.compiled) + KivModuleAlignUp(layout.widener) != layout.total) {
        return KivResult::LayoutMismatch;
    }
    if (const KivModuleResult r =
            kivStereoWidenerInit(head->widener, config, &layout.requirements, compiled->inner, enabled);
        r != KivResult::Success) {
        return Widener(r);
    }
    head->marker = KivModuleInitialisedMarker;
    head->enabled = enabled ? 1 : 0;
    if (const KivModuleResult r = kivStereoWidenerWrapperSetCompiledParameters(inst, compiled);
        r != KivResult::Success) {
        head->marker = 0;
        kivStereoWidenerRelease(head->widener);
        return r;
    }
    kivStereoWidenerReset(head->widener);
    return KivResult::Success;
}

KivModuleResult kivStereoWidenerWrapperProcess(KivModuleInst* inst, float* const* channels) noexcept
{
    if (inst == nullptr || channels == nullptr) return KivResult::NullArgument;
    if (!KivModuleIsAligned(inst)) return KivResult::NotAligned;
    Instance& head = *Head(inst);
    const std::uint32_t count = head.marker == KivModuleInitialisedMarker ? head.config.inputChannelCount : 0;
    for (std::uint32_t ch = 0; ch < count; ++ch) {
        if (channels[ch] == nullptr) return KivResult::NullArgument;
        if (!KivModuleIsAligned(channels[ch])) return KivResult::NotAligned;
    }
    if (head.marker != KivModuleInitialisedMarker) return KivResult::NotInitialised;
    // Disabled or not, the core runs: it fades out, completes a swap and
    // then leaves the channels untouched.
    return Widener(kivStereoWidenerProcess(head.widener, channels));
}

KivModuleResult kivStereoWidenerWrapperSetCompiledParameters(
    KivModuleInst* inst, const KivStereoWidenerWrapperCompiledParameters* compiled) noexcept
{
    if (compiled == nullptr) return KivResult::NullArgument;
    if (const KivModuleResult r = Initialised(inst); r != KivResult::Success) return r;
    Instance& head = *Head(inst);
    if (const KivModuleResult r = StereoWidenerWrapperCheckRecord(&head.config, compiled); r != KivResult::Success) {
        return r;
    }
    if (compiled->inner == nullptr) return KivResult::NullArgument;
    // The core refuses a record without changing anything; only a record it
    // took goes into the copy.
    if (const KivModuleResult r = kivStereoWidenerSetCompiledParameters(head.widener, compiled->inner);
        r != KivResult::Success) {
        return Widener(r);
    }
    CopyRecord(*head.copy, *compiled);
    return KivResult::Success;
}

KivModuleResult kivStereoWidenerWrapperReset(KivModuleInst* inst) noexcept
{
    if (const KivModuleResult r = Initialised(inst); r != KivResult::Success) return r;
    return Widener(kivStereoWidenerReset(Head(inst)->widener));
}

KivModuleResult kivStereoWidenerWrapperRelease(KivModuleInst* inst) noexcept
{
    if (const KivModuleResult r = Initialised(inst); r != KivResult::Success) return r;
    Instance& head = *Head(inst);
    head.marker = 0;
    return Widener(kivStereoWidenerRelease(head.widener));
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
    return Widener(kivStereoWidenerGetLatency(Head(inst)->widener, frames));
}
