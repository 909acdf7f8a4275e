// The compiler set and the processor chain over the real equalizer plug-ins
// and two fake DSP proxies, all loaded from one plug-in folder per process.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "ChainTestSupport.h"
#include "KivApoLog.h"
#include "KivSdkPluginCollection.h"
#include "kiv/platform/EventLog.h"
#include "kiv/platform/Utf16.h"
#include "kiv/plugin-core/BinaryImage.h"
#include "kiv/test-gain/KivGainModule.h"

namespace {

using namespace KivChainTest;

auto* const g_environment = ::testing::AddGlobalTestEnvironment(new ChainEnvironment());

std::vector<std::string> LoggedMessages() {
    std::vector<std::string> messages;
    for (const auto& event : Kiv::Platform::ReadEventLog()) {
        if (event.strings.empty()) continue;
        const std::string line = Kiv::Platform::Utf16ToUtf8(event.strings[0]);
        const auto start = line.find("] ");
        const auto end = line.find(" ThreadID = ");
        if (start != std::string::npos && end != std::string::npos) messages.push_back(line.substr(start + 2, end - start - 2));
    }
    return messages;
}

bool Logged(const std::string& message) {
    const auto messages = LoggedMessages();
    return std::find(messages.begin(), messages.end(), message) != messages.end();
}

void ClearLog() { std::filesystem::remove(Kiv::Platform::EventLogFile()); }

// One processing object's chain, from loading to running: the processors
// configured for 48 kHz stereo, the tuned settings compiled into buffers of
// the maximum compiled size, as the parameter path hands them over.
struct RunningChain {
    std::vector<SdkChainEntry> chain;
    std::unique_ptr<IKivSdkProcessorList> list;
    std::unique_ptr<IKivSdkCompilerSet> compilers;
    std::vector<std::vector<std::uint8_t>> compiled;  // per chain entry

    RunningChain(const KivApoClassInfo& info, std::vector<SdkChainEntry> entries) : chain(std::move(entries)) {
        list = CreateSdkProcessorList(info, chain, kKivApoPluginFolder);
    }

    // Loads and configures the chain; the offload outcome is the list's.
    void Configure(const std::optional<GUID>& dspModule) {
        ASSERT_NE(list, nullptr);
        ASSERT_TRUE(list->Initialise());
        ASSERT_TRUE(list->AreStreamFormatsSupported(kStereo48k));
        ASSERT_TRUE(list->ConfigureSdksForOffload(kStereo48k, u"{0.0.0.00000000}.{5E1F2A3B-0000-4C5D-8E9F-ABCDEF012345}",
                                                  dspModule, kEndpointSpeakers));
    }

    // Compiles the tuned settings for every entry and initialises the chain.
    void Start(float ceqGainDb, float peqGainDb) {
        compilers = CreateSdkCompilerSet(chain, kKivApoPluginFolder, kStereo48k.input);
        ASSERT_NE(compilers, nullptr);
        std::vector<SdkInstanceSettings> settings;
        compiled.clear();
        for (const SdkChainEntry& entry : chain) {
            std::vector<std::uint8_t> defaults;
            compilers->GetDefaultParameters(entry.compile, defaults);
            const auto tuned = TunedImage(entry.compile.sdkUuid, defaults, ceqGainDb, peqGainDb);
            ASSERT_FALSE(tuned.empty());
            CompiledParameterEntry target;
            target.bytes.resize(compilers->GetMaxCompiledParametersSize());
            ASSERT_TRUE(compilers->CompileParametersForSdkInstance(entry.compile, entry.compile.systemConfiguration,
                                                                   tuned, target));
            compiled.push_back(target.bytes);
            settings.push_back({entry.run, target, true});
        }
        ASSERT_TRUE(list->InitialiseSdkChain(settings));
        EXPECT_TRUE(settings.empty());
    }

