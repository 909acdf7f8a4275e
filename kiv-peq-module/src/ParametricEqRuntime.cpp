// The parametric equalizer runtime: Init lays the instance out in caller
// memory; Process, Reset, SetCompiledParameters and the getters run on the
// audio thread and allocate nothing, take no lock and make no system call.
#include <cstring>

#include "kiv/dsp/RampedBiquadCascade.h"
#include "kiv/peq/ParametricEqModule.h"
#include "kiv/peq/ParametricEqRuntime.h"

namespace {

constexpr std::uint32_t kSectionsPerFilter = 2;
constexpr std::uint64_t kCascadeSize = 88 * kSectionsPerFilter + 64;
constexpr float kSettleThreshold = 1e-5f;

// The 96-byte instance head; the blocks follow it.
struct InstanceHead {
    KivModuleConfig config;
    KivParametricEqualizerFeatureConfig feature;
    std::uint64_t marker;
    KivParametricEqualizerCompiledParameters* compiled;
    KivRampedBiquadCascade** cascades;
    float mix;
    float* dry;
    std::uint8_t enabled;
    std::uint8_t pendingUpdate;
    KivEqCompiledCheck check;
};
static_assert(sizeof(InstanceHead) <= 96);
constexpr std::uint64_t kHeadSize = 96;

InstanceHead* Head(KivModuleInst* inst) { return reinterpret_cast<InstanceHead*>(inst); }

bool IsInitialised(const InstanceHead* head) { return head->marker == KivModuleInitialisedMarker; }

// Marker and null checks shared by the runtime verbs other than Process.
KivModuleResult CheckInstance(KivModuleInst* inst)
{
    if (inst == nullptr) {
        return KivResult::NullArgument;
    }
    return IsInitialised(Head(inst)) ? KivResult::Success : KivResult::NotInitialised;
}

// Copies the fields and filters of `from` into the instance's own record,
// keeping its filter pointer.
void CopyCompiled(KivParametricEqualizerCompiledParameters* to, const KivParametricEqualizerCompiledParameters* from)
{
    to->config = from->config;
    to->numFilters = from->numFilters;
    to->smoothingNumSamples = from->smoothingNumSamples;
    to->reserved = from->reserved;
    to->crossFadeCoefficient = from->crossFadeCoefficient;
    std::memcpy(static_cast<void*>(to->filters), from->filters,
                sizeof(KivParametricEqualizerCompiledFilter) * from->numFilters);
}

void ResetCascades(InstanceHead* head)
{
    for (std::uint32_t j = 0; j < head->feature.numFilters; ++j) {
        RampedBiquadCascadeReset(head->cascades[j]);
    }
}

// Runs the filters aimed at `channel`, in compiled order, as one chain of
// sections over its buffer.
void ProcessChannel(KivRampedBiquadCascade* const* cascades, const KivParametricEqualizerCompiledFilter* filters,
                    std::uint32_t numFilters, std::uint32_t channel, float* buffer, std::uint32_t frames)
{
    constexpr std::uint32_t kBatch = 64;
    KivRampedBiquadCascade* batch[kBatch];
    std::uint32_t count = 0;
    for (std::uint32_t j = 0; j < numFilters; ++j) {
        if (filters[j].channelIndex != channel) {
            continue;
        }
        batch[count++] = cascades[j];
        if (count == kBatch) {
            RampedBiquadCascadeProcessChain(batch, count, buffer, frames);
            count = 0;
        }
    }
    if (count != 0) {
        RampedBiquadCascadeProcessChain(batch, count, buffer, frames);
    }
}

}  // namespace

