/*
 * Hosts an audio processing object outside the audio engine: it installs the object's library,
 * looks up its registered class, creates it through COM and plays a WAV file through it. Stream is
 * the main path and holds the input and the output in memory, so the file work stays out of the
 * processing calls. It keeps the order the object needs: Initialize, format negotiation,
 * LockForProcess, the APOProcess calls, UnlockForProcess. The event log is a second channel beside
 * the return values, read for failed initializations and for the SDKs that ran. The small structs
 * with destructors release COM pointers and sound files on every early return.
 */
#include "ApoHost.h"

#include <pthread.h>
#include <sndfile.h>
#include <tinyxml2.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <cmath>
#include <ctime>
#include <fstream>
#include <map>
#include <string_view>
#include <thread>
#include <type_traits>

#include <unistd.h>

#include "NotificationPump.h"

#include "kiv/platform/BaseAudioProcessingObject.h"
#include "kiv/platform/Com.h"
#include "kiv/platform/DeviceProperties.h"
#include "kiv/platform/DynamicLibrary.h"
#include "kiv/platform/EventLog.h"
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

// Longest delay looked for: a stream whose delay is not measured runs on by it.
constexpr std::uint32_t kMaxMeasuredDelay = 16384;

// Relative to HKEY_CLASSES_ROOT; each subkey's name is the class id of one registered object.
constexpr const char16_t* kAudioEngineKey = u"AudioEngine\\AudioProcessingObjects";

// Always gives eight hexadecimal digits, so E_FAIL reads 0x80004005. The ten characters and the
// terminator fit the 16-byte buffer.
std::string HexResult(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(hr));
    return text;
}

// Releases a COM pointer at scope end.
template <typename T>
struct ComPtr {
    // Owned: a pointer put here must carry a reference of its own, as the destructor gives one
    // back. A copy of the struct adds no reference, so pass it by reference or swap the pointers.
    T* p = nullptr;
    ~ComPtr() {
        if (p) p->Release();
    }
    // For calls that hand back an interface through a void**. The old pointer is overwritten
    // without a release, so use it on an empty ComPtr only.
    void** Out() { return reinterpret_cast<void**>(&p); }
    T* operator->() const { return p; }
};

// Keeps COM initialized on this thread for as long as it lives. Declare it before any interface
// pointer: locals are destroyed in reverse order, so the pointers are then released while COM is
// still up.
struct ComScope {
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    ~ComScope() {
        // Runs after the objects are released and before COM goes down, so that the libraries of
        // in-process servers no longer in use can be unloaded.
        CoFreeUnusedLibraries();
        // Each successful CoInitializeEx, S_FALSE included, needs one CoUninitialize; a failed one
        // must have none.
        if (SUCCEEDED(hr)) CoUninitialize();
    }
};

// Compares from the last character backwards, ignoring case: "KivTamsaOSFX" ends with both "osfx"
// and "sfx". Callers that must tell such words apart have to check that themselves.
bool EndsWithWord(const std::string& name, const std::string& word) {
    // Without this the backward comparison would run past the start of the shorter name.
    if (word.size() > name.size()) return false;
    return std::equal(word.rbegin(), word.rend(), name.rbegin(),
                      [](char a, char b) { return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b)); });
}

// Makes a 32-bit float media type of 4 bytes per sample with no channel mask. The caller owns the
// reference; the result is null when the creation fails, which FormatText can print.
IAudioMediaType* FloatType(std::uint32_t channels, std::uint32_t rate) {
    UNCOMPRESSEDAUDIOFORMAT format{KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, channels, 4, 32, static_cast<float>(rate), 0};
    IAudioMediaType* type = nullptr;
    CreateAudioMediaTypeFromUncompressedAudioFormat(&format, &type);
    return type;
}

// Acts on the calling thread, so it has to run on the engine thread itself. The lowest FIFO
// priority already goes ahead of normally scheduled threads. False, usually for want of the
// privilege, is only reported and the stream goes on.
bool TryRealtimeScheduling() {
    sched_param parameters{};
    parameters.sched_priority = sched_get_priority_min(SCHED_FIFO);
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameters) == 0;
}

}  // namespace

// The one place the library is installed to and loaded from; InstallLibrary and CallServerExport
// must agree on it.
fs::path LibraryPath() { return Kiv::Platform::SystemFolder() / "KIV" / "PC" / "Tamsa" / "kiv-velmo-apo.so"; }

// Replaces a library already installed. On failure the text in error names the built file, and
// false is returned.
bool InstallLibrary(const fs::path& built, std::string& error) {
    std::error_code ec;
    // Its error code is overwritten by the copy's. That loses nothing, since the copy fails too
    // when the folder is not there.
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

// The target may be a folder or a full file name, told apart by its extension alone: "bin/sdks"
// receives the file under its own name, while "bin/platform-configuration.xml" is the name to
// write.
bool InstallFile(const fs::path& file, const fs::path& target, std::string& error) {
    std::error_code ec;
    // The path's text decides, not the disk, so it works for a folder that does not exist yet. A
    // folder with a dot in its name would be taken for a file.
    const bool folder = !target.has_extension();
    const fs::path to = folder ? target / file.filename() : target;
    fs::create_directories(to.parent_path(), ec);
    fs::copy_file(file, to, fs::copy_options::overwrite_existing, ec);
    if (ec) error = "cannot install " + file.string() + ": " + ec.message();
    return !ec;
}

// The list lies beside the running executable, one path a line: the first is the library, the rest
// are plugins. Plugins are added to what the caller's vector already holds.
bool ReadBuiltInstallList(std::string& library, std::vector<std::string>& plugins, std::string& error) {
    std::error_code ec;
    // The kernel's link to this process's executable finds the build folder whatever the current
    // directory is.
    const fs::path list = fs::read_symlink("/proc/self/exe", ec).parent_path() / "apo-host-install.txt";
    std::ifstream file(list);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);)
        if (!line.empty()) lines.push_back(line);
    // An unreadable link, a missing file and a file of blank lines end in the same error; after
    // this test lines.front() is valid.
    if (ec || lines.empty()) {
        error = "--install-built: no list of the build's libraries at " + list.string();
        return false;
    }
    library = lines.front();
    plugins.insert(plugins.end(), lines.begin() + 1, lines.end());
    return true;
}

// Loads the installed library, calls an export that takes no arguments and returns an HRESULT, and
// unloads it. The export's signature is taken on trust from its name, so pass only names of that
// form.
HRESULT CallServerExport(const char* name) {
    HMODULE module = LoadLibraryW(Utf8ToUtf16(LibraryPath().string()).c_str());
    // The last error has to be read at once, before another call replaces it.
    if (module == nullptr) return HRESULT_FROM_WIN32(GetLastError());
    auto function = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, name));
    // A missing export becomes an ordinary failure code, and the module is still freed below.
    const HRESULT hr = function ? function() : HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
    FreeLibrary(module);
    return hr;
}

