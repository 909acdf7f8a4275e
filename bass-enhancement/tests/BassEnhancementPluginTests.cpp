// The three bass enhancement plug-in libraries, loaded as a host loads them:
// identity and tree, the default compile, images, processing, hostile images.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "kiv/bass-enhancement/BassEnhancementModule.h"
#include "kiv/plugin-core/BinaryImage.h"
#include "kiv/testing/AllocatorTest.h"
#include "kiv/testing/ImageReaderBounds.h"
#include "kiv/testing/PluginTestSupport.h"

namespace {

using namespace PluginTest;
using Kiv::Testing::ImageReaderBounds;

INSTANTIATE_TEST_SUITE_P(BassEnhancement, ImageReaderBounds,
                         ::testing::Values(Kiv::Testing::EffectPlugins{"BassEnhancement", KIV_BASS_DEFINITION_LIBRARY,
                                                                       KIV_BASS_COMPILER_LIBRARY,
                                                                       KIV_BASS_PROCESSOR_LIBRARY,
                                                                       {{Kiv::Testing::ImageKind::Compiled, 84,
                                                                         "customBlockSize"}}}),
                         Kiv::Testing::EffectName);

// The libraries are members of the fixture, so the objects a test creates as locals are released
// before the libraries they came from are destroyed.
class BassEnhancementPlugin : public Kiv::PluginCore::Testing::AllocatorTest {
protected:
    PluginLibrary definitionLibrary{KIV_BASS_DEFINITION_LIBRARY};
    PluginLibrary compilerLibrary{KIV_BASS_COMPILER_LIBRARY};
    PluginLibrary processorLibrary{KIV_BASS_PROCESSOR_LIBRARY};
};

TEST_F(BassEnhancementPlugin, IdentityTreeDefaultsCompileAndProcess)
{
    Ref<IDefinition> definition = definitionLibrary.Create<IDefinition>(IID_IDefinition);
    Ref<ICompiler> compiler = compilerLibrary.Create<ICompiler>(IID_ICompiler);
    Ref<IProcessor2> processor = processorLibrary.Create<IProcessor2>(IID_IProcessor2);
    ASSERT_TRUE(definition && compiler && processor);
    EXPECT_EQ(Text(definition->GetDisplayName()), "KIV Bass Enhancement");
    EXPECT_EQ(Text(definition->GetIdentifier()), "KivBassEnhancement");
    Ref<ISdkUuid> uuid(definition->GetUuid());
    EXPECT_EQ(std::memcmp(uuid->GetUuid(), &KivBassEnhancementUuid, 16), 0);
    EXPECT_EQ(definition->GetParametersVersion(), 1u);
    EXPECT_EQ(definition->GetCompiledParametersVersion(), 1u);

    Ref<IFeatureConfiguration> feature(definition->CreateFeatureConfiguration());
    Ref<IParameterGroup> group(definition->CreateParameters(feature.Get()));
    Ref<IParameterEnumerable> top(group->GetParameters());
    const auto params = Items(top.Get());
    ASSERT_EQ(params.size(), 14u);
    EXPECT_EQ(Text(params[3]->GetName()), "speakerSize");
    // The tree's own defaults differ from the set the module tests start from: mode is 1 and not
    // 0, the input gain is -6 and not -3, and the custom size is 80 and not 180.
    EXPECT_EQ(EnumValue(params[3].Get()), 2);
    EXPECT_EQ(EnumValue(params[1].Get()), 1);
    EXPECT_EQ(FloatValue(params[7].Get()), -6.0f);
    EXPECT_EQ(IntegerValue(params[8].Get()), 80);
    EXPECT_EQ(Text(params[13]->GetDisplayName()), "Harmonic Clip Level");
    auto sizes = QueryAs<IEnumParameter>(params[3].Get(), IID_IEnumParameter);
    Ref<IEnumOptionEnumerable> options(sizes->GetOptions());
    std::vector<std::string> names;
    // The enumeration is rewound first, and Next gives null at the end. The 13 names match indexes
    // 0 to 12, so the custom size is the last option.
    options->Reset();
    while (IEnumOption* o = options->Next()) names.push_back(Text(Ref<IEnumOption>(o)->GetName()));
    ASSERT_EQ(names.size(), 13u);
    EXPECT_EQ(names[0], "KivBassEnhancementSpeakerSize40HZ");
    EXPECT_EQ(names[12], "KivBassEnhancementSpeakerSizeCustom");

    Ref<IDataBlob> unco(group->ToDataBlob());
    ASSERT_TRUE(unco);
    // 56 of the 96 bytes are the parameters themselves, 14 fields of 4 bytes; the other 40
    // surround them.
    EXPECT_EQ(unco->GetSize(), 96u);
    // A second group takes the image back.
    SetInteger(params[8].Get(), 333);
    // Written after the change, so it holds 333 where a new group has 80. The value read back from
    // the other group can therefore only have come from the image.
    Ref<IDataBlob> changed(group->ToDataBlob());
    Ref<IParameterGroup> other(definition->CreateParameters(feature.Get()));
    ASSERT_TRUE(other->FromDataBlob(changed.Get()));
    Ref<IParameterEnumerable> otherTop(other->GetParameters());
    EXPECT_EQ(IntegerValue(Items(otherTop.Get())[8].Get()), 333);

    Ref<IDataBlob> system = SystemImage(compilerLibrary);
    Ref<IDataBlob> featureImage(feature->ToDataBlob());
    Ref<IDataBlob> compiled(compiler->Compile(system.Get(), featureImage.Get(), unco.Get()));
    ASSERT_TRUE(compiled);
    ASSERT_EQ(compiled->GetSize(), 384u);
    const auto bytes = Bytes(compiled.Get());
    std::uint32_t words[6];
    // Copied out because byte 36 of a byte buffer is no place to read words from through a cast
    // pointer. The section begins right after the checksum stored in bytes 32 to 35.
    std::memcpy(words, &bytes[36], 24);
    EXPECT_EQ(words[0], 256u) << "the configuration section: frames, channels, rate";
    EXPECT_EQ(words[1], 2u);
    EXPECT_EQ(words[2], 48000u);

    Ref<IDataBlob> processorSystem = SystemImage(processorLibrary);
    ASSERT_EQ(processor->InstanceInitialise2(processorSystem.Get(), featureImage.Get(), compiled.Get(), true), 0);
    EXPECT_EQ(processor->GetLatency(), 30u);
    AudioBlock block(2, 256);
    // Taken after initialisation, which may allocate. From here to the end of the loop the history
    // must not grow, and that covers the parameter update at block 20 as well as the 40 blocks.
    const std::size_t allocations = Kiv::Testing::CountingAllocator::History().size();
    double energy = 0.0;
    for (int b = 0; b < 40; ++b) {
        for (float* ch : block.channels) {
            // The phase runs on from block to block through b * 256 + i. Restarting it at each
            // block would add steps to the tone.
            for (int i = 0; i < 256; ++i) ch[i] = float(0.3 * std::sin(2.0 * M_PI * 60.0 * (b * 256 + i) / 48000.0));
        }
        processor->Process(block.channels.data());
        if (b == 20) {
            EXPECT_TRUE(processor->InstanceUpdateCompiledParameters(compiled.Get()));
        }
        for (int i = 0; i < 256; ++i) {
            ASSERT_TRUE(std::isfinite(block.channels[0][i]));
            energy += double(block.channels[0][i]) * block.channels[0][i];
        }
    }
    EXPECT_GT(energy, 0.0);
    EXPECT_EQ(Kiv::Testing::CountingAllocator::History().size(), allocations) << "the block path allocated";
    processor->Deinitialise();
}

TEST_F(BassEnhancementPlugin, ImagesOfAnotherVersionUuidOrBlockSizeAreRefused)
{
    KivBassEnhancementParameters p{50, 1, -9.5f, 2, -10.5f, 0, 0, -6, 80, -1.9f, 0.5f, 500, 175, 0};
    std::uint8_t unco[96];
    ASSERT_EQ(kivBassEnhancementWriteParametersImage(unco, &p), 0);
    std::uint64_t size = 0;
    ASSERT_EQ(kivBassEnhancementGetParametersSizeFromImage(unco, 96, &size), 0);
    EXPECT_EQ(size, 56u);
    // Recomputes the checksum of the first 32 bytes after a header byte was changed. Without it
    // the image would be refused for its checksum, and the version and UUID checks would not be
    // reached.
    auto reseal = [](std::uint8_t* image) {
        const std::uint32_t crc = kivCrc32(image, 32);
        std::memcpy(image + 32, &crc, 4);
    };
    std::uint8_t damaged[96];
    std::memcpy(damaged, unco, 96);
    damaged[28] = 2;
    reseal(damaged);
    EXPECT_EQ(kivBassEnhancementGetParametersSizeFromImage(damaged, 96, &size), -1005003);
    // Starts again from the intact image, so that the changed UUID byte is the only fault and the
    // code cannot come from the version changed above.
    std::memcpy(damaged, unco, 96);
    damaged[12] ^= 1;
    reseal(damaged);
    EXPECT_EQ(kivBassEnhancementGetParametersSizeFromImage(damaged, 96, &size), -1005002);
    KivBassEnhancementParameters back{};
    ASSERT_EQ(kivBassEnhancementReadParametersImage(unco, 96, &back, 56), 0);
    // The bytes can be compared directly because 14 fields of 4 bytes fill the 56 bytes and leave
    // no padding.
    EXPECT_EQ(std::memcmp(&back, &p, 56), 0);
    // The caller's size must match the parameters' own: 60 is refused although it would be large
    // enough.
    EXPECT_EQ(kivBassEnhancementReadParametersImage(unco, 96, &back, 60), -1005006);
}

}  // namespace
