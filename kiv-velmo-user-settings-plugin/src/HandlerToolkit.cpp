/*
 * Supplies the shared steps of the settings handlers: splitting and checking topics, reading
 * msgpack values strictly, converting SDK parameters to and from byte images, and exchanging
 * tunings through Send. SDK definitions sit in one process-wide list that the first
 * FindSdkDefinition call fills and that stays until ReleaseSdkDefinitions. A tuning is changed by
 * turning its payload into a parameter group, editing that and writing it back to bytes for
 * WriteTuning. The msgpack value readers throw type_error on a wrong type, whereas the topic,
 * image and tuning functions report failure through their return value.
 */
#include "kiv/user-settings/HandlerToolkit.h"

#include "kiv/app-utils/PluginRegistry.h"
#include "kiv/app-utils/SdkPluginRegistry.h"
#include "kiv/hub-core/StateTopic.h"
#include "kiv/platform/SystemRoot.h"
#include "kiv/platform/Utf16.h"
#include "kiv/plugin-core/IDataBlob.h"
#include "kiv/plugin-core/IFeatureConfiguration.h"
#include "kiv/plugin-core/InterfaceIds.h"

#include <spdlog/spdlog.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

namespace Kiv::RequestHandler {

using Kiv::GenericSdk::IDefinition;
using Kiv::GenericSdk::IFeatureConfiguration;
using Kiv::GenericSdk::IParameterGroup;
using Kiv::PluginCore::IDataBlob;
using Kiv::PluginCore::IIntegerParameter;
using Kiv::PluginCore::IParameter;
using Kiv::PluginCore::IParameterEnumerable;
using Kiv::PluginCore::Ref;

namespace {

constexpr const char* kInstalledSdkFolder = "C:\\Windows\\System32\\KIV\\PC\\Tamsa\\bin\\sdks\\";
constexpr const char* kRelativeSdkFolder = "Release";

// Names one SDK together with the parameter version the handlers were written for. Both must match
// for a definition to be loaded and later found.
struct SdkEntry {
    KivUuid uuid;
    std::int32_t parametersVersion;
};

// In load order.
constexpr SdkEntry kSdkTable[] = {
    {GeqSdkUuid, GeqParametersVersion},
    {BassSdkUuid, ToneParametersVersion},
    {TrebleSdkUuid, ToneParametersVersion},
    {DialogSdkUuid, ToneParametersVersion},
    {VirtualiserSdkUuid, ToneParametersVersion},
    {DynamicCtcSdkUuid, DynamicCtcParametersVersion},
    {ClearDialogueSdkUuid, ClearDialogueParametersVersion},
};

struct LoadedDefinition {
    KivUuid uuid;
    std::int32_t parametersVersion;
    IDefinition* definition;  // one reference
};

// Process-wide: the plug-in library is loaded once per hub.
struct SdkDefinitions {
    // The body runs before the members are destroyed, so the release function can still use the
    // list and registry of this object, the only one of its type.
    ~SdkDefinitions() { ReleaseSdkDefinitions(); }
    // Also marks that loading was attempted: once it is set, LoadSdkDefinitions returns at once.
    std::unique_ptr<Kiv::GenericSdk::AppUtils::PluginRegistry> registry;
    std::vector<LoadedDefinition> list;
};
SdkDefinitions g_definitions;

// Copies the bytes unchanged. The static_assert stops the build if the two types ever differ in
// size, which would make the copy read or write out of bounds.
Kiv::PluginCore::InterfaceId ToInterfaceId(const KivUuid& uuid)
{
    static_assert(sizeof(Kiv::PluginCore::InterfaceId) == sizeof(KivUuid));
    Kiv::PluginCore::InterfaceId id;
    std::memcpy(&id, &uuid, sizeof id);
    return id;
}

bool EndsWith(const std::string& text, std::string_view suffix)
{
    // The length check comes first because the subtraction would wrap for a text shorter than the
    // suffix.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

std::string UuidToText(const KivUuid& uuid) { return KivAppUtils::GetTextStringForUuid(uuid); }

// Accepts "<prefix>/custom/<area>/stateMap/<device type>" and ignores any pieces after that. On a
// mismatch the returned result is left as constructed, without valid being set.
CustomTopic ParseCustomTopic(std::string_view topic)
{
    CustomTopic result;
    const std::vector<std::string_view> pieces = SplitString(topic, '/');
    if (pieces.size() < 5) return result;
    if (pieces[0] != GetTopicVersionPrefix(0) || pieces[1] != "custom" || pieces[3] != "stateMap") return result;
    // Leading digits, as std::stoi reads them.
    const std::string token(pieces[4]);
    // A string_view need not end in a null character, so strtol reads from the token copy. "3abc"
    // gives 3, while "abc" leaves end at begin and is refused.
    const char* begin = token.c_str();
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise reject a good number.
    errno = 0;
    const long value = std::strtol(begin, &end, 10);
    if (end == begin || errno == ERANGE || value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max()) {
        return result;
    }
    if (value < 0 || value >= DeviceTypeCount) {
        spdlog::warn("[custom] Invalid device type token '{}' in topic '{}'", token, std::string(topic));
        return result;
    }
    result.valid = true;
    result.area = std::string(pieces[2]);
    result.deviceType = static_cast<std::int32_t>(value);
    return result;
}

std::optional<std::uint32_t> ReadDecimal(std::string_view text)
{
    // Ten digits is the length of 4294967295, the largest result. At most 9999999999 reaches
    // stoull, which fits 64 bits, so it cannot throw; the check after it refuses 4294967296 and
    // above. Signs, spaces and longer runs of leading zeros are refused here.
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    const unsigned long long value = std::stoull(std::string(text));
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// The argument first is the index of the "stateMap" piece. With first = 2, the topic
// "<prefix>/geq/stateMap/3/" needs "3" at index 3 and an empty piece at index 4, which the
// trailing slash leaves. Each size test in the chain guards the index used by the next branch, so
// the order matters. An empty error means success.
SettingTopic ReadSettingTopic(const std::vector<std::string_view>& pieces, std::size_t first, std::string_view request)
{
    const std::string name(request);
    SettingTopic topic;
    if (pieces.size() < first + 1 || pieces[first] != "stateMap") {
        topic.error = "Invalid/missing token in topic of " + name + " request, expected: stateMap";
    } else if (pieces.size() < first + 2) {
        topic.error = "Missing device type in topic of " + name + " request";
    } else if (const auto type = ReadDecimal(pieces[first + 1]);
               !type || *type >= static_cast<std::uint32_t>(DeviceTypeCount)) {
        topic.error = "Invalid device type in " + name + " request";
    } else if (pieces.size() < first + 3) {
        topic.error = "Missing trailing slash in topic of " + name + " request";
    } else if (!pieces[first + 2].empty() || pieces.size() > first + 3) {
        topic.error = "Unexpected trailing text in topic of " + name + " request";
    } else {
        topic.deviceType = static_cast<std::int32_t>(*type);
    }
    return topic;
}

float ReadFiniteNumber(const msgpack::object& value)
{
    double number = 0.0;
    if (value.type == msgpack::type::POSITIVE_INTEGER) {
        number = static_cast<double>(value.via.u64);
    } else if (value.type == msgpack::type::NEGATIVE_INTEGER) {
        number = static_cast<double>(value.via.i64);
    } else if (value.type == msgpack::type::FLOAT32 || value.type == msgpack::type::FLOAT64) {
        number = value.via.f64;
    } else {
        throw msgpack::type_error();
    }
    // The range test must precede the cast, since converting a double beyond the float range is
    // undefined behaviour. Integers pass it, as even the largest 64-bit value is far below the
    // float maximum.
    if (!std::isfinite(number) || std::fabs(number) > std::numeric_limits<float>::max()) throw msgpack::type_error();
    return static_cast<float>(number);
}

// The key must match the stored one character for character, because ReadTuning compares whole
// strings. Device type 3, bus type 1 and index 0 give
// "<prefix>/tuning/stateMap/<product>/3/1/<sdk>/0/".
std::string MakeTuningKey(std::int32_t deviceType, std::int32_t busType, const KivUuid& sdk, std::int32_t sdkIndex,
                          std::string_view contentModeText)
{
    std::string key = GetTopicVersionPrefix(0) + "/tuning/stateMap/" + UuidToText(ProductUuid) + "/" +
                      std::to_string(deviceType) + "/" + std::to_string(busType) + "/" + UuidToText(sdk) + "/" +
                      std::to_string(sdkIndex) + "/";
    // The segment is added only when there is a content mode; otherwise the key would end in a
    // doubled slash.
    if (!contentModeText.empty()) key += std::string(contentModeText) + "/";
    return key;
}

// Picks the installed folder when the current directory ends in one of the two names, and
// otherwise a subfolder: "D:\build" gives "D:\build\Release".
std::filesystem::path SelectSdkFolder(const std::filesystem::path& currentDirectory)
{
    const std::string text = currentDirectory.string();
    if (EndsWith(text, "system32") || EndsWith(text, "kiv-corvel-console-app")) {
        return Kiv::Platform::MapWindowsPath(std::string_view(kInstalledSdkFolder));
    }
    return currentDirectory / kRelativeSdkFolder;
}

void LoadSdkDefinitions()
{
    // A registry that is already set means an earlier call got this far, whether or not it found
    // anything.
    if (g_definitions.registry) return;
    auto registry = std::make_unique<Kiv::GenericSdk::AppUtils::PluginRegistry>();
    // A failed load leaves the list empty for the handler's life: the
    // handlers then report the missing definitions, and no request retries it.
    g_definitions.registry = std::move(registry);
    const std::filesystem::path folder = SelectSdkFolder(std::filesystem::current_path());
    registry = std::make_unique<Kiv::GenericSdk::AppUtils::PluginRegistry>();
    // Libraries are loaded only from a folder that no other user can change.
    std::string problem;
    std::error_code missing;
    // This overload reports a file system error through the code instead of throwing; an error
    // then reads as a folder that does not exist.
    if (!std::filesystem::exists(folder, missing)) {
        spdlog::info("No effect definitions: {} does not exist", folder.string());
    } else if (!Kiv::PluginCore::AppUtils::IsPluginFolderTrusted(folder, problem)) {
        spdlog::error("Effect definitions not loaded from {}: {}", folder.string(), problem);
    } else {
        registry->Initialise(Kiv::Platform::Utf8ToUtf16(folder.string()), true, &SdkRegistryAllocate,
                             &SdkRegistryFree);
    }
    g_definitions.registry = std::move(registry);
    for (const SdkEntry& entry : kSdkTable) {
        IDefinition* definition = g_definitions.registry->FindDefinition(
            ToInterfaceId(entry.uuid), static_cast<std::uint32_t>(entry.parametersVersion), 0);
        // A missing SDK is skipped, so the others stay usable and only handlers that need this one
        // get a null definition.
        if (definition != nullptr) g_definitions.list.push_back({entry.uuid, entry.parametersVersion, definition});
    }
}

// Loads the definitions on first use. The returned pointer is borrowed: the list keeps the
// reference, so callers must not release it or use it after ReleaseSdkDefinitions. Null means the
// SDK is absent or has another parameters version.
IDefinition* FindSdkDefinition(const KivUuid& sdk, std::int32_t parametersVersion)
{
    LoadSdkDefinitions();
    IDefinition* found = nullptr;
    for (const LoadedDefinition& entry : g_definitions.list) {
        if (entry.uuid == sdk && entry.parametersVersion == parametersVersion) found = entry.definition;
    }
    return found;
}

void ReleaseSdkDefinitions() noexcept
{
    // The definitions come from libraries loaded through the registry, so their references are
    // given up while it still exists. Afterwards the registry is null, and a later lookup would
    // load everything again.
    for (LoadedDefinition& entry : g_definitions.list) entry.definition->Release();
    g_definitions.list.clear();
    g_definitions.registry.reset();
}

// Returns a block aligned to at least 32 bytes, with the malloc address stored just before it for
// SdkRegistryFree. With 8-byte pointers, size 100 and alignment 16, it allocates 100 + 32 + 8 =
// 140 bytes; if raw is 0x1000, start is 0x1008 and the block begins at 0x1020. A zero size or an
// alignment that is not a power of two gives null.
void* SdkRegistryAllocate(std::size_t size, std::uint32_t alignment) noexcept
{
    if (size == 0 || (alignment != 0 && (alignment & (alignment - 1)) != 0)) return nullptr;
    const std::size_t align = alignment < 32 ? 32 : alignment;
    // Subtracting on the limit's side keeps the sum in the malloc call below from wrapping to a
    // small number.
    if (size > std::numeric_limits<std::size_t>::max() - align - sizeof(void*)) return nullptr;
    auto* raw = static_cast<unsigned char*>(std::malloc(size + align + sizeof(void*)));
    if (raw == nullptr) return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(raw) + sizeof(void*);
    const std::uintptr_t aligned = (start + align - 1) & ~static_cast<std::uintptr_t>(align - 1);
    // There is always room for the pointer, because start already lies one pointer beyond raw and
    // rounding only moves upwards. memcpy avoids any assumption about types at that address.
    std::memcpy(reinterpret_cast<void*>(aligned - sizeof(void*)), &raw, sizeof(void*));
    return reinterpret_cast<void*>(aligned);
}

// Accepts only null or blocks from SdkRegistryAllocate. For any other pointer, the bytes before it
// would be taken as an address to free.
void SdkRegistryFree(void* block) noexcept
{
    if (block == nullptr) return;
    void* raw = nullptr;
    std::memcpy(&raw, static_cast<unsigned char*>(block) - sizeof(void*), sizeof(void*));
    std::free(raw);
}

// Parameters can only be created from a feature configuration, so one is made first. A null at any
// step ends in an empty Ref, which callers must test.
Ref<IParameterGroup> CreateDefaultParameters(IDefinition* definition)
{
    if (definition == nullptr) return Ref<IParameterGroup>();
    Ref<IFeatureConfiguration> feature(definition->CreateFeatureConfiguration());
    if (!feature) return Ref<IParameterGroup>();
    return Ref<IParameterGroup>(definition->CreateParameters(feature.Get()));
}

// Starts from default parameters and loads the image over them. An empty image counts as a
// failure, not as a request for defaults.
Ref<IParameterGroup> ReadParametersImage(IDefinition* definition, const std::vector<std::uint8_t>& bytes)
{
    Ref<IParameterGroup> group = CreateDefaultParameters(definition);
    if (!group || bytes.empty()) return Ref<IParameterGroup>();
    // A scratch blob of the definition's own library carries the image.
    Ref<IFeatureConfiguration> feature(definition->CreateFeatureConfiguration());
    if (!feature) return Ref<IParameterGroup>();
    Ref<IDataBlob> blob(feature->ToDataBlob());
    if (!blob) return Ref<IParameterGroup>();
    blob->Assign(bytes.data(), bytes.size());
    // The size is compared because Assign's outcome is not otherwise looked at; a blob that took
    // only part of the bytes must not be parsed.
    if (blob->GetSize() != bytes.size() || !group->FromDataBlob(blob.Get())) return Ref<IParameterGroup>();
    return group;
}

// Replaces the contents of bytes only on success, so a caller may pass the image it read from, as
// the GEQ handler does, and still hold the old one after a failure.
bool WriteParametersImage(IParameterGroup* group, std::vector<std::uint8_t>& bytes)
{
    if (group == nullptr) return false;
    Ref<IDataBlob> blob(group->ToDataBlob());
    if (!blob) return false;
    const auto* data = static_cast<const std::uint8_t*>(static_cast<const IDataBlob*>(blob.Get())->GetData());
    const std::size_t size = blob->GetSize();
    if (data == nullptr && size != 0) return false;
    bytes.assign(data, data + size);
    return true;
}

Ref<IIntegerParameter> FindIntegerParameter(IParameterGroup* group, std::uint32_t id)
{
    return FindParameter<IIntegerParameter>(group, id, Kiv::PluginCore::IID_IIntegerParameter);
}

bool ReadBoolean(const msgpack::object& value)
{
    if (value.type != msgpack::type::BOOLEAN) throw msgpack::type_error();
    return value.via.boolean;
}

// Non-negative and negative numbers arrive as separate msgpack types, so each is checked against
// its own limit: 2147483647 passes and 2147483648 throws. A float throws too, even 3.0.
std::int32_t ReadInteger(const msgpack::object& value)
{
    if (value.type == msgpack::type::POSITIVE_INTEGER &&
        value.via.u64 <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        return static_cast<std::int32_t>(value.via.u64);
    }
    if (value.type == msgpack::type::NEGATIVE_INTEGER && value.via.i64 >= std::numeric_limits<std::int32_t>::min()) {
        return static_cast<std::int32_t>(value.via.i64);
    }
    throw msgpack::type_error();
}

// Checks every key up front so that KeyOf can read them without testing. The returned reference
// points into value and is valid only as long as value is.
const msgpack::object_map& ReadStringKeyMap(const msgpack::object& value)
{
    if (value.type != msgpack::type::MAP) throw msgpack::type_error();
    for (std::uint32_t i = 0; i < value.via.map.size; ++i) {
        if (value.via.map.ptr[i].key.type != msgpack::type::STR) throw msgpack::type_error();
    }
    return value.via.map;
}

// The entry's key must already be known to be a string, since the union is read unchecked. The
// view points into the message and has no terminating null.
std::string_view KeyOf(const msgpack::object_kv& entry) { return {entry.key.via.str.ptr, entry.key.via.str.size}; }

// Keys are copied into the zone, so temporary texts are fine. Values are copied shallowly:
// anything they point to must live as long as the result.
msgpack::object MakeMapObject(msgpack::zone& zone,
                              std::initializer_list<std::pair<std::string_view, msgpack::object>> entries)
{
    msgpack::object object;
    object.type = msgpack::type::MAP;
    object.via.map.size = static_cast<std::uint32_t>(entries.size());
    object.via.map.ptr = static_cast<msgpack::object_kv*>(
        zone.allocate_align(sizeof(msgpack::object_kv) * entries.size(), MSGPACK_ZONE_ALIGNOF(msgpack::object_kv)));
    std::uint32_t i = 0;
    for (const auto& [key, value] : entries) {
        char* text = static_cast<char*>(zone.allocate_no_align(key.size()));
        std::memcpy(text, key.data(), key.size());
        object.via.map.ptr[i].key.type = msgpack::type::STR;
        object.via.map.ptr[i].key.via.str.ptr = text;
        object.via.map.ptr[i].key.via.str.size = static_cast<std::uint32_t>(key.size());
        object.via.map.ptr[i].val = value;
        ++i;
    }
    return object;
}

// Unknown keys are ignored without checking their values, a repeated key takes its last value, and
// a missing key leaves its field as SwitchedLevel initialises it.
SwitchedLevel ReadSwitchedLevel(const msgpack::object& value, std::string_view enabledKey, std::string_view levelKey)
{
    SwitchedLevel read;
    const msgpack::object_map& map = ReadStringKeyMap(value);
    for (std::uint32_t i = 0; i < map.size; ++i) {
        const std::string_view key = KeyOf(map.ptr[i]);
        if (key == enabledKey) read.enabled = ReadBoolean(map.ptr[i].val);
        if (key == levelKey) read.level = ReadInteger(map.ptr[i].val);
    }
    return read;
}

std::optional<CorvelReply> ReadSwitchedEntry(const std::string& topic, const msgpack::object& value,
                                             std::string_view what, std::string_view enabledKey,
                                             std::string_view levelKey, std::int32_t version, SwitchedLevel& read)
{
    try {
        // If reading throws, the assignment does not happen and the caller's read keeps its old
        // contents. A nullopt return means that read was filled.
        read = ReadSwitchedLevel(value, enabledKey, levelKey);
    } catch (const std::exception& e) {
        spdlog::warn("[custom] Failed to deserialise {}: {}", what, e.what());
        return CorvelReplyError(version, kCorvelRequestError,
                                "Invalid " + std::string(what) + " for " + topic + " (\"" + std::string(enabledKey) +
                                    "\" must be a boolean, \"" + std::string(levelKey) + "\" an integer)");
    }
    return std::nullopt;
}

// Both the type name and the actual class must match, so a request merely labelled "SetState"
// gives null instead of a bad cast.
const CorvelRequestSetState* AsSetState(const CorvelRequest& request)
{
    if (request.requestType != "SetState") return nullptr;
    return dynamic_cast<const CorvelRequestSetState*>(&request);
}

// Carries over the version and type but starts with an empty state map, to be filled with the
// entries a handler does not take itself.
CorvelRequestSetState RemainderOf(const CorvelRequest& request)
{
    CorvelRequestSetState remaining;
    remaining.protocolVersion = request.protocolVersion;
    remaining.requestType = request.requestType;
    return remaining;
}

std::string ErrorText(const CorvelReplyError& error)
{
    // The message is a fixed-size array, and strnlen keeps the read inside it even if no null
    // character ends it.
    return "Error code " + std::to_string(error.errorCode) + ": " +
           std::string(error.message, strnlen(error.message, sizeof error.message));
}

// Tells the sender which topics took effect before the failure: "X" with topics a and b becomes "X
// (applied before it: a b)". A success, or an error with nothing applied, is returned unchanged.
CorvelReply ReportApplied(const CorvelReply& reply, const std::vector<std::string>& applied)
{
    const auto* error = std::get_if<CorvelReplyError>(&reply);
    if (error == nullptr || applied.empty()) return reply;
    std::string text(error->message, strnlen(error->message, sizeof error->message));
    text += " (applied before it:";
    for (const std::string& topic : applied) text += " " + topic;
    text += ")";
    return CorvelReplyError(error->protocolVersion, error->errorCode, text);
}

// Asks by product prefix, so the reply can cover many device types and SDKs; ReadTuning picks the
// one it wants by its full key.
CorvelReply SubRequestHandler::GetTuningState(msgpack::zone& zone)
{
    CorvelRequestGetState request;
    request.topicPrefix = GetTopicVersionPrefix(0) + "/tuning/stateMap/" + UuidToText(ProductUuid) + "/";
    return Send(request, zone);
}

bool SubRequestHandler::Publish(const std::string& topic, const msgpack::object& value, msgpack::zone& zone)
{
    CorvelRequestPubState request;
    request.minimumProtocolVersion = 0;
    request.maximumProtocolVersion = 1;
    request.rawFlags = 1;
    request.stateMap.emplace(topic, value);
    const CorvelReply reply = Send(request, zone);
    return std::holds_alternative<CorvelReplySuccess>(reply);
}

std::optional<HeldTuning> SubRequestHandler::ReadTuning(const std::string& key, std::int32_t deviceType,
                                                         std::int32_t formatVersion, msgpack::zone& zone)
{
    const CorvelReply reply = GetTuningState(zone);
    const auto* state = std::get_if<CorvelReplyGetState>(&reply);
    if (state == nullptr || state->stateMap.type != msgpack::type::MAP) {
        spdlog::warn("[custom] Error or unexpected reply format in tuning for device type {}", deviceType);
        return std::nullopt;
    }
    const msgpack::object_map& map = state->stateMap.via.map;
    const msgpack::object* found = nullptr;
    for (std::uint32_t i = 0; i < map.size && found == nullptr; ++i) {
        // This map has not been through ReadStringKeyMap, so the key type is tested before KeyOf
        // reads it.
        if (map.ptr[i].key.type == msgpack::type::STR && KeyOf(map.ptr[i]) == key) found = &map.ptr[i].val;
    }
    if (found == nullptr) {
        spdlog::warn("[custom] Expected tuning with key '{}' not found for device type {}", key, deviceType);
        return std::nullopt;
    }
    TuningValue value;
    try {
        found->convert(value);
    } catch (const std::exception&) {
        spdlog::warn("[custom] Tuning could not be converted for device type {}", deviceType);
        return std::nullopt;
    }
    // An empty payload or another format version counts as no tuning, because the image could not
    // be read with the definition the caller uses.
    if (value.sdkParameters.payload.empty() || value.sdkParameters.formatVersion != formatVersion) return std::nullopt;
    return HeldTuning{value.sdkParameters.formatVersion, std::move(value.sdkParameters.payload), value.sdkEnabled};
}

CorvelReply SubRequestHandler::WriteTuning(const std::string& key, const HeldTuning& tuning, msgpack::zone& zone)
{
    TuningValue value;
    value.sdkParameters.formatVersion = tuning.formatVersion;
    // The payload is copied, not moved, because callers keep the tuning as their new state once
    // the write succeeds.
    value.sdkParameters.payload = tuning.payload;
    value.sdkEnabled = tuning.sdkEnabled;
    msgpack::object object;
    value.msgpack_object(&object, zone);
    CorvelRequestSetState request;
    request.stateMap.emplace(key, object);
    return Send(request, zone);
}

// With nothing left to forward, success is answered directly and no request is sent.
CorvelReply SubRequestHandler::PassOn(const CorvelRequestSetState& remaining, msgpack::zone& zone)
{
    if (!remaining.stateMap.empty()) return Send(remaining, zone);
    CorvelReplySuccess success;
    success.protocolVersion = remaining.protocolVersion;
    return success;
}

void ProductConfigurableRequestHandler::SetProductConfiguration(
    const Kiv::Audio::ProductTuningModel::ProductConfiguration&)
{
    // The configuration's contents are not used; only the fact that one has arrived is recorded.
    m_configured = true;
}

}  // namespace Kiv::RequestHandler
