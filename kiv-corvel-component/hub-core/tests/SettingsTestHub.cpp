// A hub with the real publisher, processing manager and settings manager on a
// settings file, for black-box tests of publication and persistence.
//
//   kiv-settings-test-hub --settings FILE --product PRODUCT.xml [--flush-ms N]
//       [--endpoint ID=DEVICETYPE]... [--default ID] [--log-level LEVEL]
//
// Endpoints are listed under $KIV_SYSTEM_ROOT with the product's common store.
// A stand-in for the user-settings plug-in heads the chain: it announces every
// SetState entry under "v0/custom/" for persistence. Prints
// "endpoint <request endpoint> publish <publication endpoint>", serves until
// SIGINT or SIGTERM, then stops and prints "stopped". A settings file that is
// refused prints "settings refused: <text>" on standard error and exits with 3.
#include "FakeHandlers.h"
#include "ListedDevices.h"

#include "kiv/device-manager/KivEndpointCapx.h"
#include "kiv/hub-core/CorvelPublisher.h"
#include "kiv/hub-core/HubServers.h"
#include "kiv/hub-core/KivAppException.h"
#include "kiv/hub-core/ProcessingManager.h"
#include "kiv/hub-core/SettingsManager.h"
#include "kiv/platform/Endpoints.h"
#include "kiv/platform/Utf16.h"

#include <spdlog/spdlog.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

// Splits one SetState into an announcement and a remainder and sends both down the same chain
// through the base class. Requests of other kinds pass through unchanged.
class UserSettingsStandIn : public RequestHandler {
public:
    using RequestHandler::RequestHandler;
    CorvelReply HandleRequest(const CorvelRequest& request, msgpack::zone& zone) override
    {
        // Both tests are needed: the cast gives access to stateMap, and the name keeps out a
        // request that shares the C++ type but carries another requestType.
        const auto* setState = dynamic_cast<const CorvelRequestSetState*>(&request);
        if (setState == nullptr || request.requestType != "SetState") {
            return RequestHandler::HandleRequest(request, zone);
        }
        CorvelRequestPubState announcement;
        announcement.rawFlags = 1;
        // A fresh request, not a copy: only the protocol version and the entries sorted into it
        // below are carried over from the original.
        CorvelRequestSetState rest;
        rest.protocolVersion = request.protocolVersion;
        // rfind with position 0 can match only at the start, so this is a prefix test. With
        // "v0/custom/a" and "v0/tuning/b" in one request, the first goes to the announcement and
        // the second to the rest, while "x/v0/custom/a" would also go to the rest.
        for (const auto& [topic, value] : setState->stateMap) {
            (topic.rfind("v0/custom/", 0) == 0 ? announcement.stateMap : rest.stateMap).emplace(topic, value);
        }
        if (!announcement.stateMap.empty()) {
            const CorvelReply reply = RequestHandler::HandleRequest(announcement, zone);
            // The announcement goes first and decides whether the rest is applied: any reply other
            // than success is returned at once and the remaining entries are dropped. With nothing
            // left over, its reply answers the whole request.
            if (!std::holds_alternative<CorvelReplySuccess>(reply) || rest.stateMap.empty()) {
                return reply;
            }
        }
        // Also reached when the incoming map was empty, so an empty SetState still gets its answer
        // from the chain. For a mixed request the caller sees only this second reply.
        return RequestHandler::HandleRequest(rest, zone);
    }
};

}  // namespace

