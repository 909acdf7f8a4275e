/*
 * Loads effect plug-in libraries into one registry shared by the whole process and answers lookups
 * from it. A single ScanState, guarded by its mutex, holds the registry, the scan flag, the
 * allocation callbacks and the deletion mark. ScanFolder must finish before lookups find anything,
 * and callbacks must be set before it, as it passes them on. Deletion takes two steps:
 * ReleaseScanState marks the registry, and the unload function deletes it.
 */
#include "KivSdkPluginCollection.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "KivApoLog.h"
#include "kiv/app-utils/HubPluginHost.h"
#include "kiv/app-utils/PluginRegistry.h"
#include "kiv/platform/SystemRoot.h"
#include "kiv/platform/Utf16.h"

namespace {

using Kiv::GenericSdk::AppUtils::PluginRegistry;

struct ScanState {
    std::mutex mutex;
    PluginRegistry* registry = nullptr;  // created by the first scan; lives until unload
    // Means the scan is settled, which includes a refused folder; it stays false after a relative
    // path or an exception, so a later call may try again.
    bool haveScanned = false;
    PluginRegistry* registryToRelease = nullptr;
    Kiv::PluginCore::PluginCoreAllocate allocate = &KivPluginCoreAllocate;
    Kiv::PluginCore::PluginCoreFree free = &KivPluginCoreFree;
};

ScanState& State() {
    // Built on first use, and the language makes that initialisation thread-safe.
    static ScanState state;
    return state;
}

// Only a drive-rooted Windows path ("C:\...") names a folder below the system root.
bool IsAbsoluteWindowsPath(const std::u16string& path) {
    return path.size() >= 3 && ((path[0] >= u'A' && path[0] <= u'Z') || (path[0] >= u'a' && path[0] <= u'z')) &&
           path[1] == u':' && (path[2] == u'\\' || path[2] == u'/');
}

// The registry once scanned; null before. Read-only after the scan.
PluginRegistry* ScannedRegistry() {
    ScanState& state = State();
    std::lock_guard lock(state.mutex);
    return state.haveScanned ? state.registry : nullptr;
}

}  // namespace

void* KivPluginCoreAllocate(std::size_t size, std::uint32_t alignment) noexcept {
    // A power of two shares no bit with the number below it: 16 & 15 is 0, but 24 & 23 is 16, so
    // 24 is refused. Zero passes and becomes 32 below.
    if (alignment != 0 && (alignment & (alignment - 1)) != 0) return nullptr;
    return Kiv::Service::PluginCoreAllocate(size, std::max<std::uint32_t>(alignment, 32));
}

void KivPluginCoreFree(void* block) noexcept { Kiv::Service::PluginCoreFree(block); }

void KivSetPluginHostCallbacks(Kiv::PluginCore::PluginCoreAllocate allocate,
                               Kiv::PluginCore::PluginCoreFree free) noexcept {
    ScanState& state = State();
    std::lock_guard lock(state.mutex);
    state.allocate = allocate;
    state.free = free;
}

void KivReleasePluginScanStateAtUnload() noexcept {
    ScanState& state = State();
    std::lock_guard lock(state.mutex);
    // Without the mark nothing is deleted, so the registry then simply lives until the process
    // ends.
    if (state.registryToRelease == nullptr) return;
    delete state.registryToRelease;
    // Clearing the pointer makes later lookups return null instead of reaching the deleted
    // registry.
    if (state.registry == state.registryToRelease) state.registry = nullptr;
    state.registryToRelease = nullptr;
}

void ApplySystemConfigurationImage(Kiv::GenericSdk::ISystemConfiguration* configuration,
                                   const SystemConfigurationImage& image, Kiv::PluginCore::IDataBlob* blob) noexcept {
    if (configuration == nullptr || blob == nullptr) return;
    // The blob must hold the image before the configuration reads from it.
    blob->Assign(&image, sizeof(image));
    static_cast<void>(configuration->FromDataBlob(blob));
}

void KivSdkPluginCollectionDynamic::ScanFolder(const std::u16string& folder, bool recursive) {
    ScanState& state = State();
    std::lock_guard lock(state.mutex);
    if (state.registry == nullptr) state.registry = new PluginRegistry();
    if (state.haveScanned) return;
    KivApoLog(5, "KivSdkPluginCollectionDynamic::ScanFolder()");
    if (!IsAbsoluteWindowsPath(folder)) {
        KivApoLog(1, "KivSdkPluginCollectionDynamic::ScanFolder(): not an absolute plug-in folder: ", folder);
        // Returns with the flag still false, so a later call with an absolute path can scan.
        return;
    }
    const std::filesystem::path mappedPath = Kiv::Platform::MapWindowsPath(folder);
    // The libraries run inside the audio engine: none is loaded from a folder
    // that other users could change. The refusal holds for the process.
    std::string problem;
    if (!Kiv::PluginCore::AppUtils::IsPluginFolderTrusted(mappedPath, problem)) {
        KivApoLog(1, "KivSdkPluginCollectionDynamic::ScanFolder(): plug-in folder refused: ", problem.c_str(),
                  ". No KIV audio effects will be applied");
        // The registry exists but is never initialised, and later calls stop at the flag above,
        // even for a different folder.
        state.haveScanned = true;
        return;
    }
    const std::u16string mapped = Kiv::Platform::Utf8ToUtf16(mappedPath.string());
    state.registry->Initialise(mapped, recursive, state.allocate, state.free);
    // Set only after Initialise returns; if that throws, the lock is released and the next call
    // retries with the same registry object.
    state.haveScanned = true;
    KivApoLog(5, "s_haveScanned: ", state.haveScanned);
}

void KivSdkPluginCollectionDynamic::ReleaseScanState() noexcept {
    ScanState& state = State();
    std::lock_guard lock(state.mutex);
    // Only marks, because other processing objects may still be using the registry.
    state.registryToRelease = state.registry;
}

Kiv::GenericSdk::ICompiler* KivSdkPluginCollectionDynamic::FindCompiler(const GUID& uuid, std::int32_t version,
                                                                       std::int32_t minor) noexcept {
    PluginRegistry* registry = ScannedRegistry();
    return registry == nullptr ? nullptr
                               : registry->FindCompiler(uuid, static_cast<std::uint32_t>(version),
                                                        static_cast<std::uint32_t>(minor));
}

Kiv::GenericSdk::IProcessor* KivSdkPluginCollectionDynamic::FindProcessor(const GUID& uuid, std::int32_t version,
                                                                         std::int32_t minor) noexcept {
    PluginRegistry* registry = ScannedRegistry();
    return registry == nullptr ? nullptr
                               : registry->FindProcessor(uuid, static_cast<std::uint32_t>(version),
                                                         static_cast<std::uint32_t>(minor));
}

Kiv::PluginCore::IFactory* KivSdkPluginCollectionDynamic::GetFactory(Kiv::PluginCore::IBase* instance) noexcept {
    PluginRegistry* registry = ScannedRegistry();
    return registry == nullptr ? nullptr : registry->GetFactory(instance);
}

bool KivSdkPluginCollectionDynamic::RegistryHasCompilers() noexcept {
    PluginRegistry* registry = ScannedRegistry();
    // False can mean either that no scan has finished or that the registry has no compilers.
    return registry != nullptr && registry->HasCompilers();
}

bool KivSdkPluginCollectionDynamic::RegistryHasProcessors() noexcept {
    PluginRegistry* registry = ScannedRegistry();
    return registry != nullptr && registry->HasProcessors();
}
