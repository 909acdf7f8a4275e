// The conformance suite's tests, compiled once: every test executable that
// instantiates the suite links kiv-module-conformance.
#include "kiv/testing/ModuleConformance.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Kiv::Testing {

namespace {

// Rounds up to whole blocks: a latency of 300 frames in blocks of 256 gives 2, and no latency
// gives 0. `frames` must not be 0.
std::uint32_t LatencyBlocks(const ModuleUnderTest& m, KivModuleInst* inst, std::uint32_t frames)
{
    std::uint32_t latency = 0;
    EXPECT_EQ(m.getCurrentLatency(inst, &latency), 0);
    return (latency + frames - 1) / frames;
}

bool AllFinite(const std::vector<float>& x)
{
    return std::all_of(x.begin(), x.end(), [](float v) { return std::isfinite(v); });
}

// Each channel's energy within 1 dB of the other block's.
bool WithinOneDb(const std::vector<float>& got, const std::vector<float>& want, std::size_t frames)
{
    // The samples lie channel after channel, so channel 1 of a 256-frame block is samples 256 to
    // 511.
    for (std::size_t ch = 0; ch < got.size() / frames; ++ch) {
        // The tiny start value keeps the quotient and the logarithm defined for silence: two
        // silent channels compare as 0 dB apart.
        double a = 1e-30, b = 1e-30;
        for (std::size_t i = ch * frames; i < (ch + 1) * frames; ++i) {
            a += double(got[i]) * got[i];
            b += double(want[i]) * want[i];
        }
        // Written as a negated comparison so that a NaN level fails: NaN <= 1.0 is false, and the
        // block counts as off.
        if (!(std::fabs(10.0 * std::log10(a / b)) <= 1.0)) return false;
    }
    return true;
}

}  // namespace

std::string ModuleName(const ::testing::TestParamInfo<ModuleUnderTest>& info) { return info.param.name; }

TEST_P(ModuleConformance, InstanceSizeIsAMultipleOf32AndNeedsItsArguments) {
    for (const auto& config : {M().config, M().otherRateConfig}) {
        const std::uint64_t size = InstanceSize(config);
        EXPECT_GT(size, 0u);
        EXPECT_EQ(size % 32, 0u);
    }
    std::uint64_t size = 0;
    EXPECT_EQ(M().getInstanceSize(nullptr, &size), -1003000);
    EXPECT_EQ(M().getInstanceSize(&M().config, nullptr), -1003000);
}

TEST_P(ModuleConformance, MarkerIsHeldExactlyWhileInitialised) {
    AlignedMemory memory(InstanceSize(M().config));
    // Without this check, the single marker found after init would not prove that init wrote it.
    EXPECT_TRUE(MarkerOffsets(memory).empty());
    const auto compiled = Compiled(M().config);
    ASSERT_EQ(M().init(memory.inst(), &M().config, compiled.data(), true), 0);
    EXPECT_EQ(MarkerOffsets(memory).size(), 1u);
    ASSERT_EQ(M().release(memory.inst()), 0);
    EXPECT_TRUE(MarkerOffsets(memory).empty());
}

TEST_P(ModuleConformance, InstanceOffAThirtyTwoByteBoundaryIsRefused) {
    const auto compiled = Compiled(M().config);
    // Places the instance 16 bytes off a 32-byte boundary; the memory is otherwise as large as
    // init needs.
    AlignedMemory misaligned(InstanceSize(M().config), 16);
    EXPECT_EQ(M().init(misaligned.inst(), &M().config, compiled.data(), true), -1001000);
    EXPECT_TRUE(MarkerOffsets(misaligned).empty());
    ChannelBlock block(M().config);
    const auto before = block.Samples();
    // This instance was never initialised, yet the answer is the alignment code and not -1002000:
    // the module has to check the address before it looks for the marker.
    EXPECT_EQ(M().process(misaligned.inst(), block.channels()), -1001000);
    EXPECT_EQ(block.Samples(), before);
}

