// Instance lifetime and the real-time verbs of the stereo widener core.
// Process, Reset, SetCompiledParameters, SetEnabled, GetEnabled and
// GetLatency allocate nothing, take no lock and make no system call; a filter
// set that arrives while processing is staged, and loaded into the renderer
// inside one Process call once the swap ramp has reached silence.
#include <cmath>
#include <cstring>
#include <new>

#include "kiv/dsp/KivModuleShell.h"
#include "kiv/stereo-widener/StereoWidenerCore.h"
#include "StereoWidenerInternal.h"

namespace {

namespace R = KivStereoWidenerResult;

// Tolerance for calling a gain settled. Ramps and fades step in floating point and may not land
// exactly on 0 or 1.
constexpr float kSettled = 1e-5f;
// The instance's own markers; the wrapper around it holds the module marker.
constexpr std::uint64_t kCoreMarker = 0x57494445u;     // initialised
// Kept apart from the instance marker because an initialised instance may hold no set: an empty
// one was given, or a renderer reset failed.
constexpr std::uint64_t kLoadedMarker = 0x4C4F4144u;   // the renderer holds a set
constexpr std::uint32_t kFirstSection = 1;  // renderer selector of the first section

// A swap runs idle, falling, rising, idle. The set changes at the turn from falling to rising,
// where the gain is zero.
enum : std::uint32_t { kRampIdle = 0, kRampRising = 1, kRampFalling = 2 };

// Sits at the start of the caller's memory. Its pointers lead into the same block, which Init
// divides in the order dry, active, renderer, staging, so an instance cannot be copied or moved to
// another address.
struct Instance {
    KivModuleConfig config;
    KivStereoWidenerRequirements requirements;
    std::uint64_t marker;
    std::uint64_t loaded;  // kLoadedMarker while the renderer holds a set
    // The instance's own copy of the record and its filter bytes. ApplyCompiled copies into it, so
    // the caller's record is not needed after the call.
    KivStereoWidenerCompiledParameters* active;
    ConvolutionRendererInst* renderer;
    float mix;  // 0 input, 1 rendering
    // Two channels of one block each, the second directly after the first.
    float* dry;
    std::uint32_t enabled;
    // Set when the active bytes change and consumed by the next Process, which loads them into the
    // renderer.
    std::uint32_t reloadPending;
    // 1 only while Init applies the first record, when there is no earlier sound to ramp down.
    std::uint32_t applyImmediately;
    std::uint32_t rampState;
    float rampStep;
    float rampGain;
    float rampTarget;
    // 0 is a valid staged size: the swap then ends with no set in use.
    std::uint32_t stagedBytes;
    std::uint8_t* staging;
    // Fixed at Init. A later set that needs more renderer memory is refused, since the block
    // cannot grow.
    std::uint64_t rendererSize;
    std::uint64_t capacity;  // F
};
// Init places the dry buffer right at StereoWidenerInstanceHeadSize, so a larger Instance would
// overlap it.
static_assert(sizeof(Instance) <= StereoWidenerInstanceHeadSize);

Instance* Head(KivModuleInst* inst) { return reinterpret_cast<Instance*>(inst); }

using Runtime = KivModuleRuntime<Instance, kCoreMarker>;

KivModuleResult Initialised(KivModuleInst* inst) { return Runtime::Initialised(inst); }

// Loads the set in use into the renderer memory.
KivModuleResult LoadRenderer(Instance& head, bool zeroFirst)
{
    const KivStereoWidenerFilter& set = head.active->header;
    if (head.renderer == nullptr || set.data == nullptr) return R::ReloadMissing;
    // The memory need is worked out at the input rate and block size, as in CheckRecord, while the
    // renderer is started with the output side of the configuration.
    const ConvolutionRendererConfig sizing =
        StereoWidenerRendererConfig(head.config.inputSampleRate, head.config.inputFrameCount);
    std::uint64_t need = 0;
    if (const std::int32_t r = ConvolutionRendererGetFilterMemorySize(&sizing, set.data, &need); r != 0) {
        return kivStereoWidenerMapRendererResult(r);
    }
    if (need > head.rendererSize) return R::SetDoesNotFit;
    // A reload writes over a used renderer, so its memory is cleared first. The loaded mark goes
    // with it, so that a failed start is not taken for a usable renderer. Init skips this because
    // it has already found the memory zeroed.
    if (zeroFirst) {
        std::memset(static_cast<void*>(head.renderer), 0, static_cast<std::size_t>(head.rendererSize));
        head.loaded = 0;
    }
    const ConvolutionRendererConfig run =
        StereoWidenerRendererConfig(head.config.outputSampleRate, head.config.outputFrameCount);
    if (const std::int32_t r = ConvolutionRendererInit(head.renderer, &run, set.data, 0); r != 0) {
        return kivStereoWidenerMapRendererResult(r);
    }
    head.loaded = kLoadedMarker;
    return KivResult::Success;
}

// A renderer that fails to reset counts as unloaded, and Process then returns an error for a
// non-empty set until a new one is loaded.
void ResetRenderer(Instance& head)
{
    if (head.loaded == kLoadedMarker && ConvolutionRendererReset(head.renderer) != 0) head.loaded = 0;
}

// The staged set becomes the set in use; the renderer loads it at the next Process.
void TakeStagedSet(Instance& head)
{
    KivStereoWidenerFilter& active = head.active->header;
    if (head.stagedBytes != 0) std::memcpy(active.data, head.staging, head.stagedBytes);
    active.filterBytes = static_cast<std::int32_t>(head.stagedBytes);
    head.reloadPending = 1;
}

// The swap ramp over every channel; the gain stays within 0..1.
void RunRamp(Instance& head, float* const* channels, std::uint32_t count, std::uint32_t frames)
{
    if (head.rampState != kRampRising && head.rampState != kRampFalling) return;
    const float g0 = head.rampGain, target = head.rampTarget, step = head.rampStep;
    // The direction is fixed once per block. If the gain is already at its target, as when a new
    // set arrives just after the turn, neither flag is set and the gain holds. With a step of
    // 1/512 and blocks of 256 frames, a swap falls from 1 to 0.5 to 0 in two blocks and rises
    // again in the next two.
    const bool up = target - kSettled > g0, down = g0 > target + kSettled;
    float g = g0;
    for (std::uint32_t ch = 0; ch < count; ++ch) {
        // Each channel starts from the same gain, so all follow one curve and the stereo image
        // does not shift.
        g = g0;
        float* x = channels[ch];
        for (std::uint32_t i = 0; i < frames; ++i) {
            if (up) g = std::fmin(g + step, target);
            if (down) g = std::fmax(g - step, target);
            x[i] *= g;
        }
    }
    head.rampGain = g;
    if (head.rampState == kRampRising) {
        if (g > target - kSettled) {
            head.rampState = kRampIdle;
            head.rampGain = target;
        }
    } else if (g < kSettled) {
        head.rampState = kRampRising;
        head.rampGain = 0.0f;
        head.rampTarget = 1.0f;
        // The block just ramped still came from the old set. The new one is heard from the next
        // Process, which loads it before rendering at a gain rising from 0.
        TakeStagedSet(head);
    }
}

// A checked record taken into the private one.
void ApplyCompiled(Instance& head, const KivStereoWidenerCompiledParameters& compiled)
{
    const KivStereoWidenerFilter& in = *compiled.filter;
    KivStereoWidenerCompiledParameters& active = *head.active;
    // The bytes are compared, so a record that changes only the cross-fade coefficient neither
    // dips the sound nor reloads the renderer.
    const bool differs = in.filterBytes != active.header.filterBytes ||
                         (in.filterBytes > 0 &&
                          std::memcmp(in.data, active.header.data, static_cast<std::size_t>(in.filterBytes)) != 0);
    if (differs) {
        if (head.applyImmediately != 0) {
            if (in.filterBytes > 0) std::memcpy(active.header.data, in.data, static_cast<std::size_t>(in.filterBytes));
            active.header.filterBytes = in.filterBytes;
            head.reloadPending = 1;
        } else {
            if (in.filterBytes > 0) std::memcpy(head.staging, in.data, static_cast<std::size_t>(in.filterBytes));
            head.stagedBytes = static_cast<std::uint32_t>(in.filterBytes);
            // Only an idle ramp starts from full gain. One already under way goes on from its
            // present gain, which avoids a jump.
            if (head.rampState == kRampIdle) head.rampGain = 1.0f;
            head.rampTarget = 0.0f;
            head.rampState = kRampFalling;
        }
    }
    // The remaining fields apply at once, even while the filter bytes wait in staging. The active
    // filterBytes stays untouched, as it still describes the old set.
    active.crossFadeCoefficient = compiled.crossFadeCoefficient;
    active.requirements = compiled.requirements;
    active.reserved = compiled.reserved;
    active.config = compiled.config;
}

// Every check a record passes before anything of it is taken: its set fits
// the CHAN area and is one the renderer memory can load.
KivModuleResult CheckRecord(const KivModuleConfig& config, const KivStereoWidenerRequirements& q,
                            std::uint64_t capacity, std::uint64_t rendererSize,
                            const KivStereoWidenerCompiledParameters* compiled)
{
    // The record is checked against the configuration and requirements first, then the filter
    // against the capacity, and only then does the renderer query read the filter data.
    if (const KivModuleResult r = kivStereoWidenerCheckCompiledParameters(&config, &q, compiled);
        r != KivResult::Success) {
        return r;
    }
    if (compiled->filter == nullptr) return KivResult::NullArgument;
    const KivStereoWidenerFilter& filter = *compiled->filter;
    if (const KivModuleResult r = StereoWidenerCheckFilter(filter, capacity); r != KivResult::Success) return r;
    // An empty set is accepted: it has nothing to load, and Process passes the input through.
    if (filter.filterBytes == 0) return KivResult::Success;
    const ConvolutionRendererConfig sizing = StereoWidenerRendererConfig(config.inputSampleRate, config.inputFrameCount);
    std::uint64_t need = 0;
    if (const std::int32_t r = ConvolutionRendererGetFilterMemorySize(&sizing, filter.data, &need); r != 0) {
        return kivStereoWidenerMapRendererResult(r);
    }
    return need > rendererSize ? R::SetDoesNotFit : KivResult::Success;
}

void ClearNonFinite(float* const* channels, std::uint32_t frames)
{
    ClearNonFiniteFloats(channels[0], frames);
    ClearNonFiniteFloats(channels[1], frames);
}

bool HasNonFinite(float* const* channels, std::uint32_t frames)
{
    std::uint32_t all = 0;
    for (std::uint32_t ch = 0; ch < 2; ++ch) {
        for (std::uint32_t i = 0; i < frames; ++i) {
            std::uint32_t bits;
            std::memcpy(&bits, &channels[ch][i], 4);
            // An exponent of all ones marks an infinity or a NaN: 1.0f is 0x3F800000 and does not
            // match, infinity is 0x7F800000 and does. Testing bits keeps this working under
            // compiler options that assume finite maths. The results are gathered without an early
            // exit.
            all |= static_cast<std::uint32_t>((bits & 0x7F800000u) == 0x7F800000u);
        }
    }
    return all != 0;
}

}  // namespace

