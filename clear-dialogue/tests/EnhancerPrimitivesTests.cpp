/*
 * Exercises the enhancer's signal primitives: recursive filter sections, the real FFT,
 * element-wise vector operations and the memory arena. Expected values come from numpy and scipy
 * run through RunPython, from simpler calls into the same primitives, or from numbers worked out
 * by hand. In the Python comparisons, samples travel as text over standard input, and the exit
 * code and the number of returned values are asserted before anything is indexed. Each test owns
 * its state objects, which must be initialised before use and keep their history from one call to
 * the next.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "ClearDialogueTestSupport.h"
#include "kiv/clear-dialogue/EnhancerPrimitives.h"
#include "kiv/testing/Python.h"
#include "kiv/testing/Signals.h"

namespace {

using Kiv::Testing::Noise;

using ClearDialogueTest::Join;
using ClearDialogueTest::ParseNumbers;

// The analysis pre-filter's high-pass section.
constexpr BiquadCoefficients kHighPass{-1.98519063f, 0.985299528f, 0.992622554f, -1.985245109f, 0.992622554f};

// BiquadInit refuses a section that is not on an 8-byte boundary with -10003, so the wrapper fixes
// the alignment of every local section declared through it.
struct alignas(8) StageBlock {
    BiquadStage stage;
};

TEST(BiquadStage, MatchesScipyLfilterAcrossCallsAndInPlace) {
    const auto input = Noise(700, 1);
    // lfilter takes b = [0.25, 0.375, 0.125] and a = [1, -1.25, 0.5]. The section's coefficients
    // list the same numbers as a1, a2, b0, b1, b2 with a0 = 1 left out and the feedback signs
    // unchanged, so both compute y = 0.25x + 0.375x1 + 0.125x2 + 1.25y1 - 0.5y2.
    const auto result = Kiv::Testing::RunPython(
        "import sys, numpy as np\n"
        "from scipy.signal import lfilter\n"
        "x = np.array(sys.stdin.read().split(), dtype=np.float64)\n"
        "y = lfilter([0.25, 0.375, 0.125], [1.0, -1.25, 0.5], x)\n"
        "print(' '.join('%.9g' % v for v in y))\n",
        Join(input));
    ASSERT_EQ(result.exitCode, 0);
    const auto expected = ParseNumbers(result.output);
    // The last loop indexes expected by the input's length, so a short reply has to end the test
    // here.
    ASSERT_EQ(expected.size(), input.size());

    // Exactly representable coefficients, so that only the single-precision
    // recursion differs from the double-precision reference.
    static constexpr BiquadCoefficients kResonant{-1.25f, 0.5f, 0.25f, 0.375f, 0.125f};
    StageBlock block;
    ASSERT_EQ(BiquadInit(&block.stage, &kResonant), 0);
    std::vector<float> buffer(input);
    // Uneven pieces, processed in place: the state carries across calls.
    std::size_t at = 0;
    // The pieces add up to 700, the input's length. The single sample leaves a history that is
    // only partly filled, and the empty piece must not disturb the recursion.
    for (std::int32_t piece : {1, 255, 0, 300, 144}) {
        ASSERT_EQ(BiquadProcess(&block.stage, buffer.data() + at, buffer.data() + at, piece), 0);
        at += static_cast<std::size_t>(piece);
    }
    ASSERT_EQ(at, input.size());
    for (std::size_t i = 0; i < input.size(); ++i) EXPECT_NEAR(buffer[i], expected[i], 1e-5) << i;
}

// Runs two sections with different coefficients on different signals, once as a pair and once
// singly, so a mix-up of sections, inputs or outputs inside the pair would show. The comparison is
// exact: the pair may not differ even by rounding.
TEST(BiquadStage, PairEqualsTwoSingleSections) {
    static constexpr BiquadCoefficients kOther{-0.5f, 0.25f, 0.3f, 0.2f, 0.1f};
    const auto a = Noise(256, 2), b = Noise(256, 3);
    StageBlock pa, pb, sa, sb;
    BiquadInit(&pa.stage, &kHighPass);
    BiquadInit(&pb.stage, &kOther);
    BiquadInit(&sa.stage, &kHighPass);
    BiquadInit(&sb.stage, &kOther);
    std::vector<float> outA(256), outB(256), singleA(256), singleB(256);
    ASSERT_EQ(BiquadProcessPair(&pa.stage, &pb.stage, a.data(), b.data(), outA.data(), outB.data(), 256), 0);
    BiquadProcess(&sa.stage, a.data(), singleA.data(), 256);
    BiquadProcess(&sb.stage, b.data(), singleB.data(), 256);
    EXPECT_EQ(outA, singleA);
    EXPECT_EQ(outB, singleB);
    // The stored histories must match too, or the next block would drift apart although this one
    // agreed. memcmp looks at bits, so it also tells -0.0 from 0.0, which a float comparison does
    // not.
    EXPECT_EQ(std::memcmp(&pa.stage, &sa.stage, 16), 0);
    EXPECT_EQ(std::memcmp(&pb.stage, &sb.stage, 16), 0);
}

// Chains side by side give every output and state the bits of their
// sections run one after another, in place and into other buffers, over
// blocks shorter and longer than the chain, the states carried on into a
// silent stretch.
TEST(BiquadStage, ChainsSideBySideEqualSectionAfterSection) {
    static constexpr BiquadCoefficients kSets[4] = {kHighPass,
                                                    {-0.5f, 0.25f, 0.3f, 0.2f, 0.1f},
                                                    {-1.2f, 0.45f, 0.7f, -0.4f, 0.2f},
                                                    {0.3f, 0.1f, 1.1f, 0.5f, -0.25f}};
    for (const bool inPlace : {true, false}) {
        for (std::int32_t sections = 1; sections <= 4; ++sections) {
            for (std::int32_t chains = 1; chains <= 4; ++chains) {
                SCOPED_TRACE(testing::Message() << sections << " sections, " << chains << " chains, in place "
                                                << inPlace);
                // Sixteen entries cover the largest case, 4 chains of 4 sections. Section k of
                // chain c sits at c * sections + k, so smaller cases use only the front of the
                // arrays.
                alignas(8) BiquadStage side[16], alone[16];
                BiquadStage* stages[16];
                for (int i = 0; i < 16; ++i) {
                    // The index shifts by one for each group of four: entries 0 to 3 use sets 0,
                    // 1, 2, 3 and entries 4 to 7 use 1, 2, 3, 0. With 4 sections, no two chains
                    // therefore have the same coefficients at the same position.
                    BiquadInit(&side[i], &kSets[(i + i / 4) % 4]);
                    BiquadInit(&alone[i], &kSets[(i + i / 4) % 4]);
                    stages[i] = &side[i];
                }
                std::vector<std::vector<float>> signal;
                for (int c = 0; c < chains; ++c) signal.push_back(Noise(8192, 10 + static_cast<unsigned>(c)));
                std::size_t at = 0;
                // The block lengths add up to 6230, so the extra sample after the last block still
                // lies within the 8192 generated. Lengths 1 to 3 are shorter than the longest
                // chain, and 0 checks that an empty block is accepted.
                for (std::int32_t n : {1, 2, 3, 4, 5, 1024, 0, 7, 64, 2048, 2048, 1024}) {
                    // The position passes 3000 after the first block of 2048, at 3158, so the last
                    // two blocks are silent and the filters ring out from real history.
                    const bool silent = at >= 3000;
                    // One sample beyond the block, which neither side may touch.
                    std::vector<std::vector<float>> x(4), y(4), o(4);
                    const float* inputs[4] = {};
                    float* outputs[4] = {};
                    for (int c = 0; c < chains; ++c) {
                        x[c].assign(signal[c].begin() + static_cast<std::ptrdiff_t>(at),
                                    signal[c].begin() + static_cast<std::ptrdiff_t>(at + n + 1));
                        // The extra sample at the end keeps its noise value, so an in-place write
                        // past the block can still be noticed.
                        if (silent) std::fill(x[c].begin(), x[c].end() - 1, 0.0f);
                        y[c] = x[c];
                        // The separate output starts as -2.0 throughout, and its last element must
                        // still hold that value after the call.
                        o[c].assign(x[c].size(), -2.0f);
                        inputs[c] = x[c].data();
                        outputs[c] = inPlace ? x[c].data() : o[c].data();
                    }
                    at += static_cast<std::size_t>(n);
                    // The copy has to be taken before the call, since processing in place
                    // overwrites x and the old guard value would be lost.
                    const std::vector<std::vector<float>> before = x;
                    ASSERT_EQ(BiquadProcessChains(stages, sections, inputs, outputs, chains, n), 0);
                    for (int c = 0; c < chains; ++c) {
                        // The reference runs the chain's sections in order over y, each one
                        // reading what the previous one wrote.
                        for (int k = 0; k < sections; ++k)
                            BiquadProcess(&alone[c * sections + k], y[c].data(), y[c].data(), n);
                        const std::vector<float>& got = inPlace ? x[c] : o[c];
                        ASSERT_TRUE(std::equal(y[c].begin(), y[c].end() - 1, got.begin())) << c << ", block of " << n;
                        ASSERT_EQ(got.back(), inPlace ? before[c].back() : -2.0f) << "written beyond the block";
                        if (!inPlace) {
                            ASSERT_EQ(x[c], before[c]) << "the input changed";
                        }
                        // States are compared after every block, so a divergence is reported at
                        // the block that caused it.
                        for (int k = 0; k < sections; ++k)
                            ASSERT_EQ(std::memcmp(&side[c * sections + k], &alone[c * sections + k], 16), 0) << c << k;
                    }
                }
            }
        }
    }
    const float* none[1] = {nullptr};
    float* nowhere[1] = {nullptr};
    alignas(8) BiquadStage stage;
    BiquadInit(&stage, &kHighPass);
    BiquadStage* one[1] = {&stage};
    EXPECT_EQ(BiquadProcessChains(one, 1, none, nowhere, 1, 4), KivEnhancerStatus::BadArgument);
    EXPECT_EQ(BiquadProcessChains(one, 0, none, nowhere, 1, 4), KivEnhancerStatus::BadArgument);
    EXPECT_EQ(BiquadProcessChains(one, 1, none, nowhere, 5, 4), KivEnhancerStatus::BadArgument);
}

TEST(BiquadStage, TinyOutputHistoryIsStoredAsZero) {
    // A decaying one-pole: y = 0.5 y1 + x.
    static constexpr BiquadCoefficients kDecay{-0.5f, 0.0f, 1.0f, 0.0f, 0.0f};
    StageBlock block;
    BiquadInit(&block.stage, &kDecay);
    const float impulse[1] = {1.0f};
    float out[1];
    BiquadProcess(&block.stage, impulse, out, 1);
    // After the impulse the output halves each time, so tail[i] is 2^-(i+1) and tail[58] is about
    // 1.7e-18. The history left at the end is 2^-60 and 2^-59, which the call must store as zero.
    std::vector<float> zeros(60, 0.0f), tail(60);
    BiquadProcess(&block.stage, zeros.data(), tail.data(), 60);
    EXPECT_GT(tail[58], 0.0f);  // the samples themselves are not flushed
    EXPECT_EQ(block.stage.y1, 0.0f);
    EXPECT_EQ(block.stage.y2, 0.0f);

    // A count of 0 applies only the rule to the stored state.
    block.stage.y1 = 1e-16f;
    block.stage.y2 = 0.5f;
    // The rule concerns the output history alone: a tiny x1 stays as it is, as does a y2 of
    // ordinary size.
    block.stage.x1 = 1e-20f;
    EXPECT_EQ(BiquadProcess(&block.stage, impulse, out, 0), 0);
    EXPECT_EQ(block.stage.y1, 0.0f);
    EXPECT_EQ(block.stage.y2, 0.5f);
    EXPECT_EQ(block.stage.x1, 1e-20f);
}

TEST(BiquadStage, RefusesNullAndMisalignedSections) {
    alignas(8) unsigned char raw[sizeof(BiquadStage) + 8];
    // raw lies on an 8-byte boundary, so raw + 4 is certain to be off it, and the 8 spare bytes
    // keep the whole section inside the array.
    auto* misaligned = reinterpret_cast<BiquadStage*>(raw + 4);
    StageBlock block;
    float x[1] = {0};
    // A null section gives -10004 from BiquadInit but -10006 from the other calls.
    EXPECT_EQ(BiquadInit(nullptr, &kHighPass), -10004);
    EXPECT_EQ(BiquadInit(misaligned, &kHighPass), -10003);
    EXPECT_EQ(BiquadSetCoefficients(nullptr, &kHighPass), -10006);
    EXPECT_EQ(BiquadClearState(nullptr), -10006);
    EXPECT_EQ(BiquadDetach(nullptr), -10006);
    EXPECT_EQ(BiquadProcess(nullptr, x, x, 1), -10006);
    // The section is made valid first, so that the null signal pointer is the only reason left for
    // the next two refusals.
    ASSERT_EQ(BiquadInit(&block.stage, &kHighPass), 0);
    EXPECT_EQ(BiquadProcess(&block.stage, nullptr, x, 1), -10006);
    EXPECT_EQ(BiquadProcess(&block.stage, x, nullptr, 1), -10006);
    EXPECT_EQ(BiquadStateSize(), static_cast<std::int32_t>(sizeof(BiquadStage)));
    BiquadDetach(&block.stage);
    EXPECT_EQ(block.stage.coefficients, nullptr);
}

// Storage for an FFT state of a size known only at run time. Words of 64 bits give the alignment
// RealFftInit asks for, and the extra word covers the division's remainder: 100 bytes need 13
// words, while 100 / 8 is 12.
struct FftBlock {
    explicit FftBlock(std::int32_t n) : storage(RealFftStateSize(n) / 8 + 1) {}
    RealFft* State() { return reinterpret_cast<RealFft*>(storage.data()); }
    std::vector<std::uint64_t> storage;
};

// Forward spectra against numpy.fft.rfft and inverse against irfft, at the
// enhancer's sizes (1024 noise manager, 2048 front end) and the direct path.
TEST(RealFft, MatchesNumpyAtEverySizeUsed) {
    for (std::int32_t n : {8, 32, 64, 1024, 2048}) {
        SCOPED_TRACE(n);
        FftBlock block(n);
        ASSERT_EQ(RealFftInit(block.State(), n), 0);
        const auto input = Noise(static_cast<std::size_t>(n), 10 + static_cast<unsigned>(n));
        // A spectrum of n real samples has n/2 + 1 bins stored as real and imaginary pairs, hence
        // n + 2 floats. For n = 8 that is 5 bins and 10 floats.
        const auto spectrumIn = Noise(static_cast<std::size_t>(n) + 2, 20 + static_cast<unsigned>(n));
        const auto result = Kiv::Testing::RunPython(
            "import sys, numpy as np\n"
            "v = np.array(sys.stdin.read().split(), dtype=np.float64)\n"
            "n = " + std::to_string(n) + "\n"
            "X = np.fft.rfft(v[:n])\n"
            "s = v[n:]\n"
            "c = s[0::2] + 1j * s[1::2]\n"
            "y = np.fft.irfft(c, n)\n"
            "out = np.concatenate([np.column_stack([X.real, X.imag]).ravel(), y])\n"
            "print(' '.join('%.12g' % x for x in out))\n",
            Join(input) + Join(spectrumIn));
        ASSERT_EQ(result.exitCode, 0);
        const auto expected = ParseNumbers(result.output);
        // The script returns n + 2 spectrum values followed by n samples of the inverse.
        ASSERT_EQ(expected.size(), static_cast<std::size_t>(2 * n + 2));

        std::vector<float> spectrum(static_cast<std::size_t>(n) + 2), scratch(2 * static_cast<std::size_t>(n));
        ASSERT_EQ(RealFftForward(block.State(), input.data(), spectrum.data(), scratch.data()), 0);
        // The tolerance scales with the largest expected value, because the magnitude of the bins
        // grows with the transform size and a fixed limit would not suit 8 and 2048 alike.
        double peak = 0;
        for (std::size_t i = 0; i < spectrum.size(); ++i) peak = std::max(peak, std::fabs(expected[i]));
        for (std::size_t i = 0; i < spectrum.size(); ++i) {
            EXPECT_LE(std::fabs(spectrum[i] - expected[i]), 1e-5 * peak) << "bin value " << i;
        }
        EXPECT_EQ(spectrum[1], 0.0f);
        EXPECT_EQ(spectrum[static_cast<std::size_t>(n) + 1], 0.0f);

        // numpy's irfft ignores the imaginary parts of bins 0 and N/2, as does the packed layout.
        std::vector<float> output(static_cast<std::size_t>(n));
        ASSERT_EQ(RealFftInverse(block.State(), spectrumIn.data(), output.data(), scratch.data()), 0);
        // The peak starts again because inverse samples are on another scale than the bins: irfft
        // divides by n.
        peak = 0;
        for (std::size_t i = 0; i < output.size(); ++i) peak = std::max(peak, std::fabs(expected[spectrum.size() + i]));
        for (std::size_t i = 0; i < output.size(); ++i) {
            EXPECT_LE(std::fabs(output[i] - expected[spectrum.size() + i]), 1e-5 * peak) << "sample " << i;
        }

        // Forward then inverse returns the buffer.
        RealFftInverse(block.State(), spectrum.data(), output.data(), scratch.data());
        for (std::size_t i = 0; i < output.size(); ++i) EXPECT_NEAR(output[i], input[i], 1e-5f) << i;
    }
}

TEST(RealFft, RefusesBadSizesAndStates) {
    FftBlock block(1024);
    // 4 is a power of two but too small, while 1000 is large enough but not a power of two.
    EXPECT_EQ(RealFftInit(block.State(), 4), -10012);
    EXPECT_EQ(RealFftInit(block.State(), 1000), -10012);
    EXPECT_EQ(RealFftInit(nullptr, 1024), -10006);
    auto* misaligned = reinterpret_cast<RealFft*>(reinterpret_cast<unsigned char*>(block.State()) + 4);
    EXPECT_EQ(RealFftInit(misaligned, 1024), -10003);
    EXPECT_EQ(RealFftStateSize(4), 0u);
    ASSERT_EQ(RealFftInit(block.State(), 1024), 0);
    EXPECT_EQ(RealFftRelease(block.State()), 0);
    EXPECT_EQ(block.State()->size, 0);
    EXPECT_EQ(block.State()->plan, nullptr);
    // These arrays would fit a transform of 8, not the 1024 the state was set up for, so the
    // released state has to be refused before samples are touched.
    float x[8] = {}, s[10] = {}, scratch[16] = {};
    EXPECT_EQ(RealFftForward(block.State(), x, s, scratch), -10006);
}

TEST(VectorOperations, ElementWiseResults) {
    // The inputs and results are exact in binary, so equality can be tested without a tolerance.
    const std::vector<float> a{1.5f, -2.0f, 3.25f, 0.0f, 7.0f};
    const std::vector<float> b{0.5f, 4.0f, -1.0f, 2.0f, -7.0f};
    std::vector<float> out(5);
    VectorAdd(a.data(), b.data(), out.data(), 5);
    EXPECT_EQ(out, (std::vector<float>{2.0f, 2.0f, 2.25f, 2.0f, 0.0f}));
    VectorSubtract(a.data(), b.data(), out.data(), 5);
    EXPECT_EQ(out, (std::vector<float>{1.0f, -6.0f, 4.25f, -2.0f, 14.0f}));
    VectorMultiply(a.data(), b.data(), out.data(), 5);
    EXPECT_EQ(out, (std::vector<float>{0.75f, -8.0f, -3.25f, 0.0f, -49.0f}));
    VectorScale(a.data(), out.data(), 2.0f, 5);
    EXPECT_EQ(out, (std::vector<float>{3.0f, -4.0f, 6.5f, 0.0f, 14.0f}));
    // Counts of 4 and then 3 out of 5 show that the elements past the count keep their values.
    VectorScaleInPlace(out.data(), 0.5f, 4);
    EXPECT_EQ(out, (std::vector<float>{1.5f, -2.0f, 3.25f, 0.0f, 14.0f}));
    VectorFill(out.data(), -1.0f, 3);
    EXPECT_EQ(out, (std::vector<float>{-1.0f, -1.0f, -1.0f, 0.0f, 14.0f}));

    unsigned char bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(FillBuffer(bytes + 2, 0xAB, 3), bytes + 2);
    EXPECT_EQ(bytes[1], 2);
    EXPECT_EQ(bytes[4], 0xAB);
    EXPECT_EQ(bytes[5], 6);
    unsigned char copy[8] = {};
    EXPECT_EQ(CopyBuffer(copy, bytes, 8), copy);
    EXPECT_EQ(std::memcmp(copy, bytes, 8), 0);
}

TEST(MemoryArena, AlignsTakesAndRefusesWithoutChange) {
    alignas(16) unsigned char block[128];
    MemoryArena arena{block + 4, 100};
    // The arena covers block + 4 to block + 104. Alignment to 8 skips 4 bytes, so 4 + 92 = 96 of
    // the 100 bytes are used up.
    void* first = ArenaAllocate(92, 8, 0x40000000, &arena);
    EXPECT_EQ(first, block + 8);
    EXPECT_EQ(arena.remaining, 4);
    EXPECT_EQ(arena.next, block + 100);
    // From block + 100 an 8-byte boundary needs 4 bytes of padding, and 4 + 8 exceeds the 4
    // remaining. A refused request must not use up the padding either.
    EXPECT_EQ(ArenaAllocate(8, 8, 0, &arena), nullptr);
    EXPECT_EQ(arena.remaining, 4);
    EXPECT_EQ(arena.next, block + 100);
    EXPECT_EQ(ArenaAllocate(4, 1, 0, &arena), block + 100);
    EXPECT_EQ(arena.remaining, 0);

    // Only the low 8 bits carry the alignment; the record's callbacks are the arena's.
    MemoryArena second{block + 1, 64};
    const RuntimeAllocator allocator = ArenaAllocator(&second);
    // The low 8 bits of 0x1210 are 0x10, an alignment of 16. From block + 1 that skips 15 bytes,
    // and with the 16 requested 31 are used.
    void* p = allocator.alloc(16, 0x1210, 0x40000001, allocator.context);
    EXPECT_EQ(p, block + 16);
    EXPECT_EQ(second.remaining, 64 - 31);
    // Freeing gives nothing back to the arena, so its remaining size stays the same.
    allocator.free(p, allocator.context);
    EXPECT_EQ(second.remaining, 64 - 31);
    EXPECT_EQ(ArenaAllocate(1, 8, 0, nullptr), nullptr);
}

}  // namespace
