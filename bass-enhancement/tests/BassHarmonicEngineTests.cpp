// The bass harmonic engine: silence, harmonics of a low tone, each side's
// own signal in both chains, its 30-sample latency, a sweep of every size,
// shape, rate and chain on pink noise, setters that refuse without side
// effects, both channels' sections in one pass giving each channel's own
// bits, and the engine's block loops giving the bits of plain serial loops.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <sstream>
#include <vector>

#include "BassBlocks.h"
#include "BassSections.h"
#include "kiv/bass-enhancement/BassCoefficientSet.h"
#include "kiv/bass-enhancement/BassEngineTables.h"
#include "kiv/bass-enhancement/BassHarmonicEngine.h"
#include "kiv/testing/Python.h"

namespace {

// An engine placed in the struct's own memory, with scratch space for blocks of up to frames
// samples. Because e points into memory, a copied Engine would still refer to the original; the
// tests construct each one in place.
struct Engine {
    alignas(8) unsigned char memory[BassHarmonicEngineBytes];
    BassHarmonicEngine* e;
    std::vector<float> scratch;
    Engine(std::uint32_t rate, std::uint32_t stereo, std::uint32_t frames = 256)
        : e(BassEngineCreate(memory)), scratch(BassEngineScratchFloats(frames))
    {
        EXPECT_EQ(BassEngineLoadRateConstants(e, rate), 0);
        EXPECT_EQ(BassEngineSetStereo(e, stereo), 0);
    }
    // Runs both channels block by block.
    void Run(std::vector<float>& L, std::vector<float>& R, std::size_t frames = 256)
    {
        for (std::size_t at = 0; at < L.size(); at += frames) {
            // The last block takes what is left: 1024 samples in blocks of 100 give ten full
            // blocks and one of 24. The frames given here must not exceed the number the scratch
            // space was sized for.
            const auto n = static_cast<std::int32_t>(std::min(frames, L.size() - at));
            ASSERT_EQ(BassEngineProcess(e, &L[at], &R[at], n, scratch.data()), 0);
        }
    }
};

// Measures one frequency by correlating x, from sample from onwards, with a complex tone. A sine
// of amplitude a gives a / 2, so 0.3 reads as about -16.5 dB. The span should hold whole periods,
// or other tones leak into the result; 24000 samples at 48 kHz hold 25 periods of 50 Hz. The 1e-30
// keeps the logarithm finite for silence.
double Level(const std::vector<float>& x, std::size_t from, double f, double rate)
{
    std::complex<double> sum = 0.0;
    for (std::size_t i = from; i < x.size(); ++i) sum += double(x[i]) * std::polar(1.0, -2.0 * M_PI * f * double(i) / rate);
    return 20.0 * std::log10(std::abs(sum) / double(x.size() - from) + 1e-30);
}

// Pink-ish noise: white noise through the three-pole approximation.
std::vector<float> Pink(std::size_t n, unsigned seed, float amplitude)
{
    // The generator is seeded from the argument, so equal seeds give equal noise. Tests rely on
    // that to feed two engines the same input.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> white(-1.0f, 1.0f);
    std::vector<float> x(n);
    float b0 = 0, b1 = 0, b2 = 0;
    for (auto& v : x) {
        const float w = white(rng);
        b0 = 0.99765f * b0 + w * 0.0990460f;
        b1 = 0.96300f * b1 + w * 0.2965164f;
        b2 = 0.57000f * b2 + w * 1.0526913f;
        // amplitude scales the noise and is no limit on its peaks, which can exceed it when the
        // three filter states add up.
        v = amplitude * (b0 + b1 + b2 + w * 0.1848f) * 0.25f;
    }
    return x;
}

// Stricter than ==, because 0 and -0 count as different, and a NaN equals another with the same
// bits. T must be a plain value such as float or a number without padding.
template <class T>
bool SameBits(const T& a, const T& b)
{
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// Needed beside the template, which would compare the vector objects, their pointers included, and
// not the samples. For vectors the compiler prefers this overload.
bool SameBits(const std::vector<float>& a, const std::vector<float>& b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), sizeof(float) * a.size()) == 0;
}

TEST(BassHarmonicEngine, SilenceGivesExactZerosWhileTheFiltersRun)
{
    for (std::uint32_t stereo : {0u, 1u}) {
        Engine engine(48000, stereo);
        std::vector<float> L(256 * 100, 0.0f), R(256 * 100, 0.0f);
        engine.Run(L, R);
        for (std::size_t i = 0; i < L.size(); ++i) ASSERT_TRUE(L[i] == 0.0f && R[i] == 0.0f) << i;
        // The output alone could also be zero if the engine skipped silent blocks. A filter state
        // that has moved away from zero shows that it did not.
        EXPECT_NE(engine.e->preLowPass[0][0], 0.0f) << "the filters ran on the anti-denormal values";
    }
}

