// The counters of RealTimeCounters.h. Under a sanitizer, which owns the
// allocator, the sanitizer's allocation hooks count; otherwise the malloc
// family is replaced here and forwards to glibc's own entry points. The lock
// functions are interposed in both cases and forward to the next definition
// (the sanitizer's interceptor or the C library).
#include "RealTimeCounters.h"

#include <dlfcn.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KIV_SANITIZER_ALLOCATOR 1
// The runtime's hook installer (the compiler's headers do not declare it).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*onAllocate)(const volatile void*, std::size_t),
                                                         void (*onFree)(const volatile void*));
#endif

namespace {

thread_local bool t_counting = false;
thread_local std::size_t t_allocations = 0;
thread_local std::size_t t_locks = 0;
thread_local std::size_t t_lastLocks = 0;

inline void CountAllocation() {
    if (t_counting) ++t_allocations;
}
inline void CountLock() {
    if (t_counting) ++t_locks;
}

// The next definition of a lock function, looked up once. Any thread may be
// first: the cache is atomic (a plain static is a race, and a guarded one
// would enter __cxa_guard_acquire, which is interposed here too).
template <typename F>
F Next(std::atomic<F>& cache, const char* name) {
    F next = cache.load(std::memory_order_acquire);
    if (next == nullptr) {
        next = reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
        cache.store(next, std::memory_order_release);
    }
    return next;
}

// Set while the watched thread runs a sanitizer's own check, whose system
// calls are the sanitizer's and not the code's.
thread_local bool t_watched = false;
std::atomic<bool> g_inSanitizerCheck{false};

// A call made by a sanitizer runtime itself (its own locks and probes).
bool IsSanitizerRuntime(std::uint64_t instruction) {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(instruction), &info) == 0 || info.dli_fname == nullptr) return false;
    const std::string_view library = info.dli_fname;
    return library.find("libasan") != library.npos || library.find("libubsan") != library.npos ||
           library.find("libtsan") != library.npos;
}

#if defined(KIV_SANITIZER_ALLOCATOR)
void OnAllocate(const volatile void*, std::size_t) { CountAllocation(); }
void OnFree(const volatile void* p) {
    if (p != nullptr) CountAllocation();
}
const int g_hooks = __sanitizer_install_malloc_and_free_hooks(&OnAllocate, &OnFree);
#endif

}  // namespace

#if !defined(KIV_SANITIZER_ALLOCATOR)
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void __libc_free(void*);
void* __libc_memalign(std::size_t, std::size_t);
void* __libc_valloc(std::size_t);
void* __libc_pvalloc(std::size_t);

void* malloc(std::size_t size) {
    CountAllocation();
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
    CountAllocation();
    return __libc_calloc(count, size);
}
void* realloc(void* p, std::size_t size) {
    CountAllocation();
    return __libc_realloc(p, size);
}
void* reallocarray(void* p, std::size_t count, std::size_t size) {
    CountAllocation();
    std::size_t total = 0;
    if (__builtin_mul_overflow(count, size, &total)) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_realloc(p, total);
}
void free(void* p) {
    if (p != nullptr) CountAllocation();
    __libc_free(p);
}
void* memalign(std::size_t alignment, std::size_t size) {
    CountAllocation();
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
    CountAllocation();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
    CountAllocation();
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
    void* p = __libc_memalign(alignment, size);
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}
void* valloc(std::size_t size) {
    CountAllocation();
    return __libc_valloc(size);
}
void* pvalloc(std::size_t size) {
    CountAllocation();
    return __libc_pvalloc(size);
}
}
#endif

