/*
 * Checks events, waitable timers and waits on several handles, using zero timeouts to read an
 * object's state without blocking. A successful wait consumes the signal of an auto-reset object,
 * so the order of the waits is part of each check. Threads that signal later are joined before the
 * handles close, since a wait may return while the other thread is still inside its call.
 */
#include "kiv/platform/Synchronization.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

TEST(EventObjects, AutoResetWakesOneWaitAndManualResetStaysSignalled) {
    struct Case {
        const char* name;
        BOOL manualReset;
        // Result of a second wait after a single SetEvent: the first wait uses up an auto-reset
        // signal but leaves a manual-reset one.
        DWORD secondWait;
    } cases[] = {{"auto reset", FALSE, WAIT_TIMEOUT}, {"manual reset", TRUE, WAIT_OBJECT_0}};
    for (const auto& c : cases) {
        HANDLE event = CreateEventW(nullptr, c.manualReset, FALSE, nullptr);
        ASSERT_NE(event, nullptr) << c.name;
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT) << c.name;
        EXPECT_TRUE(SetEvent(event)) << c.name;
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0) << c.name;
        EXPECT_EQ(WaitForSingleObject(event, 0), c.secondWait) << c.name;
        // For the auto-reset event there is nothing left to clear, yet the call still succeeds.
        EXPECT_TRUE(ResetEvent(event)) << c.name;
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT) << c.name;
        EXPECT_TRUE(CloseHandle(event)) << c.name;
    }
    // The third argument starts the event signalled, so the wait succeeds without any SetEvent.
    HANDLE initially = CreateEventW(nullptr, FALSE, TRUE, nullptr);
    EXPECT_EQ(WaitForSingleObject(initially, 0), WAIT_OBJECT_0);
    CloseHandle(initially);
}

TEST(EventObjects, ASetFromAnotherThreadEndsAnInfiniteWait) {
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::atomic<bool> set{false};
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Stored before the event is signalled, so a wait that ended too early would find it still
        // false.
        set = true;
        SetEvent(event);
    });
    EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(set);
    setter.join();
    CloseHandle(event);
}

