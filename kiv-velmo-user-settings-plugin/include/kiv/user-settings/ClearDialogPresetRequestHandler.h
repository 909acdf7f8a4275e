// The two-step clear dialog preset (low or high, on or off) of each device
// type and the configuration of the levels the steps stand for. A preset
// setting becomes a clear dialog setting sent to the successor (the clear
// dialog handler); settings and configuration are published for persistence.
// [the hub's request thread, one call at a time]
#pragma once

#include "kiv/user-settings/HandlerToolkit.h"

#include <array>

namespace Kiv::RequestHandler {

struct ClearDialogPresetState {
    std::int32_t cleardialogLevel = 0;  // 0 low, 1 high
    bool cleardialogEnabled = false;
};

struct ClearDialogPresetConfig {
    std::int32_t low = 0;
    std::int32_t high = 24;
    bool available = false;
};

inline constexpr const char* ClearDialogConfigTopic = "v0/cleardialog/configMap/";
// "v0/custom/cleardialogpreset/stateMap/<device type>/"
std::string ClearDialogPresetTopic(std::int32_t deviceType);

class ClearDialogPresetRequestHandler : public SubRequestHandler {
public:
    explicit ClearDialogPresetRequestHandler(RequestHandler* successor) : SubRequestHandler(successor) {}

    CorvelReply HandleRequest(const CorvelRequest& request, msgpack::zone& zone) override;

    CorvelReply ApplyPresetToClearDialog(std::int32_t deviceType, const ClearDialogPresetState& state,
                                         std::int32_t levelValue, std::int32_t protocolVersion);
    bool PublishPresetState(std::int32_t deviceType, const ClearDialogPresetState& state);
    bool PublishClearDialogConfig(const ClearDialogPresetConfig& configuration);

    const ClearDialogPresetState& GetState(std::int32_t deviceType) const { return m_states.at(deviceType); }
    const ClearDialogPresetConfig& GetConfig() const { return m_config; }

private:
    std::array<ClearDialogPresetState, DeviceTypeCount> m_states;
    ClearDialogPresetConfig m_config;
};

}  // namespace Kiv::RequestHandler
