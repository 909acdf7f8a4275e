/*
 * Shared memory and named mutexes built on file descriptors. A name becomes a file under the
 * system root: a section's bytes are that file's contents, mapped shared, while a mutex is an
 * flock on its file. Creating or opening by name gets a descriptor from OpenObjectFile and a
 * handle from InsertFileObject, and later calls look the object up with Find. Mutexes are acquired
 * by the wait functions through the tryAcquire pointer and released here. The owner queries at the
 * end report the uid of the object's file.
 */
#include "kiv/platform/SharedMemory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <new>
#include <string>

#include "KernelObjects.h"
#include "kiv/platform/SystemRoot.h"
#include "kiv/platform/Utf16.h"

using namespace Kiv::Platform::Kernel;

namespace {

DWORD ErrorFromErrno(int error) {
    switch (error) {
        case ENOENT: return ERROR_FILE_NOT_FOUND;
        case EACCES:
        case EPERM: return ERROR_ACCESS_DENIED;
        case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
        default: return ERROR_INVALID_PARAMETER;
    }
}

// <root>/BaseNamedObjects/<name>.<kind>, bytes outside [A-Za-z0-9{}._-] as %XX.
std::filesystem::path ObjectPath(const WCHAR* name, const char* kind) {
    static const char hex[] = "0123456789ABCDEF";
    std::string file;
    // Unsigned char keeps each byte in 0..255, so the shift and mask below index hex within 0..15.
    // Escaping the slashes and '%' itself keeps the name one path component and different UTF-8
    // names apart: Global\Foo of kind section becomes Global%5CFoo.section.
    for (unsigned char c : Kiv::Platform::Utf16ToUtf8(name)) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                           c == '{' || c == '}' || c == '.' || c == '_' || c == '-';
        if (plain) {
            file.push_back(static_cast<char>(c));
        } else {
            file.push_back('%');
            file.push_back(hex[c >> 4]);
            file.push_back(hex[c & 0xF]);
        }
    }
    return Kiv::Platform::SystemRoot() / "BaseNamedObjects" / (file + "." + kind);
}

// Opens (or with `create`, makes) the object's file; the last error says which.
int OpenObjectFile(const WCHAR* name, const char* kind, bool create, bool writable, bool& existed) {
    existed = false;
    const auto path = ObjectPath(name, kind);
    const int mode = writable ? O_RDWR : O_RDONLY;
    int fd = ::open(path.c_str(), mode | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
        existed = true;
        return fd;
    }
    if (errno != ENOENT || !create) {
        SetLastError(ErrorFromErrno(errno));
        return -1;
    }
    std::error_code ignored;
    // A failure here needs no report of its own, since the open below then fails and sets the last
    // error.
    std::filesystem::create_directories(path.parent_path(), ignored);
    // O_EXCL lets one of several racing creators make the file and see existed as false; the
    // others go on to the plain open.
    fd = ::open(path.c_str(), mode | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0 && errno == EEXIST) {  // made by another process meanwhile
        fd = ::open(path.c_str(), mode | O_CLOEXEC | O_NOFOLLOW);
        existed = fd >= 0;
    }
    if (fd < 0) SetLastError(ErrorFromErrno(errno));
    return fd;
}

