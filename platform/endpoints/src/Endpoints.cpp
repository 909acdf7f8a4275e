/*
 * Keeps the endpoint listing as text files: one folder per endpoint with a key=value listing in
 * it, and beside those folders one file that maps flow and role to a default endpoint id. Nothing
 * is cached, so each query reads the files and sees what other processes have written. Changes
 * write a complete new file and rename it over the old one, so a reader finds either the old text
 * or the new. The listing and the defaults are independent: removing an endpoint leaves a default
 * that names it, and setting a default does not check that the endpoint exists.
 */
#include "kiv/platform/Endpoints.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "EndpointFiles.h"
#include "kiv/platform/SystemRoot.h"
#include "kiv/platform/Utf16.h"

namespace Kiv::Platform {
namespace {

// Returns nothing for a listing that cannot be opened, has a bad flow, state or store class, or
// lacks a flow or a valid id, so callers treat it as no endpoint. Lines without '=' and unknown
// keys are skipped. A repeated id, flow or state overrides the earlier one, while store-class
// lines add up.
std::optional<EndpointDescription> ReadListing(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    EndpointDescription endpoint;
    bool flowSeen = false;
    std::string line;
    while (std::getline(in, line)) {
        // The first '=' splits the line: for "state=8" it is at 5, which gives the key "state" and
        // the value "8".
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
                // std::stoul throws when there is no number or it is out of range; both make the
                // listing invalid.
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
    if (!IsValidEndpointId(endpoint.id) || !flowSeen) return std::nullopt;
    return endpoint;
}

// Replaces `file` atomically, as the stores are replaced.
HRESULT WriteAtomically(const std::filesystem::path& file, const std::string& bytes) {
    // The temporary file sits in the target's folder because a rename is atomic only within one
    // file system. The process id keeps two processes from writing the same one, as in
    // endpoint.txt.tmp.1234.
    const auto temp = file.parent_path() / (file.filename().string() + ".tmp." + std::to_string(::getpid()));
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return STG_E_WRITEFAULT;
    // A short write counts as a failure. The data is synced before the rename, so that the final
    // name does not come to stand for data still unwritten.
    const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && ::fsync(fd) == 0;
    ::close(fd);
    // On failure the old file stays as it was and the temporary one is removed.
    if (!written || ::rename(temp.c_str(), file.c_str()) != 0) {
        ::unlink(temp.c_str());
        return STG_E_WRITEFAULT;
    }
    return S_OK;
}

const char* FlowName(EDataFlow flow) { return flow == eRender ? "render" : "capture"; }
const char* RoleName(ERole role) {
    switch (role) {
        case eConsole: return "console";
        case eMultimedia: return "multimedia";
        default: return "communications";
    }
}
// eAll is refused, since a default belongs to one direction. The role test relies on the
// enumerators running from 0 to 2.
bool ValidFlowAndRole(EDataFlow flow, ERole role) {
    return (flow == eRender || flow == eCapture) && role >= eConsole && role <= eCommunications;
}

}  // namespace

std::filesystem::path EndpointsFolder() { return SystemRoot() / "endpoints"; }
// It lies among the endpoint folders, but ListEndpoints passes over it, as no listing can be
// opened beneath a plain file.
std::filesystem::path DefaultsFile() { return EndpointsFolder() / "~defaults"; }

// A missing file gives an empty map. Lines that do not parse, or whose id is not valid, are
// skipped; for a repeated pair the last line wins.
std::map<std::pair<int, int>, std::u16string> ReadDefaults() {
    std::map<std::pair<int, int>, std::u16string> defaults;
    std::ifstream in(DefaultsFile());
    std::string line;
    while (std::getline(in, line)) {
        const auto space = line.find(' '), eq = line.find('=');
        if (space == std::string::npos || eq == std::string::npos || eq < space) continue;
        // For "render console=x" the space is at 6 and '=' at 14, so the role is the 14 - 6 - 1 =
        // 7 characters from 7 on.
        const std::string flow = line.substr(0, space), role = line.substr(space + 1, eq - space - 1);
        const std::u16string id = Utf8ToUtf16(line.substr(eq + 1));
        // The text is matched against the names that SetDefaultEndpoint writes, so reading and
        // writing share one spelling.
        for (int f : {eRender, eCapture})
            for (int r : {eConsole, eMultimedia, eCommunications})
                if (flow == FlowName(static_cast<EDataFlow>(f)) && role == RoleName(static_cast<ERole>(r)) &&
                    IsValidEndpointId(id))
                    defaults[{f, r}] = id;
    }
    return defaults;
}

// Also replaces the listing of an endpoint that exists, which is how SetEndpointState uses it. The
// id is checked before a folder path is made from it.
HRESULT AddEndpoint(const EndpointDescription& endpoint) {
    if (!IsValidEndpointId(endpoint.id) || (endpoint.flow != eRender && endpoint.flow != eCapture))
        return E_INVALIDARG;
    const auto folder = EndpointFolder(endpoint.id);
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    std::ostringstream text;
    text << "id=" << Utf16ToUtf8(endpoint.id) << "\n"
         << "flow=" << FlowName(endpoint.flow) << "\n"
         << "state=" << endpoint.state << "\n";
    for (const auto& classId : endpoint.storeClassIds) text << "store-class=" << GuidToString(classId) << "\n";
    // Until this rename the new folder has no listing, and ListEndpoints skips it.
    return WriteAtomically(folder / kListingName, text.str());
}

// Only the listing is deleted. The folder and its other contents stay, and AddEndpoint with the
// same id uses them again.
HRESULT RemoveEndpoint(std::u16string_view endpointId) {
    if (!IsValidEndpointId(endpointId)) return E_INVALIDARG;
    if (!FindEndpoint(endpointId)) return E_NOTFOUND;
    std::error_code ec;
    // remove also returns false when the file has already gone, so losing a race with another
    // remover gives STG_E_WRITEFAULT too.
    return std::filesystem::remove(EndpointFolder(endpointId) / kListingName, ec) ? S_OK : STG_E_WRITEFAULT;
}

HRESULT SetEndpointState(std::u16string_view endpointId, DWORD state) {
    if (!IsValidEndpointId(endpointId)) return E_INVALIDARG;
    auto endpoint = FindEndpoint(endpointId);
    if (!endpoint) return E_NOTFOUND;
    // The whole listing is written back, so flow and store classes are carried over from the one
    // just read.
    endpoint->state = state;
    return AddEndpoint(*endpoint);
}

std::optional<EndpointDescription> FindEndpoint(std::u16string_view endpointId) {
    if (!IsValidEndpointId(endpointId)) return std::nullopt;
    auto endpoint = ReadListing(EndpointFolder(endpointId) / kListingName);
    // The id inside the file must be the one asked for; the folder alone does not decide.
    if (endpoint && endpoint->id != endpointId) return std::nullopt;
    return endpoint;
}

std::vector<EndpointDescription> ListEndpoints() {
    std::vector<EndpointDescription> endpoints;
    std::error_code ec;
    // With an error code given, a missing folder yields no entries instead of an exception. The
    // folder test below drops a listing copied into another folder, so each id appears once.
    for (const auto& entry : std::filesystem::directory_iterator(EndpointsFolder(), ec)) {
        if (auto endpoint = ReadListing(entry.path() / kListingName);
            endpoint && EndpointFolder(endpoint->id) == entry.path())
            endpoints.push_back(std::move(*endpoint));
    }
    std::sort(endpoints.begin(), endpoints.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    return endpoints;
}

// An empty id removes the default of this flow and role. The file is rewritten from the parsed
// map, so lines that ReadDefaults skipped are not kept.
HRESULT SetDefaultEndpoint(EDataFlow flow, ERole role, std::u16string_view endpointId) {
    if (!ValidFlowAndRole(flow, role) || (!endpointId.empty() && !IsValidEndpointId(endpointId)))
        return E_INVALIDARG;
    auto defaults = ReadDefaults();
    if (endpointId.empty())
        defaults.erase({flow, role});
    else
        defaults[{flow, role}] = std::u16string(endpointId);
    std::ostringstream text;
    for (const auto& [key, id] : defaults)
        text << FlowName(static_cast<EDataFlow>(key.first)) << " " << RoleName(static_cast<ERole>(key.second)) << "="
             << Utf16ToUtf8(id) << "\n";
    std::error_code ec;
    std::filesystem::create_directories(EndpointsFolder(), ec);
    return WriteAtomically(DefaultsFile(), text.str());
}

// An invalid flow or role gives the same empty result as a pair without a default.
std::u16string GetDefaultEndpoint(EDataFlow flow, ERole role) {
    if (!ValidFlowAndRole(flow, role)) return {};
    const auto defaults = ReadDefaults();
    const auto found = defaults.find({flow, role});
    return found == defaults.end() ? std::u16string() : found->second;
}

}  // namespace Kiv::Platform
