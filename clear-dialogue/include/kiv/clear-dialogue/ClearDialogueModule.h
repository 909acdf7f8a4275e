// The clear dialogue module: its parameter records, compile step and images,
// and the real-time core that carries host blocks of any supported rate to
// the enhancer's 1024-frame frames at 48 kHz and back.
//
// Plain functions in caller memory, following kiv/dsp/KivModule.h; no
// feature record. Process, Reset, SetCompiledParameters and the flag verbs
// are [audio-thread]; Init and Release [main-thread, outside processing];
// every other function touches only its arguments. Image readers take the
// image's real byte count.
#pragma once

#include <cstdint>

#include "kiv/dsp/KivModule.h"
#include "kiv/platform/Guid.h"

inline constexpr GUID KivClearDialogueUuid = Kiv::Platform::MakeGuid("5FD174BA-222F-48F8-9E7D-114E0720E478");
inline constexpr std::uint32_t KivClearDialogueParametersImageVersion = 2;
inline constexpr std::uint32_t KivClearDialogueCompiledImageVersion = 2;

// The loudness-control members, in the order of their tree and of words 10..18
// of the compiled record. A bool takes the first byte of its 4-byte field.
struct KivClearDialogueLoudnessControl {
    bool enable;
    std::uint8_t enablePadding[3];
    std::int32_t targetLoudness;  // dB, -40..0
    std::int32_t preset;          // 1..10
    std::int32_t discard;         // 0..1
    std::int32_t latencyMode;     // 0 low, 1 high
    std::int32_t maxGain;         // dB, 0..40
    bool noiseManagerEnable;
    std::uint8_t noiseManagerPadding[3];
    std::int32_t noiseManagerSpectralFlatness;  // 0..100
    std::int32_t noiseManagerSumThreshold;      // 0..100
};
static_assert(sizeof(KivClearDialogueLoudnessControl) == 36);

struct KivClearDialogueParameters {
    KivClearDialogueLoudnessControl loudness;
    std::int32_t level;      // -24..24
    float inputGain;         // dB, -18..0
    std::int32_t levelCurve; // 0 default, 1 mild
    std::int32_t dialogueMode;  // 0 standard
    bool presenceFilterEnable;
    std::uint8_t presenceFilterPadding[3];
    std::int32_t presenceFilterGain;  // dB, 1..10
    float centreInLRGain;             // dB, -60..0
    float centreOutGain;              // dB, 0..6
    float crossFadeSmoothing;         // ms, 0..100
};
static_assert(sizeof(KivClearDialogueParameters) == 72);

// 32 words; the enhancer takes words 9 and 19..24 as properties and 10..18 as
// its loudness settings, the module word 7 for its enable cross-fade.
struct KivClearDialogueCompiledParameters {
    KivModuleConfig config;               // words 0..5
    std::uint32_t reserved;               // word 6, 0
    float crossFadeCoefficient;           // word 7
    std::int32_t dialogueMode;            // word 8, carried only
    std::int32_t level;                   // word 9
    KivClearDialogueLoudnessControl loudness;  // words 10..18, byte for byte
    std::int32_t inputGain;               // word 19, 1.0 = 2^30
    std::int32_t levelCurve;              // word 20
    std::uint32_t presenceFilterEnable;   // word 21, 0 or 1
    std::int32_t presenceFilterGain;      // word 22
    std::int32_t centreInLRGain;          // word 23, 1.0 = 2^22
    std::int32_t centreOutGain;           // word 24, 1.0 = 2^29
    std::uint32_t unused[7];              // words 25..31, 0
};
static_assert(sizeof(KivClearDialogueCompiledParameters) == 128);

// Checks.
// [any thread] Checks a configuration.
KivModuleResult kivClearDialogueCheckConfig(const KivModuleConfig* config) noexcept;
// [any thread] Checks a parameter record.
KivModuleResult kivClearDialogueCheckParameters(const KivClearDialogueParameters* params) noexcept;
// [any thread] Checks a compiled record: its configuration equals `config`, its reserved word is 0.
KivModuleResult kivClearDialogueCheckCompiledParameters(const KivModuleConfig* config,
                                                        const KivClearDialogueCompiledParameters* compiled) noexcept;

// Records.
// [any thread] The parameter record's size in bytes.
KivModuleResult kivClearDialogueGetParametersSize(std::uint64_t* size) noexcept;
// [any thread] Writes the default parameters into the caller's record.
KivModuleResult kivClearDialogueInitialiseParameters(KivClearDialogueParameters* params) noexcept;
// [any thread] The compiled record's size in bytes for a configuration.
KivModuleResult kivClearDialogueGetCompiledParametersSize(const KivModuleConfig* config, std::uint64_t* size) noexcept;
// [any thread] Compiles a parameter record into the caller's compiled record.
KivModuleResult kivClearDialogueCompile(const KivModuleConfig* config, const KivClearDialogueParameters* params,
                                        KivClearDialogueCompiledParameters* compiled) noexcept;

