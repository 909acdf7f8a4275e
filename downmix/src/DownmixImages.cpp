// UNCO and COMP images of the downmix records, the compile step and the
// channel-position map. Any thread; touches only its arguments.
#include <cstring>

#include "kiv/dsp/KivImageRecord.h"
#include "kiv/downmix/DownmixModule.h"

namespace {

constexpr KivImageLayout kParameters{KivDownmixUuid, KivImageTagParameters, KivDownmixParametersImageVersion,
                                     [](auto& f, auto& r) {
                                         f.Float(r.crossFadeSmoothing);
                                         f.Word(r.channelMask);
                                     }};

constexpr KivImageLayout kCompiled{KivDownmixUuid, KivImageTagCompiled, KivDownmixCompiledImageVersion,
                                   [](auto& f, auto& r) {
                                       f.Config(r.config);
                                       f.Word(r.reserved);
                                       f.Table(r.channelMap);
                                       f.Float(r.crossFadeCoefficient);
                                       f.Word(r.channelPositions);
                                   }};

// Codes of mask bits 0..17; the back pair of a mask without side or
// centre-pair bits is the surround pair.
constexpr std::uint32_t kPositions[18] = {0x2,   0x4,   0x1,    0x20,   0x80,   0x100,    0x800,    0x1000,   0x40,
                                          0x200, 0x400, 0x80000, 0x2000, 0x4000, 0x8000, 0x800000, 0x400000, 0x1000000};
constexpr std::uint32_t kSideOrCentrePairBits = 0x7C0;

}  // namespace

// UNCO -----------------------------------------------------------------------

KivModuleResult kivDownmixGetParametersImageSize(const KivDownmixParameters* params, std::uint64_t* size) noexcept
{
    if (size == nullptr) return KivResult::NullArgument;
    if (const KivModuleResult r = kivDownmixCheckParameters(params); r != KivResult::Success) return r;
    *size = kParameters.ImageSize(*params);
    return KivResult::Success;
}

KivModuleResult kivDownmixWriteParametersImage(std::uint8_t* buffer, const KivDownmixParameters* params) noexcept
{
    if (buffer == nullptr) return KivResult::NullArgument;
    std::uint64_t size = 0;
    if (const KivModuleResult r = kivDownmixGetParametersImageSize(params, &size); r != KivResult::Success) return r;
    return kParameters.Write(buffer, size, *params);
}

KivModuleResult kivDownmixGetParametersSizeFromImage(const std::uint8_t* image, std::uint64_t length,
                                                     std::uint64_t* size) noexcept
{
    if (image == nullptr || size == nullptr) return KivResult::NullArgument;
    KivModuleImagePayload payload;
    if (const KivModuleResult r = kParameters.Payload<KivDownmixParameters>(image, length, &payload); r != 0) return r;
    *size = sizeof(KivDownmixParameters);
    return KivResult::Success;
}

KivModuleResult kivDownmixReadParametersImage(const std::uint8_t* image, std::uint64_t length,
                                              KivDownmixParameters* params, std::uint64_t size) noexcept
{
    if (image == nullptr || params == nullptr) return KivResult::NullArgument;
    if (size < sizeof(KivDownmixParameters)) return KivResult::ImageSizeDiffers;
    KivModuleImagePayload payload;
    if (const KivModuleResult r = kParameters.Payload<KivDownmixParameters>(image, length, &payload); r != 0) return r;
    kParameters.Read(payload.data, params);
    return KivResult::Success;
}

// COMP -----------------------------------------------------------------------

KivModuleResult kivDownmixGetCompiledParametersImageSize(const KivDownmixCompiledParameters* compiled,
                                                         std::uint64_t* size) noexcept
{
    if (compiled == nullptr || size == nullptr) return KivResult::NullArgument;
    if (const KivModuleResult r = kivDownmixCheckCompiledParametersConfiguration(&compiled->config, compiled);
        r != KivResult::Success) {
        return r;
    }
    *size = kCompiled.ImageSize(*compiled);
    return KivResult::Success;
}

