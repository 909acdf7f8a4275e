// The receiver and the hub client against a fake hub: control names, values
// and operating modes become the hub requests they stand for, the replies
// become values, and failures (a hung hub, error replies, unreadable state)
// are logged and answered with the neutral values.
#include "FakeHub.h"
#include "LogCapture.h"
#include "kiv/platform/Rpc.h"
#include "kiv/platform/Utf16.h"
#include "kiv/rpc-component/RPCReceiver.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <functional>
#include <future>
#include <optional>
#include <thread>

namespace {

using namespace RpcTesting;
using namespace TestMsgpack;
using Kiv::Rpc::FormFactor;
using Kiv::Rpc::PCONTEXT_HANDLE_TYPE;

// Packs a 32-bit float. Describe prints f32 and f64 differently, so an expected gain built with
// Double would not equal a request whose gain went out as a 32-bit float.
Value F32(float v) { return {[v](Packer& p) { p.pack_float(v); }}; }

// The expected text of a SetState request for one topic. Describe keeps the wire order of map
// keys, so the order of the three fields here is part of what the tests check, as is the order of
// the fields inside value.
std::string SetRequest(const std::string& topic, const Value& value)
{
    return Describe(Bytes(Record({{"protocolVersion", Int(1)}, {"requestType", Str("SetState")},
                                  {"stateMap", Record({{topic, value}})}})));
}

// The expected text of a GetState request. The control getters are expected to send an empty
// prefix, the operating mode calls "v2/processing".
std::string GetRequest(const std::string& prefix)
{
    return Describe(Bytes(Record({{"protocolVersion", Int(1)}, {"requestType", Str("GetState")},
                                  {"topicPrefix", Str(prefix)}})));
}

// Walks the request's map for its requestType. The request must be a map with text keys, since
// as<std::string>() throws on another type; a map without the key gives an empty string, which
// Answer then treats like a SetState.
std::string TypeOf(const msgpack::object& request)
{
    for (std::uint32_t i = 0; i < request.via.map.size; ++i) {
        if (request.via.map.ptr[i].key.as<std::string>() == "requestType")
            return request.via.map.ptr[i].val.as<std::string>();
    }
    return "";
}

// Answers every GetState with `getState` and every SetState with Success.
FakeHub::Responder Answer(std::string getState)
{
    // The reply text is captured by value because the responder is kept in the hub and called
    // after Answer has returned.
    return [getState](const msgpack::object& request) {
        return TypeOf(request) == "GetState" ? getState : SuccessReply();
    };
}

// A GetState reply holding one processing topic, with the headphones' state under deviceType0 and
// the speakers' under deviceType1. The topic spells the product's UUID in upper case while the
// settings hold it in lower case, so finding the state depends on that conversion.
std::string ProcessingReply(const Value& headphones, const Value& speakers)
{
    return GetStateReply(Record({{kProductTopic, Record({{"deviceType0", headphones}, {"deviceType1", speakers}})}}));
}

// Joins a receiver to a fake hub over real loopback sockets. A test sets the hub's responder,
// calls the receiver through contexts made by Open, and compares the requests that TakeRequests
// hands back. The member order matters: the receiver is built from the hub's settings, so the hub
// must be constructed first, and it is destroyed last.
class ReceiverTest : public ::testing::Test {
protected:
    ReceiverTest() : receiver(std::make_unique<Kiv::Service::HubService>(hub.Settings())) {}

    // Members are still alive in the destructor's body, so the contexts are closed while receiver
    // and hub both exist.
    ~ReceiverTest() override
    {
        // Taken by reference because RemoteClose sets the handle it is given to null.
        for (PCONTEXT_HANDLE_TYPE& context : contexts) receiver.RemoteClose(&context);
    }

    // Opens a context without a device identifier and writes the form factor straight into it, so
    // a test can act as a client of any device type without naming one in the settings. The handle
    // is kept in contexts and closed by the destructor; a test must not close it itself as well.
    PCONTEXT_HANDLE_TYPE Open(FormFactor formFactor)
    {
        // Must start as null: RemoteOpen leaves a handle that is already set as it is.
        PCONTEXT_HANDLE_TYPE context = nullptr;
        receiver.RemoteOpen(nullptr, &context);
        Kiv::Rpc::ContextOf(context).FormFactor = formFactor;
        contexts.push_back(context);
        return context;
    }

