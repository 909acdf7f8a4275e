// What every effect module shares: the configuration record, the instance
// rules and the initialised marker, the verb set, the result codes and the
// enable cross-fade.
//
// A module is a set of plain functions named kiv<Module><Verb> that work in
// memory the caller provides. Modules allocate nothing, keep no global state,
// never log, lock or throw, and report every failure as a KivModuleResult.
// Everything in this header is safe on the real-time thread.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "kiv/dsp/CrossFade.h"
#include "kiv/dsp/FloatArrays.h"

// ---------------------------------------------------------------------------
// Configuration record
// ---------------------------------------------------------------------------

// The configuration handed to every module and copied to the head of every
// compiled record. Same layout as the 24-byte system-configuration image.
// Inside a binary image it travels as the module-config section, whose field
// order differs: read and write it only through the image container's
// kivReadModuleConfig / kivWriteModuleConfig.
struct KivModuleConfig {
    std::uint32_t inputSampleRate;   // Hz
    std::uint32_t inputFrameCount;   // frames per block
    std::uint32_t inputChannelCount;
    std::uint32_t outputSampleRate;  // Hz
    std::uint32_t outputFrameCount;  // frames per block
    std::uint32_t outputChannelCount;
};
static_assert(sizeof(KivModuleConfig) == 24);

// The sample rates most modules accept, in search order.
inline constexpr std::uint32_t KivModuleSharedSampleRates[6] = {44100, 48000, 88200, 96000, 176400, 192000};

// Index of `rate` in KivModuleSharedSampleRates, or -1.
constexpr int KivModuleFindSharedSampleRate(std::uint32_t rate) noexcept {
    for (int i = 0; i < 6; ++i) {
        if (KivModuleSharedSampleRates[i] == rate) return i;
    }
    return -1;
}

// The first checks of most modules' configuration check: null -1003000; an
// input rate not in KivModuleSharedSampleRates or an output rate that differs
// -1003001; an input frame count outside minFrames..maxFrames or an output
// count that differs -1003002. [any thread]
KivModuleResult KivModuleCheckRatesAndFrames(const KivModuleConfig* config, std::uint32_t minFrames,
                                             std::uint32_t maxFrames) noexcept;

// Channel counts alike in and out: an input count outside
// minChannels..maxChannels -1003003, an output count outside it -1003004,
// counts that differ -1003003. [any thread]
KivModuleResult KivModuleCheckChannelCounts(const KivModuleConfig& config, std::uint32_t minChannels,
                                            std::uint32_t maxChannels) noexcept;

// KivModuleCheckRatesAndFrames, then KivModuleCheckChannelCounts: the whole
// configuration check of a module whose channels pass through. [any thread]
KivModuleResult KivModuleCheckStreamConfiguration(const KivModuleConfig* config, std::uint32_t minFrames,
                                                  std::uint32_t maxFrames, std::uint32_t minChannels,
                                                  std::uint32_t maxChannels) noexcept;

// ---------------------------------------------------------------------------
// Instance
// ---------------------------------------------------------------------------

// A module instance: GetInstanceSize bytes of caller memory, aligned to
// KivModuleAlignment and zero-filled before Init; the caller never touches it
// afterwards. Opaque to callers; each module lays out its own head in it:
// configuration copy, feature copy, the 64-bit marker word, pointers to its
// compiled-record copy and blocks, the cross-fade mix value, the dry buffers,
// the enable flag, then the blocks, each on a 32-byte boundary.
struct KivModuleInst;

inline constexpr std::size_t KivModuleAlignment = 32;

// Held in the marker word exactly while an instance is initialised.
inline constexpr std::uint64_t KivModuleInitialisedMarker = 0xC0FFEE;

constexpr std::uint64_t KivModuleAlignUp(std::uint64_t size) noexcept {
    return (size + (KivModuleAlignment - 1)) & ~static_cast<std::uint64_t>(KivModuleAlignment - 1);
}

inline bool KivModuleIsAligned(const void* p) noexcept {
    return (reinterpret_cast<std::uintptr_t>(p) & (KivModuleAlignment - 1)) == 0;
}

// True when every one of the `size` bytes at `p` is 0 (Init's fresh-memory test).
inline bool KivModuleIsZeroFilled(const void* p, std::uint64_t size) noexcept {
    const auto* bytes = static_cast<const unsigned char*>(p);
    unsigned char any = 0;
    for (std::uint64_t i = 0; i < size; ++i) any |= bytes[i];
    return any == 0;
}

// ---------------------------------------------------------------------------
// Results
// ---------------------------------------------------------------------------

// Result of every module and DSP-block function; 0 is success.
using KivModuleResult = std::int32_t;

