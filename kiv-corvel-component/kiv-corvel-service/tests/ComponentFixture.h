// The hub component over the sample product under a fresh system root: a fake
// device manager whose devices the test changes, settings files with the
// processing state of both device types, and dumps of the endpoint stores.
#pragma once

#include "kiv/corvel-service/KivCorvelComponent.h"

#include "kiv/device-manager/EndpointStoreKeys.h"
#include "kiv/device-manager/KivEndpointCapx.h"
#include "kiv/hub-core/DeviceEvent.h"
#include "kiv/hub-core/KivAppException.h"
#include "kiv/hub-core/StateTopic.h"
#include "kiv/platform/Endpoints.h"
#include "kiv/platform/PropertyStore.h"
#include "kiv/platform/Utf16.h"
#include "kiv/testing/TempDirectory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace ComponentFixture {

namespace fs = std::filesystem;
namespace ptm = Kiv::Audio::ProductTuningModel;
using Kiv::Audio::DeviceManager::Device;
using Kiv::Audio::DeviceManager::DeviceState;

inline const std::string kSampleFolder = std::string(KIV_SOURCE_DIR) + "/samples/tuning/";
inline const std::string kFirst = "{0.0.0.00000000}.{cc000000-0000-4000-8000-000000000001}";
inline const std::string kSecond = "{0.0.0.00000000}.{cc000000-0000-4000-8000-000000000002}";

// A file that cannot be opened gives an empty string, not an error.
inline std::string ReadWhole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Parsed on the first call and shared by the whole test process, so references into it stay valid
// for the length of any test.
inline const ptm::ProductConfiguration& SampleProduct()
{
    static const std::unique_ptr<ptm::ProductConfiguration> product = [] {
        std::ifstream in(kSampleFolder + "ProductConfiguration.xml");
        return ptm::ParseProductConfiguration(in);
    }();
    return *product;
}

// The real translators and effect libraries, copied once into plug-in
// folders; empty folders where the test is built without them.
struct PluginFolders {
    Kiv::Testing::TempDirectory sdks;
    Kiv::Testing::TempDirectory translators;
    PluginFolders()
    {
#ifdef KIV_SDK_LIBRARIES
        // The running number keeps libraries with equal file names apart: "a/x.so:b/x.so" gives
        // effect-0.so and effect-1.so. Without it the second copy_file would find its target
        // present and throw.
        int n = 0;
        std::istringstream libraries(KIV_SDK_LIBRARIES);  // ':'-separated
        for (std::string path; std::getline(libraries, path, ':');)
            fs::copy_file(path, sdks.Path() / ("effect-" + std::to_string(n++) + ".so"));
        n = 0;
        std::istringstream translatorLibraries(KIV_TRANSLATOR_LIBRARIES);
        for (std::string path; std::getline(translatorLibraries, path, ':');)
            fs::copy_file(path, translators.Path() / ("translator-" + std::to_string(n++) + ".so"));
#endif
    }
};

inline const PluginFolders& Plugins()
{
    // The copies are made on the first call and then shared by the tests of the process, so a test
    // must not change these folders.
    static const PluginFolders folders;
    return folders;
}

// The devices the fake device manager qualifies, changed by the test.
struct DeviceList {
    // Guards the list and the plain flags once a component exists, since its threads call the fake
    // manager. Before Create a test may write them without the lock.
    std::mutex mutex;
    std::vector<Device> devices;  // qualified, in discovery order
    std::optional<std::string> defaultId;
    // Not owned, and overwritten by each new FakeDeviceManager, so it is of no use once the latest
    // component is destroyed.
    zmq::context_t* context = nullptr;  // the hub's, once started
    // Each qualification of a listed device toggles its state, so that every
    // change event is published.
    bool toggleState = false;
    // A qualification waits for `release` after setting `entered`.
    bool hold = false;
    // A promise can be fulfilled once, so one DeviceList can hold back a single qualification.
    std::promise<void> entered;
    // Assign it before `hold` is set, or under the same lock, because waiting on a
    // default-constructed future is undefined.
    std::shared_future<void> release;
    // Set by a held qualification alone, after its release.
    std::atomic<bool> qualificationReturned{false};
    std::atomic<int> qualifications{0};

    // Adds the device, or replaces the one with this id in place so that the discovery order stays
    // the same. Either way the state is active again, even if toggling had disabled it.
    void Set(const std::string& id, const char* name, ptm::DeviceType::value type)
    {
        std::lock_guard lock(mutex);
        Device device(id);
        device.endpoint.emplace(name, type, ptm::EndpointNature::render);
        device.state = DeviceState::active;
        for (Device& listed : devices) {
            if (listed.id == id) {
                listed = device;
                return;
            }
        }
        devices.push_back(device);
    }
};

