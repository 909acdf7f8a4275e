#include "OffloadTopology.h"

#include "kiv/platform/DeviceTopology.h"

namespace ApoHost {

bool WriteOffloadTopology(const std::u16string& endpoint, const std::string& dspName, std::string& error) {
    using Kiv::Platform::TopologyFilter;
    using Pin = TopologyFilter::Pin;
    using Unit = TopologyFilter::Unit;
    constexpr UINT c = Kiv::Platform::kConnectorIdBase;
    constexpr UINT s = Kiv::Platform::kSubunitIdBase;
    if (endpoint.empty() || dspName.empty()) {
        error = "the offload topology needs --endpoint and a DSP name";
        return false;
    }
    const std::u16string topologyId = endpoint + u"-topology";
    const std::u16string waveId = endpoint + u"-wave";

    TopologyFilter connector;
    connector.deviceId = endpoint;
    connector.connectors = {Pin{0, Physical_Internal, In, std::nullopt, topologyId, 2}};

    // Output pin 2 fed from input pin 1 (KS node 11) through an input selector.
    TopologyFilter topology;
    topology.deviceId = topologyId;
    topology.connectors = {Pin{2, Physical_Internal, Out, std::nullopt, endpoint, 0},
                           Pin{1, Physical_Internal, In, 11, waveId, 3}};
    topology.subunits = {Unit{1, TopologyFilter::Selector::None}, Unit{2, TopologyFilter::Selector::Input}};
    topology.links = {{c | 1, s | 2}, {s | 2, s | 1}, {s | 1, c | 2}};

    // The host pin (KS node 5) and an offload pin mixed onto the output pin 3.
    TopologyFilter wave;
    wave.deviceId = waveId;
    wave.dspName = dspName;
    wave.connectors = {Pin{3, Physical_Internal, Out, std::nullopt, topologyId, 1},
                       Pin{0, Software_IO, In, 5, u"", 0}, Pin{4, Software_IO, In, std::nullopt, u"", 0}};
    wave.subunits = {Unit{1, TopologyFilter::Selector::Output}};
    wave.links = {{c | 0, s | 1}, {c | 4, s | 1}, {s | 1, c | 3}};

    for (const TopologyFilter* filter : {&connector, &topology, &wave})
        if (Kiv::Platform::AddTopologyFilter(*filter) != S_OK) {
            error = "could not write the topology of a filter of the endpoint";
            return false;
        }
    return true;
}

}  // namespace ApoHost
