/*
 * Creates COM objects from a library named in a driver's own registry key, and falls back to
 * ordinary COM registration when that does not work. CreateInstance turns the hint into a class
 * id, FindHKRComDllPath searches the present audio processing object devices for the newest driver
 * that names a library for it, and the loaded module is kept in m_Dlls under the hint. Later calls
 * with the same hint reuse that module. FreeLibraries ends this and must wait until the objects
 * made from the modules have been released.
 */
#include "HkrComDllHelper.h"

#include <array>
#include <optional>
#include <vector>

#include "OslTrace.h"
#include "kiv/platform/Com.h"
#include "kiv/platform/DeviceNodes.h"
#include "kiv/platform/Registry.h"
#include "kiv/platform/SystemRoot.h"
#include "kiv/platform/Utf16.h"

namespace {

constexpr char16_t kAudioProcessingObjectClass[] = u"{5989fce8-9cd0-467d-8a6a-5419e31529d4}";

// An unknown hint gives null, for which FindHKRComDllPath returns an empty path, so CreateInstance
// goes on to ordinary registration.
const char16_t* ClassIdTextOfHint(INT32 dllHint) {
    switch (dllHint) {
        case 0: return u"{fa82d68a-c5a3-4490-a091-7171756fbff0}";
        case 1: return u"{02a81d26-e686-409b-b31d-716984cd7742}";
        case 2: return u"{04A32D96-E46F-4735-876E-C4CDEDEC6453}";
        default: return nullptr;
    }
}

struct Candidate {
    std::u16string path;
    // Arrays compare from the first field on, so the date outweighs the version: a driver of 2023
    // ranks above one of 2022 whatever their version numbers are.
    std::array<INT32, 7> rank{};  // year, month, day, v1, v2, v3, v4
};

std::optional<std::u16string> ReadString(HKEY key, const WCHAR* subKey, const WCHAR* name, DWORD* type) {
    // The first call asks for the size, which is in bytes, and the second fetches the text.
    DWORD size = 0;
    if (RegGetValueW(key, subKey, name, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ, type, nullptr, &size) != ERROR_SUCCESS)
        return std::nullopt;
    std::u16string text(size / sizeof(WCHAR) + 1, u'\0');
    if (RegGetValueW(key, subKey, name, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ, type, text.data(), &size) !=
        ERROR_SUCCESS)
        return std::nullopt;
    // Cuts at the first terminator, since the buffer is longer than the text; otherwise the
    // trailing nulls would count as characters and an empty value would not look empty.
    text.resize(std::u16string_view(text.c_str()).size());
    return text;
}

// Decimal fields separated by `separator`; empty fields are skipped, missing ones read as 0.
template <std::size_t N>
std::array<INT32, N> Fields(const std::u16string& text, char16_t separator) {
    // With '-', "05-17-2023" gives 5, 17, 2023. With '.', "10..7" read as four fields gives 10, 7,
    // 0, 0. Digits are taken up to the first other character, so "12a" reads as 12.
    std::array<INT32, N> fields{};
    std::size_t count = 0;
    std::size_t start = 0;
    while (start <= text.size() && count < N) {
        const std::size_t end = std::min(text.find(separator, start), text.size());
        if (end > start) {
            INT32 value = 0;
            for (std::size_t i = start; i < end && text[i] >= u'0' && text[i] <= u'9'; ++i)
                value = value * 10 + (text[i] - u'0');
            fields[count++] = value;
        }
        // After the last field end equals the text size, so start passes it and the loop ends.
        start = end + 1;
    }
    return fields;
}

// A plain absolute Windows path ("C:\...") whose library only the system can change.
bool IsAcceptablePath(const std::u16string& path) {
    // At least one character must follow the "C:\" part; relative paths and network paths fail
    // here.
    const bool drive = path.size() > 3 && ((path[0] >= u'A' && path[0] <= u'Z') || (path[0] >= u'a' && path[0] <= u'z')) &&
                       path[1] == u':' && path[2] == u'\\';
    if (!drive) {
        OSL_TRACE(2, "hkr com dll path is not absolute, refused: %s", path.c_str());
        return false;
    }
    // The check is made on the mapped path, because that is the form CreateInstance loads.
    if (!Kiv::Platform::IsTrustedLibraryPath(Kiv::Platform::MapWindowsPath(path))) {
        OSL_TRACE(2, "hkr com dll is not in a trusted folder, refused: %s", path.c_str());
        return false;
    }
    return true;
}

}  // namespace

