// Writes the product tuning into the endpoint stores of the qualified devices:
// per device and bus the translated images of the common scope and of every
// content mode, bracketed by the ready flag of the device's common store, then
// the user's settings once more through the request-handler chain.
//
// Runs where nothing else touches the stores: on the service thread before the
// servers start, or on the device-event thread under the hub component's mutex.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "kiv/device-manager/Device.h"
#include "kiv/device-manager/IKivEndpoint.h"
#include "kiv/hub-core/RequestHandler.h"
#include "kiv/tuning-model/TuningModel.h"

class ProductTuningWriter {
public:
    // Keeps the references. The device and endpoint lists belong to the hub
    // component and are matched index for index.
    ProductTuningWriter(const Kiv::Audio::ProductTuningModel::ProductConfiguration& productConfiguration,
                        const Kiv::Audio::ProductTuningModel::TuningPackage& tuningPackage,
                        const std::vector<Kiv::Audio::DeviceManager::Device>& devices,
                        const std::vector<std::unique_ptr<IKivEndpoint>>& endpoints, RequestHandler& chainHead);

    // Start-up: marks every device not ready, then writes every device and
    // re-applies its user settings. A device that fails is logged and left not
    // ready while the others are still written; the first KivAppException is
    // thrown once all devices are done.
    void UpdatePersistentStoreWithProductTuningModel();

    // What a device event adds to the writing of one device.
    struct DeviceUpdate {
        // The endpoint the device had before it changed, or none: the tables
        // of its configuration go first when the device now matches another.
        const Kiv::Audio::ProductTuningModel::Endpoint* previousEndpoint = nullptr;
        // Runs on the device's endpoint object before its transaction ends.
        std::function<void(IKivEndpoint&)> initialise;
    };

    // A device at start-up, added, or whose endpoint changed, in one
    // transaction: the old configuration's tables removed (when it changed),
    // UpdatePersistentStoreForDevice, ReapplyUserSettings and `initialise`.
    // The transaction ends ready only when the tuning and the user settings
    // were all taken. A device that matches no endpoint configuration, now or
    // before, is only reported, as UpdatePersistentStoreForDevice reports it.
    void UpdateDevice(const Kiv::Audio::DeviceManager::Device& device, const DeviceUpdate& update);
    void UpdateDevice(const Kiv::Audio::DeviceManager::Device& device) { UpdateDevice(device, DeviceUpdate()); }

    // Writes every bus of the device's endpoint configuration inside one
    // transaction. False when the device was left not ready without an
    // exception (a SetState of the translation was refused); throws as the
    // transaction's end or the translation does.
    bool UpdatePersistentStoreForDevice(const Kiv::Audio::DeviceManager::Device& device);

    // Sends the user's graphic EQ and custom settings of the device's type down
    // the chain again. False when a SetState was refused (logged).
    bool ReapplyUserSettings(const Kiv::Audio::DeviceManager::Device& device);

    // The endpoint object of the device; KivIllegalStateException "Device has
    // no endpoint." or "No matching endpoint context found.".
    IKivEndpoint& FindEndpoint(const Kiv::Audio::DeviceManager::Device& device) const;

private:
    // The first endpoint configuration of the same device type and nature, or none.
    const Kiv::Audio::ProductTuningModel::EndpointConfiguration* MatchingConfiguration(
        const Kiv::Audio::ProductTuningModel::Endpoint& endpoint) const;
    IKivEndpoint* EndpointOf(const Kiv::Audio::DeviceManager::Device& device) const noexcept;
    // Drops the table of every SDK of every bus of `configuration`.
    void RemoveTables(const Kiv::Audio::ProductTuningModel::EndpointConfiguration& configuration, IKivEndpoint& store);
    bool WriteCommonTuning(const Kiv::Audio::ProductTuningModel::BusConfiguration& bus,
                           const Kiv::Audio::ProductTuningModel::EndpointConfiguration& endpoint,
                           IKivParameterInterface& parameters);
    bool WriteContentModeTuning(const Kiv::Audio::ProductTuningModel::BusConfiguration& bus,
                                const Kiv::Audio::ProductTuningModel::EndpointConfiguration& endpoint,
                                IKivParameterInterface& parameters);
    void MarkNotReady(const Kiv::Audio::DeviceManager::Device& device);

    const Kiv::Audio::ProductTuningModel::ProductConfiguration& m_productConfiguration;
    const Kiv::Audio::ProductTuningModel::TuningPackage& m_tuningPackage;
    const std::vector<Kiv::Audio::DeviceManager::Device>& m_devices;
    const std::vector<std::unique_ptr<IKivEndpoint>>& m_endpoints;
    RequestHandler& m_chainHead;
};
