// Counts the allocations of the calling thread around APOProcess. The global
// allocation functions of this executable are replaced by counting ones
// (RealTimeCounters.cpp).
#include <gtest/gtest.h>

#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "ApoTestSupport.h"
#include "RealTimeCounters.h"
#include "KivApoLog.h"
#include "kiv/platform/Registry.h"
#include "kiv/testing/TempDirectory.h"

namespace {

// Keeps the compiler from dropping an allocation it could prove unused.
void* Used(void* p) {
    // The empty asm emits no instruction, but it takes p as an input and declares memory
    // clobbered, so the optimiser has to produce the pointer and cannot cancel a malloc against
    // its free.
    asm volatile("" : : "g"(p) : "memory");
    return p;
}

// The counters see every entry of the allocator and every lock, whoever calls
// them, and the system calls of the watched thread only.
TEST(ApoRealTimeCounters, SeeEveryAllocatorLockAndSystemCall) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer's allocation hooks miss aligned allocations and operator new";
#endif
    // Releasing a non-null block counts like allocating one, so malloc plus free gives 2. For
    // locks only the acquiring calls count: unlock, init and destroy add nothing.
    const struct {
        const char* what;
        std::size_t allocations, locks;
        std::function<void()> run;
    } cases[] = {
        {"malloc and free", 2, 0, [] { std::free(Used(std::malloc(24))); }},
        {"calloc", 2, 0, [] { std::free(Used(std::calloc(3, 8))); }},
#if defined(__SANITIZE_ADDRESS__)
        {"realloc", 4, 0, [] { std::free(Used(std::realloc(Used(std::malloc(8)), 4096))); }},  // a move allocates and frees
#else
        {"realloc", 3, 0, [] { std::free(Used(std::realloc(Used(std::malloc(8)), 4096))); }},
#endif
        {"aligned_alloc", 2, 0, [] { std::free(Used(std::aligned_alloc(64, 128))); }},
        {"posix_memalign", 2, 0, [] {
             // A size of 100 is allowed here although it is no multiple of 64. p is freed only on
             // success, which gives the second count.
             void* p = nullptr;
             if (posix_memalign(&p, 64, 100) == 0) std::free(p);
         }},
        {"memalign", 2, 0, [] { std::free(Used(memalign(32, 64))); }},
        {"operator new", 2, 0, [] { delete static_cast<int*>(Used(new int(1))); }},
        {"aligned operator new", 2, 0, [] { ::operator delete(::operator new(64, std::align_val_t{64}), std::align_val_t{64}); }},
        {"std::mutex", 0, 2, [] {
             // lock and try_lock count one each, and the count is taken before the call is
             // forwarded, so it does not depend on try_lock succeeding.
             std::mutex m;
             m.lock();
             m.unlock();
             if (m.try_lock()) m.unlock();
         }},
        {"std::shared_mutex", 0, 2, [] {
             std::shared_mutex m;
             m.lock_shared();
             m.unlock_shared();
             m.lock();
             m.unlock();
         }},
        {"pthread spin lock", 0, 1, [] {
             pthread_spinlock_t l;
             pthread_spin_init(&l, PTHREAD_PROCESS_PRIVATE);
             pthread_spin_lock(&l);
             pthread_spin_unlock(&l);
             pthread_spin_destroy(&l);
         }},
    };
    for (const auto& c : cases) {
        // Starting zeroes both tallies. The std::function objects were built before this, so
        // storing them adds nothing to a case.
        KivApoTest::StartCountingAllocations();
        c.run();
        // The stop has to come before LastCountedLocks, which returns the lock tally that the stop
        // saved.
        EXPECT_EQ(KivApoTest::StopCountingAllocations(), c.allocations) << c.what;
        EXPECT_EQ(KivApoTest::LastCountedLocks(), c.locks) << c.what;
    }
    // Another thread's calls are not this thread's.
    std::size_t elsewhere = 1;
    // Counting is on here as well while the other thread counts its own two calls. With a shared
    // tally, creating the thread could disturb that 2.
    KivApoTest::StartCountingAllocations();
    std::thread([&] {
        KivApoTest::StartCountingAllocations();
        std::free(Used(std::malloc(8)));
        elsewhere = KivApoTest::StopCountingAllocations();
    }).join();
    // The result is dropped because std::thread allocates its state on this thread.
    static_cast<void>(KivApoTest::StopCountingAllocations());
    EXPECT_EQ(elsewhere, 2u);