// Returns an empty string for a null class id, when no device qualifies, and on any exception, so
// callers have one failure case to test.
std::u16string FindHKRComDllPath(const char16_t* classIdText) {
    if (classIdText == nullptr) return {};
    try {
        const ULONG filter = CM_GETIDLIST_FILTER_CLASS | CM_GETIDLIST_FILTER_PRESENT;
        ULONG length = 0;
        CONFIGRET ret = CM_Get_Device_ID_List_SizeW(&length, kAudioProcessingObjectClass, filter);
        // The length counts characters including the closing null, so anything below 2 means an
        // empty list.
        if (ret != CR_SUCCESS || length < 2) {
            OSL_TRACE(1, "not able to find any AudioProcessingObject device, ret=%u", ret);
            return {};
        }
        std::u16string list(length, u'\0');
        ret = CM_Get_Device_ID_ListW(kAudioProcessingObjectClass, list.data(), length, filter);
        if (ret != CR_SUCCESS) {
            OSL_TRACE(2, "CM_Get_Device_ID_List error, ret=%u", ret);
            return {};
        }
        std::optional<Candidate> best;
        const std::u16string serverKey = std::u16string(u"Classes\\CLSID\\") + classIdText + u"\\InProcServer32";
        // The list is a run of null-terminated strings closed by an empty one; each step skips the
        // text and its terminator.
        for (const WCHAR* id = list.c_str(); *id != u'\0'; id += std::u16string_view(id).size() + 1) {
            DEVINST node = 0;
            if (CM_Locate_DevNodeW(&node, id, CM_LOCATE_DEVNODE_NORMAL) != CR_SUCCESS) continue;
            OSL_TRACE(0, "device instance of id %s is located", id);
            // The hardware ids act as a filter only: a node without readable ones is passed over,
            // and their content is not used.
            ULONG size = 0;
            CM_Get_DevNode_Registry_PropertyW(node, CM_DRP_HARDWAREID, nullptr, nullptr, &size, 0);
            std::vector<BYTE> hardwareIds(size);
            if (size == 0 ||
                CM_Get_DevNode_Registry_PropertyW(node, CM_DRP_HARDWAREID, nullptr, hardwareIds.data(), &size, 0) !=
                    CR_SUCCESS)
                continue;
            HKEY driver = nullptr;
            if (CM_Open_DevNode_Key(node, KEY_QUERY_VALUE, 0, RegDisposition_OpenExisting, &driver,
                                    CM_REGISTRY_SOFTWARE) != CR_SUCCESS)
                continue;
            DWORD type = REG_NONE;
            const auto date = ReadString(driver, nullptr, u"DriverDate", &type);
            // ReadString overwrites type on each call, so it has to be tested before the next
            // value is read.
            const bool dateOk = date && type == REG_SZ;
            const auto version = ReadString(driver, nullptr, u"DriverVersion", &type);
            const bool versionOk = version && type == REG_SZ;
            auto path = ReadString(driver, serverKey.c_str(), nullptr, &type);
            RegCloseKey(driver);
            if (!path) {
                OSL_TRACE(1, "unable to found hkr com dll path since RegQueryValueExW failed");
                continue;
            }
            if (type != REG_SZ) {
                // Expanding the value would let the environment choose the library.
                OSL_TRACE(2, "hkr com dll path needs string expansion, refused: %s", path->c_str());
                continue;
            }
            OSL_TRACE(0, "found hkr com dll path");
            if (!dateOk || !versionOk || date->empty() || version->empty() || path->empty()) continue;
            if (!IsAcceptablePath(*path)) continue;
            const auto mdy = Fields<3>(*date, u'-');
            const auto v = Fields<4>(*version, u'.');
            Candidate candidate{*path, {mdy[2], mdy[0], mdy[1], v[0], v[1], v[2], v[3]}};
            OSL_TRACE(0, "Driver Date Version: year-%d, month-%d, day-%d, v1-%d, v2-%d, v3-%d, v4-%d", mdy[2], mdy[0],
                      mdy[1], v[0], v[1], v[2], v[3]);
            if (!best || candidate.rank > best->rank) best = std::move(candidate);  // a tie keeps the first
        }
        return best ? best->path : std::u16string();
    } catch (...) {
        return {};
    }
}