// Reads the registered classes from the registry in enumeration order. A missing key gives an
// empty list, not an error.
std::vector<RegisteredClass> ListClasses() {
    std::vector<RegisteredClass> classes;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, kAudioEngineKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return classes;
    for (DWORD index = 0;; ++index) {
        WCHAR name[64];
        // Both the capacity going in and the name's length coming out, so it is set anew for each
        // key. A GUID in braces has 38 characters and fits.
        DWORD length = 64;
        if (RegEnumKeyExW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        const auto clsid = Kiv::Platform::ParseGuid(std::u16string_view(name, length));
        // A subkey whose name is not a GUID is passed over; the enumeration goes on.
        if (!clsid) continue;
        // Zeroed, so a class without a FriendlyName value is still listed, with an empty name.
        WCHAR friendly[256] = {};
        DWORD size = sizeof(friendly);
        RegGetValueW(key, name, u"FriendlyName", RRF_RT_REG_SZ, nullptr, friendly, &size);
        classes.push_back({*clsid, Utf16ToUtf8(friendly)});
    }
    RegCloseKey(key);
    return classes;
}

// Takes a class id, a full friendly name or the word a friendly name ends with. With several
// matches the first in registry order wins, and nothing is returned when none fits.
std::optional<RegisteredClass> FindClass(const std::string& name) {
    const auto classes = ListClasses();
    if (const auto clsid = Kiv::Platform::ParseGuid(name)) {
        for (const auto& c : classes)
            if (c.clsid == *clsid) return c;
        // An id that is not registered is handed back with its own text as the name, so it is the
        // creation that fails and reports the reason.
        return RegisteredClass{*clsid, name};
    }
    // For "sfx", "KivTamsaSFX" matches since an "a" stands before the word, while "KivTamsaOSFX"
    // is skipped for its capital O. A full, exact name is never skipped.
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

// The words are matched exactly, in lower case; any other text is tried as a GUID, so modes
// without a word here can still be given. The result is empty when neither fits.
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
    // First of the members and so released last: the other four are queried from it.
    ComPtr<IAudioProcessingObject> apo;
    ComPtr<IAudioProcessingObjectRT> rt;
    ComPtr<IAudioProcessingObjectConfiguration> configuration;
    ComPtr<IAudioProcessingObjectNotifications> notifications;
    ComPtr<IAudioSystemEffects3> effects;

    // Fills all five pointers or returns the first failure, leaving what it already got to the
    // destructors. On success detail holds the friendly name and version; on failure it names the
    // step. Call it once per struct, since Out overwrites the pointers.
    HRESULT Create(const CLSID& clsid, std::string& detail) {
        HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IAudioProcessingObject, apo.Out());
        if (FAILED(hr)) {
            detail = "CoCreateInstance " + HexResult(hr);
            return hr;
        }
        // The loop needs every one of these: an object lacking one is refused here rather than at
        // its first use in Stream.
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
        // Asked for only to prove that the object answers the first interface its registration
        // lists; the reference is dropped on return. An empty list counts as E_NOINTERFACE.
        ComPtr<IUnknown> custom;
        hr = properties->u32NumAPOInterfaces > 0 ? apo->QueryInterface(properties->iidAPOInterfaceList[0], custom.Out())
                                                 : E_NOINTERFACE;
        std::u16string friendly(properties->szFriendlyName);
        detail = Utf16ToUtf8(friendly) + " " + std::to_string(properties->u32MajorVersion) + "." +
                 std::to_string(properties->u32MinorVersion);
        // An object that registers under another class id fails even where the interface query
        // succeeded; this result replaces the query's.
        if (properties->clsid != clsid) hr = APOERR_INVALID_APO_CLSID;
        // The callee allocated the properties with the COM allocator and the caller frees them.
        // Everything needed from them has been copied by now.
        CoTaskMemFree(properties);
        if (FAILED(hr)) detail += " custom interface " + HexResult(hr);
        return hr;
    }
};

// Closes its file on every way out of the scope. For a file being written, closing is also what
// completes it.
struct WavFile {
    SNDFILE* file = nullptr;
    SF_INFO info{};
    ~WavFile() {
        if (file) sf_close(file);
    }
};

}  // namespace

// Checks that the class can be created and has the interfaces Stream needs. com is declared first,
// so the interfaces are released before its destructor offers the library for unloading.
HRESULT CreateAndRelease(const CLSID& clsid, std::string& detail) {
    ComScope com;
    ApoInterfaces interfaces;
    return interfaces.Create(clsid, detail);
}

