// The device manager started against a PULL socket standing for the hub's
// device-event socket; endpoints change from another process (the endpoint
// tool) and in the registry.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "DeviceFixture.h"
#include "kiv/device-manager/DeviceManager.h"
#include "kiv/hub-core/MessageHandOff.h"

using namespace Kiv::Audio::DeviceManager;
using namespace DeviceFixture;

namespace {

const std::string kSpeakers = "{0.0.0.00000000}.{f0000000-0000-0000-0000-000000000001}";
const std::string kOstrel = "{0.0.0.00000000}.{f0000000-0000-0000-0000-000000000002}";
// This is the last part of kOstrel. It is stored as the endpoint's GUID property and also names
// its registry key, which is how a registry change can be traced back to the endpoint id.
const std::string kOstrelGuid = "{f0000000-0000-0000-0000-000000000002}";
// SetUp does not create this endpoint; tests that need it add it themselves.
const std::string kAdded = "{0.0.0.00000000}.{f0000000-0000-0000-0000-000000000003}";

// Sized first, then filled: GCC 12 at -O2 takes a vector grown by push_back
// and insert for an overflow (-Wstringop-overflow).
std::vector<std::uint8_t> Bytes(std::initializer_list<int> head, const std::string& id, std::optional<int> tail = {}) {
    // Builds an expected message: the head, the id length in two bytes with the high byte first,
    // the id, and an optional last byte. Bytes({2}, "abc", 2) has 1 + 2 + 3 + 1 = 7 bytes: 02 00
    // 03 61 62 63 02.
    std::vector<std::uint8_t> bytes(head.size() + 2 + id.size() + (tail ? 1 : 0));
    auto out = std::transform(head.begin(), head.end(), bytes.begin(), [](int b) { return static_cast<std::uint8_t>(b); });
    *out++ = static_cast<std::uint8_t>(id.size() >> 8);
    *out++ = static_cast<std::uint8_t>(id.size() & 0xFF);
    out = std::copy(id.begin(), id.end(), out);
    if (tail) *out = static_cast<std::uint8_t>(*tail);
    return bytes;
}

// What the hub's device-event loop does with each message, written down.
class RecordingDelegate final : public IDeviceMonitorDelegate {
public:
    void DeviceAdded(const std::string& id) override { lines.push_back("added " + id); }
    void DeviceRemoved(const std::string& id) override { lines.push_back("removed " + id); }
    void DeviceStateChanged(const std::string& id, DeviceState state) override {
        // The state is written as its number, the same one the message carries: 0 for active, 1
        // for disabled, 2 for unplugged.
        lines.push_back("state " + id + " " + std::to_string(static_cast<int>(state)));
    }
    void DeviceChanged(const std::string& id) override { lines.push_back("changed " + id); }
    void DefaultDeviceChanged(const std::string& id) override { lines.push_back("default " + id); }
    std::vector<std::string> lines;
};

// Runs the endpoint tool in a child process and returns its exit code, or -1 if it did not exit
// normally. The arguments pass through a shell, so ids and property keys with braces are put in
// single quotes by the callers.
int Tool(const std::string& arguments) {
#ifdef KIV_ENDPOINT_STORE_TOOL
    const std::string command = std::string(KIV_ENDPOINT_STORE_TOOL) + " " + arguments + " >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#else
    (void)arguments;
    return -1;
#endif
}

class DeviceMonitoringTest : public ::testing::Test {
protected:
    void SetUp() override {
#ifndef KIV_ENDPOINT_STORE_TOOL
        // Skipping in SetUp also keeps the test body from running, so no test of this fixture runs
        // without the tool, even one that does not call it.
        GTEST_SKIP() << "the endpoint tool is not part of this build";
#endif
        static int counter = 0;
        // The counter gives each test its own socket name within the process.
        endpoint = "inproc://device-monitoring-test-" + std::to_string(++counter);
        events.set(zmq::sockopt::rcvtimeo, 5000);
        // The receiving socket is bound before any manager is started with this name. Inproc names
        // are known only within one context, so managers have to be given the fixture's context.
        events.bind(endpoint);
        Add({kSpeakers, DEVICE_STATE_ACTIVE, true, Properties(u"Speakers", Speakers)});
        auto ostrel = Properties(u"Ostrel", Speakers);
        ostrel[K(DEVPKEY_Device_MatchingDeviceId)] = u"HDAUDIO\\FUNC_01&VEN_C0DE&DEV_0C0B";
        ostrel[K(PKEY_AudioEndpoint_GUID)] = Kiv::Platform::Utf8ToUtf16(kOstrelGuid);
        Add({kOstrel, DEVICE_STATE_ACTIVE, true, ostrel});
        // The value starts at 1, so a test that writes 0 makes a real change.
        SetCombinedDeviceValue(kOstrelGuid, 1);
    }

