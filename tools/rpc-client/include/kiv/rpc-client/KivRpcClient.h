// A client of the hub's local RPC interface: one binding and one client
// context, the served procedures as calls. Failed calls throw
// Kiv::Platform::Rpc::RpcFault with the runtime's or the server's status.
#pragma once

#include "kiv/platform/Rpc.h"
#include "kiv/rpc-component/RpcProcedures.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Kiv::RpcClient {

class KivRpcClient {
public:
    explicit KivRpcClient(std::u16string_view endpoint = Kiv::Rpc::kRpcEndpoint);
    // Closes the context when one is open.
    ~KivRpcClient();
    KivRpcClient(const KivRpcClient&) = delete;
    KivRpcClient& operator=(const KivRpcClient&) = delete;

    // A context for no device (RemoteOpen) or for the device with this id (RemoteEpOpen).
    void Open();
    void Open(std::u16string_view deviceId);
    void Close();
    std::uint64_t Context() const noexcept { return m_context; }
    // [tests] Uses another id than the one the server gave.
    void ForgeContext(std::uint64_t id) noexcept { m_context = id; }

    std::int16_t GetOperatingMode();
    void SetOperatingMode(std::int16_t rpcMode);
    std::int32_t GetControlValue(std::u16string_view controlName);
    void SetControlValue(std::u16string_view controlName, std::int32_t value);
    void ResetToFactoryDefaults();
    // [any thread] Waits until the context is closed (by another thread of
    // this client or by the server); each NotifyApoModeChanged callback is
    // handed to `onModeChanged` on the binding's reader thread.
    void ListenForDeviceEvents(const std::function<void(std::int16_t rpcMode)>& onModeChanged);

    // One procedure with the context first and these parameters; the reply's bytes.
    std::vector<std::uint8_t> CallWithContext(std::uint16_t procedure, const Kiv::Platform::Rpc::WireWriter& rest = {});

private:
    Kiv::Platform::Rpc::ClientBinding m_binding;
    std::atomic<std::uint64_t> m_context{0};
};

// RPC operating modes by name ("music", "movie", "voice", "gaming", "custom",
// "off", "automatic", in any letter case) and back; -1 / "unknown" otherwise.
std::int16_t OperatingModeFromName(std::string_view name);
const char* OperatingModeName(std::int16_t rpcMode);
// "music (0), movie (1), ..., automatic (8)".
std::string OperatingModeNames();

// A control the hub's receiver serves, with the values its setting takes
// (the hub clamps a gain or level outside them; an enable is on above 0).
struct ControlRange {
    std::string name;
    std::int32_t minimum;
    std::int32_t maximum;
    const char* unit;  // "dB", "" for a level or a switch
};
// The receiver's controls, in its table's order.
const std::vector<ControlRange>& Controls();
// The control of exactly this name; none otherwise (the receiver matches
// names exactly, letter case included).
std::optional<ControlRange> FindControl(std::string_view name);
// A control whose name differs from `name` only in letter case or spacing.
std::optional<ControlRange> ControlLike(std::string_view name);
// "GEQ Enable, GEQ Band0 Gain .. GEQ Band9 Gain, ClearDialog Enable, ClearDialog Level".
std::string ControlNames();
// The value a getter answers when nothing is stored or the hub could not read it.
inline constexpr std::int32_t kNoControlValue = INT32_MIN;

}  // namespace Kiv::RpcClient
