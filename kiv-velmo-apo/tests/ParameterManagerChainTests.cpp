// The parameter manager with the equalizers' own compilers from the staged
// plug-in folder (ChainEnvironment of this executable).
#include <gtest/gtest.h>

#include "ApoParameterManager.h"
#include "ChainTestSupport.h"
#include "ParameterTestSupport.h"

namespace {

using namespace KivChainTest;

constexpr GUID kManagedMovie = Kiv::Platform::MakeGuid("C0C0C0C0-0000-4000-8000-00000000000A");
constexpr GUID kEndpoint = Kiv::Platform::MakeGuid("7A7A7A7A-0000-4000-8000-000000000001");
constexpr GUID kManagedProduct = Kiv::Platform::MakeGuid("6F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F1");

// Follows three stored generations through the manager: the first is committed, the second is
// refused because of one damaged image, and the third replaces the first.
TEST(ParameterManagerChain, CommitsTheTunedSetWholeOrKeepsTheOldOne) {
    // Content equalizer, dialog enhancement (left on its defaults), parametric equalizer.
    auto chain = SampleChain(kKivApoSfxInfo, kEndpointSpeakers);
    ASSERT_EQ(chain.size(), 3u);
    for (auto& entry : chain) entry.compile.systemConfiguration = entry.run.systemConfiguration = kStereo48k;
    const SdkInstanceDescriptor& ceq = chain[0].compile;
    const SdkInstanceDescriptor& peq = chain[2].compile;
    ASSERT_EQ(ceq.sdkUuid, KivContentEqUuid);
    ASSERT_EQ(chain[1].compile.sdkUuid, KivDialogEnhancementUuid);
    ASSERT_EQ(peq.sdkUuid, KivParametricEqualizerUuid);

    // Declared before the manager, which is given its address, so it is destroyed after it.
    ScriptedStorage storage;
    ApoParameterManager manager(kKivApoSfxInfo, kEndpoint, kManagedProduct, &storage);
    ASSERT_TRUE(manager.Initialise(chain, kStereo48k.input, kKivApoPluginFolder));

    // The defaults were compiled at lock time: a flat response.
    CompiledParameterEntry defaults;
    ASSERT_TRUE(manager.GetDefaultCompiledParametersForSdkInstance(kStereo48k, peq, defaults));
    EXPECT_NEAR(CompiledGainDb(peq.sdkUuid, defaults.bytes, 0, 1000.0), 0.0, 0.05);
    std::vector<std::uint8_t> ceqDefaults, peqDefaults;
    {
        // A separate compiler set supplies the raw defaults that the tuned images are made from;
        // it is released at the end of the block.
        auto compilers = CreateSdkCompilerSet(chain, kKivApoPluginFolder, kStereo48k.input);
        ASSERT_NE(compilers, nullptr);
        compilers->GetDefaultParameters(ceq, ceqDefaults);
        compilers->GetDefaultParameters(peq, peqDefaults);
    }
    // Each image uses only the gain meant for its own SDK; the other argument is 0.
    const auto ceqTuned = TunedImage(ceq.sdkUuid, ceqDefaults, 6.0f, 0.0f);
    const auto peqCommon = TunedImage(peq.sdkUuid, peqDefaults, 0.0f, -4.0f);
    const auto peqMovie = TunedImage(peq.sdkUuid, peqDefaults, 0.0f, 3.0f);
    ASSERT_FALSE(ceqTuned.empty());
    ASSERT_FALSE(peqMovie.empty());

    // The nil GUID stands for the common scope. Only the parametric equalizer has an image for the
    // movie mode as well.
    storage.Store(1, {{GUID{}, ceq, ceqTuned}, {GUID{}, peq, peqCommon}, {kManagedMovie, peq, peqMovie}});
    ASSERT_TRUE(manager.UpdateParameters(false));
    // Looks up one image, checks which scope it came from and returns its gain at 1 kHz. The
    // target and seen are new in each call, so no lookup affects the next.
    auto gain = [&](const GUID& mode, const SdkInstanceDescriptor& d, std::uint32_t expectedCode) {
        CompiledParameterEntry target;
        std::optional<std::uint64_t> seen;
        EXPECT_EQ(manager.GetCompiledParametersForSdkInstance(ParameterReader::RealTime, mode, d, target, seen, false,
                                                              false),
                  expectedCode);
        return CompiledGainDb(d.sdkUuid, target.bytes, 0, 1000.0);
    };
    // The movie mode has its own parametric image, +3 dB, but takes the content equalizer's 6 dB
    // from the common scope. Asking for the nil mode itself counts as an exact match, hence the
    // content mode code for -4 dB.
    EXPECT_NEAR(gain(kManagedMovie, peq, kParametersForContentMode), 3.0, 0.05);
    EXPECT_NEAR(gain(kManagedMovie, ceq, kParametersForCommonScope), 6.0, 0.05);
    EXPECT_NEAR(gain(GUID{}, peq, kParametersForContentMode), -4.0, 0.05);

    // The movie image is damaged: the pass is refused as a whole, the common
    // scope's new image included, and the committed set stays.
    const auto peqLouder = TunedImage(peq.sdkUuid, peqDefaults, 0.0f, -8.0f);
    // The movie image lacks its last byte, while the other two images are intact.
    storage.Store(2, {{GUID{}, ceq, ceqTuned},
                      {GUID{}, peq, peqLouder},
                      {kManagedMovie, peq, std::vector<std::uint8_t>(peqMovie.begin(), peqMovie.end() - 1)}});
    EXPECT_FALSE(manager.UpdateParameters(false));
    EXPECT_EQ(manager.GetCommittedGeneration(), 1u);
    EXPECT_NEAR(gain(GUID{}, peq, kParametersForContentMode), -4.0, 0.05);
    EXPECT_NEAR(gain(kManagedMovie, peq, kParametersForContentMode), 3.0, 0.05);

    // The hub drops the movie setting: the next set holds the common scope only.
    storage.Store(3, {{GUID{}, ceq, ceqTuned}, {GUID{}, peq, peqLouder}});
    ASSERT_TRUE(manager.UpdateParameters(false));
    // Goes from 1 straight to 3, as the refused generation was never committed.
    EXPECT_EQ(manager.GetCommittedGeneration(), 3u);
    // The movie mode now falls back to the common scope's -8 dB, so its earlier +3 dB image did
    // not outlive the set it belonged to.
    EXPECT_NEAR(gain(kManagedMovie, peq, kParametersForCommonScope), -8.0, 0.05);
    EXPECT_NEAR(gain(kManagedMovie, ceq, kParametersForCommonScope), 6.0, 0.05);
    manager.Release();
}

}  // namespace
