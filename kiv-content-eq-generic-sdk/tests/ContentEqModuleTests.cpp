// The content equalizer module: inner record shape, compile order, images
// with their embedded parametric image, and the runtime on every channel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "PeqTestSupport.h"
#include "kiv/content-eq/ContentEqModule.h"
#include "kiv/plugin-core/BinaryImage.h"

using namespace PeqTest;

namespace {

// Owns a parameter record with its filter array in one aligned block. The record pointer is valid
// as long as this object's memory lives.
struct ContentParameters {
    KivContentEqFeatureConfig feature;
    AlignedBuffer memory;
    KivContentEqParameters* record = nullptr;

    // The vector length becomes the feature's filter count, so it has to lie between 1 and 20;
    // results of the set-up calls are not looked at here.
    explicit ContentParameters(const std::vector<KivContentEqFilter>& filters, float crossFadeMs = 50.0f)
        : feature{static_cast<std::uint32_t>(filters.size())}
    {
        std::uint64_t size = 0;
        kivContentEqGetParametersSize(&feature, &size);
        memory = AllocateAligned(size);
        record = reinterpret_cast<KivContentEqParameters*>(memory.get());
        kivContentEqInitialiseParameters(&feature, record);
        kivContentEqGetDefaultParameters(&feature, record);
        // Comes last because the defaults would overwrite the given filters, and the destination
        // pointer exists just after the initialise call.
        std::copy(filters.begin(), filters.end(), record->filters);
        record->crossFadeSmoothing = crossFadeMs;
    }
};

// Compiles in the constructor and keeps the first failure in result. A refused size leaves record
// null, while a refused compile leaves it set, so tests look at result before using record.
struct ContentCompiled {
    AlignedBuffer memory;
    KivContentEqCompiledParameters* record = nullptr;
    // Nonzero until a call has reported, so an unfinished set-up cannot pass for success.
    KivModuleResult result = -1;

