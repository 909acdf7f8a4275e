// Instance lifetime and the real-time verbs of the gain module.
// Process, Reset, SetEnabled, GetEnabled, GetCurrentLatency and
// SetCompiledParameters allocate nothing, take no lock and make no system call.
#include <cstring>
#include <new>

#include "GainInternal.h"

using namespace KivGainInternal;

namespace {

// Size of the dry copy of one block. The 64-bit first factor makes the whole product 64-bit: 256
// frames of 2 channels give 2048 bytes.
std::uint64_t DryBytes(const KivModuleConfig& config) {
    return std::uint64_t{config.inputFrameCount} * config.inputChannelCount * sizeof(float);
}

// The head, the dry samples and the compiled record, in that order. kivGainInit lays the block out
// by the same sum and compares its end with this size, so a change here needs the same change
// there.
std::uint64_t InstanceSize(const KivModuleConfig& config) {
    return kHeadSize + KivModuleAlignUp(DryBytes(config)) + KivModuleAlignUp(sizeof(KivGainCompiledParameters));
}

Instance* Head(KivModuleInst* inst) { return reinterpret_cast<Instance*>(inst); }

// Null -1003000, marker absent -1002000.
KivModuleResult Initialised(KivModuleInst* inst) {
    if (inst == nullptr) return KivResult::NullArgument;
    if (Head(inst)->marker != KivModuleInitialisedMarker) return KivResult::NotInitialised;
    return KivResult::Success;
}

// Applies a compiled record to a running instance: glide while enabled, jump while disabled.
void Apply(Instance& head, const KivGainCompiledParameters& compiled) {
    *head.compiled = compiled;
    const float target = compiled.linearGain;
    if (head.enabled != 0) {
        // The glide starts from the gain in use, not from the previous target, so a record that
        // arrives in mid-glide causes no jump. It takes the full ramp length again: 1.0 to 0.5
        // over 64 samples is a step of -0.0078125.
        head.glideRemaining = compiled.rampLength;
        head.gainStep = (target - head.gain) / static_cast<float>(compiled.rampLength);
    } else {
        head.gain = target;
        head.glideRemaining = 0;
        head.gainStep = 0.0f;
    }
}

// Lands on the target of the stored record at once. It reads head.compiled, so that record must be
// in place before the call.
void EndGlide(Instance& head) {
    head.gain = head.compiled->linearGain;
    head.glideRemaining = 0;
    head.gainStep = 0.0f;
}

void ApplyGain(Instance& head, float* const* channels) {
    const std::uint32_t frames = head.config.inputFrameCount;
    const float target = head.compiled->linearGain;
    float gain = head.gain;
    std::uint32_t remaining = head.glideRemaining;
    for (std::uint32_t ch = 0; ch < head.config.inputChannelCount; ++ch) {
        float* x = channels[ch];
        // Each channel starts again from the gain and glide count the block began with, so a given
        // frame gets the same gain on every channel. Without this the second channel would go on
        // where the first one ended.
        gain = head.gain;
        remaining = head.glideRemaining;
        for (std::uint32_t i = 0; i < frames; ++i) {
            if (remaining != 0) {
                --remaining;
                // The step is taken before the sample is scaled, so sample 0 already has one step.
                // The last step assigns the target itself, which drops the rounding error the
                // additions have gathered.
                gain = remaining == 0 ? target : gain + head.gainStep;
            }
            x[i] = x[i] * gain;
        }
    }
    // Stored once after all channels, so the glide advances by one block of frames however many
    // channels there are.
    head.gain = gain;
    head.glideRemaining = remaining;
}

}  // namespace

KivModuleResult kivGainGetInstanceSize(const KivModuleConfig* config, const KivGainFeatureConfig* feature,
                                       std::uint64_t* size) noexcept {
    if (config == nullptr || feature == nullptr || size == nullptr) return KivResult::NullArgument;
    if (const KivModuleResult r = kivGainCheckConfiguration(config); r != KivResult::Success) return r;
    if (const KivModuleResult r = kivGainCheckFeatureConfiguration(feature); r != KivResult::Success) return r;
    *size = InstanceSize(*config);
    return KivResult::Success;
}

