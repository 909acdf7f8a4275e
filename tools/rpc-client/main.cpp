// kiv-rpc-client: reads and sets the operating mode and the controls of the
// running hub through its local RPC interface, and listens for mode changes.
// The hub answers every name and value with success (an unknown name does
// nothing); this client checks them against the tables it speaks and says on
// standard error what the hub did not.
#include "kiv/platform/Endpoints.h"
#include "kiv/platform/EventLog.h"
#include "kiv/platform/DeviceProperties.h"
#include "kiv/platform/Guid.h"
#include "kiv/platform/PropertyStore.h"
#include "kiv/platform/ServiceControl.h"
#include "kiv/platform/SystemRoot.h"
#include "kiv/platform/Utf16.h"
#include "kiv/rpc-client/KivRpcClient.h"
#include "kiv/rpc-component/RPCComponent.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

const char kUsage[] =
                 "usage: kiv-rpc-client [--device <endpoint id|name>] <command>\n"
                 "  get-mode                 the operating mode (value and name)\n"
                 "  set-mode <mode>          music, movie, voice, gaming, custom, off, automatic (any letter case)\n"
                 "                           or a number; needs --device\n"
                 "  get <control>            a control's value (\"GEQ Band3 Gain\", \"ClearDialog Level\", ...)\n"
                 "  set <control> <value>    sets a control\n"
                 "  reset                    factory defaults\n"
                 "  listen <seconds>         prints each change of the device's mode for that long\n"
                 "The endpoint is one the system root lists, by id ({0.0.0.00000000}.{<GUID>}) or by its friendly\n"
                 "name (Speakers, Headphones; any letter case); without --device the client speaks for no device.\n"
                 "Exit status: 0 done (warnings on standard error), 1 the hub failed, is not reachable or has no\n"
                 "value to give, 2 a mistake in the arguments.\n";

int Usage()
{
    std::fputs(kUsage, stderr);
    return 2;
}

// The service name the hub reports its status under.
constexpr const char* kHubServiceName = "KIV Hub Service";

bool ParseInt(const std::string& text, long& value)
{
    char* end = nullptr;
    errno = 0;
    value = std::strtol(text.c_str(), &end, 10);
    return !text.empty() && end != nullptr && *end == '\0' && errno == 0;
}

int Fail(const std::string& message)
{
    std::fprintf(stderr, "error: %s\n", message.c_str());
    return 2;
}

void Warn(const std::string& message) { std::fprintf(stderr, "warning: %s\n", message.c_str()); }

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// An endpoint id as the platform forms it: "{<flow and state>}.{<GUID>}".
bool WellFormedEndpointId(const std::string& id)
{
    const auto dot = id.find("}.{");
    return id.size() > 2 && id.front() == '{' && dot != std::string::npos &&
           Kiv::Platform::ParseGuid(std::string_view(id).substr(dot + 2)).has_value();
}

// An endpoint's friendly name; empty when it has none.
std::string FriendlyName(const std::u16string& endpointId)
{
    IPropertyStore* store = nullptr;
    if (FAILED(Kiv::Platform::OpenPropertyStore({endpointId, Kiv::Platform::StoreKind::Device}, STGM_READ, &store)))
        return {};
    PROPVARIANT value;
    PropVariantInit(&value);
    std::string name;
    if (SUCCEEDED(store->GetValue(PKEY_Device_FriendlyName, &value)) && value.vt == VT_LPWSTR && value.pwszVal)
        name = Kiv::Platform::Utf16ToUtf8(value.pwszVal);
    PropVariantClear(&value);
    store->Release();
    return name;
}

