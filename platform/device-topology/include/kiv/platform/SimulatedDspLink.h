// The wire between the stand-in drivers (kernel-streaming properties, device
// I/O controls) and a simulated DSP process. A DSP named N listens on a local
// socket whose address it writes to "<root>/dsp/N.address" once it accepts
// calls; each driver request is one connection: a framed request, a framed
// reply. A DSP that is not running, or that dies, fails the call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace Kiv::Platform {

// Request kinds (first u32 of a request).
inline constexpr std::uint32_t kDspCallKsProperty = 1;
inline constexpr std::uint32_t kDspCallDeviceIoControl = 2;

// <root>/dsp
std::filesystem::path SimulatedDspFolder();

// [any thread] One request and its reply; false when the DSP cannot be
// reached or closes the connection before replying.
bool CallSimulatedDsp(std::string_view name, const std::vector<std::uint8_t>& request,
                      std::vector<std::uint8_t>& reply) noexcept;

// The DSP side: a listening socket and its address file.
class SimulatedDspListener {
public:
    // Binds and listens; writes the address file. False on failure.
    bool Listen(std::string_view name);
    ~SimulatedDspListener();
    // Waits for one request; false when the listener failed.
    bool Next(std::vector<std::uint8_t>& request);
    // Answers the request Next returned.
    void Reply(const std::vector<std::uint8_t>& reply);

private:
    int m_socket = -1;
    int m_client = -1;
    std::filesystem::path m_addressFile;
};

}  // namespace Kiv::Platform
