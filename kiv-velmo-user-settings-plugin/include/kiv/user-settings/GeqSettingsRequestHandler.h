// The graphic EQ setting of each device type (on/off and ten band gains) as
// the graphic EQ's common tuning on bus type 1: the gains go into the band-gain
// array of the effect's parameter image, the flag into sdkEnabled; the tuning
// is written through the hub and the setting then published for persistence.
// Every entry of a request is read before any is applied; only what was
// applied is published.
// [the hub's request thread, one call at a time]
#pragma once

#include "kiv/user-settings/HandlerToolkit.h"

#include <array>
#include <optional>

namespace Kiv::RequestHandler {

inline constexpr std::uint32_t GeqBandGainsParameterId = 3;
inline constexpr std::size_t GeqBandCount = 10;
inline constexpr float GeqGainLimit = 10.0f;

struct GeqSettings {
    bool enabled = false;
    std::array<float, GeqBandCount> gains{};
};

// "v0/geq/stateMap/<device type>/"
std::string GeqTopic(std::int32_t deviceType);
// The published form: "enabled", then "band0" .. "band9" as {"gain": float32}.
msgpack::object PackGeqSettings(const GeqSettings& settings, msgpack::zone& zone);

Kiv::PluginCore::Ref<Kiv::PluginCore::IArrayParameter> FindArrayParameter(Kiv::GenericSdk::IParameterGroup* group,
                                                                         std::uint32_t id);
Kiv::PluginCore::Ref<Kiv::PluginCore::IFloatParameter> FindFloatMember(Kiv::PluginCore::IArrayParameter* array,
                                                                      std::uint32_t id);

class GeqSettingsRequestHandler : public SubRequestHandler, public ProductConfigurableRequestHandler {
public:
    explicit GeqSettingsRequestHandler(RequestHandler* successor) : SubRequestHandler(successor) {}

    CorvelReply HandleRequest(const CorvelRequest& request, msgpack::zone& zone) override;

    // The setting last applied for the device type, when one was.
    std::optional<GeqSettings> GetSettings(std::int32_t deviceType) const;

private:
    struct DeviceState {
        GeqSettings settings;
        HeldTuning tuning;
    };
    struct Change {
        std::int32_t deviceType;
        GeqSettings settings;
    };
    static std::optional<DeviceState> CreateDeviceState();
    // Null when the entry is well formed; otherwise the error reply.
    std::optional<CorvelReply> ReadEntry(const std::string& topic, const msgpack::object& value,
                                         std::int32_t protocolVersion, std::vector<Change>& changes);
    std::optional<CorvelReply> Apply(const Change& change, std::int32_t protocolVersion, msgpack::zone& zone);

    std::array<std::optional<DeviceState>, DeviceTypeCount> m_states;
};

}  // namespace Kiv::RequestHandler