// Tries the driver's library first; each failure on that path, exceptions included, clears the
// object and ends at CoCreateInstance, whose result is then returned.
HRESULT HkrComDllHelper::CreateInstance(INT32 dllHint, REFCLSID clsid, REFIID iid, void** object) noexcept {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    try {
        auto entry = m_Dlls.find(dllHint);
        if (entry == m_Dlls.end()) {
            const std::u16string path = FindHKRComDllPath(ClassIdTextOfHint(dllHint));
            if (path.empty()) {
                OSL_TRACE(1, "unable to find hkr com dll path for dllHint=%d", dllHint);
            } else {
                const auto mapped = Kiv::Platform::Utf8ToUtf16(Kiv::Platform::MapWindowsPath(path).string());
                HMODULE module = LoadLibraryW(mapped.c_str());
                OSL_TRACE(0, "LoadLibraryEx for hkr com dll at %s with dllHint=%d, result HMODULE=%p, GetLastError=%u",
                          path.c_str(), dllHint, static_cast<void*>(module), GetLastError());
                // A failed load is stored as well, with a null module, so it is not tried again
                // for this hint. A path that was not found is not stored, and the next call
                // repeats the search.
                entry = m_Dlls.emplace(dllHint, Entry{path, module}).first;
            }
        }
        if (entry != m_Dlls.end() && entry->second.module != nullptr) {
            // Asking the module itself for the class factory avoids the registry, so the class
            // need not be registered for ordinary COM use.
            const auto getClassObject =
                reinterpret_cast<DllGetClassObjectFunction>(GetProcAddress(entry->second.module, "DllGetClassObject"));
            IClassFactory* factory = nullptr;
            if (getClassObject == nullptr) {
                OSL_TRACE(1, "GetProcAddress of DllGetClassObject failed");
            } else if (FAILED(getClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory))) ||
                       factory == nullptr) {
                OSL_TRACE(1, "funcDllGetClassObject of IClassFactory failed");
            } else {
                const HRESULT hr = factory->CreateInstance(nullptr, iid, object);
                factory->Release();
                if (SUCCEEDED(hr) && *object != nullptr) {
                    OSL_TRACE(0, "get class instance from HKR succeeded, *ppv=%p", *object);
                    return S_OK;
                }
                *object = nullptr;
                OSL_TRACE(1, "factory object CreateInstance failed, hr=0x%08X", hr);
            }
        }
    } catch (...) {
        *object = nullptr;
    }
    const HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, object);
    OSL_TRACE(0, "get class instance from global CoCreateInstance function, hr=0x%08X, *ppv=%p", hr, *object);
    return hr;
}

void HkrComDllHelper::FreeLibraries() noexcept {
    for (auto& [hint, entry] : m_Dlls)
        if (entry.module != nullptr) FreeLibrary(entry.module);
    // Emptying the map prevents a second free of the same modules and lets a later CreateInstance
    // search and load afresh.
    m_Dlls.clear();
}