KivModuleResult kivDownmixWriteCompiledParametersImage(std::uint8_t* buffer,
                                                       const KivDownmixCompiledParameters* compiled) noexcept
{
    if (buffer == nullptr) return KivResult::NullArgument;
    std::uint64_t size = 0;
    if (const KivModuleResult r = kivDownmixGetCompiledParametersImageSize(compiled, &size); r != 0) return r;
    return kCompiled.Write(buffer, size, *compiled);
}

KivModuleResult kivDownmixGetCompiledParametersSizeFromImage(const std::uint8_t* image, std::uint64_t length,
                                                             std::uint64_t* size) noexcept
{
    if (image == nullptr || size == nullptr) return KivResult::NullArgument;
    KivModuleImagePayload payload;
    return kCompiled.ConfiguredPayload<KivDownmixCompiledParameters>(image, length, &payload,
                                                                     kivDownmixGetCompiledParametersSize, size);
}

KivModuleResult kivDownmixReadCompiledParametersImage(const std::uint8_t* image, std::uint64_t length,
                                                      KivDownmixCompiledParameters* compiled,
                                                      std::uint64_t size) noexcept
{
    if (image == nullptr || compiled == nullptr) return KivResult::NullArgument;
    if (size < sizeof(KivDownmixCompiledParameters)) return KivResult::ImageSizeDiffers;
    KivModuleImagePayload payload;
    if (const KivModuleResult r = kCompiled.Payload<KivDownmixCompiledParameters>(image, length, &payload); r != 0) {
        return r;
    }
    std::memset(compiled, 0, sizeof(KivDownmixCompiledParameters));
    kCompiled.Read(payload.data, compiled);
    return KivResult::Success;
}

std::uint8_t* kivWriteUInt32Array(std::uint8_t* position, const std::uint32_t* values, std::size_t count) noexcept
{
    for (std::size_t i = 0; i < count; ++i) position = kivWriteUInt32(position, values[i]);
    return position;
}

// Compile ----------------------------------------------------------------------

void DownmixBuildChannelMap(std::uint32_t* map, std::uint32_t channelMask, std::uint32_t channels) noexcept
{
    std::memset(map, 0, sizeof(std::uint32_t) * KivDownmixChannelMapSize);
    if (channels == 1) {
        map[0] = 0x1;
        return;
    }
    if (channels == 2) {
        map[0] = 0x2;
        map[1] = 0x4;
        return;
    }
    if (channels < 3 || channelMask == 0) return;
    const bool surroundPair = (channelMask & kSideOrCentrePairBits) == 0;
    std::uint32_t n = 0;
    for (std::uint32_t bit = 0; bit < 18 && n < KivDownmixChannelMapSize; ++bit) {
        if ((channelMask & (1u << bit)) == 0) continue;
        std::uint32_t code = kPositions[bit];
        if (surroundPair && bit == 4) code = 0x8;
        if (surroundPair && bit == 5) code = 0x10;
        map[n++] = code;
    }
}

KivModuleResult kivDownmixCompileParameters(const KivModuleConfig* config, const KivDownmixParameters* params,
                                            KivDownmixCompiledParameters* compiled) noexcept
{
    if (config == nullptr || params == nullptr || compiled == nullptr) return KivResult::NullArgument;
    if (const KivModuleResult r = kivDownmixCheckConfiguration(config); r != KivResult::Success) return r;
    if (const KivModuleResult r = kivDownmixCheckParameters(params); r != KivResult::Success) return r;
    std::memset(compiled, 0, sizeof(KivDownmixCompiledParameters));
    compiled->config = *config;
    compiled->reserved = 0;
    if (const KivModuleResult r = ComputeSmoothingCoefficient(config->inputSampleRate, params->crossFadeSmoothing,
                                                              -100.0f, &compiled->crossFadeCoefficient);
        r != KivResult::Success) {
        return r;
    }
    DownmixBuildChannelMap(compiled->channelMap, params->channelMask, config->inputChannelCount);
    for (const std::uint32_t entry : compiled->channelMap) compiled->channelPositions |= entry;
    return KivResult::Success;
}
