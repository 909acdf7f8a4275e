// The stereo fold, the downmix module's runtime, checks, compile step and images.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "kiv/downmix/DownmixModule.h"
#include "kiv/downmix/DownmixToStereo.h"
#include "kiv/testing/AlignedBuffers.h"

namespace {

using Kiv::Testing::AlignedMemory;
using Kiv::Testing::ChannelBlock;

// Tests a fold of six or eight channels into stereo at two levels: the in-place kernel
// DownmixToStereoInPlace, and the kivDownmix module that adds configuration checks, an enable flag
// with a cross-fade, and binary images of its records. The kernel is checked first against weights
// and sums written out by hand; the module tests then use it, through Folded, as their reference.
// Compile and the Downmix fixture carry the call order the module needs: size query, compile,
// init, process. Samples are compared for exact equality, so the order of float operations in the
// expected formulas matters as much as the weights.
constexpr float w = 0.707f;
// The gain does not bound the output to full scale. With six channels the weights of one output
// add up to 1 + 3 * 0.707 = 3.121, times g6 about 2.21; with eight, 3.828 times g8 is about 2.42.
constexpr float g6 = 0.7071602f;
constexpr float g8 = 0.63251287f;

// Per-channel impulses: the weight each input channel reaches each output
// with, times the normalisation, in single precision.
TEST(DownmixToStereo, ImpulseOfEachChannelShowsTheConstants)
{
    // The weight rows have room for eight channels; a six-channel case leaves the last two at 0
    // and the loop over k stops before them.
    struct Case {
        int channels;
        float gain;
        float left[8];
        float right[8];
    };
    // Channels 2 and 3 reach both outputs. Channel 4, and 6 in the wider layout, reach the left
    // alone; channel 5, and 7, the right alone.
    const Case cases[] = {
        {6, g6, {1, 0, w, w, w, 0}, {0, 1, w, w, 0, w}},
        {8, g8, {1, 0, w, w, w, 0, w, 0}, {0, 1, w, w, 0, w, 0, w}},
    };
    for (const Case& c : cases) {
        for (int k = 0; k < c.channels; ++k) {
            std::vector<std::vector<float>> buffers(c.channels, std::vector<float>(4, 0.0f));
            // The impulse sits on frame 1 of 4, so a fold that mixed neighbouring frames would
            // show up in frame 0, 2 or 3.
            buffers[k][1] = 1.0f;
            std::vector<float*> table;
            for (auto& b : buffers) table.push_back(b.data());
            ASSERT_TRUE(DownmixToStereoInPlace(table.data(), c.channels == 6 ? 2 : 3, 4));
            // Exact equality holds here because the other terms of the sum are 0: the fold is left
            // with one weight times the gain, rounded once, as in this product.
            const float left = c.left[k] * c.gain;
            const float right = c.right[k] * c.gain;
            SCOPED_TRACE(testing::Message() << c.channels << " channels, impulse on " << k);
            EXPECT_EQ(buffers[0], (std::vector<float>{0, left, 0, 0}));
            EXPECT_EQ(buffers[1], (std::vector<float>{0, right, 0, 0}));
            // The fold also clears the channels beyond the first two, even the one that carried
            // the impulse.
            for (int ch = 2; ch < c.channels; ++ch) EXPECT_EQ(buffers[ch], std::vector<float>(4, 0.0f));
        }
    }
    // The side weight is 0.707, not 1/sqrt(2).
    EXPECT_NE(w * g6, static_cast<float>(M_SQRT1_2) * g6);
}

TEST(DownmixToStereo, LayoutsAndDegenerateCalls)
{
    KivModuleConfig eight{48000, 64, 8, 48000, 64, 2};
    ChannelBlock block(eight, 3);
    const auto before = block.Samples();
    EXPECT_TRUE(DownmixToStereoInPlace(block.channels(), KivDownmixLayoutStereo, 64));
    // A frame count of 0 or below is an empty block: the call succeeds and writes nothing.
    EXPECT_TRUE(DownmixToStereoInPlace(block.channels(), KivDownmixLayoutSix, 0));
    EXPECT_TRUE(DownmixToStereoInPlace(block.channels(), KivDownmixLayoutEight, -5));
    EXPECT_FALSE(DownmixToStereoInPlace(block.channels(), KivDownmixLayoutMono, 64));
    EXPECT_FALSE(DownmixToStereoInPlace(block.channels(), KivDownmixLayoutOther, 64));
    EXPECT_FALSE(DownmixToStereoInPlace(nullptr, KivDownmixLayoutSix, 64));
    // One comparison covers the calls above: neither the accepted no-ops nor the refused layouts
    // may have touched a sample.
    EXPECT_EQ(block.Samples(), before);

    // Every frame from its own inputs: noise against the formula.
    ASSERT_TRUE(DownmixToStereoInPlace(block.channels(), KivDownmixLayoutEight, 64));
    // The expected values come from the copy taken before the fold, since channels 0 and 1 are
    // overwritten in place. Samples lie channel after channel, 64 frames each, so channel ch at
    // frame t is before[ch * 64 + t].
    for (int t = 0; t < 64; ++t) {
        const float* x = &before[t];
        auto at = [&](int ch) { return x[ch * 64]; };
        // The brackets fix the order of the additions. Float addition is not associative, so
        // adding the same terms in another order could differ in the last bit and fail the exact
        // comparison.
        const float l = ((((at(0) + w * at(2)) + w * at(3)) + w * at(4)) + w * at(6)) * g8;
        const float r = ((((at(1) + w * at(2)) + w * at(3)) + w * at(5)) + w * at(7)) * g8;
        EXPECT_EQ(block.channels()[0][t], l);
        EXPECT_EQ(block.channels()[1][t], r);
    }
}

// Uses EXPECT because ASSERT returns without a value and cannot stand in a function that returns
// one; a failed compile is reported and the zeroed or partly written record is still handed back.
KivDownmixCompiledParameters Compile(const KivModuleConfig& config, float smoothingMs = 50.0f,
                                     std::uint32_t mask = KivDownmixMask51)
{
    KivDownmixCompiledParameters compiled{};
    const KivDownmixParameters params{smoothingMs, mask};
    EXPECT_EQ(kivDownmixCompileParameters(&config, &params, &compiled), 0);
    return compiled;
}

// Owns the memory of one initialised module instance. The compiled record is a local of the
// constructor, so the tests rely on kivDownmixInit not keeping a pointer to it.
struct Downmix {
    explicit Downmix(const KivModuleConfig& c, bool enabled = true, float smoothingMs = 50.0f) : config(c)
    {
        std::uint64_t size = 0;
        EXPECT_EQ(kivDownmixGetInstanceSize(&config, &size), 0);
        memory = std::make_unique<AlignedMemory>(size);
        const auto compiled = Compile(config, smoothingMs);
        EXPECT_EQ(kivDownmixInit(memory->inst(), &config, &compiled, enabled), 0);
    }
    KivModuleInst* inst() { return memory->inst(); }
    KivModuleConfig config;
    std::unique_ptr<AlignedMemory> memory;
};

// Takes the samples by value, so the caller's block stays as it was and the copy becomes the
// folded result. A channel count other than 6 selects the eight-channel layout, so pass 6 or 8
// only.
std::vector<float> Folded(const KivModuleConfig& config, std::vector<float> samples)
{
    std::vector<float*> table;
    for (std::uint32_t ch = 0; ch < config.inputChannelCount; ++ch) {
        table.push_back(samples.data() + ch * config.inputFrameCount);
    }
    EXPECT_TRUE(DownmixToStereoInPlace(table.data(), config.inputChannelCount == 6 ? 2 : 3,
                                       static_cast<std::int32_t>(config.inputFrameCount)));
    return samples;
}

TEST(DownmixModule, StereoPassesBitExactEnabledOrNot)
{
    const KivModuleConfig stereo{48000, 256, 2, 48000, 256, 2};
    for (const bool enabled : {true, false}) {
        Downmix d(stereo, enabled);
        ChannelBlock block(stereo, 7);
        const auto before = block.Samples();
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(kivDownmixProcess(d.inst(), block.channels()), 0);
            EXPECT_EQ(block.Samples(), before);
            // Writes the opposite of the initial flag, the same value on each turn. The first
            // block therefore runs in the initial state and the next two in the other, and stereo
            // must show no fade at the change.
            EXPECT_EQ(kivDownmixWriteEnabledFlag(d.inst(), !enabled), 0);
        }
    }
}

