// The hub's record of one audio render endpoint it serves, its state values
// and the constants of the device manager.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kiv/hub-core/DeviceEvent.h"
#include "kiv/platform/Types.h"
#include "kiv/tuning-model/TuningModel.h"

namespace Kiv::Audio::DeviceManager {

// Copied freely; equal and ordered by id alone (bytes, a proper prefix first).
class Device {
public:
    explicit Device(std::string id) noexcept : id(std::move(id)) {}
    virtual ~Device() = default;
    Device(const Device&) = default;
    Device& operator=(const Device&) = default;
    Device(Device&&) = default;
    Device& operator=(Device&&) = default;

    // Absent until a qualification strategy accepts the device.
    std::optional<Kiv::Audio::ProductTuningModel::Endpoint> endpoint;
    std::optional<DeviceState> state;
    std::string id;             // the endpoint id, UTF-8
    std::string interfaceName;  // PKEY_DeviceInterface_FriendlyName
    std::string description;    // PKEY_Device_DeviceDesc
    std::string devicePath;     // {9C119480-DDC2-4954-A150-5BD240D454AD},1
};

inline bool operator==(const Device& a, const Device& b) noexcept { return a.id == b.id; }
inline bool operator!=(const Device& a, const Device& b) noexcept { return !(a == b); }
inline bool operator<(const Device& a, const Device& b) noexcept { return a.id < b.id; }

// DEVICE_STATE_ACTIVE -> active, DISABLED and NOTPRESENT -> disabled,
// UNPLUGGED -> unplugged; nothing for any other value.
std::optional<DeviceState> DeviceStateFromEndpointState(DWORD state) noexcept;

// Matching device ids of a combined speaker endpoint.
inline constexpr char16_t kCombinedSpeakerMatchingId[] = u"SDCA\\DynamicEnumChild";
inline constexpr char16_t kAggregatedSpeakerMatchingId[] = u"SOUNDWIRE\\AGGREGATEDSPEAKER";
// Under HKEY_LOCAL_MACHINE: <render endpoints key>\{endpoint GUID}\FxProperties\.
inline constexpr char kEffectsPropertiesKeyName[] = "FxProperties";
inline constexpr char kRenderEndpointsKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Render";
inline constexpr char kCombinedDeviceStateValueName[] = "{3BA0CD54-830F-4551-A6EB-F3EAB68E3700},4";

}  // namespace Kiv::Audio::DeviceManager
