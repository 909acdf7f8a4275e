/*
 * Carries out the server side of COM: object identity and lifetime, class factories and
 * registration. ComModule::GetClassObject wraps the creator of the matching map entry in a
 * ClassFactory, whose CreateInstance calls that creator. A ComObjectRoot holds a module lock from
 * construction to destruction, and the answer to whether the library may unload rests on that
 * counter. In an aggregate, the object's interfaces count on the outer object, while the inner
 * unknown keeps the object's own count. Registration walks a tree of keys, replaces %NAME% texts
 * on the way and stops at the first error.
 */
#include "kiv/platform/ComServer.h"

#include <dlfcn.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "kiv/platform/Guid.h"
#include "kiv/platform/SimpleComObject.h"
#include "kiv/platform/SystemRoot.h"
#include "kiv/platform/Utf16.h"

namespace Kiv::Platform {

// The lock is taken here and not with the first reference, so an object still in FinalConstruct
// already counts. The back pointer in m_inner stays valid because objects cannot be copied.
ComObjectRoot::ComObjectRoot() noexcept {
    m_inner.owner = this;
    ComModule::Instance().Lock();
}

ComObjectRoot::~ComObjectRoot() { ComModule::Instance().Unlock(); }

HRESULT ComObjectRoot::InternalQueryInterface(REFIID iid, void** object) noexcept {
    if (object == nullptr) return E_POINTER;
    void* found = FindInterface(iid);
    *object = found;
    if (found == nullptr) return E_NOINTERFACE;
    // Counts through the interface that was found, so the reference lands where that pointer's
    // Release will take it back. The cast adjusts nothing: FindInterface must return a pointer
    // that is usable as an IUnknown pointer as it stands.
    static_cast<IUnknown*>(found)->AddRef();
    return S_OK;
}

ULONG ComObjectRoot::InternalAddRef() noexcept { return ++m_refs; }

ULONG ComObjectRoot::InternalRelease() noexcept {
    // The result of the decrement is kept, since another thread may then drop the last reference
    // and delete the object; no member may be read after this.
    const ULONG left = --m_refs;
    if (left == 0) delete this;
    return left;
}

HRESULT ComObjectRoot::OuterQueryInterface(REFIID iid, void** object) noexcept {
    // m_outer holds no reference: the outer object owns this one, and counting back would make a
    // cycle that never reaches 0.
    return m_outer ? m_outer->QueryInterface(iid, object) : InternalQueryInterface(iid, object);
}
ULONG ComObjectRoot::OuterAddRef() noexcept { return m_outer ? m_outer->AddRef() : InternalAddRef(); }
ULONG ComObjectRoot::OuterRelease() noexcept { return m_outer ? m_outer->Release() : InternalRelease(); }

// The inner unknown of an aggregated object answers IUnknown with itself and
// counts the object's own references.
HRESULT ComObjectRoot::Inner::QueryInterface(REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    // Must come before FindInterface, which also answers IUnknown, but with a pointer that
    // delegates to the outer object. The outer object needs this one to reach and free the inner
    // object.
    if (iid == IID_IUnknown) {
        *object = this;
        owner->InternalAddRef();
        return S_OK;
    }
    void* found = owner->FindInterface(iid);
    *object = found;
    if (found == nullptr) return E_NOINTERFACE;
    owner->OuterAddRef();  // interfaces other than the inner unknown delegate to the outer object
    return S_OK;
}
ULONG ComObjectRoot::Inner::AddRef() { return owner->InternalAddRef(); }
// The last release deletes the owner and with it this Inner, which is a member of it.
ULONG ComObjectRoot::Inner::Release() { return owner->InternalRelease(); }

namespace {

// The standard class factory of one object-map entry.
class ClassFactory final : public SimpleComObject<IClassFactory> {
public:
    // Starts at 0 because GetClassObject takes a reference of its own. A factory adds no module
    // lock, so during CoCreateInstance it is the pin that keeps the library in place.
    explicit ClassFactory(ComCreatorFunction create) : SimpleComObject(0), m_create(create) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        return QueryOne<IClassFactory>(iid, IID_IClassFactory, object);
    }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
        return m_create(outer, iid, object);
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
        // Uses the same counter as live objects: one object and one LockServer(TRUE) give 2. Each
        // TRUE needs a matching FALSE before the library can unload.
        if (lock)
            ComModule::Instance().Lock();
        else
            ComModule::Instance().Unlock();
        return S_OK;
    }

private:
    ~ClassFactory() override = default;
    ComCreatorFunction m_create;
};