TEST(DownmixModule, EnabledFoldsAndDisabledFromInitPassesUntouched)
{
    for (const std::uint32_t channels : {6u, 8u}) {
        const KivModuleConfig config{48000, 256, channels, 48000, 256, 2};
        Downmix on(config, true);
        ChannelBlock block(config, 11);
        const auto expected = Folded(config, block.Samples());
        ASSERT_EQ(kivDownmixProcess(on.inst(), block.channels()), 0);
        // The very first block equals the plain fold, so an instance enabled at init starts fully
        // folded instead of fading in.
        EXPECT_EQ(block.Samples(), expected);

        Downmix off(config, false);
        block.Fill(12);
        const auto before = block.Samples();
        ASSERT_EQ(kivDownmixProcess(off.inst(), block.channels()), 0);
        EXPECT_EQ(block.Samples(), before);
    }
}

// Disabling after enabled: the block fades back to the untouched six
// channels, then passes untouched once the mix has settled.
TEST(DownmixModule, DisableFadesBackToTheUntouchedBlock)
{
    const KivModuleConfig config{48000, 256, 6, 48000, 256, 2};
    Downmix d(config, true, 50.0f);
    const auto compiled = Compile(config, 50.0f);
    // The flag is cleared before the first block, so the fade starts at that block's first sample.
    ASSERT_EQ(kivDownmixWriteEnabledFlag(d.inst(), false), 0);
    ChannelBlock block(config, 5);
    const auto input = block.Samples();
    const auto folded = Folded(config, input);
    ASSERT_EQ(kivDownmixProcess(d.inst(), block.channels()), 0);
    // First sample: mix 1, all folded; later ones move towards the input.
    float mix = 1.0f;
    const float c = compiled.crossFadeCoefficient;
    for (std::uint32_t i = 0; i < config.inputFrameCount; ++i) {
        for (std::uint32_t ch = 0; ch < 6; ++ch) {
            const std::size_t at = ch * config.inputFrameCount + i;
            // The same form as CrossFade, with the fold as wet and the input as dry. Channels 2 to
            // 5 are zero in the fold, so they fade up from silence to their input.
            EXPECT_EQ(block.channels()[ch][i], (1 - mix) * input[at] + mix * folded[at]) << ch << " " << i;
        }
        // The mix moves after the sample is written, so sample 0 still has mix 1. By the formula
        // of ComputeSmoothingCoefficient, 48000 Hz, 50 ms and -100 dB give c of about 0.0048,
        // which leaves a mix of about 0.29 after 256 samples.
        mix = (1 - c) * mix + c * 0.0f;
    }
    // Counts from 1 because one block has already run; on the break it is the zero-based index of
    // the first untouched block. 50 ms is 2400 samples, or 9.375 blocks of 256, so blocks 0 to 9
    // must still differ from their input.
    int blocks = 1;
    for (; blocks < 400; ++blocks) {
        block.Fill(100 + blocks);
        const auto before = block.Samples();
        ASSERT_EQ(kivDownmixProcess(d.inst(), block.channels()), 0);
        if (block.Samples() == before) break;
    }
    // 50 ms at -100 dB: a little more than 50 ms before the mix snaps to 0.
    EXPECT_GT(blocks, 9);
    // Without a break the loop ends at exactly 400, so this fails if the mix never settles.
    EXPECT_LT(blocks, 400);
    block.Fill(999);
    const auto before = block.Samples();
    ASSERT_EQ(kivDownmixProcess(d.inst(), block.channels()), 0);
    EXPECT_EQ(block.Samples(), before);
}

