// The three content equalizer plug-in libraries, loaded as a host loads
// them: identity, the C exports, trees, compile and processing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "kiv/testing/AllocatorTest.h"
#include "kiv/testing/PluginTestSupport.h"
#include "kiv/content-eq/ContentEqModule.h"
#include "kiv/plugin-core/BinaryImage.h"

namespace {

using namespace PluginTest;

// Checks the definition, compiler and processor libraries from the outside: the symbols they
// export, what those functions return, what the parameter tree holds and how compiled images
// behave in a processor. The fixture's Compile helper follows a host's path: a definition gives a
// feature configuration and a parameter group, the values are edited and turned into images, and
// the compiler makes a compiled image from them. A processor is then initialised from the system,
// feature and compiled images, and must be so before it processes audio or takes a replacement
// image. Expected sizes are spelled out as arithmetic over the filter count.
const char* const kLibraries[] = {KIV_CONTENT_EQ_DEFINITION_LIBRARY, KIV_CONTENT_EQ_COMPILER_LIBRARY,
                                  KIV_CONTENT_EQ_PROCESSOR_LIBRARY};

// The libraries are fixture members and the objects made from them are locals of the test bodies,
// so the objects are released before the libraries are destroyed. A Ref member declared above the
// libraries would break that order, because members are destroyed in reverse.
class ContentEqPlugin : public Kiv::PluginCore::Testing::AllocatorTest {
protected:
    PluginLibrary definitionLibrary{KIV_CONTENT_EQ_DEFINITION_LIBRARY};
    PluginLibrary compilerLibrary{KIV_CONTENT_EQ_COMPILER_LIBRARY};
    PluginLibrary processorLibrary{KIV_CONTENT_EQ_PROCESSOR_LIBRARY};

    Ref<IDefinition> Definition() { return definitionLibrary.Create<IDefinition>(IID_IDefinition); }
    Ref<ICompiler> Compiler() { return compilerLibrary.Create<ICompiler>(IID_ICompiler); }
    // Calls Create again each time, so a test that needs a processor with no earlier state calls
    // this again instead of reusing one.
    Ref<IProcessor2> Processor() { return processorLibrary.Create<IProcessor2>(IID_IProcessor2); }

