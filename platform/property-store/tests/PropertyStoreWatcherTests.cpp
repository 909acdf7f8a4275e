#include "kiv/platform/PropertyStoreWatcher.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "StoreTestSupport.h"
#include "kiv/testing/TempDirectory.h"

using namespace StoreTest;
using Kiv::Platform::PropertyStoreId;
using Kiv::Platform::PropertyStoreWatcher;

namespace {

struct Change {
    PropertyStoreId store;
    PROPERTYKEY key;
};

class Recorder {
public:
    void Add(const PropertyStoreId& store, const PROPERTYKEY& key) {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_changes.push_back({store, key});
        m_changed.notify_all();
    }
    // Waits until `count` changes arrived (or 10 s passed) and returns them.
    std::vector<Change> WaitFor(std::size_t count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_changes.size() >= count; });
        return m_changes;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Change> m_changes;
};

// A child process that waits for a byte on a pipe, then runs `writes`.
template <typename Writes>
pid_t StartWriter(int& goFd, Writes writes) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t child = fork();
    if (child == 0) {
        close(fds[1]);
        char go;
        if (read(fds[0], &go, 1) != 1) _exit(2);
        _exit(writes() ? 0 : 3);
    }
    close(fds[0]);
    goFd = fds[1];
    return child;
}

TEST(PropertyStoreWatcherTests, ReportsStoreAndKeyChangedByAnotherProcess) {
    Kiv::Testing::TempSystemRoot root;
    {
        Store store(Effects(kClassA));
        ASSERT_EQ(SetUInt(store.p, Key(3), 1), S_OK);
        ASSERT_EQ(SetUInt(store.p, Key(4), 1), S_OK);
    }
    int go = -1;
    const pid_t child = StartWriter(go, [] {
        Store a(Effects(kClassA));
        Store b(Effects(kClassB));
        Value empty;
        return SetUInt(a.p, Key(3), 1) == S_OK       // same value: still a write
               && SetUInt(b.p, Key(7, kClassB), 5) == S_OK  // other store
               && SetUInt(a.p, Key(3), 2) == S_OK    // changed
               && a->SetValue(Key(4), empty.pv) == S_OK;  // removed
    });
    ASSERT_GT(child, 0);

    Recorder recorder;
    PropertyStoreWatcher watcher([&](const PropertyStoreId& s, const PROPERTYKEY& k) { recorder.Add(s, k); });
    ASSERT_EQ(watcher.Watch(Effects(kClassA)), S_OK);
    ASSERT_EQ(watcher.Watch(Effects(kClassB)), S_OK);
    ASSERT_EQ(write(go, "g", 1), 1);
    close(go);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    const auto changes = recorder.WaitFor(4);
    ASSERT_EQ(changes.size(), 4u);
    // Events of one store arrive in write order; the two stores may interleave.
    std::vector<PROPERTYKEY> a, b;
    for (const auto& c : changes) (c.store == Effects(kClassA) ? a : b).push_back(c.key);
    EXPECT_EQ(a, (std::vector<PROPERTYKEY>{Key(3), Key(3), Key(4)}));
    EXPECT_EQ(b, (std::vector<PROPERTYKEY>{Key(7, kClassB)}));
}

TEST(PropertyStoreWatcherTests, StoreNotWatchedIsNotReported) {
    Kiv::Testing::TempSystemRoot root;
    Recorder recorder;
    PropertyStoreWatcher watcher([&](const PropertyStoreId& s, const PROPERTYKEY& k) { recorder.Add(s, k); });
    ASSERT_EQ(watcher.Watch(Effects(kClassA)), S_OK);
    Store other(Effects(kClassB));
    Store watched(Effects(kClassA));
    ASSERT_EQ(SetUInt(other.p, Key(3), 1), S_OK);
    ASSERT_EQ(SetUInt(watched.p, Key(9), 1), S_OK);
    // The watched store's change comes after the other one's write, so once it
    // arrived the other write would have been reported before it.
    const auto changes = recorder.WaitFor(1);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_TRUE(changes[0].store == Effects(kClassA));
    EXPECT_EQ(changes[0].key, Key(9));
}