// Works in one pass and does not scan inserted text again. An unknown name stays as written, and
// its closing % may open the next name: with only MODULE known, "%A%MODULE%" gives "%A" followed
// by the module path.
std::u16string Replace(const std::u16string& text, const RegistryReplacements& replacements) {
    std::u16string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == u'%') {
            const std::size_t end = text.find(u'%', i + 1);
            if (end != std::u16string::npos) {
                const auto found = replacements.find(text.substr(i + 1, end - i - 1));
                if (found != replacements.end()) {
                    out += found->second;
                    i = end;
                    continue;
                }
            }
        }
        out += text[i];
    }
    return out;
}

LSTATUS SetText(HKEY key, const WCHAR* name, const std::u16string& text) {
    // The size is in bytes and includes the terminator: "Both" takes (4 + 1) * 2 = 10. A null name
    // sets the key's default value.
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>((text.size() + 1) * sizeof(char16_t)));
}

LSTATUS RegisterKey(HKEY parent, const RegistryScriptKey& entry, const RegistryReplacements& replacements) {
    const std::u16string name = Replace(entry.name, replacements);
    // The result is ignored because the key need not exist yet. Without ForceRemove, whatever is
    // already under the key stays and is merged with the script.
    if (entry.removal == RegistryScriptKey::Removal::ForceRemove) RegDeleteTreeW(parent, name.c_str());
    HKEY key = nullptr;
    LSTATUS status = RegCreateKeyExW(parent, name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) return status;
    if (entry.defaultValue) status = SetText(key, nullptr, Replace(*entry.defaultValue, replacements));
    for (const auto& [valueName, text] : entry.values) {
        if (status != ERROR_SUCCESS) break;
        status = SetText(key, Replace(valueName, replacements).c_str(), Replace(text, replacements));
    }
    for (const auto& child : entry.children) {
        // After a failure the remaining steps are skipped, but the key is still closed below. Keys
        // written so far are not rolled back.
        if (status != ERROR_SUCCESS) break;
        status = RegisterKey(key, child, replacements);
    }
    RegCloseKey(key);
    return status;
}

