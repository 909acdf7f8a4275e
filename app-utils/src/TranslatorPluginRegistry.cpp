/*
 * Loads translator plug-ins and keeps them in two collections: ITranslator instances in a map by
 * uuid and parameters version, and ITranslator2 instances in a list that is asked in load order.
 * Initialise empties both and builds a new underlying registry before loading and indexing. Both
 * collections own a reference to what they hold, and the two find methods add one for the caller
 * to release.
 */
#include "kiv/app-utils/TranslatorPluginRegistry.h"

#include <stdexcept>

#include "kiv/app-utils/SdkPluginRegistry.h"

namespace Kiv::RequirementsTranslation::AppUtils {

using Kiv::PluginCore::IBase;

namespace {
// std::exception carries no message of its own; this one does.
class RegistryError : public std::exception {
public:
    // Owns a copy of the text, so a message taken from a caught exception outlives that exception.
    explicit RegistryError(std::string message) : m_message(std::move(message)) {}
    const char* what() const noexcept override { return m_message.c_str(); }

private:
    std::string m_message;
};
}  // namespace

PluginRegistry::PluginRegistry() : m_ids{IID_ITranslator, IID_ITranslator2} {}

PluginRegistry::~PluginRegistry() {
    // The translators' code lives in the loaded libraries, so their references go before the
    // registry does.
    Clear();
    m_pRegistry.reset();
}

void PluginRegistry::Clear() {
    for (auto& [key, translator] : m_firstVersion) translator->Release();
    m_firstVersion.clear();
    for (ITranslator2* translator : m_translators) translator->Release();
    m_translators.clear();
}

void PluginRegistry::Initialise(const std::u16string& folder, bool recursive,
                                Kiv::PluginCore::PluginCoreAllocate allocate, Kiv::PluginCore::PluginCoreFree free) {
    Clear();  // the entries belong to the registry being replaced
    m_pRegistry.reset();
    m_pRegistry = Kiv::PluginCore::AppUtils::CreatePluginRegistry();
    // Thrown with both collections already empty, so later lookups return null and GetFactory sees
    // no registry.
    if (!m_pRegistry) throw RegistryError("Failed to create plugin registry");
    try {
        m_pRegistry->LoadPlugins(folder, m_ids, true, recursive, allocate, free);
        IndexTranslators();
    } catch (const std::exception& e) {
        throw RegistryError(e.what());
    }
}

void PluginRegistry::IndexTranslators() {
    for (ITranslator* translator : Kiv::PluginCore::AppUtils::GetInstancesAs<ITranslator>(*m_pRegistry, IID_ITranslator)) {
        Kiv::GenericSdk::AppUtils::ComponentKey key{};
        const bool keyed = Kiv::GenericSdk::AppUtils::ReadReportedKey(translator->GetDefinition(), &key);
        // The minor version is left out of this key: translators reporting version 2 minor 0 and
        // version 2 minor 5 for one uuid collide, and the second is released.
        if (!keyed || !m_firstVersion.try_emplace({key.uuid, key.parametersVersion}, translator).second)
            translator->Release();  // the first loaded wins
    }
    for (ITranslator2* translator : Kiv::PluginCore::AppUtils::GetInstancesAs<ITranslator2>(*m_pRegistry, IID_ITranslator2))
        m_translators.push_back(translator);
}

ITranslator2* PluginRegistry::FindTranslatorFor(Kiv::GenericSdk::IDefinition* definition) {
    // The first translator that accepts the definition is returned, so load order decides when
    // several could translate it.
    for (ITranslator2* translator : m_translators) {
        if (translator->CanTranslate(definition)) {
            translator->AddRef();
            return translator;
        }
    }
    return nullptr;
}

ITranslator* PluginRegistry::FindTranslator(const InterfaceId& uuid, std::uint32_t version) {
    auto found = m_firstVersion.find({uuid, version});
    if (found == m_firstVersion.end()) return nullptr;
    found->second->AddRef();
    return found->second;
}

Kiv::PluginCore::IFactory* PluginRegistry::GetFactory(IBase* translator) {
    return m_pRegistry ? m_pRegistry->GetFactoryOfInstance(translator) : nullptr;
}

}  // namespace Kiv::RequirementsTranslation::AppUtils
