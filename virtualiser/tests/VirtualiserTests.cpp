// The virtualiser module: checks, sizes, the compile step, images, and the
// processing against independent references (the downmix routine, delta
// filter sets, numpy convolutions of the built-in sets).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "VirtualiserTestSupport.h"
#include "kiv/downmix/DownmixToStereo.h"
#include "kiv/ox7u/Reverb.h"
#include "kiv/plugin-core/BinaryImage.h"
#include "kiv/testing/Python.h"
#include "kiv/virtualiser/BuiltinFilterSets.h"

namespace {

using namespace VirtualiserTest;

// The fields are rate, frames per block and channels, first for the input and then for the output.
constexpr KivModuleConfig kStereo{48000, 256, 2, 48000, 256, 2};
constexpr KivModuleConfig kSix{48000, 256, 6, 48000, 256, 2};
constexpr KivModuleConfig kEight{48000, 256, 8, 48000, 256, 2};

// Sets both frame counts, because a config whose input and output blocks differ is refused.
KivModuleConfig WithFrames(KivModuleConfig c, std::uint32_t frames)
{
    c.inputFrameCount = c.outputFrameCount = frames;
    return c;
}

// The downmix of a whole signal, block by block, through the shared routine.
Signals Downmix(const Signals& input, std::uint32_t frames)
{
    // The routine overwrites its channels, so it works on a copy and the caller's input stays
    // usable for comparison.
    Signals work = input;
    // Channel counts other than 6 and 8 are treated as stereo.
    const std::int32_t layout = input.size() == 6 ? KivDownmixLayoutSix
                                : input.size() == 8 ? KivDownmixLayoutEight
                                                    : KivDownmixLayoutStereo;
    // Samples after the last whole block are left as they came in, so callers pass lengths that
    // are multiples of `frames`.
    for (std::size_t at = 0; at + frames <= input[0].size(); at += frames) {
        std::vector<float*> ptrs;
        for (auto& ch : work) ptrs.push_back(ch.data() + at);
        EXPECT_TRUE(DownmixToStereoInPlace(ptrs.data(), layout, static_cast<std::int32_t>(frames)));
    }
    // The result is in the first two channels; the others are dropped.
    work.resize(2);
    return work;
}

// The reference for a delay of d frames: the first d samples are 0 and the length is unchanged, so
// the last d input samples fall off the end.
std::vector<float> Delayed(const std::vector<float>& x, std::size_t d)
{
    std::vector<float> y(x.size(), 0.0f);
    for (std::size_t i = d; i < x.size(); ++i) y[i] = x[i - d];
    return y;
}

// Runs each config through two gates. The config check accepts block sizes the renderer cannot
// run, so a config may pass the first and still be refused when the instance size is asked for.
TEST(VirtualiserChecks, ConfigurationTable)
{
    struct Case {
        KivModuleConfig config;
        KivModuleResult check;
        KivModuleResult instance;  // GetInstanceSize: what the renderer can run
    };
    // The codes tell the cause apart: -1003001 for rates, -1003002 for frame counts, -1003003 for
    // input channels and -1003004 for output channels. Rates and frame counts are also refused
    // when input and output disagree.
    const Case cases[] = {
        {kStereo, 0, 0},
        {{44100, 4096, 8, 44100, 4096, 2}, 0, 0},
        {{192000, 32, 6, 192000, 32, 2}, 0, 0},
        {{32000, 256, 2, 32000, 256, 2}, -1003001, -1003001},
        {{48000, 256, 2, 44100, 256, 2}, -1003001, -1003001},
        {{48000, 33, 2, 48000, 33, 2}, -1003002, -1003002},
        {{48000, 8192, 2, 48000, 8192, 2}, -1003002, -1003002},
        {{48000, 256, 2, 48000, 512, 2}, -1003002, -1003002},
        {{48000, 256, 4, 48000, 256, 2}, -1003003, -1003003},
        {{48000, 256, 6, 48000, 256, 1}, -1003004, -1003004},
        // Even but no power of two: the renderer cannot run it.
        {{48000, 48, 2, 48000, 48, 2}, 0, -1003002},
        {{48000, 480, 6, 48000, 480, 2}, 0, -1003002},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.config.inputSampleRate) + " Hz, " + std::to_string(c.config.inputFrameCount) +
                     " frames, " + std::to_string(c.config.inputChannelCount) + " -> " +
                     std::to_string(c.config.outputChannelCount));
        EXPECT_EQ(kivVirtualiserCheckConfig(&c.config), c.check);
        std::uint64_t size = 0;
        EXPECT_EQ(kivVirtualiserGetInstanceSize(&c.config, &size), c.instance);
    }
}

// Checks the ends of the ranges and values just outside them. The rows accept 0 and 100, -60 and
// 0, 0 and 10, 0 and 3 for the four fields in order, and a refusal names the field by its code,
// from -1004000 to -1004003.
TEST(VirtualiserChecks, ParameterTable)
{
    struct Case {
        KivVirtualiserParameters p;
        KivModuleResult expected;
    };
    const Case cases[] = {
        {{0, 0, 0, 0}, 0},          {{100, -60, 10, 3}, 0},        {{-0.1f, 0, 0, 0}, -1004000},
        {{NAN, 0, 0, 0}, -1004000}, {{50, 0.5f, 0, 0}, -1004001}, {{50, -61, 0, 0}, -1004001},
        {{50, 0, 11, 0}, -1004002}, {{50, 0, 0, 4}, -1004003},
    };
    for (const Case& c : cases) EXPECT_EQ(kivVirtualiserCheckParameters(&c.p), c.expected);
    // A null pointer has a code of its own, apart from the field codes.
    EXPECT_EQ(kivVirtualiserCheckParameters(nullptr), -1003000);
}

