/*
 * Turns SetState entries under the "geq" topic into changes to an equaliser parameter image, then
 * stores and publishes the result. Each entry is first read into a Change holding a full set of
 * settings, without altering the stored settings; Apply later writes those gains into a copy of
 * the held image, sends it as a tuning and publishes the new settings. Both stages share m_states,
 * which holds the settings and image last accepted for a device type, so ReadEntry must have
 * created that state before Apply dereferences it.
 */
#include "kiv/user-settings/GeqSettingsRequestHandler.h"

#include "kiv/hub-core/StateTopic.h"
#include "kiv/plugin-core/InterfaceIds.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace Kiv::RequestHandler {

using Kiv::PluginCore::IArrayParameter;
using Kiv::PluginCore::IFloatParameter;
using Kiv::PluginCore::Ref;

namespace {

// Becomes the bus-type segment of the tuning key that Apply writes to, so another value would
// address a different tuning.
constexpr std::int32_t kGeqBusType = 1;

CorvelReply Error(std::int32_t version, std::int32_t code, const std::string& text)
{
    return CorvelReplyError(version, code, text);
}

// A band's gain, limited, when its map holds one; throws msgpack::type_error.
std::optional<float> ReadBandGain(const msgpack::object& band)
{
    const msgpack::object_map& fields = ReadStringKeyMap(band);
    std::optional<float> gain;
    for (std::uint32_t i = 0; i < fields.size; ++i) {
        if (KeyOf(fields.ptr[i]) != "gain") continue;
        const float number = ReadFiniteNumber(fields.ptr[i].val);
        // ReadFiniteNumber has already thrown for NaN and infinity, so the clamp sees only real
        // numbers; one below -GeqGainLimit becomes -GeqGainLimit. If "gain" is repeated, the last
        // one counts.
        gain = std::clamp(number, -GeqGainLimit, GeqGainLimit);
    }
    return gain;
}

// Rebuilds a parameter group from the image and reads the gains out of it. A single missing band
// gives nullopt, so callers never see partly filled settings. The enabled flag comes from the
// tuning, not from the image.
std::optional<GeqSettings> ReadGeqSettings(const HeldTuning& tuning)
{
    if (tuning.formatVersion != GeqParametersVersion) {
        spdlog::error("[geq] Dynamically loaded SDK parameters version ({}) does not match version retrieved from "
                      "tuning ({})",
                      GeqParametersVersion, tuning.formatVersion);
        return std::nullopt;
    }
    auto* definition = FindSdkDefinition(GeqSdkUuid, GeqParametersVersion);
    auto group = ReadParametersImage(definition, tuning.payload);
    Ref<IArrayParameter> array = FindArrayParameter(group.Get(), GeqBandGainsParameterId);
    if (!array) return std::nullopt;
    GeqSettings settings;
    settings.enabled = tuning.sdkEnabled;
    for (std::uint32_t i = 0; i < GeqBandCount; ++i) {
        Ref<IFloatParameter> member = FindFloatMember(array.Get(), i);
        if (!member) return std::nullopt;
        settings.gains[i] = member->GetValue();
    }
    return settings;
}

}  // namespace

// For device type 3 this gives "<prefix>/geq/stateMap/3/". ReadSettingTopic insists on the
// trailing slash, so a published topic can be sent back as a request.
std::string GeqTopic(std::int32_t deviceType)
{
    return GetTopicVersionPrefix(0) + "/geq/stateMap/" + std::to_string(deviceType) + "/";
}

// Slot 0 holds "enabled" and slot 1 + i holds "band<i>", each band being a nested map with one
// "gain", which is the shape ReadEntry accepts. Slots and key texts live in the zone, so the
// result must not outlive it.
msgpack::object PackGeqSettings(const GeqSettings& settings, msgpack::zone& zone)
{
    msgpack::object object;
    object.type = msgpack::type::MAP;
    object.via.map.size = 1 + GeqBandCount;
    object.via.map.ptr = static_cast<msgpack::object_kv*>(zone.allocate_align(
        sizeof(msgpack::object_kv) * (1 + GeqBandCount), MSGPACK_ZONE_ALIGNOF(msgpack::object_kv)));
    object.via.map.ptr[0].key = msgpack::object("enabled", zone);
    object.via.map.ptr[0].val = msgpack::object(settings.enabled);
    for (std::size_t i = 0; i < GeqBandCount; ++i) {
        msgpack::object gain;
        gain.type = msgpack::type::FLOAT32;
        // msgpack objects keep both float widths in via.f64; the FLOAT32 type set above makes the
        // packer write four bytes.
        gain.via.f64 = settings.gains[i];
        object.via.map.ptr[1 + i].key = msgpack::object("band" + std::to_string(i), zone);
        object.via.map.ptr[1 + i].val = MakeMapObject(zone, {{"gain", gain}});
    }
    return object;
}