class FakeDeviceManager final : public Kiv::Audio::DeviceManager::IDeviceManager {
public:
    FakeDeviceManager(DeviceList& list, zmq::context_t& context) : m_list(list) { m_list.context = &context; }
    Kiv::Audio::DeviceManager::DeviceDiscoveryResult Start(const std::string&) override
    {
        std::lock_guard lock(m_list.mutex);
        // Returns copies, so later changes to the list do not alter what the discovery handed out.
        return {m_list.devices, m_list.defaultId};
    }
    // Answers from the list, matching by id: a candidate that is not listed is left out of
    // `qualified`, which is how the fake refuses a device. Apart from its id, nothing of the
    // candidate is used.
    void QualifyDevices(std::vector<Device>& candidates, std::vector<Device>& qualified) override
    {
        bool hold = false;
        {
            std::lock_guard lock(m_list.mutex);
            for (const Device& candidate : candidates) {
                for (Device& listed : m_list.devices) {
                    if (listed.id != candidate.id) continue;
                    if (m_list.toggleState) {
                        // Toggled before the copy is taken, so the caller gets the new state: an
                        // active device is returned as disabled, and as active on the next call.
                        listed.state = listed.state == DeviceState::active ? DeviceState::disabled : DeviceState::active;
                    }
                    qualified.push_back(listed);
                }
            }
            // Read and cleared under the lock, so one call takes the hold; a second would fulfil
            // the promise again and throw.
            hold = std::exchange(m_list.hold, false);
        }
        // The wait is outside the lock; inside it, a test calling Set or another qualification
        // would block until the release.
        if (hold) {
            m_list.entered.set_value();
            m_list.release.wait();
            m_list.qualificationReturned = true;
        }
        ++m_list.qualifications;
    }
    void StopMonitoringDevice(const std::string&) override {}

private:
    DeviceList& m_list;
};

// A 16-byte big-endian bin of a UUID, as the processing state carries it.
inline void PackUuid(msgpack::packer<msgpack::sbuffer>& packer, const KivUuid& id)
{
    // The shifts give the order of the printed UUID on any host: Data1 0x12FB5B40 becomes 12 FB 5B
    // 40 and Data2 0xAEF8 becomes AE F8.
    unsigned char bytes[16] = {
        static_cast<unsigned char>(id.Data1 >> 24), static_cast<unsigned char>(id.Data1 >> 16),
        static_cast<unsigned char>(id.Data1 >> 8),  static_cast<unsigned char>(id.Data1),
        static_cast<unsigned char>(id.Data2 >> 8),  static_cast<unsigned char>(id.Data2),
        static_cast<unsigned char>(id.Data3 >> 8),  static_cast<unsigned char>(id.Data3)};
    // Data4 is a byte array already in printed order, so it is copied unchanged.
    std::memcpy(bytes + 8, id.Data4, 8);
    // Writes just the length header; exactly that many body bytes must follow, or a reader takes
    // the next item for part of this one.
    packer.pack_bin(16);
    packer.pack_bin_body(reinterpret_cast<const char*>(bytes), 16);
}

// The tests fill it by position, so swapping the two flags here would still compile and exchange
// their meaning.
struct TypeState {
    KivUuid contentMode;
    bool enabled;
    bool autoMode;
};

// The v2 processing state of device types 0 and 1 as a packed map.
inline void PackProcessingMap(msgpack::packer<msgpack::sbuffer>& packer, const TypeState& headphones,
                       const TypeState& speakers)
{
    // The packer does not check counts: a map header of 2 needs exactly two key and value pairs
    // after it, so another device type or field means raising the matching number.
    packer.pack_map(2);
    for (const auto& [key, state] : {std::pair{"deviceType0", headphones}, std::pair{"deviceType1", speakers}}) {
        packer.pack(key);
        packer.pack_map(3);
        packer.pack("contentMode");
        PackUuid(packer, state.contentMode);
        packer.pack("enabled");
        packer.pack(state.enabled);
        packer.pack("autoModeEnabled");
        packer.pack(state.autoMode);
    }
}

inline std::string ProcessingTopic()
{
    return "v2/processing/" + KivAppUtils::GetTextStringForUuid(SampleProduct().uuid().ToKivUuid()) + "/stateMap/";
}

