// The stereo widener's three plug-in libraries as a host loads them: identity,
// parameter tree and images, compiling, the processor's slots with no host
// allocation on the block path, and the hostile-image suite.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "kiv/stereo-widener/StereoWidenerCore.h"
#include "kiv/stereo-widener/StereoWidenerWrapper.h"
#include "kiv/testing/AllocatorTest.h"
#include "kiv/testing/ImageReaderBounds.h"
#include "kiv/testing/PluginTestSupport.h"

namespace {

using namespace PluginTest;
using Kiv::Testing::CountingAllocator;

// Loads the three libraries and keeps one set of objects for each test: the definition makes the
// feature configuration and the parameter group, the compiler turns their images into a compiled
// one, and a processor made on demand runs it. A test changes the sound by editing the group and
// compiling again.
class StereoWidenerPlugins : public Kiv::PluginCore::Testing::AllocatorTest {
protected:
    void SetUp() override
    {
        AllocatorTest::SetUp();
        definition = definitionLibrary.Create<IDefinition>(IID_IDefinition);
        compiler = compilerLibrary.Create<ICompiler>(IID_ICompiler);
        // The definition is used right below, so a library that gave no object must stop the
        // set-up here.
        ASSERT_TRUE(definition && compiler);
        feature.Reset(definition->CreateFeatureConfiguration());
        // The group is created for a feature configuration, so the feature has to exist first.
        group.Reset(definition->CreateParameters(feature.Get()));
        system = SystemImage(processorLibrary);
        ASSERT_TRUE(feature && group && system);
    }
    // Releases in reverse order of creation and before the base class tears down. Left to the
    // member destructors, the objects would still be alive while AllocatorTest::TearDown runs.
    void TearDown() override
    {
        system.Reset();
        group.Reset();
        feature.Reset();
        compiler.Reset();
        definition.Reset();
        AllocatorTest::TearDown();
    }
    // The processor is created through the base interface and then queried for IProcessor2, the
    // one whose initialise call works. The first reference is dropped on return, and the queried
    // one keeps the object alive.
    Ref<IProcessor2> Processor()
    {
        auto created = processorLibrary.Create<IProcessor>(IID_IProcessor);
        return QueryAs<IProcessor2>(created.Get(), IID_IProcessor2);
    }
    // Takes fresh images of the feature and the group at each call, so a parameter changed
    // beforehand is in the result. A null result means that the compiler refused.
    Ref<IDataBlob> Compile(IDataBlob* systemImage)
    {
        Ref<IDataBlob> featureImage(feature->ToDataBlob());
        Ref<IDataBlob> parameters(group->ToDataBlob());
        return Ref<IDataBlob>(compiler->Compile(systemImage, featureImage.Get(), parameters.Get()));
    }
    // Looks the parameter up by its identifier, such as "crossFadeSmoothing", not by its display
    // name.
    Ref<IParameter> Parameter(const char* name)
    {
        Ref<IParameterEnumerable> list(group->GetParameters());
        return Find(Items(list.Get()), name);
    }

