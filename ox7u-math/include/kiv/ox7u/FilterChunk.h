// The filter chunk ("RCHN" built in, "CHAN" converted to the stream rate):
// a 24-byte head, then the present sections (section 0 first), each a 96-byte
// header, 2C ear filters of L taps (filter 2i: channel i to the left ear,
// 2i + 1: to the right ear), C (left, right) reverberator send-gain pairs and C
// further pairs. All words little-endian.
//
// Every size, count and offset read from a chunk is checked against the
// chunk's own size word (and that against the caller's buffer) before use.
#pragma once

#include <stdint.h>
#include <string.h>

namespace Kiv::Ox7u::FilterChunk {

inline constexpr uint32_t kHeadBytes = 24;
inline constexpr uint32_t kSectionHeaderBytes = 96;
inline constexpr uint32_t kSectionCount = 2;

// Chunk head offsets.
inline constexpr uint32_t kSize = 0;
inline constexpr uint32_t kTag = 4;
inline constexpr uint32_t kVersion = 8;
inline constexpr uint32_t kSampleRate = 12;
inline constexpr uint32_t kChannels = 16;
inline constexpr uint32_t kFlags = 20;

// Section header offsets.
inline constexpr uint32_t kSectionSize = 0;
inline constexpr uint32_t kSectionLength = 4;
inline constexpr uint32_t kSectionChannels = 8;
inline constexpr uint32_t kSectionLatencyMs = 12;
inline constexpr uint32_t kSectionReverbPresent = 16;
inline constexpr uint32_t kSectionReverbParameters = 20;  // 56 bytes, up to +75
inline constexpr uint32_t kSectionUnused76 = 76;
inline constexpr uint32_t kSectionUpmixCentre = 80;
inline constexpr uint32_t kSectionUpmixMid = 84;
inline constexpr uint32_t kSectionUpmixAvailable = 88;
inline constexpr uint32_t kSectionUnused92 = 92;

inline uint32_t ReadU32(const uint8_t* p) noexcept {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
inline float ReadF32(const uint8_t* p) noexcept {
    float v;
    memcpy(&v, p, 4);
    return v;
}
inline void WriteU32(uint8_t* p, uint32_t v) noexcept { memcpy(p, &v, 4); }
inline void WriteF32(uint8_t* p, float v) noexcept { memcpy(p, &v, 4); }
inline bool TagIs(const uint8_t* p, const char (&tag)[5]) noexcept { return memcmp(p, tag, 4) == 0; }

// 96 + 8C(L + 2), in 64 bits so that no header value can wrap it.
inline uint64_t SectionBytes(uint64_t channels, uint64_t length) noexcept {
    return kSectionHeaderBytes + 8 * channels * (length + 2);
}

// The present sections of a chunk of `size` bytes (its size word, already
// checked against the buffer): offsets of sections 0 and 1 (0 when absent).
struct SectionOffsets {
    uint32_t offset[kSectionCount];
    uint32_t mask;
    uint32_t end;  // where the last present section ends
};

enum class LocateResult { Ok, NoSection, Truncated, Inconsistent };

// Steps over the present sections. Each section's header must lie inside the
// chunk, its size word must be exactly 96 + 8C(L + 2) for the chunk's C and
// its own L, and its channel count must equal the chunk's; the sections must
// end inside the chunk.
inline LocateResult LocateSections(const uint8_t* chunk, uint32_t size, SectionOffsets* out) noexcept {
    *out = SectionOffsets{{0, 0}, 0, kHeadBytes};
    if (size < kHeadBytes) return LocateResult::Truncated;
    const uint32_t flags = ReadU32(chunk + kFlags);
    const uint32_t channels = ReadU32(chunk + kChannels);
    uint64_t at = kHeadBytes;
    for (uint32_t s = 0; s < kSectionCount; ++s) {
        if ((flags & (1u << s)) == 0) continue;
        if (at + kSectionHeaderBytes > size) return LocateResult::Truncated;
        const uint8_t* section = chunk + at;
        const uint32_t bytes = ReadU32(section + kSectionSize);
        const uint32_t length = ReadU32(section + kSectionLength);
        if (ReadU32(section + kSectionChannels) != channels || bytes != SectionBytes(channels, length))
            return LocateResult::Inconsistent;
        if (at + bytes > size) return LocateResult::Truncated;
        out->offset[s] = static_cast<uint32_t>(at);
        out->mask |= 1u << s;
        at += bytes;
        out->end = static_cast<uint32_t>(at);
    }
    return out->mask == 0 ? LocateResult::NoSection : LocateResult::Ok;
}

}  // namespace Kiv::Ox7u::FilterChunk
