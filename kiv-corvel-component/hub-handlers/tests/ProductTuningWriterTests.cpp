// Writing the sample product tuning into the endpoint stores of a speaker and a
// headphones endpoint under a fresh system root: the real translators and
// effect definitions translate, the tuning manager writes, and every image
// read back from the stores is compiled by the effect's own compiler.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "EffectPlugins.h"
#include "kiv/device-manager/KivEndpointCapx.h"
#include "kiv/hub-core/KivAppException.h"
#include "kiv/hub-core/StateTopic.h"
#include "kiv/hub-handlers/ProductTuningWriter.h"
#include "kiv/hub-handlers/TuningManager.h"
#include "kiv/platform/Endpoints.h"
#include "kiv/platform/PropertyStore.h"
#include "kiv/platform/Utf16.h"
#include "kiv/plugin-core/DataBlob.h"
#include "kiv/plugin-core/Object.h"

namespace {

namespace ptm = Kiv::Audio::ProductTuningModel;
using Kiv::PluginCore::Ref;

KivUuid Uuid(const char* text) { return KivAppUtils::GetUuidForTextString(text); }

const KivUuid kSfx = Uuid("5AE158DB-FBB2-4428-8840-92E6C23F9FF8");  // source bus
const KivUuid kMfx = Uuid("C2B0A001-8789-47C9-B1C6-D51E111BAB92");  // mixer bus
const KivUuid kEfx = Uuid("2A64EC02-CC41-4D84-AA4C-04DB823998D0");  // group bus
const KivUuid kPeq = Uuid("AB941249-1569-48D2-B111-4DF3DFBAB75B");
const KivUuid kContentEq = Uuid("A2BD02E5-B497-4EDC-B3CD-8CEBFB19E377");
const KivUuid kTreble = Uuid("C26F1452-E475-4015-B0B0-24FA6A90D2AD");
const KivUuid kDialog = Uuid("23E45462-42A5-42E1-965B-8499592DFC10");
const KivUuid kDownmix = Uuid("9F76D64F-280A-4D53-BCCA-E7F2359D48A0");
const KivUuid kVirtualiser = Uuid("324C8FF9-5D7B-4CE4-9C97-E7C91C0A75B8");
const KivUuid kMbc = Uuid("A88BB058-30B1-40F1-B65F-BE050C8E8B82");
const KivUuid kContentMbc = Uuid("240146C2-25B6-4055-A12D-42B226EDE8F8");
const KivUuid kLimiter = Uuid("81290D4D-DFE4-41B1-96F3-6FBCE7BBE39F");
const KivUuid kBass = Uuid("762F6D93-0A57-4EFE-9941-81CC7B8103D2");
const KivUuid kGeq = Uuid("7859129E-2137-45F5-A8E1-CCB305C8CB26");
const KivUuid kLoudness = Uuid("B892F0FF-AF3D-4695-BF54-D3DBDD7EB742");
const KivUuid kCtc = Uuid("47F19391-0E42-4FA4-8FBC-690489C0B8EA");
const KivUuid kWidener = Uuid("94BD17FA-F212-4A3D-879B-53B9A2D56195");
const KivUuid kClearDialogue = Uuid("5FD174BA-222F-48F8-9E7D-114E0720E478");
const KivUuid kMusic = Uuid("0c1d2e3f-4a5b-4c6d-8e7f-901a2b3c4d01");
const KivUuid kMovie = Uuid("0c1d2e3f-4a5b-4c6d-8e7f-901a2b3c4d02");
const KivUuid kClearDialog = Uuid("3098bde8-e75d-4839-92dc-121a0731c432");
const KivUuid kCustom = Uuid("0c5eb149-7af0-4fc5-a12a-d1a1a4c95889");
const KivUuid kGaming = Uuid("0c1d2e3f-4a5b-4c6d-8e7f-901a2b3c4d22");
const KivUuid kStale = Uuid("0c1d2e3f-4a5b-4c6d-8e7f-901a2b3c4dff");
const KivUuid kNil{};
const std::string kSpeakers = "{0.0.0.00000000}.{bb000000-0000-4000-8000-000000000001}";
const std::string kHeadphones = "{0.0.0.00000000}.{bb000000-0000-4000-8000-000000000002}";

using Modes = std::set<KivUuid, KivUuidLess>;
struct Expected {
    const std::string* endpoint;
    KivUuid bus;
    KivUuid sdk;
    std::uint32_t parametersVersion;
    Modes modes;
};
// What the sample tuning package asks for, bus by bus and effect by effect.
const Expected kExpected[] = {
    {&kHeadphones, kSfx, kPeq, 3, {kNil}},
    {&kHeadphones, kSfx, kTreble, 1, {kMusic, kMovie}},
    {&kHeadphones, kSfx, kGeq, 3, {kNil}},
    {&kHeadphones, kSfx, kBass, 1, {kMusic, kMovie}},
    {&kHeadphones, kSfx, kDownmix, 1, {kNil}},
    {&kHeadphones, kSfx, kVirtualiser, 1, {kCustom}},
    {&kHeadphones, kSfx, kClearDialogue, 2, {kClearDialog}},
    {&kHeadphones, kEfx, kGeq, 3, {}},  // no tuning: an empty table of contents, no image
    {&kHeadphones, kEfx, kBass, 1, {kCustom}},
    {&kHeadphones, kEfx, kTreble, 1, {kCustom}},
    {&kHeadphones, kEfx, kDialog, 1, {kCustom}},
    {&kHeadphones, kMfx, kDownmix, 1, {kNil}},
    {&kHeadphones, kMfx, kContentEq, 1, {kMusic, kGaming}},  // no movie tuning
    {&kHeadphones, kMfx, kVirtualiser, 1, {kNil}},
    {&kHeadphones, kMfx, kLimiter, 1, {kNil}},
    {&kSpeakers, kSfx, kPeq, 3, {kNil}},
    {&kSpeakers, kSfx, kContentEq, 1, {kMusic, kMovie, kGaming}},
    {&kSpeakers, kSfx, kDialog, 1, {kMusic, kMovie}},
    {&kSpeakers, kSfx, kClearDialogue, 2, {kClearDialog}},  // its own content mode only
    {&kSpeakers, kSfx, kDownmix, 1, {kNil}},
    {&kSpeakers, kSfx, kVirtualiser, 1, {kCustom}},
    {&kSpeakers, kEfx, kGeq, 3, {}},  // no tuning: an empty table of contents, no image
    {&kSpeakers, kEfx, kBass, 1, {kCustom}},
    {&kSpeakers, kEfx, kTreble, 1, {kCustom}},
    {&kSpeakers, kEfx, kDialog, 1, {kCustom}},
    {&kSpeakers, kMfx, kPeq, 3, {kNil}},
    {&kSpeakers, kMfx, kTreble, 1, {kNil}},
    {&kSpeakers, kMfx, kMbc, 2, {kNil}},
    {&kSpeakers, kMfx, kLimiter, 1, {kNil}},
    {&kSpeakers, kMfx, kContentMbc, 2, {kMusic, kMovie}},
    {&kSpeakers, kMfx, kLoudness, 1, {kMusic, kMovie}},
    {&kSpeakers, kMfx, kCtc, 2, {kMovie}},  // the ctc translator's; no music tuning
    {&kSpeakers, kMfx, kWidener, 1, {kNil}},
};

Ref<Kiv::PluginCore::IDataBlob> Blob(const void* data, std::size_t size) {
    return Ref<Kiv::PluginCore::IDataBlob>(Kiv::PluginCore::NewObject<Kiv::PluginCore::DataBlob>(
        Kiv::Service::PluginCoreAllocate, Kiv::Service::PluginCoreFree, data, size));
}

std::vector<std::uint8_t> Bytes(Kiv::PluginCore::IDataBlob* blob) {
    if (blob == nullptr || blob->GetData() == nullptr) return {};
    const auto* p = static_cast<const std::uint8_t*>(blob->GetData());
    return {p, p + blob->GetSize()};
}

Kiv::PluginCore::InterfaceId Id(const KivUuid& uuid) {
    Kiv::PluginCore::InterfaceId id;
    std::memcpy(&id, &uuid, sizeof(id));
    return id;
}

// Answers the user-settings GetStates with `settings` and refuses every
// SetState that still carries an entry: no later handler takes those.
class UserSettings : public RequestHandler {
public:
    CorvelReply HandleRequest(const CorvelRequest& request, msgpack::zone& zone) override {
        if (const auto* get = dynamic_cast<const CorvelRequestGetState*>(&request)) {
            if (get->topicPrefix.rfind("v0/custom/", 0) == 0 && !settings.empty()) {
                CorvelReplyGetState reply;
                reply.stateMap = msgpack::object(settings, zone);
                return reply;
            }
        }
        if (const auto* set = dynamic_cast<const CorvelRequestSetState*>(&request)) {
            if (set->stateMap.empty()) return CorvelReplySuccess();
            if (onRefusal) onRefusal();
            return CorvelReplyError(1, 2, "no handler for the user setting");
        }
        return RequestHandler::HandleRequest(request, zone);
    }
    std::map<std::string, int> settings;
    std::function<void()> onRefusal;
};

// Refuses every SetState that names `sdk` in a topic; passes the rest on.
class RefusingSdk : public RequestHandler {
public:
    RefusingSdk(RequestHandler* successor, const KivUuid& sdk)
        : RequestHandler(successor), m_sdk(KivAppUtils::GetTextStringForUuid(sdk)) {}
    CorvelReply HandleRequest(const CorvelRequest& request, msgpack::zone& zone) override {
        if (const auto* set = dynamic_cast<const CorvelRequestSetState*>(&request)) {
            for (const auto& [topic, value] : set->stateMap)
                if (topic.find(m_sdk) != std::string::npos) return CorvelReplyError(1, 2, "image refused");
        }
        return RequestHandler::HandleRequest(request, zone);
    }

private:
    std::string m_sdk;
};

class ProductTuningWriting : public ::testing::Test {
protected:
    void SetUp() override {
        EffectPlugins::Load();
        std::ifstream product(std::string(KIV_SOURCE_DIR) + "/samples/tuning/ProductConfiguration.xml");
        std::ifstream package(std::string(KIV_SOURCE_DIR) + "/samples/tuning/TuningPackage.xml");
        documents = ptm::ParseTuningModelDocuments(product, package);
        const KivUuid productId = documents.productConfiguration->uuid().ToKivUuid();
        controller = std::make_unique<KivProductControllerCapx>(productId);
        // The speakers come first: a failing first device must not keep the next one from being written.
        AddDevice(kSpeakers, "Speakers", ptm::DeviceType::internalSpeaker);
        AddDevice(kHeadphones, "Headphones", ptm::DeviceType::headphones);
        tuning = std::make_unique<TuningManager>(*documents.productConfiguration, devices, endpoints, &userSettings);
    }

