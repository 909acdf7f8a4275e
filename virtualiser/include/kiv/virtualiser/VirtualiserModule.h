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

KIV_MODULE_IMAGE_IDENTITY(KivVirtualiser, "324C8FF9-5D7B-4CE4-9C97-E7C91C0A75B8", 1, 2);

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
KivModuleResult kivVirtualiserCheckConfig(const KivModuleConfig* config) noexcept;
KivModuleResult kivVirtualiserCheckParameters(const KivVirtualiserParameters* params) noexcept;
// Also refuses a filter channel count above 10, a map entry above 9 and
// filter data beyond the configuration's capacity.
KivModuleResult kivVirtualiserCheckCompiledParameters(const KivModuleConfig* config,
                                                      const KivVirtualiserCompiledParameters* compiled) noexcept;

// Records and sizes.
KIV_MODULE_RECORD_VERBS(kivVirtualiser, KivVirtualiserParameters);
// Maxima over the built-in filter sets; -1002006 when a set is out of limits.
KivModuleResult kivVirtualiserScanFilterSetRequirements(VirtualiserFilterRequirements* requirements) noexcept;
KivModuleResult kivVirtualiserGetFilterDataCapacity(const KivModuleConfig* config,
                                                    const VirtualiserFilterRequirements* requirements,
                                                    std::uint64_t* bytes) noexcept;
// An empty record for the configuration: head zeroed, configuration copied,
// its references set to its own header and data area.
KivModuleResult kivVirtualiserInitCompiledRecord(const KivModuleConfig* config,
                                                 KivVirtualiserCompiledParameters* compiled) noexcept;
// Renderer results as module codes.
KivModuleResult kivVirtualiserMapRendererResult(std::int32_t rendererResult) noexcept;

// Runtime. WriteEnabledFlag is the processor's SetEnabled: it writes the
// flag after the instance and marker checks.
KIV_MODULE_NAMED_RUNTIME_VERBS(kivVirtualiser, KivVirtualiserCompiledParameters, GetLatency, WriteEnabledFlag);

// Images: UNCO (56 bytes) and COMP (216 + filter data bytes). Readers take
// the real byte count of what they were given; the payload form takes a COMP
// payload of `length` bytes.
KIV_MODULE_PARAMETERS_IMAGE_VERBS(kivVirtualiser, KivVirtualiserParameters);
KIV_MODULE_SHORT_COMPILED_IMAGE_VERBS(kivVirtualiser, KivVirtualiserCompiledParameters);
KIV_MODULE_PAYLOAD_SIZE_VERB(kivVirtualiser);

// Compile step: selects the built-in set of the mode, converts it to a CHAN
// chunk at the stream rate and builds the channel map. `scratch` is
// kivVirtualiserGetCompileScratchSize bytes, 32-byte aligned.
KivModuleResult kivVirtualiserCompile(const KivModuleConfig* config, const KivVirtualiserParameters* params,
                                      KivVirtualiserCompiledParameters* compiled, void* scratch) noexcept;
// -1003005 for an output rate the filter preparation does not take.
KivModuleResult kivVirtualiserGetCompileScratchSize(const KivModuleConfig* config, std::uint64_t* bytes) noexcept;
// Canonical input position of each of `count` speaker ids for an input of
// `inputChannels` channels (9 where the input has no such speaker); the 32
// entries of `map` are zeroed first.
void kivVirtualiserBuildChannelMap(const std::uint8_t* speakerIds, std::uint32_t count, std::uint32_t inputChannels,
                                   std::uint32_t* map) noexcept;
