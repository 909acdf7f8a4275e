/*
 * Runs the hub as a service under a Win32-style service control manager. HubServiceMain sets up
 * logging, settles the arguments, takes the instance mutex and enters the dispatcher, which calls
 * ServiceMain. That registers ServiceCtrlHandler and goes on to ServiceInit, which builds the
 * component, starts its servers and then waits on g_stopEvent until the handler sets it. Handler
 * and service code run concurrently, so status reports pass through ReportLocked under
 * g_statusMutex.
 */
#include "kiv/corvel-service/ServiceEntry.h"

#include "kiv/corvel-service/ServiceLogging.h"
#include "kiv/device-manager/KivEndpointCapx.h"
#include "kiv/hub-core/KivAppException.h"
#include "kiv/platform/SharedMemory.h"
#include "kiv/platform/Synchronization.h"
#include "kiv/platform/SystemRoot.h"
#include "kiv/platform/Utf16.h"
#include "kiv/rpc-component/RPCComponent.h"

#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

using Kiv::Platform::Utf16ToUtf8;

namespace {

// The process-wide RPC server, made by the first configuration that needs it;
// each component stops it before it goes.
Kiv::Rpc::IRPCComponent& ProcessRpcComponent()
{
    // A function-local static is built on the first call, even if threads race for it, and lives
    // until the process exits, so it outlasts the components that point to it.
    static Kiv::Rpc::RPCComponent component;
    return component;
}

// Process-wide: written by the entry before the dispatcher starts, read afterwards.
ServiceArguments g_serviceArguments;

// Guards g_serviceStatus, g_checkPoint and g_instance. It is not recursive: code that holds it
// must call ReportLocked, not ReportServiceStatus.
std::mutex g_statusMutex;
SERVICE_STATUS g_serviceStatus{};
SERVICE_STATUS_HANDLE g_statusHandle = nullptr;
// The next check point to report. It is not reset between reports, so later pending reports carry
// larger numbers.
DWORD g_checkPoint = 1;
HANDLE g_stopEvent = nullptr;
// The service instance mutex, held from the entry until the service reports
// stopped (or the process ends): a stopped service may be started again.
HANDLE g_instance = nullptr;

// Fills the shared status and sends it. The caller must hold g_statusMutex, so that state, check
// point and the report itself stay in one order.
void ReportLocked(DWORD currentState, DWORD win32ExitCode, DWORD waitHint, DWORD serviceSpecificExitCode)
{
    if (win32ExitCode != 0) {
        spdlog::error("ReportServiceStatus: {} {} {} {}", currentState, win32ExitCode, waitHint,
                      serviceSpecificExitCode);
    } else {
        spdlog::info("ReportServiceStatus: {} {} {}", currentState, waitHint, serviceSpecificExitCode);
    }
    g_serviceStatus.dwCurrentState = currentState;
    g_serviceStatus.dwWin32ExitCode = win32ExitCode;
    g_serviceStatus.dwWaitHint = waitHint;
    g_serviceStatus.dwServiceSpecificExitCode = serviceSpecificExitCode;
    // While a start is pending no control is accepted. That keeps a stop away until ServiceInit
    // has created the event the handler sets.
    g_serviceStatus.dwControlsAccepted = currentState == SERVICE_START_PENDING ? 0 : SERVICE_ACCEPT_STOP;
    // Pending states count up and settled ones report 0. A first start sends 1 from ServiceMain,
    // 2, 3 and 4 from ServiceInit, then 0 for running; the following stop continues with 5.
    g_serviceStatus.dwCheckPoint =
        currentState == SERVICE_RUNNING || currentState == SERVICE_STOPPED ? 0 : g_checkPoint++;
    // The mutex handle goes before the status is sent, so a new start prompted by the stopped
    // report does not find it still open here.
    if (currentState == SERVICE_STOPPED && g_instance != nullptr) {
        CloseHandle(g_instance);
        g_instance = nullptr;
    }
    SetServiceStatus(g_statusHandle, &g_serviceStatus);
}

// Reads in binary, so the bytes arrive unchanged. An empty file gives an empty string; one that
// cannot be opened throws.
std::string ReadWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("CreateCorvelComponent() :: cannot open " + path);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (!in.good() && !in.eof()) throw std::runtime_error("CreateCorvelComponent() :: cannot read " + path);
    return bytes.str();
}

