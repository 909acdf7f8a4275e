/*
 * Pins down the msgpack bytes of replies, requests, tuning values and processing states, and what
 * the decoders accept. Expected bytes are mostly spelled out by hand, with S for the strings, so
 * that a packer is not measured against itself. Input for the decoders comes from the TestMsgpack
 * builders or from a packer whose output is read back, and malformed values have to end in
 * msgpack::type_error.
 */
#include "kiv/hub-core/CorvelProtocol.h"

#include "MsgpackBuilder.h"

#include <gtest/gtest.h>

namespace {

using namespace TestMsgpack;

// The string is built from pointer and length because packed data may contain zero bytes.
std::string Packed(const CorvelReply& reply)
{
    msgpack::sbuffer buffer;
    PackReply(reply, buffer);
    return std::string(buffer.data(), buffer.size());
}

template <typename Request>
std::string PackedRequest(const Request& request)
{
    msgpack::sbuffer buffer;
    PackRequest(request, buffer);
    return std::string(buffer.data(), buffer.size());
}

// A msgpack str written by hand: fixstr header and the text.
std::string S(std::string_view text)
{
    // The header has room for lengths up to 31 only. "maximumProtocolVersion" has 22 characters
    // and gets 0xB6; with 32 characters the length bit would vanish into 0xA0 and announce an
    // empty string.
    return std::string(1, static_cast<char>(0xA0 | text.size())) + std::string(text);
}

TEST(CorvelProtocol, RepliesPackToTheirMapsInKeyOrder)
{
    CorvelReplyError error(1, 2, "x");
    // 0x84 opens a map of four pairs, and integers from 0 to 127 are their own single byte.
    EXPECT_EQ(Packed(error), "\x84" + S("protocolVersion") + '\x01' + S("replyType") + S("Error") + S("errorCode") +
                                 '\x02' + S("message") + S("x"));

    CorvelReplyGetState getState;  // no state map set: nil
    EXPECT_EQ(Packed(getState), "\x83" + S("protocolVersion") + '\x01' + S("replyType") + S("GetState") +
                                    S("stateMap") + '\xc0');

    EXPECT_EQ(Packed(CorvelReplySuccess()), "\x82" + S("protocolVersion") + '\x01' + S("replyType") + S("Success"));

    CorvelReplyError negative(-200, 3, "");
    // -200 does not fit into 8 bits, so it takes the 16-bit form: 0xD1, then 0xFF38, which is
    // 65536 - 200.
    EXPECT_EQ(Packed(negative), "\x84" + S("protocolVersion") + "\xd1\xff\x38" + S("replyType") + S("Error") +
                                    S("errorCode") + '\x03' + S("message") + S(""));
}

TEST(CorvelProtocol, RecordDefaults)
{
    const CorvelReplyError error;
    EXPECT_EQ(error.protocolVersion, 1);
    EXPECT_STREQ(error.replyType, "Error");
    EXPECT_EQ(error.errorCode, 0);
    EXPECT_STREQ(error.message, "");
    const CorvelReplyGetState getState;
    EXPECT_STREQ(getState.replyType, "GetState");
    EXPECT_TRUE(getState.stateMap.is_nil());
    EXPECT_STREQ(CorvelReplySuccess().replyType, "Success");
    const CorvelRequestPubState pub;
    EXPECT_EQ(pub.protocolVersion, 1);
    EXPECT_EQ(pub.requestType, "PubState");
    EXPECT_EQ(pub.minimumProtocolVersion, 0);
    EXPECT_EQ(pub.maximumProtocolVersion, 1);
    EXPECT_EQ(pub.rawFlags, 0u);
    EXPECT_EQ(CorvelRequestGetState().requestType, "GetState");
    EXPECT_EQ(CorvelRequestSetState().requestType, "SetState");
}

TEST(CorvelProtocol, RequestsPackWithShortestIntegers)
{
    msgpack::zone zone;
    CorvelRequestPubState pub;
    pub.maximumProtocolVersion = 70000;
    pub.rawFlags = 0x80000001u;
    // Inserted in reverse on purpose: the expected bytes have "a/" first, so entries go out in key
    // order and not in order of insertion.
    pub.stateMap["b/"] = msgpack::object(true);
    pub.stateMap["a/"] = msgpack::object(std::string("v"), zone);
    // 70000 is 0x00011170 and needs the 32-bit unsigned form behind 0xCE. The flags use the same
    // form, so their top bit is not taken for a sign. Both literals carry an explicit length
    // because the zero bytes in them would otherwise end the string.
    EXPECT_EQ(PackedRequest(pub), "\x86" + S("protocolVersion") + '\x01' + S("requestType") + S("PubState") +
                                      S("minimumProtocolVersion") + '\x00' + S("maximumProtocolVersion") +
                                      std::string("\xce\x00\x01\x11\x70", 5) + S("stateMap") + "\x82" + S("a/") +
                                      S("v") + S("b/") + '\xc3' + S("rawFlags") + std::string("\xce\x80\x00\x00\x01", 5));

    CorvelRequestGetState get;
    get.topicPrefix = "v0/";
    EXPECT_EQ(PackedRequest(get),
              "\x83" + S("protocolVersion") + '\x01' + S("requestType") + S("GetState") + S("topicPrefix") + S("v0/"));
}

TEST(CorvelProtocol, SetStateSurvivesPackAndDecode)
{
    msgpack::zone zone;
    CorvelRequestSetState set;
    // Differs from the default of 1, so the decoded version can only have come from the bytes.
    set.protocolVersion = 0;
    set.stateMap["v0/x/"] = msgpack::object(-5);
    set.stateMap["v0/y/"] = msgpack::object(std::string("text"), zone);
    const std::string bytes = PackedRequest(set);
    const msgpack::object_handle handle = msgpack::unpack(bytes.data(), bytes.size());
    const CorvelRequestSetState decoded = DecodeSetStateRequest(handle.get());
    EXPECT_EQ(decoded.protocolVersion, 0);
    EXPECT_EQ(decoded.requestType, "SetState");
    ASSERT_EQ(decoded.stateMap.size(), 2u);
    EXPECT_EQ(decoded.stateMap.at("v0/x/").as<int>(), -5);
    EXPECT_EQ(decoded.stateMap.at("v0/y/").as<std::string>(), "text");
}

// A missing version must not fall back to the record's default of 1, or such a request would look
// like a valid one.
TEST(CorvelProtocol, HeaderWithoutVersionCountsAsMinusOne)
{
    const std::string bytes = Bytes(Record({{"requestType", Str("GetState")}}));
    const msgpack::object_handle handle = msgpack::unpack(bytes.data(), bytes.size());
    EXPECT_EQ(DecodeRequestHeader(handle.get()).protocolVersion, -1);
    EXPECT_EQ(DecodeGetStateRequest(handle.get()).protocolVersion, -1);
}

// A message keeps at most 255 bytes, and a character that does not fit whole is dropped whole.
// After 253 letters a 3-byte character would take bytes 253 to 255, one too many, so 253 remain;
// after 252 letters it ends exactly at the limit and stays. Of 100 such characters 85 fit, again
// 255 bytes. Continuation bytes without a lead byte belong to no character, so the cut stays at
// 255.
TEST(CorvelProtocol, ReplyTextsAreCutBetweenCharacters)
{
    const std::string euro = "\xE2\x82\xAC";      // 3 bytes
    const std::string smile = "\xF0\x9F\x98\x80";  // 4 bytes
    struct Case {
        const char* name;
        std::string text;
        std::size_t kept;
    };
    const Case cases[] = {
        {"300 ASCII characters", std::string(300, 'a'), 255},
        {"exactly 255", std::string(255, 'a'), 255},
        {"short", "abc", 3},
        {"2-byte character across the cut", std::string(254, 'a') + "\xC3\xA9", 254},
        {"3-byte character across the cut", std::string(253, 'a') + euro + "zz", 253},
        {"3-byte character ending at the cut", std::string(252, 'a') + euro + "zz", 255},
        {"4-byte character across the cut", std::string(254, 'a') + smile, 254},
        {"4-byte character across, later byte", std::string(252, 'a') + smile, 252},
        {"only multi-byte characters", [&] { std::string t; for (int i = 0; i < 100; ++i) t += euro; return t; }(),
         255},
        {"stray continuation bytes are kept", std::string(300, '\x80'), 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CorvelReplyError error(1, 3, c.text);
        EXPECT_EQ(std::string(error.message), c.text.substr(0, c.kept));
        // Checked for the short text too, so the last byte of the buffer has to be zero even when
        // the text ends far before it.
        EXPECT_EQ(error.message[255], '\0');
        EXPECT_EQ(ParseReply(Packed(error)).message, c.text.substr(0, c.kept));
    }
    char replyType[32];
    // The same limit holds for other buffer sizes: 32 bytes leave 31 for the text.
    CopyReplyText(replyType, sizeof replyType, std::string(40, 'T'));
    EXPECT_EQ(std::string(replyType), std::string(31, 'T'));
}

// Absent fields keep their defaults, while a present field of the wrong type rejects the whole
// value, with no conversion from integer to bool or from text to number. Only the payload may come
// in two types, bin or str.
TEST(CorvelProtocol, TuningValueDecodingRules)
{
    struct Case {
        const char* name;
        Value value;
        bool accepted;
        std::int32_t formatVersion;
        std::string payload;
        bool enabled;
    };
    const Value parameters = Record({{"formatVersion", Int(4)}, {"payload", Bin(std::string("\x00\x01", 2))}});
    // In rows that are not accepted the last three columns are placeholders and are not compared.
    // In the row with a repeated key the first sdkEnabled wins and the unknown key "other" is
    // ignored.
    const Case cases[] = {
        {"complete", Record({{"sdkParameters", parameters}, {"sdkEnabled", Bool(true)}}), true, 4,
         std::string("\x00\x01", 2), true},
        {"payload as str", Record({{"sdkParameters", Record({{"payload", Str("ab")}})}}), true, 0, "ab", false},
        {"empty map keeps the defaults", Record({}), true, 0, "", false},
        {"first key counts",
         Map({{Str("sdkEnabled"), Bool(true)}, {Str("sdkEnabled"), Bool(false)}, {Str("other"), Nil()}}), true, 0, "",
         true},
        {"sdkEnabled as integer", Record({{"sdkEnabled", Int(1)}}), false, 0, "", false},
        {"formatVersion as str", Record({{"sdkParameters", Record({{"formatVersion", Str("4")}})}}), false, 0, "",
         false},
        {"payload as int", Record({{"sdkParameters", Record({{"payload", Int(1)}})}}), false, 0, "", false},
        {"sdkParameters as array", Record({{"sdkParameters", Array({})}}), false, 0, "", false},
        {"not a map", Array({}), false, 0, "", false},
        {"bin key", Map({{Bin("sdkEnabled"), Bool(true)}}), false, 0, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = Bytes(c.value);
        const msgpack::object_handle handle = msgpack::unpack(bytes.data(), bytes.size());
        if (!c.accepted) {
            EXPECT_THROW(handle.get().as<TuningValue>(), msgpack::type_error);
            continue;
        }
        const TuningValue value = handle.get().as<TuningValue>();
        EXPECT_EQ(value.sdkParameters.formatVersion, c.formatVersion);
        EXPECT_EQ(std::string(value.sdkParameters.payload.begin(), value.sdkParameters.payload.end()), c.payload);
        EXPECT_EQ(value.sdkEnabled, c.enabled);
    }
}

TEST(CorvelProtocol, TuningValueObjectOwnsItsPayloadCopy)
{
    msgpack::zone zone;
    msgpack::object object;
    {
        // The inner scope destroys the payload vector before anything is packed. An object that
        // merely pointed into it would be left dangling.
        TuningValue value;
        value.sdkParameters.formatVersion = -2;
        value.sdkParameters.payload = {1, 2, 3};
        value.sdkEnabled = true;
        object = msgpack::object(value, zone);
    }  // the source is gone; the zone holds the bytes
    msgpack::sbuffer buffer;
    msgpack::pack(buffer, object);
    // -2 is the single byte 0xFE, and the payload is a bin with 0xC4, its length 3 and the three
    // bytes.
    EXPECT_EQ(std::string(buffer.data(), buffer.size()),
              "\x82" + S("sdkParameters") + "\x82" + S("formatVersion") + '\xfe' + S("payload") +
                  std::string("\xc4\x03\x01\x02\x03", 5) + S("sdkEnabled") + '\xc3');
    const TuningValue back = object.as<TuningValue>();
    EXPECT_EQ(back.sdkParameters.payload, (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(back.sdkParameters.formatVersion, -2);
}

TEST(CorvelProtocol, ProcessingStatesWriteTheUuidBigEndian)
{
    const KivUuid mode{0x12FB5B40, 0xAEF8, 0x44CF, {0xB0, 0x07, 0x69, 0x88, 0xE0, 0x58, 0xAC, 0x12}};
    // 0xC4 0x10 announces 16 bytes of bin. Data1 to Data3 follow with the high byte first, so
    // 0xAEF8 appears as AE F8, and Data4 follows unchanged.
    const std::string uuidBytes("\xc4\x10\x12\xFB\x5B\x40\xAE\xF8\x44\xCF\xB0\x07\x69\x88\xE0\x58\xAC\x12", 18);
    msgpack::zone zone;

    CorvelProcessingStateV2 v2;
    v2.contentMode = mode;
    v2.autoModeAvailable = true;
    v2.enabled = true;
    msgpack::sbuffer buffer;
    msgpack::pack(buffer, msgpack::object(v2, zone));
    // autoModeEnabled was left at false while both flags after it are true, so swapping the two
    // auto mode fields would change the bytes.
    EXPECT_EQ(std::string(buffer.data(), buffer.size()),
              "\x84" + S("contentMode") + uuidBytes + S("autoModeEnabled") + '\xc2' + S("autoModeAvailable") +
                  '\xc3' + S("enabled") + '\xc3');
    const CorvelProcessingStateV2 back = msgpack::object(v2, zone).as<CorvelProcessingStateV2>();
    EXPECT_EQ(back.contentMode, mode);
    EXPECT_FALSE(back.autoModeEnabled);
    EXPECT_TRUE(back.autoModeAvailable);
    EXPECT_TRUE(back.enabled);

    CorvelProcessingStateV1 v1;
    v1.contentMode = mode;
    // An sbuffer appends, so without this the v2 bytes would precede the v1 ones.
    buffer.clear();
    msgpack::pack(buffer, msgpack::object(v1, zone));
    EXPECT_EQ(std::string(buffer.data(), buffer.size()), "\x82" + S("contentMode") + uuidBytes + S("enabled") + '\xc2');

    // 15 bytes, one short of a UUID, must be refused and not padded.
    const std::string shortUuid = Bytes(Record({{"contentMode", Bin("0123456789abcde")}}));
    const msgpack::object_handle handle = msgpack::unpack(shortUuid.data(), shortUuid.size());
    EXPECT_THROW(handle.get().as<CorvelProcessingStateV2>(), msgpack::type_error);
}

}  // namespace