namespace {

// The collection the engine hands over: the object's endpoint last.
class DeviceCollection final : public IMMDeviceCollection {
public:
    // Takes a reference of its own on the device, so the collection stays valid after the caller
    // drops the pointer it passed.
    explicit DeviceCollection(IMMDevice* device) : m_device(device) { m_device->AddRef(); }
    STDMETHOD(QueryInterface)(REFIID iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IMMDeviceCollection) {
            *object = static_cast<IMMDeviceCollection*>(this);
            // The returned pointer is a new reference that its receiver must release.
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // The count is atomic, so the object may keep and release the collection on threads of its
    // own.
    STDMETHOD_(ULONG, AddRef)() override { return ++m_count; }
    STDMETHOD_(ULONG, Release)() override {
        const ULONG left = --m_count;
        // The count was copied into a local first, because no member may be touched after this.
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
        // The reference for the caller, on top of the one the collection keeps.
        m_device->AddRef();
        *device = m_device;
        return S_OK;
    }

private:
    // Private, so the collection can live only on the heap and end only through Release.
    ~DeviceCollection() { m_device->Release(); }
    // Starts at the creator's reference: Stream puts the new object straight into a ComPtr without
    // AddRef.
    std::atomic<ULONG> m_count{1};
    IMMDevice* m_device;
};

// Gives text such as "2 ch 48000 Hz float32", with the valid bits at the end. Any subtype other
// than IEEE float is written as pcm.
std::string FormatText(IAudioMediaType* type) {
    UNCOMPRESSEDAUDIOFORMAT f{};
    if (type == nullptr || FAILED(type->GetUncompressedAudioFormat(&f))) return "(unreadable format)";
    const bool isFloat = f.guidFormatType == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    return std::to_string(f.dwSamplesPerFrame) + " ch " + std::to_string(static_cast<unsigned>(f.fFramesPerSecond)) +
           " Hz " + (isFloat ? "float" : "pcm") + std::to_string(f.dwValidBitsPerSample);
}

// Asks both sides in turn until the object accepts both or makes a
// suggestion the stream cannot follow (another rate, or other input channels).
// An output channel count the caller asked for (`outChannels` not 0) is kept
// like the input's.
bool NegotiateFormats(IAudioProcessingObject* apo, std::uint32_t inChannels, std::uint32_t outChannels,
                      std::uint32_t rate, ComPtr<IAudioMediaType>& inType, ComPtr<IAudioMediaType>& outType,
                      std::string& taken, std::string& error) {
    // One side's answer: accepted, a suggestion taken into `type` (ask again),
    // or refused: not accepted, or a suggestion the stream cannot follow.
    enum class Answer { Accepted, Followed, Refused };
    auto answer = [&](const std::string& side, HRESULT hr, ComPtr<IAudioMediaType>& type,
                      ComPtr<IAudioMediaType>& suggestion, std::uint32_t keepChannels) {
        // S_FALSE means "not this, but something close". Without a suggestion there is nothing to
        // follow, and the code falls through to the refusal below.
        if (hr == S_FALSE && suggestion.p != nullptr) {
            UNCOMPRESSEDAUDIOFORMAT f{};
            if (FAILED(suggestion->GetUncompressedAudioFormat(&f)) ||
                static_cast<std::uint32_t>(f.fFramesPerSecond) != rate ||
                (keepChannels != 0 && f.dwSamplesPerFrame != keepChannels)) {
                error = side + " format " + FormatText(type.p) + " refused, suggested " + FormatText(suggestion.p);
                return Answer::Refused;
            }
            taken += side + " " + FormatText(type.p) + " -> " + FormatText(suggestion.p) + "; ";
            // The suggestion becomes the type in use and the old type lands in the local pointer,
            // which releases it at the end of the round. No reference is gained or lost.
            std::swap(type.p, suggestion.p);
            return Answer::Followed;
        }
        if (hr != S_OK) {
            error = side + " format " + FormatText(type.p) + " not accepted: " + HexResult(hr);
            return Answer::Refused;
        }
        return Answer::Accepted;
    };
    // Both sides must accept within one round, as a change on one side can alter the other's
    // answer. For six channels in and a free output count, round one may move the output from 6 to
    // 2 channels; round two then has both accepted. The limit of four stops an object whose
    // suggestions go in a circle.
    for (int round = 0; round < 4; ++round) {
        ComPtr<IAudioMediaType> suggestion;
        Answer side = answer("output", apo->IsOutputFormatSupported(inType.p, outType.p, &suggestion.p), outType,
                             suggestion, outChannels);
        if (side == Answer::Refused) return false;
        // The output has changed, so it is asked about again before the input is judged against
        // it.
        if (side == Answer::Followed) continue;
        ComPtr<IAudioMediaType> inSuggestion;
        side = answer("input", apo->IsInputFormatSupported(outType.p, inType.p, &inSuggestion.p), inType,
                      inSuggestion, inChannels);
        if (side == Answer::Refused) return false;
        if (side == Answer::Accepted) return true;
    }
    // Reached when the fourth round still ended in a followed suggestion.
    error = "the formats did not settle";
    return false;
}

// Compares the GUIDs by value. An effect missing from the table is shown as "unknown" and does not
// stop the listing.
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
    // Without the first list there is nothing to name, so its failure is the whole answer.
    if (FAILED(hr)) return "GetEffectsList " + HexResult(hr);
    AUDIO_SYSTEMEFFECT* controllable = nullptr;
    UINT controllableCount = 0;
    hr = effects->GetControllableSystemEffectsList(&controllable, &controllableCount, event);
    for (UINT i = 0; i < count; ++i) {
        if (!text.empty()) text += ", ";
        text += EffectName(ids[i]);
        // The second list only adds the mark. When it could not be read, hr stops this loop and
        // the effects are listed without a state.
        for (UINT c = 0; SUCCEEDED(hr) && c < controllableCount; ++c)
            if (controllable[c].id == ids[i] && controllable[c].state == AUDIO_SYSTEMEFFECT_STATE_ON) {
                text += " (on)";
                break;
            }
    }
    // The object allocates both arrays and leaves them to the caller; CoTaskMemFree accepts null
    // for a list that was never filled.
    CoTaskMemFree(ids);
    CoTaskMemFree(controllable);
    if (text.empty()) text = "none";
    return text;
}

std::string ReportedLatency(IAudioProcessingObject* apo) {
    HNSTIME latency = 0;
    const HRESULT hr = apo->GetLatency(&latency);
    if (FAILED(hr)) return "unknown (" + HexResult(hr) + ")";
    // The object leaves its own buffering and its effects' look-ahead out of what it reports.
    if (latency == 0) return "no latency (0 ms, by design: its buffering is not reported; the stream's delay follows)";
    // The latency counts units of 100 nanoseconds, 10000 to the millisecond: 53330 gives 5.333000,
    // cut to "5.333 ms".
    return std::to_string(latency / 10000.0).substr(0, 5) + " ms";
}

// The SDKs the object said ran on the stream, in its event-log records
// from `first` on, by uuid in chain order; none when it said nothing.
std::optional<std::vector<std::string>> SdksThatRan(std::size_t first) {
    // These must match the object's log wording letter for letter. They differ in "SDKs" and
    // "SDK", so neither is found inside the other's line.
    constexpr std::string_view kCount = "SDKs that ran on this stream: ", kSdk = "SDK that ran on this stream: ";
    std::optional<std::vector<std::string>> uuids;
    const auto records = Kiv::Platform::ReadEventLog();
    for (std::size_t i = first; i < records.size(); ++i) {
        if (records[i].strings.empty()) continue;
        const std::string line = Utf16ToUtf8(records[i].strings[0]);
        // A count line starts a new list and drops an earlier one, so the last stream after first
        // is the one returned. A count line with no SDK lines after it gives an empty list, which
        // is not the same as no answer.
        if (line.find(kCount) != std::string::npos) uuids.emplace();
        const auto at = line.find(kSdk);
        // 36 is the length of a uuid in text without braces. SDK lines ahead of any count line are
        // ignored.
        if (at != std::string::npos && uuids) uuids->push_back(line.substr(at + kSdk.size(), 36));
    }
    return uuids;
}

// The error records this process wrote from `first` on that come from an
// Initialize, joined; empty when there are none.
std::string InitializeErrors(std::size_t first) {
    std::string text;
    const auto records = Kiv::Platform::ReadEventLog();
    const auto self = static_cast<DWORD>(::getpid());
    for (std::size_t i = first; i < records.size(); ++i) {
        // Other processes may write to the same log, hence the test on the process id.
        if (records[i].processId != self || records[i].type != EVENTLOG_ERROR_TYPE || records[i].strings.empty()) continue;
        std::string line = Utf16ToUtf8(records[i].strings[0]);
        const auto at = line.find(":Initialize()");
        if (at == std::string::npos) continue;
        // From the class name on: the time and thread prefix says nothing here.
        const auto start = line.rfind(' ', at);
        line = line.substr(start == std::string::npos ? 0 : start + 1);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        text += (text.empty() ? "" : "; ") + line;
    }
    return text;
}

// Brings a uuid to the form compared in EffectsThatRan: no braces, capital letters, so "{ab12-cd}"
// becomes "AB12-CD".
std::string UpperUuid(std::string text) {
    std::erase_if(text, [](char c) { return c == '{' || c == '}'; });
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Declared ahead of its definition because EffectsThatRan needs it first.
std::vector<std::pair<std::string, std::vector<std::string>>> ConfiguredChain(const std::string& className,
                                                                            std::uint32_t formFactor);

// The SDKs the object ran, by their names in the platform configuration's
// chain of the class's bus (a uuid the chain does not name as it is).
std::string EffectsThatRan(const std::string& className, std::uint32_t formFactor,
                           const std::optional<std::vector<std::string>>& ran) {
    // No list at all means the object never logged a chain; an empty list means that it logged one
    // without SDKs and ends as "none" below.
    if (!ran) return "none (the object ran no effect chain)";
    tinyxml2::XMLDocument document;
    std::map<std::string, std::string> uuids;  // sdk-xml-id -> uuid
    // An unreadable configuration is no error here: the names stay unknown and the uuids are
    // printed as they are.
    if (document.LoadFile(PlatformConfigurationFile().c_str()) == tinyxml2::XML_SUCCESS && document.RootElement()) {
        const auto* sdks = document.RootElement()->FirstChildElement("sdks");
        for (const auto* sdk = sdks ? sdks->FirstChildElement("sdk") : nullptr; sdk; sdk = sdk->NextSiblingElement("sdk")) {
            const auto* id = sdk->FirstChildElement("sdk-xml-id");
            const auto* uuid = sdk->FirstChildElement("sdk-uuid");
            if (id && id->GetText() && uuid && uuid->GetText()) uuids[id->GetText()] = UpperUuid(uuid->GetText());
        }
    }
    // A working copy from which each match is taken out. An SDK that ran twice and stands twice in
    // the chain is thus named twice, and what is left at the end is what the chain does not
    // explain.
    std::vector<std::string> left = *ran;
    std::string text;
    // Walks the configured chain, so the names come in the configuration's order and not the
    // log's.
    for (const auto& [name, types] : ConfiguredChain(className, formFactor)) {
        // An exact comparison: the log's uuids have to be in capitals and without braces, as
        // UpperUuid leaves the configured ones.
        const auto found = std::find(left.begin(), left.end(), uuids[name]);
        if (found == left.end()) continue;
        left.erase(found);
        text += (text.empty() ? "" : ", ") + name;
    }
    for (const std::string& uuid : left) text += (text.empty() ? "" : ", ") + uuid;
    return text.empty() ? "none" : text;
}


// A string property of a device; empty when it has none.
std::string DeviceText(IMMDevice* device, const PROPERTYKEY& key) {
    ComPtr<IPropertyStore> properties;
    // PropertyStore failures, missing properties and values of another type all give the empty
    // text.
    if (FAILED(device->OpenPropertyStore(STGM_READ, &properties.p))) return {};
    PROPVARIANT value;
    // Makes the value valid to clear even when GetValue fails and never fills it.
    PropVariantInit(&value);
    std::string text;
    if (SUCCEEDED(properties->GetValue(key, &value)) && value.vt == VT_LPWSTR && value.pwszVal != nullptr)
        text = Utf16ToUtf8(value.pwszVal);
    // Frees the string the store allocated, so the text has to be copied before this.
    PropVariantClear(&value);
    return text;
}

// Like DeviceText for a 32-bit number. It answers 0 when the property cannot be read or is not
// VT_UI4, so 0 can also mean "not known".
std::uint32_t DeviceNumber(IMMDevice* device, const PROPERTYKEY& key) {
    ComPtr<IPropertyStore> properties;
    if (FAILED(device->OpenPropertyStore(STGM_READ, &properties.p))) return 0;
    PROPVARIANT value;
    PropVariantInit(&value);
    std::uint32_t number = 0;
    if (SUCCEEDED(properties->GetValue(key, &value)) && value.vt == VT_UI4) number = value.ulVal;
    PropVariantClear(&value);
    return number;
}

// Equal text in any case. The sizes are compared first, since std::equal is given only the end of
// the first string.
bool SameWord(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The render endpoint of an id, or of a name (its friendly name, any case).
HRESULT FindEndpoint(IMMDeviceEnumerator* enumerator, const std::u16string& endpoint, IMMDevice** device,
                     std::string& error) {
    // Endpoint ids start with a brace, so anything else is taken as a friendly name. On success
    // the caller owns the reference in device.
    if (!endpoint.empty() && endpoint[0] == u'{') {
        const HRESULT hr = enumerator->GetDevice(endpoint.c_str(), device);
        if (FAILED(hr)) error = "no endpoint " + Utf16ToUtf8(endpoint) + ": " + HexResult(hr);
        return hr;
    }
    ComPtr<IMMDeviceCollection> all;
    // All states are included, so an endpoint that is disabled or unplugged can be found by name
    // too.
    HRESULT hr = enumerator->EnumAudioEndpoints(eRender, DEVICE_STATEMASK_ALL, &all.p);
    UINT count = 0;
    // From here on hr guards the loop: a failed enumeration leaves no candidates and ends in the
    // "no endpoint named" error.
    if (SUCCEEDED(hr)) hr = all->GetCount(&count);
    std::string names;
    for (UINT i = 0; SUCCEEDED(hr) && i < count; ++i) {
        ComPtr<IMMDevice> candidate;
        // One device that cannot be read does not end the search.
        if (FAILED(all->Item(i, &candidate.p))) continue;
        const std::string name = DeviceText(candidate.p, PKEY_Device_FriendlyName);
        if (SameWord(name, Utf16ToUtf8(endpoint))) {
            *device = candidate.p;
            // The reference now belongs to the caller; clearing the pointer keeps the destructor
            // from releasing it.
            candidate.p = nullptr;
            return S_OK;
        }
        LPWSTR id = nullptr;
        if (SUCCEEDED(candidate->GetId(&id))) {
            // Collected along the way so that a failed search can show the names and ids that
            // would have worked.
            names += "\n  " + (name.empty() ? std::string("(no name)") : name) + "  " + Utf16ToUtf8(id);
            CoTaskMemFree(id);
        }
    }
    error = "no endpoint named " + Utf16ToUtf8(endpoint) + "; the render endpoints are:" +
            (names.empty() ? std::string(" none (the hub or the driver set-up has added none)") : names);
    return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
}

// What the object takes on one side, found by asking it: the sample
// formats it accepts at each channel count (1 to 8) and rate.
struct AcceptedSide {
    // The row order is the index into accepted, so the probing and the reading loops must go by
    // this same table.
    static constexpr std::uint32_t kRates[] = {8000, 16000, 22050, 32000, 44100, 48000, 88200, 96000, 176400, 192000};
    // Must stay in step with the types and bits arrays in AcceptedFormats. Index 0 has to remain
    // float32, because Rates and Channels look only at that entry.
    static constexpr const char* kSamples[] = {"float32", "pcm16", "pcm24", "pcm32"};
    // accepted[channels - 1][rate index][sample index]
    bool accepted[8][std::size(kRates)][std::size(kSamples)] = {};

    // The rates at which the count is taken in float32 (any count: 0).
    std::vector<std::uint32_t> Rates(std::uint32_t channels) const {
        std::vector<std::uint32_t> rates;
        for (std::size_t r = 0; r < std::size(kRates); ++r)
            for (std::uint32_t c = 1; c <= 8; ++c)
                if ((channels == 0 || c == channels) && accepted[c - 1][r][0]) {
                    // Adds the rate once and leaves the loop over the counts; with channels at 0
                    // several counts could otherwise add it again.
                    rates.push_back(kRates[r]);
                    break;
                }
        return rates;
    }
    // The channel counts taken in float32 at the rate (any rate: 0).
    std::vector<std::uint32_t> Channels(std::uint32_t rate) const {
        std::vector<std::uint32_t> channels;
        for (std::uint32_t c = 1; c <= 8; ++c)
            for (std::size_t r = 0; r < std::size(kRates); ++r)
                if ((rate == 0 || kRates[r] == rate) && accepted[c - 1][r][0]) {
                    // One matching rate is enough for the count, and leaving the loop keeps it
                    // from being listed twice.
                    channels.push_back(c);
                    break;
                }
        return channels;
    }
};

// Puts every combination to the object, 8 counts by 10 rates by 4 sample formats, which is 320
// questions a side. It needs an initialized object and changes none of the formats being
// negotiated.
AcceptedSide AcceptedFormats(IAudioProcessingObject* apo, bool output) {
    const GUID types[] = {KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, KSDATAFORMAT_SUBTYPE_PCM, KSDATAFORMAT_SUBTYPE_PCM,
                          KSDATAFORMAT_SUBTYPE_PCM};
    const std::uint32_t bits[] = {32, 16, 24, 32};
    AcceptedSide side;
    for (std::uint32_t channels = 1; channels <= 8; ++channels)
        for (std::size_t r = 0; r < std::size(AcceptedSide::kRates); ++r)
            for (std::size_t k = 0; k < std::size(AcceptedSide::kSamples); ++k) {
                const auto rate = static_cast<float>(AcceptedSide::kRates[r]);
                // The container size is the bit count rounded up to bytes: 24 bits give (24 + 7) /
                // 8 = 3.
                UNCOMPRESSEDAUDIOFORMAT asked{types[k], channels, (bits[k] + 7) / 8, bits[k], rate, 0};
                // The other side as the object would want it: float, the same rate, stereo output.
                UNCOMPRESSEDAUDIOFORMAT other{KSDATAFORMAT_SUBTYPE_IEEE_FLOAT,
                                              output ? channels : std::min(channels, 2u), 4, 32, rate, 0};
                ComPtr<IAudioMediaType> askedType, otherType, suggestion;
                // A type that cannot be made leaves its entry false, as if the object had refused
                // it.
                if (FAILED(CreateAudioMediaTypeFromUncompressedAudioFormat(&asked, &askedType.p)) ||
                    FAILED(CreateAudioMediaTypeFromUncompressedAudioFormat(&other, &otherType.p)))
                    continue;
                const HRESULT hr = output ? apo->IsOutputFormatSupported(otherType.p, askedType.p, &suggestion.p)
                                          : apo->IsInputFormatSupported(otherType.p, askedType.p, &suggestion.p);
                // Only a plain S_OK counts. S_FALSE with a suggestion means that the format itself
                // was not taken.
                side.accepted[channels - 1][r][k] = hr == S_OK;
            }
    return side;
}

// Joins numbers or strings with commas. The type is tested at compile time, since std::to_string
// does not accept a string.
template <typename T>
std::string ListText(const std::vector<T>& items) {
    std::string text;
    for (const T& item : items) {
        if (!text.empty()) text += ", ";
        if constexpr (std::is_arithmetic_v<T>) text += std::to_string(item);
        else text += item;
    }
    return text.empty() ? "none" : text;
}

// Each side's channel counts, those with the same rates and sample formats
// together: "2, 6, 8 channels at 44100, 48000 Hz in float32".
std::string DescribeAcceptedFormats(IAudioProcessingObject* apo) {
    std::string text;
    for (const bool output : {false, true}) {
        // Asks all the questions again for each side, so this is meant for the error path and not
        // for streaming.
        const AcceptedSide side = AcceptedFormats(apo, output);
        std::vector<std::pair<std::string, std::vector<std::uint32_t>>> groups;  // "at ... in ...", its counts
        for (std::uint32_t c = 1; c <= 8; ++c) {
            const std::vector<std::uint32_t> rates = side.Rates(c);
            // The rates come from float32 alone, so a count taken only in a PCM format is not
            // listed.
            if (rates.empty()) continue;
            // The sample formats taken at every one of the count's rates.
            std::vector<std::string> samples;
            for (std::size_t k = 0; k < std::size(AcceptedSide::kSamples); ++k) {
                // With float32 at 44100 and 48000 Hz but pcm16 only at 48000, pcm16 is left out,
                // because the text names one set of formats for all the rates. float32 always
                // passes its own test.
                bool everywhere = true;
                for (std::size_t r = 0; r < std::size(AcceptedSide::kRates); ++r)
                    if (side.accepted[c - 1][r][0] && !side.accepted[c - 1][r][k]) everywhere = false;
                if (everywhere) samples.emplace_back(AcceptedSide::kSamples[k]);
            }
            const std::string form = "at " + ListText(rates) + " Hz in " + ListText(samples);
            // The text itself is the key: counts described in the same words share a group, and
            // groups stay in the order of their lowest count.
            const auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == form; });
            if (group == groups.end()) groups.push_back({form, {c}});
            else group->second.push_back(c);
        }
        std::string sideText;
        for (const auto& [form, counts] : groups)
            sideText += (sideText.empty() ? "" : "; ") + ListText(counts) +
                        (counts.size() == 1 && counts[0] == 1 ? " channel " : " channels ") + form;
        text += std::string("\n  ") + (output ? "output" : "input") + ": " + (sideText.empty() ? "nothing" : sideText);
    }
    return text;
}

// What the object does not take of an input of `channels` at `rate`, said
// as the file's own; empty when it takes both.
std::string InputMismatch(IAudioProcessingObject* apo, const std::string& file, std::uint32_t channels,
                          std::uint32_t rate) {
    const AcceptedSide side = AcceptedFormats(apo, false);
    // Each property is judged with the other held fixed, so a count and a rate that are each
    // accepted, but not together, are both named.
    std::vector<std::uint32_t> counts = side.Channels(rate), rates = side.Rates(channels);
    // When nothing is taken at this rate, the rate is at fault. Falling back to the counts of any
    // rate keeps a good channel count from being blamed as well; the next line does the same the
    // other way round.
    if (counts.empty()) counts = side.Channels(0);
    if (rates.empty()) rates = side.Rates(0);
    std::string wrong;
    if (std::find(counts.begin(), counts.end(), channels) == counts.end())
        wrong += std::to_string(channels) + (channels == 1 ? " channel" : " channels") + " (the object takes " +
                 ListText(counts) + ")";
    if (std::find(rates.begin(), rates.end(), rate) == rates.end())
        wrong += (wrong.empty() ? "" : " and ") + std::string("a rate of ") + std::to_string(rate) +
                 " Hz (the object takes " + ListText(rates) + " Hz)";
    // An empty text tells Stream that the input is not to blame, and it then keeps the
    // negotiation's own error.
    return wrong.empty() ? wrong : "the input " + file + " has " + wrong;
}

// Bytes per sample of a libsndfile format; 0 for a compressed one.
std::uint32_t SampleBytes(int format) {
    // The submask leaves the sample encoding and drops the container and byte order.
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_U8:
        case SF_FORMAT_PCM_S8: return 1;
        case SF_FORMAT_PCM_16: return 2;
        case SF_FORMAT_PCM_24: return 3;
        case SF_FORMAT_PCM_32:
        case SF_FORMAT_FLOAT: return 4;
        case SF_FORMAT_DOUBLE: return 8;
        // Tells TruncatedWav not to judge the file, as a frame has no fixed size in bytes there.
        default: return 0;
    }
}

