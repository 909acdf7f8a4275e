// Checks, instance lifetime and the real-time verbs of the downmix module.
// Process, Reset, SetCompiledParameters, GetEnabled and GetCurrentLatency
// allocate nothing, take no lock and make no system call.
#include <cstring>

#include "kiv/downmix/DownmixModule.h"
#include "kiv/downmix/DownmixToStereo.h"
#include "kiv/dsp/KivModuleShell.h"

namespace {

// Validates downmix records and runs an instance in memory the caller provides. DownmixShell tells
// the shared shell what to place behind the instance head and how to start it, and most verbs are
// thin calls into that shell. Process picks the layout from the configured channel count, then
// lets the shell's fade blend the fold with the untouched block. The enabled flag is the target
// and `mix` is the current place between the two, so a change of the flag takes effect through
// later Process calls.
constexpr KivModuleResult kCrossFadeOutside = -1003009;
constexpr KivModuleResult kFoldFailed = -1004001;
constexpr float kSettled = 1e-5f;

// The head of the instance memory. `compiled` and `dry` point at the regions requested in Lay, so
// neither is freed on its own.
struct Instance {
    KivModuleConfig config;
    std::uint64_t marker;
    KivDownmixCompiledParameters* compiled;
    // 1 is the folded block, 0 the untouched one.
    float mix;
    // Room for a whole input block. The fold overwrites its input in place, so a blend with the
    // untouched signal needs a copy.
    float* dry;
    std::uint8_t enabled;
};

std::uint64_t DryBytes(const KivModuleConfig& config)
{
    // Widening the first factor keeps the whole product in 64 bits. 256 frames of 6 channels need
    // 256 * 6 * 4 = 6144 bytes.
    return std::uint64_t{config.inputFrameCount} * config.inputChannelCount * sizeof(float);
}

struct DownmixShell : KivModuleRecords<Instance, KivDownmixParameters, KivDownmixCompiledParameters,
                                       kivDownmixCheckConfiguration, kivDownmixCheckCompiledParametersConfiguration> {
    static constexpr KivModuleShellOptions Options{};
    // Start copies through head.compiled, so the placement has to come before it. Any new region
    // the head points to must be requested here as well.
    static void Lay(KivModuleLayout& layout, const KivModuleConfig& config, Instance& head) noexcept
    {
        layout.Place(head.dry, DryBytes(config));
        layout.Place(head.compiled, sizeof(Compiled));
    }
    static KivModuleResult Start(Instance& head, const Compiled& compiled, bool enabled) noexcept
    {
        head.enabled = enabled ? 1 : 0;
        // The mix starts at the end that matches the flag, so a new instance does not open with a
        // fade.
        head.mix = enabled ? 1.0f : 0.0f;
        // The instance keeps its own copy and does not hold on to the caller's record.
        std::memcpy(head.compiled, &compiled, sizeof(Compiled));
        return KivResult::Success;
    }
};
using Shell = KivModuleShell<DownmixShell>;

}  // namespace

KivModuleResult kivDownmixCheckConfiguration(const KivModuleConfig* config) noexcept
{
    // The shared check has to come first, since the lines below read `config` without a null test
    // of their own.
    if (const KivModuleResult r = KivModuleCheckRatesAndFrames(config, 128u, 4096u); r != KivResult::Success) return r;
    const std::uint32_t in = config->inputChannelCount;
    if (in != 2 && in != 6 && in != 8) return KivResult::InputChannelsUnsupported;
    if (config->outputChannelCount != 2) return KivResult::OutputChannelsUnsupported;
    return KivResult::Success;
}

KivModuleResult kivDownmixCheckParameters(const KivDownmixParameters* params) noexcept
{
    if (params == nullptr) return KivResult::NullArgument;
    // The number in the result is the field's position in the record: 0 for the smoothing, 1 for
    // the mask.
    if (!KivModuleInRange(params->crossFadeSmoothing, 0.0f, 100.0f)) return KivResult::ParameterOutOfRange(0);
    const std::uint32_t mask = params->channelMask;
    // Only these three exact values pass; the mask is not compared with a channel count.
    if (mask != KivDownmixMaskFrontRightCentre && mask != KivDownmixMask51 && mask != KivDownmixMask71) {
        return KivResult::ParameterOutOfRange(1);
    }
    return KivResult::Success;
}

