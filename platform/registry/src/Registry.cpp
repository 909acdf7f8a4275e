/*
 * Maps registry calls onto a folder tree and caches no key or value in memory, so a call sees what
 * other processes wrote before it. A call that works on a key turns its handle and sub key path
 * into a folder, then reads, replaces or deletes files there. The table of open handles is the
 * shared state, guarded by one mutex. Change waits use inotify on the same folders, so the
 * temporary file prefix and the leading dot of internal entries must stay the same in writing,
 * listing and waiting. Closing a handle takes it out of the table, then raises a signal that ends
 * its waits.
 */
#include "kiv/platform/Registry.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "kiv/platform/Synchronization.h"
#include "kiv/platform/SystemRoot.h"
#include "kiv/platform/Utf16.h"

namespace fs = std::filesystem;

namespace {

// The leading dot keeps this folder apart from sub keys: EncodeName never produces a name that
// starts with one, and listings skip entries that do. A sub key called ".values" is stored as
// "%2Evalues".
constexpr const char* kValuesFolder = ".values";
// A value really named "@" is stored as "%40", so it cannot collide with the default value.
constexpr const char* kDefaultValueFile = "@";

// Wakes a synchronous change wait when its handle is closed.
struct CancelSignal {
    int fd = -1;
    CancelSignal() : fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~CancelSignal() {
        if (fd >= 0) ::close(fd);
    }
    // Nothing reads the counter back, so once raised the descriptor stays readable: all waits on
    // the handle end, even one that reaches poll only after the close.
    void Raise() const {
        const std::uint64_t one = 1;
        if (fd >= 0) [[maybe_unused]] auto ignored = ::write(fd, &one, sizeof(one));
    }
};

}  // namespace

struct HKEY__ {
    fs::path folder;
    // Shared, because a wait holds its own reference and may outlive the table entry.
    std::shared_ptr<CancelSignal> cancel = std::make_shared<CancelSignal>();
};

namespace {

// Open handles. A call holds its own reference to the key while it runs, so
// closing a handle on another thread makes later calls fail with
// ERROR_INVALID_HANDLE instead of reaching freed memory.
std::mutex g_keysMutex;
// Callers must hold g_keysMutex for as long as they use the returned reference or an iterator into
// it.
std::unordered_map<HKEY, std::shared_ptr<HKEY__>>& OpenKeys() {
    static std::unordered_map<HKEY, std::shared_ptr<HKEY__>> keys;  // one per module that links the registry
    return keys;
}

// Compares the pointer's value without following it, so a handle that is not in the table gives
// null and no memory access.
std::shared_ptr<HKEY__> Lookup(HKEY key) {
    std::lock_guard lock(g_keysMutex);
    const auto found = OpenKeys().find(key);
    return found == OpenKeys().end() ? nullptr : found->second;
}

// The handle is the address of the state object, which the table keeps alive until RegCloseKey.
// The address must be taken before the move empties `state`.
HKEY NewHandle(fs::path folder) {
    auto state = std::make_shared<HKEY__>();
    state->folder = std::move(folder);
    const HKEY handle = state.get();
    std::lock_guard lock(g_keysMutex);
    OpenKeys().emplace(handle, std::move(state));
    return handle;
}

// Predefined roots are fixed numbers, not addresses. They are never in the table, so they must be
// told apart before a Lookup.
bool IsRoot(HKEY key) {
    const auto value = reinterpret_cast<std::uintptr_t>(key);
    return value >= 0x80000000u && value <= 0x80000003u;
}

std::optional<fs::path> RootFolder(HKEY key) {
    const fs::path registry = Kiv::Platform::SystemRoot() / "Registry";
    switch (reinterpret_cast<std::uintptr_t>(key)) {
        case 0x80000000u: return registry / "HKLM" / "SOFTWARE" / "Classes";
        case 0x80000001u: return registry / "HKCU";
        case 0x80000002u: return registry / "HKLM";
        case 0x80000003u: return registry / "HKU";
        default: return std::nullopt;
    }
}

// Returns a copy of the path, so the caller needs neither the lock nor the handle afterwards.
std::optional<fs::path> KeyFolder(HKEY key) {
    if (key == nullptr) return std::nullopt;
    if (IsRoot(key)) return RootFolder(key);
    const auto state = Lookup(key);
    if (!state) return std::nullopt;
    return state->folder;
}

// Bytes that stand unencoded in a file name. '%' is left out because it starts an escape and '/'
// because it separates folders; bytes from 0x80 up fail too, so stored names are pure ASCII. A dot
// is refused only in first place, which marks internal entries.
bool IsPlainNameByte(unsigned char c, bool first) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    if (c == '.') return !first;
    return std::string_view(" -_{}(),+=#!~$&';[]^`").find(static_cast<char>(c)) != std::string_view::npos;
}

