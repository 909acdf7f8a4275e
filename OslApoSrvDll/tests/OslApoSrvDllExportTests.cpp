// The library as its caller drives it: loaded from its absolute path, the
// five exports resolved by name, one handle through them.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "OslApoSrvDll.h"
#include "OslTestSupport.h"
#include "kiv/platform/DynamicLibrary.h"
#include "kiv/platform/Utf16.h"

namespace {

using namespace OslTesting;

// Drives the library through function pointers, as a client that links nothing from it would, and
// checks the result codes, sizes and values that come back. LoadedOslLibrary loads the module and
// resolves the exports; the fixture adds a system root and a COM apartment, and the tests seed an
// endpoint where they need one before creating a handle. A handle goes through Create, one
// successful Initialize, Set and Get calls, then Destroy, which has to come before the module is
// unloaded.
struct LoadedOslLibrary {
    LoadedOslLibrary() : module(LoadLibraryW(Kiv::Platform::Utf8ToUtf16(KIV_OSL_APO_SRV_DLL).c_str())) {
        if (module == nullptr) {
            // A constructor cannot use the fatal ASSERT macros, so the failure is recorded here
            // and SetUp stops the test on the null module.
            ADD_FAILURE() << Kiv::Platform::LastLoadErrorText();
            return;
        }
        create = reinterpret_cast<OslApoSrvDllCreateFunction>(GetProcAddress(module, "Create"));
        initialize = reinterpret_cast<OslApoSrvDllInitializeFunction>(GetProcAddress(module, "Initialize"));
        set = reinterpret_cast<OslApoSrvDllSetFunction>(GetProcAddress(module, "Set"));
        get = reinterpret_cast<OslApoSrvDllGetFunction>(GetProcAddress(module, "Get"));
        destroy = reinterpret_cast<OslApoSrvDllDestroyFunction>(GetProcAddress(module, "Destroy"));
        if (!create || !initialize || !set || !get || !destroy) ADD_FAILURE() << "an export is missing";
    }
    ~LoadedOslLibrary() {
        if (module != nullptr) FreeLibrary(module);
    }
    HMODULE module = nullptr;
    OslApoSrvDllCreateFunction create = nullptr;
    OslApoSrvDllInitializeFunction initialize = nullptr;
    OslApoSrvDllSetFunction set = nullptr;
    OslApoSrvDllGetFunction get = nullptr;
    OslApoSrvDllDestroyFunction destroy = nullptr;
};

class OslApoSrvDllExports : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(library.module, nullptr); }

    // Members are built in this order and torn down in reverse: the module is unloaded while the
    // apartment is still open and the system root still exists.
    Kiv::Testing::TempSystemRoot root;
    ComScope com;
    LoadedOslLibrary library;
};

