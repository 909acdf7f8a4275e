/*
 * Converts between msgpack objects and the hub's request, reply and state records. Incoming
 * objects go through a strict field walk: a record that is no map, a key that is no str or a value
 * of the wrong type throws msgpack::type_error, while unknown str keys are passed over. A caller
 * reads the header first to learn the request type, then runs the decoder of that type on the same
 * object. Outgoing requests and replies are packed straight into a buffer, where each map count
 * must match the pairs packed after it. State values are instead built as objects whose memory
 * belongs to the caller's zone.
 */
#include "kiv/hub-core/CorvelProtocol.h"

#include "kiv/hub-core/StateTopic.h"

#include <spdlog/spdlog.h>

#include <cstring>
#include <initializer_list>
#include <limits>

namespace {

// ---- decoding helpers -------------------------------------------------------

const msgpack::object_map& ExpectMap(const msgpack::object& object)
{
    if (object.type != msgpack::type::MAP) {
        throw msgpack::type_error();
    }
    return object.via.map;
}

std::string_view ExpectStrKey(const msgpack::object& key)
{
    if (key.type != msgpack::type::STR) {
        throw msgpack::type_error();
    }
    return {key.via.str.ptr, key.via.str.size};
}

// msgpack keeps non-negative and negative integers in different union members, so each sign has
// its own range check. 2147483647 is accepted, while 2147483648 throws instead of wrapping to a
// negative number.
std::int32_t ReadInt32(const msgpack::object& value)
{
    if (value.type == msgpack::type::POSITIVE_INTEGER &&
        value.via.u64 <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        return static_cast<std::int32_t>(value.via.u64);
    }
    if (value.type == msgpack::type::NEGATIVE_INTEGER &&
        value.via.i64 >= std::numeric_limits<std::int32_t>::min()) {
        return static_cast<std::int32_t>(value.via.i64);
    }
    throw msgpack::type_error();
}

// Takes str and bin alike. The view points into the memory behind the object, so callers copy the
// bytes before they keep them.
std::string_view ReadBytes(const msgpack::object& value)
{
    if (value.type == msgpack::type::STR) {
        return {value.via.str.ptr, value.via.str.size};
    }
    if (value.type == msgpack::type::BIN) {
        return {value.via.bin.ptr, value.via.bin.size};
    }
    throw msgpack::type_error();
}

bool ReadBool(const msgpack::object& value)
{
    if (value.type != msgpack::type::BOOLEAN) {
        throw msgpack::type_error();
    }
    return value.via.boolean;
}

// Topics may be str or bin here, whereas the keys of a record must be str.
StateMap ReadStateMap(const msgpack::object& value)
{
    const msgpack::object_map& map = ExpectMap(value);
    StateMap stateMap;
    for (std::uint32_t i = 0; i < map.size; ++i) {
        // The last occurrence of a topic counts.
        stateMap.insert_or_assign(std::string(ReadBytes(map.ptr[i].key)), map.ptr[i].val);
    }
    return stateMap;
}

// Calls `field(name, value)` for the first occurrence of each of the record's
// `known` keys; other keys are checked to be str and otherwise ignored, so
// only the few known keys are tracked for repeats.
template <typename Field>
void ForEachRecordField(const msgpack::object& object, std::initializer_list<std::string_view> known, Field&& field)
{
    const msgpack::object_map& map = ExpectMap(object);
    // One bit per known key limits a record to 32 known keys.
    std::uint32_t seen = 0;  // bit i: known key i already taken
    for (std::uint32_t i = 0; i < map.size; ++i) {
        const std::string_view key = ExpectStrKey(map.ptr[i].key);
        std::uint32_t bit = 1;
        for (std::string_view name : known) {
            if (name == key) {
                // The first value of a repeated key wins. With the known keys protocolVersion,
                // requestType and stateMap, stateMap has bit 4: its first occurrence sets that bit
                // in seen, and a second one finds it set and is skipped.
                if ((seen & bit) == 0) {
                    seen |= bit;
                    field(key, map.ptr[i].val);
                }
                break;
            }
            bit <<= 1;
        }
    }
}

// DecodeHeaderField compares against the same texts written out again. Changing a key in one place
// only would leave its header field silently unread.
constexpr std::string_view kProtocolVersionKey = "protocolVersion";
constexpr std::string_view kRequestTypeKey = "requestType";

void DecodeHeaderField(CorvelRequest& request, std::string_view key, const msgpack::object& value)
{
    if (key == "protocolVersion") {
        request.protocolVersion = ReadInt32(value);
    } else if (key == "requestType") {
        request.requestType = std::string(ReadBytes(value));
    }
}

// ---- building objects in a zone --------------------------------------------

msgpack::object StrObject(std::string_view text)
{
    // Only the pointer is stored, so the text must outlive the object. WriteMap passes keys that
    // its callers write as string literals.
    msgpack::object object;
    object.type = msgpack::type::STR;
    object.via.str.ptr = text.data();
    object.via.str.size = static_cast<std::uint32_t>(text.size());
    return object;
}

// Copies the bytes into the zone, so the result does not depend on the source buffer. A size
// beyond 32 bits throws before anything is allocated.
msgpack::object BinObject(const void* data, std::size_t size, msgpack::zone& zone)
{
    msgpack::object object;
    object.type = msgpack::type::BIN;
    const std::uint32_t size32 = msgpack::checked_get_container_size(size);
    char* copy = static_cast<char*>(zone.allocate_no_align(size32 == 0 ? 1 : size32));
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (size32 != 0) {
        std::memcpy(copy, data, size32);
    }
    object.via.bin.ptr = copy;
    object.via.bin.size = size32;
    return object;
}

msgpack::object BoolObject(bool value)
{
    msgpack::object object;
    object.type = msgpack::type::BOOLEAN;
    object.via.boolean = value;
    return object;
}

// The entries come back as raw zone memory while the object already claims `size` of them, so the
// caller has to fill every one before the object is read.
msgpack::object_kv* AllocateMap(msgpack::object* object, std::uint32_t size, msgpack::zone& zone)
{
    auto* entries = static_cast<msgpack::object_kv*>(
        zone.allocate_align(sizeof(msgpack::object_kv) * size, MSGPACK_ZONE_ALIGNOF(msgpack::object_kv)));
    object->type = msgpack::type::MAP;
    object->via.map.ptr = entries;
    object->via.map.size = size;
    return entries;
}

// Data1 0x01020304 becomes the bytes 01 02 03 04, whatever the byte order of the machine. The
// local array may go out of scope because BinObject copies it.
msgpack::object UuidObject(const KivUuid& uuid, msgpack::zone& zone)
{
    const std::array<std::uint8_t, 16> bytes = SwapUuidByteOrder(uuid);
    return BinObject(bytes.data(), bytes.size(), zone);
}

// Unlike ReadBytes this refuses a str, even one of 16 bytes. Checking the length here makes a
// wrong size a type_error like other decoding failures, not a KivAppException.
KivUuid ReadUuid(const msgpack::object& value)
{
    if (value.type != msgpack::type::BIN || value.via.bin.size != 16) {
        throw msgpack::type_error();
    }
    return KivAppUtils::GetKivUuidForByteArray(reinterpret_cast<const std::uint8_t*>(value.via.bin.ptr), 16);
}

// A record field: its key, the member it fills and the reader of its value.
template <typename Record, typename Value, typename Read>
struct RecordField {
    std::string_view key;
    Value Record::*member;
    Read read;
};
template <typename Record, typename Value, typename Read>
RecordField<Record, Value, Read> Field(std::string_view key, Value Record::*member, Read read)
{
    return {key, member, read};
}

// The record's fields as ForEachRecordField finds them, each read into its member.
template <typename Record, typename... Fields>
void ReadRecordFields(const msgpack::object& object, Record& record, const Fields&... fields)
{
    // The fold tries the fields in order and stops at the first whose key matches. The trailing
    // `true` gives the assignment a bool result for `&&`, and the inner void cast keeps an
    // overloaded comma operator out of it.
    ForEachRecordField(object, {fields.key...}, [&](std::string_view key, const msgpack::object& value) {
        (void)((key == fields.key && ((void)(record.*fields.member = fields.read(value)), true)) || ...);
    });
}

std::vector<std::uint8_t> ReadPayload(const msgpack::object& value)
{
    const std::string_view bytes = ReadBytes(value);
    return {bytes.begin(), bytes.end()};
}

// Reader for the nested record in TuningValue; a type error inside it ends the decoding of the
// outer value too.
SdkParametersValue ReadSdkParameters(const msgpack::object& value)
{
    SdkParametersValue parameters;
    parameters.msgpack_unpack(value);
    return parameters;
}

// `object` as a map of the entries, in order; the keys are not copied.
void WriteMap(msgpack::object* object, msgpack::zone& zone,
              std::initializer_list<std::pair<std::string_view, msgpack::object>> entries)
{
    msgpack::object_kv* kv = AllocateMap(object, static_cast<std::uint32_t>(entries.size()), zone);
    for (const auto& [key, value] : entries) {
        // The value is copied shallowly: nested maps and binaries stay where they were built, so
        // they must come from the same zone or one that lives as long.
        kv->key = StrObject(key);
        kv->val = value;
        ++kv;
    }
}

// ---- packing ---------------------------------------------------------------

using Packer = msgpack::packer<msgpack::sbuffer>;

void PackStr(Packer& packer, std::string_view text)
{
    packer.pack_str(static_cast<std::uint32_t>(text.size()));
    packer.pack_str_body(text.data(), static_cast<std::uint32_t>(text.size()));
}

// Stops at the first zero or at the capacity, so the zero padding is not sent and an array without
// a terminator is not read past its end.
void PackCharArray(Packer& packer, const char* text, std::size_t capacity)
{
    PackStr(packer, std::string_view(text, strnlen(text, capacity)));
}

// keyCount covers the whole map including the two pairs packed here. A caller passing 3 must add
// exactly one pair, and one passing 6 must add four; the packer does not check this, and a wrong
// count would make the reader misplace what follows.
void PackHeader(Packer& packer, const CorvelRequest& request, std::uint32_t keyCount)
{
    packer.pack_map(keyCount);
    PackStr(packer, "protocolVersion");
    packer.pack_int32(request.protocolVersion);
    PackStr(packer, "requestType");
    PackStr(packer, request.requestType);
}

void PackStateMap(Packer& packer, const StateMap& stateMap)
{
    packer.pack_map(msgpack::checked_get_container_size(stateMap.size()));
    for (const auto& [topic, value] : stateMap) {
        PackStr(packer, topic);
        packer.pack(value);
    }
}

}  // namespace