TEST(DownmixModule, ConfigurationParameterAndCompiledChecks)
{
    const KivModuleConfig good{48000, 256, 6, 48000, 256, 2};
    struct ConfigCase {
        std::function<void(KivModuleConfig&)> change;
        KivModuleResult expected;
    };
    // Each failing case departs from the good configuration in one respect, so its code names one
    // check. Input and output are changed together where the value itself is at fault, and one
    // side alone where the mismatch is. 127 and 4097 lie just outside the accepted frame counts.
    const ConfigCase configs[] = {
        {[](KivModuleConfig&) {}, 0},
        {[](KivModuleConfig& c) { c.inputSampleRate = c.outputSampleRate = 32000; }, -1003001},
        {[](KivModuleConfig& c) { c.outputSampleRate = 44100; }, -1003001},
        {[](KivModuleConfig& c) { c.inputFrameCount = c.outputFrameCount = 127; }, -1003002},
        {[](KivModuleConfig& c) { c.inputFrameCount = c.outputFrameCount = 4097; }, -1003002},
        {[](KivModuleConfig& c) { c.outputFrameCount = 512; }, -1003002},
        {[](KivModuleConfig& c) { c.inputChannelCount = 4; }, -1003003},
        {[](KivModuleConfig& c) { c.inputChannelCount = 1; }, -1003003},
        {[](KivModuleConfig& c) { c.outputChannelCount = 6; }, -1003004},
    };
    for (const ConfigCase& c : configs) {
        KivModuleConfig config = good;
        c.change(config);
        EXPECT_EQ(kivDownmixCheckConfiguration(&config), c.expected);
    }
    EXPECT_EQ(kivDownmixCheckConfiguration(nullptr), -1003000);

    // Paired by index with the results below. Smoothing times of 0 and 100 are accepted, while
    // 100.5, -1 and NaN are not; the bad times come with a good mask and the bad masks with a good
    // time.
    const KivDownmixParameters params[] = {{50, 6}, {0, 63}, {100, 1599}, {100.5f, 63}, {-1, 63}, {NAN, 63}, {50, 7}, {50, 0}};
    const KivModuleResult results[] = {0, 0, 0, -1004000, -1004000, -1004000, -1004001, -1004001};
    for (std::size_t i = 0; i < std::size(params); ++i) EXPECT_EQ(kivDownmixCheckParameters(&params[i]), results[i]) << i;
    EXPECT_EQ(kivDownmixCheckParameters(nullptr), -1003000);

    struct CompiledCase {
        std::function<void(KivDownmixCompiledParameters&)> change;
        KivModuleResult expected;
    };
    const CompiledCase compiled[] = {
        {[](KivDownmixCompiledParameters& r) { r.config.inputChannelCount = 8; }, -1003006},
        {[](KivDownmixCompiledParameters& r) { r.config.inputFrameCount = r.config.outputFrameCount = 512; }, -1003007},
        {[](KivDownmixCompiledParameters& r) { r.config.inputSampleRate = r.config.outputSampleRate = 44100; }, -1003005},
        {[](KivDownmixCompiledParameters& r) { r.reserved = 1; }, -1003008},
        {[](KivDownmixCompiledParameters& r) { r.crossFadeCoefficient = 3.0f; }, -1003009},
        {[](KivDownmixCompiledParameters& r) { r.crossFadeCoefficient = NAN; }, -1003009},
    };
    Downmix d(good);
    // Each bad record goes through three entry points, the plain check, the update of a running
    // instance and a fresh init, which must agree on the code.
    for (const CompiledCase& c : compiled) {
        auto record = Compile(good);
        c.change(record);
        EXPECT_EQ(kivDownmixCheckCompiledParametersConfiguration(&good, &record), c.expected);
        EXPECT_EQ(kivDownmixSetCompiledParameters(d.inst(), &record), c.expected);
        std::uint64_t size = 0;
        ASSERT_EQ(kivDownmixGetInstanceSize(&good, &size), 0);
        AlignedMemory fresh(size);
        EXPECT_EQ(kivDownmixInit(fresh.inst(), &good, &record, true), c.expected);
        // Init has just been refused on this memory; a null channel table must still come back as
        // the null-argument code.
        EXPECT_EQ(kivDownmixProcess(fresh.inst(), nullptr), -1003000);
    }
}