KivModuleResult KivParametricEqRuntimeInit(KivModuleInst* inst, const KivModuleConfig* config,
                                           const KivParametricEqualizerFeatureConfig* feature,
                                           const KivParametricEqualizerCompiledParameters* compiled, bool enabled,
                                           KivEqCompiledCheck check) noexcept
{
    if (inst == nullptr || config == nullptr || feature == nullptr || compiled == nullptr) {
        return KivResult::NullArgument;
    }
    if (!KivModuleIsAligned(inst)) {
        return KivResult::NotAligned;
    }
    InstanceHead* head = Head(inst);
    if (IsInitialised(head)) {
        return KivResult::AlreadyInitialised;
    }
    head->marker = 0;
    KivModuleResult result = kivParametricEqualizerCheckConfiguration(config);
    if (result == KivResult::Success) {
        result = kivParametricEqualizerCheckFeatureConfiguration(feature);
    }
    if (result == KivResult::Success) {
        result = KivParametricEqCheckCompiled(config, feature, compiled, check);
    }
    if (result != KivResult::Success) {
        return result;
    }
    std::uint64_t size = 0;
    kivParametricEqualizerGetInstanceSize(config, feature, &size);
    if (!KivModuleIsZeroFilled(inst, size)) {
        return KivResult::InvalidArgument;
    }

    head->marker = KivModuleInitialisedMarker;
    head->config = *config;
    head->feature = *feature;
    head->check = check;
    auto* base = reinterpret_cast<std::uint8_t*>(inst);
    std::uint64_t offset = kHeadSize;
    head->dry = reinterpret_cast<float*>(base + offset);
    offset += KivModuleAlignUp(4ull * config->inputFrameCount * config->inputChannelCount);
    std::uint64_t compiledSize = 0;
    kivParametricEqualizerGetCompiledParametersSize(config, feature, &compiledSize);
    head->compiled = reinterpret_cast<KivParametricEqualizerCompiledParameters*>(base + offset);
    head->compiled->filters = reinterpret_cast<KivParametricEqualizerCompiledFilter*>(head->compiled + 1);
    offset += KivModuleAlignUp(compiledSize);
    head->cascades = reinterpret_cast<KivRampedBiquadCascade**>(base + offset);
    std::uint64_t cascadeOffset = offset + 8ull * feature->numFilters;
    for (std::uint32_t j = 0; j < feature->numFilters; ++j) {
        head->cascades[j] = reinterpret_cast<KivRampedBiquadCascade*>(base + cascadeOffset);
        cascadeOffset += kCascadeSize;
    }
    offset = cascadeOffset;

    result = KivParametricEqCheckCompiled(&head->config, &head->feature, compiled, check);
    if (result != KivResult::Success) {
        head->marker = 0;
        return result;
    }
    CopyCompiled(head->compiled, compiled);
    head->enabled = enabled ? 1 : 0;
    head->mix = enabled ? 1.0f : 0.0f;
    head->pendingUpdate = 0;
    for (std::uint32_t j = 0; j < feature->numFilters; ++j) {
        if (RampedBiquadCascadeInit(head->cascades[j], kSectionsPerFilter, feature->smoothingNumSamples,
                                    head->compiled->filters[j].sections) != KivResult::Success) {
            head->marker = 0;
            return KivResult::NullArgument;
        }
    }
    if (KivModuleAlignUp(offset) != size) {
        head->marker = 0;
        return KivResult::LayoutMismatch;
    }
    return KivResult::Success;
}

KivModuleResult kivParametricEqualizerInit(KivModuleInst* inst, const KivModuleConfig* config,
                                           const KivParametricEqualizerFeatureConfig* feature,
                                           const KivParametricEqualizerCompiledParameters* compiled,
                                           bool enabled) noexcept
{
    return KivParametricEqRuntimeInit(inst, config, feature, compiled, enabled, KivEqCompiledCheck::Parametric);
}

