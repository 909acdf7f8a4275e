// The virtualiser's three plug-in libraries as a host loads them: identity,
// parameter tree and images, compiling, the processor's slots with no host
// allocation on the block path, and the hostile-image suite.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "kiv/plugin-core/ICompiler.h"
#include "kiv/plugin-core/IDefinition.h"
#include "kiv/plugin-core/IProcessor.h"
#include "kiv/plugin-core/InterfaceIds.h"
#include "kiv/testing/AlignedBuffers.h"
#include "kiv/testing/AllocatorTest.h"
#include "kiv/testing/ImageReaderBounds.h"
#include "kiv/testing/PluginLibrary.h"
#include "kiv/virtualiser/VirtualiserModule.h"

namespace {

using namespace Kiv::PluginCore;
using namespace Kiv::GenericSdk;
using Kiv::PluginCore::Testing::PluginLibrary;
using Kiv::Testing::CountingAllocator;

// Takes over the caller's reference: the Ref releases it on return, after the text has been copied
// into the result. A null string reads as empty, so a missing name shows up as a failed comparison
// and not as a crash.
std::string Text(IString* s)
{
    Ref<IString> held(s);
    return held ? held->GetText() : "";
}

// Walks the list from its start and keeps only the last parameter reached. Index 2 takes three
// calls of Next and releases the first two results on the way. The caller owns the returned
// reference and should put it in a Ref.
IParameter* ParameterAt(IParameterGroup& group, std::uint32_t index)
{
    Ref<IParameterEnumerable> list(group.GetParameters());
    list->Reset();
    IParameter* found = nullptr;
    for (std::uint32_t i = 0; i <= index; ++i) {
        if (found != nullptr) found->Release();
        found = list->Next();
    }
    return found;  // one reference
}

// Selects the option of `value` of the enumeration at `index`.
void SelectOption(IParameterGroup& group, std::uint32_t index, std::int32_t value)
{
    Ref<IParameter> parameter(ParameterAt(group, index));
    auto enumeration = QueryAs<IEnumParameter>(parameter.Get(), IID_IEnumParameter);
    // A failed ASSERT leaves only this helper; the calling test records the failure and goes on.
    ASSERT_TRUE(enumeration);
    Ref<IEnumOptionEnumerable> options(enumeration->GetOptions());
    options->Reset();
    while (IEnumOption* option = options->Next()) {
        // Next hands over a reference for each option, so it is held here and released at the end
        // of the pass.
        Ref<IEnumOption> held(option);
        // A value that matches no option leaves the selection as it was, without a failure.
        if (option->GetValue() == value) enumeration->SetValue(option);
    }
}

// Copies the bytes, so the result outlives the blob. Unlike Text, it does not take over the
// reference: the caller still has to hold one.
std::vector<std::uint8_t> BytesOf(IDataBlob* blob)
{
    const auto* p = static_cast<const std::uint8_t*>(blob->GetData());
    return {p, p + blob->GetSize()};
}

// Holds one definition and one compiler, with a feature configuration, a parameter group and a
// system image made from the definition. Tests change the group, compile it through Compile and
// give the result to a processor of their own.
class VirtualiserPlugins : public Kiv::PluginCore::Testing::AllocatorTest {
protected:
    void SetUp() override
    {
        AllocatorTest::SetUp();
        definition = definitionLibrary.Create<IDefinition>(IID_IDefinition);
        compiler = compilerLibrary.Create<ICompiler>(IID_ICompiler);
        // Ends the set-up here if a library gave no object, since the next lines dereference the
        // definition.
        ASSERT_TRUE(definition && compiler);
        feature.Reset(definition->CreateFeatureConfiguration());
        group.Reset(definition->CreateParameters(feature.Get()));
        // The configuration object is a temporary, released at the end of this statement; only its
        // image is kept.
        system.Reset(Ref<ISystemConfiguration>(definition->CreateSystemConfiguration())->ToDataBlob());
        ASSERT_TRUE(feature && group && system);
    }
    // Members are destroyed only after TearDown, so every reference is dropped by hand here,
    // before the base class is torn down.
    void TearDown() override
    {
        system.Reset();
        group.Reset();
        feature.Reset();
        compiler.Reset();
        definition.Reset();
        AllocatorTest::TearDown();
    }
    // The blob comes from the processor library even when the definition or the compiler reads it,
    // so images also cross from one library to another.
    Ref<IDataBlob> Blob(const void* data, std::size_t size)
    {
        Ref<IDataBlob> blob = processorLibrary.Create<IDataBlob>(IID_IDataBlob);
        blob->Assign(data, size);
        return blob;
    }
    // The object is created as IProcessor and then asked for IProcessor2. The first reference goes
    // on return and the caller keeps the second.
    Ref<IProcessor2> Processor()
    {
        auto created = processorLibrary.Create<IProcessor>(IID_IProcessor);
        return QueryAs<IProcessor2>(created.Get(), IID_IProcessor2);
    }
    // Takes the feature and the group as they stand at the call, so options must be selected
    // beforehand. The system image is passed in so that a test can use another configuration.
    // Callers check the result for null.
    Ref<IDataBlob> Compile(IDataBlob* systemImage)
    {
        Ref<IDataBlob> featureImage(feature->ToDataBlob());
        Ref<IDataBlob> parameters(group->ToDataBlob());
        return Ref<IDataBlob>(compiler->Compile(systemImage, featureImage.Get(), parameters.Get()));
    }

