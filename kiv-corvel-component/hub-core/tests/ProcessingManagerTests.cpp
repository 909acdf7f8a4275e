/*
 * Feeds msgpack state maps to a real ProcessingManager and checks the reply, the values that reach
 * the endpoints' stores and the announcements. Send wraps a map in a SetState request, and
 * Describe turns the reply into one line that can be compared. A recording successor sits behind
 * the manager and collects what it announces and the entries it passes on. Tests often send
 * several requests to the same manager, so each one starts from the state the last one left, and
 * the recorded announcements are cleared in between where they are counted.
 */
#include "ChainFixture.h"
#include "LogCapture.h"

#include "kiv/hub-core/ProcessingManager.h"

#include <gtest/gtest.h>

using namespace ChainFixture;
using namespace TestMsgpack;

namespace {

// Content modes travel as the UUID's raw bytes in a msgpack bin; the same UUID as text is refused,
// see RefusedValuesChangeNothing.
Value Uuid(const KivUuid& uuid) { return Bin(UuidBytes(uuid)); }

class ProcessingManagerTest : public EndpointsTest {
protected:
    void SetUp() override
    {
        // The base goes first because the manager is built from product and devices, and product
        // is dereferenced here.
        EndpointsTest::SetUp();
        manager = std::make_unique<ProcessingManager>(*product, devices, true, &successor);
    }
    // The zone ends with this call, so msgpack objects allocated in it must not be read from the
    // returned reply. Describe is fine with that: it reads the variant's kind, the numbers and the
    // error text.
    CorvelReply Send(const Value& stateMap, std::int32_t version = 1)
    {
        SetState request(stateMap, version);
        msgpack::zone zone;
        return manager->HandleRequest(request.request, zone);
    }
    // Gives "Error", the reply's protocol version, the error code and the message, so "Error 1 2
    // Content mode unavailable" means version 1 and code 2. A success shows its version alone, and
    // what is neither of the two is a GetState reply.
    static std::string Describe(const CorvelReply& reply)
    {
        if (const auto* error = std::get_if<CorvelReplyError>(&reply)) {
            return "Error " + std::to_string(error->protocolVersion) + " " + std::to_string(error->errorCode) + " " +
                   error->message;
        }
        if (const auto* success = std::get_if<CorvelReplySuccess>(&reply)) {
            return "Success " + std::to_string(success->protocolVersion);
        }
        return "GetState";
    }

