// The test product configuration (tuning-model test data) with a headphones and a speaker endpoint
// under a fresh system root, their device records and endpoint objects, and
// helpers to build requests and parameter images.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kiv/device-manager/Device.h"
#include "kiv/device-manager/EndpointStoreKeys.h"
#include "kiv/device-manager/KivEndpointCapx.h"
#include "kiv/hub-core/RequestHandler.h"
#include "kiv/hub-core/StateTopic.h"
#include "kiv/platform/Endpoints.h"
#include "kiv/platform/Utf16.h"
#include "kiv/plugin-core/BinaryImage.h"
#include "kiv/testing/TempDirectory.h"
#include "kiv/tuning-model/TuningModel.h"

namespace HandlerFixture {

namespace ptm = Kiv::Audio::ProductTuningModel;

inline KivUuid Uuid(const char* text) { return KivAppUtils::GetUuidForTextString(text); }

inline const std::string kProductText = "12FB5B40-AEF8-44CF-B007-6988E058AC12";
inline const KivUuid kSourceBus = Uuid("A1B2C3D4-0001-4000-8000-00000000A001");
inline const KivUuid kMixerBus = Uuid("A1B2C3D4-0002-4000-8000-00000000A002");
inline const KivUuid kGeq = Uuid("2d8f4b1a-77c3-4c1e-b5a9-0e6d3f2c1b01");       // source bus, both scopes, v3
inline const KivUuid kMixerSdk = Uuid("5e0a9c7d-1f2b-4a3c-8d4e-6f7a8b9c0d02");  // headphones mixer, common, v1
inline const KivUuid kMovie = Uuid("0c1d2e3f-4a5b-4c6d-8e7f-901a2b3c4d01");
inline const KivUuid kMusic = Uuid("0c1d2e3f-4a5b-4c6d-8e7f-901a2b3c4d02");
inline const std::string kHeadphones = "{0.0.0.00000000}.{aa000000-0000-4000-8000-000000000001}";
inline const std::string kSpeakers = "{0.0.0.00000000}.{aa000000-0000-4000-8000-000000000002}";

// A parameter image of `sdk` (tag UNCO) with a payload of `words`.
inline std::vector<std::uint8_t> Image(const KivUuid& sdk, std::uint32_t version, std::vector<std::uint32_t> words,
                                       const char tag[4] = KivImageTagParameters) {
    const std::uint32_t total = KivImageMinimumSize + 4 * static_cast<std::uint32_t>(words.size());
    std::vector<std::uint8_t> image(total);
    std::uint8_t* p = kivImageWriteHeader(image.data(), total, KivUuidToGuid(sdk), tag, version);
    for (auto w : words) p = kivWriteUInt32(p, w);
    kivImageWriteTrailer(p, image.data() + KivImageHeaderSize, total);
    return image;
}

class HandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::ifstream in(std::string(KIV_SOURCE_DIR) + "/kiv-corvel-component/tuning-model/tests/data/ProductConfiguration.xml");
        configuration = ptm::ParseProductConfiguration(in);
        product = configuration->uuid().ToKivUuid();
        for (const auto& id : {kHeadphones, kSpeakers})
            ASSERT_EQ(Kiv::Platform::AddEndpoint({Kiv::Platform::Utf8ToUtf16(id), eRender, DEVICE_STATE_ACTIVE,
                                                  {KivUuidToGuid(product), KivUuidToGuid(kSourceBus),
                                                   KivUuidToGuid(kMixerBus)}}),
                      S_OK);
        controller = std::make_unique<KivProductControllerCapx>(product);
        AddDevice(kHeadphones, "Headphones", ptm::DeviceType::headphones);
        AddDevice(kSpeakers, "Speakers", ptm::DeviceType::internalSpeaker);
    }

    void AddDevice(const std::string& id, const char* name, ptm::DeviceType::value type) {
        Kiv::Audio::DeviceManager::Device device(id);
        device.endpoint.emplace(name, type, ptm::EndpointNature::render);
        device.state = Kiv::Audio::DeviceManager::DeviceState::active;
        device.interfaceName = std::string(name) + " interface";
        device.description = std::string(name) + " description";
        device.devicePath = std::string("\\\\?\\") + name;
        devices.push_back(device);
        endpoints.push_back(controller->CreateEndpoint(id));
    }

    // Every store file's bytes, by path.
    std::map<std::string, std::string> StoreFiles() const {
        std::map<std::string, std::string> files;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root.Path() / "endpoints")) {
            if (!entry.is_regular_file() || entry.path().extension() != ".store") continue;
            std::ifstream in(entry.path(), std::ios::binary);
            std::ostringstream bytes;
            bytes << in.rdbuf();
            files[entry.path().string()] = bytes.str();
        }
        return files;
    }

    Kiv::Testing::TempSystemRoot root;
    std::unique_ptr<ptm::ProductConfiguration> configuration;
    KivUuid product;
    std::unique_ptr<KivProductControllerCapx> controller;
    std::vector<Kiv::Audio::DeviceManager::Device> devices;
    std::vector<std::unique_ptr<IKivEndpoint>> endpoints;
    RequestHandler endOfChain;
};

inline CorvelRequestGetState Get(const std::string& prefix, std::int32_t version = 1) {
    CorvelRequestGetState request;
    request.protocolVersion = version;
    request.topicPrefix = prefix;
    return request;
}

inline TuningValue Tuning(std::int32_t formatVersion, std::vector<std::uint8_t> payload, bool enabled = true) {
    TuningValue value;
    value.sdkParameters.formatVersion = formatVersion;
    value.sdkParameters.payload = std::move(payload);
    value.sdkEnabled = enabled;
    return value;
}

}  // namespace HandlerFixture
