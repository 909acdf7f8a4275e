/*
 * Maps the Windows library calls onto dlopen, dlsym and dlclose, with the dlopen handle itself
 * serving as the HMODULE. Failures set the thread's last error, and a failed load usually leaves a
 * text for LastLoadErrorText as well. The ownership check stands apart: LoadLibraryW does not call
 * it, so a caller that needs it must run it before loading.
 */
#include "kiv/platform/DynamicLibrary.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <string>

#include "kiv/platform/SystemRoot.h"
#include "kiv/platform/Utf16.h"

namespace {
// Kept per thread and not cleared by a successful load, so it means something only right after a
// failure. The pointer LastLoadErrorText returns can dangle once a later failure on the thread
// changes this string.
thread_local std::string t_loadError;
}

HMODULE LoadLibraryW(const WCHAR* absolutePath) noexcept {
    try {
        if (absolutePath == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            t_loadError = "null path";
            return nullptr;
        }
        const std::string path = Kiv::Platform::Utf16ToUtf8(absolutePath);
        if (path.empty() || path.front() != '/') {
            SetLastError(ERROR_INVALID_PARAMETER);
            t_loadError = "not an absolute path: " + path;
            return nullptr;
        }
        struct stat info {};
        // Checked before dlopen so that a missing file and a file that will not load get different
        // error codes. stat follows symbolic links, so a link to a regular file passes; a folder
        // counts as missing.
        if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            t_loadError = "no such library file: " + path;
            return nullptr;
        }
        void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            // dlerror clears its message when read, so it is called once and the result kept.
            const char* why = ::dlerror();
            t_loadError = why != nullptr ? why : "dlopen failed";
            SetLastError(ERROR_BAD_EXE_FORMAT);
            return nullptr;
        }
        SetLastError(ERROR_SUCCESS);
        return reinterpret_cast<HMODULE>(handle);
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

FARPROC GetProcAddress(HMODULE module, const char* name) noexcept {
    if (module == nullptr || name == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    ::dlerror();
    void* symbol = ::dlsym(reinterpret_cast<void*>(module), name);
    if (symbol == nullptr) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(symbol);
}

BOOL FreeLibrary(HMODULE module) noexcept {
    if (module == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return ::dlclose(reinterpret_cast<void*>(module)) == 0 ? TRUE : FALSE;
}

namespace Kiv::Platform {
const char* LastLoadErrorText() noexcept { return t_loadError.c_str(); }

bool IsTrustedLibraryPath(const std::filesystem::path& path) noexcept {
    try {
        // Only the root has its links resolved; `path` is normalized as text alone, so it must be
        // spelled with the resolved root to count as lying under it.
        const auto root = std::filesystem::weakly_canonical(SystemRoot());
        if (!path.is_absolute()) return false;
        const auto relative = path.lexically_normal().lexically_relative(root);
        if (relative.empty() || *relative.begin() == "..") return false;
        const auto trusted = [](const std::filesystem::path& item, bool file) {
            struct stat info {};
            // lstat does not follow links, so a symbolic link fails both type tests below.
            if (::lstat(item.c_str(), &info) != 0) return false;
            if (file ? !S_ISREG(info.st_mode) : !S_ISDIR(info.st_mode)) return false;
            return info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
        };
        std::filesystem::path current = root;
        if (!trusted(current, false)) return false;
        auto part = relative.begin();
        // `next` runs one ahead so that the last component is left for the file test: for a/b.so
        // the loop checks root/a as a folder, and the return checks root/a/b.so as a file.
        for (auto next = std::next(part); next != relative.end(); ++part, ++next) {
            current /= *part;
            if (!trusted(current, false)) return false;
        }
        return trusted(current / *part, true);
    } catch (...) {
        return false;
    }
}
}  // namespace Kiv::Platform
