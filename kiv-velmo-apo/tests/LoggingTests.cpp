/*
 * Drives the log from the registry switch to its two outputs, the event log and the debugger
 * output, inside a temporary system root. KivApoLogInit turns the switch into a threshold, so the
 * tests write the registry first, initialise next and log last. Ordinary calls can be read back at
 * once, while real-time records are written by a logging thread and need KivApoRtLogFlush before
 * the event log is read. Two further tests cover the names of processing modes and the registry
 * reader.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>
// g++ 12 warns of maybe-uninitialised std::function members inside
// std::regex's automaton at -O1 (a false positive in the library header).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>

#include "ApoTestSupport.h"
#include "KivApoLog.h"
#include "KivApoNames.h"
#include "KivSystemDiagnostics.h"
#include "kiv/platform/EventLog.h"
#include "kiv/platform/Registry.h"
#include "kiv/platform/Utf16.h"
#include "kiv/testing/TempDirectory.h"

namespace {

using Kiv::Platform::Utf16ToUtf8;

// Each test gets its own m_root, so registry values and events of one test are not seen by the
// next. The helpers are public because the threshold test calls them through lambdas that take the
// fixture by reference.
class ApoLogging : public ::testing::Test {
public:
    // Takes the type and size separately so that a test can store a value that is not a REG_DWORD
    // under the switch's name.
    void SetDebugValue(DWORD type, const void* data, DWORD size) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKivApoDebugKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                  nullptr),
                  ERROR_SUCCESS);
        RegSetValueExW(key, u"KivApoDebugLogs", 0, type, static_cast<const BYTE*>(data), size);
        RegCloseKey(key);
    }
    void SetDebugLogs(DWORD value) { SetDebugValue(REG_DWORD, &value, sizeof(value)); }
    std::vector<Kiv::Platform::EventRecord> Events() { return Kiv::Platform::ReadEventLog(); }

    Kiv::Testing::TempSystemRoot m_root;
};

TEST_F(ApoLogging, TheRegistrySwitchSetsTheThreshold) {
    // With its terminator this takes four bytes in UTF-16, as many as a REG_DWORD, so only the
    // type tells the stored text from a number.
    const std::u16string text = u"1";
    const struct {
        const char* what;
        std::function<void(ApoLogging&)> setUp;
        int threshold;
    } cases[] = {
        {"missing", [](ApoLogging&) {}, 2},
        {"zero", [](ApoLogging& t) { t.SetDebugLogs(0); }, 2},
        {"one", [](ApoLogging& t) { t.SetDebugLogs(1); }, 5},
        {"large", [](ApoLogging& t) { t.SetDebugLogs(0x80000000u); }, 5},
        {"text 1", [&](ApoLogging& t) { t.SetDebugValue(REG_SZ, text.c_str(), 4); }, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes what the previous case stored; otherwise "missing" would hold only as the first
        // case, and a leftover value could decide a later one.
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, kKivApoDebugKey);
        c.setUp(*this);
        // The threshold is read after this call, since a changed registry value counts only once
        // the log is initialised again.
        KivApoLogInit();
        EXPECT_EQ(KivApoLogThreshold(), c.threshold);
    }
}

TEST_F(ApoLogging, LevelsReachTheEventLogByThreshold) {
    for (const DWORD debug : {0u, 1u}) {
        SCOPED_TRACE(debug);
        // Both passes use the same root, so the first pass's events would otherwise be counted in
        // the second.
        std::filesystem::remove(Kiv::Platform::EventLogFile());
        SetDebugLogs(debug);
        KivApoLogInit();
        for (int level = 1; level <= 5; ++level) KivApoLog(level, "level ", level);
        std::vector<std::pair<std::string, WORD>> seen;
        for (const auto& event : Events()) {
            EXPECT_EQ(event.source, "KivApo");
            EXPECT_EQ(event.eventId, 1000u);
            EXPECT_EQ(event.category, 0);
            seen.emplace_back(Utf16ToUtf8(event.strings.at(0)), event.type);
        }
        // Threshold 2 lets levels 1 and 2 through, threshold 5 all five. The assertion on the size
        // also keeps the index into the five types below in range.
        const std::size_t expected = debug ? 5 : 2;
        ASSERT_EQ(seen.size(), expected);
        const WORD types[] = {EVENTLOG_ERROR_TYPE, EVENTLOG_ERROR_TYPE, EVENTLOG_WARNING_TYPE,
                              EVENTLOG_INFORMATION_TYPE, EVENTLOG_INFORMATION_TYPE};
        for (std::size_t i = 0; i < seen.size(); ++i) {
            // Events come back in the order written, so entry 0 holds level 1: "level " and 1 are
            // joined without a separator, and the thread's id follows.
            EXPECT_NE(seen[i].first.find("level " + std::to_string(i + 1) + " ThreadID"), std::string::npos);
            EXPECT_EQ(seen[i].second, types[i]);
        }
    }
}

TEST_F(ApoLogging, LinesAreDecoratedAndTheDebuggerOutputGetsTheSameLine) {
    KivApoLogInit();
    const GUID guid = Kiv::Platform::MakeGuid("0BBDD0B1-7731-7448-99E1-5EBE8F814426");
    // Has leading zeros in several fields, which must survive in the line.
    const GUID padded = Kiv::Platform::MakeGuid("00000A01-0002-0003-0405-060708090005");
    // The parts are joined with nothing between them, so the spaces are passed as parts of their
    // own; true and false side by side come out as "10".
    KivApoLog(1, u"KivTamsaEFX", ":Op(): ", guid, " ", padded, " ", -42, " ", std::uint64_t{18446744073709551615ull}, " ",
              true, false, " ", std::u16string(u"wide"));
    const auto events = Events();
    ASSERT_EQ(events.size(), 1u);
    const std::string line = Utf16ToUtf8(events[0].strings.at(0));
    const std::regex shape(
        R"(\[\d\d:\d\d:\d\d\.\d{6}\] KivTamsaEFX:Op\(\): 0BBDD0B1-7731-7448-99E1-5EBE8F814426 00000A01-0002-0003-0405-060708090005 -42 18446744073709551615 10 wide ThreadID = \d+ ProcessID = (\d+))");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, shape)) << line;
    // The pattern accepts any number as the process id, so the captured digits are compared with
    // the real one here.
    EXPECT_EQ(match[1].str(), std::to_string(::getpid()));
    const auto debugger = Kiv::Platform::ReadDebugOutput();
    ASSERT_EQ(debugger.size(), 1u);
    EXPECT_EQ(debugger[0].text, events[0].strings[0]);  // unchanged, no line end added
}

TEST_F(ApoLogging, RealTimeRecordsBecomeTheSameLinesLater) {
    // The record below has level 4, which the threshold of 2 without the switch would drop.
    SetDebugLogs(1);
    KivApoLogInit();
    // Made on the thread that logs: the line must carry this thread's id, although another thread
    // writes it.
    KivApoRtThreadId thread;
    KivApoRtLog(4, u"KivTamsaSFX", thread,
                {KivApoRtLogPart::Text(":APOProcess(): value "), KivApoRtLogPart::Integer(-7),
                 KivApoRtLogPart::Text(" flag "), KivApoRtLogPart::Bool(true)});
    KivApoRtLogFlush();
    const auto events = Events();
    ASSERT_EQ(events.size(), 1u);
    const std::string line = Utf16ToUtf8(events[0].strings.at(0));
    // The 15 characters in brackets are the time: 8 for hh:mm:ss, the point and 6 digits of
    // microseconds.
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(\[[0-9:.]{15}\] KivTamsaSFX:APOProcess\(\): value -7 flag 1 ThreadID = )" +
                                                  std::to_string(::gettid()) + " ProcessID = " +
                                                  std::to_string(::getpid()))))
        << line;
    EXPECT_EQ(events[0].type, EVENTLOG_INFORMATION_TYPE);
}

TEST(ProcessingModeNames, UnnamedIndexesPrintError) {
    // Index 5 lies between two named ones, so a check of the range alone would not give ERROR for
    // it.
    const std::pair<int, const char16_t*> cases[] = {{0, u"AUDIO_SIGNALPROCESSINGMODE_DEFAULT"},
                                                     {1, u"AUDIO_SIGNALPROCESSINGMODE_RAW"},
                                                     {4, u"AUDIO_SIGNALPROCESSINGMODE_MEDIA"},
                                                     {5, u"ERROR"},
                                                     {6, u"AUDIO_SIGNALPROCESSINGMODE_SPEECH"},
                                                     {7, u"ERROR"},
                                                     {-1, u"ERROR"}};
    for (const auto& [index, name] : cases) EXPECT_EQ(ProcessingModeName(index), name) << index;
}

TEST(KivWinReg, Utf8AndWideReadsAgreeAndFailuresLeaveTheValue) {
    Kiv::Testing::TempSystemRoot root;
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kiv", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const DWORD value = 42;
    RegSetValueExW(key, u"N", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
    RegCloseKey(key);
    auto reg = CreateKivWinReg();
    // untouched starts at 9 rather than 0, so a failed read that cleared its output would show.
    UINT32 wide = 0, narrow = 0, untouched = 9;
    EXPECT_TRUE(reg->ReadDword(u"SOFTWARE\\Kiv", u"N", wide));
    EXPECT_TRUE(reg->ReadDword("SOFTWARE\\Kiv", "N", narrow));
    EXPECT_EQ(wide, 42u);
    EXPECT_EQ(narrow, 42u);
    EXPECT_FALSE(reg->ReadDword("SOFTWARE\\Kiv", "Missing", untouched));
    EXPECT_FALSE(reg->ReadDword("", "N", untouched));
    EXPECT_EQ(untouched, 9u);
    // A null argument must give 0 rather than fail.
    EXPECT_EQ(CreateKivSystemDiagnostics()->ReadDebugRegistryValue(nullptr), 0u);
}

}  // namespace

namespace {

TEST_F(ApoLogging, RealTimeMessagesAreRateLimitedAndCarryTheirNumbers) {
    SetDebugLogs(1);
    KivApoLogInit();
    ApoHolder<KivApoMfx> apo;
    apo->SetStream(2, 2, 480, 480);  // no FIFOs: every call passes through
    // 480 frames of two interleaved channels make 960 samples.
    std::vector<float> buffer(960, 0.5f);
    APO_CONNECTION_PROPERTY connection{reinterpret_cast<UINT_PTR>(buffer.data()), 480, BUFFER_VALID, 0};
    // The same connection serves as input and output, so the audio is processed in place.
    APO_CONNECTION_PROPERTY* both[] = {&connection};
    for (int call = 0; call < 20001; ++call) {
        // As the connection is also the output, whose frame count an APO sets, the input's count
        // is put back before each call.
        connection.u32ValidFrameCount = 480;
        apo->APOProcess(1, both, 1, both);
    }
    // One frame more than the 480 the stream was set up for, which must be reported as an error.
    connection.u32ValidFrameCount = 481;
    apo->APOProcess(1, both, 1, both);
    KivApoRtLogFlush();
    int bypass = 0, tooLong = 0;
    for (const auto& event : Events()) {
        const std::string line = Utf16ToUtf8(event.strings.at(0));
        if (line.find("KivTamsaMFX:APOProcess(): No processing has taken place. One of the following values is "
                      "incorrect. m_bypassProcessing = 0 m_audioProcessingMode = 0failed to get content mode:1") !=
            std::string::npos)
            ++bypass;
        if (line.find("KivTamsaMFX:ValidateIOConnectionProperty() :: Input Buffer frame count of 481 exceeds maximum "
                      "block size of 480") != std::string::npos) {
            ++tooLong;
            EXPECT_EQ(event.type, EVENTLOG_ERROR_TYPE);
        }
    }
    // The message appears once in 10000 calls, starting with the first; 20001 calls are the fewest
    // that show it three times.
    EXPECT_EQ(bypass, 3);  // calls 1, 10001 and 20001
    EXPECT_EQ(tooLong, 1);
}

// The debugger output is made a named pipe, so the logging thread, once it has
// put a popped record in the event log, waits in the pipe's open until the
// test reads it: it is held in the middle of writing that record.
TEST_F(ApoLogging, FlushWaitsForTheRecordTheLoggingThreadIsWriting) {
    using namespace std::chrono_literals;
    KivApoLogInit();
    const std::filesystem::path pipe = Kiv::Platform::DebugOutputFile();
    std::filesystem::create_directories(pipe.parent_path());
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // The record is queued from a thread that has ended before the wait begins, so only the
    // logging thread can be held by the pipe.
    std::thread([] {
        KivApoRtThreadId thread;
        KivApoRtLog(1, u"KivTamsaSFX", thread, {KivApoRtLogPart::Text(":APOProcess(): held")});
    }).join();
    const std::string line = "KivTamsaSFX:APOProcess(): held ThreadID = ";
    // The event log is written before the debugger output, so finding the line there means the
    // logging thread has reached the pipe or is about to.
    const auto inEventLog = [&] {
        for (const auto& event : Events())
            if (Utf16ToUtf8(event.strings.at(0)).find(line) != std::string::npos) return true;
        return false;
    };
    for (const auto deadline = std::chrono::steady_clock::now() + 10s;
         !inEventLog() && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(1ms);
    // Without the record there is nothing to flush against, and the test ends before it opens the
    // pipe, an open that would block with no writer.
    if (!inEventLog()) {
        std::filesystem::remove(pipe);
        FAIL() << "the logging thread never wrote the record";
    }

    // Runs on its own thread because the flush is expected to block until this thread reads the
    // pipe.
    auto flushed = std::async(std::launch::async, [] { KivApoRtLogFlush(); });
    EXPECT_EQ(flushed.wait_for(200ms), std::future_status::timeout)
        << "the flush returned while the logging thread was still writing a record";

    // Reading the pipe lets the write finish; the writer's close ends the read.
    std::string debugger;
    const int fd = ::open(pipe.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    char buffer[512];
    // read returns 0 once the writer has closed its end, which ends the loop.
    for (ssize_t n; fd >= 0 && (n = ::read(fd, buffer, sizeof(buffer))) > 0;)
        debugger.append(buffer, static_cast<std::size_t>(n));
    if (fd >= 0) ::close(fd);
    // The pipe is removed only after the flush has returned, when the logging thread has finished
    // with it.
    flushed.wait();
    std::filesystem::remove(pipe);
    EXPECT_NE(debugger.find(line), std::string::npos) << debugger;
}

}  // namespace
