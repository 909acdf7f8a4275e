/*
 * Applies the dialog level and switch of a device type by editing the effect's parameter image and
 * writing it back as a tuning. HandleRequest collects the cleardialog entries first, then runs
 * Apply on them in turn. Apply starts from the tuning read through the chain, or from the image
 * held here if there is none, changes the level, sends the tuning and publishes the result. The
 * held images start from the effect's default parameters.
 */
#include "kiv/user-settings/ClearDialogRequestHandler.h"

#include "kiv/hub-core/StateTopic.h"

#include <spdlog/spdlog.h>

#include <algorithm>

namespace Kiv::RequestHandler {

namespace {

constexpr std::int32_t kClearDialogBusType = 0;
constexpr std::int32_t kClearDialogSdkIndex = 0;

// Reading and writing build the key here, so both address the same tuning. Changing one part of
// the key would point the handler at a different tuning.
std::string TuningKeyOf(std::int32_t deviceType)
{
    return MakeTuningKey(deviceType, kClearDialogBusType, ClearDialogueSdkUuid, kClearDialogSdkIndex,
                         ClearDialogContentMode);
}

}  // namespace

std::string ClearDialogTopic(std::int32_t deviceType)
{
    return GetTopicVersionPrefix(0) + "/custom/cleardialog/stateMap/" + std::to_string(deviceType) + "/";
}

// Failure to load the definitions does not prevent construction; it is logged and the definition
// stays null.
ClearDialogRequestHandler::ClearDialogRequestHandler(RequestHandler* successor) : SubRequestHandler(successor)
{
    Kiv::GenericSdk::IDefinition* definition = nullptr;
    try {
        definition = FindSdkDefinition(ClearDialogueSdkUuid, ClearDialogueParametersVersion);
    } catch (const std::exception& e) {
        spdlog::error("[custom] Effect definitions could not be loaded: {}", e.what());
    }
    Kiv::PluginCore::Ref<Kiv::GenericSdk::IParameterGroup> defaults = CreateDefaultParameters(definition);
    for (std::int32_t d = 0; d < DeviceTypeCount; ++d) {
        // One set of defaults is serialised into the image of each device type. On failure the
        // image is cleared, so no partly written data is kept as a starting point.
        if (!WriteParametersImage(defaults.Get(), m_images[d])) {
            spdlog::warn("[custom] Failed to initialise default Clear Dialog preset tuning for device type {}", d);
            m_images[d].clear();
        }
    }
}

CorvelReply ClearDialogRequestHandler::HandleRequest(const CorvelRequest& request, msgpack::zone& zone)
{
    // Every clear dialog entry is read before any is applied: a malformed one
    // refuses the request and nothing of it is applied.
    std::vector<Setting> settings;
    const auto read = [&](const std::string& topic, const msgpack::object& value,
                          CorvelRequestSetState& forward) -> std::optional<CorvelReply> {
        const CustomTopic custom = ParseCustomTopic(topic);
        // Topics of other areas, or ones that do not parse, are forwarded unchanged.
        if (!custom.valid || custom.area != "cleardialog") {
            forward.stateMap.emplace(topic, value);
            return std::nullopt;
        }
        SwitchedLevel level;
        if (auto failure = ReadSwitchedEntry(topic, value, "Clear Dialog state", "enabled", "value",
                                             request.protocolVersion, level)) {
            return failure;
        }
        settings.push_back(Setting{custom.deviceType, level.enabled, level.level});
        return std::nullopt;
    };
    const auto finish = [&](const CorvelRequestSetState& forward) {
        // The first callback applies a setting, the second names its topic. Settings run in the
        // order in which they were read.
        auto failure = ApplyInTurn(
            settings, [&](const Setting& setting) { return Apply(setting, request.protocolVersion, zone); },
            [](const Setting& setting) { return ClearDialogTopic(setting.deviceType); });
        if (!failure && forward.stateMap.empty()) spdlog::info("[custom] State map processed successfully");
        return failure;
    };
    return HandleSetState(request, zone, 1, read, finish);
}

// Returns nothing on success and the error reply otherwise. The switch and image read from the
// tuning are taken over at once, even if a later step fails; the requested values are stored after
// the write succeeded.
std::optional<CorvelReply> ClearDialogRequestHandler::Apply(const Setting& setting, std::int32_t protocolVersion,
                                                            msgpack::zone& zone)
{
    const std::int32_t d = setting.deviceType;
    HeldTuning working;
    if (std::optional<HeldTuning> tuning = GetClearDialogTuning(d, zone)) {
        m_states[d].enabled = tuning->sdkEnabled;
        // Copied before the tuning is moved into working below. The stored level is not refreshed
        // from the image: it remains the last one set through this handler.
        m_images[d] = tuning->payload;
        spdlog::info("[custom] Settings updated from clear dialog tuning for device type {}", d);
        working = std::move(*tuning);
    } else {
        // Without a tuning the held image is the base. The false switch is a starting value,
        // replaced further down when the request has a field to apply.
        working = HeldTuning{ClearDialogueParametersVersion, m_images[d], false};
    }

    ClearDialogState next = m_states[d];
    // With neither field present nothing is sent, but the state is still published below.
    if (setting.enabled || setting.value) {
        if (setting.enabled) next.enabled = *setting.enabled;
        if (setting.value) next.value = *setting.value;
        working.sdkEnabled = next.enabled;
        // ApplyLevel works on a copy, so a failure leaves the working payload intact. It may also
        // adjust next.value to the range of the parameter.
        std::vector<std::uint8_t> payload = working.payload;
        if (ApplyLevel(payload, next.value)) {
            working.payload = std::move(payload);
        } else if (setting.value) {
            const std::string text = "Clear Dialog level could not be applied for device type " + std::to_string(d) +
                                     " (no clear dialogue parameters)";
            spdlog::warn("[custom] {}", text);
            return CorvelReplyError(protocolVersion, kCorvelExecutionError, text);
        }
        const CorvelReply reply = SendClearDialogTuning(d, working, zone);
        if (const auto* error = std::get_if<CorvelReplyError>(&reply)) {
            const std::string text = "Clear Dialog Settings could not be applied (" + ErrorText(*error) + ")";
            spdlog::warn("[custom] {}", text);
            return CorvelReplyError(protocolVersion, kCorvelExecutionError, text);
        }
    }
    // Past this point the tuning was accepted or nothing needed sending, so the held image and
    // state can follow.
    m_images[d] = working.payload;
    m_states[d] = next;
    PublishClearDialogState(d, next);
    return std::nullopt;
}

// Rewrites the payload with the level and reports the level used through value. With a range of 0
// to 10, a request for 14 writes 10 and the caller stores and publishes 10.
bool ClearDialogRequestHandler::ApplyLevel(std::vector<std::uint8_t>& payload, std::int32_t& value)
{
    Kiv::GenericSdk::IDefinition* definition = FindSdkDefinition(ClearDialogueSdkUuid, ClearDialogueParametersVersion);
    Kiv::PluginCore::Ref<Kiv::GenericSdk::IParameterGroup> group = ReadParametersImage(definition, payload);
    Kiv::PluginCore::Ref<Kiv::PluginCore::IIntegerParameter> level =
        FindIntegerParameter(group.Get(), ClearDialogueLevelParameterId);
    if (!level) return false;
    // The level the effect can take, so that what is published is what is applied.
    value = std::clamp(value, level->GetMinimum(), level->GetMaximum());
    level->SetValue(value);
    // The level is read back before the image is written, so a parameter that did not take the
    // value counts as a failure and the payload is not replaced.
    return level->GetValue() == value && WriteParametersImage(group.Get(), payload);
}

std::optional<HeldTuning> ClearDialogRequestHandler::GetClearDialogTuning(std::int32_t deviceType, msgpack::zone& zone)
{
    return ReadTuning(TuningKeyOf(deviceType), deviceType, ClearDialogueParametersVersion, zone);
}

CorvelReply ClearDialogRequestHandler::SendClearDialogTuning(std::int32_t deviceType, const HeldTuning& tuning,
                                                             msgpack::zone& zone)
{
    return WriteTuning(TuningKeyOf(deviceType), tuning, zone);
}

// Publishes the full state, level and switch, even if one of them was changed.
bool ClearDialogRequestHandler::PublishClearDialogState(std::int32_t deviceType, const ClearDialogState& state)
{
    msgpack::zone zone(ZoneChunkSize);
    const msgpack::object value =
        MakeMapObject(zone, {{"value", msgpack::object(state.value)}, {"enabled", msgpack::object(state.enabled)}});
    return Publish(ClearDialogTopic(deviceType), value, zone);
}

}  // namespace Kiv::RequestHandler
