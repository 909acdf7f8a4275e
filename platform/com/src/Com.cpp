#include "kiv/platform/Com.h"

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "kiv/platform/DynamicLibrary.h"
#include "kiv/platform/Registry.h"
#include "kiv/platform/SystemRoot.h"
#include "kiv/platform/Utf16.h"

namespace {

struct Apartment {
    int count = 0;
    DWORD model = 0;
};
thread_local Apartment t_apartment;

struct LoadedServer {
    std::u16string path;
    HMODULE module = nullptr;
    DllGetClassObjectFunction getClassObject = nullptr;
    DllCanUnloadNowFunction canUnloadNow = nullptr;
};

std::mutex g_serversMutex;
std::vector<LoadedServer>& Servers() {
    static auto* servers = new std::vector<LoadedServer>();  // lives as long as the process
    return *servers;
}

// The mapped InprocServer32 path of a class, or empty.
std::u16string ServerPath(REFCLSID clsid) {
    const std::u16string key = u"CLSID\\" + Kiv::Platform::GuidToU16String(clsid) + u"\\InprocServer32";
    WCHAR buffer[1024];
    DWORD size = sizeof(buffer);
    if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, buffer, &size) !=
        ERROR_SUCCESS)
        return {};
    return Kiv::Platform::Utf8ToUtf16(Kiv::Platform::MapWindowsPath(std::u16string_view(buffer)).string());
}

}  // namespace

extern "C" {

HRESULT CoInitializeEx(void*, DWORD model) noexcept {
    const DWORD normalised = (model & COINIT_APARTMENTTHREADED) ? COINIT_APARTMENTTHREADED : COINIT_MULTITHREADED;
    if (t_apartment.count > 0 && t_apartment.model != normalised) return RPC_E_CHANGED_MODE;
    t_apartment.model = normalised;
    return t_apartment.count++ == 0 ? S_OK : S_FALSE;
}

void CoUninitialize() noexcept {
    if (t_apartment.count > 0) --t_apartment.count;
}

void* CoTaskMemAlloc(std::size_t size) noexcept { return std::malloc(size == 0 ? 1 : size); }
void* CoTaskMemRealloc(void* memory, std::size_t size) noexcept { return std::realloc(memory, size == 0 ? 1 : size); }
void CoTaskMemFree(void* memory) noexcept { std::free(memory); }

HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void*, REFIID iid, void** object) noexcept {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (t_apartment.count == 0) return CO_E_NOTINITIALIZED;
    if ((context & CLSCTX_INPROC_SERVER) == 0) return REGDB_E_CLASSNOTREG;
    try {
        const std::u16string path = ServerPath(clsid);
        if (path.empty()) return REGDB_E_CLASSNOTREG;
        DllGetClassObjectFunction getClassObject = nullptr;
        {
            std::lock_guard lock(g_serversMutex);
            for (const auto& server : Servers())
                if (server.path == path) getClassObject = server.getClassObject;
            if (getClassObject == nullptr) {
                HMODULE module = LoadLibraryW(path.c_str());
                if (module == nullptr) return CO_E_DLLNOTFOUND;
                LoadedServer server{path, module,
                                    reinterpret_cast<DllGetClassObjectFunction>(GetProcAddress(module, "DllGetClassObject")),
                                    reinterpret_cast<DllCanUnloadNowFunction>(GetProcAddress(module, "DllCanUnloadNow"))};
                if (server.getClassObject == nullptr) {
                    FreeLibrary(module);
                    return CO_E_ERRORINDLL;
                }
                getClassObject = server.getClassObject;
                Servers().push_back(server);
            }
        }
        return getClassObject(clsid, iid, object);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** object) noexcept {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    IClassFactory* factory = nullptr;
    HRESULT hr = CoGetClassObject(clsid, context, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) return hr;
    hr = factory->CreateInstance(outer, iid, object);
    factory->Release();
    return hr;
}

void CoFreeUnusedLibraries() noexcept {
    std::lock_guard lock(g_serversMutex);
    auto& servers = Servers();
    for (auto it = servers.begin(); it != servers.end();) {
        if (it->canUnloadNow != nullptr && it->canUnloadNow() == S_OK) {
            FreeLibrary(it->module);
            it = servers.erase(it);
        } else {
            ++it;
        }
    }
}

}  // extern "C"
