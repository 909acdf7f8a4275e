/*
 * Sets up fake endpoints under a temporary system root and checks which of them the qualification
 * strategies turn into devices, and with what type and state. The first test takes the whole path
 * through the device manager's Start and also reads the log. The other two call the strategies
 * directly. A strategy moves what it accepts from the candidate list to the qualified list, so a
 * later strategy sees only what the earlier ones left. The combined-device strategy also reads a
 * registry value per endpoint and can watch it on a thread of its own.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "DeviceFixture.h"
#include "LogCapture.h"
#include "kiv/device-manager/DeviceManager.h"
#include "kiv/device-manager/QualificationStrategies.h"

using namespace Kiv::Audio::DeviceManager;
using namespace DeviceFixture;
using Kiv::Audio::ProductTuningModel::DeviceType;

namespace {

// Padding the number to twelve digits makes text order equal number order: Id(9) sorts before
// Id(10). The first test relies on this when it compares sorted ids.
std::string Id(int n) {
    char text[64];
    std::snprintf(text, sizeof text, "{0.0.0.00000000}.{e0000000-0000-0000-0000-%012d}", n);
    return text;
}
// Gives the second braced part of Id(n), so one number ties an endpoint to its registry value:
// Guid(11) is the tail of Id(11).
std::string Guid(int n) {
    char text[64];
    std::snprintf(text, sizeof text, "{e0000000-0000-0000-0000-%012d}", n);
    return text;
}

// What a qualified endpoint has to report. A case without one must not show up among the devices.
struct Expected {
    DeviceType type;
    DeviceState state;
};

TEST(QualificationStrategies, EachStrategyAcceptsWhatItServes) {
    Kiv::Testing::TempSystemRoot root;
    // The hardware id here is the one the Ostrel strategy looks for by default. The GUID property
    // holds the same Guid(n) text that is later passed to SetCombinedDeviceValue, which is how the
    // strategy gets from the endpoint to its value.
    const auto ostrel = [](const std::u16string& name, ULONG formFactor, int n) {
        auto properties = Properties(name, formFactor);
        properties[K(DEVPKEY_Device_MatchingDeviceId)] = u"HDAUDIO\\FUNC_01&VEN_C0DE&DEV_0C0B&SUBSYS_00000001";
        properties[K(PKEY_AudioEndpoint_GUID)] = Kiv::Platform::Utf8ToUtf16(Guid(n));
        return properties;
    };
    // The matching id is the only thing added to a plain endpoint, so a different outcome from the
    // plain cases comes from that text alone. Disabled and unplugged endpoints are dropped when
    // plain (cases 3 and 4) but kept when combined (cases 5 and 6).
    const auto combined = [](const std::u16string& name, ULONG formFactor, const char16_t* matching) {
        auto properties = Properties(name, formFactor);
        properties[K(DEVPKEY_Device_MatchingDeviceId)] = std::u16string(matching);
        return properties;
    };
    // Cases 12 and 13 use RemoteNetworkDevice on purpose. Their registry value is refused, and
    // case 8 shows that this form factor alone yields no device, so no other strategy can pick
    // them up and hide the refusal.
    struct Case {
        Endpoint endpoint;
        std::optional<Expected> expected;
    } cases[] = {
        {{Id(1), DEVICE_STATE_ACTIVE, true, Properties(u"Speakers", Speakers)},
         Expected{DeviceType::internalSpeaker, DeviceState::active}},
        {{Id(2), DEVICE_STATE_ACTIVE, true, Properties(u"Line out", LineLevel)},
         Expected{DeviceType::externalSpeaker, DeviceState::active}},
        {{Id(3), DEVICE_STATE_DISABLED, true, Properties(u"Headphones", Headphones)}, std::nullopt},
        {{Id(4), DEVICE_STATE_UNPLUGGED, true, Properties(u"Headphones", Headphones)}, std::nullopt},
        {{Id(5), DEVICE_STATE_DISABLED, true, combined(u"Combined", Speakers, u"SOUNDWIRE\\AGGREGATEDSPEAKER")},
         Expected{DeviceType::internalSpeaker, DeviceState::disabled}},
        {{Id(6), DEVICE_STATE_UNPLUGGED, true, combined(u"Combined", Headset, u"SDCA\\DynamicEnumChild")},
         Expected{DeviceType::headphones, DeviceState::unplugged}},
        // Lower case is no combined speaker: the Kiv strategy takes it.
        {{Id(7), DEVICE_STATE_ACTIVE, true, combined(u"Combined", Speakers, u"soundwire\\aggregatedspeaker")},
         Expected{DeviceType::internalSpeaker, DeviceState::active}},
        {{Id(8), DEVICE_STATE_ACTIVE, true, Properties(u"Remote", RemoteNetworkDevice)}, std::nullopt},
        {{Id(9), DEVICE_STATE_ACTIVE, false, Properties(u"Other product", Speakers)}, std::nullopt},
        {{Id(10), DEVICE_STATE_ACTIVE, true, Properties(u"Broken", Speakers)}, std::nullopt},
        // The registry decides the type of the combined device, not the form factor.
        {{Id(11), DEVICE_STATE_ACTIVE, true, ostrel(u"Ostrel", Speakers, 11)},
         Expected{DeviceType::headphones, DeviceState::active}},
        {{Id(12), DEVICE_STATE_ACTIVE, true, ostrel(u"Ostrel bad value", RemoteNetworkDevice, 12)}, std::nullopt},
        {{Id(13), DEVICE_STATE_ACTIVE, true, ostrel(u"Ostrel text value", RemoteNetworkDevice, 13)}, std::nullopt},
        {{Id(14), DEVICE_STATE_ACTIVE, true, ostrel(u"Ostrel speaker", Headphones, 14)},
         Expected{DeviceType::internalSpeaker, DeviceState::active}},
    };
    for (const auto& c : cases) Add(c.endpoint);
    // Value 1 means headphones and 0 means internal speaker, each set against the opposite form
    // factor in cases 11 and 14. The number 2 and a value of type REG_SZ must both be refused,
    // each with its own log message.
    SetCombinedDeviceValue(Guid(11), 1);
    SetCombinedDeviceValue(Guid(12), 2);
    SetCombinedDeviceValue(Guid(13), 1, REG_SZ);
    SetCombinedDeviceValue(Guid(14), 0);

    zmq::context_t context;
    zmq::socket_t events(context, zmq::socket_type::pull);
    // An inproc address is known only within one context, so the manager gets this same context
    // and address. The socket is there as the peer; the test reads no event from it.
    events.bind("inproc://qualification-test");
    // Has to exist before the manager starts, because the messages checked at the end are written
    // during Start.
    LogCapture log;
    std::vector<Device> devices;
    {
        // Declared before the manager and therefore destroyed after it, so opening the store of
        // endpoint 10 keeps failing for as long as the manager lives.
        const StoreFailures broken({Id(10)});
        auto manager = CreateDeviceManager(context, kProduct);
        devices = manager->Start("inproc://qualification-test").devices;
    }

    std::vector<std::string> ids;
    for (const auto& d : devices) ids.push_back(d.id);
    std::vector<std::string> expectedIds;
    for (const auto& c : cases)
        if (c.expected) expectedIds.push_back(c.endpoint.id);
    // Only the expected ids are sorted. The comparison therefore also demands that Start returns
    // its devices in ascending id order.
    std::sort(expectedIds.begin(), expectedIds.end());
    EXPECT_EQ(ids, expectedIds);
    for (const auto& c : cases) {
        const auto found = std::find(devices.begin(), devices.end(), Device(c.endpoint.id));
        // A missing id has already been reported by the list comparison above, so it is skipped
        // here instead of dereferencing the end iterator.
        if (!c.expected || found == devices.end()) continue;
        // An assertion that ends the test, since the next lines dereference both members.
        ASSERT_TRUE(found->endpoint && found->state) << c.endpoint.id;
        EXPECT_EQ(found->endpoint->deviceType(), c.expected->type) << c.endpoint.id;
        EXPECT_EQ(found->endpoint->nature(), Kiv::Audio::ProductTuningModel::EndpointNature::render);
        EXPECT_EQ(*found->state, c.expected->state) << c.endpoint.id;
    }
    const auto& speakers = devices.front();
    EXPECT_EQ(speakers.id, Id(1));
    EXPECT_EQ(std::string(speakers.endpoint->name()), "Speakers");
    EXPECT_EQ(speakers.interfaceName, "Speakers interface");
    EXPECT_EQ(speakers.description, "Speakers description");
    EXPECT_EQ(speakers.devicePath, "\\\\?\\Speakers#path");

    // One store that cannot be opened costs only its own endpoint: the error is logged and the
    // remaining endpoints are still qualified.
    EXPECT_TRUE(log.Contains("error: Skipping endpoint " + Id(10) +
                             ": RAIIPropertyStore OpenPropertyStore failed. hr=0x80070015"));
    EXPECT_TRUE(log.Contains(
        "error: Error during Ostrel composite device qualification: GetOstrelCombinedDeviceStateFromRegistry "
        "unexpected value in {3BA0CD54-830F-4551-A6EB-F3EAB68E3700},4"));
    EXPECT_TRUE(log.Contains(
        "error: Error during Ostrel composite device qualification: GetOstrelCombinedDeviceStateFromRegistry "
        "cannot get value {3BA0CD54-830F-4551-A6EB-F3EAB68E3700},4"));
    EXPECT_TRUE(log.Contains("trace: PopulateDevicesWithCirrusCombinedEndpoint not a cirrus device!"));
}

// Runs the same endpoint past both strategies twice. The default ids do not match this codec, so
// the form factor decides and gives headphones. With 0x1234 and 0x5678 the Ostrel strategy takes
// it, and registry value 0 gives internal speaker.
TEST(QualificationStrategies, CombinedDeviceIdsAreSettings) {
    Kiv::Testing::TempSystemRoot root;
    auto properties = Properties(u"Other codec", Headphones);
    properties[K(DEVPKEY_Device_MatchingDeviceId)] = u"HDAUDIO\\FUNC_01&VEN_1234&DEV_5678";
    properties[K(PKEY_AudioEndpoint_GUID)] = Kiv::Platform::Utf8ToUtf16(Guid(1));
    Add({Id(1), DEVICE_STATE_ACTIVE, true, properties});
    SetCombinedDeviceValue(Guid(1), 0);
    struct Case {
        CombinedDeviceHardwareIds ids;
        DeviceType type;
    } cases[] = {{{}, DeviceType::headphones}, {{0x1234, 0x5678}, DeviceType::internalSpeaker}};
    for (const auto& c : cases) {
        OstrelDeviceQualificationStrategy ostrel(kProduct, c.ids);
        KivDeviceQualificationStrategy kiv(kProduct);
        // Fresh lists for each case, because the strategies empty one and fill the other.
        std::vector<Device> candidates{Device(Id(1))}, qualified;
        ostrel.QualifyDevices(candidates, qualified);
        kiv.QualifyDevices(candidates, qualified);
        // Exactly one entry shows that the second strategy did not add again what the first had
        // taken.
        ASSERT_EQ(qualified.size(), 1u);
        EXPECT_EQ(qualified[0].endpoint->deviceType(), c.type);
        EXPECT_TRUE(candidates.empty());
    }
}

TEST(QualificationStrategies, OneWatchPerEndpointAndStoppingJoinsItsThread) {
    Kiv::Testing::TempSystemRoot root;
    auto properties = Properties(u"Ostrel", Speakers);
    properties[K(DEVPKEY_Device_MatchingDeviceId)] = u"VEN_C0DE&DEV_0C0B";
    properties[K(PKEY_AudioEndpoint_GUID)] = Kiv::Platform::Utf8ToUtf16(Guid(1));
    Add({Id(1), DEVICE_STATE_ACTIVE, true, properties});
    SetCombinedDeviceValue(Guid(1), 1);

    // Both are declared before the strategy, so they outlive it and any watch thread that still
    // calls back. The mutex is needed because the callback runs on that thread while the test
    // reads the list.
    std::mutex mutex;
    std::vector<std::string> calls;
    OstrelDeviceQualificationStrategy ostrel(kProduct);
    {
        // Without a callback nothing is watched.
        std::vector<Device> candidates{Device(Id(1))}, qualified;
        ostrel.QualifyDevices(candidates, qualified);
        EXPECT_EQ(qualified.size(), 1u);
        EXPECT_FALSE(ostrel.IsWatching(Id(1)));
    }
    ostrel.SetDeviceChangedCallback([&](const std::string& id) {
        std::lock_guard lock(mutex);
        calls.push_back(id);
    });
    // The second pass meets an endpoint that is already watched and must not start another watch.
    for (int i = 0; i < 2; ++i) {
        std::vector<Device> candidates{Device(Id(1))}, qualified;
        ostrel.QualifyDevices(candidates, qualified);
        EXPECT_EQ(qualified.size(), 1u);
    }
    EXPECT_TRUE(ostrel.IsWatching(Id(1)));
    EXPECT_FALSE(ostrel.StopMonitoringDevice(Id(2)));

    SetCombinedDeviceValue(Guid(1), 0);
    // Waits at most 500 times 10 ms, about five seconds. The lock is released before each sleep so
    // that the callback can get in.
    for (int i = 0; i < 500; ++i) {
        {
            std::lock_guard lock(mutex);
            if (!calls.empty()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Called without holding the mutex: the thread's last callback locks it, and a join under the
    // lock would never finish. Once this returns, that callback has been made.
    EXPECT_TRUE(ostrel.StopMonitoringDevice(Id(1)));
    {
        // One change, one callback, then the farewell of the only thread.
        std::lock_guard lock(mutex);
        // A second watch would show up here as an extra id or an extra empty string.
        EXPECT_EQ(calls, (std::vector<std::string>{Id(1), ""}));
    }
    EXPECT_FALSE(ostrel.IsWatching(Id(1)));
    EXPECT_FALSE(ostrel.StopMonitoringDevice(Id(1)));
}

}  // namespace
