// The keys of the endpoint stores and the state descriptor that brackets every
// change of the bus stores. These are shared with the audio processing object,
// which reads the same stores from another process.
//
// Common store (class id = product uuid), fmtid = product uuid:
//   pid 2 ActiveContentModeKey  VT_CLSID   active content mode (nil: none chosen)
//   pid 3 StateDescriptorKey    VT_UI4     sequence number * 2 + ready
//   pid 4 BasicAutoModeKey      VT_BOOL    basic auto mode
//   pid 5 AutoModeEnabledKey    VT_BOOL    codec vendor's auto mode (user-settings plug-in only)
// Bus store (class id = bus uuid), fmtid = SDK uuid:
//   pid 2      TocKey           byte vector  EndpointSettingsTableOfContents
//   pid 3 ...  SdkSettingKey    byte vector  SdkSettingValue (uncompiled parameter image)
#pragma once

#include <compare>
#include <cstdint>
#include <vector>

#include "kiv/hub-core/KivUuid.h"
#include "kiv/platform/PropVariant.h"

inline constexpr DWORD kActiveContentModePid = 2;
inline constexpr DWORD kStateDescriptorPid = 3;
inline constexpr DWORD kBasicAutoModePid = 4;
inline constexpr DWORD kAutoModeEnabledPid = 5;
inline constexpr DWORD kTocPid = 2;
inline constexpr DWORD kFirstSdkSettingPid = 3;

// Same 16 bytes, GUID layout.
GUID KivUuidToGuid(const KivUuid& uuid) noexcept;
KivUuid GuidToKivUuid(const GUID& guid) noexcept;

// Order by Data1, Data2, Data3 (unsigned), then the bytes of Data4.
struct KivUuidLess {
    bool operator()(const KivUuid& a, const KivUuid& b) const noexcept;
};

PROPERTYKEY ActiveContentModeKey(const KivUuid& product) noexcept;
PROPERTYKEY StateDescriptorKey(const KivUuid& product) noexcept;
PROPERTYKEY BasicAutoModeKey(const KivUuid& product) noexcept;
PROPERTYKEY AutoModeEnabledKey(const KivUuid& product) noexcept;
PROPERTYKEY TocKey(const KivUuid& sdk) noexcept;
PROPERTYKEY SdkSettingKey(const KivUuid& sdk, DWORD pid) noexcept;

// Marks the absence of a key inside the hub; never written to a store.
inline constexpr PROPERTYKEY InvalidPropertyKey = {GUID_NULL, 0xFFFFFFFFu};

// The uncompiled parameter image of one SDK instance for one content mode;
// opaque bytes, never empty.
using SdkSettingValue = std::vector<std::uint8_t>;

struct StateDescriptor {
    std::uint64_t sequenceNumber = 0;  // 1 .. kMaxSequenceNumber once written
    bool ready = false;

    friend bool operator==(const StateDescriptor&, const StateDescriptor&) = default;
};

inline constexpr std::uint64_t kMaxSequenceNumber = 2147483647;  // 2^31 - 1

// s + 1; the successor of kMaxSequenceNumber is 1. 0 is never produced.
std::uint64_t NextSequenceNumber(std::uint64_t sequenceNumber) noexcept;
// The VT_UI4 form: bit 0 ready, bits 1..31 the sequence number.
std::uint32_t EncodeStateDescriptor(const StateDescriptor& descriptor) noexcept;
StateDescriptor DecodeStateDescriptor(std::uint32_t value) noexcept;