// An unset variable gives the fallback silently. One that is set but unusable, an empty one
// included, gives it with a warning.
std::uint16_t PortFromEnvironment(const char* variable, std::uint16_t fallback)
{
    const char* text = std::getenv(variable);
    if (text == nullptr) return fallback;
    const std::optional<std::uint16_t> port = ParsePortNumber(text);
    if (!port) {
        spdlog::warn("{} is not a port number: {}", variable, text);
        return fallback;
    }
    return *port;
}

}  // namespace

// Returns false when the mutex is not obtained at once. If it cannot even be created, the service
// starts anyway, with a warning.
bool HoldServiceInstance()
{
    // Created without initial ownership, because for a mutex that already exists that request
    // would be ignored; the zero-length wait below decides alone.
    HANDLE instance = CreateMutexW(nullptr, FALSE, kServiceInstanceMutex);
    if (instance == nullptr) {
        spdlog::warn("The service instance mutex could not be made (error {}): not checked for another instance",
                     GetLastError());
        return true;
    }
    if (WaitForSingleObject(instance, 0) != WAIT_OBJECT_0) {
        CloseHandle(instance);
        return false;
    }
    std::lock_guard lock(g_statusMutex);
    // The handle stays open on purpose: ReportLocked closes it with the stopped report.
    g_instance = instance;
    return true;
}

