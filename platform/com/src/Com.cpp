/*
 * Provides the client side of in-process COM: initialisation counts per thread, the task
 * allocator, class objects registered by code, and server libraries loaded on demand. A request
 * for a class looks at the registered class objects first, then reads the class's InprocServer32
 * path, loads that library once and calls its DllGetClassObject. The server table, the class
 * object table and the cookie counter share one mutex. DllGetClassObject runs outside that mutex
 * with the server's busy count raised, and CoFreeUnusedLibraries passes over a server while that
 * count is above 0.
 */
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

// Initialisation state of one thread. The model only means something while count is above 0.
struct Apartment {
    int count = 0;
    DWORD model = 0;
};
thread_local Apartment t_apartment;

struct LoadedServer {
    // The mapped path is the key: classes registered with the same path share one record and one
    // busy count.
    std::u16string path;
    HMODULE module = nullptr;
    DllGetClassObjectFunction getClassObject = nullptr;
    // Null when the library lacks the export; such a server stays loaded, as there is nothing to
    // ask.
    DllCanUnloadNowFunction canUnloadNow = nullptr;
    int busy = 0;  // calls inside the server right now; it is not unloaded meanwhile
};

struct RegisteredClass {
    CLSID clsid;
    // Carries one reference, taken by CoRegisterClassObject and given back by CoRevokeClassObject.
    IUnknown* classObject;
    DWORD context;
    DWORD cookie;
};

// Recursive: loading a server runs its static initialisers, which may register class objects.
std::recursive_mutex g_serversMutex;
std::vector<LoadedServer>& Servers() {
    static auto* servers = new std::vector<LoadedServer>();  // lives as long as the process
    return *servers;
}
std::vector<RegisteredClass>& RegisteredClasses() {
    static auto* classes = new std::vector<RegisteredClass>();  // lives as long as the process
    return *classes;
}
DWORD g_nextCookie = 1;

// Keeps a loaded server in place while a call runs inside it.
class ServerPin {
public:
    ServerPin() = default;
    // Takes over a busy count the caller has already raised; the pin itself only lowers it.
    explicit ServerPin(std::u16string path) : m_path(std::move(path)) {}
    ServerPin(const ServerPin&) = delete;
    ServerPin& operator=(ServerPin&& other) noexcept {
        Release();
        m_path = std::move(other.m_path);
        // A moved-from string may keep its text, and the source's destructor would then lower the
        // busy count a second time.
        other.m_path.clear();
        return *this;
    }
    ~ServerPin() { Release(); }

private:
    void Release() noexcept {
        if (m_path.empty()) return;
        std::lock_guard lock(g_serversMutex);
        // Searches by path because the vector may have moved its elements since the count was
        // raised.
        for (auto& server : Servers())
            if (server.path == m_path) --server.busy;
        m_path.clear();
    }

    std::u16string m_path;
};

// The mapped InprocServer32 path of a class, or empty.
std::u16string ServerPath(REFCLSID clsid) {
    const std::u16string key = u"CLSID\\" + Kiv::Platform::GuidToU16String(clsid) + u"\\InprocServer32";
    WCHAR buffer[1024];
    // In bytes, so 2048. A longer value makes the read fail, and the class then counts as not
    // registered.
    DWORD size = sizeof(buffer);
    if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, buffer, &size) !=
        ERROR_SUCCESS)
        return {};
    return Kiv::Platform::Utf8ToUtf16(Kiv::Platform::MapWindowsPath(std::u16string_view(buffer)).string());
}

}  // namespace

extern "C" {

HRESULT CoInitializeEx(void*, DWORD model) noexcept {
    // Only the apartment-threaded bit decides the model, so other flags cannot cause a mismatch on
    // a later call.
    const DWORD normalised = (model & COINIT_APARTMENTTHREADED) ? COINIT_APARTMENTTHREADED : COINIT_MULTITHREADED;
    if (t_apartment.count > 0 && t_apartment.model != normalised) return RPC_E_CHANGED_MODE;
    t_apartment.model = normalised;
    // S_FALSE is a success as well: it raised the count and needs its own CoUninitialize, while
    // RPC_E_CHANGED_MODE does not.
    return t_apartment.count++ == 0 ? S_OK : S_FALSE;
}

void CoUninitialize() noexcept {
    if (t_apartment.count > 0) --t_apartment.count;
}

void* CoTaskMemAlloc(std::size_t size) noexcept { return std::malloc(size == 0 ? 1 : size); }
// With size 0, realloc may free the block; asking for 1 byte leaves the caller a block to free.
void* CoTaskMemRealloc(void* memory, std::size_t size) noexcept { return std::realloc(memory, size == 0 ? 1 : size); }
void CoTaskMemFree(void* memory) noexcept { std::free(memory); }

}  // extern "C"

