// The hub component: owns the parsed documents, the device manager with its
// qualified devices and their endpoints, the request-handler chain (the
// product's plug-in at its head, the publisher at its tail), the settings
// manager and the two serving threads. One mutex serialises construction,
// requests and device events.
#pragma once

#include "kiv/device-manager/DeviceManager.h"
#include "kiv/device-manager/IKivEndpoint.h"
#include "kiv/hub-core/CorvelPublisher.h"
#include "kiv/hub-core/HubServers.h"
#include "kiv/hub-core/ProcessingManager.h"
#include "kiv/hub-core/SettingsManager.h"
#include "kiv/hub-handlers/DevInfoRequestHandler.h"
#include "kiv/hub-handlers/ProductConfigurationManager.h"
#include "kiv/hub-handlers/ProductTuningWriter.h"
#include "kiv/hub-handlers/TuningManager.h"
#include "kiv/request-handler/RequestHandlerPluginHost.h"
#include "kiv/rpc-component/RpcInterface.h"
#include "kiv/tuning-model/TuningModel.h"

#include <zmq.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

inline constexpr std::uint16_t kDefaultRequestPort = 5556;
inline constexpr std::uint16_t kDefaultPublishPort = 5555;

using ProductControllerFactory = std::function<std::unique_ptr<IKivProductController>(const KivUuid&)>;
using DeviceManagerFactory = std::function<std::unique_ptr<Kiv::Audio::DeviceManager::IDeviceManager>(
    zmq::context_t&, const KivUuid&)>;

// Taken over whole by the component.
struct KivServiceConfiguration {
    std::string productConfigurationDocument;
    std::string tuningPackageDocument;
    std::string sdkFolder;           // UTF-8
    std::string translatorsFolder;   // UTF-8
    std::string userSettingsFolder;  // UTF-8
    std::unique_ptr<ISettingsStore> settingsStore;
    ProductControllerFactory productControllerFactory;
    DeviceManagerFactory deviceManagerFactory;
    Kiv::Rpc::IRPCComponent* rpcComponent = nullptr;  // process-wide, not owned; none when absent
    std::unique_ptr<IKivRequestHandlerPluginFactory> pluginFactory;
    // Both on 127.0.0.1.
    std::uint16_t requestPort = kDefaultRequestPort;
    std::uint16_t publishPort = kDefaultPublishPort;
};

class IKivCorvelComponent {
public:
    virtual ~IKivCorvelComponent() = default;
    virtual void StartServers() = 0;
    virtual void StopServers() = 0;
    virtual void WaitForServers() = 0;
    virtual void UpdatePersistentStoreWithProductTuningModel() = 0;
};

class KivCorvelComponent final : public IKivCorvelComponent,
                                 public Kiv::Audio::DeviceManager::IDeviceMonitorDelegate,
                                 public IProcessingDevices {
public:
    // Throws on any failure; KivInvalidArgumentException when the settings
    // file cannot be read or replayed.
    explicit KivCorvelComponent(KivServiceConfiguration configuration);
    ~KivCorvelComponent() override;
    KivCorvelComponent(const KivCorvelComponent&) = delete;
    KivCorvelComponent& operator=(const KivCorvelComponent&) = delete;

    // [service thread] Binds the publication and request sockets and starts
    // the device-event, then the request thread. Throws KivIllegalStateException.
    void StartServers() override;
    // [service thread] Stops the RPC server first (its calls in flight end and
    // its endpoint closes), then ends both loops through the hub's own control
    // sockets and stops publishing; never waits on a socket that was not bound.
    void StopServers() override;
    // [service thread] Joins the device-event thread, then the request thread.
    void WaitForServers() override;
    // [service thread, before StartServers] Writes the product tuning into
    // the stores of every endpoint.
    void UpdatePersistentStoreWithProductTuningModel() override;

    // [device-event thread, under the mutex]
    void DeviceAdded(const std::string& id) override;
    void DeviceRemoved(const std::string& id) override;
    void DeviceStateChanged(const std::string& id, Kiv::Audio::DeviceManager::DeviceState state) override;
    void DeviceChanged(const std::string& id) override;
    void DefaultDeviceChanged(const std::string& id) override;

    // The bound endpoints, "tcp://127.0.0.1:<port>"; empty before the start.
    std::string RequestEndpoint() const;
    std::string PublishEndpoint() const;

    // The device and endpoint lists, as the processing manager reads them.
    std::vector<ProcessingDevice> Devices() const override;
    std::optional<std::string> DefaultRenderDeviceId() const override;
    std::vector<IKivEndpoint*> Endpoints() override;

private:

    void LoadSettings();
    // Hands the hub client, the receiver and the callbacks to the RPC component and starts it.
    void StartRpcServer(const HubServiceSettings& settings);
    std::size_t IndexOf(const std::string& id) const;
    void PublishDeviceState(const Kiv::Audio::DeviceManager::Device& device);
    void PublishProcessingState();
    // Writes the processing state of the device's type into its endpoint's store.
    void ApplyProcessingState(const Kiv::Audio::DeviceManager::Device& device, IKivEndpoint& endpoint);

    // The messaging hub: context, publisher (the chain's tail), the loops.
    zmq::context_t m_context;
    std::unique_ptr<CorvelPublisher> m_publisher;
    std::unique_ptr<HubServers> m_servers;
    std::mutex m_mutex;
    std::unique_ptr<Kiv::Audio::ProductTuningModel::ProductConfiguration> m_productConfiguration;
    std::unique_ptr<Kiv::Audio::ProductTuningModel::TuningPackage> m_tuningPackage;
    KivUuid m_productUuid;
    std::unique_ptr<IKivProductController> m_productController;
    std::unique_ptr<Kiv::Audio::DeviceManager::IDeviceManager> m_deviceManager;
    Kiv::Audio::DeviceManager::DeviceDiscoveryResult m_discovery;
    std::vector<std::unique_ptr<IKivEndpoint>> m_endpoints;
    std::unique_ptr<IKivRequestHandlerPluginInstance> m_pluginInstance;
    std::unique_ptr<IKivRequestHandlerPluginFactory> m_pluginFactory;
    std::unique_ptr<ProductConfigurationManager> m_productManager;
    std::unique_ptr<TuningManager> m_tuningManager;
    std::unique_ptr<ProcessingManager> m_processingManager;
    std::unique_ptr<DevInfoRequestHandler> m_devInfoHandler;
    RequestHandler* m_chainHead = nullptr;
    std::unique_ptr<SettingsManager> m_settingsManager;
    std::unique_ptr<ProductTuningWriter> m_tuningWriter;  // sends down the chain from its head
    std::string m_userSettingsFolder;
    std::string m_productConfigurationDocument;
    std::unique_ptr<ISettingsStore> m_settingsStore;
    Kiv::Rpc::IRPCComponent* m_rpcComponent = nullptr;
    std::uint16_t m_requestPort;
    bool m_serversStarted = false;
};

// The settings the RPC front end reads; prints each content mode's name and
// UUID. The endpoints name the loopback ports; an ephemeral port (0) leaves
// the front end without a hub to reach.
HubServiceSettings CreateHubServiceSettings(
    const Kiv::Audio::ProductTuningModel::ProductConfiguration& productConfiguration,
    const std::vector<Kiv::Audio::DeviceManager::Device>& devices, std::uint16_t requestPort = kDefaultRequestPort,
    std::uint16_t publishPort = kDefaultPublishPort);
