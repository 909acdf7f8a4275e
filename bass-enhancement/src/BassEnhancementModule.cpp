// Checks, instance and runtime verbs of the bass enhancement module.
// Process, Reset, SetEnabled, GetEnabled, GetCurrentLatency and
// SetCompiledParameters allocate nothing, take no lock and make no system call.
#include <cmath>
#include <cstring>
#include <new>

#include "kiv/bass-enhancement/BassEnhancementModule.h"
#include "kiv/bass-enhancement/BassHarmonicEngine.h"
#include "kiv/dsp/CrossFade.h"

namespace {

struct Head {
    KivModuleConfig config;
    std::uint64_t marker;
    std::uint8_t enabled;
    float mix;
    float* dry;                                     // 2 x frames
    KivBassEnhancementCompiledParameters* compiled; // the instance's copy
    BassHarmonicEngine* engine;
    float* scratch;
    BassEngineSnapshot* snapshot;
    float* dryDelay;                                // 2 x 30
};
constexpr std::uint64_t kHeadSize = 96;
constexpr std::uint64_t kSnapshotSize = 1248;
static_assert(sizeof(Head) <= kHeadSize);
static_assert(sizeof(BassEngineSnapshot) <= kSnapshotSize);
constexpr float kThreshold = 1e-5f;

Head* HeadOf(KivModuleInst* inst) { return reinterpret_cast<Head*>(inst); }

KivModuleResult Initialised(KivModuleInst* inst)
{
    if (inst == nullptr) return KivResult::NullArgument;
    return HeadOf(inst)->marker == KivModuleInitialisedMarker ? KivResult::Success : KivResult::NotInitialised;
}

struct Sizes {
    std::uint64_t dry, compiled, engine, scratch, snapshot, dryDelay;
    explicit Sizes(const KivModuleConfig& c)
        : dry(KivModuleAlignUp(8ull * c.inputFrameCount)),
          compiled(KivModuleAlignUp(sizeof(KivBassEnhancementCompiledParameters))),
          engine(KivModuleAlignUp(BassHarmonicEngineBytes)),
          scratch(KivModuleAlignUp(16ull * c.inputFrameCount + 188)),
          snapshot(kSnapshotSize),
          dryDelay(KivModuleAlignUp(2 * 4 * KivBassEnhancementLatency))
    {
    }
    std::uint64_t Total() const { return kHeadSize + dry + compiled + engine + scratch + snapshot + dryDelay; }
};

void ResetEngine(Head& head)
{
    BassEngineReset(head.engine);
    BassEngineRestoreSnapshot(head.engine, head.snapshot);
    std::memset(head.dryDelay, 0, 2 * 4 * KivBassEnhancementLatency);
}

}  // namespace

KivModuleResult kivBassEnhancementCheckConfiguration(const KivModuleConfig* config) noexcept
{
    if (config == nullptr) return KivResult::NullArgument;
    if (KivModuleFindSharedSampleRate(config->inputSampleRate) < 0 ||
        config->outputSampleRate != config->inputSampleRate) {
        return KivResult::SampleRateUnsupported;
    }
    if (!KivModuleInRange(config->inputFrameCount, 32u, 4096u) || config->outputFrameCount != config->inputFrameCount) {
        return KivResult::FrameCountUnsupported;
    }
    if (config->inputChannelCount != 2) return KivResult::InputChannelsUnsupported;
    if (config->outputChannelCount != 2) return KivResult::OutputChannelsUnsupported;
    return KivResult::Success;
}