    // The parameters image is kept after compiling because ProcessorInitialiseCodes passes it
    // where a feature image belongs. The compiled member holds whatever the compiler returned, so
    // tests that initialise a processor from it assert it first.
    struct Images {
        Ref<IDataBlob> system;
        Ref<IDataBlob> feature;
        Ref<IDataBlob> parameters;
        Ref<IDataBlob> compiled;
    };
    // Default parameters with filter 0 a peaking filter of `gainDb` at 1 kHz, Q 1.
    Images Compile(float gainDb, float crossFadeMs = 50.0f, std::uint32_t channels = 2)
    {
        Ref<IDefinition> definition = Definition();
        Ref<IFeatureConfiguration> feature(definition->CreateFeatureConfiguration());
        // The group is built for this feature configuration, whose untouched filter maximum is 10,
        // so the array below has ten elements.
        Ref<IParameterGroup> group(definition->CreateParameters(feature.Get()));
        Ref<IParameterEnumerable> top(group->GetParameters());
        const auto params = Items(top.Get());
        SetFloat(Find(params, "crossFadeSmoothing").Get(), crossFadeMs);
        // Edits the first element and leaves the other nine at their defaults;
        // CompiledFiltersRunOnEveryChannel relies on this when it expects the whole chain to show
        // gainDb at 1 kHz.
        const auto members = Members(Elements(Find(params, "PFilterParameters").Get()).at(0).Get());
        SetEnum(Find(members, "type").Get(), 7);
        SetFloat(Find(members, "frequencyHz").Get(), 1000.0f);
        SetFloat(Find(members, "qFactor").Get(), 1.0f);
        SetFloat(Find(members, "gainDb").Get(), gainDb);
        Images images;
        images.system = SystemImage(compilerLibrary, 48000, 256, channels);
        images.feature.Reset(feature->ToDataBlob());
        // Taken after the setters above, because the image has to carry the edited values.
        images.parameters.Reset(group->ToDataBlob());
        Ref<ICompiler> compiler = Compiler();
        images.compiled.Reset(compiler->Compile(images.system.Get(), images.feature.Get(), images.parameters.Get()));
        return images;
    }
};

// A plain TEST, since the symbols are looked up by path and no plug-in object is needed.
TEST(ContentEqExports, EachLibraryExportsTheFourFunctionsAndTheFactoryOnly)
{
    const std::set<std::string> expected = {"PluginCoreGetClassFactory", "kivContentEqGetCompiledParametersSize",
                                            "kivContentEqGetDefaultParameters", "kivContentEqGetParametersSize",
                                            "kivContentEqInitialiseParameters"};
    // Comparing whole sets makes an extra exported symbol fail just as a missing one does.
    for (const char* path : kLibraries) EXPECT_EQ(DynamicSymbols(path), expected) << path;
}

TEST_F(ContentEqPlugin, ExportsWorkThroughTheLoader)
{
    for (const char* path : kLibraries) {
        HMODULE module = LoadLibraryW(Kiv::Platform::Utf8ToUtf16(path).c_str());
        ASSERT_NE(module, nullptr) << path;
        // Taking the pointer type from the header's declaration with decltype keeps the calls
        // below in step with it: a changed signature shows up when this test is built, not as a
        // bad call at run time.
        auto parametersSize = reinterpret_cast<decltype(&kivContentEqGetParametersSize)>(
            GetProcAddress(module, "kivContentEqGetParametersSize"));
        auto compiledSize = reinterpret_cast<decltype(&kivContentEqGetCompiledParametersSize)>(
            GetProcAddress(module, "kivContentEqGetCompiledParametersSize"));
        auto initialise = reinterpret_cast<decltype(&kivContentEqInitialiseParameters)>(
            GetProcAddress(module, "kivContentEqInitialiseParameters"));
        auto defaults = reinterpret_cast<decltype(&kivContentEqGetDefaultParameters)>(
            GetProcAddress(module, "kivContentEqGetDefaultParameters"));
        ASSERT_TRUE(parametersSize && compiledSize && initialise && defaults) << path;
        const KivContentEqFeatureConfig feature{4};
        std::uint64_t size = 0;
        EXPECT_EQ(parametersSize(&feature, &size), 0);
        // 24 bytes for each of the 4 filters plus 24 fixed bytes, 120 in all.
        EXPECT_EQ(size, 24u * 4 + 24);
        // 64-bit elements give the structure 8-byte alignment, and the extra one covers any
        // remainder of the division: 120 / 8 + 1 = 16 elements, or 128 bytes.
        std::vector<std::uint64_t> memory(size / 8 + 1);
        auto* params = reinterpret_cast<KivContentEqParameters*>(memory.data());
        // The block is initialised for the feature configuration before the defaults are written
        // into it. Both calls are fatal on failure because the next check reads through params.
        ASSERT_EQ(initialise(&feature, params), 0);
        ASSERT_EQ(defaults(&feature, params), 0);
        // Index 3 is the last of the four filters, so this shows that the defaults reach the end
        // of the array.
        EXPECT_EQ(params->filters[3].frequencyHz, 500.0f);
        const KivModuleConfig config{48000, 256, 2, 48000, 256, 2};
        EXPECT_EQ(compiledSize(&config, &feature, &size), 0);
        // The 8 is two 44-byte records for each of the 4 filters, 352 bytes before the rounding
        // up.
        EXPECT_EQ(size, 64u + 64 + KivModuleAlignUp(44 * 8));
        FreeLibrary(module);
    }
}

TEST_F(ContentEqPlugin, IdentityAndDefaultTree)
{
    // The definition is obtained by three routes, directly, from the compiler and from the
    // processor, and must describe the same plug-in each time. The tree checks further down use
    // the first one.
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
        EXPECT_EQ(Text(d->GetDisplayName()), "KIV Content EQ");
        EXPECT_EQ(Text(d->GetIdentifier()), "KivContentEq");
        EXPECT_EQ(Text(d->GetDescription()), "The KIV Content EQ SDK");
        Ref<ISdkVersion> version(d->GetVersion());
        EXPECT_EQ(version->GetMajor(), 2025u);
        EXPECT_EQ(version->GetMinor(), 1u);
        Ref<ISdkUuid> uuid(d->GetUuid());
        EXPECT_EQ(std::memcmp(uuid->GetUuid(), &KivContentEqUuid, 16), 0);
        EXPECT_EQ(d->GetParametersVersion(), 1u);
        // The version the compiled images carry.
        EXPECT_EQ(d->GetCompiledParametersVersion(), KivContentEqCompiledImageVersion);
        Ref<IFeatureConfiguration> feature(d->CreateFeatureConfiguration());
        EXPECT_EQ(feature->GetImageVersion(), 1u);
    }

