// The request handler of the tuning topics: reads and writes the SDK
// parameter images of the product's buses in the endpoint stores of the
// qualified devices. Runs under the hub component's mutex; keeps no state
// between requests.
//
// TuningTopic: "v0/tuning/stateMap/<product>/<deviceType>/<busType>/<sdk>/<index>/"
// with "<content mode>/" appended for SDKs of content-mode scope.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kiv/device-manager/Device.h"
#include "kiv/device-manager/IKivEndpoint.h"
#include "kiv/hub-core/RequestHandler.h"
#include "kiv/tuning-model/TuningModel.h"

class TuningManager : public RequestHandler {
public:
    // Keeps the references: the device and endpoint lists (index for index)
    // belong to the hub component and change only under its mutex.
    TuningManager(const Kiv::Audio::ProductTuningModel::ProductConfiguration& productConfiguration,
                  const std::vector<Kiv::Audio::DeviceManager::Device>& devices,
                  const std::vector<std::unique_ptr<IKivEndpoint>>& endpoints, RequestHandler* pSuccessor);

    CorvelReply HandleRequest(const CorvelRequest& request, msgpack::zone& zone) override;
    CorvelReply HandleGetState(const CorvelRequest& request, msgpack::zone& zone);
    CorvelReply HandleSetState(const CorvelRequest& request, msgpack::zone& zone);

    struct Target {
        std::uint32_t deviceType = 0;
        std::uint32_t busType = 0;
        std::uint32_t sdkIndex = 0;
        KivUuid sdk;
        TuningValue value;
        std::int32_t protocolVersion = 0;  // of the request
        std::optional<KivUuid> contentMode;
    };
    // Writes one validated entry to every matching SDK configuration; sets
    // `found` when one matched. An engaged result is an error reply.
    std::optional<CorvelReply> ApplyTuning(const Target& target, bool& found);

private:
    // The endpoints of the devices of one device type, in device-list order.
    std::vector<IKivEndpoint*> EndpointsOf(std::uint32_t deviceType) const;

    const Kiv::Audio::ProductTuningModel::ProductConfiguration& m_productConfiguration;
    const std::vector<Kiv::Audio::DeviceManager::Device>& m_devices;
    const std::vector<std::unique_ptr<IKivEndpoint>>& m_endpoints;
    std::string m_productText;
};

std::string MakeTuningTopic(std::int32_t protocolVersion, const KivUuid& product, std::uint32_t deviceType,
                            std::uint32_t busType, const KivUuid& sdk, std::uint64_t sdkIndex,
                            const std::optional<KivUuid>& contentMode);

// True when `image` is a whole parameter image (tag "UNCO") of `sdk` at
// `version`: header CRC, stated size equal to the image's size, payload CRC.
bool IsIntactParameterImage(const std::vector<std::uint8_t>& image, const KivUuid& sdk, std::uint32_t version);
