// UNCO and COMP images of the virtualiser records. Any thread; touches only
// its arguments.
#include <cstring>

#include "kiv/dsp/KivImageRecord.h"
#include "kiv/virtualiser/VirtualiserModule.h"
#include "VirtualiserInternal.h"

namespace {

constexpr KivImageLayout kParameters{KivVirtualiserUuid, KivImageTagParameters, KivVirtualiserParametersImageVersion,
                                     [](auto& f, auto& r) {
                                         f.Float(r.crossFadeSmoothing);
                                         f.Float(r.OutputGain);
                                         f.Word(r.MultiChannelMode);
                                         f.Word(r.StereoMode);
                                     }};

// The filter data follows its size. A record is written from the filter it
// points at; one that points at none (a head being read) lays out its own.
constexpr KivImageLayout kCompiled{KivVirtualiserUuid, KivImageTagCompiled, KivVirtualiserCompiledImageVersion,
                                   [](auto& f, auto& r) {
                                       auto& filter = r.filter != nullptr ? *r.filter : r.header;
                                       f.Config(r.config);
                                       f.Word(r.reserved);
                                       f.Float(r.crossFadeCoefficient);
                                       f.Float(r.outputGain);
                                       f.Word(r.renderingMode);
                                       f.Word(filter.filterChannelCount);
                                       f.Table(filter.channelMap);
                                       f.Word(filter.filterDataSize);
                                       f.Bytes(filter.filterData, filter.filterDataSize);
                                   }};

// The compiled size for the configuration of a COMP payload whose filter
// data size agrees with the payload's length.
KivModuleResult CompiledSizeOfPayload(const std::uint8_t* payload, std::uint64_t length, std::uint64_t* size)
{
    if (length < kCompiled.HeadSize<KivVirtualiserCompiledParameters>()) return KivResult::ImageSizeDiffers;
    KivVirtualiserCompiledParameters head{};
    kCompiled.ReadHead(payload, &head);
    if (const KivModuleResult r = kCompiled.PayloadFits({payload, length}, head); r != KivResult::Success) return r;
    return kivVirtualiserGetCompiledParametersSize(&head.config, size);
}

}  // namespace

// UNCO -----------------------------------------------------------------------

KivModuleResult kivVirtualiserGetParametersImageSize(const KivVirtualiserParameters* params,
                                                     std::uint64_t* size) noexcept
{
    if (size == nullptr) return KivResult::NullArgument;
    if (const KivModuleResult r = kivVirtualiserCheckParameters(params); r != KivResult::Success) return r;
    *size = kParameters.ImageSize(*params);
    return KivResult::Success;
}

KivModuleResult kivVirtualiserWriteParametersImage(std::uint8_t* buffer, const KivVirtualiserParameters* params) noexcept
{
    if (buffer == nullptr) return KivResult::NullArgument;
    std::uint64_t size = 0;
    const KivModuleResult r = kivVirtualiserGetParametersImageSize(params, &size);
    return r != KivResult::Success ? r : kParameters.Write(buffer, size, *params);
}

KivModuleResult kivVirtualiserGetParametersSizeFromImage(const std::uint8_t* image, std::uint64_t length,
                                                         std::uint64_t* size) noexcept
{
    if (image == nullptr || size == nullptr) return KivResult::NullArgument;
    KivModuleImagePayload payload;
    const KivModuleResult r = kParameters.Payload<KivVirtualiserParameters>(image, length, &payload);
    if (r == KivResult::Success) *size = sizeof(KivVirtualiserParameters);
    return r;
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
    kParameters.Read(image + KivImageHeaderSize, params);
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
    *size = kCompiled.ImageSize(*compiled);
    return KivResult::Success;
}

KivModuleResult kivVirtualiserWriteCompiledImage(std::uint8_t* buffer,
                                                 const KivVirtualiserCompiledParameters* compiled) noexcept
{
    if (buffer == nullptr) return KivResult::NullArgument;
    std::uint64_t size = 0;
    const KivModuleResult r = kivVirtualiserGetCompiledImageSize(compiled, &size);
    return r != KivResult::Success ? r : kCompiled.Write(buffer, size, *compiled);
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
    const KivModuleResult r = kCompiled.Header(image, length, &payload);
    return r != KivResult::Success ? r : CompiledSizeOfPayload(payload.data, payload.size, size);
}

KivModuleResult kivVirtualiserReadCompiledImage(const std::uint8_t* image, std::uint64_t length,
                                                KivVirtualiserCompiledParameters* compiled,
                                                std::uint64_t size) noexcept
{
    if (image == nullptr || compiled == nullptr) return KivResult::NullArgument;
    KivModuleImagePayload payload;
    if (const KivModuleResult r = kCompiled.Header(image, length, &payload); r != KivResult::Success) return r;
    std::uint64_t needed = 0;
    if (const KivModuleResult r = CompiledSizeOfPayload(payload.data, payload.size, &needed); r != KivResult::Success) {
        return r;
    }
    if (size != needed) return KivResult::ImageSizeDiffers;
    KivModuleConfig config{};
    kivReadModuleConfig(payload.data, &config);
    kivVirtualiserInitCompiledRecord(&config, compiled);
    kCompiled.ReadHead(payload.data, compiled);
    // The data must fit the record: the size is the compiled size for this
    // configuration, whose data area holds the capacity.
    if (compiled->header.filterDataSize > size - VirtualiserCompiledHeadSize) return KivResult::ImageSizeDiffers;
    kCompiled.Read(payload.data, compiled);
    return KivResult::Success;
}