    void AddDevice(const std::string& id, const char* name, ptm::DeviceType::value type) {
        ASSERT_EQ(Kiv::Platform::AddEndpoint({Kiv::Platform::Utf8ToUtf16(id), eRender, DEVICE_STATE_ACTIVE,
                                              {KivUuidToGuid(documents.productConfiguration->uuid().ToKivUuid()),
                                               KivUuidToGuid(kSfx), KivUuidToGuid(kMfx), KivUuidToGuid(kEfx)}}),
                  S_OK);
        Kiv::Audio::DeviceManager::Device device(id);
        device.endpoint.emplace(name, type, ptm::EndpointNature::render);
        device.state = Kiv::Audio::DeviceManager::DeviceState::active;
        devices.push_back(device);
        endpoints.push_back(controller->CreateEndpoint(id));
    }

    void Start() {
        ProductTuningWriter(*documents.productConfiguration, *documents.tuningPackage, devices, endpoints, *tuning)
            .UpdatePersistentStoreWithProductTuningModel();
    }

    // The stores as another process reads them.
    StateDescriptor Descriptor(const std::string& endpoint) {
        return controller->CreateEndpoint(endpoint)->ReadStateDescriptor();
    }
    Modes StoredModes(const Expected& e) {
        auto endpoint = controller->CreateEndpoint(*e.endpoint);
        auto& bus = endpoint->GetParameterInterface(e.bus);
        bus.SelectSdk(e.sdk, e.parametersVersion, 0);
        return bus.GetContentModes();
    }
    std::optional<std::vector<std::uint8_t>> Image(const std::string& endpointId, const KivUuid& busId,
                                                   const KivUuid& sdk, std::uint32_t version, const KivUuid& mode) {
        auto endpoint = controller->CreateEndpoint(endpointId);
        auto& bus = endpoint->GetParameterInterface(busId);
        bus.SelectSdk(sdk, version, 0);
        bus.SelectContentMode(mode);
        return bus.Read();
    }