KivModuleResult kivBassEnhancementCheckParameters(const KivBassEnhancementParameters* p) noexcept
{
    if (p == nullptr) return KivResult::NullArgument;
    struct Range {
        std::uint32_t field;
        float value, low, high;
    };
    const Range ranges[] = {
        {0, p->crossFadeSmoothing, 0.0f, 250.0f},     {2, p->bassLevel, -100.0f, 0.0f},
        {4, p->dynamics, -100.0f, 0.0f},              {5, p->harmonicAmount, -100.0f, 0.0f},
        {7, p->inputGain, -100.0f, 0.0f},
    };
    for (const Range& r : ranges) {
        if (!KivModuleInRange(r.value, r.low, r.high)) return KivResult::ParameterOutOfRange(r.field);
    }
    if (static_cast<std::uint32_t>(p->customSpeakerSize) - 40u > 560u) return KivResult::ParameterOutOfRange(8);
    const Range rest[] = {
        {9, p->extendedBassLevel, -100.0f, 0.0f},        {10, p->highPassRatio, 0.0f, 1.0f},
        {11, p->preLowPassCutoff, 20.0f, 8000.0f},       {12, p->harmonicHighPassCutoff, 20.0f, 24000.0f},
        {13, p->harmonicClipLevel, -2.0f, 2.0f},
    };
    for (const Range& r : rest) {
        if (!KivModuleInRange(r.value, r.low, r.high)) return KivResult::ParameterOutOfRange(r.field);
    }
    return KivResult::Success;
}

KivModuleResult kivBassEnhancementGetParametersSize(std::uint64_t* size) noexcept
{
    if (size == nullptr) return KivResult::NullArgument;
    *size = sizeof(KivBassEnhancementParameters);
    return KivResult::Success;
}

KivModuleResult kivBassEnhancementInitialiseParameters(KivBassEnhancementParameters* params) noexcept
{
    return params == nullptr ? KivResult::NullArgument : KivResult::Success;
}

KivModuleResult kivBassEnhancementGetCompiledParametersSize(const KivModuleConfig* config, std::uint64_t* size) noexcept
{
    if (size == nullptr) return KivResult::NullArgument;
    if (const KivModuleResult r = kivBassEnhancementCheckConfiguration(config); r != KivResult::Success) return r;
    *size = sizeof(KivBassEnhancementCompiledParameters);
    return KivResult::Success;
}

KivModuleResult kivBassEnhancementCheckCompiledParametersConfiguration(
    const KivModuleConfig* config, const KivBassEnhancementCompiledParameters* compiled) noexcept
{
    if (config == nullptr || compiled == nullptr) return KivResult::NullArgument;
    const KivModuleConfig& c = compiled->config;
    if (c.inputChannelCount != config->inputChannelCount || c.outputChannelCount != config->outputChannelCount) {
        return -1003006;
    }
    if (c.inputFrameCount != config->inputFrameCount || c.outputFrameCount != config->outputFrameCount) return -1003007;
    if (c.inputSampleRate != config->inputSampleRate || c.outputSampleRate != config->outputSampleRate) return -1003005;
    if (compiled->reserved != 0) return -1003008;
    return KivResult::Success;
}

KivModuleResult kivBassEnhancementGetInstanceSize(const KivModuleConfig* config, std::uint64_t* size) noexcept
{
    if (config == nullptr || size == nullptr) return KivResult::NullArgument;
    if (const KivModuleResult r = kivBassEnhancementCheckConfiguration(config); r != KivResult::Success) return r;
    *size = Sizes(*config).Total();
    return KivResult::Success;
}

