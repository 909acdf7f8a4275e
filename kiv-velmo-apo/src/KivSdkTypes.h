// Values that travel between the compiler set, the parameter path and the
// processor chain: the system configuration image of one SDK instance, one
// compiled image, and the settings of one instance handed to the chain.
#pragma once

#include <cstdint>
#include <vector>

#include "KivProductModel.h"
#include "KivStreamDescription.h"

// The 24-byte image of an effect's system configuration: input rate, frames
// and channels, then output rate, frames and channels, each u32.
using SystemConfigurationImage = SystemConfiguration;
static_assert(sizeof(SystemConfigurationImage) == 24);

// One compiled ("COMP") image of one SDK instance. The image starts at byte 0;
// the buffer is usually larger (sized to the largest default compiled image)
// and the bytes after the image are left as they were.
struct CompiledParameterEntry {
    std::vector<std::uint8_t> bytes;
    bool stale = false;
};

// What the chain is initialised with for one SDK instance.
struct SdkInstanceSettings {
    SdkInstanceDescriptor descriptor;
    CompiledParameterEntry entry;
    bool enabled = false;
};
