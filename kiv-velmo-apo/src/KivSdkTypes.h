// Values that travel between the compiler set, the parameter path and the
// processor chain: the system configuration image of one SDK instance, one
// compiled image, and the settings of one instance handed to the chain.
#pragma once

#include <cstddef>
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

// The length of the image at the start of `bytes`: the total size its
// container header gives, or the whole buffer when that header is not a
// plausible one (the processor then judges the bytes as they are).
std::size_t CompiledImageSize(const std::uint8_t* bytes, std::size_t size) noexcept;
inline std::size_t CompiledImageSize(const CompiledParameterEntry& entry) noexcept {
    return CompiledImageSize(entry.bytes.data(), entry.bytes.size());
}
// [reader] The image and the stale flag of `source` into `target`, whose
// buffer keeps at least the source's size; the bytes after the image are left
// as they were. Allocates only when the target's capacity is short.
void CopyCompiledImage(CompiledParameterEntry& target, const CompiledParameterEntry& source);

// What the chain is initialised with for one SDK instance.
struct SdkInstanceSettings {
    SdkInstanceDescriptor descriptor;
    CompiledParameterEntry entry;
    bool enabled = false;
};
