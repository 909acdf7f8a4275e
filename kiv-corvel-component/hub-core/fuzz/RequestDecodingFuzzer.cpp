// libFuzzer entry: one input is one request message from the request socket.
// The chain below reads every state value the ways real handlers do, and the
// reply must always be one msgpack map with a reply type.
#include "kiv/hub-core/KivAppException.h"
#include "kiv/hub-core/RequestAcceptance.h"
#include "kiv/hub-core/StateTopic.h"

#include <spdlog/spdlog.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Decodes a value and encodes it again. A type_error is the expected answer to a value of the
// wrong shape; any other exception escapes and ends the run as a finding.
template <typename T>
void TryConvert(const msgpack::object& value, msgpack::zone& zone)
{
    try {
        const T record = value.as<T>();
        (void)msgpack::object(record, zone);
    } catch (const msgpack::type_error&) {
    }
}

class ReadingHandler : public RequestHandler {
public:
    using RequestHandler::RequestHandler;

    CorvelReply HandleRequest(const CorvelRequest& request, msgpack::zone& zone) override
    {
        // Only this one prefix is answered here. Other GetState requests go on to the next handler
        // after their topic has been read.
        if (const auto* get = dynamic_cast<const CorvelRequestGetState*>(&request)) {
            ReadTopic(get->topicPrefix);
            if (get->topicPrefix == "v1/allsettings/") {
                return CorvelReplySuccess();
            }
        }
        if (const auto* set = dynamic_cast<const CorvelRequestSetState*>(&request)) {
            // Each round overwrites the copy, so the reply carries the value of the last topic, or
            // nil when the map is empty.
            msgpack::object copy;
            for (const auto& [topic, value] : set->stateMap) {
                ReadTopic(topic);
                TryConvert<TuningValue>(value, zone);
                TryConvert<CorvelProcessingStateV2>(value, zone);
                copy = msgpack::object(value, zone);  // deep copy, then packed into the reply
            }
            CorvelReplyGetState reply;
            reply.stateMap = copy;
            return reply;
        }
        return RequestHandler::HandleRequest(request, zone);
    }

private:
    static void ReadTopic(const std::string& topic)
    {
        // Every piece is tried as a UUID, so the parser also meets ordinary words; its
        // KivAppException is expected.
        const auto pieces = SplitString(topic, '/');
        for (std::string_view piece : pieces) {
            try {
                (void)KivAppUtils::GetUuidForTextString(piece);
            } catch (const KivAppException&) {
            }
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    spdlog::set_level(spdlog::level::off);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Declared first so that it outlives the handler that points to it.
    RequestHandler endOfChain;
    ReadingHandler head(&endOfChain);
    msgpack::sbuffer reply(1024);
    ServeRequestMessage(std::string_view(reinterpret_cast<const char*>(data), size), head, reply);

    // The handle owns the memory the map refers to. A reply that does not unpack throws and ends
    // the run.
    const msgpack::object_handle handle = msgpack::unpack(reply.data(), reply.size());
    const msgpack::object& map = handle.get();
    // The type and size checks come first because the second key is read without further checks.
    if (map.type != msgpack::type::MAP || map.via.map.size < 2 ||
        map.via.map.ptr[1].key.as<std::string>() != "replyType") {
        std::abort();
    }
    return 0;
}
