// The virtualiser module: turns a 2-, 6- or 8-channel block into a two-channel
// binaural rendering with the convolution renderer (ear filters and a room
// reverberator from one "CHAN" filter chunk), cross-fading against a plain
// stereo downmix on enable and disable, fading out and back in around a
// filter-set change, and ramping the output gain per block.
//
// Plain functions in caller memory, following kiv/dsp/KivModule.h. Process,
// Reset, SetCompiledParameters, GetEnabled, GetLatency and the enabled-flag
// write are [audio-thread]; Init and Release [main-thread, outside
// processing]; every other function touches only its arguments and may run
// on any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kiv/dsp/KivModule.h"
#include "kiv/ox7u/ConvolutionRenderer.h"
#include "kiv/platform/Guid.h"

inline constexpr GUID KivVirtualiserUuid = Kiv::Platform::MakeGuid("324C8FF9-5D7B-4CE4-9C97-E7C91C0A75B8");
inline constexpr std::uint32_t KivVirtualiserParametersImageVersion = 1;
inline constexpr std::uint32_t KivVirtualiserCompiledImageVersion = 2;

inline constexpr std::uint32_t KivVirtualiserChannelMapSize = 32;
// Canonical input positions (0..9); a map entry of 9 or beyond the layout is silent.
inline constexpr std::uint32_t KivVirtualiserCanonicalPositions = 10;
inline constexpr std::uint32_t KivVirtualiserNoInput = 9;

enum : std::uint32_t {
    KivVirtualiserRenderMultichannel = 0,
    KivVirtualiserRenderStereo = 1,
    KivVirtualiserRenderDownmixOnly = 2,
};

// The uncompiled record (UNCO payload).
struct KivVirtualiserParameters {
    float crossFadeSmoothing;       // ms, 0..100
    float OutputGain;               // dB, -60..0
    std::uint32_t MultiChannelMode;  // 0..10 (10: downmix only)
    std::uint32_t StereoMode;        // 0..3 (3: passthrough, downmix only)
};
static_assert(sizeof(KivVirtualiserParameters) == 16);

struct VirtualiserFilterHeader {
    std::uint32_t filterChannelCount;
    std::uint32_t channelMap[KivVirtualiserChannelMapSize];  // canonical input position per filter channel
    std::uint32_t filterDataSize;                            // bytes of the CHAN chunk, 0 for none
    std::uint8_t* filterData;
};

// The compiled record: this head, then the CHAN chunk at the first 32-byte
// boundary after it, with room for the filter-data capacity of the
// configuration. `filter` and `filterData` point into the record itself,
// so a record is written only by the module's own compile and read
// functions and never moved.
struct KivVirtualiserCompiledParameters {
    KivModuleConfig config;
    std::uint32_t reserved;  // 0
    float crossFadeCoefficient;  // 0 < c <= 1
    float outputGain;            // linear
    std::uint32_t renderingMode;
    VirtualiserFilterHeader* filter;
    VirtualiserFilterHeader header;
};

// Checks.
// [any thread] Checks a configuration.
KivModuleResult kivVirtualiserCheckConfig(const KivModuleConfig* config) noexcept;
// [any thread] Checks a parameter record.
KivModuleResult kivVirtualiserCheckParameters(const KivVirtualiserParameters* params) noexcept;
// Also refuses a filter channel count above 10, a map entry above 9 and
// filter data beyond the configuration's capacity.
// [any thread] Checks a compiled record against a configuration.
KivModuleResult kivVirtualiserCheckCompiledParameters(const KivModuleConfig* config,
                                                      const KivVirtualiserCompiledParameters* compiled) noexcept;

// Records and sizes.
// [any thread] The parameter record's size in bytes.
KivModuleResult kivVirtualiserGetParametersSize(std::uint64_t* size) noexcept;
// [any thread] Writes the default parameters into the caller's record.
KivModuleResult kivVirtualiserInitialiseParameters(KivVirtualiserParameters* params) noexcept;
// [any thread] The compiled record's size in bytes for a configuration.
KivModuleResult kivVirtualiserGetCompiledParametersSize(const KivModuleConfig* config, std::uint64_t* size) noexcept;
// [any thread] Maxima over the built-in filter sets; -1002006 when a set is out of limits.
KivModuleResult kivVirtualiserScanFilterSetRequirements(VirtualiserFilterRequirements* requirements) noexcept;
// [any thread] The filter data bytes a compiled record holds for a configuration and requirements.
KivModuleResult kivVirtualiserGetFilterDataCapacity(const KivModuleConfig* config,
                                                    const VirtualiserFilterRequirements* requirements,
                                                    std::uint64_t* bytes) noexcept;
// An empty record: head zeroed, configuration copied, its references set to
// its own header and data area.
// [any thread] Makes `compiled` an empty record for the configuration.
KivModuleResult kivVirtualiserInitCompiledRecord(const KivModuleConfig* config,
                                                 KivVirtualiserCompiledParameters* compiled) noexcept;
// [any thread] Renderer results as module codes.
KivModuleResult kivVirtualiserMapRendererResult(std::int32_t rendererResult) noexcept;