namespace KivResult {
inline constexpr KivModuleResult Success = 0;

// Memory family.
inline constexpr KivModuleResult NotAligned = -1001000;        // instance or channel buffer not 32-byte aligned
inline constexpr KivModuleResult MemoryTooSmall = -1001001;    // block memory too small, layout check, host allocation
inline constexpr KivModuleResult NullPointer = -1001002;       // null pointer to a DSP block or design function
inline constexpr KivModuleResult InvalidArgument = -1001003;   // bad block/design argument; instance not all zero at Init
inline constexpr KivModuleResult InvalidMode = -1001004;       // block cannot run in its current mode
inline constexpr KivModuleResult UnstableSection = -1001005;   // second-order section unstable
inline constexpr KivModuleResult EllipticDesignFailed = -1001010;

// State family.
inline constexpr KivModuleResult NotInitialised = -1002000;      // marker absent
inline constexpr KivModuleResult AlreadyInitialised = -1002001;  // Init on an initialised instance
inline constexpr KivModuleResult InnerFailure = -1002002;        // unexpected failure of an inner step
inline constexpr KivModuleResult ReservedState = -1002003;       // raised by none; passed through unchanged
inline constexpr KivModuleResult LayoutMismatch = -1002004;      // computed layout or record size differs
inline constexpr KivModuleResult FilterSetOutOfRange = -1002006;
inline constexpr KivModuleResult RendererMissing = -1002007;

// Configuration family.
inline constexpr KivModuleResult NullArgument = -1003000;
inline constexpr KivModuleResult SampleRateUnsupported = -1003001;    // or input and output rates differ
inline constexpr KivModuleResult FrameCountUnsupported = -1003002;    // or input and output counts differ
inline constexpr KivModuleResult InputChannelsUnsupported = -1003003; // or input and output counts differ
inline constexpr KivModuleResult OutputChannelsUnsupported = -1003004;
// A compiled record does not fit the instance; each module numbers its checks.
inline constexpr KivModuleResult CompiledMismatchFirst = -1003005;
inline constexpr KivModuleResult CompiledMismatchLast = -1003025;

// Parameter range family: one code per field of the checked record.
inline constexpr KivModuleResult ParameterRangeFirst = -1004000;
inline constexpr KivModuleResult ParameterRangeLast = -1004019;
constexpr KivModuleResult ParameterOutOfRange(std::uint32_t fieldIndex) noexcept {
    return ParameterRangeFirst - static_cast<KivModuleResult>(fieldIndex);
}

// Image family.
inline constexpr KivModuleResult ImageFieldOutOfRange = -1005000;
inline constexpr KivModuleResult ImageTagDiffers = -1005001;
inline constexpr KivModuleResult ImageUuidDiffers = -1005002;
inline constexpr KivModuleResult ImageVersionDiffers = -1005003;
inline constexpr KivModuleResult ImageContainerVersion = -1005004;  // container version is not 3
inline constexpr KivModuleResult ImageCrcDiffers = -1005005;
inline constexpr KivModuleResult ImageSizeDiffers = -1005006;       // written or read size differs
inline constexpr KivModuleResult ImageEmbeddedRead = -1005007;
inline constexpr KivModuleResult ImageEmbeddedSize = -1005008;

// Effect-specific family.
inline constexpr KivModuleResult EffectSpecificFirst = -1006000;
inline constexpr KivModuleResult EffectSpecificLast = -1006005;

// ComputeSmoothingCoefficient with a null output.
inline constexpr KivModuleResult SmoothingNullOutput = -10006;
}  // namespace KivResult

// A module's size entry point for a configuration: `size(*config)` into
// `out` once `check(config)` accepts the configuration.
template <class Check, class Size>
KivModuleResult KivModuleConfiguredSize(Check check, const KivModuleConfig* config, std::uint64_t* out,
                                        Size size) noexcept {
    if (out == nullptr) return KivResult::NullArgument;
    if (const KivModuleResult r = check(config); r != KivResult::Success) return r;
    *out = size(*config);
    return KivResult::Success;
}

// Maps a result of the image container's header reader to the module's code.
constexpr KivModuleResult KivModuleMapImageReadResult(std::int32_t readResult) noexcept {
    switch (readResult) {
        case 0: return KivResult::Success;
        case -1: return KivResult::ImageTagDiffers;
        case -2: return KivResult::ImageUuidDiffers;
        case -3: return KivResult::ImageVersionDiffers;
        case -4: return KivResult::ImageContainerVersion;
        case -5: return KivResult::ImageCrcDiffers;
        default: return KivResult::InnerFailure;
    }
}

