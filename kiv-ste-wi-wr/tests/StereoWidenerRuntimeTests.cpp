// The stereo widener at run time: latency, the filter-swap ramp, the enable
// and disable cross-fades, the channels it leaves alone, refused updates and
// non-finite input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "kiv/ox7u/FilterChunk.h"
#include "StereoWidenerTestSupport.h"

namespace {

using namespace StereoWidenerTest;
namespace C = Kiv::Ox7u::FilterChunk;
using Streams = std::vector<std::vector<float>>;

// Runs wrapper instances block by block and judges them by the collected output streams. A test
// compiles a record, initialises a Widener with it, switches or updates it between Block calls,
// and then examines the samples. Many tests feed a constant 1 into the third channel, which the
// filters leave alone, so that its output is the swap gain itself. MaxStep gives the largest
// change between neighbouring samples from index `from` up to `to`, including the step into
// `from`; sample 0 has no predecessor, so the scan starts at 1 at the earliest.
float MaxStep(const std::vector<float>& x, std::size_t from, std::size_t to)
{
    float worst = 0.0f;
    for (std::size_t i = std::max<std::size_t>(from, 1); i < to && i < x.size(); ++i) {
        worst = std::max(worst, std::fabs(x[i] - x[i - 1]));
    }
    return worst;
}

TEST(StereoWidenerRuntime, LatencyIsTheFirstSectionsDelayWhileEnabled)
{
    // A delay of 40 frames at 48000 Hz is 36.75 frames at 44100 Hz, which truncates to 36;
    // rounding would give 37.
    const struct {
        std::uint32_t rate, frames;
    } cases[] = {{48000, 40}, {44100, 36}, {96000, 80}, {192000, 160}};
    for (const auto& c : cases) {
        for (std::uint32_t mode = 0; mode < 2; ++mode) {
            SCOPED_TRACE(::testing::Message() << c.rate << " Hz, mode " << mode);
            Widener w(Config(c.rate), {50.0f, mode});
            ASSERT_EQ(w.initResult, 0);
            std::uint32_t latency = 0;
            ASSERT_EQ(kivStereoWidenerWrapperGetLatency(w.inst(), &latency), 0);
            EXPECT_EQ(latency, c.frames);
            // The same from the chunk's first section header: rate x ms / 1000, truncated.
            const Compiled compiled = Compile(Config(c.rate), {50.0f, mode});
            const std::uint8_t* section = compiled.record()->inner->header.data + C::kHeadBytes;
            // Multiplied in float and in this order: near a whole number such as 40, a difference
            // in the last bit would cost a frame after truncation.
            EXPECT_EQ(latency, static_cast<std::uint32_t>(static_cast<float>(c.rate) *
                                                          C::ReadF32(section + C::kSectionLatencyMs) * 0.001f));
            // No block is processed in this test, so the reported latency has to follow the
            // enabled state at once and not wait for the fade.
            ASSERT_EQ(kivStereoWidenerWrapperSetEnabled(w.inst(), false), 0);
            ASSERT_EQ(kivStereoWidenerWrapperGetLatency(w.inst(), &latency), 0);
            EXPECT_EQ(latency, 0u);
        }
    }
}

// A third channel of constant 1 shows the swap ramp alone.
TEST(StereoWidenerRuntime, SwapRampsToSilenceAndBackOverWholeBlocks)
{
    // Each ramp is 0.15 s rounded to whole blocks, with one block as the minimum. At 48000 Hz that
    // is 7200 samples: 28.125 blocks of 256 become 28, or 7168 samples, while 225 blocks of 32 fit
    // exactly. At 192000 Hz, 112.5 blocks become 113, or 28928 samples.
    const struct {
        std::uint32_t rate, frames, rampSamples;
    } cases[] = {
        {48000, 256, 7168},
        {48000, 1024, 7168},
        {48000, 32, 7200},
        {192000, 256, 28928},
        // 0.15 s is less than half a block: one block each way.
        {44100, 32768, 32768},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.rate << " Hz, " << c.frames << " frames");
        const KivModuleConfig config = Config(c.rate, c.frames, 3);
        Widener w(config, {50.0f, 0});
        ASSERT_EQ(w.initResult, 0);
        const Compiled other = Compile(config, {50.0f, 1});
        // Requested before the first block, so the fall starts at sample 0 of the stream and the
        // indices below need no offset.
        ASSERT_EQ(kivStereoWidenerWrapperSetCompiledParameters(w.inst(), other.record()), 0);
        Streams out;
        auto input = [&](std::uint32_t ch, std::uint64_t n) { return ch == 2 ? 1.0f : Sine(c.rate, ch, n); };
        // Both ramps and three more blocks: for 7168 samples in blocks of 256 that is 56 + 3 = 59.
        const std::uint32_t blocks = 2 * c.rampSamples / c.frames + 3;
        for (std::uint32_t b = 0; b < blocks; ++b) ASSERT_EQ(w.Block(input, out), 0);
        const std::vector<float>& gain = out[2];
        const float step = 1.0f / static_cast<float>(c.rampSamples);
        EXPECT_GE(*std::min_element(gain.begin(), gain.end()), 0.0f) << "the gain never falls below 0";
        EXPECT_LE(*std::max_element(gain.begin(), gain.end()), 1.0f);
        // The slack covers float rounding in the gain; a jump at a block boundary or at the
        // turning point would exceed it.
        EXPECT_LE(MaxStep(gain, 0, gain.size()), step * 1.001f + 1e-6f) << "the ramp moves one step a sample";
        // Silence after the fall, over the whole output.
        const std::size_t bottom = c.rampSamples - 1;
        EXPECT_LT(gain[bottom], 2e-4f);
        // Half a ramp before the bottom the gain should be near 0.5, which rules out an early drop
        // to silence.
        EXPECT_GT(gain[bottom - c.rampSamples / 2], 0.45f);
        for (std::uint32_t ch = 0; ch < 2; ++ch) EXPECT_LT(std::fabs(out[ch][bottom]), 1e-3f);
        // Back at 1 one ramp later, and steady from then on.
        const std::size_t top = 2 * std::size_t{c.rampSamples} + c.frames;
        // The check starts one block after the second ramp, which leaves two blocks that must be
        // exactly 1.
        for (std::size_t i = top; i < gain.size(); ++i) ASSERT_EQ(gain[i], 1.0f) << "sample " << i;
    }
}

