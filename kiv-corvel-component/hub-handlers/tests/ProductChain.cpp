#include "ProductChain.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "kiv/device-manager/DeviceManager.h"
#include "kiv/device-manager/KivEndpointCapx.h"
#include "kiv/hub-handlers/DevInfoRequestHandler.h"
#include "kiv/hub-handlers/ProductConfigurationManager.h"
#include "kiv/hub-handlers/TuningManager.h"
#include "kiv/tuning-model/TuningModel.h"

namespace {

namespace ptm = Kiv::Audio::ProductTuningModel;

class Chain final : public ProductChain {
public:
    Chain(zmq::context_t& context, const std::string& path, const std::string& deviceEndpoint,
          RequestHandler& successor) {
        std::ifstream in(path, std::ios::binary);
        if (!in) throw std::runtime_error("cannot read " + path);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        m_document = bytes.str();
        std::istringstream parsed(m_document);
        m_configuration = ptm::ParseProductConfiguration(parsed);
        const KivUuid product = m_configuration->uuid().ToKivUuid();

        m_deviceManager = Kiv::Audio::DeviceManager::CreateDeviceManager(context, product);
        auto discovered = m_deviceManager->Start(deviceEndpoint);
        m_devices = std::move(discovered.devices);
        m_defaultDeviceId = std::move(discovered.defaultDeviceId);
        m_controller = std::make_unique<KivProductControllerCapx>(product);
        for (const auto& device : m_devices) m_endpoints.push_back(m_controller->CreateEndpoint(device.id));

        m_product = std::make_unique<ProductConfigurationManager>(product, m_document, &successor);
        m_tuning = std::make_unique<TuningManager>(*m_configuration, m_devices, m_endpoints, m_product.get());
        m_devInfo = std::make_unique<DevInfoRequestHandler>(m_devices, m_defaultDeviceId, m_tuning.get());
    }

    RequestHandler& Head() override { return *m_devInfo; }

private:
    std::string m_document;
    std::unique_ptr<ptm::ProductConfiguration> m_configuration;
    std::unique_ptr<Kiv::Audio::DeviceManager::IDeviceManager> m_deviceManager;
    std::vector<Kiv::Audio::DeviceManager::Device> m_devices;
    std::optional<std::string> m_defaultDeviceId;
    std::unique_ptr<KivProductControllerCapx> m_controller;
    std::vector<std::unique_ptr<IKivEndpoint>> m_endpoints;
    std::unique_ptr<ProductConfigurationManager> m_product;
    std::unique_ptr<TuningManager> m_tuning;
    std::unique_ptr<DevInfoRequestHandler> m_devInfo;
};

}  // namespace

std::unique_ptr<ProductChain> MakeProductChain(zmq::context_t& context, const std::string& path,
                                               const std::string& deviceEndpoint, RequestHandler& successor) {
    return std::make_unique<Chain>(context, path, deviceEndpoint, successor);
}