    // The libraries are declared before the references. Members are destroyed in reverse order, so
    // a library outlives any object still held when a test stops early.
    PluginLibrary definitionLibrary{KIV_STEREO_WIDENER_DEFINITION_LIBRARY};
    PluginLibrary compilerLibrary{KIV_STEREO_WIDENER_COMPILER_LIBRARY};
    PluginLibrary processorLibrary{KIV_STEREO_WIDENER_PROCESSOR_LIBRARY};
    Ref<IDefinition> definition;
    Ref<ICompiler> compiler;
    Ref<IFeatureConfiguration> feature;
    Ref<IParameterGroup> group;
    Ref<IDataBlob> system;
};

// Pins what a host can see or store: names, ids, versions, option values and the default image. A
// change in any of these can break saved projects, even when the sound stays the same.
TEST_F(StereoWidenerPlugins, IdentityAndParameterTree)
{
    EXPECT_EQ(Text(definition->GetDisplayName()), "KIV Stereo Widener Wrapper");
    EXPECT_EQ(Text(definition->GetIdentifier()), "KivStereoWidenerWrapper");
    EXPECT_EQ(Text(definition->GetDescription()), "The KIV Stereo Widener Wrapper");
    Ref<ISdkVersion> version(definition->GetVersion());
    EXPECT_EQ(std::vector<std::uint32_t>(
                  {version->GetMajor(), version->GetMinor(), version->GetPatch(), version->GetBuild()}),
              std::vector<std::uint32_t>({2024, 4, 0, 1}));
    Ref<ISdkUuid> uuid(definition->GetUuid());
    EXPECT_EQ(*uuid->GetUuid(), KivStereoWidenerWrapperUuid);
    EXPECT_EQ(definition->GetParametersMinorVersion(), 0u);
    EXPECT_EQ(definition->GetParametersVersion(), 1u);
    EXPECT_EQ(definition->GetCompiledParametersVersion(), 2u);
    EXPECT_EQ(feature->GetImageVersion(), 1u);

    Ref<IParameterEnumerable> list(group->GetParameters());
    const auto items = Items(list.Get());
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0]->GetId(), 1u);
    EXPECT_EQ(Text(items[0]->GetName()), "crossFadeSmoothing");
    EXPECT_EQ(Text(items[0]->GetDisplayName()), "Crossfade Smoothing");
    EXPECT_EQ(Text(items[0]->GetDescription()),
              "The cross-fade time (in milliseconds) between turning the processing on or off, to ensure smooth "
              "transitioning.");
    EXPECT_EQ(FloatValue(items[0].Get()), 50.0f);
    EXPECT_EQ(items[1]->GetId(), 2u);
    EXPECT_EQ(Text(items[1]->GetName()), "mode");
    EXPECT_EQ(Text(items[1]->GetDisplayName()), "Stereo widening mode");
    EXPECT_EQ(Text(items[1]->GetDescription()), "Select the stereo widening mode.");
    auto mode = QueryAs<IEnumParameter>(items[1].Get(), IID_IEnumParameter);
    ASSERT_TRUE(mode);
    Ref<IEnumOptionEnumerable> options(mode->GetOptions());
    const struct {
        std::int32_t value;
        const char* key;
        const char* displayName;
        const char* description;
    } expected[] = {
        {0, "KivStereoWidenerModeEntertainment", "KIV Entertainment Mode", "Set mode to 'KIV Entertainment Mode'."},
        {1, "KivStereoWidenerModeVastraWide", "KIV Vastra Wide", "Set mode to 'KIV Vastra Wide'."},
    };
    ASSERT_EQ(options->GetCount(), 2u);
    // The enumeration is rewound before the walk, and the options must then come in the order of
    // their values, 0 and 1.
    options->Reset();
    for (const auto& e : expected) {
        Ref<IEnumOption> option(options->Next());
        ASSERT_TRUE(option);
        EXPECT_EQ(option->GetValue(), e.value);
        EXPECT_EQ(Text(option->GetName()), e.key);
        EXPECT_EQ(Text(option->GetDisplayName()), e.displayName);
        EXPECT_EQ(Text(option->GetDescription()), e.description);
    }

    // The default group's image: 50 ms and mode 0.
    Ref<IDataBlob> image(group->ToDataBlob());
    const auto bytes = Bytes(image.Get());
    ASSERT_EQ(bytes.size(), 48u);
    KivStereoWidenerWrapperParameters p{};
    // The record sits between the 36 bytes of header and the closing 4-byte CRC: 36 + 8 + 4 = 48.
    std::memcpy(&p, bytes.data() + 36, 8);
    EXPECT_EQ(p.crossFadeSmoothing, 50.0f);
    EXPECT_EQ(p.mode, 0u);
}

