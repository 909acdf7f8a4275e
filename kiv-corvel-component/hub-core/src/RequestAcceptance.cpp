/*
 * Turns the raw bytes of one client message into one packed reply. ServeRequestMessage checks the
 * message against size and depth limits, unpacks it, has the header and body decoded, and sends
 * the typed request into the handler chain. Refusals and handler exceptions become error replies,
 * so the client is answered in those cases too. The unpacked values point into the message, which
 * must therefore stay unchanged until the reply is packed.
 */
#include "kiv/hub-core/RequestAcceptance.h"

#include <spdlog/spdlog.h>

#include <algorithm>

namespace {

constexpr std::size_t kZoneChunkSize = 8192;

// Request values point into the message instead of being copied.
bool ReferenceMessageBytes(msgpack::type::object_type, std::size_t, void*)
{
    return true;
}

// A first pass over the bytes, allocating nothing: refuses a message whose
// containers claim, all together, more elements than the message has bytes
// (each element takes at least one), or that nests deeper than the limit. The
// per-container unpack limits alone would let nested containers, each claiming
// the whole message, reserve memory many times the message size.
class ClaimBudget : public msgpack::null_visitor {
public:
    explicit ClaimBudget(std::size_t size) : m_budget(size) {}
    bool start_array(std::uint32_t count) { return Claim(count); }
    bool end_array() { return Release(); }
    // A map entry is a key and a value, so it counts as two elements. Widening to 64 bits first
    // keeps the doubling from overflowing.
    bool start_map(std::uint32_t count) { return Claim(std::uint64_t{count} * 2); }
    bool end_map() { return Release(); }

private:
    bool Claim(std::uint64_t elements)
    {
        // The budget is shared by all containers. With 10 bytes, an outer array claiming 6
        // elements leaves 4, so an inner array claiming 5 is refused although it would fit alone.
        if (elements > m_budget || m_depth >= kMaxRequestDepth) {
            return false;
        }
        m_budget -= elements;
        ++m_depth;
        return true;
    }
    bool Release()
    {
        // Only the depth is given back when a container closes; its elements stay spent, so
        // sibling containers add up as well.
        --m_depth;
        return true;
    }
    std::uint64_t m_budget;
    std::size_t m_depth = 0;
};

CorvelReply InvalidRequestType()
{
    return CorvelReplyError(0, kCorvelRequestError, "Invalid request type");
}

CorvelReply AcceptRequest(const msgpack::object& object, RequestHandler& chainHead, msgpack::zone& zone)
{
    // Kept outside the try block so the handlers below can answer with the client's version; it
    // stays 0 if the header cannot be decoded.
    std::int32_t version = 0;
    try {
        const CorvelRequest header = DecodeRequestHeader(object);
        version = header.protocolVersion;
        spdlog::debug("KivCorvelComponent::ProcessRequest() :: protocolVersion is {}, request.requestType is {}",
                      header.protocolVersion, header.requestType);
        if (header.protocolVersion < 0) {
            spdlog::error("KivCorvelComponent::ProcessRequest() :: Invalid protocol version !!!");
            return CorvelReplyError(0, kCorvelProtocolVersionError, "Invalid protocol version");
        }
        // Only versions 0 and 1 get past this point.
        if (header.protocolVersion >= 2) {
            spdlog::error("KivCorvelComponent::ProcessRequest() :: Unsupported protocol version !!!");
            return CorvelReplyError(1, kCorvelProtocolVersionError, "Unsupported protocol version");
        }
        if (header.requestType == "GetState") {
            const CorvelRequestGetState request = DecodeGetStateRequest(object);
            spdlog::debug("Get State request received for: {}", request.topicPrefix);
            return chainHead.HandleRequest(request, zone);
        }
        if (header.requestType == "SetState") {
            const CorvelRequestSetState request = DecodeSetStateRequest(object);
            return chainHead.HandleRequest(request, zone);
        }
        spdlog::debug("KivCorvelComponent::ProcessRequest() :: Unrecognised request type !!!");
        return CorvelReplyError(header.protocolVersion, kCorvelRequestError, "Unrecognised request type");
    } catch (const msgpack::type_error&) {
        spdlog::error("KivCorvelComponent::ProcessRequest() :: Invalid request type !!!");
        return InvalidRequestType();
    } catch (const std::exception& e) {
        // A handler failed; the client still gets its one reply.
        spdlog::error("KivCorvelComponent::ProcessRequest() :: Exception thrown while handling the request: {}",
                      e.what());
        return CorvelReplyError(version, kCorvelExecutionError, e.what());
    } catch (...) {
        spdlog::error("KivCorvelComponent::ProcessRequest() :: Unknown exception thrown while handling the request");
        return CorvelReplyError(version, kCorvelExecutionError, "Unknown failure");
    }
}

}  // namespace

bool FitsRequestLimits(std::string_view message)
{
    // The smaller of the two bounds applies, so a large message does not raise the element count
    // above kMaxRequestElements.
    ClaimBudget budget(std::min(message.size(), kMaxRequestElements));
    try {
        return msgpack::parse(message.data(), message.size(), budget);
    } catch (const std::exception&) {
        return false;
    }
}

msgpack::unpack_limit RequestUnpackLimit(std::size_t size)
{
    // No single array, map, string, binary or extension may claim more than the message's own
    // size. This bounds each one separately, so FitsRequestLimits has to run first to bound their
    // sum.
    return msgpack::unpack_limit(size, size, size, size, size, kMaxRequestDepth);
}

void ServeRequestMessage(std::string_view message, RequestHandler& chainHead, msgpack::sbuffer& reply)
{
    // Drops what an earlier request left in the buffer, so that it holds this reply alone.
    reply.clear();
    if (message.empty()) {
        // Only the hub's own control path stops the request loop.
        spdlog::error("KivCorvelComponent::ProcessRequest() :: requestMessage is empty, refused");
        PackReply(InvalidRequestType(), reply);
        return;
    }

    if (!FitsRequestLimits(message)) {
        spdlog::error("KivCorvelComponent::ProcessRequest() :: request message is not one msgpack object "
                      "within the request limits");
        PackReply(InvalidRequestType(), reply);
        return;
    }

    msgpack::object_handle handle;
    try {
        std::size_t offset = 0;  // bytes after the first object are ignored
        msgpack::unpack(handle, message.data(), message.size(), offset, ReferenceMessageBytes, nullptr,
                        RequestUnpackLimit(message.size()));
    } catch (const std::exception& e) {
        spdlog::error("KivCorvelComponent::ProcessRequest() :: request message is not one msgpack object: {}",
                      e.what());
        PackReply(InvalidRequestType(), reply);
        return;
    }

    // Handlers may build reply values in this zone, so it has to live until PackReply has finished
    // with the answer.
    msgpack::zone zone(kZoneChunkSize);
    const CorvelReply answer = AcceptRequest(handle.get(), chainHead, zone);
    try {
        PackReply(answer, reply);
    } catch (const std::exception& e) {
        spdlog::error("KivCorvelComponent::ProcessRequest() :: reply could not be packed: {}", e.what());
        // Packing may have failed partway; without this the error reply would follow a fragment of
        // the first one.
        reply.clear();
        PackReply(CorvelReplyError(1, kCorvelExecutionError, "Reply could not be packed"), reply);
    }
}
