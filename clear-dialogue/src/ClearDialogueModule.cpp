// The clear dialogue module's run time: instance layout, Init, Process with
// its enable cross-fade, Reset, latency and the flag verbs. Process, Reset,
// SetCompiledParameters and the flag verbs are [audio-thread]: they touch
// only the instance memory laid out by Init.
#include <cmath>
#include <cstddef>
#include <cstring>

#include "kiv/clear-dialogue/ClearDialogueEnhancer.h"
#include "kiv/clear-dialogue/ClearDialogueModule.h"
#include "kiv/clear-dialogue/MultiRatePath.h"
#include "kiv/dsp/CrossFade.h"
#include "kiv/dsp/FloatArrays.h"
#include "kiv/dsp/KivModuleShell.h"
#include "kiv/sample-rate-converter/SampleRateConverter.h"

// Runs a stream through the dialogue enhancer in frames of 1024 samples, whatever the host's block
// size and supported rate. MakePlan works out every size and offset; the size query and Init both
// call it, so they agree on the layout. Init then stores pointers to the regions in Head, which
// sits at the start of the instance memory. Process sends a block through the optional first
// converter, input FIFO, decimation, enhancer, interpolation, optional second converter and output
// FIFO, and cross-fades the result with a dry copy while the gain is moving. Process and Release
// need a successful Init, which the marker in Head records.
extern "C" const std::uint8_t kivClearDialogueEmbeddedModel[];
extern "C" const std::uint8_t kivClearDialogueEmbeddedModelEnd[];

