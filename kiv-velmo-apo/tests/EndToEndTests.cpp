// A processing object initialised on an endpoint whose stores the hub's own
// store layer wrote, streaming through its effect chain (plug-in folder of
// the ChainEnvironment of this executable).
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <thread>

#include "EndpointTestSupport.h"
#include "RealTimeCounters.h"

namespace {

using namespace KivChainTest;

constexpr std::uint32_t kPeriod = 480;

// Goertzel power of `hz` in one channel of interleaved samples from `first` on.
double tonePower(const std::vector<float>& samples, std::uint32_t channels, std::uint32_t channel, std::size_t first,
                 double hz) {
    const double w = 2.0 * M_PI * hz / 48000.0;
    std::complex<double> sum = 0.0;
    const std::size_t frames = samples.size() / channels;
    for (std::size_t f = first; f < frames; ++f) sum += double(samples[f * channels + channel]) * std::polar(1.0, -w * double(f));
    return std::norm(sum);
}

class ApoEndToEnd : public ApoEndpointTest {
protected:
    void InitialiseAndLock(KivApoSfx& apo) { ApoEndpointTest::InitialiseAndLock(apo, kPeriod); }

    // Streams `periods` periods of a 1 kHz sine (0.5 left, 0.25 right); the
    // output, interleaved. `between` runs before each period.
    std::vector<float> Stream(KivApoSfx& apo, int periods, const std::function<void(int)>& between = {}) {
        std::vector<float> output;
        for (int p = 0; p < periods; ++p) {
            if (between) between(p);
            std::vector<float> samples(std::size_t{kPeriod} * 2);
            for (std::uint32_t f = 0; f < kPeriod; ++f) {
                const double t = double(std::uint64_t(p) * kPeriod + f) / 48000.0;
                samples[2 * f] = float(0.5 * std::sin(2.0 * M_PI * 1000.0 * t));
                samples[2 * f + 1] = float(0.25 * std::sin(2.0 * M_PI * 1000.0 * t));
            }
            Period period(std::move(samples), kPeriod, 2);
            period.Run(apo);
            EXPECT_EQ(period.out.u32ValidFrameCount, kPeriod);
            output.insert(output.end(), period.output.begin(), period.output.begin() + 2 * kPeriod);
            m_held.push_back(apo.HeldFrames());
        }
        return output;
    }

    // Output / input level at 1 kHz, per channel, from frame `first` to the end.
    static std::array<double, 2> GainDb(const std::vector<float>& output, std::size_t first, std::size_t last) {
        std::vector<float> window(output.begin() + 2 * first, output.begin() + 2 * last);
        std::array<double, 2> gain{};
        const double n = double(last - first);
        for (std::uint32_t c = 0; c < 2; ++c) {
            const double amplitude = c == 0 ? 0.5 : 0.25;
            const double expected = amplitude * amplitude * n * n / 4.0;
            gain[c] = 10.0 * std::log10(tonePower(window, 2, c, 0, 1000.0) / expected);
        }
        return gain;
    }

