// Costs of the processing chains of the sample product, every one on fresh
// music-like stereo input at 48 kHz, its output checked to be finite:
// - the speakers' source-bus processor chain of the sample platform
//   configuration (content equalizer, dialog enhancement, parametric
//   equalizer) per 256-frame block, every filter of both equalizers active and
//   the dialog enhancement at its full level, and with its default settings;
// - the whole processing object on each of the six buses of the sample
//   configuration (speakers and headphones; source, mixer and group bus) per
//   480-frame engine period, on the settings the hub writes from the sample
//   tuning package, in each content mode of the product: every case makes
//   its own objects in its own mode (checked before the timing), and reports
//   the heap each bus's object holds;
// - each endpoint's three buses in turn (its total) in each mode, as a hot
//   loop and paced: one period every 10 ms, as apo-host --realtime hands them
//   over (the wait outside the timing), with the 99th percentile of the
//   periods' thread CPU time;
// - each endpoint's total, paced, while its content mode changes every
//   100 ms (every mode of the product in turn, every object told): the 99th
//   percentile of the periods' thread CPU time, also as a share of the 10 ms
//   period.
// The input of every period is taken from music-like signal made once before
// any case runs. Costs are reported as costs (thread CPU time and share of
// real time), not as ratios; after the table come the goals: per endpoint and
// mode the total under 1% of a core in the hot loop and its paced p99 under
// 3% of the period, and per endpoint the p99 with the mode changing.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <malloc.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#ifdef KIV_SAMPLE_TUNING_DOCUMENTS
#include <fstream>

#include "KivApoClasses.h"
#include "kiv/app-utils/HubPluginHost.h"
#include "kiv/device-manager/Device.h"
#include "kiv/device-manager/EndpointStoreKeys.h"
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
#include "kiv/clear-dialogue/ClearDialogueModule.h"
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
        // Every library before the first run: the object scans its plug-in
        // folder once.
        std::stringstream list(KIV_CHAIN_PLUGINS);
        for (std::string library; std::getline(list, library, '|');)
            std::filesystem::copy_file(library, plugins / std::filesystem::path(library).filename(),
                                       std::filesystem::copy_options::skip_existing);
#ifdef KIV_APO_SAMPLE_LIBRARIES
        std::stringstream sample(KIV_APO_SAMPLE_LIBRARIES);
        for (std::string library; std::getline(sample, library, ':');)
            std::filesystem::copy_file(library, plugins / std::filesystem::path(library).filename(),
                                       std::filesystem::copy_options::skip_existing);