TEST(BassHarmonicEngine, LowToneGainsItsHarmonics)
{
    for (std::uint32_t stereo : {0u, 1u}) {
        SCOPED_TRACE(stereo ? "stereo" : "mono");
        Engine engine(48000, stereo);
        std::vector<float> L(48000), R;
        for (std::size_t i = 0; i < L.size(); ++i) L[i] = float(0.3 * std::sin(2.0 * M_PI * 50.0 * double(i) / 48000.0));
        R = L;
        // The run overwrites its input, so a copy is kept for the comparison below.
        const std::vector<float> in = L;
        engine.Run(L, R);
        for (double f : {100.0, 150.0}) {
            // Both levels are taken relative to the 50 Hz tone, over the second half of the signal
            // where the engine has settled. The input must lie below -80 dB at 100 and 150 Hz, so
            // whatever is above -40 dB afterwards was made by the engine.
            const double before = Level(in, 24000, f, 48000) - Level(in, 24000, 50.0, 48000);
            const double after = Level(L, 24000, f, 48000) - Level(L, 24000, 50.0, 48000);
            EXPECT_LT(before, -80.0) << f;
            EXPECT_GT(after, -40.0) << f << " Hz relative to the tone";
        }
        for (float v : L) ASSERT_TRUE(std::isfinite(v));
    }
}

// Each line of input one channel at 48 kHz; prints, per channel, the energy
// outside the 2 and 3 kHz tones (their Blackman-Harris main lobes) relative
// to theirs, in dB.
const char* kDistortionScript = R"(
import sys
import numpy as np
from scipy.signal import get_window
for line in sys.stdin.read().splitlines():
    x = np.array([float(v) for v in line.split()])
    spectrum = np.abs(np.fft.rfft(x * get_window('blackmanharris', len(x)))) ** 2
    tones = 0.0
    for f in (2000.0, 3000.0):
        k = int(round(f * len(x) / 48000.0))
        tones += spectrum[k - 6:k + 7].sum()
    print(repr(float(10 * np.log10((spectrum.sum() - tones) / tones))))
)";

// A steady 2 kHz and 3 kHz tone above full scale (on the sample headphones'
// chain the graphic equaliser before the engine can boost to such levels)
// passes without added distortion, measured with numpy's FFT; a clip of the
// input at +6 dBFS puts -21 dB of distortion into the +8 dBFS tone.
TEST(BassHarmonicEngine, LoudToneAboveFullScalePassesUndistorted)
{
    for (std::uint32_t stereo : {0u, 1u}) {
        for (const double dbfs : {8.0, 12.0}) {
            SCOPED_TRACE(::testing::Message() << (stereo ? "stereo, " : "mono, ") << dbfs << " dBFS");
            Engine engine(48000, stereo);
            // 8 dBFS is an amplitude of 10^0.4, about 2.51, and 12 dBFS is about 3.98.
            const double a = std::pow(10.0, dbfs / 20.0);
            std::vector<float> L(48000), R(48000);
            for (std::size_t i = 0; i < L.size(); ++i) {
                // Each channel has its own tone, but the script counts both frequencies as wanted,
                // so a trace of one channel's tone in the other is not measured as distortion.
                L[i] = float(a * std::sin(2.0 * M_PI * 2000.0 * double(i) / 48000.0));
                R[i] = float(a * std::sin(2.0 * M_PI * 3000.0 * double(i) / 48000.0 + 1.0));
            }
            engine.Run(L, R);
            std::ostringstream samples;
            // Nine significant digits identify a float exactly, so writing the samples as text
            // adds no error of its own.
            samples.precision(9);
            for (const auto* x : {&L, &R}) {
                // The first half second is left out while levels and filters settle. The remaining
                // 24000 samples give bins 2 Hz apart, which puts the tones exactly on bins 1000
                // and 1500.
                for (std::size_t i = 24000; i < x->size(); ++i) samples << (*x)[i] << ' ';
                samples << '\n';
            }
            const auto result = Kiv::Testing::RunPython(kDistortionScript, samples.str());
            ASSERT_EQ(result.exitCode, 0);
            std::istringstream lines(result.output);
            for (const char* channel : {"left", "right"}) {
                double distortion = 0.0;
                ASSERT_TRUE(lines >> distortion) << result.output;
                // The script prints a ratio of energies, so -60 dB means that everything outside
                // the tones holds less than a millionth of their energy.
                EXPECT_LT(distortion, -60.0) << channel;
            }
        }
    }
}

