// The plug-in library as the hub loads it (its export, through the hub's
// request-handler host) in front of a scripted hub: clear dialog settings and
// presets become clear dialogue tunings and persisted publications, and what
// cannot be applied is refused with nothing published.
#include "MsgpackBuilder.h"
#include "kiv/app-utils/HubPluginHost.h"
#include "kiv/hub-core/StateTopic.h"
#include "kiv/request-handler/RequestHandlerPluginHost.h"
#include "kiv/testing/PluginLibrary.h"
#include "kiv/testing/TempDirectory.h"
#include "kiv/device-manager/EndpointStoreKeys.h"
#include "kiv/platform/Utf16.h"
#include "kiv/tuning-model/MemoryInputStream.h"
#include "kiv/tuning-model/TuningModel.h"
#include "kiv/user-settings/AutoModeRequestHandler.h"
#include "kiv/user-settings/ClearDialogPresetRequestHandler.h"
#include "kiv/user-settings/ClearDialogRequestHandler.h"
#include "kiv/user-settings/CustomSettingsRequestHandler.h"
#include "kiv/user-settings/GeqSettingsRequestHandler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <optional>

namespace {

using namespace Kiv::RequestHandler;
using Kiv::PluginCore::Ref;
using TestMsgpack::Bool;
using TestMsgpack::Double;
using TestMsgpack::Int;
using TestMsgpack::Record;
using TestMsgpack::Str;
namespace fs = std::filesystem;

// The sample product's configuration; it carries the plug-in's product id.
std::string ProductDocument()
{
    // Read from the source tree when the test runs. A file that cannot be opened gives an empty
    // string, because the stream iterator is at its end at once.
    std::ifstream in(std::string(KIV_SOURCE_DIR) + "/samples/tuning/ProductConfiguration.xml");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The level a clear dialogue image holds, read through the definition.
std::optional<std::int32_t> LevelOf(const std::vector<std::uint8_t>& image)
{
    auto* definition = FindSdkDefinition(ClearDialogueSdkUuid, ClearDialogueParametersVersion);
    auto level = FindIntegerParameter(ReadParametersImage(definition, image).Get(), ClearDialogueLevelParameterId);
    // Having no level compares unequal to each expected number, so a payload without the parameter
    // fails at the test's EXPECT and not on a null reference.
    if (!level) return std::nullopt;
    return level->GetValue();
}

// The rest of the hub's chain as the plug-in sees it: keeps tunings, takes
// publications, answers the product topic, and records everything else.
class ScriptedHub final : public RequestHandler {
public:
    // One published topic as the hub received it. The values are turned into text because the
    // msgpack objects belong to the request's zone, and text is easy to compare: the number 12
    // becomes 12, while a string keeps its quotation marks.
    struct Publication {
        std::string topic;
        std::uint32_t rawFlags;
        std::map<std::string, std::string> fields;  // msgpack text form of each value
    };

    // Tells GetState and PubState apart by the request type and takes the rest as SetState. The
    // casts are to references, so a record whose class does not fit its type throws std::bad_cast
    // and is not misread. Replies are built in the caller's zone, which lets the local maps go
    // when the function returns.
    CorvelReply HandleRequest(const CorvelRequest& request, msgpack::zone& zone) override
    {
        if (request.requestType == "GetState") {
            const auto& get = dynamic_cast<const CorvelRequestGetState&>(request);
            if (get.topicPrefix == "v0/product/") {
                // Counted so that a test can tell a repeated fetch from one that was skipped.
                ++productFetches;
                std::map<std::string, msgpack::object> state;
                const std::map<std::string, std::string> value{{"xmlConfiguration", productDocument}};
                // The plug-in compares this topic as a whole, so the id and the closing slash have
                // to match the text it builds from its product id.
                state.emplace("v0/product/stateMap/12FB5B40-AEF8-44CF-B007-6988E058AC12/", msgpack::object(value, zone));
                CorvelReplyGetState reply;
                reply.stateMap = msgpack::object(state, zone);
                return reply;
            }
            // Whatever tuning prefix is asked for, the complete set of stored tunings comes back.
            // Picking the right key out of the answer is left to the handler.
            if (get.topicPrefix.rfind("v0/tuning/stateMap/", 0) == 0) {
                std::map<std::string, msgpack::object> state;
                for (const auto& [topic, tuning] : tunings) state.emplace(topic, msgpack::object(tuning, zone));
                CorvelReplyGetState reply;
                reply.stateMap = msgpack::object(state, zone);
                return reply;
            }
            // Stands before the device branch, so fetches of the device state are listed as well,
            // answered or not. Product and tuning fetches have returned by then and are not
            // listed.
            forwardedGets.push_back(get.topicPrefix);
            if (get.topicPrefix == "v0/device/" && answerDevices) {
                std::map<std::string, msgpack::object> state;
                for (const auto& [id, type] : devices) {
                    std::map<std::string, msgpack::object> fields{{"deviceType", msgpack::object(type)},
                                                                  {"deviceId", msgpack::object(id, zone)}};
                    state.emplace("v0/device/stateMap/" + id + "/", msgpack::object(fields, zone));
                }
                // Not a device record but plain text under a neighbouring topic; a reader of the
                // device state has to step over it without failing.
                state.emplace("v0/device/default/render/multimedia/", msgpack::object("x", zone));
                CorvelReplyGetState reply;
                reply.stateMap = msgpack::object(state, zone);
                return reply;
            }
            return CorvelReplyError(request.protocolVersion, 2, "not kept");
        }
        if (request.requestType == "PubState") {
            const auto& pub = dynamic_cast<const CorvelRequestPubState&>(request);
            for (const auto& [topic, value] : pub.stateMap) {
                // One publication is kept for each topic, even when a single PubState carries
                // several, so the size of the list counts topics and not requests.
                Publication publication{topic, pub.rawFlags, {}};
                // The type is tested before the map is read, so a value that is not a map is
                // recorded without fields. A key that is not text makes the conversion below
                // throw.
                for (std::uint32_t i = 0; value.type == msgpack::type::MAP && i < value.via.map.size; ++i) {
                    std::ostringstream text;
                    text << value.via.map.ptr[i].val;
                    publication.fields[value.via.map.ptr[i].key.as<std::string>()] = text.str();
                }
                published.push_back(publication);
            }
            return CorvelReplySuccess();
        }
        const auto& set = dynamic_cast<const CorvelRequestSetState&>(request);
        bool other = false;
        // Entries are worked through in map order and a refused tuning ends the walk at once.
        // Tunings stored before it stay stored, as they would in a hub that has no rollback.
        for (const auto& [topic, value] : set.stateMap) {
            if (topic.rfind("v0/tuning/", 0) != 0) {
                other = true;
                forwardedSets.push_back(topic);
                continue;
            }
            // Split at the slashes, a tuning topic starts with v0, tuning, stateMap and the
            // product id, which makes the fifth piece the device type. With failDeviceType set to
            // 2, writes for device type 1 succeed and those for 2 are refused.
            const std::vector<std::string_view> pieces = SplitString(topic, '/');
            if (failTuningWrites || (pieces.size() > 4 && pieces[4] == failDeviceType))
                return CorvelReplyError(request.protocolVersion, 2, "Target of Set Tuning request not found");
            TuningValue tuning;
            // The conversion throws when the value does not have the shape of a tuning, so a
            // wrongly packed tuning shows up in the test that sent it.
            value.convert(tuning);
            tunings[topic] = tuning;
            ++tuningWrites;
        }
        // Recorded once for a request, however many foreign topics it carried. The length of this
        // list therefore tells one forwarded SetState from several.
        if (other) forwardedVersions.push_back(request.protocolVersion);
        CorvelReplySuccess success;
        // The request's version is repeated in the reply, so a test can follow a version down to
        // the hub and back.
        success.protocolVersion = request.protocolVersion;
        return success;
    }

    // The clear dialogue tuning of a device type, when written.
    const TuningValue* Tuning(std::int32_t deviceType) const
    {
        // The pointer leads into a std::map, whose entries do not move, so it stays valid over
        // later writes and then shows the newest value. Null means that no such tuning was
        // written.
        const auto found = tunings.find(MakeTuningKey(deviceType, 0, ClearDialogueSdkUuid, 0, ClearDialogContentMode));
        return found == tunings.end() ? nullptr : &found->second;
    }

    std::map<std::string, TuningValue> tunings;
    std::vector<Publication> published;
    std::vector<std::string> forwardedGets;
    std::vector<std::string> forwardedSets;
    std::vector<std::int32_t> forwardedVersions;
    std::string productDocument = ProductDocument();
    std::vector<std::pair<std::string, std::int32_t>> devices;  // endpoint id (UTF-8), device type
    bool answerDevices = true;
    bool failTuningWrites = false;
    std::string failDeviceType;  // tuning writes of this device type fail
    int tuningWrites = 0;
    int productFetches = 0;
};

// Empty for a reply that is not an error, which lets the assertions stream it without asking first
// what kind of reply came back.
std::string Message(const CorvelReply& reply)
{
    const auto* error = std::get_if<CorvelReplyError>(&reply);
    return error ? std::string(error->message) : std::string();
}

std::int32_t Code(const CorvelReply& reply)
{
    // A reply that is not an error gives -1. Comparing the code of an unexpected success then
    // fails with a readable number, where std::get would throw.
    const auto* error = std::get_if<CorvelReplyError>(&reply);
    return error ? error->errorCode : -1;
}

// The plug-in in a user settings folder of its own, behind the hub's host.
class UserSettingsPlugin : public ::testing::Test {
protected:
    UserSettingsPlugin()
    {
        // The library is copied into a folder that holds nothing else, and that folder is what the
        // factory is given. The instance it returns is null when the plug-in does not serve
        // ProductUuid; Set checks for that.
        const fs::path folder = m_dir.Path() / "UserSettingsPlugin";
        fs::create_directory(folder);
        fs::copy_file(KIV_USER_SETTINGS_PLUGIN, folder / "KivUserSettingsPlugin.so");
        m_host = KivRequestHandlerPluginFactory().Create(folder.string(), ProductUuid, &hub);
    }

    // One SetState through the plug-in, as the hub's chain sends it.
    CorvelReply Set(std::vector<std::pair<std::string, TestMsgpack::Value>> entries, std::int32_t version = 1)
    {
        CorvelRequestSetState request;
        request.protocolVersion = version;
        for (auto& [topic, value] : entries) {
            // Bytes and zone both belong to the fixture, so neither the request nor a reply built
            // in the zone outlives its storage while a test is looking at it.
            m_kept.push_back(TestMsgpack::Bytes(value));
            // Of two entries with the same topic, emplace keeps the first.
            request.stateMap.emplace(topic, msgpack::unpack(m_zone, m_kept.back().data(), m_kept.back().size()));
        }
        // A missing host or handler is reported as an error reply, so the test fails with this
        // text and not on a null call.
        RequestHandler* head = m_host ? m_host->GetRequestHandler() : nullptr;
        if (head == nullptr) return CorvelReplyError(-1, -1, "the plug-in does not serve the product");
        return head->HandleRequest(request, m_zone);
    }

    // The order of these members matters. They are destroyed from the last to the first, so the
    // plug-in instance goes before the directory its library was copied to and before the hub it
    // was given a pointer to.
    ScriptedHub hub;
    Kiv::Testing::TempDirectory m_dir;
    std::unique_ptr<IKivRequestHandlerPluginInstance> m_host;
    msgpack::zone m_zone;
    std::vector<std::string> m_kept;
};

const std::string kSpeakers = "v0/custom/cleardialog/stateMap/1/";
const std::string kPresetSpeakers = "v0/custom/cleardialogpreset/stateMap/1/";

// One setting has to arrive in two places: as a tuning for the device type in the topic, whose
// image gives back level 12, and as a publication on the same topic that repeats both fields.
// Device type 0 is looked up as well, to show that the setting did not spread to another device
// type.
TEST_F(UserSettingsPlugin, ClearDialogSettingBecomesTheTuningAndOnePersistedPublication)
{
    const CorvelReply reply = Set({{kSpeakers, Record({{"enabled", Bool(true)}, {"value", Int(12)}})}});
    ASSERT_TRUE(std::holds_alternative<CorvelReplySuccess>(reply)) << Message(reply);
    const TuningValue* tuning = hub.Tuning(1);
    ASSERT_NE(tuning, nullptr);
    EXPECT_TRUE(tuning->sdkEnabled);
    EXPECT_EQ(tuning->sdkParameters.formatVersion, 2);
    EXPECT_EQ(LevelOf(tuning->sdkParameters.payload), 12);
    EXPECT_EQ(hub.Tuning(0), nullptr);
    ASSERT_EQ(hub.published.size(), 1u);
    EXPECT_EQ(hub.published[0].topic, kSpeakers);
    EXPECT_EQ(hub.published[0].rawFlags, 1u);
    EXPECT_EQ(hub.published[0].fields, (std::map<std::string, std::string>{{"value", "12"}, {"enabled", "true"}}));

    // Only "enabled": the stored level is written again, switched off.
    hub.published.clear();
    ASSERT_TRUE(std::holds_alternative<CorvelReplySuccess>(Set({{kSpeakers, Record({{"enabled", Bool(false)}})}})));
    EXPECT_FALSE(hub.Tuning(1)->sdkEnabled);
    // The request did not mention a level, so the 12 can come just from what the handler kept of
    // the first request.
    EXPECT_EQ(LevelOf(hub.Tuning(1)->sdkParameters.payload), 12);
    ASSERT_EQ(hub.published.size(), 1u);
    EXPECT_EQ(hub.published[0].fields, (std::map<std::string, std::string>{{"value", "12"}, {"enabled", "false"}}));
}

// The parameter runs from -24 to 24. A level of 30 is applied as 24 and -25 as -24, while both
// limits and 0 pass unchanged. The publication has to carry the applied level, so that a client
// which sent 30 learns that 24 is in effect.
TEST_F(UserSettingsPlugin, LevelsOutsideTheParameterRangeAreClampedAndPublishedAsApplied)
{
    struct Case {
        std::int64_t sent;
        std::int32_t applied;
    };
    for (const Case c : {Case{30, 24}, Case{-25, -24}, Case{24, 24}, Case{-24, -24}, Case{0, 0}}) {
        hub.published.clear();
        const CorvelReply reply = Set({{kSpeakers, Record({{"value", Int(c.sent)}})}});
        ASSERT_TRUE(std::holds_alternative<CorvelReplySuccess>(reply)) << c.sent << ": " << Message(reply);
        EXPECT_EQ(LevelOf(hub.Tuning(1)->sdkParameters.payload), c.applied) << c.sent;
        ASSERT_EQ(hub.published.size(), 1u) << c.sent;
        EXPECT_EQ(hub.published[0].fields.at("value"), std::to_string(c.applied)) << c.sent;
    }
}

// Checking has to be finished for the whole request before the first tuning is written; otherwise
// the valid entry for device type 0 would leave a trace. The cases share one plug-in and one hub
// that are not reset between them, so something applied by one case would make the later ones fail
// too.
TEST_F(UserSettingsPlugin, MalformedSettingsAreRefusedAndNothingOfTheRequestIsApplied)
{
    struct Case {
        const char* what;
        std::string topic;
        TestMsgpack::Value value;
    };
    // Values are refused and not bent into shape. 1.5 is not rounded, the text 12 is not parsed
    // and the integer 1 does not count as true. Shifting 1 left by 40 gives 1099511627776, which
    // is above the int32 maximum of 2147483647 and would lose its upper bits in a plain cast.
    const Case cases[] = {
        {"NaN level", kSpeakers, Record({{"value", Double(std::nan(""))}})},
        {"infinite level", kSpeakers, Record({{"value", Double(std::numeric_limits<double>::infinity())}})},
        {"fractional level", kSpeakers, Record({{"value", Double(1.5)}})},
        {"text level", kSpeakers, Record({{"value", Str("12")}})},
        {"level beyond int32", kSpeakers, Record({{"value", Int(std::int64_t{1} << 40)}})},
        {"integer enabled", kSpeakers, Record({{"enabled", Int(1)}})},
        {"text enabled", kSpeakers, Record({{"enabled", Str("true")}})},
        {"not a map", kSpeakers, Int(3)},
        {"NaN preset level", kPresetSpeakers, Record({{"cleardialogLevel", Double(std::nan(""))}})},
        {"integer preset enabled", kPresetSpeakers, Record({{"cleardialogEnabled", Int(1)}})},
        {"NaN configured level", ClearDialogConfigTopic,
         Record({{"cleardialogLevel", Record({{"high", Double(std::nan(""))}})}})},
        {"integer availability", ClearDialogConfigTopic, Record({{"available", Int(0)}})},
    };
    for (const Case& c : cases) {
        // A good entry of another device type in the same request is not applied either.
        const CorvelReply reply =
            Set({{c.topic, c.value}, {"v0/custom/cleardialog/stateMap/0/", Record({{"value", Int(5)}})}});
        EXPECT_EQ(Code(reply), 2) << c.what << ": " << Message(reply);
        EXPECT_EQ(hub.tuningWrites, 0) << c.what;
        EXPECT_TRUE(hub.published.empty()) << c.what;
        EXPECT_TRUE(hub.forwardedSets.empty()) << c.what;
    }
}

TEST_F(UserSettingsPlugin, FailedTuningWriteIsRepliedAndNothingIsPublishedOrKept)
{
    // Gives the handler level 3 to keep, so that the end of the test can tell whether the refused
    // 9 took its place.
    ASSERT_TRUE(std::holds_alternative<CorvelReplySuccess>(Set({{kSpeakers, Record({{"value", Int(3)}})}})));
    hub.published.clear();
    hub.failTuningWrites = true;
    const CorvelReply reply = Set({{kSpeakers, Record({{"enabled", Bool(true)}, {"value", Int(9)}})},
                                   {"v0/other/", Int(1)}});
    // Code 3 is the handler's own for a setting that could not be applied; the hub's code 2 and
    // its text travel inside the message. The second topic of the request checks that a failure
    // also keeps foreign entries from being forwarded.
    EXPECT_EQ(Code(reply), 3);
    EXPECT_EQ(Message(reply), "Clear Dialog Settings could not be applied (Error code 2: Target of Set Tuning "
                              "request not found)");
    EXPECT_TRUE(hub.published.empty());
    EXPECT_TRUE(hub.forwardedSets.empty());

    // The preset reports the clear dialog handler's failure in its own words.
    const CorvelReply preset = Set({{kPresetSpeakers, Record({{"cleardialogEnabled", Bool(true)}})}});
    // The messages nest along the chain: the preset's text wraps the clear dialog handler's code 3
    // and text, which in turn wrap the hub's answer. Calling rfind with position 0 can match just
    // at the start of the message, so comparing its result with 0 is a prefix test.
    EXPECT_EQ(Code(preset), 3);
    EXPECT_EQ(Message(preset).rfind("Clear Dialog preset translation succeeded but downstream apply failed (Error "
                                    "code 3: Clear Dialog Settings could not be applied",
                                    0),
              0u)
        << Message(preset);
    EXPECT_TRUE(hub.published.empty());

    // The refused level was not kept: switching on again writes the earlier one.
    hub.failTuningWrites = false;
    ASSERT_TRUE(std::holds_alternative<CorvelReplySuccess>(Set({{kSpeakers, Record({{"enabled", Bool(true)}})}})));
    EXPECT_EQ(LevelOf(hub.Tuning(1)->sdkParameters.payload), 3);
    EXPECT_EQ(hub.published.back().fields.at("value"), "3");
}

TEST_F(UserSettingsPlugin, RequestStoppedPartWayNamesWhatItApplied)
{
    // The hub takes device type 1 and refuses 2. Each case sends both, and as topics are handled
    // in order, the entry for 1 has been applied by the time the one for 2 fails.
    hub.failDeviceType = "2";
    struct Case {
        std::vector<std::pair<std::string, TestMsgpack::Value>> entries;
        const char* appliedTopic;
    };
    // One case for each of the four handlers that write tunings: clear dialog, graphic EQ, custom
    // settings and clear dialog preset. They have to report a partial success in the same form.
    const Case cases[] = {
        {{{kSpeakers, Record({{"value", Int(3)}})}, {"v0/custom/cleardialog/stateMap/2/", Record({{"value", Int(3)}})}},
         "v0/custom/cleardialog/stateMap/1/"},
        {{{"v0/geq/stateMap/1/", Record({{"enabled", Bool(true)}})}, {"v0/geq/stateMap/2/", Record({{"enabled", Bool(true)}})}},
         "v0/geq/stateMap/1/"},
        {{{"v0/custom/tone/stateMap/1/", Record({{"bassLevel", Int(-3)}})},
          {"v0/custom/tone/stateMap/2/", Record({{"bassLevel", Int(-3)}})}},
         "v0/custom/tone/stateMap/1/"},
        {{{kPresetSpeakers, Record({{"cleardialogLevel", Int(1)}})},
          {"v0/custom/cleardialogpreset/stateMap/2/", Record({{"cleardialogLevel", Int(1)}})}},
         "v0/custom/cleardialogpreset/stateMap/1/"},
    };
    for (const Case& c : cases) {
        hub.published.clear();
        const CorvelReply reply = Set(c.entries);
        EXPECT_EQ(Code(reply), 3) << c.appliedTopic;
        const std::string suffix = std::string("(applied before it: ") + c.appliedTopic + ")";
        // Compares the end of the message with the suffix. Taking the smaller of both lengths
        // keeps the subtraction from wrapping around when the message is shorter than the suffix;
        // such a message is then compared as a whole.
        EXPECT_EQ(Message(reply).substr(Message(reply).size() - std::min(Message(reply).size(), suffix.size())), suffix)
            << Message(reply);
        // What was applied is published; what failed is not.
        EXPECT_TRUE(std::any_of(hub.published.begin(), hub.published.end(),
                                [&](const auto& p) { return p.topic == c.appliedTopic; }));
        EXPECT_TRUE(std::none_of(hub.published.begin(), hub.published.end(),
                                 [](const auto& p) { return p.topic.find("/stateMap/2/") != std::string::npos; }));
    }
}

TEST_F(UserSettingsPlugin, PresetStepsBecomeTheConfiguredLevels)
{
    // A step is limited to 0 or 1 before it is published, so 5 is published as 1 and -1 as 0. The
    // level is what the configuration assigns to that step.
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, TestMsgpack::Value>> entries;
        std::int32_t level;            // sent to the effect
        const char* publishedStep;     // the preset publication's level
    };
    // The cases run in this order on one plug-in and build on each other. The third sets high to
    // 12, which is why step 5 in the fourth gives 12 and not the initial 24. In the third and the
    // last case, the configuration has to take effect before the preset sent in the same request.
    const Case cases[] = {
        {"high with the initial configuration", {{kPresetSpeakers, Record({{"cleardialogLevel", Int(1)}})}}, 24, "1"},
        {"low with the initial configuration", {{kPresetSpeakers, Record({{"cleardialogLevel", Int(0)}})}}, 0, "0"},
        {"high configured in the same request",
         {{ClearDialogConfigTopic, Record({{"cleardialogLevel", Record({{"high", Int(12)}})}})},
          {kPresetSpeakers, Record({{"cleardialogLevel", Int(1)}})}},
         12,
         "1"},
        {"a step above high is high", {{kPresetSpeakers, Record({{"cleardialogLevel", Int(5)}})}}, 12, "1"},
        {"a step below low is low",
         {{ClearDialogConfigTopic, Record({{"cleardialogLevel", Record({{"low", Int(-6)}})}})},
          {kPresetSpeakers, Record({{"cleardialogLevel", Int(-1)}})}},
         -6,
         "0"},
    };
    for (const Case& c : cases) {
        hub.published.clear();
        const CorvelReply reply = Set(c.entries);
        ASSERT_TRUE(std::holds_alternative<CorvelReplySuccess>(reply)) << c.what << ": " << Message(reply);
        EXPECT_EQ(LevelOf(hub.Tuning(1)->sdkParameters.payload), c.level) << c.what;
        // Looked up by topic because one request can publish the preset, the clear dialog setting
        // and the configuration, and their order is not what is tested here.
        const auto preset = std::find_if(hub.published.begin(), hub.published.end(),
                                         [](const auto& p) { return p.topic == kPresetSpeakers; });
        ASSERT_NE(preset, hub.published.end()) << c.what;
        EXPECT_EQ(preset->fields.at("cleardialogLevel"), c.publishedStep) << c.what;
        const auto clearDialog = std::find_if(hub.published.begin(), hub.published.end(),
                                              [](const auto& p) { return p.topic == kSpeakers; });
        ASSERT_NE(clearDialog, hub.published.end()) << c.what;
        // The clear dialog topic carries the level itself, such as -6 for the low step, while the
        // preset topic above carries the step.
        EXPECT_EQ(clearDialog->fields.at("value"), std::to_string(c.level)) << c.what;
    }
}

TEST_F(UserSettingsPlugin, ConfigurationAloneIsPublishedAndAnEmptyPresetDoesNothing)
{
    // The topic sent ends in extra/, yet the publication is expected under ClearDialogConfigTopic,
    // so readers find the configuration in one place.
    CorvelReply reply = Set({{"v0/cleardialog/configMap/extra/",
                              Record({{"cleardialogLevel", Record({{"low", Int(2)}, {"high", Int(20)}})},
                                      {"available", Bool(true)}})}},
                            0);
    ASSERT_TRUE(std::holds_alternative<CorvelReplySuccess>(reply)) << Message(reply);
    // Version 0 comes back although nothing was forwarded to the hub, so it is the plug-in that
    // has to repeat the version of the request.
    EXPECT_EQ(std::get<CorvelReplySuccess>(reply).protocolVersion, 0);
    ASSERT_EQ(hub.published.size(), 1u);
    EXPECT_EQ(hub.published[0].topic, ClearDialogConfigTopic);
    EXPECT_EQ(hub.published[0].fields, (std::map<std::string, std::string>{{"cleardialogLevel", "{\"low\":2,\"high\":20}"},
                                                                           {"available", "true"}}));
    EXPECT_TRUE(hub.forwardedSets.empty());

    hub.published.clear();
    // With neither an enabled flag nor a level there is nothing to translate. The request still
    // succeeds, but it must not write the kept state again or publish it.
    reply = Set({{kPresetSpeakers, Record({})}});
    ASSERT_TRUE(std::holds_alternative<CorvelReplySuccess>(reply)) << Message(reply);
    EXPECT_TRUE(hub.published.empty());
    EXPECT_EQ(hub.tuningWrites, 0);
    EXPECT_TRUE(hub.forwardedSets.empty());
}

// Device types run from 0 to 2, so the entry for type 3 is not a clear dialog topic to the plug-in
// and goes to the hub together with the processing topic. The graphic EQ and custom settings
// handlers treat such a device type differently and refuse the request.
TEST_F(UserSettingsPlugin, OtherTopicsReachTheHubInOneSetStateOfTheRequestsVersion)
{
    const CorvelReply reply = Set({{kSpeakers, Record({{"value", Int(4)}})},
                                   {"v0/custom/cleardialog/stateMap/3/", Record({{"value", Int(4)}})},
                                   {"v2/processing/12FB5B40-AEF8-44CF-B007-6988E058AC12/stateMap/", Record({})}},
                                  0);
    ASSERT_TRUE(std::holds_alternative<CorvelReplySuccess>(reply)) << Message(reply);
    EXPECT_EQ(std::get<CorvelReplySuccess>(reply).protocolVersion, 0);
    EXPECT_EQ(hub.forwardedSets, (std::vector<std::string>{"v0/custom/cleardialog/stateMap/3/",
                                                           "v2/processing/12FB5B40-AEF8-44CF-B007-6988E058AC12/stateMap/"}));
    // A single version in the list shows that both foreign topics travelled in one SetState, and
    // that it kept version 0.
    EXPECT_EQ(hub.forwardedVersions, std::vector<std::int32_t>{0});
    EXPECT_EQ(LevelOf(hub.Tuning(1)->sdkParameters.payload), 4);
}

TEST_F(UserSettingsPlugin, ProtocolVersionsEachHandlerTakes)
{
    struct Case {
        std::int32_t version;
        std::string topic;
        std::int32_t replyVersion;
    };
    // The replied version differs with the place of the refusal. Version 2 with a clear dialog
    // topic passes the preset handler at the head of the chain and is answered with 1, while 3 and
    // -1 are answered with 2.
    const Case cases[] = {{2, kSpeakers, 1}, {3, kSpeakers, 2}, {-1, kPresetSpeakers, 2}};
    for (const Case& c : cases) {
        const CorvelReply reply = Set({{c.topic, Record({{"value", Int(1)}})}}, c.version);
        ASSERT_EQ(Code(reply), 1) << c.version;
        EXPECT_EQ(std::get<CorvelReplyError>(reply).protocolVersion, c.replyVersion) << c.version;
        EXPECT_EQ(Message(reply), "Unsupported protocol version");
    }
    // Holds for the three requests together, as no counter is reset between them.
    EXPECT_EQ(hub.tuningWrites, 0);
}

TEST_F(UserSettingsPlugin, ProductConfigurationIsFetchedUntilOneParses)
{
    // While the document does not parse, each request fetches it again, which makes two fetches
    // for two requests. The third request fetches one that parses, and the fourth uses the kept
    // configuration, so the count stays at 3. The topic sent does not matter, because the fetch
    // comes before the chain is entered.
    hub.productDocument = "<not a product";
    Set({{"v0/other/", Int(1)}});
    Set({{"v0/other/", Int(1)}});
    EXPECT_EQ(hub.productFetches, 2);
    hub.productDocument = ProductDocument();
    Set({{"v0/other/", Int(1)}});
    Set({{"v0/other/", Int(1)}});
    EXPECT_EQ(hub.productFetches, 3);
}

// The band gains of a graphic EQ image, read through its definition.
std::optional<std::vector<float>> GainsOf(const std::vector<std::uint8_t>& image)
{
    auto group = ReadParametersImage(FindSdkDefinition(GeqSdkUuid, GeqParametersVersion), image);
    auto array = FindArrayParameter(group.Get(), GeqBandGainsParameterId);
    // A missing array or band gives nothing and not a shorter list, so a comparison with ten gains
    // cannot succeed by accident.
    if (!array) return std::nullopt;
    std::vector<float> gains;
    for (std::uint32_t i = 0; i < GeqBandCount; ++i) {
        auto member = FindFloatMember(array.Get(), i);
        if (!member) return std::nullopt;
        gains.push_back(member->GetValue());
    }
    return gains;
}

const std::string kGeqSpeakers = "v0/geq/stateMap/1/";

TEST_F(UserSettingsPlugin, GeqSettingBecomesTheGraphicEqTuningWithGainsLimited)
{
    const CorvelReply reply = Set({{kGeqSpeakers, Record({{"enabled", Bool(true)},
                                                          {"band3", Record({{"gain", Int(14)}})},
                                                          {"band01", Record({{"gain", Double(-12.5)}})},
                                                          {"band5", Record({{"gain", Double(2.25)}})},
                                                          {"band7", Record({})},
                                                          {"ban", Int(1)}})}});
    ASSERT_TRUE(std::holds_alternative<CorvelReplySuccess>(reply)) << Message(reply);
    // The graphic EQ has a key of its own, with 1 as the bus type where the clear dialogue tuning
    // has 0.
    const auto tuning = hub.tunings.find(MakeTuningKey(1, 1, GeqSdkUuid, 0, ""));
    ASSERT_NE(tuning, hub.tunings.end());
    EXPECT_TRUE(tuning->second.sdkEnabled);
    EXPECT_EQ(tuning->second.sdkParameters.formatVersion, 3);
    EXPECT_EQ(GainsOf(tuning->second.sdkParameters.payload),
              (std::vector<float>{0.0f, -10.0f, 0.0f, 10.0f, 0.0f, 2.25f, 0.0f, 0.0f, 0.0f, 0.0f}));
    ASSERT_EQ(hub.published.size(), 1u);
    EXPECT_EQ(hub.published[0].topic, kGeqSpeakers);
    EXPECT_EQ(hub.published[0].rawFlags, 1u);
    EXPECT_EQ(hub.published[0].fields.at("enabled"), "true");
    EXPECT_EQ(hub.published[0].fields.at("band3"), "{\"gain\":10}");
    EXPECT_EQ(hub.published[0].fields.at("band1"), "{\"gain\":-10}");
    // Ten bands and the enabled flag make eleven fields. The publication describes the complete
    // state, including bands that the request did not mention.
    EXPECT_EQ(hub.published[0].fields.size(), 11u);

    // Keys that set nothing write nothing.
    hub.published.clear();
    // Remembers the count instead of resetting it, so the check below is about this one request.
    const int writes = hub.tuningWrites;
    ASSERT_TRUE(std::holds_alternative<CorvelReplySuccess>(Set({{kGeqSpeakers, Record({{"other", Int(1)}})}})));
    EXPECT_EQ(hub.tuningWrites, writes);
    EXPECT_TRUE(hub.published.empty());
}

TEST_F(UserSettingsPlugin, GeqTopicsAndValuesThatCannotBeReadRefuseTheRequest)
{
    struct Case {
        std::string topic;
        TestMsgpack::Value value;
        const char* message;
    };
    // A valid value for the topic cases, so that the topic alone is what causes their refusal.
    const TestMsgpack::Value on = Record({{"enabled", Bool(true)}});
    // A topic whose second piece is geq belongs to this handler even when the rest is malformed,
    // so it is refused and not forwarded. Each position has its own message. Among the values,
    // band10 is the first index past the ten bands 0 to 9, and a band has to be a map holding a
    // gain, so a bare 3.0 is refused.
    const Case cases[] = {
        {"v0/geq", on, "Invalid/missing token in topic of Set GEQ Settings request, expected: stateMap"},
        {"v0/geq/stateMap", on, "Missing device type in topic of Set GEQ Settings request"},
        {"v0/geq/stateMap/", on, "Invalid device type in Set GEQ Settings request"},
        {"v0/geq/stateMap/3/", on, "Invalid device type in Set GEQ Settings request"},
        {"v0/geq/stateMap/+1/", on, "Invalid device type in Set GEQ Settings request"},
        {"v0/geq/stateMap/1", on, "Missing trailing slash in topic of Set GEQ Settings request"},
        {"v0/geq/stateMap/1/x", on, "Unexpected trailing text in topic of Set GEQ Settings request"},
        {"v0/geq/stateMap/1//", on, "Unexpected trailing text in topic of Set GEQ Settings request"},
        {kGeqSpeakers, Record({{"band10", Record({{"gain", Int(1)}})}}),
         "Band index out of range in Set GEQ Settings request"},
        {kGeqSpeakers, Record({{"bandX", Record({{"gain", Int(1)}})}}), "Invalid band index in Set GEQ Settings request"},
        {kGeqSpeakers, Record({{"band", Record({{"gain", Int(1)}})}}), "Invalid band index in Set GEQ Settings request"},
        {kGeqSpeakers, Record({{"enabled", Int(1)}}), "Invalid GEQ state map in Set GEQ Settings request"},
        {kGeqSpeakers, Int(1), "Invalid GEQ state map in Set GEQ Settings request"},
        {kGeqSpeakers, Record({{"band2", Double(3.0)}}), "Invalid GEQ state map in Set GEQ Settings request"},
        {kGeqSpeakers, Record({{"band2", Record({{"gain", Double(std::nan(""))}})}}),
         "Invalid GEQ state map in Set GEQ Settings request"},
        {kGeqSpeakers, Record({{"band2", Record({{"gain", Double(-std::numeric_limits<double>::infinity())}})}}),
         "Invalid GEQ state map in Set GEQ Settings request"},
    };
    // The unrelated topic sent with each case checks that a refused request is not forwarded in
    // part either.
    for (const Case& c : cases) {
        // A good entry walked before the bad one is not applied either.
        const CorvelReply reply = Set({{"v0/geq/stateMap/0/", on}, {c.topic, c.value}, {"v0/other/", Int(1)}});
        EXPECT_EQ(Code(reply), 2) << c.topic;
        EXPECT_EQ(Message(reply), c.message) << c.topic;
        EXPECT_EQ(hub.tuningWrites, 0) << c.topic;
        EXPECT_TRUE(hub.published.empty()) << c.topic;
        EXPECT_TRUE(hub.forwardedSets.empty()) << c.topic;
    }
    // Not the graphic EQ's: forwarded.
    ASSERT_TRUE(std::holds_alternative<CorvelReplySuccess>(Set({{"v1/geq/stateMap/1/", on}, {"v0/geqx/", on}})));
    // The hub sees the topics in sorted order and not in the order sent. The piece after v0 is
    // compared as a whole, so geqx is not taken for geq.
    EXPECT_EQ(hub.forwardedSets, (std::vector<std::string>{"v0/geqx/", "v1/geq/stateMap/1/"}));
}

TEST_F(UserSettingsPlugin, GeqTuningTheHubRefusesIsRepliedAndNothingIsPublishedOrKept)
{
    // Stores a gain of 4 for band 0 first. The refused -4 must not replace it, which the request
    // with nothing but the enabled flag then shows: it writes the kept gains again.
    ASSERT_TRUE(std::holds_alternative<CorvelReplySuccess>(
        Set({{kGeqSpeakers, Record({{"band0", Record({{"gain", Int(4)}})}})}})));
    hub.published.clear();
    hub.failTuningWrites = true;
    const CorvelReply reply = Set({{kGeqSpeakers, Record({{"band0", Record({{"gain", Int(-4)}})}})}});
    EXPECT_EQ(Code(reply), 3);
    EXPECT_EQ(Message(reply), "GEQ Settings could not be applied (Error code 2: Target of Set Tuning request not found)");
    EXPECT_TRUE(hub.published.empty());
    hub.failTuningWrites = false;
    ASSERT_TRUE(std::holds_alternative<CorvelReplySuccess>(Set({{kGeqSpeakers, Record({{"enabled", Bool(true)}})}})));
    EXPECT_EQ(GainsOf(hub.tunings.at(MakeTuningKey(1, 1, GeqSdkUuid, 0, "")).sdkParameters.payload)->at(0), 4.0f);
    EXPECT_EQ(hub.published.back().fields.at("band0"), "{\"gain\":4}");

    const CorvelReply old = Set({{kGeqSpeakers, Record({{"enabled", Bool(true)}})}}, 2);
    // Version 2 is refused for a graphic EQ topic just as it is for a clear dialog topic, and the
    // reply names version 1.
    EXPECT_EQ(Code(old), 1);
    EXPECT_EQ(std::get<CorvelReplyError>(old).protocolVersion, 1);
}

// A parameter of an effect image, read through the effect's definition: a
// float's value, or an enumeration's option value.
std::optional<float> ParameterOf(const KivUuid& sdk, const std::vector<std::uint8_t>& image, std::uint32_t id)
{
    auto group = ReadParametersImage(FindSdkDefinition(sdk, 1), image);
    if (!group) return std::nullopt;
    Ref<Kiv::PluginCore::IParameterEnumerable> parameters(group->GetParameters());
    // Next continues from a position the enumerable keeps itself, so the walk has to start with a
    // reset.
    parameters->Reset();
    for (Ref<Kiv::PluginCore::IParameter> p(parameters->Next()); p; p.Reset(parameters->Next())) {
        if (p->GetId() != id) continue;
        // A float is tried first and an enumeration second. A parameter with the right id that is
        // neither of them is passed over, and the function ends without a value.
        if (auto f = Kiv::PluginCore::QueryAs<Kiv::PluginCore::IFloatParameter>(p.Get(), Kiv::PluginCore::IID_IFloatParameter))
            return f->GetValue();
        if (auto e = Kiv::PluginCore::QueryAs<Kiv::PluginCore::IEnumParameter>(p.Get(), Kiv::PluginCore::IID_IEnumParameter)) {
            Ref<Kiv::PluginCore::IEnumOption> option(e->GetValue());
            // Returned as a float so that both kinds share one result type; small whole numbers
            // compare exactly in it.
            if (option) return static_cast<float>(option->GetValue());
        }
    }
    return std::nullopt;
}

constexpr KivUuid kBass = {0x762F6D93, 0x0A57, 0x4EFE, {0x99, 0x41, 0x81, 0xCC, 0x7B, 0x81, 0x03, 0xD2}};
constexpr KivUuid kTreble = {0xC26F1452, 0xE475, 0x4015, {0xB0, 0xB0, 0x24, 0xFA, 0x6A, 0x90, 0xD2, 0xAD}};
constexpr KivUuid kDialog = {0x23E45462, 0x42A5, 0x42E1, {0x96, 0x5B, 0x84, 0x99, 0x59, 0x2D, 0xFC, 0x10}};
constexpr KivUuid kVirtualiser = {0x324C8FF9, 0x5D7B, 0x4CE4, {0x9C, 0x97, 0xE7, 0xC9, 0x1C, 0x0A, 0x75, 0xB8}};

// What a test needs to find one value of an effect: the id of its definition, the bus type that
// goes into the tuning key, and the id of the parameter to read from the image.
struct CustomEffect {
    KivUuid sdk;
    std::int32_t busType;
    std::uint32_t parameter;
};
// The virtualiser is stored under bus type 0 and the other three under 1. With the wrong bus type
// the lookup would ask for another key and find no tuning.
constexpr CustomEffect kBassEffect{kBass, 1, 3}, kTrebleEffect{kTreble, 1, 2}, kDialogEffect{kDialog, 1, 2},
    kVirtualiserEffect{kVirtualiser, 0, 4};

class UserSettingsCustom : public UserSettingsPlugin {
protected:
    // Hides the hub's function of the same name on purpose of the key: this one uses the effect's
    // own bus type and CustomContentMode in place of the clear dialogue values.
    const TuningValue* Tuning(const CustomEffect& effect, std::int32_t deviceType = 1) const
    {
        const auto found = hub.tunings.find(MakeTuningKey(deviceType, effect.busType, effect.sdk, 0, CustomContentMode));
        return found == hub.tunings.end() ? nullptr : &found->second;
    }
    std::optional<float> Value(const CustomEffect& effect) const
    {
        const TuningValue* tuning = Tuning(effect);
        // No tuning and an unreadable parameter both give an empty result, which is unequal to
        // each expected number.
        if (tuning == nullptr) return std::nullopt;
        return ParameterOf(effect.sdk, tuning->sdkParameters.payload, effect.parameter);
    }
    // Returns the first publication on the topic. The pointer leads into a vector, so it must not
    // be used after the next request or after the list is cleared.
    const ScriptedHub::Publication* Published(const std::string& topic) const
    {
        for (const auto& p : hub.published)
            if (p.topic == topic) return &p;
        return nullptr;
    }
};

// A request that touches nothing but the bass still writes the tunings of bass, treble, dialog and
// virtualiser and publishes all three areas.
TEST_F(UserSettingsCustom, ToneSettingWritesAllFourTuningsAndPublishesTheThreeAreas)
{
    const CorvelReply reply = Set({{"v0/custom/tone/stateMap/1/", Record({{"bassLevel", Int(-6)}, {"bassEnabled", Bool(true)}})}});
    ASSERT_TRUE(std::holds_alternative<CorvelReplySuccess>(reply)) << Message(reply);
    EXPECT_EQ(hub.tuningWrites, 4);
    for (const CustomEffect* effect : {&kBassEffect, &kTrebleEffect, &kDialogEffect, &kVirtualiserEffect}) {
        ASSERT_NE(Tuning(*effect), nullptr);
        // Just the bass was switched on, so the other three tunings have to be written with their
        // effects off.
        EXPECT_EQ(Tuning(*effect)->sdkEnabled, effect == &kBassEffect);
    }
    EXPECT_EQ(Value(kBassEffect), -6.0f);
    EXPECT_EQ(Value(kVirtualiserEffect), 0.0f);  // spatial off
    for (const char* area : {"tone", "dialog", "spatial"}) {
        const auto* published = Published(CustomTopic(area, 1));
        ASSERT_NE(published, nullptr) << area;
        EXPECT_EQ(published->rawFlags, 1u);
    }
    EXPECT_EQ(Published(CustomTopic("tone", 1))->fields.at("bassLevel"), "-6");
    // The request named no mode, so this is the one the handler starts with. The quotation marks
    // come from the text form of a msgpack string.
    EXPECT_EQ(Published(CustomTopic("spatial", 1))->fields.at("mode"), "\"KivContentSdkWide\"");
}

// The published level and the one in the image may differ here: a bass of 5 after -6 is published
// as 5, while the image stays at -6. This is unlike the clear dialog level, which is limited to
// its range and published as limited.
TEST_F(UserSettingsCustom, LevelsArePublishedAsSentAndTheImageKeepsItsLevelOutsideTheRange)
{
    struct Case {
        const char* area;
        const char* key;
        // Serves as the expected image level in the cases where the second value is out of range,
        // so it has to be one the parameter accepts.
        double before;  // set first, within the parameter's range
        double sent;
        const CustomEffect* effect;
        float image;  // the effect's level after `sent`
    };
    // Pairs of cases show where the ranges end: treble takes 60 but not 100, and dialog takes 1.0
    // but neither 2.0 nor -1.0. Bass refuses both 5 and -150.
    const Case cases[] = {
        {"tone", "bassLevel", -6.0, 5.0, &kBassEffect, -6.0f},
        {"tone", "bassLevel", -6.0, -150.0, &kBassEffect, -6.0f},
        {"tone", "trebleLevel", 4.5, 100.0, &kTrebleEffect, 4.5f},
        {"tone", "trebleLevel", 4.5, 60.0, &kTrebleEffect, 60.0f},
        {"tone", "trebleLevel", 4.5, -3.5, &kTrebleEffect, -3.5f},
        {"dialog", "dialogLevel", 0.25, 2.0, &kDialogEffect, 0.25f},
        {"dialog", "dialogLevel", 0.25, -1.0, &kDialogEffect, 0.25f},
        {"dialog", "dialogLevel", 0.25, 1.0, &kDialogEffect, 1.0f},
    };
    for (const Case& c : cases) {
        const std::string what = std::string(c.key) + " " + std::to_string(c.before) + " then " + std::to_string(c.sent);
        // Sets the starting level anew for each case, because the cases share one plug-in and the
        // level kept from the case before would otherwise show through.
        ASSERT_TRUE(std::holds_alternative<CorvelReplySuccess>(
            Set({{CustomTopic(c.area, 1), Record({{c.key, Double(c.before)}})}})))
            << what;
        hub.published.clear();
        const CorvelReply reply = Set({{CustomTopic(c.area, 1), Record({{c.key, Double(c.sent)}})}});
        ASSERT_TRUE(std::holds_alternative<CorvelReplySuccess>(reply)) << what << ": " << Message(reply);
        EXPECT_EQ(Value(*c.effect), c.image) << what;
        const auto* published = Published(CustomTopic(c.area, 1));
        ASSERT_NE(published, nullptr) << what;
        std::ostringstream expected;
        // Goes through float and the same msgpack text form as the publication, so both sides are
        // rounded and written alike, for example 5.0 and 4.5.
        expected << msgpack::object(static_cast<float>(c.sent));
        EXPECT_EQ(published->fields.at(c.key), expected.str()) << what;
    }
}

TEST_F(UserSettingsCustom, SpatialModeSelectsTheStereoModeOnlyWhileOn)
{
    struct Case {
        bool enabled;
        const char* mode;
        float option;
    };
    // In front gives option 1 and wide gives option 2. In the third case the mode is still in
    // front, but spatial is off, so the image holds 0 and the tuning is disabled.
    for (const Case c : {Case{true, "KivContentSdkInFront", 1}, Case{true, "KivContentSdkWide", 2},
                         Case{false, "KivContentSdkInFront", 0}}) {
        const CorvelReply reply =
            Set({{CustomTopic("spatial", 1), Record({{"enabled", Bool(c.enabled)}, {"mode", Str(c.mode)}})}});
        ASSERT_TRUE(std::holds_alternative<CorvelReplySuccess>(reply)) << Message(reply);
        EXPECT_EQ(Value(kVirtualiserEffect), c.option) << c.mode << " " << c.enabled;
        EXPECT_EQ(Tuning(kVirtualiserEffect)->sdkEnabled, c.enabled);
    }
}

TEST_F(UserSettingsCustom, CustomTopicsAndValuesThatCannotBeReadRefuseTheRequest)
{
    struct Case {
        std::string topic;
        TestMsgpack::Value value;
        const char* message;
    };
    // A valid value, used for the topic cases and also for the dialog entry of device type 0 that
    // accompanies each case and must not be applied.
    const TestMsgpack::Value on = Record({{"enabled", Bool(true)}});
    // Follows the graphic EQ's rules for topics with this handler's own messages. A mode has to be
    // given by its full name, so Wide is not enough. The value 1e300 is finite as a double but far
    // beyond the range of a float, so it is refused like an infinite one.
    const Case cases[] = {
        {"v0/custom/tone", on, "Invalid/missing token in topic of Set Custom Settings request, expected: stateMap"},
        {"v0/custom/tone/stateMap", on, "Missing device type in topic of Set Custom Settings request"},
        {"v0/custom/tone/stateMap/3/", on, "Invalid device type in Set Custom Settings request"},
        {"v0/custom/tone/stateMap/1", on, "Missing trailing slash in topic of Set Custom Settings request"},
        {"v0/custom/tone/stateMap/1/x", on, "Unexpected trailing text in topic of Set Custom Settings request"},
        {CustomTopic("spatial", 1), Record({{"mode", Str("Wide")}}), "Unsupported spatial mode requested"},
        {CustomTopic("spatial", 1), Record({{"mode", Int(7)}}), "Invalid state map in Set Custom Settings request"},
        {CustomTopic("spatial", 1), Record({{"enabled", Str("yes")}}), "Invalid state map in Set Custom Settings request"},
        {CustomTopic("dialog", 1), Int(4), "Invalid state map in Set Custom Settings request"},
        {CustomTopic("dialog", 1), Record({{"dialogLevel", Double(std::nan(""))}}),
         "Invalid state map in Set Custom Settings request"},
        {CustomTopic("tone", 1), Record({{"bassLevel", Double(std::numeric_limits<double>::infinity())}}),
         "Invalid state map in Set Custom Settings request"},
        {CustomTopic("tone", 1), Record({{"trebleLevel", Double(1e300)}}), "Invalid state map in Set Custom Settings request"},
    };
    for (const Case& c : cases) {
        const CorvelReply reply = Set({{CustomTopic("dialog", 0), on}, {c.topic, c.value}, {"v0/other/", Int(1)}});
        EXPECT_EQ(Code(reply), 2) << c.topic;
        EXPECT_EQ(Message(reply), c.message) << c.topic;
        EXPECT_EQ(hub.tuningWrites, 0) << c.topic;
        EXPECT_TRUE(hub.published.empty()) << c.topic;
        EXPECT_TRUE(hub.forwardedSets.empty()) << c.topic;
    }
    // Unknown keys set nothing; other areas are not this handler's.
    ASSERT_TRUE(std::holds_alternative<CorvelReplySuccess>(
        Set({{CustomTopic("dialog", 1), Record({{"volume", Int(3)}})}, {"v0/custom/dynamicCtc/stateMap/1/", on}})));
    EXPECT_EQ(hub.tuningWrites, 0);
    EXPECT_TRUE(hub.published.empty());
    // The dialog entry with the unknown key is used up without effect, while the dynamicCtc area
    // belongs to no handler here and reaches the hub.
    EXPECT_EQ(hub.forwardedSets, std::vector<std::string>{"v0/custom/dynamicCtc/stateMap/1/"});
}

TEST_F(UserSettingsCustom, TuningTheHubRefusesIsRepliedAndNothingIsPublishedOrKept)
{
    ASSERT_TRUE(std::holds_alternative<CorvelReplySuccess>(Set({{CustomTopic("tone", 1), Record({{"bassLevel", Int(-6)}})}})));
    hub.published.clear();
    hub.failTuningWrites = true;
    const CorvelReply reply = Set({{CustomTopic("tone", 1), Record({{"bassLevel", Int(-20)}})}});
    EXPECT_EQ(Code(reply), 3);
    // The hub refuses each tuning write here, and the message names the bass, the first of the
    // four tunings to fail.
    EXPECT_EQ(Message(reply), "Custom Bass Settings could not be applied (Error code 2: Target of Set Tuning request not found)");
    EXPECT_TRUE(hub.published.empty());
    hub.failTuningWrites = false;
    ASSERT_TRUE(std::holds_alternative<CorvelReplySuccess>(Set({{CustomTopic("tone", 1), Record({{"bassEnabled", Bool(true)}})}})));
    // The bass was set to -6 and the change to -20 was refused, so switching it on has to write
    // and publish -6.
    EXPECT_EQ(Value(kBassEffect), -6.0f);
    EXPECT_EQ(Published(CustomTopic("tone", 1))->fields.at("bassLevel"), "-6");
    // Version 2 is refused for custom settings topics too, with code 1.
    EXPECT_EQ(Code(Set({{CustomTopic("tone", 1), Record({{"bassEnabled", Bool(true)}})}}, 2)), 1);
}

TEST(UserSettingsAutoMode, ApoVersionGateOpensAtTheFirstVersionThatReadsTheMode)
{
    using Version = std::optional<std::array<std::uint32_t, 4>>;
    struct Case {
        Version version;
        bool capable;
    };
    const Case cases[] = {
        {std::nullopt, false},
        {Version({2025, 3, 3, 9}), false},
        {Version({2025, 2, 99, 99}), false},
        {Version({2024, 12, 0, 0}), false},
        {Version({2025, 3, 4, 0}), true},
        {Version({2025, 3, 4, 1}), true},
        {Version({2025, 4, 0, 0}), true},
        {Version({2026, 1, 0, 0}), true},
    };
    for (const Case& c : cases) {
        // The label in the failure text is built from the first and third numbers, so 2025.3.4.0
        // shows up as 2025004.
        EXPECT_EQ(IsApoVersionCapable(c.version), c.capable) << (c.version ? (*c.version)[0] * 1000 + (*c.version)[2] : 0);
        ScriptedHub hub;
        // The version reader is a function handed in by the test, so the cases need no installed
        // file.
        AutoModeRequestHandler handler(&hub, nullptr, [&] { return c.version; });
        msgpack::zone zone;
        CorvelRequestGetState get;
        get.topicPrefix = AutoModeProcessingKey() + "autoModeEnabled";
        const CorvelReply reply = handler.HandleRequest(get, zone);
        // The scripted hub would answer this topic with an error, so a state reply shows that the
        // handler answered the request itself.
        ASSERT_TRUE(std::holds_alternative<CorvelReplyGetState>(reply));
        std::ostringstream text;
        text << std::get<CorvelReplyGetState>(reply).stateMap;
        EXPECT_EQ(text.str(), c.capable ? "{\"autoModeEnabled\":true}" : "{\"autoModeEnabled\":false}");
    }
}

#ifdef KIV_APO_LIBRARY
// The handler as the plug-in builds it reads the processing object installed under the system root.
TEST(UserSettingsAutoMode, TheInstalledProcessingObjectOpensTheGate)
{
    // Runs the same query with the real reader, the function the plug-in's constructor passes,
    // against files put in place for each case.
    const struct {
        const char* name;
        std::optional<fs::path> library;  // none: nothing installed
        bool capable;
    } cases[] = {
        {"the built processing object", fs::path(KIV_APO_LIBRARY), true},
        {"a processing object of 2025.3.3.9", fs::path(KIV_OLD_APO_LIBRARY), false},
        {"none installed", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Created anew in each round, so a library copied for one case is not found by the next.
        Kiv::Testing::TempSystemRoot root;
        if (c.library) {
            // Asked for after the temporary root exists, because the path lies under the system
            // root in effect.
            const fs::path installed = Kiv::PluginCore::AppUtils::InstalledApoPath();
            // Copying a file does not create missing folders, so they have to be made first.
            fs::create_directories(installed.parent_path());
            fs::copy_file(*c.library, installed);
        }
        ScriptedHub hub;
        AutoModeRequestHandler handler(&hub, nullptr, &Kiv::PluginCore::AppUtils::ReadInstalledApoVersion);
        msgpack::zone zone;
        CorvelRequestGetState get;
        get.topicPrefix = AutoModeProcessingKey() + "autoModeEnabled";
        const CorvelReply reply = handler.HandleRequest(get, zone);
        ASSERT_TRUE(std::holds_alternative<CorvelReplyGetState>(reply));
        std::ostringstream text;
        text << std::get<CorvelReplyGetState>(reply).stateMap;
        EXPECT_EQ(text.str(), c.capable ? "{\"autoModeEnabled\":true}" : "{\"autoModeEnabled\":false}");
    }
}
#endif

// The endpoint stores the auto mode handler writes, as a fake.
struct StoreWrites {
    // The handler gets its stores from a factory function and owns them, so what they did is
    // collected here, where the fixture can still read it afterwards. Opened ids include refused
    // ones; written pairs hold just the values that were accepted.
    std::vector<std::u16string> opened;
    std::vector<std::pair<std::u16string, bool>> written;
    std::u16string refuse;  // Open fails for this id
};

// Stands in for the endpoint's property store and checks how it is used. A value is accepted just
// between a successful Open and the next Close, which a non-empty m_id marks.
class FakeStore final : public IRegistryPropertyStore {
public:
    explicit FakeStore(StoreWrites& writes) : m_writes(writes) {}
    HRESULT Open(const std::u16string& id, const GUID& clsid) override
    {
        // Recorded before the refusal, so a test for no store access can check that this list is
        // empty.
        m_writes.opened.push_back(id);
        // The class id has to be the product's; it is compared byte by byte because GUID and the
        // product id are separate types.
        if (id == m_writes.refuse || std::memcmp(&clsid, &ProductUuid, sizeof clsid) != 0) return E_FAIL;
        m_id = id;
        return S_OK;
    }
    HRESULT SetBool(const PROPERTYKEY& key, bool value) override
    {
        const PROPERTYKEY expected = AutoModeEnabledKey(ProductUuid);
        // A write without an open store or with another property key is refused and not recorded,
        // so a wrong key shows up as a missing entry in the test.
        if (m_id.empty() || key.pid != expected.pid || std::memcmp(&key.fmtid, &expected.fmtid, sizeof(GUID)) != 0)
            return E_UNEXPECTED;
        m_writes.written.emplace_back(m_id, value);
        return S_OK;
    }
    void Close() override { m_id.clear(); }

private:
    StoreWrites& m_writes;
    std::u16string m_id;
};

// An endpoint id beyond ASCII, in UTF-8 as the hub lists it.
const std::string kNonAsciiEndpoint = "{0.0.0.00000000}.{kopfh\xC3\xB6rer-\xC3\xA4}";

class UserSettingsAutoModeHandler : public ::testing::Test {
protected:
    UserSettingsAutoModeHandler()
    {
        // Two endpoints of device type 0, one of type 2 and none of type 1, which covers several
        // matches, a single one and no match.
        hub.devices = {{kNonAsciiEndpoint, 0}, {"{0.0.0.00000000}.{b}", 0}, {"{0.0.0.00000000}.{c}", 2}};
    }
    void Configure(const char* mode)
    {
        std::string document = ProductDocument();
        // The opening tag is 23 characters long, so start is the first character of the element's
        // text. The text up to the closing tag is then replaced by the mode under test.
        const std::string::size_type start = document.find("<ptm:autoSelectionMode>") + 23;
        document.replace(start, document.find("</ptm:autoSelectionMode>") - start, mode);
        Kiv::Audio::MemoryInputStream stream(document.data(), document.size());
        handler.SetProductConfiguration(*Kiv::Audio::ProductTuningModel::ParseProductConfiguration(
            stream, xml_schema::flags::dont_validate));
    }
    CorvelReply Set(const std::string& processingValue, std::int32_t version = 1, bool withProductTopic = false)
    {
        CorvelRequestSetState request;
        request.protocolVersion = version;
        // Kept in the fixture beside the zone for the same reason as in the plug-in fixture above:
        // the storage has to outlive the unpacked objects.
        m_kept.push_back(processingValue);
        request.stateMap.emplace(AutoModeProcessingKey(),
                                 msgpack::unpack(m_zone, m_kept.back().data(), m_kept.back().size()));
        // Adds a second processing topic under version v0, which the handler is expected to
        // refuse.
        if (withProductTopic) {
            m_kept.push_back(TestMsgpack::Bytes(Record({})));
            request.stateMap.emplace("v0/processing/" + UuidToText(ProductUuid) + "/stateMap/",
                                     msgpack::unpack(m_zone, m_kept.back().data(), m_kept.back().size()));
        }
        return handler.HandleRequest(request, m_zone);
    }

    // The hub and the record of writes come before the handler because it refers to both, and
    // members are destroyed in reverse order. The handler is built directly here, since a store
    // factory can be handed in that way.
    ScriptedHub hub;
    StoreWrites writes;
    AutoModeRequestHandler handler{&hub, [this] { return std::make_unique<FakeStore>(writes); }};
    msgpack::zone m_zone;
    std::vector<std::string> m_kept;
};

TEST_F(UserSettingsAutoModeHandler, OstrelModeReachesEveryEndpointOfTheDeviceTypeByItsUtf8Id)
{
    Configure("ostrel");
    // The mode named in the document is seen as a number: ostrel gives 3, and a later test gets 2
    // for basic.
    ASSERT_EQ(handler.GetAutoSelectionMode(), 3);
    // The keys name device types, and the key called other is passed over. Each named type stands
    // for all endpoints the hub lists under it.
    const CorvelReply reply = Set(TestMsgpack::Bytes(Record({{"deviceType0", Record({{"autoModeEnabled", Bool(true)}})},
                                                              {"deviceType2", Record({{"autoModeEnabled", Bool(false)}})},
                                                              {"other", Int(1)}})));
    ASSERT_TRUE(std::holds_alternative<CorvelReplySuccess>(reply)) << Message(reply);
    // In the order the hub lists the endpoints.
    const std::vector<std::pair<std::u16string, bool>> expected{{u"{0.0.0.00000000}.{b}", true},
                                                                {u"{0.0.0.00000000}.{kopfh\u00f6rer-\u00e4}", true},
                                                                {u"{0.0.0.00000000}.{c}", false}};
    // The writes come grouped by device type: both endpoints of type 0 first, b before k as in the
    // hub's sorted map, then the one of type 2. The ids are compared as UTF-16, so the two
    // non-ASCII letters must have been decoded from UTF-8 and not widened byte by byte.
    EXPECT_EQ(writes.written, expected);
    EXPECT_EQ(hub.forwardedSets, std::vector<std::string>{AutoModeProcessingKey()});

    // A version-0 processing state of a product is refused, not dropped, and nothing is written.
    hub.forwardedSets.clear();
    // Assigned in place, since the stores and the factory function refer to this very object.
    writes = StoreWrites{};
    const CorvelReply refused =
        Set(TestMsgpack::Bytes(Record({{"deviceType0", Record({{"autoModeEnabled", Bool(true)}})}})), 1, true);
    EXPECT_EQ(Code(refused), 2);
    EXPECT_EQ(Message(refused), "Unsupported processing topic v0/processing/" + UuidToText(ProductUuid) + "/stateMap/");
    // The request also holds a valid entry, so the refusal has to come before a store is opened.
    EXPECT_TRUE(writes.opened.empty());
    EXPECT_TRUE(hub.forwardedSets.empty());
}

TEST_F(UserSettingsAutoModeHandler, OstrelModeFailuresStopTheRequest)
{
    Configure("ostrel");
    struct Case {
        const char* what;
        std::string value;
        bool answerDevices;
        std::u16string refuse;
        const char* message;
        std::size_t written;
    };
    // The first three cases end before a value is written: no usable flag, no endpoint of the type
    // and no device list. In the last, endpoint b is refused, yet the other endpoint of type 0 is
    // still written. A refused store therefore does not end the walk; it turns the reply into an
    // error at the end.
    const Case cases[] = {
        {"an integer flag", TestMsgpack::Bytes(Record({{"deviceType0", Record({{"autoModeEnabled", Int(1)}})}})), true,
         u"", "No Ostrel auto mode device information in SetState request", 0},
        {"no endpoint of the type", TestMsgpack::Bytes(Record({{"deviceType1", Record({{"autoModeEnabled", Bool(true)}})}})),
         true, u"", "Unable to match Ostrel auto mode device types to endpoint GUIDs", 0},
        {"no device state", TestMsgpack::Bytes(Record({{"deviceType0", Record({{"autoModeEnabled", Bool(true)}})}})),
         false, u"", "Failed to get device information from HubService", 0},
        {"one store refused", TestMsgpack::Bytes(Record({{"deviceType0", Record({{"autoModeEnabled", Bool(true)}})}})),
         true, u"{0.0.0.00000000}.{b}", "Failed to update Ostrel auto mode in registry", 1},
    };
    for (const Case& c : cases) {
        hub.forwardedSets.clear();
        hub.answerDevices = c.answerDevices;
        // Replaced before the refused id is set, because the assignment clears that field as well.
        writes = StoreWrites{};
        writes.refuse = c.refuse;
        const CorvelReply reply = Set(c.value);
        // An assertion that ends the test, because the std::get below would throw for a reply that
        // is not an error.
        ASSERT_EQ(Code(reply), 3) << c.what;
        // These errors carry version 0 although the request was sent with version 1.
        EXPECT_EQ(std::get<CorvelReplyError>(reply).protocolVersion, 0) << c.what;
        EXPECT_EQ(Message(reply), c.message) << c.what;
        EXPECT_EQ(writes.written.size(), c.written) << c.what;
        // In each failure the request stops at this handler, even when one endpoint has already
        // been written.
        EXPECT_TRUE(hub.forwardedSets.empty()) << c.what;
    }
}

TEST_F(UserSettingsAutoModeHandler, OtherModesWriteNothingAndPassTheRequestOn)
{
    // The second call has no effect. The first configuration gave mode 2, and ostrel, which gives
    // 3 when it comes first, does not replace it.
    Configure("basic");
    Configure("ostrel");  // only the first configuration counts
    EXPECT_EQ(handler.GetAutoSelectionMode(), 2);
    const CorvelReply reply = Set(TestMsgpack::Bytes(Record({{"deviceType0", Record({{"autoModeEnabled", Bool(true)}})}})));
    ASSERT_TRUE(std::holds_alternative<CorvelReplySuccess>(reply)) << Message(reply);
    // The same flag for device type 0 would write two endpoints in ostrel mode. Here it opens no
    // store, and the topic goes to the hub for others to handle.
    EXPECT_TRUE(writes.opened.empty());
    EXPECT_EQ(hub.forwardedSets, std::vector<std::string>{AutoModeProcessingKey()});

    const CorvelReply refused = Set(TestMsgpack::Bytes(Record({})), 2);
    EXPECT_EQ(Code(refused), 1);
    // This handler answers a version it does not take with version 0 in the reply, where the clear
    // dialog topics got 1.
    EXPECT_EQ(std::get<CorvelReplyError>(refused).protocolVersion, 0);
}

// The boundary itself, called as a host calls it.
class UserSettingsBoundary : public ::testing::Test {
protected:
    // Objects created from the library are held by locals of the tests, which are destroyed before
    // the fixture, so the code behind them is still loaded when they are released.
    Kiv::PluginCore::Testing::PluginLibrary library{KIV_USER_SETTINGS_PLUGIN};
    RequestHandlerObjectFactory objects{Kiv::Service::PluginCoreAllocate, Kiv::Service::PluginCoreFree};

    Ref<IProductRequestHandler> Handler()
    {
        // Goes by way of IID_IRequestHandler because the factory refuses to create by
        // IID_IProductRequestHandler; the product face is then asked of the finished object.
        Ref<IRequestHandler> handler = library.Create<IRequestHandler>(IID_IRequestHandler);
        return Kiv::PluginCore::QueryAs<IProductRequestHandler>(handler.Get(), IID_IProductRequestHandler);
    }
};

TEST_F(UserSettingsBoundary, ProductListWritesOneIdOnlyIntoRoom)
{
    Ref<IProductRequestHandler> handler = Handler();
    ASSERT_TRUE(handler);
    struct Case {
        bool ids;
        std::int32_t capacity;
        std::int32_t count;
    };
    // A room of ten still gives a count of 1, as the plug-in serves one product. Without an array
    // the count stays at 10, and with a room of 0 or -1 it stays as it was, so a host can tell
    // that no id was written.
    for (const Case c : {Case{true, 10, 1}, Case{true, 1, 1}, Case{true, 0, 0}, Case{false, 10, 10}, Case{true, -1, -1}}) {
        GUID ids[10] = {};
        std::int32_t count = c.capacity;
        handler->GetProductId(c.ids ? ids : nullptr, &count);
        EXPECT_EQ(count, c.count) << c.capacity;
        EXPECT_EQ(std::memcmp(&ids[0], &ProductUuid, sizeof(GUID)) == 0, c.count == 1) << c.capacity;
    }
    // Both pointers null at once has to return before either is used.
    handler->GetProductId(nullptr, nullptr);
}

TEST_F(UserSettingsBoundary, OneObjectAnswersEachHandlerFaceAndTheFactoryCreatesByInterface)
{
    Ref<IProductRequestHandler> handler = Handler();
    ASSERT_TRUE(handler);
    for (const InterfaceId& id : {Kiv::PluginCore::IID_IBase, IID_IRequestHandler, IID_IProductRequestHandler}) {
        Ref<Kiv::PluginCore::IBase> face = Kiv::PluginCore::QueryAs<Kiv::PluginCore::IBase>(handler.Get(), id);
        // Each face has to have the same address, which shows that one object answers them all and
        // that asking for a face creates nothing new.
        EXPECT_EQ(static_cast<void*>(face.Get()), static_cast<void*>(handler.Get()));
    }
    Ref<Kiv::PluginCore::IFactory> factory = library.Factory();
    ASSERT_TRUE(factory);
    struct Case {
        InterfaceId id;
        std::int32_t result;
    };
    // The two refused ids are those of the product face, which is reached through the handler, and
    // of the error reply. The data blob is not made by the plug-in's own list of ids but by the
    // shared factory behind it.
    const Case cases[] = {{IID_IProductRequestHandler, -1}, {IID_IReplyError, -1},       {IID_IRequestGetState, 0},
                          {IID_IRequestSetState, 0},        {IID_IRequestPubState, 0},   {IID_IReplyGetState, 0},
                          {Kiv::PluginCore::IID_IDataBlob, 0}};
    for (const Case& c : cases) {
        void* out = nullptr;
        EXPECT_EQ(factory->CreateInstance(nullptr, c.id, &out), c.result);
        // The pointer starts as null and may be set just on success, so a host can test either the
        // result or the pointer.
        EXPECT_EQ(out != nullptr, c.result == 0);
        if (out != nullptr) static_cast<Kiv::PluginCore::IBase*>(out)->Release();
    }
    void* out = nullptr;
    // The outer object is tested before the id, so aggregation is refused with -2 even for an
    // interface the factory can create.
    EXPECT_EQ(factory->CreateInstance(handler.Get(), IID_IRequestHandler, &out), -2);
}

TEST_F(UserSettingsBoundary, RequestsTheHandlerCannotReadAreAnsweredAtTheBoundary)
{
    Ref<IProductRequestHandler> handler = Handler();
    ASSERT_TRUE(handler);
    struct Case {
        const char* what;
        // Not owned by the case. The Ref objects above the table keep the requests alive until the
        // loop is done.
        IRequest* request;
        std::int32_t version;
        std::int32_t code;
        const char* message;
    };
    void* empty = nullptr;
    Ref<Kiv::PluginCore::IFactory> factory = library.Factory();
    // Created through the factory, which leaves the request without state data; the version is
    // then set by hand because the reply has to repeat it.
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IRequestSetState, &empty), 0);
    Ref<IRequestSetState> emptySet(static_cast<IRequestSetState*>(empty));
    emptySet->SetProtocolVersion(1);
    // The blob holds the complete request record with version, type and state map, the form the
    // handler unpacks, and not the state map alone.
    const std::string noClearDialog = TestMsgpack::Bytes(Record(
        {{"protocolVersion", Int(1)}, {"requestType", Str("SetState")},
         {"stateMap", Record({{"v0/custom/cleardialog/stateMap/0/", Record({{"value", Int(1)}})}})}}));
    Ref<IRequest> withoutHub(objects.CreateRequestSetState(1, noClearDialog.data(), noClearDialog.size()));
    // In the last case the setting is valid but there is no successor to write the tuning to. The
    // end of the chain answers with code 0 and its text, and the clear dialog handler wraps both
    // in its own error with code 3.
    const Case cases[] = {
        {"null request", nullptr, 0, 2, "pRequest is a nullptr"},
        {"empty state map blob", emptySet.Get(), 1, 0, "SetStateRequest data is null"},
        {"no hub to send to", withoutHub.Get(), 1, 3,
         "Clear Dialog Settings could not be applied (Error code 0: m_pSuccessor not found)"},
    };
    for (const Case& c : cases) {
        // Each call hands down no successor, yet it has to come back with a reply object and not
        // with null.
        Ref<IReply> reply(handler->HandleRequest(c.request, nullptr));
        Ref<IReplyError> error = Kiv::PluginCore::QueryAs<IReplyError>(reply.Get(), IID_IReplyError);
        ASSERT_TRUE(error) << c.what;
        EXPECT_EQ(error->GetProtocolVersion(), c.version) << c.what;
        EXPECT_EQ(error->GetErrorCode(), c.code) << c.what;
        Ref<Kiv::PluginCore::IString> text(error->GetMessage());
        EXPECT_STREQ(text->GetText(), c.message) << c.what;
    }
}

