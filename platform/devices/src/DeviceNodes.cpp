/*
 * Answers Configuration Manager queries from registry keys and sets those keys up. AddDeviceNode
 * writes a device's driver key under Class and its values under Enum. The list functions read them
 * back by walking Enum afresh on each call, so nothing about a device is cached.
 * CM_Locate_DevNodeW turns an instance id into a process-wide node number held in a mutex-guarded
 * table. The property and key functions need such a number: they map it back to the id and reopen
 * the instance key.
 */
#include "kiv/platform/DeviceNodes.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>

namespace {

constexpr WCHAR kEnumKey[] = u"SYSTEM\\CurrentControlSet\\Enum";
constexpr WCHAR kClassKey[] = u"SYSTEM\\CurrentControlSet\\Control\\Class";

// Folds ASCII A to Z only, which is enough for GUID text written in either case. The size test
// comes first because std::equal reads as many characters from b as a has.
bool SameText(std::u16string_view a, std::u16string_view b) {
    const auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char16_t x, char16_t y) {
               return lower(x) == lower(y);
           });
}

// Owns one registry handle and closes it at scope end, so early returns and exceptions release it
// too. Copying is deleted because two owners would close the same handle twice.
class Key {
public:
    Key() = default;
    explicit Key(HKEY key) : m_key(key) {}
    ~Key() {
        if (m_key != nullptr) RegCloseKey(m_key);
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    HKEY Get() const { return m_key; }
    // For the open and create calls to fill in. Use it on an empty Key only: a handle already held
    // would be overwritten without being closed.
    HKEY* Out() { return &m_key; }

private:
    HKEY m_key = nullptr;
};

// Collects the names first, so callers can open or count subkeys without an enumeration under way.
// Any failure ends the loop, the normal one being that no entries are left.
std::vector<std::u16string> SubKeys(HKEY key) {
    std::vector<std::u16string> names;
    for (DWORD index = 0;; ++index) {
        WCHAR name[256];
        // Reset on each round, because the call replaces the capacity with the length of the name
        // it returned, without terminator.
        DWORD length = 256;
        if (RegEnumKeyExW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        names.emplace_back(name, length);
    }
    return names;
}

// Asks for the size in bytes, then reads into a string of that size. Nullopt covers a missing
// value as well as one that is not REG_SZ.
std::optional<std::u16string> ReadText(HKEY key, const WCHAR* name) {
    DWORD size = 0;
    if (RegGetValueW(key, nullptr, name, RRF_RT_REG_SZ, nullptr, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
    std::u16string text(size / sizeof(WCHAR), u'\0');
    if (RegGetValueW(key, nullptr, name, RRF_RT_REG_SZ, nullptr, text.data(), &size) != ERROR_SUCCESS)
        return std::nullopt;
    // The size counts the terminator: a 43-character driver path reports 88 bytes, hence 44
    // characters. Cutting at the first zero leaves 43, so comparisons and appended paths come out
    // right.
    text.resize(std::u16string_view(text.c_str()).size());
    return text;
}

// Every device listed under Enum, as enumerator\device\instance.
std::vector<std::u16string> ListedInstances() {
    std::vector<std::u16string> ids;
    Key root;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kEnumKey, 0, KEY_READ, root.Out()) != ERROR_SUCCESS) return ids;
    // Enum is three levels deep, and each level's Key closes at the end of its round. A branch
    // that can't be opened is skipped and the rest is still listed.
    for (const auto& enumerator : SubKeys(root.Get())) {
        Key level1;
        if (RegOpenKeyExW(root.Get(), enumerator.c_str(), 0, KEY_READ, level1.Out()) != ERROR_SUCCESS) continue;
        for (const auto& device : SubKeys(level1.Get())) {
            Key level2;
            if (RegOpenKeyExW(level1.Get(), device.c_str(), 0, KEY_READ, level2.Out()) != ERROR_SUCCESS) continue;
            for (const auto& instance : SubKeys(level2.Get())) ids.push_back(enumerator + u"\\" + device + u"\\" + instance);
        }
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

bool OpenInstance(const std::u16string& id, Key& key) {
    return RegOpenKeyExW(HKEY_LOCAL_MACHINE, (std::u16string(kEnumKey) + u"\\" + id).c_str(), 0, KEY_READ,
                         key.Out()) == ERROR_SUCCESS;
}

// A missing or non-DWORD value counts as not present, the same as a stored 0.
bool IsPresent(HKEY key) {
    DWORD present = 0, size = sizeof(present);
    return RegGetValueW(key, nullptr, u"Present", RRF_RT_REG_DWORD, nullptr, &present, &size) == ERROR_SUCCESS &&
           present != 0;
}

// Builds the double-terminated list for both the size and the list call, so their lengths agree
// while the registry is unchanged. It appends to the list, which must come in empty. Ids A and B
// give "A\0B\0\0", 5 characters; no match gives a single terminator, length 1. A null filter is
// reported as CR_INVALID_FLAG too.
CONFIGRET ListMatching(const WCHAR* filter, ULONG flags, std::u16string& list) {
    if (filter == nullptr || (flags & ~(CM_GETIDLIST_FILTER_CLASS | CM_GETIDLIST_FILTER_PRESENT)) != 0 ||
        (flags & CM_GETIDLIST_FILTER_CLASS) == 0)
        return CR_INVALID_FLAG;
    for (const auto& id : ListedInstances()) {
        Key key;
        if (!OpenInstance(id, key)) continue;
        const auto classGuid = ReadText(key.Get(), u"ClassGUID");
        if (!classGuid || !SameText(*classGuid, filter)) continue;
        if ((flags & CM_GETIDLIST_FILTER_PRESENT) != 0 && !IsPresent(key.Get())) continue;
        list += id;
        list.push_back(u'\0');
    }
    list.push_back(u'\0');
    return CR_SUCCESS;
}

// Nodes handed out in this process: DEVINST n names the (n-1)-th.
struct NodeTable {
    std::mutex mutex;
    std::vector<std::u16string> ids;
};
NodeTable& Nodes() {
    static auto* table = new NodeTable();  // lives as long as the process
    return *table;
}

// Returns a copy made under the lock, since another thread's append may move the strings. With
// three ids in the table, nodes 1 to 3 resolve; 0 and 4 give nullopt.
std::optional<std::u16string> NodeId(DEVINST node) {
    auto& table = Nodes();
    std::lock_guard lock(table.mutex);
    if (node == 0 || node > table.ids.size()) return std::nullopt;
    return table.ids[node - 1];
}

}  // namespace

CONFIGRET CM_Get_Device_ID_List_SizeW(ULONG* length, const WCHAR* filter, ULONG flags) noexcept {
    if (length == nullptr) return CR_INVALID_POINTER;
    try {
        std::u16string list;
        const CONFIGRET result = ListMatching(filter, flags, list);
        if (result == CR_SUCCESS) *length = static_cast<ULONG>(list.size());
        return result;
    } catch (...) {
        // These functions are noexcept, so an exception leaving one, such as a failed allocation,
        // would end the process. It becomes an error code instead.
        return CR_REGISTRY_ERROR;
    }
}

CONFIGRET CM_Get_Device_ID_ListW(const WCHAR* filter, WCHAR* buffer, ULONG length, ULONG flags) noexcept {
    if (buffer == nullptr) return CR_INVALID_POINTER;
    try {
        std::u16string list;
        const CONFIGRET result = ListMatching(filter, flags, list);
        if (result != CR_SUCCESS) return result;
        // Both sides count characters, not bytes. The list is built anew here, so a device added
        // since the size call can make it too long; the buffer is then left untouched.
        if (list.size() > length) return CR_BUFFER_SMALL;
        std::copy(list.begin(), list.end(), buffer);
        return CR_SUCCESS;
    } catch (...) {
        return CR_REGISTRY_ERROR;
    }
}

CONFIGRET CM_Locate_DevNodeW(DEVINST* node, const WCHAR* instanceId, ULONG flags) noexcept {
    if (node == nullptr || instanceId == nullptr) return CR_INVALID_POINTER;
    if (flags != CM_LOCATE_DEVNODE_NORMAL) return CR_INVALID_FLAG;
    try {
        Key key;
        // A device that is listed but not present gets no node, and *node keeps its old value.
        if (!OpenInstance(instanceId, key) || !IsPresent(key.Get())) return CR_NO_SUCH_DEVNODE;
        auto& table = Nodes();
        std::lock_guard lock(table.mutex);
        // Search and append share one lock, so two threads locating the same id get the same
        // number. The first id located becomes 1, a second one 2, and locating the first again
        // returns 1.
        const auto found = std::find(table.ids.begin(), table.ids.end(), std::u16string(instanceId));
        if (found != table.ids.end()) {
            *node = static_cast<DEVINST>(found - table.ids.begin() + 1);
        } else {
            table.ids.emplace_back(instanceId);
            *node = static_cast<DEVINST>(table.ids.size());
        }
        return CR_SUCCESS;
    } catch (...) {
        return CR_REGISTRY_ERROR;
    }
}

CONFIGRET CM_Get_DevNode_Registry_PropertyW(DEVINST node, ULONG property, ULONG* type, void* buffer,
                                            ULONG* length, ULONG) noexcept {
    if (length == nullptr) return CR_INVALID_POINTER;
    if (property != CM_DRP_HARDWAREID) return CR_NO_SUCH_VALUE;
    try {
        const auto id = NodeId(node);
        Key key;
        // The key is reopened from the id each time, so a node whose instance key has gone since
        // it was located fails here.
        if (!id || !OpenInstance(*id, key)) return CR_INVALID_DEVNODE;
        DWORD size = 0;
        if (RegQueryValueExW(key.Get(), u"HardwareID", nullptr, nullptr, nullptr, &size) != ERROR_SUCCESS)
            return CR_NO_SUCH_VALUE;
        // Set before the buffer check, so a call that only asks for the size learns the type as
        // well.
        if (type != nullptr) *type = REG_MULTI_SZ;
        // Sizes are in bytes: the ids APO\VEN_A and APO take 15 characters with their terminators,
        // so 30 is reported.
        if (buffer == nullptr || *length < size) {
            *length = size;
            return CR_BUFFER_SMALL;
        }
        *length = size;
        return RegQueryValueExW(key.Get(), u"HardwareID", nullptr, nullptr, static_cast<BYTE*>(buffer), &size) ==
                       ERROR_SUCCESS
                   ? CR_SUCCESS
                   : CR_REGISTRY_ERROR;
    } catch (...) {
        return CR_REGISTRY_ERROR;
    }
}

CONFIGRET CM_Open_DevNode_Key(DEVINST node, REGSAM access, ULONG, DWORD disposition, HKEY* key,
                              ULONG flags) noexcept {
    if (key == nullptr) return CR_INVALID_POINTER;
    if (flags != CM_REGISTRY_SOFTWARE || disposition != RegDisposition_OpenExisting) return CR_INVALID_FLAG;
    try {
        const auto id = NodeId(node);
        Key instance;
        if (!id || !OpenInstance(*id, instance)) return CR_INVALID_DEVNODE;
        const auto driver = ReadText(instance.Get(), u"Driver");
        if (!driver) return CR_NO_SUCH_VALUE;
        // Driver holds the path relative to the Class key, such as "{class}\0000", so joining the
        // two gives the full driver key.
        const std::u16string path = std::u16string(kClassKey) + u"\\" + *driver;
        return RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, access, key) == ERROR_SUCCESS ? CR_SUCCESS
                                                                                              : CR_NO_SUCH_VALUE;
    } catch (...) {
        return CR_REGISTRY_ERROR;
    }
}

namespace Kiv::Platform {

// Makes the driver key before the instance key, so the Driver value written later names a key that
// exists. Calling it again for the same instance id makes a further driver key and points Driver
// to it.
std::u16string AddDeviceNode(const DeviceNodeDescription& device) {
    Key classKey;
    const std::u16string classPath = std::u16string(kClassKey) + u"\\" + device.classGuid;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, classPath.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, classKey.Out(),
                        nullptr) != ERROR_SUCCESS)
        return {};
    char number[8];
    // The number is the count of keys already under the class: 0000 for the first device, 0001 for
    // the second.
    std::snprintf(number, sizeof(number), "%04zu", SubKeys(classKey.Get()).size());
    const std::u16string driver = device.classGuid + u"\\" + std::u16string(number, number + 4);
    Key driverKey;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, (std::u16string(kClassKey) + u"\\" + driver).c_str(), 0, nullptr, 0,
                        KEY_ALL_ACCESS, nullptr, driverKey.Out(), nullptr) != ERROR_SUCCESS)
        return {};

    Key instance;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, (std::u16string(kEnumKey) + u"\\" + device.instanceId).c_str(), 0,
                        nullptr, 0, KEY_ALL_ACCESS, nullptr, instance.Out(), nullptr) != ERROR_SUCCESS)
        return {};
    std::u16string ids;
    // Each id carries its own terminator and one more closes the REG_MULTI_SZ, so the value's size
    // is taken from ids.size() without adding one.
    for (const auto& id : device.hardwareIds) ids += id + u'\0';
    ids.push_back(u'\0');
    const DWORD present = device.present ? 1 : 0;
    const auto text = [](const std::u16string& s) { return reinterpret_cast<const BYTE*>(s.c_str()); };
    // REG_SZ data is stored with its terminator, hence the extra character: 10 characters make 22
    // bytes.
    const auto bytes = [](const std::u16string& s) { return static_cast<DWORD>((s.size() + 1) * sizeof(WCHAR)); };
    if (RegSetValueExW(instance.Get(), u"ClassGUID", 0, REG_SZ, text(device.classGuid), bytes(device.classGuid)) !=
            ERROR_SUCCESS ||
        RegSetValueExW(instance.Get(), u"HardwareID", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(ids.data()),
                       static_cast<DWORD>(ids.size() * sizeof(WCHAR))) != ERROR_SUCCESS ||
        RegSetValueExW(instance.Get(), u"Driver", 0, REG_SZ, text(driver), bytes(driver)) != ERROR_SUCCESS ||
        RegSetValueExW(instance.Get(), u"Present", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&present),
                       sizeof(present)) != ERROR_SUCCESS)
        return {};
    return std::u16string(kClassKey) + u"\\" + driver;
}

}  // namespace Kiv::Platform