TEST_P(ModuleConformance, ChannelBufferOffAThirtyTwoByteBoundaryIsRefused) {
    auto memory = Initialised();
    ChannelBlock block(M().config);
    std::vector<float*> channels(block.channels(), block.channels() + M().config.inputChannelCount);
    // The 4 extra floats are the 16 bytes by which the buffer is shifted below, so it still holds
    // a full channel.
    AlignedMemory shifted((M().config.inputFrameCount + 4) * sizeof(float), 0);
    // Only the last pointer is off the boundary, so with several channels a module that checks
    // just the first one fails here.
    channels.back() = reinterpret_cast<float*>(shifted.bytes() + 16);
    const auto before = block.Samples();
    EXPECT_EQ(M().process(memory->inst(), channels.data()), -1001000);
    EXPECT_EQ(block.Samples(), before) << "a refused block is left untouched";
}

TEST_P(ModuleConformance, SecondInitIsRefusedAndTheFirstKeepsWorking) {
    auto memory = Initialised();
    // A second instance in the same state serves as the reference: equal output for equal input
    // shows that the refused init changed nothing that is heard.
    auto twin = Initialised();
    // Taken and compared before any block is processed, as processing may change the instance's
    // own state.
    const std::vector<std::uint8_t> before(memory->bytes(), memory->bytes() + memory->size());
    const auto compiled = Compiled(M().config);
    // Passes false where the first init had the instance enabled, so that getEnabled at the end
    // shows whether the refused call took effect.
    EXPECT_EQ(M().init(memory->inst(), &M().config, compiled.data(), false), -1002001);
    EXPECT_EQ(std::vector<std::uint8_t>(memory->bytes(), memory->bytes() + memory->size()), before);
    EXPECT_EQ(ProcessBlock(memory->inst(), 5), ProcessBlock(twin->inst(), 5));
    bool enabled = false;
    EXPECT_EQ(M().getEnabled(memory->inst(), &enabled), 0);
    EXPECT_TRUE(enabled);
}

TEST_P(ModuleConformance, InitOnMemoryThatIsNotZeroIsRefused) {
    const std::uint64_t size = InstanceSize(M().config);
    const auto compiled = Compiled(M().config);
    // Where the marker lives: a stray byte there is cleared with the marker.
    std::vector<std::size_t> marker;
    {
        AlignedMemory probe(size);
        ASSERT_EQ(M().init(probe.inst(), &M().config, compiled.data(), true), 0);
        marker = MarkerOffsets(probe);
        ASSERT_EQ(marker.size(), 1u);
    }
    // The marker takes 8 bytes from its offset on.
    auto inMarker = [&](std::size_t at) { return at >= marker[0] && at < marker[0] + 8; };
    // The first, the middle and the last byte, so a check that covers only part of the memory is
    // noticed.
    for (std::size_t at : {std::size_t{0}, std::size_t(size / 2), std::size_t(size - 1)}) {
        // Steps over the marker: with the marker at offset 0, the stray byte goes to offset 8.
        if (inMarker(at)) at += 8;
        AlignedMemory memory(size);
        memory.bytes()[at] = 0x01;
        EXPECT_EQ(M().init(memory.inst(), &M().config, compiled.data(), true), -1001003) << "byte " << at;
        EXPECT_TRUE(MarkerOffsets(memory).empty());
        bool enabled;
        // The refused init must not count as one, so calls on this memory answer as they do for an
        // instance never initialised.
        EXPECT_EQ(M().getEnabled(memory.inst(), &enabled), -1002000);
    }
}

TEST_P(ModuleConformance, ReleasedInstanceAnswersNotInitialisedUntilZeroedAndInitialisedAgain) {
    auto memory = Initialised();
    const auto compiled = Compiled(M().config);
    ASSERT_EQ(M().release(memory->inst()), 0);

    ChannelBlock block(M().config);
    // Kept to show that a process call that is refused does not write to the block.
    const auto before = block.Samples();
    bool enabled;
    std::uint32_t latency;
    EXPECT_EQ(M().process(memory->inst(), block.channels()), -1002000);
    EXPECT_EQ(block.Samples(), before);
    EXPECT_EQ(M().reset(memory->inst()), -1002000);
    EXPECT_EQ(M().getEnabled(memory->inst(), &enabled), -1002000);
    EXPECT_EQ(M().getCurrentLatency(memory->inst(), &latency), -1002000);
    EXPECT_EQ(M().setCompiledParameters(memory->inst(), compiled.data()), -1002000);
    // A second release is refused like the other calls; it does not pass as a harmless repeat.
    EXPECT_EQ(M().release(memory->inst()), -1002000);

    EXPECT_EQ(M().init(memory->inst(), &M().config, compiled.data(), true), -1001003) << "memory is no longer zero";
    // Release leaves bytes behind, and init accepts only zeroed memory. Reusing an instance
    // therefore takes release, zeroing and init, in that order.
    memory->Zero();
    EXPECT_EQ(M().init(memory->inst(), &M().config, compiled.data(), true), 0);
}