namespace {

namespace Src = KivSampleRateConverter_1;

constexpr std::uint64_t kHeaderSize = 256;
constexpr std::uint64_t kCompiledSize = sizeof(KivClearDialogueCompiledParameters);
constexpr std::int32_t kEmbeddedModelSize = 194464;
// Used twice in Process: with the module off, a gain no greater than this counts as silence, and a
// gain closer than this to its target is set to the target, which ends the fade.
constexpr float kSnap = 0.00001f;
// Bounds the channel pointer arrays that RunPipeline and DrainFrames keep on the stack. Process
// turns down a larger count before it indexes the caller's array.
constexpr std::uint32_t kMaxChannels = 12;

// Control block laid over the first bytes of the instance. Its pointers are absolute addresses
// into the same memory, so an initialised instance must not be moved or copied elsewhere.
struct Head {
    KivModuleConfig config;
    // Equals KivModuleInitialisedMarker while the instance is usable. Init writes it before its
    // last steps because ApplyCompiled demands it, and clears it again if one of them fails.
    std::uint64_t marker;
    // The last record accepted in full. SetCompiled overwrites it only after the enhancer and
    // stages took every value, so it can serve as the source for a restore.
    KivClearDialogueCompiledParameters* compiled;
    // Share of the processed signal: at 1 with the module enabled the output is the pipeline's
    // alone, at 0 with it disabled the block is not touched. It persists between blocks, so a fade
    // can span several of them.
    float crossFadeGain;
    // Frames the processed side still needs before a fade-in from silence
    // may start; -1 while the pipeline is cold (after Init or a reset).
    std::int32_t warmup;
    // Copy of the host block taken before the pipeline overwrites it. Channel c starts at c *
    // inputFrameCount, without padding between channels.
    float* dry;
    // Selects only the target of the cross-fade; crossFadeGain follows it over the next Process
    // calls.
    std::uint32_t enabled;
    // Frames per channel that conv1Out can hold, conversionParts times the converted size of one
    // part; 0 when the stream needs no converter.
    std::uint32_t convInFrames;
    std::uint32_t convOutFrames;
    std::uint32_t familyRate;
    ClearDialogueFifo inputFifo;
    ClearDialogueFifo outputFifo;
    // Frames the input FIFO is set to hold after each reset. They delay the stream, so
    // PipelineLatency counts them.
    std::uint32_t inputPrefill;
    // Converter 1 takes the host block in this many equal parts, so that its
    // output block stays within the converter's 4096 frames.
    std::uint32_t conversionParts;
    ClearDialogueHalfBandStages* stages;
    ClearDialogueStageBuffers* stageBuffers;
    // Both tables stay null without a converter: Init demands zero-filled memory and sets them
    // only in converter mode. ResetSignal relies on that null.
    float** conv1Out;
    float** conv2Out;
    Src::KivSampleRateConverterInst* conv1;
    Src::KivSampleRateConverterInst* conv2;
    ClearDialogueEnhancer* enhancer;
    void* enhancerScratch;
};
// The first planned region starts at kHeaderSize, so a larger Head would overlap it.
static_assert(sizeof(Head) <= kHeaderSize);
static_assert(offsetof(Head, marker) == 24);

Head* HeadOf(KivModuleInst* inst) { return reinterpret_cast<Head*>(inst); }

std::uint64_t Up(std::uint64_t x) { return KivModuleAlignUp(x); }

// Stream frames that become one 1024-sample enhancer frame. A 44.1 kHz multiple falls in the same
// bracket as the rate it is converted to: 88200 and 96000 both give 2048, so the answer holds
// before and after conversion.
std::uint32_t FrameLength(std::uint32_t rate) { return rate <= 48000 ? 1024u : (rate <= 96000 ? 2048u : 4096u); }
// Decimation ratio between the family rate and the enhancer: 1, 2 or 4.
std::uint32_t StageFactor(std::uint32_t rate) { return FrameLength(rate) / 1024u; }
// Grows with StageFactor: 4352 times 1, 2 or 4.
std::uint32_t DelayCapacity(std::uint32_t rate) { return rate <= 48000 ? 4352u : (rate <= 96000 ? 8704u : 17408u); }
// The half-band stages' own delay at the family rate, beyond k enhancer
// frames: 7 frames through one split and back, 19 through two, where an
// impulse through the stages comes out.
std::uint32_t StageDelay(std::uint32_t rate) { return rate <= 48000 ? 0u : (rate <= 96000 ? 7u : 19u); }
// Raises a multiple of 44.1 kHz to the matching multiple of 48 kHz and leaves other rates alone. A
// result that differs from the input is what switches converter mode on.
std::uint32_t FamilyRate(std::uint32_t rate)
{
    switch (rate) {
        case 44100: return 48000;
        case 88200: return 96000;
        case 176400: return 192000;
        default: return rate;
    }
}

// Single source of the creation arguments. MakePlan sizes the enhancer's memory with them and Init
// creates it with them; if the two differed, the reserved region might not fit.
EnhancerCreateConfig CreateConfig()
{
    return {kivClearDialogueEmbeddedModel, kEmbeddedModelSize, 0, 0, 1};
}

// Every region of an instance, as offsets from its start.
struct Plan {
    bool converter = false;
    std::uint32_t n = 0, frames = 0, rate = 0, family = 0, frameLength = 0;
    // n2 is what converter 2 yields for one pipeline frame, part and partOut are the host and
    // converted frames of one part, and nin is the number of frames that enter the input FIFO per
    // block.
    std::uint32_t n1 = 0, n2 = 0, nin = 0, parts = 1, part = 0, partOut = 0;
    std::uint32_t inCapacity = 0, outCapacity = 0, inPrefill = 0;
    Src::KivSampleRateConverterConfig conv1{}, conv2{};
    KivModuleConfig enhancerConfig{};
    std::uint32_t persistent = 0, scratch = 0;
    // Byte offsets from the instance start. The converter offsets stay 0 when there is no
    // converter; end is the total size the caller must provide.
    std::uint64_t conv1At = 0, conv2At = 0, conv1OutAt = 0, conv2OutAt = 0, inFifoAt = 0, outFifoAt = 0, dryAt = 0,
                  compiledAt = 0, persistentAt = 0, scratchAt = 0, stagesAt = 0, buffersAt = 0,
                  end = 0;
};

KivModuleResult MapConverter(std::int32_t r) { return kivClearDialogueMapResult(r); }

// Walks a running offset through the regions in a fixed order and touches no instance memory. The
// result depends only on the configuration, which lets Init rebuild the plan that the size query
// reported. On an error the plan is incomplete and must not be used.
KivModuleResult MakePlan(const KivModuleConfig& c, Plan& p)
{
    p.n = c.inputChannelCount;
    p.frames = c.inputFrameCount;
    p.rate = c.inputSampleRate;
    p.family = FamilyRate(p.rate);
    p.frameLength = FrameLength(p.rate);
    p.converter = p.family != p.rate;
    if (const KivModuleResult r = kivClearDialogueGetEnhancerConfig(&c, &p.enhancerConfig); r != 0) return r;

    std::uint64_t at = kHeaderSize;
    if (p.converter) {
        Src::KivSampleRateConverterParameters defaults{};
        Src::kivSampleRateConverterGetDefaultParameters(&defaults);
        if (const auto r = Src::kivSampleRateConverterComputeOutputBlockSize(p.rate, p.frames, p.family, &p.n1); r != 0) {
            return MapConverter(r);
        }
        // The fewest equal parts whose converted size the converter takes.
        p.parts = 0;
        // Counting up makes the first fit the fewest parts. For 8192 frames from 44100 to 48000,
        // one part gives about 8916 and two give about 4458 each, both over 4096; three do not
        // divide the block; four parts of 2048 give about 2229 each and fit, provided the
        // converter accepts these sizes.
        for (std::uint32_t d = 1; d <= p.frames && p.parts == 0; ++d) {
            // Unequal parts and parts under 32 frames are passed over. If no divisor is left,
            // parts stays 0 and the block size is refused below.
            if (p.frames % d != 0 || p.frames / d < 32) continue;
            std::uint32_t out = 0;
            if (Src::kivSampleRateConverterComputeOutputBlockSize(p.rate, p.frames / d, p.family, &out) == 0 &&
                out <= 4096) {
                p.parts = d;
                p.part = p.frames / d;
                p.partOut = out;
            }
        }
        if (p.parts == 0) return KivResult::FrameCountUnsupported;
        if (const auto r = Src::kivSampleRateConverterComputeOutputBlockSize(p.family, p.frameLength, p.rate, &p.n2);
            r != 0) {
            return MapConverter(r);
        }
        // Converter 1 is configured for one part, not the whole block, and converter 2 for one
        // pipeline frame, because RunPipeline calls the first once per part and DrainFrames calls
        // the second once per frame.
        p.conv1 = {p.rate, p.part, p.n, p.family, p.partOut, p.n, defaults};
        p.conv2 = {p.family, p.frameLength, p.n, p.rate, p.n2, p.n, defaults};
        std::uint64_t s1 = 0, s2 = 0;
        if (const auto r = Src::kivSampleRateConverterGetInstanceSize(&p.conv1, &s1); r != 0) return MapConverter(r);
        if (const auto r = Src::kivSampleRateConverterGetInstanceSize(&p.conv2, &s2); r != 0) return MapConverter(r);
        p.conv1At = at;
        at += Up(s1);
        p.conv2At = at;
        at += Up(s2);
        p.conv1OutAt = at;
        // Room for n pointers and then n buffers, each rounded up on its own. This must match the
        // arithmetic in LayChannels. A buffer holds the output of all parts, since RunPipeline
        // places them one after another.
        at += Up(8ull * p.n) + p.n * Up(4ull * p.parts * p.partOut);
        p.conv2OutAt = at;
        at += Up(8ull * p.n) + p.n * Up(4ull * p.n2);
    }
    // In converter mode the count entering per block varies, so the input FIFO
    // always keeps a frame of room and a frame of pre-fill.
    p.nin = p.converter ? p.parts * p.partOut : p.frames;
    // At 48 kHz a 480-frame block is partial: the FIFO gets 480 + 1024 = 1504 frames of room and
    // 1024 of pre-fill. The first block then completes a frame and yields 1024 output frames;
    // without the pre-fill only 480 would be waiting and the output would run short. A 2048-frame
    // block holds two whole frames, needs no pre-fill and gets 2048 frames of room.
    const bool partial = p.converter || p.nin % p.frameLength != 0;
    p.inCapacity = partial ? p.nin + p.frameLength : (p.nin > p.frameLength ? p.nin : p.frameLength);
    p.inPrefill = partial ? p.frameLength : 0;
    // Room for twice the larger of a pipeline frame and a host block, so output left from earlier
    // blocks can wait beside a new frame. With 480-frame blocks at 48 kHz this is 2048.
    p.outCapacity = 2 * (p.frameLength > p.frames ? p.frameLength : p.frames);
    p.inFifoAt = at;
    at += Up(ClearDialogueFifoStorageSize(static_cast<std::int32_t>(p.n), static_cast<std::int32_t>(p.inCapacity)));
    p.outFifoAt = at;
    at += Up(ClearDialogueFifoStorageSize(static_cast<std::int32_t>(p.n), static_cast<std::int32_t>(p.outCapacity)));
    p.dryAt = at;
    // Only the total is rounded up, because Process addresses the channels at c * frames.
    at += Up(4ull * p.n * p.frames);
    p.compiledAt = at;
    at += kCompiledSize;

    const EnhancerCreateConfig create = CreateConfig();
    if (ClearDialogueEnhancerGetMemorySizes(&create, &p.persistent, &p.scratch) != 0) return KivResult::InnerFailure;
    p.persistentAt = at;
    at += Up(p.persistent);
    p.scratchAt = at;
    at += Up(p.scratch);

    std::uint64_t stages = 0, buffers = 0;
    if (ClearDialogueStagesGetSize(&c, static_cast<std::int32_t>(DelayCapacity(p.rate)), &stages) != 0 ||
        ClearDialogueStageBuffersGetSize(&c, &p.enhancerConfig, &buffers) != 0) {
        return KivResult::InnerFailure;
    }
    p.stagesAt = at;
    at += Up(stages);
    p.buffersAt = at;
    at += Up(buffers);
    p.end = at;
    return KivResult::Success;
}

// A pointer array at `at` and n buffers of `frames` floats after it.
float** LayChannels(std::uint8_t* base, std::uint64_t at, std::uint32_t n, std::uint32_t frames)
{
    auto** pointers = reinterpret_cast<float**>(base + at);
    // The pointer array is rounded up before the first buffer, and each buffer is rounded in turn,
    // just as MakePlan reserved them.
    std::uint64_t buffer = at + Up(8ull * n);
    for (std::uint32_t c = 0; c < n; ++c) {
        pointers[c] = reinterpret_cast<float*>(base + buffer);
        buffer += Up(4ull * frames);
    }
    return pointers;
}

using Runtime = KivModuleRuntime<Head>;

KivModuleResult Initialised(KivModuleInst* inst) { return Runtime::Initialised(inst); }

// Adds the enhancer's two reported delays, counted in samples at the enhancer's rate. The output
// is written only when both queries succeed.
KivModuleResult EnhancerLatency(Head& h, std::int32_t* e)
{
    std::int32_t latency = 0, loudness = 0;
    std::uint32_t size = 4;
    if (ClearDialogueEnhancerGetProperty(h.enhancer, EnhancerProperty::Latency, &latency, &size) != 0) {
        return KivResult::InnerFailure;
    }
    // The call receives size by pointer and may change it, so it is set again before the second
    // query.
    size = 4;
    if (ClearDialogueEnhancerGetProperty(h.enhancer, EnhancerProperty::LoudnessLatency, &loudness, &size) != 0) {
        return KivResult::InnerFailure;
    }
    *e = latency + loudness;
    return KivResult::Success;
}

// The stream's delay through the pipeline, in stream frames.
KivModuleResult PipelineLatency(Head& h, std::uint32_t* latency)
{
    std::int32_t e = 0;
    if (const KivModuleResult r = EnhancerLatency(h, &e); r != 0) return r;
    const std::uint32_t r = h.config.inputSampleRate;
    std::int32_t c1 = 0;
    std::uint32_t c2 = 0;
    // Converter 1's delay joins the sum at the family rate, as it lies ahead of the scaling;
    // converter 2's is already in stream frames and is added after it.
    if (h.conv1 != nullptr) {
        if (const auto code = Src::kivSampleRateConverterGetCurrentLatency(h.conv1, &c1); code != 0) {
            return kivClearDialogueMapResult(code);
        }
        // Converter 2's own delay, at the stream rate.
        std::int32_t back = 0;
        if (const auto code = Src::kivSampleRateConverterGetCurrentLatency(h.conv2, &back); code != 0) {
            return kivClearDialogueMapResult(code);
        }
        c2 = static_cast<std::uint32_t>(back);
    }
    // Everything here is counted at the family rate; the enhancer's delay is multiplied by the
    // stage factor to get there. Suppose 88200 Hz, a pre-fill of 2048, no converter delay and e =
    // 1000: 2048 + 7 + 2 * 1000 = 4055, and times 88200 / 96000 that is about 3725.5, which rounds
    // to 3726.
    const std::int64_t base = static_cast<std::int64_t>(h.inputPrefill) + c1 + StageDelay(r) +
                              static_cast<std::int64_t>(StageFactor(r)) * e;
    // Rounded: truncating loses up to a frame of the scaled part.
    const float scaled = static_cast<float>(base) * (static_cast<float>(r) / static_cast<float>(h.familyRate));
    *latency = static_cast<std::uint32_t>(std::lround(scaled)) + c2;
    return KivResult::Success;
}

// Clears every signal state; the flag, gain and compiled record stay.
KivModuleResult ResetSignal(Head& h)
{
    const std::uint32_t n = h.config.inputChannelCount;
    // The pre-fill has to come back with every reset; after a plain reset, partial blocks would
    // find too little output.
    ClearDialogueFifoResetWithPrefill(&h.inputFifo, static_cast<std::int32_t>(h.inputPrefill));
    ClearDialogueFifoReset(&h.outputFifo);
    ClearDialogueStagesReset(h.stages);
    if (h.conv1 != nullptr) Src::kivSampleRateConverterFlush(h.conv1);
    if (h.conv2 != nullptr) Src::kivSampleRateConverterFlush(h.conv2);
    // Without a converter conv1Out is null and the loop body does not run.
    for (std::uint32_t c = 0; c < n && h.conv1Out != nullptr; ++c) {
        ZeroFloats(h.conv1Out[c], h.convInFrames);
        ZeroFloats(h.conv2Out[c], h.convOutFrames);
    }
    // The delay lines are empty again, so the next fade-in from silence has to work out its
    // waiting time afresh.
    h.warmup = -1;
    // The enhancer comes last, so the rest is cleared even when its reset fails.
    return ClearDialogueEnhancerReset(h.enhancer) == 0 ? KivResult::Success : KivResult::InnerFailure;
}

// Runs every complete frame the input FIFO holds through the enhancer while
// the output FIFO has room for it.
KivModuleResult DrainFrames(Head& h)
{
    const std::int32_t l = static_cast<std::int32_t>(FrameLength(h.config.inputSampleRate));
    const std::uint32_t n = h.config.inputChannelCount;
    const std::int32_t layout = ClearDialogueLayoutCode(static_cast<std::int32_t>(n));
    // Each pass takes exactly one frame from the input, so the loop ends; 2048 waiting frames at
    // 48 kHz make two passes. An incomplete frame stays in the FIFO for the next block.
    while (h.inputFifo.fill >= l && ClearDialogueFifoFree(&h.outputFifo) >= l) {
        // These buffers serve both ways: the frame is read into them, and after
        // ClearDialogueInterpolate they hold the processed frame that goes on to converter 2 or
        // the output FIFO.
        float** stream = ClearDialogueStageBuffersStreamRate(h.stageBuffers);
        if (!ClearDialogueFifoRead(&h.inputFifo, stream, l)) return KivResult::InnerFailure;
        if (ClearDialogueDecimate(h.stages, h.stageBuffers) != 0) return KivResult::InnerFailure;
        // In place: the enhancer takes its input in before it writes.
        float* frame[kMaxChannels];
        // The reorder works on a local pointer array, so whatever it does to the pointers leaves
        // the order of the low1 table alone.
        for (std::uint32_t c = 0; c < n; ++c) frame[c] = h.stageBuffers->low1[c];
        if (ClearDialogueReorderToEnhancer(frame, layout) != 0) return -1007000;
        if (ClearDialogueEnhancerProcess(h.enhancer, frame, frame, ClearDialogueEnhancerFrame, h.enhancerScratch) != 0) {
            return KivResult::InnerFailure;
        }
        if (ClearDialogueInterpolate(h.stages, h.stageBuffers) != 0) return KivResult::InnerFailure;
        if (h.conv2 != nullptr) {
            std::uint32_t produced = 0;
            if (const auto r = Src::kivSampleRateConverterProcess(h.conv2, stream, h.conv2Out, &produced); r != 0) {
                return kivClearDialogueMapResult(r);
            }
            // The amount produced is known only after the call, so the room is checked against it
            // before writing.
            if (static_cast<std::int32_t>(produced) > ClearDialogueFifoFree(&h.outputFifo)) return KivResult::InnerFailure;
            ClearDialogueFifoWrite(&h.outputFifo, h.conv2Out, static_cast<std::int32_t>(produced));
        } else {
            ClearDialogueFifoWrite(&h.outputFifo, stream, l);
        }
    }
    return KivResult::Success;
}

// One host block through converter, FIFOs, stages and enhancer, in place.
KivModuleResult RunPipeline(Head& h, float* const* channels)
{
    const std::uint32_t n = h.config.inputChannelCount;
    const std::uint32_t frames = h.config.inputFrameCount;
    float* const* entering = channels;
    std::uint32_t m = frames;
    if (h.conv1 != nullptr) {
        // The division is exact because MakePlan accepts only a divisor of the block length.
        const std::uint32_t part = frames / h.conversionParts;
        m = 0;
        for (std::uint32_t j = 0; j < h.conversionParts; ++j) {
            float* in[kMaxChannels];
            float* out[kMaxChannels];
            for (std::uint32_t c = 0; c < n; ++c) {
                in[c] = channels[c] + j * part;
                // Output is packed by what was actually produced, so the parts join without gaps
                // even if their sizes vary. With four parts of 2048 the inputs start at 0, 2048,
                // 4096 and 6144.
                out[c] = h.conv1Out[c] + m;
            }
            std::uint32_t produced = 0;
            if (const auto r = Src::kivSampleRateConverterProcess(h.conv1, in, out, &produced); r != 0) {
                return kivClearDialogueMapResult(r);
            }
            m += produced;
        }
        entering = h.conv1Out;
    }
    // Drain first when the FIFO cannot take the block.
    if (ClearDialogueFifoFree(&h.inputFifo) < static_cast<std::int32_t>(m)) {
        if (const KivModuleResult r = DrainFrames(h); r != 0) return r;
        if (ClearDialogueFifoFree(&h.inputFifo) < static_cast<std::int32_t>(m)) return KivResult::InnerFailure;
    }
    // From here the FIFO holds the whole block, so the host's buffers may be overwritten. An
    // earlier error return leaves their samples as they were.
    ClearDialogueFifoWrite(&h.inputFifo, entering, static_cast<std::int32_t>(m));
    if (const KivModuleResult r = DrainFrames(h); r != 0) return r;
    // Too little output gives a silent block and an error, never a partly filled one.
    if (h.outputFifo.fill < static_cast<std::int32_t>(frames)) {
        for (std::uint32_t c = 0; c < n; ++c) ZeroFloats(channels[c], frames);
        // Start over from the pre-filled state, so that one short block does
        // not leave every later one short as well.
        ResetSignal(h);
        return KivResult::InnerFailure;
    }
    ClearDialogueFifoRead(&h.outputFifo, channels, static_cast<std::int32_t>(frames));
    return KivResult::Success;
}

// Hands a record's values to the enhancer and, where a band split runs, its
// delay to the stage set. A refused value stops at once: what came before it
// is applied.
KivModuleResult ApplyCompiled(Head& h, const KivClearDialogueCompiledParameters& r)
{
    const struct {
        std::uint32_t id;
        const void* value;
    } properties[] = {
        {EnhancerProperty::Level, &r.level},
        {EnhancerProperty::InputGain, &r.inputGain},
        {EnhancerProperty::LevelCurve, &r.levelCurve},
        {EnhancerProperty::PresenceFilterEnable, &r.presenceFilterEnable},
        {EnhancerProperty::PresenceFilterGain, &r.presenceFilterGain},
        {EnhancerProperty::CentreInLRGain, &r.centreInLRGain},
        {EnhancerProperty::CentreOutGain, &r.centreOutGain},
    };
    // The values go in one by one, so a refusal midway leaves the earlier ones active. SetCompiled
    // deals with that when asked to restore.
    for (const auto& p : properties) {
        if (ClearDialogueEnhancerSetProperty(h.enhancer, p.id, p.value, 4) != 0) return KivResult::InnerFailure;
    }
    std::uint32_t words[9];
    // The loudness part is read as nine raw words, so that each flag can be cut down to its low
    // byte below. A first word of 0xAABBCC01 would still give enable = 1, whatever its other bytes
    // hold.
    std::memcpy(words, &r.loudness, sizeof words);
    EnhancerLoudnessSettings loudness{};
    loudness.enable = static_cast<std::int32_t>(words[0] & 0xFFu);
    loudness.targetLoudness = static_cast<std::int32_t>(words[1]);
    loudness.preset = static_cast<std::int32_t>(words[2]);
    loudness.discard = static_cast<std::int32_t>(words[3]);
    loudness.latencyMode = static_cast<std::int32_t>(words[4]);
    loudness.latency = 0;
    loudness.maxGain = static_cast<std::int32_t>(words[5]);
    loudness.noiseManagerSpectralFlatness = static_cast<std::int32_t>(words[7]);
    loudness.noiseManagerSumThreshold = static_cast<std::int32_t>(words[8]);
    loudness.noiseManagerEnable = static_cast<std::int32_t>(words[6] & 0xFFu);
    if (ClearDialogueEnhancerSetLoudnessParameters(h.enhancer, &loudness) != 0) return KivResult::InnerFailure;
    // This is why Init sets the marker before it applies its first record.
    if (h.marker != KivModuleInitialisedMarker) return KivResult::NotInitialised;
    // Below 88.2 kHz no band split runs and the high band has no delay line
    // to keep in step: the stage set's lines are not asked to hold E.
    if (StageFactor(h.config.inputSampleRate) == 1) return KivResult::Success;
    std::int32_t e = 0;
    // Asked only after the new settings are in, so that the high band is delayed by the latency
    // the enhancer reports with them.
    if (EnhancerLatency(h, &e) != 0) return KivResult::InnerFailure;
    if (ClearDialogueSetHighBandDelay(h.stages, e) != 0) return KivResult::InnerFailure;
    return KivResult::Success;
}

// Applies a record to an initialised instance. A refused record leaves the
// instance running on the one it had: with `restore`, whatever part of the
// new record reached the enhancer is set back from the stored copy.
KivModuleResult SetCompiled(Head& h, const KivClearDialogueCompiledParameters& compiled, bool restore)
{
    // Runs before anything is changed, so a record that fails this check has no effect at all.
    if (const KivModuleResult r = kivClearDialogueCheckCompiledParameters(&h.config, &compiled); r != 0) return r;
    // A coefficient outside (0, 1] would never settle the cross-fade.
    const float c = compiled.crossFadeCoefficient;
    // Written as a negated range so that NaN, for which both comparisons are false, is refused as
    // well.
    if (!(c > 0.0f && c <= 1.0f)) return KivResult::InnerFailure;
    if (const KivModuleResult r = ApplyCompiled(h, compiled); r != 0) {
        // The caller gets the error of the refused record, not the outcome of the restore. Init
        // passes false because no earlier record is stored at that point.
        if (restore) ApplyCompiled(h, *h.compiled);
        return r;
    }
    // Stored last, so h.compiled describes only settings that were fully applied.
    std::memcpy(h.compiled, &compiled, kCompiledSize);
    return KivResult::Success;
}

}  // namespace

