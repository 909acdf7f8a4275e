/*
 * Keeps device interfaces as small text files under the system root, one folder per interface
 * class, and answers the enumeration, open and I/O control calls from them. AddDeviceInterface
 * writes a file with the path on the first line and the DSP name on the second.
 * SetupDiGetClassDevsA reads a class folder into a heap snapshot that the enumeration and detail
 * calls index until it is destroyed. CreateFileA searches the folders of every class for a path
 * and records its DSP under a new handle, which DeviceIoControl looks up to forward a request.
 */
#include "kiv/platform/SetupApi.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#include "kiv/platform/Guid.h"
#include "kiv/platform/SimulatedDspLink.h"
#include "kiv/platform/SystemRoot.h"

namespace {

constexpr DWORD ERROR_GEN_FAILURE = 31;

struct Interface {
    std::string path;
    std::string dsp;
};

struct DeviceInfoSet {
    GUID classGuid;
    std::vector<Interface> interfaces;
};

std::filesystem::path ClassFolder(const GUID& classGuid) {
    return Kiv::Platform::SystemRoot() / "device-interfaces" / Kiv::Platform::GuidToString(classGuid);
}

// Sorting the paths gives a stable order, since directory iteration promises none. A missing
// folder sets ec and yields an empty list, and a file with fewer than two lines is skipped.
std::vector<Interface> ListInterfaces(const std::filesystem::path& folder) {
    std::vector<Interface> found;
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        std::ifstream in(file);
        Interface item;
        if (std::getline(in, item.path) && std::getline(in, item.dsp)) found.push_back(std::move(item));
    }
    return found;
}

// Open device handles: each is an event handle of the kernel's table (so
// CloseHandle closes it) mapped to the DSP that serves it. Handle values are
// never reused, so an entry of a closed handle is never matched again.
struct DeviceHandles {
    std::mutex mutex;
    std::map<HANDLE, std::string> dsp;
};

DeviceHandles& Handles() {
    // Allocated once and not deleted, so the table stays usable for calls made while static
    // objects are being destroyed.
    static auto* handles = new DeviceHandles();
    return *handles;
}

}  // namespace