KivModuleResult kivDownmixCheckCompiledParametersConfiguration(const KivModuleConfig* config,
                                                               const KivDownmixCompiledParameters* compiled) noexcept
{
    // An image reader has no separate configuration and passes the record's own `config` as the
    // first argument.
    return KivModuleCheckCompiledRecord(config, compiled, KivModuleCompiledMatch::FramesToo, kCrossFadeOutside,
                                        KivModuleFadeCoefficientValid{});
}

KIV_MODULE_SHELL_PARAMETERS_SIZE(Shell, kivDownmixGetParametersSize)
KIV_MODULE_SHELL_INITIALISE_PARAMETERS(Shell, kivDownmixInitialiseParameters)
KIV_MODULE_SHELL_COMPILED_SIZE(Shell, kivDownmixGetCompiledParametersSize)
KIV_MODULE_SHELL_INSTANCE_SIZE(Shell, kivDownmixGetInstanceSize)
KIV_MODULE_SHELL_INIT(Shell, kivDownmixInit)
KIV_MODULE_SHELL_RELEASE(Shell, kivDownmixRelease)

KivModuleResult kivDownmixSetCompiledParameters(KivModuleInst* inst, const KivDownmixCompiledParameters* compiled) noexcept
{
    // The new record overwrites the old one in its placed region. The mix and the flag are left
    // alone, so a fade in progress goes on from where it is.
    return Shell::SetCompiled(inst, compiled, kivDownmixCheckCompiledParametersConfiguration,
                              [](Instance& head, const KivDownmixCompiledParameters& c) { *head.compiled = c; });
}

KivModuleResult kivDownmixProcess(KivModuleInst* inst, float* const* channels) noexcept
{
    if (const KivModuleResult r = Shell::CheckProcess(inst, channels); r != KivResult::Success) return r;
    Instance& head = Shell::Head(inst);
    const std::uint32_t count = head.config.inputChannelCount;
    // Any count other than 6 or 8 is treated as stereo, which holds because the configuration
    // check admits only 2, 6 and 8.
    const std::int32_t layout = count == 6 ? KivDownmixLayoutSix : count == 8 ? KivDownmixLayoutEight : KivDownmixLayoutStereo;
    const auto frames = static_cast<std::int32_t>(head.config.inputFrameCount);
    // A stereo block has nothing to fold: the cross-fade would only add
    // rounding, so the mix moves straight to its end and the block stays as is.
    if (layout == KivDownmixLayoutStereo) {
        head.mix = head.enabled != 0 ? 1.0f : 0.0f;
        return KivResult::Success;
    }
    // Starts as true so that a block for which the fade does not call the fold still counts as a
    // success.
    bool folded = true;
    Shell::EnableFade(
        head, channels, [&](float* const* ch) { folded = DownmixToStereoInPlace(ch, layout, frames); }, [] {},
        kSettled);
    return folded ? KivResult::Success : kFoldFailed;
}

KivModuleResult kivDownmixReset(KivModuleInst* inst) noexcept { return Shell::Initialised(inst); }

KivModuleResult kivDownmixGetCurrentLatency(KivModuleInst* inst, std::uint32_t* latency) noexcept
{
    // The fold computes each output sample from input samples of the same frame, so it adds no
    // delay.
    return Shell::CurrentLatency(inst, latency, [](const Instance&) { return 0u; });
}

KIV_MODULE_RUNTIME_GET_ENABLED(Shell, bool, kivDownmixGetEnabled)
KIV_MODULE_RUNTIME_SET_ENABLED(Shell, bool, kivDownmixWriteEnabledFlag)
