#include "ApoHost.h"

#include <pthread.h>
#include <sndfile.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <ctime>
#include <thread>

#include "NotificationPump.h"

#include "kiv/platform/BaseAudioProcessingObject.h"
#include "kiv/platform/Com.h"
#include "kiv/platform/DynamicLibrary.h"
#include "kiv/platform/MMDevice.h"
#include "kiv/platform/Synchronization.h"
#include "kiv/platform/Registry.h"
#include "kiv/platform/SystemRoot.h"
#include "kiv/platform/Utf16.h"

namespace fs = std::filesystem;
using Kiv::Platform::Utf16ToUtf8;
using Kiv::Platform::Utf8ToUtf16;

namespace ApoHost {

namespace {

constexpr const char16_t* kAudioEngineKey = u"AudioEngine\\AudioProcessingObjects";

std::string HexResult(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(hr));
    return text;
}

// Releases a COM pointer at scope end.
template <typename T>
struct ComPtr {
    T* p = nullptr;
    ~ComPtr() {
        if (p) p->Release();
    }
    void** Out() { return reinterpret_cast<void**>(&p); }
    T* operator->() const { return p; }
};

struct ComScope {
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    ~ComScope() {
        CoFreeUnusedLibraries();
        if (SUCCEEDED(hr)) CoUninitialize();
    }
};

bool EndsWithWord(const std::string& name, const std::string& word) {
    if (word.size() > name.size()) return false;
    return std::equal(word.rbegin(), word.rend(), name.rbegin(),
                      [](char a, char b) { return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b)); });
}

IAudioMediaType* FloatType(std::uint32_t channels, std::uint32_t rate) {
    UNCOMPRESSEDAUDIOFORMAT format{KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, channels, 4, 32, static_cast<float>(rate), 0};
    IAudioMediaType* type = nullptr;
    CreateAudioMediaTypeFromUncompressedAudioFormat(&format, &type);
    return type;
}

bool TryRealtimeScheduling() {
    sched_param parameters{};
    parameters.sched_priority = sched_get_priority_min(SCHED_FIFO);
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameters) == 0;
}

}  // namespace

fs::path LibraryPath() { return Kiv::Platform::SystemFolder() / "KIV" / "PC" / "Tamsa" / "kiv-velmo-apo.so"; }

bool InstallLibrary(const fs::path& built, std::string& error) {
    std::error_code ec;
    fs::create_directories(LibraryPath().parent_path(), ec);
    fs::copy_file(built, LibraryPath(), fs::copy_options::overwrite_existing, ec);
    if (ec) error = "cannot install " + built.string() + ": " + ec.message();
    return !ec;
}

fs::path PluginFolder() { return Kiv::Platform::MapWindowsPath("C:\\Windows\\System32\\KIV\\PC\\Tamsa\\bin\\sdks"); }

fs::path PlatformConfigurationFile() {
    return Kiv::Platform::MapWindowsPath(
        "C:\\Windows\\System32\\KIV\\PC\\Tamsa\\bin\\PlatformConfiguration\\platform-configuration.xml");
}

bool InstallFile(const fs::path& file, const fs::path& target, std::string& error) {
    std::error_code ec;
    const bool folder = !target.has_extension();
    const fs::path to = folder ? target / file.filename() : target;
    fs::create_directories(to.parent_path(), ec);
    fs::copy_file(file, to, fs::copy_options::overwrite_existing, ec);
    if (ec) error = "cannot install " + file.string() + ": " + ec.message();
    return !ec;
}

HRESULT CallServerExport(const char* name) {
    HMODULE module = LoadLibraryW(Utf8ToUtf16(LibraryPath().string()).c_str());
    if (module == nullptr) return HRESULT_FROM_WIN32(GetLastError());
    auto function = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, name));
    const HRESULT hr = function ? function() : HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
    FreeLibrary(module);
    return hr;
}