#endif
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
// band; the dialog enhancement and clear dialogue at their full levels;
// any other effect on its defaults.
std::vector<std::uint8_t> AllFiltersActive(const GUID& sdk, const std::vector<std::uint8_t>& defaults) {
    std::vector<std::uint8_t> image;
    std::uint64_t size = 0, imageSize = 0;
    if (sdk == KivClearDialogueUuid) {
        KivClearDialogueParameters params{};
        if (kivClearDialogueReadParametersImage(defaults.data(), defaults.size(), &params, sizeof(params)) != 0)
            return image;
        params.level = 24;
        if (kivClearDialogueGetParametersImageSize(&params, &imageSize) != 0) return image;
        image.resize(imageSize);
        if (kivClearDialogueWriteParametersImage(image.data(), &params) != 0) image.clear();
    } else if (sdk == KivDialogEnhancementUuid) {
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
    } else if (sdk == KivParametricEqualizerUuid) {
        if (kivParametricEqualizerGetParametersSizeFromImage(defaults.data(), defaults.size(), &size) != 0) return image;
        Aligned record(size);
        auto* params = reinterpret_cast<KivParametricEqualizerParameters*>(record.bytes);
        if (kivParametricEqualizerReadParametersImage(defaults.data(), defaults.size(), params, size) != 0) return image;
        for (std::uint32_t i = 0; i < params->numFilters; ++i)
            params->filters[i] = {KivEqTopologyButterworth, KivEqTypePeaking, 2, 150.0f * float(i + 1), 1.0f, -1.0f, i % 2};
        kivParametricEqualizerGetParametersImageSize(params, &imageSize);
        image.resize(imageSize);
        if (kivParametricEqualizerWriteParametersImage(image.data(), params) != 0) image.clear();
    } else {
        image = defaults;  // an effect without filters (the downmix) as it comes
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
    KivBench::Signal signal(2, 48000.0);
    KivBench::FiniteWatch finite;
    for (auto _ : state) {
        signal.Next(channels, 256);
        list->ProcessBlock(channels);
        finite.Add(channels[0], 256);
        finite.Add(channels[1], 256);
        benchmark::ClobberMemory();
    }
    list->Uninitialise();
    if (!finite.Check(state)) return;
    state.SetItemsProcessed(state.iterations() * 256);
    KivBench::SetAudioPerIteration(state, 256.0 / 48000.0);
}


#ifdef KIV_SAMPLE_TUNING_DOCUMENTS
namespace ptm = Kiv::Audio::ProductTuningModel;

constexpr std::uint32_t kPeriod = 480;

struct EndpointInfo {
    const char* name;  // in the benchmark names
    const char* what;  // in the tuning documents
    std::u16string id;
    const char16_t* guid;
    std::uint32_t formFactor;
    ptm::DeviceType::value deviceType;
};

const EndpointInfo kEndpoints[] = {
    {"speakers", "Speakers", u"{0.0.0.00000000}.{bb000000-0000-4000-8000-000000000001}",
     u"{0BBDD0B1-7731-7448-99E1-5EBE8F814426}", 1, ptm::DeviceType::internalSpeaker},
    {"headphones", "Headphones", u"{0.0.0.00000000}.{bb000000-0000-4000-8000-000000000002}",
     u"{0BBDD0B2-7731-7448-99E1-5EBE8F814426}", 3, ptm::DeviceType::headphones},
};

// Copies the ':'-separated libraries into a folder (skipping those already there).
std::string StageLibraries(const std::filesystem::path& folder, const char* libraries) {
    std::filesystem::create_directories(folder);
    std::stringstream list(libraries);
    for (std::string library; std::getline(list, library, ':');)
        std::filesystem::copy_file(library, folder / std::filesystem::path(library).filename(),
                                   std::filesystem::copy_options::skip_existing);
    return folder.string();
}

// Both endpoints with the stores the hub's tuning writer filled from the
// sample documents, the product's first content mode active; the product
// and its content modes, or an error.
struct SampleTuning {
    KivUuid product{};
    std::vector<KivUuid> modes;
    std::vector<std::string> names;  // lower case, '-' for spaces
    std::string error;
};

SampleTuning WriteSampleTuning(const std::filesystem::path& root) {
    SampleTuning result;
    Kiv::Service::InitialiseSdkPluginRegistry(StageLibraries(root / "hub-sdks", KIV_HUB_DEFINITIONS));
    Kiv::Service::InitialiseTranslatorPluginRegistry(StageLibraries(root / "hub-translators", KIV_HUB_TRANSLATOR));
    std::ifstream product(std::string(KIV_SAMPLE_TUNING_DOCUMENTS) + "/ProductConfiguration.xml");
    std::ifstream package(std::string(KIV_SAMPLE_TUNING_DOCUMENTS) + "/TuningPackage.xml");
    auto documents = ptm::ParseTuningModelDocuments(product, package);
    result.product = documents.productConfiguration->uuid().ToKivUuid();
    const auto& modes = documents.productConfiguration->contentModes();
    if (modes.size() < 2) {
        result.error = "the sample product has fewer than two content modes";
        return result;
    }
    for (const auto& mode : modes) {
        result.modes.push_back(mode.uuid().ToKivUuid());
        std::string name = mode.name();
        for (char& c : name) c = c == ' ' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        result.names.push_back(name);
    }
    KivProductControllerCapx controller(result.product);
    std::vector<Kiv::Audio::DeviceManager::Device> devices;
    std::vector<std::unique_ptr<IKivEndpoint>> endpoints;
    for (const EndpointInfo& e : kEndpoints) {
        if (Kiv::Platform::AddEndpoint({e.id, eRender, DEVICE_STATE_ACTIVE,
                                        {KivUuidToGuid(result.product), CLSID_KivApoSFXCOM, CLSID_KivApoMFXCOM,
                                         CLSID_KivApoEFXCOM}}) != S_OK) {
            result.error = "the endpoint was not added";
            return result;
        }
        IPropertyStore* properties = nullptr;
        if (Kiv::Platform::OpenPropertyStore({e.id, Kiv::Platform::StoreKind::Device, GUID_NULL}, STGM_READWRITE,
                                             &properties) != S_OK) {
            result.error = "no property store";
            return result;
        }
        PROPVARIANT value;
        InitPropVariantFromUInt32(e.formFactor, &value);
        properties->SetValue(PKEY_AudioEndpoint_FormFactor, value);
        InitPropVariantFromString(e.guid, &value);
        properties->SetValue(PKEY_AudioEndpoint_GUID, value);
        PropVariantClear(&value);
        properties->Release();
        Kiv::Audio::DeviceManager::Device device(Kiv::Platform::Utf16ToUtf8(e.id));
        device.endpoint.emplace(e.what, e.deviceType, ptm::EndpointNature::render);
        device.state = Kiv::Audio::DeviceManager::DeviceState::active;
        devices.push_back(device);
        endpoints.push_back(controller.CreateEndpoint(device.id));
    }
    TuningManager tuning(*documents.productConfiguration, devices, endpoints, nullptr);
    ProductTuningWriter writer(*documents.productConfiguration, *documents.tuningPackage, devices, endpoints, tuning);
    for (std::size_t i = 0; i < devices.size(); ++i) {
        if (!writer.UpdatePersistentStoreForDevice(devices[i])) {
            result.error = "the sample tuning was not written";
            return result;
        }
        IKivEndpoint& endpoint = *endpoints[i];
        endpoint.StartTransaction();
        endpoint.SetActiveContentMode(result.modes[0]);
        endpoint.SetBasicAutoMode(false);
        if (!endpoint.StopTransaction(true)) result.error = "the content mode was not stored";
    }
    return result;
}

// A device collection of one endpoint: the object takes the last device of
// its collection as its own.
class OneDevice final : public IMMDeviceCollection {
public:
    explicit OneDevice(IMMDevice* device) : m_device(device) {}
    ~OneDevice() {
        if (m_device != nullptr) m_device->Release();
    }
    STDMETHOD(QueryInterface)(REFIID iid, void** object) override {
        *object = nullptr;
        if (iid != IID_IUnknown && iid != IID_IMMDeviceCollection) return E_NOINTERFACE;
        *object = this;
        return S_OK;
    }
    STDMETHOD_(ULONG, AddRef)() override { return 2; }  // lives as long as its stream
    STDMETHOD_(ULONG, Release)() override { return 1; }
    STDMETHOD(GetCount)(UINT* count) override {
        *count = m_device != nullptr ? 1 : 0;
        return S_OK;
    }
    STDMETHOD(Item)(UINT index, IMMDevice** device) override {
        if (index != 0 || m_device == nullptr) return E_INVALIDARG;
        m_device->AddRef();
        *device = m_device;
        return S_OK;
    }

private:
    IMMDevice* m_device;
};

// One processing object initialised on one endpoint and locked for 480-frame
// stereo periods at 48 kHz.
class BusStream {
public:
    BusStream(KivApoBaseAdapter* apo, IMMDeviceEnumerator& enumerator, const EndpointInfo& endpoint) : m_apo(apo) {
        IMMDevice* device = nullptr;
        if (enumerator.GetDevice(endpoint.id.c_str(), &device) != S_OK) {
            m_error = "no device";
            return;
        }
        m_devices = std::make_unique<OneDevice>(device);
        APOInitSystemEffects3 init{};
        init.APOInit.cbSize = sizeof(init);
        init.AudioProcessingMode = AUDIO_SIGNALPROCESSINGMODE_DEFAULT;
        init.pDeviceCollection = m_devices.get();
        if (m_apo->Initialize(sizeof(init), reinterpret_cast<BYTE*>(&init)) != S_OK) {
            m_error = "the object was not initialised";
            return;
        }
        const UNCOMPRESSEDAUDIOFORMAT format{KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 2, 4, 32, 48000.0f, 0};
        IAudioMediaType* type = nullptr;
        CreateAudioMediaTypeFromUncompressedAudioFormat(&format, &type);
        APO_CONNECTION_DESCRIPTOR in{}, out{};
        in.pFormat = out.pFormat = type;
        in.u32MaxFrameCount = out.u32MaxFrameCount = kPeriod;
        APO_CONNECTION_DESCRIPTOR* ins[] = {&in};
        APO_CONNECTION_DESCRIPTOR* outs[] = {&out};
        const HRESULT locked = m_apo->LockForProcess(1, ins, 1, outs);
        type->Release();
        if (locked != S_OK) m_error = "the object was not locked";
    }
    ~BusStream() { m_apo->UnlockForProcess(); }
    const std::string& Error() const { return m_error; }

    // One period in place: `samples` (interleaved stereo) in, the output left there.
    void Process(float* samples) {
        APO_CONNECTION_PROPERTY input{reinterpret_cast<UINT_PTR>(samples), kPeriod, BUFFER_VALID,
                                      APO_CONNECTION_PROPERTY_SIGNATURE};
        APO_CONNECTION_PROPERTY output{reinterpret_cast<UINT_PTR>(m_output.data()), 0, BUFFER_VALID,
                                       APO_CONNECTION_PROPERTY_SIGNATURE};
        APO_CONNECTION_PROPERTY* inputs[] = {&input};
        APO_CONNECTION_PROPERTY* outputs[] = {&output};
        m_apo->APOProcess(1, inputs, 1, outputs);
        if (output.u32ValidFrameCount == kPeriod)
            std::copy(m_output.begin(), m_output.end(), samples);
    }

    void Notify(const KivUuid& product) {
        APO_NOTIFICATION notification{};
        notification.type = APO_NOTIFICATION_TYPE_SYSTEM_EFFECTS_PROPERTY_CHANGE;
        notification.audioSystemEffectsPropertyChange.propertyStoreContext = KivUuidToGuid(product);
        notification.audioSystemEffectsPropertyChange.propertyKey = ActiveContentModeKey(product);
        m_apo->HandleNotification(&notification);
    }

private:
    KivApoBaseAdapter* m_apo;
    std::unique_ptr<OneDevice> m_devices;
    std::vector<float> m_output = std::vector<float>(2 * kPeriod);
    std::string m_error;
};

// Heap bytes in use (small chunks and mapped blocks).
std::size_t HeapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// The sample tuning, written once for every case.
class SampleProduct {
public:
    explicit SampleProduct(const std::filesystem::path& root) {
        try {
            m_tuning = WriteSampleTuning(root);
        } catch (const std::exception& error) {
            m_tuning.error = error.what();
        }
        if (!m_tuning.error.empty()) return;
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        if (CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                             reinterpret_cast<void**>(&m_enumerator)) != S_OK)
            m_tuning.error = "no device enumerator";
    }
    ~SampleProduct() {
        if (m_enumerator != nullptr) m_enumerator->Release();
        CoUninitialize();
    }
    const std::string& Error() const { return m_tuning.error; }
    const SampleTuning& Tuning() const { return m_tuning; }
    IMMDeviceEnumerator& Enumerator() { return *m_enumerator; }

    // What the hub does when the user picks a content mode: the endpoint's
    // store changes (the objects are told by the caller).
    void StoreContentMode(std::size_t endpoint, std::size_t mode) {
        KivProductControllerCapx controller(m_tuning.product);
        auto store = controller.CreateEndpoint(Kiv::Platform::Utf16ToUtf8(kEndpoints[endpoint].id));
        store->StartTransaction();
        store->SetActiveContentMode(m_tuning.modes[mode]);
        store->SetBasicAutoMode(false);
        store->StopTransaction(true);
    }

private:
    SampleTuning m_tuning;
    IMMDeviceEnumerator* m_enumerator = nullptr;
};

