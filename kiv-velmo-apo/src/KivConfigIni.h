// The configuration INI files of the installation's Config folder, which name
// the platform configuration document when the installation has no
// platform-configuration.xml. Only read, never written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

struct ApoConfigIni {
    std::int32_t majorVersion = 0;  // [Version] MajorVersion
    std::int32_t minorVersion = 0;  // [Version] MinorVersion
    std::string path;               // [PlatformConfiguration] Path, lexically normalised
    bool valid = false;             // all three keys found and read
};

// The first entry of the folder, by ascending path, whose extension is exactly
// ".ini"; none for a missing folder or when no entry is taken.
std::optional<std::filesystem::path> FindConfigIniFile(const std::filesystem::path& folder) noexcept;

// An invalid record for a file that cannot be opened or read, or that is
// longer than kConfigIniMaxBytes.
ApoConfigIni ReadConfigIni(const std::filesystem::path& file) noexcept;
// The same from the file's bytes.
ApoConfigIni ParseConfigIni(std::string_view text) noexcept;
inline constexpr std::uintmax_t kConfigIniMaxBytes = 1073741824;

// Windows lexical normal form: '/' becomes '\', "." elements and ".." elements
// after a name go, repeated separators collapse, ".." right after the root
// goes. Nothing is looked up on disk.
std::string NormaliseWindowsPath(std::string_view path);

// Where a configured document path points, as a Windows path: an absolute
// path (drive and root) as it is, a relative one below the configuration
// folder (a Windows folder path). None for a path that would resolve against
// the current directory or drive (a root without drive, a drive without root)
// or that leaves the folder.
std::optional<std::string> ResolveConfiguredPath(std::string_view configFolder, std::string_view path);