    // The parametric equalizer's (entry 1) defaults compiled with `gainDb` on
    // its first band, into a buffer of the maximum compiled size.
    void CompileEqualizer(float gainDb, CompiledParameterEntry& target) {
        std::vector<std::uint8_t> defaults;
        compilers->GetDefaultParameters(chain[1].compile, defaults);
        target.bytes.resize(compilers->GetMaxCompiledParametersSize());
        ASSERT_TRUE(compilers->CompileParametersForSdkInstance(
            chain[1].compile, kStereo48k, TunedImage(KivParametricEqualizerUuid, defaults, 0, gainDb), target));
    }

    std::array<double, 2> Measured() {
        return MeasuredGainDb([&](float** channels) { list->ProcessBlock(channels); }, 1000.0);
    }
    // What the compiled images say, summed along the chain.
    double Expected(std::uint32_t channel) const {
        double sum = 0;
        for (std::size_t i = 0; i < chain.size(); ++i) sum += CompiledGainDb(chain[i].compile.sdkUuid, compiled[i], channel, 1000.0);
        return sum;
    }
};

TEST(SdkChain, SampleEqualizerChainAppliesItsCompiledGainAt1kHz) {
    RunningChain running(kKivApoSfxInfo, SampleEqualizerChain());
    ASSERT_EQ(running.chain.size(), 2u);
    EXPECT_EQ(running.chain[0].run.sdkUuid, KivContentEqUuid);
    EXPECT_EQ(running.chain[1].run.sdkUuid, KivParametricEqualizerUuid);
    running.Configure(std::nullopt);
    for (const SdkChainEntry& entry : running.chain) {
        EXPECT_EQ(std::memcmp(&entry.run.systemConfiguration, &kStereo48k, sizeof(kStereo48k)), 0);
        EXPECT_EQ(std::memcmp(&entry.compile.systemConfiguration, &kStereo48k, sizeof(kStereo48k)), 0);
    }
    running.Start(4.0f, -2.5f);
    for (const SdkChainEntry& entry : running.chain) EXPECT_TRUE(running.list->IsSdkInitialised(entry.run));
    const double expected = running.Expected(0);
    // Both filters sit at 1 kHz: the chain's gain is well away from 0 dB.
    EXPECT_NEAR(expected, 4.0 - 2.5, 0.3);
    EXPECT_NEAR(running.Expected(1), expected, 1e-6);
    const auto measured = running.Measured();
    EXPECT_NEAR(measured[0], expected, 0.05);
    EXPECT_NEAR(measured[1], expected, 0.05);

    // New compiled parameters reach the running processors.
    CompiledParameterEntry target;
    ASSERT_NO_FATAL_FAILURE(running.CompileEqualizer(6.0f, target));
    ASSERT_TRUE(running.list->UpdateSdkInstanceCompiledParameters(running.chain[1].run, target.bytes.data(),
                                                                  target.bytes.size()));
    running.compiled[1] = target.bytes;
    const auto updated = running.Measured();
    EXPECT_NEAR(updated[0], running.Expected(0), 0.05);
    EXPECT_NEAR(running.Expected(0), 4.0 + 6.0, 0.5);
    EXPECT_FALSE(running.list->UpdateSdkInstanceCompiledParameters(running.chain[1].run, target.bytes.data(), 0));

    running.list->Uninitialise();
    running.list->ReleaseScanState();
    const auto unprocessed = running.Measured();
    EXPECT_NEAR(unprocessed[0], 0.0, 1e-9);
}

TEST(SdkChain, CompiledImagesReachTheProcessorUnlessItAlreadyRunsOnThem) {
    RunningChain running(kKivApoSfxInfo, SampleEqualizerChain());
    ASSERT_EQ(running.chain.size(), 2u);
    running.Configure(std::nullopt);
    running.Start(4.0f, -2.5f);
    const SdkInstanceDescriptor& peq = running.chain[1].run;
    const std::vector<std::uint8_t> first = running.compiled[1];
    CompiledParameterEntry raised;
    ASSERT_NO_FATAL_FAILURE(running.CompileEqualizer(6.0f, raised));
    const std::size_t image = CompiledImageSize(raised);
    ASSERT_LT(image, raised.bytes.size()) << "the image lies at the start of a larger buffer";
    // The raised image with its last payload byte changed: its trailer no
    // longer matches, so the processor refuses it.
    std::vector<std::uint8_t> refused = raised.bytes;
    refused[image - KivImageTrailerSize - 1] ^= 0x40;
    const auto gain = [&] { return running.Measured()[0]; };
    const double initial = gain();
    EXPECT_NEAR(initial, running.Expected(0), 0.05);
    const double high = CompiledGainDb(KivContentEqUuid, running.compiled[0], 0, 1000.0) +
                        CompiledGainDb(KivParametricEqualizerUuid, raised.bytes, 0, 1000.0);
    ASSERT_GT(high, initial + 6.0);

    // Each image goes as the refresh sends it (the image alone) or as a
    // caller may (the whole buffer); the chain started on `first`.
    for (int pass = 0; pass < 2; ++pass) {
        ASSERT_TRUE(running.list->UpdateSdkInstanceCompiledParameters(peq, raised.bytes.data(),
                                                                      pass == 0 ? image : raised.bytes.size()));
        EXPECT_NEAR(gain(), high, 0.05) << "pass " << pass;
        // Sent again: it is kept, and still answered as taken.
        ASSERT_TRUE(running.list->UpdateSdkInstanceCompiledParameters(peq, raised.bytes.data(), image));
        EXPECT_NEAR(gain(), high, 0.05) << "pass " << pass;
        // An image that differs from the running one in a late byte only is
        // not taken for it: refused, and refused again the second time.
        for (int i = 0; i < 2; ++i) {
            EXPECT_FALSE(running.list->UpdateSdkInstanceCompiledParameters(peq, refused.data(), image))
                << "pass " << pass << ", try " << i;
            EXPECT_NEAR(gain(), high, 0.05) << "pass " << pass << ", try " << i;
        }
        // Back to the image the chain started with.
        ASSERT_TRUE(running.list->UpdateSdkInstanceCompiledParameters(peq, first.data(),
                                                                      CompiledImageSize(first.data(), first.size())));
        EXPECT_NEAR(gain(), initial, 0.05) << "pass " << pass;
    }
    running.list->Uninitialise();
}

// Proxy A stands for the content equalizer, proxy B for the parametric one.
std::vector<SdkChainEntry> OffloadChain() {
    auto chain = SampleEqualizerChain();
    if (chain.size() != 2) return chain;
    for (auto* d : {&chain[0].compile, &chain[0].run}) d->proxyUuid = kProxyA;
    for (auto* d : {&chain[1].compile, &chain[1].run}) d->proxyUuid = kProxyB;
    return chain;
}

KivFakeDspModule Module(std::uint32_t availability, std::uint32_t compiledVersion) {
    return {1, availability, compiledVersion, 1, 48000, 256, 2};
}

TEST(SdkChain, OffloadIsAllOrNothingAcrossTheChain) {
    constexpr GUID kModule = Kiv::Platform::MakeGuid("0D5A7E3C-2B1F-4A6D-9C8E-7F6A5B4C3D2E");
    constexpr std::uint32_t kCeqVersion = KivContentEqCompiledImageVersion;
    constexpr std::uint32_t kPeqVersion = KivParametricEqualizerImageVersion;
    struct Case {
        const char* name;
        KivApoClassInfo info;
        KivFakeDspModule a, b;
        bool moduleGiven;
        bool offloaded;
    };
    KivFakeDspModule notFound = Module(1, kCeqVersion);
    notFound.found = 0;
    KivFakeDspModule noFormat = Module(2, kPeqVersion);
    noFormat.hasSystemConfiguration = 0;
    const Case cases[] = {
        {"availabilities 1, 1", kKivApoMfxInfo, Module(1, kCeqVersion), Module(1, kPeqVersion), true, false},
        {"availabilities 1, 0", kKivApoMfxInfo, Module(1, kCeqVersion), Module(0, kPeqVersion), true, false},
        {"availabilities 0, 0", kKivApoMfxInfo, Module(0, kCeqVersion), Module(0, kPeqVersion), true, false},
        {"availabilities 0, 1", kKivApoEfxInfo, Module(0, kCeqVersion), Module(1, kPeqVersion), true, true},
        {"availabilities 1, 2", kKivApoOmfxInfo, Module(1, kCeqVersion), Module(2, kPeqVersion), true, true},
        {"negative first availability", kKivApoMfxInfo, Module(0xFFFFFFFFu, kCeqVersion), Module(2, kPeqVersion), true,
         false},
        {"compiled version differs", kKivApoMfxInfo, Module(1, kCeqVersion), Module(2, kPeqVersion + 1), true, false},
        {"module not found", kKivApoMfxInfo, notFound, Module(2, kPeqVersion), true, false},
        {"DSP format unreadable", kKivApoMfxInfo, Module(1, kCeqVersion), noFormat, true, false},
        {"sfx never offloads", kKivApoSfxInfo, Module(1, kCeqVersion), Module(2, kPeqVersion), true, false},
        {"osfx never offloads", kKivApoOsfxInfo, Module(1, kCeqVersion), Module(2, kPeqVersion), true, false},
        {"no module id: proxies stay", kKivApoMfxInfo, Module(0, kCeqVersion), Module(0, kPeqVersion), false, true},
    };
    FakeDsp a(KIV_FAKE_PROXY_A), b(KIV_FAKE_PROXY_B);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        a.Script(c.a);
        b.Script(c.b);
        a.Take();
        b.Take();
        RunningChain running(c.info, OffloadChain());
        ASSERT_EQ(running.chain.size(), 2u);
        running.Configure(c.moduleGiven ? std::optional<GUID>(kModule) : std::nullopt);
        EXPECT_EQ(running.list->HasOffloadedSdk(), c.offloaded);
        for (const SdkChainEntry& entry : running.chain) EXPECT_EQ(running.list->IsOffloadCandidate(entry.run), c.offloaded);
        running.Start(4.0f, -2.5f);
        const auto measured = running.Measured();
        const KivFakeDspRecord ra = a.Take(), rb = b.Take();
        if (c.offloaded) {
            // The sound is processed on the DSP: the CPU passes the block through.
            EXPECT_NEAR(measured[0], 0.0, 1e-9);
            // Only a proxy whose module can be switched runs.
            EXPECT_EQ(ra.processCalls > 0, c.moduleGiven && c.a.availability != 0);
            EXPECT_EQ(rb.processCalls > 0, c.moduleGiven && c.b.availability != 0);
            EXPECT_EQ(ra.initialiseCalls, 1u);
            EXPECT_EQ(rb.initialiseCalls, 1u);
            EXPECT_EQ(rb.lastCompiledSize, running.compilers->GetMaxCompiledParametersSize());
        } else {
            EXPECT_NEAR(measured[0], running.Expected(0), 0.05);
            EXPECT_NEAR(measured[1], running.Expected(1), 0.05);
            EXPECT_EQ(ra.processCalls + rb.processCalls, 0u);
            EXPECT_EQ(ra.initialiseCalls + rb.initialiseCalls, 0u);
        }
        for (const SdkChainEntry& entry : running.chain)
            EXPECT_EQ(std::memcmp(&entry.run.systemConfiguration, &kStereo48k, sizeof(kStereo48k)), 0);
        const bool mayOffload = c.info.apoType != kApoSfx && c.info.apoType != kApoOsfx;
        if (mayOffload && c.moduleGiven && c.a.found != 0) {
            EXPECT_EQ(ra.configureCalls, 1u);
            EXPECT_STREQ(ra.endpointId, "{0.0.0.00000000}.{5E1F2A3B-0000-4C5D-8E9F-ABCDEF012345}");
            EXPECT_EQ(ra.dataFlow, 1u);
            EXPECT_EQ(ra.deviceState, 1u);
            EXPECT_EQ(ra.endpointType, static_cast<std::uint32_t>(kEndpointSpeakers));
            EXPECT_EQ(ra.moduleId, kModule);
        } else if (!mayOffload || !c.moduleGiven) {
            EXPECT_EQ(ra.configureCalls + rb.configureCalls, 0u);
        }
    }
}

