// The effect plug-ins of the processing object: the host allocation callbacks
// handed to every plug-in library, and the process-wide registry that loads
// the plug-in folder once per process. The compiler set and the processor
// chain both derive from KivSdkPluginCollectionDynamic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "KivSdkTypes.h"
#include "kiv/app-utils/SdkPluginRegistry.h"
#include "kiv/plugin-core/IDataBlob.h"
#include "kiv/plugin-core/IFactory.h"
#include "kiv/plugin-core/ISystemConfiguration.h"
#include "kiv/plugin-core/Object.h"

// [thread-safe] A block of `size` bytes aligned to the larger of `alignment`
// and 32; null for size 0, an alignment that is neither 0 nor a power of two,
// or when the heap has nothing. Not zeroed.
void* KivPluginCoreAllocate(std::size_t size, std::uint32_t alignment) noexcept;
// [thread-safe] Frees a block of KivPluginCoreAllocate; null is ignored.
void KivPluginCoreFree(void* block) noexcept;

// [before the first scan of the process] The callbacks handed to the plug-in
// libraries; KivPluginCoreAllocate and KivPluginCoreFree unless replaced
// (tests count the plug-ins' allocations through their own).
void KivSetPluginHostCallbacks(Kiv::PluginCore::PluginCoreAllocate allocate,
                               Kiv::PluginCore::PluginCoreFree free) noexcept;

// [library unload] Deletes the registry once ReleaseScanState has marked it.
void KivReleasePluginScanStateAtUnload() noexcept;

// Writes the image into the 24-byte blob and lets the configuration read it;
// the result of the read is ignored. [configuration thread]
void ApplySystemConfigurationImage(Kiv::GenericSdk::ISystemConfiguration* configuration,
                                   const SystemConfigurationImage& image, Kiv::PluginCore::IDataBlob* blob) noexcept;

// The key under which compilers and processors are filed: the uuid compared
// bytewise, then a signed number (the parameters version).
struct KivSdkKey {
    GUID uuid;
    std::int32_t number;
    friend bool operator<(const KivSdkKey& a, const KivSdkKey& b) noexcept {
        const int byUuid = std::memcmp(&a.uuid, &b.uuid, sizeof(GUID));
        return byUuid != 0 ? byUuid < 0 : a.number < b.number;
    }
};

// A new object of the factory's library for `id`, asked for that interface;
// null when none is made.
template <class I>
Kiv::PluginCore::Ref<I> CreateFromFactory(Kiv::PluginCore::IFactory* factory, const Kiv::PluginCore::InterfaceId& id) {
    void* out = nullptr;
    if (factory->CreateInstance(nullptr, id, &out) != Kiv::PluginCore::PluginCoreSuccess || out == nullptr)
        return Kiv::PluginCore::Ref<I>();
    Kiv::PluginCore::Ref<Kiv::PluginCore::IBase> created(static_cast<Kiv::PluginCore::IBase*>(out));
    return Kiv::PluginCore::QueryAs<I>(created.Get(), id);
}

class KivSdkPluginCollectionDynamic {
public:
    virtual ~KivSdkPluginCollectionDynamic() = default;

    // [thread-safe] Loads the plug-in folder into the process-wide registry
    // unless an earlier call did, whatever folder it named. The folder is a
    // Windows path below the system root; a relative folder loads nothing.
    // Registry errors propagate as std::exception and leave the scan undone.
    static void ScanFolder(const std::u16string& folder, bool recursive);
    // [thread-safe] Marks the registry to be deleted at library unload.
    static void ReleaseScanState() noexcept;

protected:
    // Exact lookups in the registry's indexes, each with a reference for the
    // caller; null before a scan. [configuration thread]
    static Kiv::GenericSdk::ICompiler* FindCompiler(const GUID& uuid, std::int32_t version, std::int32_t minor) noexcept;
    static Kiv::GenericSdk::IProcessor* FindProcessor(const GUID& uuid, std::int32_t version,
                                                      std::int32_t minor) noexcept;
    // The factory of the library that made a registry instance, reference added.
    static Kiv::PluginCore::IFactory* GetFactory(Kiv::PluginCore::IBase* instance) noexcept;
    static bool RegistryHasCompilers() noexcept;
    static bool RegistryHasProcessors() noexcept;
};
