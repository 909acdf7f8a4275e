/*
 * Carries byte requests to a simulated DSP and its replies back over Unix stream sockets. The
 * listening side binds an abstract socket and publishes its address in a file under the system
 * root; the calling side reads that file, connects and exchanges one length-prefixed frame each
 * way. A connection serves a single request, so the listener's owner calls Listen once, then
 * alternates Next and Reply. Listen, Next and the caller's function report failure as false,
 * without a reason.
 */
#include "kiv/platform/SimulatedDspLink.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>

#include "kiv/platform/SystemRoot.h"

namespace Kiv::Platform {
namespace {

// A call that takes longer than this counts as a DSP that hangs.
constexpr int kReplyTimeoutSeconds = 10;

// send may take fewer bytes than offered, hence the loop. MSG_NOSIGNAL turns a vanished peer into
// an error return instead of a SIGPIPE that could end the process.
bool WriteAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool ReadAll(int fd, std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::recv(fd, data, size, 0);
        // Zero means the peer closed, which in mid-frame is as much a failure as an error or
        // timeout.
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The length prefix is in host byte order, which suffices because both ends share one machine. A
// 5-byte request travels as 9 bytes.
bool SendFrame(int fd, const std::vector<std::uint8_t>& bytes) {
    const auto size = static_cast<std::uint32_t>(bytes.size());
    std::uint8_t header[4];
    std::memcpy(header, &size, 4);
    return WriteAll(fd, header, 4) && WriteAll(fd, bytes.data(), bytes.size());
}

bool ReceiveFrame(int fd, std::vector<std::uint8_t>& bytes) {
    std::uint8_t header[4];
    if (!ReadAll(fd, header, 4)) return false;
    std::uint32_t size;
    std::memcpy(&size, header, 4);
    // Checked before the resize, so a corrupt prefix cannot demand nearly 4 GiB; exactly 64 MiB
    // still passes.
    if (size > (64u << 20)) return false;
    bytes.resize(size);
    return ReadAll(fd, bytes.data(), size);
}

// Abstract socket addresses: no file, no path length limit from the root.
sockaddr_un AbstractAddress(const std::string& name, socklen_t& length) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Byte 0 of sun_path stays zero, which marks the address as abstract. An overlong name is cut,
    // identically on both ends.
    const std::size_t size = std::min(name.size(), sizeof(address.sun_path) - 1);
    std::memcpy(address.sun_path + 1, name.data(), size);
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + size);
    return address;
}

}  // namespace

std::filesystem::path SimulatedDspFolder() { return SystemRoot() / "dsp"; }

bool CallSimulatedDsp(std::string_view name, const std::vector<std::uint8_t>& request,
                      std::vector<std::uint8_t>& reply) noexcept {
    try {
        std::ifstream file(SimulatedDspFolder() / (std::string(name) + ".address"));
        std::string address;
        if (!std::getline(file, address) || address.empty()) return false;
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        timeval timeout{kReplyTimeoutSeconds, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        socklen_t length = 0;
        const sockaddr_un target = AbstractAddress(address, length);
        const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&target), length) == 0 &&
                        SendFrame(fd, request) && ReceiveFrame(fd, reply);
        ::close(fd);
        return ok;
    } catch (...) {
        return false;
    }
}

bool SimulatedDspListener::Listen(std::string_view name) {
    std::random_device random;
    const std::string address =
        "kiv-dsp-" + std::to_string(::getpid()) + "-" + std::to_string(random()) + "-" + std::string(name);
    m_socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_socket < 0) return false;
    socklen_t length = 0;
    const sockaddr_un self = AbstractAddress(address, length);
    // Listening starts before the address file appears, so a caller that finds the file can
    // connect at once and queue.
    if (::bind(m_socket, reinterpret_cast<const sockaddr*>(&self), length) != 0 || ::listen(m_socket, 16) != 0)
        return false;
    std::error_code ec;
    std::filesystem::create_directories(SimulatedDspFolder(), ec);
    // Written whole under another name first, so a reader never sees half of it.
    m_addressFile = SimulatedDspFolder() / (std::string(name) + ".address");
    const auto partial = m_addressFile.string() + ".partial";
    {
        std::ofstream file(partial, std::ios::trunc);
        file << address << '\n';
        if (!file.flush()) return false;
    }
    std::filesystem::rename(partial, m_addressFile, ec);
    return !ec;
}

SimulatedDspListener::~SimulatedDspListener() {
    if (m_client >= 0) ::close(m_client);
    if (m_socket >= 0) ::close(m_socket);
    if (!m_addressFile.empty()) {
        std::error_code ec;
        std::filesystem::remove(m_addressFile, ec);
    }
}

bool SimulatedDspListener::Next(std::vector<std::uint8_t>& request) {
    for (;;) {
        // Drops a client that got no Reply or sent a broken frame; its pending call then fails on
        // the closed connection.
        if (m_client >= 0) ::close(m_client);
        m_client = ::accept4(m_socket, nullptr, nullptr, SOCK_CLOEXEC);
        if (m_client < 0) return false;
        if (ReceiveFrame(m_client, request)) return true;
    }
}

void SimulatedDspListener::Reply(const std::vector<std::uint8_t>& reply) {
    if (m_client < 0) return;
    SendFrame(m_client, reply);
    ::close(m_client);
    // Keeps Next and the destructor from closing this descriptor number again after it may have
    // been reused.
    m_client = -1;
}

}  // namespace Kiv::Platform
