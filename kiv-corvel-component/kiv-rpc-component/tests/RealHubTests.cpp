// The front end that the real hub component builds and hands over, against
// that hub on the sample product: operating modes set and read through the
// receiver reach the processing state, the endpoint stores and the listeners;
// the settings the pass-through plug-in does not serve come back as failures.
#include "ComponentFixture.h"
#include "LogCapture.h"
#include "kiv/rpc-component/RPCCallbacks.h"
#include "kiv/rpc-component/RPCReceiver.h"
#include "kiv/rpc-component/RpcCallbackChannel.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>

namespace {

using namespace ComponentFixture;
using Kiv::Rpc::FormFactor;
using Kiv::Rpc::PCONTEXT_HANDLE_TYPE;

std::uint16_t FreePort()
{
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(probe);
    return ntohs(address.sin_port);
}

// Keeps what the hub component hands over; the test calls it as the RPC procedures would.
class HeldRpcComponent final : public Kiv::Rpc::IRPCComponent {
public:
    void SetHandlers(std::unique_ptr<Kiv::Rpc::IRPCReceiver>& givenReceiver,
                     std::unique_ptr<Kiv::Rpc::IRPCCallbacks>& givenCallbacks) override
    {
        receiver = std::move(givenReceiver);
        callbacks = std::move(givenCallbacks);
    }
    void Start() override { running = true; }
    bool IsRunning() const override { return running; }
    bool Stop() override
    {
        if (auto stopping = std::exchange(onStop, {})) stopping();
        return std::exchange(running, false);
    }

    std::unique_ptr<Kiv::Rpc::IRPCReceiver> receiver;
    std::unique_ptr<Kiv::Rpc::IRPCCallbacks> callbacks;
    bool running = false;
    std::function<void()> onStop;  // runs once, in the first Stop, before the front end counts as stopped
};

class ModeChannel final : public Kiv::Rpc::IRpcCallbackChannel {
public:
    void NotifyApoModeChanged(std::int16_t rpcMode) override
    {
        std::lock_guard lock(mutex);
        modes.push_back(rpcMode);
        changed.notify_all();
    }
    bool WaitForLast(std::int16_t mode)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), [&] { return !modes.empty() && modes.back() == mode; });
    }
    std::size_t Count()
    {
        std::lock_guard lock(mutex);
        return modes.size();
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::int16_t> modes;
};

class RealHubTest : public ComponentTestBase {
protected:
    void SetUp() override
    {
        ComponentTestBase::SetUp();
        list.Set(kFirst, "Headphones", ptm::DeviceType::headphones);
        list.Set(kSecond, "Speakers", ptm::DeviceType::internalSpeaker);
        list.defaultId = kSecond;
        requestPort = FreePort();
        publishPort = FreePort();
        rpcComponent = &rpc;
    }

    std::string ActiveMode(const std::string& endpoint)
    {
        const KivUuid product = SampleProduct().uuid().ToKivUuid();
        const PROPERTYKEY key = ActiveContentModeKey(product);
        const auto common = DumpStore(endpoint, product);
        const auto found = common.find(KivAppUtils::GetTextStringForUuid(GuidToKivUuid(key.fmtid)) + "," +
                                       std::to_string(key.pid));
        return found != common.end() ? found->second : "none";
    }

    HeldRpcComponent rpc;
};

