// kiv-platform-config: prints what a platform configuration document gives the
// processing object: the product, the automatic content-mode tables, the SDKs,
// and per platform and endpoint type the chain of every bus in order.
//
//   kiv-platform-config [document]
//
// Without a document, the one the installation under $KIV_SYSTEM_ROOT names
// (platform-configuration.xml, else the Config folder's INI file) is read.
// Exit 0 when the document is read, 1 when it is refused, 2 on bad arguments.
#include <cstdio>
#include <iostream>
#include <map>
#include <string_view>
#include <string>

#include "KivApoNames.h"
#include "KivGuidText.h"
#include "KivPlatformConfiguration.h"
#include "KivProductDefinition.h"

namespace {

// The braced text is 38 characters, so starting at 1 and taking 36 drops both braces and leaves
// the 8-4-4-4-12 form.
std::string Uuid(const GUID& guid) {
    const std::string text = GuidToBracedText(guid);
    return text.substr(1, 36);
}

// N is deduced from the array, so the bound follows the table when names are added; a plain
// pointer will not compile here. A negative index or one at or past N is printed as its number,
// such as "(unlisted 12)".
template <std::size_t N>
std::string Name(const char* const (&names)[N], std::int32_t index) {
    if (index >= 0 && static_cast<std::size_t>(index) < N) return names[index];
    return "(unlisted " + std::to_string(index) + ")";
}

// Takes a pointer and a count because the two mode tables may differ in length. Rows come out in
// ascending index, the map's order. A negative index turns into a huge unsigned number in the
// cast, fails the comparison with count and prints "?" instead of reading before the table.
void PrintModes(const char* title, const std::map<std::int32_t, GUID>& table, const char* const* names, std::size_t count) {
    std::cout << title << ":" << (table.empty() ? " (none)" : "") << "\n";
    for (const auto& [index, uuid] : table)
        std::cout << "  " << (static_cast<std::size_t>(index) < count ? names[index] : "?") << " -> " << Uuid(uuid) << "\n";
}

// Looks up the document's id for an SDK met in a chain, by comparing uuid and parameter version
// together. The uuid alone is not enough when two declarations differ only in version. If two ids
// declare the same pair, the first one in the table's order is printed.
std::string SdkName(const KivProductImplementationFactory& factory, const SdkDescriptor& sdk) {
    for (const auto& [id, declared] : factory.GetSdkDescriptors())
        if (declared.sdkUuid == sdk.sdkUuid && declared.uncompiledParameterVersion == sdk.uncompiledParameterVersion)
            return id;
    return "?";
}

void PrintSdk(const std::string& id, const SdkDescriptor& sdk) {
    std::cout << "  " << id << ": uuid " << Uuid(sdk.sdkUuid) << ", parameters version "
              << sdk.uncompiledParameterVersion << ", output channels " << sdk.minimumOutputChannels << ".."
              << sdk.maximumOutputChannels << ", instance " << sdk.sdkInstanceId;
    // The proxy is optional and must be tested before it is dereferenced.
    if (sdk.proxyUuid) std::cout << ", proxy " << Uuid(*sdk.proxyUuid);
    std::cout << ", effects";
    if (sdk.effectTypes.empty()) std::cout << " (none)";
    for (const std::int32_t type : sdk.effectTypes) std::cout << " " << Name(SystemEffectTypeNames, type);
    std::cout << "\n";
}

// Prints the endpoint types the document lists and, separately, the implementations the factory
// returned, so a type that is listed but got no implementation can be seen by comparing the two.
void PrintPlatform(const KivProductImplementationFactory& factory, const char* name, const GUID& uuid,
                   const std::vector<std::string>& endpointTypes,
                   const std::map<EndpointType, KivProductImplementation>& implementations) {
    // The null case is wrapped in std::string because both branches of the conditional need a
    // common type.
    std::cout << "platform " << name << ": " << (uuid == GUID{} ? std::string("(null uuid)") : Uuid(uuid)) << "\n";
    std::cout << "  endpoint types in the document:";
    for (const std::string& type : endpointTypes) std::cout << " " << type;
    std::cout << (endpointTypes.empty() ? " (none)\n" : "\n");
    for (const auto& [type, implementation] : implementations) {
        // Every type other than headphones is printed with the speakers word, so a further
        // endpoint type would need its own case here.
        std::cout << "  endpoint " << (type == kEndpointHeadphones ? kHeadphonesWord : kSpeakersWord) << ":\n";
        // The bus number indexes both the implementation's buses and BusNames, which therefore
        // have to keep the same order. An empty bus still gets its line.
        for (std::uint32_t bus = 0; bus < kBusCount; ++bus) {
            const auto& chain = implementation.buses[bus];
            std::cout << "    " << BusNames[bus] << ":" << (chain.empty() ? " (empty)" : "") << "\n";
            // Numbering restarts for each bus and is incremented before printing, so the first
            // entry is 1.
            int position = 0;
            for (const SdkChainEntry& entry : chain) {
                const SdkInstanceDescriptor& sdk = entry.run;
                std::cout << "      " << ++position << ". " << SdkName(factory, sdk) << " " << Uuid(sdk.sdkUuid)
                          << " v" << sdk.uncompiledParameterVersion;
                if (sdk.proxyUuid) std::cout << " proxy " << Uuid(*sdk.proxyUuid);
                if (!sdk.bypassProcessingModes.empty()) {
                    std::cout << " bypass in";
                    for (const std::int32_t mode : sdk.bypassProcessingModes)
                        std::cout << " " << Name(ProcessingModeNames, mode);
                }
                std::cout << "\n";
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const char* usage = "usage: kiv-platform-config [document]\n";
    if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
        std::cout << usage;
        return 0;
    }
    // A lone argument starting with a dash is taken for an unknown option, so a document named
    // "-a.xml" has to be given as "./-a.xml".
    if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
        std::cerr << usage;
        return 2;
    }
    std::string document;
    if (argc == 2) {
        document = argv[1];
    } else {
        const auto selected = SelectConfigurationFile();
        if (!selected) {
            std::cerr << "the installation names no platform configuration document\n";
            return 1;
        }
        document = *selected;
    }
    // Loading has to succeed before the getters below are used; on refusal nothing goes to
    // standard output.
    KivProductImplementationFactory factory(document);
    if (!factory.LoadPlatformConfiguration()) {
        std::cerr << "refused: " << document << "\n";
        return 1;
    }
    std::cout << "document: " << document << "\n";
    std::cout << "product uuid: " << Uuid(factory.GetProductUuid()) << "\n";
    PrintModes("automatic modes", factory.GetAutomaticModeTable(), ProcessingModeNames, std::size(ProcessingModeNames));
    PrintModes("codec-vendor automatic modes", factory.GetOslAutomaticModeTable(), ContentModeNames,
               std::size(ContentModeNames));
    std::cout << "sdks:" << (factory.GetSdkDescriptors().empty() ? " (none)" : "") << "\n";
    for (const auto& [id, sdk] : factory.GetSdkDescriptors()) PrintSdk(id, sdk);
    // The factory fills these maps by reference. The offload map is filled only when the document
    // has that platform, while the cpu platform is printed unconditionally.
    std::map<EndpointType, KivProductImplementation> cpu, offload;
    factory.GetCpuProductImplementations(cpu);
    PrintPlatform(factory, "cpu", factory.GetCpuPlatformUuid(), factory.GetCpuEndpointTypes(), cpu);
    if (factory.HasOffloadPlatform()) {
        factory.GetOffloadProductImplementations(offload);
        PrintPlatform(factory, "offload", factory.GetOffloadPlatformUuid(), factory.GetOffloadEndpointTypes(), offload);
    } else {
        std::cout << "platform offload: (none)\n";
    }
    return 0;
}
