#include "kiv/app-utils/PluginRegistry.h"

#include <filesystem>
#include <system_error>

#include "kiv/platform/Utf16.h"

namespace Kiv::PluginCore::AppUtils {

namespace fs = std::filesystem;

std::vector<std::u16string> ScanPluginFolder(const std::u16string& folder, bool recursive) {
    std::u16string slashed = folder;
    for (char16_t& c : slashed)
        if (c == u'\\') c = u'/';
    const fs::path root(Kiv::Platform::Utf16ToUtf8(slashed));
    // A relative folder would resolve against whatever the current directory
    // happens to be, and its libraries would be loaded from there.
    if (!root.is_absolute()) {
        throw fs::filesystem_error("plug-in folder is not absolute", root,
                                   std::make_error_code(std::errc::invalid_argument));
    }

    std::error_code error;
    const fs::file_status status = fs::status(root, error);
    // Missing folders, missing path components and unusable names count as "not found".
    if (status.type() == fs::file_type::not_found || error == std::errc::no_such_file_or_directory ||
        error == std::errc::not_a_directory || error == std::errc::filename_too_long)
        return {};
    if (error) throw fs::filesystem_error("cannot read plug-in folder", root, error);

    std::vector<std::u16string> paths;
    auto keep = [&](const fs::directory_entry& entry) {
        if (entry.path().extension().string() == PluginLibraryExtension)
            paths.push_back(Kiv::Platform::Utf8ToUtf16(entry.path().string()));
    };
    if (recursive) {
        for (const auto& entry : fs::recursive_directory_iterator(root)) keep(entry);
    } else {
        for (const auto& entry : fs::directory_iterator(root)) keep(entry);
    }
    return paths;
}

PluginRegistry::PluginRegistry() : m_pLoader(std::make_unique<DynamicLibraryLoader>()) {}

PluginRegistry::~PluginRegistry() { UnloadAll(); }

void PluginRegistry::UnloadAll() {
    for (auto& [id, entries] : m_instances) {
        for (Entry& entry : entries) {
            entry.instance->Release();
            entry.factory->Release();
        }
    }
    m_instances.clear();
    for (auto& library : m_libraries) library.reset();
    m_libraries.clear();
}

void PluginRegistry::LoadPlugins(const std::u16string& folder, const std::vector<InterfaceId>& ids, bool clear,
                                 bool recursive, PluginCoreAllocate allocate, PluginCoreFree free) {
    if (clear) UnloadAll();
    // The whole scan comes first, so a scan error reaches the caller before anything loads.
    const std::vector<std::u16string> paths = ScanPluginFolder(folder, recursive);
    for (const std::u16string& path : paths) {
        std::unique_ptr<ILoadedDynamicLibrary> library;
        if (m_pLoader->Load(path, &library, allocate, free) != LibraryLoaded || !library) continue;
        bool kept = false;
        for (const InterfaceId& id : ids) {
            IBase* instance = library->CreateInstance(id);
            if (instance == nullptr) continue;
            m_instances[id].push_back(Entry{instance, library->GetFactory()});
            kept = true;
        }
        if (kept) m_libraries.push_back(std::move(library));
    }
}

std::vector<IBase*> PluginRegistry::GetInstances(const InterfaceId& id) {
    std::vector<IBase*> copies;
    auto found = m_instances.find(id);
    if (found == m_instances.end()) return copies;
    copies.reserve(found->second.size());
    for (const Entry& entry : found->second) {
        entry.instance->AddRef();
        copies.push_back(entry.instance);
    }
    return copies;
}

IFactory* PluginRegistry::GetFactoryOfInstance(IBase* instance) {
    for (auto& [id, entries] : m_instances) {
        for (const Entry& entry : entries) {
            if (entry.instance == instance) {
                entry.factory->AddRef();
                return entry.factory;
            }
        }
    }
    return nullptr;
}

std::unique_ptr<IPluginRegistry> CreatePluginRegistry() noexcept {
    try {
        return std::make_unique<PluginRegistry>();
    } catch (...) {
        return nullptr;
    }
}

}  // namespace Kiv::PluginCore::AppUtils
