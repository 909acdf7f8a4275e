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

// Format queries answered by an object whose chain is streaming: rates,
// channel counts and float only, with the fixed side's format suggested on
// S_FALSE; the queries leave the running stream as it was.
TEST_F(ApoEndToEnd, FormatNegotiationWithTheChainRunning) {
    StoreTuning({{GUID{}, 3.0f, -9.0f}});
    ApoHolder<KivApoSfx> apo;
    InitialiseAndLock(*apo);
    if (HasFatalFailure()) return;
    const auto before = Stream(*apo, 20);

    UNCOMPRESSEDAUDIOFORMAT pcm16 = Float(2, 48000.0f, 16);
    pcm16.guidFormatType = KSDATAFORMAT_SUBTYPE_PCM;
    pcm16.dwBytesPerSampleContainer = 2;
    const struct {
        const char* what;
        bool output;  // the query's side
        UNCOMPRESSEDAUDIOFORMAT fixed, requested;
        HRESULT expected;
    } cases[] = {
        {"input, stereo 48 kHz", false, Float(2, 48000.0f), Float(2, 48000.0f), S_OK},
        {"input, stereo 44.1 kHz", false, Float(2, 44100.0f), Float(2, 44100.0f), S_OK},
        {"input, stereo 88.2 kHz", false, Float(2, 88200.0f), Float(2, 88200.0f), S_OK},
        {"input, stereo 96 kHz", false, Float(2, 96000.0f), Float(2, 96000.0f), S_OK},
        {"input, 5.1 into stereo", false, Float(2, 48000.0f), Float(6, 48000.0f), S_OK},
        {"input, rate differs from the output", false, Float(2, 48000.0f), Float(2, 44100.0f), S_FALSE},
        {"input, rate not supported", false, Float(2, 32000.0f), Float(2, 32000.0f), APOERR_FORMAT_NOT_SUPPORTED},
        {"input, rate not supported, output fine", false, Float(2, 48000.0f), Float(2, 32000.0f), S_FALSE},
        {"input, 192 kHz", false, Float(2, 48000.0f), Float(2, 192000.0f), S_FALSE},
        {"input, mono", false, Float(2, 48000.0f), Float(1, 48000.0f), S_FALSE},
        {"input, 16-bit integers", false, Float(2, 48000.0f), pcm16, S_FALSE},
        {"input, 24 valid bits", false, Float(2, 48000.0f), Float(2, 48000.0f, 24), S_FALSE},
        {"input, fixed output of 24 valid bits", false, Float(2, 48000.0f, 24), Float(2, 48000.0f), APOERR_FORMAT_NOT_SUPPORTED},
        {"input, fixed output of 6 channels", false, Float(6, 48000.0f), Float(6, 48000.0f), APOERR_FORMAT_NOT_SUPPORTED},
        {"input, fixed output of integers", false, pcm16, Float(2, 48000.0f), APOERR_FORMAT_NOT_SUPPORTED},
        {"output, stereo 48 kHz", true, Float(2, 48000.0f), Float(2, 48000.0f), S_OK},
        {"output, stereo 96 kHz", true, Float(2, 96000.0f), Float(2, 96000.0f), S_OK},
        {"output, rate differs from the input", true, Float(2, 48000.0f), Float(2, 44100.0f), S_FALSE},
        {"output, 6 channels", true, Float(6, 48000.0f), Float(6, 48000.0f), S_FALSE},
        {"output, integers", true, Float(2, 48000.0f), pcm16, S_FALSE},
        {"output, fixed input mono", true, Float(1, 48000.0f), Float(1, 48000.0f), APOERR_FORMAT_NOT_SUPPORTED},
        {"output, fixed input of integers", true, pcm16, Float(2, 48000.0f), APOERR_FORMAT_NOT_SUPPORTED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        IAudioMediaType* fixed = nullptr;
        IAudioMediaType* requested = nullptr;
        ASSERT_EQ(CreateAudioMediaTypeFromUncompressedAudioFormat(&c.fixed, &fixed), S_OK);
        ASSERT_EQ(CreateAudioMediaTypeFromUncompressedAudioFormat(&c.requested, &requested), S_OK);
        IAudioMediaType* suggestion = nullptr;
        const HRESULT hr = c.output ? apo->IsOutputFormatSupported(fixed, requested, &suggestion)
                                    : apo->IsInputFormatSupported(fixed, requested, &suggestion);
        EXPECT_EQ(hr, c.expected);
        // S_OK hands back the requested format, S_FALSE the fixed one, a refusal nothing.
        const UNCOMPRESSEDAUDIOFORMAT* expected =
            c.expected == S_OK ? &c.requested : c.expected == S_FALSE ? &c.fixed : nullptr;
        ASSERT_EQ(suggestion != nullptr, expected != nullptr);
        if (suggestion != nullptr) {
            UNCOMPRESSEDAUDIOFORMAT got{};
            EXPECT_EQ(suggestion->GetUncompressedAudioFormat(&got), S_OK);
            EXPECT_EQ(got.guidFormatType, expected->guidFormatType);
            EXPECT_EQ(got.dwSamplesPerFrame, expected->dwSamplesPerFrame);
            EXPECT_EQ(got.dwValidBitsPerSample, expected->dwValidBitsPerSample);
            EXPECT_EQ(got.fFramesPerSecond, expected->fFramesPerSecond);
            suggestion->Release();
        }
        fixed->Release();
        requested->Release();
    }

    // The stream went on as before: the same delay and the tuning's gain.
    m_held.clear();
    const auto after = Stream(*apo, 100);
    for (std::size_t p = 0; p < m_held.size(); ++p) EXPECT_EQ(m_held[p], 256u) << p;
    const auto gain = GainDb(after, 24000, 48000);
    EXPECT_NEAR(gain[0], -6.0, 0.1);
    EXPECT_NEAR(gain[1], -6.0, 0.1);
    apo->UnlockForProcess();
}

// The start-up pre-fill and the FIFO delay of each locked period size, with
// the tuned chain in the path: the output is the filtered input after exactly
// `delay` frames of silence (the chain adds none), and the FIFOs hold those
// frames on every call.
TEST_F(ApoEndToEnd, FifoPreFillAndDelayHoldWithTheChainRunning) {
    StoreTuning({{GUID{}, 3.0f, -9.0f}});
    const struct {
        std::uint32_t maxFrames;
        std::uint32_t inputPreFill, outputPreFill;
    } cases[] = {{128, 256, 0}, {256, 0, 0}, {441, 0, 256}, {480, 0, 256}, {512, 0, 0}, {1024, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.maxFrames);
        ApoHolder<KivApoSfx> apo;
        ApoEndpointTest::InitialiseAndLock(*apo, c.maxFrames);
        if (HasFatalFailure()) return;
        EXPECT_EQ(apo->InputFifo().GetFillFrames(), c.inputPreFill);
        EXPECT_EQ(apo->OutputFifo().GetFillFrames(), c.outputPreFill);
        HNSTIME latency = -1;
        EXPECT_EQ(apo->GetLatency(&latency), S_OK);
        EXPECT_EQ(latency, 0);
        const std::uint32_t delay = c.inputPreFill + c.outputPreFill;

        std::vector<float> output;
        for (std::uint32_t p = 0; p < 24; ++p) {
            std::vector<float> samples(std::size_t{c.maxFrames} * 2);
            for (std::uint32_t f = 0; f < c.maxFrames; ++f) {
                const double t = double(std::uint64_t(p) * c.maxFrames + f) / 48000.0;
                samples[2 * f] = samples[2 * f + 1] = float(0.5 * std::cos(2.0 * M_PI * 1000.0 * t));
            }
            Period period(std::move(samples), c.maxFrames, 2);
            period.Run(*apo);
            ASSERT_EQ(period.out.u32ValidFrameCount, c.maxFrames);
            output.insert(output.end(), period.output.begin(), period.output.begin() + 2 * c.maxFrames);
            EXPECT_EQ(apo->HeldFrames(), delay) << "period " << p;
        }
        std::size_t first = 0;
        while (first < output.size() / 2 && output[2 * first] == 0.0f) ++first;
        EXPECT_EQ(first, delay);
        apo->UnlockForProcess();
    }
}

}  // namespace