std::unique_ptr<SampleProduct> g_product;

SampleProduct* Product(benchmark::State& state, const std::filesystem::path* root) {
    if (!g_product) g_product = std::make_unique<SampleProduct>(*root);
    if (!g_product->Error().empty()) {
        state.SkipWithError(g_product->Error().c_str());
        return nullptr;
    }
    return g_product.get();
}

// The buses of an endpoint, as bits of a set, in the order a period runs
// through them.
enum Bus : int { kSourceBus = 1, kMixerBus = 2, kGroupBus = 4, kAllBuses = 7 };
constexpr int kBusCount = 3;

// One endpoint's objects on the buses asked, made in the content mode `mode`
// of the store, each with the heap it took while it was made.
class EndpointObjects {
public:
    EndpointObjects(SampleProduct& product, std::size_t endpoint, std::size_t mode, int buses)
        : m_product(product), m_endpoint(endpoint), m_mode(mode) {
        product.StoreContentMode(endpoint, mode);
        if (buses & kSourceBus) Make<KivApoSfx>(0);
        if (buses & kMixerBus) Make<KivApoMfx>(1);
        if (buses & kGroupBus) Make<KivApoEfx>(2);
    }
    ~EndpointObjects() {
        for (int b = 0; b < kBusCount; ++b) {
            m_buses[b].reset();
            if (m_release[b]) m_release[b]();
        }
    }
    const std::string& Error() const { return m_error; }
    std::size_t HeapBytes(int bus) const { return m_heap[bus]; }