LSTATUS UnregisterKey(HKEY parent, const RegistryScriptKey& entry, const RegistryReplacements& replacements) {
    const std::u16string name = Replace(entry.name, replacements);
    // Normal and ForceRemove keys go with everything below them, so their children are not
    // visited. Only a NoRemove key stays and has its children handled one by one.
    if (entry.removal != RegistryScriptKey::Removal::NoRemove) {
        const LSTATUS status = RegDeleteTreeW(parent, name.c_str());
        // A key that is already gone counts as removed, so unregistering twice succeeds.
        return status == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : status;
    }
    HKEY key = nullptr;
    if (RegOpenKeyExW(parent, name.c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return ERROR_SUCCESS;
    LSTATUS status = ERROR_SUCCESS;
    for (const auto& child : entry.children) {
        status = UnregisterKey(key, child, replacements);
        if (status != ERROR_SUCCESS) break;
    }
    RegCloseKey(key);
    return status;
}

}  // namespace

ComModule& ComModule::Instance() noexcept {
    // Built on first use, so static initialisers that call ServeOneClass find it ready whatever
    // their order.
    static ComModule module;
    return module;
}

void ComModule::SetObjectMap(const ComObjectMapEntry* entries, std::size_t count) noexcept {
    m_entries = entries;
    m_count = count;
}

HRESULT ComModule::GetClassObject(REFCLSID clsid, REFIID iid, void** object) noexcept {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    for (std::size_t i = 0; i < m_count; ++i) {
        if (*m_entries[i].clsid != clsid) continue;
        auto* factory = new (std::nothrow) ClassFactory(m_entries[i].create);
        if (factory == nullptr) return E_OUTOFMEMORY;
        // This temporary reference makes a failed QueryInterface clean up: the count goes 0, 1,
        // then back to 0 and the factory deletes itself. On success it goes to 2 and the caller
        // keeps 1.
        factory->AddRef();
        const HRESULT hr = factory->QueryInterface(iid, object);
        factory->Release();
        return hr;
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT ComModule::UpdateRegistryFromScript(const RegistryScript& script, bool registering,
                                            const RegistryReplacements& replacements) noexcept {
    try {
        RegistryReplacements all = replacements;
        all.emplace(u"MODULE", ModulePath());
        for (const auto& key : script.keys) {
            const LSTATUS status =
                registering ? RegisterKey(script.root, key, all) : UnregisterKey(script.root, key, all);
            // Turns a registry error into a failure HRESULT, for example 5 (access denied) into
            // 0x80070005.
            if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(static_cast<DWORD>(status));
        }
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

HRESULT ComModule::UpdateRegistryOfObjectMap(bool registering, const RegistryReplacements& replacements) noexcept {
    for (std::size_t i = 0; i < m_count; ++i) {
        // ServeOneClass makes entries without a script; they are skipped and do not count as
        // failures.
        if (m_entries[i].script == nullptr) continue;
        const HRESULT hr = UpdateRegistryFromScript(*m_entries[i].script, registering, replacements);
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

HRESULT ComModule::RegisterTypeLibrary(REFGUID libid, const std::u16string& version,
                                       const std::u16string& name) noexcept {
    try {
        // Built from the leaf up because each parent copies its children. The result is
        // TypeLib\{libid}\version\0\win64 holding the module path, with FLAGS beside the 0 key.
        // TypeLib is NoRemove, as other libraries have their keys there too.
        RegistryScriptKey win64{u"win64", {}, u"%MODULE%", {}, {}};
        RegistryScriptKey locale{u"0", {}, {}, {}, {win64}};
        RegistryScriptKey flags{u"FLAGS", {}, u"0", {}, {}};
        RegistryScriptKey versionKey{version, {}, name, {}, {locale, flags}};
        RegistryScriptKey library{GuidToU16String(libid), {}, {}, {}, {versionKey}};
        RegistryScriptKey root{u"TypeLib", RegistryScriptKey::Removal::NoRemove, {}, {}, {library}};
        return UpdateRegistryFromScript(RegistryScript{HKEY_CLASSES_ROOT, {root}}, true);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

HRESULT ComModule::UnregisterTypeLibrary(REFGUID libid) noexcept {
    try {
        // Removes every version registered under this libid, not just one.
        const std::u16string key = u"TypeLib\\" + GuidToU16String(libid);
        const LSTATUS status = RegDeleteTreeW(HKEY_CLASSES_ROOT, key.c_str());
        return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND
                   ? S_OK
                   : HRESULT_FROM_WIN32(static_cast<DWORD>(status));
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

std::u16string ComModule::ModulePath() const {
    Dl_info info{};
    // Looks up an address inside this code. As each server library links its own copy, that finds
    // the server and not the host program.
    if (::dladdr(reinterpret_cast<const void*>(&ComModule::Instance), &info) == 0 || info.dli_fname == nullptr)
        return {};
    namespace fs = std::filesystem;
    std::error_code ec;
    // Both paths are resolved first, since the comparison below works on text alone and a symbolic
    // link in one of them would hide that the module lies under the root.
    const fs::path module = fs::weakly_canonical(info.dli_fname, ec);
    const fs::path root = fs::weakly_canonical(SystemRoot(), ec);
    const fs::path relative = module.lexically_relative(root);
    // A leading ".." means the module is outside the system root. Inside it,
    // Windows/System32/test-server.so becomes C:\Windows\System32\test-server.so.
    if (relative.empty() || *relative.begin() == "..") return Utf8ToUtf16(module.string());
    std::string windows = "C:";
    for (const auto& part : relative) {
        windows += '\\';
        windows += part.string();
    }
    return Utf8ToUtf16(windows);
}

HRESULT AppendCallLog(const std::filesystem::path& log, const std::string& text) {
    // Guards only callers within this library, as each library has its own copy of the mutex.
    static std::mutex logMutex;
    std::lock_guard lock(logMutex);
    std::filesystem::create_directories(log.parent_path());
    std::ofstream out(log, std::ios::app);
    out << text;
    return out ? S_OK : E_FAIL;
}

}  // namespace Kiv::Platform