    // The image compiles with the effect's own compiler, for the default
    // feature configuration and a 48 kHz stereo system, and is not the
    // effect's default image: the tuning's requirements are in it.
    static void ExpectCompiles(const std::vector<std::uint8_t>& image, const KivUuid& sdk, std::uint32_t version,
                               const std::string& what) {
        auto& registry = Kiv::Service::GetSdkPluginRegistry().registry;
        Ref<Kiv::GenericSdk::IDefinition> definition(registry.FindDefinition(Id(sdk), version, 0));
        Ref<Kiv::GenericSdk::ICompiler> compiler(registry.FindCompiler(Id(sdk), version, 0));
        ASSERT_TRUE(definition && compiler) << what;
        Ref<Kiv::GenericSdk::IFeatureConfiguration> feature(definition->CreateFeatureConfiguration());
        Ref<Kiv::PluginCore::IDataBlob> featureImage(feature->ToDataBlob());
        Ref<Kiv::PluginCore::IDataBlob> defaults(definition->CreateDefaultParametersImage(featureImage.Get()));
        EXPECT_NE(Bytes(defaults.Get()), image) << what;
        const std::uint32_t words[6] = {48000, 256, 2, 48000, 256, 2};
        auto system = Blob(words, sizeof(words));
        auto parameters = Blob(image.data(), image.size());
        Ref<Kiv::PluginCore::IDataBlob> compiled(compiler->Compile(system.Get(), featureImage.Get(), parameters.Get()));
        EXPECT_TRUE(compiled && compiled->GetSize() != 0) << what << ": not compiled";
    }

