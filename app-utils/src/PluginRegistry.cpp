/*
 * Collects plug-in libraries from a folder and keeps the instances they create, grouped by
 * interface id. LoadPlugins scans, loads and asks each library for the wanted ids; an entry then
 * holds one reference to the instance and one to its factory, while m_libraries keeps the code
 * behind both loaded. Lookups hand out additional references, which callers must release before
 * the libraries are unloaded. IsPluginFolderTrusted loads nothing and answers separately about
 * ownership and write permissions.
 */
#include "kiv/app-utils/PluginRegistry.h"

#include <sys/stat.h>
#include <unistd.h>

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
    // Other errors, such as a denied permission, are thrown. A path naming a plain file gets past
    // this line and throws when the iterator opens it.
    if (error) throw fs::filesystem_error("cannot read plug-in folder", root, error);

    std::vector<std::u16string> paths;
    auto keep = [&](const fs::directory_entry& entry) {
        // Only the last suffix counts: "a.so" is kept, "a.so.1" has the extension ".1" and is not.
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

// Entries hold raw pointers, so destroying the map alone would release nothing.
PluginRegistry::~PluginRegistry() { UnloadAll(); }

void PluginRegistry::UnloadAll() {
    for (auto& [id, entries] : m_instances) {
        for (Entry& entry : entries) {
            entry.instance->Release();
            entry.factory->Release();
        }
    }
    m_instances.clear();
    // Runs after the releases above, which call into the libraries. Resetting one by one unloads
    // them in load order.
    for (auto& library : m_libraries) library.reset();
    m_libraries.clear();
}

void PluginRegistry::LoadPlugins(const std::u16string& folder, const std::vector<InterfaceId>& ids, bool clear,
                                 bool recursive, PluginCoreAllocate allocate, PluginCoreFree free) {
    // Clearing comes before the scan, so a scan that throws leaves the registry empty. Without
    // clear, new entries go behind the existing ones.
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
        // One created instance is enough to keep the library. Otherwise the unique_ptr unloads it
        // at the end of this pass, when no entry refers to it.
        if (kept) m_libraries.push_back(std::move(library));
    }
}

std::vector<IBase*> PluginRegistry::GetInstances(const InterfaceId& id) {
    std::vector<IBase*> copies;
    // find is used because operator[] would add an empty list for an unknown id.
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
            // Compares addresses only and never calls the instance, so it must be the very pointer
            // that was kept; another interface pointer of the same object may not match.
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

namespace {

// Why `path` could be changed by another user; empty when it cannot.
std::string Distrust(const fs::path& path, bool allowSticky) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return path.string() + " cannot be examined";
    if (info.st_uid != 0 && info.st_uid != ::geteuid()) return path.string() + " belongs to another user";
    const bool sticky = S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0;
    // Mode 1777 passes for a folder above the plug-ins, where the sticky bit stops others from
    // renaming or deleting entries they do not own. It fails for the plug-in folder itself, since
    // others could still add files there.
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !(allowSticky && sticky))
        return path.string() + " can be written by other users";
    return {};
}

}  // namespace

bool IsPluginFolderTrusted(const fs::path& folder, std::string& problem) {
    problem.clear();
    if (!folder.is_absolute()) {
        problem = folder.string() + " is not an absolute path";
        return false;
    }
    const fs::path normal = folder.lexically_normal();
    fs::path ancestor = normal.root_path();
    for (const fs::path& part : normal.relative_path()) {
        if (part.empty()) continue;
        // Tested before the next part is appended, so the folder itself is left to the stricter
        // call below. For /opt/kiv/plugins this covers /, /opt and /opt/kiv.
        problem = Distrust(ancestor, true);
        if (!problem.empty()) return false;
        ancestor /= part;
    }
    problem = Distrust(normal, false);
    if (!problem.empty()) return false;
    std::error_code ec;
    // A listing error ends the loop and is turned into a refusal after it, so a folder that was
    // only partly walked does not pass.
    for (fs::recursive_directory_iterator it(normal, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& path = it->path();
        std::error_code typeError;
        // Files with other extensions are passed over, as ScanPluginFolder does not pick them; a
        // writable text file is no reason to refuse.
        if (it->is_directory(typeError) || path.extension() == PluginLibraryExtension) {
            problem = Distrust(path, false);
            if (!problem.empty()) return false;
        }
    }
    if (ec) {
        problem = normal.string() + " cannot be listed: " + ec.message();
        return false;
    }
    return true;
}

}  // namespace Kiv::PluginCore::AppUtils