    // One period of every bus in turn, in place.
    void Process(float* samples) {
        for (auto& bus : m_buses) {
            if (bus) bus->Process(samples);
        }
    }

    // Whether every object runs the content mode asked; what is wrong otherwise.
    std::string CheckMode() const {
        const GUID expected = KivUuidToGuid(m_product.Tuning().modes[m_mode]);
        for (const KivApoBaseAdapter* apo : m_apos) {
            if (apo == nullptr) continue;
            const GUID* mode = apo->CurrentContentMode();
            if (mode == nullptr || *mode != expected)
                return "an object does not run the content mode " + m_product.Tuning().names[m_mode];
        }
        return {};
    }

    // The store switched to `mode`, both objects told.
    void Switch(std::size_t mode) {
        m_mode = mode;
        m_product.StoreContentMode(m_endpoint, mode);
        for (auto& bus : m_buses) {
            if (bus) bus->Notify(m_product.Tuning().product);
        }
    }

private:
    template <class Apo>
    void Make(int bus) {
        const std::size_t before = HeapInUse();
        auto* apo = new Apo();
        apo->AddRef();
        m_apos[bus] = apo;
        m_release[bus] = [apo] { apo->Release(); };
        m_buses[bus] = std::make_unique<BusStream>(apo, m_product.Enumerator(), kEndpoints[m_endpoint]);
        m_heap[bus] = HeapInUse() - before;
        if (!m_buses[bus]->Error().empty()) m_error = m_buses[bus]->Error();
        if (const char* why = Running(*apo)) m_error = std::string("a chain of the ") + kEndpoints[m_endpoint].name + ": " + why;
    }