// A settings file that sets the processing state of both device types.
inline std::string SettingsFile(const TypeState& headphones, const TypeState& speakers)
{
    msgpack::sbuffer buffer;
    msgpack::packer<msgpack::sbuffer> packer(buffer);
    packer.pack_map(3);
    packer.pack("protocolVersion");
    packer.pack(1);
    packer.pack("requestType");
    packer.pack("SetState");
    packer.pack("stateMap");
    packer.pack_map(1);
    packer.pack(ProcessingTopic());
    PackProcessingMap(packer, headphones, speakers);
    // The size is passed because packed data can contain zero bytes, at which a C string would
    // end.
    return std::string(buffer.data(), buffer.size());
}

// The index is not checked here, so the sample must have more content modes than the largest index
// a test uses.
inline KivUuid ContentMode(std::size_t index) { return SampleProduct().contentModes()[index].uuid().ToKivUuid(); }

// Every value of a store, by key, as text; the state descriptor as its ready flag only.
using StoreDump = std::map<std::string, std::string>;

inline StoreDump DumpStore(const std::string& endpoint, const KivUuid& store)
{
    StoreDump dump;
    IPropertyStore* opened = nullptr;
    // EXPECT, because ASSERT cannot be used in a function that returns a value. A store that does
    // not open records a failure and gives an empty dump.
    EXPECT_EQ(Kiv::Platform::OpenPropertyStore(
                  {Kiv::Platform::Utf8ToUtf16(endpoint), Kiv::Platform::StoreKind::Effects, KivUuidToGuid(store)},
                  STGM_READ, &opened),
              S_OK);
    if (opened == nullptr) return dump;
    const PROPERTYKEY descriptorKey = StateDescriptorKey(SampleProduct().uuid().ToKivUuid());
    DWORD count = 0;
    opened->GetCount(&count);
    for (DWORD i = 0; i < count; ++i) {
        PROPERTYKEY key{};
        opened->GetAt(i, &key);
        PROPVARIANT value;
        PropVariantInit(&value);
        opened->GetValue(key, &value);
        // The type comes first, so equal numbers of different types give different text: a VT_UI4
        // of 5 reads "vt 19: 5" and a true VT_BOOL "vt 11: -1".
        std::ostringstream text;
        text << "vt " << value.vt << ":";
        // Tested before the general VT_UI4 case, which would otherwise print the whole descriptor.
        if (key == descriptorKey && value.vt == VT_UI4) {
            text << " ready " << (DecodeStateDescriptor(value.ulVal).ready ? 1 : 0);
        } else if (value.vt == VT_UI4 || value.vt == VT_I4) {
            text << " " << value.ulVal;
        } else if (value.vt == VT_BOOL) {
            text << " " << value.boolVal;
        } else if (value.vt == VT_CLSID && value.puuid != nullptr) {
            text << " " << KivAppUtils::GetTextStringForUuid(GuidToKivUuid(*value.puuid));
        } else if (value.vt == (VT_VECTOR | VT_UI1)) {
            // The cast prints numbers instead of characters: bytes 1 and 2 read "vt 4113: 1 2", as
            // VT_VECTOR is 4096 and VT_UI1 is 17.
            for (ULONG b = 0; b < value.caub.cElems; ++b) text << " " << static_cast<int>(value.caub.pElems[b]);
        } else {
            // The type is still recorded, but a changed value of such a kind does not show when
            // dumps are compared.
            text << " (kind not read)";
        }
        // Frees the memory behind a UUID or byte vector, so it has to come after the text is made.
        PropVariantClear(&value);
        // The key reads "<format id>,<property id>", the form that StoredTables takes apart.
        dump[KivAppUtils::GetTextStringForUuid(GuidToKivUuid(key.fmtid)) + "," + std::to_string(key.pid)] = text.str();
    }
    opened->Release();
    return dump;
}

// The common store and the bus stores of an endpoint.
inline std::map<std::string, StoreDump> DumpEndpoint(const std::string& endpoint)
{
    std::map<std::string, StoreDump> dump;
    const KivUuid product = SampleProduct().uuid().ToKivUuid();
    dump["common"] = DumpStore(endpoint, product);
    for (const auto& configuration : SampleProduct().endpointConfigurations()) {
        for (const auto& bus : configuration.busConfigurations()) {
            const KivUuid id = bus.bus().uuid().ToKivUuid();
            dump[KivAppUtils::GetTextStringForUuid(id)] = DumpStore(endpoint, id);
        }
    }
    return dump;
}

