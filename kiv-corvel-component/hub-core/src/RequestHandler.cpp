/*
 * Passes a request down a chain of handlers; the last one, with no successor, answers it with an
 * error instead.
 */
#include "kiv/hub-core/RequestHandler.h"

#include <spdlog/spdlog.h>

CorvelReply RequestHandler::HandleRequest(const CorvelRequest& request, msgpack::zone& zone)
{
    if (m_pSuccessor != nullptr) {
        return m_pSuccessor->HandleRequest(request, zone);
    }
    spdlog::error("RequestHandler::HandleRequest() :: Unrecognised request type !!!");
    return CorvelReplyError(request.protocolVersion, kCorvelRequestError, "Unrecognised request type ");
}
