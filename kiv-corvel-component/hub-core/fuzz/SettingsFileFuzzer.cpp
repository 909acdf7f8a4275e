// libFuzzer entry: one input is the whole settings file the hub replays at
// start-up. The manager either refuses it with KivInvalidArgumentException or
// replays it; the replay reads every value the ways the handlers do.
#include "kiv/hub-core/CorvelPublisher.h"
#include "kiv/hub-core/KivAppException.h"
#include "kiv/hub-core/SettingsManager.h"

#include <spdlog/spdlog.h>

#include <cstdint>
#include <cstdlib>

namespace {

class MemoryStore final : public ISettingsStore {
public:
    MemoryStore(const std::uint8_t* data, std::size_t size) : m_bytes(data, data + size) {}
    void Write(const char* bytes, std::size_t length) override { m_bytes.assign(bytes, bytes + length); }
    std::vector<char> Read() override { return m_bytes; }

private:
    std::vector<char> m_bytes;
};

template <typename T>
void TryConvert(const msgpack::object& value, msgpack::zone& zone)
{
    try {
        const T record = value.as<T>();
        (void)msgpack::object(record, zone);
    } catch (const msgpack::type_error&) {
    }
}

CorvelReply Apply(const CorvelRequestSetState& request, msgpack::zone& zone)
{
    for (const auto& [topic, value] : request.stateMap) {
        TryConvert<TuningValue>(value, zone);
        TryConvert<CorvelProcessingStateV2>(value, zone);
        (void)msgpack::object(value, zone);
    }
    return CorvelReplySuccess();
}

constexpr const char* kSettingsEndpoint = "inproc://settings-fuzz";

// Never destroyed: libFuzzer may exit while a manager still holds a socket,
// and terminating a context with open sockets aborts.
zmq::context_t& Context()
{
    static auto* context = new zmq::context_t;
    return *context;
}

// The listener's peer, as in the hub. A listener's socket is let go only once
// its peer has taken in its leaving.
CorvelPublisher& Publisher()
{
    static auto* publisher = new CorvelPublisher(Context(), "tcp://127.0.0.1:*", kSettingsEndpoint);
    return *publisher;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    spdlog::set_level(spdlog::level::off);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > kMaximumSettingsFileSize) return 0;
    CorvelPublisher& publisher = Publisher();
    try {
        SettingsManager manager(std::make_unique<MemoryStore>(data, size), Context(), kSettingsEndpoint, &Apply,
                                std::chrono::milliseconds(1));
        manager.StopListener();
    } catch (const KivInvalidArgumentException&) {
    }
    publisher.ProcessPeerChanges();
    return 0;
}
