/*
 * Chooses the platform configuration document, reads it through KivProductImplementationFactory
 * and serves the result to one processing object. All reading happens in the constructor, which
 * copies the factory's tables into members and lets the factory go. LoadProductImplementation
 * later copies the chains of the object's endpoint type out of those tables, and both SDK list
 * getters walk that copy, so they deliver nothing until it has succeeded. An unusable document
 * still yields an object, but one whose LoadProductImplementation returns false.
 */
#include "KivProductDefinition.h"

#include <filesystem>
#include <new>
#include <system_error>

#include "KivApoLog.h"
#include "KivConfigIni.h"
#include "KivPlatformConfiguration.h"
#include "kiv/platform/SystemRoot.h"
#include "kiv/platform/Utf16.h"

namespace {

std::string Narrow(const char16_t* text) { return Kiv::Platform::Utf16ToUtf8(text); }

// Absent when the file system reports it as not there; any other failure to
// look counts as absent too.
bool EntryExists(const std::filesystem::path& path) {
    std::error_code error;
    // Looks at the entry itself without following a symbolic link, so a link counts as present
    // even when its target is gone.
    const auto status = std::filesystem::symlink_status(path, error);
    return !error && std::filesystem::exists(status);
}

class KivProductDefinition final : public IKivProductDefinition {
public:
    KivProductDefinition(const KivApoClassInfo& classInfo, const GUID& endpointGuid, EndpointType endpointType)
        : m_classInfo(classInfo), m_endpointGuid(endpointGuid), m_endpointType(endpointType) {
        KivApoLog(4, "KivProductDefinition::KivProductDefinition()");
        // Must run before the keys are built: it fills m_productUuid, which all four keys carry as
        // their format id, with property ids 2 to 5. If reading stops before the uuid is known,
        // the keys carry the null uuid.
        m_parsed = ParsePlatformConfiguration();
        m_activeContentModeKey = {m_productUuid, 2};
        m_stateDescriptorKey = {m_productUuid, 3};
        m_basicAutoModeKey = {m_productUuid, 4};
        m_autoModeEnabledKey = {m_productUuid, 5};
    }

    GUID GetProductUuid() override { return m_productUuid; }
    std::optional<GUID> GetOffloadPlatformUuid() override {
        // The null uuid stands for "no offload platform"; it also remains when reading stopped
        // before the offload part.
        if (m_offloadPlatformUuid == GUID{}) return std::nullopt;
        return m_offloadPlatformUuid;
    }
    PROPERTYKEY GetActiveContentModeKey() override { return m_activeContentModeKey; }
    PROPERTYKEY GetStateDescriptorKey() override { return m_stateDescriptorKey; }
    PROPERTYKEY GetBasicAutoModeKey() override { return m_basicAutoModeKey; }
    PROPERTYKEY GetAutoModeEnabledKey() override { return m_autoModeEnabledKey; }
    GUID GetContentModeForProcessingMode(std::int32_t index) override {
        // Tested ahead of the table, so a mapping stored under this index would never be served.
        if (index == kModeNone) return GUID{};
        const auto found = m_automaticModes.find(index);
        return found == m_automaticModes.end() ? GUID{} : found->second;
    }
    GUID GetContentModeForOslMode(std::int32_t mode) override {
        if (mode == 999) return GUID{};
        const auto found = m_oslAutomaticModes.find(mode);
        return found == m_oslAutomaticModes.end() ? GUID{} : found->second;
    }
    void GetSdkEffectsLists(std::vector<SdkDescriptor>& out) override {
        // Copying into SdkDescriptor keeps only the base part: the index, system configuration and
        // bypass modes of the instance are dropped. Existing elements of the list stay, unlike in
        // GetSdkInstanceDescriptors.
        ForEachEntry([&](const SdkChainEntry& entry) { out.push_back(entry.compile); });
    }
    void GetSdkInstanceDescriptors(std::vector<SdkChainEntry>& out) override {
        // ForEachEntry makes the same test, but only after the clear below; returning here is what
        // keeps the caller's list intact.
        if (!m_implementation) return;
        out.clear();
        ForEachEntry([&](const SdkChainEntry& entry) { out.push_back(entry); });
    }
    std::u16string GetPluginFolder() override { return kKivApoPluginFolder; }
    GUID GetOslApoClsid() override { return kOslApoClsid; }
    PROPERTYKEY GetOslAutoModeValueKey() override { return kOslAutoModeValuePropertyKey; }
    bool LoadProductImplementation() override {
        // Drops the earlier selection first, so a failed reload leaves nothing loaded. Pointers
        // from GetProductImplementation are invalid after this call.
        UnloadProductImplementation();
        if (!m_parsed) return false;
        // An offload object uses the CPU chains when the document gives no offload uuid. With a
        // uuid, the offload table is used even if it lacks this endpoint type; there is no second
        // try in the CPU table.
        const bool offload = m_classInfo.isOffload != 0 && m_offloadPlatformUuid != GUID{};
        const auto& table = offload ? m_offloadImplementations : m_cpuImplementations;
        const auto found = table.find(m_endpointType);
        // Copied, so the table stays complete and the chains can be unloaded and loaded again
        // without rereading the document.
        if (found != table.end()) m_implementation = std::make_unique<KivProductImplementation>(found->second);
        m_loaded = m_implementation != nullptr;
        return m_loaded;
    }
    bool IsLoaded() override { return m_loaded; }
    void UnloadProductImplementation() override {
        m_implementation.reset();
        m_loaded = false;
    }
    const KivProductImplementation* GetProductImplementation() override { return m_implementation.get(); }

private:
    // The object's chain: its own bus, and for an OMFX object the dsp bus after it.
    template <typename Visit>
    void ForEachEntry(Visit visit) const {
        if (!m_implementation) return;
        auto walk = [&](std::uint32_t bus) {
            for (const SdkChainEntry& entry : m_implementation->buses[bus]) visit(entry);
        };
        switch (m_classInfo.apoType) {
            case kApoSfx: walk(kBusSfx); break;
            case kApoMfx: walk(kBusMfx); break;
            case kApoEfx: walk(kBusEfx); break;
            case kApoOsfx: walk(kBusOsfx); break;
            // With entries A and B on the omfx bus and C on the dsp bus, the visit order is A, B,
            // C.
            case kApoOmfx:
                walk(kBusOmfx);
                walk(kBusDsp);
                break;
            // Any other object type has an empty chain even while an implementation is loaded.
            default: break;
        }
    }

