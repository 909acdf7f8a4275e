// ReplaceFileDurably as the file system sees it: the calls it makes, recorded
// by wrapping them at link time (this executable links with --wrap for each),
// so that the order that makes a replace survive a crash is checked without
// one: every write, then the file's flush, then the rename, then the folder's
// flush. Failures are put in at each step.
#include "kiv/platform/DurableFile.h"
#include "kiv/testing/TempDirectory.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <map>
#include <string>
#include <vector>

namespace DurableFileCalls {

// One recorded call: its name and the path it acted on (an fd's path is the
// one it was opened with).
struct Call {
    std::string name;
    std::string path;
    std::string to;  // rename only
    bool operator==(const Call&) const = default;
};

// What the wrappers record, and the step they fail, on the recording thread only.
struct Recorder {
    std::vector<Call> calls;
    std::map<int, std::string> paths;
    std::string failing;  // the call to fail with EIO ("" for none)
    std::string failingPath;  // ... on this path only ("" for any)
};
thread_local Recorder* t_recorder = nullptr;

// Fails the call when told to; records it otherwise.
bool Fails(Recorder& recorder, const std::string& name, const std::string& path)
{
    if (recorder.failing == name && (recorder.failingPath.empty() || recorder.failingPath == path)) {
        errno = EIO;
        return true;
    }
    return false;
}

std::string PathOf(int fd)
{
    const auto found = t_recorder->paths.find(fd);
    return found == t_recorder->paths.end() ? "fd " + std::to_string(fd) : found->second;
}

}  // namespace DurableFileCalls


// The wrappers have default visibility: a linker that also wraps the
// references of the shared libraries it links against must see them.
#define KIV_WRAPPER __attribute__((visibility("default")))

extern "C" {
int __real_open(const char* path, int flags, ...);
ssize_t __real_write(int fd, const void* data, size_t size);
int __real_fchmod(int fd, mode_t mode);
int __real_fsync(int fd);
int __real_close(int fd);
int __real_rename(const char* from, const char* to);

KIV_WRAPPER int __wrap_open(const char* path, int flags, ...)
{
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list arguments;
        va_start(arguments, flags);
        mode = static_cast<mode_t>(va_arg(arguments, unsigned));
        va_end(arguments);
    }
    if (DurableFileCalls::t_recorder == nullptr) return __real_open(path, flags, mode);
    if (DurableFileCalls::Fails(*DurableFileCalls::t_recorder, "open", path)) return -1;
    const int fd = __real_open(path, flags, mode);
    if (fd >= 0) DurableFileCalls::t_recorder->paths[fd] = path;
    DurableFileCalls::t_recorder->calls.push_back({"open", path, ""});
    return fd;
}

KIV_WRAPPER ssize_t __wrap_write(int fd, const void* data, size_t size)
{
    if (DurableFileCalls::t_recorder == nullptr) return __real_write(fd, data, size);
    if (DurableFileCalls::Fails(*DurableFileCalls::t_recorder, "write", DurableFileCalls::PathOf(fd))) return -1;
    // Short writes, one byte at a time, show that each is carried on.
    const ssize_t written = __real_write(fd, data, size > 1 ? 1 : size);
    DurableFileCalls::t_recorder->calls.push_back({"write", DurableFileCalls::PathOf(fd), ""});
    return written;
}

KIV_WRAPPER int __wrap_fchmod(int fd, mode_t mode)
{
    if (DurableFileCalls::t_recorder == nullptr) return __real_fchmod(fd, mode);
    if (DurableFileCalls::Fails(*DurableFileCalls::t_recorder, "fchmod", DurableFileCalls::PathOf(fd))) return -1;
    DurableFileCalls::t_recorder->calls.push_back({"fchmod", DurableFileCalls::PathOf(fd), ""});
    return __real_fchmod(fd, mode);
}

KIV_WRAPPER int __wrap_fsync(int fd)
{
    if (DurableFileCalls::t_recorder == nullptr) return __real_fsync(fd);
    if (DurableFileCalls::Fails(*DurableFileCalls::t_recorder, "fsync", DurableFileCalls::PathOf(fd))) return -1;
    DurableFileCalls::t_recorder->calls.push_back({"fsync", DurableFileCalls::PathOf(fd), ""});
    return __real_fsync(fd);
}

