// The pieces of an in-process COM server that the servers of the system use:
// an object root with a reference count and aggregation, the module with its
// lock count and object map, the standard class factory, and registration
// scripts (keys with NoRemove / ForceRemove and %NAME% replacements). Each
// server library links its own copy, so the lock count is per library.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "kiv/platform/Com.h"
#include "kiv/platform/Registry.h"

namespace Kiv::Platform {

// Base of every COM object of a server. The count starts at 0; the creator
// takes the first reference. While it exists the object holds a module lock.
class ComObjectRoot {
public:
    ComObjectRoot(const ComObjectRoot&) = delete;
    ComObjectRoot& operator=(const ComObjectRoot&) = delete;

    // [thread-safe] The identity of the object: the outer object's when aggregated.
    HRESULT OuterQueryInterface(REFIID iid, void** object) noexcept;
    ULONG OuterAddRef() noexcept;
    ULONG OuterRelease() noexcept;

    // Set once by the creator before the object is handed out.
    void SetOuter(IUnknown* outer) noexcept { m_outer = outer; }
    IUnknown* NonDelegatingUnknown() noexcept { return &m_inner; }

    HRESULT InternalQueryInterface(REFIID iid, void** object) noexcept;
    ULONG InternalAddRef() noexcept;
    ULONG InternalRelease() noexcept;

    // Second construction step; a failure destroys the object.
    virtual HRESULT FinalConstruct() noexcept { return S_OK; }

protected:
    ComObjectRoot() noexcept;
    virtual ~ComObjectRoot();

    // The interface pointer for iid (IUnknown included), without a reference; null if none.
    virtual void* FindInterface(REFIID iid) noexcept = 0;

private:
    struct Inner final : IUnknown {
        ComObjectRoot* owner = nullptr;
        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
        ULONG STDMETHODCALLTYPE AddRef() override;
        ULONG STDMETHODCALLTYPE Release() override;
    };

