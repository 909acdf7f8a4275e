// Framing of a module's FEAT, UNCO and COMP images in the binary image
// container, with the container's results mapped to module codes. Header
// only; the container lives in kiv-plugin-core, which modules that write
// images link. Any thread; touches only its arguments.
#pragma once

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

// Checks the header of the image against uuid, tag and version, bounded by the
// total size the header states (hosts refuse a blob shorter than that before
// it reaches a module); on success *payload points at the payload.
inline KivModuleResult KivModuleReadImageHeader(const std::uint8_t* image, const GUID& uuid, const char tag[4],
                                                std::uint32_t version, const std::uint8_t** payload) noexcept {
    const std::uint8_t* position = image;
    const std::int32_t read = kivImageReadHeader(&position, kivImageGetTotalSize(image), uuid, tag, version);
    if (read != 0) return KivModuleMapImageReadResult(read);
    *payload = position;
    return KivResult::Success;
}
