// The core's COMP image (the inner image of the wrapper's). Any thread;
// touches only its arguments.
#include <cstring>

#include "kiv/dsp/KivModuleImages.h"
#include "kiv/stereo-widener/StereoWidenerCore.h"
#include "StereoWidenerInternal.h"

namespace {

constexpr std::uint64_t kFramingSize = 40;  // header and payload CRC
// Module-config section, reserved, eight requirement words, coefficient,
// filter byte count; the CHAN chunk follows.
constexpr std::uint64_t kFixedPayload = 24 + 4 + 32 + 4 + 4;
static_assert(kFixedPayload == 68);
constexpr std::uint64_t kFilterBytesOffset = kFixedPayload - 4;

const std::uint8_t* ReadRequirements(const std::uint8_t* p, KivStereoWidenerRequirements* q)
{
    p = kivReadUInt32(p, &q->maxSetBytes);
    p = kivReadUInt32(p, &q->minSampleRate);
    p = kivReadUInt32(p, &q->maxSampleRate);
    p = kivReadUInt32(p, &q->maxChannels);
    p = kivReadUInt32(p, &q->maxFilterLength);
    p = kivReadFloat(p, &q->maxDelayMs);
    p = kivReadUInt32(p, &q->maxDelayLines);
    return kivReadFloat(p, &q->maxDelayScale);
}

std::uint8_t* WriteRequirements(std::uint8_t* p, const KivStereoWidenerRequirements& q)
{
    p = kivWriteUInt32(p, q.maxSetBytes);
    p = kivWriteUInt32(p, q.minSampleRate);
    p = kivWriteUInt32(p, q.maxSampleRate);
    p = kivWriteUInt32(p, q.maxChannels);
    p = kivWriteUInt32(p, q.maxFilterLength);
    p = kivWriteFloat(p, q.maxDelayMs);
    p = kivWriteUInt32(p, q.maxDelayLines);
    return kivWriteFloat(p, q.maxDelayScale);
}

KivModuleResult ReadHeader(const std::uint8_t* image, std::uint64_t length, KivModuleImagePayload* payload)
{
    return KivModuleReadImageHeader(image, length, KivStereoWidenerUuid, KivImageTagCompiled,
                                    KivStereoWidenerCompiledImageVersion, payload);
}

// The compiled size for a payload whose filter byte count agrees with its
// length and fits the record of its own requirements.
KivModuleResult CompiledSizeOfPayload(const std::uint8_t* payload, std::uint64_t length, std::uint64_t* size)
{
    if (length < kFixedPayload) return KivResult::ImageSizeDiffers;
    std::uint32_t filterBytes = 0;
    kivReadUInt32(payload + kFilterBytesOffset, &filterBytes);
    if (length != kFixedPayload + filterBytes) return KivResult::ImageSizeDiffers;
    KivModuleConfig config{};
    KivStereoWidenerRequirements q{};
    ReadRequirements(kivReadModuleConfig(payload, &config) + 4, &q);
    std::uint64_t compiled = 0;
    if (const KivModuleResult r = kivStereoWidenerGetCompiledParametersSize(&config, &q, &compiled);
        r != KivResult::Success) {
        return r;
    }
    if (filterBytes > compiled - KivStereoWidenerCompiledHeadSize) return KivResult::ImageSizeDiffers;
    *size = compiled;
    return KivResult::Success;
}

KivModuleResult CheckOwnRecord(const KivStereoWidenerCompiledParameters* compiled)
{
    if (compiled == nullptr) return KivResult::NullArgument;
    if (const KivModuleResult r =
            kivStereoWidenerCheckCompiledParameters(&compiled->config, &compiled->requirements, compiled);
        r != KivResult::Success) {
        return r;
    }
    if (compiled->filter == nullptr) return KivResult::NullArgument;
    if (compiled->filter->filterBytes < 0) return KivResult::ImageSizeDiffers;
    if (compiled->filter->filterBytes > 0 && compiled->filter->data == nullptr) return KivResult::NullArgument;
    return KivResult::Success;
}

}  // namespace

KivModuleResult kivStereoWidenerGetCompiledImageSize(const KivStereoWidenerCompiledParameters* compiled,
                                                     std::uint64_t* size) noexcept
{
    if (size == nullptr) return KivResult::NullArgument;
    if (const KivModuleResult r = CheckOwnRecord(compiled); r != KivResult::Success) return r;
    *size = kFramingSize + kFixedPayload + static_cast<std::uint64_t>(compiled->filter->filterBytes);
    return KivResult::Success;
}

