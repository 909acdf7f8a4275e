// Device nodes as the system calls them through the Configuration Manager:
// the instance ids of the present devices of a setup class, a node's hardware
// ids and its driver key. A device is kept in the registry as the platform
// does: HKLM\SYSTEM\CurrentControlSet\Enum\<instance id> holds "ClassGUID",
// "HardwareID" (REG_MULTI_SZ) and "Driver" ("{class}\NNNN", the driver key
// under HKLM\SYSTEM\CurrentControlSet\Control\Class); presence is the DWORD
// "Present" there, which a driver installation sets (AddDeviceNode).
#pragma once

#include <string>
#include <vector>

#include "kiv/platform/Registry.h"

using DEVINST = DWORD;
using CONFIGRET = DWORD;

inline constexpr CONFIGRET CR_SUCCESS = 0x00;
inline constexpr CONFIGRET CR_INVALID_POINTER = 0x03;
inline constexpr CONFIGRET CR_INVALID_FLAG = 0x04;
inline constexpr CONFIGRET CR_INVALID_DEVNODE = 0x05;
inline constexpr CONFIGRET CR_NO_SUCH_DEVNODE = 0x0D;
inline constexpr CONFIGRET CR_REGISTRY_ERROR = 0x14;
inline constexpr CONFIGRET CR_BUFFER_SMALL = 0x1A;
inline constexpr CONFIGRET CR_NO_SUCH_VALUE = 0x25;

inline constexpr ULONG CM_GETIDLIST_FILTER_PRESENT = 0x00000100;
inline constexpr ULONG CM_GETIDLIST_FILTER_CLASS = 0x00000200;
inline constexpr ULONG CM_LOCATE_DEVNODE_NORMAL = 0x00000000;
inline constexpr ULONG CM_DRP_HARDWAREID = 0x00000002;
inline constexpr ULONG CM_REGISTRY_HARDWARE = 0x00000000;
inline constexpr ULONG CM_REGISTRY_SOFTWARE = 0x00000001;
inline constexpr DWORD RegDisposition_OpenExisting = 0x00000001;

// [thread-safe] Characters (terminators included) of the list below.
CONFIGRET CM_Get_Device_ID_List_SizeW(ULONG* length, const WCHAR* filter, ULONG flags) noexcept;
// [thread-safe] Zero-terminated instance ids ending with an empty one, of the
// devices whose class is the filter (CM_GETIDLIST_FILTER_CLASS, required),
// only the present ones with CM_GETIDLIST_FILTER_PRESENT; in id order.
CONFIGRET CM_Get_Device_ID_ListW(const WCHAR* filter, WCHAR* buffer, ULONG length, ULONG flags) noexcept;
// [thread-safe] The node of a listed device.
CONFIGRET CM_Locate_DevNodeW(DEVINST* node, const WCHAR* instanceId, ULONG flags) noexcept;
// [thread-safe] CM_DRP_HARDWAREID only: REG_MULTI_SZ; with a null buffer or a
// short one, CR_BUFFER_SMALL and the size in bytes.
CONFIGRET CM_Get_DevNode_Registry_PropertyW(DEVINST node, ULONG property, ULONG* type, void* buffer,
                                            ULONG* length, ULONG flags) noexcept;
// [thread-safe] CM_REGISTRY_SOFTWARE: the node's driver key, opened existing
// only (CR_NO_SUCH_VALUE when it has none); the caller closes it.
CONFIGRET CM_Open_DevNode_Key(DEVINST node, REGSAM access, ULONG hardwareProfile, DWORD disposition, HKEY* key,
                              ULONG flags) noexcept;

namespace Kiv::Platform {

struct DeviceNodeDescription {
    std::u16string instanceId;  // "ROOT\\MEDIA\\0001"
    std::u16string classGuid;   // "{5989fce8-9cd0-467d-8a6a-5419e31529d4}"
    std::vector<std::u16string> hardwareIds;
    bool present = true;
};

// The set-up side, as a driver installation does it: lists the device and
// gives it a new driver key, whose path below HKEY_LOCAL_MACHINE it returns
// ("SYSTEM\\CurrentControlSet\\Control\\Class\\{class}\\0000"); empty on failure.
std::u16string AddDeviceNode(const DeviceNodeDescription& device);

}  // namespace Kiv::Platform
