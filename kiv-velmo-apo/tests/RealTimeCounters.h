// What a thread does that the real-time path must not: allocator calls (the
// whole malloc family, operator new included), lock calls and system calls.
// RealTimeCounters.cpp hooks the allocator and interposes the lock functions
// for the whole test executable.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <string>
#include <thread>

namespace KivApoTest {

// Counts the calling thread's allocator and lock calls from now on.
void StartCountingAllocations();
// Stops counting and returns the allocator calls (allocations and frees) counted since the start.
std::size_t StopCountingAllocations();
// Lock calls (mutexes, read-write and spin locks, semaphores, condition
// waits, guarded statics) of the last counting interval.
std::size_t LastCountedLocks();

// Counts the system calls of one thread: a seccomp filter on that thread
// hands every call to a supervisor thread, which counts it while counting is
// on and then lets it run. Calls of a sanitizer runtime and calls inside the
// sanitizer's type check of a polymorphic object are told apart (one thread
// watched at a time).
class SystemCallCounter {
public:
    SystemCallCounter();
    // The watched thread must have ended.
    ~SystemCallCounter();
    SystemCallCounter(const SystemCallCounter&) = delete;
    SystemCallCounter& operator=(const SystemCallCounter&) = delete;

    // [the thread to watch] Installs the filter for the rest of the thread's
    // life; false when the kernel refuses it.
    bool WatchThisThread();
    void Start() {
        m_count.store(0);
        m_sanitizerCount.store(0);
        m_counting.store(true);
    }
    // Stops counting; the calls counted since the start.
    std::size_t Stop() {
        m_counting.store(false);
        return m_count.load();
    }
    // Calls of the same interval made inside a sanitizer's own checks, not counted above.
    std::size_t SanitizerCalls() const { return m_sanitizerCount.load(); }
    // The numbers of the first calls counted, for a failure message.
    std::string CountedCalls() const;

private:
    void Supervise();

    std::atomic<int> m_listener{-1};
    std::atomic<bool> m_counting{false};
    std::atomic<bool> m_stop{false};
    std::atomic<std::size_t> m_count{0};
    std::atomic<std::size_t> m_sanitizerCount{0};
    std::array<std::atomic<int>, 8> m_numbers{};
    std::thread m_supervisor;
};

}  // namespace KivApoTest