// A burst far above full scale (one sample of 1e6 or 32768, ten of 1e15)
// leaves every level and gain state, and every filter, where the same samples
// at full scale leave them: the engines are the same byte for byte after.
TEST(BassHarmonicEngine, BurstLeavesTheStatesWhereFullScaleLeavesThem)
{
    struct Burst {
        float sample;
        std::size_t count;
    };
    for (std::uint32_t stereo : {0u, 1u}) {
        for (const Burst& b : {Burst{1e6f, 1}, Burst{-32768.0f, 1}, Burst{1e15f, 10}}) {
            SCOPED_TRACE(::testing::Message() << (stereo ? "stereo, " : "mono, ") << b.count << " x " << b.sample);
            Engine burst(48000, stereo), full(48000, stereo);
            for (Engine* e : {&burst, &full}) {
                std::vector<float> L = Pink(256 * 40, 3, 0.5f), R = Pink(256 * 40, 4, 0.5f);
                // The second engine gets the same sign at full scale: -32768 becomes -1, and 1e6
                // becomes 1.
                const float v = e == &burst ? b.sample : std::copysign(1.0f, b.sample);
                // The burst replaces samples inside block 20, 50 samples earlier on the right than
                // on the left. The 19 blocks of noise that follow are the same for both engines.
                for (std::size_t i = 0; i < b.count; ++i) L[256 * 20 + 100 + i] = R[256 * 20 + 50 + i] = v;
                e->Run(L, R);
            }
            // The states are compared and not the outputs, which may differ while the burst
            // passes. Any filter or level that kept a trace of the larger samples would show here,
            // even one that has not yet reached the output.
            EXPECT_EQ(std::memcmp(burst.memory, full.memory, BassHarmonicEngineBytes), 0);
        }
    }
}

// Different signals on the two sides, in both chains. The engine treats its
// channels alike, so swapping the inputs swaps the outputs bit for bit; the
// stereo chain keeps each side's signal on its side (a silent side stays
// exactly silent), while the mono chain puts the mid's bass on both.
TEST(BassHarmonicEngine, EachSideKeepsItsOwnSignal)
{
    std::vector<float> tone(256 * 60);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = float(0.3 * std::sin(2.0 * M_PI * 50.0 * double(i) / 48000.0));
    const std::vector<float> silence(tone.size(), 0.0f);
    // The two noises differ in seed and in level, so exchanged or mixed channels cannot go
    // unnoticed.
    const std::vector<float> pinkA = Pink(tone.size(), 13, 0.6f), pinkB = Pink(tone.size(), 14, 0.2f);
    struct Row {
        const char* name;
        const std::vector<float>* left;
        const std::vector<float>* right;
    };
    const Row rows[] = {{"two noises", &pinkA, &pinkB}, {"tone and silence", &tone, &silence},
                        {"noise and tone", &pinkA, &tone}};
    for (const Row& row : rows) {
        for (std::uint32_t stereo : {0u, 1u}) {
            SCOPED_TRACE(::testing::Message() << row.name << (stereo ? ", stereo" : ", mono"));
            Engine forward(48000, stereo), swapped(48000, stereo);
            std::vector<float> L = *row.left, R = *row.right, swappedL = *row.right, swappedR = *row.left;
            forward.Run(L, R);
            swapped.Run(swappedL, swappedR);
            EXPECT_TRUE(SameBits(L, swappedR)) << "left";
            EXPECT_TRUE(SameBits(R, swappedL)) << "right";
            EXPECT_NE(L, R);
            // Only the row with the silent right side goes on to the checks below; the comparison
            // is of addresses, not of samples.
            if (row.right != &silence) continue;
            const auto carries = [](const std::vector<float>& x) {
                return std::any_of(x.begin(), x.end(), [](float v) { return v != 0.0f; });
            };
            EXPECT_TRUE(carries(L));
            EXPECT_EQ(carries(R), stereo == 0) << "the silent side";
        }
    }
}

TEST(BassHarmonicEngine, EveryPathIsThirtySamplesLate)
{
    struct Path {
        const char* name;
        std::uint32_t stereo, enabled;
    };
    for (const Path& p : {Path{"mono", 0, 1}, Path{"stereo", 1, 1}, Path{"disabled", 1, 0}}) {
        Engine engine(44100, p.stereo);
        ASSERT_EQ(BassEngineSetEnabled(engine.e, p.enabled), 0);
        std::vector<float> L(1024, 0.0f), R(1024, 0.0f);
        L[0] = 0.5f;
        engine.Run(L, R, 100);  // blocks shorter than the delay too
        for (std::size_t i = 0; i < 30; ++i) ASSERT_EQ(L[i], 0.0f) << p.name << " " << i;
        EXPECT_NE(L[30], 0.0f) << p.name;
        if (!p.enabled) {
            // A disabled engine still delays, and it scales by a fixed factor: 0.5 comes out as
            // about 0.3535. That differs from the module's bypass, which returns the input itself
            // without delay.
            EXPECT_FLOAT_EQ(L[30], 0.5f * 0.7070223f);
        }
    }
}

