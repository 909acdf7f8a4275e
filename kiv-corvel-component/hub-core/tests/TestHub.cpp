// A hub with fake handlers, for black-box tests and benchmarks.
//
//   kiv-test-hub [--port N] [--log-level trace|debug|info|warn|error|critical|off]
//                [--product <product configuration document>]
//
// With --product (where the product handlers are built), the device
// information, tuning and product configuration handlers over the endpoints
// qualified under $KIV_SYSTEM_ROOT come before the fake handlers.
//
// Binds the request socket on 127.0.0.1 (port 0, the default, picks a free
// one), prints "endpoint tcp://127.0.0.1:<port>" on standard output, serves
// until SIGINT or SIGTERM, then stops both loops and prints "stopped".
#include "FakeHandlers.h"

#include "kiv/hub-core/HubServers.h"

#include <spdlog/spdlog.h>

#ifdef KIV_TEST_HUB_PRODUCT_CHAIN
#include "ProductChain.h"
#endif

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv)
{
    HubServerSettings settings;
    settings.requestPort = 0;
    spdlog::set_level(spdlog::level::warn);
    std::string product;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--port") == 0) {
            settings.requestPort = static_cast<std::uint16_t>(std::stoi(argv[i + 1]));
        } else if (std::strcmp(argv[i], "--log-level") == 0) {
            spdlog::set_level(spdlog::level::from_str(argv[i + 1]));
        } else if (std::strcmp(argv[i], "--product") == 0) {
            product = argv[i + 1];
        } else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }

    // The signals are taken synchronously by sigwait below.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    zmq::context_t context;
    std::mutex componentMutex;
    RecordingDelegate delegate;
    RequestHandler endOfChain;
    FakeHandler head(&endOfChain);
    RequestHandler* chainHead = &head;
#ifdef KIV_TEST_HUB_PRODUCT_CHAIN
    std::unique_ptr<ProductChain> productChain;
    if (!product.empty()) {
        try {
            productChain = MakeProductChain(context, product, settings.deviceEndpoint, head);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            return 1;
        }
        chainHead = &productChain->Head();
    }
#else
    if (!product.empty()) {
        std::fprintf(stderr, "--product: the product handlers are not part of this build\n");
        return 2;
    }
#endif
    HubServers servers(context, componentMutex, *chainHead, delegate, settings);
    try {
        servers.StartServers();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    std::printf("endpoint %s\n", servers.RequestEndpoint().c_str());
    std::fflush(stdout);

    int received = 0;
    sigwait(&signals, &received);
    servers.StopServers();
    servers.WaitForServers();
    std::printf("stopped\n");
    return 0;
}
