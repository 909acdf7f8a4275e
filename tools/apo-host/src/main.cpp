// apo-host: the audio engine stand-in for the processing object.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ApoHost.h"
#include "OffloadTopology.h"
#include "kiv/platform/Guid.h"
#include "kiv/platform/SystemRoot.h"
#include "kiv/platform/Utf16.h"

namespace {

const char kUsage[] =
    "usage: apo-host [options]\n"
    "  --install <library>      copy a built kiv-velmo-apo.so into the system folder\n"
    "  --install-sdk <library>  copy an effect plug-in library into the object's bin\\sdks folder (repeatable)\n"
    "  --install-built          --install and --install-sdk of this build: its kiv-velmo-apo.so and every effect\n"
    "                           plug-in library it built (as listed in apo-host-install.txt beside apo-host)\n"
    "  --install-platform-configuration <xml>   copy the platform configuration into bin\\PlatformConfiguration\n"
    "  --register               call DllRegisterServer of the installed library\n"
    "  --unregister             call DllUnregisterServer\n"
    "  --list-classes           print the registered processing objects\n"
    "  --create-all             create every registered class, query its interfaces, release it\n"
    "  --class <name|clsid>     class to stream through (sfx, mfx, efx, osfx, omfx; default efx)\n"
    "  --endpoint <id|name>     stream through the object of this endpoint (its stores, as the hub wrote them);\n"
    "                           a name is the endpoint's friendly name (Speakers, Headphones)\n"
    "  --input <wav> --output <wav>   stream a file (output: 32-bit float WAV)\n"
    "  --realtime               hand each period over at the pace of the stream\n"
    "  --periods <pattern>      N, N1,N2,... or random:MAX (default 480)\n"
    "  --seed <n>               seed of random periods (default 1)\n"
    "  --max-frames <n>         locked maximum frame count (default: the pattern's maximum)\n"
    "  --output-channels <n>    output channel count (default: the input's)\n"
    "  --in-place               one buffer for input and output\n"
    "  --silent-every <n>       mark every n-th period silent\n"
    "  --invalid-every <n>      mark every n-th period invalid\n"
    "  --mode <name|guid>       processing mode (default, raw, communications, notification, media, movie, speech)\n"
    "  --init-size <bytes>      size field of the initialisation structure (default 80)\n"
    "  --offload-topology <dsp> write the topology of --endpoint through a wave filter the simulated DSP <dsp> serves\n"
    "  --verbose\n"
    "The system root is $KIV_SYSTEM_ROOT.\n";

// Failures that depend on the system root name it when $KIV_SYSTEM_ROOT is unset.
std::string RootNote() {
    const char* root = std::getenv("KIV_SYSTEM_ROOT");
    if (root != nullptr && *root != '\0') return {};
    return " (KIV_SYSTEM_ROOT is not set: the system root is " + Kiv::Platform::SystemRoot().string() + ")";
}

bool ParseUnsigned(const char* text, std::uint32_t& value) {
    char* end = nullptr;
    const unsigned long parsed = std::strtoul(text, &end, 10);
    if (end == text || *end != '\0' || parsed > 0xFFFFFFFFul) return false;
    value = static_cast<std::uint32_t>(parsed);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    ApoHost::StreamOptions options;
    std::string install, platformConfiguration, offloadDsp, className = "efx";
    std::vector<std::string> sdks;
    bool doRegister = false, doUnregister = false, list = false, createAll = false;
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "apo-host: %s needs a value\n", arg.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        auto number = [&](std::uint32_t& out) {
            const char* text = value();
            if (!ParseUnsigned(text, out)) {
                std::fprintf(stderr, "apo-host: %s: not a number: %s\n", arg.c_str(), text);
                std::exit(2);
            }
        };
        if (arg == "--install") install = value();
        else if (arg == "--install-built") {
            std::string error;
            if (!ApoHost::ReadBuiltInstallList(install, sdks, error)) {
                std::fprintf(stderr, "apo-host: %s\n", error.c_str());
                return 1;
            }
        }
        else if (arg == "--install-sdk") sdks.push_back(value());
        else if (arg == "--install-platform-configuration") platformConfiguration = value();
        else if (arg == "--endpoint") options.endpoint = Kiv::Platform::Utf8ToUtf16(value());
        else if (arg == "--realtime") options.realtime = true;
        else if (arg == "--register") doRegister = true;
        else if (arg == "--unregister") doUnregister = true;
        else if (arg == "--list-classes") list = true;
        else if (arg == "--create-all") createAll = true;
        else if (arg == "--class") className = value();
        else if (arg == "--input") options.input = value();
        else if (arg == "--output") options.output = value();
        else if (arg == "--periods") options.periods = value();
        else if (arg == "--seed") number(options.seed);
        else if (arg == "--max-frames") number(options.maxFrames);
        else if (arg == "--output-channels") number(options.outputChannels);
        else if (arg == "--in-place") options.inPlace = true;
        else if (arg == "--silent-every") number(options.silentEvery);
        else if (arg == "--invalid-every") number(options.invalidEvery);
        else if (arg == "--init-size") number(options.initSize);
        else if (arg == "--offload-topology") offloadDsp = value();
        else if (arg == "--verbose") options.verbose = true;
        else if (arg == "--mode") {
            const char* text = value();
            const auto mode = ApoHost::ModeFromName(text);
            if (!mode) {
                std::fprintf(stderr, "apo-host: unknown mode %s\n", text);
                return 2;
            }
            options.mode = *mode;
        } else if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else {
            std::fprintf(stderr, "apo-host: unknown option %s\n%s", arg.c_str(), kUsage);
            return 2;
        }
    }