// A WAV file whose data chunk is cut short: the frames its header promises
// and those the file holds; none for a whole file or another format.
std::optional<std::pair<std::uint64_t, std::uint64_t>> TruncatedWav(const fs::path& path, std::uint32_t frameBytes) {
    // Reads the chunk headers directly, because libsndfile gives only the number of frames it can
    // read and not what the header claimed.
    std::ifstream file(path, std::ios::binary);
    char header[12];
    if (frameBytes == 0 || !file.read(header, 12) || std::memcmp(header, "RIFF", 4) != 0 ||
        std::memcmp(header + 8, "WAVE", 4) != 0)
        return std::nullopt;
    std::error_code ec;
    const std::uint64_t size = fs::file_size(path, ec);
    if (ec) return std::nullopt;
    // Offset of the current chunk's header in the file, just past the 12 bytes of RIFF header. It
    // must move together with the stream position.
    std::uint64_t at = 12;
    for (char chunk[8]; file.read(chunk, 8); ) {
        // The length is little-endian. The bytes go through uint8_t so that values above 127 are
        // not sign-extended, and the top byte is widened to 64 bits before its shift so that large
        // lengths stay positive.
        const std::uint64_t length = static_cast<std::uint8_t>(chunk[4]) | static_cast<std::uint8_t>(chunk[5]) << 8 |
                                     static_cast<std::uint8_t>(chunk[6]) << 16 |
                                     std::uint64_t{static_cast<std::uint8_t>(chunk[7])} << 24;
        if (std::memcmp(chunk, "data", 4) == 0) {
            // What follows the chunk's 8-byte header to the end of the file. With the data header
            // at 36 in a file of 1044 bytes, 1000 bytes are held; a promise of 2000 bytes at 4
            // bytes a frame gives 500 and 250 frames.
            const std::uint64_t held = size - at - 8;
            // A length of all ones is a placeholder for an unknown size, so it promises nothing.
            // Extra chunks after the data make held larger than length, which is fine.
            if (length == 0xFFFFFFFFu || length <= held) return std::nullopt;
            return std::make_pair(length / frameBytes, held / frameBytes);
        }
        // RIFF pads chunks of odd length with one byte. A chunk of 16 bytes at 12 puts the next
        // header at 36; one of 17 bytes puts it at 38.
        at += 8 + length + (length & 1);
        file.seekg(static_cast<std::streamoff>(at));
    }
    return std::nullopt;
}