// Works on UTF-8 bytes, not characters: "Café" ends in the bytes C3 A9 and becomes "Caf%C3%A9",
// and "a/b" becomes "a%2Fb". Letter case is kept.
std::string EncodeName(std::u16string_view name) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    const std::string utf8 = Kiv::Platform::Utf16ToUtf8(name);
    std::string out;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (IsPlainNameByte(c, i == 0)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// Reverses EncodeName and returns UTF-8. A '%' without two hex digits after it is kept as it
// stands.
std::string DecodeName(std::string_view stored) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < stored.size(); ++i) {
        if (stored[i] == '%' && i + 2 < stored.size() && hex(stored[i + 1]) >= 0 && hex(stored[i + 2]) >= 0) {
            out += static_cast<char>(hex(stored[i + 1]) * 16 + hex(stored[i + 2]));
            i += 2;
        } else {
            out += stored[i];
        }
    }
    return out;
}

// Folds only A to Z, byte by byte. That works on UTF-8 because the bytes of longer characters lie
// above 0x7F and stay untouched; 'É' and 'é' therefore count as different.
bool SameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
               return lower(x) == lower(y);
           });
}

// The entry of `folder` whose decoded name matches `name` regardless of case.
std::optional<fs::path> FindEntry(const fs::path& folder, std::u16string_view name, bool wantFolder) {
    const std::string wanted = Kiv::Platform::Utf16ToUtf8(name);
    // Trying the exact spelling first spares a folder scan when the caller uses the stored case.
    const fs::path exact = folder / EncodeName(name);
    std::error_code ec;
    if (wantFolder ? fs::is_directory(exact, ec) : fs::is_regular_file(exact, ec)) return exact;
    // A missing or unreadable folder sets ec, so the loop does not start and the name counts as
    // not found.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string stored = it->path().filename().string();
        // Dot entries are the values folder and the temporary files of running writes, not names.
        if (stored.empty() || stored[0] == '.') continue;
        if (wantFolder != it->is_directory(ec)) continue;
        if (SameName(DecodeName(stored), wanted)) return it->path();
    }
    return std::nullopt;
}

std::vector<std::u16string> SplitPath(const WCHAR* subKey) {
    std::vector<std::u16string> parts;
    if (subKey == nullptr) return parts;
    std::u16string current;
    for (const WCHAR* p = subKey; *p != 0; ++p) {
        if (*p == u'\\') {
            if (!current.empty()) parts.push_back(std::move(current));
            // A moved-from string has an unspecified value, so it is emptied before reuse.
            current.clear();
        } else {
            current += *p;
        }
    }
    if (!current.empty()) parts.push_back(std::move(current));
    return parts;
}

