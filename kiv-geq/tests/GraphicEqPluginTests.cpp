// The three graphic equalizer plug-in libraries, loaded as a host loads
// them: identity and trees, images, sines through the processor against the
// independent design, an allocation-free block path, hostile images.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "GeqOracle.h"
#include "kiv/geq/GraphicEqModule.h"
#include "kiv/testing/AllocatorTest.h"
#include "kiv/testing/ImageReaderBounds.h"
#include "kiv/testing/PluginTestSupport.h"

namespace {

using namespace PluginTest;
using Kiv::Testing::ImageKind;
using Kiv::Testing::ImageReaderBounds;

// Heads: the feature, inputGain and crossFadeSmoothing; the configuration,
// reserved, the feature, crossFadeCoefficient and inputGainLinear (the bare
// payload's size query reads up to the feature).
const std::vector<Kiv::Testing::HeadReader> kHeadReaders = {
    {"GetParametersSizeFromImage", ImageKind::Parameters, 0, 20, false, KivResult::ImageSizeDiffers,
     Kiv::Testing::SizeQuery<kivGraphicEqualizerGetParametersSizeFromImage>},
    {"ReadParametersImage", ImageKind::Parameters, 0, 20, false, KivResult::ImageSizeDiffers,
     Kiv::Testing::SizedRead<KivGraphicEqualizerParameters, kivGraphicEqualizerReadParametersImage>},
    {"GetCompiledParametersSizeFromImage", ImageKind::Compiled, 0, 48, false, KivResult::ImageSizeDiffers,
     Kiv::Testing::SizeQuery<kivGraphicEqualizerGetCompiledParametersSizeFromImage>},
    {"ReadCompiledParametersImage", ImageKind::Compiled, 0, 48, false, KivResult::ImageSizeDiffers,
     Kiv::Testing::SizedRead<KivGraphicEqualizerCompiledParameters, kivGraphicEqualizerReadCompiledParametersImage>},
    {"GetCompiledParametersSizeFromPayload", ImageKind::Compiled, 0, 40, true, KivResult::ImageSizeDiffers,
     Kiv::Testing::SizeQuery<kivGraphicEqualizerGetCompiledParametersSizeFromPayload>},
};

// Runs the shared reader-bounds suite on the three libraries of this effect. The count field lies
// at byte 0 of the parameter payload, which opens with the feature, and at byte 28 of the compiled
// one: the 48-byte compiled head ends in the same 20 bytes of feature and two floats, which leaves
// 28 for the configuration and the reserved word. A change to either record's head has to be
// carried into these offsets and into kHeadReaders together.
INSTANTIATE_TEST_SUITE_P(GraphicEqualizer, ImageReaderBounds,
                         ::testing::Values(Kiv::Testing::EffectPlugins{"GraphicEqualizer",
                                                                       KIV_GEQ_DEFINITION_LIBRARY,
                                                                       KIV_GEQ_COMPILER_LIBRARY,
                                                                       KIV_GEQ_PROCESSOR_LIBRARY,
                                                                       {{ImageKind::Parameters, 0, "numCentreFrequencies"},
                                                                        {ImageKind::Compiled, 28, "numCentreFrequencies"}},
                                                                       {},
                                                                       kHeadReaders}),
                         Kiv::Testing::EffectName);

// Fixture that holds the three libraries for the length of one test. The objects a test creates
// from them are locals of its body, so they are gone before these members are destroyed; keep it
// that way, since their code lives in the libraries.
class GraphicEqualizerPlugin : public Kiv::PluginCore::Testing::AllocatorTest {
protected:
    PluginLibrary definitionLibrary{KIV_GEQ_DEFINITION_LIBRARY};
    PluginLibrary compilerLibrary{KIV_GEQ_COMPILER_LIBRARY};
    PluginLibrary processorLibrary{KIV_GEQ_PROCESSOR_LIBRARY};