// Every lock function the tree or its libraries reach: each counts, then
// forwards.
#define KIV_INTERPOSE_LOCK(name, params, args)                      \
    extern "C" int name params {                                    \
        static std::atomic<int(*) params> next{nullptr};            \
        CountLock();                                                \
        return Next(next, #name) args;                              \
    }

KIV_INTERPOSE_LOCK(pthread_mutex_lock, (pthread_mutex_t * m), (m))
KIV_INTERPOSE_LOCK(pthread_mutex_trylock, (pthread_mutex_t * m), (m))
KIV_INTERPOSE_LOCK(pthread_mutex_timedlock, (pthread_mutex_t * m, const struct timespec* t), (m, t))
KIV_INTERPOSE_LOCK(pthread_mutex_clocklock, (pthread_mutex_t * m, clockid_t c, const struct timespec* t), (m, c, t))
KIV_INTERPOSE_LOCK(pthread_rwlock_rdlock, (pthread_rwlock_t * l), (l))
KIV_INTERPOSE_LOCK(pthread_rwlock_wrlock, (pthread_rwlock_t * l), (l))
KIV_INTERPOSE_LOCK(pthread_rwlock_tryrdlock, (pthread_rwlock_t * l), (l))
KIV_INTERPOSE_LOCK(pthread_rwlock_trywrlock, (pthread_rwlock_t * l), (l))
KIV_INTERPOSE_LOCK(pthread_spin_lock, (pthread_spinlock_t * l), (l))
KIV_INTERPOSE_LOCK(pthread_spin_trylock, (pthread_spinlock_t * l), (l))
KIV_INTERPOSE_LOCK(pthread_cond_wait, (pthread_cond_t * c, pthread_mutex_t* m), (c, m))
KIV_INTERPOSE_LOCK(pthread_cond_timedwait, (pthread_cond_t * c, pthread_mutex_t* m, const struct timespec* t),
                   (c, m, t))
KIV_INTERPOSE_LOCK(pthread_cond_clockwait,
                   (pthread_cond_t * c, pthread_mutex_t* m, clockid_t k, const struct timespec* t), (c, m, k, t))
KIV_INTERPOSE_LOCK(sem_wait, (sem_t * s), (s))
KIV_INTERPOSE_LOCK(sem_trywait, (sem_t * s), (s))
KIV_INTERPOSE_LOCK(sem_timedwait, (sem_t * s, const struct timespec* t), (s, t))
// A function-local static's first use.
KIV_INTERPOSE_LOCK(__cxa_guard_acquire, (__cxxabiv1::__guard * g), (g))

#undef KIV_INTERPOSE_LOCK

#if defined(__SANITIZE_ADDRESS__)
// UndefinedBehaviorSanitizer's check of a polymorphic object's type on a miss
// of its type cache probes the object's memory through a pipe.
#define KIV_INTERPOSE_SANITIZER_CHECK(name)                                   \
    extern "C" void name(void* data, std::uintptr_t pointer, std::uintptr_t hash) { \
        static std::atomic<void (*)(void*, std::uintptr_t, std::uintptr_t)> next{nullptr}; \
        if (t_watched) g_inSanitizerCheck.store(true);                         \
        Next(next, #name)(data, pointer, hash);                                 \
        if (t_watched) g_inSanitizerCheck.store(false);                        \
    }
KIV_INTERPOSE_SANITIZER_CHECK(__ubsan_handle_dynamic_type_cache_miss)
KIV_INTERPOSE_SANITIZER_CHECK(__ubsan_handle_dynamic_type_cache_miss_abort)
#undef KIV_INTERPOSE_SANITIZER_CHECK
#endif

void KivApoTest::StartCountingAllocations() {
    t_allocations = 0;
    t_locks = 0;
    t_counting = true;
}

std::size_t KivApoTest::StopCountingAllocations() {
    t_counting = false;
    t_lastLocks = t_locks;
    return t_allocations;
}

std::size_t KivApoTest::LastCountedLocks() { return t_lastLocks; }

KivApoTest::SystemCallCounter::SystemCallCounter() : m_supervisor([this] { Supervise(); }) {}

KivApoTest::SystemCallCounter::~SystemCallCounter() {
    m_stop.store(true);
    m_supervisor.join();
    if (m_listener.load() >= 0) ::close(m_listener.load());
}

bool KivApoTest::SystemCallCounter::WatchThisThread() {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    sock_filter every[] = {BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF)};
    sock_fprog program{1, every};
    const long fd = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program);
    if (fd < 0) return false;
    m_listener.store(static_cast<int>(fd));
    t_watched = true;
    return true;
}

// Runs from construction on, so that the watched thread's first call after
// the filter finds it; ends once the watched thread has.
void KivApoTest::SystemCallCounter::Supervise() {
    alignas(8) unsigned char request[512];
    alignas(8) unsigned char response[512];
    seccomp_notif_sizes sizes{};
    if (::syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0 || sizes.seccomp_notif > sizeof(request) ||
        sizes.seccomp_notif_resp > sizeof(response))
        return;
    while (!m_stop.load()) {
        const int fd = m_listener.load();
        if (fd < 0) {
            ::usleep(1000);
            continue;
        }
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 20) <= 0 || (ready.revents & POLLIN) == 0) continue;
        std::fill(std::begin(request), std::end(request), 0);
        auto* call = reinterpret_cast<seccomp_notif*>(request);
        if (::ioctl(fd, SECCOMP_IOCTL_NOTIF_RECV, call) != 0) continue;
        // The watched thread waits in this call, so the flag is as it set it.
        if (m_counting.load()) {
            if (g_inSanitizerCheck.load() || IsSanitizerRuntime(call->data.instruction_pointer)) {
                m_sanitizerCount.fetch_add(1);
            } else {
                const std::size_t at = m_count.fetch_add(1);
                if (at < m_numbers.size()) m_numbers[at].store(call->data.nr);
            }
        }
        std::fill(std::begin(response), std::end(response), 0);
        auto* answer = reinterpret_cast<seccomp_notif_resp*>(response);
        answer->id = call->id;
        answer->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        ::ioctl(fd, SECCOMP_IOCTL_NOTIF_SEND, answer);
    }
}

std::string KivApoTest::SystemCallCounter::CountedCalls() const {
    std::string numbers;
    for (std::size_t i = 0; i < std::min(m_count.load(), m_numbers.size()); ++i) {
        if (i != 0) numbers += ' ';
        numbers += std::to_string(m_numbers[i].load());
    }
    return numbers;
}
