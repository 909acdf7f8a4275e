// Checks, instance and runtime verbs of the bass enhancement module.
// Process, Reset, SetEnabled, GetEnabled, GetCurrentLatency and
// SetCompiledParameters allocate nothing, take no lock and make no system call.
#include <cmath>
#include <cstring>
#include <new>

#include "kiv/bass-enhancement/BassEnhancementModule.h"
#include "kiv/bass-enhancement/BassHarmonicEngine.h"
#include "kiv/dsp/CrossFade.h"
#include "kiv/dsp/KivModuleShell.h"

namespace {

// State an instance keeps between calls. The pointers are set by Lay, and Start, TakeCompiled,
// Process and Reset rely on that having happened.
struct Head {
    KivModuleConfig config;
    std::uint64_t marker;
    std::uint8_t enabled;
    // Start sets this to match `enabled`, 1 or 0, so that a new instance does not begin in the
    // middle of a fade.
    float mix;
    std::uint32_t taken;                            // frames the engine took in since it was last at rest
    float* dry;                                     // 2 x frames
    KivBassEnhancementCompiledParameters* compiled; // the instance's copy
    BassHarmonicEngine* engine;
    float* scratch;
    BassEngineSnapshot* snapshot;
};
// A fixed reserve instead of sizeof(Head): Head may grow up to 96 bytes before the assertion below
// stops the build.
constexpr std::uint64_t kHeadSize = 96;
constexpr std::uint64_t kSnapshotSize = 1248;
static_assert(sizeof(Head) <= kHeadSize);
static_assert(sizeof(BassEngineSnapshot) <= kSnapshotSize);
constexpr float kThreshold = 1e-5f;

// Region sizes in bytes. The dry copy takes two floats per frame, so 4096 frames need 32768 bytes.
// The scratch takes four floats per frame plus 188 bytes: StereoChain splits it into 4n +
// BassLookAhead floats, so the extra has to cover the look-ahead part.
struct Sizes {
    std::uint64_t dry, compiled, engine, scratch, snapshot;
    explicit Sizes(const KivModuleConfig& c)
        : dry(8ull * c.inputFrameCount),
          compiled(sizeof(KivBassEnhancementCompiledParameters)),
          engine(BassHarmonicEngineBytes),
          scratch(16ull * c.inputFrameCount + 188),
          snapshot(kSnapshotSize)
    {
    }
};

void ResetEngine(Head& head)
{
    // The order matters: the reset zeroes the level history and clip level, which the snapshot
    // then fills again. It also leaves limit1, gain1, target2 and gain2 alone, so these return to
    // their start values only through the snapshot.
    BassEngineReset(head.engine);
    BassEngineRestoreSnapshot(head.engine, head.snapshot);
}

// The instance's copy of `compiled` and the engine's settings from it.
KivModuleResult TakeCompiled(Head& head, const KivBassEnhancementCompiledParameters& compiled)
{
    std::memcpy(head.compiled, &compiled, sizeof(compiled));
    // The byte copy brought along the caller's pointer, which may not outlive this call.
    head.compiled->customBlock = head.compiled->block;
    const KivBassEnhancementCompiledParameters& c = *head.compiled;
    BassHarmonicEngine* e = head.engine;
    // The parameter check does not look at speakerSize, harmonicShape or mode, so unknown values
    // are mapped here: a speaker size past the custom index becomes 2, a shape of 7 becomes 0, and
    // a nonzero mode means stereo.
    const std::uint32_t size = c.speakerSize <= BassCustomSizeIndex ? c.speakerSize : 2;
    const std::uint32_t shape = c.harmonicShape >= 1 && c.harmonicShape <= 4 ? c.harmonicShape : 0;
    // The braces run the setters from first to last, and a refusal does not stop the later ones,
    // so the engine may hold part of the new settings when this fails. The coefficient work itself
    // waits for the next enabled BassEngineProcess.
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

struct BassEnhancementShell
    : KivModuleRecords<Head, KivBassEnhancementParameters, KivBassEnhancementCompiledParameters,
                       kivBassEnhancementCheckConfiguration, kivBassEnhancementCheckCompiledParametersConfiguration> {
    static constexpr KivModuleShellOptions Options{.headSize = kHeadSize};

    // Fills the head's pointers from sizes that depend only on the configuration, so the same
    // configuration gives the same regions.
    static void Lay(KivModuleLayout& layout, const KivModuleConfig& config, Head& head) noexcept
    {
        const Sizes sizes(config);
        layout.Place(head.dry, sizes.dry);
        layout.Place(head.compiled, sizes.compiled);
        layout.Place(head.engine, sizes.engine);
        layout.Place(head.scratch, sizes.scratch);
        layout.Place(head.snapshot, sizes.snapshot);
    }

    static KivModuleResult Start(Head& head, const Compiled& compiled, bool enabled) noexcept
    {
        // The region is raw memory until this call constructs the engine in it, so nothing may use
        // head.engine earlier.
        head.engine = BassEngineCreate(head.engine);
        if (head.engine == nullptr) return KivResult::InnerFailure;
        // Refuses a sample rate the engine has no constants for. Without a rate index no preset
        // coefficient set can be loaded.
        if (BassEngineLoadRateConstants(head.engine, head.config.inputSampleRate) != KivResult::Success) {
            return KivResult::InnerFailure;
        }
        head.enabled = enabled ? 1 : 0;
        head.mix = enabled ? 1.0f : 0.0f;
        head.taken = 0;
        if (const KivModuleResult r = TakeCompiled(head, compiled); r != KivResult::Success) return r;
        // The engine keeps its processing path through a fade-out, so that the
        // fade starts from the output it had (its bypass path is 3 dB lower).
        BassEngineSetEnabled(head.engine, 1);
        // Taken before the first block, so it holds the levels of a fresh engine, such as a gain1
        // of 3 and a limit1 of 1. The setters in TakeCompiled do not touch these levels.
        BassEngineTakeSnapshot(head.engine, head.snapshot);
        ResetEngine(head);
        return KivResult::Success;
    }
};
using Shell = KivModuleShell<BassEnhancementShell>;

}  // namespace

KivModuleResult kivBassEnhancementCheckConfiguration(const KivModuleConfig* config) noexcept
{
    return KivModuleCheckStreamConfiguration(config, 32u, 4096u, 2u, 2u);
}

// Returns the number of the first field found out of range, in record order. Mode, speaker size
// and harmonic shape pass unchecked because TakeCompiled maps their unknown values.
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
    // One unsigned comparison tests both ends of 40 to 600: 600 gives 560 and passes, while 39
    // wraps to 4294967295 and fails.
    if (static_cast<std::uint32_t>(p->customSpeakerSize) - 40u > 560u) return KivResult::ParameterOutOfRange(8);
    // A second table, so that field 8 is reported ahead of fields 9 to 13 when several are wrong.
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

KIV_MODULE_SHELL_PARAMETERS_SIZE(Shell, kivBassEnhancementGetParametersSize)
KIV_MODULE_SHELL_INITIALISE_PARAMETERS(Shell, kivBassEnhancementInitialiseParameters)
KIV_MODULE_SHELL_COMPILED_SIZE(Shell, kivBassEnhancementGetCompiledParametersSize)
KIV_MODULE_SHELL_INSTANCE_SIZE(Shell, kivBassEnhancementGetInstanceSize)

KivModuleResult kivBassEnhancementCheckCompiledParametersConfiguration(
    const KivModuleConfig* config, const KivBassEnhancementCompiledParameters* compiled) noexcept
{
    return KivModuleCheckCompiledRecord(config, compiled, KivModuleCompiledMatch::FramesToo);
}

KivModuleResult kivBassEnhancementSetCompiledParameters(KivModuleInst* inst,
                                                        const KivBassEnhancementCompiledParameters* compiled) noexcept
{
    // TakeCompiled stores settings but clears no history, so filters and gains run on through a
    // change of parameters.
    return Shell::SetCompiled(inst, compiled, kivBassEnhancementCheckCompiledParametersConfiguration, TakeCompiled);
}

KIV_MODULE_SHELL_INIT(Shell, kivBassEnhancementInit)

KivModuleResult kivBassEnhancementProcess(KivModuleInst* inst, float* const* channels) noexcept
{
    if (const KivModuleResult r = Shell::CheckProcess(inst, channels, KivModuleChannelCheck::Always);
        r != KivResult::Success) {
        return r;
    }
    Head& head = Shell::Head(inst);
    const bool enabled = head.enabled != 0;
    // The engine callback below reads io[0] and io[1], so two channels are required.
    if (head.config.inputChannelCount != 2) return KivResult::InputChannelsUnsupported;
    const auto n = static_cast<std::int32_t>(head.config.inputFrameCount);
    // The callback returns nothing, so an engine failure leaves it through this captured variable.
    KivModuleResult result = KivResult::Success;
    // mix and taken go in by address and carry the state of a fade from one block to the next. The
    // first callback works in place on the channels it is given; the second puts the engine back
    // to its start state.
    KivModuleProcessWithLatencyCrossFade(
        &head.mix, &head.taken, KivBassEnhancementLatency + KivModuleOnsetFrames(head.config.inputSampleRate), enabled,
        head.compiled->crossFadeCoefficient, channels, 2, static_cast<std::uint32_t>(n), head.dry,
        [&](float* const* io) {
            if (BassEngineProcess(head.engine, io[0], io[1], n, head.scratch) != KivResult::Success) {
                result = KivResult::InnerFailure;
            }
        },
        [&head] { ResetEngine(head); }, kThreshold);
    return result;
}

KivModuleResult kivBassEnhancementReset(KivModuleInst* inst) noexcept { return Shell::Reset(inst, ResetEngine); }

KivModuleResult kivBassEnhancementGetCurrentLatency(KivModuleInst* inst, std::uint32_t* latency) noexcept
{
    // Follows `enabled` and not `mix`, so it reports 0 as soon as the module is disabled, even
    // while a fade-out is still running.
    return Shell::CurrentLatency(inst, latency,
                                 [](const Head& head) { return head.enabled != 0 ? KivBassEnhancementLatency : 0; });
}

KIV_MODULE_RUNTIME_GET_ENABLED(Shell, bool, kivBassEnhancementGetEnabled)
KIV_MODULE_RUNTIME_SET_ENABLED(Shell, bool, kivBassEnhancementSetEnabled)
KIV_MODULE_SHELL_RELEASE(Shell, kivBassEnhancementRelease)
