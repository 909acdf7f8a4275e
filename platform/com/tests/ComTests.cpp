/*
 * Tests the COM runtime and the server classes together, by loading a test server library and
 * creating its objects through the registry. The fixture sets up a temporary system root, copies
 * the library into it and initialises COM on the test thread. Its tests first call the library's
 * registration export, which writes the keys that CoCreateInstance reads, and then check return
 * codes, reference counts and module locks. They must release their objects, because the unload in
 * TearDown passes over a server that still holds locks.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fstream>

#include <filesystem>
#include <thread>

#include "TestInterfaces.h"
#include "kiv/platform/ComServer.h"
#include "kiv/platform/DynamicLibrary.h"
#include "kiv/platform/SystemRoot.h"
#include "kiv/platform/Utf16.h"
#include "kiv/testing/TempDirectory.h"

namespace {

using Kiv::Platform::Utf8ToUtf16;

TEST(ComApartment, InitialisationIsCountedPerThreadAndModel) {
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
    // A refused call does not raise the count, so it stays at 2 and two CoUninitialize calls are
    // enough below.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
    std::thread([] {
        // The other model works here because the new thread has a count of its own, starting at 0.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        CoUninitialize();
    }).join();
    CoUninitialize();
    CoUninitialize();
    // Asking for the other model is the proof: with a count still above 0 this would be
    // RPC_E_CHANGED_MODE.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);  // fully uninitialised before
    CoUninitialize();
}

class ComServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The server lies in the system folder, as installed servers do.
        m_server = Kiv::Platform::SystemFolder() / "test-server.so";
        std::filesystem::create_directories(m_server.parent_path());
        std::filesystem::copy_file(KIV_COM_TEST_SERVER, m_server);
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    }
    void TearDown() override {
        // Comes before the members are destroyed, so the library is unloaded while the temporary
        // root still exists.
        CoFreeUnusedLibraries();
        CoUninitialize();
    }
    // Loads the library for this one call and drops that reference again, independently of the
    // servers the COM runtime has loaded. A missing export gives E_FAIL.
    HRESULT CallExport(const char* name) {
        HMODULE module = LoadLibraryW(Utf8ToUtf16(m_server.string()).c_str());
        auto function = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, name));
        const HRESULT hr = function ? function() : E_FAIL;
        FreeLibrary(module);
        return hr;
    }

    Kiv::Testing::TempSystemRoot m_root;
    std::filesystem::path m_server;
};

TEST_F(ComServerTest, RegistrationWritesTheClassKeyInWindowsFormAndRemovesIt) {
    ASSERT_EQ(CallExport("DllRegisterServer"), S_OK);
    WCHAR path[512];
    DWORD size = sizeof(path);
    ASSERT_EQ(RegGetValueW(HKEY_CLASSES_ROOT, u"CLSID\\{6D1F3C2A-9B44-4E5D-8C11-2F7A0B9E4D31}\\InprocServer32",
                           nullptr, RRF_RT_REG_SZ, nullptr, path, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(path), u"C:\\Windows\\System32\\test-server.so");
    // RegGetValueW replaced size with the bytes it stored, 70 for the 34 characters and terminator
    // of the path, so the full capacity is set again.
    size = sizeof(path);
    ASSERT_EQ(RegGetValueW(HKEY_CLASSES_ROOT, u"CLSID\\{6D1F3C2A-9B44-4E5D-8C11-2F7A0B9E4D31}\\InprocServer32",
                           u"ThreadingModel", RRF_RT_REG_SZ, nullptr, path, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(path), u"Both");

    // Registering again recreates the class key: what was left under it goes.
    HKEY stale = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u"CLSID\\{6D1F3C2A-9B44-4E5D-8C11-2F7A0B9E4D31}\\Stale", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &stale, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(stale);
    ASSERT_EQ(CallExport("DllRegisterServer"), S_OK);
    // The extra key can only vanish if the second registration deleted the class key first;
    // merging would have kept it.
    EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"CLSID\\{6D1F3C2A-9B44-4E5D-8C11-2F7A0B9E4D31}\\Stale", 0, KEY_READ,
                            &stale),
              ERROR_FILE_NOT_FOUND);

    ASSERT_EQ(CallExport("DllUnregisterServer"), S_OK);
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"CLSID\\{6D1F3C2A-9B44-4E5D-8C11-2F7A0B9E4D31}", 0, KEY_READ, &key),
              ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"CLSID", 0, KEY_READ, &key), ERROR_SUCCESS);  // NoRemove
    RegCloseKey(key);
}

TEST_F(ComServerTest, CreatesRegisteredClassesAndRefusesOthers) {
    void* object = nullptr;
    // Nothing is registered yet, so the lookup of the InprocServer32 path comes back empty.
    EXPECT_EQ(CoCreateInstance(CLSID_TestCounter, nullptr, CLSCTX_ALL, IID_ITestCounter, &object),
              REGDB_E_CLASSNOTREG);
    ASSERT_EQ(CallExport("DllRegisterServer"), S_OK);

    ITestCounter* counter = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_TestCounter, nullptr, CLSCTX_INPROC_SERVER, IID_ITestCounter,
                               reinterpret_cast<void**>(&counter)),
              S_OK);
    EXPECT_EQ(counter->Next(), 1);
    // The counter itself is the one lock; the factory that made it adds none and is already
    // released.
    EXPECT_EQ(counter->ModuleLocks(), 1);
    IUnknown* unknown = nullptr;
    ASSERT_EQ(counter->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
    // COM identity: asking any interface of an object for IUnknown must give the same pointer.
    // Here it is also the address of the counter interface.
    EXPECT_EQ(static_cast<void*>(unknown), static_cast<void*>(counter));
    EXPECT_EQ(counter->QueryInterface(IID_IClassFactory, &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    // Creation left one reference and QueryInterface added a second, so one remains for the
    // counter.
    EXPECT_EQ(unknown->Release(), 1u);

    IClassFactory* factory = nullptr;
    ASSERT_EQ(CoGetClassObject(CLSID_TestCounter, CLSCTX_ALL, nullptr, IID_IClassFactory,
                               reinterpret_cast<void**>(&factory)),
              S_OK);
    // The counter made for this call must be destroyed when the interface is refused. If it
    // leaked, its module lock would raise the count checked below from 2 to 3.
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IClassFactory, &object), E_NOINTERFACE);
    factory->LockServer(TRUE);
    EXPECT_EQ(counter->ModuleLocks(), 2);
    factory->LockServer(FALSE);
    factory->Release();
    // The last reference: the object goes and gives back its module lock, so TearDown can unload
    // the server.
    EXPECT_EQ(counter->Release(), 0u);

    // Initialisation counts per thread, so the fixture's CoInitializeEx does not help this thread.
    std::thread([] {
        void* none = nullptr;
        EXPECT_EQ(CoCreateInstance(CLSID_TestCounter, nullptr, CLSCTX_ALL, IID_ITestCounter, &none),
                  CO_E_NOTINITIALIZED);
    }).join();
}

// An outer object that aggregates the counter and hands out its interface.
class Outer final : public IUnknown {
public:
    // Answers IUnknown itself and passes the rest to the inner unknown, which counts the reference
    // here through AddRef.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (iid == IID_IUnknown) {
            *object = this;
            AddRef();
            return S_OK;
        }
        return inner->QueryInterface(iid, object);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    // Does not delete at 0, because the test keeps this object on the stack.
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    IUnknown* inner = nullptr;
    ULONG refs = 1;
};

TEST_F(ComServerTest, AggregatedObjectsDelegateTheirIdentityToTheOuterObject) {
    ASSERT_EQ(CallExport("DllRegisterServer"), S_OK);
    Outer outer;
    void* object = nullptr;
    // An outer object may only ask for IUnknown at creation. With any other interface it would
    // never get the inner unknown that controls the object's lifetime.
    EXPECT_EQ(CoCreateInstance(CLSID_TestCounter, &outer, CLSCTX_ALL, IID_ITestCounter, &object),
              CLASS_E_NOAGGREGATION);
    ASSERT_EQ(CoCreateInstance(CLSID_TestCounter, &outer, CLSCTX_ALL, IID_IUnknown,
                               reinterpret_cast<void**>(&outer.inner)),
              S_OK);
    ITestCounter* counter = nullptr;
    ASSERT_EQ(outer.QueryInterface(IID_ITestCounter, reinterpret_cast<void**>(&counter)), S_OK);
    EXPECT_EQ(outer.refs, 2u);  // the reference went to the outer object
    IUnknown* identity = nullptr;
    // The counter's QueryInterface goes to the outer object, which answers with itself and now has
    // 3 references; the two releases below bring it back to 1.
    ASSERT_EQ(counter->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
    EXPECT_EQ(identity, &outer);
    identity->Release();
    counter->Release();
    EXPECT_EQ(outer.refs, 1u);
    // The inner count was 1 all along, because the counter interface was counted on the outer
    // object; this release destroys the aggregated object.
    EXPECT_EQ(outer.inner->Release(), 0u);
}

TEST_F(ComServerTest, AServerIsNotUnloadedWhileItsDllGetClassObjectRuns) {
    ASSERT_EQ(CallExport("DllRegisterServer"), S_OK);
    HKEY key = nullptr;
    // Points a second class id at the same library, written by hand instead of by the registration
    // export.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u"CLSID\\{6D1F3C2A-9B44-4E5D-8C11-2F7A0B9E4D32}\\InprocServer32", 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const std::u16string path = u"C:\\Windows\\System32\\test-server.so";
    ASSERT_EQ(RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                             static_cast<DWORD>((path.size() + 1) * 2)),
              ERROR_SUCCESS);
    RegCloseKey(key);

    HRESULT created = E_FAIL;
    std::thread client([&] {
        // The client thread needs its own initialisation, or the creation would stop at
        // CO_E_NOTINITIALIZED before reaching the server.
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        ITestCounter* counter = nullptr;
        created = CoCreateInstance(CLSID_TestSlowCounter, nullptr, CLSCTX_INPROC_SERVER, IID_ITestCounter,
                                   reinterpret_cast<void**>(&counter));
        if (SUCCEEDED(created)) {
            counter->Next();
            // Gives back the object's module lock; with it still held, TearDown would leave the
            // server loaded.
            counter->Release();
        }
        CoUninitialize();
    });
    const auto root = Kiv::Platform::SystemRoot();
    while (!std::filesystem::exists(root / kTestGateEntered)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // No object exists yet, so the server answers that it could unload.
    CoFreeUnusedLibraries();
    // RTLD_NOLOAD loads nothing: it returns a handle only if the library is still in the process.
    // That handle is a reference of its own and is closed again.
    void* still = ::dlopen(m_server.c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(still, nullptr);
    if (still != nullptr) ::dlclose(still);
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // join.
    std::ofstream(root / kTestGateGo).put('1');
    client.join();
    // Read only after the join, since the client thread writes this variable without a lock.
    EXPECT_EQ(created, S_OK);
}

}  // namespace
