// The built library as COM and the audio engine load it.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ApoTestSupport.h"
#include "KivApoDll.h"
#include "KivApoNames.h"
#include "kiv/platform/Com.h"
#include "kiv/platform/EventLog.h"
#include "kiv/platform/Registry.h"
#include "kiv/platform/SystemRoot.h"
#include "kiv/platform/Utf16.h"
#include "kiv/testing/TempDirectory.h"

namespace {

namespace fs = std::filesystem;

// Each test gets its own system root with a fresh copy of the library in it, loaded from there.
// The tests call the exports directly or let COM load the library through the registry. The
// temporary root is a member, so it is destroyed only after TearDown has dropped the module
// handle.
class ApoServer : public ::testing::Test {
protected:
    void SetUp() override {
        // The plug-in test later asks the loader about this exact path, so the library must be
        // loaded from the copy and not from the build folder. copy_file throws if the target
        // already exists, which relies on the root being new for each test.
        m_path = Kiv::Platform::SystemFolder() / "KIV" / "PC" / "Tamsa" / "kiv-velmo-apo.so";
        fs::create_directories(m_path.parent_path());
        fs::copy_file(KIV_APO_LIBRARY, m_path);
        m_module = LoadLibraryW(Kiv::Platform::Utf8ToUtf16(m_path.string()).c_str());
        // A fatal failure here skips the test body, but TearDown still runs, with a null module.
        ASSERT_NE(m_module, nullptr) << Kiv::Platform::LastLoadErrorText();
    }
    void TearDown() override {
        // Null when the load failed, or when a test has given up its own reference before the end.
        if (m_module != nullptr) FreeLibrary(m_module);
    }
    // F is a function type, so Export<HRESULT()>("...")() looks the name up and calls it in one
    // expression. The lookup is not checked: a missing export gives a null pointer, and calling it
    // crashes the test instead of failing an expectation.
    template <typename F>
    F* Export(const char* name) {
        return reinterpret_cast<F*>(GetProcAddress(m_module, name));
    }
    // Any failure to open the key counts as absent, not only a missing key. The handle is closed
    // at once, so the check leaves nothing open that could disturb a later unregistration.
    static bool KeyExists(const std::u16string& path) {
        HKEY key = nullptr;
        const bool found = RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS;
        if (found) RegCloseKey(key);
        return found;
    }

