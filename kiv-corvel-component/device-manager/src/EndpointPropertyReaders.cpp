/*
 * Reads the describing properties of an audio endpoint from its property store and maps them to
 * the hub's own types. The text getters share ReadText, which throws when the store call fails but
 * gives an empty string when the value is not text. Form factor and endpoint state are mapped to
 * enumerations, while the hardware ids are cut out of a device id string and report failure as
 * false. The readers borrow the store or device pointer and do not release it.
 */
#include "kiv/device-manager/EndpointPropertyReaders.h"

#include <stdexcept>

#include "StoreValues.h"
#include "kiv/device-manager/DevicePlatform.h"
#include "kiv/device-manager/PropertyStoreAccess.h"
#include "kiv/platform/DeviceProperties.h"

namespace Kiv::Audio::DeviceManager {

using Kiv::Audio::ProductTuningModel::DeviceType;

const PROPERTYKEY PKEY_Unknown_DevicePath = {Kiv::Platform::MakeGuid("9C119480-DDC2-4954-A150-5BD240D454AD"), 1};

// Disabled and not-present endpoints both map to disabled and cannot be told apart afterwards.
// Whole values are compared, so 0 or a combination such as 0x3 has no mapping.
std::optional<DeviceState> DeviceStateFromEndpointState(DWORD state) noexcept {
    switch (state) {
        case DEVICE_STATE_ACTIVE: return DeviceState::active;
        case DEVICE_STATE_DISABLED:
        case DEVICE_STATE_NOTPRESENT: return DeviceState::disabled;
        case DEVICE_STATE_UNPLUGGED: return DeviceState::unplugged;
        default: return std::nullopt;
    }
}

namespace {

void Read(IPropertyStore* store, const PROPERTYKEY& key, StoreValue& value, const char* failure) {
    if (FAILED(store->GetValue(key, &value.pv))) throw std::runtime_error(failure);
}

std::string ReadText(IPropertyStore* store, const PROPERTYKEY& key, const char* failure) {
    StoreValue value;
    Read(store, key, value, failure);
    // A property store reports an absent property as success with an empty value. A missing name
    // therefore gives an empty string, and the exception is left for a failed call.
    if (value.pv.vt != VT_LPWSTR || value.pv.pwszVal == nullptr) return {};
    return Kiv::Audio::App::WideToUtf8(value.pv.pwszVal);
}

// Returns -1 for anything but a hex digit, which the caller tests before using the result.
int HexDigit(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    return -1;
}

// The four hex digits behind the first of the markers found anywhere in the text.
bool ParseAfterMarker(std::u16string_view text, std::initializer_list<std::u16string_view> markers,
                      std::uint16_t& value) {
    // Markers are tried in list order, not by their position in the text. Only an absent marker
    // moves on to the next; one that is found with too few or invalid digits ends the search with
    // false.
    for (const auto marker : markers) {
        const auto at = text.find(marker);
        if (at == std::u16string_view::npos) continue;
        const auto digits = at + marker.size();
        if (digits + 4 > text.size()) return false;
        std::uint16_t parsed = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            const int d = HexDigit(text[digits + i]);
            if (d < 0) return false;
            // For "12AB" the value runs 1, 18, 298, 4779, which is 0x12AB. Four digits fit 16 bits
            // exactly, so it cannot overflow.
            parsed = static_cast<std::uint16_t>(parsed * 16 + d);
        }
        value = parsed;
        return true;
    }
    return false;
}

}  // namespace

std::string GetFriendlyNameFromPropertyStore(IPropertyStore* store) {
    return ReadText(store, PKEY_Device_FriendlyName,
                    "GetFriendlyNameFromPropertyStore pPropertyStore->GetValue PKEY_Device_FriendlyName failed.");
}

std::string GetInterfaceFriendlyNameFromPropertyStore(IPropertyStore* store) {
    return ReadText(store, PKEY_DeviceInterface_FriendlyName,
                    "GetInterfaceFriendlyNameFromPropertyStore pPropertyStore->GetValue "
                    "PKEY_DeviceInterface_FriendlyName failed.");
}

std::string GetDescriptionFromPropertyStore(IPropertyStore* store) {
    return ReadText(store, PKEY_Device_DeviceDesc,
                    "GetDescriptionFromPropertyStore pPropertyStore->GetValue PKEY_Device_DeviceDesc failed.");
}