// Pins the sizes that follow from the built-in sets. The scan yields maxima over those sets, the
// capacity is computed from them, and the record size from the capacity, so a change to a built-in
// set can move the numbers here.
TEST(VirtualiserSizes, RequirementScanCapacityAndRecordSize)
{
    VirtualiserFilterRequirements q{};
    ASSERT_EQ(kivVirtualiserScanFilterSetRequirements(&q), 0);
    EXPECT_EQ(q.maxChannels, 10u);
    EXPECT_EQ(q.maxFilterLength, 1024u);
    EXPECT_FLOAT_EQ(q.maxLatencyMs, 0.8333333f);
    EXPECT_FLOAT_EQ(q.maxPreDelayMs, 21.0f);
    EXPECT_EQ(q.maxDelayLines, 4u);
    EXPECT_FLOAT_EQ(q.maxDelayScale, 0.44f);
    EXPECT_EQ(q.blockFrames, 1024u);
    EXPECT_EQ(q.minRate, 48000u);
    EXPECT_EQ(q.maxRate, 48000u);
    std::uint64_t capacity = 0, compiled = 0;
    ASSERT_EQ(kivVirtualiserGetFilterDataCapacity(&kStereo, &q, &capacity), 0);
    // This is 24 + 2 x (96 + 10 x 8 x (1024 + 2)): a head and two sections, each with ten channels
    // of two 4-byte filters at the longest length.
    EXPECT_EQ(capacity, 164376u);
    ASSERT_EQ(kivVirtualiserGetCompiledParametersSize(&kStereo, &compiled), 0);
    // The filter data follows the record in the same memory, with its 164376 bytes rounded up to
    // 164384, a multiple of 32.
    EXPECT_EQ(compiled, KivModuleAlignUp(sizeof(KivVirtualiserCompiledParameters)) + 164384u);
    // 44100 Hz: ceil(44100 / 48000 x 1024) = 941 taps, rounded up to 960.
    const KivModuleConfig cd{44100, 256, 2, 44100, 256, 2};
    ASSERT_EQ(kivVirtualiserGetFilterDataCapacity(&cd, &q, &capacity), 0);
    // Gives 154136 bytes. The 960 taps leave room for the 944-tap filters that a compile at this
    // rate really makes.
    EXPECT_EQ(capacity, 24u + 2 * (96 + 10 * 8 * (960 + 2)));
}

