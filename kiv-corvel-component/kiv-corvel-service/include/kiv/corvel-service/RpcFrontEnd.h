// What the hub hands to the RPC front end: the process-wide RPC server's
// interface and the settings the front end reads. The front end reaches the
// hub only through the request and publication sockets.
#pragma once

#include <string>
#include <unordered_map>

namespace Kiv::Rpc {

enum class FormFactor : int { internalSpeaker = 0, headphones = 1 };

}  // namespace Kiv::Rpc

struct HubServiceSettings {
    std::string productUuid;                                               // as the document writes it
    std::unordered_map<std::string, std::string> contentModes;             // name -> UUID text, first wins
    std::unordered_map<std::u16string, Kiv::Rpc::FormFactor> formFactors;  // device id -> form factor
};

namespace Kiv::Rpc {

class IRPCComponent {
public:
    virtual ~IRPCComponent() = default;
    // [service thread] What the RPC procedures read, copied; before Start.
    virtual void SetServiceSettings(const HubServiceSettings& settings) = 0;
    // [service thread] Starts the RPC server thread; called once.
    virtual void Start() = 0;
    virtual bool IsRunning() const = 0;
    // [service thread] Stops listening and joins the server thread; whether it ran.
    virtual bool Stop() = 0;
};

}  // namespace Kiv::Rpc