TEST(BassHarmonicEngine, SweepOverSizesShapesRatesAndChainsStaysFiniteAndBounded)
{
    const auto noise = Pink(256 * 24, 5, 0.5f);
    for (std::uint32_t rate : BassRates) {
        for (std::uint32_t stereo : {0u, 1u}) {
            // Sizes 0..11 and the custom set (12), designed for 180 Hz at this rate.
            const BassDesignInputs inputs{180.0f, rate, 0.5f, 0.5f, 0.8f, 1000.0f / 180.0f, 500.0f, 40.0f, 0.0f};
            float set[BassSetWord::Count];
            ASSERT_EQ(BassDesignCoefficientSet(&inputs, set), 0);
            std::int32_t block[BassCustomBlockWords];
            BassPackCustomBlock(set, block);
            for (std::uint32_t size = 0; size <= BassCustomSizeIndex; ++size) {
                for (std::uint32_t shape = 0; shape < BassHarmonicShapeCount; ++shape) {
                    // A new engine for each combination, so that no filter or gain state is
                    // carried from one size or shape to the next.
                    Engine engine(rate, stereo);
                    // Loaded before the size is chosen, because index 12 without a custom set
                    // would leave the previous set in use and the sweep would not test the custom
                    // one. For sizes 0 to 11 the loaded set lies unused.
                    ASSERT_EQ(BassEngineLoadCustomSet(engine.e, block), 0);
                    ASSERT_EQ(BassEngineSetSpeakerIndex(engine.e, size), 0);
                    ASSERT_EQ(BassEngineSetHarmonicShape(engine.e, shape), 0);
                    // The largest Q31 value, close to a gain of 1, puts the bass path at its
                    // strongest for the bound on the peak.
                    ASSERT_EQ(BassEngineSetBassLevel(engine.e, 2147483647), 0);
                    std::vector<float> L = noise, R = Pink(noise.size(), 6 + size, 0.5f);
                    engine.Run(L, R);
                    float peak = 0.0f;
                    for (std::size_t i = 0; i < L.size(); ++i) {
                        ASSERT_TRUE(std::isfinite(L[i]) && std::isfinite(R[i]))
                            << rate << " Hz, stereo " << stereo << ", size " << size << ", shape " << shape;
                        peak = std::max({peak, std::fabs(L[i]), std::fabs(R[i])});
                    }
                    // The bound of 4 is about 12 dB above full scale: it catches filters that run
                    // away, not ordinary overshoot.
                    EXPECT_LT(peak, 4.0f) << rate << " Hz, stereo " << stereo << ", size " << size << ", shape " << shape;
                }
            }
        }
    }
}

TEST(BassHarmonicEngine, RefusedValuesChangeNothingAndANewSizeRecomputesItsGains)
{
    Engine engine(48000, 1);
    // A full copy of the engine, compared byte for byte after the refusals. A setter that stored
    // its value before checking it would fail even though it returned the right code.
    const BassHarmonicEngine before = *engine.e;
    EXPECT_EQ(BassEngineSetBassLevel(engine.e, -1), BassSetRefused);
    EXPECT_EQ(BassEngineSetSpeakerIndex(engine.e, 13), BassSetRefused);
    EXPECT_EQ(BassEngineSetHarmonicShape(engine.e, 5), BassSetRefused);
    EXPECT_EQ(BassEngineSetEnabled(engine.e, 2), BassSetRefused);
    EXPECT_EQ(BassEngineSetInputGain(engine.e, -1), BassSetRefused);
    EXPECT_EQ(BassEngineSetDynamics(engine.e, -5), BassSetRefused);
    EXPECT_EQ(BassEngineLoadRateConstants(engine.e, 32000), BassSetRefused);
    EXPECT_EQ(std::memcmp(&before, engine.e, sizeof(before)), 0);

    std::vector<float> L(256, 0.1f), R(256, 0.1f);
    engine.Run(L, R);
    // Read after a block has been processed, since the gains are compared as the engine leaves
    // them in use. The same is done after the change of size below.
    const float shelf80 = engine.e->shelfGain, dry80 = engine.e->dryWeight;
    ASSERT_EQ(BassEngineSetSpeakerIndex(engine.e, 9), 0);  // 400 Hz
    engine.Run(L, R);
    EXPECT_NE(engine.e->shelfGain, shelf80);
    EXPECT_NE(engine.e->dryWeight, dry80);

    // Index 12 without a custom set keeps the set in use.
    const std::vector<float> set(engine.e->set, engine.e->set + BassSetWord::Count);
    // The call succeeds although no custom set was loaded; the coefficients copied above must
    // still be there after the next block.
    ASSERT_EQ(BassEngineSetSpeakerIndex(engine.e, 12), 0);
    engine.Run(L, R);
    EXPECT_EQ(std::vector<float>(engine.e->set, engine.e->set + BassSetWord::Count), set);
    // A block of zero samples is refused too, not treated as an empty success.
    EXPECT_EQ(BassEngineProcess(engine.e, L.data(), R.data(), 0, engine.scratch.data()), BassSetRefused);
}

