/*
 * Runs a simulated DSP as a child process and exchanges files with it in one folder. Starting
 * writes a configuration file, spawns the program and polls until an address file appears, which
 * counts as ready. The methods share m_pid, positive while a child is still to be reaped and -1
 * afterwards. m_name selects the log file and outlives the child, so the log can be read after a
 * stop.
 */
#include "kiv/platform/SimulatedDspProcess.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "kiv/platform/SimulatedDspLink.h"

extern char** environ;

namespace Kiv::Platform {

std::string SimulatedDspProcess::Executable() { return KIV_SIMULATED_DSP_PATH; }

SimulatedDspProcess::~SimulatedDspProcess() { Stop(); }

bool SimulatedDspProcess::Start(const std::string& name, const std::string& configuration) {
    Stop();
    m_name = name;
    const auto folder = SimulatedDspFolder();
    std::filesystem::create_directories(folder);
    const auto config = folder / (name + ".conf");
    const auto address = folder / (name + ".address");
    // A leftover address file would end the wait below at once, before the new process is ready.
    std::filesystem::remove(address);
    // Each start logs afresh, so that what Log reads is this process's alone.
    std::filesystem::remove(folder / (name + ".log"));
    {
        std::ofstream out(config, std::ios::trunc);
        out << "name " << name << '\n' << configuration;
        // Flushing here brings a write error to light before the child is spawned.
        if (!out.flush()) return false;
    }
    const std::string program = Executable();
    const std::string configPath = config.string();
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("--config"),
                    const_cast<char*>(configPath.c_str()), nullptr};
    if (posix_spawn(&m_pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
        m_pid = -1;
        return false;
    }
    // Waits for the address file; generous, since it is only a start-up.
    for (int i = 0; i < 2000; ++i) {
        if (std::filesystem::exists(address)) return true;
        if (!Running()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    Stop();
    return false;
}

bool SimulatedDspProcess::Running() {
    if (m_pid <= 0) return false;
    int status = 0;
    // WNOHANG gives 0 while the child runs. Once the pid comes back the child is reaped and the
    // system may reuse the number, so m_pid is cleared.
    if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_pid = -1;
        return false;
    }
    return true;
}

bool SimulatedDspProcess::WaitUntilExited() {
    // Sends no signal: 2000 polls 5 ms apart, about 10 s, then false with the child left running.
    for (int i = 0; i < 2000; ++i) {
        if (!Running()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

void SimulatedDspProcess::Stop() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGTERM);
    int status = 0;
    waitpid(m_pid, &status, 0);
    m_pid = -1;
}

std::vector<std::string> SimulatedDspProcess::Log() const {
    std::vector<std::string> lines;
    std::ifstream in(SimulatedDspFolder() / (m_name + ".log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace Kiv::Platform