// Walks the path below `key`; with `create`, makes missing keys.
LSTATUS Resolve(HKEY key, const WCHAR* subKey, bool create, fs::path& folder, bool* created = nullptr) {
    auto base = KeyFolder(key);
    if (!base) return ERROR_INVALID_HANDLE;
    std::error_code ec;
    // A look-up creates nothing: a root no one has written to yet holds no keys.
    if (IsRoot(key) && create) fs::create_directories(*base, ec);
    if (!fs::is_directory(*base, ec)) {
        // A folder missing under an opened handle means the key was deleted since; a missing root
        // may just never have been written to.
        if (!IsRoot(key)) return ERROR_KEY_DELETED;
        if (create || fs::exists(*base, ec)) return ERROR_ACCESS_DENIED;
        // Only a path below the missing root fails. The root itself resolves to a folder that does
        // not exist, and callers must cope: RegQueryValueExW finds no value there, RegSetValueExW
        // makes the folder.
        if (!SplitPath(subKey).empty()) return ERROR_FILE_NOT_FOUND;
    }
    fs::path current = *base;
    for (const auto& part : SplitPath(subKey)) {
        // Each level is matched on its own, so the case may differ at any depth.
        if (auto found = FindEntry(current, part, true)) {
            current = *found;
            continue;
        }
        if (!create) return ERROR_FILE_NOT_FOUND;
        current /= EncodeName(part);
        // create_directory also returns false when the folder already exists, as when another
        // process made it after FindEntry looked; the second test accepts that.
        if (!fs::create_directory(current, ec) && !fs::is_directory(current, ec)) return ERROR_ACCESS_DENIED;
        if (created) *created = true;
    }
    folder = current;
    return ERROR_SUCCESS;
}

std::u16string ValueName(const WCHAR* name) { return name == nullptr ? std::u16string() : std::u16string(name); }

std::optional<fs::path> FindValue(const fs::path& keyFolder, std::u16string_view name) {
    const fs::path values = keyFolder / kValuesFolder;
    if (name.empty()) {
        std::error_code ec;
        const fs::path file = values / kDefaultValueFile;
        if (fs::is_regular_file(file, ec)) return file;
        return std::nullopt;
    }
    return FindEntry(values, name, false);
}

struct StoredValue {
    DWORD type = REG_NONE;
    std::string data;
};

// A file shorter than the 4-byte type gives nothing, which callers report as a missing value. One
// of exactly 4 bytes is a value with empty data.
std::optional<StoredValue> ReadValue(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 4) return std::nullopt;
    StoredValue value;
    // Builds the type from the highest byte down: 0B 00 00 00 shifts in three zeros, then 0x0B,
    // and gives 11, REG_QWORD. The cast keeps bytes from 0x80 up from being sign-extended.
    for (int i = 3; i >= 0; --i) value.type = (value.type << 8) | static_cast<unsigned char>(bytes[i]);
    value.data = bytes.substr(4);
    return value;
}