TEST(BassSections, BothChannelsInOnePassGiveEachChannelsOwnBits)
{
    // The pre low-pass (four sections) and the output high-pass (two) of
    // every preset size at 48 kHz, over blocks of several lengths, the
    // states carried from block to block; the signal stops for a while so
    // that states are flushed to zero.
    for (std::uint32_t size = 0; size < BassPresetSizeCount; ++size) {
        SCOPED_TRACE(size);
        float set[BassSetWord::Count];
        ASSERT_EQ(BassPresetCoefficientSet(static_cast<std::uint32_t>(BassFindRate(48000)), size, set), 0);
        // Each section keeps two state values per channel, so four sections need 8 floats and two
        // need 4. The pair and the single-channel runs have separate states, which start equal at
        // zero.
        float pairL[8] = {}, pairR[8] = {}, aloneL[8] = {}, aloneR[8] = {};
        float pairOutL[4] = {}, pairOutR[4] = {}, aloneOutL[4] = {}, aloneOutR[4] = {};
        auto left = Pink(48000, 3 + size, 0.8f), right = Pink(48000, 50 + size, 0.5f);
        // With the block lengths below, the third to the seventh block of 4096 lie wholly inside
        // this silence, over 20000 samples for the states to decay. The signal returns at sample
        // 30000, inside the eighth, which tests the start from flushed states.
        std::fill(left.begin() + 6000, left.begin() + 30000, 0.0f);
        std::fill(right.begin() + 6000, right.begin() + 30000, 0.0f);
        std::size_t at = 0;
        // The lengths add up to 34924, within the 48000 samples generated. The short and odd ones
        // make the carried states meet block edges at uneven places.
        for (std::int32_t n : {256, 1, 3, 64, 65, 480, 7, 256, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 1024}) {
            std::vector<float> L(left.begin() + at, left.begin() + at + n), R(right.begin() + at, right.begin() + at + n);
            at += n;
            std::vector<float> aL = L, aR = R;
            BassSections::CascadePair<8>(set + BassSetWord::SetC, L.data(), R.data(), n, pairL, pairR);
            BassSections::CascadePair<4>(set + BassSetWord::SetB, L.data(), R.data(), n, pairOutL, pairOutR);
            // The single-channel runs must take the stages in the same order as the paired ones,
            // SetC first and SetB on its output, or rounding alone would change the bits.
            BassSections::Cascade<8>(set + BassSetWord::SetC, aL.data(), n, aloneL);
            BassSections::Cascade<8>(set + BassSetWord::SetC, aR.data(), n, aloneR);
            BassSections::Cascade<4>(set + BassSetWord::SetB, aL.data(), n, aloneOutL);
            BassSections::Cascade<4>(set + BassSetWord::SetB, aR.data(), n, aloneOutR);
            ASSERT_EQ(std::memcmp(L.data(), aL.data(), sizeof(float) * n), 0) << "left, block of " << n;
            ASSERT_EQ(std::memcmp(R.data(), aR.data(), sizeof(float) * n), 0) << "right, block of " << n;
            // A wrong state might show in the samples only from the next block on. Comparing the
            // states after each block finds it where it arises.
            ASSERT_EQ(std::memcmp(pairL, aloneL, sizeof(pairL)), 0);
            ASSERT_EQ(std::memcmp(pairR, aloneR, sizeof(pairR)), 0);
            ASSERT_EQ(std::memcmp(pairOutL, aloneOutL, sizeof(pairOutL)), 0);
            ASSERT_EQ(std::memcmp(pairOutR, aloneOutR, sizeof(pairOutR)), 0);
        }
    }
}

