/*
 * Turns signals sent to the process into service controls and records the service's status reports
 * in files. One Dispatcher object, guarded by its mutex, is shared by the thread that waits for
 * signals and the threads that report. The dispatcher must be started first; service main then
 * registers its handler and reports that it accepts a stop, and only then does a pending stop
 * reach the handler. Each recorded report is appended to a log, which can be read back, and
 * replaces a file holding the latest one.
 */
#include "kiv/platform/ServiceControl.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "kiv/platform/SystemRoot.h"
#include "kiv/platform/Utf16.h"

namespace fs = std::filesystem;

// Only the address of the one instance matters: it is handed out as the handle and compared later.
struct SERVICE_STATUS_HANDLE__ {
    int tag;
};

namespace {

struct Dispatcher {
    std::mutex mutex;
    // Never set back, so a process gets one dispatcher run, while `running` is cleared when
    // service main has returned.
    bool started = false;
    bool running = false;
    std::u16string serviceName;
    LPHANDLER_FUNCTION handler = nullptr;
    // Taken from the latest report; a stop is held back until it contains SERVICE_ACCEPT_STOP.
    DWORD controlsAccepted = 0;
    SERVICE_STATUS_HANDLE__ handle{0};
};

Dispatcher& TheDispatcher() {
    static Dispatcher dispatcher;
    return dispatcher;
}

// The name becomes part of file names, so one that is empty or has a slash in it is turned down.
bool ValidServiceName(const std::u16string& name) {
    return !name.empty() && name.find(u'/') == std::u16string::npos && name != u"." && name != u"..";
}

fs::path ServicesFolder() { return Kiv::Platform::SystemFolder() / "services"; }

std::string FormatRecord(const SERVICE_STATUS& s) {
    std::ostringstream line;
    line << ::getpid() << '\t' << s.dwServiceType << '\t' << s.dwCurrentState << '\t' << s.dwControlsAccepted << '\t'
         << s.dwWin32ExitCode << '\t' << s.dwServiceSpecificExitCode << '\t' << s.dwCheckPoint << '\t'
         << s.dwWaitHint << '\n';
    return line.str();
}

// A write may take only part of the text, so it goes on from where the last one ended. An
// interrupted write is tried again; a result of zero counts as failure, or the loop might never
// end.
bool WriteAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Appends to the log, then replaces the status file whole.
bool Record(const std::string& serviceName, const SERVICE_STATUS& status) {
    // The error is not looked at: if the folder is missing, opening the log fails and reports it.
    std::error_code ec;
    fs::create_directories(ServicesFolder(), ec);
    const std::string line = FormatRecord(status);
    const fs::path log = Kiv::Platform::ServiceStatusLogFile(serviceName);
    const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (logFd < 0) return false;
    // A failed log write does not stop the status file from being replaced, but the result still
    // becomes false.
    const bool logged = WriteAll(logFd, line);
    ::close(logFd);
    const fs::path file = Kiv::Platform::ServiceStatusFile(serviceName);
    // Lies in the same folder, so the rename swaps it in as one step and a reader finds either the
    // old report or the new one, whole.
    const fs::path temporary = file.string() + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool written = WriteAll(fd, line);
    ::close(fd);
    if (!written || ::rename(temporary.c_str(), file.c_str()) != 0) return false;
    return logged;
}

void DeliverControl(Dispatcher& dispatcher, DWORD control) {
    LPHANDLER_FUNCTION handler = nullptr;
    {
        // The handler is copied under the lock and called without it. It will usually report a
        // status, and SetServiceStatus takes this same mutex, which would deadlock.
        std::lock_guard lock(dispatcher.mutex);
        handler = dispatcher.handler;
    }
    if (handler != nullptr) handler(control);
}

}  // namespace

BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* serviceTable) noexcept {
    if (serviceTable == nullptr || serviceTable->lpServiceName == nullptr || serviceTable->lpServiceProc == nullptr ||
        !ValidServiceName(serviceTable->lpServiceName)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Dispatcher& dispatcher = TheDispatcher();
    {
        std::lock_guard lock(dispatcher.mutex);
        if (dispatcher.started) {
            SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
            return FALSE;
        }
        // Set before the thread starts, so service main finds a running dispatcher with its name
        // when it registers.
        dispatcher.started = true;
        dispatcher.running = true;
        dispatcher.serviceName = serviceTable->lpServiceName;
    }

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    // Has to come before the thread is created, which inherits the mask. The signals then stay
    // pending until sigtimedwait takes them.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    std::atomic<bool> returned{false};
    std::u16string name = serviceTable->lpServiceName;
    const LPSERVICE_MAIN_FUNCTIONW serviceMain = serviceTable->lpServiceProc;
    std::thread serviceThread([&] {
        WCHAR* argv[] = {name.data(), nullptr};
        serviceMain(1, argv);
        returned = true;
    });

    bool stopWaiting = false;
    // Neither the end of service main nor a new report wakes the wait, so it times out every 20 ms
    // to look at both.
    const timespec tick{0, 20 * 1000 * 1000};
    while (!returned) {
        const int signal = ::sigtimedwait(&signals, nullptr, &tick);
        if (signal == SIGTERM || signal == SIGINT) {
            stopWaiting = true;
        } else if (signal == SIGHUP) {
            DeliverControl(dispatcher, SERVICE_CONTROL_INTERROGATE);
        }
        // The stop is remembered across rounds until a handler exists and accepts it. Signals that
        // arrive meanwhile merge into one delivery.
        if (stopWaiting) {
            bool accepted = false;
            {
                std::lock_guard lock(dispatcher.mutex);
                accepted = dispatcher.handler != nullptr && (dispatcher.controlsAccepted & SERVICE_ACCEPT_STOP) != 0;
            }
            if (accepted) {
                stopWaiting = false;
                DeliverControl(dispatcher, SERVICE_CONTROL_STOP);
            }
        }
    }
    serviceThread.join();
    std::lock_guard lock(dispatcher.mutex);
    dispatcher.running = false;
    dispatcher.handler = nullptr;
    return TRUE;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(const WCHAR* serviceName, LPHANDLER_FUNCTION handler) noexcept {
    Dispatcher& dispatcher = TheDispatcher();
    std::lock_guard lock(dispatcher.mutex);
    // The null check comes before the comparison because a string view cannot be built from a null
    // pointer.
    if (serviceName == nullptr || handler == nullptr || !dispatcher.running ||
        dispatcher.serviceName != std::u16string_view(serviceName)) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    dispatcher.handler = handler;
    return &dispatcher.handle;
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, LPSERVICE_STATUS status) noexcept {
    Dispatcher& dispatcher = TheDispatcher();
    if (status == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Held while the files are written, so reports from several threads reach the log and the
    // status file in the same order.
    std::lock_guard lock(dispatcher.mutex);
    if (handle != &dispatcher.handle || !dispatcher.running) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Stored before the record is written, so it holds even if that fails. A stopped service
    // accepts nothing, whatever its report says.
    dispatcher.controlsAccepted = status->dwCurrentState == SERVICE_STOPPED ? 0 : status->dwControlsAccepted;
    // The function is noexcept, so an exception from the conversion or the paths would otherwise
    // end the process.
    try {
        if (!Record(Kiv::Platform::Utf16ToUtf8(dispatcher.serviceName), *status)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
    } catch (...) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

namespace Kiv::Platform {

fs::path ServiceStatusLogFile(const std::string& serviceName) { return ServicesFolder() / (serviceName + ".log"); }

fs::path ServiceStatusFile(const std::string& serviceName) { return ServicesFolder() / (serviceName + ".status"); }

std::vector<ServiceStatusRecord> ReadServiceStatusLog(const std::string& serviceName) {
    std::vector<ServiceStatusRecord> records;
    std::ifstream in(ServiceStatusLogFile(serviceName));
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        ServiceStatusRecord record;
        SERVICE_STATUS& s = record.status;
        // All eight fields must parse as numbers for the line to count. A missing log simply gives
        // an empty list.
        if (fields >> record.processId >> s.dwServiceType >> s.dwCurrentState >> s.dwControlsAccepted >>
            s.dwWin32ExitCode >> s.dwServiceSpecificExitCode >> s.dwCheckPoint >> s.dwWaitHint) {
            records.push_back(record);
        }
    }
    return records;
}

}  // namespace Kiv::Platform