// The SDK names of the chain the platform configuration gives the class's
// bus on the CPU for the endpoint's form factor, each with its effect types.
std::vector<std::pair<std::string, std::vector<std::string>>> ConfiguredChain(const std::string& className,
                                                                            std::uint32_t formFactor) {
    std::vector<std::pair<std::string, std::vector<std::string>>> chain;
    // Only headphones and speakers have chains here; any other form factor, also the 0 for an
    // unreadable one, gives an empty chain.
    const char* type = formFactor == 3 ? "headphones" : formFactor == 1 ? "speakers" : nullptr;
    std::string bus;
    // The order matters: a class ending in "OSFX" also ends in "sfx", so the longer words have to
    // be tried first.
    for (const char* word : {"osfx", "omfx", "sfx", "mfx", "efx"})
        if (EndsWithWord(className, word)) {
            bus = word;
            break;
        }
    tinyxml2::XMLDocument document;
    if (type == nullptr || bus.empty() || document.LoadFile(PlatformConfigurationFile().c_str()) != tinyxml2::XML_SUCCESS)
        return chain;
    const auto* root = document.RootElement();
    auto text = [](const tinyxml2::XMLElement* e, const char* name) {
        // Accepts a null parent and gives an empty string for a missing or empty child, so callers
        // need no checks of their own.
        const auto* child = e ? e->FirstChildElement(name) : nullptr;
        return std::string(child && child->GetText() ? child->GetText() : "");
    };
    std::map<std::string, std::vector<std::string>> effects;
    const auto* sdks = root ? root->FirstChildElement("sdks") : nullptr;
    for (const auto* sdk = sdks ? sdks->FirstChildElement("sdk") : nullptr; sdk; sdk = sdk->NextSiblingElement("sdk")) {
        // The effect types are gathered by SDK name first, because the chain items further down
        // refer to an SDK by its name alone.
        auto& types = effects[text(sdk, "sdk-xml-id")];
        const auto* list = sdk->FirstChildElement("effects-list");
        for (const auto* e = list ? list->FirstChildElement("effect-type") : nullptr; e; e = e->NextSiblingElement())
            if (e->GetText()) types.push_back(e->GetText());
    }
    // The offload objects take the offload platform's chains; an omfx object's
    // chain goes on with the dsp bus.
    const bool offload = bus == "osfx" || bus == "omfx";
    std::vector<std::string> buses{bus};
    if (bus == "omfx") buses.emplace_back("dsp");
    const auto* platforms = root ? root->FirstChildElement("platforms") : nullptr;
    // Each step down the tree passes a null on, so a configuration lacking a level ends with an
    // empty chain instead of a fault.
    const auto* platform = platforms ? platforms->FirstChildElement(offload ? "offload" : "cpu") : nullptr;
    for (const auto* endpoint = platform ? platform->FirstChildElement("endpoint") : nullptr; endpoint;
         endpoint = endpoint->NextSiblingElement("endpoint")) {
        // The first endpoint of the right type settles it: the break after its buses ignores later
        // ones.
        if (text(endpoint, "endpoint-type") != type) continue;
        const auto* layout = endpoint->FirstChildElement("bus-layout");
        for (const std::string& name : buses) {
            const auto* busChain = layout ? layout->FirstChildElement(name.c_str()) : nullptr;
            const auto* signal = busChain ? busChain->FirstChildElement("sdk-signal-chain") : nullptr;
            for (const auto* item = signal ? signal->FirstChildElement("sdk-chain-item") : nullptr; item;
                 item = item->NextSiblingElement("sdk-chain-item")) {
                const std::string id = text(item, "sdk-xml-id");
                // An SDK that the sdks section does not list still joins the chain, with no effect
                // types.
                chain.emplace_back(id, effects[id]);
            }
        }
        break;
    }
    return chain;
}

}  // namespace