TEST(StereoWidenerRuntime, SameSetAgainStartsNoRamp)
{
    const KivModuleConfig config = Config(48000, 256, 3);
    Widener w(config, {50.0f, 0});
    ASSERT_EQ(w.initResult, 0);
    // Same mode but another smoothing value, compiled into separate memory: the instance must
    // recognise the filter set as unchanged although the record and its address differ.
    const Compiled same = Compile(config, {20.0f, 0});
    ASSERT_EQ(kivStereoWidenerWrapperSetCompiledParameters(w.inst(), same.record()), 0);
    Streams out;
    auto input = [](std::uint32_t ch, std::uint64_t n) { return ch == 2 ? 1.0f : Sine(48000, ch, n); };
    // 40 blocks are 10240 samples, longer than a fall of 7168, so a ramp that began a few blocks
    // late would show as well.
    for (int b = 0; b < 40; ++b) ASSERT_EQ(w.Block(input, out), 0);
    for (const float g : out[2]) ASSERT_EQ(g, 1.0f);
}

TEST(StereoWidenerRuntime, ChannelsFromTheThirdOnPassUntouched)
{
    for (const std::uint32_t channels : {3u, 6u, 8u}) {
        SCOPED_TRACE(::testing::Message() << channels << " channels");
        const KivModuleConfig config = Config(44100, 512, channels);
        // Starts disabled, so the stream passes through both fades and both steady states in one
        // run.
        Widener w(config, {30.0f, 1}, false);
        ASSERT_EQ(w.initResult, 0);
        auto input = [](std::uint32_t ch, std::uint64_t n) { return Sine(44100, ch, n); };
        Streams out;
        // Disabled, fading in, enabled, fading out, disabled.
        for (int b = 0; b < 10; ++b) ASSERT_EQ(w.Block(input, out), 0);
        ASSERT_EQ(kivStereoWidenerWrapperSetEnabled(w.inst(), true), 0);
        for (int b = 0; b < 60; ++b) ASSERT_EQ(w.Block(input, out), 0);
        ASSERT_EQ(kivStereoWidenerWrapperSetEnabled(w.inst(), false), 0);
        for (int b = 0; b < 60; ++b) ASSERT_EQ(w.Block(input, out), 0);
        for (std::uint32_t ch = 2; ch < channels; ++ch) {
            // Compared exactly: the input function gives the same float for the same index, so
            // even a multiplication by a gain slightly off 1 would fail.
            for (std::size_t n = 0; n < out[ch].size(); ++n) ASSERT_EQ(out[ch][n], input(ch, n)) << ch << ", " << n;
        }
        // The front pair was rendered meanwhile.
        const std::size_t enabledAt = 40 * 512;
        // Sample 20480 lies 30 blocks after the enable call and well before the disable call. The
        // differences of both channels are added so that one of them crossing its input at that
        // instant doesn't fail the test.
        EXPECT_GT(std::fabs(out[0][enabledAt] - input(0, enabledAt)) + std::fabs(out[1][enabledAt] - input(1, enabledAt)),
                  1e-3f);
    }
}

