// The test hub's product handlers: the device manager started over the
// endpoints under the system root, and the device information, tuning and
// product configuration handlers in front of `successor`.
#pragma once

#include <memory>
#include <string>

#include <zmq.hpp>

#include "kiv/hub-core/RequestHandler.h"

class ProductChain {
public:
    virtual ~ProductChain() = default;
    virtual RequestHandler& Head() = 0;
};

// Throws when the document cannot be read or parsed, or the start fails.
std::unique_ptr<ProductChain> MakeProductChain(zmq::context_t& context, const std::string& productConfigurationPath,
                                               const std::string& deviceEndpoint, RequestHandler& successor);