// Returns an exit code, with the reason in error: 2 for options and files, 3 for creating or
// initializing the object, its endpoint or its notifications, 4 for formats that do not settle, 5
// for locking or unlocking, 0 for success. The report may be partly filled when it fails.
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
    // libsndfile reads other formats by their content, whatever the file's
    // name; a compressed one only estimates its length.
    if (const int major = input.info.format & SF_FORMAT_TYPEMASK;
        major != SF_FORMAT_WAV && major != SF_FORMAT_WAVEX && major != SF_FORMAT_RF64) {
        // libsndfile looks the format up by the number passed in and fills the name, which stays
        // null when it does not know it.
        SF_FORMAT_INFO format{major, nullptr, nullptr};
        sf_command(nullptr, SFC_GET_FORMAT_INFO, &format, sizeof(format));
        error = options.input.string() + " is not a WAV file: it holds " +
                (format.name ? std::string(format.name) : "another format") + " (--input takes a WAV file)";
        return 2;
    }
    const auto inChannels = static_cast<std::uint32_t>(input.info.channels);
    const auto rate = static_cast<std::uint32_t>(input.info.samplerate);
    // The whole file as interleaved floats, so a sample's index is frame * channels + channel and
    // the engine thread never waits for the disk.
    std::vector<float> samples(static_cast<std::size_t>(input.info.frames) * inChannels);
    if (sf_readf_float(input.file, samples.data(), input.info.frames) != input.info.frames) {
        error = "short read of " + options.input.string();
        return 2;
    }
    // Only a warning: the frames the file really holds are streamed. For a compressed encoding the
    // frame size is 0 and nothing is checked.
    if (const auto cut = TruncatedWav(options.input, inChannels * SampleBytes(input.info.format)))
        std::fprintf(stderr, "apo-host: warning: %s is truncated: its header promises %llu frames, the file holds %llu; "
                             "streaming those\n",
                     options.input.c_str(), static_cast<unsigned long long>(cut->first),
                     static_cast<unsigned long long>(cut->second));
    const std::uint32_t maxFrames = options.maxFrames ? options.maxFrames : pattern->Maximum();
    // The maximum sizes the buffers and is what the object is locked for, so no period may be
    // longer.
    if (pattern->Maximum() > maxFrames) {
        error = "the period pattern exceeds the maximum frame count";
        return 2;
    }

    // Outside the inner block on purpose: every interface pointer below is released at the block's
    // end, before COM goes down.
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
        std::uint32_t formFactor = 0;
        // The length of the log now is the index of the first record this run can add; SdksThatRan
        // starts reading there.
        const std::size_t logStart = Kiv::Platform::ReadEventLog().size();
        if (!options.endpoint.empty()) {
            ComPtr<IMMDeviceEnumerator> enumerator;
            HRESULT hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                          enumerator.Out());
            if (FAILED(hr)) {
                error = "no device enumerator: " + HexResult(hr);
                return 3;
            }
            if (FAILED(FindEndpoint(enumerator.p, options.endpoint, &device.p, error))) return 3;
            device->OpenPropertyStore(STGM_READ, &endpointProperties.p);
            PROPVARIANT activation;
            // Activating the effects store takes the class id as its parameter, since each class
            // has settings of its own on an endpoint.
            InitPropVariantFromCLSID(options.clsid, &activation);
            ComPtr<IAudioSystemEffectsPropertyStore> effectsStore;
            if (SUCCEEDED(device->Activate(IID_IAudioSystemEffectsPropertyStore, CLSCTX_ALL, &activation,
                                           effectsStore.Out())))
                effectsStore->OpenUserPropertyStore(STGM_READ, &effectsProperties.p);
            PropVariantClear(&activation);
            // The hub writes the settings of each bus of its endpoints; without
            // them the object would pass the audio through unprocessed.
            DWORD stored = 0;
            // Short-circuits from left to right, so the count is only asked of a store that was
            // opened.
            if (effectsProperties.p == nullptr || FAILED(effectsProperties->GetCount(&stored)) || stored == 0) {
                error = "endpoint " + Utf16ToUtf8(options.endpoint) +
                        ": no settings stored for this class; the hub has not written the endpoint's stores "
                        "(start the hub on its product, or pick another --class or --endpoint)";
                return 3;
            }
            formFactor = DeviceNumber(device.p, PKEY_AudioEndpoint_FormFactor);
            // The new collection starts with one reference, which the ComPtr takes over.
            collection.p = new DeviceCollection(device.p);
        } else {
            std::fprintf(stderr, "apo-host: no --endpoint: the object is not on an endpoint and passes the audio "
                                 "through\n");
        }

        // The fields both forms of the init structure have.
        const auto initCommon = [&](auto& structure) {
            // The size is the caller's and not the structure's own, and the same number is passed
            // to Initialize, so the object can be tried with different sizes.
            structure.APOInit.cbSize = options.initSize;
            structure.APOInit.clsid = options.clsid;
            structure.pAPOEndpointProperties = endpointProperties.p;
            structure.pDeviceCollection = collection.p;
            // The mode decides how the object treats the stream, and the report further down looks
            // at it again to explain an unchanged output.
            structure.AudioProcessingMode = options.mode;
        };
        APOInitSystemEffects3 init{};
        initCommon(init);
        // Both structures are filled and the size alone picks the one handed over. Only this one
        // carries the user's effect settings.
        APOInitSystemEffects2 init2{};
        initCommon(init2);
        init2.pAPOSystemEffectsProperties = effectsProperties.p;
        BYTE* initData = options.initSize >= sizeof(APOInitSystemEffects2) ? reinterpret_cast<BYTE*>(&init2)
                                                                           : reinterpret_cast<BYTE*>(&init);
        // Taken just before the call, so that InitializeErrors sees nothing logged while the
        // endpoint was being set up.
        const std::size_t initStart = Kiv::Platform::ReadEventLog().size();
        HRESULT hr = apo.apo->Initialize(options.initSize, initData);
        if (FAILED(hr)) {
            error = "Initialize " + HexResult(hr);
            return 3;
        }
        // The object answers success even where its own Initialize failed
        // (it would pass the audio through): its error records say so. Off an
        // endpoint it always passes through, as said above.
        if (const std::string failed = options.endpoint.empty() ? std::string() : InitializeErrors(initStart);
            !failed.empty()) {
            error = "the " + options.className + " object's Initialize failed (it answered S_OK and would pass the "
                    "audio through unprocessed): " + failed + "; see " + Kiv::Platform::EventLogFile().string();
            return 3;
        }

        // The notification thread, fed by the store watcher; it also looks
        // at the effects-list event between deliveries.
        std::atomic<std::uint64_t> framesStreamed{0};
        // Resets itself when a wait succeeds, so one signal prints one message. It starts
        // unsignalled, and each use below allows for a null handle.
        HANDLE effectsChanged = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        // The callback uses the event and the object's interfaces through references. On every way
        // out the pump is therefore stopped before the event is closed.
        NotificationPump pump(apo.notifications.p, framesStreamed, [&] {
            // A timeout of 0 only looks at the event and never holds up the notifications.
            if (effectsChanged && WaitForSingleObject(effectsChanged, 0) == WAIT_OBJECT_0) {
                std::printf("effects list changed: %s\n",
                            DescribeEffects(apo.apo.p, apo.effects.p, effectsChanged).c_str());
                std::fflush(stdout);
            }
        });
        report.registrations = pump.Register(error);
        // A negative count is the failure mark, and Register has then put the reason in error.
        if (report.registrations < 0) {
            pump.Stop();
            if (effectsChanged) CloseHandle(effectsChanged);
            return 3;
        }

        // Without a requested count the output is first asked for with the input's channels.
        const std::uint32_t requestedOut = options.outputChannels ? options.outputChannels : inChannels;
        ComPtr<IAudioMediaType> inType{FloatType(inChannels, rate)};
        ComPtr<IAudioMediaType> outType{FloatType(requestedOut, rate)};
        // Passes the option and not requestedOut: a 0 leaves the object free to suggest another
        // output count, while a count the user asked for must be kept.
        if (!NegotiateFormats(apo.apo.p, inChannels, options.outputChannels, rate, inType, outType, report.negotiation,
                              error)) {
            // The output is asked for in the input's format: a refusal of it
            // may be the input's fault.
            if (const std::string input = InputMismatch(apo.apo.p, options.input.string(), inChannels, rate);
                !input.empty())
                error = input;
            error += "; the " + options.className + " object takes" + DescribeAcceptedFormats(apo.apo.p);
            // Each side's own channel count: a surround input on a bus that
            // puts out stereo needs the output's said.
            if (options.outputChannels == 0 && inChannels > 2)
                error += "\n  a " + std::to_string(inChannels) + "-channel input whose output has other channels "
                         "needs the output's count: --output-channels 2";
            pump.Stop();
            if (effectsChanged) CloseHandle(effectsChanged);
            return 4;
        }
        UNCOMPRESSEDAUDIOFORMAT negotiatedOut{};
        // Read back from the type because the object may have moved the output to another count.
        // Every output buffer size below depends on it.
        outType->GetUncompressedAudioFormat(&negotiatedOut);
        const std::uint32_t outChannels = negotiatedOut.dwSamplesPerFrame;

        // The buffers are the host's own, so the descriptors name no address; each APOProcess call
        // supplies it. The frame count is the most that any one call may bring.
        APO_CONNECTION_DESCRIPTOR inDescriptor{APO_CONNECTION_BUFFER_TYPE_EXTERNAL, 0, maxFrames, inType.p,
                                               APO_CONNECTION_DESCRIPTOR_SIGNATURE};
        APO_CONNECTION_DESCRIPTOR outDescriptor{APO_CONNECTION_BUFFER_TYPE_EXTERNAL, 0, maxFrames, outType.p,
                                                APO_CONNECTION_DESCRIPTOR_SIGNATURE};
        APO_CONNECTION_DESCRIPTOR* inDescriptors[] = {&inDescriptor};
        APO_CONNECTION_DESCRIPTOR* outDescriptors[] = {&outDescriptor};
        // Fixes the formats and the maximum. The processing calls may only come after this and
        // before UnlockForProcess.
        hr = apo.configuration->LockForProcess(1, inDescriptors, 1, outDescriptors);
        if (FAILED(hr)) {
            pump.Stop();
            if (effectsChanged) CloseHandle(effectsChanged);
            error = "LockForProcess " + HexResult(hr);
            return 5;
        }
        // Also hands the event to the object, which is how later list changes reach the pump's
        // callback.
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
        const auto inputFrames = static_cast<std::uint64_t>(input.info.frames);
        // Room for the input and the longest run-on, so the appends on the engine thread do not
        // reallocate. The short run for a measured delay and the full one exclude each other.
        produced.reserve((inputFrames + kMaxMeasuredDelay + maxFrames) * outChannels);
        // The input's periods; those that carry the chain's delay out after it
        // come once it is known.
        auto nextPeriods = [&](std::uint64_t frames) {
            std::vector<std::uint32_t> periods;
            for (std::uint64_t frame = 0; frame < frames;) {
                // The last period is cut to end exactly at the requested frame: 1000 frames in
                // periods of 480 give 480, 480 and 40. No period can therefore straddle the end of
                // the input, which the copy on the engine thread relies on.
                const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(pattern->Next(), frames - frame));
                periods.push_back(n);
                frame += n;
            }
            return periods;
        };

        timespec deadline{};
        // The monotonic clock does not jump when the system time is set. The deadline lives
        // outside run, so a second run goes on from the first one's.
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        // Position in the stream, also carried over between runs: the second run finds it at the
        // input's end and so feeds silence.
        std::uint64_t frame = 0;
        // Hands `periods` to the object on an engine thread of its own: the
        // input's frames, then silence.
        auto run = [&](const std::vector<std::uint32_t>& periods) {
            std::thread engine([&] {
                // The report, the position and the output are touched on this thread without a
                // lock; join below makes them visible to the caller before it reads them.
                report.realtimeScheduling = TryRealtimeScheduling();
                for (std::size_t call = 0; call < periods.size(); ++call) {
                    const std::uint32_t n = periods[call];
                    if (options.realtime) {
                        // The period is due once its frames have played.
                        const std::uint64_t ns = std::uint64_t{n} * 1000000000ull / rate;
                        // Adding to the last deadline instead of the present time keeps one late
                        // wake-up from delaying all the later periods. The nanoseconds can pass a
                        // full second, so the next two lines carry the excess into the seconds.
                        deadline.tv_nsec += static_cast<long>(ns % 1000000000ull);
                        deadline.tv_sec += static_cast<time_t>(ns / 1000000000ull + deadline.tv_nsec / 1000000000L);
                        deadline.tv_nsec %= 1000000000L;
                        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr);
                    }
                    // One test covers the whole period, since periods end exactly at the input's
                    // last frame.
                    if (frame < inputFrames)
                        std::memcpy(inBuffer.data(), samples.data() + frame * inChannels,
                                    std::size_t{n} * inChannels * sizeof(float));
                    else
                        std::fill(inBuffer.begin(), inBuffer.begin() + std::size_t{n} * inChannels, 0.0f);
                    APO_BUFFER_FLAGS flags = BUFFER_VALID;
                    // Counted from 1, so a value of 3 marks calls 3, 6 and so on, across both
                    // runs. Invalid wins where both fall on one call. The buffer keeps its
                    // samples; only the flag changes.
                    if (options.invalidEvery && (report.calls + 1) % options.invalidEvery == 0) flags = BUFFER_INVALID;
                    else if (options.silentEvery && (report.calls + 1) % options.silentEvery == 0) flags = BUFFER_SILENT;
                    float* outData = options.inPlace ? inBuffer.data() : outBuffer.data();
                    // Cleared so that nothing of the period before can pass for output the object
                    // did not write.
                    if (!options.inPlace) std::fill(outBuffer.begin(), outBuffer.begin() + std::size_t{n} * outChannels, 0.0f);
                    APO_CONNECTION_PROPERTY in{reinterpret_cast<UINT_PTR>(inBuffer.data()), n, flags,
                                               APO_CONNECTION_PROPERTY_SIGNATURE};
                    // Starts out invalid with no frames, so an object that never fills it in is
                    // counted as invalid output.
                    APO_CONNECTION_PROPERTY out{reinterpret_cast<UINT_PTR>(outData), 0, BUFFER_INVALID,
                                                APO_CONNECTION_PROPERTY_SIGNATURE};
                    APO_CONNECTION_PROPERTY* ins[] = {&in};
                    APO_CONNECTION_PROPERTY* outs[] = {&out};
                    // In place, the same property is both input and output, and the object's
                    // answer is then read from it.
                    apo.rt->APOProcess(1, ins, 1, options.inPlace ? ins : outs);
                    APO_CONNECTION_PROPERTY& result = options.inPlace ? in : out;
                    ++report.calls;
                    // Counts the input's own frames only, while framesOut also counts the silence
                    // fed after them.
                    if (frame < inputFrames) report.framesIn += n;
                    // An invalid buffer is played as silence of the period's length.
                    if (result.u32BufferFlags == BUFFER_INVALID || result.u32ValidFrameCount != n) {
                        ++report.invalidOut;
                        // Keeps the output as long as the input even when a buffer is lost;
                        // otherwise all later sound would move forward and spoil the delay
                        // measurement.
                        produced.insert(produced.end(), std::size_t{n} * outChannels, 0.0f);
                    } else {
                        if (result.u32BufferFlags == BUFFER_SILENT) ++report.silentOut;
                        produced.insert(produced.end(), outData, outData + std::size_t{n} * outChannels);
                    }
                    report.framesOut += n;
                    frame += n;
                    // Published once the period is done, for the pump to follow the stream's
                    // position.
                    framesStreamed.store(frame, std::memory_order_release);
                }
            });
            // Waiting here makes each run complete before produced is measured or cut.
            engine.join();
        };
        // Ends exactly at inputFrames, with as many output frames as input frames.
        run(nextPeriods(inputFrames));
        // The output lies behind the input by where the two correlate best;
        // the stream runs on with silence until the input's last frame is out.
        // Where the input's own frames bring out too little to tell (a short
        // input, a long delay), the stream runs on by the longest delay looked
        // for first and is measured again, then cut to the delay found.
        const bool soundIn = std::any_of(samples.begin(), samples.end(), [](float v) { return v != 0.0f; });
        // Off an endpoint the object passes the audio through, and an output
        // equal to the input bit for bit lies behind it by nothing: only that
        // delay is looked at.
        const bool passedThrough = options.endpoint.empty() || (outChannels == inChannels && produced == samples);
        auto delay = MeasureDelay(samples, inChannels, produced, outChannels, passedThrough ? 0 : kMaxMeasuredDelay);
        bool ranOn = false;
        // A silent input has nothing to find again and a passed-through stream has no delay to
        // look for, so neither runs on.
        if (!(delay && delay->Found()) && soundIn && !passedThrough) {
            run(nextPeriods(kMaxMeasuredDelay));
            ranOn = true;
            delay = MeasureDelay(samples, inChannels, produced, outChannels, kMaxMeasuredDelay);
        }
        const bool measured = delay && delay->Found();
        // Found at 256 frames, the stream is 256 frames longer than the input. Not found after the
        // run-on, all 16384 are kept so that no late sound is lost. Otherwise nothing is added.
        report.framesAfter = measured ? delay->frames : ranOn ? kMaxMeasuredDelay : 0;
        report.delayBound = ranOn && !measured;
        // Only when the delay was found in the first run; after a run-on the frames are already
        // there and get cut below.
        if (measured && !ranOn && delay->frames > 0) run(nextPeriods(delay->frames));
        // Brings each case to the same length, input plus framesAfter. After a run-on with a delay
        // of 256 frames this drops the last 16128.
        produced.resize((inputFrames + report.framesAfter) * outChannels);
        pump.Stop();
        // Read before the unlock, so the list belongs to the stream just played. No event is
        // passed, as no further changes are followed.
        const std::string types = DescribeEffects(apo.apo.p, apo.effects.p, nullptr);
        // The object says what ran when the stream stops.
        hr = apo.configuration->UnlockForProcess();
        // Not the end: the output is still worth having, so it is written and the code is returned
        // afterwards. A failed write returns 2 instead.
        if (FAILED(hr)) {
            error = "UnlockForProcess " + HexResult(hr);
            result = 5;
        }
        report.effects = options.endpoint.empty()
                             ? std::string("none")
                             : EffectsThatRan(options.className, formFactor, SdksThatRan(logStart));
        // What the log names did not touch a stream that came out as it went
        // in, at the measured delay and silent before it.
        const std::size_t shift = std::size_t{measured ? delay->frames : 0u} * outChannels;
        // The length is tested before the ranges are compared, because std::equal would read past
        // a shorter output. The channel counts have to agree for the samples to line up at all.
        const bool unchanged = outChannels == inChannels && inputFrames > 0 &&
                               produced.size() >= shift + samples.size() &&
                               std::all_of(produced.begin(), produced.begin() + static_cast<std::ptrdiff_t>(shift),
                                           [](float v) { return v == 0.0f; }) &&
                               std::equal(samples.begin(), samples.end(), produced.begin() + static_cast<std::ptrdiff_t>(shift));
        // Handled first: an empty input would otherwise be described by the chain the log names,
        // although nothing went through it.
        if (inputFrames == 0) {
            report.effects = "none (no frames were streamed)";
            report.warnings.push_back(options.input.string() + " holds no frames: nothing was streamed, and no effect "
                                      "ran on any audio");
        } else if (unchanged && report.effects != "none" && !report.effects.starts_with("none ")) {
            // These two modes explain an unchanged output by themselves, so they are named ahead
            // of the offloaded case.
            const bool rawMode = options.mode == AUDIO_SIGNALPROCESSINGMODE_RAW ||
                                 options.mode == AUDIO_SIGNALPROCESSINGMODE_NOTIFICATION;
            const bool offloaded = EndsWithWord(options.className, "osfx") || EndsWithWord(options.className, "omfx");
            report.effects = std::string("none: the output equals the input") +
                             (shift ? " " + std::to_string(delay->frames) + " frames later" : std::string()) +
                             " bit for bit" +
                             (rawMode ? ", as the object passes this processing mode through unprocessed"
                              : offloaded ? ", as the offloaded effects run on the simulated DSP, which takes their "
                                            "images and commands and filters no audio"
                                          : "") +
                             " (the object's log counts the chain it set up: " + report.effects + ")";
        }
        report.effects += " (effect types: " + types + ")";
        report.latency = "the object reports " + ReportedLatency(apo.apo.p);
        // Built only when there is a measurement to read. The correlation is cut to two decimals,
        // so 0.987654 becomes "0.98".
        const std::string at = delay ? std::to_string(delay->correlation).substr(0, 4) + " at " +
                                           std::to_string(delay->frames) + " frames" : std::string();
        // The order matters: the first two cases rule out a missing measurement, so the later ones
        // may use delay. A second place that fits as well is reported before any single delay is
        // named.
        if (!soundIn)
            report.latency += "; the delay could not be measured (a silent input)";
        else if (!delay)
            report.latency += "; the delay could not be measured (a silent output)";
        else if (delay->alsoAt)
            report.latency += "; the delay could not be measured (the output correlates with the input about as well "
                              "at " + std::to_string(delay->frames) + " and " + std::to_string(*delay->alsoAt) +
                              " frames: a repeating input)";
        else if (measured)
            report.latency += "; the output is " + std::to_string(delay->frames) + " frames (" +
                              std::to_string(delay->frames * 1000.0 / rate).substr(0, 5) + " ms) behind the input";
        else
            // A weak peak: the chain changed the sound too much, or the input
            // is too short to tell a peak from chance.
            report.latency += "; the delay could not be measured (input and output correlate at " + at +
                              " at best, below the " + std::to_string(delay->needed).substr(0, 4) +
                              " a delay needs on this input: the chain changes the sound too much, or the input is "
                              "too short to tell)";
        // Looks at the stream after the cut, which is what the file will hold.
        const bool soundOut = std::any_of(produced.begin(), produced.end(), [](float v) { return v != 0.0f; });
        if (soundIn && !soundOut)
            report.warnings.push_back("the output is silent: none of the stream's " +
                                      std::to_string(report.framesIn) + " frames came out" +
                                      (report.framesAfter ? ", though the stream ran on by " +
                                                                std::to_string(report.framesAfter) + " frames after them"
                                                          : std::string()));
        if (effectsChanged) CloseHandle(effectsChanged);

        SF_INFO outInfo{};
        outInfo.samplerate = static_cast<int>(rate);
        outInfo.channels = static_cast<int>(outChannels);
        // Float samples keep the object's output as it is, with no rounding or clipping to an
        // integer range.
        outInfo.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        WavFile output;
        output.file = sf_open(options.output.c_str(), SFM_WRITE, &outInfo);
        if (output.file == nullptr) {
            error = "cannot write " + options.output.string() + ": " + sf_strerror(nullptr);
            return 2;
        }
        // Exact, since produced was sized as a whole number of frames.
        const auto frames = static_cast<sf_count_t>(produced.size() / outChannels);
        if (sf_writef_float(output.file, produced.data(), frames) != frames) {
            error = "short write of " + options.output.string();
            return 2;
        }
    }
    // Either 0 or the 5 of a failed unlock; by now the output file is written and closed.
    return result;
}

}  // namespace ApoHost