// Translates converter result codes into this module's. Four are renumbered, such as -1003008 to
// -1006002; the listed others pass through, and a code not listed becomes InnerFailure.
KivModuleResult kivClearDialogueMapResult(std::int32_t code) noexcept
{
    switch (code) {
        case 0: return KivResult::Success;
        case -1003008: return -1006002;
        case -1003007: return -1006001;
        case -1003006: return -1006000;
        case -1003005: return -1003002;
        case -1003004:
        case -1003003:
        case -1003002:
        case -1003001:
        case -1003000:
        case -1002003:
        case -1002001:
        case -1002000:
        case -1001002:
        case -1001001:
        case -1001000: return code;
        default: return KivResult::InnerFailure;
    }
}

// Checks only for null pointers. A rate the module does not support comes back unchanged with
// Success.
KivModuleResult kivClearDialogueGetFamilyRate(const KivModuleConfig* config, std::uint32_t* rate) noexcept
{
    if (config == nullptr || rate == nullptr) return KivResult::NullArgument;
    *rate = FamilyRate(config->inputSampleRate);
    return KivResult::Success;
}

KivModuleResult kivClearDialogueGetFrameLength(const KivModuleConfig* config, std::uint32_t* frames) noexcept
{
    if (config == nullptr || frames == nullptr) return KivResult::NullArgument;
    *frames = FrameLength(config->inputSampleRate);
    return KivResult::Success;
}

