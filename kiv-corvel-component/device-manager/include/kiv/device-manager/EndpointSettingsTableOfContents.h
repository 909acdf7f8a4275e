// The table of contents under TocKey: which SdkSettingValue of a bus store
// holds the image of which content mode, parameters version and SDK index.
// Exactly 20 + 28 * n bytes, little-endian:
//   TocHeader  +0 u32[4] storage format version 2022, 4, 0, 0   +16 u32 n
//   TocEntry i at 20 + 28 * i:
//              +0 u32 parameters version  +4 content-mode uuid (16, GUID layout)
//              +20 u32 SDK index          +24 u32 pid of the SdkSettingValue
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kiv/hub-core/KivUuid.h"

struct TocHeader {
    std::uint32_t storageFormatVersion[4];
    std::uint32_t entryCount;
};

struct TocEntry {
    std::uint32_t parametersVersion = 0;
    KivUuid contentMode;  // nil: settings common to every content mode
    std::uint32_t sdkIndex = 0;
    std::uint32_t pid = 0;

    friend bool operator==(const TocEntry& a, const TocEntry& b) noexcept {
        return a.parametersVersion == b.parametersVersion && a.contentMode == b.contentMode &&
               a.sdkIndex == b.sdkIndex && a.pid == b.pid;
    }
};

class EndpointSettingsTableOfContents {
public:
    static constexpr std::size_t kHeaderSize = 20;
    static constexpr std::size_t kEntrySize = 28;
    static constexpr std::uint32_t kStorageFormatVersion[4] = {2022, 4, 0, 0};

    enum class Layout {
        Entries,        // a table of this version; `entries` holds it
        OtherVersion,   // another storage format version, or shorter than a header: no entries
        SizeMismatch,   // this version, but not 20 + 28 * n bytes
    };
    struct Parsed {
        Layout layout = Layout::OtherVersion;
        std::vector<TocEntry> entries;
        std::uint64_t expectedSize = 0;  // 20 + 28 * n, for this version
    };

    // 20 + 28 * n computed in 64 bits: no count can overflow it.
    static constexpr std::uint64_t SizeFor(std::uint32_t entryCount) noexcept {
        return kHeaderSize + kEntrySize * static_cast<std::uint64_t>(entryCount);
    }
    static std::vector<std::uint8_t> Encode(const std::vector<TocEntry>& entries);
    // Reads nothing past bytes + size; copies entries only after the size check.
    static Parsed Decode(const std::uint8_t* bytes, std::uint64_t size);
};