    // Null when the chain runs with at least one effect on its tuned
    // parameters (an effect without a tuning for the content mode stays off,
    // as the hub has it), else what is wrong.
    template <class Apo>
    static const char* Running(Apo& apo) {
        std::vector<SdkChainEntry> chain;
        if (apo.GetProduct() != nullptr) apo.GetProduct()->GetSdkInstanceDescriptors(chain);
        if (!apo.IsEffectChainRunning()) return "the effect chain is not running";
        if (apo.IsBypassProcessing()) return "the object bypasses its chain";
        for (const SdkChainEntry& entry : chain) {
            if (apo.GetProcessorList()->IsSdkEnabled(entry.run)) return nullptr;
        }
        return "no effect of the chain is enabled";
    }

    SampleProduct& m_product;
    std::size_t m_endpoint;
    std::size_t m_mode;
    KivApoBaseAdapter* m_apos[kBusCount] = {};
    std::function<void()> m_release[kBusCount];
    std::unique_ptr<BusStream> m_buses[kBusCount];
    std::size_t m_heap[kBusCount] = {};
    std::string m_error;
};

enum class Pace { HotLoop, Paced, ModeChanging };
// How a paced run waits for the next deadline: asleep, as an audio thread
// does, or awake, reading the clock until it passes, so that the core never
// goes idle between periods.
enum class Wait { Asleep, Awake };

