// The requirements-translator registry: loads the translators folder and keeps
// the translators in load order.
// All calls: [one thread at a time]; loaded once, then only read.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kiv/app-utils/PluginRegistry.h"
#include "kiv/requirements-translation/ITranslator.h"

namespace Kiv::RequirementsTranslation::AppUtils {

using Kiv::PluginCore::InterfaceId;

class PluginRegistry {
public:
    PluginRegistry();
    ~PluginRegistry();
    PluginRegistry(const PluginRegistry&) = delete;
    PluginRegistry& operator=(const PluginRegistry&) = delete;

    // Loads the folder into a new generic registry and indexes the translators.
    // Throws std::exception("Failed to create plugin registry") or one carrying
    // the scan's message.
    void Initialise(const std::u16string& folder, bool recursive, Kiv::PluginCore::PluginCoreAllocate allocate,
                    Kiv::PluginCore::PluginCoreFree free);

    // The first translator in load order that can translate the definition's
    // component, with a reference added; null when none can.
    ITranslator2* FindTranslatorFor(Kiv::GenericSdk::IDefinition* definition);
    // The first-interface translator kept for exactly (uuid, version), with a reference added.
    ITranslator* FindTranslator(const InterfaceId& uuid, std::uint32_t version);
    // The factory that created a translator, with a reference added.
    Kiv::PluginCore::IFactory* GetFactory(Kiv::PluginCore::IBase* translator);

private:
    struct KeyLess {
        bool operator()(const std::pair<InterfaceId, std::uint32_t>& a,
                        const std::pair<InterfaceId, std::uint32_t>& b) const noexcept {
            const int byUuid = std::memcmp(&a.first, &b.first, sizeof(InterfaceId));
            return byUuid != 0 ? byUuid < 0 : a.second < b.second;
        }
    };

    void Clear();
    void IndexTranslators();

    std::unique_ptr<Kiv::PluginCore::AppUtils::IPluginRegistry> m_pRegistry;
    std::vector<InterfaceId> m_ids;
    std::map<std::pair<InterfaceId, std::uint32_t>, ITranslator*, KeyLess> m_firstVersion;
    std::vector<ITranslator2*> m_translators;
};

}  // namespace Kiv::RequirementsTranslation::AppUtils
