/*
 * Builds the property keys under which endpoint settings are stored and packs the state descriptor
 * into 32 bits. A key pairs the GUID of a product or SDK with a property id, so different products
 * do not share entries.
 */
#include "kiv/device-manager/EndpointStoreKeys.h"

#include <cstring>

static_assert(sizeof(KivUuid) == sizeof(GUID));

GUID KivUuidToGuid(const KivUuid& uuid) noexcept {
    GUID guid{uuid.Data1, uuid.Data2, uuid.Data3, {}};
    std::memcpy(guid.Data4, uuid.Data4, 8);
    return guid;
}

KivUuid GuidToKivUuid(const GUID& guid) noexcept {
    KivUuid uuid;
    uuid.Data1 = guid.Data1;
    uuid.Data2 = guid.Data2;
    uuid.Data3 = guid.Data3;
    std::memcpy(uuid.Data4, guid.Data4, 8);
    return uuid;
}

// Orders by the fields in turn, then by the last eight bytes as unsigned values. Two ids are
// equivalent exactly when all fields match, as an ordered container needs.
bool KivUuidLess::operator()(const KivUuid& a, const KivUuid& b) const noexcept {
    if (a.Data1 != b.Data1) return a.Data1 < b.Data1;
    if (a.Data2 != b.Data2) return a.Data2 < b.Data2;
    if (a.Data3 != b.Data3) return a.Data3 < b.Data3;
    return std::memcmp(a.Data4, b.Data4, 8) < 0;
}

PROPERTYKEY ActiveContentModeKey(const KivUuid& product) noexcept { return {KivUuidToGuid(product), kActiveContentModePid}; }
PROPERTYKEY StateDescriptorKey(const KivUuid& product) noexcept { return {KivUuidToGuid(product), kStateDescriptorPid}; }
PROPERTYKEY BasicAutoModeKey(const KivUuid& product) noexcept { return {KivUuidToGuid(product), kBasicAutoModePid}; }
PROPERTYKEY AutoModeEnabledKey(const KivUuid& product) noexcept { return {KivUuidToGuid(product), kAutoModeEnabledPid}; }
PROPERTYKEY TocKey(const KivUuid& sdk) noexcept { return {KivUuidToGuid(sdk), kTocPid}; }
PROPERTYKEY SdkSettingKey(const KivUuid& sdk, DWORD pid) noexcept { return {KivUuidToGuid(sdk), pid}; }

// Wraps from the maximum to 1, so 0 is never returned.
std::uint64_t NextSequenceNumber(std::uint64_t sequenceNumber) noexcept {
    return sequenceNumber >= kMaxSequenceNumber ? 1 : sequenceNumber + 1;
}

// Bit 0 is the ready flag and the number sits above it: number 5 gives 11 when ready and 10 when
// not.
std::uint32_t EncodeStateDescriptor(const StateDescriptor& descriptor) noexcept {
    return static_cast<std::uint32_t>((descriptor.sequenceNumber & kMaxSequenceNumber) << 1) |
           (descriptor.ready ? 1u : 0u);
}

StateDescriptor DecodeStateDescriptor(std::uint32_t value) noexcept { return {value >> 1, (value & 1u) != 0}; }
