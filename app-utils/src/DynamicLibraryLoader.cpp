/*
 * Turns a library path into an object that owns both the module and its class factory. Load goes
 * through opening, export lookup, factory call and interface query, and a step that fails gives
 * back what the earlier ones took. On success ownership passes to LoadedDynamicLibrary, which
 * creates instances through the factory until it is destroyed.
 */
#include "kiv/app-utils/DynamicLibraryLoader.h"

#include "kiv/plugin-core/InterfaceIds.h"

namespace Kiv::PluginCore::AppUtils {

LoadedDynamicLibrary::~LoadedDynamicLibrary() {
    // The factory's code lives in the module, so its Release has to run while the module is still
    // loaded.
    if (m_pFactory != nullptr) m_pFactory->Release();
    if (m_module != nullptr) FreeLibrary(m_module);
}

IBase* LoadedDynamicLibrary::CreateInstance(const InterfaceId& id) {
    if (m_pFactory == nullptr) return nullptr;
    void* object = nullptr;
    const std::int32_t result = m_pFactory->CreateInstance(nullptr, id, &object);
    auto* instance = static_cast<IBase*>(object);
    if (result != PluginCoreSuccess) {
        // A failing factory may still have filled in an object; dropping its reference here leaves
        // the caller with a plain null.
        if (instance != nullptr) instance->Release();
        return nullptr;
    }
    return instance;
}

IFactory* LoadedDynamicLibrary::GetFactory() {
    if (m_pFactory != nullptr) m_pFactory->AddRef();
    return m_pFactory;
}

LibraryLoadResult DynamicLibraryLoader::Load(const std::u16string& path, std::unique_ptr<ILoadedDynamicLibrary>* out,
                                             PluginCoreAllocate allocate, PluginCoreFree free) {
    if (out == nullptr) return LibraryDidNotLoad;
    out->reset();
    HMODULE module = LoadLibraryW(path.c_str());
    if (module == nullptr) return LibraryDidNotLoad;
    auto getFactory =
        reinterpret_cast<PluginCoreGetClassFactoryFunction>(GetProcAddress(module, PluginCoreGetClassFactoryName));
    if (getFactory == nullptr) {
        FreeLibrary(module);
        return LibraryHasNoFactoryExport;
    }
    IFactory* returned = getFactory(allocate, free);
    if (returned == nullptr) {
        FreeLibrary(module);
        return LibraryReturnedNoFactory;
    }
    void* answer = nullptr;
    const std::int32_t query = returned->QueryInterface(IID_IFactory, &answer);
    if (query != PluginCoreSuccess || answer == nullptr) {
        returned->Release();
        FreeLibrary(module);
        return query != PluginCoreSuccess ? query : LibraryReturnedNoFactory;
    }
    // The reference kept is the one QueryInterface handed out in answer, so the one from
    // getFactory is given up on this path too.
    returned->Release();
    *out = std::make_unique<LoadedDynamicLibrary>(module, static_cast<IFactory*>(answer));
    return LibraryLoaded;
}

}  // namespace Kiv::PluginCore::AppUtils
