// The three parametric equalizer plug-in libraries, loaded as a host loads
// them: identity, parameter trees, images, compile and processing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "kiv/testing/AllocatorTest.h"
#include "kiv/testing/PluginTestSupport.h"
#include "kiv/peq/ParametricEqModule.h"
#include "kiv/plugin-core/BinaryImage.h"

namespace {

using namespace PluginTest;

// The libraries are members of the fixture, so they outlive the local references of a test body.
// An object released after its library was unloaded would run code that is no longer there.
class ParametricEqPlugin : public Kiv::PluginCore::Testing::AllocatorTest {
protected:
    PluginLibrary definitionLibrary{KIV_PEQ_DEFINITION_LIBRARY};
    PluginLibrary compilerLibrary{KIV_PEQ_COMPILER_LIBRARY};
    PluginLibrary processorLibrary{KIV_PEQ_PROCESSOR_LIBRARY};

    // These helpers make a new object on each call and leave its ownership to the returned Ref.
    Ref<IDefinition> Definition() { return definitionLibrary.Create<IDefinition>(IID_IDefinition); }
    Ref<ICompiler> Compiler() { return compilerLibrary.Create<ICompiler>(IID_ICompiler); }
    Ref<IProcessor2> Processor() { return processorLibrary.Create<IProcessor2>(IID_IProcessor2); }

