// Cost of the processor chain of the sample platform configuration (content
// equalizer, dialog enhancement, parametric equalizer; sfx, speakers) per
// 256-frame stereo block at 48 kHz, every filter of both equalizers active and
// the dialog enhancement at its full level, next to the same chain with its
// default settings; each also as a share of the block's real
// time (256 / 48000 s = 5.33 ms). And the whole processing object per
// 480-frame engine period on the settings the hub writes from the sample
// tuning package, as a share of the period's 10 ms.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#ifdef KIV_SAMPLE_TUNING_DOCUMENTS
#include <fstream>

#include "KivApoClasses.h"
#include "kiv/app-utils/HubPluginHost.h"
#include "kiv/device-manager/Device.h"
#include "kiv/device-manager/KivEndpointCapx.h"
#include "kiv/hub-handlers/ProductTuningWriter.h"
#include "kiv/hub-handlers/TuningManager.h"
#include "kiv/platform/DeviceProperties.h"
#include "kiv/platform/Endpoints.h"
#include "kiv/platform/Utf16.h"
#include "kiv/tuning-model/TuningModel.h"
#endif
#include "KivApoLog.h"
#include "KivProductDefinition.h"
#include "KivSdkCompilerSet.h"
#include "KivSdkProcessorList.h"
#include "kiv/bench/Comparison.h"
#include "kiv/content-eq/ContentEqModule.h"
#include "kiv/dialog-enhancement/DialogEnhancementModule.h"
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
    const std::filesystem::path& Path() const { return m_path; }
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