    // Declared before the manager, which keeps a pointer to it: members are destroyed in reverse
    // order, so the manager goes first.
    RecordingSuccessor successor;
    std::unique_ptr<ProcessingManager> manager;
};

TEST_F(ProcessingManagerTest, V2SetStateWritesTheStoresAndAnnouncesThreeForms)
{
    // The three types differ on purpose, so that a mix-up shows: type 1 alone switches auto mode
    // on, and type 2 is off and names no content mode.
    const Value v2 = Record({
        {"deviceType0", Record({{"contentMode", Uuid(kMovie)}, {"enabled", Bool(true)}})},
        {"deviceType1", Record({{"contentMode", Uuid(kMovie)}, {"enabled", Bool(true)}, {"autoModeEnabled", Bool(true)}})},
        {"deviceType2", Record({{"enabled", Bool(false)}, {"autoModeAvailable", Bool(false)}})},
    });
    EXPECT_EQ(Describe(Send(Record({{kV2Topic, v2}}))), "Success 1");

    EXPECT_EQ(StoredContentMode("hp"), kMovie);
    EXPECT_EQ(StoredContentMode("spk"), kMovie);
    EXPECT_EQ(StoredContentMode("ext"), kNil);  // processing off
    EXPECT_FALSE(StoredAutoMode("hp"));
    EXPECT_TRUE(StoredAutoMode("spk"));

    // The order is part of the check: the v2 form comes first, then v1, then v0.
    ASSERT_EQ(successor.announcements.size(), 3u);
    const Announcement& a2 = successor.announcements[0];
    const Announcement& a1 = successor.announcements[1];
    const Announcement& a0 = successor.announcements[2];
    EXPECT_EQ(a2.topic, kV2Topic);
    EXPECT_EQ(a1.topic, kV1Topic);
    EXPECT_EQ(a0.topic, "v0/processing/tolvan/stateMap/");
    // Flag 1 marks a form for persistence. The v2 and v1 forms carry it and are meant for protocol
    // version 1, while the v0 form is for version 0 and is not marked.
    EXPECT_EQ((std::tuple{a2.minimumProtocolVersion, a2.maximumProtocolVersion, a2.rawFlags}), (std::tuple{1, 1, 1u}));
    EXPECT_EQ((std::tuple{a1.minimumProtocolVersion, a1.maximumProtocolVersion, a1.rawFlags}), (std::tuple{1, 1, 1u}));
    EXPECT_EQ((std::tuple{a0.minimumProtocolVersion, a0.maximumProtocolVersion, a0.rawFlags}), (std::tuple{0, 0, 0u}));

    // The states are indexed by device type, so states[2] is what was sent as deviceType2, filled
    // up with defaults for the keys left out.
    const auto states = ReadV2(a2.packed);
    EXPECT_EQ(states[0].contentMode, kMovie);
    EXPECT_TRUE(states[0].enabled);
    EXPECT_TRUE(states[0].autoModeAvailable);  // from the version gate
    EXPECT_TRUE(states[1].autoModeEnabled);
    EXPECT_EQ(states[2].contentMode, kMusic);  // the product's first content mode
    EXPECT_FALSE(states[2].enabled);
    EXPECT_FALSE(states[2].autoModeAvailable);  // a client may override the gate
    EXPECT_EQ(ReadV1(a1.packed), (std::pair{kMovie, true}));  // "spk", the default device
    // The v0 form differs in topic, versions and flag, but its value is the same bytes as the v1
    // form.
    EXPECT_EQ(a0.packed, a1.packed);
    EXPECT_EQ(manager->GetActiveContentMode(), kMovie);
}

TEST_F(ProcessingManagerTest, V1FormSetsAllDeviceTypes)
{
    // The v1 form names no device type, so one content mode and one switch go to all three.
    EXPECT_EQ(Describe(Send(Record({{kV1Topic, Record({{"contentMode", Uuid(kMovie)}, {"enabled", Bool(true)}})}}))),
              "Success 1");
    for (const char* id : {"hp", "spk", "ext"}) EXPECT_EQ(StoredContentMode(id), kMovie) << id;

    // Processing off: the endpoints get the nil mode, the state keeps its mode.
    successor.announcements.clear();
    // No content mode is sent here. The kMovie expected in the states below is therefore the one
    // kept from the first request.
    EXPECT_EQ(Describe(Send(Record({{kV1Topic, Record({{"enabled", Bool(false)}})}}))), "Success 1");
    for (const char* id : {"hp", "spk", "ext"}) EXPECT_EQ(StoredContentMode(id), kNil) << id;
    ASSERT_EQ(successor.announcements.size(), 3u);
    for (const auto& state : ReadV2(successor.announcements[0].packed)) {
        EXPECT_EQ(state.contentMode, kMovie);
        EXPECT_FALSE(state.enabled);
    }
    EXPECT_EQ(ReadV1(successor.announcements[1].packed), (std::pair{kMovie, false}));
}

TEST_F(ProcessingManagerTest, NilContentMode)
{
    ASSERT_EQ(Describe(Send(Record({{kV1Topic, Record({{"contentMode", Uuid(kMovie)}})}}))), "Success 1");
    // The v2 form ignores a nil content mode ...
    ASSERT_EQ(Describe(Send(Record({{kV2Topic, Record({{"deviceType0", Record({{"contentMode", Uuid(kNil)}})}})}}))),
              "Success 1");
    // Index 0 is deviceType0, the type the v2 request addressed; it still has the mode from the v1
    // request before.
    EXPECT_EQ(manager->Store().States()[0].contentMode, kMovie);
    // ... while the v1 form stores it for every device type.
    ASSERT_EQ(Describe(Send(Record({{kV1Topic, Record({{"contentMode", Uuid(kNil)}})}}))), "Success 1");
    for (const auto& state : manager->Store().States()) EXPECT_EQ(state.contentMode, kNil);
}

TEST_F(ProcessingManagerTest, RefusedValuesChangeNothing)
{
    ASSERT_EQ(Describe(Send(Record({{kV1Topic, Record({{"contentMode", Uuid(kMovie)}, {"enabled", Bool(true)}})}}))),
              "Success 1");
    successor.announcements.clear();
    // A well-formed UUID that the product has no content mode for. It passes the type check and
    // fails the lookup, which gives a different message from a malformed value.
    const KivUuid unknown = KivAppUtils::GetUuidForTextString("0c1d2e3f-4a5b-4c6d-8e7f-901a2b3c4d03");
    const std::string movieText = KivAppUtils::GetTextStringForUuid(kMovie);
    // The version in the error depends on where the request failed. A bad value or key inside a v2
    // entry gives 2 and inside a v1 entry 1, but an unavailable content mode gives 1 for both
    // forms, and so does a v2 entry that is no map at all.
    const std::pair<Value, std::string> cases[] = {
        // "enabled" must be a boolean, whatever else comes
        {Record({{kV1Topic, Record({{"enabled", Int(0)}})}}), "Error 1 2 Invalid value for key"},
        {Record({{kV1Topic, Record({{"enabled", Str("")}})}}), "Error 1 2 Invalid value for key"},
        {Record({{kV1Topic, Record({{"enabled", Nil()}})}}), "Error 1 2 Invalid value for key"},
        {Record({{kV2Topic, Record({{"deviceType1", Record({{"enabled", Int(1)}})}})}}), "Error 2 2 Invalid value for key"},
        {Record({{kV2Topic, Record({{"deviceType1", Record({{"autoModeEnabled", Bin("\x01")}})}})}}),
         "Error 2 2 Invalid value for key"},
        {Record({{kV2Topic, Record({{"deviceType1", Int(3)}})}}), "Error 2 2 Invalid value for key"},
        {Record({{kV2Topic, Record({{"deviceType1", Map({{Int(7), Bool(true)}})}})}}), "Error 2 2 Invalid value for key"},
        {Record({{kV1Topic, Record({{"contentMode", Str(movieText)}})}}), "Error 1 2 Invalid value for key"},
        {Record({{kV1Topic, Record({{"contentMode", Bin(UuidBytes(kMovie).substr(1))}})}}),
         "Error 1 2 Invalid value for key"},
        {Record({{kV1Topic, Record({{"contentMode", Uuid(unknown)}})}}), "Error 1 2 Content mode unavailable"},
        {Record({{kV2Topic, Record({{"deviceType0", Record({{"contentMode", Uuid(unknown)}})}})}}),
         "Error 1 2 Content mode unavailable"},
        // a valid first device type is not committed when a later key fails
        {Record({{kV2Topic, Record({{"deviceType0", Record({{"enabled", Bool(false)}})}, {"deviceType3", Record({})}})}}),
         "Error 2 2 Unsupported key in processing state map"},
        {Record({{kV2Topic, Array({})}}), "Error 1 2 std::bad_cast"},
    };
    // The cases run on one manager without a reset, and the state is compared after each, so a
    // refused request that changed something is reported with its own expected text.
    for (const auto& [stateMap, expected] : cases) {
        EXPECT_EQ(Describe(Send(stateMap)), expected);
        for (const auto& state : manager->Store().States()) {
            EXPECT_EQ(state.contentMode, kMovie) << expected;
            EXPECT_TRUE(state.enabled) << expected;
        }
    }
    // The list was cleared after the valid request, so an empty one shows that no refusal was
    // announced.
    EXPECT_TRUE(successor.announcements.empty());
    EXPECT_EQ(StoredContentMode("hp"), kMovie);
}

TEST_F(ProcessingManagerTest, InvalidValueIsLoggedWithItsKey)
{
    LogCapture log;
    EXPECT_EQ(Describe(Send(Record({{kV1Topic, Record({{"enabled", Int(1)}})}}))), "Error 1 2 Invalid value for key");
    EXPECT_TRUE(log.Contains("error: Invalid Set Processing State Request, invalid value for key: enabled"));
    // An unknown key inside a device type is logged and skipped, and the request succeeds. An
    // unknown device type such as deviceType3 fails the whole request instead.
    EXPECT_EQ(Describe(Send(Record({{kV2Topic, Record({{"deviceType2", Record({{"volume", Int(1)}})}})}}))), "Success 1");
    EXPECT_TRUE(log.Contains("error: Unrecognised key: volume"));
}

TEST_F(ProcessingManagerTest, RequestRouting)
{
    // Version 3 topic: reapplies and republishes; the v0 topic is not taken.
    EXPECT_EQ(Describe(Send(Record({{"v3/processing/" + std::string(kProductText) + "/stateMap/", Record({})},
                                    {"v0/processing/tolvan/stateMap/", Record({})},
                                    {"v0/custom/x/", Int(1)}}))),
              "Error 1 2 Unrecognised request type ");
    // The v3 entry was published, once in three forms, although the reply is an error because of
    // the entries passed on.
    EXPECT_EQ(successor.announcements.size(), 3u);
    // The entries arrive in topic order, not in the order the request lists them.
    EXPECT_EQ(successor.passedOn, (std::vector<std::string>{"v0/custom/x/", "v0/processing/tolvan/stateMap/"}));

    // Two processing entries publish twice.
    successor.announcements.clear();
    // Empty records change nothing but still publish, three forms for each entry: 2 x 3 = 6. The
    // reply repeats the request's version 0.
    EXPECT_EQ(Describe(Send(Record({{kV1Topic, Record({})}, {kV2Topic, Record({})}}), 0)), "Success 0");
    EXPECT_EQ(successor.announcements.size(), 6u);

    // A request version that is not supported is answered with version 2 and code 1, not with the
    // 3 that was sent.
    EXPECT_EQ(Describe(Send(Record({{kV1Topic, Record({})}}), 3)), "Error 2 1 Unsupported protocol version");

    // When the successor refuses the announcement, the request fails with code 3 although its
    // values were acceptable.
    successor.failPubState = true;
    EXPECT_EQ(Describe(Send(Record({{kV1Topic, Record({})}}))), "Error 1 3 Failed to publish updated state");
}

TEST_F(ProcessingManagerTest, ActiveDeviceState)
{
    ASSERT_EQ(Describe(Send(Record({{kV2Topic, Record({{"deviceType1", Record({{"contentMode", Uuid(kMovie)},
                                                                                {"enabled", Bool(true)}})}})}}))),
              "Success 1");
    // Each default device id stops the lookup at a different step: no default at all, an id that
    // is not listed, a listed device without a type, and a type outside 0 to 2.
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {"spk", "ok"},
        {std::nullopt, "Could not get active device processing state"},
        {"other", "Could not determine default device type"},
        {"unqualified", "bad_optional_access"},
        {"odd", "Unsupported deviceType"},
    };
    devices.devices.push_back({"unqualified", std::nullopt});
    devices.devices.push_back({"odd", 5});
    for (const auto& [defaultId, expected] : cases) {
        devices.defaultId = defaultId;
        std::string outcome = "ok";
        // std::bad_optional_access does not derive from std::runtime_error, so it needs its own
        // handler. It is given a fixed name because its what() text is up to the standard library.
        try {
            manager->Store().GetActiveDeviceState();
        } catch (const std::bad_optional_access&) {
            outcome = "bad_optional_access";
        } catch (const std::runtime_error& e) {
            outcome = e.what();
        }
        EXPECT_EQ(outcome, expected);
        const bool active = expected == "ok";
        // GetActiveDeviceState throws, but the two getters used from here on turn the same
        // failures into the nil mode and processing off.
        EXPECT_EQ(manager->GetActiveContentMode(), active ? kMovie : kNil);
        const CorvelProcessingStateV1 v1 = manager->Store().GetActiveProcessingState();
        EXPECT_EQ(v1.contentMode, active ? kMovie : kNil);
        EXPECT_EQ(v1.enabled, active);
    }