// Accepts plain decimal digits from 1 to 65535. Signs and spaces are refused, while leading zeros
// pass within five characters: "08080" gives 8080.
std::optional<std::uint16_t> ParsePortNumber(std::string_view text)
{
    // Five digits give at most 99999, so the sum below cannot overflow 32 bits; "70000" gets
    // through here and fails the range check.
    if (text.empty() || text.size() > 5) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    // 0 would take an ephemeral port.
    if (value < 1 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// Tries at most twice. If the constructor rejects its input with KivInvalidArgumentException, the
// default settings are copied over the current ones and everything is built again. Other
// exceptions pass straight through.
std::unique_ptr<IKivCorvelComponent> CreateCorvelComponent(
    const std::string& productConfigurationPath, const std::string& tuningPackagePath, const std::string& sdkFolder,
    const std::string& translatorsFolder, const std::string& userSettingsFolder,
    const std::u16string& currentSettingsPath, const ProductControllerFactory& productControllerFactory,
    const DeviceManagerFactory& deviceManagerFactory, const std::optional<std::u16string>& defaultSettingsPath,
    std::uint16_t requestPort, std::uint16_t publishPort)
{
    for (bool retried = false;; retried = true) {
        // Rebuilt in each round, since the constructor call moves the previous one away together
        // with the objects it owns.
        KivServiceConfiguration configuration;
        configuration.productConfigurationDocument = ReadWholeFile(productConfigurationPath);
        configuration.tuningPackageDocument = ReadWholeFile(tuningPackagePath);
        configuration.sdkFolder = sdkFolder;
        configuration.translatorsFolder = translatorsFolder;
        configuration.userSettingsFolder = userSettingsFolder;
        configuration.settingsStore = std::make_unique<FileSettingsStore>(std::filesystem::path(currentSettingsPath));
        configuration.productControllerFactory = productControllerFactory;
        configuration.deviceManagerFactory = deviceManagerFactory;
        configuration.pluginFactory = std::make_unique<KivRequestHandlerPluginFactory>();
        configuration.rpcComponent = &ProcessRpcComponent();
        configuration.requestPort = requestPort;
        configuration.publishPort = publishPort;
        try {
            return std::make_unique<KivCorvelComponent>(std::move(configuration));
        } catch (const KivInvalidArgumentException&) {
            // Rethrows if this was the second round, if there are no defaults, or if copying them
            // failed; otherwise the loop goes round with retried set.
            if (retried || !defaultSettingsPath ||
                !CopyDefaultSettings(std::filesystem::path(*defaultSettingsPath),
                                     std::filesystem::path(currentSettingsPath), 1, kMaximumSettingsFileSize)) {
                throw;
            }
        }
    }
}

void ReportServiceStatus(DWORD currentState, DWORD win32ExitCode, DWORD waitHint, DWORD serviceSpecificExitCode)
{
    std::lock_guard lock(g_statusMutex);
    ReportLocked(currentState, win32ExitCode, waitHint, serviceSpecificExitCode);
}

// Called by the control manager. It only signals: the servers are stopped in ServiceInit, which
// waits for the event.
void ServiceCtrlHandler(DWORD control)
{
    if (control != SERVICE_CONTROL_STOP) return;
    // Must precede SetEvent. Once the event is set ServiceInit may report stopped, and a pending
    // report after that would take the state back.
    ReportServiceStatus(SERVICE_STOP_PENDING, 0, 0, 0);
    SetEvent(g_stopEvent);
    std::lock_guard lock(g_statusMutex);
    // Repeats whatever state is current, because ServiceInit may have moved on to stopped by now.
    // Reading and reporting under one lock keeps the two consistent.
    ReportLocked(g_serviceStatus.dwCurrentState, 0, 0, 0);
}

// The parameters go unused, as the arguments were settled in HubServiceMain. Returns once
// ServiceInit does, that is after the stop or a failed start.
void ServiceMain(DWORD, WCHAR**)
{
    spdlog::info("ServiceMain: started");
    g_statusHandle = RegisterServiceCtrlHandlerW(kServiceName, ServiceCtrlHandler);
    // Without a handle no status can be reported, so all that is left is to log and return.
    if (g_statusHandle == nullptr) {
        spdlog::error("RegisterServiceCtrlHandler failure. Unable to start ");
        return;
    }
    {
        std::lock_guard lock(g_statusMutex);
        g_serviceStatus.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
        g_serviceStatus.dwServiceSpecificExitCode = 0;
    }
    // The hint is in milliseconds: the manager should expect the next report within 3 seconds.
    ReportServiceStatus(SERVICE_START_PENDING, 0, 3000, 0);
    ServiceInit();
}

void ServiceInit()
{
    const ServiceArguments& arguments = g_serviceArguments;
    spdlog::info("{} ServiceInit(). Arguments found: {}", kServiceDisplayName, FormatServiceArguments(arguments));
    if (!ValidateServiceArguments(arguments)) {
        // ERROR_SERVICE_SPECIFIC_ERROR tells the reader of the status to look at the
        // service-specific code, here ERROR_BAD_ARGUMENTS.
        ReportServiceStatus(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, 0, ERROR_BAD_ARGUMENTS);
        return;
    }
    // A manual-reset event, initially unset. It stays set once signalled, so a stop arriving
    // between the running report and the wait is not lost.
    g_stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (g_stopEvent == nullptr) {
        ReportServiceStatus(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, 0, GetLastError());
        return;
    }
    ReportServiceStatus(SERVICE_START_PENDING, 0, 0, 0);
    spdlog::info("Creating {} Component...", kServiceDisplayName);
    // Declared outside the try block so that the handlers can destroy it before they report.
    std::unique_ptr<IKivCorvelComponent> component;
    try {
        spdlog::info("Corvel Service Init.\nArguments:\n{}", FormatServiceArguments(arguments));
        component = CreateCorvelComponent(
            Utf16ToUtf8(arguments.productConfigurationPath), Utf16ToUtf8(arguments.tuningPackagePath),
            Utf16ToUtf8(arguments.sdkFolderPath), Utf16ToUtf8(arguments.translatorsFolderPath),
            Utf16ToUtf8(arguments.userSettingsFolderPath), arguments.currentSettingsPath, &CreateProductController,
            [](zmq::context_t& context, const KivUuid& product) {
                return Kiv::Audio::DeviceManager::CreateDeviceManager(context, product);
            },
            arguments.defaultSettingsPath, PortFromEnvironment(kRequestPortVariable, kDefaultRequestPort),
            PortFromEnvironment(kPublishPortVariable, kDefaultPublishPort));
        spdlog::info("Successfully created {}.", kServiceDisplayName);
        ReportServiceStatus(SERVICE_START_PENDING, 0, 0, 0);
        component->UpdatePersistentStoreWithProductTuningModel();
        spdlog::info("Successfully UpdatePersistentStoreWithProductTuningModel.");
        ReportServiceStatus(SERVICE_START_PENDING, 0, 0, 0);
        component->StartServers();
        spdlog::info("Successfully StartServers.");
        // Sent after creation, store update and server start have all returned; an exception from
        // one of them leads to the stopped report below instead.
        ReportServiceStatus(SERVICE_RUNNING, 0, 0, 0);
        WaitForSingleObject(g_stopEvent, INFINITE);
        // StopServers asks for the end and WaitForServers waits for it; the stopped report comes
        // after both.
        component->StopServers();
        component->WaitForServers();
        ReportServiceStatus(SERVICE_STOPPED, 0, 0, 0);
        component.reset();
    } catch (const std::exception& e) {
        spdlog::critical("{}", e.what());
        component.reset();
        ReportServiceStatus(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, 0, ERROR_EXCEPTION_IN_SERVICE);
    } catch (...) {
        spdlog::critical("Unknown exception thrown");
        component.reset();
        ReportServiceStatus(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, 0, ERROR_EXCEPTION_IN_SERVICE);
    }
}

// Returns 0 after the dispatcher has been entered, or an error code if the start is given up
// before that.
int HubServiceMain(int argc, const char16_t* const* argv)
{
    SetUpLogging(kServiceLoggerName);
    spdlog::info("Starting {} version {}", kServiceDisplayName, kServiceVersion);
    spdlog::info("Log level set to: {}", spdlog::level::to_string_view(spdlog::default_logger()->level()));
    spdlog::info("Arguments found: {}", argc);
    for (int i = 0; i < argc; ++i) spdlog::info("Argument {} = {}", i, Utf16ToUtf8(argv[i]));

    try {
        // A refused path leads to the fixed folders just as too few arguments do. A failed parse
        // assigns nothing, so no half-filled arguments remain.
        g_serviceArguments = ParseCommandLine(argc, argv);
    } catch (const std::exception&) {
        try {
            g_serviceArguments = LoadFixedFolderArguments(GetExecutableFolder());
        } catch (const std::exception&) {
            spdlog::critical("Cannot install {}, too few arguments specified.", kServiceDisplayName);
            spdlog::critical("Usage:\n{} [install] <path to product configuration> <path to tuning package> "
                             "<sdk folder> <translators folder> <user settings plug-in folder> "
                             "<path to current settings> <path to default settings>",
                             argc > 0 ? Utf16ToUtf8(argv[0]) : std::string());
            return ERROR_BAD_ARGUMENTS;
        }
    }
    spdlog::info("{} parameters:\n{}", kServiceDisplayName, FormatServiceArguments(g_serviceArguments));
    if (!ValidateServiceArguments(g_serviceArguments)) {
        spdlog::critical("Invalid service paramaters.");
        return ERROR_BAD_ARGUMENTS;
    }
    if (g_serviceArguments.install) {
        spdlog::info("Installing {} is not supported. Use 'sc create' to install.", kServiceDisplayName);
        return ERROR_BAD_ARGUMENTS;
    }
    if (!HoldServiceInstance()) {
        const std::string text = std::string(kServiceDisplayName) + " runs already under the system root " +
                                 Kiv::Platform::SystemRoot().string() + ": not started a second time";
        spdlog::critical("{}", text);
        // Also written to stderr, because the sinks set up by SetUpLogging are the event log and
        // the optional debugger output, not the console.
        std::fprintf(stderr, "%s: %s\n", kServiceLoggerName, text.c_str());
        return ERROR_ALREADY_EXISTS;
    }
    spdlog::info("Starting Hub Service...");
    std::u16string name = kServiceName;
    // The entry takes a mutable name, hence the local copy, and the null entry marks the end of
    // the table.
    const SERVICE_TABLE_ENTRYW table[] = {{name.data(), &ServiceMain}, {nullptr, nullptr}};
    // Blocks until the service has stopped, so name and table stay alive as long as the dispatcher
    // may use them.
    if (!StartServiceCtrlDispatcherW(table)) spdlog::error("StartServiceCtrlDispatcher");
    return 0;
}