// Unlike the two queries above, this one validates the configuration first, so an unsupported rate
// gives an error and not a capacity.
KivModuleResult kivClearDialogueGetDelayCapacity(const KivModuleConfig* config, std::uint32_t* capacity) noexcept
{
    if (config == nullptr || capacity == nullptr) return KivResult::NullArgument;
    if (const KivModuleResult r = kivClearDialogueCheckConfig(config); r != 0) return r;
    *capacity = DelayCapacity(config->inputSampleRate);
    return KivResult::Success;
}

// Reports the size for the whole host block, not for the parts MakePlan may cut it into. A size of
// 0 with Success means that the stream needs no conversion.
KivModuleResult kivClearDialogueGetConvertedBlockSize(const KivModuleConfig* config, std::uint32_t* frames) noexcept
{
    if (config == nullptr || frames == nullptr) return KivResult::NullArgument;
    const std::uint32_t r = config->inputSampleRate;
    const std::uint32_t f = FamilyRate(r);
    *frames = 0;
    if (f == r) return KivResult::Success;
    return kivClearDialogueMapResult(
        Src::kivSampleRateConverterComputeOutputBlockSize(r, config->inputFrameCount, f, frames));
}

// Copies the configuration, then replaces the frame counts with 1024 and divides the four high
// rates by the stage factor: 192000 / 4 = 48000. Other fields and lower rates stay as given.
KivModuleResult kivClearDialogueGetEnhancerConfig(const KivModuleConfig* config, KivModuleConfig* enhancer) noexcept
{
    if (config == nullptr || enhancer == nullptr) return KivResult::NullArgument;
    *enhancer = *config;
    const std::uint32_t k = StageFactor(config->inputSampleRate);
    const std::uint32_t r = config->inputSampleRate;
    if (r == 88200 || r == 96000 || r == 176400 || r == 192000) {
        enhancer->inputSampleRate = r / k;
        enhancer->outputSampleRate = r / k;
    }
    enhancer->inputFrameCount = 1024;
    enhancer->outputFrameCount = 1024;
    return KivResult::Success;
}

