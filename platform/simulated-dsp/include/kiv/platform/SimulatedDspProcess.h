// Starts and stops a simulated DSP process (kiv-simulated-dsp) under the
// current system root, as a driver installation would start its device, and
// reads back what it logged.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace Kiv::Platform {

class SimulatedDspProcess {
public:
    SimulatedDspProcess() = default;
    ~SimulatedDspProcess();
    SimulatedDspProcess(const SimulatedDspProcess&) = delete;
    SimulatedDspProcess& operator=(const SimulatedDspProcess&) = delete;

    // Writes the configuration (its "name" line names the DSP) under the
    // root, removes the log of an earlier process of that name, starts the
    // process and waits until it accepts calls.
    bool Start(const std::string& name, const std::string& configuration);
    // SIGTERM and wait.
    void Stop();
    // Whether the process is still running (false once it exited).
    bool Running();
    // Waits (a generous while) for the process to end by itself; true when it did.
    bool WaitUntilExited();
    // The lines the process started last logged so far.
    std::vector<std::string> Log() const;

    // The executable (built beside this library).
    static std::string Executable();

private:
    pid_t m_pid = -1;
    std::string m_name;
};

}  // namespace Kiv::Platform
