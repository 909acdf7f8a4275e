// The graphic equalizer instance: layout, Init and the runtime verbs.
// Process, Reset, GetEnabled, GetCurrentLatency, the enabled flag and
// SetCompiledParameters allocate nothing, take no lock and make no system call.
#include <cmath>
#include <cstring>
#include <new>

#include "GraphicEqDesign.h"
#include "GraphicEqChecks.h"
#include "kiv/dsp/KivModuleShell.h"
#include "kiv/dsp/RampedBiquadCascade.h"

namespace {

using KivGraphicEq::BandDesign;

// One channel's targets, section gains and cascade, with the broadband gain
// gliding over the same ramp as the coefficients.
struct Channel {
    KivBiquadCoefficients* targets;  // M
    float* sectionGains;             // M, dB
    KivRampedBiquadCascade* cascade;
    float median;                    // dB
    float broadbandGain;             // linear, the target
    float gain;                      // linear, in use now
    float gainStep;
    std::uint32_t gainRemaining;
};

struct Head {
    KivModuleConfig config;
    KivGraphicEqualizerFeatureConfig feature;
    std::uint64_t marker;
    float mix;
    std::uint8_t enabled;
    std::uint8_t initialising;
    KivGraphicEqualizerCompiledParameters* compiled;
    BandDesign* design;
    Channel* channels;
    float* centres;
    float* sortScratch;
    float* dry;  // channels x frames
};
constexpr std::uint64_t kHeadSize = 128;
static_assert(sizeof(Head) <= kHeadSize);

constexpr std::uint32_t kRamp = KivGraphicEqualizerRampLength;

using Runtime = KivModuleRuntime<Head>;

Head* HeadOf(KivModuleInst* inst) { return &Runtime::Head(inst); }

// The parts of an instance, each 32-byte aligned, in layout order.
struct Sizes {
    std::uint64_t design, channelRecords, targets, sectionGains, cascade, scratch, centres, dry, compiled;

