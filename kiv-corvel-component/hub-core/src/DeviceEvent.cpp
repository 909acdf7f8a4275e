/*
 * Packs a device event into a small byte message and turns such a message back into one call on
 * the delegate. The layout is a kind byte, the id length in two bytes with the high byte first,
 * the id, and for a state change one state byte. The decoder compares the size with what it is
 * about to read, so a short message is dropped, while an empty one means stop.
 */
#include "kiv/hub-core/DeviceEvent.h"

namespace Kiv::Audio::DeviceManager {

std::optional<std::vector<std::uint8_t>> EncodeDeviceEventMessage(DeviceEventKind kind, std::string_view id,
                                                                  DeviceState state)
{
    // The length field has 16 bits, so an id above 65535 bytes has no encoding.
    if (id.size() > 0xFFFF) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> message;
    message.reserve(4 + id.size());
    message.push_back(static_cast<std::uint8_t>(kind));
    // An id of 300 bytes gives 1 and 44 here; the decoder gets (1 << 8) | 44 = 300 back.
    message.push_back(static_cast<std::uint8_t>(id.size() >> 8));
    message.push_back(static_cast<std::uint8_t>(id.size() & 0xFF));
    message.insert(message.end(), id.begin(), id.end());
    if (kind == DeviceEventKind::stateChanged) {
        message.push_back(static_cast<std::uint8_t>(state));
    }
    return message;
}

DeviceEventResult DispatchDeviceEventMessage(const std::uint8_t* data, std::size_t size,
                                             IDeviceMonitorDelegate& delegate)
{
    if (size == 0) {
        return DeviceEventResult::stop;
    }
    const std::uint8_t kind = data[0];
    if (kind > static_cast<std::uint8_t>(DeviceEventKind::defaultChanged)) {
        return DeviceEventResult::dropped;
    }
    if (size < 3) {
        return DeviceEventResult::dropped;
    }
    const std::size_t idLength = (std::size_t{data[1]} << 8) | data[2];
    if (size < 3 + idLength) {
        return DeviceEventResult::dropped;
    }
    const std::string id(reinterpret_cast<const char*>(data + 3), idLength);

    switch (static_cast<DeviceEventKind>(kind)) {
    case DeviceEventKind::added:
        delegate.DeviceAdded(id);
        break;
    case DeviceEventKind::removed:
        delegate.DeviceRemoved(id);
        break;
    case DeviceEventKind::stateChanged: {
        // The state byte follows the id: with a 5-byte id it sits at index 8, so 9 bytes are
        // needed.
        if (size < 4 + idLength) {
            return DeviceEventResult::dropped;
        }
        const std::uint8_t state = data[3 + idLength];
        if (state > static_cast<std::uint8_t>(DeviceState::unplugged)) {
            return DeviceEventResult::dropped;
        }
        delegate.DeviceStateChanged(id, static_cast<DeviceState>(state));
        break;
    }
    case DeviceEventKind::changed:
        delegate.DeviceChanged(id);
        break;
    case DeviceEventKind::defaultChanged:
        delegate.DefaultDeviceChanged(id);
        break;
    }
    return DeviceEventResult::dispatched;
}

}  // namespace Kiv::Audio::DeviceManager
