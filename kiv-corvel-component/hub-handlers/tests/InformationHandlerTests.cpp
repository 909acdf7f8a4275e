#include <gtest/gtest.h>

#include <map>

#include "HandlerFixture.h"
#include "kiv/hub-handlers/DevInfoRequestHandler.h"
#include "kiv/hub-handlers/ProductConfigurationManager.h"

using namespace HandlerFixture;

namespace {

// The keys and values of a msgpack map in their stored order.
std::vector<std::pair<std::string, msgpack::object>> Entries(const msgpack::object& map) {
    std::vector<std::pair<std::string, msgpack::object>> entries;
    EXPECT_EQ(map.type, msgpack::type::MAP);
    if (map.type != msgpack::type::MAP) return entries;
    for (std::uint32_t i = 0; i < map.via.map.size; ++i)
        entries.emplace_back(map.via.map.ptr[i].key.as<std::string>(), map.via.map.ptr[i].val);
    return entries;
}

const msgpack::object& StateMapOf(const CorvelReply& reply) {
    static const msgpack::object none;
    const auto* get = std::get_if<CorvelReplyGetState>(&reply);
    EXPECT_NE(get, nullptr);
    return get == nullptr ? none : get->stateMap;
}

class DevInfoTest : public HandlerTest {
protected:
    std::optional<std::string> defaultId;
    msgpack::zone zone;
};

TEST_F(DevInfoTest, ListsEveryDeviceAndTheDefaultInTopicOrder) {
    devices.emplace_back("{0.0.0.00000000}.{00000000-unqualified}");  // no endpoint, no state
    defaultId = kSpeakers;
    DevInfoRequestHandler handler(devices, defaultId, &endOfChain);
    for (std::int32_t version : {0, 1}) {
        const CorvelReply reply = handler.HandleRequest(Get("v0/device/", version), zone);
        EXPECT_EQ(std::get<CorvelReplyGetState>(reply).protocolVersion, version);
        const auto entries = Entries(StateMapOf(reply));
        ASSERT_EQ(entries.size(), 4u);
        EXPECT_EQ(entries[0].first, "v0/device/default/render/multimedia/");
        EXPECT_EQ(entries[0].second.as<std::string>(), kSpeakers);
        EXPECT_EQ(entries[1].first, "v0/device/stateMap/{0.0.0.00000000}.{00000000-unqualified}/");
        EXPECT_EQ(entries[2].first, "v0/device/stateMap/" + kHeadphones + "/");
        EXPECT_EQ(entries[3].first, "v0/device/stateMap/" + kSpeakers + "/");

        const auto bare = Entries(entries[1].second);
        ASSERT_EQ(bare.size(), 1u);
        EXPECT_EQ(bare[0].first, "deviceId");
        const auto speakers = Entries(entries[3].second);
        std::vector<std::string> keys;
        for (const auto& [key, value] : speakers) keys.push_back(key);
        EXPECT_EQ(keys, (std::vector<std::string>{"deviceId", "deviceName", "deviceType", "deviceNature", "deviceState",
                                                  "deviceInterfaceName", "deviceDescription", "devicePath"}));
        EXPECT_EQ(speakers[1].second.as<std::string>(), "Speakers");
        EXPECT_EQ(speakers[2].second.as<int>(), 1);  // internalSpeaker
        EXPECT_EQ(speakers[3].second.as<int>(), 0);  // render
        EXPECT_EQ(speakers[4].second.type, msgpack::type::POSITIVE_INTEGER);
        EXPECT_EQ(speakers[5].second.as<std::string>(), "Speakers interface");
        EXPECT_EQ(speakers[7].second.as<std::string>(), "\\\\?\\Speakers");
    }
}

TEST_F(DevInfoTest, BothRecordWritersGiveTheSameShortestBytes) {
    msgpack::sbuffer packed, fromObject;
    PackDeviceStateRecord(devices[0], packed);
    msgpack::pack(fromObject, MakeDeviceStateRecord(devices[0], zone));
    EXPECT_EQ(std::string(packed.data(), packed.size()), std::string(fromObject.data(), fromObject.size()));
    // "deviceType" 0 is one byte: a positive fixint.
    const std::string bytes(packed.data(), packed.size());
    EXPECT_NE(bytes.find(std::string("\xAA" "deviceType\x00", 12)), std::string::npos);
}

TEST_F(DevInfoTest, TheRecordCarriesTypeNatureAndStateEachInItsOwnField) {
    using Kiv::Audio::DeviceManager::DeviceState;
    const struct {
        ptm::DeviceType::value type;
        ptm::EndpointNature::value nature;
        DeviceState state;
    } cases[] = {
        {ptm::DeviceType::externalSpeaker, ptm::EndpointNature::render, DeviceState::unplugged},
        {ptm::DeviceType::headphones, ptm::EndpointNature::capture, DeviceState::disabled},
        {ptm::DeviceType::internalSpeaker, ptm::EndpointNature::capture, DeviceState::active},
        {ptm::DeviceType::headphones, ptm::EndpointNature::render, DeviceState::disabled},
    };
    for (const auto& c : cases) {
        Kiv::Audio::DeviceManager::Device device("{0.0.0.00000000}.{record}");
        device.endpoint.emplace("Line", c.type, c.nature);
        device.state = c.state;
        msgpack::sbuffer packed;
        PackDeviceStateRecord(device, packed);
        const msgpack::object_handle unpacked = msgpack::unpack(packed.data(), packed.size());
        for (const msgpack::object& record : {unpacked.get(), MakeDeviceStateRecord(device, zone)}) {
            std::map<std::string, int> numbers;
            for (const auto& [key, value] : Entries(record))
                if (value.type == msgpack::type::POSITIVE_INTEGER) numbers[key] = value.as<int>();
            EXPECT_EQ(numbers, (std::map<std::string, int>{{"deviceNature", static_cast<int>(c.nature)},
                                                           {"deviceState", static_cast<int>(c.state)},
                                                           {"deviceType", static_cast<int>(c.type)}}));
        }
    }
}

TEST_F(DevInfoTest, WithoutDevicesOnlyTheEmptyDefaultAndOtherRequestsPassOn) {
    devices.clear();
    DevInfoRequestHandler handler(devices, defaultId, &endOfChain);
    const auto entries = Entries(StateMapOf(handler.HandleRequest(Get("v0/device/"), zone)));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].first, "v0/device/default/render/multimedia/");
    EXPECT_EQ(entries[0].second.as<std::string>(), "");
    for (const char* prefix : {"v1/device/", "v0/device", "v0/device/stateMap/x/", "v0/device/default/render/multimedia/"})
        EXPECT_TRUE(std::holds_alternative<CorvelReplyError>(handler.HandleRequest(Get(prefix), zone))) << prefix;
    CorvelRequestSetState set;
    EXPECT_TRUE(std::holds_alternative<CorvelReplyError>(handler.HandleRequest(set, zone)));
}

