// The parametric equalizer runtime: Init lays the instance out in caller
// memory; Process, Reset, SetCompiledParameters and the getters run on the
// audio thread and allocate nothing, take no lock and make no system call.
#include <cstring>

#include "kiv/dsp/KivModuleShell.h"
#include "kiv/dsp/RampedBiquadCascade.h"
#include "kiv/peq/ParametricEqModule.h"
#include "kiv/peq/ParametricEqRuntime.h"

namespace {

constexpr std::uint32_t kSectionsPerFilter = 2;
// Comes to 88 * 2 + 64 = 240 bytes. kivParametricEqualizerGetInstanceSize has the same 240 written
// out as a number, so the two must change together.
constexpr std::uint64_t kCascadeSize = 88 * kSectionsPerFilter + 64;
// At or below this mix the effect counts as fully faded out.
constexpr float kSettleThreshold = 1e-5f;

// The 96-byte instance head; the blocks follow it.
struct InstanceHead {
    KivModuleConfig config;
    KivParametricEqualizerFeatureConfig feature;
    // Holds KivModuleInitialisedMarker while the instance is usable. Init clears it again on each
    // failure after setting it.
    std::uint64_t marker;
    // Points at the instance's own copy inside the same block, not at the caller's record.
    KivParametricEqualizerCompiledParameters* compiled;
    // One cascade per filter, in the order of compiled->filters, so index j means the same filter
    // in both.
    KivRampedBiquadCascade** cascades;
    // Share of the equalized signal: 1 with the effect fully on, 0 with it off. It moves gradually
    // after the enable flag changes.
    float mix;
    float* dry;
    std::uint8_t enabled;
    // Set when a new record has been copied in and cleared by the next Process, which hands the
    // coefficients to the cascades.
    std::uint8_t pendingUpdate;
    // Kept from Init, so that later records are judged by the same rules as the first.
    KivEqCompiledCheck check;
};
// The blocks start at byte 96 whatever the struct takes, so a field that no longer fits must stop
// the build and not overlap the dry block.
static_assert(sizeof(InstanceHead) <= 96);
constexpr std::uint64_t kHeadSize = 96;

InstanceHead* Head(KivModuleInst* inst) { return reinterpret_cast<InstanceHead*>(inst); }

bool IsInitialised(const InstanceHead* head) { return head->marker == KivModuleInitialisedMarker; }

using Runtime = KivModuleRuntime<InstanceHead>;

// Copies the fields and filters of `from` into the instance's own record,
// keeping its filter pointer.
void CopyCompiled(KivParametricEqualizerCompiledParameters* to, const KivParametricEqualizerCompiledParameters* from)
{
    // The fields are copied one by one because a whole struct assignment would replace the filter
    // pointer with the caller's.
    to->config = from->config;
    to->numFilters = from->numFilters;
    to->smoothingNumSamples = from->smoothingNumSamples;
    to->reserved = from->reserved;
    to->crossFadeCoefficient = from->crossFadeCoefficient;
    // The room was laid out for the feature's count. Only a record whose count has been compared
    // with it may get here; a larger one would run into the cascade table behind.
    std::memcpy(static_cast<void*>(to->filters), from->filters,
                sizeof(KivParametricEqualizerCompiledFilter) * from->numFilters);
}

void ResetCascades(InstanceHead* head)
{
    for (std::uint32_t j = 0; j < head->feature.numFilters; ++j) {
        RampedBiquadCascadeReset(head->cascades[j]);
    }
}

// Runs every filter in place on its channel's buffer, each channel's in
// compiled order, all channels' sections in one pass.
void ProcessChannels(KivRampedBiquadCascade* const* cascades, const KivParametricEqualizerCompiledFilter* filters,
                     std::uint32_t numFilters, float* const* channels, std::uint32_t channelCount,
                     std::uint32_t frames)
{
    // The lists live on the stack, which keeps the audio thread free of allocation. Seventy
    // entries would go out as one batch of 64 and one of 6.
    constexpr std::uint32_t kBatch = 64;
    KivRampedBiquadCascade* batch[kBatch];
    float* buffers[kBatch];
    std::uint32_t count = 0;
    for (std::uint32_t j = 0; j < numFilters; ++j) {
        // Keeps an index outside the buffer list from being used to read a channel pointer.
        if (filters[j].channelIndex >= channelCount) {
            continue;
        }
        batch[count] = cascades[j];
        // A channel with several filters appears several times in the list with the same buffer.
        // Each filter works on what the one before it left there, so the compiled order must be
        // kept.
        buffers[count++] = channels[filters[j].channelIndex];
        if (count == kBatch) {
            RampedBiquadCascadeProcessBuffers(batch, buffers, count, frames);
            count = 0;
        }
    }
    // Hands over the rest; after an exact multiple of 64 there is none.
    if (count != 0) {
        RampedBiquadCascadeProcessBuffers(batch, buffers, count, frames);
    }
}

}  // namespace