KivModuleResult kivGainInit(KivModuleInst* inst, const KivModuleConfig* config, const KivGainFeatureConfig* feature,
                            const KivGainCompiledParameters* compiled, bool enabled) noexcept {
    if (inst == nullptr || config == nullptr || feature == nullptr || compiled == nullptr) {
        return KivResult::NullArgument;
    }
    if (!KivModuleIsAligned(inst)) return KivResult::NotAligned;
    auto* head = Head(inst);
    // Returned before anything is written, so a second init leaves a running instance as it was.
    if (head->marker == KivModuleInitialisedMarker) return KivResult::AlreadyInitialised;
    // From here on every failing return leaves the marker at 0, and the other calls then answer
    // NotInitialised.
    head->marker = 0;
    if (const KivModuleResult r = kivGainCheckConfiguration(config); r != KivResult::Success) return r;
    if (const KivModuleResult r = kivGainCheckFeatureConfiguration(feature); r != KivResult::Success) return r;
    if (const KivModuleResult r = kivGainCheckCompiledParametersConfiguration(config, feature, compiled);
        r != KivResult::Success) {
        return r;
    }
    const std::uint64_t size = InstanceSize(*config);
    // The whole block has to be zero on entry. Release clears just the marker, so a released block
    // must be zeroed again before it is reused.
    if (!KivModuleIsZeroFilled(inst, size)) return KivResult::InvalidArgument;

    head = new (inst) Instance{};
    head->marker = KivModuleInitialisedMarker;
    head->config = *config;
    head->feature = *feature;
    auto* base = reinterpret_cast<std::uint8_t*>(inst);
    // The running offset of the next part: the dry samples start at 96, the record follows their
    // aligned size.
    std::uint64_t end = kHeadSize;
    head->dry = reinterpret_cast<float*>(base + end);
    end += KivModuleAlignUp(DryBytes(*config));
    head->compiled = reinterpret_cast<KivGainCompiledParameters*>(base + end);
    end += KivModuleAlignUp(sizeof(KivGainCompiledParameters));
    // Checked against the copies held in the instance, the same pair that
    // kivGainSetCompiledParameters uses later.
    if (const KivModuleResult r = kivGainCheckCompiledParametersConfiguration(&head->config, &head->feature, compiled);
        r != KivResult::Success) {
        head->marker = 0;
        return r;
    }
    *head->compiled = *compiled;
    head->enabled = enabled ? 1 : 0;
    // The mix starts at the end of its fade, so a new instance does not fade in: its first sample
    // is already fully processed, or fully dry.
    head->mix = enabled ? 1.0f : 0.0f;
    // Comes after the record is copied, because the starting gain is read from it.
    EndGlide(*head);
    if (KivModuleAlignUp(end) != size) {
        head->marker = 0;
        return KivResult::LayoutMismatch;
    }
    return KivResult::Success;
}

KivModuleResult kivGainRelease(KivModuleInst* inst) noexcept {
    if (const KivModuleResult r = Initialised(inst); r != KivResult::Success) return r;
    Head(inst)->marker = 0;
    return KivResult::Success;
}

// Works in place on the caller's channels. Null and misaligned pointers are reported ahead of a
// missing marker.
KivModuleResult kivGainProcess(KivModuleInst* inst, float* const* channels) noexcept {
    if (inst == nullptr || channels == nullptr) return KivResult::NullArgument;
    if (!KivModuleIsAligned(inst)) return KivResult::NotAligned;
    Instance& head = *Head(inst);
    // The channel count of a never-initialised (zeroed) instance is 0.
    for (std::uint32_t ch = 0; ch < head.config.inputChannelCount && ch < kMaxChannels; ++ch) {
        if (channels[ch] == nullptr) return KivResult::NullArgument;
        if (!KivModuleIsAligned(channels[ch])) return KivResult::NotAligned;
    }
    if (head.marker != KivModuleInitialisedMarker) return KivResult::NotInitialised;
    // The fade moves head.mix towards the enabled state and keeps the unprocessed input in
    // head.dry. The two callbacks give it the gain stage and a way to end a glide.
    KivModuleProcessWithEnableCrossFade(
        &head.mix, head.enabled != 0, head.compiled->crossFadeCoefficient, channels, head.config.inputChannelCount,
        head.config.inputFrameCount, head.dry, [&head](float* const* ch) { ApplyGain(head, ch); },
        [&head] { EndGlide(head); });
    return KivResult::Success;
}

// Ends a glide but leaves the mix alone, so a fade between dry and processed carries on.
KivModuleResult kivGainReset(KivModuleInst* inst) noexcept {
    if (const KivModuleResult r = Initialised(inst); r != KivResult::Success) return r;
    EndGlide(*Head(inst));
    return KivResult::Success;
}

KivModuleResult kivGainGetCurrentLatency(KivModuleInst* inst, std::uint32_t* latency) noexcept {
    if (latency == nullptr) return KivResult::NullArgument;
    if (const KivModuleResult r = Initialised(inst); r != KivResult::Success) return r;
    *latency = 0;
    return KivResult::Success;
}

KivModuleResult kivGainGetEnabled(KivModuleInst* inst, bool* enabled) noexcept {
    if (enabled == nullptr) return KivResult::NullArgument;
    if (const KivModuleResult r = Initialised(inst); r != KivResult::Success) return r;
    *enabled = Head(inst)->enabled != 0;
    return KivResult::Success;
}

// Sets just the flag; the audible change comes from the fade in kivGainProcess. The flag also
// decides whether the next record glides or jumps, so the order of this call and
// kivGainSetCompiledParameters matters.
KivModuleResult kivGainSetEnabled(KivModuleInst* inst, bool enabled) noexcept {
    if (const KivModuleResult r = Initialised(inst); r != KivResult::Success) return r;
    Head(inst)->enabled = enabled ? 1 : 0;
    return KivResult::Success;
}

KivModuleResult kivGainSetCompiledParameters(KivModuleInst* inst, const KivGainCompiledParameters* compiled) noexcept {
    if (compiled == nullptr) return KivResult::NullArgument;
    if (const KivModuleResult r = Initialised(inst); r != KivResult::Success) return r;
    Instance& head = *Head(inst);
    // A refused record changes nothing. A pass also means that the ramp length equals the
    // feature's, so Apply does not divide by zero.
    if (const KivModuleResult r = kivGainCheckCompiledParametersConfiguration(&head.config, &head.feature, compiled);
        r != KivResult::Success) {
        return r;
    }
    Apply(head, *compiled);
    return KivResult::Success;
}