TEST(BassSections, PairsOfDifferentSectionsGiveEachChannelsOwnBits)
{
    // Two and four different sections (the peaks run two), from the sets of
    // two preset sizes, over blocks shorter and longer than the chain.
    const std::uint32_t rate = static_cast<std::uint32_t>(BassFindRate(48000));
    float small[BassSetWord::Count], large[BassSetWord::Count];
    ASSERT_EQ(BassPresetCoefficientSet(rate, 0, small), 0);
    ASSERT_EQ(BassPresetCoefficientSet(rate, BassPresetSizeCount - 1, large), 0);
    // Four sections from different sets, so that a section run with its neighbour's coefficients
    // or in the wrong order changes the result. Equal sections would hide that.
    const float* sections[4] = {small + BassSetWord::SetC + 3, large + BassSetWord::SetB + 3,
                                large + BassSetWord::SetC + 3, small + BassSetWord::SetA + 3};
    float pairL[4][2] = {}, pairR[4][2] = {}, aloneL[4][2] = {}, aloneR[4][2] = {};
    // The functions take one state pointer per section, so these arrays point at the rows of the
    // state tables above.
    float* pL[4] = {pairL[0], pairL[1], pairL[2], pairL[3]};
    float* pR[4] = {pairR[0], pairR[1], pairR[2], pairR[3]};
    float* aL4[4] = {aloneL[0], aloneL[1], aloneL[2], aloneL[3]};
    float* aR4[4] = {aloneR[0], aloneR[1], aloneR[2], aloneR[3]};
    auto left = Pink(48000, 7, 0.9f), right = Pink(48000, 8, 0.3f);
    std::size_t at = 0;
    for (std::int32_t n : {1, 2, 3, 5, 256, 4, 480, 64, 1024}) {
        std::vector<float> L(left.begin() + at, left.begin() + at + n), R(right.begin() + at, right.begin() + at + n);
        at += n;
        std::vector<float> aL = L, aR = R;
        // The runs of two and of four sections follow each other on the same samples, and both use
        // the first two states. The single-channel calls below repeat that sequence, so both sides
        // see the same history.
        BassSections::SecondOrdersPair<2>(sections, L.data(), R.data(), n, pL, pR);
        BassSections::SecondOrdersPair<4>(sections, L.data(), R.data(), n, pL, pR);
        BassSections::SecondOrders<2>(sections, aL.data(), n, aL4);
        BassSections::SecondOrders<2>(sections, aR.data(), n, aR4);
        BassSections::SecondOrders<4>(sections, aL.data(), n, aL4);
        BassSections::SecondOrders<4>(sections, aR.data(), n, aR4);
        ASSERT_EQ(std::memcmp(L.data(), aL.data(), sizeof(float) * n), 0) << "left, block of " << n;
        ASSERT_EQ(std::memcmp(R.data(), aR.data(), sizeof(float) * n), 0) << "right, block of " << n;
        ASSERT_EQ(std::memcmp(pairL, aloneL, sizeof(pairL)), 0) << n;
        ASSERT_EQ(std::memcmp(pairR, aloneR, sizeof(pairR)), 0) << n;
    }
}

// The signals the block loops are checked on, each with pink noise under it.
struct TestSignal {
    const char* name;
    float level;       // of the noise
    float transient;   // of a burst every 700 samples, 0 for none
    bool silentStart;  // zeros for the first 2000 samples
};
const TestSignal kTestSignals[] = {
    {"loud", 0.9f, 0.0f, false},
    {"quiet", 1e-4f, 0.0f, false},
    {"silent", 0.0f, 0.0f, false},
    {"transients", 0.05f, 6.0f, true},
};
// One sample alone, and lengths just below, at and above 16 as well as 255 and 256, so that a loop
// which works in groups of samples also has to deal with a remainder.
const std::int32_t kBlockLengths[] = {1, 15, 16, 17, 255, 256};

std::vector<float> Make(const TestSignal& s, std::size_t n, unsigned seed)
{
    auto x = Pink(n, seed, s.level);
    for (std::size_t i = 0; i < n; ++i) {
        // A burst is 12 samples of alternating sign, starting at multiples of 700. With
        // silentStart the next line clears those at 0, 700 and 1400, so the first to be heard is
        // at 2100.
        if (s.transient != 0.0f && i % 700 < 12) x[i] += (i % 2 ? s.transient : -s.transient);
        if (s.silentStart && i < 2000) x[i] = 0.0f;
    }
    return x;
}

