// Entry points of the library: load and unload, the class objects and the
// registration of the five classes.
#include "KivApoDll.h"

#include "KivApoClasses.h"
#include "KivSdkPluginCollection.h"

namespace {

using Kiv::Platform::ComModule;
using Kiv::Platform::RegistryScript;
using Kiv::Platform::RegistryScriptKey;
using Removal = RegistryScriptKey::Removal;

// Builds the key tree from the inside out: for the SFX class the result is
// HKEY_CLASSES_ROOT\CLSID\{its CLSID}\InprocServer32, with the description as the default value of
// the CLSID key.
RegistryScript ClassScript(const CLSID& clsid, const char16_t* description) {
    // %MODULE% is a placeholder to be filled in when the script runs. "Both" lets COM create the
    // object directly in either kind of apartment, so its methods must cope with calls from
    // different threads.
    RegistryScriptKey inproc{u"InprocServer32", Removal::Normal, u"%MODULE%", {{u"ThreadingModel", u"Both"}}, {}};
    RegistryScriptKey classKey{Kiv::Platform::GuidToU16String(clsid), Removal::ForceRemove, description, {}, {inproc}};
    // The CLSID key is shared by all COM classes of the machine and must survive unregistration,
    // hence NoRemove; only the class's own key below it is removed.
    return RegistryScript{HKEY_CLASSES_ROOT, {RegistryScriptKey{u"CLSID", Removal::NoRemove, {}, {}, {classKey}}}};
}

// Script 101: the AppID of the library.
const RegistryScript& AppIdScript() {
    // %APPID% appears as a key name and as a value, so both must be filled from the same
    // replacement to point at each other.
    static const RegistryScript script{
        HKEY_CLASSES_ROOT,
        {RegistryScriptKey{u"AppID",
                           Removal::NoRemove,
                           {},
                           {},
                           {RegistryScriptKey{u"%APPID%", Removal::Normal, u"KivVelmoApo", {}, {}},
                            RegistryScriptKey{u"KivApo.DLL", Removal::Normal, {}, {{u"AppID", u"%APPID%"}}, {}}}}}};
    return script;
}

// Scripts 110 to 114.
const RegistryScript kSfxScript = ClassScript(CLSID_KivApoSFXCOM, u"KivApoSFX Class");
// The scripts stay at namespace scope because kObjectMap keeps their addresses.
const RegistryScript kMfxScript = ClassScript(CLSID_KivApoMFXCOM, u"KivApoMFX Class");
const RegistryScript kEfxScript = ClassScript(CLSID_KivApoEFXCOM, u"KivApoEFX Class");
const RegistryScript kOsfxScript = ClassScript(CLSID_KivApoOSFXCOM, u"KivApoOSFX Class");
const RegistryScript kOmfxScript = ClassScript(CLSID_KivApoOMFXCOM, u"KivApoOMFX Class");

// Each row ties a class id to the function that creates the object and to its registry script. The
// three must belong to the same class, or COM would hand out the wrong object for an id.
const Kiv::Platform::ComObjectMapEntry kObjectMap[] = {
    {&CLSID_KivApoSFXCOM, &Kiv::Platform::CreateComObject<KivApoSfx>, &kSfxScript},
    {&CLSID_KivApoMFXCOM, &Kiv::Platform::CreateComObject<KivApoMfx>, &kMfxScript},
    {&CLSID_KivApoEFXCOM, &Kiv::Platform::CreateComObject<KivApoEfx>, &kEfxScript},
    {&CLSID_KivApoOSFXCOM, &Kiv::Platform::CreateComObject<KivApoOsfx>, &kOsfxScript},
    {&CLSID_KivApoOMFXCOM, &Kiv::Platform::CreateComObject<KivApoOmfx>, &kOmfxScript},
};

// The name is given without the percent signs used in the script. Registration and removal share
// this table, so both reach the same key.
const Kiv::Platform::RegistryReplacements& AppIdReplacement() {
    static const Kiv::Platform::RegistryReplacements replacements{
        {u"APPID", u"{71b1cc47-e1b3-4c58-a51c-1d356256ce4b}"}};
    return replacements;
}

}  // namespace

BOOL DllMain(HINSTANCE__*, DWORD reason, void* reserved) {
    switch (reason) {
        case DLL_PROCESS_ATTACH:
            // The map is set first because the class object and registration exports work through
            // the module that holds it.
            ComModule::Instance().SetObjectMap(kObjectMap, std::size(kObjectMap));
            // Logging must be started before the first KivApoLog call below.
            KivApoLogInit();
            KivApoLog(4, "[KivApoDll]:DllMain(): DLL Load beginning. APO Version: ", 2026, ".", 2, ".", 1, ".", 0, ".",
                      "RC1");
            return TRUE;
        case DLL_PROCESS_DETACH:
            if (reserved != nullptr) return TRUE;  // process exit: nothing is released
            // The process-wide parameter storage and plug-in registry are released here once they exist.
            KivApoLog(5, "[KivApoDll]:DllMain(): dynamic unload!.");
            // The shared objects go before the log shuts down, so their release can still write
            // messages.
            KivApoReleaseSharedObjectsAtUnload();
            KivApoLogShutdown();
            return TRUE;
        default: return TRUE;
    }
}

HRESULT DllCanUnloadNow() { return ComModule::Instance().CanUnloadNow(); }

HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object) {
    return ComModule::Instance().GetClassObject(clsid, iid, object);
}

HRESULT DllRegisterServer() {
    // The loop relies on the type constants from kApoSfx to kApoOmfx being consecutive. The first
    // failure ends the registration and is returned.
    for (std::uint32_t type = kApoSfx; type <= kApoOmfx; ++type) {
        KivApoLog(5, "[KivApoDll]:DllRegisterServer(): Calling RegisterAPO.");
        const HRESULT hr = RegisterAPO(&KivApoRegistration(type));
        if (FAILED(hr)) return hr;
    }
    ComModule& module = ComModule::Instance();
    // The flag selects registering (true) or removing (false). Each later step runs only if the
    // one before succeeded, so hr holds the first failure.
    HRESULT hr = module.UpdateRegistryFromScript(AppIdScript(), true, AppIdReplacement());
    if (SUCCEEDED(hr)) hr = module.UpdateRegistryOfObjectMap(true);
    if (SUCCEEDED(hr)) hr = module.RegisterTypeLibrary(LIBID_KivApoDlllib, u"1.0", u"KivApoDlllib");
    return hr;
}

// Removes the class keys first and the AppID last, the reverse of their order in
// DllRegisterServer, and stops at the first failure.
HRESULT DllUnregisterServer() {
    ComModule& module = ComModule::Instance();
    HRESULT hr = module.UpdateRegistryOfObjectMap(false);
    if (SUCCEEDED(hr)) hr = module.UnregisterTypeLibrary(LIBID_KivApoDlllib);
    if (SUCCEEDED(hr)) hr = module.UpdateRegistryFromScript(AppIdScript(), false, AppIdReplacement());
    return hr;
}