std::vector<RegisteredClass> ListClasses() {
    std::vector<RegisteredClass> classes;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, kAudioEngineKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return classes;
    for (DWORD index = 0;; ++index) {
        WCHAR name[64];
        DWORD length = 64;
        if (RegEnumKeyExW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        const auto clsid = Kiv::Platform::ParseGuid(std::u16string_view(name, length));
        if (!clsid) continue;
        WCHAR friendly[256] = {};
        DWORD size = sizeof(friendly);
        RegGetValueW(key, name, u"FriendlyName", RRF_RT_REG_SZ, nullptr, friendly, &size);
        classes.push_back({*clsid, Utf16ToUtf8(friendly)});
    }
    RegCloseKey(key);
    return classes;
}

std::optional<RegisteredClass> FindClass(const std::string& name) {
    const auto classes = ListClasses();
    if (const auto clsid = Kiv::Platform::ParseGuid(name)) {
        for (const auto& c : classes)
            if (c.clsid == *clsid) return c;
        return RegisteredClass{*clsid, name};
    }
    for (const auto& c : classes)
        if (c.friendlyName == name || EndsWithWord(c.friendlyName, name)) {
            // "sfx" must not match "KivTamsaOSFX": the word stands after the common prefix.
            if (c.friendlyName.size() > name.size() &&
                std::isupper(static_cast<unsigned char>(c.friendlyName[c.friendlyName.size() - name.size() - 1])) &&
                c.friendlyName != name)
                continue;
            return c;
        }
    return std::nullopt;
}

std::optional<GUID> ModeFromName(const std::string& name) {
    const std::pair<const char*, GUID> modes[] = {{"default", AUDIO_SIGNALPROCESSINGMODE_DEFAULT},
                                                  {"raw", AUDIO_SIGNALPROCESSINGMODE_RAW},
                                                  {"communications", AUDIO_SIGNALPROCESSINGMODE_COMMUNICATIONS},
                                                  {"notification", AUDIO_SIGNALPROCESSINGMODE_NOTIFICATION},
                                                  {"media", AUDIO_SIGNALPROCESSINGMODE_MEDIA},
                                                  {"movie", AUDIO_SIGNALPROCESSINGMODE_MOVIE},
                                                  {"speech", AUDIO_SIGNALPROCESSINGMODE_SPEECH}};
    for (const auto& [word, guid] : modes)
        if (name == word) return guid;
    return Kiv::Platform::ParseGuid(name);
}

namespace {

// The interfaces the engine uses of a processing object.
struct ApoInterfaces {
    ComPtr<IAudioProcessingObject> apo;
    ComPtr<IAudioProcessingObjectRT> rt;
    ComPtr<IAudioProcessingObjectConfiguration> configuration;
    ComPtr<IAudioProcessingObjectNotifications> notifications;
    ComPtr<IAudioSystemEffects3> effects;

    HRESULT Create(const CLSID& clsid, std::string& detail) {
        HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IAudioProcessingObject, apo.Out());
        if (FAILED(hr)) {
            detail = "CoCreateInstance " + HexResult(hr);
            return hr;
        }
        const std::pair<const IID*, void**> wanted[] = {{&IID_IAudioProcessingObjectRT, rt.Out()},
                                                        {&IID_IAudioProcessingObjectConfiguration, configuration.Out()},
                                                        {&IID_IAudioProcessingObjectNotifications, notifications.Out()},
                                                        {&IID_IAudioSystemEffects3, effects.Out()}};
        for (const auto& [iid, out] : wanted) {
            hr = apo->QueryInterface(*iid, out);
            if (FAILED(hr)) {
                detail = "QueryInterface " + Kiv::Platform::GuidToString(*iid) + " " + HexResult(hr);
                return hr;
            }
        }
        APO_REG_PROPERTIES* properties = nullptr;
        hr = apo->GetRegistrationProperties(&properties);
        if (FAILED(hr)) {
            detail = "GetRegistrationProperties " + HexResult(hr);
            return hr;
        }
        ComPtr<IUnknown> custom;
        hr = properties->u32NumAPOInterfaces > 0 ? apo->QueryInterface(properties->iidAPOInterfaceList[0], custom.Out())
                                                 : E_NOINTERFACE;
        std::u16string friendly(properties->szFriendlyName);
        detail = Utf16ToUtf8(friendly) + " " + std::to_string(properties->u32MajorVersion) + "." +
                 std::to_string(properties->u32MinorVersion);
        if (properties->clsid != clsid) hr = APOERR_INVALID_APO_CLSID;
        CoTaskMemFree(properties);
        if (FAILED(hr)) detail += " custom interface " + HexResult(hr);
        return hr;
    }
};

struct WavFile {
    SNDFILE* file = nullptr;
    SF_INFO info{};
    ~WavFile() {
        if (file) sf_close(file);
    }
};

}  // namespace