TEST_P(ModuleConformance, FreshZeroedMemoryIsNotInitialised) {
    AlignedMemory memory(InstanceSize(M().config));
    ChannelBlock block(M().config);
    const auto before = block.Samples();
    // Zeroed memory carries no marker, so it gets the same code as a released instance.
    EXPECT_EQ(M().process(memory.inst(), block.channels()), -1002000);
    EXPECT_EQ(block.Samples(), before);
    EXPECT_EQ(M().release(memory.inst()), -1002000);
}

TEST_P(ModuleConformance, CompiledRecordForAnotherRateIsRefusedAndTheOldOneStays) {
    auto memory = Initialised();
    auto twin = Initialised();
    const auto other = Compiled(M().otherRateConfig);
    // The code expected here differs by module, so it comes from the module's own description.
    EXPECT_EQ(M().setCompiledParameters(memory->inst(), other.data()), M().rateMismatch);
    // Compared with a twin that never saw the other record, which shows that the old parameters
    // are still the ones in use.
    EXPECT_EQ(ProcessBlock(memory->inst(), 9), ProcessBlock(twin->inst(), 9));

    AlignedMemory fresh(InstanceSize(M().config));
    // The same record is refused at init too, and no marker may remain to make the memory pass for
    // an instance.
    EXPECT_EQ(M().init(fresh.inst(), &M().config, other.data(), true), M().rateMismatch);
    EXPECT_TRUE(MarkerOffsets(fresh).empty());
}

TEST_P(ModuleConformance, NullArgumentsAreRefused) {
    auto memory = Initialised();
    const auto compiled = Compiled(M().config);
    ChannelBlock block(M().config);
    bool enabled;
    std::uint32_t latency;
    // Large enough and never initialised, so in the calls below the null argument is the one thing
    // left for init to refuse.
    AlignedMemory fresh(InstanceSize(M().config));
    EXPECT_EQ(M().init(nullptr, &M().config, compiled.data(), true), -1003000);
    EXPECT_EQ(M().init(fresh.inst(), nullptr, compiled.data(), true), -1003000);
    EXPECT_EQ(M().init(fresh.inst(), &M().config, nullptr, true), -1003000);
    EXPECT_EQ(M().process(nullptr, block.channels()), -1003000);
    EXPECT_EQ(M().process(memory->inst(), nullptr), -1003000);
    EXPECT_EQ(M().reset(nullptr), -1003000);
    EXPECT_EQ(M().release(nullptr), -1003000);
    EXPECT_EQ(M().getEnabled(nullptr, &enabled), -1003000);
    EXPECT_EQ(M().getEnabled(memory->inst(), nullptr), -1003000);
    EXPECT_EQ(M().getCurrentLatency(nullptr, &latency), -1003000);
    EXPECT_EQ(M().getCurrentLatency(memory->inst(), nullptr), -1003000);
    EXPECT_EQ(M().setCompiledParameters(nullptr, compiled.data()), -1003000);
    EXPECT_EQ(M().setCompiledParameters(memory->inst(), nullptr), -1003000);
    // The instance is unharmed by all of this.
    EXPECT_EQ(M().getEnabled(memory->inst(), &enabled), 0);
}