KivModuleResult kivStereoWidenerInit(KivModuleInst* inst, const KivModuleConfig* config,
                                     const KivStereoWidenerRequirements* requirements,
                                     const KivStereoWidenerCompiledParameters* compiled, bool enabled) noexcept
{
    if (inst == nullptr || config == nullptr || requirements == nullptr || compiled == nullptr) {
        return KivResult::NullArgument;
    }
    if (const KivModuleResult r = kivStereoWidenerCheckConfig(config); r != KivResult::Success) return r;
    if (const KivModuleResult r = kivStereoWidenerCheckRequirements(requirements); r != KivResult::Success) return r;
    StereoWidenerLayout layout;
    if (const KivModuleResult r = StereoWidenerGetLayout(config, requirements, &layout); r != KivResult::Success) {
        return r;
    }
    if (const KivModuleResult r = CheckRecord(*config, *requirements, layout.sizes.filter, layout.renderer, compiled);
        r != KivResult::Success) {
        return r;
    }
    if (!KivModuleIsAligned(inst)) return KivResult::NotAligned;
    Instance* head = Head(inst);
    // Tested before the zero check, because a live instance is not zero either and would get the
    // wrong code. A released instance has its marker cleared but other fields left, so its memory
    // must be zeroed again before another Init.
    if (head->marker == kCoreMarker) return KivResult::AlreadyInitialised;
    head->marker = 0;
    if (!KivModuleIsZeroFilled(inst, layout.total)) return KivResult::InvalidArgument;

    head = new (inst) Instance{};
    head->config = *config;
    head->requirements = *requirements;
    auto* base = reinterpret_cast<std::uint8_t*>(inst);
    std::uint64_t at = StereoWidenerInstanceHeadSize;
    // Hands out the next area and rounds the position up to the alignment. The areas must be taken
    // in the order and sizes of the layout, and the comparison with layout.total below catches a
    // mismatch.
    auto take = [&](std::uint64_t bytes) {
        std::uint8_t* p = base + at;
        at += KivModuleAlignUp(bytes);
        return p;
    };
    head->dry = reinterpret_cast<float*>(take(layout.dry));
    head->active = reinterpret_cast<KivStereoWidenerCompiledParameters*>(take(layout.sizes.compiled));
    // Prepares the private record for the sizes in the requirements. ApplyCompiled reads and fills
    // its header, so this has to come first.
    if (const KivModuleResult r = kivStereoWidenerPrepareCompiledParameters(config, requirements, head->active);
        r != KivResult::Success) {
        return r;
    }
    head->renderer = reinterpret_cast<ConvolutionRendererInst*>(take(layout.renderer));
    head->rendererSize = layout.renderer;
    head->staging = take(layout.sizes.filter);
    head->capacity = layout.sizes.filter;
    if (at != layout.total) return KivResult::LayoutMismatch;

    head->marker = kCoreMarker;
    head->loaded = 0;
    head->reloadPending = 0;
    head->enabled = enabled ? 1 : 0;
    head->mix = enabled ? 1.0f : 0.0f;
    head->rampState = kRampIdle;
    head->rampGain = 1.0f;
    head->rampTarget = 1.0f;
    // The gain change per frame, so that a full ramp takes the ramp length: 512 frames would give
    // 1/512, about 0.00195.
    head->rampStep = 1.0f / static_cast<float>(kivStereoWidenerGetRampLength(config->inputSampleRate,
                                                                             config->inputFrameCount));
    head->applyImmediately = 1;
    ApplyCompiled(*head, *compiled);
    head->applyImmediately = 0;

    // Clearing the marker keeps a half-built instance from passing as initialised.
    auto fail = [&](KivModuleResult r) {
        head->marker = 0;
        head->loaded = 0;
        return r;
    };
    if (head->active->header.filterBytes > 0) {
        if (const KivModuleResult r = LoadRenderer(*head, false); r != KivResult::Success) return fail(r);
        if (const std::int32_t r = ConvolutionRendererReset(head->renderer); r != 0) {
            return fail(kivStereoWidenerMapRendererResult(r));
        }
    }
    // The renderer holds the set in use, freshly loaded: nothing left to reload.
    head->reloadPending = 0;
    return KivResult::Success;
}