int main(int argc, char** argv)
{
    spdlog::set_level(spdlog::level::warn);
    std::string settingsPath;
    std::string productPath;
    int flushMs = 1000;
    std::vector<std::pair<std::string, int>> endpointArgs;
    std::optional<std::string> defaultId;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const std::string value = argv[i + 1];
        if (option == "--settings") {
            settingsPath = value;
        } else if (option == "--product") {
            productPath = value;
        } else if (option == "--flush-ms") {
            flushMs = std::stoi(value);
        } else if (option == "--endpoint" && value.find('=') != std::string::npos) {
            // The last '=' separates the type, so an id may contain the character itself: "a=b=3"
            // gives id "a=b" and type 3. A value without '=' falls through to the unknown option
            // branch.
            const auto at = value.rfind('=');
            endpointArgs.emplace_back(value.substr(0, at), std::stoi(value.substr(at + 1)));
        } else if (option == "--default") {
            defaultId = value;
        } else if (option == "--log-level") {
            spdlog::set_level(spdlog::level::from_str(value));
        } else {
            std::fprintf(stderr, "unknown option %s\n", option.c_str());
            return 2;
        }
    }
    if (settingsPath.empty() || productPath.empty()) {
        std::fprintf(stderr, "--settings and --product are required\n");
        return 2;
    }

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Must come before anything that starts threads, because they inherit this mask. A thread with
    // the signals unblocked could take SIGTERM with its default action and end the process before
    // sigwait returns and the pending settings are written.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    std::ifstream productFile(productPath, std::ios::binary);
    std::unique_ptr<Kiv::Audio::ProductTuningModel::ProductConfiguration> product;
    try {
        // Without validation the parser needs no schema file beside the document.
        product = Kiv::Audio::ProductTuningModel::ParseProductConfiguration(productFile,
                                                                            xml_schema::flags::dont_validate);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cannot read %s: %s\n", productPath.c_str(), e.what());
        return 2;
    }
    const KivUuid productUuid = product->uuid().ToKivUuid();

    std::unique_ptr<IKivProductController> controller = CreateProductController(productUuid);
    ListedDevices devices;
    devices.defaultId = defaultId;
    for (const auto& [id, type] : endpointArgs) {
        Kiv::Platform::AddEndpoint({Kiv::Platform::Utf8ToUtf16(id), eRender, DEVICE_STATE_ACTIVE,
                                    {KivUuidToGuid(productUuid)}});
        // Both vectors grow together, so index n in either belongs to the nth --endpoint argument.
        devices.devices.push_back({id, type});
        devices.endpoints.push_back(controller->CreateEndpoint(id));
    }

    // inproc names are known only within one context, so the publisher and the settings manager
    // must share this one. It is declared first so that it is destroyed after the objects that use
    // it.
    zmq::context_t context;
    std::mutex componentMutex;
    // The wildcard lets the system choose a free port; the actual address is read from
    // PublishEndpoint() once publishing has started.
    CorvelPublisher publisher(context, "tcp://127.0.0.1:*", "inproc://settings");
    ProcessingManager processing(*product, devices, false, &publisher);
    UserSettingsStandIn head(&processing);
    std::unique_ptr<SettingsManager> settings;
    try {
        // The settings manager gets a callback into the same chain that the servers use, so it is
        // built under the mutex that is later handed to them.
        std::lock_guard lock(componentMutex);
        // The callback holds head by reference, so head has to be declared earlier and outlive the
        // settings manager.
        settings = std::make_unique<SettingsManager>(
            std::make_unique<FileSettingsStore>(settingsPath), context, "inproc://settings",
            [&head](const CorvelRequestSetState& request, msgpack::zone& zone) {
                return head.HandleRequest(request, zone);
            },
            std::chrono::milliseconds(flushMs));
    } catch (const KivAppException& e) {
        std::fprintf(stderr, "settings refused: %s\n", e.what());
        // Kept apart from 2 for bad arguments or an unreadable product, and from 1 for a failed
        // start, so a test can tell the cases by exit code.
        return 3;
    }

    RecordingDelegate delegate;  // no device events in these tests
    HubServerSettings serverSettings;
    serverSettings.requestPort = 0;
    HubServers servers(context, componentMutex, head, delegate, serverSettings,
                       [&publisher] { publisher.ProcessPeerChanges(); });
    try {
        // Publishing starts before the servers, so no request is served while the publisher is
        // still idle.
        publisher.StartPublishing();
        servers.StartServers();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    std::printf("endpoint %s publish %s\n", servers.RequestEndpoint().c_str(), publisher.PublishEndpoint().c_str());
    // Standard output to a pipe is buffered in full, so without the flush a waiting test would not
    // see the endpoints while this process sits in sigwait.
    std::fflush(stdout);

    int received = 0;
    sigwait(&signals, &received);
    // Requests end first, then publication, and the settings manager goes last, so changes from
    // the final requests are still part of what it writes.
    servers.StopServers();
    servers.WaitForServers();
    publisher.StopPublishing();
    settings.reset();  // writes what is pending
    // Printed only after the settings manager is gone, so a test that has read this line can open
    // the settings file.
    std::printf("stopped\n");
    return 0;
}