// Builds the same plan as Init and returns its end offset; size is written only on success.
KivModuleResult kivClearDialogueGetInstanceSize(const KivModuleConfig* config, std::uint64_t* size) noexcept
{
    if (config == nullptr || size == nullptr) return KivResult::NullArgument;
    if (const KivModuleResult r = kivClearDialogueCheckConfig(config); r != 0) return r;
    Plan plan;
    if (const KivModuleResult r = MakePlan(*config, plan); r != 0) return r;
    *size = plan.end;
    return KivResult::Success;
}

// Validates the arguments, lays out the regions, creates the enhancer and applies the first
// record, in that order. The memory must be aligned, zero-filled over the planned size, and stay
// in place for the life of the instance.
KivModuleResult kivClearDialogueInit(KivModuleInst* inst, const KivModuleConfig* config,
                                     const KivClearDialogueCompiledParameters* compiled, bool enabled) noexcept
{
    if (inst == nullptr || config == nullptr || compiled == nullptr) return KivResult::NullArgument;
    if (const KivModuleResult r = kivClearDialogueCheckConfig(config); r != 0) return r;
    if (const KivModuleResult r = kivClearDialogueCheckCompiledParameters(config, compiled); r != 0) return r;
    if (!KivModuleIsAligned(inst)) return KivResult::NotAligned;
    Head& h = *HeadOf(inst);
    // A live instance must be released before it can be initialised again.
    if (h.marker == KivModuleInitialisedMarker) return KivResult::AlreadyInitialised;
    h.marker = 0;
    Plan plan;
    if (const KivModuleResult r = MakePlan(*config, plan); r != 0) return r;
    // Release clears only the marker in Head, so memory that is used again has to be zeroed by the
    // caller first. Later steps depend on it: unset pointers must read as null.
    if (!KivModuleIsZeroFilled(inst, plan.end)) return KivResult::InvalidArgument;

    auto* base = reinterpret_cast<std::uint8_t*>(inst);
    const std::uint32_t n = plan.n;
    h.config = *config;
    h.familyRate = plan.family;
    h.conv1 = nullptr;
    h.conv2 = nullptr;
    h.convInFrames = plan.parts * plan.partOut;
    h.conversionParts = plan.parts;
    h.convOutFrames = plan.n2;
    if (plan.converter) {
        h.conv1 = reinterpret_cast<Src::KivSampleRateConverterInst*>(base + plan.conv1At);
        h.conv2 = reinterpret_cast<Src::KivSampleRateConverterInst*>(base + plan.conv2At);
        if (const auto r = Src::kivSampleRateConverterInit(h.conv1, &plan.conv1); r != 0) return MapConverter(r);
        if (const auto r = Src::kivSampleRateConverterInit(h.conv2, &plan.conv2); r != 0) return MapConverter(r);
        h.conv1Out = LayChannels(base, plan.conv1OutAt, n, plan.parts * plan.partOut);
        h.conv2Out = LayChannels(base, plan.conv2OutAt, n, plan.n2);
    }
    if (ClearDialogueFifoLayout(&h.inputFifo, base + plan.inFifoAt, static_cast<std::int32_t>(n),
                                static_cast<std::int32_t>(plan.inCapacity)) == nullptr ||
        ClearDialogueFifoLayout(&h.outputFifo, base + plan.outFifoAt, static_cast<std::int32_t>(n),
                                static_cast<std::int32_t>(plan.outCapacity)) == nullptr) {
        return KivResult::InnerFailure;
    }
    // Only recorded here; the ResetSignal call at the end is what puts the pre-fill into the FIFO.
    h.inputPrefill = plan.inPrefill;
    h.dry = reinterpret_cast<float*>(base + plan.dryAt);
    h.compiled = reinterpret_cast<KivClearDialogueCompiledParameters*>(base + plan.compiledAt);

    void* persistent = base + plan.persistentAt;
    h.enhancerScratch = base + plan.scratchAt;
    const EnhancerCreateConfig create = CreateConfig();
    ClearDialogueEnhancer* enhancer = nullptr;
    if (ClearDialogueEnhancerCreate(&enhancer, persistent, plan.persistent, nullptr, &create) != 0 ||
        enhancer == nullptr) {
        return KivResult::InnerFailure;
    }
    h.enhancer = enhancer;
    if (ClearDialogueEnhancerSetDefaults(enhancer) != 0) return KivResult::InnerFailure;
    std::int32_t mask = 0;
    // Each mask has as many set bits as there are channels: 6 is bits 1 and 2, 63 is bits 0 to 5,
    // and 1959 is bits 0, 1, 2, 5 and 7 to 10.
    switch (n) {
        case 2: mask = 6; break;
        case 6: mask = 63; break;
        case 8: mask = 1959; break;
        default: return KivResult::InputChannelsUnsupported;
    }
    if (ClearDialogueEnhancerSetProperty(enhancer, EnhancerProperty::ChannelMask, &mask, 4) != 0) {
        return KivResult::InnerFailure;
    }
    h.stages = reinterpret_cast<ClearDialogueHalfBandStages*>(base + plan.stagesAt);
    h.stageBuffers = reinterpret_cast<ClearDialogueStageBuffers*>(base + plan.buffersAt);

    h.enabled = enabled ? 1u : 0u;
    // Set ahead of SetCompiled, which fails without it. Every failure from here on must put it
    // back to 0.
    h.marker = KivModuleInitialisedMarker;
    if (ClearDialogueStagesInit(h.stages, config, static_cast<std::int32_t>(DelayCapacity(plan.rate))) != 0 ||
        ClearDialogueStageBuffersLayout(h.stageBuffers, config, &plan.enhancerConfig) != 0) {
        h.marker = 0;
        return KivResult::InnerFailure;
    }
    // Starts at the target, so an instance that begins enabled gives the processed signal from its
    // first block, without a fade.
    h.crossFadeGain = enabled ? 1.0f : 0.0f;
    if (const KivModuleResult r = SetCompiled(h, *compiled, false); r != 0) {
        h.marker = 0;
        return r;
    }
    ResetSignal(h);
    return KivResult::Success;
}