    // Without a default device the v1 and v0 forms show nil and off.
    devices.defaultId.reset();
    successor.announcements.clear();
    msgpack::zone zone;
    ASSERT_TRUE(manager->PublishProcessingState(zone));
    ASSERT_EQ(successor.announcements.size(), 3u);
    EXPECT_EQ(ReadV1(successor.announcements[1].packed), (std::pair{kNil, false}));
    EXPECT_EQ(ReadV1(successor.announcements[2].packed), (std::pair{kNil, false}));
}

TEST_F(ProcessingManagerTest, StoreFailureAfterCommitIsAnErrorReply)
{
    devices.endpoints.push_back(controller->CreateEndpoint("not-listed"));  // has no common store
    devices.devices.push_back({"not-listed", 0});
    const CorvelReply reply = Send(Record({{kV1Topic, Record({{"contentMode", Uuid(kMovie)}})}}));
    // rfind with position 0 tests for a prefix, so the rest of the exception text is left open.
    EXPECT_EQ(Describe(reply).rfind("Error 1 2 KivEndpointCapx::SetActiveContentMode", 0), 0u) << Describe(reply);
    EXPECT_EQ(manager->Store().States()[0].contentMode, kMovie);  // committed, not published
    EXPECT_TRUE(successor.announcements.empty());
}

}  // namespace