    // The default group with filter 0 turned into `type` at 1 kHz, +6 dB, Q 1.
    struct Setup {
        // The feature is kept beside the group because the tests need its image too: the compiler
        // and the processor both take the feature along with the parameters or the compiled
        // record.
        Ref<IFeatureConfiguration> feature;
        Ref<IParameterGroup> group;
    };
    // Both numbers are option values, that is positions in the effect's option tables: 0 and 7
    // give a Butterworth peaking filter, 3 and 8 an elliptic notch. The other 19 filters stay on
    // Bypass.
    Setup DefaultsWith(IDefinition* definition, std::int32_t topology, std::int32_t type)
    {
        Setup s;
        s.feature.Reset(definition->CreateFeatureConfiguration());
        s.group.Reset(definition->CreateParameters(s.feature.Get()));
        Ref<IParameterEnumerable> top(s.group->GetParameters());
        const auto filters = Elements(Find(Items(top.Get()), "PFilterParameters").Get());
        // The members are the group's own objects, so setting them here changes what the group
        // later writes to its image.
        const auto members = Members(filters.at(0).Get());
        SetEnum(Find(members, "topology").Get(), topology);
        SetEnum(Find(members, "type").Get(), type);
        SetFloat(Find(members, "frequencyHz").Get(), 1000.0f);
        SetFloat(Find(members, "qFactor").Get(), 1.0f);
        SetFloat(Find(members, "gainDb").Get(), 6.0f);
        return s;
    }
    // Serves feature configurations and parameter groups alike, since both can be turned into a
    // binary image.
    Ref<IDataBlob> Image(IBinaryRepresentable* object)
    {
        return Ref<IDataBlob>(object->ToDataBlob());
    }
};

TEST_F(ParametricEqPlugin, IdentityIsTheSameInAllThreeLibraries)
{
    // One definition from each library: the first made directly, the other two asked from the
    // compiler and the processor. All three then go through the same checks.
    std::vector<Ref<IDefinition>> definitions;
    definitions.push_back(Definition());
    Ref<ICompiler> compiler = Compiler();
    ASSERT_TRUE(compiler);
    definitions.emplace_back(compiler->GetDefinition());
    Ref<IProcessor2> processor = Processor();
    ASSERT_TRUE(processor);
    definitions.emplace_back(processor->GetDefinition());
    for (const auto& d : definitions) {
        ASSERT_TRUE(d);
        EXPECT_EQ(Text(d->GetDisplayName()), "KIV Parametric Equalizer");
        EXPECT_EQ(Text(d->GetIdentifier()), "KivParametricEqualizer");
        EXPECT_EQ(Text(d->GetDescription()), "The KIV Parametric Equalizer");
        Ref<ISdkVersion> version(d->GetVersion());
        EXPECT_EQ(version->GetMajor(), 2025u);
        EXPECT_EQ(version->GetMinor(), 4u);
        EXPECT_EQ(version->GetPatch(), 0u);
        EXPECT_EQ(version->GetBuild(), 0u);
        Ref<ISdkUuid> uuid(d->GetUuid());
        // The identifiers are compared as 16 raw bytes.
        EXPECT_EQ(std::memcmp(uuid->GetUuid(), &KivParametricEqualizerUuid, 16), 0);
        // The parameters, compiled parameters and feature versions are all given as the same image
        // version constant in the effect's identity, hence 3 in all of these places.
        EXPECT_EQ(d->GetParametersVersion(), 3u);
        EXPECT_EQ(d->GetParametersMinorVersion(), 0u);
        EXPECT_EQ(d->GetCompiledParametersVersion(), 3u);
        Ref<IFeatureConfiguration> feature(d->CreateFeatureConfiguration());
        EXPECT_EQ(feature->GetImageVersion(), 3u);
    }
    // Each library makes only its own role.
    EXPECT_FALSE(definitionLibrary.Create<ICompiler>(IID_ICompiler));
    // The compiler library hands out a definition through GetDefinition, as used above, but its
    // factory does not create one on request.
    EXPECT_FALSE(compilerLibrary.Create<IDefinition>(IID_IDefinition));
    // The processor can be asked for by the older interface as well as by IProcessor2.
    EXPECT_TRUE(processorLibrary.Create<IProcessor>(IID_IProcessor));
}

TEST_F(ParametricEqPlugin, DefaultTreesAndTexts)
{
    // The tree is read from a fresh definition with nothing set, so the values below are the
    // defaults declared in the effect's tree.
    Ref<IDefinition> definition = Definition();
    ASSERT_TRUE(definition);
    Ref<IFeatureConfiguration> feature(definition->CreateFeatureConfiguration());
    Ref<IParameterEnumerable> featureParams(feature->GetParameters());
    const auto features = Items(featureParams.Get());
    ASSERT_EQ(features.size(), 2u);
    EXPECT_EQ(Text(features[0]->GetDisplayName()), "NumFilters");
    EXPECT_EQ(IntegerValue(Find(features, "numFilters").Get()), 20);
    EXPECT_EQ(Text(features[1]->GetDescription()), "Transition time when changing IIR filter parameters");
    EXPECT_EQ(IntegerValue(Find(features, "smoothingNumSamples").Get()), 4800);

    Ref<IParameterGroup> group(definition->CreateParameters(feature.Get()));
    Ref<IParameterEnumerable> top(group->GetParameters());
    const auto params = Items(top.Get());
    ASSERT_EQ(params.size(), 2u);
    EXPECT_EQ(params[0]->GetId(), 1u);
    EXPECT_EQ(Text(params[0]->GetDescription()),
              "CrossFade Smoothing is used for creating a smooth transition from  enable to disable and vice versa ");
    EXPECT_EQ(FloatValue(params[0].Get()), 50.0f);
    // The array is queried for its own interface to check the type id it declares for its
    // elements; the elements themselves are fetched separately.
    auto array = QueryAs<IArrayParameter>(params[1].Get(), IID_IArrayParameter);
    ASSERT_TRUE(array);
    EXPECT_EQ(std::memcmp(array->GetElementTypeId(), &IID_IStructureParameter, 16), 0);
    const auto filters = Elements(params[1].Get());
    ASSERT_EQ(filters.size(), 20u);
    for (std::uint32_t i = 0; i < 20; ++i) {
        const auto& f = filters[i];
        // Element ids start at 0, unlike member ids, which start at 1.
        EXPECT_EQ(f->GetId(), i);
        // The internal name counts from 0 and the display name from 1, so the first element is
        // "PFilterParameters0" and shows as "Filter Parameters1".
        EXPECT_EQ(Text(f->GetName()), "PFilterParameters" + std::to_string(i));
        EXPECT_EQ(Text(f->GetDisplayName()), "Filter Parameters" + std::to_string(i + 1));
        const auto m = Members(f.Get());
        ASSERT_EQ(m.size(), 7u);
        EXPECT_EQ(EnumValue(m[0].Get()), 0);
        EXPECT_EQ(EnumValue(m[1].Get()), 0);
        EXPECT_EQ(IntegerValue(m[2].Get()), 4);
        EXPECT_EQ(FloatValue(m[3].Get()), 100.0f);
        // Exact comparison works because the default is stored from the same float literal and no
        // arithmetic touches it.
        EXPECT_EQ(FloatValue(m[4].Get()), 0.707f);
        EXPECT_EQ(FloatValue(m[5].Get()), 0.0f);
        EXPECT_EQ(IntegerValue(m[6].Get()), 0);
    }
    const auto members = Members(filters[0].Get());
    EXPECT_EQ(Text(members[0]->GetDisplayName()), "KivParametricEqualizerFilterTopology");
    auto type = QueryAs<IEnumParameter>(members[1].Get(), IID_IEnumParameter);
    Ref<IEnumOptionEnumerable> options(type->GetOptions());
    std::vector<std::string> names;
    options->Reset();
    // Next gives a reference with each option, and the Ref takes it over so that none is left
    // behind when the loop ends on null.
    while (IEnumOption* o = options->Next()) {
        Ref<IEnumOption> option(o);
        names.push_back(Text(option->GetName()));
    }
    ASSERT_EQ(names.size(), 9u);
    // The position checked here is the number the other tests pass as the type to get a peaking
    // filter.
    EXPECT_EQ(names[7], "KivParametricEqualizerFilterTypePeaking");
    EXPECT_EQ(names[8], "KivParametricEqualizerFilterTypeNotch");
}

// Each member of a filter element with its own texts and range (the element
// builder is shared with the other equalizer).
TEST_F(ParametricEqPlugin, FilterElementMembersHaveTheirOwnTextsAndRanges)
{
    // The columns are name, display name, description, minimum and maximum, in member order. The
    // two enumerations have no numeric range and carry zeros.
    const ExpectedMember expected[] = {
        {"topology", "KivParametricEqualizerFilterTopology", "Filter topology.", 0, 0},
        {"type", "Filter Type", "Type of filter.", 0, 0},
        {"order", "Order", "Order of filter.", 1, 4},
        {"frequencyHz", "Frequency", "Frequency of filter.", 1, 24000},
        {"qFactor", "QFactor", "Q factor of filter.", 0.1, 10},
        {"gainDb", "Gain", "Gain of filter.", -15, 15},
        {"channelIndex", "ChannelIndex", "Channel index.", 0, 32},
    };
    Ref<IDefinition> definition = Definition();
    Ref<IFeatureConfiguration> feature(definition->CreateFeatureConfiguration());
    Ref<IParameterGroup> group(definition->CreateParameters(feature.Get()));
    Ref<IParameterEnumerable> top(group->GetParameters());
    // Position 1 of the top list is the filter array, and its first element stands for the rest,
    // which come from the same factory.
    ExpectMembers(Elements(Items(top.Get())[1].Get()).at(0).Get(), expected);
}

TEST_F(ParametricEqPlugin, ParametersImageOfFiveFiltersReshapesAGroupOfTwenty)
{
    // The feature of the small group is cut to 5 filters before the group is made, because
    // CreateParameters sizes the array from it.
    Ref<IDefinition> definition = Definition();
    Ref<IFeatureConfiguration> five(definition->CreateFeatureConfiguration());
    Ref<IParameterEnumerable> featureParams(five->GetParameters());
    SetInteger(Find(Items(featureParams.Get()), "numFilters").Get(), 5);
    Ref<IParameterGroup> small(definition->CreateParameters(five.Get()));
    {
        Ref<IParameterEnumerable> top(small->GetParameters());
        const auto filters = Elements(Find(Items(top.Get()), "PFilterParameters").Get());
        ASSERT_EQ(filters.size(), 5u);
        // The last of the five filters is marked, so a reader that stops early or mixes up
        // positions is noticed. The value -7.5 is exact in binary and survives the trip unchanged.
        SetFloat(Find(Members(filters[4].Get()), "gainDb").Get(), -7.5f);
    }
    Ref<IDataBlob> image = Image(small.Get());
    ASSERT_TRUE(image);
    // Each filter takes 28 bytes, seven fields of four bytes, so five filters and the fixed 52
    // bytes make 192.
    EXPECT_EQ(image->GetSize(), 28u * 5 + 52);

    Ref<IFeatureConfiguration> twenty(definition->CreateFeatureConfiguration());
    Ref<IParameterGroup> big(definition->CreateParameters(twenty.Get()));
    // The group was made for 20 filters but takes the image, because the record is checked against
    // its own head and not against the feature's count.
    ASSERT_TRUE(big->FromDataBlob(image.Get()));
    Ref<IParameterEnumerable> top(big->GetParameters());
    const auto filters = Elements(Find(Items(top.Get()), "PFilterParameters").Get());
    ASSERT_EQ(filters.size(), 5u);
    EXPECT_EQ(FloatValue(Find(Members(filters[4].Get()), "gainDb").Get()), -7.5f);
    // Writing the reshaped group again must give the same bytes, which shows that the count and
    // all values were taken over and that nothing of the old 20 filters remains.
    Ref<IDataBlob> again = Image(big.Get());
    EXPECT_EQ(Bytes(again.Get()), Bytes(image.Get()));
}

// All filters of a default group are on Bypass, so the compiled record must leave audio unchanged.
// The test follows this from the coefficients to the processed samples.
TEST_F(ParametricEqPlugin, DefaultGroupCompilesToUnityFiltersAndPassesAudio)
{
    Ref<IDefinition> definition = Definition();
    Ref<ICompiler> compiler = Compiler();
    Ref<IFeatureConfiguration> feature(definition->CreateFeatureConfiguration());
    Ref<IParameterGroup> group(definition->CreateParameters(feature.Get()));
    Ref<ISystemConfiguration> system(definition->CreateSystemConfiguration());
    Ref<IDataBlob> compiled(compiler->Compile(system.Get(), feature.Get(), group.Get()));
    ASSERT_TRUE(compiled);
    // A compiled filter is 44 bytes, eleven words: ten coefficients and the channel. Twenty of
    // them and 80 further bytes make 960.
    ASSERT_EQ(compiled->GetSize(), 44u * 20 + 80);
    const auto* bytes = static_cast<const std::uint8_t*>(compiled->GetData());
    for (std::uint32_t i = 0; i < 20; ++i) {
        float f[11];
        // Filter i starts at byte 76 + 44 * i, so filter 1 starts at 120 and its channel word lies
        // at 160.
        kivReadWordArray(bytes + 36 + 40 + 44 * i, f, 11);
        // Two sections of five coefficients, each with a leading 1 and zeros, pass the signal
        // through. The comparison covers 40 bytes and so leaves out the eleventh word, which is an
        // integer. It is bitwise, so a negative zero would fail.
        const float unity[10] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0};
        EXPECT_EQ(std::memcmp(f, unity, 40), 0) << "filter " << i;
        // Starts at a value that is not expected, so a read that stored nothing would show.
        std::uint32_t channel = 99;
        kivReadUInt32(bytes + 36 + 40 + 44 * i + 40, &channel);
        EXPECT_EQ(channel, 0u);
    }
    // From images: byte-identical.
    Ref<IDataBlob> systemImage = SystemImage(compilerLibrary);
    // The compiler accepts live objects or their images; both routes must produce the same record.
    Ref<IDataBlob> featureImage = Image(feature.Get());
    Ref<IDataBlob> parametersImage = Image(group.Get());
    Ref<IDataBlob> fromImages(compiler->Compile(systemImage.Get(), featureImage.Get(), parametersImage.Get()));
    EXPECT_EQ(Bytes(fromImages.Get()), Bytes(compiled.Get()));