    Kiv::Testing::TempSystemRoot m_root;
    fs::path m_path;
    HMODULE m_module = nullptr;
};

// The expectations pin the order of registration: the SFX record is written, the MFX one fails,
// and neither the EFX record nor the COM class of SFX is reached. What was written before the
// failure is not rolled back.
TEST_F(ApoServer, AFailedAudioEngineRegistrationStopsBeforeTheComClasses) {
    // A file where the MFX class's key would go makes its registration fail.
    const fs::path engine = m_root.Path() / "Registry/HKLM/SOFTWARE/Classes/AudioEngine/AudioProcessingObjects";
    // Only the parent folders are made, so the SFX key beside the blocking file can still be
    // created.
    fs::create_directories(engine);
    // The temporary stream closes at the end of this statement, so the file is on disk before
    // registration starts.
    std::ofstream(engine / Kiv::Platform::GuidToString(CLSID_KivApoMFXCOM)) << "in the way";
    EXPECT_TRUE(FAILED(Export<HRESULT()>("DllRegisterServer")()));
    // The obstacle was placed under HKLM/SOFTWARE/Classes, and HKEY_CLASSES_ROOT shows the same
    // keys.
    EXPECT_TRUE(KeyExists(u"AudioEngine\\AudioProcessingObjects\\" + Kiv::Platform::GuidToU16String(CLSID_KivApoSFXCOM)));
    EXPECT_FALSE(KeyExists(u"AudioEngine\\AudioProcessingObjects\\" + Kiv::Platform::GuidToU16String(CLSID_KivApoEFXCOM)));
    EXPECT_FALSE(KeyExists(u"CLSID\\" + Kiv::Platform::GuidToU16String(CLSID_KivApoSFXCOM)));
}

TEST_F(ApoServer, UnregisteringRemovesTheComClassesButNotTheAudioEngineRecords) {
    // A null value name reads the key's default value. Failure returns a marker text instead of an
    // empty string, so a missing value shows up plainly in the failed comparison.
    auto text = [](const std::u16string& key, const char16_t* value) {
        char16_t data[128] = {};
        // The size is in bytes, not characters: 128 UTF-16 units are 256 bytes, terminator
        // included. A longer value makes the call fail and is reported as missing.
        DWORD size = sizeof(data);
        if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), value, RRF_RT_REG_SZ, nullptr, data, &size) != ERROR_SUCCESS)
            return std::u16string(u"<missing>");
        return std::u16string(data);
    };
    const std::u16string appId = u"AppID\\{71b1cc47-e1b3-4c58-a51c-1d356256ce4b}";
    const struct {
        const CLSID* clsid;
        const char16_t* description;
    } classes[] = {{&CLSID_KivApoSFXCOM, u"KivApoSFX Class"},
                   {&CLSID_KivApoMFXCOM, u"KivApoMFX Class"},
                   {&CLSID_KivApoEFXCOM, u"KivApoEFX Class"},
                   {&CLSID_KivApoOSFXCOM, u"KivApoOSFX Class"},
                   {&CLSID_KivApoOMFXCOM, u"KivApoOMFX Class"}};
    ASSERT_EQ(Export<HRESULT()>("DllRegisterServer")(), S_OK);
    EXPECT_EQ(text(appId, nullptr), u"KivVelmoApo");
    EXPECT_EQ(text(u"AppID\\KivApo.DLL", u"AppID"), u"{71b1cc47-e1b3-4c58-a51c-1d356256ce4b}");
    for (const auto& c : classes) {
        const std::u16string id = Kiv::Platform::GuidToU16String(*c.clsid);
        // The loop runs the same expectations for each class, and the trace tells which one
        // failed.
        SCOPED_TRACE(Kiv::Platform::Utf16ToUtf8(id));
        EXPECT_EQ(text(u"CLSID\\" + id, nullptr), c.description);
        EXPECT_EQ(text(u"CLSID\\" + id + u"\\InprocServer32", u"ThreadingModel"), u"Both");
        EXPECT_TRUE(KeyExists(u"AudioEngine\\AudioProcessingObjects\\" + id));
    }
    ASSERT_EQ(Export<HRESULT()>("DllUnregisterServer")(), S_OK);
    EXPECT_FALSE(KeyExists(appId));
    // Unregistering deletes only the library's own subkey. The shared AppID parent has to survive,
    // since other servers keep their entries there.
    EXPECT_TRUE(KeyExists(u"AppID"));
    for (const auto& c : classes) {
        const std::u16string id = Kiv::Platform::GuidToU16String(*c.clsid);
        SCOPED_TRACE(Kiv::Platform::Utf16ToUtf8(id));
        EXPECT_FALSE(KeyExists(u"CLSID\\" + id));
        // Both halves are checked for each class: its CLSID key is gone, while its audio engine
        // record from the registration above is still present.
        EXPECT_TRUE(KeyExists(u"AudioEngine\\AudioProcessingObjects\\" + id));
    }
}

