// Clear dialogue enhancer: levels one 1024-frame frame at 48 kHz, analyses it
// into log-band features, runs the enhancement network once for band masks,
// resynthesises dialogue and background, filters the dialogue with the
// presence cascade, rebuilds a centre and remixes along a level curve.
//
// All memory comes from the caller (one block or an allocator) at creation.
// Process, Reset and the property calls allocate nothing, lock nothing and
// make no system call. One thread at a time per enhancer.
#pragma once

#include <cstdint>

#include "kiv/clear-dialogue/EnhancerPrimitives.h"

struct EnhancerCreateConfig {
    const void* model;             // network model container
    std::int32_t modelSize;        // bytes
    std::int32_t modelVariant;     // the runtime's model kind (0 or 2)
    std::int32_t extendedOutput;   // 0, 1
    std::int32_t loudnessControl;  // 0, 1
};

struct EnhancerSettings {
    std::int32_t bypass;
    std::int32_t enable;
    std::int32_t inputGain;  // Q30, 0x08000000..0x40000000
    std::int32_t levelCurve; // 0 default, 1 mild, 2 custom
    std::int32_t level;      // dB, -24..24
    std::int32_t presenceFilterEnable;
    std::int32_t presenceFilterGain;  // step 1..10
    std::int32_t channelMask;
    std::int32_t latency;           // read only
    std::int32_t appliedInputGain;  // read only
    std::int32_t centreInLRGain;    // 0..0x400000 (value / 4194303)
    std::int32_t centreOutGain;     // Q29, 0x20000000..0x40000000
};

struct EnhancerLoudnessSettings {
    std::int32_t enable;
    std::int32_t targetLoudness;  // dB, -40..0
    std::int32_t preset;          // 1..10
    std::int32_t discard;
    std::int32_t latencyMode;     // 0 low, 1 high
    std::int32_t latency;         // read only
    std::int32_t maxGain;         // dB, 0..40
    std::int32_t noiseManagerSpectralFlatness;  // 0..100
    std::int32_t noiseManagerSumThreshold;      // 0..100
    std::int32_t noiseManagerEnable;
};

struct EnhancerUpmixSettings {
    std::int32_t outputMask;
    std::int32_t gain;   // Q30, 0x02000000..0x40000000
    std::int32_t delay;  // frames, 0..1024
    std::int32_t status[3];  // read only
};

inline constexpr std::int32_t kEnhancerCurvePoints = 49;
inline constexpr std::int32_t kEnhancerFrames = 1024;
inline constexpr std::int32_t kEnhancerMaxChannels = 12;

// Custom level curve record (396 bytes); point i belongs to level i - 24.
struct EnhancerLevelCurve {
    std::int32_t stage;  // 0 first dialogue stage, 1 second stage
    float dialogueDb[kEnhancerCurvePoints];
    float backgroundDb[kEnhancerCurvePoints];
};
static_assert(sizeof(EnhancerLevelCurve) == 396);

