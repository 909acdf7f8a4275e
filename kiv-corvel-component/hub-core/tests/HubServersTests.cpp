/*
 * Runs a real HubServers over ZeroMQ and checks its two loops from outside: requests arrive over
 * TCP from REQ clients, device events through an inproc PUSH socket. A request passes through
 * FakeHandler, then HoldingHandler, then a plain RequestHandler that ends the chain, while events
 * end in the RecordingDelegate. Some tests hold a request open to see that an event or a stop
 * waits for it. The fixture starts the servers in its constructor, so each test begins with a
 * running hub.
 */
#include "kiv/hub-core/HubServers.h"

#include "FakeHandlers.h"
#include "MsgpackBuilder.h"
#include "kiv/hub-core/KivAppException.h"
#include "kiv/hub-core/MessageHandOff.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

using namespace TestMsgpack;

std::string UniqueDeviceEndpoint()
{
    // An inproc name can be bound only once per context, and some tests run a second HubServers on
    // the fixture's context, so every call gives a new name: device-test-0, then device-test-1.
    static std::atomic<int> counter{0};
    return "inproc://device-test-" + std::to_string(counter++);
}

std::string GetStateBytes(const std::string& prefix)
{
    return Bytes(Record({{"protocolVersion", Int(1)}, {"requestType", Str("GetState")}, {"topicPrefix", Str(prefix)}}));
}

// Holds a GetState "test/hold/" until released and notes how many device
// events the delegate had seen when it returned; passes everything else on.
class HoldingHandler : public RequestHandler {
public:
    HoldingHandler(RequestHandler* successor, RecordingDelegate& delegate)
        : RequestHandler(successor), m_delegate(delegate)
    {
    }
    CorvelReply HandleRequest(const CorvelRequest& request, msgpack::zone& zone) override
    {
        const auto* getState = dynamic_cast<const CorvelRequestGetState*>(&request);
        if (getState != nullptr && getState->topicPrefix == "test/hold/") {
            // A promise can be set, and its future fetched, only once, so a test may send
            // "test/hold/" a single time; a second one would throw std::future_error here.
            entered.set_value();
            released.get_future().wait();
            // Counted before the request is passed on and answered, so an event dispatched while
            // the request was held shows up as a number above 0.
            eventsSeenOnReturn = m_delegate.Events().size();
        }
        return RequestHandler::HandleRequest(request, zone);
    }

    std::promise<void> entered;
    std::promise<void> released;
    // Read by the test after the reply, which crosses a ZeroMQ socket that
    // ThreadSanitizer does not see as an ordering.
    std::atomic<std::size_t> eventsSeenOnReturn{0};

private:
    RecordingDelegate& m_delegate;
};

class HubServersTest : public ::testing::Test {
protected:
    // m_head is declared before m_holding and so receives the address of a handler not yet
    // constructed. The chain must not be used until the constructor body starts the servers.
    explicit HubServersTest(std::int64_t maximumRequestSize = 16 * 1024 * 1024)
        : m_head(&m_holding), m_holding(&m_endOfChain, m_delegate)
    {
        // Port 0 lets the system pick a free port, so tests can run side by side; the clients
        // learn the real one from RequestEndpoint().
        m_settings.requestPort = 0;
        m_settings.deviceEndpoint = UniqueDeviceEndpoint();
        m_settings.maximumRequestSize = maximumRequestSize;
        m_servers = std::make_unique<HubServers>(m_context, m_mutex, m_head, m_delegate, m_settings);
        m_servers->StartServers();
    }

    // A REQ client in a context of its own, as an outside process would have.
    zmq::socket_t Client()
    {
        zmq::socket_t socket(m_clientContext, zmq::socket_type::req);
        // Without linger 0, destroying the client context at the end of a test could block on
        // requests that were never delivered.
        socket.set(zmq::sockopt::linger, 0);
        socket.set(zmq::sockopt::rcvtimeo, 5000);
        socket.connect(m_servers->RequestEndpoint());
        return socket;
    }

    static Reply RoundTrip(zmq::socket_t& client, const std::string& request)
    {
        client.send(zmq::buffer(request), zmq::send_flags::none);
        zmq::message_t reply;
        if (!client.recv(reply, zmq::recv_flags::none)) {
            ADD_FAILURE() << "no reply within 5 s";
            // The empty reply has no type and the error code -100, so the caller's checks on the
            // reply type fail as well.
            return {};
        }
        return ParseReply(reply.to_string_view());
    }

