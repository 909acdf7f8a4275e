// The processor chain's block path, with the plug-ins allocating through the
// counting allocator and the global allocation functions counting too.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "ChainTestSupport.h"
#include "RealTimeCounters.h"
#include "KivApoLog.h"
#include "KivSystemDiagnostics.h"
#include "kiv/platform/Registry.h"

namespace {

using namespace KivChainTest;
using Kiv::Testing::CountingAllocator;

auto* const g_environment = ::testing::AddGlobalTestEnvironment(new ChainEnvironment(true));

TEST(ApoRealTimePath, ChainBlocksAndUpdatesBetweenThemAllocateNothing) {
    // Logging at its most detailed, so that the update messages are queued too.
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKivApoDebugKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const DWORD one = 1;
    RegSetValueExW(key, u"KivApoDebugLogs", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof(one));
    RegCloseKey(key);
    KivApoLogInit();

    // The sample chain, clear dialogue included (the downmix, a stereo pass-through
    // here, and the virtualiser are not loaded in this executable).
    StagePlatformConfiguration(SamplePlatformConfiguration(), {"downmix", "virtualiser"});
    auto chain = SampleChain(kKivApoSfxInfo, kEndpointSpeakers);
    StagePlatformConfiguration(ChainTestPlatformConfiguration());
    ASSERT_EQ(chain.size(), 4u);  // clear dialogue, dialog enhancement, content equalizer, parametric equalizer
    ASSERT_EQ(chain[0].run.sdkUuid, KivClearDialogueUuid);
    auto list = CreateSdkProcessorList(kKivApoSfxInfo, chain, kKivApoPluginFolder);
    ASSERT_NE(list, nullptr);
    ASSERT_TRUE(list->Initialise());
    ASSERT_TRUE(list->ConfigureSdksForOffload(kStereo48k, u"endpoint", std::nullopt, kEndpointSpeakers));
    auto compilers = CreateSdkCompilerSet(chain, kKivApoPluginFolder, kStereo48k.input);
    ASSERT_NE(compilers, nullptr);

    // Two compiled sets per SDK, to switch between while running.
    std::vector<SdkInstanceSettings> settings;
    std::vector<std::array<CompiledParameterEntry, 2>> variants(chain.size());
    for (std::size_t i = 0; i < chain.size(); ++i) {
        std::vector<std::uint8_t> defaults;
        compilers->GetDefaultParameters(chain[i].compile, defaults);
        for (int v = 0; v < 2; ++v) {
            variants[i][v].bytes.resize(compilers->GetMaxCompiledParametersSize());
            ASSERT_TRUE(compilers->CompileParametersForSdkInstance(
                chain[i].compile, chain[i].compile.systemConfiguration,
                TunedImage(chain[i].compile.sdkUuid, defaults, v == 0 ? 3.0f : -3.0f, v == 0 ? -6.0f : 6.0f,
                           v == 0 ? 0.8f : 0.2f),
                variants[i][v]));
        }
        settings.push_back({chain[i].run, variants[i][0], true});
    }
    ASSERT_TRUE(list->InitialiseSdkChain(settings));

    StereoBlock block;
    const std::size_t pluginAllocations = CountingAllocator::History().size();
    KivApoTest::StartCountingAllocations();
    for (int b = 0; b < 4000; ++b) {
        for (int i = 0; i < 256; ++i) block[0][i] = block[1][i] = float(0.5 * std::sin(0.13 * (b * 256 + i)));
        list->ProcessBlock(block.Channels());
        if (b % 100 == 50) {
            for (std::size_t e = 0; e < chain.size(); ++e) {
                const auto& bytes = variants[e][(b / 100) % 2].bytes;
                list->UpdateSdkInstanceCompiledParameters(chain[e].run, bytes.data(), bytes.size());
                list->SetSdkEnabled(chain[e].run, b % 300 != 50);
                static_cast<void>(list->IsSdkEnabled(chain[e].run));
                static_cast<void>(list->IsSdkInitialised(chain[e].run));
            }
        }
    }
    EXPECT_EQ(KivApoTest::StopCountingAllocations(), 0u);
    EXPECT_EQ(CountingAllocator::History().size(), pluginAllocations) << "a plug-in allocated on the block path";
    for (const auto& entry : chain) EXPECT_TRUE(list->IsSdkInitialised(entry.run));
    KivApoRtLogFlush();
    list->Uninitialise();
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kKivApoDebugKey);
}

