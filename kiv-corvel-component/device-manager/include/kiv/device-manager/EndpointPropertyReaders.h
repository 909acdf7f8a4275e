// Readers of one endpoint property each, into the hub's own types. A failed
// GetValue throws std::runtime_error; a value of an unexpected type never
// throws (see each reader).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/device-manager/Device.h"
#include "kiv/hub-core/KivUuid.h"
#include "kiv/platform/MMDevice.h"

namespace Kiv::Audio::DeviceManager {

// {9C119480-DDC2-4954-A150-5BD240D454AD},1
extern const PROPERTYKEY PKEY_Unknown_DevicePath;

// Text properties: the value in UTF-8 when it is VT_LPWSTR, else empty.
std::string GetFriendlyNameFromPropertyStore(IPropertyStore* store);
std::string GetInterfaceFriendlyNameFromPropertyStore(IPropertyStore* store);
std::string GetDescriptionFromPropertyStore(IPropertyStore* store);
std::string GetDevicePathFromPropertyStore(IPropertyStore* store);

// From the form factor: Speakers -> internalSpeaker, LineLevel ->
// externalSpeaker, Headphones and Headset -> headphones, else nothing. An
// integer of any type is judged by its value; text, bytes or a CLSID hold no
// form factor.
std::optional<Kiv::Audio::ProductTuningModel::DeviceType> GetDeviceTypeFromPropertyStore(IPropertyStore* store);
// Throws std::runtime_error for a state outside the DeviceState table.
DeviceState GetDeviceStateFromIMMDevice(IMMDevice* device);
// The endpoint GUID text up to its first NUL; empty when not a text.
std::string GetEndpointGuidFromPropertyStore(IPropertyStore* store);
// The vendor and device ids of the matching device id; false (outputs
// unchanged) when it cannot be read, is not a text or does not parse.
bool GetHardwareIdsFromPropertyStore(IPropertyStore* store, std::uint16_t& vendorId, std::uint16_t& deviceId);
// The parse on its own: the first of VEN_, ven_, VID_, vid_ anywhere, then the
// first of DEV_, dev_, PID_, pid_ anywhere, each followed by four hex digits.
bool ParseHardwareIds(std::u16string_view matchingDeviceId, std::uint16_t& vendorId, std::uint16_t& deviceId);
// True when the endpoint's effects user store of `classId` opens for reading.
bool HasEffectsPropertyStore(const std::string& endpointId, const KivUuid& classId);

}  // namespace Kiv::Audio::DeviceManager
