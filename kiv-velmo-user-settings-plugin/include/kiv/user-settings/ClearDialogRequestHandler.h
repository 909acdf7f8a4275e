// The clear dialog setting of each device type (on/off and a level) as the
// clear dialogue effect's tuning: the level goes into the effect's parameter
// image, the flag into sdkEnabled, the tuning is written through the hub and
// the setting then published for persistence. Only what was applied is
// published; a setting that cannot be applied is answered with an error.
// [the hub's request thread, one call at a time]
#pragma once

#include "kiv/user-settings/HandlerToolkit.h"

#include <array>
#include <optional>

namespace Kiv::RequestHandler {

inline constexpr const char* ClearDialogContentMode = "3098BDE8-E75D-4839-92DC-121A0731C432";
// The effect's integer level parameter.
inline constexpr std::uint32_t ClearDialogueLevelParameterId = 3;

struct ClearDialogState {
    std::int32_t value = 0;
    bool enabled = false;
};

// "v0/custom/cleardialog/stateMap/<device type>/"
std::string ClearDialogTopic(std::int32_t deviceType);

class ClearDialogRequestHandler : public SubRequestHandler {
public:
    // Starts every device type from the definition's default image.
    explicit ClearDialogRequestHandler(RequestHandler* successor);

    CorvelReply HandleRequest(const CorvelRequest& request, msgpack::zone& zone) override;

    // The hub's clear dialogue tuning of that device type, when it holds a
    // non-empty image of the handled parameters version.
    std::optional<HeldTuning> GetClearDialogTuning(std::int32_t deviceType, msgpack::zone& zone);
    CorvelReply SendClearDialogTuning(std::int32_t deviceType, const HeldTuning& tuning, msgpack::zone& zone);
    bool PublishClearDialogState(std::int32_t deviceType, const ClearDialogState& state);

    const ClearDialogState& GetState(std::int32_t deviceType) const { return m_states.at(deviceType); }
    const std::vector<std::uint8_t>& GetImage(std::int32_t deviceType) const { return m_images.at(deviceType); }

private:
    struct Setting {
        std::int32_t deviceType;
        std::optional<bool> enabled;
        std::optional<std::int32_t> value;
    };
    // Sets the level in `payload`; false when there is no definition, image or level parameter.
    bool ApplyLevel(std::vector<std::uint8_t>& payload, std::int32_t& value);
    // Null when applied; otherwise the error reply.
    std::optional<CorvelReply> Apply(const Setting& setting, std::int32_t protocolVersion, msgpack::zone& zone);

    std::array<std::vector<std::uint8_t>, DeviceTypeCount> m_images;
    std::array<ClearDialogState, DeviceTypeCount> m_states;
};

}  // namespace Kiv::RequestHandler
