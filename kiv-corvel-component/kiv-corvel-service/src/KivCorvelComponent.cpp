/*
 * Builds the audio hub from its two documents, runs it, and keeps its device list current.
 * Construction parses the documents, discovers devices, starts the RPC server, links the request
 * handlers and replays the settings through them; only then are the serving loops created.
 * StartServers, StopServers and WaitForServers follow in that order. Device events re-qualify the
 * device concerned, update the device list and the endpoint list together, write the endpoint's
 * store where needed and publish the result. The device handlers and list accessors take no lock
 * themselves and rely on the caller holding the component's mutex.
 */
#include "kiv/corvel-service/KivCorvelComponent.h"

#include "kiv/app-utils/FileVersion.h"
#include "kiv/app-utils/HubPluginHost.h"
#include "kiv/hub-core/KivAppException.h"
#include "kiv/platform/Utf16.h"
#include "kiv/rpc-component/RPCCallbacks.h"
#include "kiv/rpc-component/RPCReceiver.h"
#include "kiv/tuning-model/MemoryInputStream.h"

#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace ptm = Kiv::Audio::ProductTuningModel;
using Kiv::Audio::DeviceManager::Device;

namespace {

// inproc names exist only inside one ZeroMQ context, so the parts that use these two must be given
// the same m_context.
constexpr const char* kDeviceEndpoint = "inproc://device";
constexpr const char* kSettingsEndpoint = "inproc://settings";

std::string LoopbackEndpoint(std::uint16_t port)
{
    return "tcp://127.0.0.1:" + (port == 0 ? std::string("*") : std::to_string(port));
}

unsigned DeviceTypeValue(const ptm::Endpoint& endpoint)
{
    return static_cast<unsigned>(static_cast<ptm::DeviceType::value>(endpoint.deviceType()));
}

unsigned NatureValue(const ptm::Endpoint& endpoint)
{
    return static_cast<unsigned>(static_cast<ptm::EndpointNature::value>(endpoint.nature()));
}

// Compares name, type and nature only. Two devices without an endpoint count as the same; one with
// and one without do not.
bool SameEndpoint(const Device& a, const Device& b)
{
    if (a.endpoint.has_value() != b.endpoint.has_value()) return false;
    if (!a.endpoint) return true;
    return a.endpoint->name() == b.endpoint->name() && DeviceTypeValue(*a.endpoint) == DeviceTypeValue(*b.endpoint) &&
           NatureValue(*a.endpoint) == NatureValue(*b.endpoint);
}

std::string EndpointName(const Device& device)
{
    return device.endpoint ? std::string(device.endpoint->name()) : std::string();
}

std::string StateText(const std::optional<Kiv::Audio::DeviceManager::DeviceState>& state)
{
    return state ? std::to_string(static_cast<int>(*state)) : std::string("none");
}

// Loads a plug-in registry only from a folder that other users cannot change.
void LoadTrustedFolder(const std::string& folder, void (*initialise)(const std::string&))
{
    // The path goes through UTF-16 because a narrow string would be read in the native code page
    // on Windows, while the folder is UTF-8. No result is looked at here, so the check can keep
    // initialise from running only by throwing.
    CheckPluginFolderIsTrusted(std::filesystem::path(Kiv::Platform::Utf8ToUtf16(folder)));
    initialise(folder);
}

}  // namespace