Ref<IArrayParameter> FindArrayParameter(Kiv::GenericSdk::IParameterGroup* group, std::uint32_t id)
{
    return FindParameter<IArrayParameter>(group, id, Kiv::PluginCore::IID_IArrayParameter);
}

Ref<IFloatParameter> FindFloatMember(IArrayParameter* array, std::uint32_t id)
{
    return FindMember<IFloatParameter>(array, id, Kiv::PluginCore::IID_IFloatParameter);
}

// Gives nullopt until ReadEntry has created a state for the device type. The at() call throws
// std::out_of_range for a device type that m_states does not hold.
std::optional<GeqSettings> GeqSettingsRequestHandler::GetSettings(std::int32_t deviceType) const
{
    const auto& state = m_states.at(deviceType);
    if (!state) return std::nullopt;
    return state->settings;
}

// Writes the SDK's default parameters to an image and reads the settings back from it, so that
// settings and image agree from the start. A new state begins disabled.
std::optional<GeqSettingsRequestHandler::DeviceState> GeqSettingsRequestHandler::CreateDeviceState()
{
    auto* definition = FindSdkDefinition(GeqSdkUuid, GeqParametersVersion);
    auto defaults = CreateDefaultParameters(definition);
    HeldTuning tuning{GeqParametersVersion, {}, false};
    if (!WriteParametersImage(defaults.Get(), tuning.payload)) return std::nullopt;
    std::optional<GeqSettings> settings = ReadGeqSettings(tuning);
    if (!settings) return std::nullopt;
    return DeviceState{*settings, std::move(tuning)};
}

CorvelReply GeqSettingsRequestHandler::HandleRequest(const CorvelRequest& request, msgpack::zone& zone)
{
    const std::int32_t version = request.protocolVersion;
    std::vector<Change> changes;
    const auto read = [&](const std::string& topic, const msgpack::object& value,
                          CorvelRequestSetState& forward) -> std::optional<CorvelReply> {
        const std::vector<std::string_view> pieces = SplitString(topic, '/');
        // Only the first two pieces decide whether an entry belongs here. A "geq" topic that is
        // malformed further on therefore gets an error from ReadEntry instead of being forwarded.
        if (pieces.size() < 2 || pieces[0] != GetTopicVersionPrefix(0) || pieces[1] != "geq") {
            forward.stateMap.emplace(topic, value);
            return std::nullopt;
        }
        return ReadEntry(topic, value, version, changes);
    };
    const auto finish = [&](const CorvelRequestSetState&) {
        return ApplyInTurn(
            changes, [&](const Change& change) { return Apply(change, version, zone); },
            [](const Change& change) { return GeqTopic(change.deviceType); });
    };
    return HandleSetState(request, zone, 1, read, finish);
}

