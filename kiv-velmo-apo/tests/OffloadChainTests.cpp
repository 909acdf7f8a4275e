// The processing object's chain with the real proxy plug-ins on a simulated
// DSP: the parametric equalizer offloaded (its images and enable commands in
// the DSP's log), the whole chain falling back when the DSP lacks the module,
// and a DSP that dies while the chain runs.
#include <gtest/gtest.h>

#include "ChainTestSupport.h"
#include "OffloadTestSupport.h"
#include "kiv/platform/Utf16.h"

namespace {

using namespace KivChainTest;
using namespace Kiv::Offload::Testing;

// Registered during static initialisation, so it is in place before the tests run; GoogleTest
// takes ownership and deletes it.
auto* const g_environment = ::testing::AddGlobalTestEnvironment(
    new ChainEnvironment(false, {KIV_PEQ_PROXY_DEFINITION_LIBRARY, KIV_PEQ_PROXY_PROCESSOR_LIBRARY}));

// The parametric equalizer's proxy component.
constexpr GUID kPeqProxy = Kiv::Platform::MakeGuid("AFFCCFE3-A033-427D-B70A-2A61EBC05782");
const std::string kPeq = Kiv::Platform::GuidToString(KivParametricEqualizerUuid);

// The proxy goes into both descriptors of the entry, so compiling and running name the same
// component. The size is only tested here, as an assertion cannot be used in a function that
// returns a value; Configure reports a wrong one.
std::vector<SdkChainEntry> ChainWithPeqProxy() {
    auto chain = SampleEqualizerChain();
    if (chain.size() == 2)
        for (auto* d : {&chain[1].compile, &chain[1].run}) d->proxyUuid = kPeqProxy;
    return chain;
}

// Holds one chain from creation to measurement. Configure must come first, as it decides whether
// the parametric equalizer is offloaded, and Start then compiles for the system configurations in
// the entries. The list is built from chain, so chain has to stay declared before it.
struct OffloadChain {
    std::vector<SdkChainEntry> chain = ChainWithPeqProxy();
    std::unique_ptr<IKivSdkProcessorList> list = CreateSdkProcessorList(kKivApoMfxInfo, chain, kKivApoPluginFolder);
    std::unique_ptr<IKivSdkCompilerSet> compilers;
    std::vector<std::vector<std::uint8_t>> compiled;

