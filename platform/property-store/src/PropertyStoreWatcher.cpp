/*
 * Watches store folders with inotify on a thread of its own and turns file replacements into one
 * callback per changed key. Watch registers the folder and keeps a snapshot of the store as
 * baseline. When an event names a watched file, the thread loads the new version, compares it with
 * the baseline, makes it the new baseline and then calls back. The map of stores is shared between
 * callers of Watch and the thread under one mutex, which is released before callbacks run.
 */
#include "kiv/platform/PropertyStoreWatcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "StoreFile.h"
#include "StoreHooks.h"
#include "kiv/platform/InotifyLoop.h"

namespace Kiv::Platform {

// The thread works on a raw pointer to this object, so the object has to outlive the thread; the
// destructor ensures that by joining.
struct PropertyStoreWatcher::State {
    struct Watched {
        PropertyStoreId id;
        std::filesystem::path path;
        // The version up to which changes have been collected, and the baseline for the next Diff.
        std::shared_ptr<const StoreFile::Contents> last;
    };

    // Set before the thread starts and not changed afterwards, so the thread calls it without the
    // mutex.
    Callback callback;
    int inotifyFd = -1;
    int stopFd = -1;
    std::mutex mutex;
    // (watch descriptor, file name) -> store
    std::map<std::pair<int, std::string>, Watched> watched;
    std::thread thread;