// Follows the answer of DllCanUnloadNow through the life of one object. Registration comes first
// because CoCreateInstance finds the library through the registry.
TEST_F(ApoServer, ObjectsHoldTheModuleUntilReleased) {
    ASSERT_EQ(Export<HRESULT()>("DllRegisterServer")(), S_OK);
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    auto canUnload = Export<HRESULT()>("DllCanUnloadNow");
    // The fixture's own LoadLibraryW handle does not count: the answer depends on what the library
    // has handed out, not on how often it is loaded.
    EXPECT_EQ(canUnload(), S_OK);
    IUnknown* apo = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_KivApoOMFXCOM, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&apo)),
              S_OK);
    IUnknown* custom = nullptr;
    // Success adds a second reference to the same object, which is what keeps it alive after apo
    // is released below.
    EXPECT_EQ(apo->QueryInterface(IID_IKivApoOMFX, reinterpret_cast<void**>(&custom)), S_OK);
    IUnknown* other = nullptr;
    // The OMFX object must refuse another class's custom interface and leave the out pointer null,
    // as COM requires of a failed QueryInterface.
    EXPECT_EQ(apo->QueryInterface(IID_IKivApoEFX, reinterpret_cast<void**>(&other)), E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
    void* factory = nullptr;
    EXPECT_EQ(Export<HRESULT(REFCLSID, REFIID, void**)>("DllGetClassObject")(CLSID_KivApoMFXCOM, IID_IUnknown, &factory),
              S_OK);
    // Released before the pointer is reused in the next call. A factory left referenced could also
    // spoil the S_OK expected at the end.
    static_cast<IUnknown*>(factory)->Release();
    EXPECT_EQ(Export<HRESULT(REFCLSID, REFIID, void**)>("DllGetClassObject")(GUID_NULL, IID_IClassFactory, &factory),
              CLASS_E_CLASSNOTAVAILABLE);
    apo->Release();
    EXPECT_EQ(canUnload(), S_FALSE);  // the custom interface still holds the object
    custom->Release();
    EXPECT_EQ(canUnload(), S_OK);
    // Lets COM drop its own load of the library before it is uninitialised. The fixture's handle
    // keeps the code mapped until TearDown.
    CoFreeUnusedLibraries();
    CoUninitialize();
}

// Calls the entry point by hand with reasons that must not start the clean-up, then looks for its
// trace in the event log. The library stays loaded throughout, so the real unload in TearDown
// still finds its state intact.
TEST_F(ApoServer, OnlyAnUnloadReleasesTheSharedObjects) {
    auto dllMain = Export<BOOL(HINSTANCE__*, DWORD, void*)>("DllMain");
    // Only the address matters. A non-null third argument on DLL_PROCESS_DETACH means the process
    // is ending, while null means FreeLibrary.
    int marker = 0;
    for (const DWORD reason : {DLL_THREAD_ATTACH, DLL_THREAD_DETACH}) EXPECT_TRUE(dllMain(nullptr, reason, nullptr));
    EXPECT_TRUE(dllMain(nullptr, DLL_PROCESS_DETACH, &marker));  // process exit: nothing happens
    const auto lines = Kiv::Platform::ReadEventLog();
    for (const auto& line : lines)
        EXPECT_EQ(Kiv::Platform::Utf16ToUtf8(line.strings.at(0)).find("dynamic unload"), std::string::npos);
}

#ifdef KIV_PEQ_PROCESSOR
// Whether the loader still has the library mapped.
bool IsLoaded(const fs::path& library) {
    // RTLD_NOLOAD returns a handle only if the library is already mapped, so the question itself
    // never loads it. A successful call still adds a reference, which must be closed again or the
    // check would keep the library in memory.
    void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr) ::dlclose(handle);
    return handle != nullptr;
}

// An object of the speakers' endpoint, through the interfaces the engine uses.
struct EngineApo {
    // Both pointers are plain references to one object. Nothing here releases them, so the test
    // must release each.
    IAudioProcessingObject* apo = nullptr;
    IAudioProcessingObjectConfiguration* configuration = nullptr;
    HRESULT Initialize(UINT32 size, BYTE* data) { return apo->Initialize(size, data); }
    HRESULT IsInputFormatSupported(IAudioMediaType* opposite, IAudioMediaType* requested, IAudioMediaType** supported) {
        return apo->IsInputFormatSupported(opposite, requested, supported);
    }
    HRESULT LockForProcess(UINT32 inputCount, APO_CONNECTION_DESCRIPTOR** inputs, UINT32 outputCount,
                           APO_CONNECTION_DESCRIPTOR** outputs) {
        return configuration->LockForProcess(inputCount, inputs, outputCount, outputs);
    }
};

