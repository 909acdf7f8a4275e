/*
 * Tests the event log and debugger output by writing through the system calls and reading the
 * records back with the platform's readers. Each test creates its own temporary system root first.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "kiv/platform/EventLog.h"
#include "kiv/testing/TempDirectory.h"

namespace {

TEST(EventLog, RecordsKeepTheirFieldsAndAwkwardText) {
    Kiv::Testing::TempSystemRoot root;
    HANDLE source = RegisterEventSourceW(nullptr, u"KivApo");
    ASSERT_NE(source, nullptr);
    // Contains each of the four characters that are escaped in the file: tab, line feed, backslash
    // and carriage return.
    const char16_t* strings[] = {u"line\twith\ttabs\nand a \\ newline\r"};
    ASSERT_TRUE(ReportEventW(source, EVENTLOG_WARNING_TYPE, 0, 1000, nullptr, 1, 0, strings, nullptr));
    ASSERT_TRUE(ReportEventW(source, EVENTLOG_ERROR_TYPE, 3, 7, nullptr, 0, 0, nullptr, nullptr));
    // A null handle is refused and must leave no record, which is why two records are expected
    // below.
    EXPECT_FALSE(ReportEventW(nullptr, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 0, 0, nullptr, nullptr));
    EXPECT_TRUE(DeregisterEventSource(source));

    const auto records = Kiv::Platform::ReadEventLog();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].source, "KivApo");
    EXPECT_EQ(records[0].type, EVENTLOG_WARNING_TYPE);
    EXPECT_EQ(records[0].eventId, 1000u);
    EXPECT_EQ(records[0].processId, static_cast<DWORD>(::getpid()));
    ASSERT_EQ(records[0].strings.size(), 1u);
    EXPECT_EQ(records[0].strings[0], strings[0]);
    EXPECT_EQ(records[1].category, 3);
    EXPECT_TRUE(records[1].strings.empty());
}

TEST(EventLog, DebuggerOutputKeepsTextUnchanged) {
    Kiv::Testing::TempSystemRoot root;
    OutputDebugStringW(u"no line end");
    // The line feed belongs to the text and must come back with it, without ending the record
    // early in the file.
    OutputDebugStringA("second\n");
    const auto records = Kiv::Platform::ReadDebugOutput();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].text, u"no line end");
    EXPECT_EQ(records[1].text, u"second\n");
}

TEST(EventLog, RecordsOfSeveralProcessesNeverInterleave) {
    Kiv::Testing::TempSystemRoot root;
    constexpr int kProcesses = 4, kRecords = 200;
    const std::u16string text(300, u'x');
    for (int p = 0; p < kProcesses; ++p) {
        // The child leaves through _exit, which skips destructors and the test framework's
        // shutdown, so the copied root is not cleaned up while others still write.
        if (::fork() == 0) {
            HANDLE source = RegisterEventSourceW(nullptr, u"Writer");
            const char16_t* strings[] = {text.c_str()};
            for (int i = 0; i < kRecords; ++i)
                ReportEventW(source, EVENTLOG_INFORMATION_TYPE, 0, static_cast<DWORD>(i), nullptr, 1, 0, strings,
                             nullptr);
            ::_exit(0);
        }
    }
    // All the children must have ended before the log is read.
    for (int p = 0; p < kProcesses; ++p) ::wait(nullptr);
    const auto records = Kiv::Platform::ReadEventLog();
    // 4 * 200 = 800 records. The reader skips malformed lines, so a torn record would show up here
    // as a missing one.
    ASSERT_EQ(records.size(), static_cast<std::size_t>(kProcesses * kRecords));
    for (const auto& record : records) EXPECT_EQ(record.strings.at(0), text);
}

}  // namespace