    void Run();
    void Changed(int wd, const std::string& name);
    // After a queue overflow, events were lost: every store is compared again.
    void Rescan();
    // Caller holds the mutex.
    void Diff(Watched& w, std::vector<std::pair<PropertyStoreId, PROPERTYKEY>>& changes);
};

namespace {

std::shared_ptr<const StoreFile::Contents> Snapshot(const std::filesystem::path& path) {
    StoreFile::Loaded loaded = StoreFile::Load(path);
    // Only the contents are kept, and no StillCurrent check follows, so the descriptor is not
    // needed.
    StoreFile::Unpin(loaded);
    // A corrupt file yields empty contents, so Diff then reports the keys of the baseline as
    // removed.
    if (loaded.corrupt) Hooks::Report(path.string() + ": corrupt store file (" + loaded.problem + ") read as empty");
    return loaded.contents;
}

bool SameValue(const StoreFile::StoredValue& a, const StoreFile::StoredValue& b) {
    return a.vt == b.vt && a.data == b.data;
}

}  // namespace

PropertyStoreWatcher::PropertyStoreWatcher(Callback callback) : m_state(std::make_unique<State>()) {
    m_state->callback = std::move(callback);
    m_state->inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    m_state->stopFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // The thread starts last, once the callback and both descriptors are in place. If either
    // descriptor is missing there is no thread, and Watch answers E_UNEXPECTED.
    if (m_state->inotifyFd >= 0 && m_state->stopFd >= 0) m_state->thread = std::thread([s = m_state.get()] { s->Run(); });
}

PropertyStoreWatcher::~PropertyStoreWatcher() {
    if (m_state->thread.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t w = ::write(m_state->stopFd, &one, sizeof(one));
        // Waits for a running callback to finish, so the watcher must not be destroyed from inside
        // its own callback: a thread cannot join itself. The descriptors are closed afterwards
        // because the loop still uses them until then.
        m_state->thread.join();
    }
    if (m_state->inotifyFd >= 0) ::close(m_state->inotifyFd);
    if (m_state->stopFd >= 0) ::close(m_state->stopFd);
}

HRESULT PropertyStoreWatcher::Watch(const PropertyStoreId& store) {
    if (!m_state->thread.joinable()) return E_UNEXPECTED;
    if (!IsValidEndpointId(store.endpointId)) return E_INVALIDARG;
    const auto path = PropertyStorePath(store);
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    // The folder is watched, not the file: each write renames a new inode into place, and the file
    // may not exist yet. IN_MOVED_TO catches that rename, the other two events a direct rewrite
    // and a deletion. Adding a folder again returns the same descriptor, so stores in one fx
    // folder share it and the map key needs the file name too.
    const int wd = ::inotify_add_watch(m_state->inotifyFd, path.parent_path().c_str(),
                                       IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE | IN_ONLYDIR);
    if (wd < 0) return HRESULT_FROM_WIN32(errno == ENOENT ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED);
    // The snapshot is taken after the watch is in place, so no change is missed.
    State::Watched entry{store, path, Snapshot(path)};
    std::lock_guard<std::mutex> guard(m_state->mutex);
    // Watching a store a second time replaces its baseline with the present contents.
    m_state->watched.insert_or_assign({wd, path.filename().string()}, std::move(entry));
    return S_OK;
}

void PropertyStoreWatcher::State::Run() {
    alignas(inotify_event) char buffer[16384];
    RunInotifyLoop(inotifyFd, stopFd, buffer, sizeof(buffer), [this](const inotify_event& event) {
        // Tested first because an overflow event carries no valid watch descriptor or name. Events
        // without a name concern the folder itself and are skipped.
        if ((event.mask & IN_Q_OVERFLOW) != 0) Rescan();
        else if (event.len > 0) Changed(event.wd, event.name);
    });
}

void PropertyStoreWatcher::State::Diff(Watched& w, std::vector<std::pair<PropertyStoreId, PROPERTYKEY>>& changes) {
    auto next = Snapshot(w.path);
    // Each write since the last look, in write order, when the file's record
    // of recent writes still reaches back to it.
    const std::uint64_t seen = w.last->writeCount;
    const auto& writes = next->recentWrites;
    // With seen = 5 and a record of 4 to 8, the front reaches back far enough and 6, 7 and 8 are
    // reported. A record starting at 10 has lost 6 to 9, and a count below seen means the store
    // was started anew; both fall through to the comparison. An unchanged file has no number above
    // seen, so a repeated event reports nothing.
    if (next->writeCount >= seen && !writes.empty() && writes.front().number <= seen + 1) {
        for (const StoreFile::Write& write : writes)
            if (write.number > seen) changes.emplace_back(w.id, write.key);
        w.last = std::move(next);
        return;
    }
    // Otherwise (writes lost, or a file replaced from outside): every key that differs.
    for (const auto& value : next->values) {
        const StoreFile::StoredValue* before = w.last->Find(value.key);
        if (before == nullptr || !SameValue(*before, value)) changes.emplace_back(w.id, value.key);
    }
    // Removed keys are absent from the new version, so they are found from the old one and
    // reported after the changed ones.
    for (const auto& value : w.last->values)
        if (next->Find(value.key) == nullptr) changes.emplace_back(w.id, value.key);
    w.last = std::move(next);
}

void PropertyStoreWatcher::State::Changed(int wd, const std::string& name) {
    std::vector<std::pair<PropertyStoreId, PROPERTYKEY>> changes;
    {
        std::lock_guard<std::mutex> guard(mutex);
        const auto it = watched.find({wd, name});
        // Lock files, temporary files and unwatched stores in the same folder raise events too,
        // for example when "device.store.lock" is closed; they match no entry.
        if (it == watched.end()) return;
        Diff(it->second, changes);
    }
    // Works on copies of id and key with the mutex released, so a callback may call Watch without
    // deadlock.
    for (const auto& [id, key] : changes) callback(id, key);
}

void PropertyStoreWatcher::State::Rescan() {
    Hooks::Report("property-store watcher: change queue overflowed, rescanning every store");
    std::vector<std::pair<PropertyStoreId, PROPERTYKEY>> changes;
    {
        std::lock_guard<std::mutex> guard(mutex);
        // Stores whose contents did not change add nothing. Changes come grouped by store in map
        // order, not in time order across stores.
        for (auto& [where, w] : watched) Diff(w, changes);
    }
    for (const auto& [id, key] : changes) callback(id, key);
}

}  // namespace Kiv::Platform