    Ref<IProcessor2> processor = Processor();
    ASSERT_EQ(processor->InstanceInitialise2(systemImage.Get(), featureImage.Get(), compiled.Get(), true), 0);
    AudioBlock block(2, 256);
    std::vector<float> expected(512);
    // The sine runs on through all 512 samples, so channel 1 begins at sample 256 and differs from
    // channel 0. Swapped channels would be seen.
    for (std::size_t n = 0; n < 512; ++n) expected[n] = std::sin(0.01f * static_cast<float>(n));
    // One copy from channel 0 fills both channels, which relies on the block keeping its channels
    // one after the other in memory.
    std::memcpy(block.channels[0], expected.data(), 512 * 4);
    processor->Process(block.channels.data());
    // Processing is in place and unity filters must not alter a single bit, so no tolerance is
    // given.
    EXPECT_EQ(std::memcmp(block.channels[0], expected.data(), 512 * 4), 0);
}

// Measures the gain of a +6 dB peaking filter at its centre frequency, then uses the same running
// processor to check updates, disabling and deinitialising.
TEST_F(ParametricEqPlugin, PeakingFilterThroughCompilerAndProcessor)
{
    Ref<IDefinition> definition = Definition();
    Setup s = DefaultsWith(definition.Get(), 0, 7);
    Ref<ICompiler> compiler = Compiler();
    Ref<IDataBlob> systemImage = SystemImage(compilerLibrary, 48000, 256, 1);
    Ref<IDataBlob> featureImage = Image(s.feature.Get());
    Ref<IDataBlob> parametersImage = Image(s.group.Get());
    Ref<IDataBlob> compiled(compiler->Compile(systemImage.Get(), featureImage.Get(), parametersImage.Get()));
    ASSERT_TRUE(compiled);

    Ref<IProcessor2> processor = Processor();
    ASSERT_EQ(processor->InstanceInitialise2(systemImage.Get(), featureImage.Get(), compiled.Get(), true), 0);
    EXPECT_TRUE(processor->GetEnabled());
    EXPECT_EQ(processor->GetLatency(), 0u);
    AudioBlock block(1, 256);
    // The energies are summed in double, since 12,800 squared samples added in float would lose
    // precision.
    double in = 0.0;
    double out = 0.0;
    for (int b = 0; b < 100; ++b) {
        for (int n = 0; n < 256; ++n) {
            // The phase is computed from the running sample number b * 256 + n, so the tone has no
            // jump between blocks. At 48 kHz a period of 1 kHz is 48 samples, which does not
            // divide 256.
            block.channels[0][n] = 0.5f * std::sin(2.0f * 3.14159265f * 1000.0f * (b * 256 + n) / 48000.0f);
        }
        // Process overwrites the block, so the input is copied first for the comparison.
        const std::vector<float> x(block.channels[0], block.channels[0] + 256);
        processor->Process(block.channels.data());
        // The first 50 blocks, 12,800 samples, are processed but not measured. This is well beyond
        // the default smoothing of 4800 samples and leaves the start-up of the filter out of the
        // result.
        if (b < 50) continue;
        for (int n = 0; n < 256; ++n) {
            in += double{x[n]} * x[n];
            out += double{block.channels[0][n]} * block.channels[0][n];
        }
    }
    // The ratio is one of energies, hence the factor 10: a gain of 6 dB is an energy ratio of
    // about 3.98.
    EXPECT_NEAR(10.0 * std::log10(out / in), 6.0, 0.05);

    // An update with the default (flat) set is taken; one for two channels is not.
    Ref<IFeatureConfiguration> feature(definition->CreateFeatureConfiguration());
    // The flat group comes from a new default feature. DefaultsWith leaves the feature unchanged,
    // so the earlier feature image fits this group as well.
    Ref<IParameterGroup> flat(definition->CreateParameters(feature.Get()));
    Ref<IDataBlob> flatImage = Image(flat.Get());
    Ref<IDataBlob> flatCompiled(compiler->Compile(systemImage.Get(), featureImage.Get(), flatImage.Get()));
    Ref<IDataBlob> stereo = SystemImage(compilerLibrary, 48000, 256, 2);
    Ref<IDataBlob> stereoCompiled(compiler->Compile(stereo.Get(), featureImage.Get(), flatImage.Get()));
    EXPECT_TRUE(processor->InstanceUpdateCompiledParameters(flatCompiled.Get()));
    // The processor was initialised for one channel, and a record compiled for two must be turned
    // away even though it comes from a good configuration.
    EXPECT_FALSE(processor->InstanceUpdateCompiledParameters(stereoCompiled.Get()));
    EXPECT_EQ(processor->SetEnabled(false), 0);
    EXPECT_FALSE(processor->GetEnabled());
    processor->Deinitialise();
    EXPECT_FALSE(processor->IsInitialised());
    // After Deinitialise there is no instance to enable, so the call answers an error code instead
    // of 0.
    EXPECT_EQ(processor->SetEnabled(true), -1003000);
}

