// Event objects as the system calls them: unnamed auto-reset and manual-reset
// events, set, reset, wait with a time-out, and handles that are duplicated
// and closed independently (the event lives until its last handle is closed);
// unnamed waitable timers, and waits on several objects at once.
#pragma once

#include "kiv/platform/Types.h"

inline constexpr DWORD INFINITE = 0xFFFFFFFFu;
inline constexpr DWORD WAIT_OBJECT_0 = 0x00000000u;
inline constexpr DWORD WAIT_TIMEOUT = 0x00000102u;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
inline constexpr DWORD DUPLICATE_SAME_ACCESS = 0x2;
inline constexpr DWORD ERROR_NOT_SUPPORTED = 50;
inline constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

using LONGLONG = std::int64_t;
union LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    };
    LONGLONG QuadPart;
};
using PTIMERAPCROUTINE = void (*)(void* argument, DWORD timerLowValue, DWORD timerHighValue);

// [thread-safe] A new event with one handle the caller closes with CloseHandle;
// null (GetLastError set) on failure. Named events do not exist here:
// a non-null name fails with ERROR_NOT_SUPPORTED.
HANDLE CreateEventW(void* attributes, BOOL manualReset, BOOL initialState, const WCHAR* name) noexcept;
// [thread-safe] Signals the event: an auto-reset event wakes one waiter (or
// stays signalled until one comes), a manual-reset event every waiter.
BOOL SetEvent(HANDLE event) noexcept;
BOOL ResetEvent(HANDLE event) noexcept;
// [thread-safe] WAIT_OBJECT_0 when signalled (an auto-reset event or a
// synchronization timer is reset by the wait), WAIT_TIMEOUT after
// `milliseconds` (INFINITE: never), WAIT_FAILED for a handle that is not open.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) noexcept;
// [thread-safe] Waits until any of the objects is signalled and returns
// WAIT_OBJECT_0 + the lowest index among those signalled (only that one is
// reset, when it resets on wait). Waiting for all at once is not supported
// (WAIT_FAILED, ERROR_NOT_SUPPORTED); so are no handles or more than
// MAXIMUM_WAIT_OBJECTS (ERROR_INVALID_PARAMETER).
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) noexcept;

// [thread-safe] A waitable timer, not set: a manual-reset (notification) timer
// stays signalled until it is set again; a synchronization timer is reset by
// the wait it ends. Expiries that no wait consumed do not add up: a timer
// holds at most one. Named timers do not exist here (ERROR_NOT_SUPPORTED).
HANDLE CreateWaitableTimerW(void* attributes, BOOL manualReset, const WCHAR* name) noexcept;
// [thread-safe] Resets the timer and arms it: a negative due time is relative,
// in 100 ns units; zero or positive is an absolute system time (100 ns units
// since 1601-01-01 UTC). With a non-zero period (ms) the timer then expires
// every period. Completion routines are not supported (ERROR_NOT_SUPPORTED).
BOOL SetWaitableTimer(HANDLE timer, const LARGE_INTEGER* dueTime, LONG periodMs, PTIMERAPCROUTINE completion,
                      void* argument, BOOL resume) noexcept;
// [thread-safe] Disarms the timer; its signalled state is left as it is.
BOOL CancelWaitableTimer(HANDLE timer) noexcept;
// [thread-safe] Closes one handle; FALSE for a handle that is not open.
BOOL CloseHandle(HANDLE handle) noexcept;

// The pseudo handle of this process, for DuplicateHandle.
HANDLE GetCurrentProcess() noexcept;
// [thread-safe] A second handle to the same object, within this process only.
BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, HANDLE* target, DWORD access,
                     BOOL inherit, DWORD options) noexcept;