// Images: UNCO (112 bytes) and COMP (140 bytes).
// [any thread] The byte count of the UNCO image of a record.
KivModuleResult kivClearDialogueGetParametersImageSize(const KivClearDialogueParameters* record,
                                                       std::uint64_t* size) noexcept;
// [any thread] Writes the UNCO image of a record into `buffer`.
KivModuleResult kivClearDialogueWriteParametersImage(std::uint8_t* buffer,
                                                     const KivClearDialogueParameters* record) noexcept;
// [any thread] The record size the UNCO image of `length` bytes asks for.
KivModuleResult kivClearDialogueGetParametersSizeFromImage(const std::uint8_t* image, std::uint64_t length,
                                                           std::uint64_t* size) noexcept;
// [any thread] Reads the UNCO image of `length` bytes into a record of `size` bytes.
KivModuleResult kivClearDialogueReadParametersImage(const std::uint8_t* image, std::uint64_t length,
                                                    KivClearDialogueParameters* record, std::uint64_t size) noexcept;
// [any thread] The byte count of the COMP image of a record.
KivModuleResult kivClearDialogueGetCompiledImageSize(const KivClearDialogueCompiledParameters* record,
                                                     std::uint64_t* size) noexcept;
// [any thread] Writes the COMP image of a record into `buffer`.
KivModuleResult kivClearDialogueWriteCompiledImage(std::uint8_t* buffer,
                                                   const KivClearDialogueCompiledParameters* record) noexcept;
// [any thread] The record size the COMP image of `length` bytes asks for.
KivModuleResult kivClearDialogueGetCompiledParametersSizeFromImage(const std::uint8_t* image, std::uint64_t length,
                                                                   std::uint64_t* size) noexcept;
// [any thread] Reads the COMP image of `length` bytes into a record of `size` bytes.
KivModuleResult kivClearDialogueReadCompiledImage(const std::uint8_t* image, std::uint64_t length,
                                                  KivClearDialogueCompiledParameters* record,
                                                  std::uint64_t size) noexcept;

// Run time. Init, Process and the channel maps take 2, 6 or 8 channels;
// GetLatency is the stream frames between an input and the same material in
// the output, 0 while disabled.
// [any thread] The instance's size in bytes for a configuration.
KivModuleResult kivClearDialogueGetInstanceSize(const KivModuleConfig* config, std::uint64_t* size) noexcept;
// [main-thread, outside processing] Makes zeroed caller memory an instance; the caller owns the memory.
KivModuleResult kivClearDialogueInit(KivModuleInst* inst, const KivModuleConfig* config,
                                     const KivClearDialogueCompiledParameters* compiled, bool enabled) noexcept;
// [audio-thread] Takes a new compiled record checked against the configuration.
KivModuleResult kivClearDialogueSetCompiledParameters(KivModuleInst* inst,
                                                      const KivClearDialogueCompiledParameters* compiled) noexcept;
// [audio-thread] Processes one block of the configured channels.
KivModuleResult kivClearDialogueProcess(KivModuleInst* inst, float* const* channels) noexcept;
// [audio-thread] Clears the processing state.
KivModuleResult kivClearDialogueReset(KivModuleInst* inst) noexcept;
// [audio-thread] The current latency in frames.
KivModuleResult kivClearDialogueGetLatency(KivModuleInst* inst, std::uint32_t* latency) noexcept;
// [audio-thread] The enable flag.
KivModuleResult kivClearDialogueGetEnabled(KivModuleInst* inst, bool* enabled) noexcept;
// [audio-thread] Sets the enable flag.
KivModuleResult kivClearDialogueSetEnabled(KivModuleInst* inst, bool enabled) noexcept;
// [main-thread, outside processing] Ends the instance; the caller frees its memory.
KivModuleResult kivClearDialogueRelease(KivModuleInst* inst) noexcept;

// [any thread] Converter and stage codes onto module codes.
KivModuleResult kivClearDialogueMapResult(std::int32_t code) noexcept;

// Derived quantities of a stream configuration.
// [any thread] The 48 kHz family rate of the input rate.
KivModuleResult kivClearDialogueGetFamilyRate(const KivModuleConfig* config, std::uint32_t* rate) noexcept;
// [any thread] The frame length at the family rate.
KivModuleResult kivClearDialogueGetFrameLength(const KivModuleConfig* config, std::uint32_t* frames) noexcept;
// [any thread] The high-band delay capacity of a checked configuration.
KivModuleResult kivClearDialogueGetDelayCapacity(const KivModuleConfig* config, std::uint32_t* capacity) noexcept;
// [any thread] The block size converter 1 delivers, 0 outside converter mode.
KivModuleResult kivClearDialogueGetConvertedBlockSize(const KivModuleConfig* config, std::uint32_t* frames) noexcept;
// [any thread] The enhancer-side configuration.
KivModuleResult kivClearDialogueGetEnhancerConfig(const KivModuleConfig* config, KivModuleConfig* enhancer) noexcept;