    // Declared ahead of receiver, whose initializer calls hub.Settings().
    FakeHub hub;
    Kiv::Rpc::RPCReceiver receiver;
    std::vector<PCONTEXT_HANDLE_TYPE> contexts;
};

// Sends each control through SetControlValue and compares the full list of requests. Headphones
// write to device index 0 and internal speakers to index 1; external speakers and clients of no
// device write to both, 0 before 1. A name that is not recognised sends nothing, yet the call
// still returns true.
TEST_F(ReceiverTest, ControlNamesAndValuesBecomeSetStateRequests)
{
    const std::string geq = "v0/geq/stateMap/";
    const std::string dialog = "v0/custom/cleardialog/stateMap/";
    struct Case {
        const char16_t* name;
        FormFactor formFactor;
        int value;
        // The requests in the order the hub must receive them; empty where the name matches no
        // control.
        std::vector<std::string> requests;
    };
    // Switches become booleans: 5 gives enabled true for the equalizer, 0 gives false, and -1
    // gives false for clear dialog. Gains travel as 32-bit floats and dialog levels as integers.
    // For example, "GEQ Band3 Gain" with -2 on headphones becomes {band3: {gain: f32:-2}} under
    // v0/geq/stateMap/0/.
    const Case cases[] = {
        {u"GEQ Enable", FormFactor::internalSpeaker, 5, {SetRequest(geq + "1/", Record({{"enabled", Bool(true)}}))}},
        {u"GEQ Enable", FormFactor::none, 0,
         {SetRequest(geq + "0/", Record({{"enabled", Bool(false)}})),
          SetRequest(geq + "1/", Record({{"enabled", Bool(false)}}))}},
        {u"GEQ Band3 Gain", FormFactor::headphones, -2,
         {SetRequest(geq + "0/", Record({{"band3", Record({{"gain", F32(-2)}})}}))}},
        {u"GEQ Band0 Gain", FormFactor::internalSpeaker, 10,
         {SetRequest(geq + "1/", Record({{"band0", Record({{"gain", F32(10)}})}}))}},
        {u"GEQ Band9 Gain", FormFactor::externalSpeaker, 7,
         {SetRequest(geq + "0/", Record({{"band9", Record({{"gain", F32(7)}})}})),
          SetRequest(geq + "1/", Record({{"band9", Record({{"gain", F32(7)}})}}))}},
        // The level goes to device index 0 first, then 1, as a negative integer.
        {u"ClearDialog Level", FormFactor::externalSpeaker, -3,
         {SetRequest(dialog + "0/", Record({{"value", Int(-3)}})),
          SetRequest(dialog + "1/", Record({{"value", Int(-3)}}))}},
        {u"ClearDialog Level", FormFactor::headphones, 24, {SetRequest(dialog + "0/", Record({{"value", Int(24)}}))}},
        {u"ClearDialog Enable", FormFactor::headphones, 1, {SetRequest(dialog + "0/", Record({{"enabled", Bool(true)}}))}},
        {u"ClearDialog Enable", FormFactor::internalSpeaker, -1,
         {SetRequest(dialog + "1/", Record({{"enabled", Bool(false)}}))}},
        // Names match exactly, letter case included.
        {u"geq enable", FormFactor::headphones, 1, {}},
        {u"GEQ band3 Gain", FormFactor::headphones, 1, {}},
        {u"GEQ Enable ", FormFactor::headphones, 1, {}},
        {u"GEQ Band10 Gain", FormFactor::headphones, 1, {}},
        {u"", FormFactor::headphones, 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Kiv::Platform::Utf16ToUtf8(c.name) + " = " + std::to_string(c.value));
        EXPECT_TRUE(receiver.SetControlValue(Open(c.formFactor), c.name, c.value));
        // TakeRequests also empties the hub's list, so a request left over from one case cannot be
        // counted in the next.
        EXPECT_EQ(hub.TakeRequests(), c.requests);
    }
}

// Calls the hub client directly, since a control name such as "GEQ Band10 Gain" matches nothing
// and its band number would not get this far. The valid bands are 0 to 9, so -1 and 10 test both
// edges.
TEST_F(ReceiverTest, ABandOutOfRangeSendsNothing)
{
    Kiv::Service::HubService client(hub.Settings());
    for (const int band : {-1, 10, INT_MAX}) {
        SCOPED_TRACE(band);
        // With a band in range, a client of no device would cause two requests, one per device
        // index; here there must be none.
        client.SetGEQBandGain(band, 3, FormFactor::none);
        // An out-of-range read gives 0, the same value as a failed read, and does so without
        // asking the hub.
        EXPECT_EQ(client.GetGEQBandGain(band, FormFactor::headphones), 0);
        EXPECT_TRUE(hub.TakeRequests().empty());
    }
}

// A getter fetches the state with an empty prefix and picks its value from the reply. Headphones
// read index 0 and the other form factors index 1, so a client of no device writes to both indexes
// but reads back just one. Failures differ by control: equalizer reads fall back to 0, clear
// dialog reads to kClearDialogFailure.
TEST_F(ReceiverTest, ControlValuesAreReadFromTheHubState)
{
    const std::string geq = "v0/geq/stateMap/";
    const std::string dialog = "v0/custom/cleardialog/stateMap/";
    // Index 0 holds a fixed gain of 5 and index 1 the gain under test, so a result of 5 shows that
    // index 0 was read.
    const auto bandState = [&](const Value& gainOfBand3OnIndex1) {
        return GetStateReply(Record({{geq + "0/", Record({{"band3", Record({{"gain", Int(5)}})}})},
                                     {geq + "1/", Record({{"band3", Record({{"gain", gainOfBand3OnIndex1}})}})}}));
    };
    struct Case {
        const char* what;
        const char16_t* name;
        FormFactor formFactor;
        std::string reply;
        int value;
    };
    // Fractions are cut towards zero: -2.7 reads as -2 and 2.9 as 2. A gain beyond the int range
    // is held to it, so 1e20 reads as INT_MAX and -(2^40) as INT_MIN, while NaN and text read as
    // 0. A clear dialog level gets no such clamping: 2^33 is a failure. Types must match too, so
    // an enabled flag sent as the integer 1 reads as 0.
    const Case cases[] = {
        {"a client of no device reads index 1", u"GEQ Band3 Gain", FormFactor::none, bandState(Double(-2.7)), -2},
        {"headphones read index 0", u"GEQ Band3 Gain", FormFactor::headphones, bandState(Double(-2.7)), 5},
        {"external speakers read index 1", u"GEQ Band3 Gain", FormFactor::externalSpeaker, bandState(F32(2.9f)), 2},
        {"an integer gain", u"GEQ Band3 Gain", FormFactor::internalSpeaker, bandState(Int(-4)), -4},
        {"a gain beyond 32 bits is held to the range", u"GEQ Band3 Gain", FormFactor::internalSpeaker,
         bandState(Double(1e20)), INT_MAX},
        {"a gain below 32 bits", u"GEQ Band3 Gain", FormFactor::internalSpeaker, bandState(Int(-(1LL << 40))), INT_MIN},
        {"a gain that is not a number", u"GEQ Band3 Gain", FormFactor::internalSpeaker, bandState(Double(NAN)), 0},
        {"a gain of the wrong type", u"GEQ Band3 Gain", FormFactor::internalSpeaker, bandState(Str("-4")), 0},
        {"a band the state lacks", u"GEQ Band4 Gain", FormFactor::internalSpeaker, bandState(Int(3)), 0},
        {"a device the state lacks", u"GEQ Band3 Gain", FormFactor::headphones,
         GetStateReply(Record({{geq + "1/", Record({})}})), 0},
        {"GEQ enabled", u"GEQ Enable", FormFactor::internalSpeaker,
         GetStateReply(Record({{geq + "1/", Record({{"enabled", Bool(true)}})}})), 1},
        {"GEQ enabled as a number", u"GEQ Enable", FormFactor::internalSpeaker,
         GetStateReply(Record({{geq + "1/", Record({{"enabled", Int(1)}})}})), 0},
        {"GEQ enabled from an error reply", u"GEQ Enable", FormFactor::internalSpeaker, ErrorReply(2, "no"), 0},
        {"a clear dialog level", u"ClearDialog Level", FormFactor::headphones,
         GetStateReply(Record({{dialog + "0/", Record({{"enabled", Bool(true)}, {"value", Int(-24)}})},
                               {dialog + "1/", Record({{"value", Int(9)}})}})),
         -24},
        {"clear dialog disabled", u"ClearDialog Enable", FormFactor::internalSpeaker,
         GetStateReply(Record({{dialog + "1/", Record({{"enabled", Bool(false)}})}})), 0},
        {"a clear dialog level from an error reply", u"ClearDialog Level", FormFactor::headphones,
         ErrorReply(3, "no plug-in"), Kiv::Service::kClearDialogFailure},
        {"a clear dialog state without its key", u"ClearDialog Enable", FormFactor::headphones,
         GetStateReply(Record({{dialog + "0/", Record({{"value", Int(1)}})}})), Kiv::Service::kClearDialogFailure},
        {"a clear dialog level that is text", u"ClearDialog Level", FormFactor::headphones,
         GetStateReply(Record({{dialog + "0/", Record({{"value", Str("2")}})}})), Kiv::Service::kClearDialogFailure},
        {"a clear dialog level beyond 32 bits", u"ClearDialog Level", FormFactor::headphones,
         GetStateReply(Record({{dialog + "0/", Record({{"value", Int(1LL << 33)}})}})),
         Kiv::Service::kClearDialogFailure},
        {"no clear dialog state", u"ClearDialog Level", FormFactor::headphones, GetStateReply(Record({})),
         Kiv::Service::kClearDialogFailure},
        {"a reply that is not msgpack", u"ClearDialog Level", FormFactor::headphones, std::string("\xc1", 1),
         Kiv::Service::kClearDialogFailure},
        {"a reply that is not msgpack", u"GEQ Band1 Gain", FormFactor::headphones, std::string("\xc1", 1), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        hub.SetResponder(Answer(c.reply));
        // A value that none of the cases expects, so a getter that writes nothing fails the
        // comparison.
        int value = 12345;
        // True is expected even where the reply is an error or unreadable; the caller learns of a
        // failure from the value.
        EXPECT_TRUE(receiver.GetControlValue(Open(c.formFactor), c.name, &value));
        EXPECT_EQ(value, c.value);
        // One request per read, and for the whole state: the prefix is empty whichever control is
        // asked for.
        EXPECT_EQ(hub.TakeRequests(), std::vector<std::string>{GetRequest("")});
    }
}

// Letter case counts in names, so "GEQ ENABLE" is unknown. The call still returns true, and the
// caller's variable keeps what it held, unlike a known control whose read fails and which writes a
// neutral value.
TEST_F(ReceiverTest, AnUnknownControlLeavesTheValueUntouched)
{
    int value = 12345;
    EXPECT_TRUE(receiver.GetControlValue(Open(FormFactor::headphones), u"GEQ ENABLE", &value));
    EXPECT_EQ(value, 12345);
    EXPECT_TRUE(hub.TakeRequests().empty());
}

// Two numberings of the same modes, which must be translated at the boundary. The modes that have
// a partner on both sides survive a round trip, such as RPC 3 to number 4 and back to 3. RPC
// values 4, 5 and unknown ones collapse to number 6, Off, which comes back as RPC 7.
TEST(OperatingModes, MapBetweenRpcValuesAndContentModeNumbers)
{
    // RPC value -> number, as a set; the Off entries for 4, 5 and unknown values.
    const std::pair<std::int16_t, int> set[] = {{0, 0}, {1, 1}, {2, 2}, {3, 4}, {6, 5}, {7, 6},
                                                {8, 3}, {4, 6}, {5, 6}, {9, 6}, {-1, 6}};
    for (const auto& [rpc, number] : set) EXPECT_EQ(Kiv::Rpc::ContentModeNumberForOperatingMode(rpc), number) << rpc;
    // Number -> RPC value, as read and called back; 4 and 5 are never returned.
    const std::pair<int, std::int16_t> get[] = {{0, 0}, {1, 1}, {2, 2}, {3, 8}, {4, 3},
                                                {5, 6}, {6, 7}, {7, 7}, {-1, 7}};
    for (const auto& [number, rpc] : get) EXPECT_EQ(Kiv::Rpc::OperatingModeForContentModeNumber(number), rpc) << number;
}

// Setting a mode is a read followed by a write: the processing state is fetched, the fields of the
// client's device type are changed, and that one device type is sent back. What the mode does not
// decide, such as autoModeAvailable, is carried over from the state that was read.
TEST_F(ReceiverTest, SetOperatingModeWritesTheProcessingStateOfTheClientsDevice)
{
    // Sixteen zero bytes, the contentMode expected in the request when no state could be read to
    // take one from.
    const std::string nil(16, '\0');
    // Builds the expected write for one device type. The fields are added in the order they must
    // have on the wire. Without a value for available the field is left out altogether, which is
    // expected where the device's state was not read or not found.
    const auto expected = [](const char* key, std::optional<bool> available, bool autoEnabled,
                             const std::string& mode, bool enabled) {
        std::vector<std::pair<std::string, Value>> fields;
        if (available) fields.emplace_back("autoModeAvailable", Bool(*available));
        fields.emplace_back("autoModeEnabled", Bool(autoEnabled));
        fields.emplace_back("contentMode", Bin(mode));
        fields.emplace_back("enabled", Bool(enabled));
        return SetRequest(kProductTopic, Record({{key, Record(fields)}}));
    };
    // The two devices differ on purpose: the headphones are on Music, disabled, with auto mode
    // available; the speakers are on Movie, enabled, without it. A write that took its fields from
    // the wrong device would show.
    const std::string read = ProcessingReply(DeviceStateValue(kMusic, false, false, true),
                                             DeviceStateValue(kMovie, true, false, false));
    struct Case {
        const char* what;
        int number;
        FormFactor formFactor;
        std::string reply;
        std::string request;
    };
    // Numbers 0, 1 and 2 choose Music, Movie and Voice and switch processing on. Number 3 turns
    // auto mode on where it is available and keeps the content mode: the headphones go from
    // disabled Music to enabled Music with autoModeEnabled true. On the speakers, without auto
    // mode, the same number writes the state back as it was. Number 6 clears enabled but keeps the
    // content mode. A client of no device writes under an empty device key.
    const Case cases[] = {
        {"Movie on the headphones", 1, FormFactor::headphones, read,
         expected("deviceType0", true, false, UuidBytes(kMovie), true)},
        {"Voice, whose UUID the product writes in upper case", 2, FormFactor::internalSpeaker, read,
         expected("deviceType1", false, false, UuidBytes(kVoice), true)},
        {"Automatic where auto mode is available", 3, FormFactor::headphones, read,
         expected("deviceType0", true, true, UuidBytes(kMusic), true)},
        {"Automatic where it is not: the state unchanged", 3, FormFactor::internalSpeaker, read,
         expected("deviceType1", false, false, UuidBytes(kMovie), true)},
        {"Off", 6, FormFactor::internalSpeaker, read, expected("deviceType1", false, false, UuidBytes(kMovie), false)},
        {"Off on a state that cannot be read", 6, FormFactor::headphones, ErrorReply(2, "no"),
         expected("deviceType0", std::nullopt, false, nil, false)},
        {"a client of no device", 0, FormFactor::none, read, expected("", std::nullopt, false, UuidBytes(kMusic), true)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        hub.SetResponder(Answer(c.reply));
        receiver.SetOperatingMode(Open(c.formFactor), c.number);
        // The order is checked as well: the read has to come before the write that builds on it.
        EXPECT_EQ(hub.TakeRequests(), (std::vector<std::string>{GetRequest("v2/processing"), c.request}));
    }
}

// Number 4 or 5 is valid, but the product's settings list no content mode for it, so the write
// falls back to Off. Number 7 is no mode at all: the state is read, nothing is written, and an
// error is logged instead of being thrown to the caller.
TEST_F(ReceiverTest, AModeTheProductHasNoContentModeForIsSetAsAnUnknownMode)
{
    // Gaming and Custom are not in the product: set Off, as an unknown RPC
    // mode is, with a line that names them; 7 names no content mode at all.
    hub.SetResponder(Answer(ProcessingReply(DeviceStateValue(kMovie, true, false, true),
                                            DeviceStateValue(kMusic, true, false, false))));
    // Off for the headphones' state above: Movie and autoModeAvailable stay as read, and enabled
    // turns false.
    const std::string off = SetRequest(
        kProductTopic, Record({{"deviceType0", Record({{"autoModeAvailable", Bool(true)},
                                                       {"autoModeEnabled", Bool(false)},
                                                       {"contentMode", Bin(UuidBytes(kMovie))},
                                                       {"enabled", Bool(false)}})}}));
    struct Case {
        int number;
        std::vector<std::string> requests;
        // Compared as a prefix, because the error line goes on with a reason that this test does
        // not pin down.
        std::string line;  // the start of one log line
    };
    const Case cases[] = {
        {4, {GetRequest("v2/processing"), off},
         "warning: HubService : ChangeContentMode the product has no content mode Gaming; set as an unknown mode: Off"},
        {5, {GetRequest("v2/processing"), off},
         "warning: HubService : ChangeContentMode the product has no content mode Custom; set as an unknown mode: Off"},
        {7, {GetRequest("v2/processing")}, "error: RPCReceiver [SetOperatingMode] failed: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        // One capture per case, so a line logged for an earlier number cannot satisfy a later one.
        LogCapture log;
        receiver.SetOperatingMode(Open(FormFactor::headphones), c.number);
        EXPECT_EQ(hub.TakeRequests(), c.requests);
        const std::vector<std::string> lines = log.Lines();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                [&](const std::string& line) { return line.rfind(c.line, 0) == 0; }));
        // A missing content mode has to be handled as a case of its own, not surface as the text
        // of a failed map lookup.
        EXPECT_FALSE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
            return line.find("unordered_map::at") != std::string::npos;
        }));
    }
}

