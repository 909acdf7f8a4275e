#include "kiv/platform/DurableFile.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <limits>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Kiv::Platform {

namespace {

bool Fail(std::string& problem, const std::string& step) {
    problem = step + ": " + std::strerror(errno);
    return false;
}

bool WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// ".<name>.tmp-": what every temporary of the file `name` begins with; the
// pid and a per-process count follow, "<pid>-<n>".
std::string TemporaryPrefix(const std::filesystem::path& path) {
    return "." + path.filename().string() + ".tmp-";
}

bool ParseNumber(std::string_view text, unsigned long& value) {
    if (text.empty()) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

// The writer's pid of the temporary `name` of the file whose prefix is
// `prefix`; false when `name` is not exactly of the form "<prefix><pid>-<n>".
bool TemporaryWriter(std::string_view name, std::string_view prefix, pid_t& pid) {
    if (name.substr(0, prefix.size()) != prefix) return false;
    const std::string_view rest = name.substr(prefix.size());
    const std::size_t dash = rest.find('-');
    if (dash == std::string_view::npos) return false;
    unsigned long writer = 0;
    unsigned long count = 0;
    if (!ParseNumber(rest.substr(0, dash), writer) || !ParseNumber(rest.substr(dash + 1), count)) return false;
    if (writer == 0 || writer > static_cast<unsigned long>(std::numeric_limits<pid_t>::max())) return false;
    pid = static_cast<pid_t>(writer);
    return true;
}

// Whether `pid` names a live process other than this one. A process of
// another user counts as live.
bool AnotherLiveProcess(pid_t pid) {
    if (pid == ::getpid()) return false;
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes `name` in the folder `dir` when it is a regular file that nobody
// holds locked: the lock is taken before the unlink, so no writer can hold
// it meanwhile, and the name must still be the file that was locked.
bool RemoveIfUnlocked(int dir, const char* name) {
    const int fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    bool removed = false;
    struct stat opened {};
    struct stat named {};
    if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        if (::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(opened, named)) {
            removed = ::unlinkat(dir, name, 0) == 0;
        }
    }
    ::close(fd);
    return removed;
}

// Creates and locks a temporary file of `path` in `folder`; -1 on failure,
// with errno set. A name that exists already (a stale file of a process that
// had this pid) is passed over; a file removed as stale between its creation
// and its lock is made again.
int CreateLockedTemporary(const std::filesystem::path& folder, const std::filesystem::path& path,
                          std::filesystem::path& temp) {
    static std::atomic<unsigned> counter{0};
    const std::string prefix = TemporaryPrefix(path) + std::to_string(::getpid()) + "-";
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp = folder / (prefix + std::to_string(counter.fetch_add(1)));
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return -1;
        }
        struct stat opened {};
        struct stat named {};
        int locked = 0;
        while ((locked = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
        }
        if (locked == 0 && ::fstat(fd, &opened) == 0 && ::stat(temp.c_str(), &named) == 0 && SameFile(opened, named)) {
            return fd;
        }
        const int savedErrno = errno;
        ::close(fd);
        if (locked != 0) {
            ::unlink(temp.c_str());
            errno = savedErrno;
            return -1;
        }
    }
    errno = EEXIST;
    return -1;
}

}  // namespace

std::size_t RemoveStaleTemporaries(const std::filesystem::path& path) noexcept {
    try {
        const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
        const std::string prefix = TemporaryPrefix(path);
        DIR* listing = ::opendir(folder.c_str());
        if (listing == nullptr) return 0;
        std::size_t removed = 0;
        const int dir = ::dirfd(listing);
        while (const dirent* entry = ::readdir(listing)) {
            pid_t writer = 0;
            if (!TemporaryWriter(entry->d_name, prefix, writer) || AnotherLiveProcess(writer)) continue;
            if (RemoveIfUnlocked(dir, entry->d_name)) ++removed;
        }
        ::closedir(listing);
        return removed;
    } catch (...) {
        return 0;
    }
}

bool ReplaceFileDurably(const std::filesystem::path& path, const void* bytes, std::size_t size,
                        std::string& problem) {
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    RemoveStaleTemporaries(path);
    mode_t mode = 0644;
    struct stat existing {};
    if (::stat(path.c_str(), &existing) == 0) mode = existing.st_mode & 07777;

    // The lock, held until the temporary is renamed or removed, tells a
    // cleaner in any process that its writer lives.
    std::filesystem::path temp;
    const int fd = CreateLockedTemporary(folder, path, temp);
    if (fd < 0) return Fail(problem, "cannot create " + temp.string());
    bool ok = WriteAll(fd, static_cast<const char*>(bytes), size);
    std::string step = "cannot write " + temp.string();
    if (ok && ::fchmod(fd, mode) != 0) {
        ok = false;
        step = "cannot set the mode of " + temp.string();
    }
    if (ok && ::fsync(fd) != 0) {
        ok = false;
        step = "cannot flush " + temp.string();
    }
    if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
        ok = false;
        step = "cannot rename " + temp.string() + " to " + path.string();
    }
    if (!ok) {
        const int savedErrno = errno;
        ::unlink(temp.c_str());
        ::close(fd);
        errno = savedErrno;
        return Fail(problem, step);
    }
    ::close(fd);
    // The rename itself is durable only once the folder is flushed.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return Fail(problem, "cannot open the folder " + folder.string());
    const bool flushed = ::fsync(dir) == 0;
    const int dirErrno = errno;
    ::close(dir);
    errno = dirErrno;
    if (!flushed) return Fail(problem, "cannot flush the folder " + folder.string());
    return true;
}

}  // namespace Kiv::Platform
