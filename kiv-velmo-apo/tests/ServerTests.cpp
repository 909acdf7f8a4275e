// The built library as COM and the audio engine load it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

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

class ApoServer : public ::testing::Test {
protected:
    void SetUp() override {
        m_path = Kiv::Platform::SystemFolder() / "KIV" / "PC" / "Tamsa" / "kiv-velmo-apo.so";
        fs::create_directories(m_path.parent_path());
        fs::copy_file(KIV_APO_LIBRARY, m_path);
        m_module = LoadLibraryW(Kiv::Platform::Utf8ToUtf16(m_path.string()).c_str());
        ASSERT_NE(m_module, nullptr) << Kiv::Platform::LastLoadErrorText();
    }
    void TearDown() override { FreeLibrary(m_module); }
    template <typename F>
    F* Export(const char* name) {
        return reinterpret_cast<F*>(GetProcAddress(m_module, name));
    }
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

TEST_F(ApoServer, AFailedAudioEngineRegistrationStopsBeforeTheComClasses) {
    // A file where the MFX class's key would go makes its registration fail.
    const fs::path engine = m_root.Path() / "Registry/HKLM/SOFTWARE/Classes/AudioEngine/AudioProcessingObjects";
    fs::create_directories(engine);
    std::ofstream(engine / Kiv::Platform::GuidToString(CLSID_KivApoMFXCOM)) << "in the way";
    EXPECT_TRUE(FAILED(Export<HRESULT()>("DllRegisterServer")()));
    EXPECT_TRUE(KeyExists(u"AudioEngine\\AudioProcessingObjects\\" + Kiv::Platform::GuidToU16String(CLSID_KivApoSFXCOM)));
    EXPECT_FALSE(KeyExists(u"AudioEngine\\AudioProcessingObjects\\" + Kiv::Platform::GuidToU16String(CLSID_KivApoEFXCOM)));
    EXPECT_FALSE(KeyExists(u"CLSID\\" + Kiv::Platform::GuidToU16String(CLSID_KivApoSFXCOM)));
}

TEST_F(ApoServer, UnregisteringRemovesTheComClassesButNotTheAudioEngineRecords) {
    auto text = [](const std::u16string& key, const char16_t* value) {
        char16_t data[128] = {};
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
        SCOPED_TRACE(Kiv::Platform::Utf16ToUtf8(id));
        EXPECT_EQ(text(u"CLSID\\" + id, nullptr), c.description);
        EXPECT_EQ(text(u"CLSID\\" + id + u"\\InprocServer32", u"ThreadingModel"), u"Both");
        EXPECT_TRUE(KeyExists(u"AudioEngine\\AudioProcessingObjects\\" + id));
    }
    ASSERT_EQ(Export<HRESULT()>("DllUnregisterServer")(), S_OK);
    EXPECT_FALSE(KeyExists(appId));
    EXPECT_TRUE(KeyExists(u"AppID"));
    for (const auto& c : classes) {
        const std::u16string id = Kiv::Platform::GuidToU16String(*c.clsid);
        SCOPED_TRACE(Kiv::Platform::Utf16ToUtf8(id));
        EXPECT_FALSE(KeyExists(u"CLSID\\" + id));
        EXPECT_TRUE(KeyExists(u"AudioEngine\\AudioProcessingObjects\\" + id));
    }
}

TEST_F(ApoServer, ObjectsHoldTheModuleUntilReleased) {
    ASSERT_EQ(Export<HRESULT()>("DllRegisterServer")(), S_OK);
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    auto canUnload = Export<HRESULT()>("DllCanUnloadNow");
    EXPECT_EQ(canUnload(), S_OK);
    IUnknown* apo = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_KivApoOMFXCOM, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&apo)),
              S_OK);
    IUnknown* custom = nullptr;
    EXPECT_EQ(apo->QueryInterface(IID_IKivApoOMFX, reinterpret_cast<void**>(&custom)), S_OK);
    IUnknown* other = nullptr;
    EXPECT_EQ(apo->QueryInterface(IID_IKivApoEFX, reinterpret_cast<void**>(&other)), E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
    void* factory = nullptr;
    EXPECT_EQ(Export<HRESULT(REFCLSID, REFIID, void**)>("DllGetClassObject")(CLSID_KivApoMFXCOM, IID_IUnknown, &factory),
              S_OK);
    static_cast<IUnknown*>(factory)->Release();
    EXPECT_EQ(Export<HRESULT(REFCLSID, REFIID, void**)>("DllGetClassObject")(GUID_NULL, IID_IClassFactory, &factory),
              CLASS_E_CLASSNOTAVAILABLE);
    apo->Release();
    EXPECT_EQ(canUnload(), S_FALSE);  // the custom interface still holds the object
    custom->Release();
    EXPECT_EQ(canUnload(), S_OK);
    CoFreeUnusedLibraries();
    CoUninitialize();
}

TEST_F(ApoServer, OnlyAnUnloadReleasesTheSharedObjects) {
    auto dllMain = Export<BOOL(HINSTANCE__*, DWORD, void*)>("DllMain");
    int marker = 0;
    for (const DWORD reason : {DLL_THREAD_ATTACH, DLL_THREAD_DETACH}) EXPECT_TRUE(dllMain(nullptr, reason, nullptr));
    EXPECT_TRUE(dllMain(nullptr, DLL_PROCESS_DETACH, &marker));  // process exit: nothing happens
    const auto lines = Kiv::Platform::ReadEventLog();
    for (const auto& line : lines)
        EXPECT_EQ(Kiv::Platform::Utf16ToUtf8(line.strings.at(0)).find("dynamic unload"), std::string::npos);
}

}  // namespace
