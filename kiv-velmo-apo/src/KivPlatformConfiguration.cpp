/*
 * Loads the platform description from an XML file or text and turns it into effect chains per
 * endpoint type. Both load functions end in ReadDocument, which clears the earlier state, reads
 * the identifiers and mode tables, and then builds the cpu and the optional offload platform. For
 * an endpoint type, the chain items found by ParseEndpoints are matched by their XML id with the
 * descriptors from ParseSdkDescriptors, and BuildProductImplementation joins the two. The parsing
 * helpers accept missing elements and skip unusable entries, so ReadDocument decides what is
 * mandatory.
 */
#include "KivPlatformConfiguration.h"

#include <tinyxml2.h>

#include <filesystem>
#include <system_error>
#include <utility>

#include "KivApoLog.h"
#include "KivApoNames.h"
#include "KivGuidText.h"
#include "kiv/platform/SystemRoot.h"

using tinyxml2::XMLElement;

namespace {

// Passing null through lets calls be nested along a path, with one check at the end instead of one
// per level.
const XMLElement* Child(const XMLElement* parent, const char* name) {
    return parent ? parent->FirstChildElement(name) : nullptr;
}

// Null stands both for a missing element and for one without leading text, as tinyxml2 returns
// null for the latter.
const char* TextOf(const XMLElement* element) { return element ? element->GetText() : nullptr; }

bool HasText(const XMLElement* element) { return TextOf(element) != nullptr; }

// A missing text and a malformed GUID give the same empty result. Where the difference matters, as
// for the platform uuids, the caller tests HasText first.
std::optional<GUID> UuidOf(const char* text) {
    GUID uuid{};
    if (text == nullptr || !ParseGuidText(text, uuid)) return std::nullopt;
    return uuid;
}

// The "mode" entries of an automatic-mode table: a mode name attribute and a
// content-mode uuid; unusable entries are ignored, a later one replaces.
template <typename ModeIndex>
void ParseModeTable(const XMLElement* table, const char* modeAttribute, ModeIndex modeIndex,
                    std::map<std::int32_t, GUID>& out) {
    if (table == nullptr) return;
    for (const XMLElement* mode = table->FirstChildElement("mode"); mode; mode = mode->NextSiblingElement("mode")) {
        const char* name = mode->Attribute(modeAttribute);
        const auto uuid = UuidOf(mode->Attribute("content-mode-uuid"));
        if (name == nullptr || !uuid) continue;
        // The caller supplies the name lookup, so one loop serves both mode tables; a negative
        // index marks an unknown name.
        const std::int32_t index = modeIndex(name);
        if (index < 0) continue;
        out[index] = *uuid;
    }
}

// The element must not be null. Text that is not a number reads as 0.
std::int32_t IntTextOf(const XMLElement* element) { return element->IntText(0); }

}  // namespace

KivProductImplementationFactory::KivProductImplementationFactory(std::string documentPath)
    : m_documentPath(std::move(documentPath)) {}

// Resets what a document filled in and keeps the document path, so the same object can load again.
void KivProductImplementationFactory::Clear() {
    m_productUuid = m_cpuPlatformUuid = m_offloadPlatformUuid = GUID{};
    m_hasOffload = false;
    m_cpuImplementations.clear();
    m_cpuEndpointTypes.clear();
    m_cpuLayouts.clear();
    m_offloadImplementations.clear();
    m_offloadEndpointTypes.clear();
    m_offloadLayouts.clear();
    m_automaticModes.clear();
    m_oslAutomaticModes.clear();
    m_sdks.clear();
}

// A wrong file name or a file that does not parse returns before ReadDocument, and an earlier
// configuration then stays in place. An exception clears everything.
bool KivProductImplementationFactory::LoadPlatformConfiguration() {
    try {
        const auto dot = m_documentPath.rfind('.');
        const auto separator = m_documentPath.find_last_of("\\/");
        // The last dot must belong to the file name and not to a folder: in C:\a.b\file the dot is
        // at 4 and the separator at 6, so the path is refused as having no extension.
        if (dot == std::string::npos || (separator != std::string::npos && dot < separator)) return false;
        const std::string extension = m_documentPath.substr(dot);
        // Two spellings are accepted; a mixed one such as .Xml is refused.
        if (extension != ".xml" && extension != ".XML") return false;
        const auto file = Kiv::Platform::MapWindowsPath(std::string_view(m_documentPath));
        // Only a regular file: the reader sizes its buffer from the end offset,
        // which a folder or a device does not give sensibly.
        std::error_code error;
        if (!std::filesystem::is_regular_file(file, error)) return false;
        tinyxml2::XMLDocument document;
        if (document.LoadFile(file.string().c_str()) != tinyxml2::XML_SUCCESS) return false;
        return ReadDocument(document);
    } catch (...) {
        Clear();
        return false;
    }
}

