/*
 * Tests the hub component from construction to stop over a temporary system root, with a fixed
 * device discovery and empty SDK and translator folders. SetUp lays out the folders, the settings
 * file and the endpoints. Tests then build a KivCorvelComponent from Configuration when they call
 * it directly, or go through CreateCorvelComponent when the outcome of the start is what counts.
 * Files carry state between the steps: the settings file and the product list are written before a
 * component is created, and the settings file is read back afterwards.
 */
#include "kiv/corvel-service/ServiceEntry.h"

#include "LogCapture.h"
#include "kiv/device-manager/KivEndpointCapx.h"
#include "kiv/hub-core/KivAppException.h"
#include "kiv/platform/Endpoints.h"
#include "kiv/platform/Guid.h"
#include "kiv/platform/SystemRoot.h"
#include "kiv/platform/Utf16.h"
#include "kiv/testing/TempDirectory.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

namespace fs = std::filesystem;
namespace ptm = Kiv::Audio::ProductTuningModel;
using Kiv::Audio::DeviceManager::Device;

namespace {

const std::string kSamples = std::string(KIV_SOURCE_DIR) + "/samples/tuning/";
// SetUp registers both ids as endpoints, and ListedDeviceManager reports the same two.
const std::string kHeadphones = "{0.0.0.00000000}.{ee000000-0000-4000-8000-000000000001}";
const std::string kSpeakers = "{0.0.0.00000000}.{ee000000-0000-4000-8000-000000000002}";

// Hands out a fixed discovery: headphones and speakers, speakers the default.
class ListedDeviceManager final : public Kiv::Audio::DeviceManager::IDeviceManager {
public:
    Kiv::Audio::DeviceManager::DeviceDiscoveryResult Start(const std::string&) override
    {
        Kiv::Audio::DeviceManager::DeviceDiscoveryResult result;
        result.devices.push_back(MakeDevice(kHeadphones, "Headphones", ptm::DeviceType::headphones));
        result.devices.push_back(MakeDevice(kSpeakers, "Speakers", ptm::DeviceType::internalSpeaker));
        result.defaultDeviceId = kSpeakers;
        return result;
    }
    // Adds nothing to the qualified devices, so a device outside the fixed discovery never
    // qualifies. The default-device test depends on this.
    void QualifyDevices(std::vector<Device>&, std::vector<Device>&) override {}
    void StopMonitoringDevice(const std::string&) override {}

private:
    static Device MakeDevice(const std::string& id, const char* name, ptm::DeviceType::value type)
    {
        Device device(id);
        device.endpoint.emplace(name, type, ptm::EndpointNature::render);
        device.state = Kiv::Audio::DeviceManager::DeviceState::active;
        return device;
    }
};

// Writes down the order of the calls it gets as short words, so that a test can compare the whole
// sequence at once.
class RecordingRpcComponent final : public Kiv::Rpc::IRPCComponent {
public:
    void SetHandlers(std::unique_ptr<Kiv::Rpc::IRPCReceiver>& givenReceiver,
                     std::unique_ptr<Kiv::Rpc::IRPCCallbacks>& givenCallbacks) override
    {
        // Recorded before the moves below, which leave the caller's pointers null; afterwards the
        // check would see the wrong thing.
        events.push_back(givenReceiver && givenCallbacks ? "handlers" : "no handlers");
        receiver = std::move(givenReceiver);
        callbacks = std::move(givenCallbacks);
    }
    void Start() override
    {
        events.push_back("start");
        running = true;
    }
    bool IsRunning() const override { return running; }
    bool Stop() override
    {
        // A stop while not running returns false and leaves no event, so repeated stops appear
        // once in the record.
        if (!std::exchange(running, false)) return false;
        events.push_back("stop");
        return true;
    }
    bool running = false;
    std::unique_ptr<Kiv::Rpc::IRPCReceiver> receiver;
    std::unique_ptr<Kiv::Rpc::IRPCCallbacks> callbacks;
    std::vector<std::string> events;
};

using Kiv::Testing::ReadFile;
using Kiv::Testing::WriteFile;

// An empty settings file: the SetState map with no topics.
std::string EmptySettings()
{
    msgpack::sbuffer buffer;
    PackRequest(CorvelRequestSetState(), buffer);
    // Built with an explicit size, as packed data may contain zero bytes.
    return std::string(buffer.data(), buffer.size());
}

class ComponentTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        base = folders.Path();
        for (const char* name : {"sdks", "translators", "UserSettingsPlugin"}) fs::create_directory(base / name);
        fs::copy_file(KIV_PASS_THROUGH_PLUGIN, base / "UserSettingsPlugin" / "kiv-pass-through-request-handler.so");
        // Has to be the product id of the sample configuration; the plug-in is looked up by it,
        // and another id makes the construction fail.
        ListProducts({"12FB5B40-AEF8-44CF-B007-6988E058AC12"});
        current = base / "CurrentSettings.bin";
        WriteFile(current, EmptySettings());
        for (const auto& id : {kHeadphones, kSpeakers}) {
            // Each endpoint gets the product's common store and no bus stores, which is enough
            // here because no effect libraries are installed.
            const GUID product = *Kiv::Platform::ParseGuid(std::string_view("12FB5B40-AEF8-44CF-B007-6988E058AC12"));
            ASSERT_EQ(Kiv::Platform::AddEndpoint({Kiv::Platform::Utf8ToUtf16(id), eRender, DEVICE_STATE_ACTIVE, {product}}),
                      S_OK);
        }
    }

    void ListProducts(const std::vector<std::string>& products)
    {
        // Opening truncates the file, so a call replaces the earlier list instead of adding to it.
        // The stream closes on return; call this before creating the component.
        std::ofstream list(base / "UserSettingsPlugin" / "kiv-pass-through-request-handler.products");
        for (const auto& product : products) list << product << "\n";
    }

    // Builds a new configuration on each call, because it owns its store and factory and is moved
    // into the component that uses it.
    KivServiceConfiguration Configuration()
    {
        KivServiceConfiguration configuration;
        configuration.productConfigurationDocument = ReadFile(kSamples + "ProductConfiguration.xml");
        configuration.tuningPackageDocument = ReadFile(kSamples + "TuningPackage.xml");
        configuration.sdkFolder = (base / "sdks").string();
        configuration.translatorsFolder = (base / "translators").string();
        configuration.userSettingsFolder = (base / "UserSettingsPlugin").string();
        configuration.settingsStore = std::make_unique<FileSettingsStore>(current);
        configuration.productControllerFactory = &CreateProductController;
        configuration.deviceManagerFactory = [](zmq::context_t&, const KivUuid&) {
            return std::make_unique<ListedDeviceManager>();
        };
        configuration.pluginFactory = std::make_unique<KivRequestHandlerPluginFactory>();
        // Port 0 lets the system pick a free port, so tests running side by side do not collide.
        configuration.requestPort = 0;
        configuration.publishPort = 0;
        return configuration;
    }

    // Goes through the service's entry function, which takes paths where Configuration supplies
    // the documents' contents. Without `defaults` the component has no file to fall back on.
    std::unique_ptr<IKivCorvelComponent> Create(const std::optional<fs::path>& defaults)
    {
        return CreateCorvelComponent(
            kSamples + "ProductConfiguration.xml", kSamples + "TuningPackage.xml", (base / "sdks").string(),
            (base / "translators").string(), (base / "UserSettingsPlugin").string(), current.u16string(),
            &CreateProductController,
            [](zmq::context_t&, const KivUuid&) { return std::make_unique<ListedDeviceManager>(); },
            defaults ? std::optional<std::u16string>(defaults->u16string()) : std::nullopt, 0, 0);
    }

    Kiv::Testing::TempSystemRoot root;
    Kiv::Testing::TempDirectory folders;
    fs::path base;
    fs::path current;
};