// Validates everything first, then lays out the blocks, copies the compiled record, sets up the
// cascades and finally compares the end of the layout with the size query. The caller provides a
// zeroed block of the size from kivParametricEqualizerGetInstanceSize.
KivModuleResult KivParametricEqRuntimeInit(KivModuleInst* inst, const KivModuleConfig* config,
                                           const KivParametricEqualizerFeatureConfig* feature,
                                           const KivParametricEqualizerCompiledParameters* compiled, bool enabled,
                                           KivEqCompiledCheck check) noexcept
{
    if (inst == nullptr || config == nullptr || feature == nullptr || compiled == nullptr) {
        return KivResult::NullArgument;
    }
    // Has to come before the marker is read through the head.
    if (!KivModuleIsAligned(inst)) {
        return KivResult::NotAligned;
    }
    InstanceHead* head = Head(inst);
    if (IsInitialised(head)) {
        return KivResult::AlreadyInitialised;
    }
    // Cleared before the zero-fill test below, so a stray marker value does not make that test
    // fail.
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
    // The result can be dropped: configuration and feature have passed the same checks a few lines
    // up.
    kivParametricEqualizerGetInstanceSize(config, feature, &size);
    if (!KivModuleIsZeroFilled(inst, size)) {
        return KivResult::InvalidArgument;
    }

    // From here on the block looks initialised, so each failure path below must set the marker
    // back to 0.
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
    // Must be set before CopyCompiled, which writes through this pointer and leaves it unchanged.
    head->compiled->filters = reinterpret_cast<KivParametricEqualizerCompiledFilter*>(head->compiled + 1);
    offset += KivModuleAlignUp(compiledSize);
    head->cascades = reinterpret_cast<KivRampedBiquadCascade**>(base + offset);
    // The pointer table comes first, 8 bytes an entry, then the cascades back to back. With three
    // filters the table takes 24 bytes and the cascades start at 24, 264 and 504 from the table.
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
    // The mix starts at its target, so a new instance does not fade in or out.
    head->mix = enabled ? 1.0f : 0.0f;
    head->pendingUpdate = 0;
    for (std::uint32_t j = 0; j < feature->numFilters; ++j) {
        // The cascades start from the instance's own copy, so the caller's record is no longer
        // needed once Init returns.
        if (RampedBiquadCascadeInit(head->cascades[j], kSectionsPerFilter, feature->smoothingNumSamples,
                                    head->compiled->filters[j].sections) != KivResult::Success) {
            head->marker = 0;
            return KivResult::NullArgument;
        }
    }
    // Catches a layout that no longer matches the size query. Without it a block that is too small
    // for the cascades would go unnoticed.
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
    // Uses the Parametric rules, under which the record may have been compiled for another frame
    // count.
    return KivParametricEqRuntimeInit(inst, config, feature, compiled, enabled, KivEqCompiledCheck::Parametric);
}

