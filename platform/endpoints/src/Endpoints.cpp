#include "kiv/platform/Endpoints.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "kiv/platform/SystemRoot.h"
#include "kiv/platform/Utf16.h"

namespace Kiv::Platform {
namespace {

constexpr const char* kListingName = "endpoint.txt";

std::optional<EndpointDescription> ReadListing(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    EndpointDescription endpoint;
    bool flowSeen = false;
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "id") {
            endpoint.id = Utf8ToUtf16(value);
        } else if (key == "flow") {
            if (value != "render" && value != "capture") return std::nullopt;
            endpoint.flow = value == "render" ? eRender : eCapture;
            flowSeen = true;
        } else if (key == "state") {
            try {
                endpoint.state = static_cast<DWORD>(std::stoul(value));
            } catch (const std::exception&) {
                return std::nullopt;
            }
        } else if (key == "store-class") {
            const auto guid = ParseGuid(value);
            if (!guid) return std::nullopt;
            endpoint.storeClassIds.push_back(*guid);
        }
    }
    if (endpoint.id.empty() || !flowSeen) return std::nullopt;
    return endpoint;
}

}  // namespace

HRESULT AddEndpoint(const EndpointDescription& endpoint) {
    if (endpoint.id.empty() || (endpoint.flow != eRender && endpoint.flow != eCapture)) return E_INVALIDARG;
    const auto folder = EndpointFolder(endpoint.id);
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    std::ostringstream text;
    text << "id=" << Utf16ToUtf8(endpoint.id) << "\n"
         << "flow=" << (endpoint.flow == eRender ? "render" : "capture") << "\n"
         << "state=" << endpoint.state << "\n";
    for (const auto& classId : endpoint.storeClassIds) text << "store-class=" << GuidToString(classId) << "\n";
    const std::string bytes = text.str();

    // Replaced atomically, like the stores.
    const auto file = folder / kListingName;
    const auto temp = folder / (std::string(kListingName) + ".tmp." + std::to_string(::getpid()));
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return STG_E_WRITEFAULT;
    const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && ::fsync(fd) == 0;
    ::close(fd);
    if (!written || ::rename(temp.c_str(), file.c_str()) != 0) {
        ::unlink(temp.c_str());
        return STG_E_WRITEFAULT;
    }
    return S_OK;
}

std::optional<EndpointDescription> FindEndpoint(std::u16string_view endpointId) {
    if (endpointId.empty()) return std::nullopt;
    auto endpoint = ReadListing(EndpointFolder(endpointId) / kListingName);
    if (endpoint && endpoint->id != endpointId) return std::nullopt;
    return endpoint;
}

std::vector<EndpointDescription> ListEndpoints() {
    std::vector<EndpointDescription> endpoints;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(SystemRoot() / "endpoints", ec)) {
        if (auto endpoint = ReadListing(entry.path() / kListingName);
            endpoint && EndpointFolder(endpoint->id) == entry.path())
            endpoints.push_back(std::move(*endpoint));
    }
    std::sort(endpoints.begin(), endpoints.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    return endpoints;
}

}  // namespace Kiv::Platform
