// Which driver key's COM server the helper loads: the newest driver among the
// present AudioProcessingObject devices, and only a library at a plain
// absolute path that only the system can change.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "ApoEffectSetting.h"
#include "HkrComDllHelper.h"
#include "OslTestSupport.h"
#include "kiv/platform/DeviceNodes.h"

namespace {

using namespace OslTesting;

constexpr char16_t kApoClass[] = u"{5989fce8-9cd0-467d-8a6a-5419e31529d4}";
// The class whose InProcServer32 each driver key registers and which the search is asked for.
constexpr char16_t kHintClass[] = u"{fa82d68a-c5a3-4490-a091-7171756fbff0}";

// Describes one device with its driver key. The last two fields have defaults, so a case names
// them only when it needs another value type or an absent device.
struct Driver {
    const char16_t* instance;
    const char16_t* date;     // null: no DriverDate
    const char16_t* version;  // null: no DriverVersion
    std::u16string path;      // the InProcServer32 value
    DWORD type = REG_SZ;
    bool present = true;
};

std::u16string Library(const char* folder) {
    return u"C:\\Windows\\System32\\DriverStore\\FileRepository\\" + Kiv::Platform::Utf8ToUtf16(folder) +
           u"\\EffectSetting.so";
}

// The size is in bytes and includes the terminating null. A null name writes the key's default
// value. The ASSERT leaves only this function, so the caller carries on after a failure.
void SetText(HKEY key, const WCHAR* name, const std::u16string& text, DWORD type = REG_SZ) {
    ASSERT_EQ(RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                             static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR))),
              ERROR_SUCCESS);
}

// Adds the device node, then fills the driver key it was given: date, version and, below the key's
// own Classes\CLSID, the server path. The machine-wide class registration is not touched.
void InstallDriver(const Driver& d) {
    const auto driverKey =
        Kiv::Platform::AddDeviceNode({d.instance, kApoClass, {u"SWD\\DRIVERENUM\\CODEC_APO"}, d.present});
    ASSERT_FALSE(driverKey.empty());
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, driverKey.c_str(), 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    // A null pointer leaves the value out altogether, which is different from writing an empty
    // string.
    if (d.date != nullptr) SetText(key, u"DriverDate", d.date);
    if (d.version != nullptr) SetText(key, u"DriverVersion", d.version);
    HKEY server = nullptr;
    const std::u16string serverKey = std::u16string(u"Classes\\CLSID\\") + kHintClass + u"\\InProcServer32";
    ASSERT_EQ(RegCreateKeyExW(key, serverKey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &server, nullptr),
              ERROR_SUCCESS);
    // The path goes into the key's default value, with the case's type, so that a REG_EXPAND_SZ
    // path can be tried as well.
    SetText(server, nullptr, d.path, d.type);
    RegCloseKey(server);
    RegCloseKey(key);
}

class DriverKeyHelper : public ::testing::Test {
protected:
    // Installs three libraries. The folder "gone" that one case names is not among them, so its
    // path leads nowhere.
    void SetUp() override {
        for (const char* folder : {"codec_a", "codec_b", "open"}) InstallLibrary(Library(folder));
        // Anyone may write to this folder.
        ::chmod(Kiv::Platform::MapWindowsPath(Library("open")).parent_path().c_str(), 0777);
    }
    Kiv::Testing::TempSystemRoot root;
    ComScope com;
};