namespace EnhancerProperty {
inline constexpr std::uint32_t Bypass = 0x10017F00;
inline constexpr std::uint32_t Enable = 0x10017F01;
inline constexpr std::uint32_t ChannelMask = 0x10017F02;
inline constexpr std::uint32_t InputGain = 0x10017F03;
inline constexpr std::uint32_t LevelCurve = 0x10017F04;
inline constexpr std::uint32_t Level = 0x10017F05;
inline constexpr std::uint32_t PresenceFilterEnable = 0x10017F06;
inline constexpr std::uint32_t PresenceFilterGain = 0x10017F07;
inline constexpr std::uint32_t CustomLevelCurves = 0x10017F08;
inline constexpr std::uint32_t Latency = 0x10017F09;
inline constexpr std::uint32_t AppliedInputGain = 0x10017F0A;
inline constexpr std::uint32_t CentreInLRGain = 0x10017F0B;
inline constexpr std::uint32_t CentreOutGain = 0x10017F0C;
inline constexpr std::uint32_t RestoreDefaults = 0x10017F0D;
inline constexpr std::uint32_t Reset = 0x10017F0E;
inline constexpr std::uint32_t UpmixOutputMask = 0x10017F0F;
inline constexpr std::uint32_t UpmixGain = 0x10017F10;
inline constexpr std::uint32_t UpmixDelay = 0x10017F11;
inline constexpr std::uint32_t UpmixStatus = 0x10017F12;  // three words, 0x10017F12..14
inline constexpr std::uint32_t LoudnessEnable = 0x10017F15;
inline constexpr std::uint32_t LoudnessTargetLoudness = 0x10017F16;
inline constexpr std::uint32_t LoudnessPreset = 0x10017F17;
inline constexpr std::uint32_t LoudnessDiscard = 0x10017F18;
inline constexpr std::uint32_t LoudnessLatencyMode = 0x10017F19;
inline constexpr std::uint32_t LoudnessLatency = 0x10017F1A;
inline constexpr std::uint32_t LoudnessMaxGain = 0x10017F1B;
inline constexpr std::uint32_t NoiseManagerSpectralFlatness = 0x10017F1C;
inline constexpr std::uint32_t NoiseManagerSumThreshold = 0x10017F1D;
inline constexpr std::uint32_t NoiseManagerEnable = 0x10017F1E;
}  // namespace EnhancerProperty

namespace EnhancerStatus {
inline constexpr std::int32_t UnknownProperty = 10003;
inline constexpr std::int32_t ReadOnly = 10004;
inline constexpr std::int32_t CommandRead = 10005;
inline constexpr std::int32_t MemoryTooSmall = -400999;
inline constexpr std::int32_t BadBypass = -401001;
inline constexpr std::int32_t BadChannelMask = -401002;
inline constexpr std::int32_t BadInputGain = -401003;
inline constexpr std::int32_t BadLevelCurve = -401004;
inline constexpr std::int32_t BadLevel = -401005;
inline constexpr std::int32_t BadPresenceEnable = -401006;
inline constexpr std::int32_t BadPresenceGain = -401007;
inline constexpr std::int32_t CustomCurveMissing = -401008;
inline constexpr std::int32_t BadEnable = -401009;
inline constexpr std::int32_t BadCentreOutGain = -401010;
inline constexpr std::int32_t BadCentreInGain = -401011;
inline constexpr std::int32_t NotAvailable = -401012;
inline constexpr std::int32_t BadLoudnessEnable = -401017;
inline constexpr std::int32_t BadLatencyMode = -401018;
inline constexpr std::int32_t BadTargetLoudness = -401019;
inline constexpr std::int32_t BadPreset = -401020;
inline constexpr std::int32_t BadDiscard = -401021;
inline constexpr std::int32_t BadMaxGain = -401024;
inline constexpr std::int32_t BadNoiseManagerEnable = -401025;
inline constexpr std::int32_t BadSpectralFlatness = -401026;
inline constexpr std::int32_t BadSumThreshold = -401027;
inline constexpr std::int32_t BadUpmixMask = -401028;
inline constexpr std::int32_t BadUpmixGain = -401029;
inline constexpr std::int32_t BadUpmixDelay = -401030;
}  // namespace EnhancerStatus

// Delay line: store at the write index, read at the read index, both advance
// modulo length (= delay + 1024).
struct EnhancerDelayLine {
    float* buffer;
    std::int32_t delay;
    std::int32_t length;
    std::int32_t readIndex;
    std::int32_t writeIndex;
};

// -10006 for a line without a buffer or with delay 0. [audio-thread]
std::int32_t DelayLineProcess(EnhancerDelayLine* line, const float* input, float* output,
                              std::int32_t frames) noexcept;

// Remix of dialogue and background along a 49-point level curve, each gain
// gliding to its target with a one-pole step per sample.
struct DialogueRemixStage {
    float dialogueGain;
    float backgroundGain;
    float level;  // dB
    std::int32_t curveType;
    std::int32_t pointCount;
    std::int32_t enable;
    float dialogueDb[kEnhancerCurvePoints];
    float backgroundDb[kEnhancerCurvePoints];
};

