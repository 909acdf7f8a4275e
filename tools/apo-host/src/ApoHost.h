// The audio engine stand-in: what it does with a processing object, step by step.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "MeasureDelay.h"
#include "PeriodPattern.h"
#include "kiv/platform/AudioProcessing.h"

namespace ApoHost {

// <root>/Windows/System32/KIV/PC/Tamsa/kiv-velmo-apo.so
std::filesystem::path LibraryPath();
// Copies a built library to LibraryPath().
bool InstallLibrary(const std::filesystem::path& built, std::string& error);
// <root>/Windows/System32/KIV/PC/Tamsa/bin/sdks and the platform configuration file.
std::filesystem::path PluginFolder();
std::filesystem::path PlatformConfigurationFile();
// Copies a file to `target` (a folder: under its own name).
bool InstallFile(const std::filesystem::path& file, const std::filesystem::path& target, std::string& error);
// The build's list beside the running executable: the object library, then
// the effect plug-in libraries.
bool ReadBuiltInstallList(std::string& library, std::vector<std::string>& plugins, std::string& error);
// Loads the library from the system folder and calls DllRegisterServer or DllUnregisterServer.
HRESULT CallServerExport(const char* name);

struct RegisteredClass {
    CLSID clsid;
    std::string friendlyName;
};
// The processing objects registered with the audio engine, in key order.
std::vector<RegisteredClass> ListClasses();
// "sfx", a friendly name or a CLSID text.
std::optional<RegisteredClass> FindClass(const std::string& name);

struct StreamOptions {
    CLSID clsid{};
    std::string className;  // its friendly name
    std::filesystem::path input;
    std::filesystem::path output;
    std::string periods = "480";
    std::uint32_t seed = 1;
    std::uint32_t maxFrames = 0;  // 0: the pattern's maximum
    std::uint32_t outputChannels = 0;  // 0: as the input
    bool inPlace = false;
    std::uint32_t silentEvery = 0;   // every n-th period marked BUFFER_SILENT
    std::uint32_t invalidEvery = 0;  // every n-th period marked BUFFER_INVALID
    GUID mode = AUDIO_SIGNALPROCESSINGMODE_DEFAULT;
    std::uint32_t initSize = sizeof(APOInitSystemEffects3);
    // The endpoint whose object is streamed through; empty: no device
    // collection (the object passes audio through).
    std::u16string endpoint;
    // Hands each period to the object at the pace of the stream.
    bool realtime = false;
    bool verbose = false;
};

struct StreamReport {
    std::uint64_t calls = 0;
    std::uint64_t framesIn = 0;
    std::uint64_t framesOut = 0;
    std::uint64_t framesAfter = 0;  // silence streamed after the input, for the chain's delay
    bool delayBound = false;        // framesAfter is the longest delay looked for: none was measured
    std::uint64_t silentOut = 0;
    std::uint64_t invalidOut = 0;
    bool realtimeScheduling = false;
    int registrations = 0;
    std::string negotiation;  // suggestions taken while the formats were negotiated
    std::string effects;      // the effects that ran, with the effect types the object reported
    std::string latency;      // the object's latency and the stream's measured delay
    std::vector<std::string> warnings;  // what the caller should know about the output
};

// Creates the class through its factory, queries its interfaces, initialises
// it, negotiates the formats, locks it, streams the input through APOProcess
// on a thread of its own, unlocks and releases it and unloads the library.
// Returns 0 on success; errors go to `error`.
int Stream(const StreamOptions& options, StreamReport& report, std::string& error);

// Creates the class, checks its interfaces and registration properties, releases it.
HRESULT CreateAndRelease(const CLSID& clsid, std::string& detail);

std::optional<GUID> ModeFromName(const std::string& name);

}  // namespace ApoHost