// Asks for a restore, so a record refused midway does not leave a mixture of old and new settings.
// The values are copied, and a new cross-fade coefficient is used from the next block on.
KivModuleResult kivClearDialogueSetCompiledParameters(KivModuleInst* inst,
                                                      const KivClearDialogueCompiledParameters* compiled) noexcept
{
    if (inst == nullptr || compiled == nullptr) return KivResult::NullArgument;
    if (const KivModuleResult r = Initialised(inst); r != 0) return r;
    return SetCompiled(*HeadOf(inst), *compiled, true);
}

// Works in place on one host block of inputFrameCount frames per channel. Depending on flag and
// gain, the block passes untouched, is replaced by the pipeline's output, or is mixed from both.
KivModuleResult kivClearDialogueProcess(KivModuleInst* inst, float* const* channels) noexcept
{
    if (inst == nullptr || channels == nullptr) return KivResult::NullArgument;
    if (!KivModuleIsAligned(inst)) return KivResult::NotAligned;
    Head& h = *HeadOf(inst);
    const std::uint32_t n = h.config.inputChannelCount;
    // The count comes from memory whose marker is not yet checked, so it is bounded before it is
    // used to index the channels.
    if (n > kMaxChannels) return KivResult::NotInitialised;
    for (std::uint32_t c = 0; c < n; ++c) {
        if (channels[c] == nullptr) return KivResult::NullArgument;
        if (!KivModuleIsAligned(channels[c])) return KivResult::NotAligned;
    }
    if (h.marker != KivModuleInitialisedMarker) return KivResult::NotInitialised;
    if (n != 2 && n != 6 && n != 8) return KivResult::InputChannelsUnsupported;
    if (h.familyRate != h.config.inputSampleRate && (h.conv1 == nullptr || h.conv2 == nullptr)) return -1006003;

    const std::uint32_t frames = h.config.inputFrameCount;
    const float start = h.crossFadeGain;
    const bool enabled = h.enabled != 0;
    if (!enabled && !(start > kSnap)) return KivResult::Success;  // off: the block passes untouched
    // Only an enabled module at full gain skips the mix, and with it the dry copy.
    const bool mixing = !(enabled && start >= 1.0f);

    // Done before the dry copy and the pipeline, so that neither takes in a non-finite sample.
    KivModuleClearNonFinite(channels, n, frames);
    if (mixing) {
        // Has to come before RunPipeline, which writes its output over the same buffers.
        for (std::uint32_t c = 0; c < n; ++c) CopyFloats(channels[c], h.dry + static_cast<std::size_t>(c) * frames, frames);
    }
    // A fade-in from silence waits until the processed side carries the
    // stream, instead of fading towards the zeros a cold pipeline gives.
    if (mixing && enabled && start == 0.0f && h.warmup < 0) {
        std::uint32_t latency = 0;
        // If the latency cannot be read, the wait is 0 and the fade starts with this block.
        if (PipelineLatency(h, &latency) != 0) latency = 0;
        h.warmup = static_cast<std::int32_t>(latency);
    }
    // The result is held and not returned at once, so the dry signal and the gain still advance
    // when the pipeline fails.
    const KivModuleResult result = RunPipeline(h, channels);
    // Non-finite output suggests that the signal state holds such values too, so it is cleared and
    // not carried into the next block.
    if (KivModuleClearNonFinite(channels, n, frames)) ResetSignal(h);
    if (!mixing) return result;

    // The pipeline fills while the host hears the dry signal, and the gain stays at 0. With a
    // latency of 3000 and 1024-frame blocks, warmup goes 3000, 1976, 952, 0: three blocks stay dry
    // and the fade begins in the fourth.
    if (enabled && start == 0.0f && h.warmup > 0) {
        for (std::uint32_t c = 0; c < n; ++c) CopyFloats(h.dry + static_cast<std::size_t>(c) * frames, channels[c], frames);
        h.warmup = h.warmup > static_cast<std::int32_t>(frames) ? h.warmup - static_cast<std::int32_t>(frames) : 0;
        return result;
    }
    const float target = enabled ? 1.0f : 0.0f;
    const float coefficient = h.compiled->crossFadeCoefficient;
    float m = start;
    for (std::uint32_t c = 0; c < n; ++c) {
        // Every channel starts from the same gain, so all follow the same ramp; the value left by
        // the last channel is kept for the next block.
        m = start;
        CrossFade(channels[c], h.dry + static_cast<std::size_t>(c) * frames, channels[c], &m, target, coefficient,
                  static_cast<std::int32_t>(frames));
    }
    // Ends the fade: 0.999995 with target 1 differs by 0.000005 and becomes exactly 1, so the next
    // block skips the mix.
    if (std::fabs(target - m) < kSnap) {
        m = target;
        h.crossFadeGain = m;
        // After a fade-out the pipeline stops running, so its stored audio is dropped here;
        // otherwise old sound would come out when the module is next enabled. The reset also makes
        // the next fade-in wait again.
        if (target == 0.0f) kivClearDialogueReset(inst);
        return result;
    }
    h.crossFadeGain = m;
    return result;
}

