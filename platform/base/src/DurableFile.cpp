#include "kiv/platform/DurableFile.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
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

}  // namespace

bool ReplaceFileDurably(const std::filesystem::path& path, const void* bytes, std::size_t size,
                        std::string& problem) {
    static std::atomic<unsigned> counter{0};
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    std::string tempName = ".";
    tempName += path.filename().string();
    tempName += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
    const std::filesystem::path temp = folder / tempName;
    mode_t mode = 0644;
    struct stat existing {};
    if (::stat(path.c_str(), &existing) == 0) mode = existing.st_mode & 07777;

    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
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
    const int savedErrno = errno;
    ::close(fd);
    if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
        ok = false;
        step = "cannot rename " + temp.string() + " to " + path.string();
    } else {
        errno = savedErrno;
    }
    if (!ok) {
        Fail(problem, step);
        ::unlink(temp.c_str());
        return false;
    }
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
