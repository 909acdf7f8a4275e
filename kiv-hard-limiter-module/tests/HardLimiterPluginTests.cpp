// The three hard limiter plug-in libraries, loaded as a host loads them:
// identity, the parameter tree, images, compile and processing, and hostile
// images against every reader.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "kiv/testing/PluginTestSupport.h"
#include "kiv/hard-limiter/HardLimiterModule.h"
#include "kiv/plugin-core/BinaryImage.h"
#include "kiv/testing/AllocatorTest.h"
#include "kiv/testing/ImageReaderBounds.h"

namespace {

using namespace PluginTest;

// Drives the definition, compiler and processor libraries through their plug-in interfaces. The
// definition creates the feature configuration, parameter group and system configuration; the
// compiler turns these into a compiled blob; the processor is initialised from that blob and the
// feature image, then runs audio. One test pins identity, tree and image sizes, the other follows
// a changed threshold through to the output level. The shared reader suite is then run on the same
// three libraries.
class HardLimiterPlugin : public Kiv::PluginCore::Testing::AllocatorTest {
protected:
    // As fixture members, the libraries outlive the local Refs in the test bodies, so objects are
    // released while their library is still held.
    PluginLibrary definitionLibrary{KIV_HL_DEFINITION_LIBRARY};
    PluginLibrary compilerLibrary{KIV_HL_COMPILER_LIBRARY};
    PluginLibrary processorLibrary{KIV_HL_PROCESSOR_LIBRARY};

