#include "kiv/platform/Synchronization.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

TEST(EventObjects, AutoResetWakesOneWaitAndManualResetStaysSignalled) {
    struct Case {
        const char* name;
        BOOL manualReset;
        DWORD secondWait;
    } cases[] = {{"auto reset", FALSE, WAIT_TIMEOUT}, {"manual reset", TRUE, WAIT_OBJECT_0}};
    for (const auto& c : cases) {
        HANDLE event = CreateEventW(nullptr, c.manualReset, FALSE, nullptr);
        ASSERT_NE(event, nullptr) << c.name;
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT) << c.name;
        EXPECT_TRUE(SetEvent(event)) << c.name;
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0) << c.name;
        EXPECT_EQ(WaitForSingleObject(event, 0), c.secondWait) << c.name;
        EXPECT_TRUE(ResetEvent(event)) << c.name;
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT) << c.name;
        EXPECT_TRUE(CloseHandle(event)) << c.name;
    }
    HANDLE initially = CreateEventW(nullptr, FALSE, TRUE, nullptr);
    EXPECT_EQ(WaitForSingleObject(initially, 0), WAIT_OBJECT_0);
    CloseHandle(initially);
}

TEST(EventObjects, ASetFromAnotherThreadEndsAnInfiniteWait) {
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::atomic<bool> set{false};
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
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
    EXPECT_NE(copy, event);
    ASSERT_TRUE(SetEvent(event));
    EXPECT_TRUE(CloseHandle(event));
    EXPECT_EQ(WaitForSingleObject(copy, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(copy));

    // Closed or never opened handles fail instead of touching freed memory.
    EXPECT_EQ(WaitForSingleObject(copy, 0), WAIT_FAILED);
    EXPECT_FALSE(SetEvent(copy));
    EXPECT_FALSE(CloseHandle(copy));
    EXPECT_EQ(CreateEventW(nullptr, FALSE, FALSE, u"Global\\named"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

}  // namespace
