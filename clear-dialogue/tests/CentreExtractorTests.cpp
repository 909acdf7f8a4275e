/*
 * Checks how a stereo signal is split into a centre channel and a remaining left and right, using
 * tones, noise, rejected parameters and odd call lengths. Extractor creates a handle in its own
 * memory, and Extract feeds it a signal block by block, overwriting left and right in place. The
 * tone tests compare RMS levels of output and input over the later part of the signal only, so the
 * start-up does not count. The noise tests compare samples exactly. Gains are integers in which
 * 0x400000 stands for 1.0.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <new>
#include <numbers>
#include <vector>

#include "kiv/clear-dialogue/CentreExtractor.h"
#include "kiv/testing/Signals.h"

namespace {

// Creates a handle in caller-supplied memory, with no allocator. Tests check status() before they
// rely on get(). Pass it by reference, as a copy would hold the same handle_.
class Extractor {
public:
    Extractor() {
        // Vectors of 64-bit words give 8-byte alignment. Dividing by 8 rounds down, so the extra
        // word covers any remainder.
        memory_.assign(CentreExtractorGetSize() / 8 + 1, 0);
        // Sized for calls of 1024 frames: 3072 bytes give 385 words.
        scratch_.assign(CentreExtractorGetScratchSize(1024) / 8 + 1, 0);
        status_ = CentreExtractorCreate(&handle_, memory_.data(), nullptr);
    }
    CentreExtractor* get() { return handle_; }
    std::int32_t status() const { return status_; }
    void* scratch() { return scratch_.data(); }

private:
    std::vector<std::uint64_t> memory_, scratch_;
    CentreExtractor* handle_ = nullptr;
    std::int32_t status_ = -1;
};

struct Pair {
    std::vector<float> centre, left, right;
};

// Runs left/right in 1024-frame calls.
Pair Extract(Extractor& x, std::vector<float> left, std::vector<float> right) {
    // Braces evaluate left to right, so left.size() is read before left is moved from.
    Pair out{std::vector<float>(left.size()), std::move(left), std::move(right)};
    // A tail shorter than 1024 frames is not processed: its centre stays zero and its left and
    // right stay as passed in. The right signal must be at least as long as the left.
    for (std::size_t at = 0; at + 1024 <= out.left.size(); at += 1024) {
        EXPECT_EQ(CentreExtractorProcess(x.get(), out.centre.data() + at, out.left.data() + at,
                                         out.right.data() + at, 1024, x.scratch()),
                  0);
    }
    return out;
}

// Needs from to be below v.size(); if they are equal, the result is 0/0.
double Rms(const std::vector<float>& v, std::size_t from) {
    double e = 0.0;
    for (std::size_t i = from; i < v.size(); ++i) e += double{v[i]} * v[i];
    return std::sqrt(e / static_cast<double>(v.size() - from));
}

// Assumes 48000 samples per second, so 1000 Hz repeats every 48 samples.
std::vector<float> Tone(std::size_t frames, double frequency, float amplitude) {
    std::vector<float> v(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        v[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * frequency * i / 48000.0));
    }
    return v;
}

// A centre-panned tone goes to the centre at 0.8 x 0.63 x (left + right); left
// and right keep the centre-in-LR fraction of their 0.63 x 0.9981479 share.
TEST(CentreExtractor, CentrePannedToneIsRebuiltInTheCentre) {
    constexpr std::size_t kFrames = 48 * 1024;
    constexpr std::size_t kSettled = 24 * 1024;
    const auto tone = Tone(kFrames, 1000.0, 0.4f);
    // The centre level must be the same for every fraction, while left and right grow with it:
    // 0x100000 is 0.25, so kept is about 0.157. A new Extractor each time keeps state from
    // carrying over.
    for (const std::int32_t centreInLR : {0, 0x100000, 0x200000, 0x400000}) {
        SCOPED_TRACE(centreInLR);
        Extractor x;
        ASSERT_EQ(x.status(), 0);
        const CentreExtractorParameters p{1, 0x400000, centreInLR, 0x400000};
        ASSERT_EQ(CentreExtractorSetParameters(x.get(), &p), 0);
        const Pair out = Extract(x, tone, tone);
        const double in = Rms(tone, kSettled);
        EXPECT_NEAR(Rms(out.centre, kSettled) / in, 0.8 * 0.63 * 2.0, 1e-3);
        const double kept = 0.63 * 0.9981479 * centreInLR / 4194304.0;
        EXPECT_NEAR(Rms(out.left, kSettled) / in, kept, 1e-4);
        EXPECT_NEAR(Rms(out.right, kSettled) / in, kept, 1e-4);
    }
}

// A tone on the left alone stays out of the centre and keeps its level on the left.
TEST(CentreExtractor, HardLeftToneStaysOutOfTheCentre) {
    constexpr std::size_t kFrames = 48 * 1024;
    constexpr std::size_t kSettled = 24 * 1024;
    const auto tone = Tone(kFrames, 700.0, 0.4f);
    Extractor x;
    ASSERT_EQ(x.status(), 0);
    // No parameters are set, so the defaults apply, with centreInLR at 0.
    const Pair out = Extract(x, tone, std::vector<float>(kFrames, 0.0f));
    const double in = Rms(tone, kSettled);
    // -60 dB is an amplitude ratio of 0.001.
    EXPECT_LT(20.0 * std::log10(Rms(out.centre, kSettled) / in), -60.0);
    EXPECT_NEAR(Rms(out.left, kSettled) / in, 0.63 * 0.9981479, 1e-3);
    EXPECT_LT(20.0 * std::log10(Rms(out.right, kSettled) / in), -60.0);
}

TEST(CentreExtractor, DisabledParametersAndPartialBlocks) {
    Extractor x;
    ASSERT_EQ(x.status(), 0);
    CentreExtractorParameters p{};
    ASSERT_EQ(CentreExtractorGetParameters(x.get(), &p), 0);
    EXPECT_EQ(p.enable, 1);
    EXPECT_EQ(p.inputGain, 0x400000);
    EXPECT_EQ(p.centreInLR, 0);
    EXPECT_EQ(p.limit, 0x400000);
    struct Case {
        CentreExtractorParameters p;
        std::int32_t code;
    };
    // Each case puts one field out of range and expects that field's own code. 0x3FFFF and
    // 0x400001 probe both ends of the input gain. Reading back afterwards shows that a rejected
    // call leaves the earlier enable and gain in force.
    for (const Case& c : {Case{{2, 0x400000, 0, 0}, -1501}, Case{{1, 0x3FFFF, 0, 0}, -1502},
                          Case{{1, 0x400001, 0, 0}, -1502}, Case{{1, 0x400000, 0x400001, 0}, -1503},
                          Case{{1, 0x400000, 0, 0x400001}, -1504}}) {
        EXPECT_EQ(CentreExtractorSetParameters(x.get(), &c.p), c.code);
        CentreExtractorParameters now{};
        CentreExtractorGetParameters(x.get(), &now);
        EXPECT_EQ(now.enable, 1);
        EXPECT_EQ(now.inputGain, 0x400000);
    }
    // Scratch size is not proportional to the frame count: 100 frames still need 2400 bytes.
    EXPECT_EQ(CentreExtractorGetScratchSize(1024), 3072u);
    EXPECT_EQ(CentreExtractorGetScratchSize(100), 48u * 50u);

    // Disabled: the centre is silent, left and right only scaled.
    const CentreExtractorParameters off{0, 0x200000, 0, 0x400000};
    // 0x200000 / 0x400000 is 0.5, a power of two, so the scaled samples can be compared exactly.
    ASSERT_EQ(CentreExtractorSetParameters(x.get(), &off), 0);
    const auto l = Kiv::Testing::Noise(1024, 3), r = Kiv::Testing::Noise(1024, 4);
    const Pair out = Extract(x, l, r);
    for (std::size_t i = 0; i < 1024; ++i) {
        ASSERT_EQ(out.centre[i], 0.0f);
        ASSERT_EQ(out.left[i], l[i] * 0.5f);
        ASSERT_EQ(out.right[i], r[i] * 0.5f);
    }

    // 200 frames run as one block of 128: the centre past it is zeroed, left
    // and right there are only scaled.
    Extractor y;
    // Filling the centre with 5 proves that the zeros found later were written by the call.
    std::vector<float> centre(200, 5.0f), left(l.begin(), l.begin() + 200), right(r.begin(), r.begin() + 200);
    ASSERT_EQ(CentreExtractorProcess(y.get(), centre.data(), left.data(), right.data(), 200, y.scratch()), 0);
    // The default gain is 1.0, so the last 72 frames of left and right must equal the input.
    for (std::size_t i = 128; i < 200; ++i) {
        ASSERT_EQ(centre[i], 0.0f);
        ASSERT_EQ(left[i], l[i]);
        ASSERT_EQ(right[i], r[i]);
    }
    EXPECT_EQ(CentreExtractorProcess(y.get(), centre.data(), nullptr, right.data(), 200, y.scratch()), -10006);
    EXPECT_EQ(CentreExtractorProcess(y.get(), centre.data(), left.data(), right.data(), 0, y.scratch()), -10006);
}

// After calls of 100 frames the gains still follow the signal: the
// centre-panned tone is still moved to the centre.
TEST(CentreExtractor, OddCallLengthsKeepTheGainsMoving) {
    Extractor x;
    const auto tone = Tone(48000, 1000.0, 0.4f);
    std::vector<float> centre(tone.size()), left(tone), right(tone);
    // 480 calls, none a multiple of the 128-frame block.
    for (std::size_t at = 0; at + 100 <= tone.size(); at += 100) {
        ASSERT_EQ(CentreExtractorProcess(x.get(), centre.data() + at, left.data() + at, right.data() + at, 100,
                                         x.scratch()),
                  0);
    }
    EXPECT_LT(Rms(left, 24000) / Rms(tone, 24000), 1e-3);
    EXPECT_NEAR(Rms(centre, 24000) / Rms(tone, 24000), 0.8 * 0.63 * 2.0, 1e-3);
}

TEST(CentreExtractor, CreatesThroughAnAllocatorAndResets) {
    // Records the tag of each allocation and counts the frees. The callbacks are static so that
    // they fit plain function pointers, and they reach the recorder through context.
    struct Recorder {
        std::vector<std::uint32_t> tags;
        int frees = 0;
        static void* Alloc(std::uint32_t size, std::uint32_t, std::uint32_t tag, void* context) {
            static_cast<Recorder*>(context)->tags.push_back(tag);
            // Memory from the aligned new must go back through the delete with the same alignment,
            // as Free does.
            return ::operator new(size, std::align_val_t{8});
        }
        static void Free(void* p, void* context) {
            ++static_cast<Recorder*>(context)->frees;
            ::operator delete(p, std::align_val_t{8});
        }
    } recorder;
    const RuntimeAllocator allocator{&Recorder::Alloc, &Recorder::Free, &recorder};
    CentreExtractor* handle = nullptr;
    ASSERT_EQ(CentreExtractorCreate(&handle, nullptr, &allocator), 0);
    // Creation makes exactly two allocations, in this order, which the two frees after release
    // must balance.
    EXPECT_EQ(recorder.tags, (std::vector<std::uint32_t>{0x40000000u, 0x40000001u}));
    std::vector<std::uint64_t> scratch(3072 / 8);
    const auto l = Kiv::Testing::Noise(1024, 5), r = Kiv::Testing::Noise(1024, 6);
    std::vector<float> c1(1024), l1(l), r1(r), c2(1024), l2(l), r2(r);
    ASSERT_EQ(CentreExtractorProcess(handle, c1.data(), l1.data(), r1.data(), 1024, scratch.data()), 0);
    // The same noise must give identical samples after the reset, so nothing from the first call
    // may linger.
    ASSERT_EQ(CentreExtractorReset(handle), 0);
    ASSERT_EQ(CentreExtractorProcess(handle, c2.data(), l2.data(), r2.data(), 1024, scratch.data()), 0);
    EXPECT_EQ(c1, c2);
    EXPECT_EQ(l1, l2);
    ASSERT_EQ(CentreExtractorRelease(handle, &allocator), 0);
    EXPECT_EQ(recorder.frees, 2);
    // With neither memory nor an allocator, creation has nowhere to put its state and fails.
    EXPECT_EQ(CentreExtractorCreate(&handle, nullptr, nullptr), -10006);
}

}  // namespace