KivModuleResult kivBassEnhancementInit(KivModuleInst* inst, const KivModuleConfig* config,
                                       const KivBassEnhancementCompiledParameters* compiled, bool enabled) noexcept
{
    if (inst == nullptr || config == nullptr || compiled == nullptr) return KivResult::NullArgument;
    if (const KivModuleResult r = kivBassEnhancementCheckConfiguration(config); r != KivResult::Success) return r;
    if (const KivModuleResult r = kivBassEnhancementCheckCompiledParametersConfiguration(config, compiled);
        r != KivResult::Success) {
        return r;
    }
    if (!KivModuleIsAligned(inst)) return KivResult::NotAligned;
    if (HeadOf(inst)->marker == KivModuleInitialisedMarker) return KivResult::AlreadyInitialised;
    HeadOf(inst)->marker = 0;
    const Sizes sizes(*config);
    if (!KivModuleIsZeroFilled(inst, sizes.Total())) return KivResult::InvalidArgument;

    auto* base = reinterpret_cast<std::uint8_t*>(inst);
    auto* head = new (inst) Head{};
    head->config = *config;
    std::uint64_t at = kHeadSize;
    auto take = [&](std::uint64_t bytes) {
        std::uint8_t* p = base + at;
        at += bytes;
        return p;
    };
    head->dry = reinterpret_cast<float*>(take(sizes.dry));
    head->compiled = reinterpret_cast<KivBassEnhancementCompiledParameters*>(take(sizes.compiled));
    head->engine = BassEngineCreate(take(sizes.engine));
    head->scratch = reinterpret_cast<float*>(take(sizes.scratch));
    head->snapshot = reinterpret_cast<BassEngineSnapshot*>(take(sizes.snapshot));
    head->dryDelay = reinterpret_cast<float*>(take(sizes.dryDelay));
    if (head->engine == nullptr) return KivResult::InnerFailure;
    if (BassEngineLoadRateConstants(head->engine, config->inputSampleRate) != KivResult::Success) {
        return KivResult::InnerFailure;
    }
    if (at != sizes.Total()) return KivResult::LayoutMismatch;
    head->marker = KivModuleInitialisedMarker;
    head->enabled = enabled ? 1 : 0;
    head->mix = enabled ? 1.0f : 0.0f;
    if (const KivModuleResult r = kivBassEnhancementSetCompiledParameters(inst, compiled); r != KivResult::Success) {
        head->marker = 0;
        return r;
    }
    // The engine runs whether the effect is on or off (see Process).
    BassEngineSetEnabled(head->engine, 1);
    BassEngineTakeSnapshot(head->engine, head->snapshot);
    ResetEngine(*head);
    return KivResult::Success;
}

KivModuleResult kivBassEnhancementSetCompiledParameters(KivModuleInst* inst,
                                                        const KivBassEnhancementCompiledParameters* compiled) noexcept
{
    if (compiled == nullptr) return KivResult::NullArgument;
    if (const KivModuleResult r = Initialised(inst); r != KivResult::Success) return r;
    Head& head = *HeadOf(inst);
    if (const KivModuleResult r = kivBassEnhancementCheckCompiledParametersConfiguration(&head.config, compiled);
        r != KivResult::Success) {
        return r;
    }
    std::memcpy(head.compiled, compiled, sizeof(*compiled));
    head.compiled->customBlock = head.compiled->block;
    const KivBassEnhancementCompiledParameters& c = *head.compiled;
    BassHarmonicEngine* e = head.engine;
    const std::uint32_t size = c.speakerSize <= BassCustomSizeIndex ? c.speakerSize : 2;
    const std::uint32_t shape = c.harmonicShape >= 1 && c.harmonicShape <= 4 ? c.harmonicShape : 0;
    const KivModuleResult results[] = {
        BassEngineSetStereo(e, c.mode != 0 ? 1 : 0),
        BassEngineSetBassLevel(e, c.bassLevelQ31),
        BassEngineSetSpeakerIndex(e, size),
        BassEngineSetDynamics(e, c.dynamicsQ31),
        BassEngineSetHarmonicAmount(e, c.harmonicAmountQ31),
        BassEngineSetHarmonicShape(e, shape),
        BassEngineSetInputGain(e, static_cast<std::int16_t>(static_cast<std::uint16_t>(c.inputGainQ15 & 0xFFFF))),
        BassEngineSetExtendedBass(e, c.extendedBassLevelQ31),
        size == BassCustomSizeIndex ? BassEngineLoadCustomSet(e, c.block) : KivResult::Success,
    };
    for (KivModuleResult r : results) {
        if (r != KivResult::Success) return KivResult::InnerFailure;
    }
    return KivResult::Success;
}

