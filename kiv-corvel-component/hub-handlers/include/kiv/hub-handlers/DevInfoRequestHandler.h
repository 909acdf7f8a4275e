// Answers GetState "v0/device/" with the DeviceStateRecord of every qualified
// device under "v0/device/stateMap/<id>/" and the default render device's id
// under "v0/device/default/render/multimedia/". Everything else passes on.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kiv/device-manager/Device.h"
#include "kiv/hub-core/RequestHandler.h"

class DevInfoRequestHandler : public RequestHandler {
public:
    // Both belong to the hub component and change only under its mutex.
    DevInfoRequestHandler(const std::vector<Kiv::Audio::DeviceManager::Device>& devices,
                          const std::optional<std::string>& defaultDeviceId, RequestHandler* pSuccessor);

    CorvelReply HandleRequest(const CorvelRequest& request, msgpack::zone& zone) override;

private:
    const std::vector<Kiv::Audio::DeviceManager::Device>& m_devices;
    const std::optional<std::string>& m_defaultDeviceId;
};

// "v0/device/stateMap/" + id + "/".
std::string MakeDeviceTopic(const std::string& id);
inline constexpr const char* kDefaultRenderDeviceTopic = "v0/device/default/render/multimedia/";

// The record as a map: deviceId, deviceName, deviceType, deviceNature,
// deviceState, deviceInterfaceName, deviceDescription, devicePath; deviceId
// alone when the device has no endpoint or no state. Both writers give the
// same bytes.
void PackDeviceStateRecord(const Kiv::Audio::DeviceManager::Device& device, msgpack::sbuffer& buffer);
msgpack::object MakeDeviceStateRecord(const Kiv::Audio::DeviceManager::Device& device, msgpack::zone& zone);