std::optional<CorvelReply> GeqSettingsRequestHandler::ReadEntry(const std::string& topic, const msgpack::object& value,
                                                                std::int32_t version, std::vector<Change>& changes)
{
    const SettingTopic setting = ReadSettingTopic(SplitString(topic, '/'), 2, "Set GEQ Settings");
    if (!setting.error.empty()) return Error(version, kCorvelRequestError, setting.error);
    const std::int32_t d = setting.deviceType;
    spdlog::info("[geq] Set settings for device type: {}", d);
    // ReadSettingTopic has limited d to 0 up to DeviceTypeCount - 1. When creation fails the slot
    // stays empty, so the next request for this device type tries again.
    if (!m_states[d]) m_states[d] = CreateDeviceState();
    if (!m_states[d]) {
        return Error(version, kCorvelExecutionError,
                     "INFO: GEQ is disabled for this device type as no tuning could be created");
    }
    // A later entry of the same device type builds on an earlier one.
    GeqSettings working = m_states[d]->settings;
    // The newest change is found first. If one entry sets band 0 and the next sets band 1, the
    // second Change carries both, and applying it does not undo the first.
    for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
        if (it->deviceType == d) {
            working = it->settings;
            break;
        }
    }
    bool changed = false;
    try {
        const msgpack::object_map& map = ReadStringKeyMap(value);
        // Collecting the fields by key first means that only the last of any repeated keys is
        // read. Iteration is in key order, so "band01" is handled before "band1", and "band1" wins
        // though both mean index 1.
        std::map<std::string_view, const msgpack::object*> keyed;
        for (std::uint32_t i = 0; i < map.size; ++i) keyed[KeyOf(map.ptr[i])] = &map.ptr[i].val;
        for (const auto& [key, field] : keyed) {
            if (key == "enabled") {
                working.enabled = ReadBoolean(*field);
                changed = true;
                spdlog::info("[geq] GEQ is {}", working.enabled ? "enabled" : "disabled");
                continue;
            }
            // Other keys are ignored, but whatever follows "band" must be a number: "band" alone
            // and "bandwidth" both fail the whole entry.
            if (key.substr(0, 4) != "band") continue;
            const std::optional<std::uint32_t> index = ReadDecimal(key.substr(4));
            if (!index) return Error(version, kCorvelRequestError, "Invalid band index in Set GEQ Settings request");
            if (*index >= GeqBandCount) {
                return Error(version, kCorvelRequestError, "Band index out of range in Set GEQ Settings request");
            }
            // A band without a gain stays as it is.
            if (const std::optional<float> gain = ReadBandGain(*field)) {
                working.gains[*index] = *gain;
                changed = true;
                spdlog::info("[geq] Setting band {} with gain {:+}", *index, *gain);
            }
        }
    } catch (const std::exception&) {
        // Non-finite gains are refused here too.
        return Error(version, kCorvelRequestError, "Invalid GEQ state map in Set GEQ Settings request");
    }
    // An entry that named no known setting adds no change, so it causes neither a tuning write nor
    // a publication.
    if (changed) changes.push_back({d, working});
    return std::nullopt;
}

std::optional<CorvelReply> GeqSettingsRequestHandler::Apply(const Change& change, std::int32_t version,
                                                            msgpack::zone& zone)
{
    DeviceState& state = *m_states[change.deviceType];
    // Work happens on a copy of the held image, so every error return below leaves the state as it
    // was.
    HeldTuning tuning{state.tuning.formatVersion, state.tuning.payload, change.settings.enabled};
    auto* definition = FindSdkDefinition(GeqSdkUuid, GeqParametersVersion);
    auto group = ReadParametersImage(definition, tuning.payload);
    Ref<IArrayParameter> array = FindArrayParameter(group.Get(), GeqBandGainsParameterId);
    bool applied = false;
    if (array) {
        applied = true;
        for (std::uint32_t i = 0; i < GeqBandCount && i < array->GetCount(); ++i) {
            Ref<IFloatParameter> member = FindFloatMember(array.Get(), i);
            if (!member) {
                applied = false;
                continue;
            }
            member->SetValue(change.settings.gains[i]);
            // Reading the gain back catches a parameter that refused or adjusted it. Once applied
            // is false it stays false, and the image is then not written.
            applied = applied && member->GetValue() == change.settings.gains[i];
        }
        applied = applied && WriteParametersImage(group.Get(), tuning.payload);
    }
    if (!applied) {
        const std::string text = "GEQ Settings could not be applied (the band gains could not be set)";
        spdlog::warn("[geq] {}", text);
        return Error(version, kCorvelExecutionError, text);
    }

    const CorvelReply reply = WriteTuning(MakeTuningKey(change.deviceType, kGeqBusType, GeqSdkUuid, 0, ""), tuning, zone);
    if (const auto* error = std::get_if<CorvelReplyError>(&reply)) {
        const std::string text = "GEQ Settings could not be applied (" + ErrorText(*error) + ")";
        spdlog::warn("[geq] {}", text);
        return Error(version, kCorvelExecutionError, text);
    }
    // The state moves on only after the tuning write returned no error. The new image becomes the
    // base for the next change.
    state = DeviceState{change.settings, std::move(tuning)};
    // The published map is needed only for this call, so it gets a zone that is freed on return
    // instead of growing the caller's.
    msgpack::zone own(ZoneChunkSize);
    Publish(GeqTopic(change.deviceType), PackGeqSettings(change.settings, own), own);
    return std::nullopt;
}

}  // namespace Kiv::RequestHandler