    // The default 10-band group with these gains.
    static void SetGains(IParameterGroup* group, const std::vector<float>& gains)
    {
        // Gains are matched to bands by position, so the vector needs exactly one entry per band.
        // The size check is fatal only to this helper: on a mismatch it returns with no gain
        // written, and the calling test carries on with the failure recorded.
        Ref<IParameterEnumerable> top(group->GetParameters());
        const auto bands = Elements(Find(Items(top.Get()), "pBandGains").Get());
        ASSERT_EQ(bands.size(), gains.size());
        for (std::size_t i = 0; i < gains.size(); ++i) SetFloat(bands[i].Get(), gains[i]);
    }
};

// Walks the definition library alone, from identity through the default configurations to the
// parameter trees, then round-trips a parameter image. Names, ids, order and sizes are compared
// exactly, so a change to any of them shows up here.
TEST_F(GraphicEqualizerPlugin, IdentityTreesAndDefaultConfiguration)
{
    Ref<IDefinition> definition = definitionLibrary.Create<IDefinition>(IID_IDefinition);
    ASSERT_TRUE(definition);
    EXPECT_EQ(Text(definition->GetDisplayName()), "KIV Graphic Equalizer");
    EXPECT_EQ(Text(definition->GetIdentifier()), "KivGraphicEqualizer");
    EXPECT_EQ(Text(definition->GetDescription()), "The KIV Graphic Equalizer SDK");
    Ref<ISdkUuid> uuid(definition->GetUuid());
    EXPECT_EQ(std::memcmp(uuid->GetUuid(), &KivGraphicEqualizerUuid, 16), 0);
    Ref<ISdkVersion> version(definition->GetVersion());
    EXPECT_EQ(version->GetMajor(), 2026u);
    EXPECT_EQ(version->GetMinor(), 2u);
    EXPECT_EQ(definition->GetParametersVersion(), 3u);
    EXPECT_EQ(definition->GetParametersMinorVersion(), 0u);
    EXPECT_EQ(definition->GetCompiledParametersVersion(), 4u);

    // This effect's default configuration is 44100 Hz, 512 frames, 2 channels.
    Ref<IInputOutputConfiguration> io(definition->CreateInputOutputConfiguration());
    ASSERT_TRUE(io);
    EXPECT_EQ(io->GetSampleRate(), 44100u);
    EXPECT_EQ(io->GetFrameCount(), 512u);
    EXPECT_EQ(io->GetChannelCount(), 2u);
    Ref<ISystemConfiguration> system(definition->CreateSystemConfiguration());
    Ref<IDataBlob> systemImage(system->ToDataBlob());
    // The image holds the rate, frame count and channel count twice over, six 32-bit words or 24
    // bytes. The size is asserted first so that the memcmp cannot run past a shorter image.
    const std::uint32_t expected[6] = {44100, 512, 2, 44100, 512, 2};
    ASSERT_EQ(Bytes(systemImage.Get()).size(), 24u);
    EXPECT_EQ(std::memcmp(systemImage->GetData(), expected, 24), 0);

    Ref<IFeatureConfiguration> feature(definition->CreateFeatureConfiguration());
    Ref<IParameterEnumerable> featureTop(feature->GetParameters());
    const auto featureParams = Items(featureTop.Get());
    ASSERT_EQ(featureParams.size(), 3u);
    EXPECT_EQ(Text(featureParams[0]->GetDisplayName()), "numCentreFrequencies");
    EXPECT_EQ(IntegerValue(featureParams[0].Get()), 10);
    EXPECT_EQ(Text(featureParams[1]->GetName()), "minCentreFrequency");
    EXPECT_EQ(FloatValue(featureParams[1].Get()), 31.25f);
    EXPECT_EQ(Text(featureParams[2]->GetDescription()),
              "The maximum centre frequency to configure the GEQ with. This will equal the higest band");
    EXPECT_EQ(FloatValue(featureParams[2].Get()), 16000.0f);
    Ref<IDataBlob> featureImage(feature->ToDataBlob());
    ASSERT_TRUE(featureImage);
    // The feature record is three 4-byte fields, 12 bytes, so 40 of the 52 bytes are the wrapping
    // around it.
    EXPECT_EQ(featureImage->GetSize(), 52u);

    Ref<IParameterGroup> group(definition->CreateParameters(feature.Get()));
    Ref<IParameterEnumerable> top(group->GetParameters());
    const auto params = Items(top.Get());
    const char* names[] = {"inputGain", "crossFadeSmoothing", "pBandGains", "enableHSF", "enableLSF"};
    const char* displayNames[] = {"InputGain", "CrossFade Smoothing", "Band gains",
                                  "Graphic Equalizer High Shelf Filter Enable",
                                  "Graphic Equalizer Low Shelf Filter Enable"};
    ASSERT_EQ(params.size(), 5u);
    for (std::uint32_t i = 0; i < 5; ++i) {
        // Top-level ids count from 1, while the band elements further down count from 0.
        EXPECT_EQ(params[i]->GetId(), i + 1);
        EXPECT_EQ(Text(params[i]->GetName()), names[i]);
        EXPECT_EQ(Text(params[i]->GetDisplayName()), displayNames[i]);
    }
    EXPECT_EQ(FloatValue(params[1].Get()), 50.0f);
    const auto bands = Elements(params[2].Get());
    ASSERT_EQ(bands.size(), 10u);
    // The labels carry the centre frequency cut to whole hertz. Ten bands from 31.25 to 16000 Hz
    // are one octave apart, so the first two centres, 31.25 and 62.5, read as 31 and 62.
    const int hertz[] = {31, 62, 125, 250, 500, 1000, 2000, 4000, 8000, 16000};
    for (std::uint32_t i = 0; i < 10; ++i) {
        EXPECT_EQ(bands[i]->GetId(), i);
        EXPECT_EQ(Text(bands[i]->GetName()), "pBandGains" + std::to_string(i));
        EXPECT_EQ(Text(bands[i]->GetDisplayName()), "Band Gain (db) - " + std::to_string(hertz[i]) + " Hz");
        EXPECT_TRUE(QueryAs<IFloatParameter>(bands[i].Get(), IID_IFloatParameter));
        // An out-of-range value is dropped, not clamped: after 15.5 the band still reads its
        // default 0.0 rather than 15. The loop therefore leaves the group at its defaults for the
        // image taken next.
        SetFloat(bands[i].Get(), 15.5f);
        EXPECT_EQ(FloatValue(bands[i].Get()), 0.0f) << "outside -15..15 is not taken";
    }
    Ref<IDataBlob> unco(group->ToDataBlob());
    ASSERT_TRUE(unco);
    EXPECT_EQ(unco->GetSize(), 108u);

    // A group of another band count refuses this image; its own takes it back.
    SetGains(group.Get(), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    Ref<IDataBlob> changed(group->ToDataBlob());
    // Zeroing the bands after the snapshot makes the read-back meaningful: the 10.0 found in the
    // last band can then only have come from the image.
    SetGains(group.Get(), std::vector<float>(10, 0.0f));
    EXPECT_TRUE(group->FromDataBlob(changed.Get()));
    EXPECT_EQ(FloatValue(Elements(params[2].Get())[9].Get()), 10.0f);
    // The count is lowered on the same feature object, and a group created from it afterwards has
    // five bands.
    SetInteger(featureParams[0].Get(), 5);
    Ref<IParameterGroup> five(definition->CreateParameters(feature.Get()));
    Ref<IParameterEnumerable> fiveTop(five->GetParameters());
    EXPECT_EQ(Elements(Find(Items(fiveTop.Get()), "pBandGains").Get()).size(), 5u);
    EXPECT_FALSE(five->FromDataBlob(changed.Get()));
}

// Gain of a sine at f through the processor (48000 Hz, 256 frames, 2
// channels), in dB, over whole periods after the filters have settled.
double SineGainDb(IProcessor2* processor, double f)
{
    const std::uint32_t frames = 256;
    AudioBlock block(2, frames);
    const std::size_t settle = 24000;
    // Rounds a quarter of a second (12000 frames) up to whole periods, so that no partial period
    // skews the energy sums. At 31.25 Hz, 7.8125 periods become 8, which is 12288 frames; at 16000
    // Hz it is 4000 periods of 3 frames, exactly 12000.
    const std::size_t measure = static_cast<std::size_t>(std::round(std::ceil(12000.0 * f / 48000.0) * 48000.0 / f));
    double in = 0.0, out = 0.0;
    std::size_t t = 0;
    while (t < settle + measure) {
        // Process overwrites the block in place, so the input is kept here for the energy sum.
        std::vector<float> x(frames);
        for (std::uint32_t i = 0; i < frames; ++i) {
            // t still holds the block's first frame here, so the phase runs on across blocks
            // without a jump. The amplitude of 0.25 leaves headroom: the largest gain in the
            // tables, +12 dB, brings it to about 0.995.
            x[i] = static_cast<float>(0.25 * std::sin(2.0 * M_PI * f * double(t + i) / 48000.0));
            block.channels[0][i] = block.channels[1][i] = x[i];
        }
        processor->Process(block.channels.data());
        for (std::uint32_t i = 0; i < frames; ++i, ++t) {
            // Neither limit needs to fall on a block edge: 24000 frames are 93.75 blocks, so block
            // 93 is partly settling and partly measured. The test is therefore made per frame.
            if (t < settle || t >= settle + measure) continue;
            in += double(x[i]) * x[i];
            out += double(block.channels[1][i]) * block.channels[1][i];
        }
    }
    // Both sums cover the same frames, so their ratio is a power ratio and takes a factor of 10;
    // an output of twice the amplitude gives a ratio of 4, or about 6.02 dB.
    return 10.0 * std::log10(out / in);
}

// Takes each gain table through definition, compiler and processor, measures a sine at every band
// centre, and then compares the results with the oracle in one batch.
TEST_F(GraphicEqualizerPlugin, SinesAtTheCentresMeetTheBandGainsAndTheIndependentDesign)
{
    struct Table {
        const char* name;
        std::vector<float> gains;
        // Allowed distance in dB from the requested band gain. It is wider where neighbouring
        // bands differ, and separate from the fixed 0.05 dB allowed against the independent
        // design.
        double tolerance;
    };
    const Table tables[] = {
        {"all +6", std::vector<float>(10, 6.0f), 0.1},
        {"alternating +-6", {6, -6, 6, -6, 6, -6, 6, -6, 6, -6}, 1.0},
        {"one band +12", {0, 0, 0, 0, 12, 0, 0, 0, 0, 0}, 1.0},
    };
    Ref<IDefinition> definition = definitionLibrary.Create<IDefinition>(IID_IDefinition);
    Ref<ICompiler> compiler = compilerLibrary.Create<ICompiler>(IID_ICompiler);
    ASSERT_TRUE(definition && compiler);
    Ref<IFeatureConfiguration> feature(definition->CreateFeatureConfiguration());
    Ref<IDataBlob> featureImage(feature->ToDataBlob());
    // SineGainDb generates its sines for 48000 Hz in stereo blocks of 256 frames, so the
    // configuration used here has to agree with that and not with the definition's 44100 Hz,
    // 512-frame default.
    Ref<IDataBlob> system = SystemImage(compilerLibrary);
    std::vector<GeqOracle::Case> cases;
    std::vector<std::vector<double>> frequencies;
    std::vector<std::vector<double>> measured;
    for (const Table& table : tables) {
        Ref<IParameterGroup> group(definition->CreateParameters(feature.Get()));
        SetGains(group.Get(), table.gains);
        Ref<IDataBlob> parameters(group->ToDataBlob());
        Ref<IDataBlob> compiled(compiler->Compile(system.Get(), featureImage.Get(), parameters.Get()));
        ASSERT_TRUE(compiled) << table.name;
        EXPECT_EQ(compiled->GetSize(), 136u);
        // A new processor for each table keeps filter state from one measurement out of the next.
        Ref<IProcessor2> processor = processorLibrary.Create<IProcessor2>(IID_IProcessor2);
        Ref<IDataBlob> processorSystem = SystemImage(processorLibrary);
        ASSERT_EQ(processor->InstanceInitialise2(processorSystem.Get(), featureImage.Get(), compiled.Get(), true), 0);
        GeqOracle::Case k;
        k.gains = table.gains;
        // cases, frequencies and measured grow by one entry per table, and the comparison below
        // relies on their sharing the index of tables.
        cases.push_back(k);
        frequencies.push_back(GeqOracle::Centres(k));
        std::vector<double> m;
        for (double f : frequencies.back()) m.push_back(SineGainDb(processor.Get(), f));
        measured.push_back(m);
        processor->Deinitialise();
    }
    const auto oracle = GeqOracle::ResponsesDb(cases, frequencies);
    for (std::size_t t = 0; t < cases.size(); ++t) {
        SCOPED_TRACE(tables[t].name);
        ASSERT_EQ(oracle[t].size(), 10u);
        for (std::size_t b = 0; b < 10; ++b) {
            EXPECT_NEAR(measured[t][b], oracle[t][b], 0.05) << "band " << b;
            EXPECT_NEAR(measured[t][b], tables[t].gains[b], tables[t].tolerance) << "band " << b;
        }
    }
}

// Drives one processor through parameter swaps, disabling, enabling and a reset while it
// processes, and requires the allocator counters to end where they began.
TEST_F(GraphicEqualizerPlugin, BlockPathAllocatesNothing)
{
    Ref<IDefinition> definition = definitionLibrary.Create<IDefinition>(IID_IDefinition);
    Ref<ICompiler> compiler = compilerLibrary.Create<ICompiler>(IID_ICompiler);
    Ref<IProcessor2> processor = processorLibrary.Create<IProcessor2>(IID_IProcessor2);
    ASSERT_TRUE(definition && compiler && processor);
    Ref<IFeatureConfiguration> feature(definition->CreateFeatureConfiguration());
    Ref<IDataBlob> featureImage(feature->ToDataBlob());
    Ref<IParameterGroup> group(definition->CreateParameters(feature.Get()));
    Ref<IDataBlob> system = SystemImage(compilerLibrary);
    // The gains are still at their defaults here, so this must come before SetGains. The temporary
    // Ref lives to the end of the full expression, which keeps the parameter image valid during
    // Compile.
    Ref<IDataBlob> flat(compiler->Compile(system.Get(), featureImage.Get(), Ref<IDataBlob>(group->ToDataBlob()).Get()));
    SetGains(group.Get(), {6, -6, 6, -6, 6, -6, 6, -6, 6, -6});
    Ref<IDataBlob> shaped(compiler->Compile(system.Get(), featureImage.Get(), Ref<IDataBlob>(group->ToDataBlob()).Get()));
    ASSERT_TRUE(flat && shaped);
    Ref<IDataBlob> processorSystem = SystemImage(processorLibrary);
    ASSERT_EQ(processor->InstanceInitialise2(processorSystem.Get(), featureImage.Get(), flat.Get(), true), 0);
    AudioBlock block(2, 256);
    // The baseline is taken after initialisation, so set-up allocations do not count. Two figures
    // are kept because an allocation freed again within the loop would leave the outstanding count
    // unchanged.
    const std::size_t allocations = Kiv::Testing::CountingAllocator::History().size();
    const std::size_t outstanding = Kiv::Testing::CountingAllocator::Outstanding();
    for (int b = 0; b < 64; ++b) {
        for (float* ch : block.channels) {
            for (int i = 0; i < 256; ++i) ch[i] = float(std::sin(0.01 * (b * 256 + i)));
        }
        // Swaps fall at blocks 4, 20, 36 and 52 and take shaped, flat, shaped, flat. As the
        // instance starts on flat, each one really changes the record.
        if (b % 16 == 4) {
            EXPECT_TRUE(processor->InstanceUpdateCompiledParameters((b / 16) % 2 ? flat.Get() : shaped.Get()));
        }
        // Blocks 40 to 49 run disabled, and the swap at 52 comes after enabling again. The reset
        // at 60 leaves four more blocks to run on cleared state.
        if (b == 40) processor->SetEnabled(false);
        if (b == 50) processor->SetEnabled(true);
        if (b == 60) processor->Reset();
        processor->Process(block.channels.data());
        for (float* ch : block.channels) ASSERT_TRUE(std::isfinite(ch[255]));
        EXPECT_EQ(processor->GetLatency(), 0u);
    }
    EXPECT_EQ(Kiv::Testing::CountingAllocator::History().size(), allocations) << "the block path allocated";
    EXPECT_EQ(Kiv::Testing::CountingAllocator::Outstanding(), outstanding);
    // Comes after the counter checks, so that whatever it frees does not disturb the outstanding
    // count.
    processor->Deinitialise();
}

}  // namespace
