// What the one-shelf enhancement effects share: their records, their UNCO
// and COMP images, and an instance of ramped one-section cascades with the
// enable cross-fade. Each effect adds its configuration rules, its shelf
// design and the routing of channels through its cascades.
#pragma once

#include <cstdint>

#include "kiv/dsp/BiquadCascade.h"
#include "kiv/dsp/KivModule.h"
#include "kiv/dsp/KivModuleShell.h"
#include "kiv/dsp/RampedBiquadCascade.h"
#include "kiv/platform/Types.h"

// crossFadeSmoothing in ms, level in the effect's own unit.
struct KivShelfEnhancementParameters {
    float crossFadeSmoothing;
    float level;
};
static_assert(sizeof(KivShelfEnhancementParameters) == 8);

struct KivShelfEnhancementCompiledParameters {
    KivModuleConfig config;
    std::uint32_t reserved;  // 0
    float crossFadeCoefficient;
    KivBiquadCoefficients shelf;
    std::uint8_t zero[12];
};
static_assert(sizeof(KivShelfEnhancementCompiledParameters) == 64);

namespace KivShelfEnhancement {

inline constexpr std::uint32_t ImageVersion = 1;
inline constexpr std::uint64_t ParametersImageSize = 48;
inline constexpr std::uint64_t CompiledImageSize = 92;
// Samples over which a new shelf glides in.
inline constexpr std::uint32_t RampLength = 250;
inline constexpr std::uint32_t MaxCascades = 2;

// Six rates, output rate = input rate (-1003001), frames equal (-1003002),
// minChannels..maxChannels input channels (-1003003) and output channels
// (-1003004), channel counts equal (-1003003).
KivModuleResult CheckConfiguration(const KivModuleConfig* config, std::uint32_t minChannels,
                                   std::uint32_t maxChannels) noexcept;
// crossFadeSmoothing 0..100 ms (-1004000), level minLevel..maxLevel (-1004001).
KivModuleResult CheckParameters(const KivShelfEnhancementParameters* params, float minLevel, float maxLevel) noexcept;
// Channel counts differ -1003006, rates differ -1003005, reserved word not 0
// -1003008, cross-fade coefficient outside 0..1 -1003012.
KivModuleResult CheckCompiledAgainst(const KivModuleConfig* config,
                                     const KivShelfEnhancementCompiledParameters* compiled) noexcept;

// Zeroes the record and fills it for `config` (already checked) with the
// cross-fade coefficient of `params` and `shelf`.
void FillCompiled(const KivModuleConfig& config, const KivShelfEnhancementParameters& params,
                  const KivBiquadCoefficients& shelf, KivShelfEnhancementCompiledParameters* compiled) noexcept;

// Images; every reader takes the image's real byte count.
KivModuleResult WriteParametersImage(std::uint8_t* buffer, const KivShelfEnhancementParameters* params,
                                     const GUID& uuid) noexcept;
KivModuleResult GetParametersSizeFromImage(const std::uint8_t* image, std::uint64_t length, std::uint64_t* size,
                                           const GUID& uuid) noexcept;
KivModuleResult ReadParametersImage(const std::uint8_t* image, std::uint64_t length,
                                    KivShelfEnhancementParameters* params, std::uint64_t size,
                                    const GUID& uuid) noexcept;
KivModuleResult GetCompiledParametersImageSize(const KivShelfEnhancementCompiledParameters* compiled,
                                               std::uint64_t* size) noexcept;
KivModuleResult WriteCompiledParametersImage(std::uint8_t* buffer,
                                             const KivShelfEnhancementCompiledParameters* compiled,
                                             const GUID& uuid) noexcept;
KivModuleResult GetCompiledParametersSizeFromImage(const std::uint8_t* image, std::uint64_t length,
                                                   std::uint64_t* size, const GUID& uuid) noexcept;
KivModuleResult ReadCompiledParametersImage(const std::uint8_t* image, std::uint64_t length,
                                            KivShelfEnhancementCompiledParameters* compiled, std::uint64_t size,
                                            const GUID& uuid) noexcept;

// The instance head; dry buffer, mid buffer, compiled copy and cascades follow it.
struct Instance {
    KivModuleConfig config;
    std::uint64_t marker;
    KivShelfEnhancementCompiledParameters* compiled;
    float mix;
    std::uint32_t cascadeCount;
    float* dry;  // channels x frames
    float* mid;  // frames, or null
    KivRampedBiquadCascade* cascades[MaxCascades];
    std::uint8_t enabled;
};

// How an effect lays out its instance.
struct Layout {
    std::uint32_t cascades;  // 1..MaxCascades
    bool midBuffer;
};

// Runs the effect's cascades over one block of channels in place.
using Route = void (*)(Instance& head, float* const* channels) noexcept;

// The instance's pieces after its head (ShellOf in ShelfEnhancementModule.h
// sizes and initialises it), and the rest of Init once they are placed.
inline constexpr std::uint64_t HeadSize = 128;
void LayInstance(KivModuleLayout& layout, const KivModuleConfig& config, Layout shape, Instance& head) noexcept;
KivModuleResult StartInstance(Instance& head, const KivShelfEnhancementCompiledParameters& compiled, bool enabled,
                              Layout shape) noexcept;
KivModuleResult Process(KivModuleInst* inst, float* const* channels, Route route) noexcept;
KivModuleResult Reset(KivModuleInst* inst) noexcept;
KivModuleResult GetCurrentLatency(KivModuleInst* inst, std::uint32_t* latency) noexcept;
KivModuleResult GetEnabled(KivModuleInst* inst, bool* enabled) noexcept;
KivModuleResult SetEnabled(KivModuleInst* inst, bool enabled) noexcept;
// Checks and copies the record; every cascade glides to the new shelf over
// RampLength samples and keeps its state, so a new level does not click.
KivModuleResult SetCompiledParameters(KivModuleInst* inst,
                                      const KivShelfEnhancementCompiledParameters* compiled) noexcept;

}  // namespace KivShelfEnhancement
