// The hub service's process entry and its service control: logging, the
// service arguments, the dispatcher, the status reports and the life of the
// hub component from creation to stop.
#pragma once

#include "kiv/corvel-service/KivCorvelComponent.h"
#include "kiv/corvel-service/ServiceConfiguration.h"
#include "kiv/platform/ServiceControl.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

inline constexpr char16_t kServiceName[] = u"KIV Hub Service";
inline constexpr const char* kServiceDisplayName = "KIV Hub Service";
inline constexpr const char* kServiceLoggerName = "KivHubService";
inline constexpr const char* kServiceVersion = "2026.2.0.0 RC1";
// The loopback ports, when set (1 to 65535); otherwise 5556 and 5555.
inline constexpr const char* kRequestPortVariable = "KIV_HUB_REQUEST_PORT";
inline constexpr const char* kPublishPortVariable = "KIV_HUB_PUBLISH_PORT";

// Held by the running service, one per system root: the stand-in keeps it as
// <system root>/BaseNamedObjects/Global%5CKivHubService.mutex, locked from
// the service's start until it reports stopped or its process ends.
inline constexpr char16_t kServiceInstanceMutex[] = u"Global\\KivHubService";

// Takes the service instance mutex until the service reports stopped (the
// process's end releases it too); false when another process holds it.
bool HoldServiceInstance();

// A port number of the environment: 1 to 65535 in decimal digits, the whole
// text; none for anything else.
std::optional<std::uint16_t> ParsePortNumber(std::string_view text);

// The process entry: 0 once the dispatcher returned (started or not), 160
// for unusable arguments or "install", 183 (ERROR_ALREADY_EXISTS, said on
// standard error too) when another service runs under the system root.
int HubServiceMain(int argc, const char16_t* const* argv);

void ServiceMain(DWORD argc, WCHAR** argv);
void ServiceCtrlHandler(DWORD control);
void ReportServiceStatus(DWORD currentState, DWORD win32ExitCode, DWORD waitHint, DWORD serviceSpecificExitCode);
void ServiceInit();

// Reads both documents and creates the component; when the current settings
// are refused (KivInvalidArgumentException) and a default file of 1 byte to
// 1 MiB copies over them, creates it once more.
std::unique_ptr<IKivCorvelComponent> CreateCorvelComponent(
    const std::string& productConfigurationPath, const std::string& tuningPackagePath, const std::string& sdkFolder,
    const std::string& translatorsFolder, const std::string& userSettingsFolder,
    const std::u16string& currentSettingsPath, const ProductControllerFactory& productControllerFactory,
    const DeviceManagerFactory& deviceManagerFactory, const std::optional<std::u16string>& defaultSettingsPath,
    std::uint16_t requestPort = kDefaultRequestPort, std::uint16_t publishPort = kDefaultPublishPort);
