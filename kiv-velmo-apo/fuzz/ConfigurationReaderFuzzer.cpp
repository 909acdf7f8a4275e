// libFuzzer entry: every input is read both as a configuration INI file and
// as a platform configuration document. Neither reader may fail other than by
// refusing, and what they give must hold the model's invariants.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "KivConfigIni.h"
#include "KivPlatformConfiguration.h"

namespace {

// Aborts instead of using assert, so the checks also hold in builds with NDEBUG, and libFuzzer
// reports the abort as a crash.
void Require(bool condition) {
    if (!condition) std::abort();
}

void CheckImplementations(const std::map<EndpointType, KivProductImplementation>& implementations) {
    for (const auto& [type, implementation] : implementations) {
        Require(type == kEndpointHeadphones || type == kEndpointSpeakers);
        for (std::uint32_t bus = 0; bus < kBusCount; ++bus) {
            // Only these three buses may carry a proxy UUID in the run descriptor; on the others
            // it must be empty.
            const bool keepsProxy = bus == kBusMfx || bus == kBusEfx || bus == kBusDsp;
            for (const SdkChainEntry& entry : implementation.buses[bus]) {
                Require(entry.compile.sdkIndex == 0 && entry.run.sdkIndex == 0);
                // Neither key ordering before the other means the two are equivalent to a map
                // using this comparison, so a lookup by either finds the same entry.
                Require(!SdkInstanceKeyLess()(entry.compile, entry.run) && !SdkInstanceKeyLess()(entry.run, entry.compile));
                Require(keepsProxy || !entry.run.proxyUuid);
                for (const std::int32_t mode : entry.run.bypassProcessingModes) Require(mode >= 0 && mode <= 7);
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The input has no terminating zero and may be empty, so its length travels with it.
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const ApoConfigIni ini = ParseConfigIni(text);
    if (ini.valid) {
        Require(NormaliseWindowsPath(ini.path) == ini.path);
        if (const auto resolved = ResolveConfiguredPath("C:\\Config\\", ini.path)) {
            const std::string normal = NormaliseWindowsPath(*resolved);
            // An absolute configured path may leave C:, so another drive letter is accepted as
            // long as the result is rooted.
            Require(normal.rfind("C:\\", 0) == 0 || (normal.size() >= 3 && normal[1] == ':' && normal[2] == '\\'));
            Require(normal.find("\\..\\") == std::string::npos);
        }
    }
    const std::string normal = NormaliseWindowsPath(text);
    // Normalising twice must change nothing, whatever the bytes.
    Require(NormaliseWindowsPath(normal) == normal);

    KivProductImplementationFactory factory("fuzz.xml");
    if (factory.LoadPlatformConfigurationText(text)) {
        Require(factory.GetProductUuid() != GUID{});
        std::map<EndpointType, KivProductImplementation> cpu, offload;
        factory.GetCpuProductImplementations(cpu);
        factory.GetOffloadProductImplementations(offload);
        CheckImplementations(cpu);
        CheckImplementations(offload);
        // Without an offload platform the offload map must stay empty.
        Require(factory.HasOffloadPlatform() || offload.empty());
    }
    return 0;
}
