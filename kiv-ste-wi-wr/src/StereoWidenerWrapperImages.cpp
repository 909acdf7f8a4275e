// UNCO and outer COMP images of the wrapper's records. Any thread; touches
// only its arguments.
#include <cstring>

#include "kiv/dsp/KivModuleImages.h"
#include "kiv/stereo-widener/StereoWidenerWrapper.h"
#include "StereoWidenerWrapperInternal.h"

namespace {

constexpr std::uint64_t kFramingSize = 40;  // header and payload CRC
constexpr std::uint64_t kParametersPayload = 8;
// Module-config section, reserved, inner image length; the inner image follows.
constexpr std::uint64_t kCompiledFixedPayload = 24 + 4 + 4;
constexpr std::uint64_t kInnerLengthOffset = kCompiledFixedPayload - 4;

KivModuleResult ReadHeader(const std::uint8_t* image, std::uint64_t length, const char (&tag)[4],
                           std::uint32_t version, KivModuleImagePayload* payload)
{
    return KivModuleReadImageHeader(image, length, KivStereoWidenerWrapperUuid, tag, version, payload);
}

// The compiled size for the configuration of a payload whose inner image
// length agrees with the payload's.
KivModuleResult CompiledSizeOfPayload(const std::uint8_t* payload, std::uint64_t length, std::uint64_t* size)
{
    if (length < kCompiledFixedPayload) return KivResult::ImageSizeDiffers;
    std::uint32_t inner = 0;
    kivReadUInt32(payload + kInnerLengthOffset, &inner);
    if (length != kCompiledFixedPayload + inner) return KivResult::ImageSizeDiffers;
    KivModuleConfig config{};
    kivReadModuleConfig(payload, &config);
    return kivStereoWidenerWrapperGetCompiledParametersSize(&config, size);
}

}  // namespace

// UNCO -----------------------------------------------------------------------

KivModuleResult kivStereoWidenerWrapperGetParametersImageSize(const KivStereoWidenerWrapperParameters* params,
                                                              std::uint64_t* size) noexcept
{
    if (size == nullptr) return KivResult::NullArgument;
    if (const KivModuleResult r = kivStereoWidenerWrapperCheckParameters(params); r != KivResult::Success) return r;
    *size = kFramingSize + kParametersPayload;
    return KivResult::Success;
}

KivModuleResult kivStereoWidenerWrapperWriteParametersImage(std::uint8_t* buffer,
                                                            const KivStereoWidenerWrapperParameters* params) noexcept
{
    if (buffer == nullptr) return KivResult::NullArgument;
    std::uint64_t size = 0;
    if (const KivModuleResult r = kivStereoWidenerWrapperGetParametersImageSize(params, &size);
        r != KivResult::Success) {
        return r;
    }
    std::uint8_t* p = KivModuleBeginImage(buffer, size, KivStereoWidenerWrapperUuid, KivImageTagParameters,
                                          KivStereoWidenerWrapperParametersImageVersion);
    p = kivWriteFloat(p, params->crossFadeSmoothing);
    p = kivWriteUInt32(p, params->mode);
    return KivModuleFinishImage(buffer, p, size);
}

KivModuleResult kivStereoWidenerWrapperGetParametersSizeFromImage(const std::uint8_t* image, std::uint64_t length,
                                                                  std::uint64_t* size) noexcept
{
    if (image == nullptr || size == nullptr) return KivResult::NullArgument;
    KivModuleImagePayload payload;
    if (const KivModuleResult r = ReadHeader(image, length, KivImageTagParameters,
                                             KivStereoWidenerWrapperParametersImageVersion, &payload);
        r != KivResult::Success) {
        return r;
    }
    if (payload.size != kParametersPayload) return KivResult::ImageSizeDiffers;
    *size = sizeof(KivStereoWidenerWrapperParameters);
    return KivResult::Success;
}

KivModuleResult kivStereoWidenerWrapperReadParametersImage(const std::uint8_t* image, std::uint64_t length,
                                                           KivStereoWidenerWrapperParameters* params,
                                                           std::uint64_t size) noexcept
{
    if (image == nullptr || params == nullptr) return KivResult::NullArgument;
    std::uint64_t needed = 0;
    if (const KivModuleResult r = kivStereoWidenerWrapperGetParametersSizeFromImage(image, length, &needed);
        r != KivResult::Success) {
        return r;
    }
    if (size != needed) return KivResult::ImageSizeDiffers;
    const std::uint8_t* p = kivReadFloat(image + KivImageHeaderSize, &params->crossFadeSmoothing);
    kivReadUInt32(p, &params->mode);
    return KivResult::Success;
}

// COMP -----------------------------------------------------------------------

