/*
 * These tests drive a TuningManager with Set and Get requests and check three things: the reply,
 * the stored files and the state descriptor of each endpoint. Written entries are read back
 * through GetAll, so most checks cover both directions of the topic format. Refused entries are
 * bracketed by two StoreFiles snapshots, which must be equal. The descriptor's sequence number and
 * ready flag show whether a write transaction ran and how it ended. Requests the manager does not
 * handle itself pass to endOfChain, whose error text shows that they got there.
 */
#include "kiv/hub-handlers/TuningManager.h"

#include <gtest/gtest.h>

#include "HandlerFixture.h"

using namespace HandlerFixture;

namespace {

// These numbers appear as text in the topics: a path part of "0/2/" is device type 0 and bus type
// 2, the headphones' mixer bus.
constexpr std::uint32_t kHeadphonesType = 0, kSpeakerType = 1;
constexpr std::uint32_t kSourceBusType = 0, kMixerBusType = 2;

class TuningManagerTest : public HandlerTest {
protected:
    void SetUp() override {
        // The base set-up comes first because the manager is built from the fixture's
        // configuration, devices and endpoints.
        HandlerTest::SetUp();
        manager = std::make_unique<TuningManager>(*configuration, devices, endpoints, &endOfChain);
    }

    std::string Topic(std::uint32_t deviceType, std::uint32_t busType, const KivUuid& sdk, std::uint32_t index,
                      std::optional<KivUuid> contentMode = std::nullopt) const {
        return MakeTuningTopic(0, product, deviceType, busType, sdk, index, contentMode);
    }

    // Sends all entries in one request. The map holds a topic once and iterates in topic order,
    // not in the order a test lists them. Each value is packed into the fixture's zone, which has
    // to outlive the request that refers to it.
    CorvelReply Set(const std::map<std::string, TuningValue>& entries, std::int32_t version = 1) {
        CorvelRequestSetState request;
        request.protocolVersion = version;
        for (const auto& [topic, value] : entries) request.stateMap[topic] = msgpack::object(value, zone);
        return manager->HandleRequest(request, zone);
    }
    // Takes a raw msgpack object, so a test can send a value that TuningValue could not express,
    // such as the bare number 42.
    CorvelReply SetObject(const std::string& topic, const msgpack::object& value) {
        CorvelRequestSetState request;
        request.stateMap[topic] = value;
        return manager->HandleRequest(request, zone);
    }

    // The entries of a GetState reply, topic -> value.
    std::map<std::string, TuningValue> GetAll() {
        const CorvelReply reply = manager->HandleRequest(Get("v0/tuning/stateMap/" + kProductText + "/"), zone);
        const auto* get = std::get_if<CorvelReplyGetState>(&reply);
        // EXPECT is needed here because the ASSERT macros return without a value and this function
        // returns a map. Execution goes on after a failure, hence the null check before the
        // conversion.
        EXPECT_NE(get, nullptr);
        std::map<std::string, TuningValue> values;
        if (get != nullptr) get->stateMap.convert(values);
        return values;
    }