    DWORD ValueCount(const std::string& endpoint, const KivUuid& bus) {
        IPropertyStore* store = nullptr;
        EXPECT_EQ(Kiv::Platform::OpenPropertyStore({Kiv::Platform::Utf8ToUtf16(endpoint),
                                                    Kiv::Platform::StoreKind::Effects, KivUuidToGuid(bus)},
                                                   STGM_READ, &store),
                  S_OK);
        DWORD count = 0;
        if (store != nullptr) {
            store->GetCount(&count);
            store->Release();
        }
        return count;
    }

    // The lines of `kiv-endpoint-store dump`, one per value; empty without the tool.
    static std::vector<std::string> Dump(const std::string& endpoint, const KivUuid& store) {
        std::vector<std::string> lines;
#ifdef KIV_ENDPOINT_STORE_TOOL
        const std::string command = std::string(KIV_ENDPOINT_STORE_TOOL) + " dump '" + endpoint + "' '{" +
                                    KivAppUtils::GetTextStringForUuid(store) + "}'";
        FILE* out = popen(command.c_str(), "r");
        if (out == nullptr) return lines;
        std::string line;
        for (int c; (c = std::fgetc(out)) != EOF;) {
            if (c != '\n') {
                line += static_cast<char>(c);
            } else {
                lines.push_back(line);
                line.clear();
            }
        }
        EXPECT_EQ(pclose(out), 0) << command;
#else
        (void)endpoint;
        (void)store;
#endif
        return lines;
    }

    void ExpectSampleTuning() {
        // A bus store holds a table per effect and one value per entry, and
        // nothing that no entry names.
        std::map<std::pair<std::string, std::string>, DWORD> values;
        for (const auto& e : kExpected)
            values[{*e.endpoint, KivAppUtils::GetTextStringForUuid(e.bus)}] += 1 + static_cast<DWORD>(e.modes.size());
        for (const auto& [store, count] : values) {
            const KivUuid bus = KivAppUtils::GetUuidForTextString(store.second);
            EXPECT_EQ(ValueCount(store.first, bus), count) << store.first << " " << store.second;
#ifdef KIV_ENDPOINT_STORE_TOOL
            EXPECT_EQ(Dump(store.first, bus).size(), count) << store.first << " " << store.second;
#endif
        }
        for (const auto& e : kExpected) {
            const std::string what = *e.endpoint + " " + KivAppUtils::GetTextStringForUuid(e.bus) + " " +
                                     KivAppUtils::GetTextStringForUuid(e.sdk);
            EXPECT_EQ(StoredModes(e), e.modes) << what;
            for (const KivUuid& mode : e.modes) {
                const auto image = Image(*e.endpoint, e.bus, e.sdk, e.parametersVersion, mode);
                ASSERT_TRUE(image) << what;
                EXPECT_TRUE(IsIntactParameterImage(*image, e.sdk, e.parametersVersion)) << what;
                ExpectCompiles(*image, e.sdk, e.parametersVersion, what + " " + KivAppUtils::GetTextStringForUuid(mode));
            }
        }
    }

