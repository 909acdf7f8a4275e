// The RPC server component on the local RPC stand-in, called through the
// client library: each procedure reaches the receiver or the callbacks with
// its parameters converted, the unserved ones answer at once, and the
// component starts, fails and stops as its callers rely on.
#include "FakeHub.h"
#include "LogCapture.h"
#include "kiv/platform/Rpc.h"
#include "kiv/platform/Utf16.h"
#include "kiv/rpc-client/KivRpcClient.h"
#include "kiv/rpc-component/RPCCallbacks.h"
#include "kiv/rpc-component/RPCComponent.h"
#include "kiv/rpc-component/RPCImplementation.h"
#include "kiv/rpc-component/RPCReceiver.h"
#include "kiv/rpc-component/RpcCallbackChannel.h"
#include "kiv/testing/TempDirectory.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

namespace {

using Kiv::Platform::Rpc::RpcFault;
using Kiv::Platform::Rpc::WireReader;
using Kiv::Platform::Rpc::WireWriter;
using Kiv::Rpc::PCONTEXT_HANDLE_TYPE;
using Kiv::RpcClient::KivRpcClient;

// The handlers write this record on the server's side while the test thread reads it. The mutex
// guards seen and released, and each addition signals changed so that a test can wait for a call
// rather than sleep. modeNumber is set by the test before it makes the call that reads it.
struct Calls {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> seen;
    int modeNumber = 0;     // what GetOperatingMode answers
    bool released = false;  // the listener was unregistered

