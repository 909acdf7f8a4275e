// The plug-ins of the content multi-band compressor and the multi-band
// compressor, loaded as a host loads them: identity, trees, images, compile
// and processing, and the two effects side by side in one process.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "kiv/testing/PluginTestSupport.h"
#include "kiv/mbc/MultiBandCompressorModule.h"
#include "kiv/plugin-core/BinaryImage.h"
#include "kiv/testing/AllocatorTest.h"

namespace {

using namespace PluginTest;
using Kiv::Testing::CountingAllocator;

// One row of expectations per effect. The strings and uuid are compared with what the loaded
// libraries report, `definition`, `compiler` and `processor` are the library paths to load, and
// `name` only labels the test instances.
struct EffectUnderTest {
    const char* name;
    const char* displayName;
    const char* identifier;
    const char* description;
    GUID uuid;
    const char* definition;
    const char* compiler;
    const char* processor;
    // Selects the branch in ProcessorInitialiseFromImagesAndObjects: true runs the checks written
    // there, false hands over to ExpectProcessorWithoutImageCaches.
    bool imageCaches;
};

const EffectUnderTest kContentMbc{"ContentMbc",
                                  "KIV Content Mbc",
                                  "KivContentMbc",
                                  "The KIV Content Multi Band Compressor",
                                  KivContentMbcUuid,
                                  KIV_CONTENT_MBC_DEFINITION_LIBRARY,
                                  KIV_CONTENT_MBC_COMPILER_LIBRARY,
                                  KIV_CONTENT_MBC_PROCESSOR_LIBRARY,
                                  true};
const EffectUnderTest kMultiBandCompressor{"MultiBandCompressor",
                                           "KIV Multi Band Compressor",
                                           "KivMultiBandCompressor",
                                           "The KIV Multi Band Compressor",
                                           KivMultiBandCompressorUuid,
                                           KIV_MBC_DEFINITION_LIBRARY,
                                           KIV_MBC_COMPILER_LIBRARY,
                                           KIV_MBC_PROCESSOR_LIBRARY,
                                           false};

// GoogleTest finds this by argument-dependent lookup and prints the short name when it reports a
// parameter; without it a failure would show the struct as raw bytes.
void PrintTo(const EffectUnderTest& e, std::ostream* os) { *os << e.name; }

// One effect's three libraries.
struct Effect {
    PluginLibrary definitionLibrary;
    PluginLibrary compilerLibrary;
    PluginLibrary processorLibrary;
    explicit Effect(const EffectUnderTest& e)
        : definitionLibrary(e.definition), compilerLibrary(e.compiler), processorLibrary(e.processor) {}
    // Each call creates a new object through the library's factory. Effect holds the libraries, so
    // it has to be declared before the Refs made from it, which are then destroyed first.
    Ref<IDefinition> Definition() const { return definitionLibrary.Create<IDefinition>(IID_IDefinition); }
    Ref<ICompiler> Compiler() const { return compilerLibrary.Create<ICompiler>(IID_ICompiler); }
    Ref<IProcessor2> Processor() const { return processorLibrary.Create<IProcessor2>(IID_IProcessor2); }
};

// The Ref is empty when ToDataBlob returns null, so tests that go on to read the size or the bytes
// assert the result first.
Ref<IDataBlob> Image(IBinaryRepresentable* object) { return Ref<IDataBlob>(object->ToDataBlob()); }

// A group for `bands` bands (the feature changed first).
struct Shaped {
    Ref<IFeatureConfiguration> feature;
    Ref<IParameterGroup> group;
    // The default of 3 is also the feature's own default, which DefaultTreesTextsAndImageSizes
    // checks, so Shaped(definition) gives the default tree.
    Shaped(IDefinition* definition, std::int32_t bands = 3)
    {
        feature.Reset(definition->CreateFeatureConfiguration());
        Ref<IParameterEnumerable> f(feature->GetParameters());
        SetInteger(Find(Items(f.Get()), "numCompressorBands").Get(), bands);
        // The group takes its band count from the feature passed here; setting numCompressorBands
        // after this call would come too late to shape it.
        group.Reset(definition->CreateParameters(feature.Get()));
    }
    // Walks the group afresh on each call, so a call made after FromDataBlob sees the reshaped
    // tree. Bands() goes through here and behaves the same way.
    std::vector<Ref<IParameter>> Top() const
    {
        Ref<IParameterEnumerable> top(group->GetParameters());
        return Items(top.Get());
    }
    std::vector<Ref<IParameter>> Bands() const { return Elements(Find(Top(), "PCompressors").Get()); }
    // Every band at `threshold` dB with headroom and floor out of the way.
    void Compress(float threshold)
    {
        for (const auto& band : Bands()) {
            const auto m = Members(band.Get());
            SetFloat(Find(m, "threshold").Get(), threshold);
            SetFloat(Find(m, "headroom").Get(), 100.0f);
            SetFloat(Find(m, "maxAttenuation").Get(), -100.0f);
        }
    }
};

// Fixture run once per effect. AllocatorTest is a base class, so it is constructed before the
// libraries are loaded and destroyed after them, while WithParamInterface supplies GetParam().
class MbcPlugin : public Kiv::PluginCore::Testing::AllocatorTest,
                  public ::testing::WithParamInterface<EffectUnderTest> {
protected:
    // GoogleTest sets the parameter before it constructs the fixture, so GetParam() is valid in
    // this initialiser. As a member, it also outlives every Ref local to a test body.
    Effect effect{GetParam()};
};

// Collects the definition from three routes, the definition library's factory, the compiler and
// the processor, and holds each to the same expectations, so a library built with another identity
// fails here.
TEST_P(MbcPlugin, IdentityIsTheSameInAllThreeLibraries)
{
    std::vector<Ref<IDefinition>> definitions;
    definitions.push_back(effect.Definition());
    Ref<ICompiler> compiler = effect.Compiler();
    Ref<IProcessor2> processor = effect.Processor();
    ASSERT_TRUE(compiler && processor);
    definitions.emplace_back(compiler->GetDefinition());
    definitions.emplace_back(processor->GetDefinition());
    for (const auto& d : definitions) {
        ASSERT_TRUE(d);
        EXPECT_EQ(Text(d->GetDisplayName()), GetParam().displayName);
        EXPECT_EQ(Text(d->GetIdentifier()), GetParam().identifier);
        EXPECT_EQ(Text(d->GetDescription()), GetParam().description);
        Ref<ISdkVersion> version(d->GetVersion());
        EXPECT_EQ(version->GetMajor(), 2026u);
        EXPECT_EQ(version->GetMinor(), 1u);
        EXPECT_EQ(version->GetPatch(), 0u);
        EXPECT_EQ(version->GetBuild(), 0u);
        Ref<ISdkUuid> uuid(d->GetUuid());
        // Compared as 16 raw bytes, the same form in which the uuid stands in the images.
        EXPECT_EQ(std::memcmp(uuid->GetUuid(), &GetParam().uuid, 16), 0);
        EXPECT_EQ(d->GetParametersVersion(), 2u);
        EXPECT_EQ(d->GetParametersMinorVersion(), 0u);
        EXPECT_EQ(d->GetCompiledParametersVersion(), 2u);
        Ref<IFeatureConfiguration> feature(d->CreateFeatureConfiguration());
        EXPECT_EQ(feature->GetImageVersion(), 1u);
    }
    // Each library hands out only its own kind of object: the compiler library refuses IDefinition
    // from its factory even though its compiler returned one above. The processor library also
    // answers to the older IProcessor interface.
    EXPECT_FALSE(effect.definitionLibrary.Create<ICompiler>(IID_ICompiler));
    EXPECT_FALSE(effect.compilerLibrary.Create<IDefinition>(IID_IDefinition));
    EXPECT_TRUE(effect.processorLibrary.Create<IProcessor>(IID_IProcessor));
    // Comparing with a one-element set makes an extra export fail as well as a missing one.
    for (const char* path : {GetParam().definition, GetParam().compiler, GetParam().processor}) {
        EXPECT_EQ(DynamicSymbols(path), std::set<std::string>{"PluginCoreGetClassFactory"}) << path;
    }
}

// Pins names, order, ids, defaults and image sizes of an untouched tree. Other tests look members
// up by name, while this one uses fixed positions and so notices a reordering.
TEST_P(MbcPlugin, DefaultTreesTextsAndImageSizes)
{
    Ref<IDefinition> definition = effect.Definition();
    Shaped s(definition.Get());
    Ref<IParameterEnumerable> featureParams(s.feature->GetParameters());
    const auto features = Items(featureParams.Get());
    ASSERT_EQ(features.size(), 1u);
    EXPECT_EQ(Text(features[0]->GetDisplayName()), "Num Compressor Bands");
    EXPECT_EQ(Text(features[0]->GetDescription()), "The number of compressor bands in this module");
    EXPECT_EQ(IntegerValue(features[0].Get()), 3);

    const auto top = s.Top();
    ASSERT_EQ(top.size(), 5u);
    const char* names[] = {"compressorMode", "preGain", "postGain", "PCompressors", "crossFadeSmoothing"};
    for (std::uint32_t i = 0; i < 5; ++i) {
        // Numbering differs by level: top-level ids start at 1, band ids start at 0 like the
        // suffix of the band's name, and the band's display name counts from 1. The first band is
        // therefore id 0, PCompressors0 and Compressors1.
        EXPECT_EQ(top[i]->GetId(), i + 1);
        EXPECT_EQ(Text(top[i]->GetName()), names[i]);
    }
    EXPECT_EQ(EnumValue(top[0].Get()), 1) << "floating band mode by default";
    auto mode = QueryAs<IEnumParameter>(top[0].Get(), IID_IEnumParameter);
    Ref<IEnumOptionEnumerable> options(mode->GetOptions());
    std::vector<std::string> optionNames;
    // Next() walks the options from a cursor and returns null at the end, which stops the loop;
    // Reset() puts the cursor at the start first.
    options->Reset();
    while (IEnumOption* o = options->Next()) {
        Ref<IEnumOption> option(o);
        optionNames.push_back(Text(option->GetName()) + "=" + std::to_string(option->GetValue()));
    }
    EXPECT_EQ(optionNames, (std::vector<std::string>{"KivMultiBandCompressorCompressorModeContiguous=0",
                                                     "KivMultiBandCompressorCompressorModeFloating=1"}));
    EXPECT_EQ(Text(top[4]->GetDisplayName()), "Enable/Disable cross fade smoothing");
    EXPECT_EQ(FloatValue(top[4].Get()), 50.0f);

    const auto bands = s.Bands();
    ASSERT_EQ(bands.size(), 3u);
    // Four edges serve three bands: band i runs from edges[i] to edges[i + 1], so neighbours share
    // an edge. Band 1, for example, covers 200 to 2000.
    const float edges[] = {0.0f, 200.0f, 2000.0f, 20000.0f};
    for (std::uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(bands[i]->GetId(), i);
        EXPECT_EQ(Text(bands[i]->GetName()), "PCompressors" + std::to_string(i));
        EXPECT_EQ(Text(bands[i]->GetDisplayName()), "Compressors" + std::to_string(i + 1));
        const auto m = Members(bands[i].Get());
        ASSERT_EQ(m.size(), 13u);
        EXPECT_EQ(Text(m[0]->GetName()), "enable");
        EXPECT_EQ(Text(m[12]->GetName()), "centerProtectionLevel");
        EXPECT_EQ(FloatValue(m[1].Get()), edges[i]);
        EXPECT_EQ(FloatValue(m[2].Get()), edges[i + 1]);
        EXPECT_EQ(FloatValue(m[4].Get()), 4.0f);
        EXPECT_EQ(IntegerValue(m[5].Get()), 5);
        EXPECT_EQ(IntegerValue(m[6].Get()), 250);
    }
    Ref<IDataBlob> featureImage = Image(s.feature.Get());
    Ref<IDataBlob> parametersImage = Image(s.group.Get());
    ASSERT_TRUE(featureImage && parametersImage);
    EXPECT_EQ(featureImage->GetSize(), 44u);
    // 216 is 60 bytes that do not depend on the band count plus 52 for each of three bands, 60 +
    // 156. The 52 matches thirteen members of four bytes each.
    EXPECT_EQ(parametersImage->GetSize(), 216u);
}

// Checks the spacing at one band, where the outer edges meet, at an uneven division and at 20
// bands.
TEST_P(MbcPlugin, DefaultEdgesAreLogSpacedForEveryBandCount)
{
    Ref<IDefinition> definition = effect.Definition();
    for (std::int32_t n : {1, 7, 20}) {
        Shaped s(definition.Get(), n);
        const auto bands = s.Bands();
        ASSERT_EQ(bands.size(), static_cast<std::size_t>(n));
        for (std::int32_t k = 0; k < n; ++k) {
            const auto m = Members(bands[k].Get());
            // Inner edges follow 20 * 1000^(k / n), but the first lower edge is 0 instead of the
            // 20 the formula gives. With n = 7, band 0 ends and band 1 starts near 53.65.
            const double lower = k == 0 ? 0.0 : 20.0 * std::pow(1000.0, double(k) / n);
            const double upper = k + 1 == n ? 20000.0 : 20.0 * std::pow(1000.0, double(k + 1) / n);
            // The tolerance is relative, one part in a million, so it shrinks to nothing for the
            // lower edge of band 0, which must be exactly 0.
            EXPECT_NEAR(FloatValue(m[1].Get()), lower, lower * 1e-6) << n << ' ' << k;
            EXPECT_NEAR(FloatValue(m[2].Get()), upper, upper * 1e-6) << n << ' ' << k;
        }
    }
}

// The image carries its own band count: reading it grows a three-band group to five. The threshold
// is set on the last band, one the target lacks beforehand, to show that appended elements receive
// their values too.
TEST_P(MbcPlugin, ParametersImageOfFiveBandsReshapesAGroupOfThree)
{
    Ref<IDefinition> definition = effect.Definition();
    Shaped five(definition.Get(), 5);
    SetFloat(Find(Members(five.Bands()[4].Get()), "threshold").Get(), -33.0f);
    // Contiguous is not the default, so finding 0 in the target later proves the mode came from
    // the image.
    SetEnum(Find(five.Top(), "compressorMode").Get(), 0);
    Ref<IDataBlob> image = Image(five.group.Get());
    ASSERT_TRUE(image);
    EXPECT_EQ(image->GetSize(), 60u + 52u * 5);

    Shaped three(definition.Get());
    ASSERT_TRUE(three.group->FromDataBlob(image.Get()));
    // Fetched after FromDataBlob, since the number of elements changes with it.
    const auto bands = three.Bands();
    ASSERT_EQ(bands.size(), 5u);
    EXPECT_EQ(FloatValue(Find(Members(bands[4].Get()), "threshold").Get()), -33.0f);
    EXPECT_EQ(EnumValue(Find(three.Top(), "compressorMode").Get()), 0);
    // Appended elements carry the default edges of the array's own band count.
    EXPECT_EQ(FloatValue(Find(Members(bands[4].Get()), "upperCutoffFrequency").Get()),
              FloatValue(Find(Members(five.Bands()[4].Get()), "upperCutoffFrequency").Get()));
}

// A mode no processor runs is refused by the reader, so the group stays as it was.
TEST_P(MbcPlugin, ParametersImageWithUnknownModeIsRefused)
{
    Ref<IDefinition> definition = effect.Definition();
    Shaped s(definition.Get());
    Ref<IDataBlob> image = Image(s.group.Get());
    ASSERT_TRUE(image);
    auto bytes = Bytes(image.Get());
    // compressorMode (payload word 1) = 2, and the payload CRC to match.
    bytes[36 + 4] = 2;
    // The checksum covers the payload alone: the 36 header bytes and the 4 bytes of the checksum
    // itself are left out, which makes 176 of the 216 bytes here. It is written back low byte
    // first. With a stale checksum, a refusal would say nothing about the mode.
    const std::uint32_t crc = kivCrc32(bytes.data() + 36, bytes.size() - 40);
    for (int i = 0; i < 4; ++i) bytes[bytes.size() - 4 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
    Ref<IDataBlob> hostile = NewBlob(effect.definitionLibrary, bytes.data(), bytes.size());
    // The tree now holds 0, which differs from both the default 1 and the 2 in the image, so a
    // reset to defaults or a partial read would show up below.
    SetEnum(Find(s.Top(), "compressorMode").Get(), 0);
    EXPECT_FALSE(s.group->FromDataBlob(hostile.Get()));
    EXPECT_EQ(EnumValue(Find(s.Top(), "compressorMode").Get()), 0);
    Ref<ISystemConfiguration> system(definition->CreateSystemConfiguration());
    Ref<IDataBlob> systemImage = Image(system.Get());
    Ref<IDataBlob> featureImage = Image(s.feature.Get());
    // The system and feature images are unaltered, leaving the parameters image as the one input
    // the compiler can object to. An empty Ref means the compile was refused.
    EXPECT_FALSE(Ref<IDataBlob>(effect.Compiler()->Compile(systemImage.Get(), featureImage.Get(), hostile.Get())));
}

// The default set holds every band gain at 0 dB: the audio passes unchanged
// (without a fade-in, whose mix rounds), and processing allocates nothing.
TEST_P(MbcPlugin, DefaultSetPassesAudioUnchangedWithoutAllocating)
{
    Ref<IDefinition> definition = effect.Definition();
    Shaped s(definition.Get());
    SetFloat(Find(s.Top(), "crossFadeSmoothing").Get(), 0.0f);
    Ref<ISystemConfiguration> system(definition->CreateSystemConfiguration());
    // The temporary Ref from Compiler() lives until the end of the full expression, so the
    // compiler stays alive through the call. Only the resulting blob is kept.
    Ref<IDataBlob> compiled(effect.Compiler()->Compile(system.Get(), s.feature.Get(), s.group.Get()));
    ASSERT_TRUE(compiled);
    Ref<IDataBlob> featureImage = Image(s.feature.Get());
    Ref<IProcessor2> processor = effect.Processor();
    // Initialises from images for system and feature, whereas the contiguous test passes the
    // objects themselves; both forms have to work for both effects.
    ASSERT_EQ(processor->InstanceInitialise2(SystemImage(effect.processorLibrary).Get(), featureImage.Get(),
                                             compiled.Get(), true),
              0);
    // Floating mode, the default, adds no delay, which is why input and output can be compared
    // below without an offset.
    EXPECT_EQ(processor->GetLatency(), 0u);
    AudioBlock block(2, 256);
    // Taken after initialisation, so allocations made while setting up are not counted. The span
    // measured covers the blocks, a parameter update and one more block after it.
    const std::size_t before = CountingAllocator::History().size();
    for (int b = 0; b < 20; ++b) {
        std::vector<float> expected(512);
        // One run of 512 samples per block, the first 256 for channel 0 and the rest for channel
        // 1, so the channels differ and a swap would be caught.
        for (std::size_t n = 0; n < 512; ++n) expected[n] = 0.9f * std::sin(0.013f * float(b * 512 + n));
        std::memcpy(block.channels[0], expected.data(), 256 * 4);
        std::memcpy(block.channels[1], expected.data() + 256, 256 * 4);
        processor->Process(block.channels.data());
        // Compares bits, not values within a tolerance: even a rounding error in the last place
        // fails.
        ASSERT_EQ(std::memcmp(block.channels[0], expected.data(), 256 * 4), 0) << "block " << b;
        ASSERT_EQ(std::memcmp(block.channels[1], expected.data() + 256, 256 * 4), 0) << "block " << b;
    }
    // Updating with the set already in use must succeed and keep to the same no-allocation rule,
    // as must the block that follows it.
    EXPECT_TRUE(processor->InstanceUpdateCompiledParameters(compiled.Get()));
    processor->Process(block.channels.data());
    EXPECT_EQ(CountingAllocator::History().size(), before) << "the block path allocated";
}

// Contiguous mode through compiler and processor: the reported latency, and
// a loud tone comes out compressed.
TEST_P(MbcPlugin, ContiguousCompressionThroughThePlugins)
{
    Ref<IDefinition> definition = effect.Definition();
    Shaped s(definition.Get());
    SetEnum(Find(s.Top(), "compressorMode").Get(), 0);
    SetFloat(Find(s.Top(), "crossFadeSmoothing").Get(), 0.0f);
    s.Compress(-30.0f);
    Ref<ISystemConfiguration> system(definition->CreateSystemConfiguration());
    Ref<IDataBlob> compiled(effect.Compiler()->Compile(system.Get(), s.feature.Get(), s.group.Get()));
    ASSERT_TRUE(compiled);
    Ref<IProcessor2> processor = effect.Processor();
    ASSERT_EQ(processor->InstanceInitialise2(system.Get(), s.feature.Get(), compiled.Get(), true), 0);
    // Contiguous mode delays the signal by 128 samples, against 0 in the floating mode of the
    // previous test.
    EXPECT_EQ(processor->GetLatency(), 128u);
    AudioBlock block(2, 256);
    float peak = 0.0f;
    for (int b = 0; b < 150; ++b) {
        for (int c = 0; c < 2; ++c)
            for (int n = 0; n < 256; ++n)
                block.channels[c][n] = 0.5f * std::sin(2.0f * 3.14159265f * 1000.0f * float(b * 256 + n) / 48000.0f);
        processor->Process(block.channels.data());
        // Skips the first 130 blocks, about 0.69 s at 48 kHz, so that the onset of the tone and
        // the settling of the gain do not enter the peak. The last 20 blocks, 5120 samples, span
        // over 100 periods of the 1 kHz tone.
        if (b >= 130)
            for (int n = 0; n < 256; ++n) peak = std::max(peak, std::fabs(block.channels[0][n]));
    }
    // -6 dBFS against a -30 dB threshold at ratio 4 loses about 18 dB.
    EXPECT_LT(20.0f * std::log10(peak), -20.0f);
    // The tone lies 24 dB over the threshold, and ratio 4 leaves 6 of them, so about -24 dB is
    // expected. The lower bound catches silence or far too much reduction, the upper one a tone
    // that passes nearly untouched.
    EXPECT_GT(20.0f * std::log10(peak), -30.0f);
    // Switching off succeeds with 0 and changes the reported latency at once, without another
    // Process call in between.
    EXPECT_EQ(processor->SetEnabled(false), 0);
    EXPECT_FALSE(processor->GetEnabled());
    EXPECT_EQ(processor->GetLatency(), 0u) << "no delay while the effect is off";
}

TEST_P(MbcPlugin, ProcessorInitialiseFromImagesAndObjects)
{
    Ref<IDefinition> definition = effect.Definition();
    Shaped s(definition.Get());
    Ref<ISystemConfiguration> system(definition->CreateSystemConfiguration());
    Ref<IDataBlob> compiled(effect.Compiler()->Compile(system.Get(), s.feature.Get(), s.group.Get()));
    ASSERT_TRUE(compiled);
    Ref<IDataBlob> featureImage = Image(s.feature.Get());
    // The two effects differ in what initialisation accepts, so the one without image caches is
    // held to the shared helper's expectations and the test ends there.
    if (!GetParam().imageCaches) {
        ExpectProcessorWithoutImageCaches(effect.Processor().Get(), definition.Get(), featureImage.Get(), compiled.Get());
        return;
    }
    Ref<IProcessor2> processor = effect.Processor();
    Ref<IDataBlob> noData = NewBlob(effect.processorLibrary);
    // A blob created without data in the system slot must give the specific code -6, not just any
    // failure. The same processor is then initialised with valid input, which shows that the
    // failed attempt does not block a later one.
    EXPECT_EQ(processor->InstanceInitialise2(noData.Get(), featureImage.Get(), compiled.Get(), true), -6);
    EXPECT_EQ(processor->InstanceInitialise2(system.Get(), s.feature.Get(), compiled.Get(), true), 0);
    EXPECT_TRUE(processor->IsInitialised());
}

INSTANTIATE_TEST_SUITE_P(Effects, MbcPlugin, ::testing::Values(kContentMbc, kMultiBandCompressor),
                         [](const auto& info) { return std::string(info.param.name); });

// Both effects in one process: each writes its own uuid into every image and
// refuses the other's.
class MbcEffectsSideBySide : public Kiv::PluginCore::Testing::AllocatorTest {};

TEST_F(MbcEffectsSideBySide, ImagesCarryTheirOwnUuidAndAreRefusedByTheOther)
{
    // Declared first so that both sets of libraries stay loaded until every image and object below
    // has been released.
    Effect content(kContentMbc), plain(kMultiBandCompressor);
    struct Images {
        Ref<IDataBlob> feature, parameters, compiled;
    };
    // Builds the default feature, parameters and compiled images of one effect. Both effects run
    // through the same steps, so any difference between the results comes from the effect itself.
    auto make = [](const Effect& e) {
        Ref<IDefinition> definition = e.Definition();
        Shaped s(definition.Get());
        Ref<ISystemConfiguration> system(definition->CreateSystemConfiguration());
        Images images{Image(s.feature.Get()), Image(s.group.Get()),
                      Ref<IDataBlob>(e.Compiler()->Compile(system.Get(), s.feature.Get(), s.group.Get()))};
        return images;
    };
    const Images a = make(content), b = make(plain);
    for (const auto* pair : {&a, &b}) ASSERT_TRUE(pair->feature && pair->parameters && pair->compiled);
    // Each pair holds the same kind of image from both effects, x from the content effect and y
    // from the plain one.
    for (auto [x, y] : {std::pair{a.feature.Get(), b.feature.Get()}, std::pair{a.parameters.Get(), b.parameters.Get()},
                        std::pair{a.compiled.Get(), b.compiled.Get()}}) {
        const auto bx = Bytes(x), by = Bytes(y);
        // The equal sizes matter for the last comparison too: std::equal is given no end for the
        // second range and would run past it if `by` were shorter.
        ASSERT_EQ(bx.size(), by.size());
        // The uuid occupies bytes 12 to 27 of the 36-byte header.
        EXPECT_EQ(std::memcmp(bx.data() + 12, &KivContentMbcUuid, 16), 0);
        EXPECT_EQ(std::memcmp(by.data() + 12, &KivMultiBandCompressorUuid, 16), 0);
        // Past the header the payloads are the same.
        EXPECT_TRUE(std::equal(bx.begin() + 36, bx.end() - 4, by.begin() + 36));
    }
    Shaped contentGroup(content.Definition().Get());
    // Gives the tree a known value before the refusal, to be read back afterwards.
    SetFloat(Find(contentGroup.Top(), "preGain").Get(), 7.0f);
    EXPECT_FALSE(contentGroup.group->FromDataBlob(b.parameters.Get()));
    EXPECT_EQ(FloatValue(Find(contentGroup.Top(), "preGain").Get()), 7.0f) << "the tree is unchanged";
    EXPECT_FALSE(contentGroup.feature->FromDataBlob(b.feature.Get()));
    Ref<IProcessor2> processor = plain.Processor();
    // System and feature images are the plain effect's own, so the compiled image from the other
    // effect is the only foreign input and the cause of the failure.
    EXPECT_NE(processor->InstanceInitialise2(SystemImage(plain.processorLibrary).Get(), b.feature.Get(),
                                             a.compiled.Get(), true),
              0);
    EXPECT_EQ(processor->InstanceInitialise2(SystemImage(plain.processorLibrary).Get(), b.feature.Get(),
                                             b.compiled.Get(), true),
              0);
    // The check also holds once the processor is running: an update is refused on the uuid
    // although the payload equals the one already loaded.
    EXPECT_FALSE(processor->InstanceUpdateCompiledParameters(a.compiled.Get()));
}

}  // namespace