// ---------------------------------------------------------------------------
// Range checks
// ---------------------------------------------------------------------------

// Written so that NaN fails: every comparison with NaN is false.
constexpr bool KivModuleInRange(float x, float min, float max) noexcept { return x >= min && x <= max; }
constexpr bool KivModuleInRange(std::uint32_t x, std::uint32_t min, std::uint32_t max) noexcept {
    return x >= min && x <= max;
}

// ---------------------------------------------------------------------------
// Verb set
// ---------------------------------------------------------------------------
//
// Every module exposes kiv<Module><Verb>, each returning a KivModuleResult;
// sizes come back through a std::uint64_t*. [feature,] is omitted by modules
// without feature values.
//
//   CheckConfiguration (config)                                   [any thread]
//   CheckFeatureConfiguration (feature)                           [any thread]
//   CheckParameters ([feature,] params)                           [any thread]
//   CheckCompiledParametersConfiguration (config, [feature,] compiled)
//   GetParametersSize ([feature,] size*)                          [any thread]
//   InitialiseParameters ([feature,] params)                      [any thread]
//   GetCompiledParametersSize (config, [feature,] size*)          [any thread]
//   GetCompiledParametersSizeFromPayload (payload, size*)         [any thread]
//   GetCompileScratchSize (config, [feature,] size*)              [any thread]
//   CompileParameters (config, [feature,] params, compiled[, scratch])
//   GetInstanceSize (config, [feature,] size*)                    [any thread]
//   Init (inst, config, [feature,] compiled, enabled)             [main thread, outside processing]
//   Process (inst, channels)                                      [audio thread]
//   Reset (inst)                                                  [audio thread]
//   Release (inst)                                                [main thread, outside processing]
//   GetCurrentLatency (inst, latency*)                            [audio thread]
//   GetEnabled (inst, enabled*) / SetEnabled (inst, enabled)      [audio thread]
//   SetCompiledParameters (inst, compiled)                        [audio thread]
//   Write{FeatureConfiguration,Parameters,CompiledParameters}Image (buffer, record)
//   Get{FeatureConfiguration,Parameters,CompiledParameters}ImageSize (record, size*)
//   Get{FeatureConfiguration,Parameters,CompiledParameters}SizeFromImage (image, size*)
//   ReadFeatureConfigurationImage (image, record)
//   Read{Parameters,CompiledParameters}Image (image, record[, size])
//
// Compiler side calls GetCompiledParametersSize, GetCompileScratchSize,
// CompileParameters, GetCompiledParametersImageSize,
// WriteCompiledParametersImage. Processor side reads the FEAT and COMP images
// (size, then read), then GetInstanceSize, Init; then any number of Process,
// SetEnabled, SetCompiledParameters, Reset, GetEnabled, GetCurrentLatency;
// finally Release, after which the caller frees the memory.
//
// Runtime verbs check null pointers (NullArgument), Process also the 32-byte
// alignment of the instance and of every channel buffer (NotAligned), then
// the marker (NotInitialised).