TEST_F(ParametricEqPlugin, EllipticNotchDoesNotCompile)
{
    Ref<IDefinition> definition = Definition();
    // Frequency, Q and gain are the values that compile in the peaking tests, so the refusal comes
    // from the combination of topology 3 and type 8.
    Setup s = DefaultsWith(definition.Get(), 3, 8);
    Ref<ISystemConfiguration> system(definition->CreateSystemConfiguration());
    Ref<ICompiler> compiler = Compiler();
    // A refused compile gives no blob, so the Ref is empty. It still takes ownership in case a
    // blob is returned.
    EXPECT_FALSE(Ref<IDataBlob>(compiler->Compile(system.Get(), s.feature.Get(), s.group.Get())));
}

// The processor's initialise answers codes of its own: -6 for an image it
// cannot unpack, -9 when the configuration is refused, -7 when the module's
// Init refuses the compiled record.
TEST_F(ParametricEqPlugin, ProcessorInitialiseCodes)
{
    Ref<IDefinition> definition = Definition();
    Setup s = DefaultsWith(definition.Get(), 0, 7);
    Ref<ICompiler> compiler = Compiler();
    Ref<IDataBlob> stereo = SystemImage(compilerLibrary);
    Ref<IDataBlob> featureImage = Image(s.feature.Get());
    Ref<IDataBlob> parametersImage = Image(s.group.Get());
    Ref<IDataBlob> compiled(compiler->Compile(stereo.Get(), featureImage.Get(), parametersImage.Get()));
    ASSERT_TRUE(compiled);
    // A valid configuration in itself, but not the 48 kHz one the record was compiled for.
    Ref<IDataBlob> rate44 = SystemImage(processorLibrary, 44100, 256, 2);
    Ref<IDataBlob> noFrames = SystemImage(processorLibrary, 48000, 0, 2);
    // The damage is done to a copy, because the intact record is needed by the other cases.
    Ref<IDataBlob> damaged = NewBlob(processorLibrary, compiled->GetData(), compiled->GetSize());
    // Flipping one bit inside the image is enough for the unpacking to refuse it.
    static_cast<std::uint8_t*>(damaged->GetData())[60] ^= 1;

    // The pointers are borrowed from the Refs above, which stay alive through the loop.
    struct Case {
        const char* name;
        IDataBlob* system;
        IDataBlob* feature;
        IDataBlob* compiled;
        std::int32_t expected;
    };
    // Each failing case departs from the good one in a single argument, so its code can be traced
    // to that argument. With zero frames the configuration is refused before Init sees the record;
    // with 44100 Hz it passes, and Init refuses the record made for 48 kHz.
    const Case cases[] = {
        {"null compiled image", stereo.Get(), featureImage.Get(), nullptr, -6},
        {"parameters image for a feature image", stereo.Get(), parametersImage.Get(), compiled.Get(), -6},
        {"damaged compiled image", stereo.Get(), featureImage.Get(), damaged.Get(), -6},
        {"configuration refused", noFrames.Get(), featureImage.Get(), compiled.Get(), -9},
        {"record of another rate", rate44.Get(), featureImage.Get(), compiled.Get(), -7},
        {"all good", stereo.Get(), featureImage.Get(), compiled.Get(), 0},
    };
    // A new processor for each case keeps an earlier failure from affecting the next result.
    for (const auto& c : cases) {
        Ref<IProcessor2> processor = Processor();
        EXPECT_EQ(processor->InstanceInitialise2(c.system, c.feature, c.compiled, true), c.expected) << c.name;
        // A refused initialise must also leave the processor uninitialised, not just return a
        // code.
        EXPECT_EQ(processor->IsInitialised(), c.expected == 0) << c.name;
    }
}