    if (!install.empty()) {
        std::string error;
        if (!ApoHost::InstallLibrary(install, error)) {
            std::fprintf(stderr, "apo-host: %s%s\n", error.c_str(), RootNote().c_str());
            return 1;
        }
    }
    for (const auto& sdk : sdks) {
        std::string error;
        if (!ApoHost::InstallFile(sdk, ApoHost::PluginFolder(), error)) {
            std::fprintf(stderr, "apo-host: %s%s\n", error.c_str(), RootNote().c_str());
            return 1;
        }
    }
    if (!platformConfiguration.empty()) {
        std::string error;
        if (!ApoHost::InstallFile(platformConfiguration, ApoHost::PlatformConfigurationFile(), error)) {
            std::fprintf(stderr, "apo-host: %s%s\n", error.c_str(), RootNote().c_str());
            return 1;
        }
    }
    if (!offloadDsp.empty()) {
        std::string error;
        if (!ApoHost::WriteOffloadTopology(options.endpoint, offloadDsp, error)) {
            std::fprintf(stderr, "apo-host: %s\n", error.c_str());
            return 1;
        }
    }
    if (doRegister || doUnregister) {
        const char* name = doRegister ? "DllRegisterServer" : "DllUnregisterServer";
        const HRESULT hr = ApoHost::CallServerExport(name);
        if (hr != S_OK) {
            std::fprintf(stderr, "apo-host: %s failed: 0x%08X%s\n", name, static_cast<unsigned>(hr), RootNote().c_str());
            return 1;
        }
    }
    if (list)
        for (const auto& c : ApoHost::ListClasses())
            std::printf("%s %s\n", Kiv::Platform::GuidToString(c.clsid).c_str(), c.friendlyName.c_str());
    if (createAll) {
        int failures = 0;
        for (const auto& c : ApoHost::ListClasses()) {
            std::string detail;
            const HRESULT hr = ApoHost::CreateAndRelease(c.clsid, detail);
            std::printf("%s %s: %s\n", c.friendlyName.c_str(), SUCCEEDED(hr) ? "created" : "FAILED", detail.c_str());
            if (FAILED(hr)) ++failures;
        }
        if (failures) return 1;
    }
    if (!options.input.empty() || !options.output.empty()) {
        if (options.input.empty() || options.output.empty()) {
            std::fprintf(stderr, "apo-host: --input and --output go together\n");
            return 2;
        }
        // The output is written once the stream has run: over the input, it
        // would take the place of what was streamed.
        std::error_code same;
        if (options.input == options.output || std::filesystem::equivalent(options.input, options.output, same)) {
            std::fprintf(stderr, "apo-host: --output %s is the input file: it would be overwritten\n",
                         options.output.c_str());
            return 2;
        }
        const auto found = ApoHost::FindClass(className);
        if (!found) {
            const std::string note = RootNote();
            std::fprintf(stderr, "apo-host: no registered class %s%s (run --register first)%s\n", className.c_str(),
                         note.empty() ? (" in the system root " + Kiv::Platform::SystemRoot().string()).c_str() : "",
                         note.c_str());
            return 1;
        }
        // Found before streaming: a folder the output cannot be written to.
        const std::filesystem::path folder = std::filesystem::absolute(options.output).parent_path();
        std::error_code ec;
        if (!std::filesystem::is_directory(folder, ec)) {
            std::fprintf(stderr, "apo-host: cannot write %s: no folder %s\n", options.output.c_str(), folder.c_str());
            return 2;
        }
        options.clsid = found->clsid;
        options.className = found->friendlyName;
        ApoHost::StreamReport report;
        std::string error;
        const int result = ApoHost::Stream(options, report, error);
        if (result != 0) {
            std::fprintf(stderr, "apo-host: %s%s\n", error.c_str(), result == 3 ? RootNote().c_str() : "");
            return result;
        }
        for (const auto& warning : report.warnings) std::fprintf(stderr, "apo-host: warning: %s\n", warning.c_str());
        const char* runOn = report.delayBound ? "the longest delay looked for, as the chain's was not measured"
                                              : "the chain's delay";
        const std::string after = !report.framesAfter ? std::string()
                                                      : " and " + std::to_string(report.framesAfter) +
                                                            " frames of silence after them (" + runOn +
                                                            ", so that the input's last frame is out)";
        std::printf("streamed %llu frames%s through %s in %llu engine periods (frames per period: %s), %s; "
                    "%llu silent, %llu invalid; engine thread at %s priority\n",
                    static_cast<unsigned long long>(report.framesIn), after.c_str(), found->friendlyName.c_str(),
                    static_cast<unsigned long long>(report.calls), options.periods.c_str(),
                    options.realtime ? "paced like a sound card" : "as fast as it runs",
                    static_cast<unsigned long long>(report.silentOut), static_cast<unsigned long long>(report.invalidOut),
                    report.realtimeScheduling ? "real-time" : "normal");
        if (!report.negotiation.empty()) std::printf("formats taken from the object's suggestions: %s\n", report.negotiation.c_str());
        std::printf("notification registrations: %d\n", report.registrations);
        std::printf("effects that ran: %s\n", report.effects.c_str());
        std::printf("latency: %s\n", report.latency.c_str());
    }
    return 0;
}
