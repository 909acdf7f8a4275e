// Dynamic library loading in place of LoadLibraryW / GetProcAddress /
// FreeLibrary. Libraries are opened with RTLD_NOW | RTLD_LOCAL so that the many
// plug-ins carrying their own copy of shared code never see each other's
// symbols. Only absolute paths load: a bare or relative name never goes
// through the default library search or the current directory.
#pragma once

#include <filesystem>

#include "kiv/platform/Types.h"

struct HINSTANCE__;
using HMODULE = HINSTANCE__*;
using FARPROC = void (*)();

// Last error: ERROR_INVALID_PARAMETER for a relative path or null,
// ERROR_MOD_NOT_FOUND when the file is missing, ERROR_BAD_EXE_FORMAT when it
// does not load.
HMODULE LoadLibraryW(const WCHAR* absolutePath) noexcept;
FARPROC GetProcAddress(HMODULE module, const char* name) noexcept;
BOOL FreeLibrary(HMODULE module) noexcept;

namespace Kiv::Platform {
// The loader's message for the last failure on this thread (dlerror text).
const char* LastLoadErrorText() noexcept;

// Whether only the system can change the library at `path`, as the owner and
// access list of a file and its folders tell on the platform: the regular
// file and every folder from the system root (included) down to it are owned by the
// system account (the superuser here), none is writable by its group or by
// others, none is a symbolic link, and the path lies under the system root.
bool IsTrustedLibraryPath(const std::filesystem::path& path) noexcept;
}  // namespace Kiv::Platform
