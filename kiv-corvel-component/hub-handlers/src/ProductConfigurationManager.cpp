/*
 * Serves the configuration text from a copy and a topic that are both fixed at construction, so
 * answering needs no access to the hub's shared state.
 */
#include "kiv/hub-handlers/ProductConfigurationManager.h"

#include <spdlog/spdlog.h>

#include <map>

#include "kiv/hub-core/StateTopic.h"

ProductConfigurationManager::ProductConfigurationManager(const KivUuid& productUuid, std::string document,
                                                         RequestHandler* pSuccessor)
    : RequestHandler(pSuccessor),
      m_topic("v0/product/stateMap/" + KivAppUtils::GetTextStringForUuid(productUuid) + "/"),
      m_document(std::move(document)) {}

CorvelReply ProductConfigurationManager::HandleRequest(const CorvelRequest& request, msgpack::zone& zone) {
    // Checked before the request type and topic, so a request with another protocol version is
    // refused here even if a later handler was meant to get it.
    if (request.protocolVersion != 0 && request.protocolVersion != 1)
        return CorvelReplyError(1, kCorvelProtocolVersionError, "Unsupported protocol version");
    const auto* get = request.requestType == "GetState" ? dynamic_cast<const CorvelRequestGetState*>(&request)
                                                         : nullptr;
    // The topic prefix is that of version 0 for both accepted protocol versions; the reply repeats
    // the version of the request.
    if (get == nullptr || get->topicPrefix != GetTopicVersionPrefix(0) + "/product/")
        return RequestHandler::HandleRequest(request, zone);
    spdlog::debug("Topic: {}", m_topic);
    const std::map<std::string, std::string> value{{"xmlConfiguration", m_document}};
    const std::map<std::string, msgpack::object> entries{{m_topic, msgpack::object(value, zone)}};
    CorvelReplyGetState reply;
    reply.protocolVersion = request.protocolVersion;
    reply.stateMap = msgpack::object(entries, zone);
    return reply;
}