    std::vector<std::uint32_t> m_held;
};

TEST_F(ApoEndToEnd, ProcessesTheStoredTuningBehindTheFifos) {
    StoreTuning({{GUID{}, 3.0f, -9.0f}});
    ApoHolder<KivApoSfx> apo;
    InitialiseAndLock(*apo);
    // Registered for the endpoint's store changes under the product's context.
    APO_NOTIFICATION_DESCRIPTOR* registrations = nullptr;
    DWORD count = 0;
    ASSERT_EQ(apo->GetApoNotificationRegistrationInfo(&registrations, &count), S_OK);
    ASSERT_EQ(count, 3u);
    ASSERT_NE(registrations, nullptr);
    EXPECT_EQ(registrations[0].type, APO_NOTIFICATION_TYPE_SYSTEM_EFFECTS_PROPERTY_CHANGE);
    EXPECT_EQ(registrations[0].audioSystemEffectsPropertyChange.propertyStoreContext, kProduct);
    EXPECT_EQ(registrations[1].type, APO_NOTIFICATION_TYPE_ENDPOINT_PROPERTY_CHANGE);
    EXPECT_EQ(registrations[2].type, APO_NOTIFICATION_TYPE_ENDPOINT_VOLUME);
    registrations[0].audioSystemEffectsPropertyChange.device->Release();
    registrations[1].audioEndpointPropertyChange.device->Release();
    registrations[2].audioEndpointVolume.device->Release();
    CoTaskMemFree(registrations);

    const auto output = Stream(*apo, 100);  // 1 s

    // The pre-fill of 480-frame periods: one block of silence, then the
    // stream; the FIFOs hold the same frames as without the chain.
    for (std::size_t f = 0; f < 256; ++f) ASSERT_EQ(output[2 * f], 0.0f) << f;
    EXPECT_NE(output[2 * 260], 0.0f);
    for (std::size_t p = 0; p < m_held.size(); ++p) EXPECT_EQ(m_held[p], 256u) << p;

    // 1 kHz over the second half (a whole number of periods of the tone):
    // 3 - 9 dB on both channels.
    const auto gain = GainDb(output, 24000, 48000);
    EXPECT_NEAR(gain[0], -6.0, 0.1);
    EXPECT_NEAR(gain[1], -6.0, 0.1);
    apo->UnlockForProcess();
}

TEST_F(ApoEndToEnd, StoreChangesMidStreamReachTheNextBlocks) {
    StoreTuning({{GUID{}, 3.0f, -9.0f}});
    ApoHolder<KivApoSfx> apo;
    InitialiseAndLock(*apo);
    const PROPERTYKEY stateKey = StateDescriptorKey(GuidToKivUuid(kProduct));
    const PROPERTYKEY modeKey = ActiveContentModeKey(GuidToKivUuid(kProduct));
    // 50 periods per step; the gain over each step's last 30 (whole tone periods).
    auto step = [&](const std::function<void()>& change) {
        change();
        const auto output = Stream(*apo, 50);
        return GainDb(output, 20 * kPeriod, 50 * kPeriod);
    };
    auto gain = step([] {});
    EXPECT_NEAR(gain[0], -6.0, 0.1);

    // The hub is still writing: the descriptor is not ready and nothing changes.
    gain = step([&] {
        StoreTuning({{GUID{}, 0.0f, 6.0f}}, kMovie, false);
        Notify(*apo, stateKey);
    });
    EXPECT_NEAR(gain[0], -6.0, 0.1);
    EXPECT_NEAR(gain[1], -6.0, 0.1);

    // The finished set reaches the stream.
    gain = step([&] {
        StoreTuning({{GUID{}, 0.0f, 6.0f}, {kMusic, -2.0f, -1.0f}});
        Notify(*apo, stateKey);
    });
    EXPECT_NEAR(gain[0], 6.0, 0.1);
    EXPECT_NEAR(gain[1], 6.0, 0.1);

    // A content-mode change switches to that mode's set, with nothing recompiled.
    gain = step([&] {
        Hub([](IKivEndpoint& endpoint) { endpoint.SetActiveContentMode(GuidToKivUuid(kMusic)); });
        Notify(*apo, modeKey);
    });
    ASSERT_NE(apo->CurrentContentMode(), nullptr);
    EXPECT_EQ(*apo->CurrentContentMode(), kMusic);
    EXPECT_NEAR(gain[0], -3.0, 0.1);
    EXPECT_NEAR(gain[1], -3.0, 0.1);

    // The nil mode switches the effects off.
    gain = step([&] {
        Hub([](IKivEndpoint& endpoint) { endpoint.SetActiveContentMode(GuidToKivUuid(GUID{})); });
        Notify(*apo, modeKey);
    });
    EXPECT_NEAR(gain[0], 0.0, 0.05);
    EXPECT_NEAR(gain[1], 0.0, 0.05);
    apo->UnlockForProcess();
}

TEST_F(ApoEndToEnd, ProcessingAllocatesNothingWhileSettingsChange) {
    StoreTuning({{GUID{}, 3.0f, -9.0f}});
    ApoHolder<KivApoSfx> apo;
    InitialiseAndLock(*apo);
    const PROPERTYKEY stateKey = StateDescriptorKey(GuidToKivUuid(kProduct));
    const PROPERTYKEY modeKey = ActiveContentModeKey(GuidToKivUuid(kProduct));
    Period period(TestFrames(0, kPeriod, 2), kPeriod, 2);
    std::size_t allocations = 0, locks = 0;
    for (int p = 0; p < 400; ++p) {
        if (p % 10 == 5) {
            // New sets and content modes arrive between periods, from the hub
            // and the notification thread (not counted: this thread's calls only).
            const float db = (p / 10) % 2 == 0 ? 6.0f : -6.0f;
            StoreTuning({{GUID{}, db, -db}, {kMusic, db, db}}, (p / 10) % 3 == 0 ? kMusic : kMovie);
            Notify(*apo, stateKey);
            Notify(*apo, modeKey);
        }
        KivApoTest::StartCountingAllocations();
        period.Run(*apo);
        allocations += KivApoTest::StopCountingAllocations();
        locks += KivApoTest::LastCountedLocks();
    }
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(locks, 0u);
    EXPECT_TRUE(apo->IsEffectChainRunning());
    apo->UnlockForProcess();
}

}  // namespace
