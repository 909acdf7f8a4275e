// The sample product, endpoints under a fresh system root, and a successor
// that records the announcements it is given.
#pragma once

#include "ListedDevices.h"
#include "MsgpackBuilder.h"

#include "kiv/device-manager/KivEndpointCapx.h"
#include "kiv/hub-core/StateTopic.h"
#include "kiv/platform/Endpoints.h"
#include "kiv/platform/Utf16.h"
#include "kiv/testing/TempDirectory.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace ChainFixture {

// From samples/tuning/ProductConfiguration.xml.
inline const char* const kProductText = "12FB5B40-AEF8-44CF-B007-6988E058AC12";
inline const KivUuid kProduct = KivAppUtils::GetUuidForTextString(kProductText);
inline const KivUuid kMusic = KivAppUtils::GetUuidForTextString("0c1d2e3f-4a5b-4c6d-8e7f-901a2b3c4d01");
inline const KivUuid kMovie = KivAppUtils::GetUuidForTextString("0c1d2e3f-4a5b-4c6d-8e7f-901a2b3c4d02");
inline const KivUuid kNil{};
inline const std::string kV2Topic = std::string("v2/processing/") + kProductText + "/stateMap/";
inline const std::string kV1Topic = std::string("v1/processing/") + kProductText + "/stateMap/";

inline std::unique_ptr<Kiv::Audio::ProductTuningModel::ProductConfiguration> SampleProduct()
{
    std::ifstream file(std::string(KIV_SOURCE_DIR) + "/samples/tuning/ProductConfiguration.xml", std::ios::binary);
    return Kiv::Audio::ProductTuningModel::ParseProductConfiguration(file, xml_schema::flags::dont_validate);
}

inline std::string UuidBytes(const KivUuid& uuid)
{
    const auto bytes = SwapUuidByteOrder(uuid);
    return std::string(bytes.begin(), bytes.end());
}

// One announcement as a successor saw it, with its value packed.
struct Announcement {
    std::string topic;
    std::string packed;
    std::int32_t minimumProtocolVersion;
    std::int32_t maximumProtocolVersion;
    std::uint32_t rawFlags;
    friend bool operator==(const Announcement&, const Announcement&) = default;
};

inline std::string Packed(const msgpack::object& value)
{
    msgpack::sbuffer buffer;
    msgpack::pack(buffer, value);
    return std::string(buffer.data(), buffer.size());
}

// The three device-type records of a packed v2 value, by the reader of that form.
inline std::array<CorvelProcessingStateV2, 3> ReadV2(const std::string& packed)
{
    const msgpack::object_handle handle = msgpack::unpack(packed.data(), packed.size());
    const msgpack::object& map = handle.get();
    EXPECT_EQ(map.type, msgpack::type::MAP);
    std::array<CorvelProcessingStateV2, 3> states{};
    EXPECT_EQ(map.via.map.size, 3u);
    for (std::uint32_t i = 0; i < map.via.map.size && i < 3; ++i) {
        EXPECT_EQ(map.via.map.ptr[i].key.as<std::string>(), "deviceType" + std::to_string(i));
        states[i].msgpack_unpack(map.via.map.ptr[i].val);
    }
    return states;
}

// Content mode and enabled of a packed v1 value.
inline std::pair<KivUuid, bool> ReadV1(const std::string& packed)
{
    const msgpack::object_handle handle = msgpack::unpack(packed.data(), packed.size());
    const auto fields = handle.get().as<std::map<std::string, msgpack::object>>();
    EXPECT_EQ(fields.size(), 2u);
    const auto bytes = fields.at("contentMode").as<std::vector<char>>();
    EXPECT_EQ(bytes.size(), 16u);
    return {KivAppUtils::GetKivUuidForByteArray(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
            fields.at("enabled").as<bool>()};
}

// Records PubState requests and answers them with Success (or, once
// `failPubState` is set, with an error); records everything else it is given.
class RecordingSuccessor : public RequestHandler {
public:
    CorvelReply HandleRequest(const CorvelRequest& request, msgpack::zone& zone) override
    {
        if (const auto* pubState = dynamic_cast<const CorvelRequestPubState*>(&request)) {
            for (const auto& [topic, value] : pubState->stateMap) {
                announcements.push_back({topic, Packed(value), pubState->minimumProtocolVersion,
                                         pubState->maximumProtocolVersion, pubState->rawFlags});
            }
            if (failPubState) {
                return CorvelReplyError(1, kCorvelExecutionError, "refused");
            }
            return CorvelReplySuccess();
        }
        if (const auto* setState = dynamic_cast<const CorvelRequestSetState*>(&request)) {
            for (const auto& [topic, value] : setState->stateMap) passedOn.push_back(topic);
        }
        return RequestHandler::HandleRequest(request, zone);
    }
    std::vector<Announcement> announcements;
    std::vector<std::string> passedOn;
    bool failPubState = false;
};

// Endpoints "hp" (headphones), "spk" (internal speaker) and "ext"
// (external speaker) carrying the product's common store; "spk" is the default.
class EndpointsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        product = SampleProduct();
        controller = CreateProductController(kProduct);
        for (const auto& [id, type] : {std::pair<std::string, int>{"hp", 0}, {"spk", 1}, {"ext", 2}}) {
            ASSERT_EQ(Kiv::Platform::AddEndpoint(
                          {Kiv::Platform::Utf8ToUtf16(id), eRender, DEVICE_STATE_ACTIVE, {KivUuidToGuid(kProduct)}}),
                      S_OK);
            devices.devices.push_back({id, type});
            devices.endpoints.push_back(controller->CreateEndpoint(id));
        }
        devices.defaultId = "spk";
    }
    // The active content mode of endpoint `id` as another process reads it.
    KivUuid StoredContentMode(const std::string& id) { return controller->CreateEndpoint(id)->GetActiveContentMode(); }
    bool StoredAutoMode(const std::string& id) { return controller->CreateEndpoint(id)->GetBasicAutoMode(); }

    Kiv::Testing::TempSystemRoot root;
    std::unique_ptr<Kiv::Audio::ProductTuningModel::ProductConfiguration> product;
    std::unique_ptr<IKivProductController> controller;
    ListedDevices devices;
};

// A SetState request over `stateMap`, unpacked as the request socket would.
class SetState {
public:
    SetState(const TestMsgpack::Value& stateMap, std::int32_t version = 1)
    {
        using namespace TestMsgpack;
        m_bytes = Bytes(Record({{"protocolVersion", Int(version)}, {"requestType", Str("SetState")},
                                {"stateMap", stateMap}}));
        m_handle = msgpack::unpack(m_bytes.data(), m_bytes.size());
        request = DecodeSetStateRequest(m_handle.get());
    }
    CorvelRequestSetState request;

private:
    std::string m_bytes;
    msgpack::object_handle m_handle;
};

}  // namespace ChainFixture
