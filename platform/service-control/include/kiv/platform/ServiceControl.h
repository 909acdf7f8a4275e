// The service control dispatcher, control handler registration and status
// reports as a service program calls them.
//
// The process is its own service control manager: the dispatcher runs the
// table's one service main on a thread of its own and blocks until it
// returns. SIGTERM and SIGINT, taken on the dispatcher's thread, become a
// stop control, delivered to the handler once a report accepts it (a stop
// that comes while start-pending waits until then); SIGHUP becomes an
// interrogate control. Both signals are blocked in the process from the
// dispatcher's start, so threads started later leave them to it.
//
// Every report is recorded under the system root:
//   <root>/Windows/System32/services/<service name>.log     one line a report
//   <root>/Windows/System32/services/<service name>.status  the last report
// as tab-separated decimal fields: process id, service type, current state,
// controls accepted, win32 exit code, service-specific exit code, checkpoint,
// wait hint.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "kiv/platform/Types.h"

inline constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;

inline constexpr DWORD SERVICE_STOPPED = 1;
inline constexpr DWORD SERVICE_START_PENDING = 2;
inline constexpr DWORD SERVICE_STOP_PENDING = 3;
inline constexpr DWORD SERVICE_RUNNING = 4;

inline constexpr DWORD SERVICE_ACCEPT_STOP = 0x1;

inline constexpr DWORD SERVICE_CONTROL_STOP = 1;
inline constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;

inline constexpr DWORD ERROR_BAD_ARGUMENTS = 160;
inline constexpr DWORD ERROR_SERVICE_ALREADY_RUNNING = 1056;
inline constexpr DWORD ERROR_SERVICE_DOES_NOT_EXIST = 1060;
inline constexpr DWORD ERROR_EXCEPTION_IN_SERVICE = 1064;
inline constexpr DWORD ERROR_SERVICE_SPECIFIC_ERROR = 1066;

struct SERVICE_STATUS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
};
using LPSERVICE_STATUS = SERVICE_STATUS*;

struct SERVICE_STATUS_HANDLE__;
using SERVICE_STATUS_HANDLE = SERVICE_STATUS_HANDLE__*;

using LPSERVICE_MAIN_FUNCTIONW = void (*)(DWORD argc, WCHAR** argv);
using LPHANDLER_FUNCTION = void (*)(DWORD control);

struct SERVICE_TABLE_ENTRYW {
    WCHAR* lpServiceName;
    LPSERVICE_MAIN_FUNCTIONW lpServiceProc;
};

// Runs the first entry's service main (argv[0] is its name) and returns TRUE
// once it has returned. FALSE (GetLastError set) for an empty table and for a
// second call in the process.
BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* serviceTable) noexcept;
// [service main's thread] Null (ERROR_SERVICE_DOES_NOT_EXIST) unless the
// dispatcher runs a service of that name.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(const WCHAR* serviceName, LPHANDLER_FUNCTION handler) noexcept;
// [thread-safe] Records the status; FALSE for an unknown handle or a failed record.
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, LPSERVICE_STATUS status) noexcept;

namespace Kiv::Platform {

struct ServiceStatusRecord {
    DWORD processId = 0;
    SERVICE_STATUS status{};
};

std::filesystem::path ServiceStatusLogFile(const std::string& serviceName);
std::filesystem::path ServiceStatusFile(const std::string& serviceName);

// Every report so far, oldest first; malformed lines are skipped.
std::vector<ServiceStatusRecord> ReadServiceStatusLog(const std::string& serviceName);

}  // namespace Kiv::Platform
