// kiv-rpc-client: reads and sets the operating mode and the controls of the
// running hub through its local RPC interface, and listens for mode changes.
#include "kiv/platform/Utf16.h"
#include "kiv/rpc-client/KivRpcClient.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

int Usage()
{
    std::fprintf(stderr,
                 "usage: kiv-rpc-client [--device <endpoint id>] <command>\n"
                 "  get-mode                 the operating mode (value and name)\n"
                 "  set-mode <mode>          music, movie, voice, gaming, custom, off, automatic or a number\n"
                 "  get <control>            a control's value (\"GEQ Band3 Gain\", \"ClearDialog Level\", ...)\n"
                 "  set <control> <value>    sets a control\n"
                 "  reset                    factory defaults\n"
                 "  listen <seconds>         prints each mode change for that long\n");
    return 2;
}

bool ParseInt(const std::string& text, long& value)
{
    char* end = nullptr;
    value = std::strtol(text.c_str(), &end, 10);
    return !text.empty() && end != nullptr && *end == '\0';
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> arguments(argv + 1, argv + argc);
    std::string device;
    if (arguments.size() >= 2 && arguments[0] == "--device") {
        device = arguments[1];
        arguments.erase(arguments.begin(), arguments.begin() + 2);
    }
    if (arguments.empty()) return Usage();
    const std::string& command = arguments[0];
    try {
        Kiv::RpcClient::KivRpcClient client;
        if (device.empty()) {
            client.Open();
        } else {
            client.Open(Kiv::Platform::Utf8ToUtf16(device));
        }
        long number = 0;
        if (command == "get-mode" && arguments.size() == 1) {
            const std::int16_t mode = client.GetOperatingMode();
            std::printf("%d %s\n", mode, Kiv::RpcClient::OperatingModeName(mode));
        } else if (command == "set-mode" && arguments.size() == 2) {
            std::int16_t mode = Kiv::RpcClient::OperatingModeFromName(arguments[1]);
            if (mode < 0) {
                if (!ParseInt(arguments[1], number) || number < INT16_MIN || number > INT16_MAX) return Usage();
                mode = static_cast<std::int16_t>(number);
            }
            client.SetOperatingMode(mode);
        } else if (command == "get" && arguments.size() == 2) {
            std::printf("%d\n", client.GetControlValue(Kiv::Platform::Utf8ToUtf16(arguments[1])));
        } else if (command == "set" && arguments.size() == 3) {
            if (!ParseInt(arguments[2], number) || number < INT32_MIN || number > INT32_MAX) return Usage();
            client.SetControlValue(Kiv::Platform::Utf8ToUtf16(arguments[1]), static_cast<std::int32_t>(number));
        } else if (command == "reset" && arguments.size() == 1) {
            client.ResetToFactoryDefaults();
        } else if (command == "listen" && arguments.size() == 2) {
            if (!ParseInt(arguments[1], number) || number < 0) return Usage();
            std::thread closer([&] {
                std::this_thread::sleep_for(std::chrono::seconds(number));
                client.Close();
            });
            client.ListenForDeviceEvents([](std::int16_t mode) {
                std::printf("mode %d %s\n", mode, Kiv::RpcClient::OperatingModeName(mode));
                std::fflush(stdout);
            });
            closer.join();
        } else {
            return Usage();
        }
        if (client.Context() != 0) client.Close();
    } catch (const Kiv::Platform::Rpc::RpcFault& fault) {
        std::fprintf(stderr, "error: %s (status %ld)\n", fault.what(), fault.Status());
        return 1;
    }
    return 0;
}
