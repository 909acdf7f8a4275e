// A million engine periods through a processing object on a stored endpoint
// while the hub rewrites its settings every 10 ms: the store watcher delivers
// the common store's changes on its own thread, as the engine's notification
// thread does, so compiles and content-mode switches run alongside. The
// streaming thread allocates, locks and calls into the kernel not once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <iostream>
#include <thread>

#include "EndpointTestSupport.h"
#include "KivApoLog.h"
#include "RealTimeCounters.h"
#include "kiv/platform/PropertyStoreWatcher.h"

namespace {

using namespace KivChainTest;

// Short periods: many calls per block, and a million of them well inside the
// time a test may take under AddressSanitizer.
constexpr std::uint32_t kPeriod = 32;
constexpr std::uint32_t kCalls = 1000000;
constexpr std::uint32_t kWindowCalls = 150;  // 100 ms of audio
constexpr std::uint32_t kTonePeriod = 48;    // 1 kHz at 48 kHz

class ApoRealTimeStream : public ApoEndpointTest {};

TEST_F(ApoRealTimeStream, MillionCallsWhileSettingsChangeAllocateLockAndCallNothing) {
    // Logging as shipped: the detailed level of earlier tests is not kept.
    KivApoLogInit();
    StoreTuning({{GUID{}, 3.0f, -9.0f}});
    ApoHolder<KivApoSfx> apo;
    InitialiseAndLock(*apo, kPeriod);
    if (HasFatalFailure()) return;

    std::atomic<std::uint32_t> notifications{0};
    std::atomic<std::uint32_t> writes{0};
    std::atomic<bool> stop{false};
    bool watching = false;
    std::size_t allocations = 0, locks = 0, systemCalls = 0;
    std::string calls;
    std::size_t sanitizerCalls = 0;
    std::vector<double> windowEnergy;
    windowEnergy.reserve(kCalls / kWindowCalls + 1);
    {
        Kiv::Platform::PropertyStoreWatcher watcher(
            [&](const Kiv::Platform::PropertyStoreId& store, const PROPERTYKEY& key) {
                Deliver(*apo, key, store.storeClassId);
                notifications.fetch_add(1);
            });
        ASSERT_EQ(watcher.Watch({kEndpointId, Kiv::Platform::StoreKind::Effects, kProduct}), S_OK);

        // The hub: a new set every 10 ms, the music mode +-12 dB at 1 kHz and
        // the common scope flat, with the active mode switching between music
        // and movie (which falls back to the common scope).
        std::thread hub([&] {
            auto next = std::chrono::steady_clock::now();
            for (std::uint32_t i = 0; !stop.load(); ++i) {
                const float db = i % 2 == 0 ? 6.0f : -6.0f;
                StoreTuning({{GUID{}, db, -db}, {kMusic, db, db}}, i % 3 == 0 ? kMusic : kMovie);
                writes.fetch_add(1);
                next += std::chrono::milliseconds(10);
                std::this_thread::sleep_until(next);
            }
        });

        KivApoTest::SystemCallCounter kernel;
        std::thread streaming([&] {
            float tone[kTonePeriod];
            for (std::uint32_t f = 0; f < kTonePeriod; ++f) tone[f] = float(0.5 * std::cos(2.0 * M_PI * f / kTonePeriod));
            Period period(std::vector<float>(std::size_t{kPeriod} * 2), kPeriod, 2);
            watching = kernel.WatchThisThread();
            if (!watching) return;
            kernel.Start();
            KivApoTest::StartCountingAllocations();
            double energy = 0.0;
            std::uint64_t frame = 0;
            for (std::uint32_t call = 0; call < kCalls; ++call) {
                // The call builds its output in place: every period starts afresh.
                for (std::uint32_t f = 0; f < kPeriod; ++f)
                    period.input[2 * f] = period.input[2 * f + 1] = tone[(frame + f) % kTonePeriod];
                period.in.u32ValidFrameCount = kPeriod;
                period.in.u32BufferFlags = BUFFER_VALID;
                period.Run(*apo);
                frame += kPeriod;
                for (std::uint32_t f = 0; f < kPeriod; ++f) energy += double(period.output[2 * f]) * period.output[2 * f];
                if ((call + 1) % kWindowCalls == 0) {
                    windowEnergy.push_back(energy);
                    energy = 0.0;
                }
            }
            allocations = KivApoTest::StopCountingAllocations();
            locks = KivApoTest::LastCountedLocks();
            systemCalls = kernel.Stop();
            calls = kernel.CountedCalls();
            sanitizerCalls = kernel.SanitizerCalls();
        });
        streaming.join();
        stop.store(true);
        hub.join();
    }
    ASSERT_TRUE(watching) << "the kernel refused a seccomp filter with a listener";
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(locks, 0u);
    EXPECT_EQ(systemCalls, 0u) << "system call numbers: " << calls;
    if (sanitizerCalls != 0) std::cout << "system calls of the sanitizer's own checks: " << sanitizerCalls << "\n";
    EXPECT_EQ(apo->HeldFrames(), 256u) << "the input pre-fill is the stream's whole delay";

    // The settings changed all along and reached the stream: the 1 kHz level
    // went to both ends of the tuning (+12 and -12 dB against the input), on
    // top of the dialog enhancement's lift of the (here mono) signal.
    EXPECT_GE(writes.load(), 20u);
    EXPECT_GE(notifications.load(), writes.load());
    ASSERT_GT(windowEnergy.size(), 2u);
    const double input = 0.25 / 2.0 * kWindowCalls * kPeriod;
    const double dialogDb = DialogGainDb(kDialogLevel, 1.0, 1.0, 1000.0)[0];
    const auto [low, high] = std::minmax_element(windowEnergy.begin() + 1, windowEnergy.end());
    EXPECT_GT(10.0 * std::log10(*high / input), 12.0 + dialogDb - 1.0);
    EXPECT_LT(10.0 * std::log10(*low / input), -12.0 + dialogDb + 1.0);
    apo->UnlockForProcess();
}

}  // namespace