    ContentCompiled(const KivModuleConfig& config, const ContentParameters& params)
    {
        std::uint64_t size = 0;
        std::uint64_t scratchSize = 0;
        result = kivContentEqGetCompiledParametersSize(&config, &params.feature, &size);
        if (result != 0) return;
        result = kivContentEqGetCompileScratchSize(&config, &params.feature, &scratchSize);
        if (result != 0) return;
        memory = AllocateAligned(size);
        // Released at the end of the constructor; the compiled record does not refer to it.
        AlignedBuffer scratch = AllocateAligned(scratchSize);
        record = reinterpret_cast<KivContentEqCompiledParameters*>(memory.get());
        result = kivContentEqCompileParameters(&config, &params.feature, params.record, record, scratch.get());
    }
};

// Uses EXPECT because the fatal ASSERT macros need a function that returns void.
std::vector<std::uint8_t> WriteImage(const KivContentEqCompiledParameters* record)
{
    std::uint64_t size = 0;
    EXPECT_EQ(kivContentEqGetCompiledParametersImageSize(record, &size), 0);
    std::vector<std::uint8_t> image(size);
    EXPECT_EQ(kivContentEqWriteCompiledParametersImage(image.data(), record), 0);
    return image;
}

// Recomputes both checksums after a change, so that a test reaches the checks behind them. The
// header CRC covers bytes 0 to 31 and sits at 32; the payload CRC covers byte 36 up to the last
// four bytes, where it is stored. The length is read from the image, so a changed length must be
// written first, must match the real buffer, and must be at least 40.
void Reseal(std::uint8_t* image)
{
    const std::uint32_t total = kivImageGetTotalSize(image);
    kivWriteUInt32(image + 32, kivCrc32(image, 32));
    kivWriteUInt32(image + total - 4, kivCrc32(image + 36, total - 40));
}

KivContentEqFilter Peaking(float frequency, float q, float gainDb)
{
    return {KivEqTopologyButterworth, KivEqTypePeaking, 4, frequency, q, gainDb};
}

// Checks the compiled size, the results for refused configurations and the smoothing length of the
// inner feature.
TEST(ContentEqModule, InnerRecordShape)
{
    std::uint64_t size = 0;
    const KivContentEqFeatureConfig twenty{20};
    EXPECT_EQ(kivContentEqGetCompiledParametersSize(nullptr, &twenty, &size), -1003000);
    const KivModuleConfig stereo = Config(48000, 256, 2);
    ASSERT_EQ(kivContentEqGetCompiledParametersSize(&stereo, &twenty, &size), 0);
    // A 64-byte content head, a 64-byte parametric head and 20 * 2 = 40 filters of 44 bytes, 1760
    // bytes before rounding.
    EXPECT_EQ(size, 64u + 64 + KivModuleAlignUp(44 * 40));
    const KivModuleConfig three = Config(48000, 256, 3);
    // 20 filters on three channels need 60 inner ones, more than the parametric equalizer takes,
    // and this is reported as the content filter count.
    EXPECT_EQ(kivContentEqGetCompiledParametersSize(&three, &twenty, &size), -1004000);
    // A channel count whose product with the filter count wraps 32 bits
    // (2 x 0x80000001 = 2^32 + 2) is refused too, not taken as 2 filters.
    const KivModuleConfig wrapping = Config(48000, 256, 0x80000001u);
    const KivContentEqFeatureConfig two{2};
    EXPECT_EQ(kivContentEqGetCompiledParametersSize(&wrapping, &two, &size), -1004000);
    EXPECT_EQ(kivContentEqGetInstanceSize(&wrapping, &two, &size), -1004000);

    // smoothing is compared for accepted configurations alone; refused ones carry 0 as filler.
    struct Case {
        KivModuleConfig config;
        KivModuleResult expected;
        std::uint32_t smoothing;
    };
    // Covers the upper frame limit of 4096 and the first value beyond it, 64 frames below the
    // minimum of 128, an unlisted rate, and two listed rates that differ between input and output.
    const Case cases[] = {
        {Config(44100, 256, 2), 0, 4410},     {Config(48000, 256, 2), 0, 4800},
        {Config(96000, 4096, 1), 0, 9600},    {Config(176400, 256, 2), -1003001, 0},
        {Config(48000, 64, 2), -1003002, 0},  {Config(48000, 4097, 2), -1003002, 0},
        {{48000, 256, 2, 44100, 256, 2}, -1003001, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kivContentEqGetCompiledParametersSize(&c.config, &twenty, &size), c.expected)
            << c.config.inputSampleRate << " Hz, " << c.config.inputFrameCount << " frames";
        if (c.expected == 0) {
            EXPECT_EQ(KivContentEqInnerFeature(c.config, twenty).smoothingNumSamples, c.smoothing);
        }
    }
}

// Follows a parameter record through size, initialise, defaults and check, then breaks one field
// at a time.
TEST(ContentEqModule, ParameterRecordSetUpAndChecks)
{
    const KivContentEqFeatureConfig feature{3};
    std::uint64_t size = 0;
    ASSERT_EQ(kivContentEqGetParametersSize(&feature, &size), 0);
    ASSERT_EQ(size, 24u * 3 + 24);
    const KivContentEqFeatureConfig none{0};
    const KivContentEqFeatureConfig tooMany{21};
    // The buffer further down is still sized from size, so this refused call must leave the 96 in
    // place.
    EXPECT_EQ(kivContentEqGetParametersSize(&none, &size), -1004000);
    // Both arguments are wrong here, and the null record is reported ahead of the filter count.
    EXPECT_EQ(kivContentEqInitialiseParameters(&tooMany, nullptr), -1003000);
    // The address of size merely serves as a non-null pointer; the refusal comes before anything
    // is written to it.
    EXPECT_EQ(kivContentEqInitialiseParameters(&tooMany, reinterpret_cast<KivContentEqParameters*>(&size)), -1004000);

    // The 0x77 fill makes any write to the filter area visible, which shows that initialising sets
    // the head alone.
    std::vector<std::uint8_t> memory(size, 0x77);
    auto* params = reinterpret_cast<KivContentEqParameters*>(memory.data());
    ASSERT_EQ(kivContentEqInitialiseParameters(&feature, params), 0);
    EXPECT_EQ(params->filterCount, 3u);
    // The array starts right behind the 24-byte head, as the size calculation assumes.
    EXPECT_EQ(reinterpret_cast<std::uint8_t*>(params->filters), memory.data() + 24);
    EXPECT_TRUE(std::all_of(memory.begin() + 24, memory.end(), [](std::uint8_t b) { return b == 0x77; }));
    ASSERT_EQ(kivContentEqGetDefaultParameters(&feature, params), 0);
    for (std::uint32_t i = 0; i < 3; ++i) {
        const KivContentEqFilter& f = params->filters[i];
        EXPECT_EQ(f.topology, 0u);
        EXPECT_EQ(f.type, 0u);
        EXPECT_EQ(f.order, 4u);
        EXPECT_EQ(f.frequencyHz, 500.0f);
        EXPECT_EQ(f.qFactor, 0.707f);
        EXPECT_EQ(f.gainDb, 0.0f);
    }
    EXPECT_EQ(params->crossFadeSmoothing, 50.0f);
    EXPECT_EQ(kivContentEqCheckParameters(&feature, params), 0);

    // The expected result is -1004000 minus the field number, so order, field 4, gives -1004004.
    struct Case {
        const char* name;
        void (*change)(KivContentEqParameters*);
        KivModuleResult expected;
    };
    const Case cases[] = {
        {"count", [](KivContentEqParameters* p) { p->filterCount = 2; }, -1004000},
        {"no filters", [](KivContentEqParameters* p) { p->filters = nullptr; }, -1004001},
        {"order 0", [](KivContentEqParameters* p) { p->filters[2].order = 0; }, -1004004},
        {"frequency 19 Hz", [](KivContentEqParameters* p) { p->filters[0].frequencyHz = 19.0f; }, -1004005},
        {"Q NaN", [](KivContentEqParameters* p) { p->filters[1].qFactor = std::nanf(""); }, -1004006},
        {"gain -16 dB", [](KivContentEqParameters* p) { p->filters[1].gainDb = -16.0f; }, -1004007},
        {"cross-fade 251 ms", [](KivContentEqParameters* p) { p->crossFadeSmoothing = 251.0f; }, -1004008},
        {"cross-fade infinite", [](KivContentEqParameters* p) { p->crossFadeSmoothing = INFINITY; }, -1004008},
        {"topology and type are not checked",
         [](KivContentEqParameters* p) { p->filters[0].topology = 9, p->filters[0].type = 12; }, 0},
    };
    for (const auto& c : cases) {
        // A new record per case keeps one change from leaking into the next.
        ContentParameters fresh({{}, {}, {}});
        // Needed because the empty filters were copied over the defaults: their order 0 would fail
        // the check before the changed field was reached.
        kivContentEqGetDefaultParameters(&fresh.feature, fresh.record);
        c.change(fresh.record);
        EXPECT_EQ(kivContentEqCheckParameters(&fresh.feature, fresh.record), c.expected) << c.name;
    }
}

// Two filters in stereo make four inner ones. The test follows their order in the compiled record
// and compares their coefficients across channels and with a direct parametric compile.
TEST(ContentEqModule, EveryFilterRunsOnEveryChannelRegroupedByChannel)
{
    ContentParameters params({Peaking(1000.0f, 1.0f, 6.0f), Peaking(3000.0f, 2.0f, -4.0f)});
    ContentCompiled compiled(Config(48000, 256, 2), params);
    ASSERT_EQ(compiled.result, 0);
    const auto& inner = *compiled.record->inner;
    ASSERT_EQ(inner.numFilters, 4u);
    // The inner record begins straight after the 64-byte content head in the same allocation.
    EXPECT_EQ(reinterpret_cast<std::uint8_t*>(compiled.record->inner), compiled.memory.get() + 64);
    EXPECT_EQ(compiled.record->maxNumTuningFilters, 2u);
    // The conversion writes channels 0, 1, 0, 1; the parametric compile groups them, so each
    // channel's filters are adjacent.
    const std::uint32_t channels[] = {0, 0, 1, 1};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(inner.filters[i].channelIndex, channels[i]);
    // Channel 1 carries the same sections as channel 0.
    EXPECT_EQ(std::memcmp(inner.filters[0].sections, inner.filters[2].sections, 40), 0);
    // After grouping, filter 1 of channel 0 is at index 1 and its twin on channel 1 at index 3. 40
    // bytes are two sections of five floats.
    EXPECT_EQ(std::memcmp(inner.filters[1].sections, inner.filters[3].sections, 40), 0);

    // Converted as the parametric equalizer would design them.
    Parameters same({Filter(KivEqTypePeaking, 1000.0f, 1.0f, 6.0f, 4, 0), Filter(KivEqTypePeaking, 3000.0f, 2.0f, -4.0f, 4, 0)});
    // Mono is enough, as both filters sit on channel 0 and the coefficients do not depend on the
    // channel.
    Compiled direct(Config(48000, 256, 1), same);
    ASSERT_EQ(direct.result, 0);
    EXPECT_EQ(std::memcmp(direct.record->filters[0].sections, inner.filters[0].sections, 40), 0);
    EXPECT_EQ(std::memcmp(direct.record->filters[1].sections, inner.filters[1].sections, 40), 0);
}

// Shows which content fields each kind of filter passes on, and what happens to unknown topologies
// and types.
TEST(ContentEqModule, ConversionOfFilterKinds)
{
    ContentParameters params({
        {KivEqTopologyButterworth, KivEqTypeLowPass, 2, 2000.0f, 0.001f, 3.0f},  // Q is not used
        {7, KivEqTypeBypass, 3, 500.0f, 0.7f, 0.0f},                              // topology 7 becomes 0
        {0, 11, 4, 500.0f, 0.7f, 9.0f},                                           // unknown type: bypass
    });
    // One channel, so the inner filters keep the indexes of the content filters.
    ContentCompiled compiled(Config(48000, 256, 1), params);
    ASSERT_EQ(compiled.result, 0);
    const auto& inner = *compiled.record->inner;
    // 20 Hz lies far below the 2000 Hz cutoff, so the low pass contributes just its 3 dB gain. The
    // bypass filters add nothing, and the 9 dB of the unknown type must not appear.
    EXPECT_NEAR(ChannelResponseDb(inner, 0, 20.0), 3.0, 0.01);
    EXPECT_TRUE(IsUnity(inner.filters[1].sections[0]) && IsUnity(inner.filters[1].sections[1]));
    EXPECT_TRUE(IsUnity(inner.filters[2].sections[0]) && IsUnity(inner.filters[2].sections[1]));

    // Q below the parametric range passes the content check but not the compile.
    ContentParameters narrow({Peaking(1000.0f, 0.05f, 3.0f)});
    EXPECT_EQ(kivContentEqCheckParameters(&narrow.feature, narrow.record), 0);
    ContentCompiled refused(Config(48000, 256, 2), narrow);
    // This is the parametric equalizer's number for Q, handed through unchanged; in the content
    // record the same number stands for the cross-fade time.
    EXPECT_EQ(refused.result, -1004008);
}

// The content time must end up in the inner record, as that is the one the runtime reads.
TEST(ContentEqModule, CrossFadeSmoothingReachesTheCompiledRecord)
{
    // The lower limit, the default, and a time above the 100 ms the parametric record allows.
    for (float ms : {0.0f, 50.0f, 200.0f}) {
        ContentParameters params({Peaking(1000.0f, 1.0f, 6.0f)}, ms);
        ContentCompiled compiled(Config(48000, 256, 2), params);
        ASSERT_EQ(compiled.result, 0);
        // The fade remainder falls to -100 dB, a factor of 10^-5, within the given time. For 50 ms
        // at 48000 Hz that is 2400 samples: the exponent is -5000 / 2400000, about -0.00208, and
        // the coefficient about 0.00479.
        const float expected = ms == 0.0f ? 1.0f : 1.0f - std::pow(10.0f, -5000.0f / (48000.0f * ms));
        EXPECT_FLOAT_EQ(compiled.record->inner->crossFadeCoefficient, expected) << ms << " ms";
    }
}

// Writes an image, reads it back, writes it again, and then damages copies to see which check
// refuses them.
TEST(ContentEqModule, CompiledImageRoundTripAndDamage)
{
    ContentParameters params({Peaking(1000.0f, 1.0f, 6.0f), Peaking(200.0f, 0.7f, -3.0f), Peaking(9000.0f, 3.0f, 2.0f)});
    ContentCompiled compiled(Config(44100, 512, 2), params);
    ASSERT_EQ(compiled.result, 0);
    const auto image = WriteImage(compiled.record);
    // Three filters on two channels give six of 44 bytes; with the 156 bytes around them the image
    // has 420 bytes.
    ASSERT_EQ(image.size(), 44u * 6 + 156);
    std::uint32_t version = 0;
    kivReadUInt32(image.data() + 28, &version);
    EXPECT_EQ(version, 2u);

    std::uint64_t size = 0;
    ASSERT_EQ(kivContentEqGetCompiledParametersSizeFromImage(image.data(), image.size(), &size), 0);
    std::uint64_t expectedSize = 0;
    ASSERT_EQ(kivContentEqGetCompiledParametersSize(&compiled.record->config, &params.feature, &expectedSize), 0);
    // The size found from the image must equal the one from configuration and feature, since the
    // caller allocates by it before reading.
    ASSERT_EQ(size, expectedSize);
    AlignedBuffer memory = AllocateAligned(size);
    auto* read = reinterpret_cast<KivContentEqCompiledParameters*>(memory.get());
    ASSERT_EQ(kivContentEqReadCompiledParametersImage(image.data(), image.size(), read), 0);
    EXPECT_EQ(std::memcmp(read->inner->filters, compiled.record->inner->filters, 6 * 44), 0);
    EXPECT_EQ(read->inner->smoothingNumSamples, 4410u);
    // Byte equality also covers head fields that are not compared one by one above.
    EXPECT_EQ(WriteImage(read), image);

    // Sizing and reading have separate expectations, because sizing reports an embedded fault
    // under another number and does not notice a disagreeing filter count.
    struct Case {
        const char* name;
        void (*damage)(std::vector<std::uint8_t>&);
        KivModuleResult size;
        KivModuleResult read;
    };
    // The embedded image starts at 68, after a 36-byte header and 32 bytes of outer fields, and
    // its payload at 68 + 36. Inner checksums are renewed before outer ones, as the outer CRC
    // covers the embedded bytes. Where the embedded length is false, its header CRC is written by
    // hand, because Reseal would follow that length out of the buffer. At 60 bytes the image ends
    // before offset 68, inside the outer fields.
    const Case cases[] = {
        {"embedded payload byte", [](std::vector<std::uint8_t>& i) { i[68 + 36 + 50] ^= 4; Reseal(i.data()); },
         -1005008, -1005007},
        {"embedded filter count",
         [](std::vector<std::uint8_t>& i) {
             kivWriteUInt32(&i[68 + 36 + 28], 5);
             Reseal(i.data() + 68);
             Reseal(i.data());
         },
         -1005008, -1005007},
        {"maxNumTuningFilters disagrees with the embedded record",
         [](std::vector<std::uint8_t>& i) { kivWriteUInt32(&i[36 + 28], 2); Reseal(i.data()); }, 0, -1005007},
        {"embedded image claims more than the outer image holds",
         [](std::vector<std::uint8_t>& i) {
             kivWriteUInt32(&i[68 + 4], 0xFFFFFF00u);
             kivWriteUInt32(&i[68 + 32], kivCrc32(&i[68], 32));
             Reseal(i.data());
         },
         -1005008, -1005007},
        {"outer payload ends inside its own fields",
         [](std::vector<std::uint8_t>& i) {
             i.resize(60);
             kivWriteUInt32(&i[4], 60);
             Reseal(i.data());
         },
         -1005006, -1005006},
        {"outer CRC", [](std::vector<std::uint8_t>& i) { i.back() ^= 1; }, -1005005, -1005005},
        {"outer version 3", [](std::vector<std::uint8_t>& i) { kivWriteUInt32(&i[28], 3); Reseal(i.data()); },
         -1005003, -1005003},
    };
    for (const auto& c : cases) {
        // Damage is done to a copy, so the cases stay independent.
        auto damaged = image;
        c.damage(damaged);
        EXPECT_EQ(kivContentEqGetCompiledParametersSizeFromImage(damaged.data(), damaged.size(), &size), c.size) << c.name;
        // A fixed size rather than the reported one, since reading is tried even where the size
        // call has refused.
        std::vector<std::uint8_t> record(4096, 0);
        EXPECT_EQ(kivContentEqReadCompiledParametersImage(damaged.data(), damaged.size(),
                                                          reinterpret_cast<KivContentEqCompiledParameters*>(record.data())),
                  c.read)
            << c.name;
    }

    // The compile step sets reserved to 0, and a record with another value cannot be turned into
    // an image. Done last because it spoils the shared record.
    compiled.record->reserved = 1;
    EXPECT_EQ(kivContentEqGetCompiledParametersImageSize(compiled.record, &size), -1003008);
}

// Round trips for the two uncompiled images, then parameter images whose checksums are right but
// whose contents are not.
TEST(ContentEqModule, FeatureAndParametersImages)
{
    const KivContentEqFeatureConfig feature{7};
    std::uint64_t size = 0;
    ASSERT_EQ(kivContentEqGetFeatureConfigurationImageSize(&feature, &size), 0);
    // A 36-byte header, one 4-byte count and the 4-byte payload CRC.
    ASSERT_EQ(size, 44u);
    std::vector<std::uint8_t> featureImage(size);
    ASSERT_EQ(kivContentEqWriteFeatureConfigurationImage(featureImage.data(), &feature), 0);
    KivContentEqFeatureConfig readFeature{};
    ASSERT_EQ(kivContentEqReadFeatureConfigurationImage(featureImage.data(), featureImage.size(), &readFeature), 0);
    EXPECT_EQ(readFeature.maxNumTuningFilters, 7u);

    ContentParameters params({Peaking(1000.0f, 1.0f, 6.0f), Peaking(200.0f, 0.7f, -3.0f)}, 120.0f);
    ASSERT_EQ(kivContentEqGetParametersImageSize(params.record, &size), 0);
    // Two 24-byte filters and 52 more bytes, 40 of which are header and CRC: 100 in total. The
    // record in memory needs just 72.
    ASSERT_EQ(size, 24u * 2 + 52);
    std::vector<std::uint8_t> image(size);
    ASSERT_EQ(kivContentEqWriteParametersImage(image.data(), params.record), 0);
    ASSERT_EQ(kivContentEqGetParametersSizeFromImage(image.data(), image.size(), &size), 0);
    ASSERT_EQ(size, 24u * 2 + 24);
    AlignedBuffer memory = AllocateAligned(size);
    auto* read = reinterpret_cast<KivContentEqParameters*>(memory.get());
    ASSERT_EQ(kivContentEqReadParametersImage(image.data(), image.size(), read), 0);
    EXPECT_EQ(read->filterCount, 2u);
    EXPECT_EQ(read->crossFadeSmoothing, 120.0f);
    EXPECT_EQ(std::memcmp(read->filters, params.record->filters, 48), 0);

    // The two count words size and fill the record: they must agree.
    kivWriteUInt32(image.data() + 36, 3);
    // With a stale CRC the image would be refused for that instead, and the comparison of the
    // counts would not be reached.
    Reseal(image.data());
    EXPECT_EQ(kivContentEqGetParametersSizeFromImage(image.data(), image.size(), &size), -1005006);
    EXPECT_EQ(kivContentEqReadParametersImage(image.data(), image.size(), read), -1005006);

    // 40 bytes with valid CRCs leave no room for the count words.
    std::vector<std::uint8_t> empty(image.begin(), image.begin() + 40);
    // The length has to be written before Reseal, which places the payload CRC by it: at byte 36,
    // over an empty payload.
    kivWriteUInt32(empty.data() + 4, 40);
    Reseal(empty.data());
    EXPECT_EQ(kivContentEqGetParametersSizeFromImage(empty.data(), empty.size(), &size), -1005006);
    EXPECT_EQ(kivContentEqReadParametersImage(empty.data(), empty.size(), read), -1005006);
}

// Runs audio through an instance, then offers it altered records to see which ones the content
// check lets in.
TEST(ContentEqModule, RuntimeOnEveryChannelWithContentChecks)
{
    ContentParameters params({Peaking(1000.0f, 1.0f, 6.0f)}, 10.0f);
    const KivModuleConfig config = Config(48000, 256, 2);
    ContentCompiled compiled(config, params);
    ASSERT_EQ(compiled.result, 0);
    std::uint64_t size = 0;
    ASSERT_EQ(kivContentEqGetInstanceSize(&config, &params.feature, &size), 0);
    AlignedBuffer memory = AllocateAligned(size);
    auto* inst = reinterpret_cast<KivModuleInst*>(memory.get());
    // Starts disabled so that enabling it afterwards triggers the cross-fade to be measured.
    ASSERT_EQ(kivContentEqInit(inst, &config, &params.feature, compiled.record, false), 0);
    ASSERT_EQ(kivContentEqSetEnabled(inst, true), 0);
    // 188 blocks of 256 frames are 48128 samples, about one second, so the 10 ms fade is a small
    // part of the signal.
    const auto input = Sine(1000.0, 48000, 188 * 256);
    const auto output = RunBlocks(inst, input, 2, 256);
    // The sine sits at the peaking filter's centre, so the level rises by the full 6 dB. The first
    // two blocks, 512 samples, contain the 480-sample fade; their largest step may exceed that of
    // the settled second half by 1 percent at most, which a hard switch would break.
    for (const auto& ch : output) {
        EXPECT_NEAR(RmsDb(ch, input.size() / 4) - RmsDb(input, input.size() / 4), 6.0, 0.05);
        // Enabled through a 10 ms fade, not at once.
        EXPECT_LE(MaxStep(ch, 0, 2 * 256), MaxStep(ch, input.size() / 2, input.size()) * 1.01f);
    }

    // The content check: frame counts compared, stability without margin.
    ContentCompiled other(config, params);
    // The inner configuration is changed because it is the one passed to the runtime; 512 frames
    // no longer match the instance's 256.
    other.record->inner->config.inputFrameCount = 512;
    EXPECT_EQ(kivContentEqSetCompiledParameters(inst, other.record), -1003007);
    ContentCompiled poisoned(config, params);
    poisoned.record->inner->crossFadeCoefficient = std::nanf("");
    EXPECT_EQ(kivContentEqSetCompiledParameters(inst, poisoned.record), -1003012);
    // Separate memory, so the failed init does not disturb the running instance used again below.
    AlignedBuffer fresh = AllocateAligned(size);
    EXPECT_EQ(kivContentEqInit(reinterpret_cast<KivModuleInst*>(fresh.get()), &config, &params.feature,
                               poisoned.record, true),
              -1003012);
    ContentCompiled edge(config, params);
    // The last coefficient of 1 puts the section exactly on the stability limit.
    edge.record->inner->filters[0].sections[1] = {1.0f, 0.0f, 0.0f, 0.0f, 1.0f};
    const KivParametricEqualizerFeatureConfig inner = KivContentEqInnerFeature(config, params.feature);
    EXPECT_EQ(kivContentEqCheckCompiledParametersConfiguration(&config, &inner, edge.record->inner), 0);
    // The same record and feature under the parametric check, which wants a margin; the contrast
    // proves that the mode makes the difference.
    EXPECT_EQ(kivParametricEqualizerCheckCompiledParametersConfiguration(&config, &inner, edge.record->inner),
              -1003009);
    // Accepted because the instance kept the content mode given at init, although the call ends in
    // the parametric set function.
    EXPECT_EQ(kivContentEqSetCompiledParameters(inst, edge.record), 0);
}

}  // namespace