// Runtime. WriteEnabledFlag is the processor's SetEnabled: it writes the
// flag after the instance and marker checks.
// [any thread] The instance's size in bytes for a configuration.
KivModuleResult kivVirtualiserGetInstanceSize(const KivModuleConfig* config, std::uint64_t* size) noexcept;
// [main-thread, outside processing] Makes zeroed caller memory an instance; the caller owns the memory.
KivModuleResult kivVirtualiserInit(KivModuleInst* inst, const KivModuleConfig* config,
                                   const KivVirtualiserCompiledParameters* compiled, bool enabled) noexcept;
// [audio-thread] Takes a new compiled record checked against the configuration.
KivModuleResult kivVirtualiserSetCompiledParameters(KivModuleInst* inst,
                                                    const KivVirtualiserCompiledParameters* compiled) noexcept;
// [audio-thread] Processes one block of the configured channels.
KivModuleResult kivVirtualiserProcess(KivModuleInst* inst, float* const* channels) noexcept;
// [audio-thread] Clears the processing state.
KivModuleResult kivVirtualiserReset(KivModuleInst* inst) noexcept;
// [audio-thread] The current latency in frames.
KivModuleResult kivVirtualiserGetLatency(KivModuleInst* inst, std::uint32_t* latency) noexcept;
// [audio-thread] The enable flag.
KivModuleResult kivVirtualiserGetEnabled(KivModuleInst* inst, bool* enabled) noexcept;
// [audio-thread] Sets the enable flag.
KivModuleResult kivVirtualiserWriteEnabledFlag(KivModuleInst* inst, bool enabled) noexcept;
// [main-thread, outside processing] Ends the instance; the caller frees its memory.
KivModuleResult kivVirtualiserRelease(KivModuleInst* inst) noexcept;

// Images: UNCO (56 bytes) and COMP (216 + filter data bytes). Readers take
// the real byte count of what they were given; the payload form takes a COMP
// payload of `length` bytes.
// [any thread] The byte count of the UNCO image of a record.
KivModuleResult kivVirtualiserGetParametersImageSize(const KivVirtualiserParameters* record,
                                                     std::uint64_t* size) noexcept;
// [any thread] Writes the UNCO image of a record into `buffer`.
KivModuleResult kivVirtualiserWriteParametersImage(std::uint8_t* buffer,
                                                   const KivVirtualiserParameters* record) noexcept;
// [any thread] The record size the UNCO image of `length` bytes asks for.
KivModuleResult kivVirtualiserGetParametersSizeFromImage(const std::uint8_t* image, std::uint64_t length,
                                                         std::uint64_t* size) noexcept;
// [any thread] Reads the UNCO image of `length` bytes into a record of `size` bytes.
KivModuleResult kivVirtualiserReadParametersImage(const std::uint8_t* image, std::uint64_t length,
                                                  KivVirtualiserParameters* record, std::uint64_t size) noexcept;
// [any thread] The byte count of the COMP image of a record.
KivModuleResult kivVirtualiserGetCompiledImageSize(const KivVirtualiserCompiledParameters* record,
                                                   std::uint64_t* size) noexcept;
// [any thread] Writes the COMP image of a record into `buffer`.
KivModuleResult kivVirtualiserWriteCompiledImage(std::uint8_t* buffer,
                                                 const KivVirtualiserCompiledParameters* record) noexcept;
// [any thread] The record size the COMP image of `length` bytes asks for.
KivModuleResult kivVirtualiserGetCompiledParametersSizeFromImage(const std::uint8_t* image, std::uint64_t length,
                                                                 std::uint64_t* size) noexcept;
// [any thread] Reads the COMP image of `length` bytes into a record of `size` bytes.
KivModuleResult kivVirtualiserReadCompiledImage(const std::uint8_t* image, std::uint64_t length,
                                                KivVirtualiserCompiledParameters* record, std::uint64_t size) noexcept;
// [any thread] The compiled record size a bare COMP payload of `length` bytes asks for.
KivModuleResult kivVirtualiserGetCompiledParametersSizeFromPayload(const std::uint8_t* payload, std::uint64_t length,
                                                                   std::uint64_t* size) noexcept;

// Compile step: selects the built-in set of the mode, converts it to a CHAN
// chunk at the stream rate and builds the channel map. `scratch` is
// kivVirtualiserGetCompileScratchSize bytes, 32-byte aligned.
// [any thread] Compiles a parameter record into the caller's compiled record, using `scratch`.
KivModuleResult kivVirtualiserCompile(const KivModuleConfig* config, const KivVirtualiserParameters* params,
                                      KivVirtualiserCompiledParameters* compiled, void* scratch) noexcept;
// -1003005 for an output rate the filter preparation does not take.
// [any thread] The scratch bytes the compile step takes.
KivModuleResult kivVirtualiserGetCompileScratchSize(const KivModuleConfig* config, std::uint64_t* bytes) noexcept;
// Canonical input position of each of `count` speaker ids for an input of
// `inputChannels` channels (9 where the input has no such speaker); the 32
// entries of `map` are zeroed first.
// [any thread] Writes the channel map of a filter set into `map`.
void kivVirtualiserBuildChannelMap(const std::uint8_t* speakerIds, std::uint32_t count, std::uint32_t inputChannels,
                                   std::uint32_t* map) noexcept;
