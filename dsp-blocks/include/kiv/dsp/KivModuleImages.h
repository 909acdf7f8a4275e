// Framing of a module's FEAT, UNCO and COMP images in the binary image
// container, with the container's results mapped to module codes. Header
// only; the container lives in kiv-plugin-core, which modules that write
// images link. Any thread; touches only its arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kiv/dsp/KivModule.h"
#include "kiv/plugin-core/BinaryImage.h"

// Zero-fills the `size` bytes of the image and writes its header; returns
// where the payload starts.
inline std::uint8_t* KivModuleBeginImage(std::uint8_t* image, std::uint64_t size, const GUID& uuid, const char tag[4],
                                         std::uint32_t version) noexcept {
    std::memset(image, 0, size);
    return kivImageWriteHeader(image, static_cast<std::uint32_t>(size), uuid, tag, version);
}

// Writes the payload CRC after the payload that ends at `position`; returns
// one past the image.
inline std::uint8_t* KivModuleEndImage(std::uint8_t* image, std::uint8_t* position, std::uint64_t size) noexcept {
    return kivImageWriteTrailer(position, image + kivImageGetHeaderSize(), static_cast<std::uint32_t>(size));
}

// KivModuleEndImage, then 0 when exactly `size` bytes were written, else -1005006.
inline KivModuleResult KivModuleFinishImage(std::uint8_t* image, std::uint8_t* position, std::uint64_t size) noexcept {
    const std::uint8_t* end = KivModuleEndImage(image, position, size);
    return static_cast<std::uint64_t>(end - image) == size ? KivResult::Success : KivResult::ImageSizeDiffers;
}

// The payload of an image a reader has validated: where it starts and how
// many bytes it has. The size comes from the header but never reaches past
// the bytes the caller handed in.
struct KivModuleImagePayload {
    const std::uint8_t* data = nullptr;
    std::uint64_t size = 0;
};

// Checks the header of the `length` bytes at `image` against uuid, tag and
// version, both CRCs included; the total size the header states must lie
// within `length` (else -1005006). On success *payload holds the payload.
//
// Every image reader of a module takes the real byte count of what it was
// given (a blob's size, or the bytes left in an outer image for an embedded
// one) and passes it here; then it checks payload->size against its record
// layout before it reads a single field.
inline KivModuleResult KivModuleReadImageHeader(const std::uint8_t* image, std::uint64_t length, const GUID& uuid,
                                                const char tag[4], std::uint32_t version,
                                                KivModuleImagePayload* payload) noexcept {
    if (image == nullptr || payload == nullptr) return KivResult::NullArgument;
    const std::uint8_t* position = image;
    const std::int32_t read = kivImageReadHeader(&position, static_cast<std::size_t>(length), uuid, tag, version);
    // A header that states more bytes than were handed in is an image of the
    // wrong size, as is one whose payload does not fit the record.
    if (read == ImageReadSizeInvalid) return KivResult::ImageSizeDiffers;
    if (read != 0) return KivModuleMapImageReadResult(read);
    payload->data = position;
    payload->size = kivImageGetTotalSize(image) - KivImageMinimumSize;
    return KivResult::Success;
}
