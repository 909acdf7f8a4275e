// osl-apo-host: loads OslApoSrvDll from its path the way its caller does,
// switches it on for the default communications capture endpoint and, as the
// audio stack's component that measures the noise, publishes a scripted
// level in that endpoint's shared-memory section; it prints what the library
// reports and, at the end, the conditions the effect-setting server was given.
//
//   osl-apo-host install-effect-setting <server.so> <C:\windows\path>
//   osl-apo-host run <OslApoSrvDll.so> <endpoint id> <period ms> <level dB>...
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "NoiseParams.h"
#include "OslApoSrvDll.h"
#include "kiv/platform/ApoEffectSetting.h"
#include "kiv/platform/Com.h"
#include "kiv/platform/DynamicLibrary.h"
#include "kiv/platform/Registry.h"
#include "kiv/platform/SharedMemory.h"
#include "kiv/platform/SystemRoot.h"
#include "kiv/platform/Utf16.h"

namespace {

using Kiv::Platform::Utf16ToUtf8;
using Kiv::Platform::Utf8ToUtf16;

// Shared by the help option, which prints it to standard output, and by Usage, which prints it to
// standard error.
constexpr const char* kUsage =
    "usage: osl-apo-host install-effect-setting <server.so> <C:\\windows\\path>\n"
    "       osl-apo-host run <OslApoSrvDll.so> <endpoint id> <period ms> <level dB>...\n";

// Returns 1 for wrong arguments; operations that fail return 2.
int Usage() {
    std::fputs(kUsage, stderr);
    return 1;
}

// Copies the server to the place its Windows path maps to, then registers that same Windows path,
// not the mapped one, as the in-process server of the class.
int InstallEffectSetting(const char* server, const char* windowsPath) {
    const auto target = Kiv::Platform::MapWindowsPath(std::string_view(windowsPath));
    // One error code serves both calls. copy_file sets it anew, so a folder that could not be made
    // shows up as a failed copy.
    std::error_code error;
    std::filesystem::create_directories(target.parent_path(), error);
    std::filesystem::copy_file(server, target, std::filesystem::copy_options::overwrite_existing, error);
    if (error) {
        std::fprintf(stderr, "cannot copy %s to %s: %s\n", server, target.c_str(), error.message().c_str());
        return 2;
    }
    const std::u16string path = Utf8ToUtf16(windowsPath);
    // The null value name writes the key's default value, where COM looks for the server path. The
    // size is in bytes and includes the terminator: a path of 4 characters takes 10.
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CLASSES_ROOT, u"CLSID\\{56762310-50FB-4DD6-85A9-5670E6F6C348}\\InprocServer32", 0,
                        nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS ||
        RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                       static_cast<DWORD>((path.size() + 1) * sizeof(WCHAR))) != ERROR_SUCCESS) {
        std::fprintf(stderr, "cannot register the effect-setting server\n");
        return 2;
    }
    RegCloseKey(key);
    std::printf("effect-setting server registered at %s\n", windowsPath);
    return 0;
}

// Filled by Load. The function pointers lead into the module, so they are valid only until
// FreeLibrary; after a failed Load some may be null.
struct Library {
    HMODULE module = nullptr;
    OslApoSrvDllCreateFunction create = nullptr;
    OslApoSrvDllInitializeFunction initialize = nullptr;
    OslApoSrvDllSetFunction set = nullptr;
    OslApoSrvDllGetFunction get = nullptr;
    OslApoSrvDllDestroyFunction destroy = nullptr;
};