// Writes that land while the watcher is busy are each reported, in write
// order, not once per key in store order; past what the store remembers, the
// keys that differ are.
TEST(PropertyStoreWatcherTests, QuickWritesArriveOneReportPerWriteInWriteOrder) {
    Kiv::Testing::TempSystemRoot root;
    {
        Store a(Effects(kClassA));
        for (int k = 1; k <= 4; ++k) ASSERT_EQ(SetUInt(a.p, Key(k), 0), S_OK);  // store order 1, 2, 3, 4
    }
    struct Case {
        const char* name;
        std::vector<int> writes;  // keys, in write order; negative: removed
        std::vector<int> reported;
    };
    std::vector<int> many;
    for (int i = 0; i < 140; ++i) many.push_back(i % 2 == 0 ? 4 : 2);
    const Case cases[] = {
        {"reverse of store order", {4, 3, 2, 1}, {4, 3, 2, 1}},
        {"one key twice around another", {3, 1, 3}, {3, 1, 3}},
        {"a removal between writes", {2, -4, 1}, {2, 4, 1}},
        {"more writes than remembered: the keys that differ", many, {2, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mutex gate;
        std::unique_lock<std::mutex> hold(gate);
        Recorder recorder;
        PropertyStoreWatcher watcher([&](const PropertyStoreId& s, const PROPERTYKEY& k) {
            recorder.Add(s, k);
            std::lock_guard<std::mutex> wait(gate);  // the first report holds the watcher thread
        });
        ASSERT_EQ(watcher.Watch(Effects(kClassA)), S_OK);
        Store a(Effects(kClassA));
        // A first write, so that the rest land while the watcher is held.
        ASSERT_EQ(SetUInt(a.p, Key(9), 1), S_OK);
        ASSERT_EQ(recorder.WaitFor(1).size(), 1u);
        std::uint32_t value = 100;
        for (const int k : c.writes) {
            Value empty;
            if (k < 0) ASSERT_EQ(a->SetValue(Key(-k), empty.pv), S_OK);
            else ASSERT_EQ(SetUInt(a.p, Key(k), ++value), S_OK);
        }
        ASSERT_EQ(SetUInt(a.p, Key(8), 1), S_OK);  // the last: once it arrived, everything before it did
        hold.unlock();
        std::vector<PROPERTYKEY> expected{Key(9)};
        for (const int k : c.reported) expected.push_back(Key(k));
        expected.push_back(Key(8));
        std::vector<Change> changes = recorder.WaitFor(expected.size());
        // Past the remembered writes the differing keys come in store order, Key(8) among them.
        if (c.writes.size() > 128) {
            expected = {Key(9), Key(2), Key(4), Key(8)};
        }
        std::vector<PROPERTYKEY> keys;
        for (const auto& change : changes) keys.push_back(change.key);
        EXPECT_EQ(keys, expected);
        // Back to keys 1 to 4 in that order for the next case.
        Value empty;
        for (int k = 1; k <= 4; ++k) ASSERT_EQ(SetUInt(a.p, Key(k), 0), S_OK);
        ASSERT_EQ(a->SetValue(Key(8), empty.pv), S_OK);
        ASSERT_EQ(a->SetValue(Key(9), empty.pv), S_OK);
    }
}

// The kernel drops events past its queue limit and says so once: the watcher
// then compares every store again, so a change lost in the flood still arrives.
TEST(PropertyStoreWatcherTests, QueueOverflowRescansEveryStore) {
    Kiv::Testing::TempSystemRoot root;
    long limit = 16384;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
    ASSERT_LT(limit, 200000) << "queue limit too large to overflow quickly";

    std::mutex gate;
    std::unique_lock<std::mutex> hold(gate);
    Recorder recorder;
    PropertyStoreWatcher watcher([&](const PropertyStoreId& s, const PROPERTYKEY& k) {
        recorder.Add(s, k);
        std::lock_guard<std::mutex> wait(gate);  // the first callback blocks the watcher thread
    });
    ASSERT_EQ(watcher.Watch(Effects(kClassA)), S_OK);
    ASSERT_EQ(watcher.Watch(Effects(kClassB)), S_OK);
    {
        Store a(Effects(kClassA));
        ASSERT_EQ(SetUInt(a.p, Key(1), 1), S_OK);
    }
    ASSERT_EQ(recorder.WaitFor(1).size(), 1u);

    // Two alternating names, so the kernel cannot merge consecutive events.
    const auto folder = Kiv::Platform::PropertyStorePath(Effects(kClassA)).parent_path();
    const std::string names[2] = {(folder / "noise-1").string(), (folder / "noise-2").string()};
    for (long i = 0; i < limit + 64; ++i) {
        const int fd = open(names[i & 1].c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    {
        Store b(Effects(kClassB));
        ASSERT_EQ(SetUInt(b.p, Key(7, kClassB), 5), S_OK);
    }
    hold.unlock();

    const auto changes = recorder.WaitFor(2);
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_TRUE(changes[1].store == Effects(kClassB));
    EXPECT_EQ(changes[1].key, Key(7, kClassB));
}

}  // namespace
