// When the ramped cascade reaches its target, and what it filters with on the way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kiv/dsp/BiquadCascade.h"
#include "kiv/dsp/FilterDesign.h"
#include "kiv/dsp/RampedBiquadCascade.h"
#include "kiv/testing/Signals.h"

namespace {

// Owns zeroed memory for one block whose size is known at run time only, asked of the SizeOf
// function given as template argument. After Init a ramped block points into its own memory, so
// copying a Memory would leave the copy's block pointing at the first one's sets; moving one keeps
// the heap storage and the pointers stay good.
template <class Block, KivModuleResult (*SizeOf)(std::uint32_t, std::uint64_t*)>
struct Memory {
    explicit Memory(std::uint32_t n) {
        std::uint64_t size = 0;
        // EXPECT, not ASSERT: the ASSERT macros return from the function they stand in, which
        // neither a constructor nor a helper with a result allows.
        EXPECT_EQ(SizeOf(n, &size), 0);
        // Rounds up to whole 64-bit words, which also aligns the block to eight bytes. Three
        // ramped sections need 328 bytes, so 328 / 8 + 1 = 42 words, 336 bytes.
        words.assign(size / 8 + 1, 0);
    }
    Block* get() { return reinterpret_cast<Block*>(words.data()); }
    std::vector<std::uint64_t> words;
};
using RampedMemory = Memory<KivRampedBiquadCascade, RampedBiquadCascadeGetInstanceSize>;
using FixedMemory = Memory<KivBiquadCascade, BiquadCascadeGetInstanceSize>;

using Kiv::Testing::Noise;

// Gives two sections. Tests of two-section cascades use the pair whole; those with other section
// counts take one of the two by index, mostly alternating, so that neighbouring sections differ in
// kind and not just in cutoff.
std::vector<KivBiquadCoefficients> LowPass(float cutoff) {
    std::vector<KivBiquadCoefficients> k(2);
    const KivButterworthDesignSpec spec{4, cutoff, 1.0f, 48000.0f};
    EXPECT_EQ(DesignButterworthLowPass(&spec, k.data()), 0);
    return k;
}

// Compares bits, so 0.0 and -0.0 count as different. A set is five floats in 20 bytes with no
// padding, which is what makes memcmp valid here.
bool SameSets(const KivBiquadCoefficients* a, const KivBiquadCoefficients* b, std::size_t n) {
    return std::memcmp(a, b, n * sizeof(KivBiquadCoefficients)) == 0;
}

// Output of a fixed cascade with `sections` that starts from `block`'s states.
std::vector<float> FixedFromStates(const std::vector<KivBiquadCoefficients>& sections,
                                   const KivRampedBiquadCascade* block, const float* in, std::size_t n) {
    FixedMemory fixed(sections.size());
    EXPECT_EQ(BiquadCascadeInit(fixed.get(), sections.size(), sections.data()), 0);
    // Two floats of state per section, written after Init so that nothing overwrites them. The
    // ramped block is only read, so the caller can go on processing it from the same states and
    // compare.
    std::memcpy(fixed.get()->states, block->states, 2 * sections.size() * sizeof(float));
    std::vector<float> out(n);
    EXPECT_EQ(BiquadCascadeProcess(fixed.get(), in, out.data(), n), 0);
    return out;
}

TEST(RampedBiquadCascade, SettledCascadeFiltersLikeTheFixedOne) {
    const auto k = LowPass(2000.0f);
    const auto input = Noise(512, 1);
    RampedMemory ramped(2);
    // The ramp length of 64 has no effect here: no new set is given after Init, so the cascade
    // starts settled, with the factor at 1 and nothing remaining.
    ASSERT_EQ(RampedBiquadCascadeInit(ramped.get(), 2, 64, k.data()), 0);
    EXPECT_EQ(ramped.get()->rampFactor, 1.0f);
    EXPECT_EQ(ramped.get()->remaining, 0u);
    EXPECT_EQ(ramped.get()->mode, KivRampModeBlend);
    std::vector<float> out(input.size());
    ASSERT_EQ(RampedBiquadCascadeProcess(ramped.get(), input.data(), out.data(), input.size()), 0);

    FixedMemory fixed(2);
    ASSERT_EQ(BiquadCascadeInit(fixed.get(), 2, k.data()), 0);
    std::vector<float> expected(input.size());
    ASSERT_EQ(BiquadCascadeProcess(fixed.get(), input.data(), expected.data(), input.size()), 0);
    EXPECT_EQ(std::memcmp(out.data(), expected.data(), out.size() * sizeof(float)), 0);
}

// Follows a ramp of four samples in blend mode, where each sample's set is target * c + from * (1
// - c) and c grows by 1/4 before the sample is filtered.
TEST(RampedBiquadCascade, BlendModeReachesTargetOnTheNthSampleAndStays) {
    const auto from = LowPass(500.0f);
    const auto target = LowPass(4000.0f);
    const auto input = Noise(300, 2);
    RampedMemory memory(2);
    auto* block = memory.get();
    ASSERT_EQ(RampedBiquadCascadeInit(block, 2, 4, from.data()), 0);
    // Starts the ramp: the factor drops from 1 to 0 and the count goes to the full length given to
    // Init. No coefficient has moved yet; the first processed sample takes the first step.
    ASSERT_EQ(RampedBiquadCascadeSetCoefficients(block, target.data()), 0);
    EXPECT_EQ(block->rampFactor, 0.0f);
    EXPECT_EQ(block->remaining, 4u);

    std::vector<float> out(input.size());
    // Three samples: c = 0.75, not there yet.
    ASSERT_EQ(RampedBiquadCascadeProcess(block, input.data(), out.data(), 3), 0);
    // An exact comparison works because 0.25 and its multiples have exact float values: 0.25, 0.5,
    // 0.75.
    EXPECT_EQ(block->rampFactor, 0.75f);
    EXPECT_FALSE(SameSets(block->running, target.data(), 2));
    // Three quarters of the way to the target. The expected value is worked out in double and the
    // block's in float, hence the tolerance.
    EXPECT_NEAR(block->running[0].a1, 0.75 * target[0].a1 + 0.25 * from[0].a1, 1e-6);
    // The fourth sample uses the target set exactly.
    ASSERT_EQ(RampedBiquadCascadeProcess(block, input.data() + 3, out.data() + 3, 1), 0);
    EXPECT_EQ(block->rampFactor, 1.0f);
    EXPECT_EQ(block->remaining, 0u);
    EXPECT_TRUE(SameSets(block->running, target.data(), 2));
    // From here on it is the fixed cascade with the target set.
    const auto expected = FixedFromStates(target, block, input.data() + 4, input.size() - 4);
    // `expected` has to be computed before this call, because the call moves on the states it
    // starts from.
    ASSERT_EQ(RampedBiquadCascadeProcess(block, input.data() + 4, out.data() + 4, input.size() - 4), 0);
    EXPECT_EQ(block->rampFactor, 1.0f) << "c is clamped at 1";
    EXPECT_TRUE(SameSets(block->running, target.data(), 2));
    EXPECT_EQ(std::memcmp(out.data() + 4, expected.data(), expected.size() * sizeof(float)), 0);
}

TEST(RampedBiquadCascade, BlendModeWithStepThatDoesNotSumToOneStillLandsOnTarget) {
    const auto from = LowPass(500.0f);
    const auto target = LowPass(4000.0f);
    RampedMemory memory(2);
    auto* block = memory.get();
    ASSERT_EQ(RampedBiquadCascadeInit(block, 2, 3, from.data()), 0);  // step 1/3 in single precision
    ASSERT_EQ(RampedBiquadCascadeSetCoefficients(block, target.data()), 0);
    // The same buffer serves as input and output, so this also covers processing in place.
    float buffer[3] = {0.1f, 0.2f, 0.3f};
    ASSERT_EQ(RampedBiquadCascadeProcess(block, buffer, buffer, 3), 0);
    EXPECT_EQ(block->rampFactor, 1.0f);
    // Compared bit for bit and not with a tolerance: whatever rounding the three steps of 1/3
    // bring, the third sample has to run on the target itself.
    EXPECT_TRUE(SameSets(block->running, target.data(), 2));
}

// In increment mode a fixed difference is added to the running set for each sample while
// `remaining` counts down. The block of 256 samples is longer than the ramp of 100, so one call
// has to switch from the moving set to the target partway through.
TEST(RampedBiquadCascade, IncrementModeRampsOverNThenUsesTargetForTheRestOfTheBlock) {
    const auto from = LowPass(500.0f);
    const auto target = LowPass(4000.0f);
    const auto input = Noise(256, 3);
    // The mode is set after Init, which puts blend mode in place, and before the new set starts
    // the ramp. The memory comes in by reference because the returned pointer points into it.
    auto start = [&](RampedMemory& memory) {
        auto* block = memory.get();
        EXPECT_EQ(RampedBiquadCascadeInit(block, 2, 100, from.data()), 0);
        block->mode = KivRampModeIncrement;
        EXPECT_EQ(RampedBiquadCascadeSetCoefficients(block, target.data()), 0);
        return block;
    };

    // A twin stopped after the 100 ramp samples gives the states the tail starts from.
    RampedMemory twinMemory(2);
    auto* twin = start(twinMemory);
    std::vector<float> head(100);
    ASSERT_EQ(RampedBiquadCascadeProcess(twin, input.data(), head.data(), 100), 0);
    // The twin's block ends with the ramp, so its running set is still the sum of 100 increments,
    // equal to the target only up to rounding. The longer run below goes past the ramp and ends on
    // an exact copy.
    EXPECT_EQ(twin->remaining, 0u);
    for (int s = 0; s < 2; ++s) {  // 100 increments land on the target up to rounding
        EXPECT_NEAR(twin->running[s].a1, target[s].a1, 1e-5);
        EXPECT_NEAR(twin->running[s].a2, target[s].a2, 1e-5);
    }
    // The remaining 256 - 100 = 156 samples, filtered with the target from the twin's states. The
    // twin itself is not advanced.
    const auto tail = FixedFromStates(target, twin, input.data() + 100, 156);

    RampedMemory memory(2);
    auto* block = start(memory);
    std::vector<float> out(256);
    ASSERT_EQ(RampedBiquadCascadeProcess(block, input.data(), out.data(), 256), 0);
    EXPECT_EQ(block->remaining, 0u);
    // The factor stays at the 0 that the new set gave it, so in this mode `remaining` is what
    // tells whether a ramp is still going.
    EXPECT_EQ(block->rampFactor, 0.0f) << "increment mode leaves c alone";
    EXPECT_TRUE(SameSets(block->running, target.data(), 2));
    EXPECT_EQ(std::memcmp(out.data(), head.data(), 100 * sizeof(float)), 0);
    EXPECT_EQ(std::memcmp(out.data() + 100, tail.data(), 156 * sizeof(float)), 0);
}

// A set given in the middle of a ramp must glide on from the coefficients in use at that moment.
// Starting from the old `from` or the old target instead would make the filter jump.
TEST(RampedBiquadCascade, NewRampStartsFromTheSetInUse) {
    const auto a = LowPass(500.0f);
    const auto b = LowPass(4000.0f);
    const auto c = LowPass(1000.0f);
    RampedMemory memory(2);
    auto* block = memory.get();
    ASSERT_EQ(RampedBiquadCascadeInit(block, 2, 4, a.data()), 0);
    ASSERT_EQ(RampedBiquadCascadeSetCoefficients(block, b.data()), 0);
    float buffer[4] = {0.5f, -0.5f, 0.25f, 0.0f};
    // Two of four samples, so c = 0.5 and the running set lies midway between a and b.
    ASSERT_EQ(RampedBiquadCascadeProcess(block, buffer, buffer, 2), 0);
    // Running set and states are copied out before the next call, which has to take over the first
    // and leave the second alone.
    std::vector<KivBiquadCoefficients> halfway(block->running, block->running + 2);
    const std::vector<float> states(block->states, block->states + 4);

    ASSERT_EQ(RampedBiquadCascadeSetCoefficients(block, c.data()), 0);
    EXPECT_TRUE(SameSets(block->from, halfway.data(), 2));
    EXPECT_TRUE(SameSets(block->target, c.data(), 2));
    // The new ramp has the full length again, not the two samples left of the old one.
    EXPECT_EQ(block->remaining, 4u);
    EXPECT_EQ(std::vector<float>(block->states, block->states + 4), states) << "states are kept";
    ASSERT_EQ(RampedBiquadCascadeProcess(block, buffer, buffer, 4), 0);
    EXPECT_TRUE(SameSets(block->running, c.data(), 2));
}

TEST(RampedBiquadCascade, ResetJumpsToTargetAndClearsStatesButKeepsMode) {
    const auto a = LowPass(500.0f);
    const auto b = LowPass(4000.0f);
    RampedMemory memory(2);
    auto* block = memory.get();
    // With a ramp of 1000 samples and 64 processed below, 936 are left when Reset is called, so
    // the jump to the target is a real one.
    ASSERT_EQ(RampedBiquadCascadeInit(block, 2, 1000, a.data()), 0);
    block->mode = KivRampModeIncrement;
    ASSERT_EQ(RampedBiquadCascadeSetCoefficients(block, b.data()), 0);
    auto input = Noise(64, 4);
    ASSERT_EQ(RampedBiquadCascadeProcess(block, input.data(), input.data(), 64), 0);
    ASSERT_EQ(RampedBiquadCascadeReset(block), 0);
    EXPECT_EQ(block->rampFactor, 1.0f);
    EXPECT_EQ(block->remaining, 0u);
    EXPECT_EQ(block->mode, KivRampModeIncrement);
    EXPECT_TRUE(SameSets(block->running, b.data(), 2));
    // `from` is moved to the target as well, and the increments are cleared below, so nothing of
    // the interrupted ramp can act on later samples.
    EXPECT_TRUE(SameSets(block->from, b.data(), 2));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(block->states[i], 0.0f);
    for (int s = 0; s < 2; ++s) EXPECT_EQ(block->increments[s].b0, 0.0f);
}

// A mode that is neither blend nor increment gives an error, yet the output still holds the
// unfiltered input instead of whatever was in the buffer.
TEST(RampedBiquadCascade, UnknownModeFailsAfterCopyingTheInput) {
    const auto k = LowPass(1000.0f);
    RampedMemory memory(2);
    ASSERT_EQ(RampedBiquadCascadeInit(memory.get(), 2, 10, k.data()), 0);
    memory.get()->mode = 2;
    const float in[3] = {1.0f, 2.0f, 3.0f};
    float out[3] = {};
    EXPECT_EQ(RampedBiquadCascadeProcess(memory.get(), in, out, 3), -1001004);
    EXPECT_EQ(out[2], 3.0f);
}

// The ramp run the plain way, one section over the whole block after another.
struct PlainRamp {
    // Copies, not pointers into the block, so the block and its plain twin can run over the same
    // samples without touching each other.
    std::vector<KivBiquadCoefficients> from, target, running, increments;
    std::vector<float> states;
    float c, step;
    std::uint32_t mode, remaining;

