// GetState round trips per second from 1 and from 8 concurrent REQ clients on
// loopback TCP, through the real request loop with a one-handler chain.
#include "kiv/hub-core/HubServers.h"

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

namespace {

// Answers every GetState with a one-entry state map.
class GetStateHandler : public RequestHandler {
public:
    CorvelReply HandleRequest(const CorvelRequest& request, msgpack::zone& zone) override
    {
        const auto* get = dynamic_cast<const CorvelRequestGetState*>(&request);
        if (get == nullptr) {
            return RequestHandler::HandleRequest(request, zone);
        }
        std::map<std::string, bool> state{{get->topicPrefix + "enabled/", true}};
        CorvelReplyGetState reply;
        reply.stateMap = msgpack::object(state, zone);
        return reply;
    }
};

class NoDevices : public Kiv::Audio::DeviceManager::IDeviceMonitorDelegate {
public:
    void DeviceAdded(const std::string&) override {}
    void DeviceRemoved(const std::string&) override {}
    void DeviceStateChanged(const std::string&, Kiv::Audio::DeviceManager::DeviceState) override {}
    void DeviceChanged(const std::string&) override {}
    void DefaultDeviceChanged(const std::string&) override {}
};

struct Hub {
    Hub()
    {
        spdlog::set_level(spdlog::level::warn);
        HubServerSettings settings;
        settings.requestPort = 0;
        settings.deviceEndpoint = "inproc://bench-device";
        servers = std::make_unique<HubServers>(context, mutex, handler, devices, settings);
        servers->StartServers();
    }
    zmq::context_t context;
    zmq::context_t clients;
    std::mutex mutex;
    GetStateHandler handler;
    NoDevices devices;
    std::unique_ptr<HubServers> servers;
};

Hub& SharedHub()
{
    static Hub hub;  // started once, stopped at exit
    return hub;
}

void GetStateRoundTrip(benchmark::State& state)
{
    Hub& hub = SharedHub();
    zmq::socket_t client(hub.clients, zmq::socket_type::req);
    client.set(zmq::sockopt::linger, 0);
    client.connect(hub.servers->RequestEndpoint());

    CorvelRequestGetState request;
    request.topicPrefix = "v1/processing/";
    msgpack::sbuffer packed;
    PackRequest(request, packed);

    zmq::message_t reply;
    for (auto _ : state) {
        client.send(zmq::const_buffer(packed.data(), packed.size()), zmq::send_flags::none);
        if (!client.recv(reply, zmq::recv_flags::none)) {
            state.SkipWithError("no reply");
            break;
        }
        benchmark::DoNotOptimize(reply.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("round trips");
}

BENCHMARK(GetStateRoundTrip)->Threads(1)->Threads(8)->UseRealTime()->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