// Sines on the pair: a switch shows as a step well above the signals' own
// sample-to-sample change; a fade shows none, and reaches its end gradually.
TEST(StereoWidenerRuntime, EnableAndDisableCrossFadeWithoutAStep)
{
    for (const bool enable : {false, true}) {
        SCOPED_TRACE(enable ? "enabling" : "disabling");
        const std::uint32_t frames = 256;
        // Begins in the opposite state, so that the SetEnabled call below is a real change.
        Widener w(Config(48000, frames), {50.0f, 0}, !enable);
        ASSERT_EQ(w.initResult, 0);
        auto input = [](std::uint32_t ch, std::uint64_t n) { return Sine(48000, ch, n); };
        Streams out;
        const int before = 40, after = 80;
        for (int b = 0; b < before; ++b) ASSERT_EQ(w.Block(input, out), 0);
        ASSERT_EQ(kivStereoWidenerWrapperSetEnabled(w.inst(), enable), 0);
        for (int b = 0; b < after; ++b) ASSERT_EQ(w.Block(input, out), 0);
        // The first sample after the switch, 40 × 256 = 10240.
        const std::size_t at = std::size_t{before} * frames, end = out[0].size();
        for (std::uint32_t ch = 0; ch < 2; ++ch) {
            SCOPED_TRACE(::testing::Message() << "channel " << ch);
            std::vector<float> dry(end);
            for (std::size_t n = 0; n < end; ++n) dry[n] = input(ch, n);
            // The steady wet signal is the one on the enabled side.
            const std::size_t wetFrom = enable ? end - 20 * frames : 10 * frames;
            // When disabling, the wet range runs from block 10 to the switch, which keeps the
            // start of the stream out of the reference.
            const std::size_t wetTo = enable ? end : at;
            const float steady = std::max(MaxStep(dry, 0, end), MaxStep(out[ch], wetFrom, wetTo));
            // The window opens one block before the switch so that the step across the boundary is
            // included. Channel 0 changes by at most about 0.5 × 2π × 440 / 48000 = 0.029 a
            // sample, so its limit is at least about 0.063.
            EXPECT_LE(MaxStep(out[ch], at - frames, at + 20 * frames), 1.5f * steady + 0.02f);
            // The difference from the input moves block by block, not at once.
            auto distance = [&](std::size_t block) {
                // The mean absolute difference from the input over one block: 0 when all dry, near
                // wetDistance when all wet.
                double sum = 0.0;
                for (std::size_t n = block * frames; n < (block + 1) * frames; ++n) sum += std::fabs(out[ch][n] - dry[n]);
                return sum / frames;
            };
            const double wetDistance = enable ? distance(before + after - 1) : distance(before - 1);
            // Without a clear difference between wet and dry, the two fractions below would prove
            // nothing.
            ASSERT_GT(wetDistance, 0.05);
            // One pair of bounds serves both directions: this value has begun to rise from 0 when
            // enabling and to fall from wetDistance when disabling.
            const double firstAfter = distance(before);
            EXPECT_GT(firstAfter, 0.05 * wetDistance) << "the first block after the switch is not all dry";
            EXPECT_LT(firstAfter, 0.95 * wetDistance) << "the first block after the switch is not all wet";
        }
        if (!enable) {
            // Settled: the input again, sample for sample.
            for (std::size_t n = end - 10 * frames; n < end; ++n) ASSERT_EQ(out[0][n], input(0, n));
        }
    }
}

