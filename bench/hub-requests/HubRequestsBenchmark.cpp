// GetState round trips from one REQ client on loopback TCP through the real
// request loop with a one-handler chain, and its floors: a bare ZeroMQ REP
// socket that echoes a reply of the hub's reply size to a request of the same
// size, and the same echo with the hub's socket options (receive high-water
// mark, message size limit, inproc wake-up endpoint). Of these, the high-water
// mark of 4 costs: libzmq's pipe then wakes the I/O thread once more per
// request to let it read on. Both echoes block in one receive like the hub. Each repetition reports its mean, median and 99th
// percentile latency; the repetitions of all cases run interleaved, so a
// change of machine load reaches every case alike. The CPU time is the
// client thread's only (the hub's and the echo's threads are not counted):
// the round trips compare by their wall time and latencies. Every reply is
// checked to have the size of the hub's reply (the echo's are filler of that
// size), and each row says so.
#include "kiv/hub-core/HubServers.h"
#include "kiv/hub-core/RequestAcceptance.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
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

// Times every round trip of `roundTrip` and reports mean_us, p50_us and p99_us.
template <class RoundTrip>
void TimedRoundTrips(benchmark::State& state, RoundTrip&& roundTrip)
{
    std::vector<double> micros;
    micros.reserve(1 << 16);
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (!roundTrip()) {
            state.SkipWithError("no reply");
            break;
        }
        const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
        total += took.count();
        if (micros.size() < micros.capacity()) micros.push_back(took.count());
    }
    if (micros.empty()) return;
    std::sort(micros.begin(), micros.end());
    state.counters["mean_us"] = total / static_cast<double>(state.iterations());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    state.SetItemsProcessed(state.iterations());
}

std::size_t HubReplySize();

// Times GetState round trips of `client`, every reply of the hub's reply size.
void GetStateRoundTrips(benchmark::State& state, zmq::socket_t& client)
{
    const msgpack::sbuffer packed = PackedGetState();
    const std::size_t expected = HubReplySize();
    zmq::message_t reply;
    bool sized = true;
    TimedRoundTrips(state, [&] {
        client.send(zmq::const_buffer(packed.data(), packed.size()), zmq::send_flags::none);
        const bool got = client.recv(reply, zmq::recv_flags::none).has_value();
        sized &= reply.size() == expected;
        benchmark::DoNotOptimize(reply.data());
        return got;
    });
    state.SetLabel((sized ? "replies of the hub's size (" : "DIFFERS: a reply not of the hub's size (") +
                   std::to_string(expected) + " bytes); CPU: the client thread only, compare the wall time");
}

void GetStateRoundTrip(benchmark::State& state)
{
    Hub& hub = SharedHub();
    zmq::socket_t client(hub.clients, zmq::socket_type::req);
    client.set(zmq::sockopt::linger, 0);
    client.connect(hub.servers->RequestEndpoint());
    GetStateRoundTrips(state, client);
}

// The size of the hub's reply to the GetState request, asked once.
std::size_t AskHubReplySize()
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

std::size_t HubReplySize()
{
    static const std::size_t size = AskHubReplySize();
    return size;
}

enum class EchoOptions { bare, hub };

// A REP socket on its own thread answering every request with `replySize`
// bytes. It blocks in one receive and ends when its context shuts down.
class Echo {
public:
    Echo(std::size_t replySize, EchoOptions options)
        : m_reply(replySize, 'x'), m_server(m_context, zmq::socket_type::rep)
    {
        m_server.set(zmq::sockopt::linger, 0);
        if (options == EchoOptions::hub) {
            m_server.set(zmq::sockopt::maxmsgsize, HubServerSettings{}.maximumRequestSize);
            m_server.set(zmq::sockopt::rcvhwm, kRequestReceiveHighWaterMark);
        }
        m_server.bind("tcp://127.0.0.1:*");
        m_endpoint = m_server.get(zmq::sockopt::last_endpoint);
        if (options == EchoOptions::hub) {
            m_server.bind("inproc://bench-echo-control");
            m_control = zmq::socket_t(m_context, zmq::socket_type::dealer);
            m_control.set(zmq::sockopt::linger, 0);
            m_control.connect("inproc://bench-echo-control");
        }
        m_thread = std::thread([this] {
            zmq::message_t request;
            for (;;) {
                try {
                    if (m_server.recv(request, zmq::recv_flags::none)) {
                        m_server.send(zmq::const_buffer(m_reply.data(), m_reply.size()), zmq::send_flags::none);
                    }
                } catch (const zmq::error_t& e) {
                    if (e.num() != EINTR) break;  // ETERM: the context shuts down
                }
            }
        });
    }
    ~Echo()
    {
        m_context.shutdown();
        m_thread.join();
    }
    const std::string& Endpoint() const { return m_endpoint; }

private:
    std::string m_reply;
    zmq::context_t m_context;
    zmq::socket_t m_server;
    zmq::socket_t m_control;
    std::string m_endpoint;
    std::thread m_thread;
};

template <EchoOptions options>
void EchoRoundTrip(benchmark::State& state)
{
    static Echo echo(HubReplySize(), options);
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
    KivBench::Register("hub/get-state", "zmq-echo", EchoRoundTrip<EchoOptions::bare>)->MinTime(0.5);
    KivBench::Register("hub/get-state", "zmq-echo-hub-opts", EchoRoundTrip<EchoOptions::hub>)->MinTime(0.5);
    // Interleaved unless the command line says otherwise (a later flag wins).
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    std::vector<char*> args(argv, argv + argc);
    args.insert(args.begin() + 1, interleave);
    int count = static_cast<int>(args.size());
    return KivBench::Main(count, args.data());
}