HRESULT CreateAndRelease(const CLSID& clsid, std::string& detail) {
    ComScope com;
    ApoInterfaces interfaces;
    return interfaces.Create(clsid, detail);
}

namespace {

// The collection the engine hands over: the object's endpoint last.
class DeviceCollection final : public IMMDeviceCollection {
public:
    explicit DeviceCollection(IMMDevice* device) : m_device(device) { m_device->AddRef(); }
    STDMETHOD(QueryInterface)(REFIID iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IMMDeviceCollection) {
            *object = static_cast<IMMDeviceCollection*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHOD_(ULONG, AddRef)() override { return ++m_count; }
    STDMETHOD_(ULONG, Release)() override {
        const ULONG left = --m_count;
        if (left == 0) delete this;
        return left;
    }
    STDMETHOD(GetCount)(UINT* count) override {
        if (count == nullptr) return E_POINTER;
        *count = 1;
        return S_OK;
    }
    STDMETHOD(Item)(UINT index, IMMDevice** device) override {
        if (device == nullptr) return E_POINTER;
        if (index != 0) return E_INVALIDARG;
        m_device->AddRef();
        *device = m_device;
        return S_OK;
    }

private:
    ~DeviceCollection() { m_device->Release(); }
    std::atomic<ULONG> m_count{1};
    IMMDevice* m_device;
};

std::string FormatText(IAudioMediaType* type) {
    UNCOMPRESSEDAUDIOFORMAT f{};
    if (type == nullptr || FAILED(type->GetUncompressedAudioFormat(&f))) return "(unreadable format)";
    const bool isFloat = f.guidFormatType == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    return std::to_string(f.dwSamplesPerFrame) + " ch " + std::to_string(static_cast<unsigned>(f.fFramesPerSecond)) +
           " Hz " + (isFloat ? "float" : "pcm") + std::to_string(f.dwValidBitsPerSample);
}

// Asks both sides in turn until the object accepts both or makes a
// suggestion the stream cannot follow (another rate, or other input channels).
bool NegotiateFormats(IAudioProcessingObject* apo, std::uint32_t inChannels, std::uint32_t rate,
                      ComPtr<IAudioMediaType>& inType, ComPtr<IAudioMediaType>& outType, std::string& taken,
                      std::string& error) {
    // Takes a suggestion into `type`, unless the stream cannot follow it.
    auto follow = [&](const std::string& side, ComPtr<IAudioMediaType>& type, ComPtr<IAudioMediaType>& suggestion,
                      bool keepChannels) {
        UNCOMPRESSEDAUDIOFORMAT f{};
        if (FAILED(suggestion->GetUncompressedAudioFormat(&f)) || static_cast<std::uint32_t>(f.fFramesPerSecond) != rate ||
            (keepChannels && f.dwSamplesPerFrame != inChannels)) {
            error = side + " format " + FormatText(type.p) + " refused, suggested " + FormatText(suggestion.p);
            return false;
        }
        taken += side + " " + FormatText(type.p) + " -> " + FormatText(suggestion.p) + "; ";
        std::swap(type.p, suggestion.p);
        return true;
    };
    for (int round = 0; round < 4; ++round) {
        ComPtr<IAudioMediaType> suggestion;
        HRESULT hr = apo->IsOutputFormatSupported(inType.p, outType.p, &suggestion.p);
        if (hr == S_FALSE && suggestion.p != nullptr) {
            if (!follow("output", outType, suggestion, false)) return false;
            continue;
        }
        if (hr != S_OK) {
            error = "output format " + FormatText(outType.p) + " not accepted: " + HexResult(hr);
            return false;
        }
        ComPtr<IAudioMediaType> inSuggestion;
        hr = apo->IsInputFormatSupported(outType.p, inType.p, &inSuggestion.p);
        if (hr == S_FALSE && inSuggestion.p != nullptr) {
            if (!follow("input", inType, inSuggestion, true)) return false;
            continue;
        }
        if (hr != S_OK) {
            error = "input format " + FormatText(inType.p) + " not accepted: " + HexResult(hr);
            return false;
        }
        return true;
    }
    error = "the formats did not settle";
    return false;
}

const char* EffectName(const GUID& id) {
    const std::pair<const GUID*, const char*> names[] = {
        {&AUDIO_EFFECT_TYPE_ACOUSTIC_ECHO_CANCELLATION, "acoustic-echo-cancellation"},
        {&AUDIO_EFFECT_TYPE_AUTOMATIC_GAIN_CONTROL, "automatic-gain-control"},
        {&AUDIO_EFFECT_TYPE_BASS_BOOST, "bass-boost"},
        {&AUDIO_EFFECT_TYPE_BASS_MANAGEMENT, "bass-management"},
        {&AUDIO_EFFECT_TYPE_BEAMFORMING, "beam-forming"},
        {&AUDIO_EFFECT_TYPE_CONSTANT_TONE_REMOVAL, "constant-tone-removal"},
        {&AUDIO_EFFECT_TYPE_DYNAMIC_RANGE_COMPRESSION, "dynamic-range-compression"},
        {&AUDIO_EFFECT_TYPE_ENVIRONMENTAL_EFFECTS, "environmental-effects"},
        {&AUDIO_EFFECT_TYPE_EQUALIZER, "equalizer"},
        {&AUDIO_EFFECT_TYPE_LOUDNESS_EQUALIZER, "loudness-equalizer"},
        {&AUDIO_EFFECT_TYPE_NOISE_SUPPRESSION, "noise-suppression"},
        {&AUDIO_EFFECT_TYPE_ROOM_CORRECTION, "room-correction"},
        {&AUDIO_EFFECT_TYPE_SPEAKER_COMPENSATION, "speaker-compensation"},
        {&AUDIO_EFFECT_TYPE_SPEAKER_FILL, "speaker-fill"},
        {&AUDIO_EFFECT_TYPE_SPEAKER_PROTECTION, "speaker-protection"},
        {&AUDIO_EFFECT_TYPE_VIRTUAL_HEADPHONES, "virtual-headphones"},
        {&AUDIO_EFFECT_TYPE_VIRTUAL_SURROUND, "virtual-surround"}};
    for (const auto& [guid, name] : names)
        if (*guid == id) return name;
    return "unknown";
}

// The object's effects as both lists report them, with its latency; `event`
// is handed over for list changes.
std::string DescribeEffects(IAudioProcessingObject* apo, IAudioSystemEffects3* effects, HANDLE event) {
    std::string text;
    GUID* ids = nullptr;
    UINT count = 0;
    HRESULT hr = effects->GetEffectsList(&ids, &count, event);
    if (FAILED(hr)) return "GetEffectsList " + HexResult(hr);
    AUDIO_SYSTEMEFFECT* controllable = nullptr;
    UINT controllableCount = 0;
    hr = effects->GetControllableSystemEffectsList(&controllable, &controllableCount, event);
    for (UINT i = 0; i < count; ++i) {
        if (!text.empty()) text += ", ";
        text += EffectName(ids[i]);
        for (UINT c = 0; SUCCEEDED(hr) && c < controllableCount; ++c)
            if (controllable[c].id == ids[i] && controllable[c].state == AUDIO_SYSTEMEFFECT_STATE_ON) {
                text += " (on)";
                break;
            }
    }
    CoTaskMemFree(ids);
    CoTaskMemFree(controllable);
    if (text.empty()) text = "none";
    HNSTIME latency = 0;
    const HRESULT hrLatency = apo->GetLatency(&latency);
    text += SUCCEEDED(hrLatency) ? "; latency " + std::to_string(latency / 10000.0).substr(0, 5) + " ms"
                                 : "; latency unknown (" + HexResult(hrLatency) + ")";
    return text;
}

}  // namespace

int Stream(const StreamOptions& options, StreamReport& report, std::string& error) {
    auto pattern = PeriodPattern::Parse(options.periods, options.seed);
    if (!pattern) {
        error = "bad period pattern: " + options.periods;
        return 2;
    }
    WavFile input;
    input.file = sf_open(options.input.c_str(), SFM_READ, &input.info);
    if (input.file == nullptr) {
        error = "cannot read " + options.input.string() + ": " + sf_strerror(nullptr);
        return 2;
    }
    const auto inChannels = static_cast<std::uint32_t>(input.info.channels);
    const auto rate = static_cast<std::uint32_t>(input.info.samplerate);
    std::vector<float> samples(static_cast<std::size_t>(input.info.frames) * inChannels);
    if (sf_readf_float(input.file, samples.data(), input.info.frames) != input.info.frames) {
        error = "short read of " + options.input.string();
        return 2;
    }
    const std::uint32_t maxFrames = options.maxFrames ? options.maxFrames : pattern->Maximum();
    if (pattern->Maximum() > maxFrames) {
        error = "the period pattern exceeds the maximum frame count";
        return 2;
    }

    ComScope com;
    int result = 0;
    {
        ApoInterfaces apo;
        std::string detail;
        if (FAILED(apo.Create(options.clsid, detail))) {
            error = "cannot create the class: " + detail;
            return 3;
        }
        if (options.verbose) std::printf("created %s\n", detail.c_str());

        // The endpoint: its device, its device properties, the user store of
        // this class, and a collection naming it last.
        ComPtr<IMMDevice> device;
        ComPtr<IPropertyStore> endpointProperties, effectsProperties;
        ComPtr<IMMDeviceCollection> collection;
        if (!options.endpoint.empty()) {
            ComPtr<IMMDeviceEnumerator> enumerator;
            HRESULT hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                          enumerator.Out());
            if (SUCCEEDED(hr)) hr = enumerator->GetDevice(options.endpoint.c_str(), &device.p);
            if (FAILED(hr)) {
                error = "no endpoint " + Utf16ToUtf8(options.endpoint) + ": " + HexResult(hr);
                return 3;
            }
            device->OpenPropertyStore(STGM_READ, &endpointProperties.p);
            PROPVARIANT activation;
            InitPropVariantFromCLSID(options.clsid, &activation);
            ComPtr<IAudioSystemEffectsPropertyStore> effectsStore;
            if (SUCCEEDED(device->Activate(IID_IAudioSystemEffectsPropertyStore, CLSCTX_ALL, &activation,
                                           effectsStore.Out())))
                effectsStore->OpenUserPropertyStore(STGM_READ, &effectsProperties.p);
            PropVariantClear(&activation);
            collection.p = new DeviceCollection(device.p);
        }

        APOInitSystemEffects3 init{};
        init.APOInit.cbSize = options.initSize;
        init.APOInit.clsid = options.clsid;
        init.pAPOEndpointProperties = endpointProperties.p;
        init.pDeviceCollection = collection.p;
        init.AudioProcessingMode = options.mode;
        APOInitSystemEffects2 init2{};
        init2.APOInit.cbSize = options.initSize;
        init2.APOInit.clsid = options.clsid;
        init2.pAPOEndpointProperties = endpointProperties.p;
        init2.pAPOSystemEffectsProperties = effectsProperties.p;
        init2.pDeviceCollection = collection.p;
        init2.AudioProcessingMode = options.mode;
        BYTE* initData = options.initSize >= sizeof(APOInitSystemEffects2) ? reinterpret_cast<BYTE*>(&init2)
                                                                           : reinterpret_cast<BYTE*>(&init);
        HRESULT hr = apo.apo->Initialize(options.initSize, initData);
        if (FAILED(hr)) {
            error = "Initialize " + HexResult(hr);
            return 3;
        }

        // The notification thread, fed by the store watcher; it also looks
        // at the effects-list event between deliveries.
        std::atomic<std::uint64_t> framesStreamed{0};
        HANDLE effectsChanged = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        NotificationPump pump(apo.notifications.p, framesStreamed, [&] {
            if (effectsChanged && WaitForSingleObject(effectsChanged, 0) == WAIT_OBJECT_0) {
                std::printf("effects list changed: %s\n",
                            DescribeEffects(apo.apo.p, apo.effects.p, effectsChanged).c_str());
                std::fflush(stdout);
            }
        });
        report.registrations = pump.Register(error);
        if (report.registrations < 0) {
            pump.Stop();
            if (effectsChanged) CloseHandle(effectsChanged);
            return 3;
        }

        const std::uint32_t requestedOut = options.outputChannels ? options.outputChannels : inChannels;
        ComPtr<IAudioMediaType> inType{FloatType(inChannels, rate)};
        ComPtr<IAudioMediaType> outType{FloatType(requestedOut, rate)};
        if (!NegotiateFormats(apo.apo.p, inChannels, rate, inType, outType, report.negotiation, error)) {
            pump.Stop();
            if (effectsChanged) CloseHandle(effectsChanged);
            return 4;
        }
        UNCOMPRESSEDAUDIOFORMAT negotiatedOut{};
        outType->GetUncompressedAudioFormat(&negotiatedOut);
        const std::uint32_t outChannels = negotiatedOut.dwSamplesPerFrame;

        APO_CONNECTION_DESCRIPTOR inDescriptor{APO_CONNECTION_BUFFER_TYPE_EXTERNAL, 0, maxFrames, inType.p,
                                               APO_CONNECTION_DESCRIPTOR_SIGNATURE};
        APO_CONNECTION_DESCRIPTOR outDescriptor{APO_CONNECTION_BUFFER_TYPE_EXTERNAL, 0, maxFrames, outType.p,
                                                APO_CONNECTION_DESCRIPTOR_SIGNATURE};
        APO_CONNECTION_DESCRIPTOR* inDescriptors[] = {&inDescriptor};
        APO_CONNECTION_DESCRIPTOR* outDescriptors[] = {&outDescriptor};
        hr = apo.configuration->LockForProcess(1, inDescriptors, 1, outDescriptors);
        if (FAILED(hr)) {
            pump.Stop();
            if (effectsChanged) CloseHandle(effectsChanged);
            error = "LockForProcess " + HexResult(hr);
            return 5;
        }
        const std::string effectsAtLock = DescribeEffects(apo.apo.p, apo.effects.p, effectsChanged);
        if (options.verbose) {
            std::printf("effects at lock: %s\n", effectsAtLock.c_str());
            std::fflush(stdout);
        }

        // Buffers of the locked maximum, allocated before streaming starts.
        const std::uint32_t widest = std::max(inChannels, outChannels);
        std::vector<float> inBuffer(std::size_t{maxFrames} * widest);
        std::vector<float> outBuffer(std::size_t{maxFrames} * outChannels);
        std::vector<float> produced;
        produced.reserve(samples.size() / inChannels * outChannels + std::size_t{maxFrames} * outChannels);
        std::vector<std::uint32_t> periods;
        for (std::uint64_t frame = 0; frame < static_cast<std::uint64_t>(input.info.frames);) {
            const std::uint64_t left = static_cast<std::uint64_t>(input.info.frames) - frame;
            const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(pattern->Next(), left));
            periods.push_back(n);
            frame += n;
        }