namespace {

// CoGetClassObject with the server (if any) pinned until `pin` goes.
HRESULT GetClassObject(REFCLSID clsid, DWORD context, REFIID iid, void** object, ServerPin& pin) noexcept {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (t_apartment.count == 0) return CO_E_NOTINITIALIZED;
    try {
        {
            std::unique_lock lock(g_serversMutex);
            for (const auto& registered : RegisteredClasses()) {
                // One context bit in common is enough for a match.
                if (registered.clsid != clsid || (registered.context & context) == 0) continue;
                IUnknown* classObject = registered.classObject;
                // The reference is taken under the lock so that a concurrent CoRevokeClassObject
                // cannot free the object during QueryInterface. The loop must not go on after the
                // unlock, because the vector may have changed.
                classObject->AddRef();
                lock.unlock();
                const HRESULT hr = classObject->QueryInterface(iid, object);
                classObject->Release();
                return hr;
            }
        }
        if ((context & CLSCTX_INPROC_SERVER) == 0) return REGDB_E_CLASSNOTREG;
        const std::u16string path = ServerPath(clsid);
        if (path.empty()) return REGDB_E_CLASSNOTREG;
        DllGetClassObjectFunction getClassObject = nullptr;
        {
            // Lookup and loading happen under one lock, so two threads asking for the same path
            // cannot both add a record.
            std::lock_guard lock(g_serversMutex);
            for (auto& server : Servers()) {
                if (server.path != path) continue;
                getClassObject = server.getClassObject;
                ++server.busy;
            }
            if (getClassObject == nullptr) {
                HMODULE module = LoadLibraryW(path.c_str());
                if (module == nullptr) return CO_E_DLLNOTFOUND;
                // The trailing 1 is the busy count of this very call; for a server already in the
                // table the loop above raised it.
                LoadedServer server{path, module,
                                    reinterpret_cast<DllGetClassObjectFunction>(GetProcAddress(module, "DllGetClassObject")),
                                    reinterpret_cast<DllCanUnloadNowFunction>(GetProcAddress(module, "DllCanUnloadNow")),
                                    1};
                if (server.getClassObject == nullptr) {
                    FreeLibrary(module);
                    return CO_E_ERRORINDLL;
                }
                getClassObject = server.getClassObject;
                Servers().push_back(server);
            }
        }
        // From here the caller's pin lowers the count again, also when the call below fails.
        pin = ServerPin(path);
        return getClassObject(clsid, iid, object);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

}  // namespace

extern "C" {

HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void*, REFIID iid, void** object) noexcept {
    ServerPin pin;
    return GetClassObject(clsid, context, iid, object, pin);
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** object) noexcept {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    // The server stays pinned until its factory is released.
    ServerPin pin;
    IClassFactory* factory = nullptr;
    HRESULT hr = GetClassObject(clsid, context, IID_IClassFactory, reinterpret_cast<void**>(&factory), pin);
    if (FAILED(hr)) return hr;
    // An object built on ComObjectRoot holds its own module lock, which keeps the server loaded
    // once the pin goes.
    hr = factory->CreateInstance(outer, iid, object);
    factory->Release();
    return hr;
}

HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* classObject, DWORD context, DWORD, DWORD* cookie) noexcept {
    if (classObject == nullptr || cookie == nullptr) return E_INVALIDARG;
    *cookie = 0;
    try {
        std::lock_guard lock(g_serversMutex);
        // Stored before AddRef: if push_back throws, there is no reference to undo.
        RegisteredClasses().push_back({clsid, classObject, context, g_nextCookie});
        classObject->AddRef();
        *cookie = g_nextCookie++;
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

HRESULT CoRevokeClassObject(DWORD cookie) noexcept {
    IUnknown* revoked = nullptr;
    {
        std::lock_guard lock(g_serversMutex);
        auto& classes = RegisteredClasses();
        for (auto it = classes.begin(); it != classes.end(); ++it) {
            if (it->cookie != cookie) continue;
            revoked = it->classObject;
            classes.erase(it);
            break;
        }
    }
    if (revoked == nullptr) return E_INVALIDARG;
    // Released outside the lock, as this may be the last reference and run the object's own
    // cleanup.
    revoked->Release();
    return S_OK;
}

void CoFreeUnusedLibraries() noexcept {
    // Unloaded outside the lock: a server's unload code may take locks of its
    // own that it also holds while it creates COM objects.
    std::vector<HMODULE> unused;
    {
        std::lock_guard lock(g_serversMutex);
        auto& servers = Servers();
        for (auto it = servers.begin(); it != servers.end();) {
            // The busy test comes first: a server still creating its first object has no locks yet
            // and could answer S_OK.
            if (it->busy == 0 && it->canUnloadNow != nullptr && it->canUnloadNow() == S_OK) {
                unused.push_back(it->module);
                it = servers.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (HMODULE module : unused) FreeLibrary(module);
}

}  // extern "C"
