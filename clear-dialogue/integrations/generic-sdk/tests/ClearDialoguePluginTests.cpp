// The three clear dialogue plug-in libraries, loaded as a host loads them:
// identity and parameter tree, default images against the independent
// writer, compile and processing, the exported converter, hostile images.
#include <cxxabi.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "ClearDialogueImageOracle.h"
#include "kiv/clear-dialogue/ClearDialogueModule.h"
#include "kiv/testing/AllocatorTest.h"
#include "kiv/testing/ImageReaderBounds.h"
#include "kiv/testing/PluginTestSupport.h"

namespace ClearDialoguePluginTest {

using namespace PluginTest;
using Kiv::Testing::ImageReaderBounds;

// Exercises the plug-ins through their public interfaces. A definition made by the first library
// yields the feature configuration, the parameter group and the images of both; the compiler turns
// a system image, the feature image and a parameter image into a compiled image; the processor is
// initialised from that and then processes audio. The fixture holds the three libraries for these
// tests, while the export test walks this path list and opens each library itself. Images pass
// from one library to the next, so several tests pin down their exact bytes.
const char* const kLibraries[] = {KIV_CLEAR_DIALOGUE_DEFINITION_LIBRARY, KIV_CLEAR_DIALOGUE_COMPILER_LIBRARY,
                                  KIV_CLEAR_DIALOGUE_PROCESSOR_LIBRARY};

// The macro pastes the suite name into identifiers, so it needs the unqualified ImageReaderBounds
// that the using declaration above supplies. The paths are those of the libraries the fixture
// below loads.
INSTANTIATE_TEST_SUITE_P(ClearDialogue, ImageReaderBounds,
                         ::testing::Values(Kiv::Testing::EffectPlugins{"ClearDialogue",
                                                                       KIV_CLEAR_DIALOGUE_DEFINITION_LIBRARY,
                                                                       KIV_CLEAR_DIALOGUE_COMPILER_LIBRARY,
                                                                       KIV_CLEAR_DIALOGUE_PROCESSOR_LIBRARY,
                                                                       {}}),
                         Kiv::Testing::EffectName);

// GoogleTest builds a new fixture object for each test, so the three library members are
// constructed again and no parameter value set in one test reaches the next.
class ClearDialoguePlugin : public Kiv::PluginCore::Testing::AllocatorTest {
protected:
    // Locals of a test body are destroyed before the fixture's members, so an interface held in a
    // Ref goes while the library that made it is still held here. Keeping a Ref beyond the test
    // body would break that order.
    PluginLibrary definitionLibrary{KIV_CLEAR_DIALOGUE_DEFINITION_LIBRARY};
    PluginLibrary compilerLibrary{KIV_CLEAR_DIALOGUE_COMPILER_LIBRARY};
    PluginLibrary processorLibrary{KIV_CLEAR_DIALOGUE_PROCESSOR_LIBRARY};

