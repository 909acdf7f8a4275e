// Checks, instance lifetime and the real-time verbs of the downmix module.
// Process, Reset, SetCompiledParameters, GetEnabled and GetCurrentLatency
// allocate nothing, take no lock and make no system call.
#include <cstring>
#include <new>

#include "kiv/downmix/DownmixModule.h"
#include "kiv/downmix/DownmixToStereo.h"

namespace {

constexpr KivModuleResult kChannelsDiffer = -1003006;
constexpr KivModuleResult kFramesDiffer = -1003007;
constexpr KivModuleResult kRateDiffers = -1003005;
constexpr KivModuleResult kReservedSet = -1003008;
constexpr KivModuleResult kCrossFadeOutside = -1003009;
constexpr KivModuleResult kFoldFailed = -1004001;
constexpr float kSettled = 1e-5f;

struct Instance {
    KivModuleConfig config;
    std::uint64_t marker;
    KivDownmixCompiledParameters* compiled;
    float mix;
    float* dry;
    std::uint8_t enabled;
};

constexpr std::uint64_t kHeadSize = KivModuleAlignUp(sizeof(Instance));

std::uint64_t DryBytes(const KivModuleConfig& config)
{
    return std::uint64_t{config.inputFrameCount} * config.inputChannelCount * sizeof(float);
}

std::uint64_t InstanceSize(const KivModuleConfig& config)
{
    return kHeadSize + KivModuleAlignUp(DryBytes(config)) + KivModuleAlignUp(sizeof(KivDownmixCompiledParameters));
}

Instance* Head(KivModuleInst* inst) { return reinterpret_cast<Instance*>(inst); }

KivModuleResult Initialised(KivModuleInst* inst)
{
    if (inst == nullptr) return KivResult::NullArgument;
    if (Head(inst)->marker != KivModuleInitialisedMarker) return KivResult::NotInitialised;
    return KivResult::Success;
}

bool FramesInRange(std::uint32_t frames) { return KivModuleInRange(frames, 128u, 4096u); }

}  // namespace

KivModuleResult kivDownmixCheckConfiguration(const KivModuleConfig* config) noexcept
{
    if (config == nullptr) return KivResult::NullArgument;
    if (KivModuleFindSharedSampleRate(config->inputSampleRate) < 0 ||
        config->outputSampleRate != config->inputSampleRate) {
        return KivResult::SampleRateUnsupported;
    }
    if (!FramesInRange(config->inputFrameCount) || !FramesInRange(config->outputFrameCount) ||
        config->inputFrameCount != config->outputFrameCount) {
        return KivResult::FrameCountUnsupported;
    }
    const std::uint32_t in = config->inputChannelCount;
    if (in != 2 && in != 6 && in != 8) return KivResult::InputChannelsUnsupported;
    if (config->outputChannelCount != 2) return KivResult::OutputChannelsUnsupported;
    return KivResult::Success;
}

KivModuleResult kivDownmixCheckParameters(const KivDownmixParameters* params) noexcept
{
    if (params == nullptr) return KivResult::NullArgument;
    if (!KivModuleInRange(params->crossFadeSmoothing, 0.0f, 100.0f)) return KivResult::ParameterOutOfRange(0);
    const std::uint32_t mask = params->channelMask;
    if (mask != KivDownmixMaskFrontRightCentre && mask != KivDownmixMask51 && mask != KivDownmixMask71) {
        return KivResult::ParameterOutOfRange(1);
    }
    return KivResult::Success;
}

// The coefficient drives the enable cross-fade; one outside 0..1 (or NaN)
// would blow the mix up.
KivModuleResult kivDownmixCheckCompiledParametersConfiguration(const KivModuleConfig* config,
                                                               const KivDownmixCompiledParameters* compiled) noexcept
{
    if (config == nullptr || compiled == nullptr) return KivResult::NullArgument;
    const KivModuleConfig& c = compiled->config;
    if (c.inputChannelCount != config->inputChannelCount || c.outputChannelCount != config->outputChannelCount) {
        return kChannelsDiffer;
    }
    if (c.inputFrameCount != config->inputFrameCount || c.outputFrameCount != config->outputFrameCount) {
        return kFramesDiffer;
    }
    if (c.inputSampleRate != config->inputSampleRate || c.outputSampleRate != config->outputSampleRate) {
        return kRateDiffers;
    }
    if (compiled->reserved != 0) return kReservedSet;
    if (!KivModuleInRange(compiled->crossFadeCoefficient, 0.0f, 1.0f)) return kCrossFadeOutside;
    return KivResult::Success;
}

KivModuleResult kivDownmixGetParametersSize(std::uint64_t* size) noexcept
{
    if (size == nullptr) return KivResult::NullArgument;
    *size = sizeof(KivDownmixParameters);
    return KivResult::Success;
}

KivModuleResult kivDownmixInitialiseParameters(KivDownmixParameters* params) noexcept
{
    return params == nullptr ? KivResult::NullArgument : KivResult::Success;
}

KivModuleResult kivDownmixGetCompiledParametersSize(const KivModuleConfig* config, std::uint64_t* size) noexcept
{
    return KivModuleConfiguredSize(kivDownmixCheckConfiguration, config, size,
                                   [](const KivModuleConfig&) -> std::uint64_t { return sizeof(KivDownmixCompiledParameters); });
}

KivModuleResult kivDownmixGetInstanceSize(const KivModuleConfig* config, std::uint64_t* size) noexcept
{
    return KivModuleConfiguredSize(kivDownmixCheckConfiguration, config, size,
                                   [](const KivModuleConfig& c) { return InstanceSize(c); });
}

