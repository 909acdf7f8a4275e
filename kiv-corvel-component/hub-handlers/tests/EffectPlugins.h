// The real translators and the definition and compiler libraries of every built
// effect, copied into temporary plug-in folders and loaded once per process
// into the hub's registries.
#pragma once

#include <filesystem>
#include <sstream>
#include <string>

#include "kiv/app-utils/HubPluginHost.h"
#include "kiv/testing/TempDirectory.h"

namespace EffectPlugins {

inline void Load() {
    static const bool loaded = [] {
        static Kiv::Testing::TempDirectory sdks, translators;
        std::istringstream libraries(KIV_SDK_LIBRARIES);  // ':'-separated
        int n = 0;
        for (std::string path; std::getline(libraries, path, ':');)
            std::filesystem::copy_file(path, sdks.Path() / ("effect-" + std::to_string(n++) + ".so"));
        std::istringstream translatorLibraries(KIV_TRANSLATOR_LIBRARIES);  // ':'-separated
        n = 0;
        for (std::string path; std::getline(translatorLibraries, path, ':');)
            std::filesystem::copy_file(path, translators.Path() / ("translator-" + std::to_string(n++) + ".so"));
        Kiv::Service::InitialiseSdkPluginRegistry(sdks.Path().string());
        Kiv::Service::InitialiseTranslatorPluginRegistry(translators.Path().string());
        return true;
    }();
    (void)loaded;
}

}  // namespace EffectPlugins