    // The float parameter at the end of a path of parameter names, read from
    // the image by the effect's definition; NaN when the path finds none.
    static float FloatIn(const std::vector<std::uint8_t>& image, const KivUuid& sdk, std::uint32_t version,
                         const std::vector<std::string>& path) {
        using namespace Kiv::PluginCore;
        Ref<Kiv::GenericSdk::IDefinition> definition(
            Kiv::Service::GetSdkPluginRegistry().registry.FindDefinition(Id(sdk), version, 0));
        Ref<Kiv::GenericSdk::IFeatureConfiguration> feature(definition->CreateFeatureConfiguration());
        Ref<Kiv::GenericSdk::IParameterGroup> group(definition->CreateParameters(feature.Get()));
        auto blob = Blob(image.data(), image.size());
        if (!group || !group->FromDataBlob(blob.Get())) return NAN;
        Ref<IParameterEnumerable> top(group->GetParameters());
        Ref<IParameter> found;
        const auto find = [&](auto* list, const std::string& name) {
            found.Reset();
            list->Reset();
            while (IParameter* raw = list->Next()) {
                Ref<IParameter> parameter(raw);
                Ref<IString> text(parameter->GetName());
                if (text && text->GetText() == name) found = std::move(parameter);
            }
            return bool(found);
        };
        if (!find(top.Get(), path[0])) return NAN;
        for (std::size_t i = 1; i < path.size(); ++i) {
            auto members = QueryAs<IEnumerableParameter>(found.Get(), IID_IEnumerableParameter);
            if (!members || !find(members.Get(), path[i])) return NAN;
        }
        auto value = QueryAs<IFloatParameter>(found.Get(), IID_IFloatParameter);
        return value ? value->GetValue() : NAN;
    }

    // A valid image of the effect: its defaults.
    std::vector<std::uint8_t> DefaultImage(const KivUuid& sdk, std::uint32_t version) {
        Ref<Kiv::GenericSdk::IDefinition> definition(
            Kiv::Service::GetSdkPluginRegistry().registry.FindDefinition(Id(sdk), version, 0));
        Ref<Kiv::GenericSdk::IFeatureConfiguration> feature(definition->CreateFeatureConfiguration());
        Ref<Kiv::PluginCore::IDataBlob> featureImage(feature->ToDataBlob());
        Ref<Kiv::PluginCore::IDataBlob> defaults(definition->CreateDefaultParametersImage(featureImage.Get()));
        return Bytes(defaults.Get());
    }
    void Seed(const std::string& endpointId, const KivUuid& busId, const KivUuid& sdk, std::uint32_t version,
              const KivUuid& mode) {
        auto endpoint = controller->CreateEndpoint(endpointId);
        auto& bus = endpoint->GetParameterInterface(busId);
        bus.SelectSdk(sdk, version, 0);
        bus.SelectContentMode(mode);
        const auto image = DefaultImage(sdk, version);
        bus.Write(image.data(), static_cast<std::uint32_t>(image.size()));
    }

