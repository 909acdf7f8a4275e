/*
 * Checks the functions that turn descriptors, products, SDKs and uuids into the values and keys
 * used in the property stores, without opening a store. Sequence number and ready flag share one
 * 32-bit value, which limits the number to 31 bits and is why its successor has to wrap.
 */
#include "kiv/device-manager/EndpointStoreKeys.h"

#include <gtest/gtest.h>

#include "StoreFixture.h"

using namespace StoreFixture;

namespace {

TEST(EndpointStoreKeysTests, StateDescriptorValueIsSequenceTimesTwoPlusReady) {
    struct Case {
        std::uint32_t value;
        StateDescriptor descriptor;
    } cases[] = {
        {0, {0, false}},
        {2, {1, false}},
        {3, {1, true}},
        {6, {3, false}},
        {7, {3, true}},
        {0xFFFFFFFEu, {2147483647, false}},
        {0xFFFFFFFFu, {2147483647, true}},
    };
    // Both directions are checked, so no bit may be lost: 7 splits into 3 and ready, and 3 * 2 + 1
    // gives 7 again.
    for (const auto& c : cases) {
        EXPECT_EQ(DecodeStateDescriptor(c.value), c.descriptor) << c.value;
        EXPECT_EQ(EncodeStateDescriptor(c.descriptor), c.value) << c.value;
    }
}

// The wrap skips 0, which is also what a store without a descriptor reads as.
TEST(EndpointStoreKeysTests, SequenceNumberSuccessorWrapsToOne) {
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {
        {0, 1}, {1, 2}, {5, 6}, {2147483646, 2147483647}, {2147483647, 1}};
    for (const auto& [s, next] : cases) EXPECT_EQ(NextSequenceNumber(s), next) << s;
}

TEST(EndpointStoreKeysTests, KeysUseTheProductOrSdkAsFormatId) {
    const GUID product = KivUuidToGuid(kProduct), sdk = KivUuidToGuid(kSdk);
    EXPECT_EQ(ActiveContentModeKey(kProduct), (PROPERTYKEY{product, 2}));
    EXPECT_EQ(StateDescriptorKey(kProduct), (PROPERTYKEY{product, 3}));
    EXPECT_EQ(BasicAutoModeKey(kProduct), (PROPERTYKEY{product, 4}));
    EXPECT_EQ(AutoModeEnabledKey(kProduct), (PROPERTYKEY{product, 5}));
    // Shares pid 2 with the active content mode key; the format id alone keeps them apart.
    EXPECT_EQ(TocKey(kSdk), (PROPERTYKEY{sdk, 2}));
    EXPECT_EQ(SdkSettingKey(kSdk, 7), (PROPERTYKEY{sdk, 7}));
    EXPECT_EQ(InvalidPropertyKey, (PROPERTYKEY{GUID_NULL, 0xFFFFFFFFu}));
    // The GUID layout of the uuid: Data1..Data3 little-endian, then Data4.
    EXPECT_EQ(Kiv::Platform::GuidToString(product), "{6F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F1}");
}

TEST(EndpointStoreKeysTests, UuidOrderIsFieldByFieldUnsigned) {
    // Each pair is in ascending order.
    const std::pair<KivUuid, KivUuid> cases[] = {
        {Uuid("00000001-FFFF-FFFF-FFFF-FFFFFFFFFFFF"), Uuid("80000000-0000-0000-0000-000000000000")},
        {Uuid("00000001-0001-FFFF-0000-000000000000"), Uuid("00000001-8000-0000-0000-000000000000")},
        {Uuid("00000001-0001-7FFF-FF00-000000000000"), Uuid("00000001-0001-8000-0000-000000000000")},
        {Uuid("00000001-0001-0001-7F00-000000000000"), Uuid("00000001-0001-0001-8000-000000000000")},
        {Uuid("00000001-0001-0001-0000-0000000000FE"), Uuid("00000001-0001-0001-0000-0000000000FF")},
    };
    // In the first four pairs the deciding field has its top bit set on the high side, so a signed
    // comparison would reverse them. The last check keeps the order strict, as ordered containers
    // require.
    for (const auto& [low, high] : cases) {
        EXPECT_TRUE(KivUuidLess{}(low, high));
        EXPECT_FALSE(KivUuidLess{}(high, low));
        EXPECT_FALSE(KivUuidLess{}(low, low));
    }
}

}  // namespace
