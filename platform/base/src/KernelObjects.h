// The handle table behind every kernel object of the stand-ins (events,
// timers, mutexes, shared-memory sections). Internal to the kernel library.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kiv/platform/Types.h"

namespace Kiv::Platform::Kernel {

using Clock = std::chrono::steady_clock;

struct Waiter;

struct WaitableObject {
    WaitableObject() = default;
    WaitableObject(const WaitableObject&) = delete;
    WaitableObject& operator=(const WaitableObject&) = delete;
    ~WaitableObject();

    // [mutex held] Takes a timer's expiry into the signalled state.
    void Poll(Clock::time_point now);
    // [mutex held]
    void KickWaiters();

    std::mutex mutex;
    std::vector<Waiter*> waiters;
    bool manualReset = false;
    bool signalled = false;
    bool timer = false;
    bool armed = false;
    Clock::time_point due{};
    Clock::duration period{};

    // Objects backed by a file under the system root (sections, named mutexes).
    int fd = -1;
    bool writable = false;
    std::uint64_t size = 0;
    // A mutex: [mutex held] acquires it for the calling thread when it can;
    // another process's hold is seen only by polling.
    bool (*tryAcquire)(WaitableObject& object) = nullptr;
    std::thread::id owner{};
    std::uint32_t recursion = 0;
};

std::shared_ptr<WaitableObject> Find(HANDLE handle);
HANDLE Insert(std::shared_ptr<WaitableObject> object);

}  // namespace Kiv::Platform::Kernel