TEST_F(StereoWidenerPlugins, ParameterImagesFromOutside)
{
    // Builds an image that is well formed apart from the mode or uuid under test, so a refusal can
    // only come from that value.
    auto image = [&](const KivStereoWidenerWrapperParameters& p, const GUID& uuid) {
        std::vector<std::uint8_t> b(48);
        // The writer gets mode 0 in place of the requested one, because the mode under test may be
        // out of range. The real mode is patched in afterwards at byte 40, the second word of the
        // payload.
        const KivStereoWidenerWrapperParameters valid{p.crossFadeSmoothing, 0};
        EXPECT_EQ(kivStereoWidenerWrapperWriteParametersImage(b.data(), &valid), 0);
        // The values written past the range check, uuid and CRCs sealed again.
        std::memcpy(b.data() + 40, &p.mode, 4);
        std::memcpy(b.data() + 12, &uuid, 16);
        // The header CRC covers bytes 0 to 31, which include the uuid at 12, and is stored at 32.
        // The payload CRC covers bytes 36 to 43 and is stored at 44. Without new CRCs a patched
        // image would fail on its checksum, before its mode or uuid mattered.
        const std::uint32_t header = kivCrc32(b.data(), 32), payload = kivCrc32(b.data() + 36, 8);
        std::memcpy(b.data() + 32, &header, 4);
        std::memcpy(b.data() + 44, &payload, 4);
        return NewBlob(processorLibrary, b.data(), b.size());
    };
    Ref<IDataBlob> wide = image({20.0f, 1}, KivStereoWidenerWrapperUuid);
    EXPECT_TRUE(group->FromDataBlob(wide.Get()));
    EXPECT_EQ(FloatValue(Parameter("crossFadeSmoothing").Get()), 20.0f);
    auto mode = QueryAs<IEnumParameter>(Parameter("mode").Get(), IID_IEnumParameter);
    Ref<IEnumOption> selected(mode->GetValue());
    EXPECT_EQ(Text(selected->GetDisplayName()), "KIV Vastra Wide");
    // Reading and writing back must give the same bytes, which also makes this image the reference
    // for the refusals below.
    EXPECT_EQ(Bytes(Ref<IDataBlob>(group->ToDataBlob()).Get()), Bytes(wide.Get()));

    const struct {
        const char* what;
        Ref<IDataBlob> blob;
    } refused[] = {
        {"mode 2", image({30.0f, 2}, KivStereoWidenerWrapperUuid)},
        {"another effect's uuid", image({30.0f, 0}, KivStereoWidenerUuid)},
        {"empty", NewBlob(processorLibrary)},
    };
    // A refusal must leave the whole group as it was. The refused images carry 30 ms and the group
    // holds 20 ms, so even a half-applied image would show in the comparison.
    for (const auto& r : refused) {
        SCOPED_TRACE(r.what);
        EXPECT_FALSE(group->FromDataBlob(r.blob.Get()));
        EXPECT_EQ(Bytes(Ref<IDataBlob>(group->ToDataBlob()).Get()), Bytes(wide.Get())) << "the group changed";
    }
    // The feature configuration has no image and takes any.
    Ref<IDataBlob> target = NewBlob(processorLibrary, "xyz", 3);
    auto writer = QueryAs<IBinaryRepresentable2<IFeatureConfiguration>>(feature.Get(), IID_IBinaryRepresentable2);
    ASSERT_TRUE(writer);
    // The blob starts with three bytes, so a size of 0 shows that writing really emptied it and
    // did not just leave it alone.
    EXPECT_EQ(writer->WriteTo(target.Get(), true), 0);
    EXPECT_EQ(target->GetSize(), 0u);
    EXPECT_TRUE(feature->FromDataBlob(wide.Get()));
}

