/*
 * Loads the plug-ins of a folder through an owned plug-in registry and indexes their definitions,
 * compilers and processors by the uuid, parameters version and minor version their definitions
 * report. Initialise drops the old entries, loads, then fills the three maps, which the Find
 * methods search for an exact key. The maps hold one reference per entry, to be released before
 * the libraries go, and a successful Find hands the caller a further one. When two instances share
 * a key, the definition map keeps the last, the other two maps the first.
 */
#include "kiv/app-utils/SdkPluginRegistry.h"

#include <stdexcept>

#include "kiv/plugin-core/InterfaceIds.h"

namespace Kiv::GenericSdk::AppUtils {

using Kiv::PluginCore::IBase;

// Copies the uuid bytes into the key before releasing the object they came from. On failure *key
// is left as it was; the reference to the definition stays with the caller.
bool ReadComponentKey(IDefinition* definition, ComponentKey* key) {
    ISdkUuid* uuid = definition->GetUuid();
    if (uuid == nullptr) return false;
    const InterfaceId* bytes = uuid->GetUuid();
    const bool ok = bytes != nullptr;
    if (ok) *key = ComponentKey{*bytes, definition->GetParametersVersion(), definition->GetParametersMinorVersion()};
    uuid->Release();
    return ok;
}

// Takes over the caller's reference and releases it whether or not a key was read, so a
// GetDefinition() result can be passed straight in, null included.
bool ReadReportedKey(IDefinition* definition, ComponentKey* key) {
    if (definition == nullptr) return false;
    const bool keyed = ReadComponentKey(definition, key);
    definition->Release();
    return keyed;
}

PluginRegistry::PluginRegistry()
    : m_ids{IID_IDefinition, IID_ICompiler, IID_IProcessor} {}

PluginRegistry::~PluginRegistry() {
    ClearIndex(m_definitions);
    ClearIndex(m_compilers);
    ClearIndex(m_processors);
    // Comes last because the Release calls above run code in the libraries that this unloads.
    m_pRegistry.reset();
}

template <typename T>
void PluginRegistry::ClearIndex(Index<T>& index) {
    for (auto& [key, instance] : index) instance->Release();
    index.clear();
}

void PluginRegistry::Initialise(const std::u16string& folder, bool recursive,
                                Kiv::PluginCore::PluginCoreAllocate allocate, Kiv::PluginCore::PluginCoreFree free) {
    if (!m_pRegistry) {
        m_pRegistry = Kiv::PluginCore::AppUtils::CreatePluginRegistry();
        if (!m_pRegistry) throw std::runtime_error("Failed to create plugin registry");
    }
    try {
        // Instances from an earlier call are released before LoadPlugins, whose clear flag (true)
        // discards what that call loaded.
        ClearIndex(m_definitions);
        ClearIndex(m_compilers);
        ClearIndex(m_processors);
        m_pRegistry->LoadPlugins(folder, m_ids, true, recursive, allocate, free);
        IndexDefinitions();
        IndexInstances(m_compilers, IID_ICompiler);
        IndexInstances(m_processors, IID_IProcessor);
    } catch (const std::exception& e) {
        throw std::runtime_error(e.what());
    }
}

void PluginRegistry::IndexDefinitions() {
    for (IDefinition* definition : Kiv::PluginCore::AppUtils::GetInstancesAs<IDefinition>(*m_pRegistry, IID_IDefinition)) {
        ComponentKey key{};
        if (!ReadComponentKey(definition, &key)) {
            definition->Release();
            continue;
        }
        auto [slot, inserted] = m_definitions.try_emplace(key, definition);
        if (!inserted) {  // the last loaded definition wins
            slot->second->Release();
            slot->second = definition;
        }
    }
}

template <typename T>
void PluginRegistry::IndexInstances(Index<T>& index, const InterfaceId& id) {
    for (T* typed : Kiv::PluginCore::AppUtils::GetInstancesAs<T>(*m_pRegistry, id)) {
        ComponentKey key{};
        const bool keyed = ReadReportedKey(typed->GetDefinition(), &key);
        // A failed key read short-circuits here, so the blank key never enters the map.
        if (!keyed || !index.try_emplace(key, typed).second) typed->Release();  // the first loaded wins
    }
}

namespace {
template <typename T>
T* Find(std::map<ComponentKey, T*>& index, const InterfaceId& uuid, std::uint32_t version, std::uint32_t minor) {
    // All three parts must match: an entry for version 2, minor 0 is not found when minor 1 is
    // asked for.
    auto found = index.find(ComponentKey{uuid, version, minor});
    if (found == index.end()) return nullptr;
    found->second->AddRef();
    return found->second;
}
}  // namespace

IDefinition* PluginRegistry::FindDefinition(const InterfaceId& uuid, std::uint32_t version,
                                            std::uint32_t minorVersion) {
    return Find(m_definitions, uuid, version, minorVersion);
}

ICompiler* PluginRegistry::FindCompiler(const InterfaceId& uuid, std::uint32_t version, std::uint32_t minorVersion) {
    return Find(m_compilers, uuid, version, minorVersion);
}

IProcessor* PluginRegistry::FindProcessor(const InterfaceId& uuid, std::uint32_t version,
                                          std::uint32_t minorVersion) {
    return Find(m_processors, uuid, version, minorVersion);
}

Kiv::PluginCore::IFactory* PluginRegistry::GetFactory(IBase* instance) {
    return m_pRegistry ? m_pRegistry->GetFactoryOfInstance(instance) : nullptr;
}

}  // namespace Kiv::GenericSdk::AppUtils