    KivApoTest::SystemCallCounter kernel;
    // Both start at values the checks below reject, so a lambda that returned early could not pass
    // for a result.
    std::size_t none = 1, three = 0;
    bool watching = false;
    // A seccomp filter cannot be removed from a thread, so a short-lived one takes it. It is
    // joined while kernel still exists, because its calls wait for the supervisor's answer until
    // it exits.
    std::thread([&] {
        watching = kernel.WatchThisThread();
        if (!watching) return;
        kernel.Start();
        none = kernel.Stop();
        kernel.Start();
        for (int i = 0; i < 3; ++i) static_cast<void>(::getppid());
        three = kernel.Stop();
    }).join();
    ASSERT_TRUE(watching);
    EXPECT_EQ(none, 0u);
    EXPECT_EQ(three, 3u);
    static_cast<void>(::getppid());  // this thread is not watched
}

// Every path of the real-time entry, with logging at its most detailed so that
// the rate-limited and error messages are written too.
TEST(ApoRealTimePath, TenThousandCallsAllocateNothing) {
    Kiv::Testing::TempSystemRoot root;
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE,
                              u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options\\audiodg.exe",
                              0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const DWORD one = 1;
    RegSetValueExW(key, u"KivApoDebugLogs", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof(one));
    RegCloseKey(key);
    KivApoLogInit();
    // Without this level in force the detailed messages would be skipped, and a count of zero
    // would say nothing about them.
    ASSERT_EQ(KivApoLogThreshold(), 5);

    ApoHolder<KivApoSfx> processing;
    processing->SetStream(8, 2, 480, 480);
    ASSERT_TRUE(processing->ConfigureStreamBuffers());
    ApoHolder<KivApoMfx> bypassed;
    bypassed->SetStream(2, 2, 441, 441);

    // Both inputs hold 480 frames, so the count of 442 used below still lies inside input2. The
    // output's 960 floats are 480 stereo frames.
    std::vector<float> input8 = TestFrames(0, 480, 8), input2 = TestFrames(0, 480, 2), output(960);
    APO_CONNECTION_PROPERTY in8{reinterpret_cast<UINT_PTR>(input8.data()), 480, BUFFER_VALID, 0};
    APO_CONNECTION_PROPERTY in2{reinterpret_cast<UINT_PTR>(input2.data()), 441, BUFFER_VALID, 0};
    APO_CONNECTION_PROPERTY out{reinterpret_cast<UINT_PTR>(output.data()), 0, BUFFER_VALID, 0};
    APO_CONNECTION_PROPERTY* ins8[] = {&in8};
    APO_CONNECTION_PROPERTY* ins2[] = {&in2};
    APO_CONNECTION_PROPERTY* outs[] = {&out};
    APO_CONNECTION_PROPERTY* none[] = {nullptr};

    KivApoTest::StartCountingAllocations();
    for (int call = 0; call < 10000; ++call) {
        // 37 and 480 share no factor, so 480 successive calls go through each length from 1 to 480
        // once: call 0 gives 1 frame, call 1 gives 38, call 13 gives 2.
        in8.u32ValidFrameCount = 1 + static_cast<UINT32>(call * 37 % 480);
        // Silence is tested first, so call 97 is invalid but call 4850, a multiple of both 50 and
        // 97, is silent.
        in8.u32BufferFlags = call % 50 == 0 ? BUFFER_SILENT : call % 97 == 0 ? BUFFER_INVALID : BUFFER_VALID;
        processing->APOProcess(1, ins8, 1, outs);
        bypassed->APOProcess(1, ins2, 1, outs);
        if (call % 1000 == 0) {
            in2.u32ValidFrameCount = 442;  // above the maximum: refused and logged
            bypassed->APOProcess(1, ins2, 1, outs);
            // The valid count is put back before the next ordinary call.
            in2.u32ValidFrameCount = 441;
            bypassed->APOProcess(1, none, 1, outs);
        }
    }
    EXPECT_EQ(KivApoTest::StopCountingAllocations(), 0u);
    // Flushing waits until counting has stopped, so its own work stays out of the tally.
    KivApoRtLogFlush();
}

}  // namespace
