// GetState round trips from one REQ client on loopback TCP through the real
// request loop with a one-handler chain, and its floor: a bare ZeroMQ REP
// socket that echoes a reply of the hub's reply size to a request of the same
// size. Each repetition reports its median and 99th percentile latency.
#include "kiv/hub-core/HubServers.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "kiv/bench/Comparison.h"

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

msgpack::sbuffer PackedGetState()
{
    CorvelRequestGetState request;
    request.topicPrefix = "v1/processing/";
    msgpack::sbuffer packed;
    PackRequest(request, packed);
    return packed;
}

// Times every round trip of `roundTrip` and reports p50_us and p99_us.
template <class RoundTrip>
void TimedRoundTrips(benchmark::State& state, RoundTrip&& roundTrip)
{
    std::vector<double> micros;
    micros.reserve(1 << 16);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (!roundTrip()) {
            state.SkipWithError("no reply");
            break;
        }
        const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
        if (micros.size() < micros.capacity()) micros.push_back(took.count());
    }
    if (micros.empty()) return;
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    state.SetItemsProcessed(state.iterations());
}

// Times GetState round trips of `client`.
void GetStateRoundTrips(benchmark::State& state, zmq::socket_t& client)
{
    const msgpack::sbuffer packed = PackedGetState();
    zmq::message_t reply;
    TimedRoundTrips(state, [&] {
        client.send(zmq::const_buffer(packed.data(), packed.size()), zmq::send_flags::none);
        const bool got = client.recv(reply, zmq::recv_flags::none).has_value();
        benchmark::DoNotOptimize(reply.data());
        return got;
    });
}

void GetStateRoundTrip(benchmark::State& state)
{
    Hub& hub = SharedHub();
    zmq::socket_t client(hub.clients, zmq::socket_type::req);
    client.set(zmq::sockopt::linger, 0);
    client.connect(hub.servers->RequestEndpoint());
    GetStateRoundTrips(state, client);
}

// The size of the hub's reply to the GetState request.
std::size_t HubReplySize()
{
    Hub& hub = SharedHub();
    zmq::socket_t client(hub.clients, zmq::socket_type::req);
    client.set(zmq::sockopt::linger, 0);
    client.connect(hub.servers->RequestEndpoint());
    const msgpack::sbuffer packed = PackedGetState();
    client.send(zmq::const_buffer(packed.data(), packed.size()), zmq::send_flags::none);
    zmq::message_t reply;
    if (!client.recv(reply, zmq::recv_flags::none)) return 0;
    return reply.size();
}

// A REP socket on its own thread answering every request with `replySize` bytes.
class Echo {
public:
    explicit Echo(std::size_t replySize) : m_reply(replySize, 'x'), m_server(m_context, zmq::socket_type::rep)
    {
        m_server.set(zmq::sockopt::linger, 0);
        m_server.set(zmq::sockopt::rcvtimeo, 100);
        m_server.bind("tcp://127.0.0.1:*");
        m_endpoint = m_server.get(zmq::sockopt::last_endpoint);
        m_thread = std::thread([this] {
            zmq::message_t request;
            while (!m_stop) {
                if (!m_server.recv(request, zmq::recv_flags::none)) continue;
                m_server.send(zmq::const_buffer(m_reply.data(), m_reply.size()), zmq::send_flags::none);
            }
        });
    }
    ~Echo()
    {
        m_stop = true;
        m_thread.join();
    }
    const std::string& Endpoint() const { return m_endpoint; }

private:
    std::string m_reply;
    zmq::context_t m_context;
    zmq::socket_t m_server;
    std::string m_endpoint;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

void EchoRoundTrip(benchmark::State& state)
{
    static Echo echo(HubReplySize());
    zmq::context_t context;
    zmq::socket_t client(context, zmq::socket_type::req);
    client.set(zmq::sockopt::linger, 0);
    client.connect(echo.Endpoint());
    GetStateRoundTrips(state, client);
}

}  // namespace

int main(int argc, char** argv)
{
    KivBench::Register("hub/get-state", "ours", GetStateRoundTrip)->MinTime(0.5);
    KivBench::Register("hub/get-state", "zmq-echo", EchoRoundTrip)->MinTime(0.5);
    return KivBench::Main(argc, argv);
}
