// Where the stand-ins keep their state. The Windows system folder and the rest
// of drive C: map to one folder, the system root: $KIV_SYSTEM_ROOT, or
// /var/lib/kiv/system-root when it is not set. A relative value is taken
// from the current directory, once per call.
#pragma once

#include <filesystem>
#include <string_view>

namespace Kiv::Platform {

inline constexpr const char* kSystemRootVariable = "KIV_SYSTEM_ROOT";

std::filesystem::path SystemRoot();

// C:\Windows\System32 under the root.
std::filesystem::path SystemFolder();

// Maps a Windows path ("C:\Windows\System32\KIV\x.dll") to its place under the
// root. Relative paths keep their relative form with '/' separators; paths on
// another drive letter map to <root>/<letter>/...
std::filesystem::path MapWindowsPath(std::u16string_view windowsPath);
std::filesystem::path MapWindowsPath(std::string_view windowsPath);

}  // namespace Kiv::Platform