    bool ParsePlatformConfiguration() {
        const std::optional<std::string> document = SelectConfigurationFile();
        if (!document) return false;
        KivProductImplementationFactory factory(*document);
        if (!factory.LoadPlatformConfiguration()) {
            KivApoLog(1, ":KivProductDefinition: Could not parse the platform configuration");
            return false;
        }
        if (factory.GetProductUuid() == GUID{}) {
            KivApoLog(1, ":KivProductDefinition: Could not parse any product uuid from the platform configuration");
            return false;
        }
        // Stored before the CPU checks, so when one of those fails the uuid, the keys and the mode
        // tables are still served, although no chains can be loaded.
        m_productUuid = factory.GetProductUuid();
        m_automaticModes = factory.GetAutomaticModeTable();
        m_oslAutomaticModes = factory.GetOslAutomaticModeTable();
        if (factory.GetCpuPlatformUuid() == GUID{}) {
            KivApoLog(1, ":KivProductDefinition: Could not parse any cpu platform uuid from the platform configuration");
            return false;
        }
        m_cpuPlatformUuid = factory.GetCpuPlatformUuid();
        factory.GetCpuProductImplementations(m_cpuImplementations);
        if (m_cpuImplementations.empty()) {
            KivApoLog(1, ":KivProductDefinition: No CPU product implementations found in platform configuration");
            return false;
        }
        m_offloadPlatformUuid = factory.GetOffloadPlatformUuid();
        if (m_offloadPlatformUuid != GUID{}) {
            factory.GetOffloadProductImplementations(m_offloadImplementations);
            // Not a failure: the CPU chains remain usable, so only a log line is written and
            // reading counts as successful.
            if (m_offloadImplementations.empty())
                KivApoLog(4, ":KivProductDefinition: No offload product implementations found in platform configuration");
        }
        return true;
    }

    std::unique_ptr<KivProductImplementation> m_implementation;
    std::map<EndpointType, KivProductImplementation> m_cpuImplementations;
    std::map<EndpointType, KivProductImplementation> m_offloadImplementations;
    // Being a member, it is constructed before the constructor body runs, so it is already in
    // place when the document is read there.
    ComApartmentScope m_com;
    // True exactly while m_implementation holds a selection.
    bool m_loaded = false;
    // Set once by the constructor; while false, LoadProductImplementation refuses without looking
    // at the tables.
    bool m_parsed = false;
    PROPERTYKEY m_activeContentModeKey{};
    PROPERTYKEY m_stateDescriptorKey{};
    PROPERTYKEY m_basicAutoModeKey{};
    PROPERTYKEY m_autoModeEnabledKey{};
    GUID m_productUuid{};
    GUID m_cpuPlatformUuid{};
    GUID m_offloadPlatformUuid{};
    KivApoClassInfo m_classInfo;
    GUID m_endpointGuid;
    EndpointType m_endpointType;
    std::map<std::int32_t, GUID> m_automaticModes;
    std::map<std::int32_t, GUID> m_oslAutomaticModes;
};

}  // namespace

std::optional<std::string> SelectConfigurationFile() {
    try {
        const std::string fixed = Narrow(kKivApoPlatformConfigurationFile);
        if (EntryExists(Kiv::Platform::MapWindowsPath(std::string_view(fixed)))) {
            KivApoLog(4, ":KivProductDefinition: Using platform-configuration.xml");
            // The unmapped Windows path is returned; mapping served only the existence test, and
            // the factory maps the path itself when opening it.
            return fixed;
        }
        const std::string folder = Narrow(kKivApoConfigFolder);
        const auto ini = FindConfigIniFile(Kiv::Platform::MapWindowsPath(std::string_view(folder)));
        if (!ini) {
            KivApoLog(3, ":KivProductDefinition: No config ini found in expected directory");
            return std::nullopt;
        }
        const ApoConfigIni record = ReadConfigIni(*ini);
        // A relative Path is taken below the Config folder, never from the
        // current directory, and may not leave that folder.
        const auto document = record.valid ? ResolveConfiguredPath(folder, record.path) : std::nullopt;
        if (!document) {
            KivApoLog(3, ":KivProductDefinition: Failed to parse config ini");
            return std::nullopt;
        }
        return document;
    } catch (...) {
        // An exception from the path or INI handling ends as "no document", the same result as a
        // missing INI file.
        return std::nullopt;
    }
}

std::unique_ptr<IKivProductDefinition> CreateKivProductDefinition(const KivApoClassInfo& classInfo,
                                                                  const GUID& endpointGuid,
                                                                  EndpointType endpointType) noexcept {
    try {
        // A failed allocation of the object gives null here; exceptions thrown while constructing
        // it reach the catch below, since leaving a noexcept function would terminate the process.
        return std::unique_ptr<IKivProductDefinition>(new (std::nothrow)
                                                          KivProductDefinition(classInfo, endpointGuid, endpointType));
    } catch (...) {
        return nullptr;
    }
}