// The input of every case, interleaved stereo: made once before the first
// case, so that no run makes signal while it times (the periods are copied
// into the engine's buffer in turn, as the engine hands them over).
class Input {
public:
    Input() {
        const KivBench::Signal signal(2, 48000.0);
        m_periods = signal.Frames() / kPeriod;
        m_samples.resize(2 * kPeriod * m_periods);
        for (std::size_t f = 0; f < kPeriod * m_periods; ++f) {
            m_samples[2 * f] = signal.Channel(0)[f];
            m_samples[2 * f + 1] = signal.Channel(1)[f];
        }
    }
    // Period `k` of the signal (the signal repeats) into `samples`, 2 x kPeriod floats.
    void Copy(std::size_t k, float* samples) const {
        std::copy_n(m_samples.data() + 2 * kPeriod * (k % m_periods), 2 * kPeriod, samples);
    }

private:
    std::vector<float> m_samples;
    std::size_t m_periods = 0;
};

const Input& SharedInput() {
    static const Input input;
    return input;
}

// One engine period of `buses` (a set of Bus bits, run in their order) of one
// endpoint in content mode `mode`, on fresh input, on objects of the run's
// own. Paced, each period waits for its 10 ms deadline (outside the
// timing), as `wait` says. Mode-changing, paced as well, the content mode
// moves on to the next of the product's every 10 periods (between periods,
// outside the timing). Paced and mode-changing runs report the 99th
// percentile of the periods' thread CPU time.
void SamplePeriods(benchmark::State& state, const std::filesystem::path* root, std::size_t endpoint, std::size_t mode,
                   int buses, Pace pace, Wait wait) {
    SampleProduct* product = Product(state, root);
    if (product == nullptr) return;
    EndpointObjects objects(*product, endpoint, mode, buses);
    if (!objects.Error().empty()) return state.SkipWithError(objects.Error().c_str());
    const Input& input = SharedInput();
    std::size_t period = 0;
    std::vector<float> samples(2 * kPeriod);
    // A few periods first: a content mode read at Initialize is applied on the audio thread.
    for (int k = 0; k < 20; ++k) {
        input.Copy(period++, samples.data());
        objects.Process(samples.data());
    }
    if (const std::string wrong = objects.CheckMode(); !wrong.empty()) return state.SkipWithError(wrong.c_str());
    std::vector<double> periods;
    periods.reserve(1 << 20);
    KivBench::FiniteWatch finite;
    std::size_t count = 0;
    std::size_t current = mode;
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    const bool timed = pace != Pace::HotLoop;
    for (auto _ : state) {
        if (pace == Pace::ModeChanging && ++count % 10 == 0) {
            state.PauseTiming();
            objects.Switch(current = (current + 1) % product->Tuning().modes.size());
            state.ResumeTiming();
        }
        if (pace != Pace::HotLoop) {
            state.PauseTiming();
            deadline.tv_nsec += 10000000L;
            deadline.tv_sec += deadline.tv_nsec / 1000000000L;
            deadline.tv_nsec %= 1000000000L;
            if (wait == Wait::Asleep) {
                clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr);
            } else {
                const auto before = [&deadline](const timespec& t) {
                    return t.tv_sec < deadline.tv_sec || (t.tv_sec == deadline.tv_sec && t.tv_nsec < deadline.tv_nsec);
                };
                timespec now{};
                do clock_gettime(CLOCK_MONOTONIC, &now);
                while (before(now));
            }
            state.ResumeTiming();
        }
        input.Copy(period++, samples.data());
        const double start = timed ? KivBench::ThreadSeconds() : 0.0;
        objects.Process(samples.data());
        if (timed && periods.size() < periods.capacity()) periods.push_back(KivBench::ThreadSeconds() - start);
        finite.Add(samples.data(), samples.size());
        benchmark::ClobberMemory();
    }
    if (!finite.Check(state)) return;
    state.SetItemsProcessed(state.iterations() * kPeriod);
    KivBench::SetAudioPerIteration(state, kPeriod / 48000.0);
    for (int b = 0; b < kBusCount; ++b) {
        if (buses == 1 << b) state.counters["memory_kib"] = objects.HeapBytes(b) / 1024.0;
    }
    if (timed && !periods.empty()) {
        const double p99 = KivBench::Quantile(periods, 0.99);
        state.counters["p99_us"] = p99 * 1e6;
        state.counters["p99_share"] = p99 / (kPeriod / 48000.0);
    }
}
#endif

}  // namespace