TEST(DownmixModule, EveryAcceptedFrameCountInitialises)
{
    // The odd step alternates even and odd block lengths: 128, 255, 382 and so on up to 4065.
    for (std::uint32_t frames = 128; frames <= 4096; frames += 127) {
        for (const std::uint32_t channels : {2u, 6u, 8u}) {
            const KivModuleConfig config{96000, frames, channels, 96000, frames, 2};
            Downmix d(config);
            ChannelBlock block(config, frames);
            ASSERT_EQ(kivDownmixProcess(d.inst(), block.channels()), 0) << frames << " " << channels;
            // Starts at 1 so that the 0 expected below must have been written by the call.
            std::uint32_t latency = 1;
            EXPECT_EQ(kivDownmixGetCurrentLatency(d.inst(), &latency), 0);
            EXPECT_EQ(latency, 0u);
        }
    }
}

TEST(DownmixCompile, ChannelMapFromSpeakerMask)
{
    struct Case {
        std::uint32_t mask;
        std::uint32_t channels;
        std::vector<std::uint32_t> map;
        std::uint32_t positions;
    };
    // Codes follow the set mask bits from the lowest up, cut off at the channel count. Bits 4 and
    // 5 give 0x8 and 0x10 under mask 63 but 0x80 and 0x100 under 1599. Mask 6 has two bits, so the
    // other four channels get 0. The positions are the OR of the codes, for example 0x2 | 0x4 =
    // 0x6 in the last case.
    const Case cases[] = {
        {63, 6, {0x2, 0x4, 0x1, 0x20, 0x8, 0x10}, 0x3F},
        {1599, 8, {0x2, 0x4, 0x1, 0x20, 0x80, 0x100, 0x200, 0x400}, 0x7A7},
        {6, 6, {0x4, 0x1}, 0x5},
        {1599, 2, {0x2, 0x4}, 0x6},
    };
    for (const Case& c : cases) {
        const KivModuleConfig config{48000, 256, c.channels, 48000, 256, 2};
        const auto compiled = Compile(config, 50.0f, c.mask);
        std::vector<std::uint32_t> expected = c.map;
        expected.resize(KivDownmixChannelMapSize, 0);
        EXPECT_EQ(std::vector<std::uint32_t>(std::begin(compiled.channelMap), std::end(compiled.channelMap)), expected);
        EXPECT_EQ(compiled.channelPositions, c.positions);
    }
    std::uint32_t map[KivDownmixChannelMapSize];
    DownmixBuildChannelMap(map, 0x3FFFF, 12);  // every bit: only the first 12 codes
    EXPECT_EQ(map[11], 0x80000u);
    // A single channel gets code 0x1, not the 0x2 that bit 0 gives in the cases above. The array
    // still holds twelve codes from the previous call, so a zero in entry 1 shows that unused
    // entries are cleared.
    DownmixBuildChannelMap(map, 63, 1);
    EXPECT_EQ(map[0], 0x1u);
    EXPECT_EQ(map[1], 0u);
}