HubServiceSettings CreateHubServiceSettings(const ptm::ProductConfiguration& productConfiguration,
                                            const std::vector<Device>& devices, std::uint16_t requestPort,
                                            std::uint16_t publishPort)
{
    HubServiceSettings settings;
    settings.productUuid = productConfiguration.uuid();
    settings.requestEndpoint = "tcp://localhost:" + std::to_string(requestPort);
    settings.publishEndpoint = "tcp://localhost:" + std::to_string(publishPort);
    for (const auto& contentMode : productConfiguration.contentModes()) {
        const std::string name = contentMode.name();
        const std::string uuid = contentMode.uuid();
        std::printf("Name: %s Uuid:%s  \n", name.c_str(), uuid.c_str());
        // emplace leaves an existing entry alone, so with a duplicate name the first content mode
        // in the document keeps its UUID.
        settings.contentModes.emplace(name, uuid);
    }
    std::fflush(stdout);
    for (const Device& device : devices) {
        if (!device.endpoint) continue;
        const unsigned type = DeviceTypeValue(*device.endpoint);
        const std::u16string id = Kiv::Platform::Utf8ToUtf16(device.id);
        // The two numberings run opposite ways: device type 0 becomes headphones (1) and type 1
        // becomes internalSpeaker (0), so a plain cast would swap them. Devices of other types get
        // no entry.
        if (type == 0) settings.formFactors.emplace(id, Kiv::Rpc::FormFactor::headphones);
        if (type == 1) settings.formFactors.emplace(id, Kiv::Rpc::FormFactor::internalSpeaker);
    }
    return settings;
}

KivCorvelComponent::KivCorvelComponent(KivServiceConfiguration configuration)
    : m_pluginFactory(std::move(configuration.pluginFactory)),
      m_userSettingsFolder(std::move(configuration.userSettingsFolder)),
      m_productConfigurationDocument(std::move(configuration.productConfigurationDocument)),
      m_settingsStore(std::move(configuration.settingsStore)),
      m_rpcComponent(configuration.rpcComponent),
      m_requestPort(configuration.requestPort)
{
    // Held until construction ends, including the settings replay. std::mutex is not recursive, so
    // nothing called from here may lock it again on this thread.
    std::lock_guard lock(m_mutex);
    // Reads the member, not the configuration's string, which the initialiser list has already
    // moved from. The tuning document was not moved and is read where it lies.
    Kiv::Audio::MemoryInputStream productStream(m_productConfigurationDocument.data(), m_productConfigurationDocument.size());
    Kiv::Audio::MemoryInputStream tuningStream(configuration.tuningPackageDocument.data(),
                                   configuration.tuningPackageDocument.size());
    ptm::TuningModelDocuments documents = ptm::ParseTuningModelDocuments(productStream, tuningStream);
    m_productConfiguration = std::move(documents.productConfiguration);
    m_tuningPackage = std::move(documents.tuningPackage);

    m_productUuid = m_productConfiguration->uuid().ToKivUuid();
    m_productController = configuration.productControllerFactory(m_productUuid);

    m_publisher = std::make_unique<CorvelPublisher>(m_context, LoopbackEndpoint(configuration.publishPort),
                                                    kSettingsEndpoint);

    m_deviceManager = configuration.deviceManagerFactory(m_context, m_productUuid);
    m_discovery = m_deviceManager->Start(kDeviceEndpoint);

    // Has to follow discovery, because the form factors handed to the front end are taken from the
    // discovered devices.
    StartRpcServer(CreateHubServiceSettings(*m_productConfiguration, m_discovery.devices, m_requestPort,
                                            configuration.publishPort));

    try {
        // m_endpoints[i] belongs to m_discovery.devices[i]. The lists are matched by index alone,
        // so every later insertion or removal must be made in both at the same position.
        for (const Device& device : m_discovery.devices) {
            m_endpoints.push_back(m_productController->CreateEndpoint(device.id));
        }

        LoadTrustedFolder(configuration.sdkFolder, &Kiv::Service::InitialiseSdkPluginRegistry);
        LoadTrustedFolder(configuration.translatorsFolder, &Kiv::Service::InitialiseTranslatorPluginRegistry);

        // Sets m_chainHead, which the HubServers construction below dereferences, so the order of
        // the two cannot change.
        LoadSettings();

        HubServerSettings serverSettings;
        serverSettings.requestPort = m_requestPort;
        serverSettings.deviceEndpoint = kDeviceEndpoint;
        // Subscribers that leave an idle hub are let go between publications too.
        m_servers = std::make_unique<HubServers>(m_context, m_mutex, *m_chainHead, *this, serverSettings,
                                                 [this] { m_publisher->ProcessPeerChanges(); });
    } catch (...) {
        // No destructor runs for a start that failed: the RPC server stops here,
        // so that a later start can start it again.
        if (m_rpcComponent != nullptr) m_rpcComponent->Stop();
        throw;
    }
}