bool SameWord(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The listed endpoints, a line each: "  <name>  <id>".
std::string EndpointLines()
{
    std::string listed;
    for (const auto& endpoint : Kiv::Platform::ListEndpoints()) {
        const std::string name = FriendlyName(endpoint.id);
        listed += "\n  " + (name.empty() ? std::string() : name + "  ") + Kiv::Platform::Utf16ToUtf8(endpoint.id);
    }
    return listed.empty() ? std::string(" none") : listed;
}

// The id of --device: as given when it is one, else the id of the listed
// endpoint of that friendly name (any letter case); empty with `refused`
// set when the system root lists no such endpoint.
std::string DeviceId(const std::string& device, std::string& refused)
{
    const std::u16string id = Kiv::Platform::Utf8ToUtf16(device);
    if (WellFormedEndpointId(device) && Kiv::Platform::IsValidEndpointId(id)) {
        if (Kiv::Platform::FindEndpoint(id)) return device;
        refused = "no endpoint " + device + " is listed under the system root " +
                  Kiv::Platform::SystemRoot().string() + "; the endpoints are:" + EndpointLines();
        return {};
    }
    for (const auto& endpoint : Kiv::Platform::ListEndpoints())
        if (SameWord(FriendlyName(endpoint.id), device)) return Kiv::Platform::Utf16ToUtf8(endpoint.id);
    refused = "no endpoint named " + Quoted(device) + " is listed under the system root " +
              Kiv::Platform::SystemRoot().string() + " (an endpoint id is {0.0.0.00000000}.{<GUID>}); the endpoints "
              "are:" + EndpointLines();
    return {};
}

// The control of a name, or the reason there is none.
std::optional<Kiv::RpcClient::ControlRange> ControlOf(const std::string& name, std::string& reason)
{
    if (auto control = Kiv::RpcClient::FindControl(name)) return control;
    reason = "unknown control " + Quoted(name);
    if (const auto like = Kiv::RpcClient::ControlLike(name)) {
        reason += " (names are matched exactly: " + Quoted(like->name) + "?)";
    }
    reason += "; the controls are " + Kiv::RpcClient::ControlNames();
    return std::nullopt;
}

std::string RangeText(const Kiv::RpcClient::ControlRange& control)
{
    return std::to_string(control.minimum) + " .. " + std::to_string(control.maximum) +
           (*control.unit ? std::string(" ") + control.unit : std::string());
}

// The process the hub's last status report names, while it runs.
std::optional<DWORD> RunningHub()
{
    const auto records = Kiv::Platform::ReadServiceStatusLog(kHubServiceName);
    if (records.empty() || records.back().status.dwCurrentState != SERVICE_RUNNING) return std::nullopt;
    const DWORD pid = records.back().processId;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return std::nullopt;
    return pid;
}

// Why a running hub may serve no endpoint, or where to look when none runs.
std::string UnavailableHint()
{
    const std::string events = Kiv::Platform::EventLogFile().string();
    const auto hub = RunningHub();
    if (!hub) {
        return "\n  is the hub running? It reports its state in " +
               Kiv::Platform::ServiceStatusLogFile(kHubServiceName).string() + " and what went wrong in " + events;
    }
    const std::filesystem::path capability = CapabilityFile(Kiv::Rpc::kCompanionAppCapability);
    std::error_code ec;
    const std::string start = "\n  the hub runs (process " + std::to_string(*hub) + ") but serves no RPC endpoint: ";
    if (!std::filesystem::exists(capability, ec)) {
        return start + "it serves one only when the capability file " + capability.string() +
               " lists the users it lets in (lines \"uid <n>\" or \"gid <n>\"), written before the hub starts; "
               "its reasons are in " + events;
    }
    return start + "see the capability file " + capability.string() + " (it must list a \"uid <n>\" or \"gid <n>\" "
           "before the hub starts) and the hub's reasons in " + events;
}

// Who the hub lets in, for a caller it refused.
std::string DeniedHint()
{
    return "\n  the hub lets in only the users and groups its capability file " +
           CapabilityFile(Kiv::Rpc::kCompanionAppCapability).string() + " lists (lines \"uid <n>\" or \"gid <n>\", "
           "read when the hub starts); this client runs as uid " + std::to_string(::getuid()) + ", gid " +
           std::to_string(::getgid());
}

// Listens until `seconds` have passed (then closes the context) or the call
// ends on its own; the closing thread is joined either way. The hub calls
// back with the device's mode on every processing state it publishes, also
// when another device's changed: a mode is printed when it differs from the
// one before (read first).
void Listen(Kiv::RpcClient::KivRpcClient& client, long seconds)
{
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::atomic<bool> closed{false};
    std::int16_t last = client.GetOperatingMode();
    std::thread closer([&] {
        std::unique_lock lock(mutex);
        if (!ended.wait_for(lock, std::chrono::seconds(seconds), [&] { return done; })) {
            lock.unlock();
            closed = true;
            try {
                client.Close();
            } catch (const Kiv::Platform::Rpc::RpcFault&) {
                // the listen call reports what went wrong
            }
        }
    });
    const auto finish = [&] {
        {
            std::lock_guard lock(mutex);
            done = true;
        }
        ended.notify_all();
        closer.join();
    };
    try {
        client.ListenForDeviceEvents([&last](std::int16_t mode) {
            if (mode == last) return;
            last = mode;
            std::printf("mode %d %s\n", mode, Kiv::RpcClient::OperatingModeName(mode));
            std::fflush(stdout);
        });
    } catch (const Kiv::Platform::Rpc::RpcFault& fault) {
        finish();
        // The time was up before the call reached the hub: the context it
        // names is closed already, which ends listening as the close would.
        if (closed && fault.Status() == RPC_X_SS_CONTEXT_MISMATCH) return;
        throw;
    } catch (...) {
        finish();
        throw;
    }
    finish();
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> arguments(argv + 1, argv + argc);
    std::string device;
    if (arguments.size() == 1 && (arguments[0] == "--help" || arguments[0] == "-h")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (arguments.size() >= 2 && arguments[0] == "--device") {
        device = arguments[1];
        arguments.erase(arguments.begin(), arguments.begin() + 2);
    }
    if (arguments.empty()) return Usage();
    const std::string& command = arguments[0];
    // The arguments are checked before the hub is called.
    long number = 0;
    std::int16_t mode = -1;
    std::optional<Kiv::RpcClient::ControlRange> control;
    if (command == "get-mode" && arguments.size() == 1) {
    } else if (command == "set-mode" && arguments.size() == 2) {
        mode = Kiv::RpcClient::OperatingModeFromName(arguments[1]);
        if (mode < 0 && ParseInt(arguments[1], number) && number >= 0 && number <= INT16_MAX &&
            std::string(Kiv::RpcClient::OperatingModeName(static_cast<std::int16_t>(number))) != "unknown") {
            mode = static_cast<std::int16_t>(number);
        }
        if (mode < 0) {
            return Fail("unknown mode \"" + arguments[1] + "\"; the modes are " +
                        Kiv::RpcClient::OperatingModeNames() + ", by name or number");
        }
        // The hub keeps a mode per device and refuses a change for none.
        if (device.empty()) {
            return Fail("set-mode needs --device <endpoint id|name>: the hub keeps an operating mode per endpoint "
                        "and refuses a change for none");
        }
    } else if ((command == "get" && arguments.size() == 2) || (command == "set" && arguments.size() == 3)) {
        std::string reason;
        control = ControlOf(arguments[1], reason);
        if (!control) return Fail(reason);
        if (command == "set" && (!ParseInt(arguments[2], number) || number < INT32_MIN || number > INT32_MAX)) {
            return Fail("the value \"" + arguments[2] + "\" of " + arguments[1] + " is not a 32-bit whole number");
        }
        if (command == "set" && (number < control->minimum || number > control->maximum)) {
            Warn(arguments[2] + " is outside " + control->name + "'s range " + RangeText(*control) +
                 "; the hub takes the nearest value it can");
        }
    } else if (command == "reset" && arguments.size() == 1) {
    } else if (command == "listen" && arguments.size() == 2) {
        if (!ParseInt(arguments[1], number) || number < 0) {
            return Fail("the listening time \"" + arguments[1] + "\" is not a number of seconds");
        }
    } else {
        return Usage();
    }
    if (!device.empty()) {
        std::string refused;
        device = DeviceId(device, refused);
        if (device.empty()) return Fail(refused);
    }
    try {
        Kiv::RpcClient::KivRpcClient client;
        if (device.empty()) {
            client.Open();
        } else {
            client.Open(Kiv::Platform::Utf8ToUtf16(device));
        }
        if (command == "get-mode") {
            const std::int16_t current = client.GetOperatingMode();
            std::printf("%d %s\n", current, Kiv::RpcClient::OperatingModeName(current));
        } else if (command == "set-mode") {
            client.SetOperatingMode(mode);
            const std::int16_t now = client.GetOperatingMode();
            if (now != mode) {
                Warn("the hub reports mode " + std::to_string(now) + " " + Kiv::RpcClient::OperatingModeName(now) +
                     " after set-mode " + std::to_string(mode) + " " + Kiv::RpcClient::OperatingModeName(mode));
            }
        } else if (command == "get") {
            const std::int32_t value = client.GetControlValue(Kiv::Platform::Utf8ToUtf16(control->name));
            if (value == Kiv::RpcClient::kNoControlValue) {
                client.Close();
                std::fprintf(stderr, "error: nothing is stored for %s%s (the hub answered %d; its reason is in %s)\n",
                             control->name.c_str(), device.empty() ? "" : (" of " + device).c_str(), value,
                             Kiv::Platform::EventLogFile().string().c_str());
                return 1;
            }
            std::printf("%d\n", value);
        } else if (command == "set") {
            const std::u16string name = Kiv::Platform::Utf8ToUtf16(control->name);
            client.SetControlValue(name, static_cast<std::int32_t>(number));
            const std::int32_t stored = client.GetControlValue(name);
            if (stored == Kiv::RpcClient::kNoControlValue) {
                Warn("nothing is stored for " + control->name + " after the set (the hub answered " +
                     std::to_string(stored) + " when read back; its reason is in " +
                     Kiv::Platform::EventLogFile().string() + ")");
            } else if (stored != number) {
                Warn(control->name + " reads back as " + std::to_string(stored) + ", not " + std::to_string(number));
            }
        } else if (command == "reset") {
            client.ResetToFactoryDefaults();
        } else if (command == "listen") {
            Listen(client, number);
        }
        if (client.Context() != 0) client.Close();
    } catch (const Kiv::Platform::Rpc::RpcFault& fault) {
        const std::string hint = fault.Status() == RPC_S_SERVER_UNAVAILABLE ? UnavailableHint()
                                 : fault.Status() == RPC_S_ACCESS_DENIED ? DeniedHint()
                                                                                             : std::string();
        std::fprintf(stderr, "error: %s (status %ld)%s\n", fault.what(), fault.Status(), hint.c_str());
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
    return 0;
}