// The number is derived in steps: disabled gives 6; otherwise auto mode that is both available and
// on gives 3; otherwise the content mode's UUID is looked up in the product. What cannot be
// resolved reads as 6 as well: an unknown UUID, a missing device type, a missing or malformed
// state.
TEST_F(ReceiverTest, GetOperatingModeReadsTheProcessingStateOfTheClientsDevice)
{
    struct Case {
        const char* what;
        FormFactor formFactor;
        std::string reply;
        int number;
    };
    // A well-formed UUID that is not among the product's content modes.
    const std::string unknown = "11111111-2222-3333-4444-555555555555";
    // Where auto mode is on but not available, the flag is ignored and Movie reads as 1. In most
    // cases the other device holds a different mode, so reading the wrong device type would give
    // another number. A contentMode of 15 bytes is one short of a UUID and reads as 6 although
    // enabled is true.
    const Case cases[] = {
        {"Movie, written in lower case by the product", FormFactor::headphones,
         ProcessingReply(DeviceStateValue(kMovie, true, false, true), DeviceStateValue(kMusic, true, false, true)), 1},
        {"Voice on the speakers", FormFactor::internalSpeaker,
         ProcessingReply(DeviceStateValue(kMovie, true, false, true), DeviceStateValue(kVoice, true, false, true)), 2},
        {"disabled", FormFactor::headphones,
         ProcessingReply(DeviceStateValue(kMovie, false, false, true), DeviceStateValue(kMusic, true, false, true)), 6},
        {"auto mode available and on", FormFactor::headphones,
         ProcessingReply(DeviceStateValue(kMovie, true, true, true), DeviceStateValue(kMusic, true, false, true)), 3},
        {"auto mode on but not available", FormFactor::headphones,
         ProcessingReply(DeviceStateValue(kMovie, true, true, false), DeviceStateValue(kMusic, true, false, true)), 1},
        {"a mode the product does not name", FormFactor::headphones,
         ProcessingReply(DeviceStateValue(unknown, true, false, true), DeviceStateValue(kMusic, true, false, true)), 6},
        {"a device type the state lacks", FormFactor::externalSpeaker,
         ProcessingReply(DeviceStateValue(kMovie, true, false, true), DeviceStateValue(kMusic, true, false, true)), 6},
        {"a client of no device", FormFactor::none,
         ProcessingReply(DeviceStateValue(kMovie, true, false, true), DeviceStateValue(kMusic, true, false, true)), 6},
        {"no processing state", FormFactor::headphones, GetStateReply(Record({})), 6},
        {"a processing state that is not a map", FormFactor::headphones,
         GetStateReply(Record({{kProductTopic, Int(3)}})), 6},
        {"a content mode of 15 bytes", FormFactor::headphones,
         ProcessingReply(Record({{"contentMode", Bin(std::string(15, 'x'))}, {"enabled", Bool(true)}}),
                         DeviceStateValue(kMusic, true, false, true)),
         6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        hub.SetResponder(Answer(c.reply));
        // Outside the expected numbers, so a call that leaves the variable alone is caught.
        int number = -100;
        EXPECT_TRUE(receiver.GetOperatingMode(Open(c.formFactor), &number));
        EXPECT_EQ(number, c.number);
        EXPECT_EQ(hub.TakeRequests(), std::vector<std::string>{GetRequest("v2/processing")});
    }
}

// The client is on external speakers, a form factor with no entry in this state, yet both device
// types are reset. Each is read and then written before the next is read; the two equalizer writes
// follow.
TEST_F(ReceiverTest, ResetCoversBothDevicesWhateverTheClient)
{
    hub.SetResponder(Answer(ProcessingReply(DeviceStateValue(kMovie, true, false, true),
                                            DeviceStateValue(kMovie, false, false, true))));
    receiver.ResetToFactoryDefaults(Open(FormFactor::externalSpeaker));
    // The expected state after a reset: Music, enabled, auto mode off. autoModeAvailable is true
    // because both devices reported it so in the reply above; the speakers' enabled changes from
    // false to true.
    const auto music = [](const char* key) {
        return SetRequest(kProductTopic, Record({{key, Record({{"autoModeAvailable", Bool(true)},
                                                               {"autoModeEnabled", Bool(false)},
                                                               {"contentMode", Bin(UuidBytes(kMusic))},
                                                               {"enabled", Bool(true)}})}}));
    };
    // The equalizer's reset state goes out as a single map per device: band0 to band9 with gain 0,
    // then enabled false. The entries are listed in wire order, because the comparison depends on
    // it.
    std::vector<std::pair<std::string, Value>> flat;
    for (int band = 0; band < 10; ++band) flat.emplace_back("band" + std::to_string(band), Record({{"gain", F32(0)}}));
    flat.emplace_back("enabled", Bool(false));
    EXPECT_EQ(hub.TakeRequests(), (std::vector<std::string>{
                                      GetRequest("v2/processing"), music("deviceType0"),
                                      GetRequest("v2/processing"), music("deviceType1"),
                                      SetRequest("v0/geq/stateMap/0/", Record(flat)),
                                      SetRequest("v0/geq/stateMap/1/", Record(flat))}));
}

// A hub that accepts a request and does not answer must cost the caller no more than a bounded
// wait. Afterwards the same receiver and client have to work again, with no reply or lock left
// over from the failed call.
TEST_F(ReceiverTest, AHungHubTimesOutAndTheNextCallWorks)
{
    const auto timeout = std::chrono::milliseconds(300);
    // A receiver of its own, as the fixture's uses the default time-out of 2000 ms.
    Kiv::Rpc::RPCReceiver impatient(std::make_unique<Kiv::Service::HubService>(hub.Settings(timeout)));
    PCONTEXT_HANDLE_TYPE context = nullptr;
    impatient.RemoteOpen(nullptr, &context);
    // The context has no device, so its reads go to index 1; this state makes a later successful
    // read return 1, distinct from the 0 of a failed one.
    const std::string enabled = GetStateReply(Record({{"v0/geq/stateMap/1/", Record({{"enabled", Bool(true)}})}}));
    hub.SetResponder(Answer(enabled));
    LogCapture log;

    hub.SetSilent(true);
    const auto started = std::chrono::steady_clock::now();
    // Runs on another thread so that the test can bound its wait and report a call that does not
    // return.
    auto call = std::async(std::launch::async, [&] {
        int value = 12345;
        impatient.GetControlValue(context, u"GEQ Enable", &value);
        return value;
    });
    ASSERT_EQ(call.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the call never timed out";
    // The clock was started before the call, so a call that gave up early would fall short of 300
    // ms.
    EXPECT_GE(std::chrono::steady_clock::now() - started, timeout);
    EXPECT_EQ(call.get(), 0);
    EXPECT_TRUE(log.Contains("error: HubService [GetGEQEnable] m_socket.recv failed: no answer from the hub within 300 ms"));
    // A setter fails the same way and the receiver's mutex is free again.
    impatient.SetControlValue(context, u"GEQ Enable", 1);
    EXPECT_TRUE(log.Contains("error: HubService [SetGEQEnable] m_socket.recv failed: no answer from the hub within 300 ms"));

    hub.SetSilent(false);
    int value = 12345;
    impatient.GetControlValue(context, u"GEQ Enable", &value);
    EXPECT_EQ(value, 1);
    impatient.SetControlValue(context, u"GEQ Enable", 0);
    // The hub also records requests it received while silent, so the list begins with those of the
    // calls that timed out. Just the last two, from the final setter, are compared.
    const std::vector<std::string> requests = hub.TakeRequests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(requests.end() - 2, requests.end()),
              (std::vector<std::string>{SetRequest("v0/geq/stateMap/0/", Record({{"enabled", Bool(false)}})),
                                        SetRequest("v0/geq/stateMap/1/", Record({{"enabled", Bool(false)}}))}));
    impatient.RemoteClose(&context);
}

// The setter returns true although the hub refused the change; the refusal, with the hub's message
// and code, appears in the log.
TEST_F(ReceiverTest, AnErrorReplyToASetterIsLogged)
{
    LogCapture log;
    hub.SetResponder([](const msgpack::object&) { return ErrorReply(3, "the setting cannot be applied"); });
    EXPECT_TRUE(receiver.SetControlValue(Open(FormFactor::headphones), u"ClearDialog Level", 4));
    EXPECT_TRUE(log.Contains(
        "error: HubService [SetClearDialogValue] the hub answered with an error: the setting cannot be applied (code 3)"));
}

// Opening is decided by the handle: a null one gets a new context, and one already set is left
// alone with an info line. That holds for both ways of opening, so the later open with a
// headphones identifier does not change the form factor from none. Closing sets the handle to
// null, and closing a null handle just logs.
TEST_F(ReceiverTest, ContextsOpenOnceAndCloseOnce)
{
    LogCapture log;
    PCONTEXT_HANDLE_TYPE context = nullptr;
    receiver.RemoteOpen(nullptr, &context);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(Kiv::Rpc::ContextOf(context).FormFactor, FormFactor::none);
    const PCONTEXT_HANDLE_TYPE first = context;
    receiver.RemoteOpen(nullptr, &context);
    receiver.RemoteOpenWithDeviceId(nullptr, &context, u"{0.0.0.00000000}.{headphones}");
    EXPECT_EQ(context, first);
    EXPECT_EQ(Kiv::Rpc::ContextOf(context).FormFactor, FormFactor::none);
    receiver.RemoteClose(&context);
    EXPECT_EQ(context, nullptr);
    receiver.RemoteClose(&context);
    EXPECT_TRUE(log.Contains("info: Remote open received: context already open "));
    EXPECT_TRUE(log.Contains("info: Remote close received: context already NULL "));
}

// A call that read its handle before another call of the client closed the
// context, also once a new open (for another device) may have taken its
// memory: refused as the RPC runtime refuses a handle it does not hold, with
// no hub request and nothing written.
TEST_F(ReceiverTest, ACallOnAClosedContextIsRefusedAlsoAfterAReopen)
{
    hub.SetResponder(Answer(ProcessingReply(DeviceStateValue(kMovie, true, false, true),
                                            DeviceStateValue(kMovie, true, false, true))));
    // Shared by the two getters below. It has to keep 12345 through the refused calls, which shows
    // that they write nothing.
    int value = 12345;
    struct Case {
        const char* what;
        std::function<void(PCONTEXT_HANDLE_TYPE)> call;
    };
    // The name in each entry is also the method name expected in the log line, so the two must
    // stay in step.
    const Case cases[] = {
        {"SetOperatingMode", [&](PCONTEXT_HANDLE_TYPE c) { receiver.SetOperatingMode(c, 1); }},
        {"GetOperatingMode", [&](PCONTEXT_HANDLE_TYPE c) { receiver.GetOperatingMode(c, &value); }},
        {"SetControlValue", [&](PCONTEXT_HANDLE_TYPE c) { receiver.SetControlValue(c, u"GEQ Enable", 1); }},
        {"GetControlValue", [&](PCONTEXT_HANDLE_TYPE c) { receiver.GetControlValue(c, u"GEQ Band2 Gain", &value); }},
        {"ResetToFactoryDefaults", [&](PCONTEXT_HANDLE_TYPE c) { receiver.ResetToFactoryDefaults(c); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PCONTEXT_HANDLE_TYPE context = nullptr;
        receiver.RemoteOpenWithDeviceId(nullptr, &context, u"{0.0.0.00000000}.{speakers}");
        // A plain copy of the handle, as another call of the same client would hold it;
        // RemoteClose sets only context to null.
        const PCONTEXT_HANDLE_TYPE stale = context;
        receiver.RemoteClose(&context);
        PCONTEXT_HANDLE_TYPE reopened = nullptr;
        receiver.RemoteOpenWithDeviceId(nullptr, &reopened, u"{0.0.0.00000000}.{headphones}");
        contexts.push_back(reopened);
        // A handle must not repeat that of a closed context even if the new context occupies the
        // same memory. Otherwise the stale call would act on the headphones opened here instead of
        // being refused.
        EXPECT_NE(reopened, stale);
        LogCapture log;
        try {
            c.call(stale);
            // Reached only when the call returned normally. The failure is not fatal, so the
            // checks below still run for this case.
            ADD_FAILURE() << "the closed context's handle was not refused";
        } catch (const Kiv::Platform::Rpc::RpcFault& fault) {
            EXPECT_EQ(fault.Status(), RPC_X_SS_CONTEXT_MISMATCH);
        }
        EXPECT_EQ(value, 12345);
        EXPECT_TRUE(hub.TakeRequests().empty());
        EXPECT_TRUE(log.Contains(fmt::format("warning: RPCReceiver [{}] pphContext:[{}] is not open; the call is refused",
                                             c.what, stale)));
    }
    // The new contexts are served.
    receiver.GetOperatingMode(contexts.back(), &value);
    // Movie on the headphones reads as 1, which also shows that the refused calls did not leave
    // the receiver unusable.
    EXPECT_EQ(value, 1);
}

// Here the second close comes through a copy that still holds the old value, so the receiver must
// recognise a closed context by itself. Unlike the other calls, RemoteClose does not throw for it:
// it logs a warning and sets the copy to null.
TEST_F(ReceiverTest, ASecondCloseOfAContextDoesNothing)
{
    PCONTEXT_HANDLE_TYPE context = nullptr;
    receiver.RemoteOpen(nullptr, &context);
    PCONTEXT_HANDLE_TYPE copy = context;
    receiver.RemoteClose(&context);
    EXPECT_EQ(context, nullptr);
    LogCapture log;
    // Keeps the value for the expected log line, since the close sets copy to null.
    const PCONTEXT_HANDLE_TYPE closed = copy;
    receiver.RemoteClose(&copy);
    EXPECT_EQ(copy, nullptr);
    EXPECT_TRUE(log.Contains(
        fmt::format("warning: RPCReceiver [RemoteClose] pphContext:[{}] is not open; nothing to close", closed)));
    // Contexts opened afterwards still work.
    const PCONTEXT_HANDLE_TYPE next = Open(FormFactor::headphones);
    EXPECT_TRUE(receiver.SetControlValue(next, u"ClearDialog Enable", 1));
    EXPECT_EQ(hub.TakeRequests(), std::vector<std::string>{SetRequest("v0/custom/cleardialog/stateMap/0/",
                                                                      Record({{"enabled", Bool(true)}}))});
}

// A client's calls run concurrently: while one waits on a hung hub holding the
// receiver, others of the same context queue behind it and two closes race.
TEST_F(ReceiverTest, CallsRacingACloseOfTheirContextStaySafe)
{
    Kiv::Rpc::RPCReceiver impatient(
        std::make_unique<Kiv::Service::HubService>(hub.Settings(std::chrono::milliseconds(300))));
    PCONTEXT_HANDLE_TYPE context = nullptr;
    impatient.RemoteOpenWithDeviceId(nullptr, &context, u"{0.0.0.00000000}.{speakers}");
    const PCONTEXT_HANDLE_TYPE held = context;
    // Installed before the threads start, because they log and the capture must not be put in
    // place while they do.
    LogCapture log;
    hub.SetSilent(true);
    std::thread first([&] {
        int value = 0;
        impatient.GetControlValue(held, u"GEQ Enable", &value);
    });
    // The first call holds the receiver once the hub has its request.
    while (hub.TakeRequests().empty()) std::this_thread::yield();
    // Those that come after the close are refused.
    const auto refusable = [](const std::function<void()>& call) {
        // Returning normally is fine too: that call reached the receiver before the close and
        // ended with its time-out, which is logged rather than thrown. An RpcFault must carry the
        // mismatch status.
        try {
            call();
        } catch (const Kiv::Platform::Rpc::RpcFault& fault) {
            EXPECT_EQ(fault.Status(), RPC_X_SS_CONTEXT_MISMATCH);
        }
    };
    std::vector<std::thread> others;
    others.emplace_back([&] { refusable([&] { impatient.SetOperatingMode(held, 2); }); });
    others.emplace_back([&] {
        int mode = 0;
        refusable([&] { impatient.GetOperatingMode(held, &mode); });
    });
    others.emplace_back([&] { refusable([&] { impatient.SetControlValue(held, u"ClearDialog Level", 3); }); });
    others.emplace_back([&] {
        // This thread closes through a variable of its own, as RemoteClose writes null to the
        // handle it is given and context is being closed by the main thread.
        PCONTEXT_HANDLE_TYPE copy = held;
        impatient.RemoteClose(&copy);
    });
    impatient.RemoteClose(&context);
    first.join();
    // The log is read after this point, when no thread is left that could still add a line.
    for (std::thread& other : others) other.join();
    hub.SetSilent(false);
    const std::vector<std::string> lines = log.Lines();
    // One close wins and the other reports the context as not open. A count of 0 would mean that
    // both closed it, and 2 that neither did.
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         fmt::format("warning: RPCReceiver [RemoteClose] pphContext:[{}] is not open; nothing to close",
                                     held)),
              1);
}

// A device identifier matches a configured one that it contains, and the longest match wins.
// "x{0.0.0.00000000}.{a}.{b}y" contains both the {a} and the {a}.{b} entries, and the longer makes
// it an internal speaker. The client is asked directly, and the receiver through the form factor
// it stores on opening.
TEST(HubClientDevices, FormFactorOfADeviceIdentifier)
{
    FakeHub hub;
    HubServiceSettings settings = hub.Settings();
    // The empty identifier is contained in any text, so it has to be skipped: otherwise the
    // unknown {d} would come out as headphones instead of none.
    settings.formFactors = {{u"", FormFactor::headphones},
                            {u"{0.0.0.00000000}.{a}", FormFactor::headphones},
                            {u"{0.0.0.00000000}.{a}.{b}", FormFactor::internalSpeaker},
                            {u"{0.0.0.00000000}.{c}", FormFactor::internalSpeaker}};
    Kiv::Service::HubService client(settings);
    Kiv::Rpc::RPCReceiver receiver(std::make_unique<Kiv::Service::HubService>(settings));
    const std::pair<const char16_t*, FormFactor> cases[] = {
        {u"{0.0.0.00000000}.{a}", FormFactor::headphones},
        {u"{0.0.0.00000000}.{a}.{b}", FormFactor::internalSpeaker},
        {u"{0.0.0.00000000}.{c}", FormFactor::internalSpeaker},
        {u"SWD\\MMDEVAPI\\{0.0.0.00000000}.{c}", FormFactor::internalSpeaker},  // holds the speakers' id
        {u"x{0.0.0.00000000}.{a}.{b}y", FormFactor::internalSpeaker},          // the longest id it holds
        {u"{0.0.0.00000000}.{A}", FormFactor::none},                           // letter case counts
        {u"{0.0.0.00000000}.{d}", FormFactor::none},                           // the empty id matches nothing
    };
    for (const auto& [id, formFactor] : cases) {
        SCOPED_TRACE(Kiv::Platform::Utf16ToUtf8(id));
        EXPECT_EQ(client.GetFormFactorForDevice(id), formFactor);
        PCONTEXT_HANDLE_TYPE context = nullptr;
        receiver.RemoteOpenWithDeviceId(nullptr, &context, id);
        EXPECT_EQ(Kiv::Rpc::ContextOf(context).FormFactor, formFactor);
        receiver.RemoteClose(&context);
    }
    // Form factors come from the settings alone; opening and closing contexts costs no hub
    // request.
    EXPECT_TRUE(hub.TakeRequests().empty());
}

// User plus system time of the whole process, so work done on background threads, such as the
// messaging library's, counts as well as the caller's.
std::chrono::microseconds ProcessCpuTime()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto of = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
    return of(usage.ru_utime) + of(usage.ru_stime);
}