KivCorvelComponent::~KivCorvelComponent()
{
    // StopServers may have stopped it already, so Stop has to bear a repeated call. The component
    // is process-wide and is only stopped here, not destroyed.
    if (m_rpcComponent != nullptr) m_rpcComponent->Stop();
    // The loops end and are joined before anything they reach goes.
    m_servers.reset();
    // Its callback holds the raw chain head obtained from m_pluginInstance, so it goes while the
    // plug-in and the handlers still exist.
    m_settingsManager.reset();
}

// Without an RPC component this does nothing and the hub runs on its sockets alone. The handlers
// are set before Start so that the first call already finds them.
void KivCorvelComponent::StartRpcServer(const HubServiceSettings& settings)
{
    if (m_rpcComponent == nullptr) return;
    std::unique_ptr<Kiv::Rpc::IRPCReceiver> receiver =
        std::make_unique<Kiv::Rpc::RPCReceiver>(std::make_unique<Kiv::Service::HubService>(settings));
    std::unique_ptr<Kiv::Rpc::IRPCCallbacks> callbacks = std::make_unique<Kiv::Rpc::RPCCallbacks>(settings);
    m_rpcComponent->SetHandlers(receiver, callbacks);
    m_rpcComponent->Start();
}

// Builds the chain from tail to head, since each handler takes its successor in its constructor. A
// request passed along the whole chain goes from the plug-in to device info, processing, tuning,
// product configuration and finally the publisher. The settings manager and the tuning writer come
// last because both send through the finished chain.
void KivCorvelComponent::LoadSettings()
{
    const std::string productText = m_productConfiguration->uuid();
    spdlog::info("productUuid is {}", productText);
    m_productManager =
        std::make_unique<ProductConfigurationManager>(m_productUuid, m_productConfigurationDocument, m_publisher.get());
    m_tuningManager = std::make_unique<TuningManager>(*m_productConfiguration, m_discovery.devices, m_endpoints,
                                                      m_productManager.get());
    // Read once while the hub is built; a version installed later is noticed only when the
    // component is created again.
    const bool apoSupportsAutoMode =
        Kiv::PluginCore::AppUtils::IsApoVersionCapable(Kiv::PluginCore::AppUtils::ReadInstalledApoVersion());
    m_processingManager = std::make_unique<ProcessingManager>(*m_productConfiguration, *this, apoSupportsAutoMode,
                                                              m_tuningManager.get());
    m_devInfoHandler = std::make_unique<DevInfoRequestHandler>(m_discovery.devices, m_discovery.defaultDeviceId,
                                                               m_processingManager.get());
    m_pluginInstance = m_pluginFactory->Create(m_userSettingsFolder, m_productUuid, m_devInfoHandler.get());
    RequestHandler* head = m_pluginInstance->GetRequestHandler();
    // A plug-in instance without a handler ends construction: the chain would have no head for
    // requests or for the settings replay.
    if (head == nullptr) {
        spdlog::error("Could not find a valid User Settings Plugin for productUuid {} !!!", productText);
        throw std::runtime_error("Could not find a valid User Settings Plugin");
    }
    spdlog::info("Loaded User Settings Plugin for productUuid {}", productText);
    // Not owned: the pointer may be used only as long as m_pluginInstance lives.
    m_chainHead = head;

    spdlog::info("Loading settings...");
    m_settingsManager.reset();
    // The store is moved away here, so this step can run only once per component. The callback
    // calls the head directly and does not lock m_mutex, which the constructor already holds.
    m_settingsManager = std::make_unique<SettingsManager>(
        std::move(m_settingsStore), m_context, kSettingsEndpoint,
        [head](const CorvelRequestSetState& request, msgpack::zone& zone) { return head->HandleRequest(request, zone); });
    spdlog::info("... settings loaded");
    m_tuningWriter = std::make_unique<ProductTuningWriter>(*m_productConfiguration, *m_tuningPackage,
                                                           m_discovery.devices, m_endpoints, *m_chainHead);
}