TEST_F(ComponentTest, HandsItsSettingsToTheRpcComponentAndStopsItFirst)
{
    // Declared before the component, which keeps a plain pointer to it and uses it until its own
    // end.
    RecordingRpcComponent rpc;
    auto configuration = Configuration();
    configuration.rpcComponent = &rpc;
    {
        KivCorvelComponent component(std::move(configuration));
        // The constructor alone hands over the handlers and starts the RPC component, in that
        // order; StartServers adds no event.
        EXPECT_EQ(rpc.events, (std::vector<std::string>{"handlers", "start"}));

        component.StartServers();
        // The configured ports are 0, so the endpoints are known only after the servers have
        // bound.
        EXPECT_FALSE(component.RequestEndpoint().empty());
        EXPECT_FALSE(component.PublishEndpoint().empty());
        component.StopServers();
        // Stopped with the servers, before the service can report a stop.
        EXPECT_EQ(rpc.events, (std::vector<std::string>{"handlers", "start", "stop"}));
        component.WaitForServers();
        EXPECT_THROW(component.WaitForServers(), std::system_error);
    }
    // Checked again after the destructor: a new handover or start would show here, while a
    // repeated stop would not, since the recorder logs it only while running.
    EXPECT_EQ(rpc.events, (std::vector<std::string>{"handlers", "start", "stop"}));
}