KivModuleResult kivParametricEqualizerProcess(KivModuleInst* inst, float* const* channels) noexcept
{
    if (inst == nullptr || channels == nullptr) {
        return KivResult::NullArgument;
    }
    InstanceHead* head = Head(inst);
    if (!KivModuleIsAligned(inst)) {
        return KivResult::NotAligned;
    }
    // The channel count is only known once initialised; an instance that is
    // not initialised is refused below without touching the buffers.
    const std::uint32_t channelCount = IsInitialised(head) ? head->config.inputChannelCount : 0;
    for (std::uint32_t i = 0; i < channelCount; ++i) {
        if (channels[i] == nullptr) {
            return KivResult::NullArgument;
        }
        if (!KivModuleIsAligned(channels[i])) {
            return KivResult::NotAligned;
        }
    }
    if (!IsInitialised(head)) {
        return KivResult::NotInitialised;
    }

    const KivParametricEqualizerCompiledParameters* compiled = head->compiled;
    const std::uint32_t numFilters = head->feature.numFilters;
    const bool enabled = head->enabled != 0;
    if (head->pendingUpdate != 0) {
        // Channel by channel, each filter in compiled order: start the glide.
        for (std::uint32_t j = 0; j < numFilters; ++j) {
            RampedBiquadCascadeSetCoefficients(head->cascades[j], compiled->filters[j].sections);
        }
        head->pendingUpdate = 0;
        if (!enabled) {
            ResetCascades(head);
            if (!(head->mix > kSettleThreshold)) {
                return KivResult::Success;
            }
        }
    }

    const std::uint32_t frames = head->config.inputFrameCount;
    KivModuleProcessWithEnableCrossFade(
        &head->mix, enabled, compiled->crossFadeCoefficient, channels, channelCount, frames, head->dry,
        [head, compiled, numFilters, channelCount, frames](float* const* ch) {
            for (std::uint32_t i = 0; i < channelCount; ++i) {
                ProcessChannel(head->cascades, compiled->filters, numFilters, i, ch[i], frames);
            }
        },
        [head] { ResetCascades(head); }, kSettleThreshold);
    return KivResult::Success;
}

KivModuleResult kivParametricEqualizerReset(KivModuleInst* inst) noexcept
{
    const KivModuleResult check = CheckInstance(inst);
    if (check != KivResult::Success) {
        return check;
    }
    ResetCascades(Head(inst));
    return KivResult::Success;
}

KivModuleResult kivParametricEqualizerRelease(KivModuleInst* inst) noexcept
{
    const KivModuleResult check = CheckInstance(inst);
    if (check != KivResult::Success) {
        return check;
    }
    Head(inst)->marker = 0;
    return KivResult::Success;
}

KivModuleResult kivParametricEqualizerGetCurrentLatency(KivModuleInst* inst, std::uint32_t* latency) noexcept
{
    if (latency == nullptr) {
        return KivResult::NullArgument;
    }
    const KivModuleResult check = CheckInstance(inst);
    if (check != KivResult::Success) {
        return check;
    }
    *latency = 0;
    return KivResult::Success;
}

KivModuleResult kivParametricEqualizerGetEnabled(KivModuleInst* inst, bool* enabled) noexcept
{
    if (enabled == nullptr) {
        return KivResult::NullArgument;
    }
    const KivModuleResult check = CheckInstance(inst);
    if (check != KivResult::Success) {
        return check;
    }
    *enabled = Head(inst)->enabled != 0;
    return KivResult::Success;
}

KivModuleResult kivParametricEqualizerWriteEnabledFlag(KivModuleInst* inst, bool enabled) noexcept
{
    const KivModuleResult check = CheckInstance(inst);
    if (check != KivResult::Success) {
        return check;
    }
    Head(inst)->enabled = enabled ? 1 : 0;
    return KivResult::Success;
}

KivModuleResult kivParametricEqualizerSetCompiledParameters(
    KivModuleInst* inst, const KivParametricEqualizerCompiledParameters* compiled) noexcept
{
    if (compiled == nullptr) {
        return KivResult::NullArgument;
    }
    const KivModuleResult check = CheckInstance(inst);
    if (check != KivResult::Success) {
        return check;
    }
    InstanceHead* head = Head(inst);
    const KivModuleResult fits = KivParametricEqCheckCompiled(&head->config, &head->feature, compiled, head->check);
    if (fits != KivResult::Success) {
        return fits;
    }
    CopyCompiled(head->compiled, compiled);
    head->pendingUpdate = 1;
    return KivResult::Success;
}
