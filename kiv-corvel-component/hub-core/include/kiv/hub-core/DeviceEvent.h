// Endpoint events between the device manager and the hub's device-event
// thread: the receiver interface and the single-part message over
// "inproc://device".
//
// Message: kind (1 byte), id length n (2 bytes, big-endian), n bytes of UTF-8
// id, and for kind 2 one byte of DeviceState. A zero-byte message is the hub's
// own stop signal; the device manager never sends one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Kiv::Audio::DeviceManager {

enum class DeviceState : std::uint8_t {
    active = 0,
    disabled = 1,  // disabled or not present
    unplugged = 2,
};

// Receiver of endpoint events. The device manager forwards each call as a
// message; the hub component handles them on its device-event thread.
class IDeviceMonitorDelegate {
public:
    virtual ~IDeviceMonitorDelegate() = default;
    virtual void DeviceAdded(const std::string& id) = 0;
    virtual void DeviceRemoved(const std::string& id) = 0;
    virtual void DeviceStateChanged(const std::string& id, DeviceState state) = 0;
    virtual void DeviceChanged(const std::string& id) = 0;
    // `id` is empty when there is no default render endpoint any more.
    virtual void DefaultDeviceChanged(const std::string& id) = 0;
};

enum class DeviceEventKind : std::uint8_t {
    added = 0,
    removed = 1,
    stateChanged = 2,
    changed = 3,
    defaultChanged = 4,
};

// The message bytes of one event; nothing for an id of 65536 bytes or more
// (such an event is dropped). `state` is written for stateChanged only.
std::optional<std::vector<std::uint8_t>> EncodeDeviceEventMessage(DeviceEventKind kind, std::string_view id,
                                                                  DeviceState state = DeviceState::active);

enum class DeviceEventResult {
    dispatched,  // the delegate was called
    stop,        // the zero-byte stop signal
    dropped,     // malformed, unknown kind or state out of range (not logged)
};

// Decodes one message and calls the delegate operation of its kind.
DeviceEventResult DispatchDeviceEventMessage(const std::uint8_t* data, std::size_t size,
                                             IDeviceMonitorDelegate& delegate);

}  // namespace Kiv::Audio::DeviceManager