void KivCorvelComponent::StartServers()
{
    try {
        // Publishing starts before the loops, so a request or device event handled at once already
        // has a publisher to send through.
        m_publisher->StartPublishing();
        m_servers->StartServers();
        m_serversStarted = true;
    } catch (const std::exception& e) {
        // Saved before the logging calls, which may change errno.
        const int error = errno;
        spdlog::error("Could not start service, error number {}", error);
        // The message is searched as well, because errno may have been overwritten between the
        // failed bind and this handler.
        if (error == EADDRINUSE || std::string_view(e.what()).find("Address already in use") != std::string_view::npos) {
            spdlog::error("Please stop other running instances first.");
        }
        // m_serversStarted is still false here, so a later StopServers leaves the loops alone and
        // WaitForServers throws.
        m_publisher->StopPublishing();
        throw KivIllegalStateException(e.what());
    }
}

void KivCorvelComponent::StopServers()
{
    // The RPC front end goes first, while the hub still answers: its calls in
    // flight end and its endpoint is free before the hub reports a stop.
    if (m_rpcComponent != nullptr) m_rpcComponent->Stop();
    // The loops are stopped only after a successful start. StopPublishing below runs regardless,
    // so after a failed start it is called a second time.
    if (m_serversStarted) m_servers->StopServers();
    m_publisher->StopPublishing();
}

void KivCorvelComponent::WaitForServers()
{
    // Waiting without a successful start, or a second time, throws invalid_argument, as joining a
    // std::thread that is not joinable does.
    if (!m_serversStarted) throw std::system_error(std::make_error_code(std::errc::invalid_argument));
    m_servers->WaitForServers();
    m_serversStarted = false;
}

void KivCorvelComponent::UpdatePersistentStoreWithProductTuningModel()
{
    // Takes no lock, which is why it belongs before StartServers, while no loop can touch the
    // endpoints or the chain.
    m_tuningWriter->UpdatePersistentStoreWithProductTuningModel();
}

std::string KivCorvelComponent::RequestEndpoint() const { return m_servers->RequestEndpoint(); }

std::string KivCorvelComponent::PublishEndpoint() const { return m_publisher->PublishEndpoint(); }

// Returns a copy in list order, so entry i matches entry i of Endpoints(). A device without an
// endpoint keeps an empty deviceType.
std::vector<ProcessingDevice> KivCorvelComponent::Devices() const
{
    std::vector<ProcessingDevice> devices;
    for (const Device& device : m_discovery.devices) {
        ProcessingDevice entry{device.id, std::nullopt};
        if (device.endpoint) entry.deviceType = static_cast<std::int32_t>(DeviceTypeValue(*device.endpoint));
        devices.push_back(std::move(entry));
    }
    return devices;
}

std::optional<std::string> KivCorvelComponent::DefaultRenderDeviceId() const { return m_discovery.defaultDeviceId; }

// The pointers stay owned by m_endpoints. Adding a device leaves them valid, as only the
// unique_ptrs move, but removing one destroys its endpoint, so they must not be kept across device
// events.
std::vector<IKivEndpoint*> KivCorvelComponent::Endpoints()
{
    std::vector<IKivEndpoint*> endpoints;
    for (auto& endpoint : m_endpoints) endpoints.push_back(endpoint.get());
    return endpoints;
}

// Returns the list's size when the id is unknown; callers must compare with that before indexing.
std::size_t KivCorvelComponent::IndexOf(const std::string& id) const
{
    for (std::size_t i = 0; i < m_discovery.devices.size(); ++i) {
        if (m_discovery.devices[i].id == id) return i;
    }
    return m_discovery.devices.size();
}

