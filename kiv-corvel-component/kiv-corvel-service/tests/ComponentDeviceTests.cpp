// The hub component over the sample product with the real translators and
// effect libraries: devices that change type or arrive while the hub runs.
#include "ComponentFixture.h"

#include "kiv/hub-core/DeviceEvent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

using namespace ComponentFixture;

class ComponentDeviceTest : public ComponentTestBase {};

// Changes an endpoint from headphones to speakers while the component runs, then starts afresh
// with the endpoint as speakers, and expects equal stores. Tables left over from the headphones
// would show up as a difference.
TEST_F(ComponentDeviceTest, ATypeChangeLeavesTheStoresAsAStartWithTheNewType)
{
    const std::string settings =
        SettingsFile({ContentMode(1), true, true}, {ContentMode(0), true, false});
    list.Set(kFirst, "Headphones", ptm::DeviceType::headphones);
    list.Set(kSecond, "Speakers", ptm::DeviceType::internalSpeaker);
    list.defaultId = kSecond;

    std::map<std::string, StoreDump> changed;
    {
        // The block ends this component before the second one is created on the same endpoint;
        // changed outlives it for the comparison.
        auto component = Create(settings);
        component->UpdatePersistentStoreWithProductTuningModel();
        ASSERT_TRUE(Descriptor(kFirst).ready);
        // Confirms that the headphones' tables were really stored, as otherwise the change below
        // would prove little.
        const auto before = DumpEndpoint(kFirst);
        for (const auto& [bus, tables] : ConfiguredTables(ptm::DeviceType::headphones))
            EXPECT_EQ(StoredTables(before.at(bus)), tables) << "headphones " << bus;

        list.Set(kFirst, "Headphones", ptm::DeviceType::internalSpeaker);
        component->DeviceChanged(kFirst);
        ASSERT_EQ(component->Devices().front().deviceType, 1);
        changed = DumpEndpoint(kFirst);
    }
    // The speakers' tables and nothing else, ready.
    for (const auto& [bus, tables] : ConfiguredTables(ptm::DeviceType::internalSpeaker))
        EXPECT_EQ(StoredTables(changed.at(bus)), tables) << "speakers " << bus;
    EXPECT_TRUE(Descriptor(kFirst).ready);

    // The same endpoint, its stores emptied, started as speakers.
    fs::remove_all(Kiv::Platform::EndpointFolder(Kiv::Platform::Utf8ToUtf16(kFirst)) / "fx");
    {
        // Starts from the same settings, but with the type already changed in list and the fx
        // folder removed, so what is dumped comes from this start alone.
        auto component = Create(settings);
        component->UpdatePersistentStoreWithProductTuningModel();
        ASSERT_TRUE(Descriptor(kFirst).ready);
        const auto started = DumpEndpoint(kFirst);
        // Walks the stores of the fresh start; at() throws if the changed endpoint lacks one of
        // them.
        for (const auto& [store, values] : started) {
            SCOPED_TRACE(store);
            EXPECT_EQ(changed.at(store), values);
        }
    }
}

// Adds headphones to a running hub whose default device is a pair of speakers. The two types have
// different settings, so taking over the speakers' state would give the wrong content mode.
TEST_F(ComponentDeviceTest, AnAddedEndpointGetsTheProcessingStateOfItsOwnType)
{
    const KivUuid product = SampleProduct().uuid().ToKivUuid();
    struct Case {
        const char* name;
        TypeState headphones;
        KivUuid expectedMode;
    };
    // With processing off the expected mode is the null UUID, not the configured ContentMode(1).
    const Case cases[] = {
        // The default device (speakers) runs the first content mode; the headphones' processing is off.
        {"headphones off", {ContentMode(1), false, true}, KivUuid{}},
        {"headphones on", {ContentMode(1), true, true}, ContentMode(1)},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh endpoint, so no store carries over. The counter adds 10, then 11,
        // the two digits that complete the last group of the identifier.
        const std::string added = "{0.0.0.00000000}.{cc000000-0000-4000-8000-0000000001" + std::to_string(10 + n++) + "}";
        AddEndpoint(added);
        list.devices.clear();
        list.Set(kSecond, "Speakers", ptm::DeviceType::internalSpeaker);
        list.defaultId = kSecond;
        auto component = Create(SettingsFile(c.headphones, {ContentMode(0), true, false}));
        component->UpdatePersistentStoreWithProductTuningModel();

        // Listed only after the start, so the component learns of the endpoint through
        // DeviceAdded.
        list.Set(added, "Headphones", ptm::DeviceType::headphones);
        component->DeviceAdded(added);
        ASSERT_EQ(component->Devices().size(), 2u);
        const auto common = DumpStore(added, product);
        PROPERTYKEY modeKey = ActiveContentModeKey(product);
        PROPERTYKEY autoKey = BasicAutoModeKey(product);
        // Builds the "uuid,pid" text under which the dump lists a property.
        const auto name = [](const PROPERTYKEY& key) {
            return KivAppUtils::GetTextStringForUuid(GuidToKivUuid(key.fmtid)) + "," + std::to_string(key.pid);
        };
        ASSERT_EQ(common.count(name(modeKey)), 1u);
        // Variant type 72 is VT_CLSID, a stored UUID.
        EXPECT_EQ(common.at(name(modeKey)), "vt 72: " + KivAppUtils::GetTextStringForUuid(c.expectedMode));
        ASSERT_EQ(common.count(name(autoKey)), 1u);
        // Type 11 is VT_BOOL, whose true value is -1; it is expected in both cases, with
        // processing on or off.
        EXPECT_EQ(common.at(name(autoKey)), "vt 11: -1");
        EXPECT_TRUE(Descriptor(added).ready);
    }
}

}  // namespace