// The switch state is read off the audio thread (the system effects list)
// while the audio thread switches and runs the chain, its delayed effects
// waiting for one another: once a switch is asked for, any thread that has
// seen the request sees it in IsSdkEnabled, whether the effect has switched
// yet or still waits.
TEST(ApoRealTimePath, SwitchStateReadsOffTheAudioThread) {
    StagePlatformConfiguration(SamplePlatformConfiguration(), {"downmix", "virtualiser"});
    auto chain = SampleChain(kKivApoSfxInfo, kEndpointSpeakers);
    StagePlatformConfiguration(ChainTestPlatformConfiguration());
    ASSERT_FALSE(chain.empty());
    auto list = CreateSdkProcessorList(kKivApoSfxInfo, chain, kKivApoPluginFolder);
    ASSERT_NE(list, nullptr);
    ASSERT_TRUE(list->Initialise());
    ASSERT_TRUE(list->ConfigureSdksForOffload(kStereo48k, u"endpoint", std::nullopt, kEndpointSpeakers));
    auto compilers = CreateSdkCompilerSet(chain, kKivApoPluginFolder, kStereo48k.input);
    ASSERT_NE(compilers, nullptr);
    std::vector<SdkInstanceSettings> settings;
    std::vector<CompiledParameterEntry> images(chain.size());
    for (std::size_t i = 0; i < chain.size(); ++i) {
        std::vector<std::uint8_t> defaults;
        compilers->GetDefaultParameters(chain[i].compile, defaults);
        images[i].bytes.resize(compilers->GetMaxCompiledParametersSize());
        ASSERT_TRUE(compilers->CompileParametersForSdkInstance(
            chain[i].compile, chain[i].compile.systemConfiguration,
            TunedImage(chain[i].compile.sdkUuid, defaults, 3.0f, -6.0f, 0.8f), images[i]));
        settings.push_back({chain[i].run, images[i], true});
    }
    ASSERT_TRUE(list->InitialiseSdkChain(settings));

    // Request n asks for wanted(n) on entry n % chain.size();
    // `asked` counts the requests made.
    const std::size_t kRequests = 1500 * chain.size();
    std::atomic<std::size_t> asked{0};
    const auto wanted = [&](std::size_t n) { return (n / chain.size()) % 2 == 0; };
    std::thread audio([&] {
        StereoBlock block;
        for (std::size_t n = 0; n < kRequests; ++n) {
            list->SetSdkEnabled(chain[n % chain.size()].run, wanted(n));
            asked.store(n + 1, std::memory_order_release);
            for (int i = 0; i < 256; ++i)
                block[0][i] = block[1][i] = float(0.3 * std::sin(0.05 * double(n * 256 + std::size_t(i))));
            list->ProcessBlock(block.Channels());
        }
    });
    std::size_t mismatches = 0, reads = 0;
    for (std::size_t seen = 0; seen < kRequests;) {
        seen = asked.load(std::memory_order_acquire);
        if (seen == 0) continue;
        // The last request seen, unless a later one for that entry came since.
        const std::size_t last = seen - 1;
        const bool enabled = list->IsSdkEnabled(chain[last % chain.size()].run);
        if (asked.load(std::memory_order_acquire) < last + 1 + chain.size() && enabled != wanted(last)) ++mismatches;
        ++reads;
    }
    audio.join();
    EXPECT_EQ(mismatches, 0u) << "of " << reads << " reads";
    for (std::size_t i = 0; i < chain.size(); ++i)
        EXPECT_EQ(list->IsSdkEnabled(chain[i].run), wanted(kRequests - chain.size() + i)) << i;
    KivApoRtLogFlush();
    list->Uninitialise();
}

}  // namespace