    void Configure() {
        ASSERT_EQ(chain.size(), 2u);
        ASSERT_TRUE(list->Initialise());
        ASSERT_TRUE(list->ConfigureSdksForOffload(kStereo48k, kOffloadEndpoint, kPlatformModule, kEndpointSpeakers));
    }
    // Compiles a tuned image for each entry, with +4 dB for the content equalizer and -2.5 dB for
    // the parametric one, and starts the chain with both enabled. The compiled bytes are kept so
    // that Expected can work out the gain from them and the tests can send them again.
    void Start() {
        compilers = CreateSdkCompilerSet(chain, kKivApoPluginFolder, kStereo48k.input);
        ASSERT_NE(compilers, nullptr);
        std::vector<SdkInstanceSettings> settings;
        for (const SdkChainEntry& entry : chain) {
            std::vector<std::uint8_t> defaults;
            compilers->GetDefaultParameters(entry.compile, defaults);
            CompiledParameterEntry target;
            // The buffer gets the largest compiled size before compiling, and the tests expect
            // this same size in the DSP's log.
            target.bytes.resize(compilers->GetMaxCompiledParametersSize());
            ASSERT_TRUE(compilers->CompileParametersForSdkInstance(
                entry.compile, entry.compile.systemConfiguration,
                TunedImage(entry.compile.sdkUuid, defaults, 4.0f, -2.5f), target));
            compiled.push_back(target.bytes);
            settings.push_back({entry.run, target, true});
        }
        ASSERT_TRUE(list->InitialiseSdkChain(settings));
    }
    std::array<double, 2> Measured() {
        return MeasuredGainDb([&](float** channels) { list->ProcessBlock(channels); }, 1000.0);
    }
    // The equalizers run one after the other, so their gains in dB add up. With the images from
    // Start, one entry gives about 4 dB and two give about 1.5 dB.
    double Expected(std::size_t entries) const {
        double sum = 0;
        for (std::size_t i = 0; i < entries; ++i) sum += CompiledGainDb(chain[i].compile.sdkUuid, compiled[i], 0, 1000.0);
        return sum;
    }
};

// Keeps the image and enable lines of the DSP's log in order. An image line is cut after its size:
// the search for the next space starts at 45, past the 6 characters of "image ", a 38-character
// GUID and a space.
std::vector<std::string> Traffic(const Kiv::Platform::SimulatedDspProcess& dsp) {
    std::vector<std::string> lines;
    for (const auto& line : dsp.Log())
        if (line.rfind("image", 0) == 0 || line.rfind("enable", 0) == 0)
            lines.push_back(line.substr(0, line.rfind("image", 0) == 0 ? line.find(' ', 6 + 38 + 1) : line.size()));
    return lines;
}

class OffloadChainTests : public ::testing::Test {
protected:
    void SetUp() override {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        WriteTopology({});
    }
    // Some tests have stopped the DSP themselves by now, so Stop is also called on one that no
    // longer runs.
    void TearDown() override {
        dsp.Stop();
        CoUninitialize();
    }
    // The effects come last in the description and are the only part that differs between tests.
    void StartDsp(const std::string& effects) {
        ASSERT_TRUE(dsp.Start("test-dsp", "family intel\n" + ModuleLine() + "node 11 1 1\n" + effects));
    }
    Kiv::Platform::SimulatedDspProcess dsp;
};

std::string PeqModuleLine(std::uint32_t available) {
    return EffectLine(KivParametricEqualizerUuid, available, 0, KivParametricEqualizerImageVersion);
}

TEST_F(OffloadChainTests, AnAvailableModuleTakesTheOffloadAndReceivesItsImagesAndCommands) {
    StartDsp(PeqModuleLine(1));
    OffloadChain running;
    running.Configure();
    ASSERT_TRUE(running.list->HasOffloadedSdk());
    EXPECT_TRUE(running.list->IsOffloadCandidate(running.chain[1].run));
    // The DSP's format: 48 kHz, 32 frames, 2 channels, for the offloaded entry.
    EXPECT_EQ(running.chain[1].run.systemConfiguration.input.blockSize, 32u);
    running.Start();
    const auto size = std::to_string(running.compilers->GetMaxCompiledParametersSize());
    // The image has to arrive before the command that enables the module.
    EXPECT_EQ(Traffic(dsp), (std::vector<std::string>{"image " + kPeq + " " + size, "enable " + kPeq + " 1"}));
    // The content equalizer runs on the host; the parametric one on the DSP.
    const auto measured = running.Measured();
    // Only the content equalizer's 4 dB may show, as the proxy passes the audio on unfiltered.
    EXPECT_NEAR(measured[0], running.Expected(1), 0.05);
    // Shows that the check above can fail: the parametric filter would move the result by about
    // 2.5 dB, far beyond the tolerance of 0.05.
    EXPECT_GT(std::abs(running.Expected(2) - running.Expected(1)), 1.0) << "the offloaded filter would show";

    // A disabled module still receives a new image, and the update does not enable it again: the
    // log grows by exactly these two lines.
    running.list->SetSdkEnabled(running.chain[1].run, false);
    ASSERT_TRUE(running.list->UpdateSdkInstanceCompiledParameters(running.chain[1].run, running.compiled[1].data(),
                                                                  running.compiled[1].size()));
    const auto traffic = Traffic(dsp);
    ASSERT_EQ(traffic.size(), 4u);
    EXPECT_EQ(traffic[2], "enable " + kPeq + " 0");
    EXPECT_EQ(traffic[3], "image " + kPeq + " " + size);
}

TEST_F(OffloadChainTests, AMissingOrUnavailableModuleFallsTheWholeChainBack) {
    // The module is not on the DSP; it is, with another compiled-parameters version.
    for (const std::string& effects : {EffectLine(KivContentEqUuid, 1, 0),
                                       EffectLine(KivParametricEqualizerUuid, 1, 0, KivParametricEqualizerImageVersion + 1)}) {
        SCOPED_TRACE(effects);
        StartDsp(effects);
        OffloadChain running;
        running.Configure();
        EXPECT_FALSE(running.list->HasOffloadedSdk());
        running.Start();
        EXPECT_TRUE(Traffic(dsp).empty()) << "nothing sent to the DSP";
        const auto measured = running.Measured();
        EXPECT_NEAR(measured[0], running.Expected(2), 0.05) << "both equalizers run on the host";
        // The next pass starts a DSP with the same name, so this one has to be gone first.
        dsp.Stop();
    }
}

TEST_F(OffloadChainTests, ADspKilledMidStreamLeavesTheChainRunning) {
    StartDsp(PeqModuleLine(1));
    OffloadChain running;
    running.Configure();
    ASSERT_TRUE(running.list->HasOffloadedSdk());
    running.Start();
    dsp.Stop();
    // The update reports the lost DSP to its caller, yet neither this failure nor the command
    // after it may stop the chain.
    EXPECT_FALSE(running.list->UpdateSdkInstanceCompiledParameters(running.chain[1].run, running.compiled[1].data(),
                                                                   running.compiled[1].size()));
    running.list->SetSdkEnabled(running.chain[1].run, false);
    const auto measured = running.Measured();
    EXPECT_NEAR(measured[0], running.Expected(1), 0.05) << "the host part goes on; the offloaded part passes";
}

}  // namespace
