// libFuzzer entry: one input is one message on the hub's device-event socket.
// A message that is dispatched must be the encoding of the event the delegate
// received (followed by any bytes the decoder ignores).
#include "kiv/hub-core/DeviceEvent.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

using namespace Kiv::Audio::DeviceManager;

class Recorder final : public IDeviceMonitorDelegate {
public:
    void DeviceAdded(const std::string& id) override { Record(DeviceEventKind::added, id); }
    void DeviceRemoved(const std::string& id) override { Record(DeviceEventKind::removed, id); }
    void DeviceStateChanged(const std::string& id, DeviceState state) override
    {
        Record(DeviceEventKind::stateChanged, id, state);
    }
    void DeviceChanged(const std::string& id) override { Record(DeviceEventKind::changed, id); }
    void DefaultDeviceChanged(const std::string& id) override { Record(DeviceEventKind::defaultChanged, id); }

    int calls = 0;
    DeviceEventKind kind = DeviceEventKind::added;
    std::string id;
    DeviceState state = DeviceState::active;

private:
    void Record(DeviceEventKind k, const std::string& i, DeviceState s = DeviceState::active)
    {
        ++calls;
        kind = k;
        id = i;
        state = s;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Recorder delegate;
    const DeviceEventResult result = DispatchDeviceEventMessage(data, size, delegate);
    if (result == DeviceEventResult::stop && size != 0) std::abort();
    if (result != DeviceEventResult::dispatched) {
        if (delegate.calls != 0) std::abort();
        return 0;
    }
    if (delegate.calls != 1) std::abort();
    const auto message = EncodeDeviceEventMessage(delegate.kind, delegate.id, delegate.state);
    if (!message || message->size() > size || std::memcmp(message->data(), data, message->size()) != 0) std::abort();
    return 0;
}
