// Device-interface enumeration, opening a device interface and sending it I/O
// controls, as the system calls them (SetupDi*, CreateFileA, DeviceIoControl).
// A driver installation lists its interfaces with AddDeviceInterface; the I/O
// controls a device serves reach the simulated DSP named for it
// (SimulatedDspLink.h). Device handles are closed with CloseHandle.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kiv/platform/Synchronization.h"
#include "kiv/platform/Types.h"

using HDEVINFO = void*;
inline const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));

inline constexpr DWORD DIGCF_PRESENT = 0x00000002;
inline constexpr DWORD DIGCF_DEVICEINTERFACE = 0x00000010;

inline constexpr DWORD GENERIC_READ = 0x80000000u;
inline constexpr DWORD GENERIC_WRITE = 0x40000000u;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;

struct SP_DEVICE_INTERFACE_DATA {
    DWORD cbSize;
    GUID InterfaceClassGuid;
    DWORD Flags;
    std::uintptr_t Reserved;
};

struct SP_DEVICE_INTERFACE_DETAIL_DATA_A {
    DWORD cbSize;  // sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)
    char DevicePath[1];
};

// [any thread] The present interfaces of the class; INVALID_HANDLE_VALUE
// (GetLastError set) without DIGCF_DEVICEINTERFACE or a class. Destroyed with
// SetupDiDestroyDeviceInfoList.
HDEVINFO SetupDiGetClassDevsA(const GUID* classGuid, const char* enumerator, void* parent, DWORD flags) noexcept;
// [any thread] FALSE with ERROR_NO_MORE_ITEMS past the last one.
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, void* deviceInfo, const GUID* classGuid, DWORD index,
                                 SP_DEVICE_INTERFACE_DATA* data) noexcept;
// [any thread] The interface's path; with a detail too small (or none) FALSE,
// ERROR_INSUFFICIENT_BUFFER and the size needed in *requiredSize.
BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* data,
                                      SP_DEVICE_INTERFACE_DETAIL_DATA_A* detail, DWORD detailSize,
                                      DWORD* requiredSize, void* deviceInfo) noexcept;
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) noexcept;

// [any thread] A handle to a listed device interface path (OPEN_EXISTING);
// INVALID_HANDLE_VALUE with ERROR_FILE_NOT_FOUND otherwise.
HANDLE CreateFileA(const char* path, DWORD access, DWORD share, void* security, DWORD disposition, DWORD flags,
                   HANDLE templateFile) noexcept;
// [any thread] One request to the device's driver; FALSE (GetLastError set)
// when it fails or the handle is not an open device.
BOOL DeviceIoControl(HANDLE device, DWORD code, void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned,
                     void* overlapped) noexcept;

namespace Kiv::Platform {
// [any thread] Lists a device interface of a class under the system root,
// served by the named simulated DSP.
bool AddDeviceInterface(const GUID& classGuid, std::string_view path, std::string_view dspName);
}  // namespace Kiv::Platform