// The gain run as one serial loop, as the engine had it; counts the samples
// where the gain law pulls the gain down.
void SerialGainRun(float* a, float* b, std::int32_t n, const float* d, float step, float& g, float& smoothed,
                   float& held, std::int32_t& k, float factor, std::size_t& limited)
{
    // r is the ramp that the gain follows, and it restarts from g on each call. A reduction of g
    // on a block's last sample thus carries into the next block's ramp, so the block lengths are
    // part of the result and both versions must use the same ones.
    float r = g;
    for (std::int32_t i = 0; i < n; ++i) {
        // Reads the newest sample of the look-ahead, so d must hold n + BassLookAhead - 1 values.
        // A peak seen here reaches the output BassLookAhead - 1 samples later.
        const float v = d[i + BassLookAhead - 1];
        if (v > held) {
            held = v;
            k = BassLookAhead - 1;
        } else {
            held *= 0.9982f;
            // k counts the samples until the held peak arrives and stops at 0. Meanwhile the held
            // level decays slowly, and only a strictly larger value restarts the count.
            k = std::max(k - 1, 0);
        }
        // Asks whether the ramp, continued for the k samples that remain, would push the peak
        // above 1 on arrival.
        if ((static_cast<float>(k) * step + r) * held > 1.0f) {
            // Spreads the way down to 1 over the remaining samples. With g = 3 and k = 3 the step
            // is 2 / 4, giving 2.5; if the condition keeps holding, 2, 1.5 and 1 follow as k falls
            // to 0.
            g = g - std::fabs(1.0f - g) / static_cast<float>(k + 1);
            r = g;
            ++limited;
        } else {
            r += step;
            g = r;
        }
        // The applied gain follows g by 2 percent of the difference per sample, which rounds off
        // the corners between ramp and limiting.
        smoothed = 0.02f * g + 0.98f * smoothed;
        // Acts on the sample now leaving and after the smoothing, so it affects the gain from the
        // next sample on. r is left alone, so the ramp branch does not take the reduction over
        // within the same block.
        if (g * d[i] > 1.0f) g *= 0.9999f;
        const float gain = smoothed * factor;
        a[i] *= gain;
        if (b != nullptr) b[i] *= gain;
    }
}

TEST(BassBlocks, GainLawThenAppliedGainsGiveTheSerialRunsBits)
{
    struct Case {
        float step, factor;
        bool pair;
    };
    // The steps cover a rising, a falling and a constant ramp, and the factors include values
    // other than 1. The last two cases leave the second channel out.
    const Case cases[] = {{3e-4f, 1.0f, true}, {-2e-4f, 0.37f, true}, {1e-3f, 0.6f, false}, {0.0f, 1.0f, false}};
    std::size_t limited = 0;
    for (const TestSignal& signal : kTestSignals) {
        for (std::int32_t n : kBlockLengths) {
            for (const Case& c : cases) {
                SCOPED_TRACE(::testing::Message() << signal.name << ", blocks of " << n << ", step " << c.step);
                const std::size_t frames = 6000;
                // Longer than the processed part by the look-ahead, because the last block reads
                // that far beyond its own end.
                const auto left = Make(signal, frames + BassLookAhead, 11);
                const auto right = Make(signal, frames + BassLookAhead, 12);
                std::vector<float> d(left.size());
                // The gain law sees the larger magnitude of the two channels, so both get the same
                // gain. The single-channel cases use the same levels.
                for (std::size_t i = 0; i < d.size(); ++i) d[i] = std::max(std::fabs(left[i]), std::fabs(right[i]));
                std::vector<float> aL(left.begin(), left.begin() + frames), aR(right.begin(), right.begin() + frames);
                std::vector<float> bL = aL, bR = aR, gains(static_cast<std::size_t>(n));
                // Starts at a gain of 3, so the louder signals exceed 1 early and the limiting
                // branch is taken. Both versions begin from identical states.
                float ga = 3.0f, sa = 1.0f, ha = 0.0f, gb = ga, sb = sa, hb = ha;
                std::int32_t ka = 0, kb = 0;
                const auto step = static_cast<std::size_t>(n);
                for (std::size_t at = 0; at + step <= frames; at += step) {
                    float* rb = c.pair ? &aR[at] : nullptr;
                    SerialGainRun(&aL[at], rb, n, &d[at], c.step, ga, sa, ha, ka, c.factor, limited);
                    BassBlocks::GainLaw(&d[at], n, c.step, gb, sb, hb, kb, gains.data());
                    BassBlocks::ApplyGains(gains.data(), c.factor, &bL[at], n);
                    if (c.pair) BassBlocks::ApplyGains(gains.data(), c.factor, &bR[at], n);
                    // Compared after each block, so a failure names the first block where the two
                    // part, not just a difference somewhere in the signal.
                    ASSERT_TRUE(SameBits(ga, gb) && SameBits(sa, sb) && SameBits(ha, hb) && ka == kb) << "after " << at;
                }
                EXPECT_TRUE(SameBits(aL, bL));
                EXPECT_TRUE(SameBits(aR, bR));
            }
        }
    }
    // The count is summed over all signals and cases. Were the limiting branch hardly taken, equal
    // bits would say little about it.
    EXPECT_GT(limited, 1000u) << "the transients pull the gain down";
}

