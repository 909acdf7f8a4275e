/*
 * Applies bass, treble, dialog and stereo widening settings per device type by editing each
 * effect's parameter image and writing it as a tuning. HandleRequest reads the tone, dialog and
 * spatial entries into Change records, and Apply then merges each record over the stored settings.
 * Apply refreshes flags and images from the current tunings first, writes the effects in a fixed
 * order and publishes the three areas together at the end. Settings are committed once all the
 * effects have been handled, while each image is kept as soon as its own write succeeds.
 */
#include "kiv/user-settings/CustomSettingsRequestHandler.h"

#include "kiv/hub-core/StateTopic.h"
#include "kiv/plugin-core/InterfaceIds.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>

namespace Kiv::RequestHandler {

using Kiv::PluginCore::IEnumOption;
using Kiv::PluginCore::IEnumOptionEnumerable;
using Kiv::PluginCore::IEnumParameter;
using Kiv::PluginCore::IFloatParameter;
using Kiv::PluginCore::Ref;

namespace {

// The two accepted spatial modes. ReadEntry refuses other texts, and SetStereoMode maps these to
// options 1 and 2.
constexpr const char* kInFront = "KivContentSdkInFront";
constexpr const char* kWide = "KivContentSdkWide";

// What distinguishes one effect from another when its tuning key is built and its parameter is
// looked up.
struct EffectFacts {
    KivUuid uuid;
    std::int32_t busType;
    std::uint32_t parameterId;
    const char* name;      // in logs
    const char* replyName;  // in replies
};
// Indexed by the Effect enumerators, so the rows have to stay in their order. The virtualiser
// comes last because its index also serves as the number of effects that have a level.
constexpr EffectFacts kEffects[CustomSettingsRequestHandler::EffectCount] = {
    {BassSdkUuid, 1, 3, "bass", "Bass"},
    {TrebleSdkUuid, 1, 2, "treble", "Treble"},
    {DialogSdkUuid, 1, 2, "dialog", "Dialog"},
    {VirtualiserSdkUuid, 0, 4, "stereo widener", "Virtualiser"},
};

// Used for reading and for writing, so that a tuning is written back under the key it was read
// from.
std::string TuningKeyOf(std::int32_t deviceType, CustomSettingsRequestHandler::Effect effect)
{
    return MakeTuningKey(deviceType, kEffects[effect].busType, kEffects[effect].uuid, 0, CustomContentMode);
}

// Sets the level in the image; a level outside the parameter's range leaves
// the image's level as it was. False when there is no definition, image or
// parameter, or the image cannot be written.
bool SetLevel(CustomSettingsRequestHandler::Effect effect, std::vector<std::uint8_t>& image, float level)
{
    auto group = ReadParametersImage(FindSdkDefinition(kEffects[effect].uuid, ToneParametersVersion), image);
    Ref<IFloatParameter> parameter =
        FindParameter<IFloatParameter>(group.Get(), kEffects[effect].parameterId, Kiv::PluginCore::IID_IFloatParameter);
    if (!parameter) return false;
    // The level is not read back, so a true result says that the image was written, not that the
    // parameter took the level.
    parameter->SetValue(level);
    return WriteParametersImage(group.Get(), image);
}

// The virtualiser's stereo mode: 0 off, 1 in front, 2 wide.
bool SetStereoMode(std::vector<std::uint8_t>& image, const SpatialSettings& spatial)
{
    // Switched off means option 0 whatever the mode says; the mode stays in the settings and
    // applies again once the effect is enabled.
    std::int32_t option = 0;
    if (spatial.enabled) {
        if (spatial.mode == kInFront) {
            option = 1;
        } else if (spatial.mode == kWide) {
            option = 2;
        } else {
            // Enabled without one of the two known modes: the image is left alone and the caller
            // decides whether that is an error.
            return false;
        }
    }
    auto group = ReadParametersImage(
        FindSdkDefinition(kEffects[CustomSettingsRequestHandler::Virtualiser].uuid, ToneParametersVersion), image);
    Ref<IEnumParameter> enumeration = FindParameter<IEnumParameter>(
        group.Get(), kEffects[CustomSettingsRequestHandler::Virtualiser].parameterId, Kiv::PluginCore::IID_IEnumParameter);
    if (!enumeration) return false;
    // The parameter is set through one of its own option objects rather than a number, so the
    // option with the wanted value has to be searched for.
    Ref<IEnumOptionEnumerable> options(enumeration->GetOptions());
    if (!options) return false;
    bool selected = false;
    options->Reset();
    // Next yields a null reference at the end of the list, which ends the loop.
    for (Ref<IEnumOption> candidate(options->Next()); candidate; candidate.Reset(options->Next())) {
        if (candidate->GetValue() != option) continue;
        enumeration->SetValue(candidate.Get());
        selected = true;
    }
    // If the effect offers no such option the image is not rewritten, and the result is false.
    return selected && WriteParametersImage(group.Get(), image);
}

// msgpack holds both float widths in the same double member, and the type tag decides that four
// bytes are packed.
msgpack::object Float32(float value)
{
    msgpack::object object;
    object.type = msgpack::type::FLOAT32;
    object.via.f64 = value;
    return object;
}

}  // namespace

// Device type 3 in the area "tone" gives a topic ending in "/custom/tone/stateMap/3/".
std::string CustomTopic(std::string_view area, std::int32_t deviceType)
{
    return GetTopicVersionPrefix(0) + "/custom/" + std::string(area) + "/stateMap/" + std::to_string(deviceType) + "/";
}

// Gives each device type an image of the default parameters per effect. A failed load is logged
// for that effect and the others are still tried.
CustomSettingsRequestHandler::CustomSettingsRequestHandler(RequestHandler* successor) : SubRequestHandler(successor)
{
    for (std::size_t effect = 0; effect < EffectCount; ++effect) {
        Kiv::GenericSdk::IDefinition* definition = nullptr;
        try {
            definition = FindSdkDefinition(kEffects[effect].uuid, ToneParametersVersion);
        } catch (const std::exception& e) {
            spdlog::error("[custom] Effect definitions could not be loaded: {}", e.what());
        }
        auto defaults = CreateDefaultParameters(definition);
        for (DeviceState& state : m_states) {
            // An image that cannot be written is emptied, so no partial data serves as a base
            // later.
            if (!WriteParametersImage(defaults.Get(), state.images[effect])) state.images[effect].clear();
        }
    }
}

CorvelReply CustomSettingsRequestHandler::HandleRequest(const CorvelRequest& request, msgpack::zone& zone)
{
    const std::int32_t version = request.protocolVersion;
    std::vector<Change> changes;
    const auto read = [&](const std::string& topic, const msgpack::object& value,
                          CorvelRequestSetState& forward) -> std::optional<CorvelReply> {
        const std::vector<std::string_view> pieces = SplitString(topic, '/');
        // Entries outside the three areas are forwarded. Once the area matches, the rest of the
        // topic has to be valid: an error there refuses the request instead of passing the entry
        // on.
        if (pieces.size() < 3 || pieces[0] != GetTopicVersionPrefix(0) || pieces[1] != "custom" ||
            (pieces[2] != "tone" && pieces[2] != "dialog" && pieces[2] != "spatial")) {
            forward.stateMap.emplace(topic, value);
            return std::nullopt;
        }
        const SettingTopic setting = ReadSettingTopic(pieces, 3, "Set Custom Settings");
        if (!setting.error.empty()) return CorvelReplyError(version, kCorvelRequestError, setting.error);
        spdlog::info("[custom] Set settings for area: \"{}\" device type: {}", std::string(pieces[2]), setting.deviceType);
        // Flags, levels and mode start unset. The original topic is kept so that ApplyInTurn can
        // name the entry as it was sent.
        Change change{setting.deviceType, {}, {}, {}, topic};
        // A malformed entry is refused while reading, before Apply has run for the entries ahead
        // of it.
        if (auto failure = ReadEntry(pieces[2], value, version, change)) return failure;
        changes.push_back(std::move(change));
        return std::nullopt;
    };
    const auto finish = [&](const CorvelRequestSetState& forward) {
        auto failure = ApplyInTurn(
            changes, [&](const Change& change) { return Apply(change, version); },
            [](const Change& change) { return change.topic; });
        if (!failure && forward.stateMap.empty()) spdlog::info("[custom] State map processed successfully");
        return failure;
    };
    return HandleSetState(request, zone, 1, read, finish);
}

// Fills in just the fields that are present. An unrecognised key is logged and ignored, but a
// known key with a value of the wrong type refuses the entry.
std::optional<CorvelReply> CustomSettingsRequestHandler::ReadEntry(std::string_view area, const msgpack::object& value,
                                                                   std::int32_t version, Change& change)
{
    try {
        const msgpack::object_map& map = ReadStringKeyMap(value);
        for (std::uint32_t i = 0; i < map.size; ++i) {
            const std::string_view key = KeyOf(map.ptr[i]);
            const msgpack::object& field = map.ptr[i].val;
            // The area is tested along with the key because "enabled" occurs in two areas: it
            // switches the dialog effect in one and the virtualiser in the other.
            if (area == "tone" && key == "trebleEnabled") {
                change.flags[Treble] = ReadBoolean(field);
            } else if (area == "tone" && key == "trebleLevel") {
                change.levels[Treble] = ReadFiniteNumber(field);
            } else if (area == "tone" && key == "bassEnabled") {
                change.flags[Bass] = ReadBoolean(field);
            } else if (area == "tone" && key == "bassLevel") {
                change.levels[Bass] = ReadFiniteNumber(field);
            } else if (area == "dialog" && key == "enabled") {
                change.flags[Dialog] = ReadBoolean(field);
            } else if (area == "dialog" && key == "dialogLevel") {
                change.levels[Dialog] = ReadFiniteNumber(field);
            } else if (area == "spatial" && key == "enabled") {
                change.flags[Virtualiser] = ReadBoolean(field);
            } else if (area == "spatial" && key == "mode") {
                // The mode is accepted as text or as binary. Other types throw and end in the
                // general "Invalid state map" reply below.
                if (field.type != msgpack::type::STR && field.type != msgpack::type::BIN) throw msgpack::type_error();
                const std::string mode = field.type == msgpack::type::STR
                                             ? std::string(field.via.str.ptr, field.via.str.size)
                                             : std::string(field.via.bin.ptr, field.via.bin.size);
                // Checked here so that an unknown mode gets its own message and is refused before
                // tunings are written.
                if (mode != kInFront && mode != kWide) {
                    return CorvelReplyError(version, kCorvelRequestError, "Unsupported spatial mode requested");
                }
                change.mode = mode;
            } else {
                spdlog::warn("[custom] Unrecognised key in {} settings : {}", std::string(area), std::string(key));
            }
        }
    } catch (const std::exception&) {
        return CorvelReplyError(version, kCorvelRequestError, "Invalid state map in Set Custom Settings request");
    }
    return std::nullopt;
}

std::optional<HeldTuning> CustomSettingsRequestHandler::ReadCustomTuning(std::int32_t deviceType, Effect effect,
                                                                         msgpack::zone& zone)
{
    return ReadTuning(TuningKeyOf(deviceType, effect), deviceType, ToneParametersVersion, zone);
}

// Returns nothing on success. An error part of the way through leaves state.settings without the
// requested values, although the flags and images taken from the tunings have been updated.
std::optional<CorvelReply> CustomSettingsRequestHandler::Apply(const Change& change, std::int32_t version)
{
    const std::int32_t d = change.deviceType;
    DeviceState& state = m_states[d];
    msgpack::zone zone(ZoneChunkSize);

    // The hub's current tunings first: their flags and images.
    bool* const flags[EffectCount] = {&state.settings.tone.bassEnabled, &state.settings.tone.trebleEnabled,
                                      &state.settings.dialog.enabled, &state.settings.spatial.enabled};
    // One tuning per effect to be sent, prepared from the current one and completed in the loop
    // further down.
    std::array<HeldTuning, EffectCount> working;
    for (std::size_t e = 0; e < EffectCount; ++e) {
        const auto effect = static_cast<Effect>(e);
        if (std::optional<HeldTuning> tuning = ReadCustomTuning(d, effect, zone)) {
            *flags[e] = tuning->sdkEnabled;
            // The held image follows the tuning even if the request turns out to change nothing.
            // It is copied before the tuning is moved into working.
            state.images[e] = tuning->payload;
            spdlog::info("[custom] Settings updated from {} tuning for device type {}", kEffects[e].name, d);
            working[e] = std::move(*tuning);
        } else {
            // The held image stands in for an absent tuning. The false switch is a starting value,
            // overwritten from the merged settings before the write.
            working[e] = HeldTuning{ToneParametersVersion, state.images[e], false};
        }
    }
    // An entry with no recognised field counts as a success that writes and publishes nothing.
    const bool changed = std::any_of(std::begin(change.flags), std::end(change.flags), [](auto& f) { return f.has_value(); }) ||
                         std::any_of(std::begin(change.levels), std::end(change.levels), [](auto& l) { return l.has_value(); }) ||
                         change.mode.has_value();
    if (!changed) return std::nullopt;

    // The request is merged into a copy, which replaces the stored settings after the last effect.
    CustomSettings next = state.settings;
    bool* const nextFlags[EffectCount] = {&next.tone.bassEnabled, &next.tone.trebleEnabled, &next.dialog.enabled,
                                          &next.spatial.enabled};
    // Three pointers in the order bass, treble, dialog. The virtualiser has a mode instead of a
    // level and so lies outside this array.
    float* const nextLevels[Virtualiser] = {&next.tone.bassLevel, &next.tone.trebleLevel, &next.dialog.dialogLevel};
    for (std::size_t e = 0; e < EffectCount; ++e) {
        if (change.flags[e]) *nextFlags[e] = *change.flags[e];
    }
    for (std::size_t e = 0; e < Virtualiser; ++e) {
        if (change.levels[e]) *nextLevels[e] = *change.levels[e];
    }
    if (change.mode) next.spatial.mode = *change.mode;

    // Edited as copies, so an effect's held image changes after its tuning has been accepted, not
    // before.
    std::array<std::vector<std::uint8_t>, EffectCount> images = state.images;
    // Goes through the four effects even if the request touched one. A new bassLevel also writes
    // treble and dialog again with their current levels.
    for (std::size_t e = 0; e < EffectCount; ++e) {
        const auto effect = static_cast<Effect>(e);
        working[e].sdkEnabled = *nextFlags[e];
        bool set = false;
        if (effect == Virtualiser) {
            set = SetStereoMode(images[e], next.spatial);
        } else {
            set = SetLevel(effect, images[e], *nextLevels[e]);  // the level is stored and published as sent
        }
        // Differs by effect: the virtualiser's switch is part of its parameter, as off is option
        // 0, so a flag alone needs the parameter. The others carry the switch in sdkEnabled and
        // need it for a level only.
        const bool requested = effect == Virtualiser ? change.mode.has_value() || change.flags[e].has_value()
                                                     : change.levels[e].has_value();
        if (!set && requested) {
            const std::string text = std::string("Custom ") + kEffects[e].replyName +
                                     " Settings could not be applied (no parameters of the effect)";
            spdlog::warn("[custom] {}", text);
            return CorvelReplyError(version, kCorvelExecutionError, text);
        }
        // Not requested, so this is no error; the virtualiser is left out of the write. A tone or
        // dialog effect in the same position is still written, with its new switch and its old
        // payload.
        if (!set && effect == Virtualiser) continue;  // nothing to write the mode into
        if (set) working[e].payload = images[e];
        const CorvelReply reply = WriteTuning(TuningKeyOf(d, effect), working[e], zone);
        if (const auto* error = std::get_if<CorvelReplyError>(&reply)) {
            // The tunings written before this one stay; the reply says which failed.
            const std::string text = std::string("Custom ") + kEffects[e].replyName + " Settings could not be applied (" +
                                     ErrorText(*error) + ")";
            spdlog::warn("[custom] {}", text);
            return CorvelReplyError(version, kCorvelExecutionError, text);
        }
        // Kept per effect: if the third write fails, the images of the first two already match
        // what was sent.
        state.images[e] = working[e].payload;
    }
    // Reached when no effect returned an error, so the published state is that of the complete
    // change.
    state.settings = next;
    PublishCustomState(d, next);
    return std::nullopt;
}

// Sends the three topics in one request, whichever of them changed, and returns true only for a
// success reply.
bool CustomSettingsRequestHandler::PublishCustomState(std::int32_t deviceType, const CustomSettings& settings)
{
    msgpack::zone zone(ZoneChunkSize);
    CorvelRequestPubState request;
    request.minimumProtocolVersion = 0;
    request.maximumProtocolVersion = 1;
    request.rawFlags = 1;
    request.stateMap.emplace(CustomTopic("tone", deviceType),
                             MakeMapObject(zone, {{"trebleEnabled", msgpack::object(settings.tone.trebleEnabled)},
                                                  {"trebleLevel", Float32(settings.tone.trebleLevel)},
                                                  {"bassEnabled", msgpack::object(settings.tone.bassEnabled)},
                                                  {"bassLevel", Float32(settings.tone.bassLevel)}}));
    request.stateMap.emplace(CustomTopic("dialog", deviceType),
                             MakeMapObject(zone, {{"enabled", msgpack::object(settings.dialog.enabled)},
                                                  {"dialogLevel", Float32(settings.dialog.dialogLevel)}}));
    // The zone argument makes msgpack copy the mode text into the zone, where it lives as long as
    // the rest of the map.
    request.stateMap.emplace(CustomTopic("spatial", deviceType),
                             MakeMapObject(zone, {{"enabled", msgpack::object(settings.spatial.enabled)},
                                                  {"mode", msgpack::object(settings.spatial.mode, zone)}}));
    return std::holds_alternative<CorvelReplySuccess>(Send(request, zone));
}

}  // namespace Kiv::RequestHandler