// Measures waiting in two ways: elapsed time shows that each request lasted its full time-out, and
// processor time shows that the process slept meanwhile rather than retrying in a loop.
TEST(HubClientUnreachable, ARequestToAHubWhoseHostDoesNotResolveWaitsOutItsTimeOutAsleep)
{
    FakeHub hub;  // for its settings only
    const auto timeout = std::chrono::milliseconds(300);
    HubServiceSettings settings = hub.Settings(timeout);
    settings.requestEndpoint = "tcp://kiv-hub.invalid:5556";  // ".invalid" never resolves
    LogCapture log;
    Kiv::Service::HubService client(settings);
    const auto cpuBefore = ProcessCpuTime();
    const auto started = std::chrono::steady_clock::now();
    constexpr int requests = 3;
    // The requests run one after another, so their time-outs add up: 3 times 300 ms gives the 900
    // ms checked below.
    for (int i = 0; i < requests; ++i) EXPECT_EQ(client.GetGEQEnable(FormFactor::headphones), 0);
    const auto waited = std::chrono::steady_clock::now() - started;
    const auto cpu = ProcessCpuTime() - cpuBefore;
    // Each request failed once its time-out passed, with the time-out's line ...
    EXPECT_GE(waited, requests * timeout);
    const std::vector<std::string> lines = log.Lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                // The prefix stops after "m_socket." so that the line counts
                                // whichever socket operation ran into the time-out.
                                return line.rfind("error: HubService [GetGEQEnable] m_socket.", 0) == 0 &&
                                       line.find("failed: no answer from the hub within 300 ms") != std::string::npos;
                            }),
              requests);
    // ... and waited for it rather than trying again and again.
    EXPECT_LT(cpu, waited / 2) << "the process was busy for " << cpu.count() << " us of "
                               << std::chrono::duration_cast<std::chrono::microseconds>(waited).count() << " us";
}

}  // namespace