TEST(BassBlocks, PairedFirstOrdersGiveEachChannelsOwnBits)
{
    // The output shelf of a loud setting and a rate shelf's form.
    const float shelves[2][3] = {{2.61f, -2.43f, 0.982f}, {0.93f, -0.91f, 0.9951f}};
    for (const auto& k : shelves) {
        for (const TestSignal& signal : kTestSignals) {
            for (std::int32_t n : kBlockLengths) {
                SCOPED_TRACE(::testing::Message() << signal.name << ", blocks of " << n << ", b0 " << k[0]);
                auto pL = Make(signal, 5000, 21), pR = Make(signal, 5000, 22);
                auto aL = pL, aR = pR;
                float sL = 0.0f, sR = 0.0f, tL = 0.0f, tR = 0.0f;
                const auto step = static_cast<std::size_t>(n);
                for (std::size_t at = 0; at + step <= pL.size(); at += step) {
                    BassBlocks::FirstOrderPair(k, &pL[at], &pR[at], n, sL, sR);
                    BassBlocks::FirstOrder(k, &aL[at], n, tL);
                    BassBlocks::FirstOrder(k, &aR[at], n, tR);
                    // Both state pairs start at zero and are carried across blocks, so they must
                    // agree at each block edge as well as in the samples.
                    ASSERT_TRUE(SameBits(sL, tL) && SameBits(sR, tR)) << "after " << at;
                }
                EXPECT_TRUE(SameBits(pL, aL));
                EXPECT_TRUE(SameBits(pR, aR));
            }
        }
    }
}

TEST(BassBlocks, PeaksMaximaAndLevelHistoryGiveThePlainLoopsValues)
{
    for (const TestSignal& signal : kTestSignals) {
        SCOPED_TRACE(signal.name);
        auto x = Make(signal, 3000, 31);
        // The second half in steps of 1/8 with signs flipped, so that neighbours share magnitudes.
        for (std::size_t i = 1500; i < x.size(); ++i) x[i] = std::round(x[i] * 8.0f) / (i % 3 ? 8.0f : -8.0f);
        for (std::int32_t n : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 255, 256}) {
            // The step of 97 is odd, so the starting offsets run through all remainders modulo 4,
            // 8 and 16 and the loops also begin at unaligned addresses.
            for (std::size_t at = 0; at + static_cast<std::size_t>(n) <= x.size(); at += 97) {
                const float* p = &x[at];
                float peak = 0.0f;
                std::int32_t maxima = 0;
                for (std::int32_t i = 0; i < n; ++i) peak = std::max(peak, std::fabs(p[i]));
                // The first and last samples have a neighbour on one side only and are not
                // counted, so blocks of 0, 1 or 2 samples give no maxima. Writing i + 1 < n keeps
                // the loop empty for n = 0.
                for (std::int32_t i = 1; i + 1 < n; ++i) {
                    const float m = std::fabs(p[i]);
                    // Both comparisons are strict: two equal neighbours form no maximum, and a
                    // magnitude of exactly 0.125 is not counted. The second half of the signal, in
                    // steps of 1/8, holds such ties.
                    if (m > 0.125f && m > std::fabs(p[i - 1]) && m > std::fabs(p[i + 1])) ++maxima;
                }
                const float blockPeak = BassBlocks::BlockPeak(p, n);
                ASSERT_TRUE(SameBits(blockPeak, peak)) << n << " at " << at;
                ASSERT_EQ(BassBlocks::LocalMaxima(p, n), maxima) << n << " at " << at;
            }
        }
        // The history moved on by one block at a time, the newest level from the signal.
        float plain[BassDecayWindowLength] = {}, moved[BassDecayWindowLength] = {};
        // Twice the window's length, so that the history fills completely and then also drops its
        // oldest values.
        for (std::size_t block = 0; block < 2 * BassDecayWindowLength; ++block) {
            const float newest = std::fabs(x[block]);
            std::memmove(plain + 1, plain, sizeof(float) * (BassDecayWindowLength - 1));
            plain[0] = newest;
            float c = 0.0f;
            for (std::uint32_t i = 0; i < BassDecayWindowLength; ++i) {
                // The weighted value is stored back, so the factors accumulate: a level that
                // entered two blocks ago has been multiplied by the window's entries 0, 1 and 2.
                plain[i] *= BassDecayWindow[i];
                c = std::max(c, plain[i]);
            }
            // Moves, weights and searches the history in one call. Both the returned maximum and
            // the stored levels are compared, since an error in an older entry need not change the
            // maximum.
            const float largest = BassBlocks::DecayLevels(moved, BassDecayWindow.data(), newest);
            ASSERT_TRUE(SameBits(largest, c)) << block;
            ASSERT_EQ(std::memcmp(plain, moved, sizeof(plain)), 0) << block;
        }
    }
}

}  // namespace