    // Declared before the references below, so destroyed after them: the code of an object has to
    // stay loaded until its last release.
    PluginLibrary definitionLibrary{KIV_VIRTUALISER_DEFINITION_LIBRARY};
    PluginLibrary compilerLibrary{KIV_VIRTUALISER_COMPILER_LIBRARY};
    PluginLibrary processorLibrary{KIV_VIRTUALISER_PROCESSOR_LIBRARY};
    Ref<IDefinition> definition;
    Ref<ICompiler> compiler;
    Ref<IFeatureConfiguration> feature;
    Ref<IParameterGroup> group;
    Ref<IDataBlob> system;
};

TEST_F(VirtualiserPlugins, IdentityAndParameterTree)
{
    EXPECT_EQ(Text(definition->GetDisplayName()), "KIV Virtualiser");
    EXPECT_EQ(Text(definition->GetIdentifier()), "KivVirtualiser");
    EXPECT_EQ(Text(definition->GetDescription()), "The KIV Virtualiser");
    Ref<ISdkVersion> version(definition->GetVersion());
    EXPECT_EQ(std::vector<std::uint32_t>({version->GetMajor(), version->GetMinor(), version->GetPatch(),
                                          version->GetBuild()}),
              std::vector<std::uint32_t>({2025, 3, 3, 0}));
    Ref<ISdkUuid> uuid(definition->GetUuid());
    EXPECT_EQ(*uuid->GetUuid(), KivVirtualiserUuid);
    EXPECT_EQ(definition->GetParametersMinorVersion(), 0u);
    EXPECT_EQ(definition->GetParametersVersion(), 1u);
    EXPECT_EQ(definition->GetCompiledParametersVersion(), 2u);

    struct Expected {
        std::uint32_t id;
        const char* key;
        const char* displayName;
        std::uint32_t options;  // 0 for a float
    };
    // Listed by position, which is one less than the id. SelectOption takes the position too: 3
    // means StereoMode, whose id is 4.
    const Expected expected[] = {{1, "crossFadeSmoothing", "CrossFade Smoothing", 0},
                                 {2, "OutputGain", "Output Gain", 0},
                                 {3, "MultiChannelMode", "Multi-channel Mode", 11},
                                 {4, "StereoMode", "Stereo Mode", 4}};
    for (std::uint32_t i = 0; i < 4; ++i) {
        Ref<IParameter> p(ParameterAt(*group.Get(), i));
        ASSERT_TRUE(p);
        EXPECT_EQ(p->GetId(), expected[i].id);
        EXPECT_EQ(Text(p->GetName()), expected[i].key);
        EXPECT_EQ(Text(p->GetDisplayName()), expected[i].displayName);
        if (expected[i].options != 0) {
            auto e = QueryAs<IEnumParameter>(p.Get(), IID_IEnumParameter);
            ASSERT_TRUE(e);
            // The Ref around the temporary releases the option list as soon as the count has been
            // read.
            EXPECT_EQ(Ref<IEnumOptionEnumerable>(e->GetOptions())->GetCount(), expected[i].options);
        }
    }
    Ref<IParameter> crossFade(ParameterAt(*group.Get(), 0));
    EXPECT_EQ(Text(crossFade->GetDescription()),
              "CrossFade Smoothing is used for creating a smooth transition from enable to disable and vice versa ");

    // Default image: 50 ms, 0 dB, option 0 twice.
    Ref<IDataBlob> image(group->ToDataBlob());
    ASSERT_TRUE(image);
    const auto bytes = BytesOf(image.Get());
    // 36 bytes of header, 16 of parameters and a 4-byte checksum at offset 52.
    ASSERT_EQ(bytes.size(), 56u);
    KivVirtualiserParameters p{};
    std::memcpy(&p, bytes.data() + 36, 16);
    EXPECT_EQ(p.crossFadeSmoothing, 50.0f);
    EXPECT_EQ(p.OutputGain, 0.0f);
    EXPECT_EQ(p.MultiChannelMode, 0u);
    EXPECT_EQ(p.StereoMode, 0u);
    SelectOption(*group.Get(), 2, 10);
    Ref<IDataBlob> downmix(group->ToDataBlob());
    // The temporary vector lives until the end of this statement, long enough for the copy.
    std::memcpy(&p, BytesOf(downmix.Get()).data() + 36, 16);
    EXPECT_EQ(p.MultiChannelMode, 10u) << "option Downmix";
}

TEST_F(VirtualiserPlugins, ImagesFromOutsideAndTheEmptyFeatureConfiguration)
{
    Ref<IDataBlob> before(group->ToDataBlob());
    std::vector<std::uint8_t> loud(56);
    // Each field differs from its default of 50, 0, 0 and 0, so one that was not taken over would
    // show in the comparison below.
    const KivVirtualiserParameters valid{30.0f, -12.0f, 4, 2};
    ASSERT_EQ(kivVirtualiserWriteParametersImage(loud.data(), &valid), 0);
    Ref<IDataBlob> validBlob = Blob(loud.data(), loud.size());
    EXPECT_TRUE(group->FromDataBlob(validBlob.Get()));
    Ref<IDataBlob> after(group->ToDataBlob());
    // Reading an image and writing it again gives the same 56 bytes, header and checksum included.
    EXPECT_EQ(BytesOf(after.Get()), loud);

    // OutputGain 5 dB, written past the range check and resealed.
    std::vector<std::uint8_t> hostile = loud;
    const float five = 5.0f;
    std::memcpy(hostile.data() + 40, &five, 4);
    // The checksum covers the 16 parameter bytes from offset 36 and is stored right behind them.
    // It is renewed so that the refusal comes from the gain and not from a stale checksum.
    const std::uint32_t crc = kivCrc32(hostile.data() + 36, 16);
    std::memcpy(hostile.data() + 52, &crc, 4);
    Ref<IDataBlob> hostileBlob = Blob(hostile.data(), hostile.size());
    EXPECT_FALSE(group->FromDataBlob(hostileBlob.Get()));
    // The group still writes the last valid image: a refused one must not be taken over in part.
    EXPECT_EQ(BytesOf(Ref<IDataBlob>(group->ToDataBlob()).Get()), loud) << "unchanged";

    // Starts with three bytes, so a size of 0 afterwards shows that WriteTo replaced the content.
    Ref<IDataBlob> target = Blob("xyz", 3);
    auto writer = QueryAs<IBinaryRepresentable2<IFeatureConfiguration>>(feature.Get(), IID_IBinaryRepresentable2);
    ASSERT_TRUE(writer);
    EXPECT_EQ(writer->WriteTo(target.Get(), true), 0);
    EXPECT_EQ(target->GetSize(), 0u);
    EXPECT_EQ(writer->WriteTo(nullptr, true), -6);
    // With no fields to fill, the feature configuration accepts even a parameter image.
    EXPECT_TRUE(feature->FromDataBlob(validBlob.Get()));
}

TEST_F(VirtualiserPlugins, ProcessorRunsTheCompiledImageWithoutHostAllocationPerBlock)
{
    auto processor = Processor();
    ASSERT_TRUE(processor);
    // Before initialisation there is no instance to switch: SetEnabled gives an error code, while
    // GetLatency reports 0.
    EXPECT_EQ(processor->SetEnabled(true), -1003000);
    EXPECT_EQ(processor->GetLatency(), 0u);

    Ref<IDataBlob> compiled = Compile(system.Get());
    ASSERT_TRUE(compiled);
    std::uint32_t dataSize = 0;
    // filterDataSize sits at offset 172 of the compiled parameters, which start after the 36-byte
    // header.
    std::memcpy(&dataSize, static_cast<const std::uint8_t*>(compiled->GetData()) + 36 + 172, 4);
    EXPECT_GT(dataSize, 0u);
    // 36 bytes of header, a 176-byte head and a 4-byte checksum make 216; the filter data comes on
    // top.
    EXPECT_EQ(compiled->GetSize(), 216u + dataSize);

    Ref<IDataBlob> featureImage(feature->ToDataBlob());
    ASSERT_EQ(processor->InstanceInitialise2(system.Get(), featureImage.Get(), compiled.Get(), true), 0);
    EXPECT_TRUE(processor->IsInitialised());
    // 40 frames at 48000 Hz are about 0.83 ms.
    EXPECT_EQ(processor->GetLatency(), 40u);

    SelectOption(*group.Get(), 3, 1);  // the stereo front set
    Ref<IDataBlob> front = Compile(system.Get());
    ASSERT_TRUE(front);

    Kiv::Testing::ChannelBlock block(KivModuleConfig{48000, 256, 2, 48000, 256, 2});
    // Taken after the second image and the block exist, so their own allocations are not counted.
    const std::size_t allocations = CountingAllocator::History().size();
    float peak = 0.0f;
    // Each change follows the Process call of its block and is heard from the next one: blocks 0
    // to 5 run the first image, 6 to 20 the front set, and from 21 on the effect is switched off.
    for (int b = 0; b < 40; ++b) {
        block.Fill(b + 1);
        processor->Process(const_cast<float**>(block.channels()));
        for (float y : block.Samples()) peak = std::max(peak, std::fabs(y));
        if (b == 5) {
            EXPECT_TRUE(processor->InstanceUpdateCompiledParameters(front.Get()));
        }
        if (b == 20) {
            EXPECT_EQ(processor->SetEnabled(false), 0);
        }
        if (b == 30) processor->Reset();
        processor->GetLatency();
    }
    // The update, the switch, the reset and the latency query all lie inside the loop, so none of
    // them may allocate from the host either.
    EXPECT_EQ(CountingAllocator::History().size(), allocations) << "the block path allocated";
    // The lower bound rules out silence, the upper one a runaway output.
    EXPECT_GT(peak, 0.0f);
    EXPECT_LT(peak, 8.0f);
    // The switch-off after block 20 outlasts the Reset after block 30.
    EXPECT_FALSE(processor->GetEnabled());
    EXPECT_EQ(processor->GetLatency(), 0u) << "disabled, the downmix has no delay";
    processor->Deinitialise();
    EXPECT_FALSE(processor->IsInitialised());
}

TEST_F(VirtualiserPlugins, BlocksTheRendererCannotRunAreRefusedAtInitialise)
{
    // 48 frames per block, where the other tests use 256.
    const KivModuleConfig config{48000, 48, 2, 48000, 48, 2};
    Ref<IDataBlob> odd = Blob(&config, sizeof(config));
    SelectOption(*group.Get(), 3, 3);  // passthrough: compiles at any block size
    Ref<IDataBlob> compiled = Compile(odd.Get());
    ASSERT_TRUE(compiled);
    auto processor = Processor();
    Ref<IDataBlob> featureImage(feature->ToDataBlob());
    // The compile accepted this configuration, but initialising applies the block size rule even
    // to a passthrough image with no filter data, and leaves the processor uninitialised.
    EXPECT_EQ(processor->InstanceInitialise2(odd.Get(), featureImage.Get(), compiled.Get(), true), -1003002);
    EXPECT_FALSE(processor->IsInitialised());
}

// The passthrough mode keeps the compiled image at 216 bytes, small enough to
// cut at every byte; the filter data size is its count word.
using Kiv::Testing::CountWord;
using Kiv::Testing::EffectPlugins;
using Kiv::Testing::ImageKind;
using Kiv::Testing::ImageReaderBounds;

// Position 3 is StereoMode and 3 is its passthrough option. Without filter data the image is 36 +
// 176 + 4 = 216 bytes.
void Passthrough(IParameterGroup& group) { SelectOption(group, 3, 3); }

// The COMP head: the configuration, reserved, crossFadeCoefficient,
// outputGain, renderingMode, filterChannelCount, the channel map and
// filterDataSize.
const std::vector<Kiv::Testing::HeadReader> kHeadReaders = {
    {"GetCompiledParametersSizeFromImage", ImageKind::Compiled, 0, 176, false, KivResult::ImageSizeDiffers,
     Kiv::Testing::SizeQuery<kivVirtualiserGetCompiledParametersSizeFromImage>},
    {"ReadCompiledImage", ImageKind::Compiled, 0, 176, false, KivResult::ImageSizeDiffers,
     Kiv::Testing::SizedRead<KivVirtualiserCompiledParameters, kivVirtualiserReadCompiledImage>},
    {"GetCompiledParametersSizeFromPayload", ImageKind::Compiled, 0, 176, true, KivResult::ImageSizeDiffers,
     Kiv::Testing::SizeQuery<kivVirtualiserGetCompiledParametersSizeFromPayload>},
};

// The count word's 172 is counted from the start of the head, as in the processor test above: it
// is the last word of the 176 bytes and lies at offset 208 of the image.
INSTANTIATE_TEST_SUITE_P(Virtualiser, ImageReaderBounds,
                         ::testing::Values(EffectPlugins{"Virtualiser",
                                                         KIV_VIRTUALISER_DEFINITION_LIBRARY,
                                                         KIV_VIRTUALISER_COMPILER_LIBRARY,
                                                         KIV_VIRTUALISER_PROCESSOR_LIBRARY,
                                                         {CountWord{ImageKind::Compiled, 172, "filter data size"}},
                                                         Passthrough,
                                                         kHeadReaders}),
                         Kiv::Testing::EffectName);

}  // namespace