    Kiv::Testing::TempSystemRoot root;
    ptm::TuningModelDocuments documents;
    std::unique_ptr<KivProductControllerCapx> controller;
    std::vector<Kiv::Audio::DeviceManager::Device> devices;
    std::vector<std::unique_ptr<IKivEndpoint>> endpoints;
    UserSettings userSettings;
    std::unique_ptr<TuningManager> tuning;
};

TEST_F(ProductTuningWriting, SampleTuningIsWrittenStaleModesRemovedAndASecondStartChangesNothing) {
    // Left over from an earlier product: a content mode it no longer has, on the
    // first of two content-mode effects of a bus, and a content-mode image of a
    // common-scope effect.
    Seed(kSpeakers, kSfx, kContentEq, 1, kStale);
    Seed(kHeadphones, kSfx, kPeq, 3, kMusic);
    const std::uint32_t seeded = Descriptor(kSpeakers).sequenceNumber;

    Start();
    ExpectSampleTuning();
    // Not ready (phase one), then one transaction that ends ready: two steps on.
    EXPECT_EQ(Descriptor(kSpeakers), (StateDescriptor{seeded + 2, true}));
#ifdef KIV_ENDPOINT_STORE_TOOL
    const KivUuid productId = documents.productConfiguration->uuid().ToKivUuid();
    const std::string descriptorLine = "{" + KivAppUtils::GetTextStringForUuid(productId) + "},3 ui4 " +
                                       std::to_string(EncodeStateDescriptor({seeded + 2, true}));
    for (const std::string* endpoint : {&kSpeakers, &kHeadphones}) {
        const auto dump = Dump(*endpoint, productId);
        EXPECT_NE(std::find(dump.begin(), dump.end(), descriptorLine), dump.end()) << *endpoint;
    }
#endif
    EXPECT_EQ(Descriptor(kHeadphones), (StateDescriptor{seeded + 2, true}));
    EXPECT_FALSE(Image(kSpeakers, kSfx, kContentEq, 1, kStale));
    EXPECT_FALSE(Image(kHeadphones, kSfx, kPeq, 3, kMusic));

    // The values of the tuning package are in the images.
    const struct {
        const std::string* endpoint;
        KivUuid bus, sdk;
        std::uint32_t version;
        KivUuid mode;
        std::vector<std::string> path;
        float value;
    } values[] = {
        // Each filter for the left, then the right channel.
        {&kSpeakers, kSfx, kPeq, 3, kNil, {"PFilterParameters", "PFilterParameters2", "gainDb"}, -3.5f},
        {&kSpeakers, kSfx, kPeq, 3, kNil, {"PFilterParameters", "PFilterParameters3", "gainDb"}, -3.5f},
        {&kHeadphones, kSfx, kPeq, 3, kNil, {"crossFadeSmoothing"}, 20.0f},
        {&kSpeakers, kSfx, kContentEq, 1, kMovie, {"PFilterParameters", "PFilterParameters0", "frequencyHz"}, 2500.0f},
        {&kSpeakers, kSfx, kDialog, 1, kMusic, {"level"}, 0.2f},
        {&kSpeakers, kSfx, kDialog, 1, kMovie, {"level"}, 0.8f},
        {&kHeadphones, kSfx, kTreble, 1, kMusic, {"level"}, 4.5f},
        {&kSpeakers, kMfx, kTreble, 1, kNil, {"level"}, 3.0f},
        {&kHeadphones, kSfx, kGeq, 3, kNil, {"pBandGains", "pBandGains9"}, 2.0f},
        {&kHeadphones, kSfx, kGeq, 3, kNil, {"inputGain"}, -2.0f},
        {&kHeadphones, kSfx, kBass, 1, kMusic, {"bassLevel"}, -6.0f},
        {&kHeadphones, kSfx, kBass, 1, kMovie, {"bassLevel"}, -9.5f},
        {&kHeadphones, kMfx, kVirtualiser, 1, kNil, {"OutputGain"}, -3.0f},
        {&kSpeakers, kMfx, kMbc, 2, kNil, {"PCompressors", "PCompressors2", "threshold"}, -3.0f},
        {&kSpeakers, kMfx, kMbc, 2, kNil, {"PCompressors", "PCompressors0", "maxAttenuation"}, -12.0f},
        {&kSpeakers, kMfx, kLimiter, 1, kNil, {"threshold"}, -1.0f},
        {&kHeadphones, kMfx, kLimiter, 1, kNil, {"threshold"}, -1.0f},
        {&kSpeakers, kMfx, kContentMbc, 2, kMusic, {"PCompressors", "PCompressors1", "ratio"}, 2.0f},
        {&kSpeakers, kMfx, kContentMbc, 2, kMovie, {"PCompressors", "PCompressors0", "threshold"}, -24.0f},
        {&kSpeakers, kMfx, kLoudness, 1, kMusic, {"upperLoudnessThreshold"}, 20.0f},
        {&kSpeakers, kMfx, kLoudness, 1, kMovie, {"maxGain"}, 12.0f},
        {&kSpeakers, kMfx, kCtc, 2, kMovie, {"crossoverFrequency"}, 300.0f},
    };
    for (const auto& v : values) {
        const auto stored = Image(*v.endpoint, v.bus, v.sdk, v.version, v.mode);
        ASSERT_TRUE(stored);
        EXPECT_FLOAT_EQ(FloatIn(*stored, v.sdk, v.version, v.path), v.value) << v.path.back();
    }

    // The bus stores' value counts (their files also log recent writes, so sizes grow).
    const auto counts = [&] {
        return std::vector<DWORD>{ValueCount(kSpeakers, kSfx), ValueCount(kSpeakers, kMfx),
                                  ValueCount(kHeadphones, kSfx), ValueCount(kHeadphones, kMfx)};
    };
    const auto before = counts();
    const auto image = Image(kSpeakers, kSfx, kDialog, 1, kMovie);
    Start();
    ExpectSampleTuning();
    EXPECT_EQ(counts(), before);
    EXPECT_EQ(Image(kSpeakers, kSfx, kDialog, 1, kMovie), image);
    EXPECT_EQ(Descriptor(kSpeakers), (StateDescriptor{seeded + 4, true}));
    EXPECT_EQ(Descriptor(kHeadphones), (StateDescriptor{seeded + 4, true}));
}

TEST_F(ProductTuningWriting, MandatoryGroupWithoutAnSdkLeftKeepsOnlyThatDeviceNotReady) {
    // The speakers' mixer bus has four common-scope effects; a fifth mandatory group finds none.
    for (auto& common : documents.tuningPackage->commonTunings()) {
        if (common.endpoint().deviceType() != ptm::DeviceType::internalSpeaker || common.busType() != ptm::BusType::mixer)
            continue;
        auto& groups = common.requirementsGroup().sdkRequirementsGroup();
        groups.push_back(groups.front());
    }
    try {
        Start();
        FAIL() << "no exception";
    } catch (const KivIllegalStateException& e) {
        EXPECT_STREQ(e.what(), "Insufficient modules to satisfy tuning requirements.");
    }
    EXPECT_FALSE(Descriptor(kSpeakers).ready);
    EXPECT_EQ(Descriptor(kHeadphones), (StateDescriptor{2, true}));
    EXPECT_TRUE(Image(kHeadphones, kMfx, kDownmix, 1, kNil));
}

TEST_F(ProductTuningWriting, RefusedUserSettingKeepsTheDeviceNotReady) {
    userSettings.settings = {{"v0/custom/volume/", 3}};
    Start();
    // The tuning is written, but the device cannot be marked ready after the refusal.
    EXPECT_TRUE(Image(kSpeakers, kSfx, kPeq, 3, kNil));
    EXPECT_FALSE(Descriptor(kSpeakers).ready);
    EXPECT_FALSE(Descriptor(kHeadphones).ready);

    userSettings.settings.clear();
    Start();
    EXPECT_TRUE(Descriptor(kSpeakers).ready);
    EXPECT_TRUE(Descriptor(kHeadphones).ready);
}

TEST_F(ProductTuningWriting, ADeviceEventDecidesReadinessInsideItsTransaction) {
    Start();
    const StateDescriptor before = Descriptor(kSpeakers);
    ASSERT_TRUE(before.ready);
    const KivUuid productId = documents.productConfiguration->uuid().ToKivUuid();
    std::vector<StateDescriptor> written;  // every descriptor the speakers' common store takes
    Kiv::Platform::SetPropertyStoreInterceptor([&](Kiv::Platform::StoreOperation operation,
                                                   const Kiv::Platform::PropertyStoreId& id, const PROPERTYKEY* key,
                                                   const PROPVARIANT* value) {
        if (operation == Kiv::Platform::StoreOperation::SetValue && key != nullptr && value != nullptr &&
            *key == StateDescriptorKey(productId) && value->vt == VT_UI4 &&
            id.endpointId == Kiv::Platform::Utf8ToUtf16(kSpeakers))
            written.push_back(DecodeStateDescriptor(value->ulVal));
        return S_OK;
    });
    std::vector<StateDescriptor> seenAtRefusal;  // as a reader in another process sees the store then
    userSettings.settings = {{"v0/custom/volume/", 3}};
    userSettings.onRefusal = [&] { seenAtRefusal.push_back(Descriptor(kSpeakers)); };
    ProductTuningWriter(*documents.productConfiguration, *documents.tuningPackage, devices, endpoints, *tuning)
        .UpdateDevice(devices[0]);
    Kiv::Platform::SetPropertyStoreInterceptor({});

    ASSERT_EQ(seenAtRefusal.size(), 1u);
    EXPECT_FALSE(seenAtRefusal[0].ready);
    ASSERT_FALSE(written.empty());
    for (const StateDescriptor& descriptor : written) EXPECT_FALSE(descriptor.ready) << descriptor.sequenceNumber;
    // One transaction: one step on, never ready.
    EXPECT_EQ(Descriptor(kSpeakers), (StateDescriptor{before.sequenceNumber + 1, false}));
    EXPECT_TRUE(Descriptor(kHeadphones).ready);
}

TEST_F(ProductTuningWriting, ARefusedImageLeavesItsDeviceNotReady) {
    // Loudness control runs on the speakers only.
    RefusingSdk head(tuning.get(), kLoudness);
    ProductTuningWriter(*documents.productConfiguration, *documents.tuningPackage, devices, endpoints, head)
        .UpdatePersistentStoreWithProductTuningModel();
    EXPECT_FALSE(Descriptor(kSpeakers).ready);
    EXPECT_TRUE(Image(kSpeakers, kSfx, kPeq, 3, kNil));  // the rest is written all the same
    EXPECT_TRUE(Descriptor(kHeadphones).ready);

    ProductTuningWriter(*documents.productConfiguration, *documents.tuningPackage, devices, endpoints, head)
        .UpdateDevice(devices[0]);
    EXPECT_FALSE(Descriptor(kSpeakers).ready);
}

TEST_F(ProductTuningWriting, TheConfigurationOfTheDevicesNatureIsTheOneWritten) {
    // A capture configuration of the headphones' type, without buses, comes first.
    auto& configurations = documents.productConfiguration->endpointConfigurations();
    for (auto it = configurations.begin(); it != configurations.end(); ++it) {
        if (it->endpoint().deviceType() != ptm::DeviceType::headphones) continue;
        ptm::EndpointConfiguration capture(*it);
        capture.endpoint().nature(ptm::EndpointNature::capture);
        capture.busConfigurations().clear();
        configurations.insert(configurations.begin(), capture);
        break;
    }
    ASSERT_EQ(configurations.front().endpoint().nature(), ptm::EndpointNature::capture);
    Start();
    ExpectSampleTuning();
    EXPECT_TRUE(Descriptor(kHeadphones).ready);
}

TEST_F(ProductTuningWriting, TheLastEffectThatNoTuningFillsLosesItsImage) {
    // The last content-mode effect of a bus, in a content mode that no tuning gives it.
    const struct {
        const std::string* endpoint;
        KivUuid bus, sdk;
        std::uint32_t version;
        KivUuid mode;
    } seeds[] = {
        {&kSpeakers, kMfx, kCtc, 2, kMusic},         // after two effects of the music tuning
        {&kHeadphones, kMfx, kContentEq, 1, kMovie},  // no movie tuning on the bus at all
    };
    for (const auto& seed : seeds) Seed(*seed.endpoint, seed.bus, seed.sdk, seed.version, seed.mode);
    for (const auto& seed : seeds) ASSERT_TRUE(Image(*seed.endpoint, seed.bus, seed.sdk, seed.version, seed.mode));
    Start();
    for (const auto& seed : seeds)
        EXPECT_FALSE(Image(*seed.endpoint, seed.bus, seed.sdk, seed.version, seed.mode))
            << KivAppUtils::GetTextStringForUuid(seed.sdk);
    ExpectSampleTuning();
}

TEST_F(ProductTuningWriting, DeviceWithoutEndpointConfigurationStaysNotReady) {
    devices[1].endpoint.emplace("Line out", ptm::DeviceType::externalSpeaker, ptm::EndpointNature::render);
    Start();
    EXPECT_TRUE(Descriptor(kSpeakers).ready);
    EXPECT_EQ(Descriptor(kHeadphones), (StateDescriptor{1, false}));
    EXPECT_FALSE(Image(kHeadphones, kMfx, kDownmix, 1, kNil));
}

}  // namespace
