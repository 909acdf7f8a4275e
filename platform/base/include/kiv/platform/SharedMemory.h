// Named shared-memory sections and named mutexes as the system calls them,
// and the owner of such an object. Each named object is a file under the
// system root, <root>/BaseNamedObjects/<name, percent-encoded>.section or
// .mutex, so separate processes share it; the file outlives its last handle
// (a producer that wants the name gone removes it). A view is a shared mapping
// of the file; a mutex is an exclusive lock on it, released when its holder's
// process ends. Handles close with CloseHandle and mutexes are waited for with
// WaitForSingleObject / WaitForMultipleObjects (Synchronization.h).
#pragma once

#include "kiv/platform/Synchronization.h"

inline const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));

inline constexpr DWORD PAGE_READONLY = 0x02;
inline constexpr DWORD PAGE_READWRITE = 0x04;

inline constexpr DWORD FILE_MAP_WRITE = 0x0002;
inline constexpr DWORD FILE_MAP_READ = 0x0004;
inline constexpr DWORD FILE_MAP_ALL_ACCESS = 0x000F001F;

inline constexpr DWORD SYNCHRONIZE = 0x00100000;
inline constexpr DWORD MUTEX_ALL_ACCESS = 0x001F0001;

inline constexpr DWORD ERROR_ALREADY_EXISTS = 183;
inline constexpr DWORD ERROR_NOT_OWNER = 288;

// [thread-safe] A section of `sizeLow` bytes (sizeHigh must be 0) backed by
// the paging file (file must be INVALID_HANDLE_VALUE). A name that exists
// opens that section (last error ERROR_ALREADY_EXISTS); an unnamed section
// is private to the process.
HANDLE CreateFileMappingW(HANDLE file, void* attributes, DWORD protect, DWORD sizeHigh, DWORD sizeLow,
                          const WCHAR* name) noexcept;
// [thread-safe] Opens an existing section only (ERROR_FILE_NOT_FOUND), for
// reading with FILE_MAP_READ, for reading and writing with FILE_MAP_WRITE or
// FILE_MAP_ALL_ACCESS.
HANDLE OpenFileMappingW(DWORD access, BOOL inherit, const WCHAR* name) noexcept;
// [thread-safe] `bytes` from `offsetLow` (0: to the end); writable only with
// write access to both the handle and the view (else ERROR_ACCESS_DENIED).
void* MapViewOfFile(HANDLE section, DWORD access, DWORD offsetHigh, DWORD offsetLow, std::size_t bytes) noexcept;
BOOL UnmapViewOfFile(const void* view) noexcept;

// [thread-safe] A named mutex, created when absent (ERROR_ALREADY_EXISTS when
// it was there); owned by the calling thread at once when `initialOwner`.
HANDLE CreateMutexW(void* attributes, BOOL initialOwner, const WCHAR* name) noexcept;
// [thread-safe] Opens an existing mutex only (ERROR_FILE_NOT_FOUND).
HANDLE OpenMutexW(DWORD access, BOOL inherit, const WCHAR* name) noexcept;
// [thread-safe] One release by the owning thread (else ERROR_NOT_OWNER). A
// mutex is recursive for its owner.
BOOL ReleaseMutex(HANDLE mutex) noexcept;

// The owner of a named kernel object: only SE_KERNEL_OBJECT with
// OWNER_SECURITY_INFORMATION. *owner points into *descriptor, which the
// caller frees with LocalFree. Returns a Win32 error code.
enum SE_OBJECT_TYPE { SE_UNKNOWN_OBJECT_TYPE = 0, SE_FILE_OBJECT = 1, SE_KERNEL_OBJECT = 6 };
using SECURITY_INFORMATION = DWORD;
inline constexpr SECURITY_INFORMATION OWNER_SECURITY_INFORMATION = 0x1;
using PSID = void*;
using PACL = void*;
using PSECURITY_DESCRIPTOR = void*;
using HLOCAL = void*;
DWORD GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE type, SECURITY_INFORMATION information, PSID* owner,
                      PSID* group, PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* descriptor) noexcept;
// WinLocalSystemSid: the system's own account (the superuser here).
enum WELL_KNOWN_SID_TYPE { WinLocalSystemSid = 22 };
BOOL IsWellKnownSid(PSID sid, WELL_KNOWN_SID_TYPE type) noexcept;
HLOCAL LocalFree(HLOCAL memory) noexcept;