int main(int argc, char** argv) {
    BenchRoot root;
    KivApoLogInit();
    KivBench::Register("apo-chain/256-frame-speakers-source-all-filters", "cost", ChainBlock, true);
    KivBench::Register("apo-chain/256-frame-speakers-source-default-settings", "cost", ChainBlock, false);
#ifdef KIV_SAMPLE_TUNING_DOCUMENTS
    // The content modes' names come from the sample documents, read once
    // here (the cases make their objects when they run).
    SampleProduct* product = nullptr;
    if (!g_product) g_product = std::make_unique<SampleProduct>(root.Path());
    if (g_product->Error().empty()) product = g_product.get();
    const std::size_t modes = product != nullptr ? product->Tuning().modes.size() : 0;
    if (product == nullptr) {
        KivBench::Register("apo-chain/sample-product", "cost", [](benchmark::State& state) {
            state.SkipWithError(g_product->Error().c_str());
        });
    }
    SharedInput();
    for (std::size_t e = 0; e < 2; ++e) {
        for (std::size_t m = 0; m < modes; ++m) {
            const std::string name =
                std::string("apo-chain/") + kEndpoints[e].name + "-" + product->Tuning().names[m];
            KivBench::Register(name + "-source-bus", "cost", SamplePeriods, &root.Path(), e, m, kSourceBus,
                               Pace::HotLoop, Wait::Asleep);
            KivBench::Register(name + "-mixer-bus", "cost", SamplePeriods, &root.Path(), e, m, kMixerBus,
                               Pace::HotLoop, Wait::Asleep);
            KivBench::Register(name + "-group-bus", "cost", SamplePeriods, &root.Path(), e, m, kGroupBus,
                               Pace::HotLoop, Wait::Asleep);
            KivBench::Register(name + "-total", "cost", SamplePeriods, &root.Path(), e, m, kAllBuses, Pace::HotLoop,
                               Wait::Asleep);
            KivBench::Register(name + "-total-paced", "cost", SamplePeriods, &root.Path(), e, m, kAllBuses,
                               Pace::Paced, Wait::Asleep)
                ->Iterations(100);
            // The first mode once more with the core kept awake: what the idle
            // core between periods costs, beside what the chain costs.
            if (m == 0)
                KivBench::Register(name + "-total-paced-awake", "cost", SamplePeriods, &root.Path(), e, m, kAllBuses,
                                   Pace::Paced, Wait::Awake)
                    ->Iterations(100);
            KivBench::AddGoal({name + "-total: whole chain in the hot loop under 1% of one core", name + "-total/cost",
                               "share", 0.01});
            KivBench::AddGoal({name + "-total-paced: p99 of paced periods under 3% of the period",
                               name + "-total-paced/cost", "p99_share", 0.03});
        }
        if (modes >= 2) {
            const std::string name = std::string("apo-chain/") + kEndpoints[e].name + "-every-mode";
            KivBench::Register(name + "-total-settings-changing", "cost", SamplePeriods, &root.Path(), e, 0,
                               kAllBuses, Pace::ModeChanging, Wait::Asleep)
                ->Iterations(200);
            KivBench::Register(name + "-total-settings-changing-awake", "cost", SamplePeriods, &root.Path(), e, 0,
                               kAllBuses, Pace::ModeChanging, Wait::Awake)
                ->Iterations(200);
            KivBench::AddGoal({name + "-total-settings-changing: p99 of paced periods, content mode changing every "
                                      "100 ms, under 3% of the period",
                               name + "-total-settings-changing/cost", "p99_share", 0.03});
        }
    }
#endif
    const int result = KivBench::Main(argc, argv);
#ifdef KIV_SAMPLE_TUNING_DOCUMENTS
    g_product.reset();
#endif
    return result;
}