KivModuleResult kivStereoWidenerWrapperGetCompiledImageSize(const KivStereoWidenerWrapperCompiledParameters* compiled,
                                                            std::uint64_t* size) noexcept
{
    if (compiled == nullptr || size == nullptr) return KivResult::NullArgument;
    if (const KivModuleResult r = StereoWidenerWrapperCheckRecord(&compiled->config, compiled);
        r != KivResult::Success) {
        return r;
    }
    std::uint64_t inner = 0;
    if (compiled->inner != nullptr) {
        if (const KivModuleResult r = kivStereoWidenerGetCompiledImageSize(compiled->inner, &inner);
            r != KivResult::Success) {
            return r;
        }
    }
    *size = kFramingSize + kCompiledFixedPayload + inner;
    return KivResult::Success;
}

KivModuleResult kivStereoWidenerWrapperWriteCompiledImage(
    std::uint8_t* buffer, const KivStereoWidenerWrapperCompiledParameters* compiled) noexcept
{
    if (buffer == nullptr) return KivResult::NullArgument;
    std::uint64_t size = 0;
    if (const KivModuleResult r = kivStereoWidenerWrapperGetCompiledImageSize(compiled, &size);
        r != KivResult::Success) {
        return r;
    }
    const std::uint64_t inner = size - kFramingSize - kCompiledFixedPayload;
    std::uint8_t* p = KivModuleBeginImage(buffer, size, KivStereoWidenerWrapperUuid, KivImageTagCompiled,
                                          KivStereoWidenerWrapperCompiledImageVersion);
    p = kivWriteModuleConfig(p, &compiled->config);
    p = kivWriteUInt32(p, compiled->reserved);
    p = kivWriteUInt32(p, static_cast<std::uint32_t>(inner));
    if (inner != 0) {
        if (const KivModuleResult r = kivStereoWidenerWriteCompiledImage(p, compiled->inner); r != KivResult::Success) {
            return r;
        }
        p += inner;
    }
    return KivModuleFinishImage(buffer, p, size);
}

KivModuleResult kivStereoWidenerWrapperGetCompiledParametersSizeFromPayload(const std::uint8_t* payload,
                                                                            std::uint64_t length,
                                                                            std::uint64_t* size) noexcept
{
    if (payload == nullptr || size == nullptr) return KivResult::NullArgument;
    return CompiledSizeOfPayload(payload, length, size);
}

KivModuleResult kivStereoWidenerWrapperGetCompiledParametersSizeFromImage(const std::uint8_t* image,
                                                                          std::uint64_t length,
                                                                          std::uint64_t* size) noexcept
{
    if (image == nullptr || size == nullptr) return KivResult::NullArgument;
    KivModuleImagePayload payload;
    if (const KivModuleResult r = ReadHeader(image, length, KivImageTagCompiled,
                                             KivStereoWidenerWrapperCompiledImageVersion, &payload);
        r != KivResult::Success) {
        return r;
    }
    return CompiledSizeOfPayload(payload.data, payload.size, size);
}

KivModuleResult kivStereoWidenerWrapperReadCompiledImage(const std::uint8_t* image, std::uint64_t length,
                                                         KivStereoWidenerWrapperCompiledParameters* compiled,
                                                         std::uint64_t size) noexcept
{
    if (image == nullptr || compiled == nullptr) return KivResult::NullArgument;
    KivModuleImagePayload payload;
    if (const KivModuleResult r = ReadHeader(image, length, KivImageTagCompiled,
                                             KivStereoWidenerWrapperCompiledImageVersion, &payload);
        r != KivResult::Success) {
        return r;
    }
    std::uint64_t needed = 0;
    if (const KivModuleResult r = CompiledSizeOfPayload(payload.data, payload.size, &needed); r != KivResult::Success) {
        return r;
    }
    if (size != needed) return KivResult::ImageSizeDiffers;
    std::memset(static_cast<void*>(compiled), 0, sizeof(*compiled));
    const std::uint8_t* p = kivReadModuleConfig(payload.data, &compiled->config);
    p = kivReadUInt32(p, &compiled->reserved);
    std::uint32_t inner = 0;
    p = kivReadUInt32(p, &inner);
    compiled->inner = nullptr;
    if (inner == 0) return KivResult::Success;
    // A damaged inner image refuses the whole image: a record without its
    // core record would only fail later, at Init or at an update.
    // The inner image fills exactly the bytes the outer one gives it.
    if (inner < KivImageMinimumSize || kivImageGetTotalSize(p) != inner) return KivResult::ImageSizeDiffers;
    std::uint64_t innerSize = 0;
    if (const KivModuleResult r = kivStereoWidenerGetCompiledParametersSizeFromImage(p, inner, &innerSize);
        r != KivResult::Success) {
        return r;
    }
    if (innerSize > size - KivStereoWidenerWrapperInnerOffset) return KivResult::ImageSizeDiffers;
    auto* record = reinterpret_cast<KivStereoWidenerCompiledParameters*>(reinterpret_cast<std::uint8_t*>(compiled) +
                                                                         KivStereoWidenerWrapperInnerOffset);
    if (const KivModuleResult r = kivStereoWidenerReadCompiledImage(p, inner, record, innerSize);
        r != KivResult::Success) {
        return r;
    }
    compiled->inner = record;
    return KivResult::Success;
}
