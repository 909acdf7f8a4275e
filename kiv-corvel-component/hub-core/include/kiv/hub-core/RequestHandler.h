// Base of every handler in the hub's chain of responsibility.
#pragma once

#include "kiv/hub-core/CorvelProtocol.h"

class RequestHandler {
public:
    // The successor is not owned; the hub component owns every handler.
    explicit RequestHandler(RequestHandler* pSuccessor = nullptr) : m_pSuccessor(pSuccessor) {}
    virtual ~RequestHandler() = default;
    RequestHandler(const RequestHandler&) = delete;
    RequestHandler& operator=(const RequestHandler&) = delete;

    // Answers `request` (a GetState, SetState or PubState record; see
    // CorvelRequest) with objects built in `zone`. The base passes the request
    // to the successor, and the end of the chain answers Error (request's
    // version, 2, "Unrecognised request type "). Runs under the hub mutex.
    virtual CorvelReply HandleRequest(const CorvelRequest& request, msgpack::zone& zone);

protected:
    RequestHandler* m_pSuccessor;
};