bool KivProductImplementationFactory::LoadPlatformConfigurationText(std::string_view xml) {
    try {
        tinyxml2::XMLDocument document;
        if (document.Parse(xml.data(), xml.size()) != tinyxml2::XML_SUCCESS) return false;
        return ReadDocument(document);
    } catch (...) {
        Clear();
        return false;
    }
}

bool KivProductImplementationFactory::ReadDocument(const tinyxml2::XMLDocument& document) {
    // Cleared first, so that nothing from an earlier document mixes with this one.
    Clear();
    const XMLElement* root = document.FirstChildElement("kiv-platform-configuration");
    if (root == nullptr) return false;

    // Both mode tables are optional; a missing one leaves its map empty.
    ParseModeTable(Child(root, "automatic-mode"), "processing-mode", ProcessingModeFromName, m_automaticModes);
    ParseModeTable(Child(root, "osl-automatic-mode"), "osl-mode", OslModeFromName, m_oslAutomaticModes);

    const auto product = UuidOf(TextOf(Child(root, "product-uuid")));
    if (!product) return false;
    m_productUuid = *product;

    const XMLElement* platforms = Child(root, "platforms");
    const XMLElement* cpu = Child(platforms, "cpu");
    const XMLElement* cpuUuid = Child(cpu, "platform-uuid");
    // The cpu element with its platform-uuid is mandatory, but the uuid may be empty and then
    // stays nil. Text that is present has to be a valid GUID.
    if (cpuUuid == nullptr) return false;
    if (HasText(cpuUuid)) {
        const auto uuid = UuidOf(TextOf(cpuUuid));
        if (!uuid) return false;
        m_cpuPlatformUuid = *uuid;
    }

    ParseEndpoints(cpu, m_cpuEndpointTypes, m_cpuLayouts);
    // The types come from the ParseEndpoints call above. A type whose implementation cannot be
    // built is left out of the map without failing the load.
    for (const std::string& type : m_cpuEndpointTypes)
        if (auto implementation = ParseProductImplementationForEndpoint(root, "cpu", type))
            m_cpuImplementations[type] = std::move(*implementation);

    const XMLElement* offload = Child(platforms, "offload");
    const XMLElement* offloadUuid = Child(offload, "platform-uuid");
    // Three cases meet here: an empty element gives the nil GUID and still counts as offload,
    // malformed text gives no value, and a missing element is caught by the null test below.
    // Unlike for the cpu, a malformed uuid drops the offload platform and the load goes on.
    const std::optional<GUID> offloadId = HasText(offloadUuid) ? UuidOf(TextOf(offloadUuid)) : std::optional<GUID>(GUID{});
    if (offloadUuid != nullptr && offloadId) {
        m_hasOffload = true;
        m_offloadPlatformUuid = *offloadId;
        ParseEndpoints(offload, m_offloadEndpointTypes, m_offloadLayouts);
        for (const std::string& type : m_offloadEndpointTypes)
            if (auto implementation = ParseProductImplementationForEndpoint(root, "offload", type))
                m_offloadImplementations[type] = std::move(*implementation);
    }

    ParseSdkDescriptors(root, m_sdks);
    return true;
}

namespace {
// Adds to out without clearing it. Names that are not known endpoint types are dropped; if two
// names map to the same type, the one later in text order replaces the other.
void ByEndpointType(const std::map<std::string, KivProductImplementation>& in,
                    std::map<EndpointType, KivProductImplementation>& out) {
    for (const auto& [text, implementation] : in) {
        const EndpointType type = EndpointTypeFromName(text);
        if (type != kEndpointUnsupported) out[type] = implementation;
    }
}
}  // namespace

