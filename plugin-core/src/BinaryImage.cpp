/*
 * Writes and reads a binary image made of a header with its own CRC, a payload of little-endian
 * 32-bit words and a trailer with the payload's CRC. A writer passes the returned position from
 * call to call: header, payload, then trailer, with the total size known from the start because
 * the header stores it and its CRC covers it. A reader lets kivImageReadHeader check the image,
 * then walks the payload in the order it was written. The single-value readers and writers check
 * no bounds, so the buffer must already be large enough.
 */
#include "kiv/plugin-core/BinaryImage.h"

#include <array>
#include <cstring>

using Kiv::PluginCore::InterfaceId;

namespace {

// Slicing-by-8 tables: CrcTables[0] is the byte-wise table, CrcTables[k][i]
// the CRC of byte i followed by k zero bytes.
using CrcTableSet = std::array<std::array<std::uint32_t, 256>, 8>;
constexpr CrcTableSet MakeCrcTables() {
    CrcTableSet tables{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        // One step per bit, lowest bit first, with the reflected CRC-32 polynomial.
        for (int k = 0; k < 8; ++k) c = (c & 1u) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        tables[0][i] = c;
    }
    for (std::size_t k = 1; k < 8; ++k) {
        for (std::size_t i = 0; i < 256; ++i) {
            const std::uint32_t previous = tables[k - 1][i];
            // Pushes one more zero byte through the byte-wise table, so row k can only be built
            // after row k - 1.
            tables[k][i] = tables[0][previous & 0xFFu] ^ (previous >> 8);
        }
    }
    return tables;
}
constexpr CrcTableSet CrcTables = MakeCrcTables();

// Little-endian words, byte by byte, so positions need no alignment.
void StoreWord(std::uint8_t* p, std::uint32_t v) noexcept {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}
std::uint32_t LoadWord(const std::uint8_t* p) noexcept {
    // Each byte is widened before the shift, since a byte of 0x80 or more shifted left by 24 would
    // not fit the signed int it is promoted to.
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint16_t LoadHalf(const std::uint8_t* p) noexcept {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

// KivModuleConfig is six u32 in record order (rate, frames, channels per direction).
constexpr std::size_t RecordRate = 0, RecordFrames = 1, RecordChannels = 2;

}  // namespace

// Standard CRC-32: the register starts as all ones and is inverted at the end, so an empty input
// gives 0. The nine characters 123456789 give 0xCBF43926, eight of them through the block loop and
// the last through the tail loop.
std::uint32_t kivCrc32(const std::uint8_t* data, std::size_t length) noexcept {
    const auto& t = CrcTables;
    std::uint32_t c = 0xFFFFFFFFu;
    std::size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        // The running CRC folds into the first four bytes only; the other four enter the lookup
        // unchanged.
        const std::uint32_t low = c ^ LoadWord(data + i);
        const std::uint32_t high = LoadWord(data + i + 4);
        // A byte's table number is the count of bytes after it in the block: the first has seven
        // behind it and uses t[7], the last uses t[0].
        c = t[7][low & 0xFFu] ^ t[6][(low >> 8) & 0xFFu] ^ t[5][(low >> 16) & 0xFFu] ^ t[4][low >> 24] ^
            t[3][high & 0xFFu] ^ t[2][(high >> 8) & 0xFFu] ^ t[1][(high >> 16) & 0xFFu] ^ t[0][high >> 24];
    }
    for (; i < length; ++i) c = t[0][(c ^ data[i]) & 0xFFu] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// Byte offsets are container version 0, total size 4, tag 8, UUID 12, image version 28 and CRC 32.
// totalSize counts header, payload and trailer together.
std::uint8_t* kivImageWriteHeader(std::uint8_t* buffer, std::uint32_t totalSize, const InterfaceId& uuid,
                                  const char tag[4], std::uint32_t imageVersion) noexcept {
    StoreWord(buffer + 0, KivImageContainerVersion);
    StoreWord(buffer + 4, totalSize);
    std::memcpy(buffer + 8, tag, 4);
    StoreWord(buffer + 12, uuid.Data1);
    buffer[16] = static_cast<std::uint8_t>(uuid.Data2);
    buffer[17] = static_cast<std::uint8_t>(uuid.Data2 >> 8);
    buffer[18] = static_cast<std::uint8_t>(uuid.Data3);
    buffer[19] = static_cast<std::uint8_t>(uuid.Data3 >> 8);
    std::memcpy(buffer + 20, uuid.Data4, 8);
    StoreWord(buffer + 28, imageVersion);
    // Has to come last, because it covers the 32 bytes stored above.
    StoreWord(buffer + 32, kivCrc32(buffer, 32));
    return buffer + KivImageHeaderSize;
}

// totalSize must be the value given to the header and at least KivImageMinimumSize, or the
// unsigned subtraction wraps to a huge length.
std::uint8_t* kivImageWriteTrailer(std::uint8_t* position, const std::uint8_t* payload, std::uint32_t totalSize) noexcept {
    StoreWord(position, kivCrc32(payload, totalSize - KivImageMinimumSize));
    return position + KivImageTrailerSize;
}

// position is that of the tag, eight bytes into the image, and the result points 24 bytes further,
// at the header's CRC. Null outputs are skipped, and nothing is validated here.
const std::uint8_t* kivImageReadHeaderFields(const std::uint8_t* position, char tag[4], InterfaceId* uuid,
                                             std::uint32_t* imageVersion) noexcept {
    if (tag != nullptr) std::memcpy(tag, position, 4);
    if (uuid != nullptr) {
        uuid->Data1 = LoadWord(position + 4);
        uuid->Data2 = LoadHalf(position + 8);
        uuid->Data3 = LoadHalf(position + 10);
        std::memcpy(uuid->Data4, position + 12, 8);
    }
    if (imageVersion != nullptr) *imageVersion = LoadWord(position + 20);
    return position + 24;
}

std::uint32_t kivImageGetTotalSize(const std::uint8_t* image) noexcept { return LoadWord(image + 4); }

// Identity is checked before the stored size and the CRCs, so an image of another kind reports its
// mismatch even if it is also damaged. *position moves to the payload only on ImageReadOk. length
// may exceed the stored total size; the bytes beyond it are ignored.
std::int32_t kivImageReadHeader(const std::uint8_t** position, std::size_t length, const InterfaceId& uuid,
                                const char tag[4], std::uint32_t imageVersion) noexcept {
    const std::uint8_t* image = *position;
    if (image == nullptr || length < KivImageMinimumSize) return ImageReadSizeInvalid;
    if (LoadWord(image) != KivImageContainerVersion) return ImageReadContainerVersion;
    char readTag[4];
    InterfaceId readUuid{};
    std::uint32_t readVersion = 0;
    kivImageReadHeaderFields(image + 8, readTag, &readUuid, &readVersion);
    if (std::memcmp(readTag, tag, 4) != 0) return ImageReadTagMismatch;
    if (readUuid.Data1 != uuid.Data1 || readUuid.Data2 != uuid.Data2 || readUuid.Data3 != uuid.Data3 ||
        std::memcmp(readUuid.Data4, uuid.Data4, 8) != 0) {
        return ImageReadUuidMismatch;
    }
    if (readVersion != imageVersion) return ImageReadVersionMismatch;
    const std::uint32_t totalSize = LoadWord(image + 4);
    // The lower limit keeps the payload subtraction below from wrapping; the upper one keeps the
    // trailer load inside the length bytes given.
    if (totalSize < KivImageMinimumSize || totalSize > length) return ImageReadSizeInvalid;
    if (kivCrc32(image, 32) != LoadWord(image + 32)) return ImageReadCrcMismatch;
    const std::uint32_t payloadSize = totalSize - KivImageMinimumSize;
    if (kivCrc32(image + KivImageHeaderSize, payloadSize) != LoadWord(image + totalSize - KivImageTrailerSize)) {
        return ImageReadCrcMismatch;
    }
    *position = image + KivImageHeaderSize;
    return ImageReadOk;
}

std::uint8_t* kivWriteUInt32(std::uint8_t* position, std::uint32_t value) noexcept {
    StoreWord(position, value);
    return position + 4;
}

std::uint8_t* kivWriteFloat(std::uint8_t* position, float value) noexcept {
    std::uint32_t bits;
    // Copies the bit pattern without converting the value: 1.0f is stored as 0x3F800000.
    std::memcpy(&bits, &value, 4);
    return kivWriteUInt32(position, bits);
}

std::uint8_t* kivWriteBool(std::uint8_t* position, bool value) noexcept { return kivWriteUInt32(position, value ? 1u : 0u); }

std::uint8_t* kivWriteFloatArray(std::uint8_t* position, const float* values, std::size_t count) noexcept {
    for (std::size_t i = 0; i < count; ++i) position = kivWriteFloat(position, values[i]);
    return position;
}

// The image order differs from the struct order: rate 48000, frames 512, channels 2 is written as
// 512, 2, 48000. The second direction starts at record[3].
std::uint8_t* kivWriteModuleConfig(std::uint8_t* position, const KivModuleConfig* config) noexcept {
    std::uint32_t record[6];
    std::memcpy(record, config, sizeof(record));
    for (std::size_t direction = 0; direction < 2; ++direction) {
        const std::uint32_t* fields = record + 3 * direction;
        position = kivWriteUInt32(position, fields[RecordFrames]);
        position = kivWriteUInt32(position, fields[RecordChannels]);
        position = kivWriteUInt32(position, fields[RecordRate]);
    }
    return position;
}

const std::uint8_t* kivReadUInt32(const std::uint8_t* position, std::uint32_t* out) noexcept {
    if (out != nullptr) *out = LoadWord(position);
    return position + 4;
}

// Copying bytes lets out be any four-byte object, whatever its type or alignment. A null out skips
// the word but still advances.
const std::uint8_t* kivReadWord(const std::uint8_t* position, void* out) noexcept {
    if (out != nullptr) {
        const std::uint32_t word = LoadWord(position);
        std::memcpy(out, &word, 4);
    }
    return position + 4;
}

const std::uint8_t* kivReadWordArray(const std::uint8_t* position, void* out, std::size_t count) noexcept {
    auto* destination = static_cast<std::uint8_t*>(out);
    // A null out is passed on as null for each word, so the whole array is skipped while position
    // still advances.
    for (std::size_t i = 0; i < count; ++i) position = kivReadWord(position, destination != nullptr ? destination + 4 * i : nullptr);
    return position;
}

const std::uint8_t* kivReadFloat(const std::uint8_t* position, float* out) noexcept { return kivReadWord(position, out); }

const std::uint8_t* kivReadFloatArray(const std::uint8_t* position, float* out, std::size_t count) noexcept {
    return kivReadWordArray(position, out, count);
}

const std::uint8_t* kivReadBool(const std::uint8_t* position, bool* out) noexcept {
    // Only a stored 1 counts as true; a stored 2 reads as false.
    if (out != nullptr) *out = LoadWord(position) == 1u;
    return position + 4;
}

// Undoes the reordering of kivWriteModuleConfig. The local record lets a null out still advance
// past all 24 bytes.
const std::uint8_t* kivReadModuleConfig(const std::uint8_t* position, KivModuleConfig* out) noexcept {
    std::uint32_t record[6];
    for (std::size_t direction = 0; direction < 2; ++direction) {
        std::uint32_t* fields = record + 3 * direction;
        position = kivReadUInt32(position, &fields[RecordFrames]);
        position = kivReadUInt32(position, &fields[RecordChannels]);
        position = kivReadUInt32(position, &fields[RecordRate]);
    }
    if (out != nullptr) std::memcpy(out, record, sizeof(record));
    return position;
}
