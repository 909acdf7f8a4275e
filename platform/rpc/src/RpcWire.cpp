/*
 * Turns frames into bytes and back and moves them whole over a stream socket. Writers append
 * values to a growing buffer, readers take them off a borrowed one with a bounds check before each
 * step, and the frame functions put the header around such a payload or parse it. Input that
 * breaks the format raises an RpcFault, while a stream that ends between frames gives a plain
 * false. Nothing here locks, so callers must keep two threads from writing to one socket at once.
 */
#include "kiv/platform/RpcWire.h"

#include "kiv/platform/Rpc.h"

#include <sys/socket.h>

#include <cerrno>

namespace Kiv::Platform::Rpc {

namespace {

// The value 0x1234 in 2 bytes becomes 34 12; bits above the requested bytes are dropped.
void PutLittleEndian(std::vector<std::uint8_t>& bytes, std::uint64_t value, int count)
{
    for (int i = 0; i < count; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::uint64_t GetLittleEndian(const std::uint8_t* bytes, int count)
{
    std::uint64_t value = 0;
    // The cast must come before the shift: a byte would otherwise be promoted to int, too narrow
    // for shifts of up to 56.
    for (int i = 0; i < count; ++i) value |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    return value;
}

// Reads exactly `size` bytes; false at the end of the stream before any.
bool ReadExactly(int socket, std::uint8_t* data, std::size_t size, bool& partial)
{
    std::size_t done = 0;
    partial = false;
    while (done < size) {
        const ssize_t got = ::recv(socket, data + done, size - done, 0);
        if (got < 0 && errno == EINTR) continue;
        // A socket error is treated like the end of the stream, so a reset between frames reads as
        // a clean end.
        if (got <= 0) {
            partial = done != 0;
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace

void WireWriter::Raw(std::uint64_t value, int bytes) { PutLittleEndian(m_bytes, value, bytes); }

void WireWriter::WideString(std::u16string_view text)
{
    // The count is in units, not bytes: "Hi" becomes 02 00 00 00 48 00 69 00.
    Raw(text.size(), 4);
    for (const char16_t unit : text) Raw(unit, 2);
}

std::uint64_t WireReader::Raw(int bytes)
{
    if (Remaining() < static_cast<std::size_t>(bytes)) {
        throw RpcFault(RPC_X_BAD_STUB_DATA, "the call's parameters end too soon");
    }
    const std::uint64_t value = GetLittleEndian(m_data + m_offset, bytes);
    m_offset += static_cast<std::size_t>(bytes);
    return value;
}

std::u16string WireReader::WideString()
{
    const std::uint64_t count = Raw(4);
    // Checked before reserving, so a false count cannot demand a huge buffer: with 7 bytes left,
    // at most 3 units are accepted.
    if (count > Remaining() / 2) throw RpcFault(RPC_X_BAD_STUB_DATA, "a string runs past the call's parameters");
    std::u16string text;
    text.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) {
        const auto unit = static_cast<char16_t>(Raw(2));
        // Refused so that the text keeps its full length when passed on as a null-terminated
        // string.
        if (unit == u'\0') throw RpcFault(RPC_X_BAD_STUB_DATA, "a string holds a null character");
        text.push_back(unit);
    }
    return text;
}

std::vector<std::uint8_t> EncodeFrame(const Frame& frame)
{
    std::vector<std::uint8_t> bytes;
    bytes.reserve(kFrameHeaderSize + frame.payload.size());
    // The size leaves out its own 4 bytes: a 5-byte payload gives 8 + 5 = 13 in a frame of 17.
    PutLittleEndian(bytes, kFrameHeaderSize - 4 + frame.payload.size(), 4);
    PutLittleEndian(bytes, frame.callId, 4);
    PutLittleEndian(bytes, static_cast<std::uint16_t>(frame.kind), 2);
    PutLittleEndian(bytes, frame.procedure, 2);
    bytes.insert(bytes.end(), frame.payload.begin(), frame.payload.end());
    return bytes;
}

void WriteFrame(int socket, const Frame& frame)
{
    // A payload can thus hold at most 65536 - 12 = 65524 bytes.
    if (frame.payload.size() + kFrameHeaderSize > kMaxFrameSize) {
        throw RpcFault(RPC_S_INVALID_ARG, "the frame is over the size limit");
    }
    const std::vector<std::uint8_t> bytes = EncodeFrame(frame);
    std::size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error return; without it SIGPIPE could end the
        // process. A short send continues from where it stopped.
        const ssize_t sent = ::send(socket, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) throw RpcFault(RPC_S_CALL_FAILED, "the peer is gone");
        done += static_cast<std::size_t>(sent);
    }
}

bool ReadFrame(int socket, Frame& frame)
{
    std::uint8_t header[kFrameHeaderSize];
    bool partial = false;
    if (!ReadExactly(socket, header, 4, partial)) {
        if (partial) throw RpcFault(RPC_X_BAD_STUB_DATA, "truncated frame: the stream ended inside its size");
        return false;
    }
    const std::uint64_t size = GetLittleEndian(header, 4);
    // The sum is done in 64 bits, so a size near the 32-bit maximum cannot wrap past the limit.
    if (size + 4 > kMaxFrameSize) {
        throw RpcFault(RPC_S_INVALID_ARG, "a frame of " + std::to_string(size + 4) + " bytes is over the limit of " +
                                              std::to_string(kMaxFrameSize));
    }
    if (size < kFrameHeaderSize - 4) throw RpcFault(RPC_X_BAD_STUB_DATA, "a frame shorter than its header");
    if (!ReadExactly(socket, header + 4, kFrameHeaderSize - 4, partial)) {
        throw RpcFault(RPC_X_BAD_STUB_DATA, "truncated frame: the stream ended inside its header");
    }
    frame.callId = static_cast<std::uint32_t>(GetLittleEndian(header + 4, 4));
    frame.kind = static_cast<FrameKind>(GetLittleEndian(header + 8, 2));
    frame.procedure = static_cast<std::uint16_t>(GetLittleEndian(header + 10, 2));
    // A size of 8 means an empty payload; the checks above keep the subtraction from going below
    // zero.
    frame.payload.resize(static_cast<std::size_t>(size) - (kFrameHeaderSize - 4));
    if (!frame.payload.empty() && !ReadExactly(socket, frame.payload.data(), frame.payload.size(), partial)) {
        throw RpcFault(RPC_X_BAD_STUB_DATA, "truncated frame: the stream ended inside its payload");
    }
    return true;
}

}  // namespace Kiv::Platform::Rpc
