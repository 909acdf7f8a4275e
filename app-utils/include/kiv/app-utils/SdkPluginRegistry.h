// The effect plug-in registry: loads the SDK folder and indexes every
// definition, compiler and processor by the component it serves.
// All calls: [one thread at a time]; loaded once, then only read.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "kiv/app-utils/PluginRegistry.h"
#include "kiv/plugin-core/ICompiler.h"
#include "kiv/plugin-core/IDefinition.h"
#include "kiv/plugin-core/IProcessor.h"

namespace Kiv::GenericSdk::AppUtils {

using Kiv::PluginCore::InterfaceId;

// How a tuning names an effect: uuid, parameters version, parameters minor version.
struct ComponentKey {
    InterfaceId uuid;
    std::uint32_t parametersVersion;
    std::uint32_t parametersMinorVersion;

    friend bool operator<(const ComponentKey& a, const ComponentKey& b) noexcept {
        const int byUuid = std::memcmp(&a.uuid, &b.uuid, sizeof(InterfaceId));
        if (byUuid != 0) return byUuid < 0;
        return std::tie(a.parametersVersion, a.parametersMinorVersion) <
               std::tie(b.parametersVersion, b.parametersMinorVersion);
    }
};

// The key of a definition; false when it reports no uuid.
bool ReadComponentKey(IDefinition* definition, ComponentKey* key);
// ReadComponentKey of the definition an instance reported, which it then
// releases; false for none.
bool ReadReportedKey(IDefinition* definition, ComponentKey* key);

class PluginRegistry {
public:
    PluginRegistry();
    // Releases the index entries, then unloads the libraries.
    ~PluginRegistry();
    PluginRegistry(const PluginRegistry&) = delete;
    PluginRegistry& operator=(const PluginRegistry&) = delete;

    // Loads every plug-in library of the folder and rebuilds the indexes. The
    // last loaded definition of a component wins; the first loaded compiler
    // and processor win. Throws std::runtime_error("Failed to create plugin
    // registry") or a std::exception carrying the scan's message.
    void Initialise(const std::u16string& folder, bool recursive, Kiv::PluginCore::PluginCoreAllocate allocate,
                    Kiv::PluginCore::PluginCoreFree free);

    // The entry for exactly that key with a reference added, or null.
    IDefinition* FindDefinition(const InterfaceId& uuid, std::uint32_t version, std::uint32_t minorVersion);
    ICompiler* FindCompiler(const InterfaceId& uuid, std::uint32_t version, std::uint32_t minorVersion);
    IProcessor* FindProcessor(const InterfaceId& uuid, std::uint32_t version, std::uint32_t minorVersion);

    // The factory that created an indexed instance, with a reference added; null otherwise.
    Kiv::PluginCore::IFactory* GetFactory(Kiv::PluginCore::IBase* instance);

    // Whether any library indexed a compiler or a processor.
    bool HasCompilers() const noexcept { return !m_compilers.empty(); }
    bool HasProcessors() const noexcept { return !m_processors.empty(); }

private:
    template <typename T>
    using Index = std::map<ComponentKey, T*>;

    template <typename T>
    static void ClearIndex(Index<T>& index);
    void IndexDefinitions();
    template <typename T>
    void IndexInstances(Index<T>& index, const InterfaceId& id);

    std::unique_ptr<Kiv::PluginCore::AppUtils::IPluginRegistry> m_pRegistry;
    std::vector<InterfaceId> m_ids;
    Index<IDefinition> m_definitions;
    Index<ICompiler> m_compilers;
    Index<IProcessor> m_processors;
};

}  // namespace Kiv::GenericSdk::AppUtils