// Whatever the object went through, its release leaves the library free to
// unload, and the unload releases the effect plug-ins it loaded.
TEST_F(ApoServer, AnUnloadAfterAnObjectOnAnEndpointReleasesItsPlugins) {
    const fs::path folder = Kiv::Platform::MapWindowsPath(kKivApoPluginFolder);
    fs::create_directories(folder);
    std::vector<fs::path> plugins;
    for (const char* library : {KIV_PEQ_DEFINITION, KIV_PEQ_COMPILER, KIV_PEQ_PROCESSOR, KIV_CEQ_DEFINITION,
                                KIV_CEQ_COMPILER, KIV_CEQ_PROCESSOR, KIV_DE_DEFINITION, KIV_DE_COMPILER,
                                KIV_DE_PROCESSOR}) {
        // The file names are kept and the copied paths remembered, because IsLoaded has to ask for
        // the files in this folder and not for the build's originals.
        plugins.push_back(folder / fs::path(library).filename());
        fs::copy_file(library, plugins.back());
    }
    const fs::path document = Kiv::Platform::MapWindowsPath(kKivApoPlatformConfigurationFile);
    fs::create_directories(document.parent_path());
    fs::copy_file(fs::path(KIV_SOURCE_DIR) / "kiv-velmo-apo/tests/data/equalizer-chain-platform-configuration.xml",
                  document);
    const std::u16string endpoint = u"{0.0.0.00000000}.{e2e2e2e2-0000-0000-0000-000000000001}";
    const GUID product = Kiv::Platform::MakeGuid("12fb5b40-aef8-44cf-b007-6988e058ac12");
    IMMDeviceEnumerator* enumerator = nullptr;
    // A fatal failure inside the helper returns only from the helper. The wrapper ends the test
    // too, before the enumerator is used.
    ASSERT_NO_FATAL_FAILURE(
        AddRenderEndpoint(endpoint, product, 1 /* speakers */, u"{0BBDD0B1-7731-7448-99E1-5EBE8F814426}", &enumerator));
    // Needs the fixture's handle, so it has to come before that handle is freed.
    ASSERT_EQ(Export<HRESULT()>("DllRegisterServer")(), S_OK);
    // Only COM's load of the library is left.
    FreeLibrary(m_module);
    // Keeps TearDown from freeing the same handle a second time.
    m_module = nullptr;

    const struct {
        const char* name;
        GUID mode;
        bool lock;
    } cases[] = {{"locked and unlocked", AUDIO_SIGNALPROCESSINGMODE_DEFAULT, true},
                 {"initialised, never locked", AUDIO_SIGNALPROCESSINGMODE_DEFAULT, false},
                 {"failed Initialize (speech mode)", AUDIO_SIGNALPROCESSINGMODE_SPEECH, false}};
    // A plug-in left loaded stays so for the process: the later cases are
    // the ones that fault.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EngineApo engine;
        // With the fixture's handle gone, this call maps the library anew in each round.
        ASSERT_EQ(CoCreateInstance(CLSID_KivApoSFXCOM, nullptr, CLSCTX_INPROC_SERVER, IID_IAudioProcessingObject,
                                   reinterpret_cast<void**>(&engine.apo)),
                  S_OK);
        ASSERT_EQ(engine.apo->QueryInterface(IID_IAudioProcessingObjectConfiguration,
                                             reinterpret_cast<void**>(&engine.configuration)),
                  S_OK);
        InitialiseOnRenderEndpoints(engine, *enumerator, c.mode);
        if (c.lock) {
            LockStereo48k(engine, 480);
            EXPECT_EQ(engine.configuration->UnlockForProcess(), S_OK);
        }
        // The object's chain has its effects loaded.
        for (const fs::path& plugin : plugins) EXPECT_TRUE(IsLoaded(plugin)) << plugin;
        // Both references must go before COM is asked to free libraries. With one left,
        // DllCanUnloadNow would answer S_FALSE and the library would stay mapped.
        engine.configuration->Release();
        engine.apo->Release();
        CoFreeUnusedLibraries();
        // Checked before the plug-ins, whose release depends on this unload.
        EXPECT_FALSE(IsLoaded(m_path));
        for (const fs::path& plugin : plugins) EXPECT_FALSE(IsLoaded(plugin)) << plugin;
    }
    enumerator->Release();
    CoUninitialize();
}
#endif

}  // namespace