TEST_P(ModuleConformance, NonFiniteSampleLeavesLaterBlocksFiniteAndSettlesAsAFreshInstance)
{
    // A memory length of 0 means the module states none, so there is no block from which a
    // comparison with a fresh instance could start.
    if (M().memoryBlocks == 0) GTEST_SKIP() << M().name << " binds no memory length";
    const KivModuleConfig& config = M().config;
    const std::uint32_t frames = config.inputFrameCount;
    const std::uint32_t last = config.inputChannelCount - 1;
    // The blocks before the hit, the hit itself, the module's memory length, then 3 blocks that
    // are compared with a fresh instance.
    const std::uint32_t blocks = kPoisoned + 1 + M().memoryBlocks + 3;
    const float inf = std::numeric_limits<float>::infinity();
    // Covers NaN and both infinities at the start, inside and at the end of a block, on the first,
    // the last and all channels at once.
    const Hit cases[] = {
        {std::numeric_limits<float>::quiet_NaN(), 0, frames / 3},
        {inf, last, 0},
        {-inf, last, frames - 1},
        {std::numeric_limits<float>::quiet_NaN(), last, frames - 1},
        {std::numeric_limits<float>::quiet_NaN(), kEveryChannel, frames / 2},
    };
    for (const Hit& c : cases) {
        SCOPED_TRACE(::testing::Message() << "sample " << c.sample << " at channel " << c.channel << ", frame " << c.frame);
        auto hit = Initialised();
        std::unique_ptr<AlignedMemory> fresh;
        const std::uint32_t latencyBlocks = LatencyBlocks(M(), hit->inst(), frames);
        for (std::uint32_t b = 0; b < blocks; ++b) {
            const auto out = HitBlock(hit->inst(), b, c, c.sample);
            // Until the latency has passed, the bad sample may still be on its way out, so only
            // later blocks have to be finite. With a latency of 2 blocks, checking starts at the
            // third block after the hit.
            if (b > kPoisoned + latencyBlocks) {
                ASSERT_TRUE(AllFinite(out)) << "block " << b << " after the non-finite sample in block " << kPoisoned;
            }
            if (b <= kPoisoned) continue;
            // Made only after the hit, so its first block is the one that follows the bad sample.
            // It stands for an instance with no past at all.
            if (!fresh) fresh = Initialised();
            // Runs even while nothing is compared yet, so that the fresh instance has heard the
            // same blocks by the time the comparison starts. The input has to be the one HitBlock
            // uses for block b.
            const auto expected = ProcessBlock(fresh->inst(), 100 + b);
            if (b < kPoisoned + 1 + M().memoryBlocks) continue;
            float worst = 0.0f;
            // The largest difference over all channels. std::max keeps its first argument against
            // a NaN, so non-finite output is left to the AllFinite check above.
            for (std::size_t i = 0; i < out.size(); ++i) worst = std::max(worst, std::fabs(out[i] - expected[i]));
            EXPECT_LE(worst, M().settledTolerance) << "block " << b << " differs from a fresh instance's";
        }
    }
}