std::int32_t DialogueRemixReset(DialogueRemixStage* stage) noexcept;
std::int32_t DialogueRemixSetLevel(DialogueRemixStage* stage, float level) noexcept;  // -24..24, else -10006
std::int32_t DialogueRemixSetCurveType(DialogueRemixStage* stage, std::int32_t type) noexcept;  // 0..8
std::int32_t DialogueRemixLoadCurve(DialogueRemixStage* stage, const float* dialogueDb,
                                    const float* backgroundDb) noexcept;
// The dialogue and background targets of the stage's level. [any thread]
void DialogueRemixTargets(const DialogueRemixStage* stage, float* dialogueTarget, float* backgroundTarget) noexcept;
// Front channels' dialogue buffers are scaled in place by the gliding dialogue
// gain; every output := gliding background gain x background. [audio-thread]
std::int32_t DialogueRemixProcess(DialogueRemixStage* stage, float* const* dialogue, const float* const* background,
                                  float* const* output, std::int32_t frontCount, std::int32_t channelCount,
                                  std::int32_t frames) noexcept;

// The built-in level curves (49 dialogue dB, then 49 background dB) of a
// stage (0 first, 1 second) and type (0 default, 1 mild); null otherwise.
const float* EnhancerBuiltInCurve(std::int32_t stage, std::int32_t type) noexcept;

// The presence cascade's four sections for gain step 1..10; null otherwise.
const BiquadCoefficients* EnhancerPresenceCoefficients(std::int32_t step) noexcept;

struct ClearDialogueEnhancer;

// Persistent bytes for Create's block and scratch bytes for every Process.
// [configuration thread]
std::int32_t ClearDialogueEnhancerGetMemorySizes(const EnhancerCreateConfig* config, std::uint32_t* persistentBytes,
                                                 std::uint32_t* scratchBytes) noexcept;
// With an allocator every block comes from it (memory is ignored); else from
// memory (8-byte aligned, at least the persistent bytes). [configuration thread]
std::int32_t ClearDialogueEnhancerCreate(ClearDialogueEnhancer** handle, void* memory, std::uint32_t memorySize,
                                         const RuntimeAllocator* allocator,
                                         const EnhancerCreateConfig* config) noexcept;
// Gives every block back through allocator (the one Create used; null: nothing).
std::int32_t ClearDialogueEnhancerRelease(ClearDialogueEnhancer* handle, const RuntimeAllocator* allocator) noexcept;
// Clears all signal state, the network's too; settings and curves stay. [audio-thread]
std::int32_t ClearDialogueEnhancerReset(ClearDialogueEnhancer* handle) noexcept;
std::int32_t ClearDialogueEnhancerSetDefaults(ClearDialogueEnhancer* handle) noexcept;
std::int32_t ClearDialogueEnhancerSetLoudnessParameters(ClearDialogueEnhancer* handle,
                                                        const EnhancerLoudnessSettings* settings) noexcept;
// size: capacity in, needed bytes out; a null value asks for the size only.
std::int32_t ClearDialogueEnhancerGetProperty(ClearDialogueEnhancer* handle, std::uint32_t id, void* value,
                                              std::uint32_t* size) noexcept;
std::int32_t ClearDialogueEnhancerSetProperty(ClearDialogueEnhancer* handle, std::uint32_t id, const void* value,
                                              std::uint32_t size) noexcept;
// One frame of 1024 frames on the applied mask's channels; scratch holds the
// scratch bytes of GetMemorySizes. input may equal output: the input is read
// whole before any output is written. Every failure is negative. [audio-thread]
std::int32_t ClearDialogueEnhancerProcess(ClearDialogueEnhancer* handle, const float* const* input,
                                          float* const* output, std::int32_t frames, void* scratch) noexcept;