TEST_F(ComponentTest, RpcSettingsNameTheProductItsModesTheDevicesAndThePorts)
{
    const std::unique_ptr<ptm::ProductConfiguration> product = [] {
        std::ifstream in(kSamples + "ProductConfiguration.xml");
        return ptm::ParseProductConfiguration(in);
    }();
    std::vector<Device> devices = ListedDeviceManager().Start("").devices;
    // Has an endpoint, yet is expected to be missing from the form factors, as the comparison
    // below allows headphones and internal speakers alone.
    Device external("{0.0.0.00000000}.{ee000000-0000-4000-8000-000000000003}");
    external.endpoint.emplace("External", ptm::DeviceType::externalSpeaker, ptm::EndpointNature::render);
    devices.push_back(external);
    devices.emplace_back("{0.0.0.00000000}.{ee000000-0000-4000-8000-000000000004}");  // not the product's

    // The ports appear as text in the endpoints and nothing is bound, so fixed numbers do no harm
    // here.
    const HubServiceSettings settings = CreateHubServiceSettings(*product, devices, 6001, 6002);
    EXPECT_EQ(settings.productUuid, "12fb5b40-aef8-44cf-b007-6988e058ac12");
    std::unordered_map<std::string, std::string> modes;
    // Maps a mode's name to its id. If two modes had the same name, emplace would keep the first.
    for (const auto& mode : product->contentModes()) modes.emplace(mode.name(), mode.uuid());
    EXPECT_EQ(settings.contentModes, modes);
    // Two entries for four devices: the external speaker and the device without an endpoint are
    // left out.
    const std::unordered_map<std::u16string, Kiv::Rpc::FormFactor> formFactors{
        {Kiv::Platform::Utf8ToUtf16(kHeadphones), Kiv::Rpc::FormFactor::headphones},
        {Kiv::Platform::Utf8ToUtf16(kSpeakers), Kiv::Rpc::FormFactor::internalSpeaker}};
    EXPECT_EQ(settings.formFactors, formFactors);
    EXPECT_EQ(settings.requestEndpoint, "tcp://localhost:6001");
    EXPECT_EQ(settings.publishEndpoint, "tcp://localhost:6002");
}

TEST_F(ComponentTest, NoPluginForTheProductFailsTheStart)
{
    // Replaces the sample's product with another id, so the plug-in library is present but does
    // not serve this product.
    ListProducts({"11111111-2222-3333-4444-555555555555"});
    // Declared outside the try block, so it captures what the constructor logs and can still be
    // read after the exception.
    LogCapture log;
    try {
        KivCorvelComponent component(Configuration());
        // Reached if the constructor does not throw; without it the test would pass silently.
        ADD_FAILURE() << "created";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Could not find a valid User Settings Plugin");
    }
    // The exception text leaves the product out, so the log is where its id can be found.
    EXPECT_TRUE(log.Contains("error: Could not find a valid User Settings Plugin for productUuid "
                             "12fb5b40-aef8-44cf-b007-6988e058ac12 !!!"));
}

TEST_F(ComponentTest, APortInUseFailsTheStartAndNeverBlocksTheStop)
{
    const int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zero-initialised, so sin_port is 0 and the system chooses a free port; getsockname reads
    // back which one.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(blocker, reinterpret_cast<sockaddr*>(&address), &length);

    auto configuration = Configuration();
    // getsockname gives the port in network byte order, hence ntohs. The blocker stays open until
    // the end, so the hub's bind must fail.
    configuration.requestPort = ntohs(address.sin_port);
    KivCorvelComponent component(std::move(configuration));
    LogCapture log;
    EXPECT_THROW(component.StartServers(), KivIllegalStateException);
    EXPECT_TRUE(log.Contains("error: Please stop other running instances first."));
    component.StopServers();  // returns: nothing waits on the unbound socket
    ::close(blocker);
}

