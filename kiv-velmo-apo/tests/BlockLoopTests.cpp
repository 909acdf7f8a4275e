/*
 * Drives the block loop of the processing objects with numbered test frames and checks which frame
 * comes out where. The fixture configures an object's stream buffers, streams periods of chosen
 * sizes through it and compares the output with the input shifted by the expected delay. What ties
 * the tests together is that each accepted call takes in and gives out the same number of frames,
 * so the frames held in the two FIFOs stay constant unless a call outputs silence. Further tests
 * cover zero-length, silent, rejected and in-place periods, pass-through and the float mode, and
 * the last one checks the interleaving routines on their own.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "ApoTestSupport.h"
#include "KivFloatModeGuard.h"
#include "KivSampleRoutines.h"

namespace {
namespace BlockLoopTests {

constexpr std::uint32_t kBlock = 256;

// Streams periods of the given sizes through a locked object and collects
// what comes out, per period.
struct StreamRun {
    std::vector<std::vector<float>> outputs;  // interleaved, one entry per call
    std::vector<std::uint32_t> heldAfter;     // frames held in the FIFOs after each call
    // Sampled after each call, so a higher fill reached inside a call does not show here.
    std::uint32_t maxInputFill = 0;
};

// Callers pass the same object twice: `rt` runs the periods while `base` gives access to the
// FIFOs.
StreamRun Stream(KivApoBase& base, IAudioProcessingObjectRT& rt, std::uint32_t inChannels, std::uint32_t outChannels,
                 const std::vector<std::uint32_t>& periods) {
    StreamRun run;
    // Numbering starts at 0 in every run, so a second run on the same object does not continue the
    // first one's sample values.
    std::uint64_t frame = 0;
    for (const std::uint32_t n : periods) {
        Period period(TestFrames(frame, n, inChannels), n, outChannels);
        period.Run(rt);
        frame += n;
        // Holds for zero-length periods and for calls that output silence as well: both still
        // report their own length and a valid buffer.
        EXPECT_EQ(period.out.u32ValidFrameCount, n);
        EXPECT_EQ(period.out.u32BufferFlags, BUFFER_VALID);
        // Cuts off the spare sample that Period adds, so that size / channels gives the frame
        // count; a zero-length period leaves an empty entry.
        period.output.resize(std::size_t{n} * outChannels);
        run.outputs.push_back(period.output);
        run.heldAfter.push_back(base.HeldFrames());
        run.maxInputFill = std::max(run.maxInputFill, base.InputFifo().GetFillFrames());
        EXPECT_LE(base.InputFifo().GetFillFrames(), base.InputFifo().GetCapacityFrames());
        EXPECT_LE(base.OutputFifo().GetFillFrames(), base.OutputFifo().GetCapacityFrames());
    }
    return run;
}

class BlockLoop : public ::testing::Test {
protected:
    // Configures the buffers directly, without Initialize or LockForProcess. The channel counts
    // are kept because Run and ExpectDelayedInput size and read the buffers by them. A failed
    // assertion leaves only this helper, not the calling test.
    void Lock(std::uint32_t inChannels, std::uint32_t outChannels, std::uint32_t inMax, std::uint32_t outMax) {
        m_in = inChannels;
        m_out = outChannels;
        m_apo->SetStream(inChannels, outChannels, inMax, outMax);
        ASSERT_TRUE(m_apo->ConfigureStreamBuffers());
    }
    StreamRun Run(const std::vector<std::uint32_t>& periods) { return Stream(*m_apo, *m_apo, m_in, m_out, periods); }

    // The output of every call is either silence or the continuation of the
    // input stream (front channels) after `delay` frames of leading zeros.
    void ExpectDelayedInput(const StreamRun& run, std::uint32_t delay, const std::vector<std::size_t>& silentCalls) {
        std::uint64_t produced = 0;
        for (std::size_t call = 0; call < run.outputs.size(); ++call) {
            const auto& out = run.outputs[call];
            const std::uint32_t frames = static_cast<std::uint32_t>(out.size() / m_out);
            const bool silent = std::find(silentCalls.begin(), silentCalls.end(), call) != silentCalls.end();
            for (std::uint32_t f = 0; f < frames; ++f) {
                for (std::uint32_t c = 0; c < m_out; ++c) {
                    const std::uint64_t at = produced + f;
                    // Test samples are never zero, so a zero can only be pre-fill or silence. With
                    // a delay of 256 and periods of 480, frames 0 to 255 of call 0 are zero and
                    // frame 256 is input frame 0, with the values 1 and 2 in its two channels.
                    const float expected = silent || at < delay ? 0.0f : TestSample(at - delay, c);
                    ASSERT_EQ(out[f * m_out + c], expected) << "call " << call << " frame " << f << " channel " << c;
                }
            }
            // A silent call does not use up any of the stream: the next call has to carry on at
            // the frame where the last audible one stopped.
            if (!silent) produced += frames;
        }
    }

    ApoHolder<KivApoSfx> m_apo;
    std::uint32_t m_in = 2, m_out = 2;
};

// The delay is 0 when the maximum is a whole number of 256-frame blocks and 256 otherwise, also
// for 128, which is smaller than a block.
TEST_F(BlockLoop, ConstantPeriodsComeOutDelayedByThePreFill) {
    const struct {
        std::uint32_t maxFrames;
        std::uint32_t delay;
    } cases[] = {{128, 256}, {480, 256}, {256, 0}, {512, 0}, {441, 256}, {1024, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.maxFrames);
        // The object is reused, so each case relies on this call bringing the FIFOs back to
        // nothing but their pre-fill.
        Lock(2, 2, c.maxFrames, c.maxFrames);
        const auto run = Run(std::vector<std::uint32_t>(24, c.maxFrames));
        ExpectDelayedInput(run, c.delay, {});
        EXPECT_EQ(run.heldAfter.back(), c.delay);
    }
}

// The first call has 480 frames of input: one block runs, 224 stay, and the output holds 256 + 256
// - 480 = 32. The second has 224 + 480 = 704: two blocks run, 192 stay, and the output holds 32 +
// 512 - 480 = 64. The sum is 256 each time.
TEST_F(BlockLoop, PeriodsOf480FollowTheFifoArithmetic) {
    Lock(2, 2, 480, 480);
    EXPECT_EQ(m_apo->OutputFifo().GetFillFrames(), 256u);
    Run({480});
    EXPECT_EQ(m_apo->InputFifo().GetFillFrames(), 224u);
    EXPECT_EQ(m_apo->OutputFifo().GetFillFrames(), 32u);
    Run({480});
    EXPECT_EQ(m_apo->InputFifo().GetFillFrames(), 192u);
    EXPECT_EQ(m_apo->OutputFifo().GetFillFrames(), 64u);
}

TEST_F(BlockLoop, PeriodsOf128FindABlockAtOnce) {
    Lock(2, 2, 128, 128);
    // Here the pre-fill lies in the input FIFO, not in the output FIFO as with 480, so the first
    // 128 frames already complete a block.
    EXPECT_EQ(m_apo->InputFifo().GetFillFrames(), 256u);
    const auto run = Run({128});
    EXPECT_EQ(m_apo->OutputFifo().GetFillFrames(), 128u);  // one block ran, half of it went out
    ExpectDelayedInput(run, 256, {});
}

// With nothing held, 300 frames yield one block of 256, too few for the 300 asked for, so the call
// is silent and all 300 stay held: 44 in the input FIFO and 256 in the output FIFO. Each later 512
// runs two blocks and leaves the same split.
TEST_F(BlockLoop, AShortPeriodWithoutPreFillOutputsSilenceAndAddsItsLength) {
    Lock(2, 2, 512, 512);
    const auto run = Run({512, 512, 512, 512, 300, 512, 512, 512, 512});
    EXPECT_EQ(run.heldAfter[3], 0u);
    EXPECT_EQ(run.heldAfter[4], 300u);
    EXPECT_EQ(m_apo->InputFifo().GetFillFrames(), 44u);
    EXPECT_EQ(m_apo->OutputFifo().GetFillFrames(), 256u);
    ExpectDelayedInput(run, 0, {4});
}

TEST_F(BlockLoop, NoPeriodPatternOverflowsTheFifosAndTheDelayStaysBounded) {
    // 481 frames against a maximum of 512 overflowed a FIFO of 768 frames on the fourth call.
    std::mt19937 random(7);
    for (const std::uint32_t maximum : {128u, 441u, 480u, 512u, 1024u}) {
        // The remainder keeps the period within the maximum: 481 stays 481 for 512 and 1024, but
        // becomes 94 for 128, 39 for 441 and 0 for 480.
        std::vector<std::vector<std::uint32_t>> patterns = {std::vector<std::uint32_t>(40, 481 % (maximum + 1)),
                                                            std::vector<std::uint32_t>(40, maximum - 1)};
        for (int i = 0; i < 6; ++i) {
            std::vector<std::uint32_t> periods(60);
            // Zero and the maximum itself are both possible; the fixed seed repeats the same
            // patterns on every run.
            for (auto& n : periods) n = std::uniform_int_distribution<std::uint32_t>(0, maximum)(random);
            patterns.push_back(periods);
        }
        for (const auto& periods : patterns) {
            SCOPED_TRACE(maximum);
            Lock(2, 2, maximum, maximum);
            const std::uint32_t preFill = m_apo->HeldFrames();
            const auto run = Run(periods);
            // Silent calls are those that grew the delay; every other call carries the stream on.
            std::vector<std::size_t> silent;
            std::uint32_t held = preFill;
            for (std::size_t call = 0; call < periods.size(); ++call) {
                // Once all whole blocks have run, at most 255 frames are left in the input FIFO,
                // so a pair that held 256 or more can always fill the period. With 0 held and a
                // period of 481, one block gives 256 frames, the call is silent and 481 are held
                // from then on.
                if (run.heldAfter[call] != held) {
                    EXPECT_LT(held, kBlock) << "only a FIFO pair holding less than a block outputs silence";
                    EXPECT_EQ(run.heldAfter[call], held + periods[call]);
                    silent.push_back(call);
                }
                held = run.heldAfter[call];
                // Growth starts from at most 255 held frames and adds one period, so the largest
                // possible value is 255 + maximum.
                EXPECT_LT(held, maximum + kBlock);
            }
            ExpectDelayedInput(run, preFill, silent);
        }
    }
}

TEST_F(BlockLoop, ZeroFramesKeepTheStreamAndCopyTheFlags) {
    Lock(2, 2, 128, 128);
    const auto run = Run({0, 128, 0, 128});
    EXPECT_TRUE(run.outputs[0].empty());
    ExpectDelayedInput(run, 256, {});
}

TEST_F(BlockLoop, SilentInputIsProcessedAsZerosAndMarkedSilent) {
    Lock(2, 2, 256, 256);
    // The buffer carries non-zero samples despite the flag, so zeros in the output show that its
    // content was ignored.
    Period period(TestFrames(0, 256, 2), 256, 2, BUFFER_SILENT);
    period.Run(*m_apo);
    EXPECT_EQ(period.out.u32BufferFlags, BUFFER_SILENT);
    EXPECT_EQ(period.out.u32ValidFrameCount, 256u);
    for (std::size_t i = 0; i < 512; ++i) ASSERT_EQ(period.output[i], 0.0f);
    Run({256});  // the zeros went through the FIFOs: the stream goes on after them
    EXPECT_EQ(m_apo->HeldFrames(), 0u);
}

// Period fills its output with -1, which is how an untouched buffer is recognised. The 481 frames
// would fit the output maximum of 512 and fail only on the input maximum of 480.
TEST_F(BlockLoop, RejectedPeriodsLeaveTheOutputUntouched) {
    Lock(2, 2, 480, 512);
    const struct {
        const char* what;
        std::uint32_t frames;
        APO_BUFFER_FLAGS flags;
    } cases[] = {{"invalid buffer", 480, BUFFER_INVALID},
                 {"above the input maximum", 481, BUFFER_VALID},
                 {"unknown flags", 100, static_cast<APO_BUFFER_FLAGS>(9)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Period period(TestFrames(0, c.frames, 2), c.frames, 2, c.flags);
        period.Run(*m_apo);
        EXPECT_EQ(period.out.u32BufferFlags, BUFFER_INVALID);
        EXPECT_EQ(period.out.u32ValidFrameCount, 0u);
        EXPECT_EQ(period.output[0], -1.0f);
    }
    // The output maximum bounds a period too: its buffer holds no more.
    Lock(2, 2, 512, 480);
    // 500 lies between the two maxima: allowed for the input, too long for the output.
    Period longer(TestFrames(0, 500, 2), 500, 2);
    longer.Run(*m_apo);
    EXPECT_EQ(longer.out.u32ValidFrameCount, 0u);
    EXPECT_EQ(longer.output[0], -1.0f);
}

TEST_F(BlockLoop, InPlaceConnectionsGetTheResultInTheirBuffer) {
    Lock(2, 2, 480, 480);
    std::vector<std::vector<float>> outputs;
    for (int call = 0; call < 4; ++call) {
        std::vector<float> buffer = TestFrames(call * 480, 480, 2);
        APO_CONNECTION_PROPERTY connection{reinterpret_cast<UINT_PTR>(buffer.data()), 480, BUFFER_VALID, 0};
        APO_CONNECTION_PROPERTY* ins[] = {&connection};
        // One connection serves as input and output, so the input has to be read before the result
        // overwrites it.
        m_apo->APOProcess(1, ins, 1, ins);
        EXPECT_EQ(connection.u32ValidFrameCount, 480u);
        outputs.push_back(buffer);
    }
    ExpectDelayedInput(StreamRun{outputs, {}, 0}, 256, {});
}

TEST_F(BlockLoop, WideStreamsCarryTheirFrontPairToStereo) {
    for (const std::uint32_t channels : {6u, 8u}) {
        SCOPED_TRACE(channels);
        Lock(channels, 2, 480, 480);  // block loop
        ExpectDelayedInput(Run(std::vector<std::uint32_t>(6, 480)), 256, {});
        m_apo->ReleaseStreamBuffers();  // pass-through
        ExpectDelayedInput(Run(std::vector<std::uint32_t>(3, 480)), 0, {});
        // In place, the stereo frames are packed at the start of the buffer.
        std::vector<float> buffer = TestFrames(0, 100, channels);
        APO_CONNECTION_PROPERTY connection{reinterpret_cast<UINT_PTR>(buffer.data()), 100, BUFFER_VALID, 0};
        APO_CONNECTION_PROPERTY* both[] = {&connection};
        m_apo->APOProcess(1, both, 1, both);
        // Of the 100 * channels samples only the first 200 are the result, 100 stereo frames; the
        // rest of the buffer is not checked.
        buffer.resize(200);
        ExpectDelayedInput(StreamRun{{buffer}, {}, 0}, 0, {});
    }
}

TEST_F(BlockLoop, RawAndNotificationModesPassTheInputThrough) {
    for (const GUID& mode : {AUDIO_SIGNALPROCESSINGMODE_RAW, AUDIO_SIGNALPROCESSINGMODE_NOTIFICATION}) {
        ApoHolder<KivApoMfx> apo;
        APOInitSystemEffects3 init{};
        init.APOInit.cbSize = sizeof(init);
        init.AudioProcessingMode = mode;
        ASSERT_EQ(apo->Initialize(sizeof(init), reinterpret_cast<BYTE*>(&init)), S_OK);
        // The fixture's Lock works on its own KivApoSfx, so this object is configured by hand.
        apo->SetStream(2, 2, 480, 480);
        ASSERT_TRUE(apo->ConfigureStreamBuffers());
        const auto run = Stream(*apo, *apo, 2, 2, {480, 480, 100});
        // ExpectDelayedInput splits the output into frames by the fixture's channel count, not by
        // this object's.
        m_out = 2;
        ExpectDelayedInput(run, 0, {});
        EXPECT_EQ(apo->HeldFrames(), 256u);  // only the pre-fill: the block loop never ran
    }
}

TEST_F(BlockLoop, FloatModeIsRestoredAfterEveryCallAndFlushesInside) {
    Lock(2, 2, 480, 480);
    const unsigned original = _mm_getcsr();
    const unsigned unusual = (original & ~0xE040u) | 0x6000u;  // round toward zero, no FTZ/DAZ
    _mm_setcsr(unusual);
    Run({480, 480});
    // The whole register is compared, so the sticky exception flags must come back unchanged along
    // with the rounding and flush bits.
    EXPECT_EQ(_mm_getcsr(), unusual);
    {
        KivFloatModeGuard guard;
        EXPECT_EQ(_mm_getcsr() & 0xFFFFu, ((unusual & KivFloatModeGuard::kKeepMask) | KivFloatModeGuard::kSetBits) & 0xFFFFu);
        // Volatile forces the multiplication to happen at run time, under the guard's mode,
        // instead of being folded by the compiler.
        volatile float tiny = 1e-39f;  // a denormal
        volatile float product = tiny * 1.0f;
        EXPECT_EQ(product, 0.0f);
    }
    EXPECT_EQ(_mm_getcsr(), unusual);
    // The register belongs to the thread, so later tests would otherwise run with the unusual
    // rounding.
    _mm_setcsr(original);
}

// Every sample lands in its own channel and frame and comes back to its
// place, for the stereo pass and the general one alike.
TEST(SampleRoutines, DeinterleaveAndInterleaveKeepEveryChannelAndFrame) {
    for (const std::uint32_t channels : {1u, 2u, 3u, 6u, 8u}) {
        // 0 checks that nothing is written, while 7 and 259 are no multiple of 4 or 8 and so leave
        // a remainder in any pass that works in such groups.
        for (const std::uint32_t frames : {0u, 1u, 7u, 256u, 259u}) {
            std::vector<float> interleaved(std::size_t{channels} * frames);
            for (std::size_t i = 0; i < interleaved.size(); ++i) interleaved[i] = static_cast<float>(i) + 0.5f;
            // Each plane has one extra sample of -1 behind its frames that exposes a write past
            // the end; `back` has the same.
            std::vector<std::vector<float>> planes(channels, std::vector<float>(frames + 1, -1.0f));
            std::vector<float*> pointers;
            for (auto& plane : planes) pointers.push_back(plane.data());
            DeinterleaveFrames(interleaved.data(), pointers.data(), frames, channels);
            for (std::uint32_t c = 0; c < channels; ++c) {
                for (std::uint32_t f = 0; f < frames; ++f)
                    ASSERT_EQ(planes[c][f], interleaved[std::size_t{f} * channels + c]) << channels << " " << f;
                EXPECT_EQ(planes[c][frames], -1.0f) << "written beyond the frames";
            }
            std::vector<float> back(interleaved.size() + 1, -1.0f);
            InterleaveFrames(pointers.data(), back.data(), frames, channels);
            EXPECT_TRUE(std::equal(interleaved.begin(), interleaved.end(), back.begin())) << channels << " " << frames;
            EXPECT_EQ(back.back(), -1.0f);
        }
    }
}

}  // namespace BlockLoopTests
}  // namespace