KivModuleResult kivParametricEqualizerProcess(KivModuleInst* inst, float* const* channels) noexcept
{
    // An instance that is not initialised is refused without touching the buffers.
    if (const KivModuleResult r = Runtime::CheckProcess(inst, channels); r != KivResult::Success) {
        return r;
    }
    InstanceHead* head = Head(inst);
    const std::uint32_t channelCount = head->config.inputChannelCount;

    const KivParametricEqualizerCompiledParameters* compiled = head->compiled;
    const std::uint32_t numFilters = head->feature.numFilters;
    const bool enabled = head->enabled != 0;
    // A new record takes effect at the start of a block, never in the middle of one.
    if (head->pendingUpdate != 0) {
        // Channel by channel, each filter in compiled order: start the glide.
        for (std::uint32_t j = 0; j < numFilters; ++j) {
            RampedBiquadCascadeSetCoefficients(head->cascades[j], compiled->filters[j].sections);
        }
        head->pendingUpdate = 0;
        if (!enabled) {
            ResetCascades(head);
            // With the effect off and the fade finished there is nothing to run, and the buffers
            // already hold the dry signal. A mix of 0.4 falls through so that the fade-out can go
            // on; the negated comparison also returns for a mix that is not a number.
            if (!(head->mix > kSettleThreshold)) {
                return KivResult::Success;
            }
        }
    }

    const std::uint32_t frames = head->config.inputFrameCount;
    // The first callback equalizes in place the channels it is given, and the second resets the
    // filters. The dry block gives the helper room for the unprocessed signal that the mix needs.
    KivModuleProcessWithEnableCrossFade(
        &head->mix, enabled, compiled->crossFadeCoefficient, channels, channelCount, frames, head->dry,
        [head, compiled, numFilters, channelCount, frames](float* const* ch) {
            ProcessChannels(head->cascades, compiled->filters, numFilters, ch, channelCount, frames);
        },
        [head] { ResetCascades(head); }, kSettleThreshold);
    return KivResult::Success;
}

KivModuleResult kivParametricEqualizerReset(KivModuleInst* inst) noexcept
{
    // Only the cascades are reset by this callback; it leaves the mix and a pending update as they
    // are.
    return Runtime::Reset(inst, [](InstanceHead& head) { ResetCascades(&head); });
}

KivModuleResult kivParametricEqualizerRelease(KivModuleInst* inst) noexcept
{
    return Runtime::Release(inst);
}

KivModuleResult kivParametricEqualizerGetCurrentLatency(KivModuleInst* inst, std::uint32_t* latency) noexcept
{
    // The filters work in place on the current block and need no look-ahead, so the latency is
    // zero.
    return Runtime::CurrentLatency(inst, latency, [](const InstanceHead&) { return 0u; });
}


KIV_MODULE_RUNTIME_GET_ENABLED(Runtime, bool, kivParametricEqualizerGetEnabled)


KIV_MODULE_RUNTIME_SET_ENABLED(Runtime, bool, kivParametricEqualizerWriteEnabledFlag)

KivModuleResult kivParametricEqualizerSetCompiledParameters(
    KivModuleInst* inst, const KivParametricEqualizerCompiledParameters* compiled) noexcept
{
    // The first callback decides whether the record is acceptable and the second takes it over, so
    // the copy relies on the check for its filter count.
    return Runtime::SetCompiled(
        inst, compiled,
        [inst](const KivModuleConfig* config, const KivParametricEqualizerCompiledParameters* c) {
            const InstanceHead* head = Head(inst);
            return KivParametricEqCheckCompiled(config, &head->feature, c, head->check);
        },
        [](InstanceHead& head, const KivParametricEqualizerCompiledParameters& c) {
            CopyCompiled(head.compiled, &c);
            // The cascades keep their old coefficients until the next Process. If two records
            // arrive before that, the second overwrites the first and only the second reaches the
            // cascades.
            head.pendingUpdate = 1;
        });
}