// A swap under way when the effect is disabled completes; nothing of it is
// left to jump in when the effect comes back.
TEST(StereoWidenerRuntime, SwapUnderWayCompletesWhenDisabled)
{
    const KivModuleConfig config = Config(48000, 256, 3);
    Widener w(config, {10.0f, 0});
    ASSERT_EQ(w.initResult, 0);
    const Compiled other = Compile(config, {10.0f, 1});
    ASSERT_EQ(kivStereoWidenerWrapperSetCompiledParameters(w.inst(), other.record()), 0);
    auto input = [](std::uint32_t ch, std::uint64_t n) { return ch == 2 ? 1.0f : Sine(48000, ch, n); };
    Streams out;
    // 4 blocks are 1024 of the 7168 samples of the fall, so the gain is near 0.86 when the effect
    // is disabled.
    for (int b = 0; b < 4; ++b) ASSERT_EQ(w.Block(input, out), 0);
    ASSERT_LT(out[2].back(), 0.9f) << "the ramp is under way";
    ASSERT_EQ(kivStereoWidenerWrapperSetEnabled(w.inst(), false), 0);
    // 25600 samples, more than the 13312 left of the fall and rise, so the swap has time to finish
    // while disabled.
    for (int b = 0; b < 100; ++b) ASSERT_EQ(w.Block(input, out), 0);
    ASSERT_EQ(kivStereoWidenerWrapperSetEnabled(w.inst(), true), 0);
    for (int b = 0; b < 100; ++b) ASSERT_EQ(w.Block(input, out), 0);
    // Taken over the whole stream, so a jump of the gain at either SetEnabled call would be
    // caught.
    EXPECT_LE(MaxStep(out[2], 0, out[2].size()), 1.0f / 7168 + 1e-6f);
    EXPECT_EQ(out[2].back(), 1.0f);
    std::uint32_t latency = 0;
    ASSERT_EQ(kivStereoWidenerWrapperGetLatency(w.inst(), &latency), 0);
    EXPECT_EQ(latency, 40u);
}

TEST(StereoWidenerRuntime, RefusedUpdateLeavesTheRunningSetAndState)
{
    const KivModuleConfig config = Config(48000, 256, 3);
    // A const integer with a constant initialiser can be read in the lambdas below without a
    // capture, which they must not have to convert to the plain function pointer `damage`.
    const std::int32_t capacity = 49472;  // round32(F) at 48000 Hz
    // Each case damages one field of an otherwise valid record. Bad contents of the inner record
    // give -1006000, while a null inner pointer and a set reserved word have codes of their own.
    const struct {
        const char* what;
        void (*damage)(KivStereoWidenerWrapperCompiledParameters*);
        KivModuleResult expected;
    } cases[] = {
        {"filter bytes beyond the CHAN area",
         [](KivStereoWidenerWrapperCompiledParameters* r) { r->inner->header.filterBytes = capacity + 32; }, -1006000},
        {"negative filter bytes",
         [](KivStereoWidenerWrapperCompiledParameters* r) { r->inner->header.filterBytes = -4; }, -1006000},
        {"chunk size word beyond the filter bytes",
         [](KivStereoWidenerWrapperCompiledParameters* r) {
             C::WriteU32(r->inner->header.data, static_cast<std::uint32_t>(r->inner->header.filterBytes) + 4);
         },
         -1006000},
        {"coefficient not finite",
         [](KivStereoWidenerWrapperCompiledParameters* r) {
             r->inner->crossFadeCoefficient = std::numeric_limits<float>::quiet_NaN();
         },
         -1006000},
        {"no inner record", [](KivStereoWidenerWrapperCompiledParameters* r) { r->inner = nullptr; }, -1003000},
        {"reserved word set", [](KivStereoWidenerWrapperCompiledParameters* r) { r->reserved = 1; }, -1003008},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Widener w(config, {50.0f, 0});
        // The twin gets the same input but no update, and so shows what an undisturbed instance
        // puts out.
        Widener twin(config, {50.0f, 0});
        ASSERT_EQ(w.initResult, 0);
        // Mode 1 is a different filter set from the running one, so an update accepted even in
        // part could start a swap ramp.
        Compiled update = Compile(config, {50.0f, 1});
        c.damage(update.record());
        EXPECT_EQ(kivStereoWidenerWrapperSetCompiledParameters(w.inst(), update.record()), c.expected);
        // A fresh instance refuses the same record.
        std::uint64_t size = 0;
        ASSERT_EQ(kivStereoWidenerWrapperGetInstanceSize(&config, &size), 0);
        AlignedMemory memory(size);
        EXPECT_EQ(kivStereoWidenerWrapperInit(memory.inst(), &config, update.record(), true), c.expected);
        auto input = [](std::uint32_t ch, std::uint64_t n) { return ch == 2 ? 1.0f : Sine(48000, ch, n); };
        Streams out, expected;
        // 10240 samples, longer than a whole fall, with the constant third channel exposing the
        // gain.
        for (int b = 0; b < 40; ++b) {
            ASSERT_EQ(w.Block(input, out), 0);
            ASSERT_EQ(twin.Block(input, expected), 0);
        }
        // Exact equality over all three channels, so state disturbed by the refused call can't
        // hide in a tolerance.
        EXPECT_EQ(out, expected) << "the update changed the running instance";
    }
}

