// UNCO and COMP images of the virtualiser records. Any thread; touches only
// its arguments.
#include <cstring>

#include "kiv/dsp/KivModuleImages.h"
#include "kiv/virtualiser/VirtualiserModule.h"
#include "VirtualiserInternal.h"

namespace {

constexpr std::uint64_t kFramingSize = 40;  // header and payload CRC
constexpr std::uint64_t kParametersPayload = 16;
// Module-config section, reserved, coefficient, gain, mode, channel count,
// channel map, data size; the filter data follows.
constexpr std::uint64_t kCompiledFixedPayload = 24 + 4 * 5 + 4 * KivVirtualiserChannelMapSize + 4;
static_assert(kCompiledFixedPayload == 176);
constexpr std::uint64_t kDataSizeOffset = kCompiledFixedPayload - 4;

KivModuleResult ReadHeader(const std::uint8_t* image, std::uint64_t length, const char (&tag)[4],
                           std::uint32_t version, KivModuleImagePayload* payload)
{
    return KivModuleReadImageHeader(image, length, KivVirtualiserUuid, tag, version, payload);
}

// The compiled size for the configuration of a COMP payload whose filter
// data size agrees with the payload's length.
KivModuleResult CompiledSizeOfPayload(const std::uint8_t* payload, std::uint64_t length, std::uint64_t* size)
{
    if (length < kCompiledFixedPayload) return KivResult::ImageSizeDiffers;
    std::uint32_t dataSize = 0;
    kivReadUInt32(payload + kDataSizeOffset, &dataSize);
    if (length != kCompiledFixedPayload + dataSize) return KivResult::ImageSizeDiffers;
    KivModuleConfig config{};
    kivReadModuleConfig(payload, &config);
    return kivVirtualiserGetCompiledParametersSize(&config, size);
}

}  // namespace

// UNCO -----------------------------------------------------------------------

KivModuleResult kivVirtualiserGetParametersImageSize(const KivVirtualiserParameters* params,
                                                     std::uint64_t* size) noexcept
{
    if (size == nullptr) return KivResult::NullArgument;
    if (const KivModuleResult r = kivVirtualiserCheckParameters(params); r != KivResult::Success) return r;
    *size = kFramingSize + kParametersPayload;
    return KivResult::Success;
}

KivModuleResult kivVirtualiserWriteParametersImage(std::uint8_t* buffer, const KivVirtualiserParameters* params) noexcept
{
    if (buffer == nullptr) return KivResult::NullArgument;
    std::uint64_t size = 0;
    if (const KivModuleResult r = kivVirtualiserGetParametersImageSize(params, &size); r != KivResult::Success) {
        return r;
    }
    std::uint8_t* p = KivModuleBeginImage(buffer, size, KivVirtualiserUuid, KivImageTagParameters,
                                          KivVirtualiserParametersImageVersion);
    p = kivWriteFloat(p, params->crossFadeSmoothing);
    p = kivWriteFloat(p, params->OutputGain);
    p = kivWriteUInt32(p, params->MultiChannelMode);
    p = kivWriteUInt32(p, params->StereoMode);
    return KivModuleFinishImage(buffer, p, size);
}

KivModuleResult kivVirtualiserGetParametersSizeFromImage(const std::uint8_t* image, std::uint64_t length,
                                                         std::uint64_t* size) noexcept
{
    if (image == nullptr || size == nullptr) return KivResult::NullArgument;
    KivModuleImagePayload payload;
    if (const KivModuleResult r =
            ReadHeader(image, length, KivImageTagParameters, KivVirtualiserParametersImageVersion, &payload);
        r != KivResult::Success) {
        return r;
    }
    if (payload.size != kParametersPayload) return KivResult::ImageSizeDiffers;
    *size = sizeof(KivVirtualiserParameters);
    return KivResult::Success;
}

KivModuleResult kivVirtualiserReadParametersImage(const std::uint8_t* image, std::uint64_t length,
                                                  KivVirtualiserParameters* params, std::uint64_t size) noexcept
{
    if (image == nullptr || params == nullptr) return KivResult::NullArgument;
    std::uint64_t needed = 0;
    if (const KivModuleResult r = kivVirtualiserGetParametersSizeFromImage(image, length, &needed);
        r != KivResult::Success) {
        return r;
    }
    if (size != needed) return KivResult::ImageSizeDiffers;
    const std::uint8_t* p = image + KivImageHeaderSize;
    p = kivReadFloat(p, &params->crossFadeSmoothing);
    p = kivReadFloat(p, &params->OutputGain);
    p = kivReadUInt32(p, &params->MultiChannelMode);
    kivReadUInt32(p, &params->StereoMode);
    return KivResult::Success;
}

// COMP -----------------------------------------------------------------------

