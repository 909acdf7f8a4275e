// Instance lifetime and the real-time verbs of the virtualiser module.
// Process, Reset, SetCompiledParameters, GetLatency, GetEnabled and the
// enabled-flag write allocate nothing, take no lock and make no system call;
// a filter-set change is loaded into the renderer inside one Process call,
// while the swap-fade gain is 0.
#include <cmath>
#include <cstring>

#include "kiv/downmix/DownmixToStereo.h"
#include "kiv/dsp/KivModuleShell.h"
#include "kiv/virtualiser/VirtualiserModule.h"
#include "VirtualiserInternal.h"

namespace {

// rendererLoaded is compared with this exact value, so the 0 stored after a failed reset counts as
// no set held.
constexpr std::uint32_t kRendererLoaded = 0xC0FFEE;
constexpr KivModuleResult kDownmixFailed = -1006000;
constexpr KivModuleResult kSetDoesNotFit = -1001005;  // renderer memory too small for the set
// The mix and the input ramp approach their ends exponentially and would not land on them in a
// useful time. Within this distance they are set to the exact end value, which lets later
// comparisons with 0 and 1 work.
constexpr float kSettled = 1e-5f;
constexpr std::uint32_t kSectionOne = 2;  // renderer selector of section 1

// At rest step is 0 and gain is 1. A negative step fades the old set out, a positive one fades the
// new set in, and magnitude is the size of that step per frame.
struct SwapFade {
    float step;
    float gain;
    float magnitude;
};

// The audio path reads the active record, while staged holds the next filter set until the swap
// fade has reached silence. The dry and render buffers hold one block per channel; dry keeps the
// downmix during a cross-fade, and render takes the convolution output before it is copied over
// the stream.
struct Instance {
    KivModuleConfig config;
    VirtualiserFilterRequirements requirements;
    std::uint64_t marker;
    std::uint32_t swapPending;     // load the active set at the next Process
    std::uint32_t rendererLoaded;  // kRendererLoaded while the renderer holds a set
    KivVirtualiserCompiledParameters* active;
    ConvolutionRendererInst* renderer;
    float mix;  // 0 dry downmix, 1 rendering
    // Gain on the renderer's input while it starts from silence, so that the
    // rendering fades in without an onset of its own.
    float inputRamp;
    // Frames the renderer took in since it was last at rest: a fade-in from
    // rest keeps the dry side until the rendering of the risen input carries
    // the stream.
    std::uint32_t taken;
    std::uint32_t enabled;
    // Nonzero from Start until the first ApplyCompiled, which may then write the active set
    // directly because nothing has sounded yet.
    std::uint32_t firstParameters;
    SwapFade swap;
    std::uint32_t stagedMode;
    VirtualiserFilterHeader staged;
    // The gain reached at the end of the last rendered block, from which RampOutputGain starts the
    // next one.
    float currentGain;
    float** dry;
    float** render;
    std::uint64_t rendererSize;
};

ConvolutionRendererConfig RendererConfig(std::uint32_t rate, std::uint32_t frames) { return {rate, frames}; }

// What the instance's layout is derived from.
struct Plan {
    VirtualiserSizes sizes;
    std::uint64_t renderer;
};

// The renderer size worked out here is kept as rendererSize, and LoadRenderer later measures every
// set against it. Memory for the renderer is therefore fixed at creation, and a swap needs no
// allocation.
KivModuleResult MakePlan(const KivModuleConfig& config, Plan* plan) noexcept
{
    if (const KivModuleResult r = VirtualiserGetSizes(&config, &plan->sizes); r != KivResult::Success) return r;
    const ConvolutionRendererConfig rc = RendererConfig(config.inputSampleRate, config.inputFrameCount);
    if (const std::int32_t r = ConvolutionRendererGetInstanceSize(&rc, &plan->sizes.requirements, &plan->renderer);
        r != 0) {
        return kivVirtualiserMapRendererResult(r);
    }
    return KivResult::Success;
}

// Swap fade ----------------------------------------------------------------

void InitSwapFade(SwapFade& fade, std::uint32_t rate, std::uint32_t frames, float seconds)
{
    // Half of the time goes to the fade-out and half to the fade-in, so 0.3 seconds at 48000 Hz
    // gives 7200 frames each way.
    const auto n = static_cast<std::uint32_t>(seconds * 0.5f * static_cast<float>(rate));
    // The length is rounded to the nearest whole number of blocks, because ApplySwapFade looks at
    // the gain just at the end of a block. With 512 frames, 7200 + 256 is 7456, and taking off the
    // remainder 288 leaves 7168, or 14 blocks. A length of 0 takes a step of 1 instead of dividing
    // by zero.
    const std::uint32_t c = n + frames / 2;
    const std::uint32_t length = c - c % frames;
    fade.magnitude = length != 0 ? 1.0f / static_cast<float>(length) : 1.0f;
    fade.gain = 1.0f;
    fade.step = 0.0f;
}

void StartSwapFadeOut(SwapFade& fade) { fade.step = -fade.magnitude; }

// True when the gain has reached 0: the staged set is due.
bool ApplySwapFade(SwapFade& fade, float* const* channels, std::uint32_t count, std::uint32_t frames)
{
    // Exact comparison works because both rest values are assigned as constants, not reached by
    // adding steps.
    if (fade.step == 0.0f && fade.gain == 1.0f) return false;
    float g = fade.gain;
    for (std::uint32_t ch = 0; ch < count; ++ch) {
        // Every channel starts again from the same gain, so all of them follow one curve; the
        // value left by the last channel is carried to the next block.
        g = fade.gain;
        for (std::uint32_t i = 0; i < frames; ++i) {
            g += fade.step;
            channels[ch][i] *= g;
        }
    }
    fade.gain = g;
    // The rise is armed at once, but it is first applied at the end of the next rendered block,
    // after Process has loaded the new set.
    if (g <= 0.0f) {
        fade.gain = 0.0f;
        fade.step = fade.magnitude;
        return true;
    }
    if (g > 1.0f) {
        fade.gain = 1.0f;
        fade.step = 0.0f;
    }
    return false;
}

// Filter sets ----------------------------------------------------------------

void CopyFilterHeader(VirtualiserFilterHeader& to, const VirtualiserFilterHeader& from)
{
    // The bytes go into the destination's own data area and its filterData pointer stays as it is,
    // so active and staged never share storage. That area must hold from.filterDataSize bytes.
    to.filterChannelCount = from.filterChannelCount;
    std::memcpy(to.channelMap, from.channelMap, sizeof(to.channelMap));
    to.filterDataSize = from.filterDataSize;
    if (from.filterDataSize != 0) std::memcpy(to.filterData, from.filterData, from.filterDataSize);
}

// The rendering's latency in frames (0 without a set or in downmix-only mode).
std::uint32_t RenderingLatency(const Instance& head)
{
    const KivVirtualiserCompiledParameters& a = *head.active;
    if (a.header.filterDataSize == 0 || a.renderingMode == KivVirtualiserRenderDownmixOnly) return 0;
    const ConvolutionRendererConfig rc = RendererConfig(head.config.inputSampleRate, head.config.inputFrameCount);
    std::uint32_t frames = 0;
    // A failing query is reported as no latency, since the result has no room for an error.
    if (ConvolutionRendererGetLatency(&rc, a.header.filterData, kSectionOne, &frames) != 0) return 0;
    return frames;
}

// True when a sample of the first `count` channels is infinite or NaN.
bool HasNonFinite(const float* const* channels, std::uint32_t count, std::uint32_t frames)
{
    std::uint32_t all = 0;
    for (std::uint32_t ch = 0; ch < count; ++ch) {
        const float* x = channels[ch];
        for (std::uint32_t i = 0; i < frames; ++i) {
            // A float is infinite or NaN exactly when its eight exponent bits are all ones. The
            // largest finite value, 0x7F7FFFFF, masks to 0x7F000000 and passes. The results are
            // gathered without an early exit, so the scan costs the same for good and bad blocks.
            std::uint32_t bits;
            std::memcpy(&bits, &x[i], 4);
            all |= static_cast<std::uint32_t>((bits & 0x7F800000u) == 0x7F800000u);
        }
    }
    return all != 0;
}

// After a non-finite sample: the block is silent and every memory is as new,
// so the next block starts clean.
void Recover(Instance& head, float* const* channels, std::uint32_t count, std::uint32_t frames)
{
    for (std::uint32_t ch = 0; ch < count; ++ch) ZeroFloats(channels[ch], frames);
    // A renderer that cannot be reset no longer counts as loaded, so later resets skip it.
    if (head.rendererLoaded == kRendererLoaded && ConvolutionRendererReset(head.renderer) != 0) head.rendererLoaded = 0;
    // While the rendering is audible its input resumes at full level. At rest the ramp goes back
    // to 0, ready for the next fade-in.
    head.inputRamp = head.mix > kSettled ? 1.0f : 0.0f;
    head.taken = 0;
}

// Frames the input ramp takes to come within 1% of 1 at coefficient c.
std::uint32_t RiseFrames(float c)
{
    // Written as a negated comparison so that a NaN coefficient also ends here. A coefficient of 1
    // or more reaches the target in one frame, and one of 0 or less never rises and adds no wait.
    if (!(c < 1.0f)) return 1;
    if (!(c > 0.0f)) return 0;
    // After n frames the ramp is still (1 - c)^n short of 1, and this solves for the n where that
    // is 0.01. For c = 0.001 the result is 4603 frames. log1p keeps its precision when c is tiny.
    return static_cast<std::uint32_t>(std::ceil(std::log(0.01) / std::log1p(-double(c))));
}

// Raises the renderer's input from silence along the cross-fade's curve.
void RampInput(Instance& head, float* const* channels, std::uint32_t count, std::uint32_t frames)
{
    if (head.inputRamp >= 1.0f) return;
    const float c = head.active->crossFadeCoefficient;
    float r = head.inputRamp;
    for (std::uint32_t ch = 0; ch < count; ++ch) {
        // All channels restart from the stored ramp. The sample is scaled before the ramp moves,
        // so from rest with c = 0.5 the factors are 0, 0.5, 0.75, and the first sample is silent.
        r = head.inputRamp;
        for (std::uint32_t i = 0; i < frames; ++i) {
            channels[ch][i] *= r;
            r += c * (1.0f - r);
        }
    }
    // Snapping to exactly 1 lets the early return above skip the work on later blocks.
    head.inputRamp = 1.0f - r < kSettled ? 1.0f : r;
}

// Loads the active set into zeroed renderer memory (section 1 selected).
KivModuleResult LoadRenderer(Instance& head, bool zeroFirst)
{
    const VirtualiserFilterHeader& set = head.active->header;
    if (head.renderer == nullptr || set.filterData == nullptr) return KivResult::RendererMissing;
    // The memory need is asked for with the input rate and frame count, as in MakePlan, so that it
    // can be compared with rendererSize. The renderer itself is then started with the output rate
    // and frame count.
    const ConvolutionRendererConfig sizing = RendererConfig(head.config.inputSampleRate, head.config.inputFrameCount);
    std::uint64_t need = 0;
    if (const std::int32_t r = ConvolutionRendererGetFilterMemorySize(&sizing, set.filterData, &need); r != 0) {
        return kivVirtualiserMapRendererResult(r);
    }
    // This check comes before the memory is cleared, so a set that is too large leaves the
    // renderer as it was.
    if (need > head.rendererSize) return kSetDoesNotFit;
    if (zeroFirst) {
        std::memset(static_cast<void*>(head.renderer), 0, static_cast<std::size_t>(head.rendererSize));
        // The flag drops together with the old contents, so a failure in the steps below leaves
        // the renderer marked as empty. It is set again once the section has been selected.
        head.rendererLoaded = 0;
    }
    const ConvolutionRendererConfig run = RendererConfig(head.config.outputSampleRate, head.config.outputFrameCount);
    if (const std::int32_t r = ConvolutionRendererInit(head.renderer, &run, set.filterData, 0); r != 0) {
        return kivVirtualiserMapRendererResult(r);
    }
    if (const std::int32_t r = ConvolutionRendererSelectSection(head.renderer, kSectionOne); r != 0) {
        return kivVirtualiserMapRendererResult(r);
    }
    head.rendererLoaded = kRendererLoaded;
    return KivResult::Success;
}

// Steps 2 and 3 of taking a compiled record (already checked).
void ApplyCompiled(Instance& head, const KivVirtualiserCompiledParameters& compiled)
{
    const VirtualiserFilterHeader& in = *compiled.filter;
    KivVirtualiserCompiledParameters& active = *head.active;
    // The sizes are compared first, so memcmp runs only over a length that both sides hold. Equal
    // data means no fade and no reload, and the renderer keeps its history.
    const bool differs = in.filterDataSize != active.header.filterDataSize ||
                         (in.filterDataSize != 0 &&
                          std::memcmp(in.filterData, active.header.filterData, in.filterDataSize) != 0);
    if (differs) {
        if (head.firstParameters != 0) {
            CopyFilterHeader(active.header, in);
            active.renderingMode = compiled.renderingMode;
            head.swapPending = 1;
        } else {
            // The old set keeps playing during the fade-out. Another differing record that arrives
            // meanwhile overwrites the staged one, so the last one is loaded.
            CopyFilterHeader(head.staged, in);
            head.stagedMode = compiled.renderingMode;
            StartSwapFadeOut(head.swap);
        }
    }
    // These values do not wait for the fade and apply from the next block; RampOutputGain spreads
    // a gain change over that block.
    active.crossFadeCoefficient = compiled.crossFadeCoefficient;
    active.reserved = compiled.reserved;
    active.config = compiled.config;
    active.outputGain = compiled.outputGain;
    head.firstParameters = 0;
}

std::int32_t LayoutIndex(std::uint32_t channels)
{
    switch (channels) {
        case 1: return KivDownmixLayoutMono;
        case 2: return KivDownmixLayoutStereo;
        case 6: return KivDownmixLayoutSix;
        case 8: return KivDownmixLayoutEight;
        default: return KivDownmixLayoutOther;
    }
}

// Input pointers in canonical order (10 entries, the rest null).
bool OrderInputChannels(float* const* channels, std::int32_t layout, const float* canonical[10])
{
    // Entry k names the stream channel that sits at canonical position k, the same numbering
    // PositionOf produces. In a six-channel stream the id with bit 32 has rank 5, and kSix[5]
    // picks channel 3; in an eight-channel stream its rank is 3, and kEight[3] picks channel 3 as
    // well.
    static constexpr std::uint32_t kSix[6] = {2, 0, 1, 4, 5, 3};
    static constexpr std::uint32_t kEight[8] = {2, 0, 1, 3, 4, 5, 6, 7};
    for (std::uint32_t k = 0; k < KivVirtualiserCanonicalPositions; ++k) canonical[k] = nullptr;
    switch (layout) {
        case KivDownmixLayoutMono: canonical[0] = channels[0]; return true;
        case KivDownmixLayoutStereo:
            canonical[0] = channels[0];
            canonical[1] = channels[1];
            return true;
        case KivDownmixLayoutSix:
            for (std::uint32_t k = 0; k < 6; ++k) canonical[k] = channels[kSix[k]];
            return true;
        case KivDownmixLayoutEight:
            for (std::uint32_t k = 0; k < 8; ++k) canonical[k] = channels[kEight[k]];
            return true;
        default: return false;
    }
}

KivModuleResult Render(Instance& head, float* const* channels, std::int32_t layout, std::uint32_t frames)
{
    const KivVirtualiserCompiledParameters& active = *head.active;
    switch (active.renderingMode) {
        case KivVirtualiserRenderMultichannel: {
            const float* canonical[KivVirtualiserCanonicalPositions];
            if (!OrderInputChannels(channels, layout, canonical)) return KivResult::InnerFailure;
            const float* inputs[KivVirtualiserCanonicalPositions];
            const std::uint32_t count = active.header.filterChannelCount;
            // Filter channel i is fed from the stream channel its map entry points to. These are
            // pointers into the caller's buffers, so the renderer writes to head.render and the
            // stream is overwritten after it has finished.
            for (std::uint32_t i = 0; i < count; ++i) inputs[i] = canonical[active.header.channelMap[i]];
            if (const std::int32_t r = ConvolutionRendererProcessMultichannel(head.renderer, inputs, count, head.render);
                r != 0) {
                return kivVirtualiserMapRendererResult(r);
            }
            break;
        }
        case KivVirtualiserRenderStereo: {
            // The first call hands over the two input channels; the second, with no inputs,
            // delivers the output into head.render.
            if (const std::int32_t r = ConvolutionRendererProcessStereo(head.renderer, channels[0], channels[1]); r != 0) {
                return kivVirtualiserMapRendererResult(r);
            }
            if (const std::int32_t r = ConvolutionRendererProcessMultichannel(head.renderer, nullptr, 0, head.render);
                r != 0) {
                return kivVirtualiserMapRendererResult(r);
            }
            break;
        }
        case KivVirtualiserRenderDownmixOnly:
            // This mode works in place and returns at once, since head.render holds nothing for
            // this block to copy.
            return DownmixToStereoInPlace(channels, layout, static_cast<std::int32_t>(frames)) ? KivResult::Success
                                                                                                : kDownmixFailed;
        default: return KivResult::InnerFailure;
    }
    for (std::uint32_t ch = 0; ch < head.config.outputChannelCount; ++ch) CopyFloats(head.render[ch], channels[ch], frames);
    return KivResult::Success;
}

void RampOutputGain(Instance& head, float* const* channels, std::uint32_t frames)
{
    const float target = head.active->outputGain;
    float g = head.currentGain;
    // The ramp is linear over one block: from 1 to 0.5 in 512 frames the step is about -0.00098.
    // The frame count must not be 0.
    float step = (target - g) / static_cast<float>(frames);
    // A difference this small is not ramped: the block keeps the old gain and the next one starts
    // at the target.
    if (std::fabs(step) < 1e-6f) step = 0.0f;
    const std::uint32_t outputs = head.config.outputChannelCount;
    if (step == 0.0f) {
        // Settled: one gain, channel by channel, so that the loop vectorises.
        for (std::uint32_t ch = 0; ch < outputs; ++ch) {
            float* x = channels[ch];
            for (std::uint32_t t = 0; t < frames; ++t) x[t] *= g;
        }
    } else {
        for (std::uint32_t t = 0; t < frames; ++t) {
            for (std::uint32_t ch = 0; ch < outputs; ++ch) channels[ch][t] *= g;
            g += step;
        }
    }
    // Storing the target itself keeps the rounding of the added steps from building up over
    // blocks.
    head.currentGain = target;
}

// Supplies KivModuleShell with what is particular to this module: the plan, the memory layout, and
// the start and stop of an instance.
struct VirtualiserShell : KivModuleRecords<Instance, KivVirtualiserParameters, KivVirtualiserCompiledParameters,
                                           VirtualiserCheckRunnable, kivVirtualiserCheckCompiledParameters> {
    static constexpr KivModuleShellOptions Options{};
    using Plan = ::Plan;
    static constexpr auto MakePlan = ::MakePlan;

    // The sizes placed here must be those MakePlan computed, because LoadRenderer and
    // CopyFilterHeader write up to them.
    static void Lay(KivModuleLayout& layout, const KivModuleConfig& config, const Plan& plan, Instance& head) noexcept
    {
        layout.Place(head.active, plan.sizes.compiled);
        layout.Place(head.renderer, plan.renderer);
        layout.Place(head.staged.filterData, plan.sizes.capacity);
        const std::uint64_t buffer = std::uint64_t{config.inputFrameCount} * sizeof(float);
        // A table of channel pointers, then the channels.
        auto channels = [&](float**& table, std::uint32_t count) {
            layout.Place(table, 8ull * count);
            for (std::uint32_t ch = 0; ch < count; ++ch) {
                float* channel = layout.Take<float>(buffer);
                // The table is written only while the layout is placing; Take runs in either case,
                // so the layout advances by the same amount.
                if (layout.Placing()) table[ch] = channel;
            }
        };
        channels(head.dry, config.inputChannelCount);
        channels(head.render, config.outputChannelCount);
    }

    static KivModuleResult Start(Instance& head, const Compiled& compiled, bool enabled, const Plan& plan) noexcept
    {
        head.requirements = plan.sizes.requirements;
        kivVirtualiserInitCompiledRecord(&head.config, head.active);
        // The size must be known before LoadRenderer below, which refuses a set that needs more.
        head.rendererSize = plan.renderer;
        head.rendererLoaded = 0;
        head.swapPending = 0;
        head.enabled = enabled ? 1 : 0;
        // An instance created enabled starts fully on the rendering, with its input ramp already
        // at 1, so there is no fade at the start.
        head.mix = enabled ? 1.0f : 0.0f;
        head.inputRamp = head.mix;
        head.taken = 0;
        InitSwapFade(head.swap, head.config.inputSampleRate, head.config.inputFrameCount, 0.3f);
        // Must be set before ApplyCompiled, so that the first set goes straight to active instead
        // of being staged behind a fade-out.
        head.firstParameters = 1;
        ApplyCompiled(head, compiled);

        KivVirtualiserCompiledParameters& active = *head.active;
        if (active.header.filterDataSize != 0) {
            if (const KivModuleResult r = LoadRenderer(head, false); r != KivResult::Success) return r;
        }
        // ApplyCompiled copies these fields only when the filter data differs. With an empty set
        // on both sides it does not, so channel count, map and mode are taken over here.
        active.header.filterChannelCount = compiled.filter->filterChannelCount;
        std::memcpy(active.header.channelMap, compiled.filter->channelMap, sizeof(active.header.channelMap));
        active.renderingMode = compiled.renderingMode;
        active.outputGain = compiled.outputGain;
        // Starting at the target keeps the first block free of a gain ramp.
        head.currentGain = active.outputGain;
        if (head.rendererLoaded == kRendererLoaded) ConvolutionRendererReset(head.renderer);
        return KivResult::Success;
    }

    // The renderer lets go of its set.
    static KivModuleResult Stop(Instance& head) noexcept
    {
        if (head.rendererLoaded != kRendererLoaded) return KivResult::Success;
        // Cleared before the release, so a second Stop after a failed one does not release the
        // renderer again.
        head.rendererLoaded = 0;
        if (const std::int32_t r = ConvolutionRendererRelease(head.renderer); r != 0) {
            return kivVirtualiserMapRendererResult(r);
        }
        return KivResult::Success;
    }
};
using Shell = KivModuleShell<VirtualiserShell>;

}  // namespace