// A module's header declares each of its verbs by name and full signature,
// one to a line with its thread.
//
// A verb a shared form defines (a macro, one line a verb) is checked against
// that declaration: KIV_DECLARED_AS(name, type) refuses to compile where the
// header declares `name` with another type, or not at all.
#define KIV_DECLARED_AS(name, ...) \
    static_assert(std::is_same_v<decltype(name), __VA_ARGS__>, #name " is declared with another signature")

// ---------------------------------------------------------------------------
// Non-finite samples
// ---------------------------------------------------------------------------

// Clears the samples of `channelCount` channels that are not finite (to 0);
// true when there was one. [audio-thread]
inline bool KivModuleClearNonFinite(float* const* channels, std::uint32_t channelCount,
                                    std::uint32_t frameCount) noexcept {
    bool found = false;
    for (std::uint32_t ch = 0; ch < channelCount; ++ch) found |= ClearNonFiniteFloats(channels[ch], frameCount);
    return found;
}

// Keeps a block's non-finite samples out of a module's state: the input is
// cleared before `run()` processes the channels in place, and an output that
// still is not finite (an overflow inside the module) is cleared and `reset()`
// clears the state it came from, so the next block starts clean. [audio-thread]
template <class Run, class Reset>
inline void KivModuleProcessFinite(float* const* channels, std::uint32_t channelCount, std::uint32_t frameCount,
                                   Run&& run, Reset&& reset) noexcept {
    KivModuleClearNonFinite(channels, channelCount, frameCount);
    run();
    if (KivModuleClearNonFinite(channels, channelCount, frameCount)) reset();
}

// ---------------------------------------------------------------------------
// Enable cross-fade
// ---------------------------------------------------------------------------

// Runs one block with the enable cross-fade between the input and the
// processed signal. [audio-thread]
//
// `mix` is the instance's mix value (0 input, 1 processed), `coefficient` the
// one-pole coefficient the compile step derived from crossFadeSmoothing,
// `dry` room for channelCount blocks of frameCount floats. `process(channels)`
// processes every channel in place; `reset()` clears all signal state and is
// called when a fade-out has reached the input. The mix snaps to its target
// once it ends a block closer than `threshold` (1e-5 in the equalisers).
//
// Disabled and settled: the buffers are left untouched (no delay, no gain).
// Enabled and settled: the channels are only processed.
// Fading: the processed block is blended with the input block.
// Every block that is not bypassed runs through KivModuleProcessFinite.
//
// KivModuleProcessWithDryPathCrossFade takes `dryPath(channels, dry)`, run
// before `process` on every fading block, for a module whose input is not
// what its output fades to (a downmix, for one); the plain form copies the
// input.
//
// KivModuleProcessWithLatencyCrossFade is the form for a module with
// latency: the fade crosses its delay change, from the processed, delayed
// signal to the undelayed input and back, over the module's own fade time,
// and once off the input passes without delay. A fade-in from rest starts
// from the state reset() left, whose delay lines are silent: the mix stays
// at the input until the processed side has taken in `latency` frames (its
// latency and its onset, KivModuleOnsetFrames), so that the fade hands the
// stream to a side that already carries it steadily. `taken`
// (instance state, 0 at Init) counts those frames; a switch back off before
// the fade has begun resets the state at once. The mix's first step away
// from a steady 0 or 1 is a kink, whose click grows with how far apart the
// two signals lie at that frame: a fade from rest (once the hold is over)
// or from steady on begins at the first frame where they lie closest, for
// a tone within half its period, waiting no longer than KivModuleFadeWait;
// `taken` counts that wait too, and is 0 again once steady on.
//
// Frames at the start of a block during which a fade-in from rest keeps the
// input, while the processed side takes in the first `latency` frames;
// `taken` counts the frames it has taken in. [audio-thread]
inline std::uint32_t KivModuleFadeInHold(std::uint32_t* taken, std::uint32_t latency,
                                         std::uint32_t frameCount) noexcept {
    const std::uint32_t left = *taken < latency ? latency - *taken : 0;
    const std::uint32_t hold = left < frameCount ? left : frameCount;
    *taken += hold;
    return hold;
}

// Frames a processed side at rest takes to ring out the step its first
// full-level input is, at `rate`: 1 ms. A module with latency holds for its
// latency and these before it fades in from rest.
inline std::uint32_t KivModuleOnsetFrames(std::uint32_t rate) noexcept { return rate / 1000; }

// The longest a fade waits for the two signals to lie close: a quarter of
// its length (3 / coefficient of about 11.5 / coefficient frames to 1e-5).
inline std::uint32_t KivModuleFadeWait(float coefficient) noexcept {
    return coefficient > 3.0f / 1048576.0f ? static_cast<std::uint32_t>(3.0f / coefficient) : 1048576u;
}

// The frame, from `from` on, at which a fade between `wet` (channel
// pointers) and `dry` (channelCount blocks of frameCount floats) begins: the
// first where they meet or their summed squared difference has a local
// minimum, at the latest the frame at which `*waited` (frames waited in
// earlier blocks, counted on here) reaches `limit`; frameCount when the
// block holds neither and the wait goes on into the next. [audio-thread]
inline std::uint32_t KivModuleAlignFadeStart(const float* const* wet, const float* dry, std::uint32_t channelCount,
                                             std::uint32_t frameCount, std::uint32_t from, std::uint32_t* waited,
                                             std::uint32_t limit) noexcept {
    const std::uint32_t left = *waited < limit ? limit - *waited : 0;
    if (left == 0 || from >= frameCount) return from;
    const auto distance = [&](std::uint32_t t) {
        float sum = 0.0f;
        for (std::uint32_t ch = 0; ch < channelCount; ++ch) {
            const float d = wet[ch][t] - dry[static_cast<std::size_t>(ch) * frameCount + t];
            sum += d * d;
        }
        return sum;
    };
    const std::uint32_t end = left < frameCount - from ? from + left : frameCount;
    std::uint32_t start = end;
    float previous = from > 0 ? distance(from - 1) : 0.0f, current = distance(from);
    for (std::uint32_t t = from; t < end; ++t) {
        const float next = t + 1 < frameCount ? distance(t + 1) : 0.0f;
        if (current == 0.0f || (t > 0 && t + 1 < frameCount && current <= previous && current < next)) {
            start = t;
            break;
        }
        previous = current;
        current = next;
    }
    *waited += start - from;
    return start;
}

// CrossFade of one channel whose first `hold` frames keep the dry signal
// (the wet one with `keepWet`), the mix starting to move after them.
// [audio-thread]
inline void KivModuleCrossFadeAfter(const float* wet, const float* dry, float* out, float* mix, float target,
                                    float coefficient, std::uint32_t frameCount, std::uint32_t hold,
                                    bool keepWet = false) noexcept {
    const float* kept = keepWet ? wet : dry;
    if (out != kept) CopyFloats(kept, out, hold);
    CrossFade(wet + hold, dry + hold, out + hold, mix, target, coefficient,
              static_cast<std::int32_t>(frameCount - hold));
}

template <class DryPath, class Process, class Reset>
inline void KivModuleProcessWithDryPathCrossFade(float* mix, bool enabled, float coefficient, float* const* channels,
                                                std::uint32_t channelCount, std::uint32_t frameCount, float* dry,
                                                DryPath&& dryPath, Process&& process, Reset&& reset,
                                                float threshold = 1e-5f, std::uint32_t* taken = nullptr,
                                                std::uint32_t latency = 0) noexcept {
    const float start = *mix;
    const auto clear = [&] {
        reset();
        if (taken != nullptr) *taken = 0;
    };
    if (!enabled && !(start > threshold)) {
        // Switched back off while a fade-in still held the input.
        if (taken != nullptr && *taken != 0) clear();
        return;
    }
    KivModuleProcessFinite(
        channels, channelCount, frameCount,
        [&] {
            if (!(start < 1.0f) && enabled) {
                if (taken != nullptr) *taken = 0;
                process(channels);
                return;
            }
            const float target = enabled ? 1.0f : 0.0f;
            // From rest or from steady on: the first frame the mix moves.
            const bool steady = taken != nullptr && start == 1.0f - target;
            const std::uint32_t rest = steady && enabled ? KivModuleFadeInHold(taken, latency, frameCount) : 0;
            dryPath(channels, dry);
            process(channels);
            const std::uint32_t hold =
                steady ? KivModuleAlignFadeStart(channels, dry, channelCount, frameCount, rest, taken,
                                                 (enabled ? latency : 0) + KivModuleFadeWait(coefficient))
                       : 0;
            float m = start;
            for (std::uint32_t ch = 0; ch < channelCount; ++ch) {
                m = start;
                KivModuleCrossFadeAfter(channels[ch], dry + static_cast<std::size_t>(ch) * frameCount, channels[ch], &m,
                                        target, coefficient, frameCount, hold, !enabled);
            }
            if (std::fabs(target - m) < threshold) {
                m = target;
                if (target == 0.0f) clear();
                else if (taken != nullptr) *taken = 0;
            }
            *mix = m;
        },
        clear);
}

// Copies the input as the dry side of a fade.
struct KivModuleInputCopy {
    std::uint32_t channelCount, frameCount;
    void operator()(float* const* in, float* out) const noexcept {
        for (std::uint32_t ch = 0; ch < channelCount; ++ch) {
            CopyFloats(in[ch], out + static_cast<std::size_t>(ch) * frameCount, frameCount);
        }
    }
};

template <class Process, class Reset>
inline void KivModuleProcessWithEnableCrossFade(float* mix, bool enabled, float coefficient, float* const* channels,
                                                std::uint32_t channelCount, std::uint32_t frameCount, float* dry,
                                                Process&& process, Reset&& reset, float threshold = 1e-5f) noexcept {
    KivModuleProcessWithDryPathCrossFade(mix, enabled, coefficient, channels, channelCount, frameCount, dry,
                                         KivModuleInputCopy{channelCount, frameCount}, static_cast<Process&&>(process),
                                         static_cast<Reset&&>(reset), threshold);
}

template <class Process, class Reset>
inline void KivModuleProcessWithLatencyCrossFade(float* mix, std::uint32_t* taken, std::uint32_t latency, bool enabled,
                                                 float coefficient, float* const* channels, std::uint32_t channelCount,
                                                 std::uint32_t frameCount, float* dry, Process&& process,
                                                 Reset&& reset, float threshold = 1e-5f) noexcept {
    KivModuleProcessWithDryPathCrossFade(mix, enabled, coefficient, channels, channelCount, frameCount, dry,
                                         KivModuleInputCopy{channelCount, frameCount}, static_cast<Process&&>(process),
                                         static_cast<Reset&&>(reset), threshold, taken, latency);
}
