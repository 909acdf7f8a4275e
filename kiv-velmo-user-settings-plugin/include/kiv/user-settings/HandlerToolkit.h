// What the user settings sub-handlers share: the product they serve, their
// custom topics and tuning keys, the effect definitions they edit parameter
// images with, and the requests they send to the hub through their successor.
// [the hub's request thread, one call at a time] for everything here: the
// definition list is process-wide and unguarded.
#pragma once

#include "kiv/hub-core/CorvelProtocol.h"
#include "kiv/hub-core/KivUuid.h"
#include "kiv/hub-core/RequestHandler.h"
#include "kiv/plugin-core/IDefinition.h"
#include "kiv/plugin-core/IParameter.h"
#include "kiv/plugin-core/IParameterGroup.h"
#include "kiv/plugin-core/Object.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Kiv::Audio::ProductTuningModel {
class ProductConfiguration;
}

namespace Kiv::RequestHandler {

// {12FB5B40-AEF8-44CF-B007-6988E058AC12}
inline constexpr KivUuid ProductUuid = {0x12FB5B40, 0xAEF8, 0x44CF, {0xB0, 0x07, 0x69, 0x88, 0xE0, 0x58, 0xAC, 0x12}};

// The effects whose parameters the handlers set, and the parameters version of each.
inline constexpr KivUuid GeqSdkUuid = {0x7859129E, 0x2137, 0x45F5, {0xA8, 0xE1, 0xCC, 0xB3, 0x05, 0xC8, 0xCB, 0x26}};
inline constexpr std::int32_t GeqParametersVersion = 3;
inline constexpr KivUuid BassSdkUuid = {0x762F6D93, 0x0A57, 0x4EFE, {0x99, 0x41, 0x81, 0xCC, 0x7B, 0x81, 0x03, 0xD2}};
inline constexpr KivUuid TrebleSdkUuid = {0xC26F1452, 0xE475, 0x4015, {0xB0, 0xB0, 0x24, 0xFA, 0x6A, 0x90, 0xD2, 0xAD}};
inline constexpr KivUuid DialogSdkUuid = {0x23E45462, 0x42A5, 0x42E1, {0x96, 0x5B, 0x84, 0x99, 0x59, 0x2D, 0xFC, 0x10}};
inline constexpr KivUuid VirtualiserSdkUuid = {0x324C8FF9, 0x5D7B, 0x4CE4,
                                               {0x9C, 0x97, 0xE7, 0xC9, 0x1C, 0x0A, 0x75, 0xB8}};
// Bass, treble, dialog enhancement and the virtualiser.
inline constexpr std::int32_t ToneParametersVersion = 1;
inline constexpr KivUuid DynamicCtcSdkUuid = {0x47F19391, 0x0E42, 0x4FA4, {0x8F, 0xBC, 0x69, 0x04, 0x89, 0xC0, 0xB8, 0xEA}};
inline constexpr std::int32_t DynamicCtcParametersVersion = 2;
inline constexpr KivUuid ClearDialogueSdkUuid = {0x5FD174BA, 0x222F, 0x48F8,
                                                 {0x9E, 0x7D, 0x11, 0x4E, 0x07, 0x20, 0xE4, 0x78}};
inline constexpr std::int32_t ClearDialogueParametersVersion = 2;

// Device type values of the tuning model, as topics write them.
inline constexpr std::int32_t DeviceTypeCount = 3;
inline constexpr std::int32_t DeviceTypeInternalSpeaker = 1;

// Upper-case 8-4-4-4-12 without braces.
std::string UuidToText(const KivUuid& uuid);

// "v0/custom/<area>/stateMap/<device type>/..."
struct CustomTopic {
    bool valid = false;
    std::string area;
    std::int32_t deviceType = DeviceTypeInternalSpeaker;
};
// A device type piece outside 0..2 logs a warning; one without leading digits does not.
CustomTopic ParseCustomTopic(std::string_view topic);

// The "stateMap/<device type>/" end of a setting topic whose "stateMap" piece
// is pieces[first]: the device type, or the error text naming `request`
// ("Set GEQ Settings", "Set Custom Settings") of the first check that fails.
struct SettingTopic {
    std::int32_t deviceType = -1;
    std::string error;
};
SettingTopic ReadSettingTopic(const std::vector<std::string_view>& pieces, std::size_t first, std::string_view request);
// Decimal digits only, at least one, within uint32.
std::optional<std::uint32_t> ReadDecimal(std::string_view text);
// An integer or a finite float as a float; anything else throws msgpack::type_error.
float ReadFiniteNumber(const msgpack::object& value);

// "v0/tuning/stateMap/<product>/<device type>/<bus type>/<sdk>/<index>/[<content mode>/]"
std::string MakeTuningKey(std::int32_t deviceType, std::int32_t busType, const KivUuid& sdk, std::int32_t sdkIndex,
                          std::string_view contentModeText);

// Chunk size of the msgpack zones the handlers pack and unpack with.
inline constexpr std::size_t ZoneChunkSize = 8192;

// "Error code <code>: <message>" of a hub error reply.
std::string ErrorText(const CorvelReplyError& error);

// The handlers' copy of a tuning value.
struct HeldTuning {
    std::int32_t formatVersion = 0;
    std::vector<std::uint8_t> payload;
    bool sdkEnabled = false;
};

// The folders the effect definitions are loaded from: the installed one when
// `currentDirectory` ends in "system32" or "kiv-corvel-console-app" (exact
// case), otherwise "Release" below it.
std::filesystem::path SelectSdkFolder(const std::filesystem::path& currentDirectory);

// Loads the definitions of the effects the handlers set, once; later calls do
// nothing. A folder that other users can change is not loaded (logged), and
// its definitions are then missing. Throws what reading the current directory
// or loading the folder throws, on the first call only: the list then stays empty.
void LoadSdkDefinitions();
// The last loaded definition of that uuid and parameters version, or null; no
// reference is added (valid until ReleaseSdkDefinitions). Loads first.
Kiv::GenericSdk::IDefinition* FindSdkDefinition(const KivUuid& sdk, std::int32_t parametersVersion);
// Releases the definitions and unloads their libraries; the next
// LoadSdkDefinitions starts again.
void ReleaseSdkDefinitions() noexcept;

// The allocation callbacks the definition registry is given: at least 32-byte
// alignment; null for size 0 or an alignment that is not 0 and not a power of two.
void* SdkRegistryAllocate(std::size_t size, std::uint32_t alignment) noexcept;
void SdkRegistryFree(void* block) noexcept;

// Parameter images, through a definition. Each result carries its own reference.
Kiv::PluginCore::Ref<Kiv::GenericSdk::IParameterGroup> CreateDefaultParameters(Kiv::GenericSdk::IDefinition* definition);
// Null when the definition refuses the image.
Kiv::PluginCore::Ref<Kiv::GenericSdk::IParameterGroup> ReadParametersImage(Kiv::GenericSdk::IDefinition* definition,
                                                                         const std::vector<std::uint8_t>& bytes);
// Replaces `bytes` with the group's image; false (bytes unchanged) when there is none.
bool WriteParametersImage(Kiv::GenericSdk::IParameterGroup* group, std::vector<std::uint8_t>& bytes);
Kiv::PluginCore::Ref<Kiv::PluginCore::IIntegerParameter> FindIntegerParameter(Kiv::GenericSdk::IParameterGroup* group,
                                                                             std::uint32_t id);

// The first of the list's members (GetCount at most) with that id that answers
// `kind`, or null. The list's cursor is reset first.
template <class T, class List>
Kiv::PluginCore::Ref<T> FindMember(List* list, std::uint32_t id, const Kiv::PluginCore::InterfaceId& kind)
{
    if (list == nullptr) return Kiv::PluginCore::Ref<T>();
    list->Reset();
    const std::uint32_t count = list->GetCount();
    for (std::uint32_t i = 0; i < count; ++i) {
        Kiv::PluginCore::Ref<Kiv::PluginCore::IParameter> member(list->Next());
        if (!member) break;
        if (member->GetId() != id) continue;
        if (auto typed = Kiv::PluginCore::QueryAs<T>(member.Get(), kind)) return typed;
    }
    return Kiv::PluginCore::Ref<T>();
}

// FindMember over the group's parameters.
template <class T>
Kiv::PluginCore::Ref<T> FindParameter(Kiv::GenericSdk::IParameterGroup* group, std::uint32_t id,
                                      const Kiv::PluginCore::InterfaceId& kind)
{
    if (group == nullptr) return Kiv::PluginCore::Ref<T>();
    Kiv::PluginCore::Ref<Kiv::PluginCore::IParameterEnumerable> parameters(group->GetParameters());
    return FindMember<T>(parameters.Get(), id, kind);
}

// Reads a msgpack boolean; anything else throws msgpack::type_error.
bool ReadBoolean(const msgpack::object& value);
// Reads a msgpack integer within int32; anything else (floats included) throws msgpack::type_error.
std::int32_t ReadInteger(const msgpack::object& value);
// The entries of a map with string keys; throws msgpack::type_error otherwise.
const msgpack::object_map& ReadStringKeyMap(const msgpack::object& value);
std::string_view KeyOf(const msgpack::object_kv& entry);
// A map of the given entries, keys copied into `zone`; values as they are.
msgpack::object MakeMapObject(msgpack::zone& zone,
                              std::initializer_list<std::pair<std::string_view, msgpack::object>> entries);

// The on/off flag and integer level of an entry's map, under the keys it names;
// a key absent leaves its value unset. Throws msgpack::type_error.
struct SwitchedLevel {
    std::optional<bool> enabled;
    std::optional<std::int32_t> level;
};
SwitchedLevel ReadSwitchedLevel(const msgpack::object& value, std::string_view enabledKey, std::string_view levelKey);
// ReadSwitchedLevel of the entry of `topic` into `read`; a malformed entry is
// logged and answered with the request error naming `what` ("Clear Dialog
// state") and the two keys.
std::optional<CorvelReply> ReadSwitchedEntry(const std::string& topic, const msgpack::object& value,
                                             std::string_view what, std::string_view enabledKey,
                                             std::string_view levelKey, std::int32_t version, SwitchedLevel& read);

// The request as a SetState, or null when it is another request.
const CorvelRequestSetState* AsSetState(const CorvelRequest& request);
// An empty SetState of the request's version and type, for the entries a handler passes on.
CorvelRequestSetState RemainderOf(const CorvelRequest& request);

// An error reply of a request stopped part-way, naming the entries already
// applied (and published) before it; other replies as they are.
CorvelReply ReportApplied(const CorvelReply& reply, const std::vector<std::string>& applied);

// Applies the changes in order (`apply` gives the error reply of one, or none);
// the first error stops there and is reported with the topics (`topicOf`)
// applied before it.
template <class Change, class Apply, class TopicOf>
std::optional<CorvelReply> ApplyInTurn(const std::vector<Change>& changes, Apply&& apply, TopicOf&& topicOf)
{
    std::vector<std::string> applied;
    for (const Change& change : changes) {
        if (std::optional<CorvelReply> failure = apply(change)) return ReportApplied(*failure, applied);
        applied.push_back(topicOf(change));
    }
    return std::nullopt;
}

// A sub-handler of the plug-in's chain: its own requests go to its successor
// and so reach the hub.
class SubRequestHandler : public RequestHandler {
public:
    using RequestHandler::RequestHandler;

protected:
    CorvelReply Send(const CorvelRequest& request, msgpack::zone& zone) { return RequestHandler::HandleRequest(request, zone); }
    // GetState of the product's tuning topics.
    CorvelReply GetTuningState(msgpack::zone& zone);
    // A persisted PubState of one entry; true when the hub answers success.
    bool Publish(const std::string& topic, const msgpack::object& value, msgpack::zone& zone);
    // The tuning under `key` of a GetState of the product's tunings, when it
    // holds a non-empty image of that format version (misses logged for `deviceType`).
    std::optional<HeldTuning> ReadTuning(const std::string& key, std::int32_t deviceType, std::int32_t formatVersion,
                                         msgpack::zone& zone);
    // A SetState of the tuning under `key`.
    CorvelReply WriteTuning(const std::string& key, const HeldTuning& tuning, msgpack::zone& zone);
    // The entries left to the successor, or success of the remainder's version when there are none.
    CorvelReply PassOn(const CorvelRequestSetState& remaining, msgpack::zone& zone);

