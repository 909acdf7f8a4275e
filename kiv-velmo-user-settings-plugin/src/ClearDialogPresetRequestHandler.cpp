/*
 * Translates a two-step dialog preset (0 low, 1 high) per device type into the numeric level that
 * the clear dialog topic takes, and sends it down the chain. HandleRequest gives HandleSetState
 * two callbacks: the first sorts entries into configuration changes, preset changes and entries to
 * forward, the second applies them. The configured low and high levels and the last preset of each
 * device type persist between requests. A preset is stored and published after the successor has
 * accepted the translated entry, so stored state follows what was applied.
 */
#include "kiv/user-settings/ClearDialogPresetRequestHandler.h"

#include "kiv/hub-core/StateTopic.h"
#include "kiv/user-settings/ClearDialogRequestHandler.h"

#include <spdlog/spdlog.h>

#include <optional>

namespace Kiv::RequestHandler {

namespace {

// The configuration topic carries no device type: one pair of levels serves all of them. Pieces
// after configMap are tolerated.
bool IsConfigTopic(std::string_view topic)
{
    const std::vector<std::string_view> pieces = SplitString(topic, '/');
    return pieces.size() >= 3 && pieces[0] == "v0" && pieces[1] == "cleardialog" && pieces[2] == "configMap";
}

// An unset field means that the request did not mention it, and the current configuration value is
// kept.
struct ConfigChange {
    std::optional<std::int32_t> low;
    std::optional<std::int32_t> high;
    std::optional<bool> available;
};

// Unknown keys are ignored, whereas a wrong type throws and leads the caller to refuse the
// request. {"cleardialogLevel": {"high": 9}} sets high alone.
ConfigChange ReadConfigChange(const msgpack::object& value)
{
    ConfigChange change;
    const msgpack::object_map& map = ReadStringKeyMap(value);
    for (std::uint32_t i = 0; i < map.size; ++i) {
        const std::string_view key = KeyOf(map.ptr[i]);
        if (key == "cleardialogLevel") {
            const msgpack::object_map& levels = ReadStringKeyMap(map.ptr[i].val);
            for (std::uint32_t j = 0; j < levels.size; ++j) {
                const std::string_view level = KeyOf(levels.ptr[j]);
                if (level == "low") change.low = ReadInteger(levels.ptr[j].val);
                if (level == "high") change.high = ReadInteger(levels.ptr[j].val);
            }
        } else if (key == "available") {
            change.available = ReadBoolean(map.ptr[i].val);
        }
    }
    return change;
}

// As with the configuration, unset fields fall back to the stored preset of that device type.
struct PresetChange {
    std::int32_t deviceType;
    std::optional<bool> enabled;
    std::optional<std::int32_t> level;
};

}  // namespace

// Names the topic under which a preset is published and by which it is listed as applied. Device
// type 3 gives a topic ending in "/custom/cleardialogpreset/stateMap/3/".
std::string ClearDialogPresetTopic(std::int32_t deviceType)
{
    return GetTopicVersionPrefix(0) + "/custom/cleardialogpreset/stateMap/" + std::to_string(deviceType) + "/";
}

CorvelReply ClearDialogPresetRequestHandler::HandleRequest(const CorvelRequest& request, msgpack::zone& zone)
{
    const std::int32_t version = request.protocolVersion;
    // Everything is read first: a malformed entry refuses the request before anything changes.
    std::vector<ConfigChange> configChanges;
    std::vector<PresetChange> presetChanges;
    const auto read = [&](const std::string& topic, const msgpack::object& value,
                          CorvelRequestSetState& forward) -> std::optional<CorvelReply> {
        // Configuration entries are consumed here and not put into the forwarded map.
        if (IsConfigTopic(topic)) {
            try {
                configChanges.push_back(ReadConfigChange(value));
            } catch (const std::exception& e) {
                spdlog::warn("[custom] Failed to deserialise Clear Dialog config map: {}", e.what());
                return CorvelReplyError(version, kCorvelRequestError,
                                        "Invalid Clear Dialog config map (\"low\" and \"high\" must be integers, "
                                        "\"available\" a boolean)");
            }
            return std::nullopt;
        }
        const CustomTopic custom = ParseCustomTopic(topic);
        // Entries that are not presets travel on untouched, which includes the plain cleardialog
        // topic that this handler itself sends.
        if (!custom.valid || custom.area != "cleardialogpreset") {
            forward.stateMap.emplace(topic, value);
            return std::nullopt;
        }
        SwitchedLevel level;
        // A returned value is the refusal for a malformed entry; otherwise level holds the fields
        // that were present.
        if (auto failure = ReadSwitchedEntry(topic, value, "Clear Dialog preset state", "cleardialogEnabled",
                                             "cleardialogLevel", version, level)) {
            return failure;
        }
        presetChanges.push_back(PresetChange{custom.deviceType, level.enabled, level.level});
        return std::nullopt;
    };
    const auto finish = [&](const CorvelRequestSetState&) -> std::optional<CorvelReply> {
        // The configuration first, so that presets of the same request use it.
        const bool configChanged = !configChanges.empty();
        // Later changes in the same request override earlier ones field by field. Presets applied
        // in former requests are not sent again, so a new low or high level reaches a device with
        // its next preset change.
        for (const ConfigChange& change : configChanges) {
            if (change.low) m_config.low = *change.low;
            if (change.high) m_config.high = *change.high;
            if (change.available) m_config.available = *change.available;
        }

        std::vector<std::string> applied;
        for (const PresetChange& change : presetChanges) {
            // An entry with neither field causes no send and no publication, and is not listed as
            // applied.
            if (!change.enabled && !change.level) continue;
            // A copy, so that a failed apply leaves the stored preset as it was. An unknown device
            // type starts from the default state.
            ClearDialogPresetState next = m_states[change.deviceType];
            if (change.enabled) next.cleardialogEnabled = *change.enabled;
            if (change.level) next.cleardialogLevel = *change.level;
            if (next.cleardialogLevel != 0 && next.cleardialogLevel != 1) {
                spdlog::warn("[custom] Invalid Clear Dialog level {}. Valid values are 0 (low) and 1 (high).",
                             next.cleardialogLevel);
                // The nearer step is applied, and so stored and published.
                next.cleardialogLevel = next.cleardialogLevel < 1 ? 0 : 1;
            }
            // The step selects a configured level: with low 3 and high 9, step 1 sends 9 and step
            // 0 sends 3.
            const std::int32_t levelValue = next.cleardialogLevel == 0 ? m_config.low : m_config.high;
            const CorvelReply reply = ApplyPresetToClearDialog(change.deviceType, next, levelValue, version);
            if (const auto* error = std::get_if<CorvelReplyError>(&reply)) {
                // The new configuration is already in m_config at this point, so it is published
                // even though the request fails. Presets applied before the failing one remain,
                // and their topics go into the report.
                if (configChanged) PublishClearDialogConfig(m_config);
                return ReportApplied(CorvelReplyError(version, kCorvelExecutionError,
                                        "Clear Dialog preset translation succeeded but downstream apply failed (" +
                                            ErrorText(*error) + ")"),
                                     applied);
            }
            // Stored after the successor's reply, then published from the same value, so both show
            // the corrected step.
            m_states[change.deviceType] = next;
            PublishPresetState(change.deviceType, next);
            applied.push_back(ClearDialogPresetTopic(change.deviceType));
        }

        if (configChanged) PublishClearDialogConfig(m_config);
        return std::nullopt;
    };
    return HandleSetState(request, zone, 2, read, finish);
}

// Sends one cleardialog entry with the translated level and the switch, and returns the
// successor's reply for the caller to judge. Both fields are sent even if the request changed just
// one of them.
CorvelReply ClearDialogPresetRequestHandler::ApplyPresetToClearDialog(std::int32_t deviceType,
                                                                      const ClearDialogPresetState& state,
                                                                      std::int32_t levelValue,
                                                                      std::int32_t protocolVersion)
{
    // The map object points into this zone, so the zone has to outlive the Send call.
    msgpack::zone zone(ZoneChunkSize);
    CorvelRequestSetState request;
    request.protocolVersion = protocolVersion;
    request.stateMap.emplace(ClearDialogTopic(deviceType),
                             MakeMapObject(zone, {{"value", msgpack::object(levelValue)},
                                                  {"enabled", msgpack::object(state.cleardialogEnabled)}}));
    return Send(request, zone);
}

// Publishes the step, 0 or 1, not the level it was translated to.
bool ClearDialogPresetRequestHandler::PublishPresetState(std::int32_t deviceType, const ClearDialogPresetState& state)
{
    msgpack::zone zone(ZoneChunkSize);
    const msgpack::object value =
        MakeMapObject(zone, {{"cleardialogLevel", msgpack::object(state.cleardialogLevel)},
                             {"cleardialogEnabled", msgpack::object(state.cleardialogEnabled)}});
    return Publish(ClearDialogPresetTopic(deviceType), value, zone);
}

bool ClearDialogPresetRequestHandler::PublishClearDialogConfig(const ClearDialogPresetConfig& configuration)
{
    msgpack::zone zone(ZoneChunkSize);
    // The inner map is built in the same zone as the outer one, because the outer map refers to it
    // until Publish has returned.
    const msgpack::object levels = MakeMapObject(
        zone, {{"low", msgpack::object(configuration.low)}, {"high", msgpack::object(configuration.high)}});
    const msgpack::object value =
        MakeMapObject(zone, {{"cleardialogLevel", levels}, {"available", msgpack::object(configuration.available)}});
    return Publish(ClearDialogConfigTopic, value, zone);
}

}  // namespace Kiv::RequestHandler
