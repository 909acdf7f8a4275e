/*
 * Events, timers and waits over one table of handles. A handle maps to a shared object, whose
 * state changes under its own mutex. WaitForMultipleObjects, which WaitForSingleObject also uses,
 * registers a Waiter with each object, checks them in turn, and sleeps until a kick, a timer's due
 * time or the deadline. Locks are taken in the order object, then waiter, and no object's mutex is
 * held during the sleep. Mutexes and sections share the table, and mutexes are waited on through
 * tryAcquire.
 */
#include "kiv/platform/Synchronization.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include <unistd.h>

#include "KernelObjects.h"

namespace Kiv::Platform::Kernel {

// One thread inside a wait. Objects kick it under their own mutex, so a
// waiter that has left every object's list is never touched again.
struct Waiter {
    std::mutex mutex;
    std::condition_variable woken;
    // Stays set until the waiter clears it, so a kick that lands between its check of the objects
    // and its sleep isn't lost.
    bool kicked = false;

    void Kick() {
        std::lock_guard lock(mutex);
        kicked = true;
        woken.notify_one();
    }
};

// Runs once the last handle and the last wait have let go; closing the descriptor also drops an
// flock held through it.
WaitableObject::~WaitableObject() {
    if (fd >= 0) ::close(fd);
}

// A timer's expiries are worked out when it is looked at, against the clock,
// so no thread runs behind it.
void WaitableObject::Poll(Clock::time_point now) {
    if (!timer || !armed || now < due) return;
    signalled = true;
    if (period > Clock::duration::zero()) {
        // With a due time of 0 ms, a period of 100 and now at 250, missed is 2 and the next due
        // time is 300; signalled is set once for all three expiries.
        const auto missed = (now - due) / period;  // expiries not waited for merge into one
        due += period * (missed + 1);
    } else {
        armed = false;
    }
}

void WaitableObject::KickWaiters() {
    // All are kicked, since each rechecks for itself; with an auto-reset object the first to lock
    // it takes the signal and the others sleep again.
    for (Waiter* waiter : waiters) waiter->Kick();
}

namespace {

// Open handles; each owns one reference to its object, so a wait on one
// handle is safe while another handle of the same object is closed.
struct HandleTable {
    std::mutex mutex;
    std::unordered_map<HANDLE, std::shared_ptr<WaitableObject>> open;
    std::uintptr_t next = 0x1000;
};

HandleTable& Table() {
    static auto* table = new HandleTable();  // lives as long as the process
    return *table;
}

}  // namespace

std::shared_ptr<WaitableObject> Find(HANDLE handle) {
    auto& table = Table();
    std::lock_guard lock(table.mutex);
    const auto found = table.open.find(handle);
    // The returned reference keeps the object alive after the table lock is gone, even if the
    // handle is closed meanwhile.
    return found == table.open.end() ? nullptr : found->second;
}

HANDLE Insert(std::shared_ptr<WaitableObject> object) {
    auto& table = Table();
    std::lock_guard lock(table.mutex);
    // The counter only grows, so a closed handle's value isn't given to a later object. The first
    // handle is 0x1004, and multiples of 4 can't collide with the process pseudo-handle of -1.
    table.next += 4;
    const auto handle = reinterpret_cast<HANDLE>(table.next);
    table.open.emplace(handle, std::move(object));
    return handle;
}

}  // namespace Kiv::Platform::Kernel

using namespace Kiv::Platform::Kernel;

