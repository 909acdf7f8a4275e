// The bass enhancement module and its compile step: conformance, checks,
// fixed-point levels, the custom set, each channel's own signal, latency,
// bypass and silence.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "kiv/bass-enhancement/BassEnhancementModule.h"
#include "kiv/dsp/CrossFade.h"
#include "kiv/testing/AlignedBuffers.h"
#include "kiv/testing/ModuleConformance.h"

namespace {

using Kiv::Testing::AlignedMemory;
using Kiv::Testing::ModuleConformance;
using Kiv::Testing::ModuleUnderTest;

KivModuleConfig Config(std::uint32_t rate = 48000, std::uint32_t frames = 256)
{
    return {rate, frames, 2, rate, frames, 2};
}

// A valid set that the tests copy and then change. The values follow the struct's field order:
// mode 0 is the mono chain, speakerSize 2 is 80 Hz, and customSpeakerSize 180 is what the compile
// step packs even while a preset size is selected.
KivBassEnhancementParameters Defaults()
{
    return {10.0f, 0, -9.5f, 2, -10.5f, 0.0f, 0, -3.0f, 180, -2.0f, 0.5f, 500.0f, 40.0f, 0.0f};
}

// Compiles params for config, checks the result code against expected, and returns the record's
// bytes. The vector has the record's full size on a refusal too, so callers that expect a refusal
// can ignore the contents.
std::vector<std::uint8_t> Compile(const KivModuleConfig& config, const KivBassEnhancementParameters& params,
                                  KivModuleResult expected = 0)
{
    std::vector<std::uint8_t> out(sizeof(KivBassEnhancementCompiledParameters) + 8);
    // Rounds the buffer's address up to a multiple of 8: an address ending in 3 becomes 3 + 7 =
    // 10, masked to 8. The move is at most 7 bytes, which the 8 extra bytes in the buffer cover.
    auto* record = reinterpret_cast<KivBassEnhancementCompiledParameters*>(
        (reinterpret_cast<std::uintptr_t>(out.data()) + 7) & ~std::uintptr_t{7});
    std::uint8_t scratch[224];
    EXPECT_EQ(kivBassEnhancementCompileParameters(&config, &params, record, scratch), expected);
    std::vector<std::uint8_t> bytes(reinterpret_cast<std::uint8_t*>(record),
                                    reinterpret_cast<std::uint8_t*>(record) + sizeof(*record));
    return bytes;
}
// The pointer borrows the vector's storage, so the vector must outlive it. Callers therefore hold
// the result of Compile in a local variable instead of passing a temporary.
const KivBassEnhancementCompiledParameters* AsCompiled(const std::vector<std::uint8_t>& b)
{
    return reinterpret_cast<const KivBassEnhancementCompiledParameters*>(b.data());
}

// Describes the module to the shared conformance suite as a set of functions and expected values.
// The suite handles compiled parameters as untyped memory, so the small cast lambda restores the
// type where a verb takes the record.
ModuleUnderTest BassEnhancementUnderTest()
{
    auto compiled = [](const void* p) { return static_cast<const KivBassEnhancementCompiledParameters*>(p); };
    ModuleUnderTest m;
    m.name = "BassEnhancement";
    m.config = Config(48000);
    m.otherRateConfig = Config(44100);
    m.rateMismatch = -1003005;
    m.compile = [](const KivModuleConfig& config, Kiv::Testing::AlignedBytes& out) {
        out.assign(sizeof(KivBassEnhancementCompiledParameters), 0);
        const KivBassEnhancementParameters params = Defaults();
        std::uint8_t scratch[224];
        return kivBassEnhancementCompileParameters(
            &config, &params, reinterpret_cast<KivBassEnhancementCompiledParameters*>(out.data()), scratch);
    };
    m.getInstanceSize = kivBassEnhancementGetInstanceSize;
    m.init = [compiled](KivModuleInst* inst, const KivModuleConfig* config, const void* c, bool enabled) {
        return kivBassEnhancementInit(inst, config, compiled(c), enabled);
    };
    m.process = kivBassEnhancementProcess;
    m.reset = kivBassEnhancementReset;
    m.release = kivBassEnhancementRelease;
    m.getEnabled = kivBassEnhancementGetEnabled;
    m.getCurrentLatency = kivBassEnhancementGetCurrentLatency;
    m.setCompiledParameters = [compiled](KivModuleInst* inst, const void* c) {
        return kivBassEnhancementSetCompiledParameters(inst, compiled(c));
    };
    m.memoryBlocks = 80;
    m.settledTolerance = 1e-3f;
    // 90 blocks of 256 frames are 23040 samples, which at 48 kHz gives the 0.48 s.
    m.burstBlocks = 90;  // 0.48 s
    // The same rates that the configuration check is expected to accept; 8000 and 32000 are
    // refused in the test below.
    m.sampleRates = {44100, 48000, 88200, 96000, 176400, 192000};
    m.channelCounts = {2};
    return m;
}

INSTANTIATE_TEST_SUITE_P(BassEnhancement, ModuleConformance, ::testing::Values(BassEnhancementUnderTest()),
                         Kiv::Testing::ModuleName);

TEST(BassEnhancement, ConfigurationAndParameterChecks)
{
    struct ConfigCase {
        KivModuleConfig config;
        KivModuleResult expected;
    };
    // The cases lie on or just past the limits: 32 frames pass while 31 and 4097 fail. One channel
    // in and out has its own code, and so has an output channel count that differs from the
    // input's.
    for (const ConfigCase& c : {ConfigCase{Config(48000), 0}, ConfigCase{Config(192000, 32), 0},
                                ConfigCase{Config(8000), -1003001}, ConfigCase{Config(32000), -1003001},
                                ConfigCase{Config(48000, 4097), -1003002}, ConfigCase{Config(48000, 31), -1003002},
                                ConfigCase{{48000, 256, 1, 48000, 256, 1}, -1003003},
                                ConfigCase{{48000, 256, 2, 48000, 256, 1}, -1003004}}) {
        EXPECT_EQ(kivBassEnhancementCheckConfiguration(&c.config), c.expected) << c.config.inputSampleRate;
    }
    struct ParameterCase {
        const char* name;
        void (*damage)(KivBassEnhancementParameters&);
        KivModuleResult expected;
    };
    // Each case damages a valid set, and the last digits of the code give the field's place in the
    // struct counted from 0: bassLevel is field 2 and gives -1004002, harmonicClipLevel is field
    // 13 and gives -1004013. The NaN case matters because comparisons with NaN are false, so a
    // test written as "below minimum or above maximum" would let it pass. With two damaged fields
    // the earlier one is reported.
    const ParameterCase cases[] = {
        {"valid", [](KivBassEnhancementParameters&) {}, 0},
        {"cross-fade", [](KivBassEnhancementParameters& p) { p.crossFadeSmoothing = 251.0f; }, -1004000},
        {"bass level", [](KivBassEnhancementParameters& p) { p.bassLevel = 0.5f; }, -1004002},
        {"dynamics", [](KivBassEnhancementParameters& p) { p.dynamics = NAN; }, -1004004},
        {"harmonic amount", [](KivBassEnhancementParameters& p) { p.harmonicAmount = -101.0f; }, -1004005},
        {"input gain", [](KivBassEnhancementParameters& p) { p.inputGain = 1.0f; }, -1004007},
        {"custom size 39", [](KivBassEnhancementParameters& p) { p.customSpeakerSize = 39; }, -1004008},
        {"custom size 40", [](KivBassEnhancementParameters& p) { p.customSpeakerSize = 40; }, 0},
        {"custom size 600", [](KivBassEnhancementParameters& p) { p.customSpeakerSize = 600; }, 0},
        {"custom size 601", [](KivBassEnhancementParameters& p) { p.customSpeakerSize = 601; }, -1004008},
        {"custom size negative", [](KivBassEnhancementParameters& p) { p.customSpeakerSize = -5; }, -1004008},
        {"extended bass", [](KivBassEnhancementParameters& p) { p.extendedBassLevel = 3.0f; }, -1004009},
        {"high-pass ratio", [](KivBassEnhancementParameters& p) { p.highPassRatio = 1.5f; }, -1004010},
        {"pre low-pass", [](KivBassEnhancementParameters& p) { p.preLowPassCutoff = 8001.0f; }, -1004011},
        {"harmonic high-pass", [](KivBassEnhancementParameters& p) { p.harmonicHighPassCutoff = 19.0f; }, -1004012},
        {"clip level", [](KivBassEnhancementParameters& p) { p.harmonicClipLevel = 2.5f; }, -1004013},
        {"first failure wins", [](KivBassEnhancementParameters& p) { p.bassLevel = 1.0f, p.inputGain = 1.0f; }, -1004002},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case, so that damage from one row cannot cause the failure
        // expected in the next.
        KivBassEnhancementParameters p = Defaults();
        c.damage(p);
        EXPECT_EQ(kivBassEnhancementCheckParameters(&p), c.expected) << c.name;
    }
}

TEST(BassEnhancement, CompileConvertsLevelsToFixedPointAndPacksTheCustomSet)
{
    KivBassEnhancementParameters p = Defaults();
    p.bassLevel = 0.0f;
    p.dynamics = -100.0f;
    p.inputGain = 0.0f;
    const auto bytes = Compile(Config(48000), p);
    const auto* c = AsCompiled(bytes);
    // 0 dB is a gain of 1, which would be 2^31 in Q31 and does not fit a signed 32-bit word, so it
    // saturates at 2^31 - 1. The Q15 input gain below saturates at 32767 for the same reason.
    EXPECT_EQ(c->bassLevelQ31, 2147483647);
    // -100 dB is a gain of 10^-5, and 10^-5 times 2^31 is 21474.8. The expected 21474 shows that
    // the fraction is cut off, not rounded.
    EXPECT_EQ(c->dynamicsQ31, 21474);
    EXPECT_EQ(c->inputGainQ15, 32767);
    EXPECT_EQ(c->customBlockSize, 256u);
    EXPECT_EQ(c->reserved, 0u);
    EXPECT_EQ(c->block[56], 180) << "the packed set's size word";
    // The check that counts is the one inside Compile, which expects the unsupported rate to be
    // refused with the configuration's code. The size comparison holds either way.
    EXPECT_EQ(Compile(Config(32000), p, -1003001).size(), sizeof(KivBassEnhancementCompiledParameters));
}

// One module instance with its memory and a two-channel block of 256 frames. The order of the
// members matters: block is built from config, so config must be declared before it.
struct Running {
    KivModuleConfig config = Config(48000, 256);
    std::unique_ptr<AlignedMemory> memory;
    Kiv::Testing::ChannelBlock block{config};
    explicit Running(const KivBassEnhancementParameters& p, bool enabled = true)
    {
        std::uint64_t size = 0;
        EXPECT_EQ(kivBassEnhancementGetInstanceSize(&config, &size), 0);
        memory = std::make_unique<AlignedMemory>(size);
        // The compiled record is a local of the constructor, so the blocks processed later run
        // after it has gone.
        const auto compiled = Compile(config, p);
        EXPECT_EQ(kivBassEnhancementInit(memory->inst(), &config, AsCompiled(compiled), enabled), 0);
    }
    // One block of the given samples on both channels; returns channel 0.
    std::vector<float> Block(const std::vector<float>& x)
    {
        // Processing works in place, so the input is copied into the block before each call and
        // the output is read from the same memory afterwards. x must not be longer than the
        // block's 256 frames.
        for (int c = 0; c < 2; ++c) std::copy(x.begin(), x.end(), block.channels()[c]);
        EXPECT_EQ(kivBassEnhancementProcess(memory->inst(), block.channels()), 0);
        return std::vector<float>(block.channels()[0], block.channels()[0] + 256);
    }
    // One block of `left` and `right`, each replaced by its output.
    void Blocks(std::vector<float>& left, std::vector<float>& right, std::size_t at)
    {
        // at + 256 must stay within both vectors. The block at that offset is overwritten with its
        // output, so a caller that needs the input later has to keep a copy.
        std::copy(left.begin() + at, left.begin() + at + 256, block.channels()[0]);
        std::copy(right.begin() + at, right.begin() + at + 256, block.channels()[1]);
        EXPECT_EQ(kivBassEnhancementProcess(memory->inst(), block.channels()), 0);
        std::copy(block.channels()[0], block.channels()[0] + 256, left.begin() + at);
        std::copy(block.channels()[1], block.channels()[1] + 256, right.begin() + at);
    }
};

// Different signals on the two channels, in both modes: swapped inputs give
// swapped outputs bit for bit; in stereo a silent channel stays silent, in
// mono it takes the mid's bass.
TEST(BassEnhancement, EachChannelKeepsItsOwnSignal)
{
    constexpr std::uint32_t frames = 256 * 40;
    const auto noise = Kiv::Testing::ChannelBlock({48000, frames, 1, 48000, frames, 1}, 5).Samples();
    std::vector<float> tone(frames);
    // 60 Hz at 48 kHz is a period of 800 samples, so the 10240 samples hold 12.8 periods of a tone
    // low enough to feed the bass path.
    for (std::size_t i = 0; i < frames; ++i) tone[i] = float(0.3 * std::sin(2.0 * M_PI * 60.0 * double(i) / 48000.0));
    const std::vector<float> silence(frames, 0.0f);
    struct Row {
        const char* name;
        const std::vector<float>* left;
        const std::vector<float>* right;
    };
    for (const Row& row : {Row{"noise and tone", &noise, &tone}, Row{"tone and silence", &tone, &silence}}) {
        for (std::uint32_t mode : {0u, 1u}) {
            SCOPED_TRACE(::testing::Message() << row.name << (mode ? ", stereo" : ", mono"));
            KivBassEnhancementParameters p = Defaults();
            p.mode = mode;
            // Two instances with equal settings but separate states, one given the channels as
            // they are and the other given them exchanged.
            Running forward(p), swapped(p);
            std::vector<float> L = *row.left, R = *row.right, swappedL = *row.right, swappedR = *row.left;
            for (std::size_t at = 0; at < frames; at += 256) {
                forward.Blocks(L, R, at);
                swapped.Blocks(swappedL, swappedR, at);
            }
            EXPECT_EQ(L, swappedR);
            EXPECT_EQ(R, swappedL);
            // Without this check, a module that put the same signal on both channels would satisfy
            // the two swap comparisons above.
            EXPECT_NE(L, R);
            // The comparison is of addresses: it picks out the row whose right input is the
            // silence vector itself.
            if (row.right == &silence) {
                const auto carries = [](const std::vector<float>& x) {
                    return std::any_of(x.begin(), x.end(), [](float v) { return v != 0.0f; });
                };
                EXPECT_EQ(carries(R), mode == 0) << "the silent channel";
            }
        }
    }
}

TEST(BassEnhancement, LatencyBypassAndSilence)
{
    for (std::uint32_t mode : {0u, 1u}) {
        KivBassEnhancementParameters p = Defaults();
        p.mode = mode;
        Running running(p);
        std::uint32_t latency = 0;
        EXPECT_EQ(kivBassEnhancementGetCurrentLatency(running.memory->inst(), &latency), 0);
        // The reported latency is checked against the signal: the impulse goes in at sample 0,
        // samples 0 to 29 must be exactly zero, and sample 30 must carry something.
        EXPECT_EQ(latency, 30u);
        std::vector<float> impulse(256, 0.0f);
        impulse[0] = 0.5f;
        const auto y = running.Block(impulse);
        for (int i = 0; i < 30; ++i) ASSERT_EQ(y[i], 0.0f) << i;
        EXPECT_NE(y[30], 0.0f);
        const std::vector<float> silence(256, 0.0f);
        for (int b = 0; b < 100; ++b) {
            const auto z = running.Block(silence);
            // The first five silent blocks, 1280 samples, are left for the filters to ring out.
            // From then on the output must be exactly zero and stay so, which tiny leftover filter
            // states or an offset would spoil.
            if (b > 4) {
                for (float v : z) ASSERT_EQ(v, 0.0f) << "block " << b;
            }
        }
    }
    // Disabled and settled: the input itself, block after block, and no
    // latency reported.
    Running off(Defaults(), false);
    const auto noise = Kiv::Testing::ChannelBlock(Config(), 3).Samples();
    const std::vector<float> x(noise.begin(), noise.begin() + 256);
    EXPECT_EQ(off.Block(x), x);
    EXPECT_EQ(off.Block(x), x);
    // Starts at 1 so that a call which left the value alone would fail the check for 0.
    std::uint32_t latency = 1;
    EXPECT_EQ(kivBassEnhancementGetCurrentLatency(off.memory->inst(), &latency), 0);
    EXPECT_EQ(latency, 0u);
}

TEST(BassEnhancement, FadesCrossTheDelayChange)
{
    // While fading out (from the frame of the first block where the two
    // sides lie closest), the processed side is what an instance left on
    // gives, and the dry side is the undelayed input: a tone of period 60
    // samples makes a dry side 30 samples late show with the opposite sign.
    // Faded out, the stream is the input itself; switched on again, it fades
    // back in, to what an instance switched on at the same time from Init
    // gives (both start from the reset state).
    KivBassEnhancementParameters p = Defaults();
    p.crossFadeSmoothing = 100.0f;
    p.inputGain = 0.0f;
    Running running(p);
    auto on = std::make_unique<Running>(p);
    auto tone = [](int t) { return float(0.1 * std::sin(2.0 * M_PI * double(t) / 60.0)); };
    float c = 0.0f;
    // The test follows the module's fade with the same one-pole smoothing: the coefficient lets
    // the weight fall by 100 dB, to 1e-5, in 100 ms. That is 4800 samples at 48 kHz, or 18.75
    // blocks.
    ComputeSmoothingCoefficient(48000, 100.0f, -100.0f, &c);
    std::vector<float> x(256);
    float m = 1.0f;
    for (int b = 0; b < 160; ++b) {
        // Three phases: blocks 0 to 39 run enabled, 40 to 119 fade out and stay off, and from 120
        // the module is on again.
        if (b == 40 || b == 120) {
            ASSERT_EQ(kivBassEnhancementSetEnabled(running.memory->inst(), b == 120), 0);
        }
        for (int i = 0; i < 256; ++i) x[i] = tone(b * 256 + i);
        // The reference is replaced by a new instance, since the running one restarts from the
        // reset state as well. The old reference would still carry the filter and gain states of
        // 120 blocks.
        if (b == 120) on = std::make_unique<Running>(p);
        const auto y = running.Block(x);
        const auto reference = on->Block(x);
        if (b < 40) continue;
        if (b >= 120) {
            // Faded in (100 ms, 19 blocks), the tone is enhanced as by the
            // instance left on, within 0.5 dB.
            if (b >= 150) {
                // Energies are compared here instead of samples. The 0.5 dB limit allows a ratio
                // of about 1.12 either way, and by block 150 the fade of 19 blocks is over.
                double on = 0.0, again = 0.0;
                for (int i = 0; i < 256; ++i) on += double(reference[i]) * reference[i], again += double(y[i]) * y[i];
                EXPECT_NEAR(10.0 * std::log10(again / on), 0.0, 0.5) << "block " << b;
            }
            continue;
        }
        const float target = 0.0f;
        // The fade leaves the processed side where the two sides lie
        // closest, within half the tone's period.
        int begins = 0;
        // Walks over the samples that still match the reference exactly and stops at the last of
        // them. That sample is then checked with m = 1, and the first faded sample, one later,
        // with m = 1 - c. 30 samples are half the tone's period.
        if (b == 40) {
            while (begins < 255 && y[begins + 1] == reference[begins + 1]) ++begins;
            EXPECT_LT(begins, 30);
        }
        for (int i = begins; i < 256; ++i) {
            ASSERT_NEAR(y[i], (1.0f - m) * x[i] + m * reference[i], 1e-4f) << b << ":" << i;
            if (m == 0.0f) {
                ASSERT_EQ(y[i], x[i]) << "faded out, block " << b;
            }
            m = (1.0f - c) * m + c * target;
        }
        // The smoothing only approaches its target, so the weight is set to exactly 0 once it is
        // below 1e-5 at a block's end. From the next block the output must equal the input bit for
        // bit, not just nearly.
        if (std::fabs(target - m) < 1e-5f) m = target;
    }
}

TEST(BassEnhancement, SpeakerSizeTwelveTakesTheCompiledCustomSet)
{
    KivBassEnhancementParameters p = Defaults();
    p.speakerSize = 12;
    p.customSpeakerSize = 333;
    Running custom(p);
    // An unknown size is accepted by the compile step and not refused: Running would report a
    // failure otherwise. It must then sound exactly like size 2.
    p.speakerSize = 99;  // outside 0..12: 80 Hz
    Running fallback(p);
    p.speakerSize = 2;
    Running eighty(p);
    const auto x = Kiv::Testing::ChannelBlock(Config(), 4).Samples();
    const std::vector<float> block(x.begin(), x.begin() + 256);
    std::vector<float> a, b, c;
    // The three instances get the same block eight times, and only the last outputs are compared,
    // after their states have had time to move apart if the sets differ.
    for (int i = 0; i < 8; ++i) a = custom.Block(block), b = fallback.Block(block), c = eighty.Block(block);
    EXPECT_EQ(b, c);
    EXPECT_NE(a, c);
}

}  // namespace