// A burst far above full scale moves the level and gain states no further
// than the same samples at full scale: the output is back at a fresh
// instance's level (within 1 dB on every channel, from then on) no later.
TEST_P(ModuleConformance, BurstAboveFullScaleSettlesNoLaterThanTheSameSamplesAtFullScale)
{
    if (M().burstBlocks == 0) GTEST_SKIP() << M().name << " binds no burst length";
    const KivModuleConfig& config = M().config;
    const std::uint32_t frames = config.inputFrameCount;
    const std::uint32_t last = config.inputChannelCount - 1;
    // The burst comes once the instance has settled (its fade-in over).
    const std::uint32_t at = M().memoryBlocks;
    // The settling blocks, the burst block and the blocks allowed for the return: 10 settling and
    // 20 return blocks make 31, numbered 0 to 30, with the burst in block 10.
    const std::uint32_t blocks = at + 1 + M().burstBlocks;
    // The optional last value is the number of samples hit, so the final case fills the whole
    // block. 1e15 squared is 1e30, still within the range of a float.
    const Hit cases[] = {
        {1e6f, 0, frames / 4},
        {-1e6f, last, frames - 1},
        {32768.0f, 0, frames / 3},
        {-32768.0f, kEveryChannel, frames / 2},
        {1e15f, 0, frames / 2, 10},
        {1e15f, kEveryChannel, 0, 10},
        {-1e15f, kEveryChannel, 0, frames},
    };
    for (const Hit& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.count << " x sample " << c.sample << " at channel " << c.channel
                                          << ", frame " << c.frame);
        auto burst = Initialised();
        auto full = Initialised();
        // Runs from block 0 beside the other two, unlike in the non-finite test, so all three are
        // past their fade-in when the burst comes.
        auto fresh = Initialised();
        const std::uint32_t latencyBlocks = LatencyBlocks(M(), burst->inst(), frames);
        // The first block from which each stays within 1 dB of the fresh one.
        std::uint32_t burstBack = 0, fullBack = 0;
        for (std::uint32_t b = 0; b < blocks; ++b) {
            const auto out = HitBlock(burst->inst(), b, c, c.sample, at);
            // The same place, sign and count with the size cut to 1: 1e6 becomes 1 and -32768
            // becomes -1. The time this twin takes to recover is the limit for the burst.
            const auto twin = HitBlock(full->inst(), b, c, std::copysign(1.0f, c.sample), at);
            const auto expected = ProcessBlock(fresh->inst(), 100 + b);
            if (b > at + latencyBlocks) {
                ASSERT_TRUE(AllFinite(out)) << "block " << b;
            }
            // The blocks before the burst are processed to build up state but are not judged.
            if (b < at) continue;
            // Overwritten at each block that is off, so it ends just after the last one: blocks
            // 10, 11 and 13 off give 14. A level that returns briefly and then leaves again is not
            // taken as settled, and 0 means it was never off.
            if (!WithinOneDb(out, expected, frames)) burstBack = b + 1;
            if (!WithinOneDb(twin, expected, frames)) fullBack = b + 1;
        }
        // A twin still off in the last block gives fullBack == blocks. The comparison below could
        // then not fail, so the case stops here.
        ASSERT_LT(fullBack, blocks) << "the full-scale twin is not back within burstBlocks";
        EXPECT_LE(burstBack, fullBack) << "back at a fresh instance's level from block " << burstBack
                                       << ", after the same samples at full scale from block " << fullBack;
    }
}