// The SDKs that the product configuration puts on each bus of a device type,
// as the store names their tables ("<SDK>,2").
inline std::map<std::string, std::set<std::string>> ConfiguredTables(ptm::DeviceType::value type)
{
    std::map<std::string, std::set<std::string>> tables;
    for (const auto& configuration : SampleProduct().endpointConfigurations()) {
        if (configuration.endpoint().deviceType() != type) continue;
        for (const auto& bus : configuration.busConfigurations()) {
            // The lookup creates the entry, so a bus without SDKs appears with an empty set
            // instead of being absent.
            auto& names = tables[KivAppUtils::GetTextStringForUuid(bus.bus().uuid().ToKivUuid())];
            for (const auto& sdk : bus.sdkConfigurations())
                names.insert(KivAppUtils::GetTextStringForUuid(sdk.sdk().uuid().ToKivUuid()) + ",2");
        }
        // The first endpoint configuration of the type decides; later ones of the same type are
        // not merged in.
        break;
    }
    return tables;
}

inline std::set<std::string> StoredTables(const StoreDump& store)
{
    // Compares the last two characters with ",2", so property id 12 does not match. The size test
    // comes first because size() - 2 would wrap around on a shorter key.
    std::set<std::string> tables;
    for (const auto& [key, value] : store)
        if (key.size() > 2 && key.compare(key.size() - 2, 2, ",2") == 0) tables.insert(key);
    return tables;
}

class ComponentTestBase : public ::testing::Test {
protected:
    void SetUp() override
    {
        base = folders.Path();
        fs::create_directory(base / "UserSettingsPlugin");
        fs::copy_file(KIV_PASS_THROUGH_PLUGIN, base / "UserSettingsPlugin" / "kiv-pass-through-request-handler.so");
        std::ofstream(base / "UserSettingsPlugin" / "kiv-pass-through-request-handler.products")
            << KivAppUtils::GetTextStringForUuid(SampleProduct().uuid().ToKivUuid()) << "\n";
        current = base / "CurrentSettings.bin";
        for (const auto& id : {kFirst, kSecond}) AddEndpoint(id);
    }

    static void AddEndpoint(const std::string& id)
    {
        // The product's common store and one per configured bus, the same stores that DumpEndpoint
        // opens later.
        std::vector<GUID> stores{KivUuidToGuid(SampleProduct().uuid().ToKivUuid())};
        for (const auto& configuration : SampleProduct().endpointConfigurations())
            for (const auto& bus : configuration.busConfigurations())
                stores.push_back(KivUuidToGuid(bus.bus().uuid().ToKivUuid()));
        ASSERT_EQ(Kiv::Platform::AddEndpoint({Kiv::Platform::Utf8ToUtf16(id), eRender, DEVICE_STATE_ACTIVE, stores}),
                  S_OK);
    }

    std::unique_ptr<KivCorvelComponent> Create(const std::string& settings)
    {
        // The temporary stream closes at the end of the statement, so the settings are on disk
        // before the component is constructed.
        std::ofstream(current, std::ios::binary | std::ios::trunc) << settings;
        KivServiceConfiguration configuration;
        configuration.productConfigurationDocument = ReadWhole(kSampleFolder + "ProductConfiguration.xml");
        configuration.tuningPackageDocument = ReadWhole(kSampleFolder + "TuningPackage.xml");
        configuration.sdkFolder = Plugins().sdks.Path().string();
        configuration.translatorsFolder = Plugins().translators.Path().string();
        configuration.userSettingsFolder = (base / "UserSettingsPlugin").string();
        configuration.settingsStore = std::make_unique<FileSettingsStore>(current);
        configuration.productControllerFactory = &CreateProductController;
        // Captures the fixture and passes on a reference to `list`, so the component must not
        // outlive the test.
        configuration.deviceManagerFactory = [this](zmq::context_t& context, const KivUuid&) {
            return std::make_unique<FakeDeviceManager>(list, context);
        };
        configuration.pluginFactory = std::make_unique<KivRequestHandlerPluginFactory>();
        configuration.requestPort = requestPort;
        configuration.publishPort = publishPort;
        configuration.rpcComponent = rpcComponent;
        return std::make_unique<KivCorvelComponent>(std::move(configuration));
    }

    StateDescriptor Descriptor(const std::string& id)
    {
        // Reads through a newly made controller, so the result is what the store holds, not what a
        // component remembers.
        return KivProductControllerCapx(SampleProduct().uuid().ToKivUuid()).CreateEndpoint(id)->ReadStateDescriptor();
    }

    // Declared first and so destroyed last, after the folders and the device list.
    Kiv::Testing::TempSystemRoot root;
    Kiv::Testing::TempDirectory folders;
    fs::path base;
    fs::path current;
    DeviceList list;
    // What Create hands the component: ephemeral ports and no RPC component unless set.
    std::uint16_t requestPort = 0;
    std::uint16_t publishPort = 0;
    Kiv::Rpc::IRPCComponent* rpcComponent = nullptr;
};

}  // namespace ComponentFixture