void KivCorvelComponent::PublishDeviceState(const Device& device)
{
    msgpack::sbuffer record;
    PackDeviceStateRecord(device, record);
    m_publisher->PublishDeviceState(device.id, record);
}

void KivCorvelComponent::PublishProcessingState()
{
    // Backs the msgpack objects made for this one publication; they are gone when the method
    // returns.
    msgpack::zone zone;
    m_processingManager->PublishProcessingState(zone);
}

// Adds a device only if its id is new and the device manager qualifies it; otherwise nothing is
// stored or published. The endpoint's store is written before the device is announced.
// DeviceChanged and DefaultDeviceChanged also come here for ids they do not know.
void KivCorvelComponent::DeviceAdded(const std::string& id)
{
    if (IndexOf(id) != m_discovery.devices.size()) return;
    std::vector<Device> candidates{Device(id)};
    std::vector<Device> qualified;
    m_deviceManager->QualifyDevices(candidates, qualified);
    if (qualified.empty()) return;
    m_discovery.devices.push_back(qualified.front());
    m_endpoints.push_back(m_productController->CreateEndpoint(id));
    // Points into the vector, as does the callback that captures it, so the list must not grow or
    // shrink until UpdateDevice has returned.
    const Device& device = m_discovery.devices.back();
    ProductTuningWriter::DeviceUpdate update;
    update.initialise = [this, &device](IKivEndpoint& endpoint) { ApplyProcessingState(device, endpoint); };
    m_tuningWriter->UpdateDevice(device, update);
    spdlog::debug("Device added: {}", EndpointName(device));
    PublishDeviceState(device);
}

void KivCorvelComponent::ApplyProcessingState(const Device& device, IKivEndpoint& endpoint)
{
    // The published processing state of the device's own type: nothing runs
    // on an endpoint whose type has processing off.
    const std::int32_t type = device.endpoint ? static_cast<std::int32_t>(DeviceTypeValue(*device.endpoint)) : -1;
    // Only a storage failure is absorbed, so a device whose store cannot be written is still
    // listed and published. Other exceptions go on to the caller.
    try {
        m_processingManager->Store().ApplyToEndpoint(endpoint, type);
    } catch (const KivPersistentStorageException& e) {
        spdlog::error("Failed to initialise endpoint \"{}\": {}", EndpointName(device), e.what());
    }
}

void KivCorvelComponent::DeviceRemoved(const std::string& id)
{
    // The id is still needed after the erase, so callers must not pass a reference to the listed
    // device's own id string.
    const std::size_t index = IndexOf(id);
    if (index == m_discovery.devices.size()) return;
    // Logged first, because the name is lost once the entry is erased.
    spdlog::debug("Device removed: {}", EndpointName(m_discovery.devices[index]));
    m_deviceManager->StopMonitoringDevice(id);
    m_discovery.devices.erase(m_discovery.devices.begin() + static_cast<std::ptrdiff_t>(index));
    m_endpoints.erase(m_endpoints.begin() + static_cast<std::ptrdiff_t>(index));
    m_publisher->PublishDeviceRemoved(id);
}

void KivCorvelComponent::DeviceStateChanged(const std::string& id, Kiv::Audio::DeviceManager::DeviceState)
{
    // The reported state is not used: DeviceChanged qualifies the device again and takes the state
    // from that result.
    DeviceChanged(id);
}

