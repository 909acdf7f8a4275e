// The three dialog enhancement plug-in libraries, loaded as a host loads
// them: identity, parameter texts, compile and processing, hostile images.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "kiv/testing/PluginTestSupport.h"
#include "kiv/testing/AllocatorTest.h"
#include "kiv/testing/ImageReaderBounds.h"
#include "kiv/dialog-enhancement/DialogEnhancementModule.h"

namespace {

using namespace PluginTest;
using Kiv::Testing::ImageReaderBounds;

// Exercises the definition, compiler and processor libraries as separate plug-ins that exchange
// data as blobs. The shared reader-bounds suite is instantiated for the three, then the fixture's
// tests follow the host's path: a definition makes a feature configuration and a parameter group,
// their images go to the compiler, and the compiled image starts the processor. The level measured
// at the end therefore depends on all three libraries agreeing about the images.
INSTANTIATE_TEST_SUITE_P(DialogEnhancement, ImageReaderBounds,
                         ::testing::Values(Kiv::Testing::EffectPlugins{"DialogEnhancement",
                                                                       KIV_DIALOG_DEFINITION_LIBRARY,
                                                                       KIV_DIALOG_COMPILER_LIBRARY,
                                                                       KIV_DIALOG_PROCESSOR_LIBRARY,
                                                                       {}}),
                         Kiv::Testing::EffectName);

// The libraries are members, so they stay loaded until the references held as locals in a test
// body have been released.
class DialogEnhancementPlugin : public Kiv::PluginCore::Testing::AllocatorTest {
protected:
    PluginLibrary definitionLibrary{KIV_DIALOG_DEFINITION_LIBRARY};
    PluginLibrary compilerLibrary{KIV_DIALOG_COMPILER_LIBRARY};
    PluginLibrary processorLibrary{KIV_DIALOG_PROCESSOR_LIBRARY};
};

TEST_F(DialogEnhancementPlugin, IdentityAndParameterTexts)
{
    Ref<IDefinition> definition = definitionLibrary.Create<IDefinition>(IID_IDefinition);
    ASSERT_TRUE(definition);
    EXPECT_EQ(Text(definition->GetDisplayName()), "KIV Dialog Enhancement");
    EXPECT_EQ(Text(definition->GetIdentifier()), "KivDialogEnhancement");
    EXPECT_EQ(Text(definition->GetDescription()), "The KIV Dialog Enhancement");
    Ref<ISdkUuid> uuid(definition->GetUuid());
    // Compares all 16 bytes, so the id the plug-in reports has to equal the one in the module's
    // header.
    EXPECT_EQ(std::memcmp(uuid->GetUuid(), &KivDialogEnhancementUuid, 16), 0);
    EXPECT_EQ(definition->GetParametersVersion(), 1u);
    EXPECT_EQ(definition->GetCompiledParametersVersion(), 1u);
    Ref<IFeatureConfiguration> feature(definition->CreateFeatureConfiguration());
    Ref<IParameterEnumerable> featureParams(feature->GetParameters());
    // The effect has no feature parameters, yet the compiler is still given the feature image.
    EXPECT_TRUE(Items(featureParams.Get()).empty());
    Ref<IParameterGroup> group(definition->CreateParameters(feature.Get()));
    Ref<IParameterEnumerable> top(group->GetParameters());
    const auto params = Items(top.Get());
    ASSERT_EQ(params.size(), 2u);
    EXPECT_EQ(params[0]->GetId(), 1u);
    EXPECT_EQ(Text(params[0]->GetName()), "crossFadeSmoothing");
    // The two spaces after "from" belong to the text and have to match the description in the
    // effect's header.
    EXPECT_EQ(Text(params[0]->GetDescription()),
              "CrossFade Smoothing is used for creating a smooth transition from  enable to disable and vice versa");
    // This 50 ms and the level 0.4 below equal the defaults of the module's design; the effect's
    // texts state the level default a second time, so a change has to be made in both places.
    EXPECT_EQ(FloatValue(params[0].Get()), 50.0f);
    EXPECT_EQ(params[1]->GetId(), 2u);
    EXPECT_EQ(Text(params[1]->GetDisplayName()), "Dialog Enhancement Level");
    EXPECT_EQ(Text(params[1]->GetDescription()), "Dialog Enhancement Level is used to adjust the level of clarity of dialog content");
    EXPECT_EQ(FloatValue(params[1].Get()), 0.4f);
}

TEST_F(DialogEnhancementPlugin, CompiledLiftThroughTheProcessor)
{
    Ref<IDefinition> definition = definitionLibrary.Create<IDefinition>(IID_IDefinition);
    Ref<ICompiler> compiler = compilerLibrary.Create<ICompiler>(IID_ICompiler);
    Ref<IProcessor2> processor = processorLibrary.Create<IProcessor2>(IID_IProcessor2);
    ASSERT_TRUE(definition && compiler && processor);
    Ref<IFeatureConfiguration> feature(definition->CreateFeatureConfiguration());
    Ref<IParameterGroup> group(definition->CreateParameters(feature.Get()));
    // Each side gets a system image made through its own library, here the compiler's and further
    // down the processor's.
    Ref<IDataBlob> system = SystemImage(compilerLibrary);
    Ref<IDataBlob> featureImage(feature->ToDataBlob());
    Ref<IDataBlob> parameters(group->ToDataBlob());
    ASSERT_TRUE(featureImage && parameters);
    // This size and the compiled one below pin the image layouts, so adding a field to either
    // record shows up here.
    EXPECT_EQ(parameters->GetSize(), 48u);
    Ref<IDataBlob> compiled(compiler->Compile(system.Get(), featureImage.Get(), parameters.Get()));
    ASSERT_TRUE(compiled);
    EXPECT_EQ(compiled->GetSize(), 92u);
    Ref<IDataBlob> processorSystem = SystemImage(processorLibrary);
    ASSERT_EQ(processor->InstanceInitialise2(processorSystem.Get(), featureImage.Get(), compiled.Get(), true), 0);
    // Default level 0.4: a 20 kHz mid sine comes out 0.4 x 9.7 dB louder,
    // besides the mid weight (-6 dB on a sum of two equal channels).
    AudioBlock block(2, 256);
    double in = 0.0, out = 0.0;
    for (std::uint32_t b = 0; b < 80; ++b) {
        for (std::uint32_t i = 0; i < 256; ++i) {
            // Time runs on across blocks, so the sine has no phase jump at a block edge.
            const double t = double(b * 256 + i) / 48000.0;
            block.channels[0][i] = block.channels[1][i] = static_cast<float>(0.25 * std::sin(2.0 * M_PI * 20000.0 * t));
        }
        // Process works in place, so the input is copied first for the energy sum.
        const std::vector<float> x(block.channels[0], block.channels[0] + 256);
        processor->Process(block.channels.data());
        // The first 40 blocks, 10240 frames or about 213 ms, are left out so that start-up
        // transients do not enter the measurement.
        if (b < 40) continue;
        for (std::uint32_t i = 0; i < 256; ++i) {
            in += double(x[i]) * x[i];
            out += double(block.channels[0][i]) * block.channels[0][i];
        }
    }
    // Works out to 3.88 + 0.02 = 3.90 dB. At 20 kHz the sine lies far above the 450 Hz shelf,
    // where the lift is close to its full value. Both channels are equal, so the side is zero and
    // the left channel alone is enough to measure.
    EXPECT_NEAR(10.0 * std::log10(out / in), 0.4 * 9.7 + 20.0 * std::log10(2.0 * 0.5011872), 0.3);
    // A record compiled for six channels does not fit the stereo instance.
    Ref<IDataBlob> six = SystemImage(compilerLibrary, 48000, 256, 6);
    Ref<IDataBlob> sixCompiled(compiler->Compile(six.Get(), featureImage.Get(), parameters.Get()));
    // The six-channel record compiles without error, so the refusal below comes from the processor
    // comparing it with its own configuration.
    ASSERT_TRUE(sixCompiled);
    EXPECT_FALSE(processor->InstanceUpdateCompiledParameters(sixCompiled.Get()));
    processor->Deinitialise();
}

}  // namespace