std::string GetDevicePathFromPropertyStore(IPropertyStore* store) {
    return ReadText(store, PKEY_Unknown_DevicePath,
                    "GetDevicePathFromPropertyStore pPropertyStore->GetValue PKEY_Unknown_DevicePath failed.");
}

// Throws when the store call fails, and gives an empty optional for a form factor that has no
// counterpart here, such as a digital display.
std::optional<DeviceType> GetDeviceTypeFromPropertyStore(IPropertyStore* store) {
    StoreValue value;
    Read(store, PKEY_AudioEndpoint_FormFactor, value,
         "GetDeviceTypeFromPropertyStore pPropertyStore->GetValue PKEY_AudioEndpoint_FormFactor failed.");
    // Kinds that hold a pointer carry no number.
    const VARTYPE vt = value.pv.vt;
    // The value is a union. For these kinds ulVal would show part of a pointer or of a count and
    // could match a form factor by chance.
    if (vt == VT_LPWSTR || vt == VT_CLSID || vt == VT_BLOB || (vt & VT_VECTOR) != 0) return std::nullopt;
    switch (value.pv.ulVal) {
        case Speakers: return DeviceType::internalSpeaker;
        case LineLevel: return DeviceType::externalSpeaker;
        // A headset has a microphone as well, but for the device type it counts as headphones.
        case Headphones:
        case Headset: return DeviceType::headphones;
        default: return std::nullopt;
    }
}

DeviceState GetDeviceStateFromIMMDevice(IMMDevice* device) {
    DWORD state = 0;
    // The result code is not looked at. If the call fails and leaves state at 0, no mapping exists
    // and the exception below reports it.
    device->GetState(&state);
    const auto mapped = DeviceStateFromEndpointState(state);
    if (!mapped) throw std::runtime_error("GetDeviceStateFromIMMDevice DeviceState not supported.");
    return *mapped;
}

std::string GetEndpointGuidFromPropertyStore(IPropertyStore* store) {
    StoreValue value;
    Read(store, PKEY_AudioEndpoint_GUID, value,
         "GetOstrelCombinedDeviceStateFromRegistry pPropertyStore->GetValue PKEY_AudioEndpoint_GUID failed.");
    if (value.pv.vt != VT_LPWSTR || value.pv.pwszVal == nullptr) return {};
    std::string text = Kiv::Audio::App::WideToUtf8(value.pv.pwszVal);
    if (const auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
    return text;
}

// "PCI\VEN_12AB&DEV_34CD" gives 0x12AB and 0x34CD, and the USB form with VID_ and PID_ works the
// same way. Markers match in all upper or all lower case, not mixed.
bool ParseHardwareIds(std::u16string_view text, std::uint16_t& vendorId, std::uint16_t& deviceId) {
    std::uint16_t vendor = 0, device = 0;
    if (!ParseAfterMarker(text, {u"VEN_", u"ven_", u"VID_", u"vid_"}, vendor)) return false;
    if (!ParseAfterMarker(text, {u"DEV_", u"dev_", u"PID_", u"pid_"}, device)) return false;
    // Assigned after both parts have parsed, so on false the caller's variables keep their old
    // values.
    vendorId = vendor;
    deviceId = device;
    return true;
}

// Unlike the text readers, this does not throw on a failed store call. A failed call, a value that
// is not text and unparsable text all give false.
bool GetHardwareIdsFromPropertyStore(IPropertyStore* store, std::uint16_t& vendorId, std::uint16_t& deviceId) {
    StoreValue value;
    if (FAILED(store->GetValue(DEVPKEY_Device_MatchingDeviceId, &value.pv))) return false;
    if (value.pv.vt != VT_LPWSTR || value.pv.pwszVal == nullptr) return false;
    return ParseHardwareIds(value.pv.pwszVal, vendorId, deviceId);
}

// Probes by opening the store read-only and dropping it again. A failed result, an empty store
// reference and a standard exception all count as "no store", so the reason is lost to the caller.
bool HasEffectsPropertyStore(const std::string& endpointId, const KivUuid& classId) {
    try {
        PropertyStoreRef store;
        return SUCCEEDED(GetPropertyStoreForClsid(endpointId, classId, store, STGM_READ)) && store;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace Kiv::Audio::DeviceManager
