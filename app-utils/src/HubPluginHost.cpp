/*
 * Gives plug-ins aligned heap memory and holds one registry of each kind for the process. The
 * Initialise functions hand PluginCoreAllocate and PluginCoreFree on as a pair; a block from the
 * first must go back through the second, because its address is not the one malloc returned.
 */
#include "kiv/app-utils/HubPluginHost.h"

#include <cstdlib>
#include <cstring>
#include <limits>

#include "kiv/platform/Utf16.h"

namespace Kiv::Service {

namespace {
constexpr std::size_t kSlot = sizeof(void*);
}

void* PluginCoreAllocate(std::size_t size, std::uint32_t alignment) noexcept {
    if (size == 0 || alignment == 0 || (alignment & (alignment - 1)) != 0) return nullptr;
    if (size > std::numeric_limits<std::size_t>::max() - alignment - kSlot) return nullptr;
    void* base = std::malloc(size + alignment + kSlot);
    if (base == nullptr) return nullptr;
    // An allocation at 4096 with alignment 16 gives 4104 / 16 = 256, so the block starts at 257 *
    // 16 = 4112 and its slot at 4104.
    const auto address = reinterpret_cast<std::uintptr_t>(base);
    // The smallest multiple of alignment above the allocation's address plus the slot.
    const std::uintptr_t block = ((address + kSlot) / alignment + 1) * alignment;
    std::memcpy(reinterpret_cast<void*>(block - kSlot), &base, kSlot);
    return reinterpret_cast<void*>(block);
}

void PluginCoreFree(void* block) noexcept {
    if (block == nullptr) return;
    void* base;
    std::memcpy(&base, static_cast<char*>(block) - kSlot, kSlot);
    std::free(base);
}

SdkPluginRegistryHolder& GetSdkPluginRegistry() {
    static SdkPluginRegistryHolder holder;
    return holder;
}

TranslatorPluginRegistryHolder& GetTranslatorPluginRegistry() {
    static TranslatorPluginRegistryHolder holder;
    return holder;
}

void InitialiseSdkPluginRegistry(const std::string& folder) {
    SdkPluginRegistryHolder& holder = GetSdkPluginRegistry();
    if (holder.loaded) return;
    holder.registry.Initialise(Kiv::Platform::Utf8ToUtf16(folder), true, &PluginCoreAllocate, &PluginCoreFree);
    // Set only once Initialise has returned, so a call that threw can be repeated; after that,
    // later calls ignore their folder.
    holder.loaded = true;
}

void InitialiseTranslatorPluginRegistry(const std::string& folder) {
    TranslatorPluginRegistryHolder& holder = GetTranslatorPluginRegistry();
    if (holder.loaded) return;
    holder.registry.Initialise(Kiv::Platform::Utf8ToUtf16(folder), true, &PluginCoreAllocate, &PluginCoreFree);
    holder.loaded = true;
}

}  // namespace Kiv::Service