    Sizes(const KivModuleConfig& config, const KivGraphicEqualizerFeatureConfig& feature)
    {
        const std::uint64_t n = feature.numCentreFrequencies;
        const std::uint64_t m = n + 2;
        design = KivModuleAlignUp(sizeof(BandDesign)) + KivGraphicEq::BandDesignBytes(feature.numCentreFrequencies);
        channelRecords = KivModuleAlignUp(sizeof(Channel) * std::uint64_t{config.inputChannelCount});
        targets = KivModuleAlignUp(sizeof(KivBiquadCoefficients) * m);
        sectionGains = KivModuleAlignUp(4 * m);
        cascade = 0;
        RampedBiquadCascadeGetInstanceSize(static_cast<std::uint32_t>(m), &cascade);
        cascade = KivModuleAlignUp(cascade);
        scratch = KivModuleAlignUp(4 * n);
        centres = KivModuleAlignUp(4 * n);
        dry = KivModuleAlignUp(4 * std::uint64_t{config.inputFrameCount} * config.inputChannelCount);
        compiled = KivModuleAlignUp(sizeof(KivGraphicEqualizerCompiledParameters) + 4 * n);
    }
    std::uint64_t PerChannel() const { return targets + sectionGains + cascade; }
    std::uint64_t Total(std::uint32_t channels) const
    {
        return kHeadSize + design + channelRecords + channels * PerChannel() + scratch + centres + dry + compiled;
    }
};

void ResetChannels(Head& head)
{
    for (std::uint32_t c = 0; c < head.config.inputChannelCount; ++c) {
        Channel& ch = head.channels[c];
        RampedBiquadCascadeReset(ch.cascade);
        ch.gain = ch.broadbandGain;
        ch.gainRemaining = 0;
    }
}

bool Finite(const KivBiquadCoefficients& k)
{
    return std::isfinite(k.b0) && std::isfinite(k.b1) && std::isfinite(k.b2) && std::isfinite(k.a1) &&
           std::isfinite(k.a2);
}

// Designs the sections for `compiled` once, then hands them to every channel:
// at Init as the cascades' first coefficients, later as new ramp targets.
KivModuleResult Apply(Head& head, const KivGraphicEqualizerCompiledParameters& compiled)
{
    const BandDesign& design = *head.design;
    const std::uint32_t m = design.sections;
    Channel& first = head.channels[0];
    float median = 0.0f;
    KivGraphicEq::SectionGains(design, compiled, head.sortScratch, first.sectionGains, &median);
    for (std::uint32_t j = 0; j < m; ++j) {
        if (KivGraphicEq::DesignSection(design, j, first.sectionGains[j], &first.targets[j]) != KivResult::Success ||
            !Finite(first.targets[j])) {
            return KivResult::InnerFailure;
        }
    }
    const float broadband = std::pow(10.0f, median / 20.0f) * compiled.inputGainLinear;

    const std::uint32_t n = head.feature.numCentreFrequencies;
    std::memcpy(head.compiled, &compiled, sizeof(compiled));
    head.compiled->bandGains = reinterpret_cast<float*>(head.compiled + 1);
    std::memcpy(head.compiled->bandGains, compiled.bandGains, 4 * std::size_t{n});

    for (std::uint32_t c = 0; c < head.config.inputChannelCount; ++c) {
        Channel& ch = head.channels[c];
        if (c != 0) {
            std::memcpy(ch.targets, first.targets, sizeof(KivBiquadCoefficients) * m);
            std::memcpy(ch.sectionGains, first.sectionGains, 4 * std::size_t{m});
        }
        ch.median = median;
        ch.broadbandGain = broadband;
        const KivModuleResult r = head.initialising != 0 ? RampedBiquadCascadeInit(ch.cascade, m, kRamp, ch.targets)
                                                         : RampedBiquadCascadeSetCoefficients(ch.cascade, ch.targets);
        if (r != KivResult::Success) return KivResult::InnerFailure;
        if (head.initialising != 0) {
            ch.gain = broadband;
            ch.gainRemaining = 0;
        } else {
            ch.gainStep = (broadband - ch.gain) / static_cast<float>(kRamp);
            ch.gainRemaining = kRamp;
        }
    }
    return KivResult::Success;
}

// A section of 0 dB as DesignPeak and the shelf designs give it: b0 = 1 and
// the numerator's other coefficients those of the denominator. With zero
// states it gives y = x + 0, and its states stay zero: b1 x - a1 y and
// b2 x - a2 y are exactly 0 for y = x.
bool IsFlat(const KivBiquadCoefficients& k) { return k.b0 == 1.0f && k.b1 == k.a1 && k.b2 == k.a2; }

// Whether the cascade leaves every finite sample as it is (up to the sign of
// zero), so that running it would change nothing, its own state included:
// no ramp left, the set in use its target, every section flat, every state
// zero. A flat graphic EQ (every band gain the same) is that once its states
// have settled to zero.
bool PassesThrough(const KivRampedBiquadCascade& cascade)
{
    if (cascade.remaining != 0 || cascade.mode != KivRampModeBlend) return false;
    for (std::uint32_t s = 0; s < cascade.sectionCount; ++s) {
        const KivBiquadCoefficients& k = cascade.target[s];
        if (!IsFlat(k) || std::memcmp(&cascade.running[s], &k, sizeof(k)) != 0) return false;
        if (cascade.states[2 * s] != 0.0f || cascade.states[2 * s + 1] != 0.0f) return false;
    }
    return true;
}

void ApplyGain(Channel& ch, float* x, std::uint32_t frames)
{
    std::uint32_t i = 0;
    // Each sample's gain from the target, so that no rounding accumulates.
    for (; i < frames && ch.gainRemaining > 0; ++i) {
        --ch.gainRemaining;
        ch.gain = ch.broadbandGain - ch.gainStep * static_cast<float>(ch.gainRemaining);
        x[i] *= ch.gain;
    }
    const float g = ch.gain;
    for (; i < frames; ++i) x[i] *= g;
}

}  // namespace

KivModuleResult kivGraphicEqualizerGetInstanceSize(const KivModuleConfig* config,
                                                   const KivGraphicEqualizerFeatureConfig* feature,
                                                   std::uint64_t* size) noexcept
{
    const auto bytes = [](const KivModuleConfig& c, const KivGraphicEqualizerFeatureConfig& f) {
        return Sizes(c, f).Total(c.inputChannelCount);
    };
    return KivModuleCheckedSize(size, KivGraphicEqCheckRecords, bytes, config, feature);
}