TEST(SdkChain, ChainsThatCannotBeBuiltAreRefusedWithTheirReason) {
    // A gain effect whose compiler library is not installed.
    SdkChainEntry gain;
    gain.compile.sdkUuid = KivGainEffectUuid;
    gain.compile.uncompiledParameterVersion = KivGainParametersImageVersion;
    gain.compile.maximumOutputChannels = 2;
    gain.compile.systemConfiguration = kStereo48k;
    gain.run = gain.compile;
    ClearLog();
    std::vector<SdkChainEntry> chain{gain};
    // The set leaves it out, said once, and answers for the rest.
    auto alone = CreateSdkCompilerSet(chain, kKivApoPluginFolder, kStereo48k.input);
    ASSERT_NE(alone, nullptr);
    EXPECT_FALSE(alone->HasCompiler(gain.compile));
    EXPECT_TRUE(Logged("KivSdkCompilerSetDynamic::Initialise(). Couldn't create compiler for SDK uuid: "
                       "6A1D2F3C-0B7E-4C59-9A41-2E8D5B7C9F10 parameters version: 1 check correct dlls of the SDK have "
                       "been installed / staged !!!"));
    EXPECT_TRUE(Logged("KivSdkCompilerSetDynamic::Initialise(). SDK uuid: 6A1D2F3C-0B7E-4C59-9A41-2E8D5B7C9F10 is "
                       "bypassed"));
    auto withEqualizers = SampleEqualizerChain();
    ASSERT_EQ(withEqualizers.size(), 2u);
    withEqualizers.insert(withEqualizers.begin() + 1, gain);
    for (auto& entry : withEqualizers) entry.compile.systemConfiguration = entry.run.systemConfiguration = kStereo48k;
    auto middle = CreateSdkCompilerSet(withEqualizers, kKivApoPluginFolder, kStereo48k.input);
    ASSERT_NE(middle, nullptr);
    EXPECT_TRUE(middle->HasCompiler(withEqualizers[0].compile));
    EXPECT_FALSE(middle->HasCompiler(withEqualizers[1].compile));
    EXPECT_TRUE(middle->HasCompiler(withEqualizers[2].compile));
    EXPECT_GT(middle->GetMaxCompiledParametersSize(), 0u);
    // Its processor is there: the chain itself loads.
    auto list = CreateSdkProcessorList(kKivApoSfxInfo, chain, kKivApoPluginFolder);
    ASSERT_NE(list, nullptr);
    EXPECT_TRUE(list->Initialise());

    // An SDK listed twice would run one stateful processor twice per block:
    // the repeat is dropped from the chain, said once, and the rest loads.
    for (const std::int32_t index : {0, 1}) {  // another instance of the same SDK shares the processor too
        SCOPED_TRACE(index);
        auto twice = SampleEqualizerChain();
        ASSERT_EQ(twice.size(), 2u);
        const std::vector<SdkChainEntry> expected = twice;
        twice.insert(twice.begin() + 1, twice[1]);  // the parametric equalizer twice, in the middle and at the end
        twice[2].run.sdkIndex = index;
        ClearLog();
        auto twiceList = CreateSdkProcessorList(kKivApoSfxInfo, twice, kKivApoPluginFolder);
        ASSERT_NE(twiceList, nullptr);
        EXPECT_TRUE(twiceList->Initialise());
        ASSERT_EQ(twice.size(), 2u);
        EXPECT_EQ(twice[0].run.sdkUuid, expected[0].run.sdkUuid);
        EXPECT_EQ(twice[1].run.sdkUuid, expected[1].run.sdkUuid);
        const auto messages = LoggedMessages();
        EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                                [](const std::string& m) { return m.find("SDK listed twice in the chain: ") != std::string::npos; }),
                  1);
    }

    // An SDK without any library.
    SdkChainEntry missing = gain;
    missing.run.sdkUuid = missing.compile.sdkUuid = kProxyA;
    missing.run.uncompiledParameterVersion = 7;
    std::vector<SdkChainEntry> nothing{missing};
    auto nothingList = CreateSdkProcessorList(kKivApoSfxInfo, nothing, kKivApoPluginFolder);
    ASSERT_NE(nothingList, nullptr);
    EXPECT_FALSE(nothingList->Initialise());
}