namespace {

HANDLE Create(const WCHAR* name, bool manualReset, bool signalled, bool timer) {
    if (name != nullptr) {  // named objects are not supported
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    try {
        auto object = std::make_shared<WaitableObject>();
        object->manualReset = manualReset;
        object->signalled = signalled;
        object->timer = timer;
        return Insert(std::move(object));
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

// The object behind `handle`, when it is one (a timer when `timerOnly`);
// otherwise null, with ERROR_INVALID_HANDLE set.
std::shared_ptr<WaitableObject> FindOrFail(HANDLE handle, bool timerOnly) {
    auto object = Find(handle);
    if (!object || (timerOnly && !object->timer)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return object;
}

const HANDLE kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));

// 100 ns units between 1601-01-01 and 1970-01-01.
constexpr LONGLONG kFileTimeOfUnixEpoch = 116444736000000000LL;

// Turns a timer's 100 ns value into a steady-clock time. Negative is relative: -10000000 is one
// second from now. Zero or more is a wall-clock time since 1601, turned into a distance once, so
// later changes of the system clock don't move it. A time already past fires at the next look.
Clock::time_point DueTime(LONGLONG value) {
    using Ticks = std::chrono::duration<LONGLONG, std::ratio<1, 10000000>>;
    LONGLONG fromNow = -value;
    if (value >= 0) {
        const auto wallNow = std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch());
        fromNow = value - (wallNow.count() + kFileTimeOfUnixEpoch);
    }
    constexpr LONGLONG kLimit = 10000000LL * 3600 * 24 * 365 * 100;  // a century keeps the clock arithmetic in range
    // A century is about 3.15e18 ns, below the 9.22e18 a signed 64-bit count can hold.
    fromNow = std::clamp(fromNow, -kLimit, kLimit);
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(Ticks(fromNow));
}

}  // namespace

HANDLE CreateEventW(void*, BOOL manualReset, BOOL initialState, const WCHAR* name) noexcept {
    return Create(name, manualReset != FALSE, initialState != FALSE, false);
}

BOOL SetEvent(HANDLE handle) noexcept {
    const auto event = FindOrFail(handle, false);
    if (!event) return FALSE;
    std::lock_guard lock(event->mutex);
    event->signalled = true;
    event->KickWaiters();
    return TRUE;
}

BOOL ResetEvent(HANDLE handle) noexcept {
    const auto event = FindOrFail(handle, false);
    if (!event) return FALSE;
    std::lock_guard lock(event->mutex);
    event->signalled = false;
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) noexcept {
    return WaitForMultipleObjects(1, &handle, FALSE, milliseconds);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) noexcept {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    if (waitAll != FALSE) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return WAIT_FAILED;
    }
    std::shared_ptr<WaitableObject> objects[MAXIMUM_WAIT_OBJECTS];
    for (DWORD i = 0; i < count; ++i) {
        objects[i] = Find(handles[i]);
        if (!objects[i]) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
    }
    const bool forever = milliseconds == INFINITE;
    const auto deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : milliseconds);

    Waiter waiter;
    // Registering comes before the first check, so a state change is either seen by that check or
    // leaves kicked set.
    for (DWORD i = 0; i < count; ++i) {
        std::lock_guard lock(objects[i]->mutex);
        objects[i]->waiters.push_back(&waiter);
    }
    DWORD result = WAIT_TIMEOUT;
    for (;;) {
        const auto now = Clock::now();
        auto wakeAt = forever ? Clock::time_point::max() : deadline;
        bool found = false;
        // Stops at the lowest index that is ready, so the objects after it keep their signals.
        for (DWORD i = 0; i < count && !found; ++i) {
            auto& object = *objects[i];
            std::lock_guard lock(object.mutex);
            object.Poll(now);
            if (object.tryAcquire != nullptr) {
                found = object.tryAcquire(object);
                // No kick arrives when another process releases its flock, so the wait looks again
                // every millisecond.
                if (!found) wakeAt = std::min(wakeAt, now + std::chrono::milliseconds(1));  // held elsewhere
            } else if (object.signalled) {
                // Auto-reset: the signal is used up under the object's mutex, so a single waiter
                // gets it.
                if (!object.manualReset) object.signalled = false;
                found = true;
            } else if (object.timer && object.armed) {
                wakeAt = std::min(wakeAt, object.due);
            }
            if (found) result = WAIT_OBJECT_0 + i;
        }
        // Tested after the objects, so a timeout of 0 still makes one full check, and an object
        // ready at the deadline wins over WAIT_TIMEOUT.
        if (found || (!forever && now >= deadline)) break;
        std::unique_lock lock(waiter.mutex);
        if (wakeAt == Clock::time_point::max())
            waiter.woken.wait(lock, [&] { return waiter.kicked; });
        else
            waiter.woken.wait_until(lock, wakeAt, [&] { return waiter.kicked; });
        waiter.kicked = false;
    }
    for (DWORD i = 0; i < count; ++i) {
        std::lock_guard lock(objects[i]->mutex);
        auto& waiters = objects[i]->waiters;
        // Removes one entry per registration, which also holds when two handles name the same
        // object. It must be done before waiter leaves the stack, as the objects hold plain
        // pointers to it.
        waiters.erase(std::find(waiters.begin(), waiters.end(), &waiter));
    }
    return result;
}

HANDLE CreateWaitableTimerW(void*, BOOL manualReset, const WCHAR* name) noexcept {
    return Create(name, manualReset != FALSE, false, true);
}

BOOL SetWaitableTimer(HANDLE handle, const LARGE_INTEGER* dueTime, LONG periodMs, PTIMERAPCROUTINE completion,
                      void*, BOOL) noexcept {
    const auto timer = FindOrFail(handle, true);
    if (!timer) return FALSE;
    if (dueTime == nullptr || periodMs < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (completion != nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    const auto due = DueTime(dueTime->QuadPart);
    std::lock_guard lock(timer->mutex);
    timer->signalled = false;
    timer->armed = true;
    timer->due = due;
    timer->period = std::chrono::milliseconds(periodMs);
    timer->KickWaiters();  // they sleep until the old due time
    return TRUE;
}

BOOL CancelWaitableTimer(HANDLE handle) noexcept {
    const auto timer = FindOrFail(handle, true);
    if (!timer) return FALSE;
    std::lock_guard lock(timer->mutex);
    timer->Poll(Clock::now());  // an expiry already due stands
    // Waiters aren't kicked: they wake at the old due time, find nothing and go on waiting.
    timer->armed = false;
    return TRUE;
}

BOOL CloseHandle(HANDLE handle) noexcept {
    // Has to be declared before the lock to be destroyed after it: the last reference runs the
    // destructor, which may close a file.
    std::shared_ptr<WaitableObject> closed;  // released outside the table lock
    auto& table = Table();
    std::lock_guard lock(table.mutex);
    const auto found = table.open.find(handle);
    if (found == table.open.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    closed = std::move(found->second);
    table.open.erase(found);
    return TRUE;
}

HANDLE GetCurrentProcess() noexcept { return kCurrentProcess; }

BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, HANDLE* target, DWORD, BOOL,
                     DWORD) noexcept {
    if (target == nullptr || sourceProcess != kCurrentProcess || targetProcess != kCurrentProcess) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Both handles share one object, so signal state and mutex ownership are common to them, and
    // closing one leaves the other usable.
    auto object = Find(source);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    try {
        *target = Insert(std::move(object));
        return TRUE;
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}