    void Add(std::string call)
    {
        std::lock_guard lock(mutex);
        seen.push_back(std::move(call));
        changed.notify_all();
    }
    // Hands over the recorded calls and leaves the list empty, so each expectation sees just the
    // calls made since the previous Take. It locks the mutex itself, so a test already holding
    // that mutex must read seen directly.
    std::vector<std::string> Take()
    {
        std::lock_guard lock(mutex);
        return std::exchange(seen, {});
    }
};

class RecordingReceiver final : public Kiv::Rpc::IRPCReceiver {
public:
    explicit RecordingReceiver(Calls& calls) : m_calls(calls) {}
    void RemoteOpen(Kiv::Rpc::handle_t, PCONTEXT_HANDLE_TYPE* context) override
    {
        m_calls.Add("RemoteOpen");
        *context = NewContext();
    }
    void RemoteOpenWithDeviceId(Kiv::Rpc::handle_t, PCONTEXT_HANDLE_TYPE* context, const char16_t* id) override
    {
        m_calls.Add("RemoteOpenWithDeviceId " + Kiv::Platform::Utf16ToUtf8(id));
        *context = NewContext();
    }
    // The context is built by placement new in memory from MIDL_user_allocate, so a plain delete
    // would not match it: RemoteClose has to run the destructor and hand the memory to
    // MIDL_user_free.
    static void* NewContext() { return new (MIDL_user_allocate(sizeof(Kiv::Rpc::RpcContext))) Kiv::Rpc::RpcContext(); }
    void RemoteClose(PCONTEXT_HANDLE_TYPE* context) override
    {
        m_calls.Add("RemoteClose");
        // Destroy, free, then null, in that order. By RPC convention a context handle that comes
        // back null is closed, so no rundown follows for it.
        static_cast<Kiv::Rpc::RpcContext*>(*context)->~RpcContext();
        MIDL_user_free(*context);
        *context = nullptr;
    }
    void SetOperatingMode(PCONTEXT_HANDLE_TYPE, int mode) override { m_calls.Add("SetOperatingMode " + std::to_string(mode)); }
    bool GetOperatingMode(PCONTEXT_HANDLE_TYPE, int* mode) override
    {
        m_calls.Add("GetOperatingMode");
        *mode = m_calls.modeNumber;
        return true;
    }
    bool SetControlValue(PCONTEXT_HANDLE_TYPE, const char16_t* name, int value) override
    {
        m_calls.Add("SetControlValue " + Kiv::Platform::Utf16ToUtf8(name) + " " + std::to_string(value));
        return true;
    }
    bool GetControlValue(PCONTEXT_HANDLE_TYPE, const char16_t* name, int* value) override
    {
        m_calls.Add("GetControlValue " + Kiv::Platform::Utf16ToUtf8(name));
        // The comparison is exact, including case. For any other name *value is left as the caller
        // set it, which is how the test can tell a value the receiver wrote (77) from an untouched
        // one (0).
        if (std::u16string_view(name) == u"GEQ Enable") *value = 77;
        return true;
    }
    void ResetToFactoryDefaults(PCONTEXT_HANDLE_TYPE) override { m_calls.Add("ResetToFactoryDefaults"); }

private:
    Calls& m_calls;
};

// Calls back Automatic twice, then waits to be unregistered.
class RecordingCallbacks final : public Kiv::Rpc::IRPCCallbacks {
public:
    explicit RecordingCallbacks(Calls& calls) : m_calls(calls) {}
    void ListenForDeviceEvents(PCONTEXT_HANDLE_TYPE) override
    {
        // Recorded before the callbacks are sent, so a test that waits for this entry knows the
        // listener has reached the server, not that its callbacks have arrived.
        m_calls.Add("ListenForDeviceEvents");
        Kiv::Rpc::NotifyApoModeChanged(8);
        Kiv::Rpc::NotifyApoModeChanged(8);
        std::unique_lock lock(m_calls.mutex);
        // The predicate also covers an unregistration that comes before this wait begins: released
        // is then already true and the call returns at once.
        m_calls.changed.wait(lock, [&] { return m_calls.released; });
    }
    // Adds to seen directly because Add would lock the same non-recursive mutex again. Setting
    // released under the lock keeps the wake-up from being lost between the listener's check and
    // its wait. Nothing sets released back to false, so it holds for the rest of the test.
    void UnregisterListener(PCONTEXT_HANDLE_TYPE*) override
    {
        std::lock_guard lock(m_calls.mutex);
        m_calls.seen.push_back("UnregisterListener");
        m_calls.released = true;
        m_calls.changed.notify_all();
    }

private:
    Calls& m_calls;
};

// Writes the capability file naming the current user, for instance "uid 1000" for user 1000. The
// server thread reads the file as it starts, so this has to come before Start.
void AllowThisUser()
{
    std::filesystem::create_directories(CapabilityFile(Kiv::Rpc::kCompanionAppCapability).parent_path());
    Kiv::Testing::WriteFile(CapabilityFile(Kiv::Rpc::kCompanionAppCapability), "uid " + std::to_string(::getuid()) + "\n");
}

// Start returns before the server listens, so callers poll: up to 3000 rounds with a sleep of at
// least 1 ms each. The state is asked for once more at the end, so the result is right even if
// listening began during the last sleep.
bool WaitUntilListening()
{
    for (int i = 0; i < 3000 && RpcMgmtIsServerListening(nullptr) != RPC_S_OK; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return RpcMgmtIsServerListening(nullptr) == RPC_S_OK;
}

class RpcServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        AllowThisUser();
        // Both pointers are declared with the interface type because SetHandlers empties the
        // caller's own variables, as the check after it shows. A unique_ptr to the derived class
        // would only convert to a temporary.
        std::unique_ptr<Kiv::Rpc::IRPCReceiver> receiver = std::make_unique<RecordingReceiver>(calls);
        std::unique_ptr<Kiv::Rpc::IRPCCallbacks> callbacks = std::make_unique<RecordingCallbacks>(calls);
        component.SetHandlers(receiver, callbacks);
        EXPECT_FALSE(receiver || callbacks);
        component.Start();
        for (int i = 0; i < 3000 && RpcMgmtIsServerListening(nullptr) != RPC_S_OK; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    void TearDown() override
    {
        // The first Stop reports that it stopped something, the second that there was nothing left
        // to stop. Stopping comes before the slots are emptied, so no server call is still using a
        // handler when it is destroyed.
        EXPECT_TRUE(component.Stop());
        EXPECT_FALSE(component.IsRunning());
        EXPECT_FALSE(component.Stop());
        // The slots live outside the component and would keep the handlers beyond this test, while
        // those handlers refer to the calls member of this fixture.
        Kiv::Rpc::ReceiverSlot().reset();
        Kiv::Rpc::CallbacksSlot().reset();
    }

    // Members are destroyed in reverse order: the component goes first, then the calls its
    // handlers write to, then the temporary root.
    Kiv::Testing::TempSystemRoot root;
    Calls calls;
    Kiv::Rpc::RPCComponent component;
};

TEST_F(RpcServerTest, ProceduresReachTheReceiverWithTheirParameters)
{
    KivRpcClient client;
    client.Open(u"{0.0.0.00000000}.{a}");
    EXPECT_EQ(calls.Take(), std::vector<std::string>{"RemoteOpenWithDeviceId {0.0.0.00000000}.{a}"});

    // RPC operating mode -> the number the receiver is given.
    const std::pair<std::int16_t, int> set[] = {{0, 0}, {1, 1}, {2, 2}, {3, 4}, {6, 5}, {7, 6}, {8, 3}, {4, 6}, {5, 6}};
    // The two numberings part from 3 on: RPC mode 8 arrives as 3, and 3 arrives as 4. Modes 4, 5
    // and 7 all arrive as 6, so the mapping cannot simply be turned round for the way back.
    for (const auto& [rpc, number] : set) {
        client.SetOperatingMode(rpc);
        EXPECT_EQ(calls.Take(), std::vector<std::string>{"SetOperatingMode " + std::to_string(number)}) << rpc;
    }
    // The receiver's number -> the RPC operating mode returned.
    const std::pair<int, std::int16_t> get[] = {{0, 0}, {3, 8}, {4, 3}, {5, 6}, {6, 7}, {9, 7}};
    // On the way back 3 becomes 8 and 6 becomes 7. The 9 is a number the table above never
    // produces, and it also comes back as 7.
    for (const auto& [number, rpc] : get) {
        calls.modeNumber = number;
        EXPECT_EQ(client.GetOperatingMode(), rpc) << number;
        EXPECT_EQ(calls.Take(), std::vector<std::string>{"GetOperatingMode"});
    }

    client.SetControlValue(u"GEQ Band3 Gain", -2);
    EXPECT_EQ(client.GetControlValue(u"GEQ Enable"), 77);
    EXPECT_EQ(client.GetControlValue(u"geq enable"), 0);  // not written by the receiver
    client.ResetToFactoryDefaults();
    // These two procedures are called by number with hand-written parameters. Neither the flag nor
    // the endpoint id shows at the receiver: both calls end in the same ResetToFactoryDefaults as
    // the plain one.
    WireWriter flag;
    flag.Boolean(true);
    client.CallWithContext(Kiv::Rpc::kResetToDefaultsAllEndpoints, flag);
    WireWriter idAndFlag;
    idAndFlag.WideString(u"{0.0.0.00000000}.{b}");
    idAndFlag.Boolean(false);
    client.CallWithContext(Kiv::Rpc::kResetToDefaultsForAnEndpoint, idAndFlag);
    // One Take covers the whole batch, so the order of the six calls is checked as well as their
    // text.
    EXPECT_EQ(calls.Take(), (std::vector<std::string>{"SetControlValue GEQ Band3 Gain -2", "GetControlValue GEQ Enable",
                                                      "GetControlValue geq enable", "ResetToFactoryDefaults",
                                                      "ResetToFactoryDefaults", "ResetToFactoryDefaults"}));

    // Unserved procedures answer at once: TRUE, or nothing at all.
    const std::vector<std::uint8_t> yes = client.CallWithContext(17);
    // The reply is the single byte 1, a TRUE on the wire, while procedure 22 replies with no
    // bytes. The empty Take afterwards shows that neither call got to the receiver.
    EXPECT_EQ(yes, std::vector<std::uint8_t>{1});
    EXPECT_TRUE(client.CallWithContext(22).empty());
    EXPECT_TRUE(calls.Take().empty());

    client.Close();
    EXPECT_EQ(client.Context(), 0u);
    // Closing unregisters the listener too, after the receiver's close, even though this client
    // never listened.
    EXPECT_EQ(calls.Take(), (std::vector<std::string>{"RemoteClose", "UnregisterListener"}));
}

TEST_F(RpcServerTest, AWaitingListenerIsCalledBackAndEndsWithTheClose)
{
    KivRpcClient client;
    client.Open();
    std::vector<std::int16_t> modes;
    std::mutex modesMutex;
    // Listening blocks until the server side returns, so it needs a thread of its own; the same
    // client is used from the test thread meanwhile.
    std::thread listening([&] {
        client.ListenForDeviceEvents([&](std::int16_t mode) {
            std::lock_guard lock(modesMutex);
            modes.push_back(mode);
        });
    });
    {
        std::unique_lock lock(calls.mutex);
        // Wait until the listener is in place. Without this the calls below could overtake it, and
        // the order expected at the end would not hold.
        ASSERT_TRUE(calls.changed.wait_for(lock, std::chrono::seconds(30), [&] {
            return std::find(calls.seen.begin(), calls.seen.end(), "ListenForDeviceEvents") != calls.seen.end();
        }));
    }
    EXPECT_EQ(client.GetOperatingMode(), 0);  // other calls go on meanwhile
    // The close leads to UnregisterListener, which sets released; the waiting handler then
    // returns, the client's listening call ends, and the join can finish.
    client.Close();
    listening.join();
    // Read without modesMutex, since the thread that filled the list has been joined. Two equal
    // entries show that a repeated mode is delivered again and not merged.
    EXPECT_EQ(modes, (std::vector<std::int16_t>{8, 8}));
    EXPECT_EQ(calls.Take(), (std::vector<std::string>{"RemoteOpen", "ListenForDeviceEvents", "GetOperatingMode",
                                                      "RemoteClose", "UnregisterListener"}));
}

TEST_F(RpcServerTest, AVanishedClientsContextIsRunDown)
{
    {
        KivRpcClient client;
        client.Open();
        client.ForgeContext(0);  // the client forgets it: only the rundown closes it
    }
    // The rundown happens on the server's side at some moment after the client is gone, so the
    // test waits for the third entry. seen is then compared directly, because Take would lock the
    // mutex held here.
    std::unique_lock lock(calls.mutex);
    ASSERT_TRUE(calls.changed.wait_for(lock, std::chrono::seconds(30), [&] { return calls.seen.size() >= 3; }));
    EXPECT_EQ(calls.seen, (std::vector<std::string>{"RemoteOpen", "RemoteClose", "UnregisterListener"}));
}

TEST_F(RpcServerTest, AStringWithANullInsideIsRefusedBeforeTheReceiver)
{
    KivRpcClient client;
    // Turns a call into its status: the one carried by the fault, or RPC_S_OK if none was thrown.
    const auto statusOf = [](const std::function<void()>& call) -> long {
        try {
            call();
        } catch (const RpcFault& fault) {
            return fault.Status();
        }
        return RPC_S_OK;
    };
    // The explicit length keeps the null in the string. Built from the literal alone, it would end
    // after the 20 characters before the null and be a valid id.
    const std::u16string deviceId(u"{0.0.0.00000000}.{a}\0{b}", 23);
    EXPECT_EQ(statusOf([&] { client.Open(deviceId); }), RPC_X_BAD_STUB_DATA);
    client.Open(u"{0.0.0.00000000}.{a}");
    // One name has the null in the middle and one has it as its last character; a trailing null is
    // refused too. The size in the failure message, 10 or 11, tells which one failed.
    const std::u16string names[] = {std::u16string(u"GEQ\0Enable", 10), std::u16string(u"GEQ Enable\0", 11)};
    for (const std::u16string& name : names) {
        EXPECT_EQ(statusOf([&] { client.SetControlValue(name, 1); }), RPC_X_BAD_STUB_DATA) << name.size();
        EXPECT_EQ(statusOf([&] { client.GetControlValue(name); }), RPC_X_BAD_STUB_DATA) << name.size();
    }
    // Only the well-formed open was recorded. It also shows that the same client can still open
    // after a refused attempt.
    EXPECT_EQ(calls.Take(), std::vector<std::string>{"RemoteOpenWithDeviceId {0.0.0.00000000}.{a}"});
}

TEST(RpcServerComponent, StartsFailsAndStops)
{
    Kiv::Testing::TempSystemRoot root;
    Kiv::Rpc::RPCComponent never;
    // Stopping a component that was never started does no harm and returns false.
    EXPECT_FALSE(never.Stop());
    EXPECT_FALSE(never.IsRunning());

    // Without the companion app's capability, or with a capability that
    // names nobody, the server thread ends with its error before it listens;
    // the component reports running until it is stopped.
    const std::filesystem::path capability = CapabilityFile(Kiv::Rpc::kCompanionAppCapability);
    struct Case {
        std::optional<std::string> file;  // none: no capability file
        const char* error;
    };
    const Case cases[] = {
        {std::nullopt, "error: RPC server failed: GetSecurityDescriptor DeriveCapabilitySidsFromName error "},
        {"", "error: RPC server failed: GetSecurityDescriptor capabilitySidCount incorrect  "},
        {"# nobody yet\nuid -3\nuser 1000\n", "error: RPC server failed: GetSecurityDescriptor capabilitySidCount incorrect  "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        // Clears what the previous case wrote, so that a case without a file really runs without
        // one.
        std::filesystem::remove(capability);
        if (c.file) Kiv::Testing::WriteFile(capability, *c.file);
        // A fresh capture for each case: the last two expect the same text, and an older line
        // would satisfy the later one before its own failure happened.
        LogCapture log;
        Kiv::Rpc::RPCComponent failing;
        failing.Start();
        EXPECT_TRUE(failing.IsRunning());
        for (int i = 0; i < 3000 && !log.Contains(c.error); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(log.Contains(c.error));
        EXPECT_FALSE(log.Contains("info: RPC server is running: "));
        EXPECT_NE(RpcMgmtIsServerListening(nullptr), RPC_S_OK);
        EXPECT_THROW(KivRpcClient client, RpcFault);  // no endpoint: nobody is let in, and it shows
        // Stop returns true although the server thread has already ended by itself: what counts is
        // that the component was started and not yet stopped.
        EXPECT_TRUE(failing.Stop());
        EXPECT_FALSE(failing.IsRunning());
    }
}

TEST(RpcServerComponent, EmptySlotsAnswerWithoutAService)
{
    Kiv::Testing::TempSystemRoot root;
    std::filesystem::create_directories(CapabilityFile(Kiv::Rpc::kCompanionAppCapability).parent_path());
    Kiv::Testing::WriteFile(CapabilityFile(Kiv::Rpc::kCompanionAppCapability), "uid " + std::to_string(::getuid()) + "\n");
    LogCapture log;
    Kiv::Rpc::RPCComponent component;
    // No handlers are set here, so this relies on both slots being empty. That is why tests that
    // fill the slots reset them when they finish.
    component.Start();
    for (int i = 0; i < 3000 && RpcMgmtIsServerListening(nullptr) != RPC_S_OK; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    {
        KivRpcClient client;
        // The open itself does not throw without a receiver; the context simply stays 0, and the
        // failure shows at the first call that needs one.
        client.Open();
        EXPECT_EQ(client.Context(), 0u);  // no receiver: no context
        EXPECT_THROW(client.GetOperatingMode(), RpcFault);  // a null context is refused by the runtime
    }
    EXPECT_TRUE(log.Contains("info: No RPC service available!"));
    EXPECT_TRUE(component.Stop());
}

// A stop that gives up (the server thread has not reached listening within
// its wait: here it blocks reading the capability file, a FIFO nobody writes
// yet) leaves the thread attached; a start then is refused with a log line
// instead of ending the process, and starts again once that thread is done.
TEST(RpcServerComponent, AStartAfterAFailedStopIsRefusedUntilTheOldThreadEnds)
{
    Kiv::Testing::TempSystemRoot root;
    const std::filesystem::path capability = CapabilityFile(Kiv::Rpc::kCompanionAppCapability);
    std::filesystem::create_directories(capability.parent_path());
    // Opening a FIFO for reading blocks until someone opens it for writing, which holds the server
    // thread at a known point before it listens.
    ASSERT_EQ(::mkfifo(capability.c_str(), 0600), 0);
    LogCapture log;
    Kiv::Rpc::RPCComponent component;
    component.Start();
    EXPECT_FALSE(component.Stop());
    EXPECT_TRUE(component.IsRunning());
    component.Start();
    EXPECT_TRUE(log.Contains("error: RPC server start refused: the server thread of the last start is still running"));

    {
        // Opening the writing end releases the reader, and closing it at the end of the block
        // gives the reader its end of file.
        std::ofstream writer(capability);  // lets the blocked server thread read on
        writer << "uid " << ::getuid() << "\n";
    }
    // It is the thread of the first start that listens now; the refused start left nothing behind
    // to run later.
    ASSERT_TRUE(WaitUntilListening());
    EXPECT_TRUE(component.Stop());
    // The FIFO must go first: writing the capability to it would block with no reader, whereas
    // AllowThisUser now creates an ordinary file.
    std::filesystem::remove(capability);
    AllowThisUser();
    component.Start();
    ASSERT_TRUE(WaitUntilListening());
    EXPECT_TRUE(component.Stop());
}

// A stop under load, twenty times: the calls in flight end at once (their
// hub requests are not waited out: the hub here never answers and the hub
// client would wait an hour), the endpoint is free when Stop returns, and
// the next start serves again, with new handlers or with the same ones.
TEST(RpcServerComponent, AStopUnderLoadEndsTheCallsInFlightAndFreesTheEndpoint)
{
    using namespace RpcTesting;
    using namespace TestMsgpack;
    Kiv::Testing::TempSystemRoot root;
    AllowThisUser();
    LogCapture log;
    FakeHub hub;
    const HubServiceSettings settings = hub.Settings(std::chrono::hours(1));
    const std::string movie = GetStateReply(Record(
        {{kProductTopic, Record({{"deviceType0", DeviceStateValue(kMovie, true, false, false)}})}}));
    hub.SetResponder([movie](const msgpack::object&) { return movie; });
    constexpr const char16_t* kHeadphones = u"{0.0.0.00000000}.{headphones}";
    Kiv::Rpc::RPCComponent component;
    for (int cycle = 0; cycle < 20; ++cycle) {
        SCOPED_TRACE(cycle);
        // Even cycles install new handlers, odd ones start again with those of the cycle before,
        // so a stop must leave the handlers in the slots fit for use.
        if (cycle % 2 == 0) {
            std::unique_ptr<Kiv::Rpc::IRPCReceiver> receiver =
                std::make_unique<Kiv::Rpc::RPCReceiver>(std::make_unique<Kiv::Service::HubService>(settings));
            std::unique_ptr<Kiv::Rpc::IRPCCallbacks> callbacks = std::make_unique<Kiv::Rpc::RPCCallbacks>(settings);
            component.SetHandlers(receiver, callbacks);
        }
        // The hub has to answer again for the check after the start; the cycle before left it
        // silent.
        hub.SetSilent(false);
        component.Start();
        ASSERT_TRUE(WaitUntilListening());
        {
            KivRpcClient client;
            client.Open(kHeadphones);
            EXPECT_EQ(client.GetOperatingMode(), 1) << "the start does not serve";
        }
        // Drops the requests made by the check above. Otherwise the wait further down would take
        // them for calls in flight and stop the server before any load.
        hub.TakeRequests();
        hub.SetSilent(true);

        std::atomic<bool> done{false};
        std::vector<std::thread> clients;
        // Clients 0 and 2 query the mode and 1 and 3 set it, with client 3 listening first. The
        // fault is caught inside each thread because an exception leaving a std::thread ends the
        // process.
        for (int n = 0; n < 4; ++n) {
            clients.emplace_back([&, n] {
                try {
                    KivRpcClient client;
                    client.Open(kHeadphones);
                    if (n == 3) client.ListenForDeviceEvents([](std::int16_t) {});
                    while (!done) {
                        if (n % 2 == 0) {
                            client.GetOperatingMode();
                        } else {
                            client.SetOperatingMode(0);
                        }
                    }
                } catch (const RpcFault&) {
                    // the server went away under the call
                }
            });
        }
        bool inFlight = false;
        for (int i = 0; i < 30000 && !inFlight; ++i) {
            // A request seen here was sent after the hub went silent, so the server call behind it
            // is still waiting for an answer when Stop is called.
            inFlight = !hub.TakeRequests().empty();
            if (!inFlight) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(inFlight) << "no hub request was in flight";

        EXPECT_TRUE(component.Stop());
        EXPECT_FALSE(std::filesystem::exists(Kiv::Platform::Rpc::EndpointPath(Kiv::Rpc::kRpcEndpoint)));
        try {
            // Connecting happens in the constructor, so reaching the next line would mean
            // something still answers. The status must be the one for an absent server, not just
            // any fault.
            Kiv::Platform::Rpc::ClientBinding late(Kiv::Rpc::kRpcEndpoint);
            ADD_FAILURE() << "the endpoint still answers after the stop";
        } catch (const RpcFault& fault) {
            EXPECT_EQ(fault.Status(), RPC_S_SERVER_UNAVAILABLE);
        }
        done = true;
        // The joins can finish only because the stop ended the calls; done ends the loop of a
        // client that is between two calls.
        for (std::thread& client : clients) client.join();
    }
    EXPECT_TRUE(log.Contains("error: HubService [GetDeviceStateForFormFactor] the request ended: the RPC server is stopping"));
    Kiv::Rpc::ReceiverSlot().reset();
    Kiv::Rpc::CallbacksSlot().reset();
}

}  // namespace