// Every processor of the chain decides on the format it is given, which is
// what the effect before it puts out. In the middle, a fake proxy loaded as a
// CPU processor, whose definition takes at most 8 input channels.
TEST(SdkChain, EveryEffectDecidesOnTheFormatItsPredecessorGivesIt) {
    auto chain = SampleEqualizerChain();  // content eq, parametric eq
    ASSERT_EQ(chain.size(), 2u);
    SdkChainEntry fake = chain[1];
    fake.run.sdkUuid = fake.compile.sdkUuid = kProxyA;
    fake.run.uncompiledParameterVersion = fake.compile.uncompiledParameterVersion = 1;
    chain.insert(chain.begin() + 1, fake);
    struct Case {
        const char* name;
        std::array<std::int32_t, 3> maximumOutputChannels;
        std::uint32_t channels;
        bool supported;
        std::array<std::uint32_t, 3> outputChannels;  // of each effect, when supported
    };
    const Case cases[] = {
        {"stereo", {2, 2, 2}, 2, true, {2, 2, 2}},
        {"the middle effect refuses what the first passes on", {32, 32, 32}, 12, false, {}},
        {"the first effect narrows the stream for the others", {8, 32, 32}, 12, true, {8, 8, 8}},
        {"each effect narrows it further", {6, 4, 32}, 12, true, {6, 4, 4}},
        {"only the last effect would take it", {32, 32, 2}, 12, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<SdkChainEntry> entries = chain;
        for (std::size_t i = 0; i < entries.size(); ++i)
            entries[i].run.maximumOutputChannels = entries[i].compile.maximumOutputChannels = c.maximumOutputChannels[i];
        auto list = CreateSdkProcessorList(kKivApoSfxInfo, entries, kKivApoPluginFolder);
        ASSERT_NE(list, nullptr);
        ASSERT_TRUE(list->Initialise());
        const SystemConfiguration input{{48000, 256, c.channels}, {48000, 256, c.channels}};
        EXPECT_EQ(list->AreStreamFormatsSupported(input), c.supported);
        if (!c.supported) continue;
        ASSERT_TRUE(list->ConfigureSdksForOffload(input, u"{0.0.0.00000000}.{5E1F2A3B-0000-4C5D-8E9F-ABCDEF012345}",
                                                  std::nullopt, kEndpointSpeakers));
        std::uint32_t channels = c.channels;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const SystemConfiguration& own = entries[i].run.systemConfiguration;
            EXPECT_EQ(own.input.channels, channels) << i;
            EXPECT_EQ(own.output.channels, c.outputChannels[i]) << i;
            EXPECT_EQ(own.input.sampleRate, 48000u) << i;
            EXPECT_EQ(std::memcmp(&own, &entries[i].compile.systemConfiguration, sizeof(own)), 0) << i;
            channels = own.output.channels;
        }
    }
}