// Has four outcomes: an unknown id is handled as an addition, a device that no longer qualifies as
// a removal, an unchanged device is ignored, and anything else is stored, logged and published.
void KivCorvelComponent::DeviceChanged(const std::string& id)
{
    const std::size_t index = IndexOf(id);
    if (index == m_discovery.devices.size()) {
        DeviceAdded(id);
        return;
    }
    std::vector<Device> candidates{m_discovery.devices[index]};
    std::vector<Device> qualified;
    m_deviceManager->QualifyDevices(candidates, qualified);
    if (qualified.empty()) {
        DeviceRemoved(id);
        return;
    }
    const Device& refreshed = qualified.front();
    Device& listed = m_discovery.devices[index];
    // Repeated notifications end here, without a store write or a publication.
    if (SameEndpoint(refreshed, listed) && refreshed.state == listed.state &&
        refreshed.interfaceName == listed.interfaceName && refreshed.description == listed.description &&
        refreshed.devicePath == listed.devicePath) {
        return;
    }
    // The list changes first: the tuning manager writes the devices it lists
    // under the type it lists them with.
    const Device previous = listed;
    listed = refreshed;
    // Only a new name, type or nature rewrites the store. If the type goes from 1 to 0,
    // UpdateDevice gets both the old and the new endpoint; if just the description changes, this
    // block is skipped and the device is only published.
    if (!SameEndpoint(refreshed, previous)) {
        spdlog::debug("Endpoint \"{}\" changed! Updating persistent store.", EndpointName(listed));
        ProductTuningWriter::DeviceUpdate update;
        // Points into the local copy, since listed already holds the new values; it is valid only
        // until this method returns.
        if (previous.endpoint) update.previousEndpoint = &*previous.endpoint;
        update.initialise = [this, &listed](IKivEndpoint& endpoint) { ApplyProcessingState(listed, endpoint); };
        m_tuningWriter->UpdateDevice(listed, update);
    }
    spdlog::debug("Device changed: {}", EndpointName(listed));
    if (previous.endpoint && refreshed.endpoint) {
        if (DeviceTypeValue(*previous.endpoint) != DeviceTypeValue(*refreshed.endpoint)) {
            spdlog::debug("Old device type: {} New device type: {}", DeviceTypeValue(*previous.endpoint),
                          DeviceTypeValue(*refreshed.endpoint));
        }
        if (NatureValue(*previous.endpoint) != NatureValue(*refreshed.endpoint)) {
            spdlog::debug("Old nature: {} New nature: {}", NatureValue(*previous.endpoint),
                          NatureValue(*refreshed.endpoint));
        }
    }
    if (previous.state != refreshed.state) {
        spdlog::debug("Old state: {} New state: {}", StateText(previous.state), StateText(refreshed.state));
    }
    if (previous.interfaceName != refreshed.interfaceName) {
        spdlog::debug("Old interface name: {} New interface name: {}", previous.interfaceName, refreshed.interfaceName);
    }
    if (previous.description != refreshed.description) {
        spdlog::debug("Old description: {} New description: {}", previous.description, refreshed.description);
    }
    if (previous.devicePath != refreshed.devicePath) {
        spdlog::debug("Old device path: {} New device path: {}", previous.devicePath, refreshed.devicePath);
    }
    PublishDeviceState(listed);
    // Comes after the list update because the processing manager reads the devices back through
    // Devices().
    PublishProcessingState();
}

// Keeps the default id only for a listed device; any other default, or an empty id, is stored as
// none.
void KivCorvelComponent::DefaultDeviceChanged(const std::string& id)
{
    const std::optional<std::string> previous = m_discovery.defaultDeviceId;
    if (IndexOf(id) == m_discovery.devices.size() && !id.empty()) DeviceAdded(id);
    // Looked up again because DeviceAdded may just have appended the device.
    const std::size_t index = IndexOf(id);
    if (index != m_discovery.devices.size()) {
        m_discovery.defaultDeviceId = id;
        spdlog::debug("Default device changed to: {}", EndpointName(m_discovery.devices[index]));
    } else {
        m_discovery.defaultDeviceId.reset();
        spdlog::debug("(non-KIV) Default device changed to: {}", id);
    }
    // Moving from one unlisted default to another leaves both values empty, so nothing is
    // published; moving from a listed device to an unlisted one publishes an empty default.
    if (previous != m_discovery.defaultDeviceId) {
        m_publisher->PublishDefaultDevice(m_discovery.defaultDeviceId);
        PublishProcessingState();
    }
}