TEST_F(RealHubTest, OperatingModesReachTheHubItsStoresAndItsListeners)
{
    // Installed before the hub's threads log: swapping the default logger
    // while they do is a data race.
    LogCapture log;
    auto component = Create(SettingsFile({ContentMode(1), true, false}, {ContentMode(0), true, false}));
    component->StartServers();
    ASSERT_TRUE(rpc.running);
    ASSERT_TRUE(rpc.receiver && rpc.callbacks);
    Kiv::Rpc::IRPCReceiver& receiver = *rpc.receiver;

    PCONTEXT_HANDLE_TYPE headphones = nullptr;
    PCONTEXT_HANDLE_TYPE speakers = nullptr;
    receiver.RemoteOpenWithDeviceId(nullptr, &headphones, Kiv::Platform::Utf8ToUtf16(kFirst).c_str());
    receiver.RemoteOpenWithDeviceId(nullptr, &speakers, Kiv::Platform::Utf8ToUtf16(kSecond).c_str());
    EXPECT_EQ(Kiv::Rpc::ContextOf(headphones).FormFactor, FormFactor::headphones);
    EXPECT_EQ(Kiv::Rpc::ContextOf(speakers).FormFactor, FormFactor::internalSpeaker);

    // The sample writes its content modes in lower case: they still read back.
    int mode = -1;
    receiver.GetOperatingMode(headphones, &mode);
    EXPECT_EQ(mode, 1);
    receiver.GetOperatingMode(speakers, &mode);
    EXPECT_EQ(mode, 0);

    ModeChannel channel;
    std::atomic<bool> listening{true};
    std::thread listener([&] {
        Kiv::Rpc::CallbackChannelScope scope(channel);
        rpc.callbacks->ListenForDeviceEvents(headphones);
        listening = false;
    });
    // The subscription joins the publisher late: change the mode until a callback comes.
    for (int round = 0; round < 200 && channel.Count() == 0; ++round) {
        receiver.SetOperatingMode(headphones, round % 2 == 0 ? 0 : 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_GT(channel.Count(), 0u);

    struct Step {
        int number;        // set
        int readBack;      // read
        std::int16_t rpc;  // called back
        std::string stored;
    };
    const Step steps[] = {
        {0, 0, 0, "vt 72: " + KivAppUtils::GetTextStringForUuid(ContentMode(0))},
        {1, 1, 1, "vt 72: " + KivAppUtils::GetTextStringForUuid(ContentMode(1))},
        {6, 6, 7, ""},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.number);
        receiver.SetOperatingMode(headphones, step.number);
        receiver.GetOperatingMode(headphones, &mode);
        EXPECT_EQ(mode, step.readBack);
        EXPECT_TRUE(channel.WaitForLast(step.rpc));
        if (!step.stored.empty()) {
            EXPECT_EQ(ActiveMode(kFirst), step.stored);
        }
        receiver.GetOperatingMode(speakers, &mode);
        EXPECT_EQ(mode, 0) << "the speakers' mode moved";
    }

    // Graphic EQ and clear dialog are the user settings plug-in's; the
    // pass-through plug-in serves neither.
    {
        int value = 12345;
        receiver.GetControlValue(headphones, u"ClearDialog Level", &value);
        EXPECT_EQ(value, Kiv::Service::kClearDialogFailure);
        receiver.GetControlValue(headphones, u"GEQ Band2 Gain", &value);
        EXPECT_EQ(value, 0);
        receiver.SetControlValue(headphones, u"GEQ Enable", 1);
        const std::vector<std::string> lines = log.Lines();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
            return line.rfind("error: HubService [SetGEQEnable] the hub answered with an error: ", 0) == 0;
        }));
    }

    PCONTEXT_HANDLE_TYPE closing = headphones;
    rpc.callbacks->UnregisterListener(&closing);
    listener.join();
    EXPECT_FALSE(listening);
    receiver.RemoteClose(&headphones);
    receiver.RemoteClose(&speakers);
    component->StopServers();
    component->WaitForServers();
    component.reset();
    EXPECT_FALSE(rpc.running);
}

// The front end stops before the hub: the calls it took before its stop (those
// in flight, and one more accepted meanwhile) reach a hub that still answers.
TEST_F(RealHubTest, CallsTheFrontEndTookBeforeItsStopAreAnswered)
{
    auto component = Create(SettingsFile({ContentMode(1), true, false}, {ContentMode(0), true, false}));
    component->StartServers();
    ASSERT_TRUE(rpc.receiver);
    Kiv::Rpc::IRPCReceiver& receiver = *rpc.receiver;
    PCONTEXT_HANDLE_TYPE headphones = nullptr;
    receiver.RemoteOpenWithDeviceId(nullptr, &headphones, Kiv::Platform::Utf8ToUtf16(kFirst).c_str());

    std::atomic<bool> stopping{false};
    std::atomic<int> calls{0};
    std::vector<int> modes;  // the client's own
    std::thread client([&] {
        while (!stopping) {
            int mode = -1;
            receiver.GetOperatingMode(headphones, &mode);
            modes.push_back(mode);
            ++calls;
        }
    });
    rpc.onStop = [&] {
        const int seen = calls;
        while (calls < seen + 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        stopping = true;
        client.join();
    };
    while (calls < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    component->StopServers();
    component->WaitForServers();
    ASSERT_FALSE(client.joinable());
    ASSERT_GE(modes.size(), 5u);
    for (std::size_t i = 0; i < modes.size(); ++i) EXPECT_EQ(modes[i], 1) << "call " << i << " of " << modes.size();
    receiver.RemoteClose(&headphones);
}

}  // namespace