KivModuleResult kivClearDialogueReset(KivModuleInst* inst) noexcept { return Runtime::Reset(inst, ResetSignal); }

// The marker goes first, so the instance counts as uninitialised even if the enhancer's release
// reports an error. The memory itself stays with the caller.
KivModuleResult kivClearDialogueRelease(KivModuleInst* inst) noexcept
{
    if (const KivModuleResult r = Initialised(inst); r != 0) return r;
    Head& h = *HeadOf(inst);
    h.marker = 0;
    return ClearDialogueEnhancerRelease(h.enhancer, nullptr) == 0 ? KivResult::Success : KivResult::InnerFailure;
}

KivModuleResult kivClearDialogueGetLatency(KivModuleInst* inst, std::uint32_t* latency) noexcept
{
    if (latency == nullptr) return KivResult::NullArgument;
    if (const KivModuleResult r = Initialised(inst); r != 0) return r;
    Head& h = *HeadOf(inst);
    *latency = 0;
    // Follows the flag and not the gain, so 0 is reported as soon as the module is disabled, even
    // while a fade-out is still running.
    if (h.enabled == 0) return KivResult::Success;
    return PipelineLatency(h, latency);
}

KIV_MODULE_RUNTIME_GET_ENABLED(Runtime, bool, kivClearDialogueGetEnabled)
KIV_MODULE_RUNTIME_SET_ENABLED(Runtime, bool, kivClearDialogueSetEnabled)