HDEVINFO SetupDiGetClassDevsA(const GUID* classGuid, const char*, void*, DWORD flags) noexcept {
    if (classGuid == nullptr || (flags & DIGCF_DEVICEINTERFACE) == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    try {
        return new DeviceInfoSet{*classGuid, ListInterfaces(ClassFolder(*classGuid))};
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, void*, const GUID* classGuid, DWORD index,
                                 SP_DEVICE_INTERFACE_DATA* data) noexcept {
    auto* info = static_cast<DeviceInfoSet*>(set);
    if (info == nullptr || set == INVALID_HANDLE_VALUE || classGuid == nullptr || data == nullptr ||
        data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Running past the end is how a caller's loop over index finishes. A class other than the one
    // the set was made for counts as having no items.
    if (*classGuid != info->classGuid || index >= info->interfaces.size()) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    data->InterfaceClassGuid = info->classGuid;
    data->Flags = 1;  // active
    // Carries the position in the snapshot to SetupDiGetDeviceInterfaceDetailA, which finds the
    // path by it. The caller must pass the structure back unchanged and with the same set.
    data->Reserved = index;
    return TRUE;
}

BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* data,
                                      SP_DEVICE_INTERFACE_DETAIL_DATA_A* detail, DWORD detailSize,
                                      DWORD* requiredSize, void*) noexcept {
    auto* info = static_cast<DeviceInfoSet*>(set);
    if (info == nullptr || set == INVALID_HANDLE_VALUE || data == nullptr ||
        data->Reserved >= info->interfaces.size()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::string& path = info->interfaces[data->Reserved].path;
    // Counts the bytes before DevicePath, the text and its terminator: with DevicePath at offset
    // 4, a path of 10 characters needs 4 + 10 + 1 = 15.
    const auto needed = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + path.size() + 1);
    if (requiredSize != nullptr) *requiredSize = needed;
    if (detail == nullptr || detailSize < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    // cbSize holds the size of the fixed structure, not of the whole buffer the caller allocated.
    // It is checked after the size test, so a query without a buffer still learns the size it
    // needs.
    if (detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::memcpy(detail->DevicePath, path.c_str(), path.size() + 1);
    return TRUE;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) noexcept {
    if (set == nullptr || set == INVALID_HANDLE_VALUE) return FALSE;
    delete static_cast<DeviceInfoSet*>(set);
    return TRUE;
}

HANDLE CreateFileA(const char* path, DWORD, DWORD, void*, DWORD disposition, DWORD, HANDLE) noexcept {
    if (path == nullptr || disposition != OPEN_EXISTING) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    try {
        std::error_code ec;
        for (const auto& folder :
             std::filesystem::directory_iterator(Kiv::Platform::SystemRoot() / "device-interfaces", ec)) {
            for (const auto& item : ListInterfaces(folder.path())) {
                if (item.path != path) continue;
                // The event serves as a token for the open device and is not signalled here. It
                // makes the handle one that CloseHandle accepts and that a zero wait can test for
                // being open.
                const HANDLE handle = CreateEventW(nullptr, TRUE, FALSE, nullptr);
                if (handle == nullptr) return INVALID_HANDLE_VALUE;
                auto& handles = Handles();
                std::lock_guard lock(handles.mutex);
                handles.dsp[handle] = item.dsp;
                return handle;
            }
        }
    } catch (...) {
    }
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
}

BOOL DeviceIoControl(HANDLE device, DWORD code, void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned,
                     void*) noexcept {
    if (returned != nullptr) *returned = 0;
    std::string dsp;
    {
        auto& handles = Handles();
        std::lock_guard lock(handles.mutex);
        const auto found = handles.dsp.find(device);
        if (found != handles.dsp.end()) dsp = found->second;
    }
    // The map entry outlives CloseHandle, so finding the handle is not enough. The zero wait tells
    // an open handle, which just times out, from a closed one, for which the wait fails.
    if (dsp.empty() || WaitForSingleObject(device, 0) == WAIT_FAILED) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if ((inSize != 0 && in == nullptr) || (outSize != 0 && out == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    try {
        // Layout: call kind, control code, input size, input bytes, output capacity. The four
        // numbers take 16 bytes; with inSize 8 the request is 24 bytes long and the capacity sits
        // at offset 20.
        std::vector<std::uint8_t> request(16 + inSize);
        const std::uint32_t head[3] = {Kiv::Platform::kDspCallDeviceIoControl, code, inSize};
        std::memcpy(request.data(), head, 12);
        if (inSize != 0) std::memcpy(request.data() + 12, in, inSize);
        std::memcpy(request.data() + 12 + inSize, &outSize, 4);
        std::vector<std::uint8_t> reply;
        // A reply starts with a success flag and a byte count, 8 bytes together, then the output
        // data. Data larger than the caller's buffer fails the call before anything is copied.
        if (!Kiv::Platform::CallSimulatedDsp(dsp, request, reply) || reply.size() < 8 ||
            reply.size() - 8 > outSize) {
            SetLastError(ERROR_GEN_FAILURE);
            return FALSE;
        }
        std::int32_t ok;
        std::uint32_t count;
        std::memcpy(&ok, reply.data(), 4);
        std::memcpy(&count, reply.data() + 4, 4);
        if (reply.size() > 8) std::memcpy(out, reply.data() + 8, reply.size() - 8);
        if (returned != nullptr) *returned = count;
        if (ok == 0) SetLastError(ERROR_GEN_FAILURE);
        return ok != 0 ? TRUE : FALSE;
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

namespace Kiv::Platform {

bool AddDeviceInterface(const GUID& classGuid, std::string_view path, std::string_view dspName) {
    try {
        const auto folder = ClassFolder(classGuid);
        std::filesystem::create_directories(folder);
        // The number of files already in the folder names the next one, so with two present the
        // new file is 000002.txt. The zero padding makes the sorted order in ListInterfaces follow
        // the order of adding, with 000010 after 000009.
        std::size_t index = 0;
        std::error_code ec;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder, ec)) ++index;
        char name[32];
        std::snprintf(name, sizeof(name), "%06zu.txt", index);
        std::ofstream file(folder / name, std::ios::trunc);
        file << path << '\n' << dspName << '\n';
        return static_cast<bool>(file.flush());
    } catch (...) {
        return false;
    }
}

}  // namespace Kiv::Platform
