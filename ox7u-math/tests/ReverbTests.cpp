// Room reverberator: line lengths and output delay, the designs against their
// closed-form gains, and the decay time of the whole network measured by
// Schroeder integration in numpy/scipy.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "kiv/ox7u/Reverb.h"
#include "kiv/ox7u/SseControl.h"
#include "kiv/ox7u/VectorMath.h"
#include "kiv/testing/Python.h"
#include "BuiltInRoom.h"

namespace {

using Kiv::Ox7uTests::BuiltInRoom;

// A reverberator with its memory.
struct Room {
    // The layout call yields the memory size, and set-up then runs in a buffer of that size. The
    // result field keeps the code of the step that failed; after a failed layout the memory stays
    // empty, so a test must check the result before it processes anything.
    Room(const KivReverbParameters& p, float rate) {
        KivReverbLayout layout;
        result = kivReverbGetLayout(&p, rate, 0, &layout);
        if (result != 0) return;
        memory.assign(layout.memoryBytes / 4 + 8, 0.0f);
        result = kivReverbSetup(&reverb, &p, rate, memory.data(), layout.memoryBytes);
    }
    // Impulse response of the left send into both outputs.
    void Impulse(size_t frames, std::vector<float>& left, std::vector<float>& right) {
        // Needs at least one frame, because the unit sample is written at index 0. Both buffers
        // serve as input and output, and the reverberator carries its state from block to block:
        // 48000 frames run as 187 blocks of 256 and a last one of 128.
        left.assign(frames, 0.0f);
        right.assign(frames, 0.0f);
        left[0] = 1.0f;
        for (size_t at = 0; at < frames; at += 256)
            kivReverbProcess(&reverb, &left[at], &right[at], static_cast<uint32_t>(std::min<size_t>(256, frames - at)));
    }
    KivReverb reverb;
    std::vector<float> memory;
    int32_t result = -1;
};

// Evaluates the transfer function on the unit circle, with w in radians per sample: 0 is DC and pi
// is Nyquist, where z1 becomes -1. The denominator adds a1 and a2 to a leading 1, so coefficients
// stored with the opposite sign would give a wrong gain here.
std::complex<double> Response(const KivBiquadCoefficients& k, double w) {
    const std::complex<double> z1 = std::polar(1.0, -w), z2 = z1 * z1;
    return (double(k.b0) + double(k.b1) * z1 + double(k.b2) * z2) / (1.0 + double(k.a1) * z1 + double(k.a2) * z2);
}

// The comparison is exact, so even a tiny leak counts as a sound, while a negative zero does not.
// A silent vector gives its own size.
size_t FirstNonZero(const std::vector<float>& v) {
    for (size_t i = 0; i < v.size(); ++i)
        if (v[i] != 0.0f) return i;
    return v.size();
}

TEST(Reverb, NearestPrime) {
    // The expected prime is the one at or below n, with 2 as the floor for 0. Ties go down as
    // well: 4 lies midway between 3 and 5, and 897 midway between 887 and 907.
    const struct {
        uint32_t n, prime;
    } cases[] = {{1500, 1499}, {7920, 7919}, {897, 887}, {4, 3}, {0, 2}, {659, 659}, {1645, 1637}};
    for (const auto& c : cases) EXPECT_EQ(kivReverbNearestPrime(c.n), c.prime) << c.n;
}

TEST(Reverb, LineLengthsOutputDelayAndTapMode) {
    // The output delay is the pre-delay less the shortest line when the line outputs are tapped:
    // 18.75 ms at 48000 Hz is 900 samples, and 900 - 659 = 241; at 44100 Hz it is 826 whole
    // samples, and 826 - 659 = 167. A pre-delay of 5 ms is 240 samples, shorter than the first
    // line, so the line inputs are tapped and the delay is the full 240.
    const struct {
        const char* name;
        float rate, preDelayMs, scale;
        uint32_t lines, expectedLines;
        float rt60;
        uint32_t lengths[4];
        uint32_t outputDelay;
        uint8_t tapOutputs;
    } cases[] = {
        {"built-in at 48000", 48000, 18.75f, 0.44f, 4, 4, 481, {659, 887, 1217, 1637}, 241, 1},
        {"built-in at 44100", 44100, 18.75f, 0.44f, 4, 4, 481, {659, 887, 1217, 1637}, 167, 1},
        {"short pre-delay taps the inputs", 48000, 5.0f, 0.44f, 4, 4, 481, {659, 887, 1217, 1637}, 240, 0},
        {"automatic 2000 ms: 16 lines", 48000, 18.75f, 0.44f, 0, 16, 2000, {659, 701, 743, 787}, 241, 1},
        {"automatic 1000 ms: 8 lines", 48000, 18.75f, 0.44f, 0, 8, 1000, {659, 751, 857, 977}, 241, 1},
        {"automatic 999 ms: 4 lines", 48000, 18.75f, 0.44f, 0, 4, 999, {659, 887, 1217, 1637}, 241, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KivReverbParameters p = BuiltInRoom();
        p.preDelayMs = c.preDelayMs;
        p.delayScale = c.scale;
        p.lineCount = c.lines;
        p.rt60LowMs = c.rt60;
        KivReverbLayout layout;
        ASSERT_EQ(kivReverbGetLayout(&p, c.rate, 0, &layout), 0);
        EXPECT_EQ(layout.lineCount, c.expectedLines);
        // Only the first four lengths are compared, also for the layouts of 8 and 16 lines.
        for (int k = 0; k < 4; ++k) EXPECT_EQ(layout.lineLengths[k], c.lengths[k]) << k;
        EXPECT_EQ(layout.outputDelay, c.outputDelay);
        EXPECT_EQ(layout.tapLineOutputs, c.tapOutputs);
    }
    EXPECT_NEAR(kivReverbDefaultDelayScale(4, 48000, 481), 0.5747f, 1e-4f);
}

// With an automatic delay scale the set-up uses the exact RT60 values, the
// sizing whole milliseconds: the memory size covers both.
TEST(Reverb, MemorySizeCoversAutomaticScaleOfFractionalTimes) {
    KivReverbParameters p = BuiltInRoom();
    p.delayScale = 0;
    p.rt60LowMs = 481.9f;
    uint64_t bytes = 0;
    ASSERT_EQ(kivReverbGetMemorySize(&p, 48000, &bytes), 0);
    // Set-up gets exactly the reported number of bytes, without the spare floats that Room adds,
    // so a size computed too small makes it fail.
    std::vector<float> memory(bytes / 4);
    KivReverb reverb;
    EXPECT_EQ(kivReverbSetup(&reverb, &p, 48000, memory.data(), bytes), 0);
}

// The first output sample comes after the pre-delay: through the shortest
// line and its output delay, or straight through the output delay.
// The reverberator written plainly from its record, one sample at a time
// through every stage, as the engine runs it (its SSE control word).
float PlainTick(KivReverbBiquad& q, float x) { return BiquadSectionTick(q.k, x, q.s1, q.s2); }

// The decay acts on the way in, so the buffer holds samples that are already attenuated. It also
// acts when the length is 0, where the line passes its input on without touching the buffer.
float PlainLine(KivReverbDelayLine& l, float x) {
    if (l.decayOn) x = l.threeBand ? PlainTick(l.decay, x) : x * l.gain;
    if (l.length == 0) return x;
    // The slot is read before it is overwritten, which makes the delay exactly the length: with
    // length 3 the position runs 0, 1, 2, 0, and the input of the first call comes out at the
    // fourth. Writing first would return the new input at once.
    const float y = l.buffer[l.position];
    l.buffer[l.position] = x;
    if (++l.position == l.length) l.position = 0;
    return y;
}

// Each sample passes the input shelves, the feedback sum, the diffuser, the delay lines, the
// output taps and the side filter in turn. The results are compared bit for bit with the engine's,
// so the order of the floating-point operations matters as much as the formula.
void PlainProcess(KivReverb& r, float* left, float* right, uint32_t frames) {
    // The reference must flush denormals like the engine does, or decaying tails would differ in
    // their last bits.
    Kiv::Ox7u::ScopedSseControl mode;
    const uint32_t R = r.lineCount;
    for (uint32_t n = 0; n < frames; ++n) {
        const float xL = PlainTick(r.lowShelf[0], PlainTick(r.highShelf[0], left[n] * r.broadbandFactor));
        const float xR = PlainTick(r.lowShelf[1], PlainTick(r.highShelf[1], right[n] * r.broadbandFactor));
        float u[KivReverbMaxLines];
        for (uint32_t i = 0; i < R; ++i) {
            // The feedback reads the line outputs of the previous sample, since r.y is only
            // refreshed after the diffuser. The terms are added one by one from the inputs on;
            // another grouping could round differently.
            float sum = xL * r.gL[i] + xR * r.gR[i];
            for (uint32_t j = 0; j < R; ++j) sum += r.matrix[i][j] * r.y[j];
            u[i] = sum;
        }
        float d[4];
        // The oldest sample of each diffuser line is peeked at without advancing the position; the
        // step comes later, when the new value is stored. A line of length 0 contributes silence.
        for (int k = 0; k < 4; ++k) d[k] = r.diffuser[k].length == 0 ? 0.0f : r.diffuser[k].buffer[r.diffuser[k].position];
        // This is a 4 by 4 Hadamard matrix scaled by one half, which mixes the four delayed values
        // without changing their energy: d = (1, 0, 0, 0) becomes four values of 0.5, whose
        // squares again add up to 1.
        const float a[4] = {0.5f * (d[0] + d[1] + d[2] + d[3]), 0.5f * (d[0] - d[1] + d[2] - d[3]),
                            0.5f * (d[0] + d[1] - d[2] - d[3]), 0.5f * (d[0] - d[1] - d[2] + d[3])};
        for (int k = 0; k < 4; ++k) {
            // An all-pass step on the first four channels; with 8 or 16 lines the others skip it.
            // Substituting c shows that, with g as the coefficient, the output is g * u + (1 - g *
            // g) * a, so the direct and the delayed part balance.
            const float c = u[k] - r.diffuserCoefficient * a[k];
            u[k] = a[k] + r.diffuserCoefficient * c;
            // The return value is dropped because d already holds that delayed sample; the call is
            // there to store c and move the position.
            PlainLine(r.diffuser[k], c);
        }
        // The record keeps these outputs for two uses: the taps of this sample and the feedback of
        // the next one.
        for (uint32_t i = 0; i < R; ++i) r.y[i] = PlainLine(r.lines[i], u[i]);
        float tL = 0.0f, tR = 0.0f;
        for (uint32_t i = 0; i < R; ++i) {
            // The same gains that fed the inputs into the lines weight the taps. Tapping u instead
            // of r.y avoids the delay of the lines, which a pre-delay shorter than the shortest
            // line needs.
            tL += r.gL[i] * (r.tapLineOutputs ? r.y[i] : u[i]);
            tR += r.gR[i] * (r.tapLineOutputs ? r.y[i] : u[i]);
        }
        float oL = PlainLine(r.outputLeft, tL), oR = PlainLine(r.outputRight, tR);
        // Only the difference of the channels is filtered, so sound common to both passes
        // unchanged. For oL = 1 and oR = 0, a side signal that is fully blocked leaves 0.5 in both
        // channels, and one that passes unchanged gives back 1 and 0.
        if (r.sideHighPassOn) {
            const float sum = oL + oR;
            const float side = PlainTick(r.sideHighPass, oL - oR);
            oL = (sum + side) * 0.5f;
            oR = (sum - side) * 0.5f;
        }
        left[n] = oL;
        right[n] = oR;
    }
}

// kivReverbProcess and each instruction set's run.
struct Form {
    const char* name;
    void (*run)(KivReverb*, float*, float*, uint32_t);
};

// The assertion needs a function returning void, and its failure ends only this function, not the
// test that called it. No control word is set here, so the bit comparison also covers the mode in
// which kivReverbProcess computes.
void Dispatched(KivReverb* r, float* left, float* right, uint32_t frames) {
    ASSERT_EQ(kivReverbProcess(r, left, right, frames), 0);
}

// The instruction set runs are called directly, so the engine's control word is put around them
// here, the same one that PlainProcess uses.
void UnderSseControl(void (*run)(KivReverb*, float*, float*, uint32_t), KivReverb* r, float* left, float* right,
                     uint32_t frames) {
    Kiv::Ox7u::ScopedSseControl mode;
    run(r, left, right, frames);
}

std::vector<Form> Forms() {
    std::vector<Form> forms = {
        {"kivReverbProcess", Dispatched},
        {"baseline", [](KivReverb* r, float* left, float* right, uint32_t frames) {
             UnderSseControl(kivReverbRunBaseline, r, left, right, frames);
         }}};
    // Calling the AVX2 run on a processor without those instructions would end the test program
    // with an illegal instruction, so the form is listed only where it can run.
    if ((Kiv::Ox7u::DetectCpuFeatures() & Kiv::Ox7u::kCpuAvx2) != 0) {
        forms.push_back({"AVX2", [](KivReverb* r, float* left, float* right, uint32_t frames) {
                             UnderSseControl(kivReverbRunAvx2, r, left, right, frames);
                         }});
    }
    return forms;
}

TEST(Reverb, GivesTheSameBitsAsThePlainSampleBySampleNetwork) {
    // Every line count, both tap modes, output delays longer and shorter
    // than a block, three-band and single-band line decays and lines of
    // mixed decays (the output lines' decays following); blocks of several
    // lengths; the dispatched run and every instruction set's.
    enum Decays { ThreeBand, SingleBand, Mixed };
    for (const Form& form : Forms()) {
        SCOPED_TRACE(form.name);
        for (uint32_t lines : {4u, 8u, 16u}) {
            for (float preDelay : {0.0f, 18.75f, 60.0f}) {
                for (Decays decays : {ThreeBand, SingleBand, Mixed}) {
                    SCOPED_TRACE(testing::Message()
                                 << lines << " lines, pre-delay " << preDelay << ", decays " << decays);
                    KivReverbParameters p = BuiltInRoom();
                    p.lineCount = lines;
                    p.preDelayMs = preDelay;
                    // Two reverberators with equal parameters, each with its own memory and state.
                    // Neither is cleared between blocks, so a line position or filter state that
                    // goes wrong in one block can still show in a later one.
                    Room ours(p, 48000), plain(p, 48000);
                    ASSERT_EQ(ours.result, 0);
                    ASSERT_EQ(plain.result, 0);
                    ASSERT_EQ(ours.reverb.tapLineOutputs, preDelay > 0.0f ? 1 : 0);
                    if (decays != ThreeBand) {
                        // The values are the rate, then the low time, low crossover, mid time,
                        // high crossover and high time. Crossovers of -1 ask for a decay without
                        // bands, which PlainLine applies as a plain factor.
                        const KivReverbDecayParameters single{48000.0f, 900.0f, -1.0f, 700.0f, -1.0f, 500.0f};
                        for (uint32_t i = 0; i < lines; ++i) {
                            // The mixed case changes one line in the middle, index 2 of 4, 4 of 8
                            // or 8 of 16, so that a run handling several lines at once meets both
                            // kinds of decay together.
                            if (decays == Mixed && i != lines / 2) continue;
                            ASSERT_EQ(kivReverbSetDecay(&ours.reverb.lines[i], &single), 0);
                            ASSERT_EQ(kivReverbSetDecay(&plain.reverb.lines[i], &single), 0);
                        }
                        for (KivReverb* r : {&ours.reverb, &plain.reverb}) {
                            ASSERT_EQ(kivReverbSetDecay(&r->outputLeft, &single), 0);
                            // In the mixed case the right output line keeps the decay from set-up,
                            // so the two outputs differ in kind.
                            if (decays == SingleBand) {
                                ASSERT_EQ(kivReverbSetDecay(&r->outputRight, &single), 0);
                            }
                        }
                    }
                    // The seed depends on the line count alone, so every form gets the same input.
                    // The unsigned product wraps modulo 2^32 by definition, and dividing the
                    // signed value by 2^32 keeps the noise within -0.5 to 0.5.
                    uint32_t seed = 99u * lines;
                    auto noise = [&seed] {
                        seed = seed * 1664525u + 1013904223u;
                        return static_cast<float>(static_cast<int32_t>(seed)) / 4294967296.0f;
                    };
                    // Blocks of 1 and 7 frames are shorter than an AVX register of eight floats
                    // and shift the line positions off its multiples, while 1024 frames exceed the
                    // shortest line, so its buffer wraps within the block.
                    for (uint32_t frames : {256u, 1u, 7u, 480u, 256u, 1024u}) {
                        std::vector<float> left(frames), right(frames);
                        for (uint32_t n = 0; n < frames; ++n) {
                            left[n] = noise();
                            right[n] = 0.5f * noise();
                        }
                        std::vector<float> plainLeft = left, plainRight = right;
                        form.run(&ours.reverb, left.data(), right.data(), frames);
                        PlainProcess(plain.reverb, plainLeft.data(), plainRight.data(), frames);
                        // Comparing bytes also tells a negative zero from a positive one, which a
                        // comparison of floats would let pass.
                        ASSERT_EQ(std::memcmp(left.data(), plainLeft.data(), frames * sizeof(float)), 0) << frames;
                        ASSERT_EQ(std::memcmp(right.data(), plainRight.data(), frames * sizeof(float)), 0) << frames;
                    }
                }
            }
        }
    }
}

TEST(Reverb, ImpulseArrivesAfterThePreDelay) {
    for (float preDelay : {18.75f, 5.0f}) {
        SCOPED_TRACE(preDelay);
        KivReverbParameters p = BuiltInRoom();
        p.preDelayMs = preDelay;
        Room room(p, 48000);
        ASSERT_EQ(room.result, 0);
        std::vector<float> left, right;
        room.Impulse(2048, left, right);
        // The expected frame is 900 for 18.75 ms, reached through the shortest line, and 240 for 5
        // ms, reached through the output delay alone.
        const size_t expected = static_cast<size_t>(preDelay * 0.001f * 48000);
        EXPECT_EQ(std::min(FirstNonZero(left), FirstNonZero(right)), expected);
        // Clearing forgets the response.
        kivReverbClear(&room.reverb);
        // With silent input, whatever comes out would have to be left over from the impulse in the
        // lines or filters.
        std::vector<float> silence(256, 0.0f), other(256, 0.0f);
        kivReverbProcess(&room.reverb, silence.data(), other.data(), 256);
        EXPECT_EQ(FirstNonZero(silence), 256u);
    }
}

TEST(Reverb, ShelvesAndHighPassHaveTheirGainsAtDcAndNyquist) {
    const struct {
        int32_t type;
        float frequency, gainDb;
        double dcDb, nyquistDb;
    } cases[] = {
        {KivReverbLowShelf, 300, -12, -12, 0},
        {KivReverbLowShelf, 50, 6, 6, 0},
        {KivReverbHighShelf, 3000, -9.5f, 0, -9.5},
        {KivReverbHighShelf, 12375, 4, 0, 4},
        {KivReverbHighPass, 400, 0, -400, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + std::to_string(c.frequency));
        KivReverbBiquad q{};
        q.type = -1;
        kivReverbDesignBiquad(&q, c.type, 48000, c.frequency, c.gainDb, 1.0f);
        // The high-pass has a gain of 0 at DC, and the tiny addend turns that into -400 dB instead
        // of minus infinity. Such a case is then checked against a bound rather than a value.
        const double dc = 20 * std::log10(std::abs(Response(q.k, 0.0)) + 1e-20);
        const double ny = 20 * std::log10(std::abs(Response(q.k, M_PI)));
        if (c.dcDb < -100)
            EXPECT_LT(dc, -100);
        else
            EXPECT_NEAR(dc, c.dcDb, 0.05);
        EXPECT_NEAR(ny, c.nyquistDb, 0.01);
    }
}

// A design at or above the Nyquist frequency still yields a working filter
// (clamped below it) instead of zero coefficients.
TEST(Reverb, DesignsAtOrAboveNyquistStayAudible) {
    KivReverbBiquad q{};
    q.type = -1;
    // Half of 24000 Hz is 12000 Hz, so the requested 12375 Hz lies above Nyquist. A high shelf
    // leaves DC alone, which zero coefficients would not.
    kivReverbDesignBiquad(&q, KivReverbHighShelf, 24000, 12375, -3, 1.0f);
    EXPECT_NEAR(std::abs(Response(q.k, 0.0)), 1.0, 1e-3);
    // The built-in room at 24000 Hz: its second shelf lies above Nyquist.
    Room room(BuiltInRoom(), 24000);
    ASSERT_EQ(room.result, 0);
    std::vector<float> left, right;
    room.Impulse(8192, left, right);
    double energy = 0;
    for (size_t i = 0; i < left.size(); ++i) energy += double(left[i]) * left[i] + double(right[i]) * right[i];
    // An unstable filter would grow without limit and fail the first check, a silenced one the
    // second.
    EXPECT_TRUE(std::isfinite(energy));
    EXPECT_GT(energy, 1e-3);
}

TEST(Reverb, DecayFilterGainsAndCrossoverOrder) {
    KivBiquadCoefficients k;
    // The arguments alternate gains and crossovers from low to high: -6 dB below 250 Hz, -3 dB
    // between, -12 dB above 1250 Hz. DC and Nyquist show the two outer gains.
    kivReverbDesignDecayFilter(48000, -6, 250, -3, 1250, -12, &k);
    EXPECT_NEAR(20 * std::log10(std::abs(Response(k, 0.0))), -6, 0.01);
    EXPECT_NEAR(20 * std::log10(std::abs(Response(k, M_PI))), -12, 0.05);
    // A high crossover below the low one is raised to it.
    KivReverbDelayLine swapped{}, equal{};
    // The lengths must agree because the loss per pass depends on them: 1000 samples last 20.8 ms
    // at 48000 Hz, and a decay of 60 dB in 481 ms then means about 2.6 dB per pass.
    swapped.length = equal.length = 1000;
    const KivReverbDecayParameters a{48000, 481, 1250, 349.7f, 250, 229.9f};
    const KivReverbDecayParameters b{48000, 481, 1250, 349.7f, 1250, 229.9f};
    kivReverbSetDecay(&swapped, &a);
    kivReverbSetDecay(&equal, &b);
    EXPECT_EQ(std::memcmp(&swapped.decay.k, &equal.decay.k, sizeof(KivBiquadCoefficients)), 0);
    EXPECT_TRUE(swapped.threeBand);
}

TEST(Reverb, RefusesOutOfRangeParameters) {
    const struct {
        const char* name;
        void (*edit)(KivReverbParameters&);
        int32_t expected;
    } cases[] = {
        {"gain", [](KivReverbParameters& p) { p.lowGainDb = 51; }, -1},
        {"frequency", [](KivReverbParameters& p) { p.highShelfHz = 19; }, -1},
        {"time", [](KivReverbParameters& p) { p.rt60MidMs = 10001; }, -1},
        {"scale", [](KivReverbParameters& p) { p.delayScale = 1.5f; }, -1},
        {"not a number", [](KivReverbParameters& p) { p.preDelayMs = NAN; }, -1},
        {"line count", [](KivReverbParameters& p) { p.lineCount = 6; }, -11},
    };
    for (const auto& c : cases) {
        // Each case starts from fresh valid parameters, so the edited field alone decides the
        // code: -1 for a value out of range, -11 for a line count that is not offered.
        KivReverbParameters p = BuiltInRoom();
        c.edit(p);
        EXPECT_EQ(kivReverbCheckParameters(&p), c.expected) << c.name;
    }
    KivReverbParameters zero = BuiltInRoom();
    zero.rt60HighMs = 0;
    KivReverbLayout layout;
    EXPECT_EQ(kivReverbGetLayout(&zero, 48000, 1, &layout), -1);
}

// Mid-band decay time: octave band around the geometric centre of the two
// crossovers, Schroeder backward integration, T20 fit, against RT60 mid.
TEST(Reverb, MidBandDecayMatchesItsReverberationTime) {
    // One second of response is nearly three times the expected 349.7 ms, long enough for the fit
    // to reach -25 dB.
    Room room(BuiltInRoom(), 48000);
    ASSERT_EQ(room.result, 0);
    std::vector<float> left, right;
    room.Impulse(48000, left, right);
    // The script splits its input into two equal rows, so the whole left channel must come before
    // the whole right one.
    std::string input(reinterpret_cast<const char*>(left.data()), left.size() * 4);
    input.append(reinterpret_cast<const char*>(right.data()), right.size() * 4);
    // The band is centred at 559 Hz and runs from about 395 to 791 Hz. Summing the squared
    // response from its end backwards gives a smooth decay curve; a line fitted between -5 and -25
    // dB is extended to 60 dB, so a slope of -171.6 dB per second means 349.7 ms.
    const auto result = Kiv::Testing::RunPython(R"(
import sys, numpy as np
from scipy import signal
x = np.frombuffer(sys.stdin.buffer.read(), dtype='<f4').astype(np.float64).reshape(2, -1)
fs = 48000.0
centre = (250.0 * 1250.0) ** 0.5
sos = signal.butter(3, [centre / 2 ** 0.5, centre * 2 ** 0.5], btype='bandpass', fs=fs, output='sos')
times = []
for ear in x:
    y = signal.sosfilt(sos, ear)
    edc = np.cumsum((y ** 2)[::-1])[::-1]
    db = 10 * np.log10(edc / edc[0])
    i5, i25 = np.argmax(db <= -5), np.argmax(db <= -25)
    t = np.arange(i5, i25) / fs
    slope = np.polyfit(t, db[i5:i25], 1)[0]
    times.append(-60.0 / slope * 1000.0)
print(' '.join('%.3f' % v for v in times))
)",
                                                input);
    ASSERT_EQ(result.exitCode, 0);
    std::istringstream values(result.output);
    for (int ear = 0; ear < 2; ++ear) {
        double ms = 0;
        ASSERT_TRUE(values >> ms);
        // The tolerance of 20 percent accepts about 280 to 420 ms, because the octave band also
        // picks up the slopes towards the neighbouring bands.
        EXPECT_NEAR(ms, 349.7, 0.2 * 349.7) << "ear " << ear;
        RecordProperty(ear == 0 ? "leftMs" : "rightMs", std::to_string(ms));
    }
}

}  // namespace
