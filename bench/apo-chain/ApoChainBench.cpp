// Cost of the processor chain of the sample platform configuration (content
// equalizer, then parametric equalizer; sfx, speakers) per 256-frame stereo
// block at 48 kHz, every filter of both equalizers active, next to the same
// chain with its default settings; each also as a share of the block's real
// time (256 / 48000 s = 5.33 ms).
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "KivApoLog.h"
#include "KivProductDefinition.h"
#include "KivSdkCompilerSet.h"
#include "KivSdkProcessorList.h"
#include "kiv/bench/Comparison.h"
#include "kiv/content-eq/ContentEqModule.h"
#include "kiv/peq/ParametricEqModule.h"
#include "kiv/platform/SystemRoot.h"

namespace {

constexpr SystemConfiguration kStereo48k{{48000, 256, 2}, {48000, 256, 2}};

// A system root of the benchmark's own with the plug-ins and the sample configuration.
class BenchRoot {
public:
    BenchRoot() {
        char pattern[] = "/tmp/kiv-apo-chain-bench-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) std::abort();
        m_path = pattern;
        ::setenv(Kiv::Platform::kSystemRootVariable, pattern, 1);
        const auto plugins = Kiv::Platform::MapWindowsPath(kKivApoPluginFolder);
        std::filesystem::create_directories(plugins);
        std::stringstream list(KIV_CHAIN_PLUGINS);
        for (std::string library; std::getline(list, library, '|');)
            std::filesystem::copy_file(library, plugins / std::filesystem::path(library).filename());
        const auto document = Kiv::Platform::MapWindowsPath(kKivApoPlatformConfigurationFile);
        std::filesystem::create_directories(document.parent_path());
        std::filesystem::copy_file(KIV_SAMPLE_PLATFORM_CONFIGURATION, document);
    }
    ~BenchRoot() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }

private:
    std::filesystem::path m_path;
};

struct Aligned {
    explicit Aligned(std::uint64_t size) : bytes(static_cast<std::uint8_t*>(std::aligned_alloc(32, (size + 31) / 32 * 32))) {
        std::memset(bytes, 0, (size + 31) / 32 * 32);
    }
    ~Aligned() { std::free(bytes); }
    std::uint8_t* bytes;
};

// Every filter of the default image made a peaking filter, spread over the band.
std::vector<std::uint8_t> AllFiltersActive(const GUID& sdk, const std::vector<std::uint8_t>& defaults) {
    std::vector<std::uint8_t> image;
    std::uint64_t size = 0, imageSize = 0;
    if (sdk == KivContentEqUuid) {
        if (kivContentEqGetParametersSizeFromImage(defaults.data(), defaults.size(), &size) != 0) return image;
        Aligned record(size);
        auto* params = reinterpret_cast<KivContentEqParameters*>(record.bytes);
        if (kivContentEqReadParametersImage(defaults.data(), defaults.size(), params) != 0) return image;
        for (std::uint32_t i = 0; i < params->filterCount; ++i)
            params->filters[i] = {KivEqTopologyButterworth, KivEqTypePeaking, 2, 100.0f * float(i + 1), 1.0f, 1.0f};
        kivContentEqGetParametersImageSize(params, &imageSize);
        image.resize(imageSize);
        if (kivContentEqWriteParametersImage(image.data(), params) != 0) image.clear();
    } else {
        if (kivParametricEqualizerGetParametersSizeFromImage(defaults.data(), defaults.size(), &size) != 0) return image;
        Aligned record(size);
        auto* params = reinterpret_cast<KivParametricEqualizerParameters*>(record.bytes);
        if (kivParametricEqualizerReadParametersImage(defaults.data(), defaults.size(), params, size) != 0) return image;
        for (std::uint32_t i = 0; i < params->numFilters; ++i)
            params->filters[i] = {KivEqTopologyButterworth, KivEqTypePeaking, 2, 150.0f * float(i + 1), 1.0f, -1.0f, i % 2};
        kivParametricEqualizerGetParametersImageSize(params, &imageSize);
        image.resize(imageSize);
        if (kivParametricEqualizerWriteParametersImage(image.data(), params) != 0) image.clear();
    }
    return image;
}

void ChainBlock(benchmark::State& state, bool tuned) {
    std::vector<SdkChainEntry> chain;
    auto definition = CreateKivProductDefinition(kKivApoSfxInfo, GUID{}, kEndpointSpeakers);
    if (definition == nullptr || !definition->LoadProductImplementation()) return state.SkipWithError("no product");
    definition->GetSdkInstanceDescriptors(chain);
    auto list = CreateSdkProcessorList(kKivApoSfxInfo, chain, kKivApoPluginFolder);
    if (list == nullptr || !list->Initialise() ||
        !list->ConfigureSdksForOffload(kStereo48k, u"bench", std::nullopt, kEndpointSpeakers))
        return state.SkipWithError("chain not configured");
    auto compilers = CreateSdkCompilerSet(chain, kKivApoPluginFolder, kStereo48k.input);
    if (compilers == nullptr) return state.SkipWithError("no compilers");
    std::vector<SdkInstanceSettings> settings;
    for (const SdkChainEntry& entry : chain) {
        std::vector<std::uint8_t> image;
        compilers->GetDefaultParameters(entry.compile, image);
        if (tuned) image = AllFiltersActive(entry.compile.sdkUuid, image);
        CompiledParameterEntry compiled;
        compiled.bytes.resize(compilers->GetMaxCompiledParametersSize());
        if (!compilers->CompileParametersForSdkInstance(entry.compile, entry.compile.systemConfiguration, image, compiled))
            return state.SkipWithError("compile failed");
        settings.push_back({entry.run, compiled, true});
    }
    if (!list->InitialiseSdkChain(settings)) return state.SkipWithError("chain not initialised");

    Aligned memory(2 * 256 * sizeof(float));
    float* channels[2] = {reinterpret_cast<float*>(memory.bytes), reinterpret_cast<float*>(memory.bytes) + 256};
    for (int i = 0; i < 256; ++i) channels[0][i] = channels[1][i] = float(0.25 * std::sin(0.05 * i));
    for (auto _ : state) {
        list->ProcessBlock(channels);
        benchmark::DoNotOptimize(channels[0]);
        benchmark::ClobberMemory();
        // Keep the level steady so that no denormals build up.
        channels[0][0] = channels[1][0] = 0.25f;
    }
    list->Uninitialise();
    state.SetItemsProcessed(state.iterations() * 256);
    const double blocks = static_cast<double>(state.iterations());
    state.counters["block_us"] =
        benchmark::Counter(blocks * 1e-6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["rt_share"] =
        benchmark::Counter(blocks * 256.0 / 48000.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

int main(int argc, char** argv) {
    BenchRoot root;
    KivApoLogInit();
    KivBench::Register("apo-chain/256-frame-stereo-48k", "ours", ChainBlock, true);
    KivBench::Register("apo-chain/256-frame-stereo-48k", "default-settings", ChainBlock, false);
    return KivBench::Main(argc, argv);
}
