/*
 * Serves a small counting COM object from a shared library through the exports a COM host calls.
 * Static initialisation hands the object map to the ComModule instance, and the exports forward to
 * that instance for class objects, unload checks and registration. The slow CLSID has no map
 * entry: its request waits on gate files and then gets the counter's class object.
 */
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "TestInterfaces.h"
#include "kiv/platform/ComServer.h"
#include "kiv/platform/SystemRoot.h"

namespace {

using Kiv::Platform::ComModule;
using Kiv::Platform::ComObjectRoot;
using Kiv::Platform::RegistryScript;
using Kiv::Platform::RegistryScriptKey;

class TestCounter final : public ComObjectRoot, public ITestCounter {
public:
    KIV_COM_UNKNOWN_METHODS
    int STDMETHODCALLTYPE Next() override { return ++m_value; }
    LONG STDMETHODCALLTYPE ModuleLocks() override { return ComModule::Instance().GetLockCount(); }

protected:
    // The cast must come before the conversion to void*: ITestCounter is the second base, so its
    // pointer need not equal the object's own address.
    void* FindInterface(REFIID iid) noexcept override {
        if (iid == IID_IUnknown || iid == IID_ITestCounter) return static_cast<ITestCounter*>(this);
        return nullptr;
    }

private:
    int m_value = 0;
};

const RegistryScript kScript{
    HKEY_CLASSES_ROOT,
    {RegistryScriptKey{u"CLSID",
                       RegistryScriptKey::Removal::NoRemove,
                       {},
                       {},
                       {RegistryScriptKey{u"{6D1F3C2A-9B44-4E5D-8C11-2F7A0B9E4D31}",
                                          RegistryScriptKey::Removal::ForceRemove,
                                          u"TestCounter Class",
                                          {},
                                          {RegistryScriptKey{u"InprocServer32",
                                                             {},
                                                             u"%MODULE%",
                                                             {{u"ThreadingModel", u"Both"}},
                                                             {}}}}}}}};

const Kiv::Platform::ComObjectMapEntry kObjectMap[] = {
    {&CLSID_TestCounter, &Kiv::Platform::CreateComObject<TestCounter>, &kScript}};

// The comma expression turns the call into an initialiser, so it runs at load time, after the map
// above is set up. The 1 is the map's entry count and must follow its length.
[[maybe_unused]] const bool kMapSet = (ComModule::Instance().SetObjectMap(kObjectMap, 1), true);

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid,
                                                                            void** object) {
    if (clsid == CLSID_TestSlowCounter) {
        const auto root = Kiv::Platform::SystemRoot();
        // The temporary stream closes at the end of this statement, so the file exists before the
        // wait begins.
        std::ofstream(root / kTestGateEntered).put('1');
        // Gives up after 10000 sleeps of at least 1 ms, roughly ten seconds, and then goes on
        // without the gate file.
        for (int i = 0; i < 10000 && !std::filesystem::exists(root / kTestGateGo); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return ComModule::Instance().GetClassObject(CLSID_TestCounter, iid, object);
    }
    return ComModule::Instance().GetClassObject(clsid, iid, object);
}
extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
    return ComModule::Instance().CanUnloadNow();
}
extern "C" __attribute__((visibility("default"))) HRESULT DllRegisterServer() {
    return ComModule::Instance().UpdateRegistryOfObjectMap(true);
}
extern "C" __attribute__((visibility("default"))) HRESULT DllUnregisterServer() {
    return ComModule::Instance().UpdateRegistryOfObjectMap(false);
}
