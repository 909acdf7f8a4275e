// The treble enhancement module: conformance, the shelf's response measured
// with sines, configuration rules, a level change without a click, and the
// same bits as each channel's shelf run in turn.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "kiv/dsp/RampedBiquadCascade.h"
#include "kiv/testing/AlignedBuffers.h"
#include "kiv/testing/ModuleConformance.h"
#include "kiv/testing/Signals.h"
#include "kiv/treble-enhance/TrebleEnhancementModule.h"

namespace {

using Kiv::Testing::AlignedMemory;
using Kiv::Testing::ModuleConformance;
using Kiv::Testing::ModuleUnderTest;

// The conformance suite hands compiled parameters over as const void*, so the lambdas below
// restore the type before calling the module.
const auto* AsCompiled(const void* p) { return static_cast<const KivTrebleEnhancementCompiledParameters*>(p); }

// The parameter struct takes the fade first and the level second, the reverse of this signature.
// EXPECT_EQ is used because ASSERT_EQ cannot return from a function with a result; after a failure
// the caller still gets the struct and carries on.
KivTrebleEnhancementCompiledParameters Compile(const KivModuleConfig& config, float levelDb, float fadeMs = 10.0f) {
    const KivTrebleEnhancementParameters params{fadeMs, levelDb};
    KivTrebleEnhancementCompiledParameters compiled{};
    EXPECT_EQ(kivTrebleEnhancementCompileParameters(&config, &params, &compiled), 0);
    return compiled;
}

// Adapts the module's typed verbs to the form the shared conformance suite calls. Verbs whose
// signature already fits are assigned directly; the others go through lambdas without captures
// that only cast.
ModuleUnderTest TrebleEnhancementUnderTest() {
    ModuleUnderTest m;
    m.name = "TrebleEnhancement";
    m.config = {48000, 256, 2, 48000, 256, 2};
    // Differs from config in its rates alone, so a mismatch between the two can be blamed on
    // nothing else.
    m.otherRateConfig = {44100, 256, 2, 44100, 256, 2};
    m.rateMismatch = -1003005;
    m.compile = [](const KivModuleConfig& config, Kiv::Testing::AlignedBytes& out) {
        std::uint64_t size = 0;
        // The size query checks the configuration too, so a refused configuration leaves here with
        // its own code before the buffer is sized or written.
        if (const auto r = kivTrebleEnhancementGetCompiledParametersSize(&config, &size); r != 0) return r;
        out.assign(size, 0);
        const KivTrebleEnhancementParameters params{10.0f, 6.0f};
        return kivTrebleEnhancementCompileParameters(
            &config, &params, reinterpret_cast<KivTrebleEnhancementCompiledParameters*>(out.data()));
    };
    m.getInstanceSize = kivTrebleEnhancementGetInstanceSize;
    m.init = [](KivModuleInst* inst, const KivModuleConfig* config, const void* c, bool enabled) {
        return kivTrebleEnhancementInit(inst, config, AsCompiled(c), enabled);
    };
    m.process = kivTrebleEnhancementProcess;
    m.reset = kivTrebleEnhancementReset;
    m.release = kivTrebleEnhancementRelease;
    m.getEnabled = kivTrebleEnhancementGetEnabled;
    m.getCurrentLatency = kivTrebleEnhancementGetCurrentLatency;
    m.setCompiledParameters = [](KivModuleInst* inst, const void* c) {
        return kivTrebleEnhancementSetCompiledParameters(inst, AsCompiled(c));
    };
    m.memoryBlocks = 8;
    // 32000 is missing because the module refuses it, as the rules test below shows with -1003001.
    m.sampleRates = {44100, 48000, 88200, 96000, 176400, 192000};
    m.channelCounts = {2};
    return m;
}

INSTANTIATE_TEST_SUITE_P(TrebleEnhancement, ModuleConformance, ::testing::Values(TrebleEnhancementUnderTest()),
                         Kiv::Testing::ModuleName);

// Rate, frames and channels of the input, then the same three for the output.
constexpr KivModuleConfig kStereo{48000, 256, 2, 48000, 256, 2};

// An initialised stereo instance and aligned channel buffers.
struct Running {
    AlignedMemory memory;
    // Both channels share one block of 2 * 256 * 4 = 2048 bytes; the right channel starts 256
    // floats in.
    AlignedMemory audio{2 * 256 * sizeof(float)};
    float* channels[2];
    explicit Running(const KivTrebleEnhancementCompiledParameters& compiled) : memory(Size()) {
        EXPECT_EQ(kivTrebleEnhancementInit(memory.inst(), &kStereo, &compiled, true), 0);
        channels[0] = reinterpret_cast<float*>(audio.bytes());
        channels[1] = channels[0] + 256;
    }
    // Static because the constructor calls it in the initialiser list to size the memory, before
    // the object is complete.
    static std::uint64_t Size() {
        std::uint64_t size = 0;
        EXPECT_EQ(kivTrebleEnhancementGetInstanceSize(&kStereo, &size), 0);
        return size;
    }
    // Blocks of a sine on both channels (the right one inverted); the output
    // of the left channel is appended to `out`.
    void Sine(double frequency, std::uint32_t blocks, std::uint64_t& n, std::vector<float>& out) {
        // The sample counter belongs to the caller and runs on across calls, so a second call
        // continues the phase where the first stopped. Starting again from zero would put a jump
        // into the input that a test could mistake for a click.
        for (std::uint32_t b = 0; b < blocks; ++b) {
            for (std::uint32_t i = 0; i < 256; ++i, ++n) {
                const auto x = static_cast<float>(0.5 * std::sin(2.0 * M_PI * frequency * double(n) / 48000.0));
                channels[0][i] = x;
                channels[1][i] = -x;
            }
            // Processing is in place, which is why the input is written afresh for each block. A
            // failing ASSERT leaves only this function, so the caller goes on with a shorter
            // output.
            ASSERT_EQ(kivTrebleEnhancementProcess(memory.inst(), channels), 0);
            out.insert(out.end(), channels[0], channels[0] + 256);
        }
    }
};

// Measures the steady gain at one frequency as output RMS over the RMS of a sine of amplitude 0.5,
// about 0.354. It runs 60 blocks, 15360 samples, and drops the first half so the filter's start-up
// does not count. The 7680 samples left hold a whole number of periods at the frequencies used
// here, for example 16 at 100 Hz, so no partial period biases the mean.
double GainDb(const KivTrebleEnhancementCompiledParameters& compiled, double frequency) {
    Running run(compiled);
    std::vector<float> out;
    std::uint64_t n = 0;
    run.Sine(frequency, 60, n, out);
    double energy = 0.0;
    const std::size_t from = out.size() / 2;
    for (std::size_t i = from; i < out.size(); ++i) energy += double(out[i]) * out[i];
    const double rms = std::sqrt(energy / double(out.size() - from));
    return 20.0 * std::log10(rms / (0.5 / std::sqrt(2.0)));
}

// With one dB per level, level 6 must read about 6 dB far above the 5 kHz corner and nothing far
// below it. Level 0 must be flat on both sides of the corner, hence the tighter tolerance.
TEST(TrebleEnhancement, ShelfLiftsTheTrebleAndLeavesTheBass) {
    const auto lift = Compile(kStereo, 6.0f);
    EXPECT_NEAR(GainDb(lift, 20000.0), 6.0, 0.3);
    EXPECT_NEAR(GainDb(lift, 100.0), 0.0, 0.05);
    const auto flat = Compile(kStereo, 0.0f);
    EXPECT_NEAR(GainDb(flat, 1000.0), 0.0, 0.001);
    EXPECT_NEAR(GainDb(flat, 15000.0), 0.0, 0.001);
}

TEST(TrebleEnhancement, ConfigurationAndParameterRules) {
    struct Case {
        KivModuleConfig config;
        KivModuleResult expected;
    };
    // Each refused row isolates a rule: an unsupported rate or two different rates, different
    // frame counts, an input that is not stereo, and an output whose channel count differs from
    // the input's. The 7-frame row shows that the block size need not be a power of two.
    const Case cases[] = {
        {{48000, 256, 2, 48000, 256, 2}, 0},        {{192000, 7, 2, 192000, 7, 2}, 0},
        {{32000, 256, 2, 32000, 256, 2}, -1003001}, {{48000, 256, 2, 44100, 256, 2}, -1003001},
        {{48000, 256, 2, 48000, 128, 2}, -1003002}, {{48000, 256, 1, 48000, 256, 1}, -1003003},
        {{48000, 256, 6, 48000, 256, 6}, -1003003}, {{48000, 256, 2, 48000, 256, 6}, -1003004},
    };
    for (const auto& c : cases) {
        std::uint64_t size = 0;
        EXPECT_EQ(kivTrebleEnhancementCheckConfiguration(&c.config), c.expected);
        // The size query must refuse with the same code as the check itself; the size is looked at
        // only when the configuration is accepted.
        EXPECT_EQ(kivTrebleEnhancementGetCompiledParametersSize(&c.config, &size), c.expected);
        if (c.expected == 0) {
            EXPECT_EQ(size, 64u);
        }
    }
    // Fade first, then level. The level -60.5 lies just under the -60 minimum. NaN compares false
    // with every bound, so a check written as "below minimum or above maximum" would let it pass;
    // this row pins that it is refused.
    const KivTrebleEnhancementParameters bad[] = {{-1.0f, 0.0f}, {100.5f, 0.0f}, {0.0f, -60.5f}, {0.0f, NAN}};
    const KivModuleResult codes[] = {-1004000, -1004000, -1004001, -1004001};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(kivTrebleEnhancementCheckParameters(&bad[i]), codes[i]);
    KivTrebleEnhancementParameters defaults{};
    EXPECT_EQ(kivTrebleEnhancementInitialiseParameters(&defaults), 0);
    EXPECT_EQ(defaults.crossFadeSmoothing, 50.0f);
    EXPECT_EQ(defaults.level, 6.0f);
}

TEST(TrebleEnhancement, ImagesRoundTripAndHaveTheirSizes) {
    const auto compiled = Compile(kStereo, -12.0f);
    std::uint64_t size = 0;
    ASSERT_EQ(kivTrebleEnhancementGetCompiledParametersImageSize(&compiled, &size), 0);
    // The compiled parameters take 64 bytes, so the image adds 28 around them.
    ASSERT_EQ(size, 92u);
    std::vector<std::uint8_t> image(size);
    ASSERT_EQ(kivTrebleEnhancementWriteCompiledParametersImage(image.data(), &compiled), 0);
    KivTrebleEnhancementCompiledParameters back{};
    // The last argument is the room in the target: 63 is one byte short of the 64 needed and must
    // be refused, while 64 is just enough.
    EXPECT_EQ(kivTrebleEnhancementReadCompiledParametersImage(image.data(), image.size(), &back, 63), -1005006);
    ASSERT_EQ(kivTrebleEnhancementReadCompiledParametersImage(image.data(), image.size(), &back, 64), 0);
    EXPECT_EQ(std::memcmp(&back, &compiled, 64), 0);

    const KivTrebleEnhancementParameters params{20.0f, 3.5f};
    ASSERT_EQ(kivTrebleEnhancementGetParametersImageSize(&params, &size), 0);
    ASSERT_EQ(size, 48u);
    std::vector<std::uint8_t> unco(size);
    ASSERT_EQ(kivTrebleEnhancementWriteParametersImage(unco.data(), &params), 0);
    KivTrebleEnhancementParameters read{};
    ASSERT_EQ(kivTrebleEnhancementReadParametersImage(unco.data(), unco.size(), &read, 8), 0);
    EXPECT_EQ(read.level, 3.5f);
    EXPECT_EQ(read.crossFadeSmoothing, 20.0f);
    // An image cut by a single byte must be refused; which code it gives is left open.
    EXPECT_NE(kivTrebleEnhancementReadParametersImage(unco.data(), unco.size() - 1, &read, 8), 0);
}

// A new level glides in over the ramp with the filter state kept: the output
// around the change stays close to a sine, where restarting the filter with
// cleared state would jump.
TEST(TrebleEnhancement, LevelChangeGlidesWithoutAStep) {
    // Starts flat, so the output before the change is the input sine itself. At 8 kHz a period is
    // six samples, and the largest step between neighbours is 0.5 * sin(60 degrees), about 0.433.
    Running run(Compile(kStereo, 0.0f));
    std::vector<float> out;
    std::uint64_t n = 0;
    run.Sine(8000.0, 20, n, out);
    const auto lifted = Compile(kStereo, 12.0f);
    ASSERT_EQ(kivTrebleEnhancementSetCompiledParameters(run.memory.inst(), &lifted), 0);
    const std::size_t change = out.size();
    run.Sine(8000.0, 20, n, out);
    // Largest step between neighbours before, across and after the glide.
    auto maxStep = [&](std::size_t from, std::size_t to) {
        float m = 0.0f;
        // Starts at from + 1 so that both samples of each pair lie inside [from, to).
        for (std::size_t i = from + 1; i < to; ++i) m = std::max(m, std::fabs(out[i] - out[i - 1]));
        return m;
    };
    const float before = maxStep(change - 512, change);
    const float across = maxStep(change, change + 250);
    const float after = maxStep(out.size() - 512, out.size());
    // The largest step of a sine grows with its amplitude. While the gain rises from 0 to 12 dB it
    // should therefore stay between the steady values at either end, give or take 5 percent; a
    // click would exceed the upper bound and a dropout would fall under the lower one.
    EXPECT_LE(across, after * 1.05f);
    EXPECT_GE(across, before * 0.95f);
    // The ramp ends at the new level.
    double peak = 0.0;
    for (std::size_t i = out.size() - 512; i < out.size(); ++i) peak = std::max(peak, double(std::fabs(out[i])));
    // The bound is 8 dB, a peak of about 1.256, although the level is 12: the shelf is still
    // climbing at 8 kHz, and six samples a period can miss the crest by up to 1.25 dB.
    EXPECT_GT(peak, 0.5 * std::pow(10.0, 8.0 / 20.0));
}

TEST(TrebleEnhancement, GivesTheSameBitsAsEachChannelsShelfInTurn) {
    // Levels held and gliding, each channel its own noise; the reference runs
    // one cascade a channel on the compiled shelf, one channel after another.
    const float levels[] = {0.0f, 12.0f, -6.0f, 0.0f, 40.0f};
    Running run(Compile(kStereo, levels[0]));
    std::uint64_t size = 0;
    ASSERT_EQ(RampedBiquadCascadeGetInstanceSize(1, &size), 0);
    AlignedMemory memory[2] = {AlignedMemory(size), AlignedMemory(size)};
    KivRampedBiquadCascade* plain[2];
    const auto first = Compile(kStereo, levels[0]);
    for (int c = 0; c < 2; ++c) {
        plain[c] = reinterpret_cast<KivRampedBiquadCascade*>(memory[c].bytes());
        ASSERT_EQ(RampedBiquadCascadeInit(plain[c], 1, KivShelfEnhancement::RampLength, &first.shelf), 0);
    }
    // Different seeds give the channels different noise, so swapped or mixed channels would fail
    // the comparison. Five levels of ten blocks use up exactly the 50 blocks generated.
    const auto left = Kiv::Testing::Noise(256 * 50, 21), right = Kiv::Testing::Noise(256 * 50, 22);
    std::size_t block = 0;
    for (const float level : levels) {
        const auto compiled = Compile(kStereo, level);
        // The first level is already in place from construction. Later ones reach the module and
        // both references at the same block boundary, so their ramps start on the same sample.
        if (block != 0) {
            ASSERT_EQ(kivTrebleEnhancementSetCompiledParameters(run.memory.inst(), &compiled), 0);
            for (auto* cascade : plain) ASSERT_EQ(RampedBiquadCascadeSetCoefficients(cascade, &compiled.shelf), 0);
        }
        for (int k = 0; k < 10; ++k, ++block) {
            std::vector<float> theirs[2];
            for (int c = 0; c < 2; ++c) {
                const auto& noise = c == 0 ? left : right;
                std::copy_n(noise.begin() + block * 256, 256, run.channels[c]);
                // The reference needs its own copy of the input, because the module overwrites its
                // channel buffers.
                theirs[c].assign(noise.begin() + block * 256, noise.begin() + (block + 1) * 256);
            }
            ASSERT_EQ(kivTrebleEnhancementProcess(run.memory.inst(), run.channels), 0);
            for (int c = 0; c < 2; ++c) {
                ASSERT_EQ(RampedBiquadCascadeProcess(plain[c], theirs[c].data(), theirs[c].data(), 256), 0);
                // Compares bits, not values within a tolerance, so even a different rounding or
                // the sign of a zero fails.
                ASSERT_EQ(std::memcmp(run.channels[c], theirs[c].data(), 256 * sizeof(float)), 0)
                    << "block " << block << ", channel " << c;
            }
        }
    }
}

}  // namespace
