// A DSP offload proxy for tests: it stands for one effect on an audio DSP that
// does not exist. What the DSP's module reports is scripted through
// KivFakeDspSetModule; what the processing object did with the proxy is read
// back through KivFakeDspGetRecord. State is per library (one proxy each).
#pragma once

#include <cstdint>

#include "kiv/platform/Types.h"

// The most input channels the proxy's definition accepts.
inline constexpr std::uint32_t kKivFakeDspMaximumChannels = 8;

struct KivFakeDspModule {
    std::uint32_t found;                      // ConfigureOffload finds the module
    std::uint32_t availability;               // GetModuleAvailability
    std::uint32_t compiledParametersVersion;  // the definition's after ConfigureOffload
    std::uint32_t hasSystemConfiguration;     // GetSystemConfiguration answers one
    std::uint32_t sampleRate, frameCount, channelCount;  // the module's input format
};

struct KivFakeDspRecord {
    std::uint32_t configureCalls;
    char endpointId[128];
    std::uint32_t dataFlow, deviceState, endpointType;
    GUID moduleId;
    std::uint32_t initialiseCalls;
    std::uint32_t lastCompiledSize;
    std::uint8_t lastCompiled[65536];  // its first bytes
    std::uint32_t updates;
    std::uint32_t enableCommands;
    std::uint32_t enabled;
    std::uint64_t processCalls;
};

using KivFakeDspSetModuleFunction = void (*)(const KivFakeDspModule*);
using KivFakeDspGetRecordFunction = void (*)(KivFakeDspRecord*);  // and clears it