TEST_P(ModuleConformance, ListedFormatsCompileAndProcessEachChannelAsItsOwn)
{
    if (M().sampleRates.empty()) GTEST_SKIP() << M().name << " binds no stream formats";
    using Channel = ModuleUnderTest::Channel;
    for (const std::uint32_t rate : M().sampleRates) {
        // Runs through all counts from 1 to 8 and not just the listed ones, as the others have to
        // be refused.
        for (std::uint32_t channels = 1; channels <= 8; ++channels) {
            SCOPED_TRACE(::testing::Message() << rate << " Hz, " << channels << " channels");
            KivModuleConfig config = M().config;
            // A module with its own format function decides the whole configuration. Otherwise the
            // default one is kept, block length included, and only the rate and channel count
            // change on both sides.
            if (M().format) {
                config = M().format(rate, channels);
            } else {
                config.inputSampleRate = config.outputSampleRate = rate;
                config.inputChannelCount = config.outputChannelCount = channels;
            }
            const bool listed = std::find(M().channelCounts.begin(), M().channelCounts.end(), channels) !=
                                M().channelCounts.end();
            AlignedBytes compiled;
            // `r` keeps the first failure of compile, getInstanceSize and init, and later steps
            // are skipped. An unlisted count may thus be refused at any of the three, while a
            // listed one has to pass them all.
            KivModuleResult r = M().compile(config, compiled);
            std::uint64_t size = 0;
            if (r == 0) r = M().getInstanceSize(&config, &size);
            std::unique_ptr<AlignedMemory> memory;
            if (r == 0) {
                memory = std::make_unique<AlignedMemory>(size);
                r = M().init(memory->inst(), &config, compiled.data(), true);
            }
            if (!listed) {
                EXPECT_NE(r, 0) << "a channel count the module does not take is accepted";
                continue;
            }
            ASSERT_EQ(r, 0);
            const std::uint32_t frames = config.inputFrameCount;
            // Four blocks beyond the latency, so that the output holds signal that came from the
            // input.
            const std::uint32_t blocks = LatencyBlocks(M(), memory->inst(), frames) + 4;
            // The stream through a fresh instance, each channel its own noise;
            // `changed` draws channel `changed` from other noise.
            auto stream = [&](KivModuleInst* inst, std::uint32_t changed, std::vector<std::vector<float>>& in,
                              std::vector<std::vector<float>>& out) {
                // Cleared on each run, so the vectors hold one whole stream per channel, joined
                // from its blocks.
                in.assign(channels, {});
                out.assign(channels, {});
                for (std::uint32_t b = 0; b < blocks; ++b) {
                    // Seeded by rate, channel count and block, so two runs get identical input:
                    // 48000 Hz, 2 channels and block 3 give 336065.
                    ChannelBlock block(config, 7 * rate + 31 * channels + b);
                    // Passing `channels` itself, one past the last index, leaves the input
                    // unchanged; that is the base run.
                    if (changed < channels) {
                        ChannelBlock other(config, 5 * rate + 17 * channels + b);
                        // Replaces one channel and leaves the others sample for sample the same,
                        // so a difference in the output can only stem from that channel.
                        std::copy_n(other.channels()[changed], frames, block.channels()[changed]);
                    }
                    // The module works in place, so the input has to be copied before process
                    // overwrites it.
                    const auto before = block.Samples();
                    ASSERT_EQ(M().process(inst, block.channels()), 0) << "block " << b;
                    const auto after = block.Samples();
                    for (std::uint32_t c = 0; c < channels; ++c) {
                        in[c].insert(in[c].end(), before.begin() + c * frames, before.begin() + (c + 1) * frames);
                        out[c].insert(out[c].end(), after.begin() + c * frames, after.begin() + (c + 1) * frames);
                    }
                }
            };
            std::vector<std::vector<float>> in, out;
            stream(memory->inst(), channels, in, out);
            for (std::uint32_t c = 0; c < channels; ++c) {
                // Without a role function, each channel is expected to be processed.
                const Channel role = M().channelRole ? M().channelRole(channels, c) : Channel::Processed;
                if (role == Channel::Untouched) {
                    // Compared exactly: even a gain of 1 that rounds a single sample, or a delay,
                    // would fail.
                    EXPECT_EQ(out[c], in[c]) << "channel " << c << " is to pass untouched";
                    continue;
                }
                if (role == Channel::Silenced) {
                    EXPECT_TRUE(std::all_of(out[c].begin(), out[c].end(), [](float v) { return v == 0.0f; }))
                        << "channel " << c << " is to be silent";
                    continue;
                }
                ASSERT_TRUE(AllFinite(out[c])) << "channel " << c;
                // Another signal on input c moves output c more than any
                // other output: each processed channel carries its own input.
                AlignedMemory twin(size);
                // A new instance for each channel, because the first has state from the base run.
                // Reusing it would mix the effect of that state into the difference.
                ASSERT_EQ(M().init(twin.inst(), &config, compiled.data(), true), 0);
                std::vector<std::vector<float>> otherIn, otherOut;
                stream(twin.inst(), c, otherIn, otherOut);
                // Starts at an index no channel has, so a change that reaches no output at all
                // fails the check below as well.
                std::uint32_t moved = channels;
                double most = 0.0;
                for (std::uint32_t k = 0; k < channels; ++k) {
                    double energy = 0.0;
                    for (std::size_t t = 0; t < out[k].size(); ++t) {
                        // The energy of the difference between the two runs, summed over the whole
                        // stream, so the module's latency needs no correction.
                        const double d = double(otherOut[k][t]) - out[k][t];
                        energy += d * d;
                    }
                    // Strictly greater, so a tie goes to the lower channel and an output that did
                    // not change is never chosen.
                    if (energy > most) {
                        most = energy;
                        moved = k;
                    }
                }
                // Some leakage into other channels is allowed, as from a shared gain; what fails
                // is swapped channels or a mix in which another output moves more.
                EXPECT_EQ(moved, c) << "a change on input channel " << c << " shows most on output channel " << moved;
            }
        }
    }
}

}  // namespace Kiv::Testing
