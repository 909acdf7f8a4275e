// The clear dialogue records: range and configuration checks, the compile
// step and the UNCO / COMP images, against an independent Python writer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "kiv/clear-dialogue/ClearDialogueModule.h"
#include "kiv/plugin-core/BinaryImage.h"
#include "ClearDialogueImageOracle.h"

namespace ClearDialogueRecordsTest {

using Bytes = std::vector<std::uint8_t>;
using ClearDialogueTest::DefaultRecord;
using ClearDialogueTest::Hex;
using ClearDialogueTest::kQuarterDb;

// Serialises a record in two steps, first asking for the image size and then writing into a buffer
// of exactly that length. The checks are EXPECT rather than ASSERT because a fatal assertion needs
// a function returning void; a failure is recorded in the calling test, which then carries on.
Bytes UncoImage(const KivClearDialogueParameters& p)
{
    std::uint64_t size = 0;
    EXPECT_EQ(kivClearDialogueGetParametersImageSize(&p, &size), 0);
    Bytes image(size);
    EXPECT_EQ(kivClearDialogueWriteParametersImage(image.data(), &p), 0);
    return image;
}

// Meant for inputs that must compile, since a non-zero result fails the calling test. Refusals are
// tested by calling kivClearDialogueCompile directly. The record starts zeroed, so members the
// compile step leaves alone compare as zero.
KivClearDialogueCompiledParameters CompileRecord(const KivModuleConfig& config, const KivClearDialogueParameters& p)
{
    KivClearDialogueCompiledParameters c{};
    EXPECT_EQ(kivClearDialogueCompile(&config, &p, &c), 0);
    return c;
}

// Same two steps as UncoImage, for a compiled record. The size call already validates the record:
// the last image test gets its refusal there as well as from the writer.
Bytes CompImage(const KivClearDialogueCompiledParameters& c)
{
    std::uint64_t size = 0;
    EXPECT_EQ(kivClearDialogueGetCompiledImageSize(&c, &size), 0);
    Bytes image(size);
    EXPECT_EQ(kivClearDialogueWriteCompiledImage(image.data(), &c), 0);
    return image;
}

struct ImageCase {
    KivModuleConfig config;
    KivClearDialogueParameters params;
};

// The order of the cases matters, because the round-trip test takes case 4 by index: the first
// record with changed fields, after the four that use the default one. Inserting a case before it
// would change what that test covers.
std::vector<ImageCase> ImageCases()
{
    std::vector<ImageCase> cases;
    const KivClearDialogueParameters d = DefaultRecord();
    cases.push_back({{48000, 480, 2, 48000, 480, 2}, d});
    cases.push_back({{48000, 256, 2, 48000, 256, 2}, d});
    cases.push_back({{44100, 441, 6, 44100, 441, 6}, d});
    cases.push_back({{192000, 4096, 8, 192000, 4096, 8}, d});
    // Every field away from its default, and the ends of the gain ranges.
    KivClearDialogueParameters p = d;
    // Aggregate initialisation goes by member order, so moving a member in the struct would
    // silently shift these values. The empty braces zero their members, which matters because the
    // round-trip test compares the whole record with memcmp.
    p.loudness = {true, {}, -40, 10, 1, 1, 40, true, {}, 0, 100};
    p.level = -24;
    p.inputGain = 0.0f;
    p.levelCurve = 1;
    p.presenceFilterEnable = false;
    p.presenceFilterGain = 10;
    p.centreInLRGain = -60.0f;
    p.centreOutGain = 6.0f;
    p.crossFadeSmoothing = 0.0f;
    cases.push_back({{96000, 1024, 2, 96000, 1024, 2}, p});
    // p is edited in place and not reset, so this case and the next inherit whatever they don't
    // set again. The last case, for instance, still has level 24, latencyMode 7 and levelCurve 5.
    p.level = 24;
    p.inputGain = -18.0f;
    // Just inside the bottom of the range. At exactly -60 dB, as in the case before, the centre
    // share is switched off, so the two cases take different routes to their word.
    p.centreInLRGain = -59.9f;
    p.centreOutGain = 0.0f;
    p.crossFadeSmoothing = 100.0f;
    p.loudness.latencyMode = 7;  // not range-checked
    // Has no entry in the range table further down either; the size, write and compile calls must
    // accept 5 and carry it into the image.
    p.levelCurve = 5;
    cases.push_back({{88200, 32, 1, 88200, 32, 1}, p});
    p.inputGain = -7.25f;
    p.centreInLRGain = 0.0f;
    p.centreOutGain = 3.3f;
    p.crossFadeSmoothing = 12.5f;
    cases.push_back({{176400, 3000, 12, 176400, 3000, 12}, p});
    return cases;
}

// Compares both images as hex with those of the Python writer, so an error in layout, checksum or
// compiled words shows up even if this library's own reader would agree with its writer. The
// literal sizes are checked as well, which pins them independently of both writers.
TEST(ClearDialogueImages, MatchAnIndependentStructAndZlibWriter)
{
    const auto cases = ImageCases();
    std::vector<ClearDialogueTest::ImageCaseLine> lines;
    for (const ImageCase& c : cases) lines.push_back({c.config, c.params});
    const auto written = ClearDialogueTest::WriteImagesInPython(lines);
    // Fatal, because the loop below indexes written by case number and relies on one result per
    // case, in the same order.
    ASSERT_EQ(written.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const ImageCase& c = cases[i];
        SCOPED_TRACE(ClearDialogueTest::CaseLine(c.config, c.params));
        const std::string& unco = written[i].unco;
        const std::string& comp = written[i].comp;
        const Bytes ours = UncoImage(c.params);
        EXPECT_EQ(ours.size(), 112u);
        EXPECT_EQ(Hex(ours), unco);
        const Bytes compiled = CompImage(CompileRecord(c.config, c.params));
        EXPECT_EQ(compiled.size(), 140u);
        EXPECT_EQ(Hex(compiled), comp);
    }
}

// The words are linear gains times a power of two: 2^30 for the input gain, 2^22 for the centre in
// and 2^29 for the centre out. At +6 dB the centre out is about 1.995 * 2^29, or 1.07e9, still
// within a signed 32-bit word.
TEST(ClearDialogueCompile, FixedPointGainsFollowTheirScales)
{
    const KivModuleConfig config{48000, 480, 2, 48000, 480, 2};
    // The expected words are doubles computed apart from the compile step. For centre in, -60 dB
    // would give about 4194 by the formula, but the first row expects 0 because that end of the
    // range means no centre. At -59.9 dB the formula holds and gives about 4243.
    struct Case {
        const char* name;
        float inputGain, centreIn, centreOut;
        double input, centreInWord, centreOutWord;  // expected words
    } cases[] = {
        {"unity input, no centre in, unity centre out", 0.0f, -60.0f, 0.0f, 1 << 30, 0.0, 1 << 29},
        {"-18 dB input, -59.9 dB centre in, +6 dB centre out", -18.0f, -59.9f, 6.0f,
         std::pow(10.0, -18.0 / 20) * (1 << 30), std::pow(10.0, -59.9f / 20.0) * (1 << 22),
         std::pow(10.0, 6.0 / 20) * (1 << 29)},
        {"quarter gains", kQuarterDb, kQuarterDb, 2.0f, 0.25 * (1 << 30), 0.25 * (1 << 22),
         std::pow(10.0, 0.1) * (1 << 29)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KivClearDialogueParameters p = DefaultRecord();
        p.inputGain = c.inputGain;
        p.centreInLRGain = c.centreIn;
        p.centreOutGain = c.centreOut;
        const auto compiled = CompileRecord(config, p);
        // Within the single-precision rounding of the dB values.
        EXPECT_NEAR(compiled.inputGain, c.input, 1e-6 * c.input + 1.0);
        // The relative part alone would be too tight for small words: for 4243 it allows only
        // 0.004. The added 1.0 leaves room for rounding to a whole word.
        EXPECT_NEAR(compiled.centreInLRGain, c.centreInWord, 1e-6 * c.centreInWord + 1.0);
        EXPECT_NEAR(compiled.centreOutGain, c.centreOutWord, 1e-6 * c.centreOutWord + 1.0);
    }
    KivClearDialogueParameters p = DefaultRecord();
    p.centreInLRGain = -59.9f;
    EXPECT_GT(CompileRecord(config, p).centreInLRGain, 0) << "just above -60 dB is some centre";
}

// The coefficient is treated as that of a one-pole smoother: after n samples a fraction (1 - c)^n
// of the step remains. At 48 kHz and 50 ms, n is 2400 and c must be near 0.0048, which leaves 1e-5
// of the step, or -100 dB.
TEST(ClearDialogueCompile, SmoothingCoefficientReachesMinus100DbAfterTheSmoothingTime)
{
    for (std::uint32_t rate : {44100u, 48000u, 96000u, 192000u}) {
        for (float ms : {0.0f, 1.0f, 50.0f, 100.0f}) {
            SCOPED_TRACE(std::to_string(rate) + " Hz, " + std::to_string(ms) + " ms");
            KivClearDialogueParameters p = DefaultRecord();
            p.crossFadeSmoothing = ms;
            const auto c = CompileRecord({rate, 256, 2, rate, 256, 2}, p);
            // Zero time needs its own check. With c = 1 and no samples the expression below
            // becomes pow(0, 0), which is 1, so it would report 0 dB instead of -100.
            if (ms == 0.0f) {
                EXPECT_EQ(c.crossFadeCoefficient, 1.0f) << "instant switching";
                continue;
            }
            // May be fractional, such as 44.1 samples for 1 ms at 44.1 kHz; pow takes it as it is,
            // so nothing is rounded here.
            const double samples = rate * ms / 1000.0;
            const double remaining = std::pow(1.0 - c.crossFadeCoefficient, samples);
            EXPECT_NEAR(20.0 * std::log10(remaining), -100.0, 0.5);
        }
    }
}

TEST(ClearDialogueCompile, CarriesTheRecordAndRefusesWhatTheChecksRefuse)
{
    const KivModuleConfig config{48000, 480, 2, 48000, 480, 2};
    KivClearDialogueParameters p = DefaultRecord();
    p.loudness.enable = true;
    p.loudness.targetLoudness = -23;
    p.level = 7;
    p.dialogueMode = 0;
    p.levelCurve = 1;
    const auto c = CompileRecord(config, p);
    EXPECT_EQ(std::memcmp(&c.config, &config, sizeof config), 0);
    EXPECT_EQ(c.reserved, 0u);
    EXPECT_EQ(c.level, 7);
    EXPECT_EQ(c.levelCurve, 1);
    // This and the gain of 6 come from the default record, since the test leaves the presence
    // filter alone. Changing those defaults means changing these two lines.
    EXPECT_EQ(c.presenceFilterEnable, 1u);
    EXPECT_EQ(c.presenceFilterGain, 6);
    EXPECT_EQ(std::memcmp(&c.loudness, &p.loudness, sizeof p.loudness), 0);
    for (std::uint32_t w : c.unused) EXPECT_EQ(w, 0u);

    KivClearDialogueCompiledParameters out{};
    const KivModuleConfig rate32k{32000, 480, 2, 32000, 480, 2};
    // The record is still valid at this point, so only the sample rate can be the cause of the
    // refusal.
    EXPECT_EQ(kivClearDialogueCompile(&rate32k, &p, &out), -1003001);
    p.level = 25;
    EXPECT_EQ(kivClearDialogueCompile(&config, &p, &out), -1004002);
    // p still holds the out-of-range level 25 from above. The null pointer code is therefore
    // expected ahead of the range code, and that goes for a null output pointer too.
    EXPECT_EQ(kivClearDialogueCompile(nullptr, &p, &out), -1003000);
    EXPECT_EQ(kivClearDialogueCompile(&config, nullptr, &out), -1003000);
    EXPECT_EQ(kivClearDialogueCompile(&config, &p, nullptr), -1003000);
}

TEST(ClearDialogueChecks, EachFieldOutsideItsRangeGivesItsCode)
{
    using P = KivClearDialogueParameters;
    // One row per checked field. below and above step outside the range, while lowest and highest
    // set the bounds themselves. Two rows use NaN for above: NaN fails every ordered comparison,
    // so a check written as "less than low or greater than high" would let it through.
    struct Case {
        const char* name;
        void (*below)(P&);
        void (*above)(P&);
        void (*lowest)(P&);
        void (*highest)(P&);
        KivModuleResult code;
    };
    const Case cases[] = {
        {"targetLoudness", [](P& p) { p.loudness.targetLoudness = -41; }, [](P& p) { p.loudness.targetLoudness = 1; },
         [](P& p) { p.loudness.targetLoudness = -40; }, [](P& p) { p.loudness.targetLoudness = 0; }, -1004003},
        {"preset", [](P& p) { p.loudness.preset = 0; }, [](P& p) { p.loudness.preset = 11; },
         [](P& p) { p.loudness.preset = 1; }, [](P& p) { p.loudness.preset = 10; }, -1004004},
        {"discard", [](P& p) { p.loudness.discard = -1; }, [](P& p) { p.loudness.discard = 2; },
         [](P& p) { p.loudness.discard = 0; }, [](P& p) { p.loudness.discard = 1; }, -1004005},
        {"maxGain", [](P& p) { p.loudness.maxGain = -1; }, [](P& p) { p.loudness.maxGain = 41; },
         [](P& p) { p.loudness.maxGain = 0; }, [](P& p) { p.loudness.maxGain = 40; }, -1004007},
        {"flatness", [](P& p) { p.loudness.noiseManagerSpectralFlatness = -1; },
         [](P& p) { p.loudness.noiseManagerSpectralFlatness = 101; },
         [](P& p) { p.loudness.noiseManagerSpectralFlatness = 0; },
         [](P& p) { p.loudness.noiseManagerSpectralFlatness = 100; }, -1004008},
        {"sumThreshold", [](P& p) { p.loudness.noiseManagerSumThreshold = -1; },
         [](P& p) { p.loudness.noiseManagerSumThreshold = 101; },
         [](P& p) { p.loudness.noiseManagerSumThreshold = 0; },
         [](P& p) { p.loudness.noiseManagerSumThreshold = 100; }, -1004009},
        {"level", [](P& p) { p.level = -25; }, [](P& p) { p.level = 25; }, [](P& p) { p.level = -24; },
         [](P& p) { p.level = 24; }, -1004002},
        {"inputGain", [](P& p) { p.inputGain = -18.01f; }, [](P& p) { p.inputGain = std::numeric_limits<float>::quiet_NaN(); },
         [](P& p) { p.inputGain = -18.0f; }, [](P& p) { p.inputGain = 0.0f; }, -1004010},
        {"presenceFilterGain", [](P& p) { p.presenceFilterGain = 0; }, [](P& p) { p.presenceFilterGain = 11; },
         [](P& p) { p.presenceFilterGain = 1; }, [](P& p) { p.presenceFilterGain = 10; }, -1004014},
        {"centreIn", [](P& p) { p.centreInLRGain = -60.01f; }, [](P& p) { p.centreInLRGain = 0.01f; },
         [](P& p) { p.centreInLRGain = -60.0f; }, [](P& p) { p.centreInLRGain = 0.0f; }, -1004012},
        {"centreOut", [](P& p) { p.centreOutGain = -0.01f; }, [](P& p) { p.centreOutGain = 6.01f; },
         [](P& p) { p.centreOutGain = 0.0f; }, [](P& p) { p.centreOutGain = 6.0f; }, -1004013},
        {"crossFadeSmoothing", [](P& p) { p.crossFadeSmoothing = -0.01f; }, [](P& p) { p.crossFadeSmoothing = std::numeric_limits<float>::quiet_NaN(); },
         [](P& p) { p.crossFadeSmoothing = 0.0f; }, [](P& p) { p.crossFadeSmoothing = 100.0f; }, -1004000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from a fresh default record for each edit, so exactly one field is wrong. The
        // check, the size query and the writer must agree on the code.
        for (auto edit : {c.below, c.above}) {
            P p = DefaultRecord();
            edit(p);
            EXPECT_EQ(kivClearDialogueCheckParameters(&p), c.code);
            std::uint64_t size = 0;
            EXPECT_EQ(kivClearDialogueGetParametersImageSize(&p, &size), c.code);
            // As long as a full image, so a header written before the refusal would land in the
            // buffer and disturb the pattern.
            Bytes untouched(112, 0xA5);
            EXPECT_EQ(kivClearDialogueWriteParametersImage(untouched.data(), &p), c.code);
            EXPECT_EQ(untouched, Bytes(112, 0xA5)) << "a refused record writes nothing";
        }
        for (auto edit : {c.lowest, c.highest}) {
            P p = DefaultRecord();
            edit(p);
            EXPECT_EQ(kivClearDialogueCheckParameters(&p), 0) << "bounds are inclusive";
        }
    }
    // The first failing field in record order decides.
    P p = DefaultRecord();
    p.loudness.preset = 0;
    // The later field has the numerically lower code, -1004000, so the expected -1004004 shows
    // that position in the record decides and not the size of the code.
    p.crossFadeSmoothing = -1.0f;
    EXPECT_EQ(kivClearDialogueCheckParameters(&p), -1004004);
    EXPECT_EQ(kivClearDialogueCheckParameters(nullptr), -1003000);
}

TEST(ClearDialogueChecks, AcceptedStreamConfigurations)
{
    // Accepted values run from 32 to 4096 frames and 1 to 12 channels, with input and output
    // equal. The channel rows also fix an order: 13 on both sides reports the input code -1003003,
    // 13 on the output alone gives -1003004, and a mismatch of two valid counts gives -1003003
    // again.
    struct Case {
        KivModuleConfig config;
        KivModuleResult result;
    } cases[] = {
        {{44100, 32, 1, 44100, 32, 1}, 0},
        {{192000, 4096, 12, 192000, 4096, 12}, 0},
        {{88200, 441, 6, 88200, 441, 6}, 0},
        {{32000, 256, 2, 32000, 256, 2}, -1003001},
        {{48000, 256, 2, 44100, 256, 2}, -1003001},
        {{48000, 31, 2, 48000, 31, 2}, -1003002},
        {{48000, 4097, 2, 48000, 4097, 2}, -1003002},
        {{48000, 256, 2, 48000, 512, 2}, -1003002},
        {{48000, 256, 0, 48000, 256, 0}, -1003003},
        {{48000, 256, 13, 48000, 256, 13}, -1003003},
        {{48000, 256, 2, 48000, 256, 13}, -1003004},
        {{48000, 256, 2, 48000, 256, 6}, -1003003},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.config.inputSampleRate) + "/" + std::to_string(c.config.inputFrameCount) + "/" +
                     std::to_string(c.config.inputChannelCount) + " -> " + std::to_string(c.config.outputSampleRate) +
                     "/" + std::to_string(c.config.outputFrameCount) + "/" + std::to_string(c.config.outputChannelCount));
        EXPECT_EQ(kivClearDialogueCheckConfig(&c.config), c.result);
        std::uint64_t size = 0;
        EXPECT_EQ(kivClearDialogueGetCompiledParametersSize(&c.config, &size), c.result);
        if (c.result == 0) {
            // The same for the three accepted rows, so the compiled record's size does not grow
            // with channels or block length.
            EXPECT_EQ(size, 128u);
        }
    }
    EXPECT_EQ(kivClearDialogueCheckConfig(nullptr), -1003000);
}

// Stores the word little-endian whatever the host's byte order: 3 becomes 03 00 00 00. The caller
// must leave four bytes from at onwards, as there is no bounds check.
void SetWord(Bytes& b, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// Recomputes both checksums after an edit, so a reader gets past them to the check under test. The
// first covers bytes 0 to 31 and is stored at 32; the second covers the payload from 36 up to the
// last four bytes, which hold it. For a 112-byte UNCO image that is 72 bytes, with the checksum at
// 108.
void Reseal(Bytes& b)
{
    SetWord(b, 32, kivCrc32(b.data(), 32));
    SetWord(b, b.size() - 4, kivCrc32(b.data() + 36, b.size() - 40));
}

TEST(ClearDialogueImages, RoundTripThroughTheReaders)
{
    KivClearDialogueParameters p = ImageCases()[4].params;
    const Bytes unco = UncoImage(p);
    std::uint64_t size = 0;
    ASSERT_EQ(kivClearDialogueGetParametersSizeFromImage(unco.data(), unco.size(), &size), 0);
    EXPECT_EQ(size, 72u);
    KivClearDialogueParameters read{};
    ASSERT_EQ(kivClearDialogueReadParametersImage(unco.data(), unco.size(), &read, size), 0);
    EXPECT_EQ(std::memcmp(&read, &p, sizeof p), 0);
    // One byte less than the record needs, which must be refused rather than filled in part.
    EXPECT_EQ(kivClearDialogueReadParametersImage(unco.data(), unco.size(), &read, 71), -1005006);

    const KivModuleConfig config{44100, 441, 6, 44100, 441, 6};
    const auto compiled = CompileRecord(config, p);
    const Bytes comp = CompImage(compiled);
    ASSERT_EQ(kivClearDialogueGetCompiledParametersSizeFromImage(comp.data(), comp.size(), &size), 0);
    EXPECT_EQ(size, 128u);
    KivClearDialogueCompiledParameters back{};
    ASSERT_EQ(kivClearDialogueReadCompiledImage(comp.data(), comp.size(), &back, size), 0);
    EXPECT_EQ(std::memcmp(&back, &compiled, sizeof back), 0);
    EXPECT_EQ(kivClearDialogueReadCompiledImage(comp.data(), comp.size(), &back, 127), -1005006);

    // A stored flag word that is not 1 reads as false.
    Bytes two = unco;
    // The first payload word holds loudness.enable, which is true in the record used here, so a
    // false result can only come from the 2.
    SetWord(two, 36, 2);
    Reseal(two);
    ASSERT_EQ(kivClearDialogueReadParametersImage(two.data(), two.size(), &read, 72), 0);
    EXPECT_FALSE(read.loudness.enable);
}

TEST(ClearDialogueImages, DamagedOrForeignImagesGiveTheImageCodes)
{
    const KivModuleConfig config{48000, 480, 2, 48000, 480, 2};
    const Bytes unco = UncoImage(DefaultRecord());
    const Bytes comp = CompImage(CompileRecord(config, DefaultRecord()));
    // Offsets are chosen to suit both images, which share the 36-byte header and end in the
    // payload checksum. The first three edits leave the checksums stale and expect the checksum
    // code; the others call Reseal, as otherwise that code would hide the one they are after.
    struct Damage {
        const char* name;
        void (*apply)(Bytes&);
        KivModuleResult code;
    } damages[] = {
        {"payload CRC", [](Bytes& b) { b[40] ^= 0x01; }, -1005005},
        {"header CRC", [](Bytes& b) { b[33] ^= 0x10; }, -1005005},
        {"stored payload CRC", [](Bytes& b) { b[b.size() - 1] ^= 0x80; }, -1005005},
        {"other effect", [](Bytes& b) { b[12] ^= 0x01; Reseal(b); }, -1005002},
        {"other image version", [](Bytes& b) { SetWord(b, 28, 3); Reseal(b); }, -1005003},
        {"container version", [](Bytes& b) { SetWord(b, 0, 2); Reseal(b); }, -1005004},
        {"other tag", [](Bytes& b) { b[8] = 'F'; b[9] = 'E'; b[10] = 'A'; b[11] = 'T'; Reseal(b); }, -1005001},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.name);
        // Fresh copies, so damage from one row does not carry over into the next.
        Bytes u = unco, c = comp;
        d.apply(u);
        d.apply(c);
        std::uint64_t size = 0;
        KivClearDialogueParameters p{};
        KivClearDialogueCompiledParameters cp{};
        EXPECT_EQ(kivClearDialogueGetParametersSizeFromImage(u.data(), u.size(), &size), d.code);
        EXPECT_EQ(kivClearDialogueReadParametersImage(u.data(), u.size(), &p, 72), d.code);
        EXPECT_EQ(kivClearDialogueGetCompiledParametersSizeFromImage(c.data(), c.size(), &size), d.code);
        EXPECT_EQ(kivClearDialogueReadCompiledImage(c.data(), c.size(), &cp, 128), d.code);
    }
    // UNCO and COMP are not each other.
    std::uint64_t size = 0;
    // Both images are intact here, so it is the tag that gives them away, with the same code as
    // the altered tag above.
    EXPECT_EQ(kivClearDialogueGetParametersSizeFromImage(comp.data(), comp.size(), &size), -1005001);
    EXPECT_EQ(kivClearDialogueGetCompiledParametersSizeFromImage(unco.data(), unco.size(), &size), -1005001);
}

TEST(ClearDialogueImages, CompiledImageForAnotherConfigurationIsRefusedWhenRead)
{
    const KivModuleConfig config{48000, 480, 2, 48000, 480, 2};
    Bytes comp = CompImage(CompileRecord(config, DefaultRecord()));
    // Both rates change together, so the stored configuration stays consistent and is refused for
    // being unsupported rather than for a mismatch. The configuration begins 8 bytes into the
    // payload, and its output half follows 12 bytes later.
    SetWord(comp, 36 + 8, 32000);   // input rate
    SetWord(comp, 36 + 20, 32000);  // output rate
    Reseal(comp);
    std::uint64_t size = 0;
    KivClearDialogueCompiledParameters cp{};
    EXPECT_EQ(kivClearDialogueGetCompiledParametersSizeFromImage(comp.data(), comp.size(), &size), -1003001);
    EXPECT_EQ(kivClearDialogueReadCompiledImage(comp.data(), comp.size(), &cp, 128), -1003001);

    auto compiled = CompileRecord(config, DefaultRecord());
    // Must be zero in a compiled record. Setting it by hand after a successful compile shows that
    // the size query and the writer check the record themselves, and that the writer does so
    // before touching the buffer.
    compiled.reserved = 1;
    EXPECT_EQ(kivClearDialogueGetCompiledImageSize(&compiled, &size), -1003008);
    Bytes untouched(140, 0x5A);
    EXPECT_EQ(kivClearDialogueWriteCompiledImage(untouched.data(), &compiled), -1003008);
    EXPECT_EQ(untouched, Bytes(140, 0x5A));
}

}  // namespace ClearDialogueRecordsTest