// Wraps the descriptor in a waitable object, whose destructor closes it. A non-null tryAcquire is
// what marks a mutex; sections pass null.
HANDLE InsertFileObject(int fd, bool writable, std::uint64_t size, bool (*tryAcquire)(WaitableObject&)) {
    try {
        auto object = std::make_shared<WaitableObject>();
        object->fd = fd;
        object->writable = writable;
        object->size = size;
        object->tryAcquire = tryAcquire;
        return Insert(std::move(object));
    } catch (const std::bad_alloc&) {
        ::close(fd);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

// Called by the wait loop with the object's mutex held. The recursion check must come before
// flock: that lock belongs to the open file, so flock would succeed again for another thread of
// this process using the same descriptor.
bool TryAcquireMutex(WaitableObject& mutex) {
    const auto self = std::this_thread::get_id();
    if (mutex.recursion > 0) {
        if (mutex.owner != self) return false;
        ++mutex.recursion;
        return true;
    }
    // Non-blocking, because sleeping here with the object's mutex held would block other calls on
    // the same object.
    if (::flock(mutex.fd, LOCK_EX | LOCK_NB) != 0) return false;
    mutex.owner = self;
    mutex.recursion = 1;
    return true;
}

// munmap needs a length but UnmapViewOfFile gets only the address, so each view's length is kept
// under its start address.
struct Views {
    std::mutex mutex;
    std::map<const void*, std::size_t> sizes;
};
Views& MappedViews() {
    static auto* views = new Views();  // lives as long as the process
    return *views;
}

struct SecurityDescriptor {
    uid_t owner;
};

}  // namespace

HANDLE CreateFileMappingW(HANDLE file, void*, DWORD protect, DWORD sizeHigh, DWORD sizeLow,
                          const WCHAR* name) noexcept {
    if (file != INVALID_HANDLE_VALUE || sizeHigh != 0 || sizeLow == 0 ||
        (protect != PAGE_READWRITE && protect != PAGE_READONLY)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    try {
        const bool writable = protect == PAGE_READWRITE;
        int fd = -1;
        bool existed = false;
        if (name == nullptr) {
            fd = ::memfd_create("kiv-section", MFD_CLOEXEC);
        } else {
            // Opened for writing even for PAGE_READONLY, because ftruncate needs it; the object's
            // writable flag is what limits the views.
            fd = OpenObjectFile(name, "section", true, true, existed);
        }
        if (fd < 0) return nullptr;
        struct stat info {};
        ::fstat(fd, &info);
        if (!existed && ::ftruncate(fd, sizeLow) != 0) {
            SetLastError(ErrorFromErrno(errno));
            ::close(fd);
            return nullptr;
        }
        // An existing section keeps its own size and the requested one is ignored: asking for 4096
        // bytes of an 8192-byte section gives 8192.
        const std::uint64_t size = existed ? static_cast<std::uint64_t>(info.st_size) : sizeLow;
        HANDLE handle = InsertFileObject(fd, writable, size, nullptr);
        if (handle != nullptr) SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
        return handle;
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

HANDLE OpenFileMappingW(DWORD access, BOOL, const WCHAR* name) noexcept {
    if (name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    try {
        const bool writable = (access & FILE_MAP_WRITE) != 0;
        bool existed = false;
        const int fd = OpenObjectFile(name, "section", false, writable, existed);
        if (fd < 0) return nullptr;
        struct stat info {};
        ::fstat(fd, &info);
        return InsertFileObject(fd, writable, static_cast<std::uint64_t>(info.st_size), nullptr);
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

void* MapViewOfFile(HANDLE handle, DWORD access, DWORD offsetHigh, DWORD offsetLow, std::size_t bytes) noexcept {
    const auto section = Find(handle);
    if (!section || section->fd < 0 || section->tryAcquire != nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    const bool write = (access & FILE_MAP_WRITE) != 0;
    if (write && !section->writable) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // mmap takes only page-aligned offsets. Checking the offset against the size also keeps the
    // unsigned subtractions below from wrapping.
    if (offsetHigh != 0 || offsetLow > section->size || offsetLow % static_cast<DWORD>(::sysconf(_SC_PAGESIZE)) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Zero bytes means up to the end: size 10000 at offset 4096 gives 5904. An offset equal to the
    // size leaves length 0, which is refused.
    const std::size_t length = bytes != 0 ? bytes : static_cast<std::size_t>(section->size - offsetLow);
    if (length == 0 || length > section->size - offsetLow) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    void* view = ::mmap(nullptr, length, PROT_READ | (write ? PROT_WRITE : 0), MAP_SHARED, section->fd, offsetLow);
    if (view == MAP_FAILED) {
        SetLastError(ErrorFromErrno(errno));
        return nullptr;
    }
    try {
        auto& views = MappedViews();
        std::lock_guard lock(views.mutex);
        views.sizes[view] = length;
    } catch (...) {
        ::munmap(view, length);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return view;
}

BOOL UnmapViewOfFile(const void* view) noexcept {
    auto& views = MappedViews();
    // Held across both munmap and erase. Were the lock dropped between them, another thread could
    // map a new view at the freed address and record it, and the erase would then remove that
    // entry.
    std::lock_guard lock(views.mutex);
    const auto found = views.sizes.find(view);
    if (found == views.sizes.end()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ::munmap(const_cast<void*>(view), found->second);
    views.sizes.erase(found);
    return TRUE;
}

HANDLE CreateMutexW(void*, BOOL initialOwner, const WCHAR* name) noexcept {
    if (name == nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    try {
        bool existed = false;
        // A read-only descriptor is enough, as flock doesn't depend on the open mode.
        const int fd = OpenObjectFile(name, "mutex", true, false, existed);
        if (fd < 0) return nullptr;
        HANDLE handle = InsertFileObject(fd, false, 0, &TryAcquireMutex);
        if (handle == nullptr) return nullptr;
        if (initialOwner) WaitForSingleObject(handle, INFINITE);
        // Both values come with a valid handle; ERROR_ALREADY_EXISTS only tells the caller that
        // the mutex's file was there before.
        SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
        return handle;
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

HANDLE OpenMutexW(DWORD, BOOL, const WCHAR* name) noexcept {
    if (name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    try {
        bool existed = false;
        const int fd = OpenObjectFile(name, "mutex", false, false, existed);
        if (fd < 0) return nullptr;
        return InsertFileObject(fd, false, 0, &TryAcquireMutex);
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

BOOL ReleaseMutex(HANDLE handle) noexcept {
    const auto mutex = Find(handle);
    if (!mutex || mutex->tryAcquire == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::lock_guard lock(mutex->mutex);
    if (mutex->recursion == 0 || mutex->owner != std::this_thread::get_id()) {
        SetLastError(ERROR_NOT_OWNER);
        return FALSE;
    }
    // Only the release matching the first acquire gives up the flock: after three acquires, two
    // calls just count down to 1. Waiters in this process are then woken; those in other processes
    // notice at their next poll.
    if (--mutex->recursion == 0) {
        ::flock(mutex->fd, LOCK_UN);
        mutex->owner = {};
        mutex->KickWaiters();
    }
    return TRUE;
}

// Answers only the owner query, for objects that have a descriptor, and returns errors as the
// result instead of through the last error. On success *owner points into *descriptor, so it is
// valid until LocalFree gets the descriptor and must not be freed itself.
DWORD GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE type, SECURITY_INFORMATION information, PSID* owner, PSID*,
                      PACL*, PACL*, PSECURITY_DESCRIPTOR* descriptor) noexcept {
    if (type != SE_KERNEL_OBJECT || information != OWNER_SECURITY_INFORMATION || owner == nullptr ||
        descriptor == nullptr)
        return ERROR_INVALID_PARAMETER;
    const auto object = Find(handle);
    if (!object || object->fd < 0) return ERROR_INVALID_HANDLE;
    struct stat info {};
    if (::fstat(object->fd, &info) != 0) return ErrorFromErrno(errno);
    auto* made = new (std::nothrow) SecurityDescriptor{info.st_uid};
    if (made == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    *descriptor = made;
    *owner = &made->owner;
    return ERROR_SUCCESS;
}

BOOL IsWellKnownSid(PSID sid, WELL_KNOWN_SID_TYPE type) noexcept {
    // A PSID here points at a uid_t, and uid 0 stands for the local system account; other
    // well-known types give FALSE.
    return sid != nullptr && type == WinLocalSystemSid && *static_cast<const uid_t*>(sid) == 0 ? TRUE : FALSE;
}

// Takes only a descriptor made by GetSecurityInfo, or null, because it deletes the memory as that
// type.
HLOCAL LocalFree(HLOCAL memory) noexcept {
    delete static_cast<SecurityDescriptor*>(memory);
    return nullptr;
}