TEST_F(StereoWidenerPlugins, ProcessorRunsTheCompiledImageWithoutHostAllocationPerBlock)
{
    auto processor = Processor();
    ASSERT_TRUE(processor);
    // Only IProcessor2 initialises; nothing runs before.
    Ref<IDataBlob> featureImage(feature->ToDataBlob());
    Ref<IDataBlob> compiled = Compile(system.Get());
    ASSERT_TRUE(compiled);
    // The outer image adds 72 bytes to the core's image, which leaves 49644 - 72 = 49572 bytes for
    // the core's image in mode 0. Mode 1 gives 28140 - 72 = 28068 below.
    EXPECT_EQ(compiled->GetSize(), 49644u);
    // The older initialise call must fail even with valid images, and must leave the processor
    // uninitialised. Process then passes the 0.25 input through unchanged.
    EXPECT_FALSE(processor->InstanceInitialise(system.Get(), featureImage.Get(), compiled.Get(), true));
    EXPECT_FALSE(processor->IsInitialised());
    AudioBlock block(2, 256);
    std::fill(block.storage.begin(), block.storage.end(), 0.25f);
    processor->Process(block.channels.data());
    EXPECT_EQ(block.channels[0][0], 0.25f);

    ASSERT_EQ(processor->InstanceInitialise2(system.Get(), featureImage.Get(), compiled.Get(), true), 0);
    EXPECT_TRUE(processor->IsInitialised());
    EXPECT_EQ(processor->GetLatency(), 40u);
    // This changes the group only. The running processor keeps the mode 0 set until it is handed
    // the new image in the loop.
    SetEnum(Parameter("mode").Get(), 1);
    Ref<IDataBlob> wide = Compile(system.Get());
    ASSERT_TRUE(wide);
    EXPECT_EQ(wide->GetSize(), 28140u);

    // Counted after both compiles and the initialisation, which may allocate. From here to the
    // comparison below the number must not move, and that span takes in the update, disable, reset
    // and latency calls as well as Process.
    const std::size_t allocations = CountingAllocator::History().size();
    float peak = 0.0f;
    for (std::uint32_t b = 0; b < 80; ++b) {
        for (std::uint32_t c = 0; c < 2; ++c) {
            for (std::uint32_t i = 0; i < 256; ++i) {
                // The phase runs on from block to block through b * 256 + i, so the input itself
                // has no step at a block edge. The second channel has twice the frequency of the
                // first, which keeps the two channels different.
                block.channels[c][i] = 0.5f * std::sin(0.03f * (c + 1) * static_cast<float>(b * 256 + i));
            }
        }
        processor->Process(block.channels.data());
        for (std::uint32_t c = 0; c < 2; ++c) {
            for (std::uint32_t i = 0; i < 256; ++i) peak = std::max(peak, std::fabs(block.channels[c][i]));
        }
        // The update comes after block 5, so the swap ramp starts in block 6 and has until block
        // 60 to fall, load the new set and rise again.
        if (b == 5) {
            EXPECT_TRUE(processor->InstanceUpdateCompiledParameters(wide.Get()));
        }
        // Disabling starts the fade-out with block 61, and the reset after block 70 then falls
        // into the disabled stretch.
        if (b == 60) {
            EXPECT_EQ(processor->SetEnabled(false), 0);
        }
        if (b == 70) processor->Reset();
        processor->GetLatency();
    }
    EXPECT_EQ(CountingAllocator::History().size(), allocations) << "the block path allocated";
    // Wide bounds around an input of amplitude 0.5: they catch silence and runaway output, not
    // small changes in level.
    EXPECT_GT(peak, 0.05f);
    EXPECT_LT(peak, 4.0f);
    EXPECT_FALSE(processor->GetEnabled());
    // The latency was 40 frames while enabled. A disabled processor passes its input through and
    // so reports 0.
    EXPECT_EQ(processor->GetLatency(), 0u);
    processor->Deinitialise();
    EXPECT_FALSE(processor->IsInitialised());
}

// A block size the core cannot run has to be refused by the compiler, so that the host gets no
// image at all and not one that fails later in the processor.
TEST_F(StereoWidenerPlugins, BlocksTheCoreCannotRunAreNotCompiled)
{
    for (const std::uint32_t frames : {48u, 16u}) {
        SCOPED_TRACE(frames);
        Ref<IDataBlob> odd = SystemImage(processorLibrary, 48000, frames);
        EXPECT_FALSE(Compile(odd.Get()));
    }
}