TEST_F(OslApoSrvDllExports, GiveTheirCodesForEveryMisuseAndState) {
    AddCaptureEndpoint(kMicrophone, 1, std::nullopt);
    MakeDefaultCapture(kMicrophone);
    auto& l = library;
    void* h = nullptr;
    ASSERT_EQ(l.create(&h), S_OK);
    ASSERT_NE(h, nullptr);
    const INT32 one = 1;
    const BYTE* value = reinterpret_cast<const BYTE*>(&one);
    BYTE out[8];

    struct Case {
        const char* name;
        // Receives the row's size by reference: Get rows pass its address on, so sizeOut shows
        // what Get wrote back, while the other rows leave it at sizeIn.
        std::function<HRESULT(UINT32& size)> call;
        HRESULT expected;
        UINT32 sizeIn;
        UINT32 sizeOut;
    };
    // The row order matters because the rows share h. The Initialize that has a size but no data
    // fails without using up the handle, so the one with size 0 after it still succeeds, and a
    // further attempt then gives E_UNEXPECTED. For Get the size goes both ways: 3 bytes for a
    // 4-byte value fails and comes back as 4, 8 bytes succeeds and comes back as 4, and an unknown
    // id leaves 8 as it was.
    const Case cases[] = {
        {"Create without out-pointer", [&](UINT32&) { return l.create(nullptr); }, E_POINTER, 0, 0},
        {"Initialize without handle", [&](UINT32&) { return l.initialize(nullptr, 0, nullptr); }, E_POINTER, 0, 0},
        {"Set without handle", [&](UINT32&) { return l.set(nullptr, 2, 4, value); }, E_POINTER, 0, 0},
        {"Get without handle", [&](UINT32& s) { return l.get(nullptr, 2, &s, out); }, E_POINTER, 4, 4},
        {"Destroy without handle", [&](UINT32&) { return l.destroy(nullptr); }, E_POINTER, 0, 0},
        {"Set before Initialize", [&](UINT32&) { return l.set(h, 2, 4, value); }, E_UNEXPECTED, 0, 0},
        {"Get before Initialize", [&](UINT32& s) { return l.get(h, 2, &s, out); }, E_UNEXPECTED, 4, 4},
        {"Initialize with a size and no data", [&](UINT32&) { return l.initialize(h, 4, nullptr); }, E_POINTER, 0, 0},
        {"Initialize with size 0 and no data", [&](UINT32&) { return l.initialize(h, 0, nullptr); }, S_OK, 0, 0},
        {"Initialize a second time", [&](UINT32&) { return l.initialize(h, 4, value); }, E_UNEXPECTED, 0, 0},
        {"Set with a size and no data", [&](UINT32&) { return l.set(h, 4, 4, nullptr); }, E_POINTER, 0, 0},
        {"Set with size 0 and no data", [&](UINT32&) { return l.set(h, 4, 0, nullptr); }, S_OK, 0, 0},
        {"Set of a wrong size", [&](UINT32&) { return l.set(h, 4, 2, value); }, S_OK, 0, 0},
        {"Set of an unknown id", [&](UINT32&) { return l.set(h, 9, 4, value); }, S_OK, 0, 0},
        {"Set of the feature switch", [&](UINT32&) { return l.set(h, OslApoSrvDllSetFeatureEnable, 4, value); }, S_OK,
         0, 0},
        {"Get without size", [&](UINT32&) { return l.get(h, 2, nullptr, out); }, E_POINTER, 0, 0},
        {"Get into 3 bytes", [&](UINT32& s) { return l.get(h, 2, &s, out); }, STRSAFE_E_INSUFFICIENT_BUFFER, 3, 4},
        {"Get of the support flag into 0 bytes", [&](UINT32& s) { return l.get(h, 1, &s, out); },
         STRSAFE_E_INSUFFICIENT_BUFFER, 0, 4},
        {"Get of 4 bytes without data", [&](UINT32& s) { return l.get(h, 3, &s, nullptr); }, S_OK, 4, 4},
        {"Get of 7 bytes without data", [&](UINT32& s) { return l.get(h, 3, &s, nullptr); }, S_OK, 7, 7},
        {"Get of an unknown id", [&](UINT32& s) { return l.get(h, 9, &s, out); }, E_NOTIMPL, 8, 8},
        {"Get of the environment mode", [&](UINT32& s) { return l.get(h, 2, &s, out); }, S_OK, 8, 4},
        {"Get of the support flag", [&](UINT32& s) { return l.get(h, 1, &s, out); }, S_OK, 8, 4},
    };
    for (const auto& c : cases) {
        UINT32 size = c.sizeIn;
        std::memset(out, 0xAB, sizeof(out));
        EXPECT_EQ(c.call(size), c.expected) << c.name;
        EXPECT_EQ(size, c.sizeOut) << c.name;
    }
    EXPECT_EQ(l.destroy(h), S_OK);
}

TEST_F(OslApoSrvDllExports, ReportTheEndpointsSupportAndNothingBeforeTheFirstSwitchReport) {
    struct Case {
        const char* name;
        bool endpoint;
        // An empty optional leaves the property unwritten, which differs from a stored 0: the
        // first gives TYPE_E_TYPEMISMATCH, the second a flag of 0. A stored 7 comes back as 1.
        std::optional<ULONG> support;
        HRESULT expected;
        INT32 flag;
    } cases[] = {
        {"supported", true, 7, S_OK, 1},
        {"not supported", true, 0, S_OK, 0},
        {"support value absent", true, std::nullopt, TYPE_E_TYPEMISMATCH, -1},
        {"no capture endpoint", false, std::nullopt, E_NOTFOUND, -1},
    };
    for (const auto& c : cases) {
        // A new root per row keeps the endpoint of one row out of the next; the last row expects
        // E_NOTFOUND and would otherwise find the microphone.
        Kiv::Testing::TempSystemRoot caseRoot;
        if (c.endpoint) {
            AddCaptureEndpoint(kMicrophone, c.support, std::nullopt);
            MakeDefaultCapture(kMicrophone);
        }
        void* h = nullptr;
        ASSERT_EQ(library.create(&h), S_OK);
        // Initialize succeeds even with no endpoint or no support value; the error first shows in
        // the Get of the support flag.
        ASSERT_EQ(library.initialize(h, 0, nullptr), S_OK) << c.name;
        INT32 flag = -1;
        UINT32 size = 4;
        EXPECT_EQ(library.get(h, eOslApoSrvDllGet_AdaptiveAuEff_Support, &size, reinterpret_cast<BYTE*>(&flag)),
                  c.expected)
            << c.name;
        EXPECT_EQ(flag, c.flag) << c.name;

        INT32 mode = -1;
        float level = -1.0f;
        size = 4;
        EXPECT_EQ(library.get(h, eOslApoSrvDllGet_AdaptiveAuEff_Env_Mode, &size, reinterpret_cast<BYTE*>(&mode)),
                  S_OK);
        EXPECT_EQ(mode, 0) << c.name;
        EXPECT_EQ(library.get(h, eOslApoSrvDllGet_AdaptiveAuEff_Noise_Level, &size, reinterpret_cast<BYTE*>(&level)),
                  S_OK);
        EXPECT_EQ(level, 0.0f) << c.name;
        EXPECT_EQ(library.destroy(h), S_OK);
    }
}

