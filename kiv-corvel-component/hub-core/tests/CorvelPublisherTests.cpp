/*
 * Sends requests and device events into a CorvelPublisher and watches what leaves it: persisted
 * entries on a PAIR socket, publications on a SUB socket, and replies as return values. SetUp
 * connects both sockets and lets a test begin only once the subscription has been seen to work.
 * Pub and Get build the requests, Topics turns a reply into a comparable string, and Receive takes
 * one message from either socket.
 */
#include "ChainFixture.h"

#include "kiv/hub-core/CorvelPublisher.h"
#include "kiv/hub-core/MessageHandOff.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

using namespace ChainFixture;
using namespace TestMsgpack;

namespace {

// An inproc name is visible only within one context, which is why the peer and the publisher share
// the fixture's.
constexpr const char* kSettingsEndpoint = "inproc://settings";

struct Message {
    std::string topic;
    std::string value;
    friend bool operator==(const Message&, const Message&) = default;
};

// Two-part messages from `socket`, nothing after 5 s.
std::optional<Message> Receive(zmq::socket_t& socket)
{
    zmq::message_t topic;
    zmq::message_t value;
    // Exactly two parts count as a message. A timeout, a lone part or a third part gives nullopt,
    // so a comparison with a Message fails.
    if (!socket.recv(topic) || !topic.more() || !socket.recv(value) || value.more()) {
        return std::nullopt;
    }
    AcquireMessageBytes(topic);
    AcquireMessageBytes(value);
    return Message{topic.to_string(), value.to_string()};
}

class CorvelPublisherTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A missing message fails the test after 5 s instead of hanging it, and linger 0 keeps the
        // socket from holding up the context's shutdown.
        settingsPeer.set(zmq::sockopt::rcvtimeo, 5000);
        settingsPeer.set(zmq::sockopt::linger, 0);
        settingsPeer.connect(kSettingsEndpoint);
        publisher.StartPublishing();
        subscriber.set(zmq::sockopt::rcvtimeo, 5000);
        subscriber.set(zmq::sockopt::linger, 0);
        subscriber.set(zmq::sockopt::subscribe, "");
        subscriber.connect(publisher.PublishEndpoint());
        // Publish probes until one arrives: from then on the subscription is live.
        for (;;) {
            // A PUB socket drops what it sends before a subscription has reached it, and connect
            // does not wait for that. Device removals suit as probes because they are not kept as
            // state.
            publisher.PublishDeviceRemoved("probe");
            zmq::pollitem_t item{subscriber.handle(), 0, ZMQ_POLLIN, 0};
            if (zmq::poll(&item, 1, std::chrono::milliseconds(50)) > 0) break;
        }
        // Probes from earlier rounds may have queued up as well, and a test would take them for
        // its own first message.
        while (true) {
            zmq::message_t part;
            if (!subscriber.recv(part, zmq::recv_flags::dontwait)) break;
        }
    }

    CorvelReply Pub(const Value& stateMap, std::uint32_t flags, std::int32_t minimum = 0, std::int32_t maximum = 1,
                    std::int32_t version = 1)
    {
        const std::string bytes = Bytes(stateMap);
        // The values put into the request are shallow: their arrays and maps live in this handle.
        // It is stored in the fixture so that they stay valid beyond this call.
        handles.push_back(msgpack::unpack(bytes.data(), bytes.size()));
        CorvelRequestPubState request;
        request.protocolVersion = version;
        request.minimumProtocolVersion = minimum;
        request.maximumProtocolVersion = maximum;
        request.rawFlags = flags;
        for (const auto& [topic, value] : handles.back().get().as<std::map<std::string, msgpack::object>>()) {
            request.stateMap.emplace(topic, value);
        }
        return publisher.HandleRequest(request, zone);
    }
    CorvelReply Get(const std::string& prefix, std::int32_t version = 1)
    {
        CorvelRequestGetState request;
        request.protocolVersion = version;
        request.topicPrefix = prefix;
        return publisher.HandleRequest(request, zone);
    }
    // "Error <code> <message>" or the topics of the GetState reply.
    static std::string Topics(const CorvelReply& reply)
    {
        if (const auto* error = std::get_if<CorvelReplyError>(&reply)) {
            return "Error " + std::to_string(error->errorCode) + " " + error->message;
        }
        const auto* got = std::get_if<CorvelReplyGetState>(&reply);
        if (got == nullptr) return "Success";
        std::string topics;
        // Going through std::map sorts the topics, so the expected strings do not depend on the
        // order within the reply.
        for (const auto& [topic, value] : got->stateMap.as<std::map<std::string, msgpack::object>>()) {
            topics += (topics.empty() ? "" : " ") + topic;
        }
        return topics;
    }

    // Declared first and so destroyed last: closing a context waits until its sockets are closed.
    zmq::context_t context;
    zmq::socket_t settingsPeer{context, zmq::socket_type::pair};
    // The wildcard lets the system pick a free port, so SetUp has to ask the publisher for the
    // address.
    CorvelPublisher publisher{context, "tcp://127.0.0.1:*", kSettingsEndpoint};
    zmq::socket_t subscriber{context, zmq::socket_type::sub};
    msgpack::zone zone;
    std::vector<msgpack::object_handle> handles;
};