bool Load(const std::string& path, Library& l) {
    // Made absolute so that a relative path refers to the current directory and not to the
    // loader's search order.
    const auto absolute = std::filesystem::absolute(path).string();
    l.module = LoadLibraryW(Utf8ToUtf16(absolute).c_str());
    if (l.module == nullptr) {
        std::fprintf(stderr, "cannot load %s: %s\n", absolute.c_str(), Kiv::Platform::LastLoadErrorText());
        return false;
    }
    // GetProcAddress returns an untyped address; the casts rely on the function types in
    // OslApoSrvDll.h matching the exports.
    l.create = reinterpret_cast<OslApoSrvDllCreateFunction>(GetProcAddress(l.module, "Create"));
    l.initialize = reinterpret_cast<OslApoSrvDllInitializeFunction>(GetProcAddress(l.module, "Initialize"));
    l.set = reinterpret_cast<OslApoSrvDllSetFunction>(GetProcAddress(l.module, "Set"));
    l.get = reinterpret_cast<OslApoSrvDllGetFunction>(GetProcAddress(l.module, "Get"));
    l.destroy = reinterpret_cast<OslApoSrvDllDestroyFunction>(GetProcAddress(l.module, "Destroy"));
    // All five are checked here, so Run can call them without testing each pointer.
    if (!l.create || !l.initialize || !l.set || !l.get || !l.destroy) {
        std::fprintf(stderr, "%s lacks one of its five exports\n", absolute.c_str());
        return false;
    }
    return true;
}

// Why the library refuses the noise parameter file (it then switches on its
// built-in thresholds); empty when there is none or it is taken.
std::string NoiseFileRefusal() {
    std::ifstream file(NoiseParamsFilePath(), std::ios::binary);
    if (!file) return {};
    // Each byte becomes one UTF-16 unit, with no decoding. The step through unsigned char stops
    // bytes from 0x80 up from being sign-extended: 0xE9 becomes 0x00E9, not 0xFFE9.
    std::u16string text;
    for (auto it = std::istreambuf_iterator<char>(file); it != std::istreambuf_iterator<char>(); ++it)
        text.push_back(static_cast<char16_t>(static_cast<unsigned char>(*it)));
    NoiseParams params;
    std::string error;
    // Only the verdict counts; the parsed values are dropped.
    return ParseNoiseParams(text, params, error) ? std::string() : error;
}

// Values outside 0 to 2 give \"?\", which includes the -1 that Run starts from.
const char* ModeName(INT32 mode) {
    switch (mode) {
        case 0: return "noise";
        case 1: return "quiet";
        case 2: return "normal";
        default: return "?";
    }
}

