// Finding plug-in libraries in a folder and keeping, per interface id, the
// instances their factories created. The registry owns the libraries and keeps
// them loaded until UnloadAll or destruction.
// All calls: [one thread at a time].
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kiv/app-utils/DynamicLibraryLoader.h"
#include "kiv/plugin-core/Object.h"

namespace Kiv::PluginCore::AppUtils {

// The file-name extension of plug-in libraries, matched exactly (lower case).
inline constexpr const char* PluginLibraryExtension = ".so";

// Every file below `folder` (subfolders too when recursive) whose extension is
// exactly PluginLibraryExtension, as absolute paths in iteration order. A
// missing folder gives an empty list; a folder that is not absolute and other
// file-system errors throw std::filesystem::filesystem_error. Backslashes in
// `folder` count as separators.
std::vector<std::u16string> ScanPluginFolder(const std::u16string& folder, bool recursive);

// Whether the libraries of `folder` may be loaded: false when it is not
// absolute, or when other users could change it: the folder, a folder or
// library below it, or a folder above it (unless sticky) writable by group or
// others, or owned by another user than root or this process's. `problem`
// then says which path and why ("<path> can be written by other users").
bool IsPluginFolderTrusted(const std::filesystem::path& folder, std::string& problem);

class IPluginRegistry {
public:
    // UnloadAll, then destroys the loader.
    virtual ~IPluginRegistry() = default;
    // Scans the folder completely, then loads each library and asks it for each
    // id in order; libraries that create none of them are unloaded at once.
    // Libraries that fail to load are skipped. With clear, UnloadAll first.
    virtual void LoadPlugins(const std::u16string& folder, const std::vector<InterfaceId>& ids, bool clear,
                             bool recursive, PluginCoreAllocate allocate, PluginCoreFree free) = 0;
    // The instances kept for id, in load order, each with a reference the caller releases.
    virtual std::vector<IBase*> GetInstances(const InterfaceId& id) = 0;
    // The factory that created a kept instance, with a reference added; null otherwise.
    virtual IFactory* GetFactoryOfInstance(IBase* instance) = 0;
};

class PluginRegistry final : public IPluginRegistry {
public:
    PluginRegistry();
    ~PluginRegistry() override;
    PluginRegistry(const PluginRegistry&) = delete;
    PluginRegistry& operator=(const PluginRegistry&) = delete;

    void LoadPlugins(const std::u16string& folder, const std::vector<InterfaceId>& ids, bool clear, bool recursive,
                     PluginCoreAllocate allocate, PluginCoreFree free) override;
    std::vector<IBase*> GetInstances(const InterfaceId& id) override;
    IFactory* GetFactoryOfInstance(IBase* instance) override;

    // Releases every instance and factory, then unloads every library.
    void UnloadAll();

private:
    struct Entry {
        IBase* instance;     // one reference
        IFactory* factory;   // one reference
    };
    struct IdLess {
        bool operator()(const InterfaceId& a, const InterfaceId& b) const noexcept { return a < b; }
    };

    std::unique_ptr<IDynamicLibraryLoader> m_pLoader;
    std::map<InterfaceId, std::vector<Entry>, IdLess> m_instances;
    std::vector<std::unique_ptr<ILoadedDynamicLibrary>> m_libraries;
};

// A new empty registry owned by the caller; null when it cannot be created.
std::unique_ptr<IPluginRegistry> CreatePluginRegistry() noexcept;

// The instances kept for id that answer QueryInterface(id), in load order, as
// T (the interface of id), each with a reference the caller releases.
template <class T>
std::vector<T*> GetInstancesAs(IPluginRegistry& registry, const InterfaceId& id)
{
    std::vector<T*> answers;
    for (IBase* instance : registry.GetInstances(id)) {
        if (Ref<T> answer = QueryAs<T>(instance, id)) answers.push_back(answer.Detach());
        instance->Release();
    }
    return answers;
}

}  // namespace Kiv::PluginCore::AppUtils
