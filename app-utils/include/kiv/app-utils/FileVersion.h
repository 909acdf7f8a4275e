// The file version a library carries in an ELF note, read from the file
// without loading it, and the processing object's gate on it.
// All calls: [any thread]; they touch only the named file.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace Kiv::PluginCore::AppUtils {

// Four parts, most significant first.
using FileVersion = std::array<std::uint32_t, 4>;

// The note that carries it: section name, note name and note type.
inline constexpr char FileVersionSection[] = ".note.kiv.file-version";
inline constexpr char FileVersionNoteName[] = "KIV";
inline constexpr std::uint32_t FileVersionNoteType = 1;

// The layout of that note in the file (ELF note header, name, descriptor).
struct FileVersionNote {
    std::uint32_t nameSize;
    std::uint32_t descriptorSize;
    std::uint32_t type;
    char name[4];
    std::uint32_t version[4];
};
static_assert(sizeof(FileVersionNote) == 32);

// The version of the 64-bit little-endian ELF file `library`; none when the
// file is missing, unreadable, not such an ELF file, damaged or has no note.
std::optional<FileVersion> ReadFileVersion(const std::filesystem::path& library) noexcept;

// The installed processing object, under the system root.
std::filesystem::path InstalledApoPath();
std::optional<FileVersion> ReadInstalledApoVersion() noexcept;

// The first version of the processing object that reads the automatic mode.
inline constexpr FileVersion MinimumApoVersion = {2025, 3, 4, 0};
// True when `version` is known and at least MinimumApoVersion, part by part, major first.
bool IsApoVersionCapable(const std::optional<FileVersion>& version) noexcept;

}  // namespace Kiv::PluginCore::AppUtils