TEST(StereoWidenerRuntime, RecordWithoutAFilterSetPassesTheInput)
{
    const KivModuleConfig config = Config(48000, 256, 2);
    Compiled none = Compile(config, {50.0f, 0});
    // Zero bytes is a valid record meaning no filters, unlike the negative count refused with
    // -1006000 above.
    none.record()->inner->header.filterBytes = 0;
    std::uint64_t size = 0;
    ASSERT_EQ(kivStereoWidenerWrapperGetInstanceSize(&config, &size), 0);
    AlignedMemory memory(size);
    // Initialised by hand because Widener compiles its own record and offers no way to alter it
    // before init.
    ASSERT_EQ(kivStereoWidenerWrapperInit(memory.inst(), &config, none.record(), true), 0);
    AlignedMemory buffers(2 * 256 * 4);
    // Two channels of 256 floats back to back; the second starts 1024 bytes in.
    float* ch[2] = {reinterpret_cast<float*>(buffers.bytes()), reinterpret_cast<float*>(buffers.bytes()) + 256};
    for (std::uint32_t i = 0; i < 256; ++i) {
        ch[0][i] = Sine(48000, 0, i);
        ch[1][i] = Sine(48000, 1, i);
    }
    // Processing is in place, so the expected values are computed again from Sine.
    ASSERT_EQ(kivStereoWidenerWrapperProcess(memory.inst(), ch), 0);
    for (std::uint32_t i = 0; i < 256; ++i) {
        ASSERT_EQ(ch[0][i], Sine(48000, 0, i));
        ASSERT_EQ(ch[1][i], Sine(48000, 1, i));
    }
    // Starts at 7 so that the 0 expected below must have been written by the call.
    std::uint32_t latency = 7;
    ASSERT_EQ(kivStereoWidenerWrapperGetLatency(memory.inst(), &latency), 0);
    EXPECT_EQ(latency, 0u);
}

TEST(StereoWidenerRuntime, NonFiniteInputLeavesLaterBlocksFinite)
{
    const float inf = std::numeric_limits<float>::infinity();
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), inf, -inf}) {
        SCOPED_TRACE(bad);
        Widener w(Config(48000, 256, 3), {50.0f, 0});
        ASSERT_EQ(w.initResult, 0);
        Streams out;
        // Sample 17 of block 3, well inside the stream, so the filters already hold history when
        // the bad value arrives.
        const std::uint64_t poisoned = 3 * 256 + 17;
        auto input = [&](std::uint32_t ch, std::uint64_t n) { return n == poisoned ? bad : Sine(48000, ch, n); };
        for (int b = 0; b < 60; ++b) ASSERT_EQ(w.Block(input, out), 0);
        // The whole stream of the front pair is checked, including the block with the bad sample.
        // The third channel gets that sample too but is not held to this.
        for (std::uint32_t ch = 0; ch < 2; ++ch) {
            for (std::size_t n = 0; n < out[ch].size(); ++n) ASSERT_TRUE(std::isfinite(out[ch][n])) << ch << ", " << n;
        }
        // The rendering goes on at the input's level.
        float peak = 0.0f;
        for (std::size_t n = out[0].size() - 2560; n < out[0].size(); ++n) peak = std::max(peak, std::fabs(out[0][n]));
        // Finite output alone would also be met by permanent silence; the last ten blocks must
        // still carry signal from an input of amplitude 0.5.
        EXPECT_GT(peak, 0.05f);
    }
}

}  // namespace
