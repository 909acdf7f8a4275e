// kiv-rpc-client: reads and sets the operating mode and the controls of the
// running hub through its local RPC interface, and listens for mode changes.
#include "kiv/platform/Utf16.h"
#include "kiv/rpc-client/KivRpcClient.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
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
    errno = 0;
    value = std::strtol(text.c_str(), &end, 10);
    return !text.empty() && end != nullptr && *end == '\0' && errno == 0;
}

int Fail(const std::string& message)
{
    std::fprintf(stderr, "error: %s\n", message.c_str());
    return 2;
}

// Listens until `seconds` have passed (then closes the context) or the call
// ends on its own; the closing thread is joined either way.
void Listen(Kiv::RpcClient::KivRpcClient& client, long seconds)
{
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::thread closer([&] {
        std::unique_lock lock(mutex);
        if (!ended.wait_for(lock, std::chrono::seconds(seconds), [&] { return done; })) {
            lock.unlock();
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
        client.ListenForDeviceEvents([](std::int16_t mode) {
            std::printf("mode %d %s\n", mode, Kiv::RpcClient::OperatingModeName(mode));
            std::fflush(stdout);
        });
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
    if (arguments.size() >= 2 && arguments[0] == "--device") {
        device = arguments[1];
        arguments.erase(arguments.begin(), arguments.begin() + 2);
    }
    if (arguments.empty()) return Usage();
    const std::string& command = arguments[0];
    // The arguments are checked before the hub is called.
    long number = 0;
    std::int16_t mode = -1;
    if (command == "get-mode" && arguments.size() == 1) {
    } else if (command == "set-mode" && arguments.size() == 2) {
        mode = Kiv::RpcClient::OperatingModeFromName(arguments[1]);
        if (mode < 0) {
            if (!ParseInt(arguments[1], number) || number < INT16_MIN || number > INT16_MAX) {
                return Fail("unknown mode \"" + arguments[1] + "\"; the modes are " +
                            Kiv::RpcClient::OperatingModeNames() + " or a number");
            }
            mode = static_cast<std::int16_t>(number);
        }
    } else if (command == "get" && arguments.size() == 2) {
    } else if (command == "set" && arguments.size() == 3) {
        if (!ParseInt(arguments[2], number) || number < INT32_MIN || number > INT32_MAX) {
            return Fail("the value \"" + arguments[2] + "\" of " + arguments[1] + " is not a 32-bit whole number");
        }
    } else if (command == "reset" && arguments.size() == 1) {
    } else if (command == "listen" && arguments.size() == 2) {
        if (!ParseInt(arguments[1], number) || number < 0) {
            return Fail("the listening time \"" + arguments[1] + "\" is not a number of seconds");
        }
    } else {
        return Usage();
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
        } else if (command == "get") {
            std::printf("%d\n", client.GetControlValue(Kiv::Platform::Utf8ToUtf16(arguments[1])));
        } else if (command == "set") {
            client.SetControlValue(Kiv::Platform::Utf8ToUtf16(arguments[1]), static_cast<std::int32_t>(number));
        } else if (command == "reset") {
            client.ResetToFactoryDefaults();
        } else if (command == "listen") {
            Listen(client, number);
        }
        if (client.Context() != 0) client.Close();
    } catch (const Kiv::Platform::Rpc::RpcFault& fault) {
        std::fprintf(stderr, "error: %s (status %ld)\n", fault.what(), fault.Status());
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
    return 0;
}