KivModuleResult kivDownmixInit(KivModuleInst* inst, const KivModuleConfig* config,
                               const KivDownmixCompiledParameters* compiled, bool enabled) noexcept
{
    if (inst == nullptr || config == nullptr || compiled == nullptr) return KivResult::NullArgument;
    if (const KivModuleResult r = kivDownmixCheckConfiguration(config); r != KivResult::Success) return r;
    if (const KivModuleResult r = kivDownmixCheckCompiledParametersConfiguration(config, compiled);
        r != KivResult::Success) {
        return r;
    }
    if (!KivModuleIsAligned(inst)) return KivResult::NotAligned;
    auto* head = Head(inst);
    if (head->marker == KivModuleInitialisedMarker) return KivResult::AlreadyInitialised;
    head->marker = 0;
    const std::uint64_t size = InstanceSize(*config);
    if (!KivModuleIsZeroFilled(inst, size)) return KivResult::InvalidArgument;

    head = new (inst) Instance{};
    head->config = *config;
    auto* base = reinterpret_cast<std::uint8_t*>(inst);
    std::uint64_t end = kHeadSize;
    head->dry = reinterpret_cast<float*>(base + end);
    end += KivModuleAlignUp(DryBytes(*config));
    head->compiled = reinterpret_cast<KivDownmixCompiledParameters*>(base + end);
    end += KivModuleAlignUp(sizeof(KivDownmixCompiledParameters));
    if (end != size) return KivResult::LayoutMismatch;
    head->marker = KivModuleInitialisedMarker;
    head->enabled = enabled ? 1 : 0;
    head->mix = enabled ? 1.0f : 0.0f;
    std::memcpy(head->compiled, compiled, sizeof(KivDownmixCompiledParameters));
    return KivResult::Success;
}

KivModuleResult kivDownmixSetCompiledParameters(KivModuleInst* inst, const KivDownmixCompiledParameters* compiled) noexcept
{
    if (compiled == nullptr) return KivResult::NullArgument;
    if (const KivModuleResult r = Initialised(inst); r != KivResult::Success) return r;
    Instance& head = *Head(inst);
    if (const KivModuleResult r = kivDownmixCheckCompiledParametersConfiguration(&head.config, compiled);
        r != KivResult::Success) {
        return r;
    }
    std::memcpy(head.compiled, compiled, sizeof(KivDownmixCompiledParameters));
    return KivResult::Success;
}

KivModuleResult kivDownmixProcess(KivModuleInst* inst, float* const* channels) noexcept
{
    if (inst == nullptr || channels == nullptr) return KivResult::NullArgument;
    if (!KivModuleIsAligned(inst)) return KivResult::NotAligned;
    Instance& head = *Head(inst);
    // A never-initialised (zeroed) instance has no channels to look at.
    const std::uint32_t count = head.marker == KivModuleInitialisedMarker ? head.config.inputChannelCount : 0;
    for (std::uint32_t ch = 0; ch < count; ++ch) {
        if (channels[ch] == nullptr) return KivResult::NullArgument;
        if (!KivModuleIsAligned(channels[ch])) return KivResult::NotAligned;
    }
    if (head.marker != KivModuleInitialisedMarker) return KivResult::NotInitialised;
    const std::int32_t layout = count == 6 ? KivDownmixLayoutSix : count == 8 ? KivDownmixLayoutEight : KivDownmixLayoutStereo;
    const auto frames = static_cast<std::int32_t>(head.config.inputFrameCount);
    // A stereo block has nothing to fold: the cross-fade would only add
    // rounding, so the mix moves straight to its end and the block stays as is.
    if (layout == KivDownmixLayoutStereo) {
        head.mix = head.enabled != 0 ? 1.0f : 0.0f;
        return KivResult::Success;
    }
    bool folded = true;
    KivModuleProcessWithEnableCrossFade(
        &head.mix, head.enabled != 0, head.compiled->crossFadeCoefficient, channels, count,
        head.config.inputFrameCount, head.dry,
        [&](float* const* ch) { folded = DownmixToStereoInPlace(ch, layout, frames); }, [] {}, kSettled);
    return folded ? KivResult::Success : kFoldFailed;
}

KivModuleResult kivDownmixReset(KivModuleInst* inst) noexcept { return Initialised(inst); }

KivModuleResult kivDownmixGetCurrentLatency(KivModuleInst* inst, std::uint32_t* latency) noexcept
{
    if (latency == nullptr) return KivResult::NullArgument;
    if (const KivModuleResult r = Initialised(inst); r != KivResult::Success) return r;
    *latency = 0;
    return KivResult::Success;
}

KivModuleResult kivDownmixGetEnabled(KivModuleInst* inst, bool* enabled) noexcept
{
    if (enabled == nullptr) return KivResult::NullArgument;
    if (const KivModuleResult r = Initialised(inst); r != KivResult::Success) return r;
    *enabled = Head(inst)->enabled != 0;
    return KivResult::Success;
}

KivModuleResult kivDownmixWriteEnabledFlag(KivModuleInst* inst, bool enabled) noexcept
{
    if (const KivModuleResult r = Initialised(inst); r != KivResult::Success) return r;
    Head(inst)->enabled = enabled ? 1 : 0;
    return KivResult::Success;
}

KivModuleResult kivDownmixRelease(KivModuleInst* inst) noexcept
{
    if (const KivModuleResult r = Initialised(inst); r != KivResult::Success) return r;
    Head(inst)->marker = 0;
    return KivResult::Success;
}
