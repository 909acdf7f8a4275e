/*
 * Maps Windows paths onto a folder tree in the host file system, whose root comes from an
 * environment variable or a fixed default.
 */
#include "kiv/platform/SystemRoot.h"

#include <cstdlib>
#include <string>

#include "kiv/platform/Utf16.h"

namespace Kiv::Platform {

std::filesystem::path SystemRoot() {
    const char* value = std::getenv(kSystemRootVariable);
    if (value != nullptr && *value != '\0') return std::filesystem::absolute(std::filesystem::path(value));
    return std::filesystem::path("/var/lib/kiv/system-root");
}

std::filesystem::path SystemFolder() { return SystemRoot() / "Windows" / "System32"; }

std::filesystem::path MapWindowsPath(std::string_view windowsPath) {
    std::string path(windowsPath);
    for (char& c : path)
        if (c == '\\') c = '/';
    const bool hasDrive = path.size() >= 2 && path[1] == ':' &&
                          ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
    if (!hasDrive) return std::filesystem::path(path);
    // Clearing bit 0x20 makes the letter upper case, so c: and C: meet in one folder.
    const char drive = static_cast<char>(path[0] & ~0x20);
    // Leading slashes have to go, because appending an absolute path would replace base.
    std::string rest = path.substr(2);
    while (!rest.empty() && rest.front() == '/') rest.erase(rest.begin());
    std::filesystem::path base = SystemRoot();
    // Drive C is the root itself and others get a folder in it: C:\Windows gives Windows under the
    // root, d:\data gives D/data.
    if (drive != 'C') base /= std::string(1, drive);
    return rest.empty() ? base : base / rest;
}

std::filesystem::path MapWindowsPath(std::u16string_view windowsPath) {
    return MapWindowsPath(std::string_view(Utf16ToUtf8(windowsPath)));
}

}  // namespace Kiv::Platform