KivModuleResult kivGraphicEqualizerInit(KivModuleInst* inst, const KivModuleConfig* config,
                                        const KivGraphicEqualizerFeatureConfig* feature,
                                        const KivGraphicEqualizerCompiledParameters* compiled, bool enabled) noexcept
{
    if (inst == nullptr || config == nullptr || feature == nullptr || compiled == nullptr) {
        return KivResult::NullArgument;
    }
    if (const KivModuleResult r = KivGraphicEqCheckRecords(config, feature); r != KivResult::Success) return r;
    if (const KivModuleResult r = kivGraphicEqualizerCheckCompiledParametersConfiguration(config, feature, compiled);
        r != KivResult::Success) {
        return r;
    }
    if (!KivModuleIsAligned(inst)) return KivResult::NotAligned;
    if (HeadOf(inst)->marker == KivModuleInitialisedMarker) return KivResult::AlreadyInitialised;
    HeadOf(inst)->marker = 0;
    const Sizes sizes(*config, *feature);
    const std::uint32_t channels = config->inputChannelCount;
    const std::uint64_t total = sizes.Total(channels);
    if (!KivModuleIsZeroFilled(inst, total)) return KivResult::InvalidArgument;

    auto* base = reinterpret_cast<std::uint8_t*>(inst);
    auto* head = new (inst) Head{};
    head->config = *config;
    head->feature = *feature;
    std::uint64_t at = kHeadSize;
    auto take = [&](std::uint64_t bytes) {
        std::uint8_t* p = base + at;
        at += bytes;
        return p;
    };
    std::uint8_t* designArea = take(sizes.design);
    head->design = new (designArea) BandDesign{};
    KivGraphicEq::LayOutBandDesign(*head->design, feature->numCentreFrequencies,
                                   designArea + KivModuleAlignUp(sizeof(BandDesign)));
    head->channels = reinterpret_cast<Channel*>(take(sizes.channelRecords));
    for (std::uint32_t c = 0; c < channels; ++c) {
        Channel* ch = new (&head->channels[c]) Channel{};
        ch->targets = reinterpret_cast<KivBiquadCoefficients*>(take(sizes.targets));
        ch->sectionGains = reinterpret_cast<float*>(take(sizes.sectionGains));
        ch->cascade = reinterpret_cast<KivRampedBiquadCascade*>(take(sizes.cascade));
    }
    head->sortScratch = reinterpret_cast<float*>(take(sizes.scratch));
    head->centres = reinterpret_cast<float*>(take(sizes.centres));
    head->dry = reinterpret_cast<float*>(take(sizes.dry));
    head->compiled = reinterpret_cast<KivGraphicEqualizerCompiledParameters*>(take(sizes.compiled));
    if (at != total) return KivResult::LayoutMismatch;

    kivGraphicEqualizerCentreFrequencies(feature, head->centres);
    if (const KivModuleResult r = KivGraphicEq::RunBandDesign(*head->design, head->centres, config->inputSampleRate);
        r != KivResult::Success) {
        return r;
    }
    head->marker = KivModuleInitialisedMarker;
    head->initialising = 1;
    head->enabled = enabled ? 1 : 0;
    head->mix = enabled ? 1.0f : 0.0f;
    if (const KivModuleResult r = Apply(*head, *compiled); r != KivResult::Success) {
        head->marker = 0;
        return r;
    }
    ResetChannels(*head);
    head->initialising = 0;
    return KivResult::Success;
}

KivModuleResult kivGraphicEqualizerProcess(KivModuleInst* inst, float* const* channels) noexcept
{
    // A never-initialised (zeroed) instance has no channels.
    if (const KivModuleResult r = Runtime::CheckProcess(inst, channels, KivModuleChannelCheck::Always);
        r != KivResult::Success) {
        return r;
    }
    Head& head = *HeadOf(inst);
    const std::uint32_t frames = head.config.inputFrameCount;
    KivModuleResult result = KivResult::Success;
    Runtime::EnableFade(
        head, channels,
        [&](float* const* ch) {
            // Every channel's gain, then the cascades that filter, the
            // sections of a batch of channels in one pass.
            constexpr std::uint32_t kBatch = 32;
            KivRampedBiquadCascade* cascades[kBatch];
            float* buffers[kBatch];
            std::uint32_t count = 0;
            auto run = [&] {
                if (count != 0 && RampedBiquadCascadeProcessBuffers(cascades, buffers, count, frames) != KivResult::Success) {
                    result = KivResult::InnerFailure;
                }
                count = 0;
            };
            for (std::uint32_t c = 0; c < head.config.inputChannelCount; ++c) {
                ApplyGain(head.channels[c], ch[c], frames);
                if (PassesThrough(*head.channels[c].cascade)) continue;
                cascades[count] = head.channels[c].cascade;
                buffers[count++] = ch[c];
                if (count == kBatch) run();
            }
            run();
        },
        [&head] { ResetChannels(head); });
    return result;
}

KivModuleResult kivGraphicEqualizerReset(KivModuleInst* inst) noexcept { return Runtime::Reset(inst, ResetChannels); }

KivModuleResult kivGraphicEqualizerRelease(KivModuleInst* inst) noexcept { return Runtime::Release(inst); }

KivModuleResult kivGraphicEqualizerGetCurrentLatency(KivModuleInst* inst, std::uint32_t* latency) noexcept
{
    return Runtime::CurrentLatency(inst, latency, [](const Head&) { return 0u; });
}


KIV_MODULE_RUNTIME_GET_ENABLED(Runtime, bool, kivGraphicEqualizerGetEnabled)


KIV_MODULE_RUNTIME_SET_ENABLED(Runtime, bool, kivGraphicEqualizerWriteEnabledFlag)

KivModuleResult kivGraphicEqualizerSetCompiledParameters(KivModuleInst* inst,
                                                         const KivGraphicEqualizerCompiledParameters* compiled) noexcept
{
    return Runtime::SetCompiled(
        inst, compiled,
        [inst](const KivModuleConfig* config, const KivGraphicEqualizerCompiledParameters* c) {
            return kivGraphicEqualizerCheckCompiledParametersConfiguration(config, &HeadOf(inst)->feature, c);
        },
        Apply);
}