TEST(EventObjects, ADuplicateKeepsTheEventAfterTheFirstHandleCloses) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE copy = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &copy, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    // Two handle values refer to one event, so each needs its own CloseHandle.
    EXPECT_NE(copy, event);
    ASSERT_TRUE(SetEvent(event));
    EXPECT_TRUE(CloseHandle(event));
    // The signal was set through the first handle and outlives it, because the event lasts as long
    // as a handle to it remains.
    EXPECT_EQ(WaitForSingleObject(copy, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(copy));

    // Closed or never opened handles fail instead of touching freed memory.
    EXPECT_EQ(WaitForSingleObject(copy, 0), WAIT_FAILED);
    EXPECT_FALSE(SetEvent(copy));
    EXPECT_FALSE(CloseHandle(copy));
    // Events here are unnamed only; a name gives a null handle and ERROR_NOT_SUPPORTED.
    EXPECT_EQ(CreateEventW(nullptr, FALSE, FALSE, u"Global\\named"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

// Negative due times count from now in units of 100 ns, so one millisecond is 10000 units and 2 ms
// becomes -20000.
LARGE_INTEGER RelativeDue(LONGLONG milliseconds) {
    LARGE_INTEGER due{};
    due.QuadPart = -milliseconds * 10000;
    return due;
}

TEST(WaitableTimers, APeriodicTimerEndsWaitsAndKeepsAtMostOneExpiry) {
    HANDLE timer = CreateWaitableTimerW(nullptr, FALSE, nullptr);
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(WaitForSingleObject(timer, 0), WAIT_TIMEOUT) << "a timer never set is not signalled";

    LARGE_INTEGER soon = RelativeDue(2);
    ASSERT_TRUE(SetWaitableTimer(timer, &soon, 3, nullptr, nullptr, FALSE));
    // Expiries fall due after 2 ms and then every 3 ms. Each wait consumes one, so the loop
    // finishes only if the timer really repeats.
    for (int expiry = 0; expiry < 3; ++expiry) EXPECT_EQ(WaitForSingleObject(timer, INFINITE), WAIT_OBJECT_0);

    // Expiries that came while nobody waited merge into one.
    LARGE_INTEGER at = RelativeDue(1);
    // The new setting replaces the 3 ms period. With a period of one minute, one expiry falls
    // within the sleep; the first wait takes it and the second finds none.
    ASSERT_TRUE(SetWaitableTimer(timer, &at, 60000, nullptr, nullptr, FALSE));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(WaitForSingleObject(timer, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(timer, 0), WAIT_TIMEOUT);

    // Cancelled before its due time, it no longer expires.
    LARGE_INTEGER second = RelativeDue(1000);
    // A period of 0 makes the timer expire once.
    ASSERT_TRUE(SetWaitableTimer(timer, &second, 0, nullptr, nullptr, FALSE));
    EXPECT_TRUE(CancelWaitableTimer(timer));
    // Waiting 1100 ms goes past the due time of 1000 ms, so an expiry that survived the cancel
    // would show up.
    EXPECT_EQ(WaitForSingleObject(timer, 1100), WAIT_TIMEOUT);
    EXPECT_TRUE(CloseHandle(timer));
}

TEST(WaitableTimers, ANotificationTimerStaysSignalledAndAnAbsoluteDueTimeInThePastFiresAtOnce) {
    HANDLE timer = CreateWaitableTimerW(nullptr, TRUE, nullptr);
    LARGE_INTEGER past{};
    // A positive due time is absolute, in 100 ns units since 1601. The start of 1970 lies
    // 11644473600 seconds later, and times 10000000 that gives this number.
    past.QuadPart = 116444736000000000LL;  // 1970-01-01
    ASSERT_TRUE(SetWaitableTimer(timer, &past, 0, nullptr, nullptr, FALSE));
    EXPECT_EQ(WaitForSingleObject(timer, 0), WAIT_OBJECT_0);
    // The manual-reset timer is still signalled after the first wait, unlike the auto-reset one.
    EXPECT_EQ(WaitForSingleObject(timer, 0), WAIT_OBJECT_0);
    LARGE_INTEGER later = RelativeDue(3600 * 1000);
    // Setting the timer again clears its signalled state, and the new expiry is an hour away.
    ASSERT_TRUE(SetWaitableTimer(timer, &later, 0, nullptr, nullptr, FALSE));
    EXPECT_EQ(WaitForSingleObject(timer, 0), WAIT_TIMEOUT);
    CloseHandle(timer);
}

TEST(WaitableTimers, RefusesWhatItCannotDo) {
    EXPECT_EQ(CreateWaitableTimerW(nullptr, FALSE, u"named"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    HANDLE timer = CreateWaitableTimerW(nullptr, FALSE, nullptr);
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    LARGE_INTEGER due = RelativeDue(1);
    // This only supplies a non-null callback, since completion routines are refused.
    PTIMERAPCROUTINE routine = [](void*, DWORD, DWORD) {};
    EXPECT_FALSE(SetWaitableTimer(timer, &due, 0, routine, nullptr, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    // The kind of object behind the handle is checked, not just that the handle is open.
    EXPECT_FALSE(SetWaitableTimer(event, &due, 0, nullptr, nullptr, FALSE)) << "an event is no timer";
    EXPECT_FALSE(SetWaitableTimer(timer, nullptr, 0, nullptr, nullptr, FALSE));
    EXPECT_FALSE(CancelWaitableTimer(event));
    CloseHandle(timer);
    CloseHandle(event);
}

TEST(MultipleObjectWaits, TheLowestSignalledIndexWinsAndOnlyItIsReset) {
    HANDLE first = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE second = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE manual = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const HANDLE handles[] = {first, second, manual};
    EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_TIMEOUT);
    // The manual event is signalled before the second one, yet the second wins below: position in
    // the array decides, not the order of signalling.
    SetEvent(manual);
    SetEvent(second);
    EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_OBJECT_0 + 1);
    // The previous wait reset index 1, which leaves the manual event at index 2 as the lowest
    // signalled.
    EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_OBJECT_0 + 2);
    EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_OBJECT_0 + 2) << "manual reset stays signalled";
    SetEvent(first);
    EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_OBJECT_0);

    EXPECT_EQ(WaitForMultipleObjects(0, handles, FALSE, 0), WAIT_FAILED);
    // Waiting for all objects at once is not supported, so TRUE fails with ERROR_NOT_SUPPORTED.
    EXPECT_EQ(WaitForMultipleObjects(3, handles, TRUE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    for (HANDLE h : handles) CloseHandle(h);
    EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_FAILED);
}

TEST(MultipleObjectWaits, AnEventSetFromAnotherThreadEndsAWaitThatAlsoHoldsATimer) {
    HANDLE timer = CreateWaitableTimerW(nullptr, FALSE, nullptr);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    LARGE_INTEGER later = RelativeDue(3600 * 1000);
    // With the timer an hour away, only the event can end the wait, and the result must name index
    // 1.
    ASSERT_TRUE(SetWaitableTimer(timer, &later, 1000, nullptr, nullptr, FALSE));
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        SetEvent(event);
    });
    const HANDLE handles[] = {timer, event};
    EXPECT_EQ(WaitForMultipleObjects(2, handles, FALSE, INFINITE), WAIT_OBJECT_0 + 1);
    setter.join();

    // A timer set again while a wait sleeps towards its old due time ends that wait.
    std::thread rearm([&] {
        // The pause gives the main thread time to fall asleep in its wait. If it is late, the wait
        // still succeeds, as the timer stays signalled until consumed.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Zero milliseconds gives a due time of 0, which has already passed, so the timer expires
        // at once.
        LARGE_INTEGER now = RelativeDue(0);
        SetWaitableTimer(timer, &now, 0, nullptr, nullptr, FALSE);
    });
    EXPECT_EQ(WaitForSingleObject(timer, INFINITE), WAIT_OBJECT_0);
    rearm.join();
    CloseHandle(timer);
    CloseHandle(event);
}

}  // namespace
