/*
 * Sends encoded request messages through ServeRequestMessage into a short handler chain and
 * compares the encoded replies. A fake handler at the head records each request it sees and passes
 * on what it does not answer, and a plain RequestHandler at the end refuses the rest. A message
 * can thus fail while it is decoded, at the version or type check, inside a handler or at the end
 * of the chain, and each stage has its own code or text. Separate tests cover the size and depth
 * limits applied before unpacking, and the log lines.
 */
#include "kiv/hub-core/RequestAcceptance.h"

#include "FakeHandlers.h"
#include "LogCapture.h"
#include "MsgpackBuilder.h"

#include <gtest/gtest.h>

namespace {

using namespace TestMsgpack;

// The reply and the recorded requests are kept together, since an error reply alone does not tell
// whether the request got as far as the chain.
struct Served {
    Reply reply;
    std::vector<FakeHandler::Seen> seen;
};

// Each call builds a chain of its own, so seen holds the requests of this one message. The end of
// the chain is made first because the head keeps a pointer to it. The reply is parsed from the
// encoded buffer, so the encoding is tested too.
Served Serve(std::string_view message)
{
    RequestHandler endOfChain;
    FakeHandler head(&endOfChain);
    msgpack::sbuffer buffer;
    ServeRequestMessage(message, head, buffer);
    return {ParseReply(std::string_view(buffer.data(), buffer.size())), head.seen};
}

// The version is a Value and not a number, so that callers can also pass one that is too wide or
// of the wrong type.
Value GetState(Value version, std::string prefix)
{
    return Record({{"protocolVersion", version}, {"requestType", Str("GetState")}, {"topicPrefix", Str(prefix)}});
}

// The version, code and text are those expected in the reply, not those of the message sent.
struct ErrorCase {
    const char* name;
    std::string message;
    std::int64_t protocolVersion;
    std::int64_t errorCode;
    std::string text;
};

TEST(RequestAcceptance, ErrorReplies)
{
    // 0x91 opens an array of one element and 0xc0 is nil, so this is one array more than the
    // limit, each inside the other, around a single nil.
    const std::string deep = std::string(kMaxRequestDepth + 1, '\x91') + '\xc0';
    // The version in the reply is the supported one nearest to the request's: 7 gives 1 and -1
    // gives 0. When decoding fails it is 0, even if the message held a valid 1, as in "type as
    // int"; a type error raised inside a handler is answered in the same way. Code 1 stands for a
    // bad version, 2 for a bad or unknown request and 3 for other exceptions from a handler, which
    // keep the request's version. The version is checked before the type, as "version 7, type
    // unknown" shows.
    const ErrorCase cases[] = {
        {"no protocolVersion", Bytes(Record({{"requestType", Str("GetState")}})), 0, 1, "Invalid protocol version"},
        {"version -1", Bytes(GetState(Int(-1), "v0/")), 0, 1, "Invalid protocol version"},
        {"version 2", Bytes(GetState(Int(2), "v0/")), 1, 1, "Unsupported protocol version"},
        {"version 7, type unknown", Bytes(Record({{"protocolVersion", Int(7)}, {"requestType", Str("x")}})), 1, 1,
         "Unsupported protocol version"},
        {"lower-case type", Bytes(Record({{"protocolVersion", Int(1)}, {"requestType", Str("getstate")}})), 1, 2,
         "Unrecognised request type"},
        {"PubState", Bytes(Record({{"protocolVersion", Int(0)}, {"requestType", Str("PubState")}})), 0, 2,
         "Unrecognised request type"},
        {"type with trailing blank", Bytes(Record({{"protocolVersion", Int(1)}, {"requestType", Str("GetState ")}})),
         1, 2, "Unrecognised request type"},
        {"no type", Bytes(Record({{"protocolVersion", Int(1)}})), 1, 2, "Unrecognised request type"},
        {"end of chain", Bytes(GetState(Int(1), "v1/processing/")), 1, 2, "Unrecognised request type "},
        {"end of chain, version 0", Bytes(GetState(Int(0), "v0/")), 0, 2, "Unrecognised request type "},
        {"version as str", Bytes(Record({{"protocolVersion", Str("1")}, {"requestType", Str("GetState")}})), 0, 2,
         "Invalid request type"},
        {"version INT32_MAX", Bytes(GetState(UInt(0x7fffffffu), "v0/")), 1, 1, "Unsupported protocol version"},
        {"version INT32_MIN", Bytes(GetState(Int(-0x80000000LL), "v0/")), 0, 1, "Invalid protocol version"},
        {"version beyond int32", Bytes(GetState(UInt(0x80000000u), "v0/")), 0, 2, "Invalid request type"},
        {"version below int32", Bytes(GetState(Int(-0x80000001LL), "v0/")), 0, 2, "Invalid request type"},
        {"version as double", Bytes(GetState(Double(1.5), "v0/")), 0, 2, "Invalid request type"},
        {"type as int", Bytes(Record({{"protocolVersion", Int(1)}, {"requestType", Int(3)}})), 0, 2,
         "Invalid request type"},
        {"array instead of map", Bytes(Array({Int(1), Str("GetState")})), 0, 2, "Invalid request type"},
        {"single integer", Bytes(Int(1)), 0, 2, "Invalid request type"},
        {"int key", Bytes(Map({{Int(1), Int(1)}, {Str("protocolVersion"), Int(1)}})), 0, 2, "Invalid request type"},
        {"topicPrefix as int",
         Bytes(Record({{"protocolVersion", Int(1)}, {"requestType", Str("GetState")}, {"topicPrefix", Int(5)}})), 0,
         2, "Invalid request type"},
        {"stateMap nil",
         Bytes(Record({{"protocolVersion", Int(1)}, {"requestType", Str("SetState")}, {"stateMap", Nil()}})), 0, 2,
         "Invalid request type"},
        {"stateMap array",
         Bytes(Record({{"protocolVersion", Int(1)}, {"requestType", Str("SetState")}, {"stateMap", Array({})}})), 0,
         2, "Invalid request type"},
        {"stateMap with int topic",
         Bytes(Record({{"protocolVersion", Int(1)},
                       {"requestType", Str("SetState")},
                       {"stateMap", Map({{Int(1), Int(2)}})}})),
         0, 2, "Invalid request type"},
        {"handler type error", Bytes(GetState(Int(1), "test/type-error/")), 0, 2, "Invalid request type"},
        {"handler reads a bad TuningValue",
         Bytes(Record({{"protocolVersion", Int(1)},
                       {"requestType", Str("SetState")},
                       {"stateMap", Record({{"test/tuning/a/", Record({{"sdkEnabled", Int(1)}})}})}})),
         0, 2, "Invalid request type"},
        {"handler application exception", Bytes(GetState(Int(1), "test/throw-app/")), 1, 3,
         "Error updating persistent store for device"},
        {"handler standard exception", Bytes(GetState(Int(0), "test/throw-std/")), 0, 3, "standard failure"},
        {"empty message", "", 0, 2, "Invalid request type"},
        {"truncated map", Bytes(GetState(Int(1), "v0/")).substr(0, 10), 0, 2, "Invalid request type"},
        {"undefined byte", "\xc1", 0, 2, "Invalid request type"},
        {"array32 claiming 4G items", std::string("\xdd\xff\xff\xff\xff", 5), 0, 2, "Invalid request type"},
        {"map32 claiming 4G entries", std::string("\xdf\xff\xff\xff\xff", 5), 0, 2, "Invalid request type"},
        {"str32 claiming 4 GiB", std::string("\xdb\xff\xff\xff\xff", 5) + "abc", 0, 2, "Invalid request type"},
        {"bin32 claiming 4 GiB", std::string("\xc6\xff\xff\xff\xff", 5), 0, 2, "Invalid request type"},
        {"ext32 claiming 4 GiB", std::string("\xc9\xff\xff\xff\xff\x01", 6), 0, 2, "Invalid request type"},
        {"nesting deeper than the limit", deep, 0, 2, "Invalid request type"},
    };
    for (const ErrorCase& c : cases) {
        // The trace adds the case name to a failure, since the expectations below are the same
        // lines for every case.
        SCOPED_TRACE(c.name);
        const Served served = Serve(c.message);
        EXPECT_EQ(served.reply.replyType, "Error");
        EXPECT_EQ(served.reply.protocolVersion, c.protocolVersion);
        EXPECT_EQ(served.reply.errorCode, c.errorCode);
        EXPECT_EQ(served.reply.message, c.text);
        // The keys are compared as a list, so their order in the encoded reply counts as well as
        // their presence.
        EXPECT_EQ(served.reply.keys, (std::vector<std::string>{"protocolVersion", "replyType", "errorCode", "message"}));
    }
}

TEST(RequestAcceptance, DecodedRequestsReachTheChain)
{
    {
        SCOPED_TRACE("GetState without topicPrefix, version 0");
        const Served served =
            Serve(Bytes(Record({{"protocolVersion", Int(0)}, {"requestType", Str("GetState")}})));
        ASSERT_EQ(served.seen.size(), 1u);
        EXPECT_EQ(served.seen[0].protocolVersion, 0);
        EXPECT_EQ(served.seen[0].requestType, "GetState");
        // A missing prefix is no error; it reaches the handler as the empty string.
        EXPECT_EQ(served.seen[0].topicPrefix, "");
    }
    {
        SCOPED_TRACE("first occurrence of a key counts; unknown keys ignored; prefix as bin");
        // The repeats at the end would make this a SetState of version 9. As the first occurrences
        // count, it stays a GetState of version 1 and the echo handler answers it.
        const Served served = Serve(Bytes(Map({{Str("protocolVersion"), Int(1)},
                                               {Str("extra"), Array({Nil()})},
                                               {Str("requestType"), Str("GetState")},
                                               {Str("topicPrefix"), Bin("test/echo/a/")},
                                               {Str("protocolVersion"), Int(9)},
                                               {Str("requestType"), Str("SetState")}})));
        ASSERT_EQ(served.seen.size(), 1u);
        EXPECT_EQ(served.seen[0].protocolVersion, 1);
        EXPECT_EQ(served.seen[0].topicPrefix, "test/echo/a/");
        EXPECT_EQ(served.reply.replyType, "GetState");
        // The expected text has its slashes escaped because the state map is compared in its JSON
        // form.
        EXPECT_EQ(served.reply.stateMap, R"({"test\/echo\/a\/":"echo"})");
        EXPECT_EQ(served.reply.keys, (std::vector<std::string>{"protocolVersion", "replyType", "stateMap"}));
    }
    {
        // Repeats are tracked for the record's own keys only: a request with
        // a great many distinct unknown keys must not take quadratic time.
        SCOPED_TRACE("first occurrence counts behind 200,000 unknown keys");
        std::vector<std::pair<Value, Value>> entries;
        for (int i = 0; i < 200000; ++i) {
            // Appended, not "k" + ...: GCC 12 at -O2 takes the inlined insert for an overflow.
            entries.emplace_back(Str(std::string("k").append(std::to_string(i))), Nil());
        }
        entries.emplace_back(Str("protocolVersion"), Int(0));
        entries.emplace_back(Str("requestType"), Str("GetState"));
        entries.emplace_back(Str("topicPrefix"), Str("test/echo/b/"));
        // Repeating an unknown key does no harm. The two repeats of known keys after it must lose
        // against the earlier ones, so version 0 and the b prefix are expected below.
        entries.emplace_back(Str("k7"), Int(1));
        entries.emplace_back(Str("topicPrefix"), Str("test/echo/c/"));
        entries.emplace_back(Str("protocolVersion"), Int(5));
        const Served served = Serve(Bytes(Map(std::move(entries))));
        ASSERT_EQ(served.seen.size(), 1u);
        EXPECT_EQ(served.seen[0].protocolVersion, 0);
        EXPECT_EQ(served.seen[0].topicPrefix, "test/echo/b/");
        EXPECT_EQ(served.reply.stateMap, R"({"test\/echo\/b\/":"echo"})");
    }
    {
        SCOPED_TRACE("SetState without stateMap");
        // A SetState without a state map is taken as one with an empty map and goes down the
        // chain. A state map that is present but nil is refused during decoding, see ErrorReplies.
        const Served served = Serve(Bytes(Record({{"protocolVersion", Int(1)}, {"requestType", Str("SetState")}})));
        ASSERT_EQ(served.seen.size(), 1u);
        EXPECT_EQ(served.seen[0].requestType, "SetState");
        EXPECT_TRUE(served.seen[0].stateMap.empty());
        EXPECT_EQ(served.reply.message, "Unrecognised request type ");
    }
    {
        SCOPED_TRACE("last occurrence of a topic counts; bin topics; values unconverted");
        // Topics follow the opposite rule to the request's own keys: for "b/" the later "x"
        // replaces the earlier 1. The topic sent as bin is accepted like a str, and its nil
        // element shows up as null.
        const Served served = Serve(Bytes(Record(
            {{"protocolVersion", Int(1)},
             {"requestType", Str("SetState")},
             {"stateMap", Map({{Str("b/"), Int(1)}, {Bin("a/"), Array({Int(1), Nil()})}, {Str("b/"), Str("x")}})}})));
        ASSERT_EQ(served.seen.size(), 1u);
        const std::map<std::string, std::string> expected{{"a/", "[1,null]"}, {"b/", "\"x\""}};
        EXPECT_EQ(served.seen[0].stateMap, expected);
    }
    {
        SCOPED_TRACE("tuning values read by a handler; payload as str accepted; trailing bytes ignored");
        // The payload is a str where bytes are expected, and the version is negative; the handler
        // accepts both.
        const Value tuning = Record({{"sdkParameters", Record({{"formatVersion", Int(-3)}, {"payload", Str("ab")}})},
                                     {"sdkEnabled", Bool(true)}});
        const Served served = Serve(Bytes(Record({{"protocolVersion", Int(1)},
                                                  {"requestType", Str("SetState")},
                                                  {"stateMap", Record({{"test/tuning/x/", tuning}})}})) +
                                    "\xc1\xc1");
        // A success proves that the two bytes after the message were not read as part of it: 0xc1
        // alone is refused as a message.
        EXPECT_EQ(served.reply.replyType, "Success");
        EXPECT_EQ(served.reply.protocolVersion, 1);
        EXPECT_EQ(served.reply.keys, (std::vector<std::string>{"protocolVersion", "replyType"}));
    }
}

TEST(RequestAcceptance, NestingWithinTheLimitIsServed)
{
    // A state value nested just inside the limit still reaches the handler.
    std::string nested = std::string(kMaxRequestDepth - 3, '\x91') + '\x01';
    const std::string head = Bytes(Record({{"protocolVersion", Int(1)}, {"requestType", Str("SetState")}}));
    // Rewrite the two-entry header map as three entries and append the state map.
    std::string message = "\x83" + head.substr(1) + Bytes(Str("stateMap")) + "\x81" + Bytes(Str("a/")) + nested;
    const Served served = Serve(message);
    ASSERT_EQ(served.seen.size(), 1u);
    EXPECT_EQ(served.seen[0].stateMap.count("a/"), 1u);
}

TEST(RequestAcceptance, LimitsBoundWhatUnpackingMayReserve)
{
    // Each array32 header claims 60,000 elements: alone within a 64 KiB
    // message, but 40 nested ones would make unpacking reserve ~38 MB.
    const std::string claim("\xdd\x00\x00\xea\x60", 5);
    std::string nestedClaims;
    for (int i = 0; i < 40; ++i) nestedClaims += claim;
    // The headers take 40 x 5 = 200 bytes and nils fill the rest up to 65,536. That is enough for
    // any one claim of 60,000, but not for the 2,400,000 elements claimed together.
    nestedClaims.resize(64 * 1024, '\xc0');

    // The counterpart to the nested claims: the same count of 60,000, but with a one-byte element
    // present for each, so the limits must let it through.
    std::string wideButValid = "\xdc\xea\x60" + std::string(60000, '\x01');
    const struct {
        const char* name;
        std::string message;
        bool fits;
    } cases[] = {
        {"good request", Bytes(GetState(Int(1), "v0/")), true},
        {"good request with trailing bytes", Bytes(GetState(Int(1), "v0/")) + "\xc1", true},
        {"many elements, each present", wideButValid, true},
        {"nested claims beyond the message size", nestedClaims, false},
        {"map claiming twice its entries in bytes", std::string("\xde\x00\x03", 3) + "\x01\x01\x01", false},
        {"nesting at the limit", std::string(kMaxRequestDepth, '\x91') + '\xc0', true},
        {"nesting beyond the limit", std::string(kMaxRequestDepth + 1, '\x91') + '\xc0', false},
        {"truncated", Bytes(GetState(Int(1), "v0/")).substr(0, 7), false},
        {"undefined byte", "\xc1", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FitsRequestLimits(c.message), c.fits) << c.name;
    }
    // The same message sent the whole way gets an ordinary error reply, so the limits are applied
    // when a request is served and not just in the function tested above.
    EXPECT_EQ(Serve(nestedClaims).reply.message, "Invalid request type");
}

// The handlers are called directly here, which lets a PubState walk the chain too; as a message it
// would be refused before it got there, see ErrorReplies.
TEST(RequestHandler, EveryRecordPassedOnReachesTheEndOfTheChain)
{
    RequestHandler end;
    RequestHandler middle(&end);
    RequestHandler head(&middle);
    msgpack::zone zone;
    CorvelRequestPubState pub;
    pub.protocolVersion = 0;
    CorvelRequestGetState get;
    CorvelRequestSetState set;
    // The casts give the three pointers one type, without which the braced list could not be
    // deduced.
    for (const CorvelRequest* request : {static_cast<const CorvelRequest*>(&pub),
                                         static_cast<const CorvelRequest*>(&get),
                                         static_cast<const CorvelRequest*>(&set)}) {
        const CorvelReply reply = head.HandleRequest(*request, zone);
        const auto* error = std::get_if<CorvelReplyError>(&reply);
        ASSERT_NE(error, nullptr) << request->requestType;
        // The end of the chain repeats the request's own version; pub was set to 0 to make that
        // visible.
        EXPECT_EQ(error->protocolVersion, request->protocolVersion);
        EXPECT_EQ(error->errorCode, 2);
        // The trailing blank belongs to the text. It tells a refusal by the chain from
        // "Unrecognised request type" without the blank, which comes from the type check before
        // the chain.
        EXPECT_STREQ(error->message, "Unrecognised request type ");
    }
}

TEST(RequestAcceptance, ProtocolErrorsAreLogged)
{
    LogCapture log;
    // Version 2 is refused before the chain, so it gives the ProcessRequest lines. The second
    // request has a valid version and type and is refused at the end of the chain, which gives the
    // other three lines.
    Serve(Bytes(GetState(Int(2), "v0/")));
    Serve(Bytes(GetState(Int(1), "v0/nobody/")));
    EXPECT_TRUE(log.Contains("error: KivCorvelComponent::ProcessRequest() :: Unsupported protocol version !!!"));
    EXPECT_TRUE(log.Contains("error: ReplyError: Unsupported protocol version (code 1)"));
    EXPECT_TRUE(log.Contains("debug: Get State request received for: v0/nobody/"));
    EXPECT_TRUE(log.Contains("error: RequestHandler::HandleRequest() :: Unrecognised request type !!!"));
    // The two blanks before the bracket are right: one ends the message itself and one belongs to
    // the log format.
    EXPECT_TRUE(log.Contains("error: ReplyError: Unrecognised request type  (code 2)"));
}

TEST(RequestAcceptance, Int32VersionsAreDecodedWhole)
{
    // The replies to these two versions carry 1 and 0, so the decoded number can be seen in the
    // log alone. The line is written although the version is refused.
    LogCapture log;
    Serve(Bytes(GetState(UInt(0x7fffffffu), "v0/")));
    Serve(Bytes(GetState(Int(-0x80000000LL), "v0/")));
    EXPECT_TRUE(log.Contains(
        "debug: KivCorvelComponent::ProcessRequest() :: protocolVersion is 2147483647, request.requestType is GetState"));
    EXPECT_TRUE(log.Contains(
        "debug: KivCorvelComponent::ProcessRequest() :: protocolVersion is -2147483648, request.requestType is GetState"));
}

}  // namespace
