// The event log (RegisterEventSource / ReportEvent) and the debugger output
// stream (OutputDebugString) as the system calls them.
//
// Both append records to files under the system root, one line a record with
// tab-separated fields ('\\', tab, line feed and carriage return escaped), in
// one write so that records of several processes never interleave:
//   <root>/Windows/System32/winevt/Logs/Application.log
//     process id, source, type, category, event id, string count, strings...
//   <root>/Windows/Temp/debugger-output.log
//     process id, text
// The readers below give them back to tests and tools.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "kiv/platform/Types.h"

inline constexpr WORD EVENTLOG_SUCCESS = 0x0000;
inline constexpr WORD EVENTLOG_ERROR_TYPE = 0x0001;
inline constexpr WORD EVENTLOG_WARNING_TYPE = 0x0002;
inline constexpr WORD EVENTLOG_INFORMATION_TYPE = 0x0004;

// [thread-safe] A source handle the caller deregisters; null on failure.
HANDLE RegisterEventSourceW(const WCHAR* serverName, const WCHAR* sourceName) noexcept;
// [thread-safe]
BOOL DeregisterEventSource(HANDLE eventLog) noexcept;
// [thread-safe] Binary data is accepted and not recorded.
BOOL ReportEventW(HANDLE eventLog, WORD type, WORD category, DWORD eventId, void* userSid, WORD stringCount,
                  DWORD dataSize, const WCHAR** strings, void* rawData) noexcept;

// [thread-safe] The text goes out as it is: no line end is added.
void OutputDebugStringW(const WCHAR* text) noexcept;
void OutputDebugStringA(const char* text) noexcept;

namespace Kiv::Platform {

struct EventRecord {
    DWORD processId = 0;
    std::string source;  // UTF-8
    WORD type = 0;
    WORD category = 0;
    DWORD eventId = 0;
    std::vector<std::u16string> strings;
};

struct DebugOutputRecord {
    DWORD processId = 0;
    std::u16string text;
};

std::filesystem::path EventLogFile();
std::filesystem::path DebugOutputFile();

// Every record so far, oldest first; malformed lines are skipped.
std::vector<EventRecord> ReadEventLog();
std::vector<DebugOutputRecord> ReadDebugOutput();

}  // namespace Kiv::Platform