    zmq::context_t m_context;
    zmq::context_t m_clientContext;
    std::mutex m_mutex;
    RequestHandler m_endOfChain;
    FakeHandler m_head;
    RecordingDelegate m_delegate;
    HoldingHandler m_holding;
    HubServerSettings m_settings;
    // Declared last and therefore destroyed first, while the contexts, mutex, handlers and
    // delegate it was given by reference still exist.
    std::unique_ptr<HubServers> m_servers;
};

TEST_F(HubServersTest, BindsTheLoopbackInterface)
{
    EXPECT_EQ(m_servers->RequestEndpoint().rfind("tcp://127.0.0.1:", 0), 0u) << m_servers->RequestEndpoint();
}

TEST_F(HubServersTest, EveryRequestGetsOneReplyAndTheLoopGoesOn)
{
    zmq::socket_t client = Client();
    struct Step {
        std::string request;
        std::string replyType;
        std::int64_t errorCode;
    };
    // The code -100 is Reply's default and means that the reply carried no errorCode. "v1/nobody/"
    // matches no handler, travels to the end of the chain and comes back as error 2. All steps
    // share one REQ socket, which must alternate send and receive, so each step needs the reply to
    // the one before.
    const Step steps[] = {
        {GetStateBytes("test/echo/"), "GetState", -100},
        {"", "Error", 2},  // an empty frame from a client does not stop the hub
        {GetStateBytes("test/throw-app/"), "Error", 3},
        {GetStateBytes("test/throw-std/"), "Error", 3},
        {GetStateBytes("test/type-error/"), "Error", 2},
        {"\xc1", "Error", 2},
        {GetStateBytes("v1/nobody/"), "Error", 2},
        {GetStateBytes("test/echo/again/"), "GetState", -100},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.request);
        const Reply reply = RoundTrip(client, step.request);
        EXPECT_EQ(reply.replyType, step.replyType);
        EXPECT_EQ(reply.errorCode, step.errorCode);
    }
}

TEST_F(HubServersTest, DeviceEventsReachTheDelegateAndAFailingOneDoesNotEndTheLoop)
{
    // inproc endpoints are reachable only within one context, so the socket is made from the hub's
    // context and not from the clients'.
    zmq::socket_t push(m_context, zmq::socket_type::push);
    push.set(zmq::sockopt::linger, 0);
    push.connect(m_settings.deviceEndpoint);
    // The first event makes the delegate throw before it records anything, the second has an
    // unknown kind and is dropped, and only the third is recorded. Seeing exactly "state a 2"
    // therefore proves that the loop outlived the other two.
    for (const auto& message : {*Kiv::Audio::DeviceManager::EncodeDeviceEventMessage(
                                    Kiv::Audio::DeviceManager::DeviceEventKind::changed, "throw"),
                                std::vector<std::uint8_t>{0x07, 0x00, 0x00},
                                std::vector<std::uint8_t>{0x02, 0x00, 0x01, 0x61, 0x02}}) {
        zmq::message_t event = ReleasedMessage(message.data(), message.size());
        push.send(event, zmq::send_flags::none);
    }
    EXPECT_EQ(m_delegate.WaitFor(1), (std::vector<std::string>{"state a 2"}));
}

TEST_F(HubServersTest, ADeviceEventWaitsForTheRequestBeingServed)
{
    zmq::socket_t client = Client();
    client.send(zmq::buffer(GetStateBytes("test/hold/")), zmq::send_flags::none);
    // The event may be pushed only once the handler is inside the request; sent earlier, it could
    // be dispatched before the hold and the count would prove nothing.
    ASSERT_EQ(m_holding.entered.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);

    zmq::socket_t push(m_context, zmq::socket_type::push);
    push.set(zmq::sockopt::linger, 0);
    push.connect(m_settings.deviceEndpoint);
    const auto held = *Kiv::Audio::DeviceManager::EncodeDeviceEventMessage(
        Kiv::Audio::DeviceManager::DeviceEventKind::added, "held");
    zmq::message_t event = ReleasedMessage(held.data(), held.size());
    push.send(event, zmq::send_flags::none);
    // Time for an unguarded dispatch to reach the delegate.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    m_holding.released.set_value();

    zmq::message_t reply;
    ASSERT_TRUE(client.recv(reply, zmq::recv_flags::none));
    EXPECT_EQ(m_holding.eventsSeenOnReturn.load(), 0u);
    EXPECT_EQ(m_delegate.WaitFor(1), (std::vector<std::string>{"added held"}));
}