    // The next message, or nothing within the socket's receive time-out.
    std::optional<std::vector<std::uint8_t>> Next() {
        zmq::message_t message;
        // The result is empty when the receive time-out runs out, which tests use to show that
        // nothing was sent.
        if (!events.recv(message)) return std::nullopt;
        AcquireMessageBytes(message);
        const auto* data = static_cast<const std::uint8_t*>(message.data());
        std::vector<std::uint8_t> bytes(data, data + message.size());
        // Each message is also decoded into the delegate, so a test can check the raw bytes and
        // the decoded call for the same event.
        DispatchDeviceEventMessage(bytes.data(), bytes.size(), delegate);
        return bytes;
    }

    // Members are destroyed in reverse order: the socket closes before its context, whose shutdown
    // would otherwise wait for it, and the system root goes last. Managers are locals of the tests
    // and are gone before any of these.
    Kiv::Testing::TempSystemRoot root;
    zmq::context_t context;
    zmq::socket_t events{context, zmq::socket_type::pull};
    std::string endpoint;
    RecordingDelegate delegate;
};

TEST_F(DeviceMonitoringTest, StartReportsTheQualifiedDevicesAndAQualifiedDefault) {
    // The default is reported only when it is one of the qualified devices. An endpoint without
    // the product's store and an unset default both give no id.
    struct Case {
        std::string defaultId;
        std::optional<std::string> reported;
    } cases[] = {{kOstrel, kOstrel}, {kAdded, std::nullopt}, {"", std::nullopt}};
    Add({kAdded, DEVICE_STATE_ACTIVE, false, Properties(u"Not ours", Speakers)});
    for (const auto& c : cases) {
        ASSERT_EQ(Kiv::Platform::SetDefaultEndpoint(eRender, eMultimedia, Kiv::Platform::Utf8ToUtf16(c.defaultId)),
                  S_OK);
        // The manager is destroyed at the end of each pass, so the next one starts anew on the
        // same socket name.
        auto manager = CreateDeviceManager(context, kProduct);
        const auto result = manager->Start(endpoint);
        ASSERT_EQ(result.devices.size(), 2u);
        EXPECT_EQ(result.devices[0].id, kSpeakers);
        EXPECT_EQ(result.devices[1].id, kOstrel);
        EXPECT_EQ(result.defaultDeviceId, c.reported) << c.defaultId;
    }
}

// Each command is run and its message awaited before the next, which fixes the order. Since one
// message is read per step, a command that sent two would put its second in the next step's place
// and fail there; so clearing the default for all roles has to give just one.
TEST_F(DeviceMonitoringTest, EndpointChangesOfAnotherProcessArriveAsEventMessagesInOrder) {
    auto manager = CreateDeviceManager(context, kProduct);
    manager->Start(endpoint);
    const std::string id = "'" + kAdded + "'";
    struct Step {
        std::string command;
        std::vector<std::uint8_t> bytes;
        std::string line;
    } steps[] = {
        {"add-endpoint " + id + " render 8", Bytes({0}, kAdded), "added " + kAdded},
        {"set-state " + id + " active", Bytes({2}, kAdded, 0), "state " + kAdded + " 0"},
        {"set-default render multimedia " + id, Bytes({4}, kAdded), "default " + kAdded},
        {"set " + id + " device '{A45C254E-DF1C-4EFD-8020-67D146A850E0},14' string Renamed", Bytes({3}, kAdded),
         "changed " + kAdded},
        {"set-state " + id + " notpresent", Bytes({2}, kAdded, 1), "state " + kAdded + " 1"},
        {"set-default render all none", Bytes({4}, ""), "default "},
        {"remove-endpoint " + id, Bytes({1}, kAdded), "removed " + kAdded},
    };
    std::vector<std::string> lines;
    for (const auto& step : steps) {
        ASSERT_EQ(Tool(step.command), 0) << step.command;
        const auto bytes = Next();
        ASSERT_TRUE(bytes) << step.command;
        EXPECT_EQ(*bytes, step.bytes) << step.command;
        lines.push_back(step.line);
    }
    // The raw bytes were compared step by step; this checks that the same messages decode to the
    // right calls.
    EXPECT_EQ(delegate.lines, lines);
    // Default changes of the console role are not the hub's.
    ASSERT_EQ(Tool("set-default render console '" + kSpeakers + "'"), 0);
    // Silence is expected here, so the wait is cut from 5 seconds to 300 ms.
    events.set(zmq::sockopt::rcvtimeo, 300);
    EXPECT_FALSE(Next());
}

// The combined-device value lies in the registry and not in the property store, yet a change to it
// has to reach the hub as an ordinary "changed" event with the full endpoint id.
TEST_F(DeviceMonitoringTest, ARegistryChangeGivesOneEventAndStopJoinsTheWatchersWithinASecond) {
    auto manager = CreateDeviceManager(context, kProduct);
    manager->Start(endpoint);
    SetCombinedDeviceValue(kOstrelGuid, 0);
    const auto bytes = Next();
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, Bytes({3}, kOstrel));
    events.set(zmq::sockopt::rcvtimeo, 300);
    EXPECT_FALSE(Next());  // one change, one event
    SetCombinedDeviceValue(kOstrelGuid, 1);
    // A message is expected again, so the long time-out returns. This second write shows that the
    // watch goes on after its first notification.
    events.set(zmq::sockopt::rcvtimeo, 5000);
    // A time-out gives an empty optional, which is unequal to any bytes, so a missing message
    // fails here too.
    EXPECT_EQ(Next(), Bytes({3}, kOstrel));

