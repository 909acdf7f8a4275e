// The core's COMP image (the inner image of the wrapper's). Any thread;
// touches only its arguments.
#include <cstring>

#include "kiv/dsp/KivImageVerbs.h"
#include "kiv/stereo-widener/StereoWidenerCore.h"
#include "StereoWidenerInternal.h"

namespace {

// The requirements in the image's order, then the CHAN chunk after its byte
// count. A record is written from the filter it points at; one that points at
// none (a head being read) lays out its own.
constexpr KivImageLayout kCompiled{
    KivStereoWidenerUuid, KivImageTagCompiled, KivStereoWidenerCompiledImageVersion, [](auto& f, auto& r) {
        auto& q = r.requirements;
        auto& filter = r.filter != nullptr ? *r.filter : r.header;
        f(r.config, r.reserved, q.maxSetBytes, q.minSampleRate, q.maxSampleRate, q.maxChannels, q.maxFilterLength);
        f(q.maxDelayMs, q.maxDelayLines, q.maxDelayScale, r.crossFadeCoefficient, filter.filterBytes);
        f.Bytes(filter.data, static_cast<std::uint32_t>(filter.filterBytes));
    }};

// The compiled size for a payload whose filter byte count agrees with its
// length and fits the record of its own requirements; *head holds its fields.
KivModuleResult CompiledSizeOfPayload(const std::uint8_t* payload, std::uint64_t length, std::uint64_t* size,
                                      KivStereoWidenerCompiledParameters* head)
{
    if (const KivModuleResult r = kCompiled.HeadOf({payload, length}, head); r != KivResult::Success) return r;
    if (const KivModuleResult r = kCompiled.PayloadFits({payload, length}, *head); r != KivResult::Success) return r;
    std::uint64_t compiled = 0;
    if (const KivModuleResult r = kivStereoWidenerGetCompiledParametersSize(&head->config, &head->requirements, &compiled);
        r != KivResult::Success) {
        return r;
    }
    if (static_cast<std::uint32_t>(head->header.filterBytes) > compiled - KivStereoWidenerCompiledHeadSize) {
        return KivResult::ImageSizeDiffers;
    }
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

KivModuleResult CompiledPayloadSize(const KivModuleImagePayload& payload, std::uint64_t* size)
{
    KivStereoWidenerCompiledParameters head{};
    return CompiledSizeOfPayload(payload.data, payload.size, size, &head);
}

// The reader is the core's own: it checks the filter chunk it copies.
constexpr auto kCompiledImage =
    KivImage::Kind<KivStereoWidenerCompiledParameters>(kCompiled, CheckOwnRecord, CompiledPayloadSize);

}  // namespace

KivModuleResult kivStereoWidenerGetCompiledParametersSizeFromPayload(const std::uint8_t* payload,
                                                                     std::uint64_t length,
                                                                     std::uint64_t* size) noexcept
{
    return kCompiledImage.SizeFromPayload(payload, length, size);
}

KivModuleResult kivStereoWidenerReadCompiledImage(const std::uint8_t* image, std::uint64_t length,
                                                  KivStereoWidenerCompiledParameters* compiled,
                                                  std::uint64_t size) noexcept
{
    KivModuleImagePayload payload;
    KivStereoWidenerCompiledParameters head{};
    if (const KivModuleResult r = kCompiledImage.CheckedHead(image, length, compiled, size, &payload, &head);
        r != KivResult::Success) {
        return r;
    }
    if (const KivModuleResult r = kivStereoWidenerPrepareCompiledParameters(&head.config, &head.requirements, compiled);
        r != KivResult::Success) {
        return r;
    }
    // CompiledSizeOfPayload has checked that the bytes fit the record.
    compiled->reserved = head.reserved;
    compiled->crossFadeCoefficient = head.crossFadeCoefficient;
    compiled->header.filterBytes = head.header.filterBytes;
    const auto filterBytes = static_cast<std::uint32_t>(head.header.filterBytes);
    if (filterBytes == 0) return KivResult::Success;
    std::memcpy(compiled->header.data, payload.data + kCompiled.HeadSize<KivStereoWidenerCompiledParameters>(),
                filterBytes);
    // A chunk the renderer would not load is refused here, before any
    // instance is made for it.
    if (StereoWidenerCheckFilter(compiled->header, filterBytes) != KivResult::Success) {
        return KivResult::ImageFieldOutOfRange;
    }
    const ConvolutionRendererConfig sizing =
        StereoWidenerRendererConfig(head.config.inputSampleRate, head.config.inputFrameCount);
    std::uint64_t need = 0;
    if (ConvolutionRendererGetFilterMemorySize(&sizing, compiled->header.data, &need) != 0) {
        return KivResult::ImageFieldOutOfRange;
    }
    return KivResult::Success;
}

KIV_IMAGE_SIZE_VERB(kCompiledImage, kivStereoWidenerGetCompiledImageSize)
KIV_IMAGE_WRITE_VERB(kCompiledImage, kivStereoWidenerWriteCompiledImage)
KIV_IMAGE_SIZE_QUERY(kCompiledImage, kivStereoWidenerGetCompiledParametersSizeFromImage)