TEST_F(CorvelPublisherTest, PubStateIsKeptPublishedAndPersisted)
{
    EXPECT_TRUE(std::holds_alternative<CorvelReplySuccess>(
        Pub(Record({{"v0/custom/a/", Int(5)}, {"v0/custom/b/", Str("x")}}), 1)));
    EXPECT_TRUE(std::holds_alternative<CorvelReplySuccess>(Pub(Record({{"v0/custom/c/", Bool(true)}}), 0)));
    // Persisted entries only on the PAIR socket; every entry on the PUB socket, in topic order.
    EXPECT_EQ(Receive(settingsPeer), (Message{"v0/custom/a/", Bytes(Int(5))}));
    EXPECT_EQ(Receive(settingsPeer), (Message{"v0/custom/b/", Bytes(Str("x"))}));
    EXPECT_EQ(Receive(subscriber), (Message{"v0/custom/a/", Bytes(Int(5))}));
    EXPECT_EQ(Receive(subscriber), (Message{"v0/custom/b/", Bytes(Str("x"))}));
    EXPECT_EQ(Receive(subscriber), (Message{"v0/custom/c/", Bytes(Bool(true))}));

    // The kept copy outlives the request's memory and is replaced as a whole.
    handles.clear();
    // Replaces an integer by an array under the same topic. The "x" of the second entry can now
    // only come from the publisher's own copy, as the handles are gone.
    Pub(Record({{"v0/custom/a/", Array({Int(1), Int(2)})}}), 0);
    const CorvelReply reply = Get("v0/custom/");
    ASSERT_TRUE(std::holds_alternative<CorvelReplyGetState>(reply));
    msgpack::sbuffer packed;
    PackReply(reply, packed);
    const Reply parsed = ParseReply({packed.data(), packed.size()});
    EXPECT_EQ(parsed.stateMap, R"({"v0\/custom\/a\/":[1,2],"v0\/custom\/b\/":"x","v0\/custom\/c\/":true})");
}

TEST_F(CorvelPublisherTest, PersistingNeedsTheLatestFormat)
{
    // The flag is the same as in the accepted calls above; the maximum version of 2 instead of 1
    // is what gets this refused.
    const CorvelReply reply = Pub(Record({{"v0/custom/a/", Int(1)}, {"v0/custom/b/", Int(2)}}), 1, 0, 2);
    const auto* error = std::get_if<CorvelReplyError>(&reply);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->errorCode, 2);
    EXPECT_STREQ(error->message, "Settings can only be persisted in the latest format");
    // The first entry is kept, the second never looked at; neither reached a socket.
    EXPECT_EQ(Topics(Get("v0/custom/", 1)), "v0/custom/a/");
    // Each socket delivers in order, so a leaked earlier entry would arrive before the marker.
    // This shows that nothing was sent without waiting for a timeout.
    Pub(Record({{"v0/custom/marker/", Int(9)}}), 1);
    EXPECT_EQ(Receive(settingsPeer), (Message{"v0/custom/marker/", Bytes(Int(9))}));
    EXPECT_EQ(Receive(subscriber), (Message{"v0/custom/marker/", Bytes(Int(9))}));
}