// A settings file that sets the speakers' processing state, padded with a bin
// field the processing manager ignores.
std::string ProcessingSettings(std::size_t padding)
{
    // Same layout as a client's SetState request, with one topic and one device type. Changing
    // `padding` changes the file size without changing the state it sets.
    msgpack::sbuffer buffer;
    msgpack::packer<msgpack::sbuffer> packer(buffer);
    packer.pack_map(3);
    packer.pack("protocolVersion");
    packer.pack(1);
    packer.pack("requestType");
    packer.pack("SetState");
    packer.pack("stateMap");
    packer.pack_map(1);
    packer.pack("v2/processing/12FB5B40-AEF8-44CF-B007-6988E058AC12/stateMap/");
    packer.pack_map(1);
    packer.pack("deviceType1");
    // Three fields follow: contentMode, enabled and padding. The count must change with them, as
    // the packer does not check it.
    packer.pack_map(3);
    packer.pack("contentMode");
    // The product's first content mode, as a big-endian 16-byte bin.
    std::ifstream document(kSamples + "ProductConfiguration.xml");
    // Taken from the sample on each call, so the mode is one the product really has.
    const KivUuid mode = ptm::ParseProductConfiguration(document)->contentModes().front().uuid().ToKivUuid();
    // Shifts instead of a memory copy, because the fields are stored in host order: Data1
    // 0x12FB5B40 has to become 12 FB 5B 40.
    const unsigned char bytes16[16] = {
        static_cast<unsigned char>(mode.Data1 >> 24), static_cast<unsigned char>(mode.Data1 >> 16),
        static_cast<unsigned char>(mode.Data1 >> 8),  static_cast<unsigned char>(mode.Data1),
        static_cast<unsigned char>(mode.Data2 >> 8),  static_cast<unsigned char>(mode.Data2),
        static_cast<unsigned char>(mode.Data3 >> 8),  static_cast<unsigned char>(mode.Data3),
        mode.Data4[0], mode.Data4[1], mode.Data4[2], mode.Data4[3],
        mode.Data4[4], mode.Data4[5], mode.Data4[6], mode.Data4[7]};
    packer.pack_bin(16);
    packer.pack_bin_body(reinterpret_cast<const char*>(bytes16), 16);
    packer.pack("enabled");
    packer.pack(true);
    packer.pack("padding");
    const std::string bytes(padding, 'p');
    // The length header grows with the size: 2 bytes up to 255, 3 up to 65535 and 5 above that.
    // The size test depends on this.
    packer.pack_bin(static_cast<std::uint32_t>(bytes.size()));
    packer.pack_bin_body(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    return std::string(buffer.data(), buffer.size());
}

TEST_F(ComponentTest, ARefusedSettingsFileIsReplacedOnceByTheDefault)
{
    // Measured with 70000 bytes because that already needs the 5-byte length header, as a padding
    // of nearly 1 MiB does. Measured with 10 bytes, the header would be 2 and the file below would
    // come out 3 bytes too long.
    const std::size_t overhead = ProcessingSettings(70000).size() - 70000;
    const std::string exactlyOneMiB = ProcessingSettings(kMaximumSettingsFileSize - overhead);
    ASSERT_EQ(exactlyOneMiB.size(), kMaximumSettingsFileSize);
    // Cuts inside the second key: the map header takes 1 byte, "protocolVersion" 16 and its value
    // 1, so bytes 19 and 20 are the header and first letter of "requestType".
    const std::string truncated = ProcessingSettings(10).substr(0, 20);
    const fs::path defaults = base / "defaults.bin";
    struct Case {
        const char* name;
        // An empty string means an existing file of no bytes, which is a different case from no
        // path at all.
        std::optional<std::string> defaultFile;  // none: no default path
        bool created;
    };
    const Case cases[] = {
        {"default of exactly 1 MiB", exactlyOneMiB, true},
        {"default of 1 MiB and one byte", exactlyOneMiB + " ", false},
        {"empty default", std::string(), false},
        {"default refused as well", truncated, false},
        {"no default", std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Written again for each case, because a case that succeeds leaves a usable settings file
        // behind.
        WriteFile(current, truncated);
        if (c.defaultFile) WriteFile(defaults, *c.defaultFile);
        const auto path = c.defaultFile ? std::optional<fs::path>(defaults) : std::nullopt;
        if (c.created) {
            // The copy was replayed; the settings manager then rewrites the file from the replayed state.
            EXPECT_NE(Create(path), nullptr);
            // The component was destroyed at the end of the statement above, so the file is no
            // longer being written. EXPECT_TRUE keeps a failure from printing up to a mebibyte of
            // packed data.
            EXPECT_TRUE(ReadFile(current) != truncated);
        } else {
            EXPECT_THROW(Create(path), KivInvalidArgumentException);
        }
    }
}

TEST_F(ComponentTest, DeviceCallbacksKeepEveryDeviceWithItsOwnEndpoint)
{
    // The servers are not started; the callbacks are called directly on the test's thread, so
    // their effect can be checked at once.
    KivCorvelComponent component(Configuration());
    LogCapture log;
    // Returns the ids in list order, so the comparisons also catch a changed order.
    auto ids = [&] {
        std::vector<std::string> list;
        for (const auto& device : component.Devices()) list.push_back(device.id);
        return list;
    };
    component.DeviceAdded(kHeadphones);  // listed already: nothing changes
    EXPECT_EQ(ids(), (std::vector<std::string>{kHeadphones, kSpeakers}));

    component.DeviceRemoved(kHeadphones);
    EXPECT_EQ(ids(), std::vector<std::string>{kSpeakers});
    // Devices and endpoints have to shrink together; removing the wrong entry would leave the
    // headphones' endpoint beside the speakers' device.
    ASSERT_EQ(component.Endpoints().size(), 1u);
    EXPECT_EQ(component.Endpoints()[0]->GetDeviceId(), kSpeakers);
    EXPECT_TRUE(log.Contains("debug: Device removed: Headphones"));
    component.DeviceRemoved(kHeadphones);  // gone already
    EXPECT_EQ(ids(), std::vector<std::string>{kSpeakers});

    // A default that does not qualify clears the default.
    component.DefaultDeviceChanged("{0.0.0.00000000}.{ee000000-0000-4000-8000-0000000000ff}");
    EXPECT_EQ(component.DefaultRenderDeviceId(), std::nullopt);
    EXPECT_TRUE(log.Contains(
        "debug: (non-KIV) Default device changed to: {0.0.0.00000000}.{ee000000-0000-4000-8000-0000000000ff}"));
    // The fake's QualifyDevices adds nothing, so the name in the log must come from the device the
    // component already lists.
    component.DefaultDeviceChanged(kSpeakers);
    EXPECT_EQ(component.DefaultRenderDeviceId(), kSpeakers);
    EXPECT_TRUE(log.Contains("debug: Default device changed to: Speakers"));
}

// The autoModeAvailable of each device type in the v2 processing state the
// settings manager kept from the hub's publication.
std::vector<bool> StoredAutoModeAvailable(const std::string& settings)
{
    // Owns the memory the unpacked objects point into, so it has to live until the loops are done.
    // Malformed bytes make unpack throw.
    const msgpack::object_handle handle = msgpack::unpack(settings.data(), settings.size());
    std::vector<bool> available;
    for (const auto& field : handle.get().via.map) {
        if (field.key.as<std::string>() != "stateMap") continue;
        for (const auto& topic : field.val.via.map) {
            // rfind from position 0 tests for the prefix alone, so the product id that follows
            // does not matter.
            if (topic.key.as<std::string>().rfind("v2/processing/", 0) != 0) continue;
            for (const auto& deviceType : topic.val.via.map) {
                for (const auto& entry : deviceType.val.via.map) {
                    // A device type without the entry adds nothing, so the length of the result
                    // tells how many had it.
                    if (entry.key.as<std::string>() == "autoModeAvailable") available.push_back(entry.val.as<bool>());
                }
            }
        }
    }
    return available;
}

#ifdef KIV_APO_LIBRARY
TEST_F(ComponentTest, AutoModeIsAvailableWithACapableInstalledProcessingObjectOnly)
{
    const fs::path installed = Kiv::Platform::SystemFolder() / "KIV/PC/Tamsa/kiv-velmo-apo.so";
    const struct {
        const char* name;
        std::optional<fs::path> library;  // none: nothing installed
        bool available;
    } cases[] = {
        {"the built processing object", fs::path(KIV_APO_LIBRARY), true},
        {"a processing object of 2025.3.3.9", fs::path(KIV_OLD_APO_LIBRARY), false},
        {"a library without a version", fs::path(KIV_PASS_THROUGH_PLUGIN), false},
        {"none installed", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous case's library: copy_file would throw on an existing target, and
        // "none installed" would find an old one. Removing a missing file is no error.
        fs::remove(installed);
        if (c.library) {
            fs::create_directories(installed.parent_path());
            fs::copy_file(*c.library, installed);
        }
        // No padding, and rewritten per case so that an earlier case's stored result cannot be
        // read as this one's.
        WriteFile(current, ProcessingSettings(0));
        ASSERT_NE(Create(std::nullopt), nullptr);
        // Three entries although the written file names a single device type, because the hub
        // publishes the whole state: with the capable library, {true, true, true}.
        EXPECT_EQ(StoredAutoModeAvailable(ReadFile(current)), std::vector<bool>(3, c.available));
    }
}
#endif

}  // namespace