KivModuleResult kivStereoWidenerWriteCompiledImage(std::uint8_t* buffer,
                                                   const KivStereoWidenerCompiledParameters* compiled) noexcept
{
    if (buffer == nullptr) return KivResult::NullArgument;
    std::uint64_t size = 0;
    if (const KivModuleResult r = kivStereoWidenerGetCompiledImageSize(compiled, &size); r != KivResult::Success) {
        return r;
    }
    const KivStereoWidenerFilter& filter = *compiled->filter;
    std::uint8_t* p = KivModuleBeginImage(buffer, size, KivStereoWidenerUuid, KivImageTagCompiled,
                                          KivStereoWidenerCompiledImageVersion);
    p = kivWriteModuleConfig(p, &compiled->config);
    p = kivWriteUInt32(p, compiled->reserved);
    p = WriteRequirements(p, compiled->requirements);
    p = kivWriteFloat(p, compiled->crossFadeCoefficient);
    p = kivWriteUInt32(p, static_cast<std::uint32_t>(filter.filterBytes));
    if (filter.filterBytes > 0) std::memcpy(p, filter.data, static_cast<std::size_t>(filter.filterBytes));
    p += filter.filterBytes;
    return KivModuleFinishImage(buffer, p, size);
}

KivModuleResult kivStereoWidenerGetCompiledParametersSizeFromPayload(const std::uint8_t* payload,
                                                                     std::uint64_t length,
                                                                     std::uint64_t* size) noexcept
{
    if (payload == nullptr || size == nullptr) return KivResult::NullArgument;
    return CompiledSizeOfPayload(payload, length, size);
}

KivModuleResult kivStereoWidenerGetCompiledParametersSizeFromImage(const std::uint8_t* image, std::uint64_t length,
                                                                   std::uint64_t* size) noexcept
{
    if (image == nullptr || size == nullptr) return KivResult::NullArgument;
    KivModuleImagePayload payload;
    if (const KivModuleResult r = ReadHeader(image, length, &payload); r != KivResult::Success) return r;
    return CompiledSizeOfPayload(payload.data, payload.size, size);
}

KivModuleResult kivStereoWidenerReadCompiledImage(const std::uint8_t* image, std::uint64_t length,
                                                  KivStereoWidenerCompiledParameters* compiled,
                                                  std::uint64_t size) noexcept
{
    if (image == nullptr || compiled == nullptr) return KivResult::NullArgument;
    KivModuleImagePayload payload;
    if (const KivModuleResult r = ReadHeader(image, length, &payload); r != KivResult::Success) return r;
    std::uint64_t needed = 0;
    if (const KivModuleResult r = CompiledSizeOfPayload(payload.data, payload.size, &needed); r != KivResult::Success) {
        return r;
    }
    if (size != needed) return KivResult::ImageSizeDiffers;
    KivModuleConfig config{};
    KivStereoWidenerRequirements q{};
    std::uint32_t reserved = 0;
    const std::uint8_t* p = kivReadModuleConfig(payload.data, &config);
    p = kivReadUInt32(p, &reserved);
    p = ReadRequirements(p, &q);
    if (const KivModuleResult r = kivStereoWidenerPrepareCompiledParameters(&config, &q, compiled);
        r != KivResult::Success) {
        return r;
    }
    compiled->reserved = reserved;
    p = kivReadFloat(p, &compiled->crossFadeCoefficient);
    std::uint32_t filterBytes = 0;
    p = kivReadUInt32(p, &filterBytes);
    // CompiledSizeOfPayload has checked that the bytes fit the record.
    compiled->header.filterBytes = static_cast<std::int32_t>(filterBytes);
    if (filterBytes == 0) return KivResult::Success;
    std::memcpy(compiled->header.data, p, filterBytes);
    // A chunk the renderer would not load is refused here, before any
    // instance is made for it.
    if (StereoWidenerCheckFilter(compiled->header, filterBytes) != KivResult::Success) {
        return KivResult::ImageFieldOutOfRange;
    }
    const ConvolutionRendererConfig sizing = StereoWidenerRendererConfig(config.inputSampleRate, config.inputFrameCount);
    std::uint64_t need = 0;
    if (ConvolutionRendererGetFilterMemorySize(&sizing, compiled->header.data, &need) != 0) {
        return KivResult::ImageFieldOutOfRange;
    }
    return KivResult::Success;
}
