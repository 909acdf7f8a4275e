// The platform configuration document: the product uuid, the CPU and the
// optional offload platform with the SDK chains of each endpoint type, the
// SDKs, and the automatic content-mode tables. Read with tinyxml2 into the
// product model; reading never throws: a document is refused as a whole, or
// a part of it that is not usable is left out.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "KivProductModel.h"

namespace tinyxml2 {
class XMLDocument;
class XMLElement;
}  // namespace tinyxml2

// One item of a bus's signal chain: the sdk-xml-id it names and its bypass modes.
struct ChainItem {
    std::string sdkXmlId;
    std::set<std::int32_t> bypassProcessingModes;
};
// Bus index (KivBus) -> the chain of that bus; only the buses laid out.
using BusLayout = std::map<std::uint32_t, std::vector<ChainItem>>;

class KivProductImplementationFactory {
public:
    // The path is a Windows path (mapped under the system root when opened)
    // or a path of this machine.
    explicit KivProductImplementationFactory(std::string documentPath);

    // [configuration thread] Reads the document and fills the tables. False
    // for an extension other than exactly ".xml" or ".XML", a document that
    // cannot be loaded or parsed, a wrong root element, a missing or malformed
    // product uuid, a malformed cpu platform uuid or a missing cpu platform.
    bool LoadPlatformConfiguration();
    // The same from the document's text (the extension is not checked).
    bool LoadPlatformConfigurationText(std::string_view xml);

    const GUID& GetProductUuid() const noexcept { return m_productUuid; }
    const GUID& GetCpuPlatformUuid() const noexcept { return m_cpuPlatformUuid; }
    const GUID& GetOffloadPlatformUuid() const noexcept { return m_offloadPlatformUuid; }
    std::map<std::int32_t, GUID> GetAutomaticModeTable() const { return m_automaticModes; }
    std::map<std::int32_t, GUID> GetOslAutomaticModeTable() const { return m_oslAutomaticModes; }

    // Every implementation whose endpoint-type text names an endpoint type,
    // copied under that type (overwriting an entry of the output).
    void GetCpuProductImplementations(std::map<EndpointType, KivProductImplementation>& out) const;
    void GetOffloadProductImplementations(std::map<EndpointType, KivProductImplementation>& out) const;

    // What the document declares, for tools: the SDK entries by sdk-xml-id,
    // and the endpoint-type texts of each platform in document order.
    const std::map<std::string, SdkDescriptor>& GetSdkDescriptors() const noexcept { return m_sdks; }
    const std::vector<std::string>& GetCpuEndpointTypes() const noexcept { return m_cpuEndpointTypes; }
    const std::vector<std::string>& GetOffloadEndpointTypes() const noexcept { return m_offloadEndpointTypes; }
    bool HasOffloadPlatform() const noexcept { return m_hasOffload; }

    // Readers of the document's parts (in the order the document is read).
    // The SDK entries under the root's "sdks"; the first entry of an sdk-xml-id
    // wins; the count taken, repeats included.
    static std::size_t ParseSdkDescriptors(const tinyxml2::XMLElement* root, std::map<std::string, SdkDescriptor>& sdks);
    // The endpoints of a platform element: tables cleared, then every endpoint
    // with an endpoint type and at least one bus; the count taken.
    static std::size_t ParseEndpoints(const tinyxml2::XMLElement* platform, std::vector<std::string>& types,
                                      std::map<std::string, BusLayout>& layouts);
    static BusLayout ParseBusLayout(const tinyxml2::XMLElement* endpoint);
    static std::vector<ChainItem> ParseSignalChain(const tinyxml2::XMLElement* chain);
    static KivProductImplementation BuildProductImplementation(const BusLayout& layout,
                                                               const std::map<std::string, SdkDescriptor>& sdks);

private:
    bool ReadDocument(const tinyxml2::XMLDocument& document);
    void Clear();

    std::string m_documentPath;
    GUID m_productUuid{};
    GUID m_cpuPlatformUuid{};
    GUID m_offloadPlatformUuid{};
    bool m_hasOffload = false;
    std::map<std::string, KivProductImplementation> m_cpuImplementations;
    std::vector<std::string> m_cpuEndpointTypes;
    std::map<std::string, BusLayout> m_cpuLayouts;
    std::map<std::string, KivProductImplementation> m_offloadImplementations;
    std::vector<std::string> m_offloadEndpointTypes;
    std::map<std::string, BusLayout> m_offloadLayouts;
    std::map<std::int32_t, GUID> m_automaticModes;
    std::map<std::int32_t, GUID> m_oslAutomaticModes;
    std::map<std::string, SdkDescriptor> m_sdks;
};

// The chains of one endpoint type on one platform ("cpu" or "offload"); none
// for an empty endpoint type, a missing platform, or a platform without an
// endpoint of that type.
std::optional<KivProductImplementation> ParseProductImplementationForEndpoint(const tinyxml2::XMLElement* root,
                                                                              std::string_view platformName,
                                                                              std::string_view endpointType);