KIV_MODULE_SHELL_PARAMETERS_SIZE(Shell, kivVirtualiserGetParametersSize)
KIV_MODULE_SHELL_INITIALISE_PARAMETERS(Shell, kivVirtualiserInitialiseParameters)

KivModuleResult kivVirtualiserSetCompiledParameters(KivModuleInst* inst,
                                                    const KivVirtualiserCompiledParameters* compiled) noexcept
{
    return Shell::SetCompiled(inst, compiled, kivVirtualiserCheckCompiledParameters, ApplyCompiled);
}

KIV_MODULE_SHELL_INSTANCE_SIZE(Shell, kivVirtualiserGetInstanceSize)
KIV_MODULE_SHELL_INIT(Shell, kivVirtualiserInit)

KivModuleResult kivVirtualiserProcess(KivModuleInst* inst, float* const* channels) noexcept
{
    if (const KivModuleResult r = Shell::CheckProcess(inst, channels); r != KivResult::Success) return r;
    Instance& head = Shell::Head(inst);
    const std::uint32_t count = head.config.inputChannelCount;
    const std::uint32_t frames = head.config.inputFrameCount;
    const auto signedFrames = static_cast<std::int32_t>(frames);

    // The load happens at the start of a block. After a swap the previous block ended at gain 0,
    // so clearing the renderer's history is not heard. If loading fails, swapPending stays set and
    // the next call tries again.
    if (head.swapPending != 0) {
        if (head.active->header.filterDataSize != 0) {
            if (const KivModuleResult r = LoadRenderer(head, true); r != KivResult::Success) return r;
        }
        head.swapPending = 0;
    }

    // Tested before the samples reach the renderer, whose convolution history would carry a NaN
    // into later blocks.
    if (HasNonFinite(channels, count, frames)) {
        Recover(head, channels, count, frames);
        return KivResult::Success;
    }
    const std::int32_t layout = LayoutIndex(count);
    const bool enabled = head.enabled != 0;
    const float start = head.mix;
    // Switched off and fully faded out, the stream is simply downmixed and the renderer does not
    // run.
    if (!enabled && !(start > kSettled)) {
        // Switched back off while a fade-in still held the dry side.
        if (head.taken != 0) {
            if (head.rendererLoaded == kRendererLoaded && ConvolutionRendererReset(head.renderer) != 0) {
                head.rendererLoaded = 0;
            }
            head.inputRamp = 0.0f;
            head.taken = 0;
        }
        if (!DownmixToStereoInPlace(channels, layout, signedFrames)) return kDownmixFailed;
        return KivResult::Success;
    }
    const bool fading = (enabled && start < 1.0f) || (!enabled && start > kSettled);
    if (fading) {
        // The dry copy has to be taken here, because RampInput and Render below change the
        // channels in place.
        for (std::uint32_t ch = 0; ch < count; ++ch) CopyFloats(channels[ch], head.dry[ch], frames);
        if (!DownmixToStereoInPlace(head.dry, layout, signedFrames)) return kDownmixFailed;
    }

    RampInput(head, channels, count, frames);
    if (const KivModuleResult r = Render(head, channels, layout, frames); r != KivResult::Success) return r;
    // Finite input can still overflow in the rendering, so the result is tested too. The whole
    // block is then silenced and the mix keeps its value.
    if (HasNonFinite(channels, head.config.outputChannelCount, frames)) {
        Recover(head, channels, count, frames);
        return KivResult::Success;
    }
    RampOutputGain(head, channels, frames);

    if (fading) {
        const float target = enabled ? 1.0f : 0.0f;
        const float c = head.active->crossFadeCoefficient;
        // A fade-in from complete rest waits until the renderer's latency has passed and its
        // ramped input has come within 1% of full level; with a latency of 256 frames and c =
        // 0.001 that is 256 + 4603 = 4859 frames. The count in head.taken runs on across blocks. A
        // fade-in that starts above 0 has no hold.
        const std::uint32_t hold =
            enabled && start == 0.0f ? KivModuleFadeInHold(&head.taken, RenderingLatency(head) + RiseFrames(c), frames)
                                     : 0;
        float m = start;
        for (std::uint32_t ch = 0; ch < count; ++ch) {
            // Each channel starts from the same mix, so the channels stay in step; the end value
            // is stored after the loop.
            m = start;
            KivModuleCrossFadeAfter(channels[ch], head.dry[ch], channels[ch], &m, target, c, frames, hold);
        }
        if (std::fabs(target - m) < kSettled) {
            m = target;
            if (target == 0.0f) {
                // Once faded out, the renderer is emptied and its ramp set to 0, so the next
                // switch-on starts from silence and not from the tail of old audio.
                if (head.rendererLoaded == kRendererLoaded && ConvolutionRendererReset(head.renderer) != 0) {
                    head.rendererLoaded = 0;
                }
                head.inputRamp = 0.0f;
                head.taken = 0;
            }
        }
        head.mix = m;
    }

    // The swap fade comes after the cross-fade and so also covers the dry side. When it reaches 0
    // the staged set becomes active, and the renderer loads it at the start of the next call.
    if (ApplySwapFade(head.swap, channels, count, frames)) {
        CopyFilterHeader(head.active->header, head.staged);
        head.active->renderingMode = head.stagedMode;
        head.swapPending = 1;
    }
    return KivResult::Success;
}