    // Takes over the block's state as it is now. Build it after the mode and the new set are in
    // place and before the block processes the samples to be compared.
    explicit PlainRamp(const KivRampedBiquadCascade* b)
        : from(b->from, b->from + b->sectionCount), target(b->target, b->target + b->sectionCount),
          running(b->running, b->running + b->sectionCount),
          increments(b->increments, b->increments + b->sectionCount),
          states(b->states, b->states + 2 * b->sectionCount), c(b->rampFactor), step(b->step), mode(b->mode),
          remaining(b->remaining) {}

    // Running a section over the whole block before the next gives the same result as going sample
    // by sample: a section's set depends only on the sample's index, and its input at sample i is
    // the previous section's output at i.
    void Process(float* x, std::uint32_t frames) {
        // The samples of this block that still belong to the ramp: with 256 frames and 100
        // remaining, k = 100. Blend mode uses k just for the count at the end, since its clamped
        // factor already marks the end of the ramp.
        const std::uint32_t k = std::min(frames, remaining);
        float cEnd = c;
        for (std::size_t s = 0; s < target.size(); ++s) {
            float& s1 = states[2 * s];
            float& s2 = states[2 * s + 1];
            if (mode == KivRampModeIncrement) {
                KivBiquadCoefficients& r = running[s];
                const KivBiquadCoefficients& d = increments[s];
                for (std::uint32_t i = 0; i < k; ++i) {
                    // The step comes before the filtering, so the first sample of a ramp already
                    // runs one increment away from the old set and the last one runs on the target
                    // up to rounding.
                    r = {r.b0 + d.b0, r.b1 + d.b1, r.b2 + d.b2, r.a1 + d.a1, r.a2 + d.a2};
                    x[i] = BiquadSectionTick(r, x[i], s1, s2);
                }
                for (std::uint32_t i = k; i < frames; ++i) x[i] = BiquadSectionTick(target[s], x[i], s1, s2);
                // Removes the rounding the increments gathered. When the ramp ends exactly with
                // the block, k equals frames and the summed set stays; the next block then has k =
                // 0 and puts the target in place.
                if (k < frames) r = target[s];
            } else {
                // Each section starts again from the block's opening factor, so that sample i has
                // the same c in all of them. For that reason `c` itself changes only after the
                // loop over the sections.
                float cs = c;
                for (std::uint32_t i = 0; i < frames; ++i) {
                    cs = cs + step;
                    // Holds the factor at 1 once the ramp is over. There the blend is t * 1 + f *
                    // 0, the target's own value, so a settled cascade goes through this same loop.
                    // Written as a negation, the test also turns a NaN into 1.
                    if (!(cs <= 1.0f)) cs = 1.0f;
                    const KivBiquadCoefficients& t = target[s];
                    const KivBiquadCoefficients& f = from[s];
                    // The form of this expression matters, because results are compared bit for
                    // bit. Written as f + cs * (t - f) it would round differently and need not
                    // land on t at cs = 1.
                    running[s] = {t.b0 * cs + f.b0 * (1.0f - cs), t.b1 * cs + f.b1 * (1.0f - cs),
                                  t.b2 * cs + f.b2 * (1.0f - cs), t.a1 * cs + f.a1 * (1.0f - cs),
                                  t.a2 * cs + f.a2 * (1.0f - cs)};
                    x[i] = BiquadSectionTick(running[s], x[i], s1, s2);
                }
                cEnd = cs;
            }
        }
        c = cEnd;
        // Counts down in both modes, although in blend mode the factor alone decides which set is
        // used.
        remaining -= k;
    }
};

// One block of fresh noise through `cascades`, cascade j on buffer
// bufferOf[j], and through the plain ramp, compared bit for bit: the
// buffers, the running sets, the states, the ramp factors and the samples
// left of each ramp.
void ExpectPlainBlock(const std::vector<KivRampedBiquadCascade*>& cascades, const std::vector<std::uint32_t>& bufferOf,
                      std::uint32_t sections, std::uint32_t frames, unsigned& seed, const std::string& where) {
    const std::uint32_t count = static_cast<std::uint32_t>(cascades.size());
    // The highest index plus one, so `bufferOf` must not be empty and its indices should run from
    // 0 without gaps. {0, 1, 1, 2} gives three buffers.
    const std::uint32_t buffers = *std::max_element(bufferOf.begin(), bufferOf.end()) + 1;
    std::vector<PlainRamp> plain;
    // The plain twins are taken afresh from the cascades for each block, so a difference in one
    // block is reported there and does not spread into the checks of later ones.
    for (auto* block : cascades) plain.emplace_back(block);
    std::vector<std::vector<float>> x;
    // The seed is the caller's variable and moves on by one per buffer, which gives each buffer
    // and each later block its own noise.
    for (std::uint32_t b = 0; b < buffers; ++b) x.push_back(Noise(frames, seed++));
    auto y = x;
    std::vector<float*> routed;
    for (std::uint32_t j = 0; j < count; ++j) routed.push_back(x[bufferOf[j]].data());
    // A failed ASSERT leaves this helper only; the calling test goes on with its next block.
    ASSERT_EQ(RampedBiquadCascadeProcessBuffers(cascades.data(), routed.data(), count, frames), 0);
    // Cascades that share a buffer filter it in the order listed, each taking the output of the
    // one before. Cascades on different buffers do not affect each other.
    for (std::uint32_t j = 0; j < count; ++j) plain[j].Process(y[bufferOf[j]].data(), frames);
    for (std::uint32_t b = 0; b < buffers; ++b)
        EXPECT_EQ(std::memcmp(x[b].data(), y[b].data(), frames * sizeof(float)), 0) << where << ", buffer " << b;
    for (std::uint32_t j = 0; j < count; ++j) {
        EXPECT_TRUE(SameSets(cascades[j]->running, plain[j].running.data(), sections)) << where << ", " << j;
        // Eight bytes per section: two states of four bytes each.
        EXPECT_EQ(std::memcmp(cascades[j]->states, plain[j].states.data(), 8 * sections), 0) << where << ", " << j;
        EXPECT_EQ(cascades[j]->rampFactor, plain[j].c) << where << ", " << j;
        EXPECT_EQ(cascades[j]->remaining, plain[j].remaining) << where << ", " << j;
    }
}

TEST(RampedBiquadCascade, GivesTheSameBitsAsRunningOneSectionAfterAnother) {
    for (std::uint32_t mode : {KivRampModeBlend, KivRampModeIncrement}) {
        for (std::uint32_t n = 1; n <= 9; ++n) {
            std::vector<KivBiquadCoefficients> a, b;
            for (std::uint32_t s = 0; s < n; ++s) {
                // Takes the first or the second section of each design in turn, with the starting
                // cutoffs rising by 100 per section and the target cutoffs falling by 200, so no
                // two sections glide alike.
                a.push_back(LowPass(300.0f + 100.0f * s)[s % 2]);
                b.push_back(LowPass(5000.0f - 200.0f * s)[s % 2]);
            }
            // The ramp is 100 samples long. Blocks of 1, 3 and 5 stay inside it, two blocks of 60
            // end it 40 samples into the second, and a block of 256 ends it within the first.
            for (std::uint32_t frames : {1u, 3u, 5u, 60u, 256u}) {
                RampedMemory memory(n);
                auto* block = memory.get();
                ASSERT_EQ(RampedBiquadCascadeInit(block, n, 100, a.data()), 0);
                block->mode = mode;
                ASSERT_EQ(RampedBiquadCascadeSetCoefficients(block, b.data()), 0);
                // Built once and run alongside for both blocks, so the second block also checks
                // what the first one left behind.
                PlainRamp plain(block);
                // Two blocks: one inside the ramp, one that may cross its end.
                for (unsigned seed : {1u, 2u}) {
                    auto x = Noise(frames, seed * 100 + n);
                    auto y = x;
                    ASSERT_EQ(RampedBiquadCascadeProcess(block, x.data(), x.data(), frames), 0);
                    plain.Process(y.data(), frames);
                    const auto where = ::testing::Message() << "mode " << mode << ", " << n << " sections, "
                                                            << frames << " frames, block " << seed;
                    EXPECT_EQ(std::memcmp(x.data(), y.data(), frames * sizeof(float)), 0) << where;
                    EXPECT_TRUE(SameSets(block->running, plain.running.data(), n)) << where;
                    EXPECT_EQ(std::memcmp(block->states, plain.states.data(), 8 * n), 0) << where;
                    EXPECT_EQ(block->rampFactor, plain.c) << where;
                    EXPECT_EQ(block->remaining, plain.remaining) << where;
                }
            }
        }
    }
}

// The chain skips a section only when every set it could filter with is
// exactly unity; for a glide between two unity sets that rests on c + (1 - c)
// being exactly 1 for every c in [0, 1].
TEST(RampedBiquadCascadeChain, BlendOfTwoUnitySetsIsExactlyOne) {
    std::uint32_t bits = 0;
    float c = 0.0f;
    std::memcpy(&bits, &c, 4);
    std::uint64_t wrong = 0;
    // Steps through every float from 0 to 1 by counting up its bit pattern, since positive floats
    // sort in the same order as their bits. That makes 1,065,353,217 values, both ends included.
    for (;; ++bits) {
        std::memcpy(&c, &bits, 4);
        // The only way out of the loop. It comes after 1.0 itself has been tested, at the next
        // float above it.
        if (c > 1.0f) break;
        const float rest = 1.0f - c;
        // The blend expression with both coefficients at 1. A single mismatch would mean that a
        // glide between two unity sets is not unity throughout.
        if (1.0f * c + 1.0f * rest != 1.0f) ++wrong;
    }
    EXPECT_EQ(wrong, 0u);
}

// Cascades of unity and non-unity sections, settled and gliding (also into
// and out of unity, where unity sections carry states for a while), through
// the chain and through RampedBiquadCascadeProcess one after another; spread
// over several buffers (cascade j on buffer j % buffers, each its own
// signal), through RampedBiquadCascadeProcessBuffers.
TEST(RampedBiquadCascadeChain, SameAsEachCascadeInTurnForFiniteInput) {
    // With these values and zero states a section passes its input through unchanged. With states
    // left over from an earlier filter it does not, and the glides into unity below bring that
    // about.
    const KivBiquadCoefficients unity{1.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    struct Case {
        const char* name;
        std::uint32_t cascades;
        std::uint32_t sections;
        std::uint32_t mode;
        std::uint32_t frames;
        std::uint32_t rampLength;
        int glide;  // 0 settled, 1 to other filters, 2 from unity to filters and back
        std::uint32_t buffers = 1;
        bool mixed = false;  // every other cascade in blend mode
    };
    const Case cases[] = {
        {"settled, 2 sections", 10, 2, KivRampModeBlend, 256, 40, 0},
        {"settled, short blocks", 7, 2, KivRampModeBlend, 3, 40, 0},
        {"blend glide", 10, 2, KivRampModeBlend, 256, 40, 1},
        {"blend glide, odd blocks", 5, 3, KivRampModeBlend, 37, 40, 1},
        {"increment glide", 6, 2, KivRampModeIncrement, 64, 40, 1},
        // Glides that end with exactly one sample on the unity set at the
        // end of a block: that section is unity with its states still set.
        {"into and out of unity", 9, 2, KivRampModeBlend, 32, 32, 2},
        {"into and out of unity, increment", 4, 2, KivRampModeIncrement, 33, 32, 2},
        {"more cascades than a batch", 40, 2, KivRampModeBlend, 32, 40, 1},
        {"more sections than a batch", 3, 50, KivRampModeBlend, 16, 40, 1},
        {"two buffers, settled", 5, 2, KivRampModeBlend, 256, 40, 0, 2},
        {"two buffers, one cascade each", 2, 2, KivRampModeBlend, 100, 40, 1, 2},
        {"three buffers, blend glide", 10, 2, KivRampModeBlend, 37, 40, 1, 3},
        {"two buffers, increment glide", 6, 2, KivRampModeIncrement, 64, 40, 1, 2},
        {"two buffers, into and out of unity", 9, 2, KivRampModeBlend, 32, 32, 2, 2},
        {"two buffers, more cascades than a batch", 40, 2, KivRampModeBlend, 32, 40, 1, 2},
        // Blend-mode ramps beside increment-mode ones, over several chunks.
        {"blend and increment glides", 6, 2, KivRampModeIncrement, 150, 100, 1, 1, true},
        {"two buffers, blend and increment glides", 6, 3, KivRampModeIncrement, 150, 100, 1, 2, true},
    };
    for (const Case& c : cases) {
        // Section s of cascade j: unity for every third section, else a low
        // pass of its own; `other` is the set a glide goes to.
        auto sets = [&](float scale, bool allUnity) {
            std::vector<KivBiquadCoefficients> k(c.sections);
            for (std::uint32_t s = 0; s < c.sections; ++s) k[s] = unity;
            for (std::uint32_t s = 0; s < c.sections && !allUnity; ++s) {
                // Sections 1, 4, 7 and so on stay unity, so a two-section cascade has one filter
                // and one unity section, and longer ones have unity sections between filters.
                if (s % 3 != 1) k[s] = LowPass(scale * (200.0f + 150.0f * s))[s % 2];
            }
            return k;
        };
        std::vector<RampedMemory> chained, single;
        std::vector<KivRampedBiquadCascade*> chain, each;
        std::vector<std::vector<KivBiquadCoefficients>> first, second;
        for (std::uint32_t j = 0; j < c.cascades; ++j) {
            const float scale = 1.0f + 0.05f * static_cast<float>(j);
            // In the unity case every other cascade starts all unity.
            first.push_back(sets(scale, c.glide == 2 && j % 2 == 0));
            // In the unity case even cascades go from unity to filters while odd ones go from
            // filters to unity, so the chain sees both directions in the same block.
            second.push_back(sets(scale * 1.7f, c.glide == 2 && j % 2 == 1));
            chained.emplace_back(c.sections);
            single.emplace_back(c.sections);
        }
        // A second loop, because the pointers are taken and the blocks initialised only when the
        // vectors no longer grow.
        for (std::uint32_t j = 0; j < c.cascades; ++j) {
            chain.push_back(chained[j].get());
            each.push_back(single[j].get());
            for (auto* block : {chain[j], each[j]}) {
                ASSERT_EQ(RampedBiquadCascadeInit(block, c.sections, c.rampLength, first[j].data()), 0);
                // Has to follow Init, which sets blend mode. In a mixed case the odd cascades
                // blend and the even ones keep the case's mode.
                block->mode = c.mixed && j % 2 == 1 ? KivRampModeBlend : c.mode;
            }
        }
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> level(-1.0f, 1.0f);
        for (int blockIndex = 0; blockIndex < 12; ++blockIndex) {
            // Each target in two blocks in a row: the second time a section
            // that just glided into unity starts from unity with its states
            // still ringing.
            if (c.glide != 0 && (blockIndex % 4 == 1 || blockIndex % 4 == 2)) {
                // Blocks 1 and 2 go to `second`, 5 and 6 back to `first`, 9 and 10 to `second`
                // again. The blocks between get no new set, so ramps can run out and the cascades
                // settle.
                const auto& to = (blockIndex / 4) % 2 == 0 ? second : first;
                for (std::uint32_t j = 0; j < c.cascades; ++j) {
                    ASSERT_EQ(RampedBiquadCascadeSetCoefficients(chain[j], to[j].data()), 0);
                    ASSERT_EQ(RampedBiquadCascadeSetCoefficients(each[j], to[j].data()), 0);
                }
            }
            // Noise with exact zeros and subnormals mixed in.
            std::vector<std::vector<float>> x(c.buffers, std::vector<float>(c.frames));
            for (auto& buffer : x) {
                for (std::uint32_t i = 0; i < c.frames; ++i) {
                    // The zero test comes first, so sample 0 is zero and sample 13 is the first
                    // subnormal. 1e-40 lies below the smallest normal float, about 1.2e-38.
                    buffer[i] = i % 11 == 0 ? 0.0f : i % 13 == 0 ? 1e-40f : level(rng);
                }
            }
            auto y = x;
            if (c.buffers == 1) {
                ASSERT_EQ(RampedBiquadCascadeProcessChain(chain.data(), c.cascades, x[0].data(), c.frames), 0);
            } else {
                std::vector<float*> buffers;
                for (std::uint32_t j = 0; j < c.cascades; ++j) buffers.push_back(x[j % c.buffers].data());
                ASSERT_EQ(RampedBiquadCascadeProcessBuffers(chain.data(), buffers.data(), c.cascades, c.frames), 0);
            }
            // The reference: one cascade after another in index order on the copy. With two
            // buffers, cascades 0, 2, 4 filter the first and 1, 3, 5 the second.
            for (std::uint32_t j = 0; j < c.cascades; ++j) {
                float* buffer = y[j % c.buffers].data();
                ASSERT_EQ(RampedBiquadCascadeProcess(each[j], buffer, buffer, c.frames), 0);
            }
            const auto where = ::testing::Message() << c.name << ", block " << blockIndex;
            // Equal as values: the same bits, up to the sign of a zero.
            for (std::uint32_t b = 0; b < c.buffers; ++b)
                for (std::uint32_t i = 0; i < c.frames; ++i)
                    ASSERT_EQ(x[b][i], y[b][i]) << where << ", buffer " << b << ", sample " << i;
            for (std::uint32_t j = 0; j < c.cascades; ++j) {
                for (std::uint32_t s = 0; s < c.sections; ++s) {
                    const KivBiquadCoefficients& r = chain[j]->running[s];
                    const KivBiquadCoefficients& e = each[j]->running[s];
                    // Compared as values and not with SameSets, because a zero may differ in sign
                    // here as it may in the samples.
                    ASSERT_TRUE(r.b0 == e.b0 && r.b1 == e.b1 && r.b2 == e.b2 && r.a1 == e.a1 && r.a2 == e.a2)
                        << where << ", cascade " << j << ", section " << s;
                }
                for (std::uint32_t s = 0; s < 2 * c.sections; ++s) {
                    ASSERT_EQ(chain[j]->states[s], each[j]->states[s]) << where << ", cascade " << j;
                }
                ASSERT_EQ(chain[j]->rampFactor, each[j]->rampFactor) << where;
                ASSERT_EQ(chain[j]->remaining, each[j]->remaining) << where;
            }
        }
    }
}

// Chains of different lengths on several buffers, each block checked
// against every cascade run the plain way from the same state: one section
// per buffer, a few chains sharing a vector, chains longer than a pass,
// blocks shorter than a chain and blocks across several chunks; settled,
// gliding with the cascades' ramps at different points (each ramp its own
// factors), and gliding in increment mode.
TEST(RampedBiquadCascadeChain, ChainsOfEveryLengthOnManyBuffersGiveThePlainBits) {
    struct Case {
        const char* name;
        std::vector<std::uint32_t> buffer;  // of each cascade, in the order given
        std::uint32_t sections;
        std::uint32_t mode;
        int unity = 0;  // 1: every set unity, no section runs; 2: every other cascade's
        bool together = false;  // one ramp length, new sets for all at once: their ramps match
    };
    const Case cases[] = {
        {"only unity sections", {0, 1, 0}, 2, KivRampModeBlend, 1},
        {"unity cascades gliding beside others", {0, 0, 1, 1, 0, 1}, 2, KivRampModeBlend, 2, true},
        {"one section on each of two buffers", {0, 1}, 1, KivRampModeBlend},
        {"one section on each of three buffers", {2, 0, 1}, 1, KivRampModeBlend},
        {"two sections on each of two buffers", {0, 1}, 2, KivRampModeBlend},
        {"three sections and one in a vector", {0, 1, 0, 0}, 1, KivRampModeBlend},
        {"two sections on each of four buffers", {0, 1, 2, 3}, 2, KivRampModeBlend},
        {"uneven chains, interleaved", {0, 1, 1, 2, 2, 2, 0}, 2, KivRampModeBlend},
        {"chains longer than a pass", {0, 0, 0, 0, 0, 1, 1, 1, 0, 1}, 3, KivRampModeBlend},
        {"a chain of thirty sections", {0, 0, 0, 0, 0, 0}, 5, KivRampModeBlend},
        {"increment mode, uneven chains", {0, 1, 1, 2}, 2, KivRampModeIncrement},
    };
    for (const Case& c : cases) {
        const std::uint32_t count = static_cast<std::uint32_t>(c.buffer.size());
        std::vector<RampedMemory> memory;
        std::vector<KivRampedBiquadCascade*> cascades;
        auto sets = [&](std::uint32_t j, float scale) {
            std::vector<KivBiquadCoefficients> k;
            for (std::uint32_t s = 0; s < c.sections; ++s)
                k.push_back(LowPass(scale * (150.0f + 90.0f * static_cast<float>(s + 3 * j)))[(s + j) % 2]);
            // Replaces the designed sets by unity, for every cascade in case 1 and for the even
            // ones in case 2. This holds for later sets too, so such a cascade glides from unity
            // to unity.
            if (c.unity == 1 || (c.unity == 2 && j % 2 == 0))
                k.assign(c.sections, KivBiquadCoefficients{1.0f, 0.0f, 0.0f, 0.0f, 0.0f});
            return k;
        };
        for (std::uint32_t j = 0; j < count; ++j) memory.emplace_back(c.sections);
        for (std::uint32_t j = 0; j < count; ++j) {
            cascades.push_back(memory[j].get());
            // Apart, the ramps last 150, 157, 164 samples and so on, so even those begun in the
            // same block end at different samples. Together they all last 150.
            ASSERT_EQ(RampedBiquadCascadeInit(cascades[j], c.sections, c.together ? 150 : 150 + 7 * j,
                                              sets(j, 1.0f).data()),
                      0);
            cascades[j]->mode = c.mode;
        }
        unsigned seed = 1;
        int blockIndex = 0;
        for (std::uint32_t frames : {256u, 1u, 2u, 7u, 64u, 65u, 200u, 3u, 129u}) {
            // A new glide for every other cascade now and then, so ramps
            // start and end at different samples.
            for (std::uint32_t j = 0; j < count; ++j) {
                // Apart, block 0 gives new sets to cascades 0, 3 and 6, block 1 to 2 and 5, block
                // 2 to 1 and 4. Together, all get them in blocks 0, 3 and 6. Blocks 3 to 5 hold 7
                // + 64 + 65 = 136 samples, so a ramp of 150 begun in block 3 is still 14 short
                // when block 6 starts the next.
                if ((blockIndex + (c.together ? 0 : j)) % 3 == 0) {
                    const float scale = 1.0f + 0.3f * static_cast<float>((blockIndex + j) % 4);
                    ASSERT_EQ(RampedBiquadCascadeSetCoefficients(cascades[j], sets(j, scale).data()), 0);
                }
            }
            ExpectPlainBlock(cascades, c.buffer, c.sections, frames, seed,
                             (::testing::Message() << c.name << ", block " << blockIndex << " of " << frames).GetString());
            ++blockIndex;
        }
    }
}

// Settled chains side by side on two buffers, as many sections on each,
// against the plain way block after block: every chain length up to and
// past one pass (odd and even), the buffers' cascades interleaved or one
// buffer's after the other's, blocks shorter than the chains and around the
// steps taken four at a time; also after a glide (in either mode) and
// chains the pairs cannot take (unequal, three buffers, one buffer).
TEST(RampedBiquadCascadeChain, SettledChainsOnTwoBuffersGiveThePlainBits) {
    struct Case {
        std::string name;
        std::vector<std::uint32_t> buffer;  // of each cascade, in the order given
        std::uint32_t sections;
        std::uint32_t mode = KivRampModeBlend;
        bool glideFirst = false;  // a glide of 5 samples ends in the first block
    };
    std::vector<Case> cases;
    for (std::uint32_t length : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 13u, 16u, 17u, 32u}) {
        // One section per cascade, so the number of cascades on a buffer is also the length of its
        // chain.
        Case c{std::to_string(length) + " per buffer, interleaved", {}, 1};
        // Gives the buffers 0, 1, 0, 1 and so on, `length` cascades on each.
        for (std::uint32_t k = 0; k < 2 * length; ++k) c.buffer.push_back(k % 2);
        cases.push_back(c);
    }
    cases.push_back({"3-section cascades, one buffer's after the other's", {0, 0, 1, 1}, 3});
    cases.push_back({"5 per buffer, second buffer first", {1, 0, 0, 1, 1, 0, 0, 1, 0, 1}, 1});
    cases.push_back({"after a blend glide", {0, 1, 0, 1}, 2, KivRampModeBlend, true});
    cases.push_back({"after an increment glide", {0, 1, 1, 0, 0, 1}, 1, KivRampModeIncrement, true});
    cases.push_back({"unequal chains", {0, 0, 1}, 1});
    cases.push_back({"three buffers", {0, 1, 2, 0, 1, 2}, 1});
    cases.push_back({"one buffer", {0, 0, 0}, 1});
    for (const Case& c : cases) {
        const std::uint32_t count = static_cast<std::uint32_t>(c.buffer.size());
        auto sets = [&](std::uint32_t j, float scale) {
            std::vector<KivBiquadCoefficients> k;
            for (std::uint32_t s = 0; s < c.sections; ++s)
                k.push_back(LowPass(scale * (120.0f + 70.0f * static_cast<float>(s + 3 * j)))[(s + j) % 2]);
            return k;
        };
        std::vector<RampedMemory> memory;
        std::vector<KivRampedBiquadCascade*> cascades;
        for (std::uint32_t j = 0; j < count; ++j) memory.emplace_back(c.sections);
        for (std::uint32_t j = 0; j < count; ++j) {
            cascades.push_back(memory[j].get());
            // Init leaves the cascades settled on their first set, so the length of 5 matters only
            // in the cases that glide first.
            ASSERT_EQ(RampedBiquadCascadeInit(cascades[j], c.sections, 5, sets(j, 1.0f).data()), 0);
            cascades[j]->mode = c.mode;
            // The glide starts before the first block of 64, so it ends on that block's fifth
            // sample and the same call has to go on with settled chains. The later blocks are
            // settled from the start.
            if (c.glideFirst) {
                ASSERT_EQ(RampedBiquadCascadeSetCoefficients(cascades[j], sets(j, 1.6f).data()), 0);
            }
        }
        unsigned seed = 11;
        int blockIndex = 0;
        const std::uint32_t blocks[] = {64, 1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 18, 19, 35, 129, 256};
        for (std::uint32_t frames : blocks) {
            ExpectPlainBlock(cascades, c.buffer, c.sections, frames, seed,
                             (::testing::Message() << c.name << ", block " << blockIndex << " of " << frames).GetString());
            ++blockIndex;
        }
    }
}

// One cascade that cannot run must not stop the others: the signal passes it unchanged, the
// runnable ones still filter, and the result reports the failure.
TEST(RampedBiquadCascadeChain, LeavesOutCascadesItCannotRun) {
    const auto k = LowPass(1000.0f);
    RampedMemory good(2), bad(2), reference(2);
    for (auto* block : {good.get(), bad.get(), reference.get()}) {
        ASSERT_EQ(RampedBiquadCascadeInit(block, 2, 16, k.data()), 0);
    }
    bad.get()->mode = 7;
    auto x = Noise(64, 3);
    auto y = x;
    // The runnable cascade stands last, behind an unknown mode and a null pointer, so it is
    // reached only if both are passed over.
    KivRampedBiquadCascade* chain[] = {bad.get(), nullptr, good.get()};
    // With both faults in the list the null pointer's code is returned, although the unknown mode
    // comes first.
    EXPECT_EQ(RampedBiquadCascadeProcessChain(chain, 3, x.data(), 64), -1001002);
    // The mode is checked even when there are no samples to process.
    EXPECT_EQ(RampedBiquadCascadeProcessChain(chain, 1, x.data(), 0), -1001004);
    ASSERT_EQ(RampedBiquadCascadeProcess(reference.get(), y.data(), y.data(), 64), 0);
    // `reference` ran alone on the same noise, so equal buffers mean that the other two entries
    // added nothing.
    EXPECT_EQ(std::memcmp(x.data(), y.data(), sizeof(float) * 64), 0);
    EXPECT_EQ(bad.get()->states[0], 0.0f);
    EXPECT_EQ(RampedBiquadCascadeProcessChain(nullptr, 1, x.data(), 64), -1001002);
    EXPECT_EQ(RampedBiquadCascadeProcessChain(chain, 1, nullptr, 64), -1001002);
    // A null buffer leaves its cascade out as a null cascade does.
    float* buffers[] = {x.data(), nullptr};
    KivRampedBiquadCascade* pair[] = {good.get(), reference.get()};
    // Not zero in general, since `reference` has already filtered 64 samples; an unchanged value
    // shows that it was left out and not reset.
    const float before = reference.get()->states[0];
    EXPECT_EQ(RampedBiquadCascadeProcessBuffers(pair, buffers, 2, 64), -1001002);
    EXPECT_EQ(reference.get()->states[0], before);
    EXPECT_EQ(RampedBiquadCascadeProcessBuffers(pair, nullptr, 2, 64), -1001002);
}

TEST(RampedBiquadCascade, LayoutAndArgumentChecks) {
    std::uint64_t size = 0;
    ASSERT_EQ(RampedBiquadCascadeGetInstanceSize(3, &size), 0);
    // Per section four sets of 20 bytes and two states of 4 bytes make 88, behind a header of 64:
    // 88 * 3 + 64 = 328 bytes.
    EXPECT_EQ(size, 88u * 3 + 64);
    EXPECT_EQ(RampedBiquadCascadeGetInstanceSize(3, nullptr), -1001002);
    // A count or ramp length of zero has a code of its own, apart from the one for null pointers.
    EXPECT_EQ(RampedBiquadCascadeGetInstanceSize(0, &size), -1001003);

    const KivBiquadCoefficients k[3] = {{1, 0, 0, 0, 0}, {1, 0, 0, 0, 0}, {1, 0, 0, 0, 0}};
    RampedMemory memory(3);
    auto* block = memory.get();
    EXPECT_EQ(RampedBiquadCascadeInit(nullptr, 3, 8, k), -1001002);
    EXPECT_EQ(RampedBiquadCascadeInit(block, 3, 8, nullptr), -1001002);
    EXPECT_EQ(RampedBiquadCascadeInit(block, 0, 8, k), -1001003);
    EXPECT_EQ(RampedBiquadCascadeInit(block, 3, 0, k), -1001003);
    ASSERT_EQ(RampedBiquadCascadeInit(block, 3, 8, k), 0);
    // The arrays follow the header without gaps. Three sections take 60 bytes per set array, so
    // they start at 64, 124, 184 and 244, and the states at 304 fill the last 24 bytes up to 328.
    const auto* base = reinterpret_cast<const unsigned char*>(block);
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(block->from), base + 64);
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(block->target), base + 64 + 60);
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(block->running), base + 64 + 120);
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(block->increments), base + 64 + 180);
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(block->states), base + 64 + 240);
    // One over the ramp length of 8, which is why Init refuses a length of zero above.
    EXPECT_EQ(block->step, 0.125f);

    float buffer[2] = {};
    EXPECT_EQ(RampedBiquadCascadeSetCoefficients(nullptr, k), -1001002);
    EXPECT_EQ(RampedBiquadCascadeSetCoefficients(block, nullptr), -1001002);
    EXPECT_EQ(RampedBiquadCascadeReset(nullptr), -1001002);
    EXPECT_EQ(RampedBiquadCascadeProcess(nullptr, buffer, buffer, 2), -1001002);
    EXPECT_EQ(RampedBiquadCascadeProcess(block, nullptr, buffer, 2), -1001002);
    EXPECT_EQ(RampedBiquadCascadeProcess(block, buffer, nullptr, 2), -1001002);
}

}  // namespace
