// UNCO and outer COMP images of the wrapper's records. Any thread; touches
// only its arguments.
#include <cstring>

#include "kiv/dsp/KivImageVerbs.h"
#include "kiv/stereo-widener/StereoWidenerWrapper.h"
#include "StereoWidenerWrapperInternal.h"

namespace {

// The lambda lists the fields in image order, and changing it changes the format. The payload is 8
// bytes, which with 36 bytes of header and 4 of closing CRC makes a 48-byte image.
constexpr KivImageLayout kParameters{KivStereoWidenerWrapperUuid, KivImageTagParameters,
                                     KivStereoWidenerWrapperParametersImageVersion,
                                     [](auto& f, auto& r) { f(r.crossFadeSmoothing, r.mode); }};

// The COMP payload as a reader sees it: the outer fields, then the core's
// whole image (none when its length is 0).
struct CompiledView {
    KivModuleConfig config;
    std::uint32_t reserved;
    std::uint32_t innerLength;
    // Points into the caller's image and owns nothing, so it is valid only as long as the image
    // is.
    const std::uint8_t* inner;
};

// Six configuration words, the reserved word and the inner length make 32 bytes. Behind the
// 36-byte header, the inner image therefore starts at byte 68.
constexpr KivImageLayout kCompiled{KivStereoWidenerWrapperUuid, KivImageTagCompiled,
                                   KivStereoWidenerWrapperCompiledImageVersion, [](auto& f, auto& r) {
                                       f(r.config, r.reserved, r.innerLength);
                                       f.Bytes(r.inner, r.innerLength);
                                   }};

// The compiled size for the configuration of a payload whose inner image
// length agrees with the payload's; *view holds its fields.
KivModuleResult CompiledSizeOfPayload(const std::uint8_t* payload, std::uint64_t length, std::uint64_t* size,
                                      CompiledView* view)
{
    // Reads the fixed fields first, because the next check needs the inner length to compare with
    // the payload's real length.
    if (const KivModuleResult r = kCompiled.HeadOf({payload, length}, view); r != KivResult::Success) return r;
    if (const KivModuleResult r = kCompiled.PayloadFits({payload, length}, *view); r != KivResult::Success) return r;
    view->inner = payload + kCompiled.HeadSize<CompiledView>();
    // The size follows from the configuration, not from the inner length, so an image without an
    // inner image still asks for a full record.
    return kivStereoWidenerWrapperGetCompiledParametersSize(&view->config, size);
}

KivModuleResult CompiledPayloadSize(const KivModuleImagePayload& payload, std::uint64_t* size)
{
    // The caller wants only the size, so the fields that were read are dropped.
    CompiledView view{};
    return CompiledSizeOfPayload(payload.data, payload.size, size, &view);
}

// The COMP size queries; the core writes and reads its own image.
constexpr auto kCompiledImage = KivImage::Kind<CompiledView>(
    kCompiled, [](const CompiledView*) { return KivResult::Success; }, CompiledPayloadSize);

// The parameter check is part of the kind, so even the size query refuses values out of range.
constexpr auto kParametersImage =
    KivImage::Kind<KivStereoWidenerWrapperParameters>(kParameters, kivStereoWidenerWrapperCheckParameters);

}  // namespace

KIV_IMAGE_SIZE_VERB(kParametersImage, kivStereoWidenerWrapperGetParametersImageSize)
KIV_IMAGE_WRITE_VERB(kParametersImage, kivStereoWidenerWrapperWriteParametersImage)
KIV_IMAGE_SIZE_QUERY(kParametersImage, kivStereoWidenerWrapperGetParametersSizeFromImage)
KIV_IMAGE_READ_VERB(kParametersImage, kivStereoWidenerWrapperReadParametersImage)

// COMP -----------------------------------------------------------------------

KivModuleResult kivStereoWidenerWrapperGetCompiledImageSize(const KivStereoWidenerWrapperCompiledParameters* compiled,
                                                            std::uint64_t* size) noexcept
{
    if (compiled == nullptr || size == nullptr) return KivResult::NullArgument;
    // The record is matched against its own configuration, so a mismatch between configurations
    // cannot arise here.
    if (const KivModuleResult r = StereoWidenerWrapperCheckRecord(&compiled->config, compiled);
        r != KivResult::Success) {
        return r;
    }
    // Stays 0 for a record without a core record, and the image then holds the outer fields only.
    std::uint64_t inner = 0;
    if (compiled->inner != nullptr) {
        if (const KivModuleResult r = kivStereoWidenerGetCompiledImageSize(compiled->inner, &inner);
            r != KivResult::Success) {
            return r;
        }
    }
    *size = kCompiled.ImageSize(CompiledView{compiled->config, compiled->reserved, static_cast<std::uint32_t>(inner), nullptr});
    return KivResult::Success;
}