    Ref<IDefinition> Definition() { return definitionLibrary.Create<IDefinition>(IID_IDefinition); }
};

TEST_F(ClearDialoguePlugin, IdentityAndParameterTree)
{
    Ref<IDefinition> definition = Definition();
    ASSERT_TRUE(definition);
    EXPECT_EQ(Text(definition->GetDisplayName()), "KIV Clear Dialogue");
    EXPECT_EQ(Text(definition->GetIdentifier()), "KivClearDialogue");
    EXPECT_EQ(Text(definition->GetDescription()), "The KIV Clear Dialogue");
    Ref<ISdkUuid> uuid(definition->GetUuid());
    EXPECT_EQ(std::memcmp(uuid->GetUuid(), &KivClearDialogueUuid, 16), 0);
    Ref<ISdkVersion> version(definition->GetVersion());
    EXPECT_EQ(version->GetMajor(), 2026u);
    EXPECT_EQ(version->GetMinor(), 1u);
    EXPECT_EQ(version->GetPatch(), 2u);
    EXPECT_EQ(version->GetBuild(), 0u);
    EXPECT_EQ(definition->GetParametersVersion(), 2u);
    EXPECT_EQ(definition->GetCompiledParametersVersion(), 2u);
    EXPECT_EQ(definition->GetParametersMinorVersion(), 0u);

    // The feature configuration has no parameters of its own, yet its image is still passed to
    // CreateDefaultParametersImage, Compile and InstanceInitialise2 in the tests below.
    Ref<IFeatureConfiguration> feature(definition->CreateFeatureConfiguration());
    Ref<IParameterEnumerable> featureParams(feature->GetParameters());
    EXPECT_TRUE(Items(featureParams.Get()).empty());
    Ref<IParameterGroup> group(definition->CreateParameters(feature.Get()));
    Ref<IParameterEnumerable> top(group->GetParameters());
    const auto params = Items(top.Get());
    // Entries stand in tree order, which is not ID order: ID 5 comes second, so Level Curve with
    // ID 2 sits at index 2 and Level with ID 3 at index 3. A later test indexes the parameters by
    // these positions.
    struct Expected {
        std::uint32_t id;
        const char* displayName;
        const char* name;
    } expected[] = {
        {1, "KivClearDialogueLoudnessControlParameters", "LoudnessControlParameters"},
        {5, "Clear Dialog Mode", "clearDialogueMode"},
        {2, "Level Curve", "clearDialogueLevelCurve"},
        {3, "Level", "level"},
        {4, "Input Gain", "inputGain"},
        {6, "Presence Filter Enable", "presenceFilterEnable"},
        {7, "Presence Filter Gain", "presenceFilterGain"},
        {8, "2 to 3 Centre in LR Gain", "twoToThreeCentreInLRGain"},
        {9, "2 to 3 Centre Out Gain", "twoToThreeCentreOutGain"},
        {10, "CrossFade Smoothing", "crossFadeSmoothing"},
    };
    // Fatal on a mismatch, because the loop indexes both arrays with one counter and the lines
    // after it read params[9] and params[0].
    ASSERT_EQ(params.size(), std::size(expected));
    for (std::size_t i = 0; i < params.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(params[i]->GetId(), expected[i].id);
        EXPECT_EQ(Text(params[i]->GetDisplayName()), expected[i].displayName);
        EXPECT_EQ(Text(params[i]->GetName()), expected[i].name);
    }
    // The trailing space is part of the expected text, since the comparison is exact. The same
    // holds for the leading space in the description of members[7] below.
    EXPECT_EQ(Text(params[9]->GetDescription()),
              "CrossFade Smoothing is used for creating a smooth transition from enable to disable and vice versa ");
    const auto members = Members(params[0].Get());
    const char* memberNames[] = {"enable",  "targetLoudness",     "preset",
                                 "discard", "latencyMode",        "maxGain",
                                 "noiseManagerEnable", "noiseManagerSpectralFlatness", "noiseManagerSumThreshold"};
    ASSERT_EQ(members.size(), std::size(memberNames));
    for (std::size_t i = 0; i < members.size(); ++i) {
        // Member IDs count from 1 inside their group, apart from the top-level IDs, so ID 1 is
        // both the loudness group and its enable member.
        EXPECT_EQ(members[i]->GetId(), i + 1);
        EXPECT_EQ(Text(members[i]->GetName()), memberNames[i]);
    }
    EXPECT_EQ(Text(members[7]->GetDescription()), " Spectral Flatness Threshold for Noise Manager in Loudness Control.");
}

// The default group's image and its compiled image are the independent
// writer's, byte for byte.
TEST_F(ClearDialoguePlugin, DefaultImagesMatchTheIndependentWriter)
{
    Ref<IDefinition> definition = Definition();
    Ref<ICompiler> compiler = compilerLibrary.Create<ICompiler>(IID_ICompiler);
    ASSERT_TRUE(definition && compiler);
    Ref<IFeatureConfiguration> feature(definition->CreateFeatureConfiguration());
    Ref<IDataBlob> featureImage(feature->ToDataBlob());
    // Made from the feature image alone, with no rate, block size or channel count, so one
    // uncompiled image serves the four configurations and is compared with written[0] only.
    Ref<IDataBlob> unco(definition->CreateDefaultParametersImage(featureImage.Get()));
    ASSERT_TRUE(unco);
    const struct {
        std::uint32_t rate, frames, channels;
    } configs[] = {{48000, 480, 2}, {48000, 256, 2}, {44100, 441, 6}, {96000, 1024, 8}};
    std::vector<ClearDialogueTest::ImageCaseLine> lines;
    for (const auto& c : configs) {
        lines.push_back({{c.rate, c.frames, c.channels, c.rate, c.frames, c.channels}, ClearDialogueTest::DefaultRecord()});
    }
    const auto written = ClearDialogueTest::WriteImagesInPython(lines);
    ASSERT_EQ(written.size(), std::size(configs));
    EXPECT_EQ(unco->GetSize(), 112u);
    EXPECT_EQ(ClearDialogueTest::Hex(Bytes(unco.Get())), written[0].unco);
    for (std::size_t i = 0; i < std::size(configs); ++i) {
        SCOPED_TRACE(configs[i].rate);
        Ref<IDataBlob> system = SystemImage(compilerLibrary, configs[i].rate, configs[i].frames, configs[i].channels);
        Ref<IDataBlob> comp(compiler->Compile(system.Get(), featureImage.Get(), unco.Get()));
        ASSERT_TRUE(comp);
        // The compiled image is 28 bytes longer than the 112-byte parameter image, and its size is
        // the same for 2, 6 and 8 channels.
        EXPECT_EQ(comp->GetSize(), 140u);
        EXPECT_EQ(ClearDialogueTest::Hex(Bytes(comp.Get())), written[i].comp);
    }
}

TEST_F(ClearDialoguePlugin, RefusedImageLeavesTheTreeUnchanged)
{
    Ref<IDefinition> definition = Definition();
    Ref<IFeatureConfiguration> feature(definition->CreateFeatureConfiguration());
    Ref<IParameterGroup> group(definition->CreateParameters(feature.Get()));
    Ref<IParameterEnumerable> top(group->GetParameters());
    const auto params = Items(top.Get());
    // Positions 3 and 2 are Level and Level Curve. They are set before the image is taken, so the
    // record read from it shows that values set in the tree reach the image.
    SetInteger(params[3].Get(), 5);
    SetEnum(params[2].Get(), 1);
    Ref<IDataBlob> image(group->ToDataBlob());
    ASSERT_TRUE(image);

    KivClearDialogueParameters record{};
    ASSERT_EQ(kivClearDialogueReadParametersImage(static_cast<const std::uint8_t*>(image->GetData()), image->GetSize(),
                                                  &record, sizeof record),
              0);
    EXPECT_EQ(record.level, 5);
    EXPECT_EQ(record.levelCurve, 1);

    // Level 30 is out of range: refused, nothing changes.
    std::vector<std::uint8_t> bad(112);
    KivClearDialogueParameters valid = record;
    // The writer accepts 24, so the image starts out valid and the bad level is put into the bytes
    // afterwards. 24 also leaves the upper bytes of the field zero, which lets a single byte store
    // change the value to 30.
    valid.level = 24;
    ASSERT_EQ(kivClearDialogueWriteParametersImage(bad.data(), &valid), 0);
    // Offset 36 + 9 * 4 = 72 is the low byte of the tenth four-byte field, counted from byte 36.
    bad[36 + 9 * 4] = 30;  // level field
    Kiv::Testing::ImageBytes::Seal(bad, 0);
    Ref<IDataBlob> blob = NewBlob(definitionLibrary, bad.data(), bad.size());
    EXPECT_FALSE(group->FromDataBlob(blob.Get()));
    // The tree still holds its own 5, neither the 24 written first nor the 30 patched in.
    EXPECT_EQ(IntegerValue(params[3].Get()), 5);
    EXPECT_EQ(EnumValue(params[2].Get()), 1);

    // A valid image of other values applies every one of them.
    valid.level = -3;
    valid.loudness.latencyMode = 1;
    valid.presenceFilterEnable = false;
    valid.crossFadeSmoothing = 20.0f;
    std::vector<std::uint8_t> good(112);
    ASSERT_EQ(kivClearDialogueWriteParametersImage(good.data(), &valid), 0);
    Ref<IDataBlob> goodBlob = NewBlob(definitionLibrary, good.data(), good.size());
    ASSERT_TRUE(group->FromDataBlob(goodBlob.Get()));
    // Comparing whole images catches a field that FromDataBlob left out: it would come back with
    // its old value and change the bytes.
    Ref<IDataBlob> back(group->ToDataBlob());
    EXPECT_EQ(Bytes(back.Get()), good);
}

// The converter of the namespace, as each library exports it.
TEST_F(ClearDialoguePlugin, EveryLibraryExportsTheConverterAndNothingElse)
{
    const char* required[] = {"kivSampleRateConverterInit", "kivSampleRateConverterProcess",
                              "kivSampleRateConverterFlush", "kivSampleRateConverterRelease",
                              "kivSampleRateConverterComputeOutputBlockSize", "kivSampleRateConverterGetInstanceSize"};
    for (const char* path : kLibraries) {
        SCOPED_TRACE(path);
        // Keeps the mangled name, because dlsym looks a symbol up as it stands in the symbol
        // table, while the set below holds demangled names without their parameter lists.
        std::string computeSymbol;
        std::set<std::string> found;
        for (const std::string& symbol : DynamicSymbols(path)) {
            // The class factory is the one export allowed outside the converter's namespace, so it
            // is passed over before demangling.
            if (symbol == "PluginCoreGetClassFactory") continue;
            int status = 0;
            // __cxa_demangle returns a buffer from malloc, so std::free has to release it. A
            // status of 0 means the name was demangled.
            std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status),
                                                             &std::free);
            ASSERT_EQ(status, 0) << symbol;
            const std::string text(name.get());
            const std::string prefix = "KivSampleRateConverter_1::";
            ASSERT_EQ(text.rfind(prefix, 0), 0u) << "only the converter is exported: " << text;
            // Takes the text between the 26-character prefix and the first parenthesis, so
            // KivSampleRateConverter_1::kivSampleRateConverterInit(...) becomes
            // kivSampleRateConverterInit.
            const std::string function = text.substr(prefix.size(), text.find('(') - prefix.size());
            found.insert(function);
            if (function == "kivSampleRateConverterComputeOutputBlockSize") computeSymbol = symbol;
        }
        for (const char* f : required) EXPECT_TRUE(found.count(f)) << f;
        // Reached through the export: 441 frames at 44.1 kHz give 481 at 48 kHz.
        void* handle = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr);
        using Compute = std::int32_t (*)(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t*);
        // dlsym yields an untyped address, so Compute has to match the exported function's
        // parameters; neither the compiler nor the loader checks the cast.
        auto compute = reinterpret_cast<Compute>(::dlsym(handle, computeSymbol.c_str()));
        ASSERT_NE(compute, nullptr);
        std::uint32_t out = 0;
        EXPECT_EQ(compute(44100, 441, 48000, &out), 0);
        // 441 frames at 44.1 kHz last 10 ms, which is exactly 480 frames at 48 kHz, so the
        // expected size is one frame above the plain ratio.
        EXPECT_EQ(out, 481u);
        ::dlclose(handle);
    }
}