// A GetState goes to the hub untouched, with no successor handed down.
class RecordingHub final : public Kiv::PluginCore::Object<RecordingHub, IRequestHandler> {
public:
    RecordingHub(Kiv::PluginCore::PluginCoreAllocate allocate, Kiv::PluginCore::PluginCoreFree free)
        : Object(allocate, free), m_objects(allocate, free)
    {
    }
    static bool Answers(const InterfaceId& iid) noexcept { return Kiv::PluginCore::IsSameId(iid, IID_IRequestHandler); }
    // Keeps plain pointers without taking references, so a test may compare them but not use them
    // once the request is gone.
    IReply* HandleRequest(IRequest* request, IRequestHandler* successor) override
    {
        received = request;
        receivedSuccessor = successor;
        // The test looks for this 7 in the final reply, which shows that the hub's answer came
        // back and not one made by the plug-in.
        return m_objects.CreateReplySuccess(7);
    }
    IRequest* received = nullptr;
    // Starts with a value that is not null, so the test can tell a call with a null successor from
    // no call at all.
    IRequestHandler* receivedSuccessor = reinterpret_cast<IRequestHandler*>(1);

private:
    RequestHandlerObjectFactory m_objects;
};

TEST_F(UserSettingsBoundary, RequestsOtherThanSetStateGoToTheHubUntouched)
{
    Ref<IProductRequestHandler> handler = Handler();
    ASSERT_TRUE(handler);
    Ref<RecordingHub> hub(Kiv::PluginCore::NewObject<RecordingHub>(Kiv::Service::PluginCoreAllocate,
                                                                   Kiv::Service::PluginCoreFree));
    Ref<IRequest> get(objects.CreateRequestGetState(1, "v0/custom/"));
    Ref<IReply> reply(handler->HandleRequest(get.Get(), hub.Get()));
    // The same pointer means the request was passed on as it came, and not turned into a record
    // and rebuilt as happens to a SetState.
    EXPECT_EQ(hub->received, get.Get());
    EXPECT_EQ(hub->receivedSuccessor, nullptr);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->GetProtocolVersion(), 7);
}

}  // namespace
