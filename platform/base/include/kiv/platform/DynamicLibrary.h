// Dynamic library loading in place of LoadLibraryW / GetProcAddress /
// FreeLibrary. Libraries are opened with RTLD_NOW | RTLD_LOCAL so that the many
// plug-ins carrying their own copy of shared code never see each other's
// symbols. Only absolute paths load: a bare or relative name never goes
// through the default library search or the current directory.
#pragma once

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
}  // namespace Kiv::Platform