KIV_WRAPPER int __wrap_close(int fd)
{
    if (DurableFileCalls::t_recorder == nullptr) return __real_close(fd);
    DurableFileCalls::t_recorder->calls.push_back({"close", DurableFileCalls::PathOf(fd), ""});
    DurableFileCalls::t_recorder->paths.erase(fd);
    return __real_close(fd);
}

KIV_WRAPPER int __wrap_rename(const char* from, const char* to)
{
    if (DurableFileCalls::t_recorder == nullptr) return __real_rename(from, to);
    if (DurableFileCalls::Fails(*DurableFileCalls::t_recorder, "rename", from)) return -1;
    DurableFileCalls::t_recorder->calls.push_back({"rename", from, to});
    return __real_rename(from, to);
}
}
#undef KIV_WRAPPER

namespace DurableFileCalls {

namespace fs = std::filesystem;

class DurableFileTest : public ::testing::Test {
protected:
    // Replaces the file with `bytes`, recording the calls.
    bool Replace(const std::string& bytes, std::string& problem)
    {
        t_recorder = &recorder;
        const bool replaced = Kiv::Platform::ReplaceFileDurably(path, bytes.data(), bytes.size(), problem);
        t_recorder = nullptr;
        return replaced;
    }

    // The index of the first call matching `want` at or after `from`; -1 for none.
    int Find(const Call& want, int from = 0) const
    {
        for (int i = from; i < static_cast<int>(recorder.calls.size()); ++i) {
            if (recorder.calls[i] == want) return i;
        }
        return -1;
    }

    std::string Trace() const
    {
        std::string text;
        for (const Call& call : recorder.calls) text += call.name + " " + call.path + " " + call.to + "\n";
        return text;
    }

    // Files in the folder other than the target: temporary files left behind.
    std::vector<std::string> Strays() const
    {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(folder.Path())) {
            if (entry.path() != path) found.push_back(entry.path().filename().string());
        }
        return found;
    }

    Kiv::Testing::TempDirectory folder;
    fs::path path = folder.Path() / "settings.json";
    Recorder recorder;
};

TEST_F(DurableFileTest, TheFileIsWrittenAndFlushedBeforeTheRenameAndTheFolderAfterIt)
{
    Kiv::Testing::WriteFile(path, "old contents");
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    std::string problem;
    ASSERT_TRUE(Replace("new contents", problem)) << problem;
    EXPECT_EQ(Kiv::Testing::ReadFile(path), "new contents");
    struct stat kept {};
    ASSERT_EQ(::stat(path.c_str(), &kept), 0);
    EXPECT_EQ(kept.st_mode & 07777, 0640u) << "the replaced file's mode is kept";
    EXPECT_TRUE(Strays().empty());

    // The temporary file: the one renamed over the target, in the same folder.
    const auto renamed = std::find_if(recorder.calls.begin(), recorder.calls.end(),
                                      [](const Call& call) { return call.name == "rename"; });
    ASSERT_NE(renamed, recorder.calls.end()) << Trace();
    const std::string temp = renamed->path;
    EXPECT_EQ(renamed->to, path.string());
    EXPECT_EQ(fs::path(temp).parent_path(), folder.Path());
    const int rename = static_cast<int>(renamed - recorder.calls.begin());

    int lastWrite = -1;
    int writes = 0;
    for (int i = 0; i < static_cast<int>(recorder.calls.size()); ++i) {
        if (recorder.calls[i].name == "write") {
            EXPECT_EQ(recorder.calls[i].path, temp) << "only the temporary file is written\n" << Trace();
            lastWrite = i;
            ++writes;
        }
    }
    EXPECT_EQ(writes, static_cast<int>(std::string("new contents").size())) << "every short write is carried on";
    const int fileFlush = Find({"fsync", temp, ""}, std::max(lastWrite, 0));
    EXPECT_GE(fileFlush, 0) << "the file is flushed after its last write\n" << Trace();
    EXPECT_LT(fileFlush, rename) << "... and before the rename\n" << Trace();
    EXPECT_GE(Find({"fsync", folder.Path().string(), ""}, rename), 0)
        << "the folder is flushed after the rename\n" << Trace();
}

TEST_F(DurableFileTest, ANewFileGetsTheDefaultMode)
{
    std::string problem;
    ASSERT_TRUE(Replace("first", problem)) << problem;
    EXPECT_EQ(Kiv::Testing::ReadFile(path), "first");
    struct stat made {};
    ASSERT_EQ(::stat(path.c_str(), &made), 0);
    EXPECT_EQ(made.st_mode & 07777, 0644u);
}