TEST_F(CorvelPublisherTest, GetStateAnswers)
{
    Pub(Record({{kV2Topic, Int(2)}, {kV1Topic, Int(1)}}), 1, 1, 1);
    Pub(Record({{"v0/processing/tolvan/stateMap/", Int(0)}}), 0, 0, 0);
    Pub(Record({{"v0/geq/stateMap/1/", Int(3)}}), 1, 0, 1);
    // An ordinary prefix selects topics that start with it and whose version range includes the
    // request's version: "v0/" at 0 finds both v0 entries, at 1 only the one published for 0 to 1.
    // "v1/allsettings/" instead gives the three entries published with flag 1, even at version 0,
    // which lies outside the range of two of them. Version 2 is refused before any matching shows.
    const std::tuple<std::string, std::int32_t, std::string> cases[] = {
        {"v1/allsettings/", 0, "v0/geq/stateMap/1/ " + kV1Topic + " " + kV2Topic},
        {"v1/allsettings/", 1, "v0/geq/stateMap/1/ " + kV1Topic + " " + kV2Topic},
        {"v0/allsettings/", 0, "Error 2 No matching state found"},
        {"v0/", 0, "v0/geq/stateMap/1/ v0/processing/tolvan/stateMap/"},
        {"v0/", 1, "v0/geq/stateMap/1/"},
        {kV1Topic, 1, kV1Topic},
        {kV1Topic, 0, "Error 2 No matching state found"},
        {"v1/processing/", 1, kV1Topic},
        {"", 1, "v0/geq/stateMap/1/ " + kV1Topic + " " + kV2Topic},
        {"v0/geq/stateMap/1/x", 1, "Error 2 No matching state found"},
        {"v1/allsettings/", 2, "Error 1 Unsupported protocol version"},
    };
    for (const auto& [prefix, version, expected] : cases) {
        EXPECT_EQ(Topics(Get(prefix, version)), expected) << prefix << " " << version;
    }
    CorvelRequestSetState setState;
    EXPECT_EQ(Topics(publisher.HandleRequest(setState, zone)), "Error 2 Unrecognised request type ");
}

TEST_F(CorvelPublisherTest, DevicePublications)
{
    publisher.PublishDefaultDevice(std::string("{0.0.0.00000000}.{abc}"));
    // No default device is announced as an empty string, not passed over in silence.
    publisher.PublishDefaultDevice(std::nullopt);
    publisher.PublishDeviceRemoved("{0.0.0.00000000}.{abc}");
    EXPECT_EQ(Receive(subscriber), (Message{"v0/device/default/render/multimedia/", Bytes(Str("{0.0.0.00000000}.{abc}"))}));
    EXPECT_EQ(Receive(subscriber), (Message{"v0/device/default/render/multimedia/", Bytes(Str(""))}));
    // 0x80 is an empty map, sent under the removed device's own topic.
    EXPECT_EQ(Receive(subscriber), (Message{"v0/device/stateMap/{0.0.0.00000000}.{abc}/", std::string("\x80", 1)}));
    // Not kept.
    EXPECT_EQ(Topics(Get("v0/device/", 0)), "Error 2 No matching state found");

    publisher.StopPublishing();
    publisher.PublishDeviceRemoved("x");  // goes nowhere, does not throw
}

TEST_F(CorvelPublisherTest, AFullSettingsQueueDelaysTheHandOverAndLosesNothing)
{
    // Well beyond what the PAIR pipe holds before the listener reads.
    constexpr int kCount = 6000;
    std::atomic<int> handled{0};
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    // Until the join only this thread touches the publisher, zone and handles, while the main
    // thread keeps to settingsPeer; ZeroMQ sockets must not be used from two threads at once.
    std::thread writer([&] {
        for (int i = 0; i < kCount; ++i) {
            char topic[32];
            std::snprintf(topic, sizeof topic, "v0/custom/%05d/", i);
            if (!std::holds_alternative<CorvelReplySuccess>(Pub(Record({{topic, Int(i)}}), 1))) ++failures;
            // Counted after Pub has returned, so the number stands still while a call is held up.
            ++handled;
        }
        done = true;
    });
    // The listener is busy until the writer stops getting on: finished, or held
    // by a full queue.
    for (int last = -1; !done && handled != last;) {
        last = handled;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::vector<std::string> topics;
    for (;;) {
        zmq::pollitem_t item{settingsPeer.handle(), 0, ZMQ_POLLIN, 0};
        if (zmq::poll(&item, 1, std::chrono::milliseconds(100)) == 0) {
            // Silence alone does not end the loop, since the writer may just be between two
            // entries.
            if (done) break;
            continue;
        }
        const auto message = Receive(settingsPeer);
        ASSERT_TRUE(message);
        topics.push_back(message->topic);
    }
    writer.join();
    EXPECT_EQ(failures, 0);
    ASSERT_EQ(topics.size(), static_cast<std::size_t>(kCount));
    // The size check covers losses; these samples, at 0, 997 and so on up to 5982, check that the
    // order was kept.
    for (int i = 0; i < kCount; i += 997) {
        char topic[32];
        std::snprintf(topic, sizeof topic, "v0/custom/%05d/", i);
        EXPECT_EQ(topics[static_cast<std::size_t>(i)], topic);
    }
}

}  // namespace