    const auto before = std::chrono::steady_clock::now();
    // Destroying the manager has to end its watching, and the time measured around it bounds how
    // long that may take.
    manager.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
    // Nothing is forwarded once the manager is gone.
    ASSERT_EQ(Tool("add-endpoint '" + kAdded + "' render 1"), 0);
    // Both sources of events are changed after the manager is gone, an endpoint through the tool
    // and a registry value, and neither may send anything.
    SetCombinedDeviceValue(kOstrelGuid, 0);
    events.set(zmq::sockopt::rcvtimeo, 300);
    EXPECT_FALSE(Next());
    EXPECT_EQ(delegate.lines, (std::vector<std::string>{"changed " + kOstrel, "changed " + kOstrel}));
}

TEST_F(DeviceMonitoringTest, IdsOfUpTo65535BytesAreSentAndLongerOnesDropped) {
    // The manager is built directly, and its event methods are called as a monitor would call
    // them, so no endpoint has to change for a message to be sent.
    DeviceManager manager({}, {}, std::make_unique<MonitorStrategyCapx>(), context);
    manager.DeviceAdded("before start");  // no socket yet: nothing
    manager.Start(endpoint);
    // The length field has two bytes and holds at most 65535; 65536 would be cut to 0. The message
    // is dropped whole, so the first one received below is the state change for "abc".
    manager.DeviceAdded(std::string(65536, 'x'));
    manager.DeviceStateChanged("abc", DeviceState::unplugged);
    manager.DeviceAdded(std::string(65535, 'y'));
    manager.DefaultDeviceChanged("");
    EXPECT_EQ(Next(), (std::vector<std::uint8_t>{0x02, 0x00, 0x03, 'a', 'b', 'c', 0x02}));
    const auto longest = Next();
    ASSERT_TRUE(longest);
    // One byte for the event type and two for the length, 0xFF 0xFF, come before the id.
    EXPECT_EQ(longest->size(), 3u + 65535u);
    // An empty id is valid and is sent with length 0; it tells the hub that there is no default
    // device.
    EXPECT_EQ(Next(), (std::vector<std::uint8_t>{0x04, 0x00, 0x00}));
}

}  // namespace