TEST_F(DurableFileTest, AFailedStepSaysWhichAndLeavesNoTemporaryFile)
{
    struct Case {
        const char* call;
        bool onFolder;        // the folder's call fails, not the file's
        const char* problem;  // the start of what it says
        const char* after;    // the target's contents afterwards
    };
    const Case cases[] = {
        {"write", false, "cannot write ", "old"},
        {"fchmod", false, "cannot set the mode of ", "old"},
        {"fsync", false, "cannot flush ", "old"},
        {"rename", false, "cannot rename ", "old"},
        {"open", true, "cannot open the folder ", "new"},
        {"fsync", true, "cannot flush the folder ", "new"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.call) + (c.onFolder ? " of the folder" : " of the file"));
        Kiv::Testing::WriteFile(path, "old");
        recorder = {};
        recorder.failing = c.call;
        recorder.failingPath = c.onFolder ? folder.Path().string() : "";
        std::string problem;
        EXPECT_FALSE(Replace("new", problem));
        EXPECT_EQ(problem.rfind(c.problem, 0), 0u) << problem;
        EXPECT_NE(problem.find("Input/output error"), std::string::npos) << problem;
        EXPECT_EQ(Kiv::Testing::ReadFile(path), c.after);
        EXPECT_TRUE(Strays().empty());
    }
}

// The temporaries a killed writer left beside the file go at its next
// replace; nothing else does: not a temporary that a live writer holds
// locked (whatever its pid says, it may run in another pid namespace), not an
// unlocked one of a live process (a writer that predates the lock), not
// another file's, not a name of another form, not what is no regular file.
TEST_F(DurableFileTest, AReplaceRemovesOnlyTheTemporariesOfWritersThatAreGone)
{
    const pid_t gone = ::fork();
    ASSERT_GE(gone, 0);
    if (gone == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    const std::string dead = std::to_string(gone);
    const std::string live = std::to_string(::getppid());
    const std::string self = std::to_string(::getpid());
    enum class Kind { File, Locked, Folder, Link };
    const struct Case {
        std::string name;
        Kind kind;
        bool removed;
    } cases[] = {
        {".settings.json.tmp-" + dead + "-0", Kind::File, true},
        {".settings.json.tmp-" + self + "-99", Kind::File, true},  // an earlier process with this pid
        {".settings.json.tmp-" + dead + "-1", Kind::Locked, false},
        {".settings.json.tmp-" + live + "-0", Kind::File, false},
        {".settings.json.tmp-" + dead + "-2", Kind::Folder, false},
        {".settings.json.tmp-" + dead + "-3", Kind::Link, false},
        {".other.json.tmp-" + dead + "-0", Kind::File, false},
        {"settings.json.tmp-" + dead + "-0", Kind::File, false},
        {".settings.json.tmp-" + dead + "-0.bak", Kind::File, false},
        {".settings.json.tmp-" + dead + "-", Kind::File, false},
        {".settings.json.tmp-" + dead, Kind::File, false},
        {".settings.json.tmp--" + dead + "-0", Kind::File, false},
        {".settings.json.tmp-0-0", Kind::File, false},
    };
    Kiv::Testing::WriteFile(path, "old");
    std::vector<int> locks;
    for (const Case& c : cases) {
        const fs::path at = folder.Path() / c.name;
        switch (c.kind) {
            case Kind::Folder: fs::create_directory(at); break;
            case Kind::Link: fs::create_symlink(path, at); break;
            case Kind::File:
            case Kind::Locked: Kiv::Testing::WriteFile(at, "a whole copy"); break;
        }
        if (c.kind == Kind::Locked) {
            const int fd = ::open(at.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            locks.push_back(fd);
            ASSERT_EQ(::flock(fd, LOCK_EX), 0);
        }
    }
    std::string problem;
    const bool replaced = Replace("new", problem);
    for (const int fd : locks) ::close(fd);
    ASSERT_TRUE(replaced) << problem;
    EXPECT_EQ(Kiv::Testing::ReadFile(path), "new");
    for (const Case& c : cases) {
        EXPECT_EQ(!fs::exists(fs::symlink_status(folder.Path() / c.name)), c.removed) << c.name;
    }
}

}  // namespace DurableFileCalls