KivModuleResult kivVirtualiserGetCompiledImageSize(const KivVirtualiserCompiledParameters* compiled,
                                                   std::uint64_t* size) noexcept
{
    if (compiled == nullptr || size == nullptr) return KivResult::NullArgument;
    if (const KivModuleResult r = kivVirtualiserCheckCompiledParameters(&compiled->config, compiled);
        r != KivResult::Success) {
        return r;
    }
    *size = kFramingSize + kCompiledFixedPayload + compiled->filter->filterDataSize;
    return KivResult::Success;
}

KivModuleResult kivVirtualiserWriteCompiledImage(std::uint8_t* buffer,
                                                 const KivVirtualiserCompiledParameters* compiled) noexcept
{
    if (buffer == nullptr) return KivResult::NullArgument;
    std::uint64_t size = 0;
    if (const KivModuleResult r = kivVirtualiserGetCompiledImageSize(compiled, &size); r != KivResult::Success) return r;
    const VirtualiserFilterHeader& filter = *compiled->filter;
    std::uint8_t* p =
        KivModuleBeginImage(buffer, size, KivVirtualiserUuid, KivImageTagCompiled, KivVirtualiserCompiledImageVersion);
    p = kivWriteModuleConfig(p, &compiled->config);
    p = kivWriteUInt32(p, compiled->reserved);
    p = kivWriteFloat(p, compiled->crossFadeCoefficient);
    p = kivWriteFloat(p, compiled->outputGain);
    p = kivWriteUInt32(p, compiled->renderingMode);
    p = kivWriteUInt32(p, filter.filterChannelCount);
    for (const std::uint32_t entry : filter.channelMap) p = kivWriteUInt32(p, entry);
    p = kivWriteUInt32(p, filter.filterDataSize);
    if (filter.filterDataSize != 0) std::memcpy(p, filter.filterData, filter.filterDataSize);
    p += filter.filterDataSize;
    return KivModuleFinishImage(buffer, p, size);
}

KivModuleResult kivVirtualiserGetCompiledParametersSizeFromPayload(const std::uint8_t* payload, std::uint64_t length,
                                                                   std::uint64_t* size) noexcept
{
    if (payload == nullptr || size == nullptr) return KivResult::NullArgument;
    return CompiledSizeOfPayload(payload, length, size);
}

KivModuleResult kivVirtualiserGetCompiledParametersSizeFromImage(const std::uint8_t* image, std::uint64_t length,
                                                                 std::uint64_t* size) noexcept
{
    if (image == nullptr || size == nullptr) return KivResult::NullArgument;
    KivModuleImagePayload payload;
    if (const KivModuleResult r =
            ReadHeader(image, length, KivImageTagCompiled, KivVirtualiserCompiledImageVersion, &payload);
        r != KivResult::Success) {
        return r;
    }
    return CompiledSizeOfPayload(payload.data, payload.size, size);
}

KivModuleResult kivVirtualiserReadCompiledImage(const std::uint8_t* image, std::uint64_t length,
                                                KivVirtualiserCompiledParameters* compiled,
                                                std::uint64_t size) noexcept
{
    if (image == nullptr || compiled == nullptr) return KivResult::NullArgument;
    KivModuleImagePayload payload;
    if (const KivModuleResult r =
            ReadHeader(image, length, KivImageTagCompiled, KivVirtualiserCompiledImageVersion, &payload);
        r != KivResult::Success) {
        return r;
    }
    std::uint64_t needed = 0;
    if (const KivModuleResult r = CompiledSizeOfPayload(payload.data, payload.size, &needed); r != KivResult::Success) {
        return r;
    }
    if (size != needed) return KivResult::ImageSizeDiffers;
    KivModuleConfig config{};
    const std::uint8_t* p = kivReadModuleConfig(payload.data, &config);
    kivVirtualiserInitCompiledRecord(&config, compiled);
    VirtualiserFilterHeader& filter = compiled->header;
    p = kivReadUInt32(p, &compiled->reserved);
    p = kivReadFloat(p, &compiled->crossFadeCoefficient);
    p = kivReadFloat(p, &compiled->outputGain);
    p = kivReadUInt32(p, &compiled->renderingMode);
    p = kivReadUInt32(p, &filter.filterChannelCount);
    for (std::uint32_t& entry : filter.channelMap) p = kivReadUInt32(p, &entry);
    p = kivReadUInt32(p, &filter.filterDataSize);
    // The data must fit the record: the size is the compiled size for this
    // configuration, whose data area holds the capacity.
    if (filter.filterDataSize > size - VirtualiserCompiledHeadSize) return KivResult::ImageSizeDiffers;
    if (filter.filterDataSize != 0) std::memcpy(filter.filterData, p, filter.filterDataSize);
    return KivResult::Success;
}
