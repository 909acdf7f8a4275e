// Loading one plug-in library and reaching its class factory.
// All calls: [one thread at a time]; hosts load at start-up.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kiv/platform/DynamicLibrary.h"
#include "kiv/plugin-core/IFactory.h"

namespace Kiv::PluginCore::AppUtils {

// Result of IDynamicLibraryLoader::Load.
using LibraryLoadResult = std::int32_t;
inline constexpr LibraryLoadResult LibraryLoaded = 0;
inline constexpr LibraryLoadResult LibraryDidNotLoad = -3;
inline constexpr LibraryLoadResult LibraryHasNoFactoryExport = -4;
inline constexpr LibraryLoadResult LibraryReturnedNoFactory = -7;
// Any other non-zero value is the answer of the returned object to IID_IFactory.

class ILoadedDynamicLibrary {
public:
    // Releases the factory, then unloads the library.
    virtual ~ILoadedDynamicLibrary() = default;
    // Module handle and factory both present.
    virtual bool IsLoaded() const = 0;
    // The factory's CreateInstance without an outer object: the new instance
    // (one reference, the caller's) or null.
    virtual IBase* CreateInstance(const InterfaceId& id) = 0;
    // The factory with a reference added.
    virtual IFactory* GetFactory() = 0;
};

class IDynamicLibraryLoader {
public:
    virtual ~IDynamicLibraryLoader() = default;
    // Loads the library at `path` (absolute), resolves PluginCoreGetClassFactory,
    // calls it with the callbacks and keeps the IID_IFactory answer. On failure
    // *out is null and the library is unloaded again.
    virtual LibraryLoadResult Load(const std::u16string& path, std::unique_ptr<ILoadedDynamicLibrary>* out,
                                   PluginCoreAllocate allocate, PluginCoreFree free) = 0;
};

class LoadedDynamicLibrary final : public ILoadedDynamicLibrary {
public:
    // Takes over the module handle and one reference of the factory.
    LoadedDynamicLibrary(HMODULE module, IFactory* factory) noexcept : m_module(module), m_pFactory(factory) {}
    ~LoadedDynamicLibrary() override;
    LoadedDynamicLibrary(const LoadedDynamicLibrary&) = delete;
    LoadedDynamicLibrary& operator=(const LoadedDynamicLibrary&) = delete;

    bool IsLoaded() const override { return m_module != nullptr && m_pFactory != nullptr; }
    IBase* CreateInstance(const InterfaceId& id) override;
    IFactory* GetFactory() override;

private:
    HMODULE m_module;
    IFactory* m_pFactory;
};

class DynamicLibraryLoader final : public IDynamicLibraryLoader {
public:
    LibraryLoadResult Load(const std::u16string& path, std::unique_ptr<ILoadedDynamicLibrary>* out,
                           PluginCoreAllocate allocate, PluginCoreFree free) override;
};

}  // namespace Kiv::PluginCore::AppUtils