// A stop returns only once the request in progress has finished and both
// loops have been joined; connected clients (one idle, one with a request
// queued behind the held one) do not keep it waiting.
TEST_F(HubServersTest, StopJoinsBothLoopsAfterTheRequestInProgressWhileClientsStayConnected)
{
    zmq::socket_t served = Client();
    // A full exchange proves that this client is connected; it then stays open and silent during
    // the stop.
    EXPECT_EQ(RoundTrip(served, GetStateBytes("test/echo/")).replyType, "GetState");
    zmq::socket_t idle = Client();
    zmq::socket_t held = Client();
    held.send(zmq::buffer(GetStateBytes("test/hold/")), zmq::send_flags::none);
    ASSERT_EQ(m_holding.entered.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    zmq::socket_t waiting = Client();
    waiting.send(zmq::buffer(GetStateBytes("test/echo/")), zmq::send_flags::none);

    std::atomic<bool> heldReleased{false};
    std::atomic<bool> stopReturnedFirst{false};
    // The stop blocks until the held request ends, and this test is what releases it, so the stop
    // has to run on a thread of its own.
    auto stop = std::async(std::launch::async, [&] {
        m_servers->StopServers();
        stopReturnedFirst = !heldReleased.load();
        m_servers->WaitForServers();  // nothing left to join
    });
    // Time for a stop that does not wait for the request thread to return.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Set before the release: in the other order, a correct stop could return between the two
    // lines and be counted as too early.
    heldReleased = true;
    m_holding.released.set_value();
    stop.get();
    EXPECT_FALSE(stopReturnedFirst.load()) << "the stop returned while a request was being served";
    EXPECT_TRUE(m_servers->RequestEndpoint().empty());
}

TEST_F(HubServersTest, APortInUseStopsTheStart)
{
    const std::string endpoint = m_servers->RequestEndpoint();
    HubServerSettings settings;
    settings.requestPort = static_cast<std::uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
    settings.deviceEndpoint = UniqueDeviceEndpoint();
    HubServers second(m_context, m_mutex, m_head, m_delegate, settings);
    try {
        second.StartServers();
        ADD_FAILURE() << "started on a port in use";
    } catch (const KivIllegalStateException& e) {
        EXPECT_NE(std::string(e.what()).find(endpoint), std::string::npos) << e.what();
    }
    // The first hub keeps serving.
    zmq::socket_t client = Client();
    EXPECT_EQ(RoundTrip(client, GetStateBytes("test/echo/")).replyType, "GetState");
}

// The periodic task runs while neither requests nor device events come, and
// no more once the loops have stopped.
TEST_F(HubServersTest, ThePeriodicTaskRunsWhileTheHubIsIdle)
{
    HubServerSettings settings;
    settings.requestPort = 0;
    settings.deviceEndpoint = UniqueDeviceEndpoint();
    settings.periodicTaskInterval = std::chrono::milliseconds(1);
    std::atomic<int> runs{0};
    HubServers idle(m_context, m_mutex, m_head, m_delegate, settings, [&] { ++runs; });
    idle.StartServers();
    // Polls for at least 30 s in the worst case but ends as soon as three runs are seen, so a slow
    // machine does not fail the test.
    for (int i = 0; i < 30000 && runs < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GE(runs, 3);
    idle.StopServers();
    // StopServers has joined the loops, so the count must be final; 20 ms would leave room for
    // many runs at an interval of 1 ms.
    const int stopped = runs;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(runs, stopped);
}

TEST_F(HubServersTest, StartingTwiceIsRefused)
{
    EXPECT_THROW(m_servers->StartServers(), KivIllegalStateException);
}

class SmallRequestLimitTest : public HubServersTest {
protected:
    SmallRequestLimitTest() : HubServersTest(1024) {}
};

TEST_F(SmallRequestLimitTest, AnOversizedRequestCostsOnlyItsOwnConnection)
{
    zmq::socket_t hostile = Client();
    // 64 KiB is 64 times the limit of 1024 bytes. No reply is awaited on this socket; what counts
    // is that a second client is still served.
    hostile.send(zmq::buffer(std::string(64 * 1024, '\xdc')), zmq::send_flags::none);
    zmq::socket_t client = Client();
    EXPECT_EQ(RoundTrip(client, GetStateBytes("test/echo/")).replyType, "GetState");
}

}  // namespace