    Ref<IFeatureConfiguration> feature(definitions[0]->CreateFeatureConfiguration());
    Ref<IParameterEnumerable> featureParams(feature->GetParameters());
    const auto features = Items(featureParams.Get());
    ASSERT_EQ(features.size(), 1u);
    EXPECT_EQ(Text(features[0]->GetDisplayName()), "Maximum Number of Content Tuning Filters");
    EXPECT_EQ(IntegerValue(features[0].Get()), 10);

    Ref<IParameterGroup> group(definitions[0]->CreateParameters(feature.Get()));
    Ref<IParameterEnumerable> top(group->GetParameters());
    const auto params = Items(top.Get());
    ASSERT_EQ(params.size(), 2u);
    EXPECT_EQ(Text(params[0]->GetName()), "PFilterParameters");
    EXPECT_EQ(Text(params[1]->GetName()), "crossFadeSmoothing");
    EXPECT_EQ(FloatValue(params[1].Get()), 50.0f);
    auto crossFade = QueryAs<IFloatParameter>(params[1].Get(), IID_IFloatParameter);
    EXPECT_EQ(crossFade->GetMaximum(), 250.0f);
    const auto filters = Elements(params[0].Get());
    ASSERT_EQ(filters.size(), 10u);
    for (std::uint32_t i = 0; i < 10; ++i) {
        // Names count from 0 and display names from 1, so the first element is
        // "PFilterParameters0" but shows as "Filter Parameters1".
        EXPECT_EQ(Text(filters[i]->GetName()), "PFilterParameters" + std::to_string(i));
        EXPECT_EQ(Text(filters[i]->GetDisplayName()), "Filter Parameters" + std::to_string(i + 1));
        const auto m = Members(filters[i].Get());
        ASSERT_EQ(m.size(), 6u);
        // Members are read by position here: topology, type, order, frequency, Q, gain. Reordering
        // them in the element breaks these checks even if the values stay the same.
        EXPECT_EQ(EnumValue(m[0].Get()), 0);
        EXPECT_EQ(EnumValue(m[1].Get()), 0);
        EXPECT_EQ(IntegerValue(m[2].Get()), 4);
        EXPECT_EQ(FloatValue(m[3].Get()), 500.0f);
        EXPECT_EQ(FloatValue(m[4].Get()), 0.707f);
        EXPECT_EQ(FloatValue(m[5].Get()), 0.0f);
    }
    const auto members = Members(filters[0].Get());
    EXPECT_EQ(Text(members[0]->GetDescription()), "The topology to use when designing the filter.");

    Ref<IDataBlob> image(group->ToDataBlob());
    ASSERT_TRUE(image);
    // 240 bytes of filters plus 52, or 292. The structure in memory would take 240 + 24 = 264 for
    // the same ten filters, so the image is 28 bytes longer.
    EXPECT_EQ(image->GetSize(), 24u * 10 + 52);
}

// Each member of a filter element with its own texts and range (the element
// builder is shared with the other equalizer).
TEST_F(ContentEqPlugin, FilterElementMembersHaveTheirOwnTextsAndRanges)
{
    // The last two numbers are the minimum and maximum. Topology and type are enumerations and
    // have 0, 0 there.
    const ExpectedMember expected[] = {
        {"topology", "Topology", "The topology to use when designing the filter.", 0, 0},
        {"type", "Type", "The type of filter to design.", 0, 0},
        {"order", "Order", "The order of the filter.", 1, 4},
        {"frequencyHz", "Frequency", "The frequency of the filter.", 20, 20000},
        {"qFactor", "Q", "The Q factor of the filter.", 0.001, 10},
        {"gainDb", "Gain", "The gain of the filter.", -15, 15},
    };
    Ref<IDefinition> definition = Definition();
    Ref<IFeatureConfiguration> feature(definition->CreateFeatureConfiguration());
    Ref<IParameterGroup> group(definition->CreateParameters(feature.Get()));
    Ref<IParameterEnumerable> top(group->GetParameters());
    ExpectMembers(Elements(Items(top.Get())[0].Get()).at(0).Get(), expected);
}