TEST(SdkChain, EmptyChainPassesEverythingThrough) {
    std::vector<SdkChainEntry> chain;
    auto compilers = CreateSdkCompilerSet(chain, kKivApoPluginFolder, kStereo48k.input);
    ASSERT_NE(compilers, nullptr);
    EXPECT_EQ(compilers->GetMaxCompiledParametersSize(), 0u);
    RunningChain running(kKivApoMfxInfo, {});
    running.Configure(std::nullopt);
    std::vector<SdkInstanceSettings> settings;
    EXPECT_TRUE(running.list->InitialiseSdkChain(settings));
    EXPECT_FALSE(running.list->HasOffloadedSdk());
    EXPECT_NEAR(running.Measured()[0], 0.0, 1e-9);
}

TEST(SdkChain, CompileRefusesWhatItCannotImportOrStore) {
    auto chain = SampleEqualizerChain();
    ASSERT_EQ(chain.size(), 2u);
    for (auto& entry : chain) entry.compile.systemConfiguration = entry.run.systemConfiguration = kStereo48k;
    auto compilers = CreateSdkCompilerSet(chain, kKivApoPluginFolder, kStereo48k.input);
    ASSERT_NE(compilers, nullptr);
    const SdkInstanceDescriptor& peq = chain[1].compile;
    std::vector<std::uint8_t> defaults;
    compilers->GetDefaultParameters(peq, defaults);
    ASSERT_FALSE(defaults.empty());

    // The image's length: where two compiles into differently filled buffers stop agreeing.
    const std::size_t room = compilers->GetMaxCompiledParametersSize() + 64;
    CompiledParameterEntry large, other;
    large.bytes.assign(room, 0xA5);
    other.bytes.assign(room, 0x5A);
    large.stale = true;
    ASSERT_TRUE(compilers->CompileParametersForSdkInstance(peq, kStereo48k, defaults, large));
    ASSERT_TRUE(compilers->CompileParametersForSdkInstance(peq, kStereo48k, defaults, other));
    EXPECT_FALSE(large.stale);
    EXPECT_EQ(large.bytes.size(), room) << "the target keeps its size";
    std::size_t exact = room;
    while (exact > 0 && large.bytes[exact - 1] != other.bytes[exact - 1]) --exact;
    ASSERT_GT(exact, 0u);
    EXPECT_LE(exact, compilers->GetMaxCompiledParametersSize());

    struct Case {
        const char* name;
        std::vector<std::uint8_t> uncompiled;
        std::size_t targetSize;
        bool compiles;
        const char* message;
    };
    const Case cases[] = {
        {"exact size", defaults, exact, true, nullptr},
        {"one byte short", defaults, exact - 1, false,
         "KivSdkCompilerSetDynamic::CompileParametersForSdkInstance(): Compiled parameter size too large for receiver! "
         "For: AB941249-1569-48D2-B111-4DF3DFBAB75B"},
        {"empty image", {}, exact, false,
         " KivSdkCompilerSetDynamic::CompileParametersForSdkInstance(): Parameters could not be imported! "
         "uncompiledParametersLength: 0compiler uuid: AB941249-1569-48D2-B111-4DF3DFBAB75B"},
        {"damaged image", std::vector<std::uint8_t>(defaults.begin(), defaults.end() - 1), exact, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearLog();
        CompiledParameterEntry target;
        target.bytes.assign(c.targetSize, 0x5A);
        target.stale = true;
        EXPECT_EQ(compilers->CompileParametersForSdkInstance(peq, kStereo48k, c.uncompiled, target), c.compiles);
        EXPECT_EQ(target.stale, !c.compiles);
        EXPECT_EQ(target.bytes.size(), c.targetSize);
        if (c.compiles) {
            EXPECT_TRUE(std::equal(target.bytes.begin(), target.bytes.end(), large.bytes.begin()));
        } else {
            EXPECT_TRUE(std::all_of(target.bytes.begin(), target.bytes.end(), [](std::uint8_t v) { return v == 0x5A; }));
        }
        if (c.message != nullptr) {
            EXPECT_TRUE(Logged(c.message)) << c.message;
        }
    }

    // An SDK the set has no compiler for leaves the defaults untouched.
    SdkInstanceDescriptor unknown = peq;
    unknown.uncompiledParameterVersion = 9;
    std::vector<std::uint8_t> untouched{1, 2, 3};
    compilers->GetDefaultParameters(unknown, untouched);
    EXPECT_EQ(untouched, (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST(SdkChain, HostAllocatorAlignsToAtLeast32Bytes) {
    struct Case {
        std::size_t size;
        std::uint32_t alignment;
        std::uintptr_t aligned;  // 0: refused
    };
    const Case cases[] = {{0, 32, 0}, {1, 0, 32}, {100, 1, 32}, {100, 16, 32}, {100, 32, 32},
                          {100, 64, 64}, {100, 4096, 4096}, {100, 24, 0}, {SIZE_MAX - 16, 32, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " bytes at " << c.alignment);
        void* block = KivPluginCoreAllocate(c.size, c.alignment);
        if (c.aligned == 0) {
            EXPECT_EQ(block, nullptr);
            continue;
        }
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % c.aligned, 0u);
        std::memset(block, 0xEE, c.size);
        KivPluginCoreFree(block);
    }
    KivPluginCoreFree(nullptr);
}

}  // namespace

namespace {

// Requests that meet a bus fade-out half way, on the speakers' source bus of
// the sample product (its four linear effects, the last off at the start).
struct MidFadeCase {
    const char* name;
    // Per block: what is asked of the first three effects (the bus) and of
    // the fourth, 0 for nothing, 1 on, -1 off.
    struct Request {
        int block, bus, fourth;
    };
    std::vector<Request> requests;
    bool fourthOn;  // the fourth effect's state asked at the end
};

struct MidFadeRun {
    double largestStep = 0;  // between neighbouring samples, once the stream ran in
    double finalPeak = 0;
    bool fourthShownOn = false;
};

MidFadeRun RunMidFadeCase(const MidFadeCase& c) {
    MidFadeRun run;
    StagePlatformConfiguration(SamplePlatformConfiguration(), {"downmix", "virtualiser"});
    RunningChain running(kKivApoSfxInfo, SampleChain(kKivApoSfxInfo, kEndpointSpeakers));
    StagePlatformConfiguration(ChainTestPlatformConfiguration());
    EXPECT_EQ(running.chain.size(), 4u);
    if (running.chain.size() != 4u) return run;
    running.Configure(std::nullopt);
    // The fourth effect at +12 dB at the tone's frequency, so that a jump to
    // it at full level is plain.
    running.Start(0.0f, 12.0f);
    for (std::size_t e = 0; e < 4; ++e) running.list->SetSdkEnabled(running.chain[e].run, e != 3);
    StereoBlock block;
    double last = 0;
    std::size_t n = 0;
    for (int b = 0; b < 1200; ++b) {
        for (int i = 0; i < 256; ++i, ++n) {
            block[0][i] = float(0.1 * std::sin(2 * M_PI * 1000.0 * double(n) / 48000.0));
            block[1][i] = float(0.07 * std::sin(2 * M_PI * 1000.0 * double(n) / 48000.0 + 0.5));
        }
        for (const auto& r : c.requests) {
            if (r.block != b) continue;
            for (std::size_t e = 0; r.bus != 0 && e < 3; ++e) running.list->SetSdkEnabled(running.chain[e].run, r.bus > 0);
            if (r.fourth != 0) running.list->SetSdkEnabled(running.chain[3].run, r.fourth > 0);
        }
        running.list->ProcessBlock(block.Channels());
        double peak = 0;
        for (int i = 0; i < 256; ++i) {
            if (b > 250) run.largestStep = std::max(run.largestStep, std::fabs(block[0][i] - last));
            last = block[0][i];
            peak = std::max(peak, double(std::fabs(block[0][i])));
        }
        run.finalPeak = peak;
    }
    run.fourthShownOn = running.list->IsSdkEnabled(running.chain[3].run);
    running.list->Uninitialise();
    return run;
}

// A request that comes while the bus fades out is neither lost nor heard as
// a jump: the fourth effect asked on half way through fades in on its own,
// as it does when asked once the bus is off.
TEST(SdkChain, RequestsDuringABusFadeOutFadeAsTheyWouldLater) {
    const MidFadeCase ordinary{"fourth on once the bus is off", {{300, -1, 0}, {700, 0, 1}}, true};
    const MidFadeRun control = RunMidFadeCase(ordinary);
    ASSERT_TRUE(control.fourthShownOn);
    // The +12 dB effect alone: the tone's peak four times as high.
    EXPECT_NEAR(control.finalPeak, 0.398, 0.02);
    const MidFadeCase cases[] = {
        {"fourth on three blocks into the fade-out", {{300, -1, 0}, {303, 0, 1}}, true},
        {"the bus back on four blocks into the fade-out", {{300, -1, 0}, {304, 1, 0}}, false},
        {"the bus on, off and on again within ten blocks", {{300, -1, 0}, {500, 1, 0}, {503, -1, 0}, {510, 1, 0}}, false},
    };
    for (const MidFadeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const MidFadeRun run = RunMidFadeCase(c);
        EXPECT_EQ(run.fourthShownOn, c.fourthOn);
        EXPECT_LT(run.largestStep, 1.5 * control.largestStep);
        if (c.fourthOn) {
            EXPECT_NEAR(run.finalPeak, control.finalPeak, 0.01);
        }
    }
}

}  // namespace