        std::thread engine([&] {
            report.realtimeScheduling = TryRealtimeScheduling();
            timespec deadline{};
            clock_gettime(CLOCK_MONOTONIC, &deadline);
            std::uint64_t frame = 0;
            for (std::size_t call = 0; call < periods.size(); ++call) {
                const std::uint32_t n = periods[call];
                if (options.realtime) {
                    // The period is due once its frames have played.
                    const std::uint64_t ns = std::uint64_t{n} * 1000000000ull / rate;
                    deadline.tv_nsec += static_cast<long>(ns % 1000000000ull);
                    deadline.tv_sec += static_cast<time_t>(ns / 1000000000ull + deadline.tv_nsec / 1000000000L);
                    deadline.tv_nsec %= 1000000000L;
                    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr);
                }
                std::memcpy(inBuffer.data(), samples.data() + frame * inChannels, std::size_t{n} * inChannels * sizeof(float));
                APO_BUFFER_FLAGS flags = BUFFER_VALID;
                if (options.invalidEvery && (call + 1) % options.invalidEvery == 0) flags = BUFFER_INVALID;
                else if (options.silentEvery && (call + 1) % options.silentEvery == 0) flags = BUFFER_SILENT;
                float* outData = options.inPlace ? inBuffer.data() : outBuffer.data();
                if (!options.inPlace) std::fill(outBuffer.begin(), outBuffer.begin() + std::size_t{n} * outChannels, 0.0f);
                APO_CONNECTION_PROPERTY in{reinterpret_cast<UINT_PTR>(inBuffer.data()), n, flags,
                                           APO_CONNECTION_PROPERTY_SIGNATURE};
                APO_CONNECTION_PROPERTY out{reinterpret_cast<UINT_PTR>(outData), 0, BUFFER_INVALID,
                                            APO_CONNECTION_PROPERTY_SIGNATURE};
                APO_CONNECTION_PROPERTY* ins[] = {&in};
                APO_CONNECTION_PROPERTY* outs[] = {&out};
                apo.rt->APOProcess(1, ins, 1, options.inPlace ? ins : outs);
                APO_CONNECTION_PROPERTY& result = options.inPlace ? in : out;
                ++report.calls;
                report.framesIn += n;
                // An invalid buffer is played as silence of the period's length.
                if (result.u32BufferFlags == BUFFER_INVALID || result.u32ValidFrameCount != n) {
                    ++report.invalidOut;
                    produced.insert(produced.end(), std::size_t{n} * outChannels, 0.0f);
                } else {
                    if (result.u32BufferFlags == BUFFER_SILENT) ++report.silentOut;
                    produced.insert(produced.end(), outData, outData + std::size_t{n} * outChannels);
                }
                report.framesOut += n;
                frame += n;
                framesStreamed.store(frame, std::memory_order_release);
            }
        });
        engine.join();
        pump.Stop();
        report.effects = DescribeEffects(apo.apo.p, apo.effects.p, nullptr);
        if (effectsChanged) CloseHandle(effectsChanged);

        hr = apo.configuration->UnlockForProcess();
        if (FAILED(hr)) {
            error = "UnlockForProcess " + HexResult(hr);
            result = 5;
        }

        SF_INFO outInfo{};
        outInfo.samplerate = static_cast<int>(rate);
        outInfo.channels = static_cast<int>(outChannels);
        outInfo.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        WavFile output;
        output.file = sf_open(options.output.c_str(), SFM_WRITE, &outInfo);
        if (output.file == nullptr) {
            error = "cannot write " + options.output.string() + ": " + sf_strerror(nullptr);
            return 2;
        }
        const auto frames = static_cast<sf_count_t>(produced.size() / outChannels);
        if (sf_writef_float(output.file, produced.data(), frames) != frames) {
            error = "short write of " + options.output.string();
            return 2;
        }
    }
    return result;
}

}  // namespace ApoHost
