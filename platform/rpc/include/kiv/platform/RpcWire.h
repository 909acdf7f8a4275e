// The frames of the local RPC stand-in, little-endian throughout:
//   u32 size (of what follows), u32 call id, u16 kind, u16 procedure, payload.
// Payload values: long i32, enum i16, boolean u8, context id u64, wide
// string u32 count of UTF-16 units then the units (no terminator). A frame
// larger than kMaxFrameSize is refused. A fault's payload is its i32 status
// and a wide string message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace Kiv::Platform::Rpc {

inline constexpr std::uint32_t kMaxFrameSize = 64 * 1024;
inline constexpr std::uint32_t kFrameHeaderSize = 12;  // the size field, then 8 bytes

enum class FrameKind : std::uint16_t { request = 1, response = 2, fault = 3, callback = 4 };

// A failed call, with the status the client sees.
class RpcFault : public std::runtime_error {
public:
    RpcFault(long status, const std::string& message) : std::runtime_error(message), m_status(status) {}
    long Status() const noexcept { return m_status; }

private:
    long m_status;
};

class WireWriter {
public:
    void Long(std::int32_t value) { Raw(static_cast<std::uint32_t>(value), 4); }
    void Enum16(std::int16_t value) { Raw(static_cast<std::uint16_t>(value), 2); }
    void Boolean(bool value) { m_bytes.push_back(value ? 1 : 0); }
    void ContextId(std::uint64_t id) { Raw(id, 8); }
    void WideString(std::u16string_view text);
    void Append(const WireWriter& other) { m_bytes.insert(m_bytes.end(), other.m_bytes.begin(), other.m_bytes.end()); }
    const std::vector<std::uint8_t>& Bytes() const noexcept { return m_bytes; }

private:
    void Raw(std::uint64_t value, int bytes);
    std::vector<std::uint8_t> m_bytes;
};

// Throws RpcFault(RPC_X_BAD_STUB_DATA, ...) when the payload ends too soon.
class WireReader {
public:
    WireReader(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
    std::int32_t Long() { return static_cast<std::int32_t>(Raw(4)); }
    std::int16_t Enum16() { return static_cast<std::int16_t>(Raw(2)); }
    bool Boolean() { return Raw(1) != 0; }
    std::uint64_t ContextId() { return Raw(8); }
    std::u16string WideString();
    std::size_t Remaining() const noexcept { return m_size - m_offset; }

private:
    std::uint64_t Raw(int bytes);
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_offset = 0;
};

struct Frame {
    std::uint32_t callId = 0;
    FrameKind kind = FrameKind::request;
    std::uint16_t procedure = 0;
    std::vector<std::uint8_t> payload;
};

// Whole frames on a stream socket. ReadFrame: false at a clean end of the
// stream; throws RpcFault for a frame over the limit or cut short.
bool ReadFrame(int socket, Frame& frame);
// Throws RpcFault(RPC_S_CALL_FAILED) when the peer is gone.
void WriteFrame(int socket, const Frame& frame);
std::vector<std::uint8_t> EncodeFrame(const Frame& frame);

}  // namespace Kiv::Platform::Rpc