// Every filter of the default image made a peaking filter, spread over the
// band; the dialog enhancement at its full level.
std::vector<std::uint8_t> AllFiltersActive(const GUID& sdk, const std::vector<std::uint8_t>& defaults) {
    std::vector<std::uint8_t> image;
    std::uint64_t size = 0, imageSize = 0;
    if (sdk == KivDialogEnhancementUuid) {
        KivDialogEnhancementParameters params{};
        if (kivDialogEnhancementReadParametersImage(defaults.data(), defaults.size(), &params, sizeof(params)) != 0)
            return image;
        params.level = 1.0f;
        if (kivDialogEnhancementGetParametersImageSize(&params, &imageSize) != 0) return image;
        image.resize(imageSize);
        if (kivDialogEnhancementWriteParametersImage(image.data(), &params) != 0) image.clear();
    } else if (sdk == KivContentEqUuid) {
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


#ifdef KIV_SAMPLE_TUNING_DOCUMENTS
namespace ptm = Kiv::Audio::ProductTuningModel;

const std::u16string kSpeakers = u"{0.0.0.00000000}.{bb000000-0000-4000-8000-000000000001}";

// Copies the ':'-separated libraries into a folder of their own.
std::string StageLibraries(const std::filesystem::path& folder, const char* libraries) {
    std::filesystem::create_directories(folder);
    std::stringstream list(libraries);
    for (std::string library; std::getline(list, library, ':');)
        std::filesystem::copy_file(library, folder / std::filesystem::path(library).filename());
    return folder.string();
}

// A speaker endpoint whose stores the hub's tuning writer filled from the
// sample documents, with the product's first content mode active as the
// hub's processing state starts; false when any step fails.
bool WriteSampleTuning(const std::filesystem::path& root) {
    Kiv::Service::InitialiseSdkPluginRegistry(StageLibraries(root / "hub-sdks", KIV_HUB_DEFINITIONS));
    Kiv::Service::InitialiseTranslatorPluginRegistry(StageLibraries(root / "hub-translators", KIV_HUB_TRANSLATOR));
    std::ifstream product(std::string(KIV_SAMPLE_TUNING_DOCUMENTS) + "/ProductConfiguration.xml");
    std::ifstream package(std::string(KIV_SAMPLE_TUNING_DOCUMENTS) + "/TuningPackage.xml");
    auto documents = ptm::ParseTuningModelDocuments(product, package);
    const KivUuid productId = documents.productConfiguration->uuid().ToKivUuid();
    if (Kiv::Platform::AddEndpoint(
            {kSpeakers, eRender, DEVICE_STATE_ACTIVE, {KivUuidToGuid(productId), CLSID_KivApoSFXCOM, CLSID_KivApoMFXCOM}}) !=
        S_OK)
        return false;
    IPropertyStore* properties = nullptr;
    if (Kiv::Platform::OpenPropertyStore({kSpeakers, Kiv::Platform::StoreKind::Device, GUID_NULL}, STGM_READWRITE,
                                         &properties) != S_OK)
        return false;
    PROPVARIANT value;
    InitPropVariantFromUInt32(1, &value);  // speakers
    properties->SetValue(PKEY_AudioEndpoint_FormFactor, value);
    InitPropVariantFromString(u"{0BBDD0B1-7731-7448-99E1-5EBE8F814426}", &value);
    properties->SetValue(PKEY_AudioEndpoint_GUID, value);
    PropVariantClear(&value);
    properties->Release();

    KivProductControllerCapx controller(productId);
    std::vector<Kiv::Audio::DeviceManager::Device> devices;
    std::vector<std::unique_ptr<IKivEndpoint>> endpoints;
    Kiv::Audio::DeviceManager::Device device(Kiv::Platform::Utf16ToUtf8(kSpeakers));
    device.endpoint.emplace("Speakers", ptm::DeviceType::internalSpeaker, ptm::EndpointNature::render);
    device.state = Kiv::Audio::DeviceManager::DeviceState::active;
    devices.push_back(device);
    endpoints.push_back(controller.CreateEndpoint(device.id));
    TuningManager tuning(*documents.productConfiguration, devices, endpoints, nullptr);
    ProductTuningWriter writer(*documents.productConfiguration, *documents.tuningPackage, devices, endpoints, tuning);
    if (!writer.UpdatePersistentStoreForDevice(devices.front())) return false;
    IKivEndpoint& endpoint = *endpoints.front();
    endpoint.StartTransaction();
    endpoint.SetActiveContentMode(documents.productConfiguration->contentModes().front().uuid().ToKivUuid());
    endpoint.SetBasicAutoMode(false);
    return endpoint.StopTransaction(true);
}

// The processing object initialised on the endpoint and locked for 480-frame
// stereo periods at 48 kHz, once for every repetition.
class SampleTuningStream {
public:
    static constexpr std::uint32_t kPeriod = 480;

    explicit SampleTuningStream(const std::filesystem::path& root) {
        try {
            if (!WriteSampleTuning(root)) {
                m_error = "the sample tuning was not written";
                return;
            }
        } catch (const std::exception& error) {
            m_error = error.what();
            return;
        }
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        IMMDeviceEnumerator* enumerator = nullptr;
        IMMDeviceCollection* collection = nullptr;
        if (CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                             reinterpret_cast<void**>(&enumerator)) != S_OK ||
            enumerator->EnumAudioEndpoints(eRender, DEVICE_STATEMASK_ALL, &collection) != S_OK) {
            m_error = "no device collection";
            return;
        }
        m_apo->AddRef();
        APOInitSystemEffects3 init{};
        init.APOInit.cbSize = sizeof(init);
        init.AudioProcessingMode = AUDIO_SIGNALPROCESSINGMODE_DEFAULT;
        init.pDeviceCollection = collection;
        m_apo->Initialize(sizeof(init), reinterpret_cast<BYTE*>(&init));
        collection->Release();
        enumerator->Release();
        const UNCOMPRESSEDAUDIOFORMAT format{KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 2, 4, 32, 48000.0f, 0};
        IAudioMediaType* type = nullptr;
        CreateAudioMediaTypeFromUncompressedAudioFormat(&format, &type);
        APO_CONNECTION_DESCRIPTOR in{}, out{};
        in.pFormat = out.pFormat = type;
        in.u32MaxFrameCount = out.u32MaxFrameCount = kPeriod;
        APO_CONNECTION_DESCRIPTOR* ins[] = {&in};
        APO_CONNECTION_DESCRIPTOR* outs[] = {&out};
        m_apo->LockForProcess(1, ins, 1, outs);
        type->Release();
        // Every effect of the chain runs on its tuned parameters.
        std::vector<SdkChainEntry> chain;
        if (m_apo->GetProduct() != nullptr) m_apo->GetProduct()->GetSdkInstanceDescriptors(chain);
        bool running = m_apo->IsEffectChainRunning() && !m_apo->IsBypassProcessing() && !chain.empty();
        for (const SdkChainEntry& entry : chain) running = running && m_apo->GetProcessorList()->IsSdkEnabled(entry.run);
        if (!running) m_error = "the sample tuning's chain is not running";
    }
    ~SampleTuningStream() {
        m_apo->UnlockForProcess();
        m_apo->Release();
        CoUninitialize();
    }
    const std::string& Error() const { return m_error; }
    KivApoSfx& Apo() { return *m_apo; }

private:
    KivApoSfx* m_apo = new KivApoSfx();
    std::string m_error;
};

std::unique_ptr<SampleTuningStream> g_sampleStream;

// One engine period of the locked object, input refilled before each call
// (the object builds its output in place).
void SampleTuningPeriod(benchmark::State& state, const std::filesystem::path* root) {
    constexpr std::uint32_t kPeriod = SampleTuningStream::kPeriod;
    if (!g_sampleStream) g_sampleStream = std::make_unique<SampleTuningStream>(*root);
    if (!g_sampleStream->Error().empty()) return state.SkipWithError(g_sampleStream->Error().c_str());
    std::vector<float> source(2 * kPeriod), buffer(2 * kPeriod), output(2 * kPeriod);
    for (std::uint32_t f = 0; f < kPeriod; ++f)
        source[2 * f] = source[2 * f + 1] = float(0.25 * std::sin(2.0 * M_PI * 1000.0 * f / 48000.0));
    APO_CONNECTION_PROPERTY input{reinterpret_cast<UINT_PTR>(buffer.data()), kPeriod, BUFFER_VALID,
                                  APO_CONNECTION_PROPERTY_SIGNATURE};
    APO_CONNECTION_PROPERTY result{reinterpret_cast<UINT_PTR>(output.data()), 0, BUFFER_VALID,
                                   APO_CONNECTION_PROPERTY_SIGNATURE};
    APO_CONNECTION_PROPERTY* inputs[] = {&input};
    APO_CONNECTION_PROPERTY* outputs[] = {&result};
    KivApoSfx& apo = g_sampleStream->Apo();
    for (auto _ : state) {
        std::copy(source.begin(), source.end(), buffer.begin());
        apo.APOProcess(1, inputs, 1, outputs);
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
    }
    const double periods = static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations() * kPeriod);
    state.counters["call_us"] =
        benchmark::Counter(periods * 1e-6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["rt_share"] =
        benchmark::Counter(periods * kPeriod / 48000.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
#endif

}  // namespace

int main(int argc, char** argv) {
    BenchRoot root;
    KivApoLogInit();
    KivBench::Register("apo-chain/256-frame-stereo-48k", "ours", ChainBlock, true);
    KivBench::Register("apo-chain/256-frame-stereo-48k", "default-settings", ChainBlock, false);
#ifdef KIV_SAMPLE_TUNING_DOCUMENTS
    KivBench::Register("apo-chain/480-frame-period-sample-tuning", "ours", SampleTuningPeriod, &root.Path());
#endif
    const int result = KivBench::Main(argc, argv);
#ifdef KIV_SAMPLE_TUNING_DOCUMENTS
    g_sampleStream.reset();
#endif
    return result;
}
