/*
 * Serves IPropertyStore from one file per store and maps store ids to paths. Readers take an
 * immutable snapshot through Current(), which loads the file again only when it has been replaced,
 * so a read works on one version throughout. SetValue instead takes a lock file, loads the latest
 * version from disk, changes a copy and replaces the whole file. Store objects share no contents
 * in memory: they meet only in the file, in this process or another. The interceptor and reporter
 * are process-wide and have a mutex of their own.
 */
#include "kiv/platform/PropertyStore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>

#include "StoreFile.h"
#include "StoreHooks.h"
#include "kiv/platform/SimpleComObject.h"
#include "kiv/platform/SystemRoot.h"
#include "kiv/platform/Utf16.h"

namespace Kiv::Platform {
namespace {

// Guards both hooks, and is held only while one is copied or exchanged, not while it runs.
std::mutex g_hookMutex;
StoreInterceptor g_interceptor;
StoreReporter g_reporter;

// Exclusive lock on "<store file>.lock" for one read-modify-write.
class WriteLock {
public:
    // The lock is on a separate file because the store file is replaced by rename: a lock on the
    // store itself would stay with the old inode while the next writer locked the new one. The
    // folder is created first so that the lock file can be opened in a store that has not been
    // written yet.
    explicit WriteLock(const std::filesystem::path& storePath) {
        std::error_code ec;
        std::filesystem::create_directories(storePath.parent_path(), ec);
        m_fd = ::open((storePath.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        // Blocks until the current holder is done. An flock lock belongs to the open file
        // description, so two WriteLocks in one process exclude each other just as two processes
        // do.
        if (m_fd >= 0 && ::flock(m_fd, LOCK_EX) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~WriteLock() {
        if (m_fd >= 0) ::close(m_fd);  // closing releases the lock
    }
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;
    bool Held() const noexcept { return m_fd >= 0; }

private:
    int m_fd = -1;
};

// m_mutex guards m_loaded alone. The contents behind it are const and shared, so a caller of
// Current() can go on reading its snapshot after another thread has loaded a newer one.
class FilePropertyStore final : public SimpleComObject<IPropertyStore> {
public:
    // The path is built from m_id because id has been moved from by then. This relies on m_id
    // being declared before m_path.
    FilePropertyStore(PropertyStoreId id, bool writable)
        : m_id(std::move(id)), m_path(PropertyStorePath(m_id)), m_writable(writable) {}

    HRESULT QueryInterface(REFIID iid, void** object) override {
        return QueryOne<IPropertyStore>(iid, IID_IPropertyStore, object);
    }

    HRESULT GetCount(DWORD* count) override {
        if (count == nullptr) return E_POINTER;
        *count = static_cast<DWORD>(Current()->values.size());
        return S_OK;
    }

    HRESULT GetAt(DWORD index, PROPERTYKEY* key) override {
        if (key == nullptr) return E_POINTER;
        // The bounds check and the read use the same snapshot. Separate calls may see different
        // versions, so an index below an earlier GetCount can still give E_INVALIDARG.
        const auto contents = Current();
        if (index >= contents->values.size()) return E_INVALIDARG;
        *key = contents->values[index].key;
        return S_OK;
    }

    HRESULT GetValue(REFPROPERTYKEY key, PROPVARIANT* value) override {
        if (value == nullptr) return E_POINTER;
        // Initialised before the hook runs, so the caller can clear the value even when the hook
        // makes the call fail.
        PropVariantInit(value);
        if (const HRESULT hr = Hooks::Intercept(StoreOperation::GetValue, m_id, &key, nullptr); FAILED(hr))
            return hr;
        const auto contents = Current();
        const StoreFile::StoredValue* stored = contents->Find(key);
        return stored == nullptr ? S_OK : StoreFile::FromStored(*stored, value);
    }

    HRESULT SetValue(REFPROPERTYKEY key, REFPROPVARIANT value) override {
        if (!m_writable) return STG_E_ACCESSDENIED;
        StoreFile::StoredValue stored;
        // Converted before the hook and the lock, so an unsupported kind is refused before the
        // store is touched. VT_EMPTY means removal and has no stored form.
        if (value.vt != VT_EMPTY) {
            if (const HRESULT hr = StoreFile::ToStored(key, value, stored); FAILED(hr)) return hr;
        }
        if (const HRESULT hr = Hooks::Intercept(StoreOperation::SetValue, m_id, &key, &value); FAILED(hr))
            return hr;

        // Held until the function returns, covering load, change and replace. Without it two
        // writers could start from the same version, and the later one would drop the other's
        // value.
        WriteLock lock(m_path);
        if (!lock.Held()) {
            Hooks::Report(m_path.string() + ": cannot lock the store for writing");
            return STG_E_WRITEFAULT;
        }
        // Loaded from disk rather than taken from m_loaded, which may be older than another
        // process's last write. The pin is dropped at once because this copy is not checked with
        // StillCurrent.
        StoreFile::Loaded latest = StoreFile::Load(m_path);
        StoreFile::Unpin(latest);
        // A corrupt file loads as empty contents, so the new store holds at most the key being
        // written and its write count starts again at 1.
        if (latest.corrupt) {
            Hooks::Report(m_path.string() + ": corrupt store file (" + latest.problem +
                          ") moved aside to .corrupt before writing");
            std::error_code ec;
            std::filesystem::rename(m_path, m_path.string() + ".corrupt", ec);
        }
        StoreFile::Contents next = *latest.contents;
        auto it = std::find_if(next.values.begin(), next.values.end(),
                               [&](const StoreFile::StoredValue& v) { return v.key == key; });
        if (value.vt == VT_EMPTY) {
            // Removing an absent key changes no value but is still recorded and written, so it
            // counts as a write for watchers.
            if (it != next.values.end()) next.values.erase(it);
        } else if (it != next.values.end()) {
            *it = std::move(stored);
        } else {
            // Overwriting keeps a key's position, while a removed key comes back at the end: with
            // A, B, C, removing and setting A gives B, C, A.
            next.values.push_back(std::move(stored));
        }
        // Recorded in the same version as the value, so a reader cannot find one without the
        // other.
        next.RecordWrite(key);
        std::string problem;
        const HRESULT hr = StoreFile::Replace(m_path, next, problem);
        if (FAILED(hr)) Hooks::Report(problem);
        return hr;
    }

    HRESULT Commit() override { return S_OK; }

private:
    ~FilePropertyStore() override { StoreFile::Unpin(m_loaded); }

    // The newest version of the file, read again only when it was replaced.
    std::shared_ptr<const StoreFile::Contents> Current() {
        std::lock_guard<std::mutex> guard(m_mutex);
        // The contents are null only before the first call, as Load gives non-null contents even
        // for a missing or corrupt file.
        if (!m_loaded.contents || !StoreFile::StillCurrent(m_path, m_loaded)) {
            // Closes the old descriptor before m_loaded is overwritten, and only after
            // StillCurrent has compared the file with it.
            StoreFile::Unpin(m_loaded);
            m_loaded = StoreFile::Load(m_path);
            if (m_loaded.corrupt)
                Hooks::Report(m_path.string() + ": corrupt store file (" + m_loaded.problem + ") read as empty");
        }
        return m_loaded.contents;
    }

    const PropertyStoreId m_id;
    const std::filesystem::path m_path;
    const bool m_writable;
    std::mutex m_mutex;
    StoreFile::Loaded m_loaded;
};

// '%' is not in the set, so it is escaped too (%25) and an escaped name cannot be confused with a
// literal one.
bool PlainByte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '{' || c == '}' ||
           c == '.' || c == '-' || c == '_';
}

}  // namespace

namespace Hooks {

HRESULT Intercept(StoreOperation operation, const PropertyStoreId& id, const PROPERTYKEY* key,
                  const PROPVARIANT* value) {
    StoreInterceptor interceptor;
    {
        std::lock_guard<std::mutex> guard(g_hookMutex);
        // Copied under the mutex and called outside it, so a hook may use stores or set hooks
        // without deadlock. A hook replaced meanwhile can still finish a call on another thread.
        interceptor = g_interceptor;
    }
    return interceptor ? interceptor(operation, id, key, value) : S_OK;
}

void Report(const std::string& message) {
    StoreReporter reporter;
    {
        std::lock_guard<std::mutex> guard(g_hookMutex);
        reporter = g_reporter;
    }
    if (reporter) {
        reporter(message);
    } else {
        std::fprintf(stderr, "property store: %s\n", message.c_str());
    }
}

}  // namespace Hooks

bool operator==(const PropertyStoreId& a, const PropertyStoreId& b) noexcept {
    // The class id is ignored for Device stores, in line with PropertyStorePath, which leaves it
    // out of their path.
    return a.endpointId == b.endpointId && a.kind == b.kind &&
           (a.kind == StoreKind::Device || a.storeClassId == b.storeClassId);
}

bool IsValidEndpointId(std::u16string_view endpointId) noexcept {
    // Dots pass through EndpointFolder unescaped, so "." and ".." would name the endpoints folder
    // itself or its parent.
    if (endpointId.empty() || endpointId == u"." || endpointId == u"..") return false;
    return endpointId.find_first_of(u"/\\") == std::u16string_view::npos;
}

std::filesystem::path EndpointFolder(std::u16string_view endpointId) {
    static const char* kHex = "0123456789ABCDEF";
    std::string name;
    for (unsigned char c : Utf16ToUtf8(endpointId)) {
        if (PlainByte(c)) {
            name.push_back(static_cast<char>(c));
        } else {
            // Escapes work on UTF-8 bytes, not characters: a space becomes %20, and U+00E9, bytes
            // C3 A9, becomes %C3%A9.
            name.push_back('%');
            name.push_back(kHex[c >> 4]);
            name.push_back(kHex[c & 15]);
        }
    }
    return SystemRoot() / "endpoints" / name;
}

std::filesystem::path PropertyStorePath(const PropertyStoreId& id) {
    const auto folder = EndpointFolder(id.endpointId);
    if (id.kind == StoreKind::Device) return folder / "device.store";
    return folder / "fx" / (GuidToString(id.storeClassId) + ".store");
}

HRESULT OpenPropertyStore(const PropertyStoreId& id, DWORD stgmAccess, IPropertyStore** store) noexcept {
    if (store == nullptr) return E_POINTER;
    *store = nullptr;
    if (!IsValidEndpointId(id.endpointId) ||
        (stgmAccess != STGM_READ && stgmAccess != STGM_WRITE && stgmAccess != STGM_READWRITE))
        return E_INVALIDARG;
    try {
        // Runs after the arguments are checked, so the hook sees only accepted ids. The store file
        // is not read here; the first read or write loads it, and a missing or corrupt file does
        // not make the open fail.
        if (const HRESULT hr = Hooks::Intercept(StoreOperation::Open, id, nullptr, nullptr); FAILED(hr)) return hr;
        *store = new FilePropertyStore(id, stgmAccess != STGM_READ);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

void SetPropertyStoreInterceptor(StoreInterceptor interceptor) {
    std::lock_guard<std::mutex> guard(g_hookMutex);
    g_interceptor = std::move(interceptor);
}

void SetPropertyStoreReporter(StoreReporter reporter) {
    std::lock_guard<std::mutex> guard(g_hookMutex);
    g_reporter = std::move(reporter);
}

}  // namespace Kiv::Platform