TEST_F(DevInfoTest, ProductConfigurationIsAnsweredWithTheDocumentBytes) {
    const std::string document = "<?xml version=\"1.0\"?>\n<ptm:ProductConfiguration>\xC3\xA9</ptm:ProductConfiguration>";
    ProductConfigurationManager handler(product, document, &endOfChain);
    const CorvelReply reply = handler.HandleRequest(Get("v0/product/", 1), zone);
    const auto entries = Entries(StateMapOf(reply));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].first, "v0/product/stateMap/" + kProductText + "/");
    const auto value = Entries(entries[0].second);
    ASSERT_EQ(value.size(), 1u);
    EXPECT_EQ(value[0].first, "xmlConfiguration");
    EXPECT_EQ(value[0].second.type, msgpack::type::STR);
    EXPECT_EQ(value[0].second.as<std::string>(), document);

    for (const char* prefix : {"v0/product", "v1/product/", "v0/product/stateMap/", "v0/product/stateMap/x/"}) {
        const CorvelReply other = handler.HandleRequest(Get(prefix), zone);
        ASSERT_TRUE(std::holds_alternative<CorvelReplyError>(other)) << prefix;
        EXPECT_STREQ(std::get<CorvelReplyError>(other).message, "Unrecognised request type ") << prefix;
    }
    CorvelRequestSetState set;
    set.stateMap["v0/product/stateMap/" + kProductText + "/"] = msgpack::object(1);
    EXPECT_STREQ(std::get<CorvelReplyError>(handler.HandleRequest(set, zone)).message, "Unrecognised request type ");
    const CorvelReply unsupported = handler.HandleRequest(Get("v0/product/", 2), zone);
    EXPECT_EQ(std::get<CorvelReplyError>(unsupported).errorCode, 1);
    EXPECT_EQ(std::get<CorvelReplyError>(unsupported).protocolVersion, 1);
}

}  // namespace
