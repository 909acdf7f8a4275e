// The hub's side of plug-in hosting: its memory callbacks and the process-wide
// registries, each loaded once per process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "kiv/app-utils/SdkPluginRegistry.h"
#include "kiv/app-utils/TranslatorPluginRegistry.h"

namespace Kiv::Service {

// [thread-safe] A block of `size` bytes aligned to `alignment`, or null when
// size is 0, alignment is 0 or not a power of two, or size + alignment + 8
// would overflow. The heap allocation's address sits in the 8 bytes before the block.
void* PluginCoreAllocate(std::size_t size, std::uint32_t alignment) noexcept;
// [thread-safe] Frees a block of PluginCoreAllocate; null is ignored.
void PluginCoreFree(void* block) noexcept;

struct SdkPluginRegistryHolder {
    bool loaded = false;
    Kiv::GenericSdk::AppUtils::PluginRegistry registry;
};

struct TranslatorPluginRegistryHolder {
    bool loaded = false;
    Kiv::RequirementsTranslation::AppUtils::PluginRegistry registry;
};

// Created on first use, destroyed at process exit; never fail.
SdkPluginRegistryHolder& GetSdkPluginRegistry();
TranslatorPluginRegistryHolder& GetTranslatorPluginRegistry();

// Loads the folder (UTF-8), recursively and with the hub's callbacks, unless
// the registry is loaded already. An exception leaves it unloaded and propagates.
void InitialiseSdkPluginRegistry(const std::string& folder);
void InitialiseTranslatorPluginRegistry(const std::string& folder);

}  // namespace Kiv::Service