// Compiles one parameter set per row and compares the mode, the map and the filter bytes with the
// expected built-in set.
TEST(VirtualiserCompile, SelectsTheSetTheMapAndTheRenderingMode)
{
    const std::vector<std::uint32_t> none;
    struct Case {
        const char* name;
        KivModuleConfig config;
        std::uint32_t multiChannel, stereo;
        std::uint32_t set;  // built-in set number, 0 for none
        // Indexed by filter channel; the entry is the source that feeds it, and 9 marks a filter
        // channel without one. For stereo, {9, 0, 1} feeds filter channel 1 from the left input
        // and 2 from the right.
        std::vector<std::uint32_t> map;
        std::uint32_t mode;
    };
    const Case cases[] = {
        {"stereo, entertainment", kStereo, 0, 0, 1, {9, 0, 1, 9, 9, 9, 9, 9, 9, 9}, 0},
        {"stereo, front", kStereo, 0, 1, 4, {9, 0, 1}, 1},
        {"stereo, wide", kStereo, 0, 2, 5, {9, 0, 1}, 1},
        {"stereo, passthrough", kStereo, 0, 3, 0, none, 2},
        {"six, gaming spacious 2", kSix, 7, 0, 10, {0, 1, 2, 3, 4, 9, 9, 9, 9, 5}, 0},
        {"six, downmix", kSix, 10, 0, 0, none, 2},
        {"eight, entertainment", kEight, 0, 3, 1, {0, 1, 2, 9, 9, 4, 5, 6, 7, 3}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Record r(c.config, KivVirtualiserParameters{50, 0, c.multiChannel, c.stereo});
        EXPECT_EQ(r->renderingMode, c.mode);
        EXPECT_EQ(r->header.filterChannelCount, c.map.size());
        for (std::size_t i = 0; i < KivVirtualiserChannelMapSize; ++i) {
            // Entries past the filter channel count must be 0, not left over from anything else.
            EXPECT_EQ(r->header.channelMap[i], i < c.map.size() ? c.map[i] : 0u) << "entry " << i;
        }
        // A downmix has no filter data, so there is nothing more to compare in this row.
        if (c.set == 0) {
            EXPECT_EQ(r->header.filterDataSize, 0u);
            continue;
        }
        std::uint32_t bytes = 0;
        KivFilterSetView view;
        const std::uint8_t* set = kivVirtualiserGetBuiltinFilterSet(c.set, &bytes);
        // A failed ASSERT leaves the whole test, so the rows after it would not run; without a
        // valid view the comparisons below have no meaning.
        ASSERT_EQ(kivFilterSetRead(set, bytes, &view), 0);
        ASSERT_EQ(r->header.filterDataSize, view.rchnBytes);
        EXPECT_EQ(std::memcmp(r->header.filterData + 4, "CHAN", 4), 0);
        // Just the bytes after the 24-byte head are compared; the tag within the head was checked
        // on its own above.
        EXPECT_EQ(std::memcmp(r->header.filterData + 24, view.rchn + 24, view.rchnBytes - 24), 0)
            << "sections copied bit for bit at the set's rate";
    }
}

TEST(VirtualiserCompile, GainCoefficientAndRates)
{
    const Record quiet(kStereo, KivVirtualiserParameters{0, -6, 0, 3});
    // The gain is in decibels: 10^(-6 / 20) = 10^-0.3, about 0.501.
    EXPECT_FLOAT_EQ(quiet->outputGain, std::pow(10.0f, -0.3f));
    EXPECT_EQ(quiet->crossFadeCoefficient, 1.0f) << "no smoothing time: the fade completes at once";
    const Record unity(kStereo, KivVirtualiserParameters{50, 0, 0, 3});
    EXPECT_EQ(unity->outputGain, 1.0f);
    // The coefficient is the share of the remaining distance covered per frame. For 50 ms at 48000
    // Hz it is about 0.0047856, and after the 2400 frames of those 50 ms a fade has 10^-5 of its
    // distance left.
    EXPECT_NEAR(unity->crossFadeCoefficient, 1.0 - std::pow(10.0, -5000.0 / (48000.0 * 50.0)), 1e-7);

    // 44100 Hz: the set converted to 944-tap filters, 24 + 96 + 10 x (944 + 2) x 8 bytes.
    const KivModuleConfig cd{44100, 256, 6, 44100, 256, 2};
    KivModuleResult result = 0;
    // A downmix compile at this rate must succeed too, although it selects no filter set.
    const Record downmix(cd, KivVirtualiserParameters{50, 0, 10, 0}, &result);
    EXPECT_EQ(result, 0);
    const Record room(cd, KivVirtualiserParameters{50, 0, 0, 0}, &result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(room->header.filterDataSize, 75800u);
    std::uint64_t image = 0;
    ASSERT_EQ(kivVirtualiserGetCompiledImageSize(room.Get(), &image), 0);
    // The image adds 216 bytes to the 75800 of filter data.
    EXPECT_EQ(image, 76016u);
    // 11 is one past the last accepted value. Passing `result` keeps the constructor from
    // reporting the expected refusal as a failure.
    const Record bad(kSix, KivVirtualiserParameters{50, 0, 11, 0}, &result);
    EXPECT_EQ(result, -1004002);
}

// Writes a parameter image, looks at one raw field, and reads it back. The 56 bytes are 36 of
// header, the 16-byte record and 4 at the end.
TEST(VirtualiserImages, ParametersRoundTripIn56Bytes)
{
    const KivVirtualiserParameters p{12.5f, -7.25f, 10, 2};
    std::uint64_t size = 0;
    ASSERT_EQ(kivVirtualiserGetParametersImageSize(&p, &size), 0);
    ASSERT_EQ(size, 56u);
    std::vector<std::uint8_t> image(size);
    ASSERT_EQ(kivVirtualiserWriteParametersImage(image.data(), &p), 0);
    std::uint32_t third = 0;
    // The payload starts at byte 36, and the third 4-byte field lies 8 bytes into it.
    std::memcpy(&third, image.data() + 36 + 8, 4);
    EXPECT_EQ(third, 10u);
    std::uint64_t recordSize = 0;
    ASSERT_EQ(kivVirtualiserGetParametersSizeFromImage(image.data(), image.size(), &recordSize), 0);
    EXPECT_EQ(recordSize, 16u);
    KivVirtualiserParameters back{};
    ASSERT_EQ(kivVirtualiserReadParametersImage(image.data(), image.size(), &back, 16), 0);
    EXPECT_EQ(std::memcmp(&back, &p, 16), 0);
    // One byte less than the record needs is refused, so the reader cannot write past the
    // destination.
    EXPECT_EQ(kivVirtualiserReadParametersImage(image.data(), image.size(), &back, 15), -1005006);
    const KivVirtualiserParameters loud{12.5f, 5.0f, 0, 0};
    // The writer checks the parameters first and returns the same code as the parameter check: a
    // gain of 5 is above the limit of 0.
    EXPECT_EQ(kivVirtualiserWriteParametersImage(image.data(), &loud), -1004001);
}

// Takes a compiled record through an image and back, then tries a destination that is too small,
// an image that contradicts itself and a record that must not be written.
TEST(VirtualiserImages, CompiledRecordRoundTripsAndSizesAreChecked)
{
    const Record r(kSix, KivVirtualiserParameters{20, -3, 1, 0});
    std::uint64_t size = 0;
    ASSERT_EQ(kivVirtualiserGetCompiledImageSize(r.Get(), &size), 0);
    // The 216 bytes are a 36-byte header, 176 bytes of fixed fields and a 4-byte checksum after
    // the filter data.
    ASSERT_EQ(size, 216u + r->header.filterDataSize);
    std::vector<std::uint8_t> image(size);
    ASSERT_EQ(kivVirtualiserWriteCompiledImage(image.data(), r.Get()), 0);

    std::uint64_t recordSize = 0, expected = 0;
    ASSERT_EQ(kivVirtualiserGetCompiledParametersSizeFromImage(image.data(), image.size(), &recordSize), 0);
    ASSERT_EQ(kivVirtualiserGetCompiledParametersSize(&kSix, &expected), 0);
    // The size read from the image is the full record size for its config, the same as a compile
    // would need, not merely enough for the filter data in use.
    EXPECT_EQ(recordSize, expected);
    AlignedMemory memory(recordSize);
    auto* back = reinterpret_cast<KivVirtualiserCompiledParameters*>(memory.bytes());
    ASSERT_EQ(kivVirtualiserReadCompiledImage(image.data(), image.size(), back, recordSize), 0);
    EXPECT_EQ(std::memcmp(&back->config, &kSix, sizeof(kSix)), 0);
    EXPECT_EQ(back->crossFadeCoefficient, r->crossFadeCoefficient);
    EXPECT_EQ(back->outputGain, r->outputGain);
    EXPECT_EQ(back->renderingMode, r->renderingMode);
    // An address from the writer would be wrong here: the reader has to point `filter` at the
    // header of the record it has just filled.
    EXPECT_EQ(back->filter, &back->header);
    EXPECT_EQ(std::memcmp(back->header.channelMap, r->header.channelMap, sizeof(back->header.channelMap)), 0);
    ASSERT_EQ(back->header.filterDataSize, r->header.filterDataSize);
    EXPECT_EQ(std::memcmp(back->header.filterData, r->header.filterData, r->header.filterDataSize), 0);
    EXPECT_EQ(kivVirtualiserReadCompiledImage(image.data(), image.size(), back, recordSize - 32), -1005006);

    // A data size word that disagrees with the payload, resealed.
    std::vector<std::uint8_t> lying = image;
    const std::uint32_t claim = r->header.filterDataSize - 4;
    // The filter data size is the last fixed word, at payload offset 172, right before the data
    // itself.
    std::memcpy(lying.data() + 36 + 172, &claim, 4);
    // The checksum covers what lies between the 36-byte header and its own last 4 bytes, hence
    // size - 40. Without the new value the image would already be refused for its checksum, and
    // the size comparison would not be reached.
    const std::uint32_t crc = kivCrc32(lying.data() + 36, lying.size() - 40);
    std::memcpy(lying.data() + lying.size() - 4, &crc, 4);
    EXPECT_EQ(kivVirtualiserGetCompiledParametersSizeFromImage(lying.data(), lying.size(), &recordSize), -1005006);

    Record reserved(kSix, KivVirtualiserParameters{20, -3, 1, 0});
    // The reserved field has to be 0 for a record to be written.
    reserved->reserved = 1;
    EXPECT_EQ(kivVirtualiserWriteCompiledImage(image.data(), reserved.Get()), -1003008);
}

// Damages one field per row and expects the same code from the three places a record can enter:
// the check, Init, and an update of a running instance.
TEST(VirtualiserRecords, FieldsBeyondTheTablesAreRefusedAtInitAndUpdate)
{
    // The record is a temporary that is gone after this statement, so the instance must not depend
    // on it afterwards.
    Instance running(kSix, Record(kSix, KivVirtualiserParameters{50, 0, 0, 0}).Get(), true);
    struct Case {
        const char* name;
        // A plain function pointer is enough, since the lambdas in the table capture nothing.
        void (*damage)(KivVirtualiserCompiledParameters&);
        KivModuleResult expected;
    };
    // The limits sit right at the values used: map entries end at 9, the capacity for this config
    // is 164376 bytes, and a chunk head takes 24. The chunk's own size word must not exceed the
    // data size either.
    const Case cases[] = {
        {"eleven filter channels", [](KivVirtualiserCompiledParameters& r) { r.header.filterChannelCount = 11; }, -1003011},
        {"map entry 10", [](KivVirtualiserCompiledParameters& r) { r.header.channelMap[9] = 10; }, -1003011},
        {"map entry 0xFFFFFFFF", [](KivVirtualiserCompiledParameters& r) { r.header.channelMap[0] = 0xFFFFFFFF; }, -1003011},
        {"data beyond the capacity", [](KivVirtualiserCompiledParameters& r) { r.header.filterDataSize = 164377; }, -1003012},
        {"chunk larger than the data",
         [](KivVirtualiserCompiledParameters& r) { C::WriteU32(r.header.filterData, r.header.filterDataSize + 4); },
         -1003012},
        {"data shorter than a chunk head", [](KivVirtualiserCompiledParameters& r) { r.header.filterDataSize = 20; }, -1003012},
        {"coefficient NaN", [](KivVirtualiserCompiledParameters& r) { r.crossFadeCoefficient = NAN; }, -1003013},
        {"coefficient 0", [](KivVirtualiserCompiledParameters& r) { r.crossFadeCoefficient = 0.0f; }, -1003013},
        {"gain 2", [](KivVirtualiserCompiledParameters& r) { r.outputGain = 2.0f; }, -1003013},
        {"no filter header", [](KivVirtualiserCompiledParameters& r) { r.filter = nullptr; }, -1003000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each row, so that damage does not carry over and the expected code has a
        // single cause.
        Record r(kSix, KivVirtualiserParameters{50, 0, 1, 0});
        c.damage(*r.Get());
        EXPECT_EQ(kivVirtualiserCheckCompiledParameters(&kSix, r.Get()), c.expected);
        // Its destructor skips the release, because this init is expected to fail.
        Instance fresh(kSix, r.Get(), true);
        EXPECT_EQ(fresh.InitResult(), c.expected);
        // The same instance takes the refused records one after another, so a refusal must leave
        // it able to answer the next call.
        EXPECT_EQ(kivVirtualiserSetCompiledParameters(running.inst(), r.Get()), c.expected);
    }
}

// A set whose data fits the record but whose reverberator needs more renderer
// memory than the instance was sized for (the built-in sets' maxima) passes
// the record check and is refused where it would be loaded: at Init, and in a
// running instance at the swap, block after block (the load is retried), each
// such block left as it came.
TEST(VirtualiserRecords, AFilterSetTooLargeForTheRendererIsRefusedWhereItWouldBeLoaded)
{
    struct Case {
        const char* name;
        std::uint32_t lines;
        float preDelayMs, delayScale;
    };
    // The built-in sets need at most 21 ms of pre-delay, 1008 frames at 48000 Hz; 5 s are 240000
    // and 10 s are 480000. The second row stays at the 4 delay lines of the built-in maximum, so
    // the line count is not what makes it too large.
    const Case cases[] = {{"a 10 s pre-delay", 16, 10000.0f, 1.0f}, {"a 5 s pre-delay on 4 lines", 4, 5000.0f, 0.5f}};
    // Two channels straight through, left to left and right to right, 40 frames late.
    const std::vector<std::uint8_t> fitting = BuildChan(DeltaSet(2, 40, {1.0f, 0.0f, 0.0f, 1.0f}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> chan = fitting;
        const KivReverbParameters reverb{0,   200,     0, 5000, 0, 500, 500, 500, 4000, 500, c.lines, c.preDelayMs,
                                         c.delayScale, 100};
        std::uint8_t* section = &chan[C::kHeadBytes];
        // The reverberator is patched into the finished chunk. Its fields are already part of the
        // section header, so the chunk keeps its size and the record check still passes.
        C::WriteU32(section + C::kSectionReverbPresent, 1);
        std::memcpy(section + C::kSectionReverbParameters, &reverb, sizeof reverb);
        const Record large(kStereo, chan, 0, {0, 1});
        EXPECT_EQ(kivVirtualiserCheckCompiledParameters(&kStereo, large.Get()), 0);
        // The instance is a temporary; it is needed just for its init code.
        EXPECT_EQ(Instance(kStereo, large.Get(), true).InitResult(), -1001005);

        const Record small(kStereo, fitting, 0, {0, 1});
        Instance v(kStereo, small.Get(), true);
        ASSERT_EQ(v.InitResult(), 0);
        // The update is accepted here, since the record itself is valid; the refusal comes later,
        // when processing tries to load the set.
        ASSERT_EQ(kivVirtualiserSetCompiledParameters(v.inst(), large.Get()), 0);
        const Signals input = Noise(2, 256, 7);
        // The blocks are driven by hand because Instance::Run expects success from each of them. A
        // channel takes 1024 bytes, a multiple of 32, so the second one is aligned as well.
        AlignedMemory block(2 * 256 * 4);
        float* channels[2] = {reinterpret_cast<float*>(block.bytes()), reinterpret_cast<float*>(block.bytes()) + 256};
        int faded = 0;  // blocks of the fade-out before the swap
        int refused = 0;
        // Ends after three refusals. The limit of 64 turns a refusal that does not come into a
        // failed count below instead of an endless loop.
        for (int n = 0; n < 64 && refused < 3; ++n) {
            // Copied in afresh per block, because a block that succeeds overwrites the buffers
            // with output.
            for (int ch = 0; ch < 2; ++ch) std::memcpy(channels[ch], input[ch].data(), 256 * 4);
            const KivModuleResult r = kivVirtualiserProcess(v.inst(), channels);
            // Successful blocks count as fade-out just until the first refusal. A success after
            // that falls through to the comparison below and fails it, so the load must keep being
            // refused.
            if (r == 0 && refused == 0) {
                ++faded;
                continue;
            }
            EXPECT_EQ(r, -1001005) << "block " << n;
            ++refused;
            for (int ch = 0; ch < 2; ++ch) {
                // Compared exactly: a refused block must hold the input samples unchanged.
                EXPECT_EQ(std::vector<float>(channels[ch], channels[ch] + 256), input[ch]) << "channel " << ch;
            }
        }
        // At least one block must succeed first, which shows that the set is loaded after the
        // fade-out and not in the update call.
        EXPECT_GT(faded, 0);
        EXPECT_EQ(refused, 3);
    }
}

// Disabled, the output is the downmix bit for bit, without delay, and no
// latency is reported.
TEST(VirtualiserProcess, DisabledFromInitIsTheDownmixBitForBitWithoutDelay)
{
    for (const KivModuleConfig& config : {kStereo, kSix, kEight}) {
        SCOPED_TRACE(config.inputChannelCount);
        // The gain of -6 dB is there on purpose: the output must equal the plain downmix, so a
        // disabled instance may not apply it.
        const Record r(config, KivVirtualiserParameters{50, -6, 0, 0});
        Instance v(config, r.Get(), false);
        ASSERT_EQ(v.InitResult(), 0);
        const Signals input = Noise(config.inputChannelCount, 8 * 256, 3);
        const Signals out = v.Run(input);
        const Signals downmix = Downmix(input, 256);
        // Exact equality, with no tolerance, also rules out a fade or a delay at the start.
        for (int ch = 0; ch < 2; ++ch) EXPECT_EQ(out[ch], downmix[ch]);
        // Starts at a value that is not expected, so a call that wrote nothing would be noticed.
        std::uint32_t latency = 99;
        EXPECT_EQ(kivVirtualiserGetLatency(v.inst(), &latency), 0);
        EXPECT_EQ(latency, 0u);
    }
}

TEST(VirtualiserProcess, DownmixOnlyModeIsTheDownmixWithTheOutputGain)
{
    const Record r(kSix, KivVirtualiserParameters{50, -6, 10, 0});
    Instance v(kSix, r.Get(), true);
    ASSERT_EQ(v.InitResult(), 0);
    const Signals input = Noise(6, 4 * 256, 4);
    const Signals out = v.Run(input);
    const Signals downmix = Downmix(input, 256);
    for (int ch = 0; ch < 2; ++ch)
        for (std::size_t i = 0; i < out[ch].size(); ++i) {
            // Exact as well: the gain is one multiplication per sample and applies from the first
            // sample, without a ramp.
            ASSERT_EQ(out[ch][i], downmix[ch][i] * r->outputGain) << i;
        }
}

// Filter channel f: left ear (f + 1) x delta(n - 40), right ear -(f + 1) / 16.
TEST(VirtualiserProcess, DeltaSetRoutesByTheChannelMapAndTheLatencyIsTheImpulseDelay)
{
    // Each filter channel gets an amplitude of its own, so a wrong route shows in the level:
    // channel 0 gives 1 and -0.0625, channel 9 gives 10 and -0.625.
    std::vector<float> gains;
    for (int f = 0; f < 10; ++f) {
        gains.push_back(static_cast<float>(f + 1));
        gains.push_back(-static_cast<float>(f + 1) / 16.0f);
    }
    const std::vector<std::uint8_t> chan = BuildChan(DeltaSet(10, 40, gains));
    struct Case {
        KivModuleConfig config;
        // For six inputs the sources count C, FL, FR, BL, BR, LFE from 0, so BL is source 3 and
        // entry 3 names it. For eight the LFE is source 3, and the back and side pairs follow as 4
        // to 7.
        std::vector<std::uint32_t> map;
        std::vector<int> filterOfInput;  // the filter channel each input channel reaches (-1: none)
    };
    // Six: FL FR C LFE BL BR; eight: FL FR C LFE BL BR SL SR.
    const Case cases[] = {
        {kSix, {0, 1, 2, 3, 4, 9, 9, 9, 9, 5}, {1, 2, 0, 9, 3, 4}},
        {kEight, {0, 1, 2, 9, 9, 4, 5, 6, 7, 3}, {1, 2, 0, 9, 5, 6, 7, 8}},
        {kStereo, {9, 0, 1, 9, 9, 9, 9, 9, 9, 9}, {1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config.inputChannelCount);
        const Record r(c.config, chan, KivVirtualiserRenderMultichannel, c.map);
        for (std::uint32_t in = 0; in < c.config.inputChannelCount; ++in) {
            SCOPED_TRACE("input " + std::to_string(in));
            // A new instance per input, so that no history from the previous impulse reaches this
            // one.
            Instance v(c.config, r.Get(), true);
            ASSERT_EQ(v.InitResult(), 0);
            Signals input(c.config.inputChannelCount, std::vector<float>(512, 0.0f));
            // A unit impulse at frame 0 makes the output the impulse response itself; a filter's
            // delay is then the index of its peak.
            input[in][0] = 1.0f;
            const Signals out = v.Run(input);
            const int f = c.filterOfInput[in];
            std::size_t peak = 0;
            for (std::size_t i = 0; i < out[0].size(); ++i) {
                // An entry of -1 would make f + 1 equal 0, so both ears would be expected silent.
                const float left = i == 40 ? static_cast<float>(f + 1) : 0.0f;
                const float right = i == 40 ? -static_cast<float>(f + 1) / 16.0f : 0.0f;
                ASSERT_NEAR(out[0][i], left, 1e-5) << i;
                ASSERT_NEAR(out[1][i], right, 1e-5) << i;
                // The left ear has the larger amplitude of the two, 16 times the right, so it is
                // used to find the peak.
                if (std::fabs(out[0][i]) > std::fabs(out[0][peak])) peak = i;
            }
            std::uint32_t latency = 0;
            ASSERT_EQ(kivVirtualiserGetLatency(v.inst(), &latency), 0);
            // The reported latency is compared with the measured peak first and with the number
            // second, so the two cannot drift apart unnoticed.
            EXPECT_EQ(latency, peak);
            EXPECT_EQ(latency, 40u);
        }
    }
    // 44100 Hz: floor(44100 x 0.8333333 ms) = 36 frames.
    const KivModuleConfig cd{44100, 256, 2, 44100, 256, 2};
    // 44.1 frames per ms x 0.8333333 ms is 36.75, rounded down to 36, so the deltas are placed
    // there.
    ChanSpec spec = DeltaSet(10, 36, gains);
    spec.rate = 44100;
    const Record r(cd, BuildChan(spec), KivVirtualiserRenderMultichannel, {9, 0, 1, 9, 9, 9, 9, 9, 9, 9});
    Instance v(cd, r.Get(), true);
    ASSERT_EQ(v.InitResult(), 0);
    std::uint32_t latency = 0;
    ASSERT_EQ(kivVirtualiserGetLatency(v.inst(), &latency), 0);
    EXPECT_EQ(latency, 36u);
    // The latency must follow the flag at once; no block is processed between the two calls.
    ASSERT_EQ(kivVirtualiserWriteEnabledFlag(v.inst(), false), 0);
    ASSERT_EQ(kivVirtualiserGetLatency(v.inst(), &latency), 0);
    EXPECT_EQ(latency, 0u) << "no delay when disabled";
}

// The built-in room of the six-channel entertainment mode with its
// reverberator switched off: each input's impulse response is its ear
// filters (times the output gain), checked against numpy's convolution and,
// for the energy, Parseval's sum over the filters' spectra.
TEST(VirtualiserProcess, ImpulseResponsesAreTheSetsEarFiltersPerNumpy)
{
    // Not const in spirit: the filter data of the compiled record is edited below before an
    // instance is made from it.
    Record r(kSix, KivVirtualiserParameters{50, -6, 0, 0});
    std::uint8_t* chan = r->header.filterData;
    const std::uint32_t channels = C::ReadU32(chan + C::kChannels);
    std::uint8_t* section = chan + C::kHeadBytes;
    const std::uint32_t length = C::ReadU32(section + C::kSectionLength);
    // Must be cleared before the instances are initialised. A reverberator would add a tail that
    // the ear filters alone do not explain.
    C::WriteU32(section + C::kSectionReverbPresent, 0);
    const float* taps = reinterpret_cast<const float*>(section + C::kSectionHeaderBytes);
    const std::vector<int> filterOfInput = {1, 2, 0, 9, 3, 4};

    // The response must fit for the energy sum to be complete: the impulse at 5 plus at most 1024
    // taps ends well within 1536 frames.
    constexpr std::size_t kOffset = 5, kLength = 6 * 256;
    std::ostringstream data;
    // Nine significant digits are enough to carry a float through text without loss.
    data.precision(9);
    data << r->outputGain << "\n";
    for (std::uint32_t in = 0; in < 6; ++in) {
        Instance v(kSix, r.Get(), true);
        ASSERT_EQ(v.InitResult(), 0);
        Signals input(6, std::vector<float>(kLength, 0.0f));
        input[in][kOffset] = 1.0f;
        const Signals out = v.Run(input);
        const int f = filterOfInput[in];
        for (int ear = 0; ear < 2; ++ear) {
            // Filters are stored as left, right pairs per filter channel, so input FL with filter
            // channel 1 uses filters 2 and 3.
            for (std::uint32_t t = 0; t < length; ++t) data << taps[std::size_t(2 * f + ear) * length + t] << " ";
            data << "\n";
            for (float y : out[ear]) data << y << " ";
            data << "\n";
        }
    }
    // `filterOfInput` reaches filter channel 9, so its indices are meaningful just for a
    // ten-channel set.
    ASSERT_EQ(channels, 10u);
    const auto result = Kiv::Testing::RunPython(R"(
import sys
import numpy as np
lines = sys.stdin.read().strip().split("\n")
gain = float(lines[0])
worst = 0.0
energy = 0.0
for k in range(12):
    h = np.array(lines[1 + 2 * k].split(), dtype=np.float64)
    y = np.array(lines[2 + 2 * k].split(), dtype=np.float64)
    x = np.zeros(len(y)); x[5] = 1.0
    want = gain * np.convolve(x, h)[:len(y)]
    worst = max(worst, float(np.max(np.abs(y - want))))
    n = 4096
    parseval = gain * gain * float(np.sum(np.abs(np.fft.fft(h, n)) ** 2)) / n
    energy = max(energy, abs(float(np.sum(y * y)) - parseval) / parseval)
print("%.3g %.3g" % (worst, energy))
)",
                                                data.str());
    ASSERT_EQ(result.exitCode, 0) << result.output;
    double worst = 1, energy = 1;
    ASSERT_EQ(std::sscanf(result.output.c_str(), "%lf %lf", &worst, &energy), 2) << result.output;
    // The first figure is the largest absolute difference of a sample, the second a relative error
    // of the energy, hence the separate limits.
    EXPECT_LT(worst, 2e-6);
    EXPECT_LT(energy, 1e-5);
}

// A stereo set whose rendering is the input delayed by 40 frames, times
// `sign`: enable and disable fades cross that delay change.
Record DelayRecord(float sign, float coefficient, float gain = 1.0f)
{
    // Two ears for ten channels make 20 gains. Just two are set, so there is no crossfeed and each
    // output depends on its own input alone.
    std::vector<float> gains(20, 0.0f);
    gains[2] = sign;  // filter channel 1 (left input) to the left ear
    gains[5] = sign;  // filter channel 2 (right input) to the right ear
    return Record(kStereo, BuildChan(DeltaSet(10, 40, gains)), KivVirtualiserRenderMultichannel,
                  {9, 0, 1, 9, 9, 9, 9, 9, 9, 9}, gain, coefficient);
}

// The renderer starts from silence on enable, so its input rises along the
// fade's own curve r(n) = 1 - (1 - c)^n; the output stays the undelayed
// downmix x until the rendering carries the risen input (the 40 frames of
// its delay after r is within 1% of 1, at frame h), and then the mix
// m(n) = r(n - h) moves: with a rendering of x 40 frames late, the output is
// (1 - m(n)) x(n) + m(n) r(n - 40) x(n - 40).
TEST(VirtualiserFades, EnableAndDisableMixTheUndelayedDownmixWithTheRendering)
{
    constexpr float kCoefficient = 0.004f;
    const Record same = DelayRecord(1.0f, kCoefficient);
    Instance v(kStereo, same.Get(), false);
    ASSERT_EQ(v.InitResult(), 0);
    const Signals input = Noise(2, 40 * 256, 7);
    // Cuts a part out of the one long signal. The parts follow each other without a gap and end on
    // block boundaries, so the instance sees a continuous stream.
    auto slice = [&](std::size_t from, std::size_t to) {
        Signals s(2);
        for (int ch = 0; ch < 2; ++ch) s[ch].assign(input[ch].begin() + from, input[ch].begin() + to);
        return s;
    };
    // The value n frames after a fade starts, and 0 before it, which lets the formulas below shift
    // it by h or 40 without special cases.
    auto curve = [&](std::ptrdiff_t n) { return n < 0 ? 0.0 : 1.0 - std::pow(1.0 - kCoefficient, double(n)); };
    std::ptrdiff_t risen = 0;
    while (curve(risen) < 0.99) ++risen;
    // With the coefficient 0.004 the input needs 1149 frames to come within 1% of full level, so h
    // is 1189, in the fifth block after enabling.
    const std::ptrdiff_t h = risen + 40;
    ASSERT_LT(h, 8 * 256) << "the fade starts within the blocks looked at";
    const Signals before = v.Run(slice(0, 4 * 256));
    ASSERT_EQ(kivVirtualiserWriteEnabledFlag(v.inst(), true), 0);
    const Signals enabling = v.Run(slice(4 * 256, 20 * 256));
    ASSERT_EQ(kivVirtualiserWriteEnabledFlag(v.inst(), false), 0);
    const Signals disabling = v.Run(slice(20 * 256, 40 * 256));
    for (int ch = 0; ch < 2; ++ch) {
        // Delayed from the whole signal, not from a slice, because the first 40 delayed samples of
        // a slice come from the one before it.
        const std::vector<float> delayed = Delayed(input[ch], 40);
        for (std::size_t i = 0; i < before[ch].size(); ++i) ASSERT_EQ(before[ch][i], input[ch][i]) << i;
        for (std::size_t i = 0; i < enabling[ch].size(); ++i) {
            const auto n = static_cast<std::ptrdiff_t>(i);
            const double want =
                (1.0 - curve(n - h)) * input[ch][4 * 256 + i] + curve(n - h) * curve(n - 40) * delayed[4 * 256 + i];
            ASSERT_NEAR(enabling[ch][i], want, 2e-5) << "enabling, sample " << i;
        }
        // Disabling from the settled rendering: m(n) = (1 - c)^n, until it
        // snaps to 0 (within 1e-5) and the input passes.
        for (std::size_t i = 0; i < disabling[ch].size(); ++i) {
            // Starts from a mix of 1. The 4096 frames of the enabling part leave 2907 after h,
            // which brings the mix to within about 9e-6 of 1, below the tolerance used here.
            const double m = 1.0 - curve(static_cast<std::ptrdiff_t>(i));
            const double want = (1.0 - m) * input[ch][20 * 256 + i] + m * delayed[20 * 256 + i];
            ASSERT_NEAR(disabling[ch][i], want, 2e-5) << "disabling, sample " << i;
        }
    }

    // Rendering = -delayed input at output gain 0.5: the output
    // (1 - m) x(n) - 0.5 m r(n - 40) x(n - 40) gives the mix, which must rise
    // from 0 as the one-pole m += c (1 - m); the gain scales only the
    // rendering.
    const Record inverted = DelayRecord(-1.0f, kCoefficient, 0.5f);
    Instance w(kStereo, inverted.Get(), false);
    ASSERT_EQ(w.InitResult(), 0);
    // Settles the disabled state and provides the 40 earlier samples that the check after enabling
    // looks back to.
    w.Run(slice(0, 4 * 256));
    ASSERT_EQ(kivVirtualiserWriteEnabledFlag(w.inst(), true), 0);
    const Signals fading = w.Run(slice(4 * 256, 12 * 256));
    for (std::size_t i = 0; i < fading[0].size(); ++i) {
        const auto n = static_cast<std::ptrdiff_t>(i);
        const double x = input[0][4 * 256 + i];
        // Solving the output for the mix gives m = (x - out) / (x + 0.5 r(n - 40) x(n - 40)), and
        // this is the divisor.
        const double denominator = x + 0.5 * curve(n - 40) * input[0][4 * 256 + i - 40];
        // Samples with a small divisor are skipped, since the division would magnify rounding
        // errors beyond the tolerance.
        if (i >= 40 && std::fabs(denominator) > 0.1) {
            ASSERT_NEAR((x - fading[0][i]) / denominator, curve(n - h), 1e-4) << i;
        }
    }
    // The fade-out ends at a block boundary within twenty blocks; from there
    // on the output is the undelayed downmix alone.
    w.Run(slice(12 * 256, 20 * 256));
    ASSERT_EQ(kivVirtualiserWriteEnabledFlag(w.inst(), false), 0);
    const Signals out = w.Run(slice(20 * 256, 40 * 256));
    std::size_t settled = out[0].size();
    while (settled > 0 && out[0][settled - 1] == input[0][20 * 256 + settled - 1]) --settled;
    EXPECT_GT(settled, 0u);
    // (1 - c)^n falls below 1e-5 after about 2873 frames, in the twelfth block, so the limit
    // leaves room to spare.
    EXPECT_LT(settled, 19u * 256) << "the disable fade settles";
    EXPECT_EQ(settled % 256, 0u) << "at a block boundary";
}

TEST(VirtualiserFades, OutputGainChangeRampsAcrossOneBlockWithoutASwap)
{
    // Both records hold the same filter set and differ just in the output gain. With coefficient 1
    // no enable fade is left to overlap the ramp.
    const Record loud = DelayRecord(1.0f, 1.0f, 1.0f);
    const Record quiet = DelayRecord(1.0f, 1.0f, 0.25f);
    Instance v(kStereo, loud.Get(), true);
    ASSERT_EQ(v.InitResult(), 0);
    const Signals input = Noise(2, 4 * 256, 8);
    Signals first(2), second(2);
    for (int ch = 0; ch < 2; ++ch) {
        first[ch].assign(input[ch].begin(), input[ch].begin() + 256);
        second[ch].assign(input[ch].begin() + 256, input[ch].end());
    }
    // Fills the filter history at the old gain, so that the next block starts with real delayed
    // samples.
    v.Run(first);
    ASSERT_EQ(kivVirtualiserSetCompiledParameters(v.inst(), quiet.Get()), 0);
    const Signals out = v.Run(second);
    const std::vector<float> delayed = Delayed(input[0], 40);
    for (std::size_t i = 0; i < out[0].size(); ++i) {
        // The ramp goes from 1 towards 0.25 over one block: 0.625 at sample 128, about 0.253 at
        // 255, and 0.25 from 256 on.
        const double g = i < 256 ? 1.0 - 0.75 * static_cast<double>(i) / 256.0 : 0.25;
        // The delayed samples at the start come from the block before the change. Had the set been
        // swapped, that history would be gone and the first 40 frames silent.
        ASSERT_NEAR(out[0][i], g * delayed[256 + i], 1e-5) << i;
    }
}

TEST(VirtualiserFades, FilterSetChangeFadesOutSwapsAndFadesBackIn)
{
    // Longer blocks than elsewhere, so that the whole change fits in a few of them and can be
    // judged by their first and last samples.
    const KivModuleConfig config = WithFrames(kStereo, 1024);
    std::vector<float> one(20, 0.0f), half(20, 0.0f);
    one[2] = one[5] = 1.0f;
    // Half the level of the first set, so the final value tells which set is playing.
    half[2] = half[5] = 0.5f;
    const std::vector<std::uint32_t> map = {9, 0, 1, 9, 9, 9, 9, 9, 9, 9};
    const Record first(config, BuildChan(DeltaSet(10, 40, one)), KivVirtualiserRenderMultichannel, map);
    const Record second(config, BuildChan(DeltaSet(10, 40, half)), KivVirtualiserRenderMultichannel, map);
    Instance v(config, first.Get(), true);
    ASSERT_EQ(v.InitResult(), 0);
    // With a constant input of 1 the output is the envelope of the fade times the gain of the
    // current set.
    const Signals dc(2, std::vector<float>(1024, 1.0f));
    // Runs one block first so that the 40 frames of delay are filled and block 0 below starts at
    // full level.
    v.Run(dc);
    ASSERT_EQ(kivVirtualiserSetCompiledParameters(v.inst(), second.Get()), 0);
    std::vector<std::vector<float>> blocks;
    for (int b = 0; b < 16; ++b) blocks.push_back(v.Run(dc)[0]);
    // Fade-out over blocks 0..6 with the first set, down to (almost) 0.
    for (int b = 0; b < 7; ++b) {
        // Comparing the ends of a block shows the direction of the fade without fixing its exact
        // curve.
        EXPECT_LT(blocks[b].back(), blocks[b].front()) << "block " << b;
        EXPECT_GT(blocks[b].front(), 0.0f) << "block " << b;
    }
    EXPECT_NEAR(blocks[0].front(), 1.0f, 1e-3);
    // The fade-out must be nearly silent before the swap, otherwise the change of sets would be
    // heard as a step.
    EXPECT_LT(std::fabs(blocks[6].back()), 1e-3f);
    // Block 7 runs the new set from an empty history, rising again.
    for (int i = 0; i < 40; ++i) EXPECT_NEAR(blocks[7][i], 0.0f, 1e-6) << i;
    for (int b = 8; b < 14; ++b) EXPECT_GT(blocks[b].back(), blocks[b].front()) << "block " << b;
    // The level reached is the 0.5 of the second set, not the 1 of the first.
    EXPECT_NEAR(blocks[13].back(), 0.5f, 1e-3);
    for (int b = 14; b < 16; ++b)
        for (float y : blocks[b]) {
            // From here the fade is over and the output is steady, hence the much tighter
            // tolerance.
            ASSERT_NEAR(y, 0.5f, 1e-6) << "block " << b;
        }
}

}  // namespace