TEST(DownmixImages, RoundTripsAndSizes)
{
    const KivDownmixParameters params{12.5f, KivDownmixMask71};
    std::uint64_t size = 0;
    ASSERT_EQ(kivDownmixGetParametersImageSize(&params, &size), 0);
    ASSERT_EQ(size, 48u);
    std::vector<std::uint8_t> unco(size);
    ASSERT_EQ(kivDownmixWriteParametersImage(unco.data(), &params), 0);
    // From here size holds the size of the record, 8 bytes, no longer that of the image, so later
    // calls take the image length from the vector.
    ASSERT_EQ(kivDownmixGetParametersSizeFromImage(unco.data(), unco.size(), &size), 0);
    EXPECT_EQ(size, 8u);
    KivDownmixParameters read{};
    ASSERT_EQ(kivDownmixReadParametersImage(unco.data(), unco.size(), &read, sizeof read), 0);
    EXPECT_EQ(std::memcmp(&read, &params, sizeof read), 0);
    // An image one byte short must be refused.
    EXPECT_NE(kivDownmixReadParametersImage(unco.data(), unco.size() - 1, &read, sizeof read), 0);

    const KivModuleConfig config{44100, 512, 8, 44100, 512, 2};
    const auto compiled = Compile(config, 20.0f, KivDownmixMask71);
    ASSERT_EQ(kivDownmixGetCompiledParametersImageSize(&compiled, &size), 0);
    ASSERT_EQ(size, 124u);
    std::vector<std::uint8_t> comp(size);
    ASSERT_EQ(kivDownmixWriteCompiledParametersImage(comp.data(), &compiled), 0);
    ASSERT_EQ(kivDownmixGetCompiledParametersSizeFromImage(comp.data(), comp.size(), &size), 0);
    EXPECT_EQ(size, 96u);
    KivDownmixCompiledParameters back{};
    ASSERT_EQ(kivDownmixReadCompiledParametersImage(comp.data(), comp.size(), &back, sizeof back), 0);
    EXPECT_EQ(std::memcmp(&back, &compiled, sizeof back), 0);
    // The image is whole here, but the destination is one byte too small for the record.
    EXPECT_EQ(kivDownmixReadCompiledParametersImage(comp.data(), comp.size(), &back, sizeof back - 1), -1005006);
    // A parameters image must not pass for a compiled one.
    EXPECT_NE(kivDownmixGetCompiledParametersSizeFromImage(unco.data(), unco.size(), &size), 0);
}

}  // namespace