KivModuleResult kivVirtualiserReset(KivModuleInst* inst) noexcept
{
    // The callback clears the renderer's history and does not touch the mix, the ramp or the swap
    // fade. Without a loaded set there is nothing to clear, and that counts as success.
    return Shell::Reset(inst, [](Instance& head) {
        if (head.rendererLoaded != kRendererLoaded) return KivResult::Success;
        if (const std::int32_t r = ConvolutionRendererReset(head.renderer); r != 0) {
            head.rendererLoaded = 0;
            return kivVirtualiserMapRendererResult(r);
        }
        return KivResult::Success;
    });
}

KivModuleResult kivVirtualiserGetLatency(KivModuleInst* inst, std::uint32_t* frames) noexcept
{
    // The downmix of a disabled instance has no delay.
    return Shell::CurrentLatency(inst, frames,
                                 [](const Instance& head) { return head.enabled != 0 ? RenderingLatency(head) : 0; });
}

KIV_MODULE_RUNTIME_GET_ENABLED(Shell, bool, kivVirtualiserGetEnabled)
KIV_MODULE_RUNTIME_SET_ENABLED(Shell, bool, kivVirtualiserWriteEnabledFlag)
KIV_MODULE_SHELL_RELEASE(Shell, kivVirtualiserRelease)
