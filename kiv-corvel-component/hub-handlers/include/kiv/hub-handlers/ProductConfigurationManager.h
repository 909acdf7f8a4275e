// Answers GetState "v0/product/" with the product configuration document's
// XML text under "v0/product/stateMap/<product>/" as {"xmlConfiguration": text}.
// Everything else passes on.
#pragma once

#include <string>

#include "kiv/hub-core/RequestHandler.h"

class ProductConfigurationManager : public RequestHandler {
public:
    // Keeps a copy of the document bytes as the hub read them.
    ProductConfigurationManager(const KivUuid& productUuid, std::string document, RequestHandler* pSuccessor);

    CorvelReply HandleRequest(const CorvelRequest& request, msgpack::zone& zone) override;

private:
    const std::string m_topic;
    const std::string m_document;
};