int Run(int argc, char** argv) {
    // Six is the program, the command, the library, the endpoint, the period and at least one
    // level.
    if (argc < 6) return Usage();
    const std::u16string endpoint = Utf8ToUtf16(argv[3]);
    const int periodMs = std::atoi(argv[4]);
    std::vector<float> levels;
    for (int i = 5; i < argc; ++i) levels.push_back(std::strtof(argv[i], nullptr));

    // The producer's section for the communications processing mode, with its mutex.
    const std::size_t brace = endpoint.rfind(u'{');
    const std::u16string name = u"Global\\Osl_Gen4BSSNLT2_" + (brace == std::u16string::npos ? endpoint : endpoint.substr(brace)) +
                                u"_{98951333-B9CD-48B1-A0A3-FF40682D73F7}";
    // Twelve bytes hold three floats. The section is made before the library is loaded, so it
    // already exists at the library's first call.
    HANDLE section = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 12, name.c_str());
    // Created unowned, so that whoever asks for it first can take it at once.
    HANDLE mutex = CreateMutexW(nullptr, FALSE, (name + u"_MUTEX").c_str());
    auto* view = section != nullptr ? static_cast<float*>(MapViewOfFile(section, FILE_MAP_ALL_ACCESS, 0, 0, 12)) : nullptr;
    if (view == nullptr || mutex == nullptr) {
        std::fprintf(stderr, "cannot make the noise-level section %s\n", Utf16ToUtf8(name).c_str());
        return 2;
    }

    Library l;
    if (!Load(argv[2], l)) return 2;
    // COM is initialised before the library's first call and closed only after its object is
    // destroyed.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    void* handle = nullptr;
    // Each step runs only if the one before succeeded, so hr ends up holding the first failure, or
    // success once all are through.
    HRESULT hr = l.create(&handle);
    if (SUCCEEDED(hr)) hr = l.initialize(handle, 0, nullptr);
    const INT32 on = 1;
    if (SUCCEEDED(hr)) hr = l.set(handle, OslApoSrvDllSetVoipEnable, 4, reinterpret_cast<const BYTE*>(&on));
    if (SUCCEEDED(hr)) hr = l.set(handle, OslApoSrvDllSetFeatureEnable, 4, reinterpret_cast<const BYTE*>(&on));
    INT32 supported = 0;
    UINT32 size = 4;
    // After a failed setup nothing is asked, and the line below prints the setup's own error with
    // supported at 0.
    const HRESULT support = SUCCEEDED(hr) ? l.get(handle, eOslApoSrvDllGet_AdaptiveAuEff_Support, &size,
                                                  reinterpret_cast<BYTE*>(&supported))
                                          : hr;
    std::printf("library loaded and switched on for %s (supported: %d, hr=0x%08X)\n", argv[3], supported,
                static_cast<unsigned>(support));
    const std::string refusal = NoiseFileRefusal();
    if (!refusal.empty())
        std::printf("the noise parameter file %s was refused (%s): the library switches on its built-in thresholds\n",
                    NoiseParamsFilePath().c_str(), refusal.c_str());
    // Output to a pipe is buffered in blocks; flushing lets a reader follow the run as it happens.
    std::fflush(stdout);
    for (float level : levels) {
        // The level is the second float of the section, at byte offset 4.
        view[1] = level;
        // Gives the library one period to notice the new level before it is asked.
        std::this_thread::sleep_for(std::chrono::milliseconds(periodMs));
        // Preset so that a call which writes nothing shows as \"?\" and not as a real mode.
        INT32 mode = -1;
        float reported = 0.0f;
        // The size is passed by address and may be changed by the call, so it is set again before
        // each one.
        size = 4;
        l.get(handle, eOslApoSrvDllGet_AdaptiveAuEff_Env_Mode, &size, reinterpret_cast<BYTE*>(&mode));
        size = 4;
        l.get(handle, eOslApoSrvDllGet_AdaptiveAuEff_Noise_Level, &size, reinterpret_cast<BYTE*>(&reported));
        std::printf("published %6.1f dB: library reports %6.1f dB, environment %s%s\n", level, reported,
                    ModeName(mode), refusal.empty() ? "" : " (built-in thresholds: the noise parameter file was refused)");
        std::fflush(stdout);
    }
    // The object goes first, as its code lives in the module freed below; the shared section is
    // taken down after the library is gone.
    if (handle != nullptr) l.destroy(handle);
    CoUninitialize();
    FreeLibrary(l.module);
    UnmapViewOfFile(view);
    CloseHandle(section);
    CloseHandle(mutex);

    // Read after the library is destroyed, so that calls made during its shutdown are included.
    std::ifstream calls(Kiv::Platform::EffectSettingCallLog(Kiv::Platform::SystemRoot()));
    std::printf("conditions the effect-setting server was given:\n");
    int count = 0;
    // One line of the log is one condition; a log that cannot be opened yields no lines and prints
    // \"none\".
    for (std::string line; std::getline(calls, line); ++count) std::printf("  %s\n", line.c_str());
    if (count == 0) std::printf("  none\n");
    // Reflects the setup steps only; the support query and the readings per level do not change
    // the exit code.
    return SUCCEEDED(hr) ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    // Further arguments after the path are ignored, while Run checks its own count and falls back
    // to the usage text.
    if (argc >= 4 && std::strcmp(argv[1], "install-effect-setting") == 0) return InstallEffectSetting(argv[2], argv[3]);
    if (argc >= 2 && std::strcmp(argv[1], "run") == 0) return Run(argc, argv);
    return Usage();
}