TEST_F(OslApoSrvDllExports, AThreadWithoutComGetsAHandleWithoutManager) {
    AddCaptureEndpoint(kMicrophone, 1, std::nullopt);
    MakeDefaultCapture(kMicrophone);
    // The fixture's apartment belongs to the test's own thread, and this new thread never calls
    // CoInitializeEx. Create, Initialize and Set still return S_OK; the missing manager shows in
    // Get as E_FAIL.
    std::thread bare([&] {
        void* h = nullptr;
        ASSERT_EQ(library.create(&h), S_OK);
        EXPECT_EQ(library.initialize(h, 0, nullptr), S_OK);
        const INT32 one = 1;
        EXPECT_EQ(library.set(h, OslApoSrvDllSetVoipEnable, 4, reinterpret_cast<const BYTE*>(&one)), S_OK);
        INT32 flag = -1;
        UINT32 size = 4;
        EXPECT_EQ(library.get(h, eOslApoSrvDllGet_AdaptiveAuEff_Support, &size, reinterpret_cast<BYTE*>(&flag)),
                  E_FAIL);
        EXPECT_EQ(flag, -1);
        EXPECT_EQ(library.initialize(h, 0, nullptr), E_UNEXPECTED) << "a failed manager is not retried";
        EXPECT_EQ(library.destroy(h), S_OK);
    });
    // The lambda reaches the fixture by reference, so the thread has to end before the test
    // returns.
    bare.join();
}

TEST_F(OslApoSrvDllExports, InitializeAndDestroyAThousandTimesWhileSwitchesStartAndRun) {
    // The staged scenario starts wherever the effect-setting server can be made.
    AddCaptureEndpoint(kMicrophone, 1, 1);
    MakeDefaultCapture(kMicrophone);
    RegisterEffectSettingServer(u"C:\\Windows\\System32\\Codec\\ApoEffectSetting.so");
    const INT32 one = 1;
    const BYTE* value = reinterpret_cast<const BYTE*>(&one);
    // Even rounds turn both switches on and then destroy the handle, mostly while the worker may
    // still be starting; odd rounds destroy a handle that was initialized and nothing more.
    for (int round = 0; round < 1000; ++round) {
        void* h = nullptr;
        ASSERT_EQ(library.create(&h), S_OK);
        ASSERT_EQ(library.initialize(h, 0, nullptr), S_OK);
        // The worker is woken as the handle goes.
        if (round % 2 == 0) {
            EXPECT_EQ(library.set(h, OslApoSrvDllSetVoipEnable, 4, value), S_OK);
            EXPECT_EQ(library.set(h, OslApoSrvDllSetFeatureEnable, 4, value), S_OK);
        }
        if (round % 250 == 0) {
            // Now and then the switch runs a while first; it sets noise mode as it ends.
            const auto ended = EffectSettingCalls().size();
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
            ASSERT_EQ(library.destroy(h), S_OK);
            // The log keeps growing over the rounds, so the check is relative to the count taken
            // before the wait. Reading it straight after Destroy expects the worker's last call to
            // be logged by the time Destroy returns.
            EXPECT_EQ(EffectSettingCalls().size(), ended + 1) << "round " << round;
            // The handle is gone already; falling through would destroy it twice.
            continue;
        }
        ASSERT_EQ(library.destroy(h), S_OK);
    }
}

}  // namespace