TEST_F(ContentEqPlugin, CompiledFiltersRunOnEveryChannel)
{
    Images images = Compile(6.0f, 20.0f);
    ASSERT_TRUE(images.compiled);
    std::uint32_t version = 0;
    kivReadUInt32(static_cast<const std::uint8_t*>(images.compiled->GetData()) + 28, &version);
    EXPECT_EQ(version, KivContentEqCompiledImageVersion);
    // Two 44-byte records for each of the 10 possible filters plus 156, or 1036 bytes. The size
    // follows the feature maximum, although Compile edits a single filter.
    EXPECT_EQ(images.compiled->GetSize(), 44u * 20 + 156);

    Ref<IProcessor2> processor = Processor();
    ASSERT_EQ(processor->InstanceInitialise2(images.system.Get(), images.feature.Get(), images.compiled.Get(), true), 0);
    AudioBlock block(2, 256);
    double in = 0.0;
    double out[2] = {0.0, 0.0};
    for (int b = 0; b < 100; ++b) {
        std::vector<float> x(256);
        for (int n = 0; n < 256; ++n) {
            // The sample index runs on across blocks, which keeps the sine continuous; restarting
            // it per block would add a jump at each boundary, as 256 is not a multiple of the
            // 48-sample period.
            x[n] = 0.5f * std::sin(2.0f * 3.14159265f * 1000.0f * (b * 256 + n) / 48000.0f);
            block.channels[0][n] = block.channels[1][n] = x[n];
        }
        // Processing overwrites the block, so the input energy below is summed from the copy in x.
        processor->Process(block.channels.data());
        // Leaves the first 50 blocks, 12800 samples or about 267 ms, out of the sums so that
        // start-up does not colour the result; the cross-fade is set to 20 ms.
        if (b < 50) continue;
        for (int n = 0; n < 256; ++n) {
            in += double{x[n]} * x[n];
            for (int c = 0; c < 2; ++c) out[c] += double{block.channels[c][n]} * block.channels[c][n];
        }
    }
    // A ratio of energies, hence 10 and not 20 times the logarithm: 6 dB means about 3.98 times
    // the input energy. Each channel is compared by itself, so one left unfiltered would read 0
    // dB.
    for (double o : out) EXPECT_NEAR(10.0 * std::log10(o / in), 6.0, 0.05);

    Images flat = Compile(0.0f);
    Images mono = Compile(0.0f, 50.0f, 1);
    EXPECT_TRUE(processor->InstanceUpdateCompiledParameters(flat.compiled.Get()));
    // The image was compiled for one channel while the processor was initialised for two, so the
    // update is refused.
    EXPECT_FALSE(processor->InstanceUpdateCompiledParameters(mono.compiled.Get()));
    EXPECT_FALSE(processor->InstanceUpdateCompiledParameters(nullptr));
    EXPECT_EQ(processor->SetEnabled(false), 0);
    EXPECT_FALSE(processor->GetEnabled());
}

TEST_F(ContentEqPlugin, ProcessorIsBuiltWithoutImageCaches)
{
    Images images = Compile(6.0f);
    ASSERT_TRUE(images.compiled);
    // The temporary Refs live until the end of the full expression, so the raw pointers stay valid
    // throughout the call.
    ExpectProcessorWithoutImageCaches(Processor().Get(), Definition().Get(), images.feature.Get(),
                                      images.compiled.Get());
}

TEST_F(ContentEqPlugin, ProcessorInitialiseCodes)
{
    Images images = Compile(6.0f);
    ASSERT_TRUE(images.compiled);
    Ref<IDataBlob> rate44 = SystemImage(processorLibrary, 44100, 256, 2);
    Ref<IDataBlob> damaged = NewBlob(processorLibrary, images.compiled->GetData(), images.compiled->GetSize());
    // Flipping a bit changes the byte whatever it held and leaves the size alone, so a length
    // check cannot explain the rejection. The last case still needs images.compiled intact.
    static_cast<std::uint8_t*>(damaged->GetData())[120] ^= 1;
    // Holds plain pointers without owning them; images, rate44 and damaged must outlive the loop.
    struct Case {
        const char* name;
        IDataBlob* system;
        IDataBlob* feature;
        IDataBlob* compiled;
        std::int32_t expected;
    };
    // Each failing row changes one argument of the good set in the last row, so its code can be
    // put down to that argument.
    const Case cases[] = {
        {"parameters image for a feature image", images.system.Get(), images.parameters.Get(), images.compiled.Get(),
         -6},
        {"damaged compiled image", images.system.Get(), images.feature.Get(), damaged.Get(), -6},
        {"record of another rate", rate44.Get(), images.feature.Get(), images.compiled.Get(), -1002002},
        {"all good", images.system.Get(), images.feature.Get(), images.compiled.Get(), 0},
    };
    for (const auto& c : cases) {
        // A new processor for each row keeps one outcome from affecting the next.
        Ref<IProcessor2> processor = Processor();
        EXPECT_EQ(processor->InstanceInitialise2(c.system, c.feature, c.compiled, false), c.expected) << c.name;
        EXPECT_EQ(processor->IsInitialised(), c.expected == 0) << c.name;
    }
}

}  // namespace