void KivProductImplementationFactory::GetCpuProductImplementations(
    std::map<EndpointType, KivProductImplementation>& out) const {
    ByEndpointType(m_cpuImplementations, out);
}

void KivProductImplementationFactory::GetOffloadProductImplementations(
    std::map<EndpointType, KivProductImplementation>& out) const {
    ByEndpointType(m_offloadImplementations, out);
}

// Returns the number of usable entries, not the size of the map: two usable entries with one id
// count as 2 but leave one descriptor. ParseProductImplementationForEndpoint tests it for zero.
std::size_t KivProductImplementationFactory::ParseSdkDescriptors(const XMLElement* root,
                                                                 std::map<std::string, SdkDescriptor>& sdks) {
    std::size_t taken = 0;
    for (const XMLElement* sdk = Child(Child(root, "sdks"), "sdk"); sdk; sdk = sdk->NextSiblingElement()) {
        const char* id = TextOf(Child(sdk, "sdk-xml-id"));
        const auto uuid = UuidOf(TextOf(Child(sdk, "sdk-uuid")));
        const XMLElement* version = Child(sdk, "uncompiled-parameter-version");
        const XMLElement* maximum = Child(sdk, "maximum-output-channels");
        const XMLElement* minimum = Child(sdk, "minimum-output-channels");
        const XMLElement* instance = Child(sdk, "sdk-instance-id");
        // These fields are required and an entry lacking one is skipped whole; the proxy uuid and
        // the effects list may be absent.
        if (id == nullptr || !uuid || !version || !maximum || !minimum || !instance) continue;
        SdkDescriptor descriptor;
        descriptor.sdkUuid = *uuid;
        descriptor.proxyUuid = UuidOf(TextOf(Child(sdk, "proxy-uuid")));
        descriptor.uncompiledParameterVersion = IntTextOf(version);
        descriptor.maximumOutputChannels = IntTextOf(maximum);
        descriptor.minimumOutputChannels = IntTextOf(minimum);
        descriptor.sdkInstanceId = IntTextOf(instance);
        for (const XMLElement* effect = Child(Child(sdk, "effects-list"), "effect-type"); effect;
             effect = effect->NextSiblingElement()) {
            const char* name = TextOf(effect);
            const std::int32_t index = name ? SystemEffectTypeFromName(name) : -1;
            // Unknown effect names are left out, and the rest keep the document's order.
            if (index >= 0) descriptor.effectTypes.push_back(index);
        }
        sdks.emplace(id, std::move(descriptor));  // the first entry of an id wins
        ++taken;
    }
    return taken;
}

std::size_t KivProductImplementationFactory::ParseEndpoints(const XMLElement* platform, std::vector<std::string>& types,
                                                            std::map<std::string, BusLayout>& layouts) {
    // The outputs are emptied even when the platform is missing, so the caller never sees old
    // entries.
    types.clear();
    layouts.clear();
    if (platform == nullptr) return 0;
    std::size_t taken = 0;
    for (const XMLElement* endpoint = platform->FirstChildElement("endpoint"); endpoint;
         endpoint = endpoint->NextSiblingElement("endpoint")) {
        const char* type = TextOf(Child(endpoint, "endpoint-type"));
        if (type == nullptr) continue;
        BusLayout layout = ParseBusLayout(endpoint);
        // An endpoint without a known bus is dropped. A bus that is present with an empty chain
        // still has a key in the layout, so such an endpoint is kept.
        if (layout.empty()) continue;
        // When a type occurs twice, the later layout replaces the earlier one, while the type is
        // listed and counted twice.
        layouts[type] = std::move(layout);
        types.emplace_back(type);
        ++taken;
    }
    return taken;
}

BusLayout KivProductImplementationFactory::ParseBusLayout(const XMLElement* endpoint) {
    BusLayout layout;
    const XMLElement* buses = Child(endpoint, "bus-layout");
    if (buses == nullptr) return layout;
    // Looks up the buses by name in index order, so unknown elements are ignored and a missing bus
    // gets no key.
    for (std::uint32_t bus = 0; bus < kBusCount; ++bus)
        if (const XMLElement* element = buses->FirstChildElement(BusNames[bus]))
            layout[bus] = ParseSignalChain(element->FirstChildElement("sdk-signal-chain"));
    return layout;
}

