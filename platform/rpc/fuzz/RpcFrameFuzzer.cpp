// libFuzzer target for the local RPC stand-in's frames as a server reads them
// from a connection: the frame reader on a stream socket, then each request's
// parameters decoded as the served procedures of the hub's interface read
// them (context ids, enumerations, longs, booleans, wide strings).
#include "kiv/platform/Rpc.h"
#include "kiv/platform/RpcWire.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using Kiv::Platform::Rpc::Frame;
using Kiv::Platform::Rpc::FrameKind;
using Kiv::Platform::Rpc::RpcFault;
using Kiv::Platform::Rpc::WireReader;

void Require(bool condition)
{
    if (!condition) std::abort();
}

enum Parameter : char { kContext = 'c', kEnum = 'e', kLong = 'l', kBoolean = 'b', kString = 's' };

// The [in] parameters of the served procedures, in wire order; the others
// take their context only.
const char* ParametersOf(std::uint16_t procedure)
{
    switch (procedure) {
    case 0: return "";     // RemoteOpen
    case 3: return "ce";   // set_OperatingMode
    case 5: return "csl";  // SetControlValue
    case 8: return "cs";   // GetControlValue
    case 27: return "s";   // RemoteEpOpen
    case 28: return "cb";  // ResetToDefaultsAllEndpointsAndSetDefaultContentMode
    case 29: return "csb"; // ResetToDefaultsForAEndpointAndSetDefaultContentMode
    default: return "c";
    }
}

void DecodeParameters(const Frame& frame)
{
    WireReader in(frame.payload.data(), frame.payload.size());
    try {
        for (const char* parameter = ParametersOf(frame.procedure); *parameter != '\0'; ++parameter) {
            const std::size_t before = in.Remaining();
            switch (*parameter) {
            case kContext: in.ContextId(); break;
            case kEnum: in.Enum16(); break;
            case kLong: in.Long(); break;
            case kBoolean: in.Boolean(); break;
            case kString: {
                const std::u16string text = in.WideString();
                Require(4 + 2 * text.size() == before - in.Remaining());
                Require(text.find(u'\0') == std::u16string::npos);
                break;
            }
            default: break;
            }
            Require(in.Remaining() < before && in.Remaining() <= frame.payload.size());
        }
    } catch (const RpcFault& fault) {
        Require(fault.Status() == RPC_X_BAD_STUB_DATA);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    int sockets[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets) != 0) return 0;
    int buffer = static_cast<int>(size) + 4096;
    ::setsockopt(sockets[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    std::size_t written = 0;
    while (written < size) {
        const ssize_t sent = ::send(sockets[0], data + written, size - written, MSG_NOSIGNAL);
        if (sent <= 0) break;
        written += static_cast<std::size_t>(sent);
    }
    ::shutdown(sockets[0], SHUT_WR);
    std::size_t consumed = 0;
    for (;;) {
        Frame frame;
        try {
            if (!ReadFrame(sockets[1], frame)) break;
        } catch (const RpcFault& fault) {
            Require(fault.Status() == RPC_X_BAD_STUB_DATA || fault.Status() == RPC_S_INVALID_ARG);
            break;
        }
        // A frame read is exactly the bytes it was written as.
        const std::vector<std::uint8_t> encoded = EncodeFrame(frame);
        Require(encoded.size() <= Kiv::Platform::Rpc::kMaxFrameSize);
        Require(consumed + encoded.size() <= written);
        Require(std::memcmp(encoded.data(), data + consumed, encoded.size()) == 0);
        consumed += encoded.size();
        if (frame.kind == FrameKind::request) DecodeParameters(frame);
    }
    ::close(sockets[0]);
    ::close(sockets[1]);
    return 0;
}