    // The frame of a SetState handler of protocol versions 0 to `maxVersion`
    // (others refused, other requests passed on): `read(topic, value, forward)`
    // takes each entry or adds it to `forward`, then `finish(forward)` applies
    // what was read; an error reply of either stops the request there. The
    // forwarded entries then go on to the successor.
    template <class Read, class Finish>
    CorvelReply HandleSetState(const CorvelRequest& request, msgpack::zone& zone, std::int32_t maxVersion, Read&& read,
                               Finish&& finish)
    {
        if (request.protocolVersion < 0 || request.protocolVersion > maxVersion) {
            return CorvelReplyError(maxVersion, kCorvelProtocolVersionError, "Unsupported protocol version");
        }
        const CorvelRequestSetState* set = AsSetState(request);
        if (set == nullptr) return Send(request, zone);
        CorvelRequestSetState forward = RemainderOf(request);
        for (const auto& [topic, value] : set->stateMap) {
            if (std::optional<CorvelReply> failure = read(topic, value, forward)) return *failure;
        }
        if (std::optional<CorvelReply> failure = finish(static_cast<const CorvelRequestSetState&>(forward))) {
            return *failure;
        }
        return PassOn(forward, zone);
    }
};

// Base of the sub-handlers that take the product configuration.
class ProductConfigurableRequestHandler {
public:
    virtual ~ProductConfigurableRequestHandler() = default;
    virtual void SetProductConfiguration(const Kiv::Audio::ProductTuningModel::ProductConfiguration& configuration);

protected:
    bool m_configured = false;
};

}  // namespace Kiv::RequestHandler
