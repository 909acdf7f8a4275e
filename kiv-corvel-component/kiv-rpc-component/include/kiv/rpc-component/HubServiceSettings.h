// What the hub hands to the RPC front end when it starts the RPC server: the
// product, its content modes and the form factor of each qualified device.
// The front end only reads it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace Kiv::Rpc {

// Which device a client speaks for. 2 and 3 are never entered by the hub: 2
// only comes from a caller, 3 is "no device matched".
enum class FormFactor : std::int32_t { internalSpeaker = 0, headphones = 1, externalSpeaker = 2, none = 3 };

}  // namespace Kiv::Rpc

struct HubServiceSettings {
    std::string productUuid;                                               // as the document writes it
    std::unordered_map<std::string, std::string> contentModes;             // name -> UUID text, first wins
    std::unordered_map<std::u16string, Kiv::Rpc::FormFactor> formFactors;  // device id -> form factor
    // The hub's loopback request (REP) and publication (PUB) endpoints.
    std::string requestEndpoint = "tcp://localhost:5556";
    std::string publishEndpoint = "tcp://localhost:5555";
    // How long one request may wait to be sent and answered.
    std::chrono::milliseconds requestTimeout{5000};
};