KivModuleResult kivBassEnhancementProcess(KivModuleInst* inst, float* const* channels) noexcept
{
    if (inst == nullptr || channels == nullptr) return KivResult::NullArgument;
    if (!KivModuleIsAligned(inst)) return KivResult::NotAligned;
    Head& head = *HeadOf(inst);
    for (std::uint32_t c = 0; c < head.config.inputChannelCount; ++c) {
        if (channels[c] == nullptr) return KivResult::NullArgument;
        if (!KivModuleIsAligned(channels[c])) return KivResult::NotAligned;
    }
    if (head.marker != KivModuleInitialisedMarker) return KivResult::NotInitialised;
    const bool enabled = head.enabled != 0;
    const float start = head.mix;
    if (head.config.inputChannelCount != 2) return KivResult::InputChannelsUnsupported;
    const auto n = static_cast<std::int32_t>(head.config.inputFrameCount);
    // Switched off, the stream is the input 30 samples late, and the engine
    // keeps running beside it, so that switching on again cross-fades
    // between two signals that line up, without a jump in delay.
    const bool bypassed = !enabled && !(start > kThreshold);
    const bool fading = !enabled || start < 1.0f;
    KivModuleResult result = KivResult::Success;
    KivModuleProcessFinite(
        channels, 2, static_cast<std::uint32_t>(n),
        [&] {
            // The dry side of a fade is as late as the processed side: its delay
            // line keeps the last 30 input samples in every block (n >= 32).
            for (int c = 0; c < 2; ++c) {
                float* line = head.dryDelay + c * KivBassEnhancementLatency;
                if (fading || bypassed) {
                    float* dry = head.dry + static_cast<std::size_t>(c) * n;
                    CopyFloats(channels[c], dry, static_cast<std::uint32_t>(n));
                    BassEngineDelay(dry, n, line);
                } else {
                    CopyFloats(channels[c] + n - KivBassEnhancementLatency, line, KivBassEnhancementLatency);
                }
            }
            if (BassEngineProcess(head.engine, channels[0], channels[1], n, head.scratch) != KivResult::Success) {
                result = KivResult::InnerFailure;
                return;
            }
            if (bypassed) {
                for (int c = 0; c < 2; ++c) {
                    CopyFloats(head.dry + static_cast<std::size_t>(c) * n, channels[c], static_cast<std::uint32_t>(n));
                }
                return;
            }
            if (!fading) return;
            const float target = enabled ? 1.0f : 0.0f;
            float m = start;
            for (int c = 0; c < 2; ++c) {
                m = start;
                CrossFade(channels[c], head.dry + static_cast<std::size_t>(c) * n, channels[c], &m, target,
                          head.compiled->crossFadeCoefficient, n);
            }
            if (std::fabs(target - m) < kThreshold) m = target;
            head.mix = m;
        },
        [&head] { ResetEngine(head); });
    return result;
}

KivModuleResult kivBassEnhancementReset(KivModuleInst* inst) noexcept
{
    if (const KivModuleResult r = Initialised(inst); r != KivResult::Success) return r;
    ResetEngine(*HeadOf(inst));
    return KivResult::Success;
}

KivModuleResult kivBassEnhancementRelease(KivModuleInst* inst) noexcept
{
    if (const KivModuleResult r = Initialised(inst); r != KivResult::Success) return r;
    HeadOf(inst)->marker = 0;
    return KivResult::Success;
}

KivModuleResult kivBassEnhancementGetCurrentLatency(KivModuleInst* inst, std::uint32_t* latency) noexcept
{
    if (latency == nullptr) return KivResult::NullArgument;
    if (const KivModuleResult r = Initialised(inst); r != KivResult::Success) return r;
    *latency = KivBassEnhancementLatency;
    return KivResult::Success;
}

KivModuleResult kivBassEnhancementGetEnabled(KivModuleInst* inst, bool* enabled) noexcept
{
    if (enabled == nullptr) return KivResult::NullArgument;
    if (const KivModuleResult r = Initialised(inst); r != KivResult::Success) return r;
    *enabled = HeadOf(inst)->enabled != 0;
    return KivResult::Success;
}

KivModuleResult kivBassEnhancementSetEnabled(KivModuleInst* inst, bool enabled) noexcept
{
    if (const KivModuleResult r = Initialised(inst); r != KivResult::Success) return r;
    HeadOf(inst)->enabled = enabled ? 1 : 0;
    return KivResult::Success;
}
