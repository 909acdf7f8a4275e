/*
 * Carries transport chunks to and from a DSP module by packing them into the byte layouts of the
 * Intel, AMD and NVIDIA drivers, with wrapped variants of the first two for audio class extension
 * drivers. KivOffloadCommunication splits a message, passes each chunk to its control, and on
 * receipt collects chunks until a closing one arrives. The Intel and AMD public calls check the
 * control pointer and then use virtual raw operations, so the wrapped variants replace only the
 * request layout. Lengths reported by a driver are checked against the reply buffer before a
 * payload is copied.
 */
#include <algorithm>
#include <cstring>
#include <vector>

#include "kiv/offload/OffloadControl.h"
#include "kiv/platform/SetupApi.h"
#include "kiv/platform/Synchronization.h"

namespace Kiv::Offload {
namespace {

// These helpers copy bytes instead of casting pointers because several request fields sit at
// unaligned offsets, such as the length word at plain offset 73 in the wrapped Intel write. Values
// keep the host's byte order.
void Put32(std::uint8_t* at, std::uint32_t value) { std::memcpy(at, &value, 4); }
void Put16(std::uint8_t* at, std::uint16_t value) { std::memcpy(at, &value, 2); }
void PutGuid(std::uint8_t* at, const GUID& id) { std::memcpy(at, &id, 16); }
std::uint32_t Get32(const std::uint8_t* at) {
    std::uint32_t value;
    std::memcpy(&value, at, 4);
    return value;
}
std::uint16_t Get16(const std::uint8_t* at) {
    std::uint16_t value;
    std::memcpy(&value, at, 2);
    return value;
}

// The KSPROPERTY head of a request: property set, id and flags.
void PutProperty(std::uint8_t* at, const GUID& set, std::uint32_t id, std::uint32_t flags) {
    PutGuid(at, set);
    Put32(at + 16, id);
    Put32(at + 20, flags);
}

void PutChunkHeader(std::uint8_t* at, const TransportChunk& chunk) {
    Put32(at, chunk.channel);
    Put32(at + 4, chunk.state);
    Put32(at + 8, chunk.position);
}

// A chunk from its 12-byte header and `payload` bytes after it.
void TakeChunk(const std::uint8_t* at, std::uint32_t payload, TransportChunk& chunk) {
    chunk.channel = Get32(at);
    chunk.state = Get32(at + 4);
    chunk.position = Get32(at + 8);
    chunk.payload.assign(at + kChunkHeaderSize, at + kChunkHeaderSize + payload);
}

// The returned count is stored even when the request fails, so callers test the result first.
// Success codes other than S_OK also count as success.
bool KsCall(IKsControl* control, std::uint8_t* request, std::uint32_t length, void* data, std::uint32_t dataLength,
            std::uint32_t* returned) {
    ULONG count = 0;
    const HRESULT hr =
        control->KsProperty(reinterpret_cast<PKSPROPERTY>(request), length, data, dataLength, &count);
    if (returned != nullptr) *returned = count;
    return SUCCEEDED(hr);
}

// 68 is the 24-byte property head, node id and a zero word (8), section GUID (16), instance id (4)
// and module GUID (16). The wrapped header's 48 is 24 for the property head, 16 for the target
// GUID and two words.
constexpr std::uint32_t kIntelHeadSize = 68;
constexpr std::uint32_t kAcxHeaderSize = 48;

// Id and flags are the same for reads and writes; the direction of the real request is told by the
// part that follows this header.
void WriteAcxHeader(std::uint8_t* at, const AcxTarget& target) {
    PutProperty(at, kAcxPropertySet, 2, 1);
    PutGuid(at + 24, target.uuid);
    Put32(at + 40, target.value);
    Put32(at + 44, 0);
}

// Rounds up to a multiple of 8: 121 becomes 128, while 120 stays 120.
constexpr std::uint32_t RoundUp8(std::uint32_t n) { return (n + 7u) & ~7u; }

}  // namespace

// ---------------------------------------------------------------------------
// Intel
// ---------------------------------------------------------------------------

KivOffloadControlIntel::KivOffloadControlIntel(IKsControl* control, std::uint32_t nodeId, const GUID& moduleUuid,
                                               std::uint32_t moduleInstanceId)
    : m_control(control), m_nodeId(nodeId), m_moduleUuid(moduleUuid), m_moduleInstanceId(moduleInstanceId) {
    // The control keeps its own reference, released in the destructor, so the caller may drop its
    // pointer after construction.
    if (m_control != nullptr) m_control->AddRef();
}

KivOffloadControlIntel::~KivOffloadControlIntel() {
    if (m_control != nullptr) {
        // Not virtual here: the wrapped form is gone by now, so the plain
        // request is what its base can send.
        if (m_event != nullptr && KivOffloadControlIntel::UnregisterEvent(m_event)) CloseEvent();
        m_control->Release();
    }
}

// Fills exactly 68 bytes at the given position, which may lie inside a larger buffer: the wrapped
// form places this same head behind its 48-byte header. Request-specific fields start at offset
// 68.
void KivOffloadControlIntel::WriteRequestHead(std::uint8_t* at, std::uint32_t id, std::uint32_t flags) const {
    PutProperty(at, kIntelPropertySet, id, flags);
    Put32(at + 24, m_nodeId);
    Put32(at + 28, 0);
    PutGuid(at + 32, kIntelModuleSection);
    Put32(at + 48, m_moduleInstanceId);
    PutGuid(at + 52, m_moduleUuid);
}

bool KivOffloadControlIntel::Call(std::uint8_t* request, std::uint32_t requestLength, void* data,
                                  std::uint32_t dataLength, std::uint32_t* returned) {
    return KsCall(m_control, request, requestLength, data, dataLength, returned);
}

// The reply is a length word followed by the chunk, and the length counts the 12-byte chunk
// header: a word of 112 means 100 payload bytes. The capacity test comes first so that capacity -
// 4 cannot wrap.
bool KivOffloadControlIntel::ParseChunkReply(const std::uint8_t* reply, std::uint32_t returned,
                                             std::uint32_t capacity, TransportChunk& chunk) {
    if (returned == 0 || capacity < 4 + kChunkHeaderSize) return false;
    const std::uint32_t length = Get32(reply);
    // The length word must cover a chunk header and stay inside the reply
    // buffer: the driver's word is never trusted past the bytes we hold.
    if (length < kChunkHeaderSize || length > capacity - 4) return false;
    TakeChunk(reply + 4, length - kChunkHeaderSize, chunk);
    return true;
}

bool KivOffloadControlIntel::WriteChunk(const TransportChunk& chunk) {
    // The data buffer spends 4 bytes on the length word and 12 on the chunk header, leaving 63988
    // for the payload. That is far above the 3084 bytes GetChunkLimit gives out.
    if (chunk.payload.size() > kIntelChunkBufferSize - 4 - kChunkHeaderSize) return false;
    // The request is the 68-byte head, a word at 68 and a flag byte at 72. The chunk's own channel
    // travels in its header inside the data buffer, not in that word.
    std::uint8_t request[73] = {};
    WriteRequestHead(request, 3, KSPROPERTY_TYPE_SET);
    Put32(request + 68, m_writeWord);
    request[72] = m_flagByte0;
    std::vector<std::uint8_t> data(kIntelChunkBufferSize, 0);
    Put32(data.data(), static_cast<std::uint32_t>(kChunkHeaderSize + chunk.payload.size()));
    PutChunkHeader(data.data() + 4, chunk);
    if (!chunk.payload.empty()) std::memcpy(data.data() + 16, chunk.payload.data(), chunk.payload.size());
    // The full buffer size is passed whatever the payload length; the length word at its start
    // tells how much of it is used.
    return Call(request, sizeof(request), data.data(), kIntelChunkBufferSize, nullptr);
}

bool KivOffloadControlIntel::ReadChunk(std::uint32_t channel, TransportChunk& chunk) {
    std::uint8_t request[73] = {};
    WriteRequestHead(request, 3, KSPROPERTY_TYPE_GET);
    // The word that a write fills from m_writeWord holds the channel to read from here.
    Put32(request + 68, channel);
    request[72] = m_flagByte1;
    std::vector<std::uint8_t> reply(kIntelChunkBufferSize, 0);
    std::uint32_t returned = 0;
    if (!Call(request, sizeof(request), reply.data(), kIntelChunkBufferSize, &returned)) return false;
    return ParseChunkReply(reply.data(), returned, kIntelChunkBufferSize, chunk);
}

// Reduces the driver's byte to 0 or 1, so a reply of 5 gives 1. The caller's value is left alone
// when the request fails.
bool KivOffloadControlIntel::ReadState(std::uint8_t* state) {
    std::uint8_t request[69] = {};
    WriteRequestHead(request, 2, KSPROPERTY_TYPE_GET);
    request[68] = m_flagByte0;
    std::uint8_t reply = 0;
    if (!Call(request, sizeof(request), &reply, 1, nullptr)) return false;
    *state = reply != 0 ? 1 : 0;
    return true;
}

bool KivOffloadControlIntel::WriteState(std::uint8_t state) {
    std::uint8_t request[69] = {};
    WriteRequestHead(request, 2, KSPROPERTY_TYPE_SET);
    request[68] = m_flagByte0;
    return Call(request, sizeof(request), &state, 1, nullptr);
}

bool KivOffloadControlIntel::ReadStatusByte(std::uint8_t* status) {
    std::uint8_t request[kIntelHeadSize] = {};
    WriteRequestHead(request, 6, KSPROPERTY_TYPE_GET);
    return Call(request, sizeof(request), status, 1, nullptr);
}

// The handle value itself is the data, hence the address of the parameter and the size of a
// handle.
bool KivOffloadControlIntel::RegisterEvent(HANDLE event) {
    std::uint8_t request[kIntelHeadSize] = {};
    WriteRequestHead(request, 4, KSPROPERTY_TYPE_SET);
    return Call(request, sizeof(request), &event, sizeof(event), nullptr);
}

bool KivOffloadControlIntel::UnregisterEvent(HANDLE event) {
    // Unlike registration, this request is 73 bytes long; the five bytes after the head stay zero.
    std::uint8_t request[73] = {};
    WriteRequestHead(request, 5, KSPROPERTY_TYPE_SET);
    return Call(request, sizeof(request), &event, sizeof(event), nullptr);
}

bool KivOffloadControlIntel::OpenEvent() {
    // The change event is created by the driver's side under a global name;
    // this platform has no named events, so it can never be opened here.
    m_event = nullptr;
    return false;
}

void KivOffloadControlIntel::CloseEvent() {
    if (m_event != nullptr) CloseHandle(m_event);
    m_event = nullptr;
}

std::uint32_t KivOffloadControlIntel::SendChunk(const TransportChunk& chunk) {
    if (m_control == nullptr) return ControlNoInterface;
    if (!WriteChunk(chunk)) return ControlRequestFailed;
    // Signalled only after the driver has accepted the chunk, so a waiter is not woken for a write
    // that failed.
    if (m_event != nullptr) SetEvent(m_event);
    return ControlDone;
}

std::uint32_t KivOffloadControlIntel::ReceiveChunk(std::uint32_t channel, TransportChunk& chunk) {
    if (m_control == nullptr) return ControlNoInterface;
    return ReadChunk(channel, chunk) ? ControlDone : ControlRequestFailed;
}

std::uint32_t KivOffloadControlIntel::GetState(std::uint8_t* state) {
    if (m_control == nullptr) return ControlNoInterface;
    if (state == nullptr) return ControlRequestFailed;
    return ReadState(state) ? ControlDone : ControlRequestFailed;
}

std::uint32_t KivOffloadControlIntel::SetState(std::uint8_t state) {
    if (m_control == nullptr) return ControlNoInterface;
    return WriteState(state) ? ControlDone : ControlRequestFailed;
}

std::uint32_t KivOffloadControlIntel::GetStatusByte(std::uint8_t* status) {
    if (m_control == nullptr) return ControlNoInterface;
    if (status == nullptr) return ControlRequestFailed;
    return ReadStatusByte(status) ? ControlDone : ControlRequestFailed;
}

// One event at a time: a second registration without an unregister in between gives
// ControlEventState. The same status is returned when the event cannot be opened, and then no
// driver request is made.
std::uint32_t KivOffloadControlIntel::RegisterChangeEvent() {
    if (m_control == nullptr) return ControlNoInterface;
    if (m_event != nullptr || !OpenEvent()) return ControlEventState;
    return RegisterEvent(m_event) ? ControlDone : ControlRequestFailed;
}

std::uint32_t KivOffloadControlIntel::UnregisterChangeEvent() {
    if (m_control == nullptr) return ControlNoInterface;
    if (m_event == nullptr) return ControlEventState;
    // The handle is closed only after the driver has accepted the request, so it is not closed
    // while still registered.
    if (UnregisterEvent(m_event)) CloseEvent();
    return ControlDone;
}

// ---------------------------------------------------------------------------
// Intel, audio class extension form
// ---------------------------------------------------------------------------

KivOffloadControlIntelAcx::KivOffloadControlIntelAcx(IKsControl* control, std::uint32_t nodeId,
                                                     const GUID& moduleUuid, std::uint32_t moduleInstanceId,
                                                     const AcxTarget& target)
    : KivOffloadControlIntel(control, nodeId, moduleUuid, moduleInstanceId), m_target(target) {}

// Offsets given by callers count from the start of the plain request, not from the header before
// it. The size covers whichever ends later, the plain part or the extra bytes: an 8-byte handle at
// 68 ends at 76, so 48 + 76 = 124 is rounded to 128. Bytes that nothing fills are zero.
std::vector<std::uint8_t> KivOffloadControlIntelAcx::Wrap(std::uint32_t id, std::uint32_t flags,
                                                          std::uint32_t plainLength, const void* extra,
                                                          std::uint32_t extraLength, std::uint32_t extraAt) const {
    const std::uint32_t plainEnd = std::max(plainLength, extraAt + extraLength);
    std::vector<std::uint8_t> request(RoundUp8(kAcxHeaderSize + plainEnd), 0);
    WriteAcxHeader(request.data(), m_target);
    WriteRequestHead(request.data() + kAcxHeaderSize, id, flags);
    if (extraLength != 0) std::memcpy(request.data() + kAcxHeaderSize + extraAt, extra, extraLength);
    return request;
}

// The plain form's request and data buffer are joined into one block, so there is no separate data
// argument. The fixed size follows from that: 48 + 73 + 64004 = 64125, rounded up to 64128. The
// payload starts at 48 + 73 + 4 + 12 = 137.
bool KivOffloadControlIntelAcx::WriteChunk(const TransportChunk& chunk) {
    constexpr std::uint32_t kPayloadAt = kAcxHeaderSize + 73 + 4 + kChunkHeaderSize;
    if (chunk.payload.size() > kIntelAcxWriteSize - kPayloadAt) return false;
    std::vector<std::uint8_t> request(kIntelAcxWriteSize, 0);
    WriteAcxHeader(request.data(), m_target);
    std::uint8_t* plain = request.data() + kAcxHeaderSize;
    WriteRequestHead(plain, 3, KSPROPERTY_TYPE_SET);
    Put32(plain + 68, m_writeWord);
    plain[72] = m_flagByte0;
    Put32(plain + 73, static_cast<std::uint32_t>(kChunkHeaderSize + chunk.payload.size()));
    PutChunkHeader(plain + 77, chunk);
    if (!chunk.payload.empty()) std::memcpy(request.data() + kPayloadAt, chunk.payload.data(), chunk.payload.size());
    return Call(request.data(), kIntelAcxWriteSize, nullptr, 0, nullptr);
}

// Reads still receive their reply in a separate buffer of the plain layout, so only the request is
// wrapped and ParseChunkReply serves both forms.
bool KivOffloadControlIntelAcx::ReadChunk(std::uint32_t channel, TransportChunk& chunk) {
    std::uint8_t tail[5] = {};
    Put32(tail, channel);
    tail[4] = m_flagByte1;
    auto request = Wrap(3, KSPROPERTY_TYPE_GET, 73, tail, 5, 68);
    std::vector<std::uint8_t> reply(kIntelChunkBufferSize, 0);
    std::uint32_t returned = 0;
    if (!Call(request.data(), static_cast<std::uint32_t>(request.size()), reply.data(), kIntelChunkBufferSize,
              &returned))
        return false;
    return ParseChunkReply(reply.data(), returned, kIntelChunkBufferSize, chunk);
}

bool KivOffloadControlIntelAcx::ReadState(std::uint8_t* state) {
    auto request = Wrap(2, KSPROPERTY_TYPE_GET, 69, &m_flagByte0, 1, 68);
    std::uint8_t reply = 0;
    if (!Call(request.data(), static_cast<std::uint32_t>(request.size()), &reply, 1, nullptr)) return false;
    *state = reply != 0 ? 1 : 0;
    return true;
}

bool KivOffloadControlIntelAcx::WriteState(std::uint8_t state) {
    // The new state sits directly behind the flag byte, at plain offset 69, where the plain form
    // would pass it as data. The extra bytes thus end at 70, one past the plain length, and Wrap
    // sizes the request for them.
    std::uint8_t tail[2] = {m_flagByte0, state};
    auto request = Wrap(2, KSPROPERTY_TYPE_SET, 69, tail, 2, 68);
    return Call(request.data(), static_cast<std::uint32_t>(request.size()), nullptr, 0, nullptr);
}

bool KivOffloadControlIntelAcx::ReadStatusByte(std::uint8_t* status) {
    auto request = Wrap(6, KSPROPERTY_TYPE_GET, kIntelHeadSize);
    return Call(request.data(), static_cast<std::uint32_t>(request.size()), status, 1, nullptr);
}

bool KivOffloadControlIntelAcx::RegisterEvent(HANDLE event) {
    // The handle moves into the request behind the head, since wrapped set requests pass no data
    // buffer.
    auto request = Wrap(4, KSPROPERTY_TYPE_SET, kIntelHeadSize, &event, sizeof(event), 68);
    return Call(request.data(), static_cast<std::uint32_t>(request.size()), nullptr, 0, nullptr);
}

bool KivOffloadControlIntelAcx::UnregisterEvent(HANDLE event) {
    auto request = Wrap(5, KSPROPERTY_TYPE_SET, 73, &event, sizeof(event), 68);
    return Call(request.data(), static_cast<std::uint32_t>(request.size()), nullptr, 0, nullptr);
}

// ---------------------------------------------------------------------------
// AMD
// ---------------------------------------------------------------------------

namespace {
// 24 bytes of property head, 16 of module GUID and two words. WriteAmdRequest fills all 48, which
// is why callers may hand it an uninitialised array.
constexpr std::uint32_t kAmdRequestSize = 48;

void WriteAmdRequest(std::uint8_t* at, std::uint32_t id, std::uint32_t flags, const GUID& module,
                     std::uint32_t channel) {
    PutProperty(at, kAmdPropertySet, id, flags);
    PutGuid(at + 24, module);
    Put32(at + 40, 2);
    Put32(at + 44, channel);
}
}  // namespace

KivOffloadControlAmd::KivOffloadControlAmd(IKsControl* control, const GUID& moduleUuid)
    : m_control(control), m_moduleUuid(moduleUuid) {
    if (m_control != nullptr) m_control->AddRef();
}

KivOffloadControlAmd::~KivOffloadControlAmd() {
    if (m_control != nullptr) m_control->Release();
}

bool KivOffloadControlAmd::WriteChunk(const TransportChunk& chunk) {
    // The buffer's length word counts the chunk header with the payload.
    if (kChunkHeaderSize + chunk.payload.size() > kAmdChunkBufferSize - 4) return false;
    // Only the first 48 bytes of the request are filled. The chunk goes into the separate data
    // buffer: length word, 12-byte header, then the payload at offset 16.
    std::vector<std::uint8_t> request(kAmdRequestSize + kAmdChunkBufferSize, 0);
    WriteAmdRequest(request.data(), 0, KSPROPERTY_TYPE_SET, m_moduleUuid, 0);
    std::vector<std::uint8_t> data(kAmdChunkBufferSize, 0);
    Put32(data.data(), static_cast<std::uint32_t>(kChunkHeaderSize + chunk.payload.size()));
    PutChunkHeader(data.data() + 4, chunk);
    if (!chunk.payload.empty()) std::memcpy(data.data() + 16, chunk.payload.data(), chunk.payload.size());
    return KsCall(m_control, request.data(), static_cast<std::uint32_t>(request.size()), data.data(),
                  kAmdChunkBufferSize, nullptr);
}

bool KivOffloadControlAmd::ReadChunk(std::uint32_t channel, TransportChunk& chunk) {
    std::uint8_t request[kAmdRequestSize];
    WriteAmdRequest(request, 0, KSPROPERTY_TYPE_GET, m_moduleUuid, channel);
    std::vector<std::uint8_t> reply(kAmdChunkBufferSize, 0);
    std::uint32_t returned = 0;
    // A successful call that returned no bytes is refused too; the reply would still be the zeros
    // it was created with.
    if (!KsCall(m_control, request, sizeof(request), reply.data(), kAmdChunkBufferSize, &returned) || returned == 0)
        return false;
    const std::uint32_t length = Get32(reply.data());
    // The length word includes the chunk header, so the lower bound keeps the payload length from
    // wrapping and the upper one keeps the copy inside the 2048-byte buffer.
    if (length < kChunkHeaderSize || length > kAmdChunkBufferSize - 4) return false;
    TakeChunk(reply.data() + 4, length - kChunkHeaderSize, chunk);
    return true;
}

// Uses property id 1, whereas chunks use id 0. The reply buffer is 8 bytes but only its first word
// is used. On failure *present is not written; it must not be null.
bool KivOffloadControlAmd::QueryModuleStatus(std::uint32_t* present) {
    if (m_control == nullptr) return false;
    std::uint8_t request[kAmdRequestSize];
    WriteAmdRequest(request, 1, KSPROPERTY_TYPE_GET, m_moduleUuid, 0);
    std::uint8_t reply[8] = {};
    if (!KsCall(m_control, request, sizeof(request), reply, sizeof(reply), nullptr)) return false;
    *present = Get32(reply);
    return true;
}

std::uint32_t KivOffloadControlAmd::SendChunk(const TransportChunk& chunk) {
    if (m_control == nullptr) return ControlNoInterface;
    return WriteChunk(chunk) ? ControlDone : ControlRequestFailed;
}

std::uint32_t KivOffloadControlAmd::ReceiveChunk(std::uint32_t channel, TransportChunk& chunk) {
    if (m_control == nullptr) return ControlNoInterface;
    return ReadChunk(channel, chunk) ? ControlDone : ControlRequestFailed;
}

// There is no separate state request for this family: the module-status word stands in for it,
// with nonzero reported as 1. The query is virtual, so the wrapped form answers through its own
// request.
std::uint32_t KivOffloadControlAmd::GetState(std::uint8_t* state) {
    if (m_control == nullptr) return ControlNoInterface;
    std::uint32_t present = 0;
    if (state == nullptr || !QueryModuleStatus(&present)) return ControlRequestFailed;
    *state = present != 0 ? 1 : 0;
    return ControlDone;
}

KivOffloadControlAmdAcx::KivOffloadControlAmdAcx(IKsControl* control, const GUID& moduleUuid,
                                                 const AcxTarget& target)
    : KivOffloadControlAmd(control, moduleUuid), m_target(target) {}

// Layout: the 48-byte wrapper header, the module GUID at 48, the constant 3 at 64 and the
// operation at 68, where 1 reads a chunk, 2 writes one and 3 asks for the status. The length must
// be at least 72; fields from there on belong to the caller.
std::vector<std::uint8_t> KivOffloadControlAmdAcx::Head(std::uint32_t operation, std::uint32_t length) const {
    std::vector<std::uint8_t> request(length, 0);
    WriteAcxHeader(request.data(), m_target);
    PutGuid(request.data() + 48, m_moduleUuid);
    Put32(request.data() + 64, 3);
    Put32(request.data() + 68, operation);
    return request;
}

// Sized to the chunk without padding: a 100-byte payload gives 80 + 12 + 100 = 192 bytes. The word
// at 76 counts chunk header and payload, 112 in this case. The 4172 limit leaves room for 4080
// payload bytes.
bool KivOffloadControlAmdAcx::WriteChunk(const TransportChunk& chunk) {
    const std::size_t length = 80 + kChunkHeaderSize + chunk.payload.size();
    if (length > kAmdAcxWriteLimit) return false;
    auto request = Head(2, static_cast<std::uint32_t>(length));
    Put32(request.data() + 72, 0);
    Put32(request.data() + 76, static_cast<std::uint32_t>(kChunkHeaderSize + chunk.payload.size()));
    PutChunkHeader(request.data() + 80, chunk);
    if (!chunk.payload.empty()) std::memcpy(request.data() + 92, chunk.payload.data(), chunk.payload.size());
    return KsCall(m_control, request.data(), static_cast<std::uint32_t>(length), nullptr, 0, nullptr);
}

bool KivOffloadControlAmdAcx::ReadChunk(std::uint32_t channel, TransportChunk& chunk) {
    auto request = Head(1, 76);
    Put32(request.data() + 72, channel);
    std::vector<std::uint8_t> reply(kAmdAcxReadBufferSize, 0);
    std::uint32_t returned = 0;
    if (!KsCall(m_control, request.data(), 76, reply.data(), kAmdAcxReadBufferSize, &returned)) return false;
    // The reply starts with the chunk header; the count returned is the chunk's length.
    if (returned < kChunkHeaderSize || returned > kAmdAcxReadBufferSize) return false;
    // There is no length word to skip, unlike the plain AMD reply: a returned count of 112 means
    // 100 payload bytes behind the header at offset 0.
    TakeChunk(reply.data(), returned - kChunkHeaderSize, chunk);
    return true;
}

bool KivOffloadControlAmdAcx::QueryModuleStatus(std::uint32_t* present) {
    if (m_control == nullptr) return false;
    auto request = Head(3, 72);
    std::uint8_t reply[8] = {};
    if (!KsCall(m_control, request.data(), 72, reply, sizeof(reply), nullptr)) return false;
    *present = Get32(reply);
    return true;
}

// ---------------------------------------------------------------------------
// NVIDIA
// ---------------------------------------------------------------------------

SharedDeviceHandle MakeSharedDeviceHandle(HANDLE handle) {
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return SharedDeviceHandle(INVALID_HANDLE_VALUE, [](void*) {});
    return SharedDeviceHandle(handle, [](void* h) { CloseHandle(h); });
}

bool IsValidDeviceHandle(const SharedDeviceHandle& handle) noexcept {
    // Both tests are needed: a default-constructed pointer is empty, while a failed open is held
    // as a non-null INVALID_HANDLE_VALUE.
    return handle && handle.get() != INVALID_HANDLE_VALUE;
}

namespace {
// The name field is a count word and room for 256 UTF-16 units, so it ends at 4 + 512 = 516. A
// 16-bit channel and a 16-bit length follow, which puts the chunk at 520; 520 + 65536 is the full
// request size of 66056.
constexpr std::uint32_t kNvidiaNameUnits = 256;
constexpr std::uint32_t kNvidiaPayloadAt = 520;

// The count is in UTF-16 units, not bytes, and no terminator is written. Names beyond 256 units
// are cut to fit.
void WriteNvidiaName(std::uint8_t* request, std::u16string_view name) {
    const auto units = static_cast<std::uint32_t>(std::min<std::size_t>(name.size(), kNvidiaNameUnits));
    Put32(request, units);
    for (std::uint32_t i = 0; i < units; ++i) Put16(request + 4 + 2 * i, static_cast<std::uint16_t>(name[i]));
}
}  // namespace

bool NvidiaReadRequest(HANDLE device, std::u16string_view componentName, std::uint32_t channel,
                       std::vector<std::uint8_t>& reply, std::uint32_t* returned) {
    std::vector<std::uint8_t> request(kNvidiaRequestSize, 0);
    WriteNvidiaName(request.data(), componentName);
    Put16(request.data() + 516, static_cast<std::uint16_t>(channel));
    // The reply keeps its full size however little the driver returns, so fixed offsets can be
    // read from it. Callers still need the returned count to know which bytes the driver supplied.
    reply.assign(kNvidiaRequestSize, 0);
    DWORD count = 0;
    const BOOL ok = DeviceIoControl(device, kNvidiaReadCode, request.data(), kNvidiaRequestSize, reply.data(),
                                    kNvidiaRequestSize, &count, nullptr);
    if (returned != nullptr) *returned = count;
    return ok != FALSE;
}

KivOffloadControlNvidia::KivOffloadControlNvidia(SharedDeviceHandle device, std::u16string componentName)
    : m_device(std::move(device)), m_componentName(std::move(componentName)) {}

std::uint32_t KivOffloadControlNvidia::SendChunk(const TransportChunk& chunk) {
    if (!IsValidDeviceHandle(m_device)) return ControlNoInterface;
    const std::size_t length = kChunkHeaderSize + chunk.payload.size();
    // The length, chunk header included, has to fit the 16-bit word at offset 518.
    if (length >= kNvidiaChunkLimit) return ControlRequestFailed;
    std::vector<std::uint8_t> request(kNvidiaRequestSize, 0);
    WriteNvidiaName(request.data(), m_componentName);
    Put16(request.data() + 516, 0);
    Put16(request.data() + 518, static_cast<std::uint16_t>(length));
    PutChunkHeader(request.data() + kNvidiaPayloadAt, chunk);
    if (!chunk.payload.empty())
        std::memcpy(request.data() + kNvidiaPayloadAt + kChunkHeaderSize, chunk.payload.data(), chunk.payload.size());
    // The count is not used, but DeviceIoControl requires a place for it when no OVERLAPPED is
    // given.
    DWORD count = 0;
    return DeviceIoControl(m_device.get(), kNvidiaWriteCode, request.data(), kNvidiaRequestSize, nullptr, 0, &count,
                           nullptr)
               ? ControlDone
               : ControlRequestFailed;
}

std::uint32_t KivOffloadControlNvidia::ReceiveChunk(std::uint32_t channel, TransportChunk& chunk) {
    if (!IsValidDeviceHandle(m_device)) return ControlNoInterface;
    std::vector<std::uint8_t> reply;
    std::uint32_t returned = 0;
    if (!NvidiaReadRequest(m_device.get(), m_componentName, channel, reply, &returned)) return ControlRequestFailed;
    const std::uint32_t length = Get16(reply.data() + 518);
    // The returned count is compared with 520 before 520 is subtracted, so the last test cannot
    // wrap. With 632 bytes returned, a chunk of up to 112 bytes is accepted, 100 of them payload.
    if (length < kChunkHeaderSize || returned < kNvidiaPayloadAt || length > returned - kNvidiaPayloadAt)
        return ControlRequestFailed;
    TakeChunk(reply.data() + kNvidiaPayloadAt, length - kChunkHeaderSize, chunk);
    return ControlDone;
}

// ---------------------------------------------------------------------------
// Communication
// ---------------------------------------------------------------------------

bool KivOffloadCommunication::Send(const std::uint8_t* data, std::size_t length) {
    if (length == 0) return true;
    if (!m_control) return false;
    std::vector<TransportChunk> chunks;
    // Messages go out on channel 0. Splitting finishes before the first driver request, so a
    // message that cannot be split sends nothing; a chunk that fails later leaves the earlier ones
    // delivered.
    if (!SplitIntoChunks(0, m_control->GetChunkLimit(), data, length, chunks)) return false;
    for (const TransportChunk& chunk : chunks)
        if (m_control->SendChunk(chunk) != ControlDone) return false;
    return true;
}

bool KivOffloadCommunication::Receive(std::uint32_t channel, std::uint8_t* buffer, std::size_t capacity,
                                      std::size_t* length) {
    if (capacity == 0 || buffer == nullptr || length == nullptr || !m_control) return false;
    std::vector<TransportChunk> chunks;
    std::size_t received = 0;
    for (;;) {
        TransportChunk chunk;
        if (m_control->ReceiveChunk(channel, chunk) != ControlDone) return false;
        // State and payload size are taken before the move below, which leaves the chunk without
        // its payload.
        const std::uint32_t state = chunk.state;
        const bool progress = !chunk.payload.empty();
        received += chunk.payload.size();
        chunks.push_back(std::move(chunk));
        if (state == ChunkWhole || state == ChunkLast) break;
        // An unknown state, or a chunk that carries nothing, would never end.
        if ((state != ChunkFirst && state != ChunkMiddle) || !progress) return false;
        // More data must follow a first or middle chunk, so a buffer already full cannot hold the
        // message. Together with the progress test this bounds the loop, as each further round
        // adds at least one byte.
        if (received >= capacity) return false;
    }
    // Order, gaps and totals are checked here, not in the loop: a whole chunk arriving after a
    // first one ends the loop but is refused now. Afterwards the front chunk's position is the
    // message length for both a whole and a first chunk.
    if (!ReassembleChunks(buffer, chunks, capacity)) return false;
    *length = chunks.front().position;
    return true;
}

}  // namespace Kiv::Offload
