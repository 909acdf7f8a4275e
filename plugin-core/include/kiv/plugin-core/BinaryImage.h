// The binary image container shared by every FEAT, UNCO and COMP image: a
// 36-byte header, a payload of little-endian 32-bit fields and a trailing
// CRC-32 of the payload.
//
//   0  u32 container version (3)      4  u32 total size (36 + payload + 4)
//   8  tag (4 characters)            12  uuid (GUID layout, 16 bytes)
//  28  u32 image version             32  u32 CRC-32 of bytes 0..31
//  36  payload                   T - 4  u32 CRC-32 of the payload
//
// Nothing here allocates. Writers and readers return the position just after
// what they wrote or read; they copy byte-wise, so positions need no
// alignment, and do no bounds checking: the caller sizes the buffer first.
// Readers accept a null destination (nothing stored, position still advances).
#pragma once

#include <cstddef>
#include <cstdint>

#include "kiv/plugin-core/InterfaceId.h"

// The effect modules' configuration record: six u32, per direction sample
// rate, frame count, channel count, input first.
struct KivModuleConfig;

inline constexpr std::uint32_t KivImageContainerVersion = 3;
inline constexpr std::uint32_t KivImageHeaderSize = 36;
inline constexpr std::uint32_t KivImageTrailerSize = 4;
inline constexpr std::uint32_t KivImageMinimumSize = KivImageHeaderSize + KivImageTrailerSize;
inline constexpr std::uint32_t KivModuleConfigImageSize = 24;

inline constexpr char KivImageTagFeature[4] = {'F', 'E', 'A', 'T'};
inline constexpr char KivImageTagParameters[4] = {'U', 'N', 'C', 'O'};
inline constexpr char KivImageTagCompiled[4] = {'C', 'O', 'M', 'P'};

// Results of kivImageReadHeader, checked in this order.
enum ImageReadResult : std::int32_t {
    ImageReadOk = 0,
    ImageReadTagMismatch = -1,
    ImageReadUuidMismatch = -2,
    ImageReadVersionMismatch = -3,
    ImageReadContainerVersion = -4,
    ImageReadCrcMismatch = -5,
    // The buffer is shorter than 40 bytes, or the total size in the header is
    // below 40 or beyond the buffer (refused before any CRC is computed).
    ImageReadSizeInvalid = -6,
};

// CRC-32/ISO-HDLC (reflected 0xEDB88320, initial and final 0xFFFFFFFF); 0 for length 0.
std::uint32_t kivCrc32(const std::uint8_t* data, std::size_t length) noexcept;

std::uint8_t* kivImageWriteHeader(std::uint8_t* buffer, std::uint32_t totalSize, const Kiv::PluginCore::InterfaceId& uuid,
                                  const char tag[4], std::uint32_t imageVersion) noexcept;
// Writes at position the CRC-32 of the totalSize - 40 bytes from payload.
std::uint8_t* kivImageWriteTrailer(std::uint8_t* position, const std::uint8_t* payload, std::uint32_t totalSize) noexcept;

// Validates the image of `length` bytes at *position against the expected
// uuid, tag and image version; on 0 advances *position to the payload.
std::int32_t kivImageReadHeader(const std::uint8_t** position, std::size_t length,
                                const Kiv::PluginCore::InterfaceId& uuid, const char tag[4],
                                std::uint32_t imageVersion) noexcept;
// Reads tag, uuid and image version from a position at offset 8 (bytes 8..31).
const std::uint8_t* kivImageReadHeaderFields(const std::uint8_t* position, char tag[4],
                                             Kiv::PluginCore::InterfaceId* uuid, std::uint32_t* imageVersion) noexcept;
// The total size stated by a header (offset 4); no validation.
std::uint32_t kivImageGetTotalSize(const std::uint8_t* image) noexcept;
inline constexpr std::uint32_t kivImageGetHeaderSize() noexcept { return KivImageHeaderSize; }

std::uint8_t* kivWriteUInt32(std::uint8_t* position, std::uint32_t value) noexcept;
std::uint8_t* kivWriteFloat(std::uint8_t* position, float value) noexcept;
// u32 1 for true, 0 for false.
std::uint8_t* kivWriteBool(std::uint8_t* position, bool value) noexcept;
std::uint8_t* kivWriteFloatArray(std::uint8_t* position, const float* values, std::size_t count) noexcept;
// The 24-byte section: per direction frame count, channel count, sample rate, input first.
std::uint8_t* kivWriteModuleConfig(std::uint8_t* position, const KivModuleConfig* config) noexcept;
inline constexpr std::uint32_t kivGetModuleConfigImageSize() noexcept { return KivModuleConfigImageSize; }

const std::uint8_t* kivReadUInt32(const std::uint8_t* position, std::uint32_t* out) noexcept;
// One 4-byte word into a destination of any 4-byte type.
const std::uint8_t* kivReadWord(const std::uint8_t* position, void* out) noexcept;
const std::uint8_t* kivReadWordArray(const std::uint8_t* position, void* out, std::size_t count) noexcept;
const std::uint8_t* kivReadFloat(const std::uint8_t* position, float* out) noexcept;
const std::uint8_t* kivReadFloatArray(const std::uint8_t* position, float* out, std::size_t count) noexcept;
// True only for the word 1.
const std::uint8_t* kivReadBool(const std::uint8_t* position, bool* out) noexcept;
// The 24-byte section into the record's order.
const std::uint8_t* kivReadModuleConfig(const std::uint8_t* position, KivModuleConfig* out) noexcept;