bool WriteFileAtomically(const fs::path& file, const std::string& bytes) {
    static std::atomic<unsigned> counter{0};
    // The temporary file lies in the target's own folder because rename cannot cross file systems.
    // Process id and counter keep concurrent writers apart, and WaitForChange relies on the
    // ".tmp-" prefix to ignore these files.
    const fs::path temp = file.parent_path() / (".tmp-" + std::to_string(::getpid()) + "-" +
                                                std::to_string(counter.fetch_add(1)));
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    std::size_t written = 0;
    // write may take fewer bytes than asked, so the loop continues where it stopped; a short total
    // is caught below.
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    // Flushing before the rename keeps the final name from pointing at contents that never reached
    // the disk.
    const bool ok = written == bytes.size() && ::fsync(fd) == 0;
    ::close(fd);
    // The target is untouched until rename succeeds, so a failure leaves the old value in place.
    if (!ok || ::rename(temp.c_str(), file.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

bool IsStringType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// The flag is not simply 1 shifted by the type: that fits types 0 to 4, but REG_MULTI_SZ is 7 with
// bit 5 and REG_QWORD is 11 with bit 6.
DWORD RestrictionFor(DWORD type) {
    switch (type) {
        case REG_NONE: return RRF_RT_REG_NONE;
        case REG_SZ: return RRF_RT_REG_SZ;
        case REG_EXPAND_SZ: return RRF_RT_REG_EXPAND_SZ;
        case REG_BINARY: return RRF_RT_REG_BINARY;
        case REG_DWORD: return RRF_RT_REG_DWORD;
        case REG_MULTI_SZ: return RRF_RT_REG_MULTI_SZ;
        case REG_QWORD: return RRF_RT_REG_QWORD;
        default: return 0;
    }
}

// With 10 bytes stored, null data sets *size to 10 and succeeds; a buffer of 4 gets
// ERROR_MORE_DATA, *size 10 and no bytes; a buffer of 16 gets the 10 bytes and *size 10.
LSTATUS CopyOut(const std::string& bytes, BYTE* data, DWORD* size) {
    // With both pointers null the caller only checks that the value exists or asks its type. Data
    // without a size is refused, as the buffer's length is unknown.
    if (size == nullptr) return data == nullptr ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
    const auto needed = static_cast<DWORD>(bytes.size());
    if (data == nullptr) {
        *size = needed;
        return ERROR_SUCCESS;
    }
    if (*size < needed) {
        *size = needed;
        return ERROR_MORE_DATA;
    }
    std::copy(bytes.begin(), bytes.end(), data);
    *size = needed;
    return ERROR_SUCCESS;
}

}  // namespace

// The handle records only a path and locks nothing on disk. The key can be deleted while it is
// open, and later calls on it then return ERROR_KEY_DELETED.
LSTATUS RegOpenKeyExW(HKEY key, const WCHAR* subKey, DWORD, REGSAM, PHKEY result) noexcept {
    if (result == nullptr) return ERROR_INVALID_PARAMETER;
    try {
        fs::path folder;
        if (const LSTATUS status = Resolve(key, subKey, false, folder); status != ERROR_SUCCESS) return status;
        *result = NewHandle(folder);
        return ERROR_SUCCESS;
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

LSTATUS RegCreateKeyExW(HKEY key, const WCHAR* subKey, DWORD, WCHAR*, DWORD, REGSAM, void*, PHKEY result,
                        DWORD* disposition) noexcept {
    if (result == nullptr) return ERROR_INVALID_PARAMETER;
    try {
        fs::path folder;
        // Set when at least one part of the path had to be made: A\B below an existing A reports
        // REG_CREATED_NEW_KEY.
        bool created = false;
        if (const LSTATUS status = Resolve(key, subKey, true, folder, &created); status != ERROR_SUCCESS)
            return status;
        *result = NewHandle(folder);
        if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
        return ERROR_SUCCESS;
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

LSTATUS RegCloseKey(HKEY key) noexcept {
    if (key == nullptr) return ERROR_INVALID_HANDLE;
    if (IsRoot(key)) return ERROR_SUCCESS;
    std::shared_ptr<HKEY__> state;
    {
        std::lock_guard lock(g_keysMutex);
        const auto found = OpenKeys().find(key);
        if (found == OpenKeys().end()) return ERROR_INVALID_HANDLE;
        // Taking the entry out under the lock lets only one of two racing closes succeed.
        state = std::move(found->second);
        OpenKeys().erase(found);
    }
    // Raised after the entry is gone, so a woken thread that tries this handle again already fails
    // the Lookup.
    state->cancel->Raise();
    return ERROR_SUCCESS;
}

LSTATUS RegQueryValueExW(HKEY key, const WCHAR* valueName, DWORD*, DWORD* type, BYTE* data, DWORD* size) noexcept {
    try {
        fs::path folder;
        if (const LSTATUS status = Resolve(key, nullptr, false, folder); status != ERROR_SUCCESS) return status;
        const auto file = FindValue(folder, ValueName(valueName));
        if (!file) return ERROR_FILE_NOT_FOUND;
        const auto value = ReadValue(*file);
        if (!value) return ERROR_FILE_NOT_FOUND;
        // Set before CopyOut, so the caller learns the type even when the buffer is too small.
        if (type) *type = value->type;
        return CopyOut(value->data, data, size);
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

LSTATUS RegGetValueW(HKEY key, const WCHAR* subKey, const WCHAR* valueName, DWORD flags, DWORD* type, void* data,
                     DWORD* size) noexcept {
    try {
        fs::path folder;
        if (const LSTATUS status = Resolve(key, subKey, false, folder); status != ERROR_SUCCESS) return status;
        const auto file = FindValue(folder, ValueName(valueName));
        if (!file) return ERROR_FILE_NOT_FOUND;
        auto value = ReadValue(*file);
        if (!value) return ERROR_FILE_NOT_FOUND;
        // Checked before any output is written, so a mismatch leaves *type and *size as the caller
        // passed them.
        if ((RestrictionFor(value->type) & flags) == 0) return ERROR_UNSUPPORTED_TYPE;
        if (IsStringType(value->type)) {
            // Pads to whole 16-bit characters, then adds a terminator if the last one is not zero:
            // 41 00 42 becomes 41 00 42 00, then 41 00 42 00 00 00. The reported size counts the
            // added bytes; the stored file keeps its own.
            if (value->data.size() % 2 != 0) value->data.push_back('\0');
            const std::size_t n = value->data.size();
            if (n < 2 || value->data[n - 1] != 0 || value->data[n - 2] != 0) value->data.append(2, '\0');
        }
        if (type) *type = value->type;
        return CopyOut(value->data, static_cast<BYTE*>(data), size);
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

LSTATUS RegSetValueExW(HKEY key, const WCHAR* valueName, DWORD, DWORD type, const BYTE* data, DWORD size) noexcept {
    if (data == nullptr && size != 0) return ERROR_INVALID_PARAMETER;
    try {
        fs::path folder;
        if (const LSTATUS status = Resolve(key, nullptr, false, folder); status != ERROR_SUCCESS) return status;
        const fs::path values = folder / kValuesFolder;
        std::error_code ec;
        fs::create_directories(values, ec);  // a root key is made by its first write
        const std::u16string name = ValueName(valueName);
        fs::path file = name.empty() ? values / kDefaultValueFile : values / EncodeName(name);
        // An existing value keeps its file whatever the case of the new name; writing "volume"
        // after "Volume" must not leave two files that both match.
        if (auto existing = FindValue(folder, name)) file = *existing;
        std::string bytes(4, '\0');
        // Low byte first, the order ReadValue expects: REG_DWORD is stored as 04 00 00 00.
        for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((type >> (8 * i)) & 0xFF);
        if (size != 0) bytes.append(reinterpret_cast<const char*>(data), size);
        return WriteFileAtomically(file, bytes) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

LSTATUS RegDeleteValueW(HKEY key, const WCHAR* valueName) noexcept {
    try {
        fs::path folder;
        if (const LSTATUS status = Resolve(key, nullptr, false, folder); status != ERROR_SUCCESS) return status;
        const auto file = FindValue(folder, ValueName(valueName));
        if (!file) return ERROR_FILE_NOT_FOUND;
        std::error_code ec;
        return fs::remove(*file, ec) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

namespace {
// The dot test leaves out the values folder: values do not stop RegDeleteKeyW, which removes them
// with the key.
bool HasSubKeys(const fs::path& folder) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.empty() && name[0] != '.' && it->is_directory(ec)) return true;
    }
    return false;
}
}  // namespace

LSTATUS RegDeleteKeyW(HKEY key, const WCHAR* subKey) noexcept {
    try {
        // A path without parts would resolve to the key itself, so it is refused before anything
        // is deleted.
        if (SplitPath(subKey).empty()) return ERROR_INVALID_PARAMETER;
        fs::path folder;
        if (const LSTATUS status = Resolve(key, subKey, false, folder); status != ERROR_SUCCESS) return status;
        if (HasSubKeys(folder)) return ERROR_ACCESS_DENIED;
        std::error_code ec;
        fs::remove_all(folder, ec);
        return ec ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

LSTATUS RegDeleteTreeW(HKEY key, const WCHAR* subKey) noexcept {
    try {
        fs::path folder;
        if (const LSTATUS status = Resolve(key, subKey, false, folder); status != ERROR_SUCCESS) return status;
        std::error_code ec;
        if (!SplitPath(subKey).empty()) {
            fs::remove_all(folder, ec);
            return ec ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
        }
        // The paths are gathered first because it is unspecified whether a directory iterator
        // still shows entries removed meanwhile. The values folder is among them; the key's own
        // folder stays, so the handle remains usable.
        std::vector<fs::path> entries;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
            entries.push_back(it->path());
        for (const auto& entry : entries) fs::remove_all(entry, ec);
        return ERROR_SUCCESS;
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

LSTATUS RegEnumKeyExW(HKEY key, DWORD index, WCHAR* name, DWORD* nameLength, DWORD*, WCHAR*, DWORD*,
                      void*) noexcept {
    if (name == nullptr || nameLength == nullptr) return ERROR_INVALID_PARAMETER;
    try {
        fs::path folder;
        if (const LSTATUS status = Resolve(key, nullptr, false, folder); status != ERROR_SUCCESS) return status;
        // The folder is listed afresh on each call, so an index holds only while no sub key comes
        // or goes: after index 0 is deleted, the former index 1 is at 0.
        std::vector<std::string> stored;
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string entry = it->path().filename().string();
            if (!entry.empty() && entry[0] != '.' && it->is_directory(ec)) stored.push_back(entry);
        }
        // Directory order is unspecified; sorting gives the indexes a fixed one. It goes by bytes,
        // so "Zeta" comes before "alpha".
        std::sort(stored.begin(), stored.end());
        if (index >= stored.size()) return ERROR_NO_MORE_ITEMS;
        const std::u16string text = Kiv::Platform::Utf8ToUtf16(DecodeName(stored[index]));
        // The length counts the terminator on the way in but not on success: "Audio" needs 6 and
        // returns 5.
        if (text.size() + 1 > *nameLength) {
            *nameLength = static_cast<DWORD>(text.size() + 1);
            return ERROR_MORE_DATA;
        }
        std::copy(text.begin(), text.end(), name);
        name[text.size()] = 0;
        *nameLength = static_cast<DWORD>(text.size());
        return ERROR_SUCCESS;
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

namespace {

class InotifyWatch {
public:
    // Nonblocking, so a read without events returns at once; the waiting is done in poll.
    InotifyWatch() : m_fd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {}
    ~InotifyWatch() {
        if (m_fd >= 0) ::close(m_fd);
    }
    int Fd() const { return m_fd; }
    // inotify does not look below a folder, so the values folder and, for a subtree, each sub key
    // get their own watch. Folders made later need none: their creation is an event in the watched
    // parent and already ends the wait.
    void Add(const fs::path& folder, bool subtree) {
        constexpr std::uint32_t mask =
            IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
        ::inotify_add_watch(m_fd, folder.c_str(), mask);
        std::error_code ec;
        const fs::path values = folder / kValuesFolder;
        if (fs::is_directory(values, ec)) ::inotify_add_watch(m_fd, values.c_str(), mask);
        if (!subtree) return;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (!name.empty() && name[0] != '.' && it->is_directory(ec)) Add(it->path(), true);
        }
    }

private:
    int m_fd;
};

}  // namespace

namespace {

// Waits on a watch made before the call: ERROR_SUCCESS for a change or a
// closed handle, ERROR_KEY_DELETED when the key itself goes.
LSTATUS WaitForChange(const InotifyWatch& watch, const fs::path& folder, const CancelSignal* cancel) {
    pollfd fds[2] = {{watch.Fd(), POLLIN, 0}, {cancel ? cancel->fd : -1, POLLIN, 0}};
    for (;;) {
        // Without a cancel signal poll gets one entry, and the second one's revents stays 0 from
        // its initializer.
        const int ready = ::poll(fds, cancel ? 2 : 1, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return ERROR_INVALID_HANDLE;
        if (fds[1].revents & POLLIN) return ERROR_SUCCESS;  // handle closed
        alignas(inotify_event) char buffer[4096];
        const ssize_t n = ::read(watch.Fd(), buffer, sizeof(buffer));
        if (n <= 0) continue;
        bool changed = false;
        for (ssize_t offset = 0; offset < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
            const std::string name = event->len > 0 ? event->name : "";
            // These events also come from watched sub keys and values folders, so the key's own
            // folder is checked. If it still exists, the event has an empty name and counts as a
            // change.
            if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
                std::error_code ec;
                if (!fs::is_directory(folder, ec)) return ERROR_KEY_DELETED;
            }
            // The temporary file of an atomic write is not a change by itself.
            if (name.rfind(".tmp-", 0) != 0) changed = true;
            // Events vary in size: a fixed header, then `len` bytes of padded name.
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
        // A batch with only temporary file events goes back to poll. The rename that ends a write
        // also arrives under the value's own name, and that one counts.
        if (changed) return ERROR_SUCCESS;
    }
}

}  // namespace

// The asynchronous form hands the wait to a detached thread that owns all it uses: the watch, a
// copy of the path, the cancel signal and its own event handle.
LSTATUS RegNotifyChangeKeyValue(HKEY key, BOOL watchSubtree, DWORD, HANDLE event, BOOL asynchronous) noexcept {
    if (key == nullptr) return ERROR_INVALID_HANDLE;
    if (asynchronous && event == nullptr) return ERROR_INVALID_PARAMETER;
    try {
        fs::path folder;
        // A watched root is made: the watch needs its folder.
        if (const LSTATUS status = Resolve(key, nullptr, true, folder); status != ERROR_SUCCESS) return status;
        std::shared_ptr<CancelSignal> cancel;
        // Closing a root does nothing, so its waits get no cancel signal.
        if (!IsRoot(key)) {
            const auto state = Lookup(key);
            if (!state) return ERROR_INVALID_HANDLE;
            // Taken before the wait begins: a close from here on leaves the signal raised, so the
            // wait cannot miss it.
            cancel = state->cancel;
        }
        // The watch is in place before the call returns, so no later change is missed.
        auto watch = std::make_unique<InotifyWatch>();
        if (watch->Fd() < 0) return ERROR_NOT_ENOUGH_MEMORY;
        watch->Add(folder, watchSubtree != FALSE);
        if (!asynchronous) return WaitForChange(*watch, folder, cancel.get());

        // One shot: the first change, the key's deletion or closing the handle
        // signals the event once; the caller registers again for the next.
        HANDLE signal = nullptr;
        // The duplicate lets the caller close its own event handle while the thread still waits.
        if (!DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &signal, 0, FALSE,
                             DUPLICATE_SAME_ACCESS))
            return ERROR_INVALID_HANDLE;
        try {
            std::thread([watch = std::move(watch), folder, cancel = std::move(cancel), signal] {
                // The result is dropped: change, deletion and close signal alike, and the caller
                // must find out which it was.
                WaitForChange(*watch, folder, cancel.get());
                SetEvent(signal);
                CloseHandle(signal);
            }).detach();
        } catch (const std::system_error&) {
            // No thread took over the duplicate, so it is closed here.
            CloseHandle(signal);
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        return ERROR_SUCCESS;
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}