std::vector<ChainItem> KivProductImplementationFactory::ParseSignalChain(const XMLElement* chain) {
    std::vector<ChainItem> items;
    // Items keep the order of the document, which BuildProductImplementation carries over into the
    // bus; one without an id is passed over.
    for (const XMLElement* item = Child(chain, "sdk-chain-item"); item; item = item->NextSiblingElement()) {
        const char* id = TextOf(Child(item, "sdk-xml-id"));
        if (id == nullptr) continue;
        ChainItem chainItem{id, {}};
        const XMLElement* bypass = Child(item, "bypass-modes");
        for (const XMLElement* mode = Child(bypass, "mode"); mode; mode = mode->NextSiblingElement("mode")) {
            const char* name = mode->Attribute("processing-mode");
            if (name == nullptr) continue;
            const std::int32_t index = ProcessingModeFromName(name);
            // An unknown mode name is not dropped but recorded as 7.
            chainItem.bypassProcessingModes.insert(index < 0 ? 7 : index);
        }
        items.push_back(std::move(chainItem));
    }
    return items;
}

KivProductImplementation KivProductImplementationFactory::BuildProductImplementation(
    const BusLayout& layout, const std::map<std::string, SdkDescriptor>& sdks) {
    KivProductImplementation implementation;
    for (std::uint32_t bus = 0; bus < kBusCount; ++bus) {
        const auto chain = layout.find(bus);
        if (chain == layout.end()) continue;
        // The proxy uuid survives on these three buses; on the others it is removed from the copy,
        // and the shared descriptor in sdks is untouched.
        const bool keepsProxy = bus == kBusDsp || bus == kBusMfx || bus == kBusEfx;
        for (const ChainItem& item : chain->second) {
            const auto sdk = sdks.find(item.sdkXmlId);
            // An item naming an unknown SDK is left out and the rest of the chain closes up around
            // it.
            if (sdk == sdks.end()) continue;
            SdkInstanceDescriptor descriptor;
            // Copies just the base part shared by the uses of this SDK; what belongs to this place
            // in the chain is set below.
            static_cast<SdkDescriptor&>(descriptor) = sdk->second;
            descriptor.sdkIndex = 0;
            descriptor.bypassProcessingModes = item.bypassProcessingModes;
            if (!keepsProxy) descriptor.proxyUuid.reset();
            // Both halves of the new element start out as the same descriptor.
            implementation.buses[bus].push_back({descriptor, descriptor});
        }
    }
    return implementation;
}

// Works from the document root with its own local maps and touches no factory state, so it parses
// the SDK list and the platform again on each call.
std::optional<KivProductImplementation> ParseProductImplementationForEndpoint(const XMLElement* root,
                                                                              std::string_view platformName,
                                                                              std::string_view endpointType) {
    if (endpointType.empty()) return std::nullopt;
    std::map<std::string, SdkDescriptor> sdks;
    // Having no SDKs is logged but is not a failure: the lookup continues, and an endpoint that is
    // found gets an implementation with no chain items, as no id can be matched.
    if (KivProductImplementationFactory::ParseSdkDescriptors(root, sdks) == 0)
        KivApoLog(3, "KivProductImplementationFactory::ParseProductImplementationForEndpoint(): No SDK Descriptors found "
                     "in XML file");
    // A string_view need not end in a zero, which the element lookup requires, hence the copy.
    const std::string platformText(platformName);
    const XMLElement* platform = Child(Child(root, "platforms"), platformText.c_str());
    if (platform == nullptr) return std::nullopt;
    std::vector<std::string> types;
    std::map<std::string, BusLayout> layouts;
    if (KivProductImplementationFactory::ParseEndpoints(platform, types, layouts) == 0) return std::nullopt;
    const auto layout = layouts.find(std::string(endpointType));
    // An endpoint type the platform does not list gives no implementation, as opposed to an empty
    // one.
    if (layout == layouts.end()) return std::nullopt;
    return KivProductImplementationFactory::BuildProductImplementation(layout->second, sdks);
}