    // Backs the msgpack objects of requests and replies for a whole test. It is declared before
    // the manager, so it is destroyed after it.
    msgpack::zone zone;
    std::unique_ptr<TuningManager> manager;
};

// The ASSERT leaves only this helper, so a caller's loop goes on with its next case. The expected
// message is added to the failure output to show which case failed.
void ExpectError(const CorvelReply& reply, std::int32_t code, const std::string& message, std::int32_t version = 1) {
    const auto* error = std::get_if<CorvelReplyError>(&reply);
    ASSERT_NE(error, nullptr) << message;
    EXPECT_EQ(error->errorCode, code) << message;
    EXPECT_EQ(std::string(error->message), message);
    EXPECT_EQ(error->protocolVersion, version) << message;
}

TEST_F(TuningManagerTest, WrittenImagesReadBackUnderTheirTopicsWithTheDescriptorAdvancedAndReady) {
    const auto before = endpoints[0]->ReadStateDescriptor();
    const auto mixer = Image(kMixerSdk, 1, {1, 2, 3});
    const auto movie = Image(kGeq, 3, {7});
    const auto common = Image(kGeq, 3, {8, 9});
    // Both kGeq entries are written with index 0, one under a content mode and one without, so a
    // Set index counts within its own scope.
    const auto reply = Set({{Topic(kHeadphonesType, kMixerBusType, kMixerSdk, 0), Tuning(1, mixer)},
                            {Topic(kHeadphonesType, kSourceBusType, kGeq, 0, kMovie), Tuning(3, movie)},
                            {Topic(kHeadphonesType, kSourceBusType, kGeq, 0), Tuning(3, common)}});
    ASSERT_TRUE(std::holds_alternative<CorvelReplySuccess>(reply));
    // One transaction per entry, each ending ready.
    const auto after = endpoints[0]->ReadStateDescriptor();
    EXPECT_EQ(after.sequenceNumber, before.sequenceNumber + 3);
    EXPECT_TRUE(after.ready);
    EXPECT_EQ(endpoints[1]->ReadStateDescriptor().sequenceNumber, 0u);  // the speakers are another device type

    const auto values = GetAll();
    // Uses find rather than operator[], so that a topic missing from the reply fails the test
    // instead of passing as a default value.
    const auto at = [&](const std::string& topic) {
        const auto found = values.find(topic);
        EXPECT_NE(found, values.end()) << topic;
        return found == values.end() ? TuningValue{} : found->second;
    };
    EXPECT_EQ(at(Topic(kHeadphonesType, kMixerBusType, kMixerSdk, 0)).sdkParameters.payload, mixer);
    EXPECT_EQ(at(Topic(kHeadphonesType, kSourceBusType, kGeq, 0, kMovie)).sdkParameters.payload, movie);
    EXPECT_TRUE(at(Topic(kHeadphonesType, kSourceBusType, kGeq, 0, kMovie)).sdkEnabled);
    // A place that has no image is still listed, but as disabled. The lookup fails if the topic is
    // absent, so both facts are checked.
    EXPECT_FALSE(at(Topic(kHeadphonesType, kSourceBusType, kGeq, 0, kMusic)).sdkEnabled);
    // Read counts both scopes: the common instance after the content-mode one is index 1.
    EXPECT_EQ(at(Topic(kHeadphonesType, kSourceBusType, kGeq, 1)).sdkParameters.formatVersion, 3);
    EXPECT_FALSE(at(Topic(kSpeakerType, kMixerBusType, HandlerFixture::Uuid("9b3e6d2f-4a5c-4e7d-a1b2-c3d4e5f60d03"), 0))
                     .sdkEnabled);

    // Disabling removes the image.
    ASSERT_TRUE(std::holds_alternative<CorvelReplySuccess>(
        Set({{Topic(kHeadphonesType, kMixerBusType, kMixerSdk, 0), Tuning(1, {}, false)}})));
    // The empty payload was accepted because the entry is disabled; an enabled entry with an empty
    // payload is refused.
    EXPECT_FALSE(GetAll()[Topic(kHeadphonesType, kMixerBusType, kMixerSdk, 0)].sdkEnabled);
}

TEST_F(TuningManagerTest, MalformedEntriesAreRefusedWithTheirTexts) {
    // The base ends in a slash and gives four tokens. Adding "0/2/<sdk>/0/" makes nine, the last
    // one empty; a content mode makes ten, again ending empty. So "/0" without its slash has eight
    // and is refused, "/0//" has ten with an empty content mode, and "/0/<movie>/x/" has eleven.
    const std::string base = "v0/tuning/stateMap/" + kProductText + "/";
    const std::string sdk = KivAppUtils::GetTextStringForUuid(kMixerSdk);
    const std::string movie = KivAppUtils::GetTextStringForUuid(kMovie);
    const auto good = Tuning(1, Image(kMixerSdk, 1, {1}));
    // Each case breaks one rule. 4294967296 is 2^32, one more than a 32-bit bus type can hold, and
    // " 0" shows that leading blanks are not skipped. The version must match the configuration
    // even when the entry disables the SDK.
    struct Case {
        std::string topic;
        TuningValue value;
        std::int32_t code;
        std::string message;
    } cases[] = {
        {base + "0/2/" + sdk + "/0", good, 2, "Invalid topic in Set Tuning request"},  // 8 tokens
        {base + "0/0/" + KivAppUtils::GetTextStringForUuid(kGeq) + "/0/" + movie, good, 2,
         "Unexpected trailing text in topic of Set Tuning request"},
        {base + "0/2/" + sdk + "/0//", good, 2, "Invalid content mode UUID in Set Tuning request"},
        {base + "0/2/" + sdk + "/", good, 2, "Invalid topic in Set Tuning request"},
        {base + "0/2/" + sdk + "/0/" + movie + "/x/", good, 2, "Invalid topic in Set Tuning request"},
        {base + "-1/2/" + sdk + "/0/", good, 2, "Invalid device type in Set Tuning request"},
        {base + "0/4294967296/" + sdk + "/0/", good, 2, "Invalid bus type in Set Tuning request"},
        {base + "0/2/not-a-uuid/0/", good, 2, "Invalid SDK UUID in Set Tuning request"},
        {base + "0/2/" + sdk + "/ 0/", good, 2, "Invalid SDK index in Set Tuning request"},
        {base + "0/0/" + KivAppUtils::GetTextStringForUuid(kGeq) + "/0/" + sdk + "/", Tuning(3, Image(kGeq, 3, {1})),
         2, "Invalid content mode in Set Tuning request (not present in product configuration)"},
        {base + "0/2/" + sdk + "/0/", Tuning(2, Image(kMixerSdk, 2, {1})), 2,
         "Invalid SDK parameters version (2) in Set Tuning request (contradicts product configuration value (1))"},
        {base + "0/2/" + sdk + "/0/", Tuning(2, {}, false), 2,
         "Invalid SDK parameters version (2) in Set Tuning request (contradicts product configuration value (1))"},
        {base + "0/2/" + sdk + "/0/", Tuning(1, {}), 2, "Tuning payload may not be empty in Set Tuning request"},
        {base + "0/2/" + sdk + "/1/", good, 2,
         "Target (" + sdk + " bus: 2 device: 0) of Set Tuning request not found in Product Configuration "},
    };
    const auto before = StoreFiles();
    for (const auto& c : cases) ExpectError(Set({{c.topic, c.value}}), c.code, c.message);
    // A value that is no tuning value.
    ExpectError(SetObject(base + "0/2/" + sdk + "/0/", msgpack::object(42)), 2,
                "Invalid tuning in Set Tuning request (wrong type, missing SDK version or missing payload)");
    EXPECT_EQ(StoreFiles(), before);
}

TEST_F(TuningManagerTest, DamagedImagesAreRefusedAndNothingIsWritten) {
    const std::string topic = Topic(kHeadphonesType, kMixerBusType, kMixerSdk, 0);
    // Stores a valid image first, so that the later comparison would also notice a refused image
    // replacing or removing it.
    ASSERT_TRUE(std::holds_alternative<CorvelReplySuccess>(Set({{topic, Tuning(1, Image(kMixerSdk, 1, {5, 6}))}})));
    const auto good = Image(kMixerSdk, 1, {1, 2, 3, 4});
    // Separate copies keep each defect alone, so no case can be refused because of another one's
    // damage.
    auto headerCrc = good, payloadCrc = good, longer = good, total = good;
    headerCrc[32] ^= 1;
    payloadCrc[good.size() - 1] ^= 1;
    longer.push_back(0);
    // XOR flips a single bit, so the byte moves by 4 in either direction: 44 would become 40, and
    // 40 would become 44.
    total[4] ^= 4;  // stated size 4 bytes off
    // The first three images are built whole but differ from the topic or the stated version in
    // one property; the others are a good image with bytes changed, cut off or added.
    struct Case {
        const char* name;
        std::vector<std::uint8_t> image;
    } cases[] = {
        {"tag", Image(kMixerSdk, 1, {1, 2, 3, 4}, KivImageTagCompiled)},
        {"uuid", Image(kGeq, 1, {1, 2, 3, 4})},
        {"version", Image(kMixerSdk, 2, {1, 2, 3, 4})},
        {"header CRC", headerCrc},
        {"payload CRC", payloadCrc},
        {"short", std::vector<std::uint8_t>(good.begin(), good.begin() + 39)},
        {"longer than stated", longer},
        {"stated size", total},
    };
    const auto before = StoreFiles();
    for (const auto& c : cases)
        ExpectError(Set({{topic, Tuning(1, c.image)}}), 2,
                    "Invalid tuning payload in Set Tuning request (damaged parameter image)");
    EXPECT_EQ(StoreFiles(), before);
    // Refusing an image leaves the endpoint ready, unlike a store failure during the write.
    EXPECT_TRUE(endpoints[0]->ReadStateDescriptor().ready);
}

TEST_F(TuningManagerTest, OtherTopicsAndVersionsGoOnOrAreRefused) {
    // Not this product's tuning topics: the end of the chain answers.
    for (const std::string& prefix : {"v1/tuning/stateMap/" + kProductText + "/", "v0/tuning/stateMap/" +
                                         std::string("12fb5b40-aef8-44cf-b007-6988e058ac12") + "/",
                                     std::string("v0/device/")})
        ExpectError(manager->HandleRequest(Get(prefix), zone), 2, "Unrecognised request type ");
    // Without a trailing slash here, so that each request can vary what follows the UUID. Only a
    // single slash is accepted, as GetAll sends it: "/0/" puts text where the empty token belongs,
    // and "//" adds a token too many.
    const std::string base = "v0/tuning/stateMap/" + kProductText;
    ExpectError(manager->HandleRequest(Get(base), zone), 2,
                "Empty token must follow product UUID in Get Tuning Request");
    ExpectError(manager->HandleRequest(Get(base + "/0/"), zone), 2,
                "Empty token must follow product UUID in Get Tuning Request");
    ExpectError(manager->HandleRequest(Get(base + "//"), zone), 2,
                "Unsupported format for topic for Get Tuning Request, only \"v0/tuning/stateMap/<our product UUID>/\" "
                "is supported for now");
    // The error reply carries version 1, not the refused version 2 of the request.
    ExpectError(manager->HandleRequest(Get(base + "/", 2), zone), 1, "Unsupported protocol version", 1);

    // A mixed request: the tuning entry is written, the rest goes on and its reply is the reply.
    const std::string topic = Topic(kHeadphonesType, kMixerBusType, kMixerSdk, 0);
    const auto image = Image(kMixerSdk, 1, {9});
    ExpectError(Set({{topic, Tuning(1, image)}, {"v0/processing/x/", Tuning(1, {})}}), 2,
                "Unrecognised request type ");
    // An error reply therefore does not mean that nothing was written: the tuning entry stays in
    // place.
    EXPECT_EQ(GetAll()[topic].sdkParameters.payload, image);
}

TEST_F(TuningManagerTest, ADeviceTypeWithoutDevicesSucceedsWithoutWriting) {
    // The manager already exists at this point, so the test relies on it seeing the emptied
    // containers.
    devices.clear();
    endpoints.clear();
    const auto before = StoreFiles();
    // Index 7 succeeds too, although a missing index is refused when a device is present: with no
    // device there is no target to look up. The request also uses protocol version 0, which is
    // accepted.
    EXPECT_TRUE(std::holds_alternative<CorvelReplySuccess>(
        Set({{Topic(kHeadphonesType, kMixerBusType, kMixerSdk, 0), Tuning(1, Image(kMixerSdk, 1, {1}))},
             {Topic(kHeadphonesType, kMixerBusType, kMixerSdk, 7), Tuning(1, Image(kMixerSdk, 1, {1}))}},
            0)));
    EXPECT_EQ(StoreFiles(), before);
    EXPECT_TRUE(GetAll().empty());
}

TEST_F(TuningManagerTest, AFailedWriteEndsTheTransactionNotReady) {
    const std::string topic = Topic(kHeadphonesType, kMixerBusType, kMixerSdk, 0);
    ASSERT_TRUE(std::holds_alternative<CorvelReplySuccess>(Set({{topic, Tuning(1, Image(kMixerSdk, 1, {1}))}})));
    // The mixer bus store refuses writes: the descriptor was already marked not ready.
    Kiv::Platform::SetPropertyStoreInterceptor([](Kiv::Platform::StoreOperation op,
                                                  const Kiv::Platform::PropertyStoreId& id, const PROPERTYKEY*,
                                                  const PROPVARIANT*) {
        // Fails only value writes to the mixer bus store. Other stores keep working, so the
        // not-ready mark can still be written before the image write fails.
        return op == Kiv::Platform::StoreOperation::SetValue && id.storeClassId == KivUuidToGuid(kMixerBus)
                   ? STG_E_WRITEFAULT
                   : S_OK;
    });
    const CorvelReply reply = Set({{topic, Tuning(1, Image(kMixerSdk, 1, {2}))}});
    // Removed before the checks, so that reading the descriptor and later tests run without the
    // forced failure.
    Kiv::Platform::SetPropertyStoreInterceptor({});
    EXPECT_TRUE(std::holds_alternative<CorvelReplyError>(reply));
    EXPECT_FALSE(endpoints[0]->ReadStateDescriptor().ready);
}

}  // namespace