TEST_F(ParametricEqPlugin, ProcessorIsBuiltWithoutImageCaches)
{
    Ref<IDefinition> definition = Definition();
    Setup s = DefaultsWith(definition.Get(), 0, 7);
    Ref<IDataBlob> featureImage = Image(s.feature.Get());
    Ref<IDataBlob> parametersImage = Image(s.group.Get());
    // The temporary compiler and system image live until the end of this full expression, so they
    // are still there while Compile runs.
    Ref<IDataBlob> compiled(
        Compiler()->Compile(SystemImage(compilerLibrary).Get(), featureImage.Get(), parametersImage.Get()));
    ASSERT_TRUE(compiled);
    // Checks the behaviour that goes with ProcessorImageCaches being false in the effect type.
    ExpectProcessorWithoutImageCaches(Processor().Get(), definition.Get(), featureImage.Get(), compiled.Get());
}

}  // namespace

namespace {

// Needs no fixture, because it inspects the library files by path instead of creating objects from
// them.
TEST(ParametricEqExports, EachLibraryExportsOnlyTheFactory)
{
    for (const char* path : {KIV_PEQ_DEFINITION_LIBRARY, KIV_PEQ_COMPILER_LIBRARY, KIV_PEQ_PROCESSOR_LIBRARY}) {
        // The whole set of symbols is compared, so an extra export fails the test just as a
        // missing factory does.
        EXPECT_EQ(PluginTest::DynamicSymbols(path), std::set<std::string>{"PluginCoreGetClassFactory"}) << path;
    }
}

}  // namespace
