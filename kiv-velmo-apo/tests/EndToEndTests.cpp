// A processing object initialised on an endpoint whose stores the hub's own
// store layer wrote, streaming through its effect chain (plug-in folder of
// the ChainEnvironment of this executable).
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <complex>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <thread>

#include "EndpointTestSupport.h"
#include "RealTimeCounters.h"
#include "kiv/platform/EventLog.h"
#include "kiv/platform/Synchronization.h"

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
    using ApoEndpointTest::InitialiseAndLock;
    using ApoEndpointTest::Lock;
    template <class Apo>
    void Lock(Apo& apo) { ApoEndpointTest::Lock(apo, kPeriod); }
    template <class Apo>
    void InitialiseAndLock(Apo& apo) { ApoEndpointTest::InitialiseAndLock(apo, kPeriod); }

    // Streams `periods` periods of a 1 kHz sine (0.5 left, 0.25 right); the
    // output, interleaved. `between` runs before each period.
    template <class Apo>
    std::vector<float> Stream(Apo& apo, int periods, const std::function<void(int)>& between = {}) {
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

    // The stream's gain at 1 kHz per channel with both equalizers at `eqDb`
    // together and the dialog enhancement at `dialogLevel`.
    static std::array<double, 2> Expected(double eqDb, double dialogLevel = kDialogLevel) {
        const auto dialog = DialogGainDb(dialogLevel, 0.5, 0.25, 1000.0);
        return {eqDb + dialog[0], eqDb + dialog[1]};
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
    // 3 - 9 dB on both channels, and the dialog enhancement's lift of the mid.
    const auto gain = GainDb(output, 24000, 48000);
    const auto expected = Expected(-6.0);
    EXPECT_NEAR(gain[0], expected[0], 0.1);
    EXPECT_NEAR(gain[1], expected[1], 0.1);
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
    EXPECT_NEAR(gain[0], Expected(-6.0)[0], 0.1);

    // The hub is still writing: the descriptor is not ready and nothing changes.
    gain = step([&] {
        StoreTuning({{GUID{}, 0.0f, 6.0f, 0.2f}}, kMovie, false);
        Notify(*apo, stateKey);
    });
    EXPECT_NEAR(gain[0], Expected(-6.0)[0], 0.1);
    EXPECT_NEAR(gain[1], Expected(-6.0)[1], 0.1);

    // The finished set reaches the stream.
    gain = step([&] {
        StoreTuning({{GUID{}, 0.0f, 6.0f}, {kMusic, -2.0f, -1.0f, 0.2f}});
        Notify(*apo, stateKey);
    });
    EXPECT_NEAR(gain[0], Expected(6.0)[0], 0.1);
    EXPECT_NEAR(gain[1], Expected(6.0)[1], 0.1);

    // A content-mode change switches to that mode's set, with nothing recompiled.
    gain = step([&] {
        Hub([](IKivEndpoint& endpoint) { endpoint.SetActiveContentMode(GuidToKivUuid(kMusic)); });
        Notify(*apo, modeKey);
    });
    ASSERT_NE(apo->CurrentContentMode(), nullptr);
    EXPECT_EQ(*apo->CurrentContentMode(), kMusic);
    EXPECT_NEAR(gain[0], Expected(-3.0, 0.2)[0], 0.1);
    EXPECT_NEAR(gain[1], Expected(-3.0, 0.2)[1], 0.1);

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
            StoreTuning({{GUID{}, db, -db}, {kMusic, db, db, db > 0 ? 1.0f : 0.2f}}, (p / 10) % 3 == 0 ? kMusic : kMovie);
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

// The user's switch for the endpoint's enhancements, read when the stream is
// locked: switched off, every effect runs disabled on its defaults for the
// rest of the object's life, whatever the hub stores later.
TEST_F(ApoEndToEnd, EnhancementsSwitchedOffInWindowsLeaveEveryEffectDisabled) {
    struct Case {
        const char* name;
        std::optional<std::uint32_t> disableSysFx;
    };
    const Case cases[] = {{"not set", std::nullopt}, {"0", 0u}, {"1", 1u}, {"7", 7u}};
    const PROPERTYKEY stateKey = StateDescriptorKey(GuidToKivUuid(kProduct));
    const PROPERTYKEY modeKey = ActiveContentModeKey(GuidToKivUuid(kProduct));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetDeviceProperty(MakeEndpointPropertyKey(1), c.disableSysFx);
        StoreTuning({{GUID{}, 3.0f, -9.0f}});
        ApoHolder<KivApoSfx> apo;
        InitialiseAndLock(*apo);
        const bool off = c.disableSysFx.value_or(0) != 0;
        EXPECT_EQ(apo->DisableState(), off ? 1u : 0u);
        auto gain = GainDb(Stream(*apo, 50), 20 * kPeriod, 50 * kPeriod);
        EXPECT_NEAR(gain[0], off ? 0.0 : Expected(-6.0)[0], 0.1);
        EXPECT_NEAR(gain[1], off ? 0.0 : Expected(-6.0)[1], 0.1);
        for (const SdkChainEntry& entry : m_chain) EXPECT_EQ(apo->GetProcessorList()->IsSdkEnabled(entry.run), !off);

        // A new set and another content mode reach only an object left on.
        StoreTuning({{GUID{}, 0.0f, 6.0f}, {kMusic, -2.0f, -1.0f}}, kMusic);
        Notify(*apo, stateKey);
        Notify(*apo, modeKey);
        gain = GainDb(Stream(*apo, 50), 20 * kPeriod, 50 * kPeriod);
        EXPECT_NEAR(gain[0], off ? 0.0 : Expected(-3.0)[0], 0.1);
        for (const SdkChainEntry& entry : m_chain) EXPECT_EQ(apo->GetProcessorList()->IsSdkEnabled(entry.run), !off);
        apo->UnlockForProcess();

        // Switched on again: the object stays as it was.
        SetDeviceProperty(MakeEndpointPropertyKey(1), std::nullopt);
        Lock(*apo);
        gain = GainDb(Stream(*apo, 50), 20 * kPeriod, 50 * kPeriod);
        EXPECT_NEAR(gain[0], off ? 0.0 : Expected(-3.0)[0], 0.1);
        apo->UnlockForProcess();
    }
}

// Without a content mode the object passes the stream through unprocessed
// and undelayed; the first mode read, by a notification or the next lock,
// starts the effects.
// An endpoint of its own that the hub never wrote to, named after the
// others so that it ends the device collection; unlisted afterwards.
class ApoEndToEndFreshEndpoint : public ApoEndToEnd {
protected:
    ApoEndToEndFreshEndpoint() {
        m_id = u"{0.0.0.00000000}.{e2e2e2e2-0000-0000-0000-000000000002}";
        m_endpointGuid = u"{0BBDD0B1-7731-7448-99E1-5EBE8F814427}";
    }
    void TearDown() override {
        EXPECT_EQ(Kiv::Platform::RemoveEndpoint(m_id), S_OK);
        ApoEndToEnd::TearDown();
    }
};

TEST_F(ApoEndToEndFreshEndpoint, NoContentModeBypassesUntilOneIsRead) {
    const PROPERTYKEY modeKey = ActiveContentModeKey(GuidToKivUuid(kProduct));
    // Two objects lock before the hub stored anything.
    ApoHolder<KivApoSfx> notified, relocked;
    for (KivApoSfx* apo : {&*notified, &*relocked}) {
        Initialise(*apo);
        Lock(*apo);
        EXPECT_EQ(apo->CurrentContentMode(), nullptr);
        const auto passed = Stream(*apo, 10);
        EXPECT_TRUE(apo->IsBypassProcessing());
        EXPECT_TRUE(apo->IsNoContentMode());
        for (std::uint32_t f = 0; f < 10 * kPeriod; ++f) {
            const double t = double(f) / 48000.0;
            ASSERT_EQ(passed[2 * f], float(0.5 * std::sin(2.0 * M_PI * 1000.0 * t))) << f;
        }
    }
    relocked->UnlockForProcess();
    StoreTuning({{GUID{}, 3.0f, -9.0f}});

    // The content-mode notification starts the effects mid-stream.
    Notify(*notified, modeKey);
    auto gain = GainDb(Stream(*notified, 50), 20 * kPeriod, 50 * kPeriod);
    EXPECT_FALSE(notified->IsBypassProcessing());
    EXPECT_FALSE(notified->IsNoContentMode());
    EXPECT_NEAR(gain[0], Expected(-6.0)[0], 0.1);
    EXPECT_NEAR(gain[1], Expected(-6.0)[1], 0.1);
    notified->UnlockForProcess();

    // A stream bypassed for want of a mode does not keep the next one from
    // processing: that lock reads the mode the hub stored meanwhile.
    Lock(*relocked);
    gain = GainDb(Stream(*relocked, 50), 20 * kPeriod, 50 * kPeriod);
    EXPECT_FALSE(relocked->IsBypassProcessing());
    EXPECT_NEAR(gain[0], Expected(-6.0)[0], 0.1);
    relocked->UnlockForProcess();
}

// The sample configuration with the speakers' mfx chain made of the content
// equalizer on the audio DSP (fake proxy A) ahead of the parametric one.
class ApoEndToEndOffload : public ApoEndToEnd {
protected:
    void SetUp() override {
        ApoEndToEnd::SetUp();
        m_document = Kiv::Platform::MapWindowsPath(kKivApoPlatformConfigurationFile);
        std::ifstream in(m_document);
        m_sample.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        std::string offload = m_sample;
        const std::string chain = "<mfx>\n            <sdk-signal-chain>\n";
        const std::string ceq = "<sdk-uuid>A2BD02E5-B497-4EDC-B3CD-8CEBFB19E377</sdk-uuid>";
        // The speakers' mfx chain becomes the two equalizers alone.
        const auto at = offload.find(chain);
        ASSERT_NE(at, std::string::npos);
        const auto end = offload.find("</sdk-signal-chain>", at);
        ASSERT_NE(end, std::string::npos);
        offload.replace(at + chain.size(), end - (at + chain.size()),
                        "              <sdk-chain-item><sdk-xml-id>content-eq</sdk-xml-id></sdk-chain-item>\n"
                        "              <sdk-chain-item><sdk-xml-id>parametric-eq</sdk-xml-id></sdk-chain-item>\n"
                        "            ");
        const auto sdk = offload.find(ceq);
        ASSERT_NE(sdk, std::string::npos);
        offload.insert(sdk + ceq.size(), "<proxy-uuid>6C0F5A61-1D2B-4C3E-9F40-5A6B7C8D9E01</proxy-uuid>");
        std::ofstream(m_document, std::ios::trunc) << offload;
        m_dsp = std::make_unique<FakeDsp>(KIV_FAKE_PROXY_A);
        m_dsp->Script({1, 1, KivContentEqCompiledImageVersion, 1, 48000, 256, 2});
        m_dsp->Take();
    }
    void TearDown() override {
        m_dsp.reset();
        std::ofstream(m_document, std::ios::trunc) << m_sample;
        ApoEndToEnd::TearDown();
    }
    // The content equalizer's gain at 1 kHz in the image the proxy last got.
    static double ProxyImageGainDb(const KivFakeDspRecord& record) {
        EXPECT_LE(record.lastCompiledSize, sizeof(record.lastCompiled));
        const std::vector<std::uint8_t> image(record.lastCompiled,
                                              record.lastCompiled + std::min<std::size_t>(record.lastCompiledSize,
                                                                                          sizeof(record.lastCompiled)));
        return CompiledGainDb(KivContentEqUuid, image, 0, 1000.0);
    }

    std::filesystem::path m_document;
    std::string m_sample;
    std::unique_ptr<FakeDsp> m_dsp;
};

// The offloaded effect gets its parameters on the notification thread, the
// CPU effects on the real-time thread: each from its own hand-over.
TEST_F(ApoEndToEndOffload, NotificationsRefreshTheOffloadedEffect) {
    const PROPERTYKEY stateKey = StateDescriptorKey(GuidToKivUuid(kProduct));
    const PROPERTYKEY modeKey = ActiveContentModeKey(GuidToKivUuid(kProduct));
    const PROPERTYKEY basicKey = BasicAutoModeKey(GuidToKivUuid(kProduct));
    StoreTuning({{GUID{}, 3.0f, -9.0f}}, kMovie, true, CLSID_KivApoMFXCOM);
    ApoHolder<KivApoMfx> apo;
    InitialiseAndLock(*apo);
    ASSERT_EQ(apo->GetProcessorList()->GetSdkInstanceDescriptors().size(), 2u);
    ASSERT_TRUE(apo->GetProcessorList()->HasOffloadedSdk());
    // The DSP runs the content equalizer: the CPU applies only the parametric one.
    auto gain = GainDb(Stream(*apo, 50), 20 * kPeriod, 50 * kPeriod);
    EXPECT_NEAR(gain[0], -9.0, 0.1);
    KivFakeDspRecord record = m_dsp->Take();
    EXPECT_EQ(record.initialiseCalls, 1u);
    EXPECT_EQ(record.updates, 0u);  // the real-time refresh leaves the proxy alone
    EXPECT_EQ(record.enabled, 1u);
    EXPECT_GT(record.processCalls, 0u);
    EXPECT_NEAR(ProxyImageGainDb(record), 3.0, 0.05);

    struct Step {
        const char* name;
        std::function<void()> change;
        std::uint32_t updates;
        double proxyDb;  // the content equalizer's image
        bool enabled;
        double cpuDb;  // the stream: the parametric equalizer
    };
    const Step steps[] = {
        // Not ready: nothing compiles and nothing reaches the proxy.
        {"hub still writing",
         [&] {
             StoreTuning({{GUID{}, 0.0f, 6.0f}}, kMovie, false, CLSID_KivApoMFXCOM);
             Notify(*apo, stateKey);
         },
         0, 3.0, true, -9.0},
        {"new set",
         [&] {
             StoreTuning({{GUID{}, -4.0f, 6.0f}, {kMusic, -2.0f, -1.0f}}, kMovie, true, CLSID_KivApoMFXCOM);
             Notify(*apo, stateKey);
         },
         1, -4.0, true, 6.0},
        {"content mode",
         [&] {
             Hub([](IKivEndpoint& endpoint) { endpoint.SetActiveContentMode(GuidToKivUuid(kMusic)); });
             Notify(*apo, modeKey);
         },
         1, -2.0, true, -1.0},
        // Effects off: the proxy gets the defaults (flat) and is disabled, once.
        {"nil content mode",
         [&] {
             Hub([](IKivEndpoint& endpoint) { endpoint.SetActiveContentMode(GuidToKivUuid(GUID{})); });
             Notify(*apo, modeKey);
         },
         1, 0.0, false, 0.0},
        {"another key, nil mode kept", [&] { Notify(*apo, basicKey); }, 0, 0.0, false, 0.0},
        // Movie has no settings of its own: the common scope's.
        {"movie",
         [&] {
             Hub([](IKivEndpoint& endpoint) { endpoint.SetActiveContentMode(GuidToKivUuid(kMovie)); });
             Notify(*apo, modeKey);
         },
         1, -4.0, true, 6.0},
        // Two changes before the next block: the proxy ends on the last one.
        {"music then movie between two blocks",
         [&] {
             Hub([](IKivEndpoint& endpoint) { endpoint.SetActiveContentMode(GuidToKivUuid(kMusic)); });
             Notify(*apo, modeKey);
             Hub([](IKivEndpoint& endpoint) { endpoint.SetActiveContentMode(GuidToKivUuid(kMovie)); });
             Notify(*apo, modeKey);
         },
         2, -4.0, true, 6.0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        record = m_dsp->Take();
        EXPECT_EQ(record.updates, step.updates);
        if (record.updates != 0) {
            EXPECT_NEAR(ProxyImageGainDb(record), step.proxyDb, 0.05);
        }
        EXPECT_EQ(apo->GetProcessorList()->IsSdkEnabled(apo->GetProcessorList()->GetSdkInstanceDescriptors()[0].run),
                  step.enabled);
        gain = GainDb(Stream(*apo, 50), 20 * kPeriod, 50 * kPeriod);
        EXPECT_NEAR(gain[0], step.cpuDb, 0.1);
        EXPECT_NEAR(gain[1], step.cpuDb, 0.1);
        EXPECT_EQ(m_dsp->Take().updates, 0u);  // streaming never updates the proxy
    }
    apo->UnlockForProcess();
}

// The offloaded effect without a tuning of its own is switched off on the
// DSP; the host part of the chain runs as it would without the proxy (the
// parametric equalizer's -9 dB), on the first stream and after a relock.
TEST_F(ApoEndToEndOffload, AnUntunedOffloadedEffectLeavesTheHostEffectsRunning) {
    StoreTuning({{GUID{}, 3.0f, -9.0f}}, kMovie, true, CLSID_KivApoMFXCOM, {KivContentEqUuid});
    ApoHolder<KivApoMfx> apo;
    InitialiseAndLock(*apo);
    ASSERT_TRUE(apo->GetProcessorList()->HasOffloadedSdk());
    const auto& chain = apo->GetProcessorList()->GetSdkInstanceDescriptors();
    ASSERT_EQ(chain.size(), 2u);
    for (int lock = 0; lock < 2; ++lock) {
        SCOPED_TRACE(lock == 0 ? "first stream" : "relocked");
        if (lock == 1) {
            apo->UnlockForProcess();
            Lock(*apo);
        }
        EXPECT_FALSE(apo->GetProcessorList()->IsSdkEnabled(chain[0].run)) << "the untuned proxy is off";
        EXPECT_TRUE(apo->GetProcessorList()->IsSdkEnabled(chain[1].run)) << "the host equalizer is on";
        const auto gain = GainDb(Stream(*apo, 50), 20 * kPeriod, 50 * kPeriod);
        EXPECT_NEAR(gain[0], -9.0, 0.1);
        EXPECT_NEAR(gain[1], -9.0, 0.1);
    }
    apo->UnlockForProcess();
}

// The engine's lists of system effects name the effect types the chain's
// SDKs declare (content equalizer: equalizer and loudness equalizer; dialog
// enhancement and parametric equalizer: equalizer), the first only of
// enabled SDKs.
TEST_F(ApoEndToEnd, SystemEffectListsFollowTheEnabledEffects) {
    using Pair = std::pair<GUID, AUDIO_SYSTEMEFFECT_STATE>;
    constexpr auto kOn = AUDIO_SYSTEMEFFECT_STATE_ON;
    constexpr auto kOff = AUDIO_SYSTEMEFFECT_STATE_OFF;
    const GUID eq = AUDIO_EFFECT_TYPE_EQUALIZER, loudness = AUDIO_EFFECT_TYPE_LOUDNESS_EQUALIZER;
    struct Case {
        const char* name;
        GUID processingMode;
        GUID contentMode;
        std::vector<GUID> effects;
        std::vector<Pair> controllable;
        std::vector<bool> enabled;  // per chain entry; empty: not asked
    };
    const Case cases[] = {
        {"default", AUDIO_SIGNALPROCESSINGMODE_DEFAULT, kMovie, {eq, loudness}, {{eq, kOn}, {loudness, kOn}},
         {true, true, true}},
        // The content equalizer and the dialog enhancement run disabled in communications mode.
        {"communications", AUDIO_SIGNALPROCESSINGMODE_COMMUNICATIONS, kMovie, {eq},
         {{eq, kOff}, {eq, kOn}, {loudness, kOff}}, {false, false, true}},
        {"effects off", AUDIO_SIGNALPROCESSINGMODE_DEFAULT, GUID{}, {}, {{eq, kOff}, {loudness, kOff}},
         {false, false, false}},
        {"raw", AUDIO_SIGNALPROCESSINGMODE_RAW, kMovie, {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StoreTuning({{GUID{}, 3.0f, -9.0f}}, c.contentMode);
        ApoHolder<KivApoSfx> apo;
        Initialise(*apo, c.processingMode);
        Lock(*apo);
        Stream(*apo, 1);
        for (std::size_t i = 0; i < c.enabled.size(); ++i)
            EXPECT_EQ(apo->GetProcessorList()->IsSdkEnabled(m_chain[i].run), c.enabled[i]) << i;
        HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        ASSERT_NE(event, nullptr);
        LPGUID effects = nullptr;
        UINT count = 99;
        ASSERT_EQ(apo->GetEffectsList(&effects, &count, event), S_OK);
        EXPECT_EQ(std::vector<GUID>(effects, effects + count), c.effects);
        CoTaskMemFree(effects);
        AUDIO_SYSTEMEFFECT* controllable = nullptr;
        ASSERT_EQ(apo->GetControllableSystemEffectsList(&controllable, &count, event), S_OK);
        std::vector<Pair> pairs;
        for (UINT i = 0; i < count; ++i) {
            EXPECT_EQ(controllable[i].canSetState, FALSE);
            pairs.emplace_back(controllable[i].id, controllable[i].state);
        }
        EXPECT_EQ(pairs, c.controllable);
        CoTaskMemFree(controllable);

        // Asking for the state the one controllable record has changes
        // nothing; another one signals the event the engine gave.
        EXPECT_EQ(apo->SetAudioSystemEffectState(GUID_NULL, kOff), S_OK);
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
        EXPECT_EQ(apo->SetAudioSystemEffectState(GUID_NULL, kOn), S_OK);
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
        EXPECT_EQ(apo->SetAudioSystemEffectState(eq, kOn), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
        CloseHandle(event);
        apo->UnlockForProcess();
    }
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
    EXPECT_NEAR(gain[0], Expected(-6.0)[0], 0.1);
    EXPECT_NEAR(gain[1], Expected(-6.0)[1], 0.1);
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

// Notifications keep arriving while the stream runs and is relocked: the
// notification thread's refresh never meets a chain being taken down, and
// the last content mode holds for both kinds of processor.
TEST_F(ApoEndToEndOffload, NotificationsDuringStreamingAndRelocking) {
    const PROPERTYKEY stateKey = StateDescriptorKey(GuidToKivUuid(kProduct));
    const PROPERTYKEY modeKey = ActiveContentModeKey(GuidToKivUuid(kProduct));
    StoreTuning({{kMovie, 3.0f, -9.0f}, {kMusic, -2.0f, -1.0f}}, kMovie, true, CLSID_KivApoMFXCOM);
    ApoHolder<KivApoMfx> apo;
    InitialiseAndLock(*apo);
    std::atomic<bool> stop{false};
    std::thread notifier([&] {
        for (int i = 0; !stop.load(); ++i) {
            Hub([&](IKivEndpoint& endpoint) { endpoint.SetActiveContentMode(GuidToKivUuid(i % 2 == 0 ? kMusic : kMovie)); });
            for (const PROPERTYKEY& key : {modeKey, stateKey}) Deliver(*apo, key);
        }
    });
    for (int round = 0; round < 20; ++round) {
        Stream(*apo, 5);
        apo->UnlockForProcess();
        Lock(*apo);
    }
    stop.store(true);
    notifier.join();

    // Whatever the last notification left, the proxy follows a change to music.
    Hub([](IKivEndpoint& endpoint) { endpoint.SetActiveContentMode(GuidToKivUuid(kMovie)); });
    Notify(*apo, modeKey);
    Hub([](IKivEndpoint& endpoint) { endpoint.SetActiveContentMode(GuidToKivUuid(kMusic)); });
    m_dsp->Take();
    Notify(*apo, modeKey);
    const KivFakeDspRecord record = m_dsp->Take();
    EXPECT_EQ(record.updates, 1u);
    EXPECT_NEAR(ProxyImageGainDb(record), -2.0, 0.05);
    const auto gain = GainDb(Stream(*apo, 50), 20 * kPeriod, 50 * kPeriod);
    EXPECT_NEAR(gain[0], -1.0, 0.1);
    EXPECT_NEAR(gain[1], -1.0, 0.1);
    apo->UnlockForProcess();
}

// The platform configuration document edited for one test, restored after it.
class ApoEndToEndEditedChain : public ApoEndToEnd {
protected:
    void TearDown() override {
        if (!m_original.empty()) std::ofstream(Document(), std::ios::binary | std::ios::trunc) << m_original;
        ApoEndToEnd::TearDown();
    }
    static std::filesystem::path Document() { return Kiv::Platform::MapWindowsPath(kKivApoPlatformConfigurationFile); }
    // The original document with each first `from` replaced by its `to`.
    void Edit(const std::vector<std::pair<std::string, std::string>>& edits) {
        if (m_original.empty()) {
            std::ifstream in(Document(), std::ios::binary);
            m_original.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        std::string text = m_original;
        for (const auto& [from, to] : edits) {
            const auto at = text.find(from);
            ASSERT_NE(at, std::string::npos) << from;
            text.replace(at, from.size(), to);
        }
        std::ofstream(Document(), std::ios::binary | std::ios::trunc) << text;
    }
    // Runs `call` on a thread of its own; a call that never returns (a
    // deadlocked object) ends the executable with a failure instead of hanging it.
    static void Returns(const char* what, const std::function<void()>& call) {
        std::promise<void> done;
        std::future<void> returned = done.get_future();
        std::thread worker([&] {
            call();
            done.set_value();
        });
        if (returned.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
            std::fprintf(stderr, "%s never returned: the processing object is deadlocked\n", what);
            std::fflush(stderr);
            std::_Exit(1);
        }
        worker.join();
    }
    static std::size_t LoggedLinesWith(const std::string& text) {
        std::size_t count = 0;
        for (const auto& event : Kiv::Platform::ReadEventLog())
            if (!event.strings.empty() && Kiv::Platform::Utf16ToUtf8(event.strings[0]).find(text) != std::string::npos)
                ++count;
        return count;
    }

    std::string m_original;
};

// The gain effect of the plug-in folder has no compiler: it cannot compile for
// any format. In the middle of the chain it is bypassed alone; an SDK listed
// twice loses its repeat alone; the rest of the chain runs as tuned.
TEST_F(ApoEndToEndEditedChain, AnEffectThatCannotRunIsLeftOutAloneAndTheObjectNeverHangs) {
    const std::string item = "              <sdk-chain-item>\n                <sdk-xml-id>dialog-enhancement</sdk-xml-id>";
    const std::string gainSdk =
        "  <sdks>\n    <sdk>\n      <sdk-xml-id>gain</sdk-xml-id>\n"
        "      <sdk-uuid>6A1D2F3C-0B7E-4C59-9A41-2E8D5B7C9F10</sdk-uuid>\n"
        "      <uncompiled-parameter-version>1</uncompiled-parameter-version>\n"
        "      <maximum-output-channels>2</maximum-output-channels>\n"
        "      <minimum-output-channels>1</minimum-output-channels>\n"
        "      <sdk-instance-id>9</sdk-instance-id>\n"
        "      <effects-list>\n        <effect-type>bass-boost</effect-type>\n      </effects-list>\n    </sdk>\n";
    const std::string chainItem = "              <sdk-chain-item>\n                <sdk-xml-id>%s</sdk-xml-id>\n"
                                  "              </sdk-chain-item>\n";
    auto itemOf = [&](const std::string& name) {
        std::string text = chainItem;
        text.replace(text.find("%s"), 2, name);
        return text;
    };
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> edits;
        std::size_t chainSize;    // after the object's initialisation
        const char* logged;       // once per lock
    };
    const Case cases[] = {
        {"an effect without its compiler in the middle", {{"  <sdks>\n", gainSdk}, {item, itemOf("gain") + item}}, 4,
         "SDK uuid: 6A1D2F3C-0B7E-4C59-9A41-2E8D5B7C9F10 is bypassed"},
        {"an SDK listed twice", {{item, itemOf("parametric-eq") + item}}, 3, "SDK listed twice in the chain: "},
    };
    const std::int32_t bassBoost = SystemEffectTypeFromName("bass-boost");
    ASSERT_GE(bassBoost, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Edit(c.edits));
        StoreTuning({{GUID{}, 3.0f, -9.0f}});
        std::filesystem::remove(Kiv::Platform::EventLogFile());
        ApoHolder<KivApoSfx> apo;
        Returns("Initialize and LockForProcess", [&] {
            Initialise(*apo);
            LockStereo48k(*apo, kPeriod);
        });
        ASSERT_TRUE(apo->IsEffectChainRunning());
        ASSERT_FALSE(apo->IsBypassProcessing());
        EXPECT_EQ(apo->GetProcessorList()->GetSdkInstanceDescriptors().size(), c.chainSize);
        EXPECT_EQ(LoggedLinesWith(c.logged), 1u) << c.logged;
        const auto gain = GainDb(Stream(*apo, 100), 24000, 48000);
        EXPECT_NEAR(gain[0], Expected(-6.0)[0], 0.1);
        EXPECT_NEAR(gain[1], Expected(-6.0)[1], 0.1);
        for (const auto& [type, enabled] : apo->ListSystemEffects())
            EXPECT_EQ(enabled, type != static_cast<std::uint32_t>(bassBoost)) << type;
        // Nothing more is logged while the stream runs.
        EXPECT_EQ(LoggedLinesWith(c.logged), 1u);
        Returns("UnlockForProcess", [&] { apo->UnlockForProcess(); });
    }
}

// Energy above 6 kHz against the whole signal, in dB, of a Hann-windowed
// stretch of one channel of a 1 kHz sine: a hard splice between two levels
// reads about -20 dB, a smooth change far below -60 dB.
double SpliceDb(const std::vector<float>& output, std::uint32_t channel, std::size_t first, std::size_t length) {
    std::vector<double> x(length);
    for (std::size_t i = 0; i < length; ++i)
        x[i] = output[2 * (first + i) + channel] * (0.5 - 0.5 * std::cos(2.0 * M_PI * double(i) / double(length)));
    double high = 0.0, all = 0.0;
    for (std::size_t k = 1; k < length / 2; ++k) {
        std::complex<double> sum = 0.0;
        const double w = 2.0 * M_PI * double(k) / double(length);
        for (std::size_t i = 0; i < length; ++i) sum += x[i] * std::polar(1.0, -w * double(i));
        const double power = std::norm(sum);
        all += power;
        if (double(k) * 48000.0 / double(length) >= 6000.0) high += power;
    }
    return 10.0 * std::log10(std::max(high, 1e-30) / all);
}

// Each switch a user makes while the stream runs, on the 1 kHz sine: the
// output changes level without a click.
TEST_F(ApoEndToEnd, SwitchingProcessingAndContentModesDoesNotClick) {
    const PROPERTYKEY modeKey = ActiveContentModeKey(GuidToKivUuid(kProduct));
    struct Case {
        const char* name;
        GUID from, to;  // active content modes; nil: processing off
    };
    const Case cases[] = {
        {"processing off", kMovie, GUID{}},
        {"processing on", GUID{}, kMovie},
        {"content mode", kMovie, kMusic},
        {"no switch (the measure's floor)", kMovie, kMovie},
    };
    constexpr int kSwitchPeriod = 30;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StoreTuning({{GUID{}, 3.0f, -9.0f}, {kMusic, -4.0f, 2.0f, 0.2f}}, c.from);
        ApoHolder<KivApoSfx> apo;
        InitialiseAndLock(*apo);
        const auto output = Stream(*apo, 60, [&](int p) {
            if (p != kSwitchPeriod) return;
            Hub([&](IKivEndpoint& endpoint) { endpoint.SetActiveContentMode(GuidToKivUuid(c.to)); });
            Deliver(*apo, modeKey);
        });
        // From a little before the switch reaches the output to well after it.
        const std::size_t first = kSwitchPeriod * kPeriod - 512;
        for (std::uint32_t channel = 0; channel < 2; ++channel) {
            SCOPED_TRACE(channel);
            EXPECT_LT(SpliceDb(output, channel, first, 4096), -60.0);
        }
        // The switch took effect: the level after it is the new set's.
        const auto after = GainDb(output, 50 * kPeriod, 60 * kPeriod);
        const double expected = c.to == GUID{} ? 0.0 : c.to == kMusic ? Expected(-2.0, 0.2)[0] : Expected(-6.0)[0];
        EXPECT_NEAR(after[0], expected, 0.1);
        apo->UnlockForProcess();
    }
}

// The hub switches an effect off by removing its setting: the next set
// without it leaves that effect disabled while the stream runs.
TEST_F(ApoEndToEnd, AnEffectMissingFromANewSetIsSwitchedOff) {
    StoreTuning({{GUID{}, 3.0f, -9.0f}});
    ApoHolder<KivApoSfx> apo;
    InitialiseAndLock(*apo);
    auto gain = GainDb(Stream(*apo, 50), 20 * kPeriod, 50 * kPeriod);
    EXPECT_NEAR(gain[0], Expected(-6.0)[0], 0.1);
    const SdkChainEntry& dialog = m_chain[1];
    ASSERT_EQ(dialog.compile.sdkUuid, KivDialogEnhancementUuid);
    Hub(
        [&](IKivEndpoint& endpoint) {
            endpoint.StartTransaction();
            IKivParameterInterface& store = endpoint.GetParameterInterface(GuidToKivUuid(CLSID_KivApoSFXCOM));
            store.SelectSdk(GuidToKivUuid(dialog.compile.sdkUuid),
                            static_cast<std::uint32_t>(dialog.compile.uncompiledParameterVersion),
                            static_cast<std::uint32_t>(dialog.compile.sdkIndex));
            store.SelectContentMode(GuidToKivUuid(GUID{}));
            store.Remove();
            ASSERT_TRUE(endpoint.StopTransaction(true));
        },
        m_id);
    Notify(*apo, StateDescriptorKey(GuidToKivUuid(kProduct)));
    gain = GainDb(Stream(*apo, 50), 20 * kPeriod, 50 * kPeriod);
    // The equalizers as before, the dialog enhancement no longer lifting the mid.
    EXPECT_NEAR(gain[0], -6.0, 0.1);
    EXPECT_NEAR(gain[1], -6.0, 0.1);
    EXPECT_FALSE(apo->GetProcessorList()->IsSdkEnabled(dialog.run));
    EXPECT_TRUE(apo->GetProcessorList()->IsSdkEnabled(m_chain[0].run));
    EXPECT_TRUE(apo->GetProcessorList()->IsSdkEnabled(m_chain[2].run));
    apo->UnlockForProcess();
}


// The processor list of a processing object with a hook: `during` runs once,
// the next time a refresh hands the first chain entry an image, between the
// refresh's entries.
class HookedProcessorList final : public IKivSdkProcessorList {
public:
    explicit HookedProcessorList(std::unique_ptr<IKivSdkProcessorList> list) : m_list(std::move(list)) {}
    void Arm(std::function<void()> during) { m_during = std::move(during); }
    bool Fired() const { return m_fired; }

    const std::vector<SdkChainEntry>& GetSdkInstanceDescriptors() override { return m_list->GetSdkInstanceDescriptors(); }
    bool Initialise() override { return m_list->Initialise(); }
    void ProcessBlock(float** channels) noexcept override { m_list->ProcessBlock(channels); }
    bool IsProcessing() noexcept override { return m_list->IsProcessing(); }
    void Uninitialise() override { m_list->Uninitialise(); }
    void ReleaseScanState() override { m_list->ReleaseScanState(); }
    bool UpdateSdkInstanceCompiledParameters(const SdkInstanceDescriptor& d, const std::uint8_t* data,
                                             std::size_t size) noexcept override {
        const bool updated = m_list->UpdateSdkInstanceCompiledParameters(d, data, size);
        const auto& chain = m_list->GetSdkInstanceDescriptors();
        if (m_during && !chain.empty() && d.sdkUuid == chain.front().run.sdkUuid) {
            m_during();
            m_during = nullptr;
            m_fired = true;
        }
        return updated;
    }
    void SetSdkEnabled(const SdkInstanceDescriptor& d, bool enabled) noexcept override { m_list->SetSdkEnabled(d, enabled); }
    bool IsSdkEnabled(const SdkInstanceDescriptor& d) noexcept override { return m_list->IsSdkEnabled(d); }
    bool IsSdkInitialised(const SdkInstanceDescriptor& d) noexcept override { return m_list->IsSdkInitialised(d); }
    bool HasOffloadedSdk() noexcept override { return m_list->HasOffloadedSdk(); }
    bool IsOffloadCandidate(const SdkInstanceDescriptor& d) noexcept override { return m_list->IsOffloadCandidate(d); }
    bool AreStreamFormatsSupported(const SystemConfiguration& configuration) override {
        return m_list->AreStreamFormatsSupported(configuration);
    }
    bool ConfigureSdksForOffload(const SystemConfiguration& configuration, const std::u16string& endpointId,
                                 const std::optional<GUID>& dspModuleId, EndpointType endpointType) override {
        return m_list->ConfigureSdksForOffload(configuration, endpointId, dspModuleId, endpointType);
    }
    bool InitialiseSdkChain(std::vector<SdkInstanceSettings>& settings) override {
        return m_list->InitialiseSdkChain(settings);
    }

private:
    std::unique_ptr<IKivSdkProcessorList> m_list;
    std::function<void()> m_during;
    bool m_fired = false;
};

// A source-bus processing object locked for 48 kHz stereo, its processor list hooked.
class HookedApo final : public KivApoBase {
public:
    HookedApo() : KivApoBase(kKivApoSfxInfo) {}
    const char16_t* GetClassName() const noexcept override { return u"HookedApo"; }
    bool IsFormatSupportedByClass(const UNCOMPRESSEDAUDIOFORMAT&) const noexcept override { return true; }
    bool ChannelCountsMatch(const UNCOMPRESSEDAUDIOFORMAT&, const UNCOMPRESSEDAUDIOFORMAT&) const noexcept override {
        return true;
    }
    // Initialised on the endpoints' last device, locked; false when either fails.
    bool Start(IMMDeviceEnumerator& enumerator) {
        IMMDeviceCollection* collection = nullptr;
        if (enumerator.EnumAudioEndpoints(eRender, DEVICE_STATEMASK_ALL, &collection) != S_OK) return false;
        APOInitSystemEffects3 init{};
        init.APOInit.cbSize = sizeof(init);
        init.AudioProcessingMode = AUDIO_SIGNALPROCESSINGMODE_DEFAULT;
        init.pDeviceCollection = collection;
        const bool initialised = Initialize(sizeof(init), &init);
        collection->Release();
        if (!initialised) return false;
        SetStream(2, 2, 480, 480);
        m_inputFormat = m_outputFormat = {48000, kBlockFrames, 2};
        if (!StartEffectChain()) return false;
        auto hooked = std::make_unique<HookedProcessorList>(std::move(m_pProcessorList));
        m_hooked = hooked.get();
        m_pProcessorList = std::move(hooked);
        return true;
    }
    HookedProcessorList& List() { return *m_hooked; }
    // One block as the block loop runs it: the processing refresh, then the chain.
    void Block(float** channels) {
        RefreshParameters();
        m_pProcessorList->ProcessBlock(channels);
    }

private:
    HookedProcessorList* m_hooked = nullptr;
};

// A set committed while a processing refresh hands its images out (after the
// first entry took the set before it, before the others) leaves the entries
// on two sets: the next refresh must bring the first entry to the newer one,
// though the generation stood still between that refresh's two reads.
TEST_F(ApoEndToEnd, ASetCommittedDuringARefreshReachesEveryEntry) {
    StoreTuning({{GUID{}, 3.0f, -9.0f}});
    HookedApo apo;
    ASSERT_TRUE(apo.Start(*m_enumerator));
    ASSERT_EQ(apo.List().GetSdkInstanceDescriptors().front().run.sdkUuid, KivContentEqUuid);
    const auto gain = [&] { return MeasuredGainDb([&](float** channels) { apo.Block(channels); }, 1000.0); };
    const auto expected = [](double eqDb) {
        return DialogGainDb(kDialogLevel, 0.5, std::polar(0.25, 1.0), 1000.0)[0] + eqDb;
    };
    EXPECT_NEAR(gain()[0], expected(-6.0), 0.1);

    // The content equalizer takes {6, -6}; the set {-6, 6} is committed then.
    StoreTuning({{GUID{}, 6.0f, -6.0f}});
    ASSERT_TRUE(apo.CheckForUpdatedSettings());
    apo.List().Arm([&] {
        StoreTuning({{GUID{}, -6.0f, 6.0f}});
        EXPECT_TRUE(apo.CheckForUpdatedSettings());
    });
    // Both equalizers at the last set: 0 dB; the content equalizer left
    // behind would give 6 + 6 dB.
    EXPECT_NEAR(gain()[0], expected(0.0), 0.1);
    EXPECT_TRUE(apo.List().Fired());
    apo.StopEffectChain();
}

}  // namespace