TEST_F(DriverKeyHelper, TheNewestTrustedRegistrationWins) {
    if (geteuid() != 0) GTEST_SKIP() << "libraries only the system can change need the superuser to install";
    const std::u16string a = Library("codec_a"), b = Library("codec_b");
    struct Case {
        const char* name;
        std::vector<Driver> drivers;
        std::u16string found;
    };
    const Case cases[] = {
        {"the later date", {{u"SWD\\A\\1", u"10-31-2024", u"1.0.0.0", a}, {u"SWD\\A\\2", u"3-1-2025", u"1.0.0.0", b}},
         b},
        {"the year counts before the month",
         {{u"SWD\\A\\1", u"12-31-2024", u"9.0.0.0", b}, {u"SWD\\A\\2", u"1-1-2025", u"1.0.0.0", a}}, a},
        {"equal dates: the higher version, field by field",
         {{u"SWD\\A\\1", u"3-1-2025", u"1.2.10.0", a}, {u"SWD\\A\\2", u"3-1-2025", u"1.2.3.4", b}}, a},
        {"a full tie keeps the first found",
         {{u"SWD\\A\\1", u"3-1-2025", u"1.2.3.4", a}, {u"SWD\\A\\2", u"3-1-2025", u"1.2.3.4", b}}, a},
        {"no DriverVersion is no candidate",
         {{u"SWD\\A\\1", u"10-31-2024", u"1.0.0.0", a}, {u"SWD\\A\\2", u"3-1-2025", nullptr, b}}, a},
        {"a device not present is not looked at",
         {{u"SWD\\A\\1", u"10-31-2024", u"1.0.0.0", a}, {u"SWD\\A\\2", u"3-1-2025", u"1.0.0.0", b, REG_SZ, false}},
         a},
        {"a relative path is refused",
         {{u"SWD\\A\\1", u"10-31-2024", u"1.0.0.0", a}, {u"SWD\\A\\2", u"3-1-2025", u"1.0.0.0", u"EffectSetting.so"}},
         a},
        {"a path to expand is refused",
         {{u"SWD\\A\\1", u"10-31-2024", u"1.0.0.0", a},
          {u"SWD\\A\\2", u"3-1-2025", u"1.0.0.0", u"%SystemRoot%\\System32\\EffectSetting.so", REG_EXPAND_SZ}},
         a},
        {"a library in a folder anyone may write to is refused",
         {{u"SWD\\A\\1", u"10-31-2024", u"1.0.0.0", a}, {u"SWD\\A\\2", u"3-1-2025", u"1.0.0.0", Library("open")}}, a},
        {"a missing library is refused",
         {{u"SWD\\A\\1", u"10-31-2024", u"1.0.0.0", a}, {u"SWD\\A\\2", u"3-1-2025", u"1.0.0.0", Library("gone")}}, a},
        {"no device", {}, u""},
    };
    for (const auto& c : cases) {
        Kiv::Testing::TempSystemRoot caseRoot;
        // The libraries were installed under the fixture's root; the case's fresh root needs them
        // again.
        SetUp();
        // Installed in table order, which is also the order of the instance names, so "first
        // found" in the full tie is codec_a.
        for (const auto& d : c.drivers) InstallDriver(d);
        // Both sides are converted to UTF-8 so that a failure prints readable paths.
        EXPECT_EQ(Kiv::Platform::Utf16ToUtf8(FindHKRComDllPath(kHintClass)), Kiv::Platform::Utf16ToUtf8(c.found))
            << c.name;
    }
}

TEST_F(DriverKeyHelper, CreatesTheObjectFromTheDriverKeysLibraryElseThroughCom) {
    if (geteuid() != 0) GTEST_SKIP() << "libraries only the system can change need the superuser to install";
    // The ordinary registration of the class, to be used while no driver key offers a library.
    RegisterEffectSettingServer(u"C:\\Windows\\System32\\Codec\\Global.so");
    // The setting is released before the helper goes out of scope, so the object is gone before
    // the helper that supplied it. Each run starts with a new helper and therefore searches again.
    const auto setThroughHelper = [] {
        HkrComDllHelper helper;
        IApoEffectSetting* setting = nullptr;
        EXPECT_EQ(ObtainApoEffectSetting(helper, &setting), S_OK);
        if (setting == nullptr) return;
        EXPECT_EQ(SetQuietCondition(setting, kMicrophone, 1), S_OK);
        setting->Release();
    };
    // Runs before any device exists, so the first logged call has to come from Global.so; the
    // second run finds two drivers and must take the one dated 3-1-2025.
    setThroughHelper();
    InstallDriver({u"SWD\\A\\1", u"10-31-2024", u"1.0.0.0", Library("codec_a")});
    InstallDriver({u"SWD\\A\\2", u"3-1-2025", u"1.0.0.0", Library("codec_b")});
    setThroughHelper();
    const auto calls = EffectSettingCalls();
    // Stops the test here on a wrong count, since the lines below index both entries.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_NE(calls[0].find("Global.so"), std::string::npos) << "no device: ordinary COM: " << calls[0];
    EXPECT_NE(calls[1].find("codec_b"), std::string::npos) << "the newer driver's library: " << calls[1];
    // With the server's name removed, the call made through the driver's library must match the
    // usual quiet call.
    EXPECT_EQ(WithoutServer(calls[1]), QuietCall(kMicrophone, 1));
}

}  // namespace
