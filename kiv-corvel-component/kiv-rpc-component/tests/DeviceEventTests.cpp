// Device-event listening against a fake hub's publication socket: published
// processing states reach the listeners of the matching form factor as
// callbacks on their own waiting call; unreadable publications are logged and
// dropped without ending the subscription.
#include "FakeHub.h"
#include "LogCapture.h"
#include "kiv/platform/Rpc.h"
#include "kiv/rpc-component/RPCCallbacks.h"
#include "kiv/rpc-component/RPCReceiver.h"
#include "kiv/rpc-component/RpcCallbackChannel.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <future>
#include <thread>

namespace {

// spdlog builds its registry on first use, inside the (uninstrumented) shared
// library; built here, before any listener thread logs, its construction is
// ordered before their logging for ThreadSanitizer too.
const auto g_defaultLogger = spdlog::default_logger();

using namespace RpcTesting;
using namespace TestMsgpack;
using Kiv::Rpc::FormFactor;
using Kiv::Rpc::PCONTEXT_HANDLE_TYPE;

// The callbacks one waiting call receives.
class RecordingChannel final : public Kiv::Rpc::IRpcCallbackChannel {
public:
    void NotifyApoModeChanged(std::int16_t rpcMode) override
    {
        std::lock_guard lock(mutex);
        // Thrown before the mode is stored, so a gone client records nothing and the error travels
        // back into the waiting ListenForDeviceEvents call.
        if (gone) throw Kiv::Rpc::RpcCallbackError("the client is gone");
        modes.push_back(rpcMode);
        changed.notify_all();
    }
    // Waits until `count` callbacks came; false after 30 s.
    bool WaitFor(std::size_t count)
    {
        return WaitUntil([count](const std::vector<std::int16_t>& modes) { return modes.size() >= count; });
    }
    // The predicate runs with the mutex held, on entry and after each wake-up, so it must not call
    // Modes() or lock the mutex itself. The result is the predicate's last value, so a timeout
    // gives false.
    template <typename Predicate>
    bool WaitUntil(Predicate predicate)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), [&] { return predicate(modes); });
    }
    // Hands out a copy, so a test can walk the modes while the listener's thread goes on
    // appending.
    std::vector<std::int16_t> Modes()
    {
        std::lock_guard lock(mutex);
        return modes;
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::int16_t> modes;
    bool gone = false;
};

// A client context, opened through a receiver, whose ListenForDeviceEvents
// call waits on its own thread.
struct Listener {
    // The order matters: the form factor and `opened` are set before the thread starts, because
    // the thread reads them without a lock. Construction does not wait for the registration, so a
    // test that needs it must poll, as WaitRegistered does.
    Listener(Kiv::Rpc::RPCCallbacks& callbacks, FormFactor formFactor) : callbacks(callbacks)
    {
        receiver.RemoteOpen(nullptr, &handle);
        Kiv::Rpc::ContextOf(handle).FormFactor = formFactor;
        opened = handle;
        thread = std::thread([this] {
            // The current channel is thread-local, so the scope has to be made on the thread that
            // makes the call.
            Kiv::Rpc::CallbackChannelScope scope(channel);
            try {
                this->callbacks.ListenForDeviceEvents(Handle());
            } catch (...) {
                // An exception leaving the thread function would terminate the whole test program;
                // it is kept here for the test to rethrow.
                failure = std::current_exception();
            }
            // Set after `failure`, so whoever sees true can read `failure` without a lock.
            finished = true;
        });
    }
    // Ends the waiting call and joins it first; only then is the context closed, so the thread no
    // longer uses it.
    ~Listener()
    {
        Stop();
        receiver.RemoteClose(&handle);
    }
    PCONTEXT_HANDLE_TYPE Handle() const { return opened; }
    // Can be called repeatedly, also after the test has joined the thread itself: the joinable
    // check skips a second join. It works on a copy of `opened`, because `handle` is already null
    // when a test closed the context.
    void Stop()
    {
        PCONTEXT_HANDLE_TYPE held = Handle();
        callbacks.UnregisterListener(&held);
        if (thread.joinable()) thread.join();
    }

    Kiv::Rpc::RPCCallbacks& callbacks;
    Kiv::Rpc::RPCReceiver receiver{nullptr};  // opens and closes; calls no hub
    PCONTEXT_HANDLE_TYPE handle = nullptr;     // null once closed
    PCONTEXT_HANDLE_TYPE opened = nullptr;     // the address it was opened at
    RecordingChannel channel;
    std::exception_ptr failure;  // read after `finished`
    std::atomic<bool> finished{false};
    std::thread thread;
};

