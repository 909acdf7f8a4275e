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
    float ramp;                                     // the engine's input gain while it fades in from rest
    float* dry;                                     // 2 x frames
    KivBassEnhancementCompiledParameters* compiled; // the instance's copy
    BassHarmonicEngine* engine;
    float* scratch;
    BassEngineSnapshot* snapshot;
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
    std::uint64_t dry, compiled, engine, scratch, snapshot;
    explicit Sizes(const KivModuleConfig& c)
        : dry(KivModuleAlignUp(8ull * c.inputFrameCount)),
          compiled(KivModuleAlignUp(sizeof(KivBassEnhancementCompiledParameters))),
          engine(KivModuleAlignUp(BassHarmonicEngineBytes)),
          scratch(KivModuleAlignUp(16ull * c.inputFrameCount + 188)),
          snapshot(kSnapshotSize)
    {
    }
    std::uint64_t Total() const { return kHeadSize + dry + compiled + engine + scratch + snapshot; }
};

void ResetEngine(Head& head)
{
    BassEngineReset(head.engine);
    BassEngineRestoreSnapshot(head.engine, head.snapshot);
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
    if (head->engine == nullptr) return KivResult::InnerFailure;
    if (BassEngineLoadRateConstants(head->engine, config->inputSampleRate) != KivResult::Success) {
        return KivResult::InnerFailure;
    }
    if (at != sizes.Total()) return KivResult::LayoutMismatch;
    head->marker = KivModuleInitialisedMarker;
    head->enabled = enabled ? 1 : 0;
    head->mix = enabled ? 1.0f : 0.0f;
    head->ramp = head->mix;
    if (const KivModuleResult r = kivBassEnhancementSetCompiledParameters(inst, compiled); r != KivResult::Success) {
        head->marker = 0;
        return r;
    }
    // The engine keeps its processing path through a fade-out, so that the
    // fade starts from the output it had (its bypass path is 3 dB lower).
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
    if (head.config.inputChannelCount != 2) return KivResult::InputChannelsUnsupported;
    const auto n = static_cast<std::int32_t>(head.config.inputFrameCount);
    KivModuleResult result = KivResult::Success;
    KivModuleProcessWithLatencyCrossFade(
        &head.mix, &head.ramp, enabled, head.compiled->crossFadeCoefficient, channels, 2, static_cast<std::uint32_t>(n),
        head.dry,
        [&](float* const* io) {
            if (BassEngineProcess(head.engine, io[0], io[1], n, head.scratch) != KivResult::Success) {
                result = KivResult::InnerFailure;
            }
        },
        [&head] { ResetEngine(head); }, kThreshold);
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
    *latency = HeadOf(inst)->enabled != 0 ? KivBassEnhancementLatency : 0;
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