KivModuleResult kivStereoWidenerWrapperWriteCompiledImage(
    std::uint8_t* buffer, const KivStereoWidenerWrapperCompiledParameters* compiled) noexcept
{
    if (buffer == nullptr) return KivResult::NullArgument;
    std::uint64_t size = 0;
    // Also refuses a null record, before the fields below are read.
    if (const KivModuleResult r = kivStereoWidenerWrapperGetCompiledImageSize(compiled, &size);
        r != KivResult::Success) {
        return r;
    }
    // The outer fields as kCompiled lays them out; the core writes its own image.
    const CompiledView view{compiled->config, compiled->reserved,
                            static_cast<std::uint32_t>(size - kCompiled.ImageSize(CompiledView{})), nullptr};
    KivImage::Writer w(KivModuleBeginImage(buffer, size, kCompiled.uuid, kCompiled.tag, kCompiled.version));
    // These fields must keep the order given in kCompiled, which the reader follows.
    w(view.config, view.reserved, view.innerLength);
    // The inner length was recovered by subtracting the 72 bytes of an image without one: 49644 -
    // 72 = 49572.
    if (view.innerLength != 0) {
        if (const KivModuleResult r = kivStereoWidenerWriteCompiledImage(w.p, compiled->inner); r != KivResult::Success) {
            return r;
        }
        // The core writes at the cursor but does not move it, so the step is made here. The finish
        // call compares against the full size.
        w.p += view.innerLength;
    }
    return KivModuleFinishImage(buffer, w.p, size);
}

KivModuleResult kivStereoWidenerWrapperGetCompiledParametersSizeFromPayload(const std::uint8_t* payload,
                                                                            std::uint64_t length,
                                                                            std::uint64_t* size) noexcept
{
    return kCompiledImage.SizeFromPayload(payload, length, size);
}

KIV_IMAGE_SIZE_QUERY(kCompiledImage, kivStereoWidenerWrapperGetCompiledParametersSizeFromImage)

KivModuleResult kivStereoWidenerWrapperReadCompiledImage(const std::uint8_t* image, std::uint64_t length,
                                                         KivStereoWidenerWrapperCompiledParameters* compiled,
                                                         std::uint64_t size) noexcept
{
    KivModuleImagePayload payload;
    CompiledView view{};
    // The outer image and the size argument are checked before anything is written to the record.
    if (const KivModuleResult r = kCompiledImage.CheckedHead(image, length, compiled, size, &payload, &view);
        r != KivResult::Success) {
        return r;
    }
    view.inner = payload.data + kCompiled.HeadSize<CompiledView>();
    // Clears the outer head only. The core's reader fills its own area further down.
    std::memset(static_cast<void*>(compiled), 0, sizeof(*compiled));
    compiled->config = view.config;
    compiled->reserved = view.reserved;
    // Stays null until the core record has been read completely, so a failed read leaves no link
    // to a half-filled one.
    compiled->inner = nullptr;
    const std::uint32_t inner = view.innerLength;
    // An image without an inner image reads successfully, but SetCompiledParameters will refuse
    // the resulting record.
    if (inner == 0) return KivResult::Success;
    // A damaged inner image refuses the whole image: a record without its
    // core record would only fail later, at Init or at an update.
    // The inner image fills exactly the bytes the outer one gives it.
    if (inner < KivImageMinimumSize || kivImageGetTotalSize(view.inner) != inner) return KivResult::ImageSizeDiffers;
    std::uint64_t innerSize = 0;
    if (const KivModuleResult r = kivStereoWidenerGetCompiledParametersSizeFromImage(view.inner, inner, &innerSize);
        r != KivResult::Success) {
        return r;
    }
    // The core record has to fit into what is left of the caller's memory behind the inner offset.
    if (innerSize > size - KivStereoWidenerWrapperInnerOffset) return KivResult::ImageSizeDiffers;
    auto* record = reinterpret_cast<KivStereoWidenerCompiledParameters*>(reinterpret_cast<std::uint8_t*>(compiled) +
                                                                         KivStereoWidenerWrapperInnerOffset);
    if (const KivModuleResult r = kivStereoWidenerReadCompiledImage(view.inner, inner, record, innerSize);
        r != KivResult::Success) {
        return r;
    }
    // Set last, once the core has accepted its image.
    compiled->inner = record;
    return KivResult::Success;
}
