// A fixed device list with its endpoints, standing in for the hub component's.
#pragma once

#include "kiv/hub-core/ProcessingManager.h"

#include <memory>

class ListedDevices : public IProcessingDevices {
public:
    std::vector<ProcessingDevice> Devices() const override { return devices; }
    std::optional<std::string> DefaultRenderDeviceId() const override { return defaultId; }
    std::vector<IKivEndpoint*> Endpoints() override
    {
        std::vector<IKivEndpoint*> list;
        for (auto& endpoint : endpoints) list.push_back(endpoint.get());
        return list;
    }

    std::vector<ProcessingDevice> devices;
    std::optional<std::string> defaultId;
    std::vector<std::unique_ptr<IKivEndpoint>> endpoints;
};