std::string State(std::vector<std::pair<std::string, Value>> deviceTypes) { return Bytes(Record(std::move(deviceTypes))); }

// A state that gives every listener of form factors 0, 1 and 2 the mode Music.
std::string Marker()
{
    return State({{"deviceType0", DeviceStateValue(kMusic, true, false, true)},
                  {"deviceType1", DeviceStateValue(kMusic, true, false, true)},
                  {"deviceType2", DeviceStateValue(kMusic, true, false, true)}});
}

// Publishes until every listener has its first event (it is registered), then
// once more with Voice everywhere and waits for it: nothing is in flight after.
void WaitRegistered(Kiv::Rpc::RPCCallbacks& callbacks, const std::vector<Listener*>& listeners)
{
    // A state published before a listener registers never reaches it, hence the repetition, for
    // about 30 s at most (3000 rounds of 10 ms). Listeners already registered collect further
    // markers meanwhile, so the number of modes differs from run to run.
    for (Listener* listener : listeners) {
        for (int round = 0; round < 3000 && listener->channel.Modes().empty(); ++round) {
            // Two equal temporaries supply the pointer and the size; both live until the call
            // returns.
            callbacks.HandlePublication(kProductTopic, Marker().data(), Marker().size());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    const std::string voice = Bytes(Record({{"deviceType0", DeviceStateValue(kVoice, true, false, true)},
                                            {"deviceType1", DeviceStateValue(kVoice, true, false, true)},
                                            {"deviceType2", DeviceStateValue(kVoice, true, false, true)}}));
    callbacks.HandlePublication(kProductTopic, voice.data(), voice.size());
    for (Listener* listener : listeners) {
        // Mode 2 is Voice, which the rounds above never publish, so seeing it last means the
        // earlier markers have been delivered. A failed ASSERT leaves only this helper; the
        // calling test goes on.
        ASSERT_TRUE(listener->channel.WaitUntil([](const std::vector<std::int16_t>& modes) {
            return !modes.empty() && modes.back() == 2;
        }));
    }
}

TEST(DeviceEvents, PublishedStatesReachTheListenersOfTheirFormFactor)
{
    FakeHub hub;
    Kiv::Rpc::RPCCallbacks callbacks(hub.Settings());
    const std::string nilUuid = "00000000-0000-0000-0000-000000000000";
    struct Case {
        const char* what;
        std::string topic;
        std::string value;
        std::vector<std::int16_t> headphones, speakers, external;
    };
    // The last three columns are the modes expected from device types 0, 1 and 2. Music, Movie and
    // Voice arrive as 0, 1 and 2, Off as 7 and auto as 8. In the first row deviceType1 carries
    // Voice, so the speakers expect {2}. The flags of DeviceStateValue are enabled, auto on, auto
    // available.
    const Case cases[] = {
        {"each device type's mode", kProductTopic,
         State({{"deviceType0", DeviceStateValue(kMovie, true, false, true)},
                {"deviceType1", DeviceStateValue(kVoice, true, false, false)},
                {"deviceType2", DeviceStateValue(kMusic, true, false, false)}}),
         {1}, {2}, {0}},
        {"disabled headphones with a content mode are Off", kProductTopic,
         State({{"deviceType0", DeviceStateValue(kMovie, false, false, true)}}), {7}, {}, {}},
        {"a nil content mode gives no event, even disabled", kProductTopic,
         State({{"deviceType0", DeviceStateValue(nilUuid, false, false, true)},
                {"deviceType1", DeviceStateValue(nilUuid, true, true, true)}}),
         {}, {}, {}},
        {"auto mode available and on", kProductTopic,
         State({{"deviceType1", DeviceStateValue(kMovie, true, true, true)}}), {}, {8}, {}},
        {"a mode the product does not name", kProductTopic,
         State({{"deviceType0", DeviceStateValue("12345678-1234-1234-1234-123456789ABC", true, false, true)}}), {7},
         {}, {}},
        {"the version-1 topic reads the same", "v1/processing/12FB5B40-AEF8-44CF-B007-6988E058AC12/stateMap/",
         State({{"deviceType0", DeviceStateValue(kMovie, true, false, true)}}), {1}, {}, {}},
        {"another topic", "v0/geq/stateMap/0/", State({{"deviceType0", DeviceStateValue(kMovie, true, false, true)}}),
         {}, {}, {}},
        {"not msgpack", kProductTopic, std::string("\xc1", 1), {}, {}, {}},
        {"not a map", kProductTopic, Bytes(Int(4)), {}, {}, {}},
        {"a device type that is not a map", kProductTopic, State({{"deviceType0", Str("x")}}), {}, {}, {}},
        {"a content mode of 15 bytes", kProductTopic,
         State({{"deviceType0", Record({{"contentMode", Bin(std::string(15, 'x'))}, {"enabled", Bool(true)}})}}), {},
         {}, {}},
        {"a key that is not text", kProductTopic, Bytes(Map({{Int(0), DeviceStateValue(kMovie, true, false, true)}})),
         {}, {}, {}},
    };
    Listener headphones(callbacks, FormFactor::headphones);
    Listener speakers(callbacks, FormFactor::internalSpeaker);
    Listener external(callbacks, FormFactor::externalSpeaker);
    // Matches none of the published device types, so it is left out of WaitRegistered, which would
    // wait in vain for its first event.
    Listener nobody(callbacks, FormFactor::none);
    WaitRegistered(callbacks, {&headphones, &speakers, &external});
    // The baseline of each listener: registration left an unknown number of modes behind, and only
    // those after this index belong to the cases.
    std::size_t seen[3] = {headphones.channel.Modes().size(), speakers.channel.Modes().size(),
                           external.channel.Modes().size()};
    EXPECT_TRUE(callbacks.IsSubscribed());
    LogCapture log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        callbacks.HandlePublication(c.topic, c.value.data(), c.value.size());
        // The marker makes a missing event testable without a delay: it follows the case, so a
        // case that gives no event must show the marker's 0 alone.
        callbacks.HandlePublication(kProductTopic, Marker().data(), Marker().size());
        Listener* listeners[3] = {&headphones, &speakers, &external};
        const std::vector<std::int16_t>* expected[3] = {&c.headphones, &c.speakers, &c.external};
        for (int i = 0; i < 3; ++i) {
            std::vector<std::int16_t> wanted = *expected[i];
            wanted.push_back(0);  // the marker's Music
            // With 5 modes seen and {1} expected, wanted is {1, 0}: the wait is for 7 modes, and
            // those at index 5 and 6 are compared. A timeout ends the test, since the later
            // baselines would be off as well.
            ASSERT_TRUE(listeners[i]->channel.WaitFor(seen[i] + wanted.size()));
            const std::vector<std::int16_t> modes = listeners[i]->channel.Modes();
            EXPECT_EQ(std::vector<std::int16_t>(modes.begin() + static_cast<std::ptrdiff_t>(seen[i]), modes.end()),
                      wanted) << i;
            seen[i] = modes.size();
        }
    }
    EXPECT_TRUE(nobody.channel.Modes().empty());
    // Checked once after the whole table, so it shows that at least one unreadable publication was
    // logged, not which.
    EXPECT_TRUE(log.Contains("error: HubService : Could not parse as CorvelProcessingStateV2"));
}

TEST(DeviceEvents, TheSubscriptionSurvivesGarbageAndEndsWithTheLastListener)
{
    FakeHub hub;
    Kiv::Rpc::RPCCallbacks callbacks(hub.Settings());
    // Held by pointer so that each listener can be ended at a chosen point below.
    auto first = std::make_unique<Listener>(callbacks, FormFactor::headphones);
    auto second = std::make_unique<Listener>(callbacks, FormFactor::headphones);
    const std::string movie = State({{"deviceType0", DeviceStateValue(kMovie, true, false, true)}});
    const std::vector<std::vector<std::string>> garbage = {
        {kProductTopic},                                  // a part alone
        {kProductTopic, std::string("\xc1\xc1", 2)},      // not msgpack
        {kProductTopic, Bytes(Str("x"))},                 // not a map
        {kProductTopic, State({{"deviceType0", Int(1)}})},
        {kProductTopic, movie.substr(0, movie.size() / 2)},  // cut short
        {kProductTopic, movie, "a third part"},
        {std::string("\xff\xfe", 2), movie},
    };
    // The subscriber joins late: publish until both callbacks came.
    for (int round = 0; round < 600 && (first->channel.Modes().empty() || second->channel.Modes().empty()); ++round) {
        // The garbage goes out ahead of the good state in each round, so a callback in a later
        // round means the subscription has read past it.
        for (const auto& parts : garbage) hub.Publish(parts);
        hub.Publish({kProductTopic, movie});
        // A publisher drops what it sends while nobody is subscribed; 600 rounds of 50 ms allow
        // about 30 s for the connection.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(first->channel.Modes().empty());
    EXPECT_EQ(first->channel.Modes().front(), 1);
    EXPECT_EQ(second->channel.Modes().front(), 1);
    EXPECT_TRUE(callbacks.IsSubscribed());

    // The destructor unregisters and joins, so the listen call is over before the subscription is
    // checked: one listener left keeps it, none left ends it.
    first.reset();
    EXPECT_TRUE(callbacks.IsSubscribed());
    second.reset();
    EXPECT_FALSE(callbacks.IsSubscribed());

    // Unregistering a context that never listened changes nothing; a new listener subscribes again.
    Kiv::Rpc::RpcContext stranger;
    PCONTEXT_HANDLE_TYPE handle = &stranger;
    callbacks.UnregisterListener(&handle);
    Listener again(callbacks, FormFactor::headphones);
    // The earlier subscription ended with its last listener, so this one connects afresh and may
    // again miss the first publications.
    for (int round = 0; round < 600 && again.channel.Modes().empty(); ++round) {
        hub.Publish({kProductTopic, movie});
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(again.channel.Modes(), std::vector<std::int16_t>(again.channel.Modes().size(), 1));
    EXPECT_FALSE(again.channel.Modes().empty());
}

TEST(DeviceEvents, AClientThatIsGoneFailsItsCallAndKeepsItsListener)
{
    FakeHub hub;
    Kiv::Rpc::RPCCallbacks callbacks(hub.Settings());
    Listener listener(callbacks, FormFactor::internalSpeaker);
    {
        // The listener's thread reads `gone` under this mutex. Nothing has been published yet, so
        // its very first callback already fails.
        std::lock_guard lock(listener.channel.mutex);
        listener.channel.gone = true;
    }
    // Repeated because the listener may not have registered yet; the first marker that reaches it
    // makes the callback throw and ends the call.
    for (int round = 0; round < 3000 && !listener.finished; ++round) {
        callbacks.HandlePublication(kProductTopic, Marker().data(), Marker().size());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(listener.finished);
    // Joined here, so the later Stop() and the destructor only unregister.
    listener.thread.join();
    ASSERT_TRUE(listener.failure);
    EXPECT_THROW(std::rethrow_exception(listener.failure), Kiv::Rpc::RpcCallbackError);
    EXPECT_TRUE(callbacks.IsSubscribed());  // until the rundown unregisters it
    listener.Stop();
    EXPECT_FALSE(callbacks.IsSubscribed());
}

// A call may read its context before another call of the client closes it:
// the listener must not outlive the context, nor read it once freed.
TEST(DeviceEvents, AClosedContextKeepsNoListener)
{
    FakeHub hub;
    Kiv::Rpc::RPCCallbacks callbacks(hub.Settings());
    {
        SCOPED_TRACE("closed before the call registered");
        Kiv::Rpc::RPCReceiver receiver(nullptr);
        PCONTEXT_HANDLE_TYPE handle = nullptr;
        receiver.RemoteOpen(nullptr, &handle);
        // RemoteClose clears the handle passed to it; the copy keeps the old value for a call that
        // read it before the close.
        const PCONTEXT_HANDLE_TYPE held = handle;
        receiver.RemoteClose(&handle);
        // A new open must not make the stale handle act on the new client.
        PCONTEXT_HANDLE_TYPE reopened = nullptr;
        receiver.RemoteOpen(nullptr, &reopened);
        RecordingChannel channel;
        // Run on another thread so that a listen which is wrongly accepted shows up as a timeout
        // instead of blocking the test for good.
        auto call = std::async(std::launch::async, [&] {
            Kiv::Rpc::CallbackChannelScope scope(channel);
            callbacks.ListenForDeviceEvents(held);
        });
        const bool returned = call.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        if (!returned) {
            PCONTEXT_HANDLE_TYPE stale = held;
            // Releases a call that is still waiting; otherwise call.get() below would never
            // return.
            callbacks.UnregisterListener(&stale);
        }
        EXPECT_TRUE(returned);
        try {
            // get() rethrows what the call threw, so a refusal arrives here as an RpcFault.
            call.get();
            ADD_FAILURE() << "a listen on a closed context was not refused";
        } catch (const Kiv::Platform::Rpc::RpcFault& fault) {
            EXPECT_EQ(fault.Status(), RPC_X_SS_CONTEXT_MISMATCH);
        }
        EXPECT_FALSE(callbacks.IsSubscribed());
        receiver.RemoteClose(&reopened);
    }
    {
        SCOPED_TRACE("closed after the call registered, past the close's unregistering");
        Listener closing(callbacks, FormFactor::headphones);
        Listener staying(callbacks, FormFactor::headphones);
        // Both must be registered before the close; otherwise this would repeat the first case,
        // where the call is refused.
        WaitRegistered(callbacks, {&closing, &staying});
        // Only the context is closed and no UnregisterListener follows, so the call has to end
        // without one. Publications are repeated until it has, and it must return normally, with
        // no exception kept.
        closing.receiver.RemoteClose(&closing.handle);
        for (int round = 0; round < 3000 && !closing.finished; ++round) {
            callbacks.HandlePublication(kProductTopic, Marker().data(), Marker().size());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(closing.finished);
        EXPECT_FALSE(closing.failure);
        EXPECT_TRUE(callbacks.IsSubscribed());  // the other listener keeps it
        const std::size_t before = staying.channel.Modes().size();
        callbacks.HandlePublication(kProductTopic, Marker().data(), Marker().size());
        EXPECT_TRUE(staying.channel.WaitFor(before + 1));
        staying.Stop();
        EXPECT_FALSE(callbacks.IsSubscribed());
    }
}

// A close racing a listen on the same context, as RemoteClose and the
// listen's own call run on two RPC threads: the listen either is refused or
// registers and is ended by the close; no listener outlives the context.
TEST(DeviceEvents, ACloseRacingAListenLeavesNoListener)
{
    FakeHub hub;
    Kiv::Rpc::RPCCallbacks callbacks(hub.Settings());
    Kiv::Rpc::RPCReceiver receiver(nullptr);
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        PCONTEXT_HANDLE_TYPE handle = nullptr;
        receiver.RemoteOpen(nullptr, &handle);
        const PCONTEXT_HANDLE_TYPE held = handle;
        RecordingChannel channel;
        // Holds the listen back until its thread is running, so that the time taken to start a
        // thread does not decide the race.
        std::atomic<bool> go{false};
        std::thread listen([&] {
            Kiv::Rpc::CallbackChannelScope scope(channel);
            while (!go) std::this_thread::yield();
            try {
                callbacks.ListenForDeviceEvents(held);
            } catch (const Kiv::Platform::Rpc::RpcFault& fault) {
                // A refusal is one of the two allowed outcomes; the other is a normal return after
                // the close. An exception of another type would leave the thread function and end
                // the program.
                EXPECT_EQ(fault.Status(), RPC_X_SS_CONTEXT_MISMATCH);
            }
        });
        go = true;
        // Odd rounds give the listen a head start and even rounds close at once, so that both
        // orders get a chance.
        if (round % 2 == 1) std::this_thread::yield();
        receiver.RemoteClose(&handle);
        PCONTEXT_HANDLE_TYPE closing = held;
        // The handle is null after RemoteClose, so unregistering needs the copy. Coming after the
        // close, it ends a listen that had already registered.
        callbacks.UnregisterListener(&closing);
        // Joined within the round because the thread uses this round's channel and flag; a
        // listener left behind would block here.
        listen.join();
        EXPECT_FALSE(callbacks.IsSubscribed());
    }
}

// The close comes between the listen's registration and its start of the
// subscription: the subscription does not start for a listener already gone.
TEST(DeviceEvents, ACloseBetweenAListensRegistrationAndItsSubscriptionStartsNone)
{
    FakeHub hub;
    Kiv::Rpc::RPCCallbacks callbacks(hub.Settings());
    Kiv::Rpc::RPCReceiver receiver(nullptr);
    PCONTEXT_HANDLE_TYPE handle = nullptr;
    receiver.RemoteOpen(nullptr, &handle);
    const PCONTEXT_HANDLE_TYPE held = handle;
    // The hook plays the client's close at exactly this point, so the order is fixed instead of
    // raced as in the test above. It captures locals by reference, which therefore have to outlive
    // the listen.
    callbacks.SetBeforeSubscriptionStart([&] {
        receiver.RemoteClose(&handle);
        PCONTEXT_HANDLE_TYPE closing = held;
        callbacks.UnregisterListener(&closing);
    });
    RecordingChannel channel;
    std::thread listen([&] {
        Kiv::Rpc::CallbackChannelScope scope(channel);
        // Nothing is caught here: the context is still open when the call starts, so it has to
        // return normally rather than be refused.
        callbacks.ListenForDeviceEvents(held);
    });
    listen.join();
    // Null only if the hook ran and closed the context; without this check the test could pass
    // with the hook never called.
    EXPECT_EQ(handle, nullptr);
    EXPECT_FALSE(callbacks.IsSubscribed());
}

TEST(DeviceEvents, ACallbackOutsideAnRpcCallFails)
{
    // No CallbackChannelScope is alive on the test's own thread, so there is no channel to call
    // back on.
    EXPECT_THROW(Kiv::Rpc::NotifyApoModeChanged(0), Kiv::Rpc::RpcCallbackError);
}

}  // namespace