using Kiv::Testing::CountWord;
using Kiv::Testing::EffectPlugins;
using Kiv::Testing::ImageKind;
using Kiv::Testing::ImageReaderBounds;

// Mode 1: the smaller set keeps the compiled image at 28140 bytes. The outer
// image counts its inner image's bytes, the inner one its filter bytes.
void WideMode(IParameterGroup& group)
{
    Ref<IParameterEnumerable> list(group.GetParameters());
    SetEnum(Find(Items(list.Get()), "mode").Get(), 1);
}

// The wrapper's COMP head: the configuration, reserved and the inner image's
// length; the core's image, embedded after it, has the configuration,
// reserved, the requirements, crossFadeCoefficient and filterBytes.
constexpr std::uint32_t kCoreImageAt = KivImageHeaderSize + 32;
// The rows pair each reader with the head it parses. The wrapper's readers start at 0 with a head
// of 32 bytes, the core's at the embedded image with a head of 68. The flag is true for readers
// that take a bare payload without the image header. The core's rows run on the same outer image,
// so no separate core image has to be built.
const std::vector<Kiv::Testing::HeadReader> kHeadReaders = {
    {"WrapperGetCompiledParametersSizeFromImage", ImageKind::Compiled, 0, 32, false, KivResult::ImageSizeDiffers,
     Kiv::Testing::SizeQuery<kivStereoWidenerWrapperGetCompiledParametersSizeFromImage>},
    {"WrapperReadCompiledImage", ImageKind::Compiled, 0, 32, false, KivResult::ImageSizeDiffers,
     Kiv::Testing::SizedRead<KivStereoWidenerWrapperCompiledParameters, kivStereoWidenerWrapperReadCompiledImage>},
    {"WrapperGetCompiledParametersSizeFromPayload", ImageKind::Compiled, 0, 32, true, KivResult::ImageSizeDiffers,
     Kiv::Testing::SizeQuery<kivStereoWidenerWrapperGetCompiledParametersSizeFromPayload>},
    {"GetCompiledParametersSizeFromImage", ImageKind::Compiled, kCoreImageAt, 68, false, KivResult::ImageSizeDiffers,
     Kiv::Testing::SizeQuery<kivStereoWidenerGetCompiledParametersSizeFromImage>},
    {"ReadCompiledImage", ImageKind::Compiled, kCoreImageAt, 68, false, KivResult::ImageSizeDiffers,
     Kiv::Testing::SizedRead<KivStereoWidenerCompiledParameters, kivStereoWidenerReadCompiledImage>},
    {"GetCompiledParametersSizeFromPayload", ImageKind::Compiled, kCoreImageAt, 68, true, KivResult::ImageSizeDiffers,
     Kiv::Testing::SizeQuery<kivStereoWidenerGetCompiledParametersSizeFromPayload>},
};

// Both count offsets are measured from the start of the outer payload. The inner image length is
// the last word of the 32-byte head, at 28. The filter byte count is the last word of the core's
// head, at 32 + 36 + 64 = 132: outer head, inner image header, then 64 bytes into the inner head.
INSTANTIATE_TEST_SUITE_P(StereoWidener, ImageReaderBounds,
                         ::testing::Values(EffectPlugins{"StereoWidener",
                                                         KIV_STEREO_WIDENER_DEFINITION_LIBRARY,
                                                         KIV_STEREO_WIDENER_COMPILER_LIBRARY,
                                                         KIV_STEREO_WIDENER_PROCESSOR_LIBRARY,
                                                         {CountWord{ImageKind::Compiled, 28, "inner image length"},
                                                          CountWord{ImageKind::Compiled, 132, "filter bytes"}},
                                                         WideMode,
                                                         kHeadReaders}),
                         Kiv::Testing::EffectName);

}  // namespace
