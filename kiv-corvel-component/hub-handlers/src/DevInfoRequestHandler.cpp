/*
 * Builds the answer to a device query from the hub's live device list on each request, with no
 * copy of its own. Each record is first packed to bytes and then unpacked into the request's zone,
 * so the object form cannot drift from the packed form. The reply's data lives in that zone and is
 * valid only as long as the zone is.
 */
#include "kiv/hub-handlers/DevInfoRequestHandler.h"

#include <spdlog/spdlog.h>

#include <map>

namespace ptm = Kiv::Audio::ProductTuningModel;

DevInfoRequestHandler::DevInfoRequestHandler(const std::vector<Kiv::Audio::DeviceManager::Device>& devices,
                                             const std::optional<std::string>& defaultDeviceId,
                                             RequestHandler* pSuccessor)
    : RequestHandler(pSuccessor), m_devices(devices), m_defaultDeviceId(defaultDeviceId) {}

std::string MakeDeviceTopic(const std::string& id) { return "v0/device/stateMap/" + id + "/"; }

void PackDeviceStateRecord(const Kiv::Audio::DeviceManager::Device& device, msgpack::sbuffer& buffer) {
    msgpack::packer<msgpack::sbuffer> packer(buffer);
    if (!device.endpoint || !device.state) {
        packer.pack_map(1);
        packer.pack("deviceId");
        packer.pack(device.id);
        return;
    }
    // The count is written before the entries and has to equal the number of pairs packed below; a
    // new field needs both changed.
    packer.pack_map(8);
    packer.pack("deviceId");
    packer.pack(device.id);
    packer.pack("deviceName");
    packer.pack(std::string(device.endpoint->name()));
    packer.pack("deviceType");
    // The enumerations go out as numbers, hence the step through the value type before the cast to
    // unsigned.
    packer.pack(static_cast<unsigned>(static_cast<ptm::DeviceType::value>(device.endpoint->deviceType())));
    packer.pack("deviceNature");
    packer.pack(static_cast<unsigned>(static_cast<ptm::EndpointNature::value>(device.endpoint->nature())));
    packer.pack("deviceState");
    packer.pack(static_cast<unsigned>(*device.state));
    packer.pack("deviceInterfaceName");
    packer.pack(device.interfaceName);
    packer.pack("deviceDescription");
    packer.pack(device.description);
    packer.pack("devicePath");
    packer.pack(device.devicePath);
}

msgpack::object MakeDeviceStateRecord(const Kiv::Audio::DeviceManager::Device& device, msgpack::zone& zone) {
    msgpack::sbuffer buffer;
    PackDeviceStateRecord(device, buffer);
    // Unpacked into the zone, so the object outlives the buffer and has the packed bytes.
    std::size_t offset = 0;
    return msgpack::unpack(zone, buffer.data(), buffer.size(), offset);
}

CorvelReply DevInfoRequestHandler::HandleRequest(const CorvelRequest& request, msgpack::zone& zone) {
    const auto* get = request.requestType == "GetState" ? dynamic_cast<const CorvelRequestGetState*>(&request)
                                                         : nullptr;
    // The prefix has to match exactly: a query for "v0/device/stateMap/" is passed on, although
    // such topics are produced here.
    if (get == nullptr || get->topicPrefix != "v0/device/") return RequestHandler::HandleRequest(request, zone);
    std::map<std::string, msgpack::object> entries;
    for (const auto& device : m_devices) {
        const std::string topic = MakeDeviceTopic(device.id);
        spdlog::debug("Topic: {}", topic);
        // Assignment keeps one entry per topic, so of two devices with the same id the later one
        // stays.
        entries[topic] = MakeDeviceStateRecord(device, zone);
    }
    spdlog::debug("Topic: {}", kDefaultRenderDeviceTopic);
    // Without a default device the entry is still sent, with an empty string.
    entries[kDefaultRenderDeviceTopic] = msgpack::object(m_defaultDeviceId.value_or(std::string()), zone);
    CorvelReplyGetState reply;
    reply.protocolVersion = request.protocolVersion;
    reply.stateMap = msgpack::object(entries, zone);
    return reply;
}