// dlopen, compile at 48 kHz / 256 / 2 and process: after the reported
// latency a tone comes out, each channel its own.
TEST_F(ClearDialoguePlugin, CompilesAndProcessesThroughTheLibraries)
{
    Ref<IDefinition> definition = Definition();
    Ref<ICompiler> compiler = compilerLibrary.Create<ICompiler>(IID_ICompiler);
    Ref<IProcessor2> processor = processorLibrary.Create<IProcessor2>(IID_IProcessor2);
    ASSERT_TRUE(definition && compiler && processor);
    Ref<IFeatureConfiguration> feature(definition->CreateFeatureConfiguration());
    Ref<IParameterGroup> group(definition->CreateParameters(feature.Get()));
    Ref<IDataBlob> system = SystemImage(compilerLibrary, 48000, 256, 2);
    Ref<IDataBlob> featureImage(feature->ToDataBlob());
    // The temporary Ref lives until the whole expression ends, so the parameter image is still
    // held while Compile reads it through the pointer from Get().
    Ref<IDataBlob> compiled(compiler->Compile(system.Get(), featureImage.Get(), Ref<IDataBlob>(group->ToDataBlob()).Get()));
    ASSERT_TRUE(compiled);
    Ref<IDataBlob> processorSystem = SystemImage(processorLibrary, 48000, 256, 2);
    ASSERT_EQ(processor->InstanceInitialise2(processorSystem.Get(), featureImage.Get(), compiled.Get(), true), 0);
    const std::uint32_t latency = processor->GetLatency();
    EXPECT_GT(latency, 1024u);
    AudioBlock block(2, 256);
    const double tones[2] = {440.0, 1000.0};
    double energy[2] = {0.0, 0.0};
    const std::uint32_t blocks = 200;
    for (std::uint32_t b = 0; b < blocks; ++b) {
        for (std::uint32_t c = 0; c < 2; ++c) {
            for (std::uint32_t i = 0; i < 256; ++i) {
                // Time follows the absolute sample index, so the sine does not jump at block
                // borders: block 1 starts at sample 256, or 5.33 ms.
                const double t = double(b * 256 + i) / 48000.0;
                block.channels[c][i] = static_cast<float>(0.25 * std::sin(2.0 * M_PI * tones[c] * t));
            }
        }
        // Works in place: the output replaces the input in block.channels, so the loop above has
        // to refill both channels before each call.
        processor->Process(block.channels.data());
        for (std::uint32_t c = 0; c < 2; ++c) {
            for (std::uint32_t i = 0; i < 256; ++i) {
                ASSERT_TRUE(std::isfinite(block.channels[c][i]));
                // Leaves out the latency and a further 4800 samples, or 100 ms, so that the
                // start-up does not count. A tone at the input amplitude of 0.25 has a mean square
                // of 0.03125, so 32 samples at full level reach the limit of 1.0, out of 51200
                // processed.
                if (b * 256 + i >= latency + 4800) energy[c] += double(block.channels[c][i]) * block.channels[c][i];
            }
        }
    }
    for (std::uint32_t c = 0; c < 2; ++c) EXPECT_GT(energy[c], 1.0) << "channel " << c << " carries its tone";
    // A second compile of the unchanged group goes to the processor while it is initialised, which
    // takes the update path without another InstanceInitialise2.
    Ref<IDataBlob> updated(compiler->Compile(system.Get(), featureImage.Get(), Ref<IDataBlob>(group->ToDataBlob()).Get()));
    EXPECT_TRUE(processor->InstanceUpdateCompiledParameters(updated.Get()));
    // SetEnabled reports success as 0, whereas the update call above reports it as true.
    EXPECT_TRUE(processor->SetEnabled(false) == 0);
    EXPECT_FALSE(processor->GetEnabled());
    // Once disabled, the processor has to report no delay, unlike the value above 1024 it gave
    // while enabled.
    EXPECT_EQ(processor->GetLatency(), 0u);
    processor->Deinitialise();
    EXPECT_FALSE(processor->IsInitialised());
}

}  // namespace ClearDialoguePluginTest