    std::atomic<ULONG> m_refs{0};
    IUnknown* m_outer = nullptr;
    Inner m_inner;
};

// The IUnknown methods of a class derived from ComObjectRoot and its interfaces.
#define KIV_COM_UNKNOWN_METHODS                                                                          \
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {                       \
        return OuterQueryInterface(iid, object);                                                          \
    }                                                                                                     \
    ULONG STDMETHODCALLTYPE AddRef() override { return OuterAddRef(); }                                   \
    ULONG STDMETHODCALLTYPE Release() override { return OuterRelease(); }

// Slots 3 to 6 of an interface that keeps them for its vendor's own server:
// not implemented by a stand-in.
#define KIV_COM_RESERVED_SLOTS_3_TO_6                                                                    \
    HRESULT STDMETHODCALLTYPE ReservedSlot3() override { return E_NOTIMPL; }                              \
    HRESULT STDMETHODCALLTYPE ReservedSlot4() override { return E_NOTIMPL; }                              \
    HRESULT STDMETHODCALLTYPE ReservedSlot5() override { return E_NOTIMPL; }                              \
    HRESULT STDMETHODCALLTYPE ReservedSlot6() override { return E_NOTIMPL; }

// Creates a T (default-constructible, derived from ComObjectRoot) for a class
// factory: aggregated when outer is given (then iid must be IID_IUnknown).
template <typename T>
HRESULT CreateComObject(IUnknown* outer, REFIID iid, void** object) noexcept {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (outer != nullptr && iid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
    T* created = new (std::nothrow) T();
    if (created == nullptr) return E_OUTOFMEMORY;
    ComObjectRoot* root = created;
    root->InternalAddRef();
    HRESULT hr = root->FinalConstruct();
    if (SUCCEEDED(hr)) {
        if (outer != nullptr) {
            root->SetOuter(outer);
            root->InternalAddRef();
            *object = root->NonDelegatingUnknown();
        } else {
            hr = root->InternalQueryInterface(iid, object);
        }
    }
    root->InternalRelease();
    return hr;
}

using ComCreatorFunction = HRESULT (*)(IUnknown* outer, REFIID iid, void** object);

// One key of a registration script, under its parent (or the script's root).
struct RegistryScriptKey {
    enum class Removal { Normal, NoRemove, ForceRemove };
    std::u16string name;
    Removal removal = Removal::Normal;
    std::optional<std::u16string> defaultValue;
    std::vector<std::pair<std::u16string, std::u16string>> values;  // REG_SZ values
    std::vector<RegistryScriptKey> children;
};

struct RegistryScript {
    HKEY root = HKEY_CLASSES_ROOT;
    std::vector<RegistryScriptKey> keys;
};

using RegistryReplacements = std::map<std::u16string, std::u16string>;  // "MODULE" -> text of %MODULE%

struct ComObjectMapEntry {
    const CLSID* clsid;
    ComCreatorFunction create;
    const RegistryScript* script;  // run by RegisterServer / UnregisterServer
};

// The server module: lock count, object map and registration. One per library.
class ComModule {
public:
    static ComModule& Instance() noexcept;

    // [thread-safe]
    LONG Lock() noexcept { return ++m_locks; }
    LONG Unlock() noexcept { return --m_locks; }
    LONG GetLockCount() const noexcept { return m_locks.load(); }

    // [main thread, at load] The map is static data of the library.
    void SetObjectMap(const ComObjectMapEntry* entries, std::size_t count) noexcept;

    // DllGetClassObject and DllCanUnloadNow.
    HRESULT GetClassObject(REFCLSID clsid, REFIID iid, void** object) noexcept;
    HRESULT CanUnloadNow() const noexcept { return GetLockCount() == 0 ? S_OK : S_FALSE; }

    // Runs a script; %MODULE% is always the library's path in Windows form.
    HRESULT UpdateRegistryFromScript(const RegistryScript& script, bool registering,
                                     const RegistryReplacements& replacements = {}) noexcept;
    // Every class script of the object map, in map order; the first failure ends it.
    HRESULT UpdateRegistryOfObjectMap(bool registering, const RegistryReplacements& replacements = {}) noexcept;
    // HKCR\TypeLib\{libid}\<version> with the library name and its path.
    HRESULT RegisterTypeLibrary(REFGUID libid, const std::u16string& version, const std::u16string& name) noexcept;
    HRESULT UnregisterTypeLibrary(REFGUID libid) noexcept;

    // The path of the library holding this module, in Windows form when it lies
    // under the system root ("C:\Windows\System32\..."), else as it is.
    std::u16string ModulePath() const;

private:
    ComModule() = default;
    std::atomic<LONG> m_locks{0};
    const ComObjectMapEntry* m_entries = nullptr;
    std::size_t m_count = 0;
};

// [main thread, at load] The object map of a library serving the one class T,
// made by CreateComObject and without a registration script.
template <typename T>
bool ServeOneClass(const CLSID& clsid) noexcept {
    static const ComObjectMapEntry entries[] = {{&clsid, &CreateComObject<T>, nullptr}};
    ComModule::Instance().SetObjectMap(entries, 1);
    return true;
}

// [any thread] Appends `text` to a stand-in server's call log, its folder made
// first, one writer at a time: S_OK, or E_FAIL when it was not written.
// Throws what the file system throws.
HRESULT AppendCallLog(const std::filesystem::path& log, const std::string& text);

}  // namespace Kiv::Platform

// The exports of a server library, answered by its module (at global scope).
#define KIV_COM_SERVER_EXPORTS                                                                           \
    extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, \
                                                                                void** object) {        \
        return ::Kiv::Platform::ComModule::Instance().GetClassObject(clsid, iid, object);                 \
    }                                                                                                     \
    extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {                        \
        return ::Kiv::Platform::ComModule::Instance().CanUnloadNow();                                     \
    }
