// UNCO and COMP images of the virtualiser records. Any thread; touches only
// its arguments.
#include <cstring>

#include "kiv/dsp/KivImageVerbs.h"
#include "kiv/virtualiser/VirtualiserModule.h"
#include "VirtualiserInternal.h"

namespace {

constexpr KivImageLayout kParameters{KivVirtualiserUuid, KivImageTagParameters, KivVirtualiserParametersImageVersion,
                                     [](auto& f, auto& r) {
                                         f(r.crossFadeSmoothing, r.OutputGain, r.MultiChannelMode, r.StereoMode);
                                     }};

// The filter data follows its size. A record is written from the filter it
// points at; one that points at none (a head being read) lays out its own.
constexpr KivImageLayout kCompiled{KivVirtualiserUuid, KivImageTagCompiled, KivVirtualiserCompiledImageVersion,
                                   [](auto& f, auto& r) {
                                       auto& filter = r.filter != nullptr ? *r.filter : r.header;
                                       f(r.config, r.reserved, r.crossFadeCoefficient, r.outputGain, r.renderingMode);
                                       f(filter.filterChannelCount, filter.channelMap, filter.filterDataSize);
                                       f.Bytes(filter.filterData, filter.filterDataSize);
                                   }};

// The compiled size for the configuration of a COMP payload whose filter
// data size agrees with the payload's length.
KivModuleResult CompiledPayloadSize(const KivModuleImagePayload& payload, std::uint64_t* size)
{
    KivVirtualiserCompiledParameters head{};
    if (const KivModuleResult r = kCompiled.HeadOf(payload, &head); r != KivResult::Success) return r;
    if (const KivModuleResult r = kCompiled.PayloadFits(payload, head); r != KivResult::Success) return r;
    return kivVirtualiserGetCompiledParametersSize(&head.config, size);
}

// A record read is laid out for the stored configuration; the filter data
// must fit it: the size is the compiled size for this configuration, whose
// data area holds the capacity.
KivModuleResult PrepareCompiled(KivVirtualiserCompiledParameters* compiled, std::uint64_t size,
                                const std::uint8_t* payload)
{
    KivModuleConfig config{};
    kivReadModuleConfig(payload, &config);
    kivVirtualiserInitCompiledRecord(&config, compiled);
    kCompiled.ReadHead(payload, compiled);
    return compiled->header.filterDataSize > size - VirtualiserCompiledHeadSize ? KivResult::ImageSizeDiffers
                                                                                 : KivResult::Success;
}

constexpr auto kParametersImage = KivImage::Kind<KivVirtualiserParameters>(kParameters, kivVirtualiserCheckParameters);

constexpr auto kCompiledImage = KivImage::Kind<KivVirtualiserCompiledParameters>(
    kCompiled,
    [](const KivVirtualiserCompiledParameters* c) { return kivVirtualiserCheckCompiledParameters(&c->config, c); },
    CompiledPayloadSize, PrepareCompiled);

}  // namespace

KivModuleResult kivVirtualiserGetCompiledParametersSizeFromPayload(const std::uint8_t* payload, std::uint64_t length,
                                                                   std::uint64_t* size) noexcept
{
    return kCompiledImage.SizeFromPayload(payload, length, size);
}

KIV_IMAGE_SIZE_VERB(kParametersImage, kivVirtualiserGetParametersImageSize)
KIV_IMAGE_WRITE_VERB(kParametersImage, kivVirtualiserWriteParametersImage)
KIV_IMAGE_SIZE_QUERY(kParametersImage, kivVirtualiserGetParametersSizeFromImage)
KIV_IMAGE_READ_VERB(kParametersImage, kivVirtualiserReadParametersImage)
KIV_IMAGE_SIZE_VERB(kCompiledImage, kivVirtualiserGetCompiledImageSize)
KIV_IMAGE_WRITE_VERB(kCompiledImage, kivVirtualiserWriteCompiledImage)
KIV_IMAGE_SIZE_QUERY(kCompiledImage, kivVirtualiserGetCompiledParametersSizeFromImage)
KIV_IMAGE_READ_VERB(kCompiledImage, kivVirtualiserReadCompiledImage)
