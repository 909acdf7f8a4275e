// The host's memory callbacks. Every object of a plug-in library allocates and
// frees all its memory through the pair the host passed to
// PluginCoreGetClassFactory.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Kiv::PluginCore {

extern "C" {
// [thread-safe] A block of at least `size` bytes whose address is a multiple of
// `alignment`, or null. The block belongs to the plug-in until it frees it.
typedef void* (*PluginCoreAllocate)(std::size_t size, std::uint32_t alignment);
// [thread-safe] Frees a block returned by PluginCoreAllocate; null is ignored.
typedef void (*PluginCoreFree)(void* block);
}

// Alignments the plug-ins ask for.
inline constexpr std::uint32_t ObjectAlignment = 16;   // every framework object
inline constexpr std::uint32_t ModuleAlignment = 32;   // module instances, compiled records, scratch
inline constexpr std::uint32_t RecordAlignment = 1;    // unpacked records, system image, blob default

}  // namespace Kiv::PluginCore