// Cuts `text` to at most capacity - 1 bytes without splitting a UTF-8 character. For capacity 4
// and the bytes 61 62 C3 A9, the cut at 3 falls inside the last character, so only 61 62 is
// copied.
void CopyReplyText(char* destination, std::size_t capacity, std::string_view text)
{
    // Supplies the terminator and clears the rest of the array. `text` must not point into
    // `destination`, as it would be erased before the copy.
    std::memset(destination, 0, capacity);
    if (capacity == 0) {
        return;
    }
    std::size_t length = text.size();
    if (length > capacity - 1) {
        length = capacity - 1;
        // Step back to the start of the last character that begins before the
        // cut; drop it when its bytes do not all fit.
        std::size_t start = length - 1;
        // A UTF-8 character has at most three continuation bytes. In malformed text with a longer
        // run the walk ends on a continuation byte, which counts as a sequence of 1, and the plain
        // byte cut stands.
        int continuation = 0;
        while (start > 0 && continuation < 3 &&
               (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
            --start;
            ++continuation;
        }
        const auto lead = static_cast<unsigned char>(text[start]);
        std::size_t sequence = 1;
        if ((lead & 0xE0) == 0xC0) sequence = 2;
        else if ((lead & 0xF0) == 0xE0) sequence = 3;
        else if ((lead & 0xF8) == 0xF0) sequence = 4;
        // A character ending exactly at the cut stays: with length 4 and a two-byte character at
        // 2, 2 + 2 is not greater than 4.
        if (sequence > 1 && start + sequence > length) {
            length = start;
        }
    }
    std::memcpy(destination, text.data(), length);
}

CorvelReplyError::CorvelReplyError() = default;

// Building an error this way also logs it, so construct one only when it is really the answer. The
// log shows the text as cut to the array.
CorvelReplyError::CorvelReplyError(std::int32_t version, std::int32_t code, std::string_view text)
    : protocolVersion(version), errorCode(code)
{
    CopyReplyText(message, sizeof message, text);
    spdlog::error("ReplyError: {} (code {})", message, errorCode);
}

CorvelReplyGetState::CorvelReplyGetState() = default;
CorvelReplySuccess::CorvelReplySuccess() = default;

// Reads the two header fields and skips the rest, so it works on any request type.
CorvelRequest DecodeRequestHeader(const msgpack::object& object)
{
    CorvelRequest request;
    ForEachRecordField(object, {kProtocolVersionKey, kRequestTypeKey},
                       [&](std::string_view key, const msgpack::object& value) {
        DecodeHeaderField(request, key, value);
    });
    return request;
}

namespace {

// A request of the header fields and its one field `key`, which `field` reads;
// a missing version reads as -1.
template <typename Request, typename Field>
Request DecodeRequestWith(const msgpack::object& object, std::string_view key, Field&& field)
{
    Request request;
    // Set before the walk, so that a version in the message overwrites it.
    request.protocolVersion = -1;
    // The fields may come in any order. The request type is stored as received and not compared
    // with the type being decoded.
    ForEachRecordField(object, {kProtocolVersionKey, kRequestTypeKey, key},
                       [&](std::string_view name, const msgpack::object& value) {
        if (name == key) {
            field(request, value);
        } else {
            DecodeHeaderField(request, name, value);
        }
    });
    return request;
}

}  // namespace

CorvelRequestGetState DecodeGetStateRequest(const msgpack::object& object)
{
    return DecodeRequestWith<CorvelRequestGetState>(
        object, "topicPrefix", [](CorvelRequestGetState& request, const msgpack::object& value) {
            request.topicPrefix = std::string(ReadBytes(value));
        });
}

// Repeats are settled differently on the two levels: of two stateMap fields the first counts, but
// of two equal topics inside it the last does.
CorvelRequestSetState DecodeSetStateRequest(const msgpack::object& object)
{
    return DecodeRequestWith<CorvelRequestSetState>(
        object, "stateMap",
        [](CorvelRequestSetState& request, const msgpack::object& value) { request.stateMap = ReadStateMap(value); });
}

// Appends to the buffer without clearing it, as the other packing functions here do.
void PackReplyError(const CorvelReplyError& reply, msgpack::sbuffer& buffer)
{
    Packer packer(buffer);
    packer.pack_map(4);
    PackStr(packer, "protocolVersion");
    packer.pack_int32(reply.protocolVersion);
    PackStr(packer, "replyType");
    PackCharArray(packer, reply.replyType, sizeof reply.replyType);
    PackStr(packer, "errorCode");
    packer.pack_int32(reply.errorCode);
    PackStr(packer, "message");
    PackCharArray(packer, reply.message, sizeof reply.message);
}

void PackReply(const CorvelReply& reply, msgpack::sbuffer& buffer)
{
    if (const auto* error = std::get_if<CorvelReplyError>(&reply)) {
        PackReplyError(*error, buffer);
        return;
    }
    Packer packer(buffer);
    if (const auto* getState = std::get_if<CorvelReplyGetState>(&reply)) {
        packer.pack_map(3);
        PackStr(packer, "protocolVersion");
        packer.pack_int32(getState->protocolVersion);
        PackStr(packer, "replyType");
        PackCharArray(packer, getState->replyType, sizeof getState->replyType);
        PackStr(packer, "stateMap");
        packer.pack(getState->stateMap);
        return;
    }
    // std::get throws std::bad_variant_access if the reply holds none of the three types.
    const auto& success = std::get<CorvelReplySuccess>(reply);
    packer.pack_map(2);
    PackStr(packer, "protocolVersion");
    packer.pack_int32(success.protocolVersion);
    PackStr(packer, "replyType");
    PackCharArray(packer, success.replyType, sizeof success.replyType);
}

void PackRequest(const CorvelRequestGetState& request, msgpack::sbuffer& buffer)
{
    Packer packer(buffer);
    PackHeader(packer, request, 3);
    PackStr(packer, "topicPrefix");
    PackStr(packer, request.topicPrefix);
}

void PackRequest(const CorvelRequestSetState& request, msgpack::sbuffer& buffer)
{
    Packer packer(buffer);
    PackHeader(packer, request, 3);
    PackStr(packer, "stateMap");
    PackStateMap(packer, request.stateMap);
}

void PackRequest(const CorvelRequestPubState& request, msgpack::sbuffer& buffer)
{
    Packer packer(buffer);
    // Two header pairs and the four packed below.
    PackHeader(packer, request, 6);
    PackStr(packer, "minimumProtocolVersion");
    packer.pack_int32(request.minimumProtocolVersion);
    PackStr(packer, "maximumProtocolVersion");
    packer.pack_int32(request.maximumProtocolVersion);
    PackStr(packer, "stateMap");
    PackStateMap(packer, request.stateMap);
    PackStr(packer, "rawFlags");
    packer.pack_uint32(request.rawFlags);
}

// The payload is copied into the zone and the keys are literals, so the built object stays usable
// after this record is gone, as long as the zone lives.
void SdkParametersValue::msgpack_object(msgpack::object* object, msgpack::zone& zone) const
{
    WriteMap(object, zone,
             {{"formatVersion", msgpack::object(formatVersion)},  // positive or negative int by sign
              {"payload", BinObject(payload.data(), payload.size(), zone)}});
}

// Decodes into a fresh value and assigns it last. A throw leaves this record untouched, and a key
// absent from the map yields the default, not the member's earlier value.
void SdkParametersValue::msgpack_unpack(const msgpack::object& object)
{
    SdkParametersValue value;
    ReadRecordFields(object, value, Field("formatVersion", &SdkParametersValue::formatVersion, ReadInt32),
                     Field("payload", &SdkParametersValue::payload, ReadPayload));
    *this = std::move(value);
}

void TuningValue::msgpack_object(msgpack::object* object, msgpack::zone& zone) const
{
    msgpack::object parameters;
    // The inner map must be complete before WriteMap copies its object, since that copy takes the
    // pointer and size as they are then.
    sdkParameters.msgpack_object(&parameters, zone);
    WriteMap(object, zone, {{"sdkParameters", parameters}, {"sdkEnabled", BoolObject(sdkEnabled)}});
}

void TuningValue::msgpack_unpack(const msgpack::object& object)
{
    TuningValue value;
    ReadRecordFields(object, value, Field("sdkParameters", &TuningValue::sdkParameters, ReadSdkParameters),
                     Field("sdkEnabled", &TuningValue::sdkEnabled, ReadBool));
    *this = std::move(value);
}

void CorvelProcessingStateV2::msgpack_object(msgpack::object* object, msgpack::zone& zone) const
{
    WriteMap(object, zone,
             {{"contentMode", UuidObject(contentMode, zone)},
              {"autoModeEnabled", BoolObject(autoModeEnabled)},
              {"autoModeAvailable", BoolObject(autoModeAvailable)},
              {"enabled", BoolObject(enabled)}});
}

// As with the other records, nothing changes unless the whole map decodes. A contentMode that is
// not a 16-byte bin fails the entire state.
void CorvelProcessingStateV2::msgpack_unpack(const msgpack::object& object)
{
    using State = CorvelProcessingStateV2;
    State value;
    ReadRecordFields(object, value, Field("contentMode", &State::contentMode, ReadUuid),
                     Field("autoModeEnabled", &State::autoModeEnabled, ReadBool),
                     Field("autoModeAvailable", &State::autoModeAvailable, ReadBool),
                     Field("enabled", &State::enabled, ReadBool));
    *this = value;
}

void CorvelProcessingStateV1::msgpack_object(msgpack::object* object, msgpack::zone& zone) const
{
    WriteMap(object, zone, {{"contentMode", UuidObject(contentMode, zone)}, {"enabled", BoolObject(enabled)}});
}
