// The custom tone, dialog and spatial settings of each device type as the
// tunings of four effects under the custom content mode: bass and treble
// enhancement levels, the dialog enhancement level and the virtualiser's
// stereo mode. Each entry refreshes the four tunings from the hub, writes all
// four back and publishes the three areas for persistence. Levels are limited
// to the parameters' ranges and published as applied; every entry is read
// before any is applied.
// [the hub's request thread, one call at a time]
#pragma once

#include "kiv/user-settings/HandlerToolkit.h"

#include <array>
#include <optional>

namespace Kiv::RequestHandler {

inline constexpr const char* CustomContentMode = "0C5EB149-7AF0-4FC5-A12A-D1A1A4C95889";

struct ToneSettings {
    bool trebleEnabled = false;
    float trebleLevel = 0.0f;
    bool bassEnabled = false;
    float bassLevel = 0.0f;
};
struct DialogSettings {
    bool enabled = false;
    float dialogLevel = 0.0f;
};
struct SpatialSettings {
    bool enabled = false;
    std::string mode = "KivContentSdkWide";
};
struct CustomSettings {
    ToneSettings tone;
    DialogSettings dialog;
    SpatialSettings spatial;
};

// "v0/custom/<area>/stateMap/<device type>/"
std::string CustomTopic(std::string_view area, std::int32_t deviceType);

class CustomSettingsRequestHandler : public SubRequestHandler, public ProductConfigurableRequestHandler {
public:
    // Starts every device type from the definitions' default images.
    explicit CustomSettingsRequestHandler(RequestHandler* successor);

    CorvelReply HandleRequest(const CorvelRequest& request, msgpack::zone& zone) override;

    const CustomSettings& GetSettings(std::int32_t deviceType) const { return m_states.at(deviceType).settings; }

    // The four effects, in the order they are written.
    enum Effect : std::size_t { Bass, Treble, Dialog, Virtualiser, EffectCount };

private:
    struct DeviceState {
        CustomSettings settings;
        std::array<std::vector<std::uint8_t>, EffectCount> images;
    };
    // The keys an entry sets; what it leaves unset keeps the refreshed value.
    struct Change {
        std::int32_t deviceType;
        std::optional<bool> flags[EffectCount];
        std::optional<float> levels[Virtualiser];
        std::optional<std::string> mode;
        std::string topic;  // of the entry
    };
    std::optional<CorvelReply> ReadEntry(std::string_view area, const msgpack::object& value, std::int32_t version,
                                         Change& change);
    std::optional<CorvelReply> Apply(const Change& change, std::int32_t version);
    std::optional<HeldTuning> ReadCustomTuning(std::int32_t deviceType, Effect effect, msgpack::zone& zone);
    bool PublishCustomState(std::int32_t deviceType, const CustomSettings& settings);

    std::array<DeviceState, DeviceTypeCount> m_states;
};

}  // namespace Kiv::RequestHandler
