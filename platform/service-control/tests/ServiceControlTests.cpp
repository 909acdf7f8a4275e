/*
 * Runs a small service in a forked child and checks from the parent, through the service status
 * log, how signals become service controls and in what order states are reported. The child passes
 * ServiceMain to the dispatcher; ServiceMain registers Handler and keeps the handle that Report
 * uses, so registering must come before the first report. The child's variables are out of the
 * parent's reach after the fork, so the parent polls the log until an expected state shows up and
 * then sends the next signal. A second test makes the calls with no dispatcher running.
 */
#include "kiv/platform/ServiceControl.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "kiv/testing/TempDirectory.h"

namespace {

const std::string kName = "Test Service";
std::u16string g_name = u"Test Service";
SERVICE_STATUS_HANDLE g_handle = nullptr;
std::atomic<bool> g_stop{false};

void Report(DWORD state, DWORD accepted, DWORD waitHint) {
    SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, state, accepted, 0, 0, 0, waitHint};
    SetServiceStatus(g_handle, &status);
}

void Handler(DWORD control) {
    if (control == SERVICE_CONTROL_STOP) {
        // Stop-pending is logged before the flag is set; the other way round, ServiceMain could
        // log stopped first.
        Report(SERVICE_STOP_PENDING, SERVICE_ACCEPT_STOP, 0);
        g_stop = true;
    } else if (control == SERVICE_CONTROL_INTERROGATE) {
        // The wait hint 4 marks this report, so the test can tell it from ServiceMain's own
        // running report, which has 0.
        Report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP, 4);
    }
}

// Start-pending for a while (a stop sent now must wait), then running until stopped.
void ServiceMain(DWORD, WCHAR**) {
    g_handle = RegisterServiceCtrlHandlerW(g_name.c_str(), Handler);
    if (g_handle == nullptr) return;
    // Accepting no controls here is what makes an early stop wait; the 300 ms sleep leaves the
    // parent time to send it.
    Report(SERVICE_START_PENDING, 0, 3000);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP, 0);
    while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Report(SERVICE_STOPPED, 0, 0);
}

std::vector<DWORD> States() {
    std::vector<DWORD> states;
    for (const auto& record : Kiv::Platform::ReadServiceStatusLog(kName)) states.push_back(record.status.dwCurrentState);
    return states;
}

// Searches the whole log, so a state that has already passed still counts. Gives up after 1000
// rounds of 5 ms, about 5 seconds.
bool WaitForState(DWORD state) {
    for (int i = 0; i < 1000; ++i) {
        for (DWORD s : States()) {
            if (s == state) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

int WaitForExit(pid_t child) {
    int status = 0;
    // A child killed by a signal gives -1, which cannot be taken for exit code 0.
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace

// The stop signal that comes while start-pending reaches the handler only
// after the running report; SIGHUP reaches it as an interrogate control.
TEST(ServiceControl, StopSignalWaitsUntilTheServiceAcceptsIt) {
    Kiv::Testing::TempSystemRoot root;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        SERVICE_TABLE_ENTRYW table[] = {{g_name.data(), ServiceMain}, {nullptr, nullptr}};
        const BOOL ran = StartServiceCtrlDispatcherW(table);
        const BOOL again = StartServiceCtrlDispatcherW(table);
        // _exit keeps the child from running the parent's test teardown and the destructor of
        // root.
        _exit(ran == TRUE && again == FALSE && GetLastError() == ERROR_SERVICE_ALREADY_RUNNING ? 0 : 1);
    }
    ASSERT_TRUE(WaitForState(SERVICE_START_PENDING));
    ::kill(child, SIGTERM);
    ASSERT_TRUE(WaitForState(SERVICE_RUNNING));
    ::kill(child, SIGHUP);
    for (int i = 0; i < 1000 && States().size() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(WaitForExit(child), 0);

    const auto records = Kiv::Platform::ReadServiceStatusLog(kName);
    std::vector<DWORD> states;
    for (const auto& record : records) {
        EXPECT_EQ(record.processId, static_cast<DWORD>(child));
        if (record.status.dwWaitHint != 4) states.push_back(record.status.dwCurrentState);
    }
    EXPECT_EQ(states, (std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_RUNNING, SERVICE_STOP_PENDING,
                                          SERVICE_STOPPED}));
    // Four state changes plus at most one answer to SIGHUP.
    EXPECT_LE(records.size(), 5u);
    const auto last = Kiv::Platform::ReadServiceStatusLog(kName).back();
    std::ifstream statusFile(Kiv::Platform::ServiceStatusFile(kName));
    DWORD pid = 0;
    DWORD type = 0;
    DWORD state = 0;
    statusFile >> pid >> type >> state;
    EXPECT_EQ(state, SERVICE_STOPPED);
    EXPECT_EQ(last.status.dwCurrentState, SERVICE_STOPPED);
}

TEST(ServiceControl, CallsOutsideTheDispatcherFail) {
    Kiv::Testing::TempSystemRoot root;
    EXPECT_EQ(RegisterServiceCtrlHandlerW(u"Test Service", Handler), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
    SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, 0, 0, 0, 0, 0};
    EXPECT_EQ(SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(&status), &status), FALSE);
    const SERVICE_TABLE_ENTRYW empty[] = {{nullptr, nullptr}};
    EXPECT_EQ(StartServiceCtrlDispatcherW(empty), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(Kiv::Platform::ReadServiceStatusLog(kName).empty());
}
