// Event objects as the system calls them: unnamed auto-reset and manual-reset
// events, set, reset, wait with a time-out, and handles that are duplicated
// and closed independently (the event lives until its last handle is closed).
#pragma once

#include "kiv/platform/Types.h"

inline constexpr DWORD INFINITE = 0xFFFFFFFFu;
inline constexpr DWORD WAIT_OBJECT_0 = 0x00000000u;
inline constexpr DWORD WAIT_TIMEOUT = 0x00000102u;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
inline constexpr DWORD DUPLICATE_SAME_ACCESS = 0x2;
inline constexpr DWORD ERROR_NOT_SUPPORTED = 50;

// [thread-safe] A new event with one handle the caller closes with CloseHandle;
// null (GetLastError set) on failure. Named events do not exist here:
// a non-null name fails with ERROR_NOT_SUPPORTED.
HANDLE CreateEventW(void* attributes, BOOL manualReset, BOOL initialState, const WCHAR* name) noexcept;
// [thread-safe] Signals the event: an auto-reset event wakes one waiter (or
// stays signalled until one comes), a manual-reset event every waiter.
BOOL SetEvent(HANDLE event) noexcept;
BOOL ResetEvent(HANDLE event) noexcept;
// [thread-safe] WAIT_OBJECT_0 when signalled (an auto-reset event is reset by
// the wait), WAIT_TIMEOUT after `milliseconds` (INFINITE: never), WAIT_FAILED
// for a handle that is not open.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) noexcept;
// [thread-safe] Closes one handle; FALSE for a handle that is not open.
BOOL CloseHandle(HANDLE handle) noexcept;

// The pseudo handle of this process, for DuplicateHandle.
HANDLE GetCurrentProcess() noexcept;
// [thread-safe] A second handle to the same object, within this process only.
BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, HANDLE* target, DWORD access,
                     BOOL inherit, DWORD options) noexcept;