    Ref<IDefinition> Definition() { return definitionLibrary.Create<IDefinition>(IID_IDefinition); }
    Ref<ICompiler> Compiler() { return compilerLibrary.Create<ICompiler>(IID_ICompiler); }
    Ref<IProcessor2> Processor() { return processorLibrary.Create<IProcessor2>(IID_IProcessor2); }
};

TEST_F(HardLimiterPlugin, IdentityTreeAndImages)
{
    Ref<IDefinition> definition = Definition();
    ASSERT_TRUE(definition);
    EXPECT_EQ(Text(definition->GetDisplayName()), "KIV Hard Limiter");
    EXPECT_EQ(Text(definition->GetIdentifier()), "KivHardLimiter");
    EXPECT_EQ(Text(definition->GetDescription()), "The KIV Hard Limiter");
    Ref<ISdkVersion> version(definition->GetVersion());
    EXPECT_EQ(version->GetMajor(), 2025u);
    EXPECT_EQ(version->GetMinor(), 1u);
    EXPECT_EQ(version->GetPatch(), 1u);
    Ref<ISdkUuid> uuid(definition->GetUuid());
    EXPECT_EQ(std::memcmp(uuid->GetUuid(), &KivHardLimiterUuid, 16), 0);
    EXPECT_EQ(definition->GetParametersVersion(), 1u);
    EXPECT_EQ(definition->GetCompiledParametersVersion(), 1u);

    Ref<IFeatureConfiguration> feature(definition->CreateFeatureConfiguration());
    Ref<IParameterGroup> group(definition->CreateParameters(feature.Get()));
    Ref<IParameterEnumerable> top(group->GetParameters());
    const auto params = Items(top.Get());
    ASSERT_EQ(params.size(), 13u);
    const char* names[] = {"boost",         "threshold",      "slowOffset",     "delaySubframeCount",
                           "fastAttack",    "fastRelease",    "slowAttack",     "slowRelease",
                           "antiClipEnable", "antiClipLevel", "centerProtectionEnable", "centerProtectionLevel",
                           "crossFadeSmoothing"};
    for (std::uint32_t i = 0; i < 13; ++i) {
        EXPECT_EQ(params[i]->GetId(), i + 1);
        EXPECT_EQ(Text(params[i]->GetName()), names[i]);
    }
    // An index is the id less one: 3 is delaySubframeCount, 9 is antiClipLevel and 11 is
    // centerProtectionLevel.
    EXPECT_EQ(IntegerValue(params[3].Get()), 16);
    EXPECT_EQ(FloatValue(params[9].Get()), 0.54004f);
    EXPECT_EQ(FloatValue(params[11].Get()), 24.0f);

    Ref<IDataBlob> parameters(group->ToDataBlob());
    ASSERT_TRUE(parameters);
    // 36 header bytes, 13 values of 4 bytes and a 4-byte checksum: 36 + 52 + 4 = 92.
    EXPECT_EQ(parameters->GetSize(), 92u);
    Ref<ISystemConfiguration> system(definition->CreateSystemConfiguration());
    Ref<IDataBlob> compiled(Compiler()->Compile(system.Get(), feature.Get(), group.Get()));
    ASSERT_TRUE(compiled);
    ASSERT_EQ(compiled->GetSize(), 152u);
    const auto bytes = Bytes(compiled.Get());
    std::uint32_t active[2] = {};
    // The payload starts after the 36-byte header, so these two words lie at bytes 68 and 72 of
    // the image.
    kivReadUInt32(bytes.data() + 36 + 32, &active[0]);
    kivReadUInt32(bytes.data() + 36 + 36, &active[1]);
    EXPECT_EQ(active[0], 1u);
    EXPECT_EQ(active[1], 1u);
    // Each library may export the class factory alone; one more visible symbol makes the sets
    // differ and fails the test.
    for (const char* path : {KIV_HL_DEFINITION_LIBRARY, KIV_HL_COMPILER_LIBRARY, KIV_HL_PROCESSOR_LIBRARY}) {
        EXPECT_EQ(DynamicSymbols(path), std::set<std::string>{"PluginCoreGetClassFactory"}) << path;
    }
}

TEST_F(HardLimiterPlugin, LimitsASineThroughCompilerAndProcessor)
{
    Ref<IDefinition> definition = Definition();
    Ref<IFeatureConfiguration> feature(definition->CreateFeatureConfiguration());
    Ref<IParameterGroup> group(definition->CreateParameters(feature.Get()));
    Ref<IParameterEnumerable> top(group->GetParameters());
    SetFloat(Find(Items(top.Get()), "threshold").Get(), -12.0f);
    Ref<IDataBlob> image(group->ToDataBlob());
    // A fresh group takes the image back.
    Ref<IParameterGroup> copy(definition->CreateParameters(feature.Get()));
    // The copy starts at the default threshold of 0, so reading -12 from it below shows that the
    // value travelled through the image.
    ASSERT_TRUE(copy->FromDataBlob(image.Get()));
    Ref<IParameterEnumerable> copyTop(copy->GetParameters());
    EXPECT_EQ(FloatValue(Find(Items(copyTop.Get()), "threshold").Get()), -12.0f);

    Ref<ISystemConfiguration> system(definition->CreateSystemConfiguration());
    Ref<IDataBlob> compiled(Compiler()->Compile(system.Get(), feature.Get(), group.Get()));
    ASSERT_TRUE(compiled);
    Ref<IDataBlob> featureImage(feature->ToDataBlob());
    // This check gets a processor of its own, so the one measured below starts fresh.
    ExpectProcessorWithoutImageCaches(Processor().Get(), definition.Get(), featureImage.Get(), compiled.Get());
    Ref<IProcessor2> processor = Processor();
    ASSERT_EQ(processor->InstanceInitialise2(SystemImage(processorLibrary).Get(), featureImage.Get(), compiled.Get(),
                                             true),
              0);
    // The default delay of 16 sub-frames at 16 samples each gives 256 samples.
    EXPECT_EQ(processor->GetLatency(), 256u);
    AudioBlock block(2, 256);
    float peak = 0.0f;
    // Process overwrites the block in place, so the sine is generated anew for each block; b * 256
    // + n keeps its phase continuous across block borders.
    for (int b = 0; b < 400; ++b) {
        for (int c = 0; c < 2; ++c)
            for (int n = 0; n < 256; ++n)
                block.channels[c][n] = 0.5f * std::sin(2.0f * 3.14159265f * 1000.0f * float(b * 256 + n) / 48000.0f);
        processor->Process(block.channels.data());
        // Only the last 20 of 400 blocks count, which leaves 380 * 256 = 97280 frames, about 2 s,
        // for the fade-in and the 500 ms slow attack to settle.
        if (b >= 380)
            for (int n = 0; n < 256; ++n) peak = std::max(peak, std::fabs(block.channels[0][n]));
    }
    // The input peaks at 0.5, about -6 dB, so reaching -12 dB takes some 6 dB of gain reduction;
    // the tolerance admits peaks from about 0.237 to 0.266.
    EXPECT_NEAR(20.0f * std::log10(peak), -12.0f, 0.5f);
    // Success is true here, whereas InstanceInitialise2 reports it as 0.
    EXPECT_TRUE(processor->InstanceUpdateCompiledParameters(compiled.Get()));
}

using Kiv::Testing::EffectPlugins;
using Kiv::Testing::ImageReaderBounds;

INSTANTIATE_TEST_SUITE_P(HardLimiter, ImageReaderBounds,
                         ::testing::Values(EffectPlugins{"HardLimiter", KIV_HL_DEFINITION_LIBRARY, KIV_HL_COMPILER_LIBRARY,
                                                         KIV_HL_PROCESSOR_LIBRARY, {}}),
                         Kiv::Testing::EffectName);

}  // namespace