KivModuleResult kivStereoWidenerProcess(KivModuleInst* inst, float* const* channels) noexcept
{
    if (const KivModuleResult r = Runtime::CheckProcess(inst, channels); r != KivResult::Success) return r;
    Instance& head = *Head(inst);
    const std::uint32_t count = head.config.inputChannelCount;
    const std::uint32_t frames = head.config.inputFrameCount;

    const std::int32_t n = head.active->header.filterBytes;
    // With no reload waiting, a non-empty set must already be in the renderer. A waiting reload is
    // exempt because it is about to load one.
    if (n > 0 && head.reloadPending == 0 && (head.loaded != kLoadedMarker || head.renderer == nullptr)) {
        return KivResult::NullArgument;
    }
    if (head.reloadPending != 0) {
        // Cleared before loading, so a failed load is reported once and not retried in every
        // block.
        head.reloadPending = 0;
        if (n > 0) {
            if (const KivModuleResult r = LoadRenderer(head, true); r != KivResult::Success) return r;
        }
    }

    const bool enabled = head.enabled != 0;
    const float start = head.mix;
    // A disabled instance keeps rendering until its mix has faded down, and only then takes this
    // short path.
    if (!enabled && !(start > kSettled)) {
        // Bypassed: the input, under a swap ramp until that has run its
        // course, so that neither a step nor a frozen ramp is left.
        RunRamp(head, channels, count, frames);
        return KivResult::Success;
    }
    if (n <= 0) {
        RunRamp(head, channels, count, frames);
        return KivResult::Success;
    }

    // Done before the dry copy and the renderer, so that neither the fade nor the convolution
    // history takes in a NaN or an infinity.
    ClearNonFinite(channels, frames);
    // A settled mix needs no dry signal, which saves the copy and the blend in the normal case.
    const bool fading = (enabled && start < 1.0f) || (!enabled && start > 0.0f);
    float* dry[2] = {head.dry, head.dry + frames};
    if (fading) {
        CopyFloats(channels[0], dry[0], frames);
        CopyFloats(channels[1], dry[1], frames);
    }
    if (const std::int32_t r = ConvolutionRendererProcessStereo(head.renderer, channels[0], channels[1]); r != 0) {
        return kivStereoWidenerMapRendererResult(r);
    }
    if (const std::int32_t r = ConvolutionRendererProcessMultichannel(head.renderer, nullptr, 0, channels); r != 0) {
        return kivStereoWidenerMapRendererResult(r);
    }
    if (HasNonFinite(channels, frames)) {
        // An overflow inside the renderer: the block is silent and its state clean.
        ZeroFloats(channels[0], frames);
        ZeroFloats(channels[1], frames);
        // Without the reset, the bad values left in the renderer's history would spoil the
        // following blocks too.
        ResetRenderer(head);
    }

    if (fading) {
        // The other channels are the same dry and wet: only the pair is mixed.
        const float target = enabled ? 1.0f : 0.0f;
        const float c = head.active->crossFadeCoefficient;
        float m = start;
        for (std::uint32_t ch = 0; ch < 2; ++ch) {
            // Both channels fade from the same starting mix. Carrying m over would start the
            // second channel where the first one ended.
            m = start;
            CrossFade(channels[ch], dry[ch], channels[ch], &m, target, c, static_cast<std::int32_t>(frames));
        }
        // Snaps the mix to its target: 0.999995 becomes 1, and the next block no longer counts as
        // fading. After a fade-out the renderer is also reset, so that enabling again does not
        // start with the tail of old audio.
        if (std::fabs(target - m) < kSettled) {
            m = target;
            if (target == 0.0f) ResetRenderer(head);
        }
        head.mix = m;
    }
    // The ramp comes last so that it covers the finished mix of dry and rendered sound, and so
    // that the staged set replaces the active bytes only after this block is done with them.
    RunRamp(head, channels, count, frames);
    return KivResult::Success;
}

