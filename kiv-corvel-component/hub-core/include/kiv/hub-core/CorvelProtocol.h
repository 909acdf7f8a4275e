// Request and reply records of the hub's wire protocol, their msgpack maps,
// and the value records that handlers put into state maps.
#pragma once

#include "kiv/hub-core/KivUuid.h"

#include <msgpack.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// Topic text -> one msgpack value, in byte-wise ascending topic order. The
// values point into the memory they were decoded from (the unpacked message or
// the handler's zone) and must not outlive it.
using StateMap = std::map<std::string, msgpack::object>;

// Common header of every request. Handlers tell the record by `requestType`
// and reach it with dynamic_cast.
struct CorvelRequest {
    CorvelRequest() = default;
    CorvelRequest(std::int32_t version, std::string type)
        : protocolVersion(version), requestType(std::move(type)) {}
    virtual ~CorvelRequest() = default;

    std::int32_t protocolVersion = -1;  // -1 when the message carries none
    std::string requestType;
};

struct CorvelRequestGetState : CorvelRequest {
    CorvelRequestGetState() : CorvelRequest(1, "GetState") {}
    std::string topicPrefix;
};

struct CorvelRequestSetState : CorvelRequest {
    CorvelRequestSetState() : CorvelRequest(1, "SetState") {}
    StateMap stateMap;
};

// Built only inside the hub and by the request-handler plug-in; never read from
// the request socket. Bit 0 of `rawFlags` asks for persistence.
struct CorvelRequestPubState : CorvelRequest {
    CorvelRequestPubState() : CorvelRequest(1, "PubState") {}
    std::int32_t minimumProtocolVersion = 0;
    std::int32_t maximumProtocolVersion = 1;
    StateMap stateMap;
    std::uint32_t rawFlags = 0;
};

// Error codes of CorvelReplyError.
enum CorvelErrorCode : std::int32_t {
    kCorvelNoError = 0,
    kCorvelProtocolVersionError = 1,  // protocol version not accepted
    kCorvelRequestError = 2,          // request, topic or value not accepted
    kCorvelExecutionError = 3,        // accepted, but carrying it out failed
};

struct CorvelReplyError {
    CorvelReplyError();
    // Keeps at most 255 bytes of `message`, never splitting a UTF-8 character,
    // and logs "ReplyError: {} (code {})" at error level.
    CorvelReplyError(std::int32_t protocolVersion, std::int32_t errorCode, std::string_view message);

    std::int32_t protocolVersion = 1;
    char replyType[32] = "Error";
    std::int32_t errorCode = 0;
    char message[256] = {};
};

struct CorvelReplyGetState {
    CorvelReplyGetState();
    std::int32_t protocolVersion = 1;
    char replyType[32] = "GetState";
    msgpack::object stateMap;  // nil unless set; lives in the handler's zone
};

struct CorvelReplySuccess {
    CorvelReplySuccess();
    std::int32_t protocolVersion = 1;
    char replyType[32] = "Success";
};

using CorvelReply = std::variant<CorvelReplyError, CorvelReplyGetState, CorvelReplySuccess>;

// Copies `text` into a zero-filled char array of `capacity` bytes, keeping at
// most capacity - 1 bytes and cutting only between UTF-8 characters.
void CopyReplyText(char* destination, std::size_t capacity, std::string_view text);

// Decoding; each throws msgpack::type_error on malformed input. A header
// without "protocolVersion" decodes as version -1.
CorvelRequest DecodeRequestHeader(const msgpack::object& object);
CorvelRequestGetState DecodeGetStateRequest(const msgpack::object& object);
CorvelRequestSetState DecodeSetStateRequest(const msgpack::object& object);

// Packing; each appends one map to `buffer`.
void PackReply(const CorvelReply& reply, msgpack::sbuffer& buffer);
void PackReplyError(const CorvelReplyError& reply, msgpack::sbuffer& buffer);
void PackRequest(const CorvelRequestGetState& request, msgpack::sbuffer& buffer);
void PackRequest(const CorvelRequestSetState& request, msgpack::sbuffer& buffer);
void PackRequest(const CorvelRequestPubState& request, msgpack::sbuffer& buffer);

struct SdkParametersValue {
    std::int32_t formatVersion = 0;
    std::vector<std::uint8_t> payload;

    void msgpack_object(msgpack::object* object, msgpack::zone& zone) const;
    void msgpack_unpack(const msgpack::object& object);
};

// The value under a tuning topic.
struct TuningValue {
    SdkParametersValue sdkParameters;
    bool sdkEnabled = false;

    // Builds the map inside `zone`, copying the payload bytes into it.
    void msgpack_object(msgpack::object* object, msgpack::zone& zone) const;
    void msgpack_unpack(const msgpack::object& object);
};

// Processing state of one device type under the version-2 processing topic.
struct CorvelProcessingStateV2 {
    KivUuid contentMode;
    bool autoModeEnabled = false;
    bool autoModeAvailable = false;
    bool enabled = false;

    void msgpack_object(msgpack::object* object, msgpack::zone& zone) const;
    void msgpack_unpack(const msgpack::object& object);
};

// Processing state under the version-1 and version-0 processing topics.
struct CorvelProcessingStateV1 {
    KivUuid contentMode;
    bool enabled = false;

    void msgpack_object(msgpack::object* object, msgpack::zone& zone) const;
};