KivModuleResult kivStereoWidenerSetCompiledParameters(KivModuleInst* inst,
                                                      const KivStereoWidenerCompiledParameters* compiled) noexcept
{
    return Runtime::SetCompiled(
        inst, compiled,
        [inst](const KivModuleConfig* config, const KivStereoWidenerCompiledParameters* c) {
            // The limits are those fixed at Init, so a record compiled for larger requirements is
            // refused before ApplyCompiled copies anything.
            const Instance& head = *Head(inst);
            return CheckRecord(*config, head.requirements, head.capacity, head.rendererSize, c);
        },
        ApplyCompiled);
}

KivModuleResult kivStereoWidenerReset(KivModuleInst* inst) noexcept
{
    // Only the renderer's state is cleared here. With no set loaded there is nothing to clear,
    // which counts as success.
    return Runtime::Reset(inst, [](Instance& head) {
        if (head.renderer == nullptr || head.loaded != kLoadedMarker) return KivResult::Success;
        if (const std::int32_t r = ConvolutionRendererReset(head.renderer); r != 0) {
            head.loaded = 0;
            return kivStereoWidenerMapRendererResult(r);
        }
        return KivResult::Success;
    });
}

KivModuleResult kivStereoWidenerRelease(KivModuleInst* inst) noexcept
{
    if (const KivModuleResult r = Initialised(inst); r != KivResult::Success) return r;
    Instance& head = *Head(inst);
    // The marker goes first, so the instance counts as released even if the renderer reports an
    // error, and a second Release is refused.
    head.marker = 0;
    if (head.loaded != kLoadedMarker) return KivResult::Success;
    head.loaded = 0;
    return kivStereoWidenerMapRendererResult(ConvolutionRendererRelease(head.renderer));
}

KIV_MODULE_RUNTIME_GET_ENABLED(Runtime, bool, kivStereoWidenerGetEnabled)
KIV_MODULE_RUNTIME_SET_ENABLED(Runtime, bool, kivStereoWidenerSetEnabled)

KivModuleResult kivStereoWidenerGetLatency(KivModuleInst* inst, std::uint32_t* frames) noexcept
{
    // Asks for the latency of the set in use, so during a swap the old value stands until the gain
    // reaches zero. Disabling gives 0 at once, although the fade-out is still running. A failed
    // query also gives 0 and no error.
    return Runtime::CurrentLatency(inst, frames, [](const Instance& head) {
        std::uint32_t value = 0;
        const KivStereoWidenerFilter& set = head.active->header;
        if (set.filterBytes > 0) {
            const ConvolutionRendererConfig rc =
                StereoWidenerRendererConfig(head.config.inputSampleRate, head.config.inputFrameCount);
            if (ConvolutionRendererGetLatency(&rc, set.data, kFirstSection, &value) != 0) value = 0;
        }
        return head.enabled != 0 ? value : 0;
    });
}
