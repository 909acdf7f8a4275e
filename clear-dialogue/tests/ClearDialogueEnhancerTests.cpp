// The enhancer object and its frame step, on generated models: the unity
// model's output against the level curve's constant, the presence cascade
// against its design rule (scipy), the property and validation rules, the
// channels the network never sees, frames whatever the scratch held, and
// the shipped model on hard signals.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <new>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "ClearDialogueTestSupport.h"
#include "NnTestSupport.h"
#include "kiv/clear-dialogue/ClearDialogueEnhancer.h"
#include "kiv/nn-runtime/NeuralRuntime.h"
#include "kiv/testing/Python.h"
#include "kiv/testing/Signals.h"
#include "kiv/testing/TempDirectory.h"

namespace EnhancerTests {

using Bytes = std::vector<std::uint8_t>;
using ClearDialogueTest::Join;
using ClearDialogueTest::ParseNumbers;
using Kiv::Testing::Noise;
// Drives the enhancer's C interface frame by frame and compares what comes out with values worked
// out independently: curve decibels, a filter design computed in Python, or a second run that must
// match bit for bit. The Enhancer fixture owns the model bytes, the persistent block, the scratch
// and the handle, and its Run cuts whole signals into frames of kN samples. Signals and SpeechLike
// generate input, and DelayedErrorDb judges output after the latency and the gain glide have
// passed. Tests check status() before touching the handle, because creation can fail inside the
// constructor.
constexpr std::int32_t kN = kEnhancerFrames;

// A file that cannot be opened gives an empty vector and raises no error here, so a wrong path
// first shows up in a later size or status check.
Bytes ReadModelFile(const std::string& name) {
    std::ifstream in(std::string(KIV_MODEL_DIR) + "/" + name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Records every request and hands out blocks from the heap; the nth request (1-based) can fail.
struct TagAllocator {
    struct Request {
        std::uint32_t size, alignment, tag;
    };
    // Holds refused requests too, since Alloc records before it decides. Tests count blocks here
    // by tag and size.
    std::vector<Request> requests;
    // Blocks handed out and not yet returned; empty after a release means that everything came
    // back.
    std::vector<void*> live;
    // Zero disables failure. The comparison is for equality, so exactly one request fails and
    // later ones succeed again.
    std::size_t failAt = 0;
    // Frees of a pointer that is not in live, which covers a second free of the same block as well
    // as a pointer from elsewhere.
    std::size_t foreignFrees = 0;

    static void* Alloc(std::uint32_t size, std::uint32_t alignment, std::uint32_t tag, void* context) {
        auto* self = static_cast<TagAllocator*>(context);
        self->requests.push_back({size, alignment, tag});
        // The request is already in the list, so with failAt 3 the third push makes the size 3 and
        // that call returns null.
        if (self->failAt != 0 && self->requests.size() == self->failAt) return nullptr;
        // Just the low byte of the alignment word is used as the alignment. A zero-size request
        // still gets one byte, so that each live pointer is distinct.
        void* p = ::operator new(size == 0 ? 1 : size, std::align_val_t{alignment & 0xFFu});
        self->live.push_back(p);
        return p;
    }
    static void Free(void* p, void* context) {
        auto* self = static_cast<TagAllocator*>(context);
        for (auto it = self->live.begin(); it != self->live.end(); ++it) {
            // Deletion passes alignment 8, which has to match the alignment used in Alloc; the
            // allocator test checks that the low byte of each request is 8.
            if (*it == p) {
                ::operator delete(p, std::align_val_t{8});
                self->live.erase(it);
                return;
            }
        }
        ++self->foreignFrees;
    }
    // The record carries this object's address as its context, so the object must stay in place
    // and outlive every enhancer created through the record.
    RuntimeAllocator record() { return {Alloc, Free, this}; }
    ~TagAllocator() {
        // Gives back what a failed creation or an aborted test left behind, so that such a test
        // does not leak.
        for (void* p : live) ::operator delete(p, std::align_val_t{8});
    }
};

// The record points into model and does not own it, so the vector must stay alive and unchanged
// while the record is in use. The third word, the model variant, is 0 here; the variant test
// overwrites it.
EnhancerCreateConfig ConfigFor(const Bytes& model, std::int32_t loudness, std::int32_t extended = 0) {
    return {model.data(), static_cast<std::int32_t>(model.size()), 0, extended, loudness};
}

// An enhancer in its own caller block, with its scratch.
class Enhancer {
public:
    explicit Enhancer(const std::string& modelName, std::int32_t loudness = 0, std::int32_t extended = 0)
        : model_(ReadModelFile(modelName)) {
        const EnhancerCreateConfig config = ConfigFor(model_, loudness, extended);
        // Sizes come first because the caller provides both blocks. If this call fails, the
        // constructor stops with handle_ still null and the destructor has nothing to release.
        status_ = ClearDialogueEnhancerGetMemorySizes(&config, &persistent_, &scratchBytes_);
        if (status_ != 0) return;
        // Storage is 64-bit words to get 8-byte alignment, and the extra word covers the
        // division's remainder: 1001 bytes give 126 words, or 1008 bytes.
        memory_.assign(persistent_ / 8 + 1, 0);
        scratch_.assign(scratchBytes_ / 8 + 1, 0);
        status_ = ClearDialogueEnhancerCreate(&handle_, memory_.data(), persistent_, nullptr, &config);
    }
    ~Enhancer() {
        // Runs in the destructor body, while the persistent block and the model bytes still exist;
        // the members are destroyed only afterwards.
        if (handle_ != nullptr) ClearDialogueEnhancerRelease(handle_, nullptr);
    }
    std::int32_t status() const { return status_; }
    ClearDialogueEnhancer* handle() { return handle_; }
    void* scratch() { return scratch_.data(); }

    std::int32_t Set(std::uint32_t id, std::int32_t value) {
        return ClearDialogueEnhancerSetProperty(handle_, id, &value, 4);
    }
    // Folds value and status into one result: on failure the status itself comes back, so a test
    // can expect -401012 from a property that is unavailable.
    std::int32_t Get(std::uint32_t id) {
        // A marker that no test expects, so a call that reports success without writing a value is
        // noticed.
        std::int32_t value = -12345;
        std::uint32_t size = 4;
        const std::int32_t st = ClearDialogueEnhancerGetProperty(handle_, id, &value, &size);
        return st == 0 ? value : st;
    }
    // Whole frames of every channel (channel c is in[c]); output has the same shape.
    // With fill 0..255 the scratch is filled with that byte before each frame.
    std::int32_t Run(const std::vector<std::vector<float>>& in, std::vector<std::vector<float>>& out,
                     std::int32_t fill = -1) {
        // Only whole frames are processed. With 2500 samples that is two frames, and the last 452
        // output samples keep the zero from the assign below. The other channels must be at least
        // as long as the first.
        const std::size_t frames = in.at(0).size() / kN;
        out.assign(in.size(), std::vector<float>(in[0].size(), 0.0f));
        for (std::size_t t = 0; t < frames; ++t) {
            std::vector<const float*> ip;
            std::vector<float*> op;
            for (std::size_t c = 0; c < in.size(); ++c) {
                // The pointers move on by one frame per pass, while the enhancer keeps its delay
                // and filter state between calls.
                ip.push_back(in[c].data() + t * kN);
                op.push_back(out[c].data() + t * kN);
            }
            if (fill >= 0) std::memset(scratch(), fill, scratchBytes_);
            if (const std::int32_t st = ClearDialogueEnhancerProcess(handle_, ip.data(), op.data(), kN, scratch());
                st != 0) {
                // Stops at the first refused frame; the output from there on stays zero.
                return st;
            }
        }
        return 0;
    }

private:
    Bytes model_;
    std::int32_t status_ = -1;
    std::uint32_t persistent_ = 0, scratchBytes_ = 0;
    std::vector<std::uint64_t> memory_, scratch_;
    ClearDialogueEnhancer* handle_ = nullptr;
};

// Channel c: its own noise and its own tone.
std::vector<std::vector<float>> Signals(std::size_t channels, std::size_t frames, float amplitude) {
    std::vector<std::vector<float>> x(channels);
    for (std::size_t c = 0; c < channels; ++c) {
        x[c] = Noise(frames * kN, 300u + static_cast<unsigned>(c));
        const double f = 200.0 + 370.0 * static_cast<double>(c);
        for (std::size_t i = 0; i < x[c].size(); ++i) {
            x[c][i] = amplitude * (0.5f * x[c][i] + 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * f * i / 48000)));
        }
    }
    return x;
}

// Error of got against gain x want delayed by delay, from sample `from`, in dB of want's energy.
double DelayedErrorDb(const std::vector<float>& got, const std::vector<float>& want, double gain, std::size_t delay,
                      std::size_t from) {
    // An EXPECT because this function returns a value, and a fatal gtest assertion needs a void
    // function. At least 1000 samples are wanted so that the energy ratio means something.
    EXPECT_LT(from + 1000, got.size()) << "too short a signal";
    double err = 0, ref = 0;
    for (std::size_t i = from; i < got.size(); ++i) {
        // The index is unsigned, so from must not be smaller than delay; the callers use 24000
        // against 3072.
        const double w = gain * want[i - delay];
        err += (got[i] - w) * (got[i] - w);
        ref += w * w;
    }
    // An energy ratio, hence the factor 10: -60 dB means the error energy is one millionth of the
    // reference energy.
    return 10 * std::log10(err / ref);
}

// The first stage's default curve by its breakpoints: level 0 is point 24,
// where dialogue rises 0.09 dB per point from 3.3 dB at point 19 and the
// background falls 0.1 dB per point from 0 dB at point 14.
const double kDialogueGainAtLevel0 = std::pow(10.0, (3.3 + 5 * 0.09) / 20);
const double kBackgroundGainAtLevel0 = std::pow(10.0, -1.0 / 20);
constexpr std::int32_t kLatency = 3072;  // hop x (history - 1) + fft size of the generated models

TEST(ClearDialogueEnhancer, UnityModelGivesTheCurveGainTimesTheDelayedInput) {
    Enhancer e("unity.bin");
    ASSERT_EQ(e.status(), 0);
    // The presence cascade changes gain with frequency; with it on, no single gain could describe
    // the output.
    ASSERT_EQ(e.Set(EnhancerProperty::PresenceFilterEnable, 0), 0);
    EXPECT_EQ(e.Get(EnhancerProperty::Latency), kLatency);
    const auto in = Signals(2, 40, 0.4f);
    std::vector<std::vector<float>> out;
    ASSERT_EQ(e.Run(in, out), 0);
    // The default input gain is 0.25, so the expected factor is 0.25 x 1.540, about 0.385.
    const double gain = 0.25 * kDialogueGainAtLevel0;
    for (int c = 0; c < 2; ++c) {
        // The first 24000 samples are skipped to let the latency pass and the gains settle: at
        // about 0.0004166 per sample the glide has fallen to roughly e^-10 of its start by then.
        // The 40 frames leave 16960 samples to compare.
        EXPECT_LT(DelayedErrorDb(out[c], in[c], gain, kLatency, 24000), -60.0) << "channel " << c;
    }
    // The other channel's input is far off: a channel mix-up shows.
    EXPECT_GT(DelayedErrorDb(out[0], in[1], gain, kLatency, 24000), -3.0);
}

TEST(ClearDialogueEnhancer, MaskSixtyThreeDelaysTheUnseenChannelsTimesTheBackgroundGain) {
    Enhancer e("unity.bin");
    ASSERT_EQ(e.status(), 0);
    // The mask's set bits give the channel count: 63 has six, the default 6 has two.
    ASSERT_EQ(e.Set(EnhancerProperty::ChannelMask, 63), 0);
    const auto in = Signals(6, 40, 0.4f);
    std::vector<std::vector<float>> out;
    ASSERT_EQ(e.Run(in, out), 0);
    // Channels 3 to 5 take the background gain alone, 0.25 x 0.891 or about 0.223, so the presence
    // filter can stay on here without changing the expected value.
    for (int c = 3; c < 6; ++c) {
        EXPECT_LT(DelayedErrorDb(out[c], in[c], 0.25 * kBackgroundGainAtLevel0, kLatency, 24000), -60.0)
            << "channel " << c;
    }
    // The first three channels have no simple expected value in this setup, so for them finiteness
    // is the check.
    for (const auto& ch : out) {
        for (float v : ch) ASSERT_TRUE(std::isfinite(v));
    }
}

TEST(ClearDialogueEnhancer, CentreOutGainScalesTheRebuiltCentreOnly) {
    // 1.0 against 2.0: the centre doubles exactly, left, right and the rest stay.
    const auto in = Signals(6, 12, 0.2f);
    std::vector<std::vector<float>> out[2];
    // The scale of this property puts 1.0 at 0x20000000, which is 2 to the power 29.
    const std::int32_t gains[2] = {0x20000000, 0x40000000};
    for (int k = 0; k < 2; ++k) {
        Enhancer e("unity.bin");
        ASSERT_EQ(e.status(), 0);
        ASSERT_EQ(e.Set(EnhancerProperty::ChannelMask, 63), 0);
        ASSERT_EQ(e.Set(EnhancerProperty::CentreOutGain, gains[k]), 0);
        ASSERT_EQ(e.Run(in, out[k]), 0);
    }
    double centre = 0;
    for (std::size_t i = 0; i < out[0][0].size(); ++i) {
        // The exact comparison below holds only where the output limit has not acted, so the
        // louder run must stay under full scale. The input amplitude of 0.2 keeps it there.
        ASSERT_LT(std::fabs(out[1][0][i]), 1.0f);
        // Doubling a binary float changes just its exponent, so equality without a tolerance is
        // justified.
        ASSERT_EQ(out[1][0][i], 2.0f * out[0][0][i]) << "sample " << i;
        centre += out[0][0][i] * out[0][0][i];
    }
    // A silent centre would satisfy the doubling check trivially, as 0 equals 2 x 0.
    EXPECT_GT(centre, 0.0);
    for (int c = 1; c < 6; ++c) {
        EXPECT_EQ(std::memcmp(out[0][c].data(), out[1][c].data(), out[0][c].size() * sizeof(float)), 0) << c;
    }
}

TEST(ClearDialogueEnhancer, EnableZeroDelaysBypassPassesAndOutputsAreClamped) {
    // gain and delay describe the expected output, latencyWord the value the property reports.
    // Bypass makes the delay and the reported latency 0, while enable 0 keeps the full latency and
    // the input gain.
    struct Case {
        const char* name;
        std::int32_t bypass, enable, inputGain, level;
        double gain;            // of the delayed input; 0: clamped check
        std::int32_t delay, latencyWord;
    };
    const Case cases[] = {
        {"enable 0", 0, 0, 0x10000000, 0, 0.25, kLatency, kLatency},
        {"bypass", 1, 1, 0x10000000, 0, 1.0, 0, 0},
        {"loud", 0, 1, 0x40000000, 24, 0.0, kLatency, kLatency},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Enhancer e("unity.bin");
        ASSERT_EQ(e.status(), 0);
        ASSERT_EQ(e.Set(EnhancerProperty::Bypass, c.bypass), 0);
        ASSERT_EQ(e.Set(EnhancerProperty::Enable, c.enable), 0);
        ASSERT_EQ(e.Set(EnhancerProperty::InputGain, c.inputGain), 0);
        ASSERT_EQ(e.Set(EnhancerProperty::Level, c.level), 0);
        EXPECT_EQ(e.Get(EnhancerProperty::Latency), c.latencyWord);
        // In bypass the input gain is not applied, and this property reads 0 although the stored
        // InputGain was accepted.
        EXPECT_EQ(e.Get(EnhancerProperty::AppliedInputGain), c.bypass ? 0 : c.inputGain);
        const auto in = Signals(2, 12, 0.9f);
        std::vector<std::vector<float>> out;
        ASSERT_EQ(e.Run(in, out), 0);
        for (int ch = 0; ch < 2; ++ch) {
            if (c.gain != 0.0) {
                // Starts at the delay, because earlier outputs have no matching input and the
                // unsigned index would wrap. Equality can be exact since the gains 0.25 and 1.0
                // are powers of two.
                for (std::size_t i = static_cast<std::size_t>(c.delay); i < out[ch].size(); ++i) {
                    ASSERT_EQ(out[ch][i], static_cast<float>(c.gain * in[ch][i - static_cast<std::size_t>(c.delay)]))
                        << "channel " << ch << " sample " << i;
                }
            } else {
                // About 2 x 0.9 before the limit.
                float top = 0, bottom = 0;
                for (float v : out[ch]) top = std::max(top, v), bottom = std::min(bottom, v);
                // Equality with 1.0 shows both that the signal went over the limit and that it was
                // cut there: input gain 1.0 and +6 dB take peaks near 0.9 to about 1.8.
                EXPECT_EQ(top, 1.0f);
                EXPECT_EQ(bottom, -1.0f);
            }
        }
    }
}

TEST(DialogueRemixStage, BuiltInCurvesTargetsAndGlide) {
    // dB values at curve points from the curves' stated breakpoints and slopes.
    struct Case {
        std::int32_t stage, type;
        float level;
        double dialogueDb, backgroundDb;
    };
    const Case cases[] = {
        {0, 0, -24, 1.5, 0.0},
        {0, 0, -10, 2.9, 0.0},
        {0, 0, 0, 3.75, -1.0},
        {0, 0, 24, 6.0, -4.0},
        {0, 1, 0, 3.7, -0.47},
        {0, 1, 14, 4.051, -1.175},
        {1, 0, 0, 3.9, -3.625},
        {1, 0, -19, 2.4, 0.0},
        {1, 1, 5, 4.0, -3.135},
        {1, 1, 24, 5.19, -4.815},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.stage) + "/" + std::to_string(c.type) + " at " + std::to_string(c.level));
        const float* curve = EnhancerBuiltInCurve(c.stage, c.type);
        ASSERT_NE(curve, nullptr);
        DialogueRemixStage r{};
        // A curve is one run of floats, with the dialogue points first and the background points
        // kEnhancerCurvePoints further on.
        ASSERT_EQ(DialogueRemixLoadCurve(&r, curve, curve + kEnhancerCurvePoints), 0);
        ASSERT_EQ(DialogueRemixSetLevel(&r, c.level), 0);
        float td = 0, tb = 0;
        // The targets follow from the curve and the level alone; neither a reset nor a processed
        // frame is needed before reading them.
        DialogueRemixTargets(&r, &td, &tb);
        // Level 24 sits a fraction just below 1 past point 47.
        const double tolerance = c.level == 24 ? 2e-4 : 2e-5;
        EXPECT_NEAR(20 * std::log10(td), c.dialogueDb, tolerance);
        EXPECT_NEAR(20 * std::log10(tb), c.backgroundDb, tolerance);
    }
    // A type or stage outside the built-in set gives null instead of a neighbouring curve.
    EXPECT_EQ(EnhancerBuiltInCurve(0, 2), nullptr);
    EXPECT_EQ(EnhancerBuiltInCurve(2, 0), nullptr);

    // One frame from the reset gains: g = t + (1 - t) k^1024 per pass.
    DialogueRemixStage r{};
    const float* curve = EnhancerBuiltInCurve(0, 0);
    ASSERT_EQ(DialogueRemixLoadCurve(&r, curve, curve + kEnhancerCurvePoints), 0);
    // Puts both running gains at 1, the starting point the glide formula below assumes.
    ASSERT_EQ(DialogueRemixReset(&r), 0);
    // Both refusals come before the valid level is set, so the frame below also shows that they
    // did no lasting harm.
    EXPECT_EQ(DialogueRemixSetLevel(&r, 24.5f), -10006);
    EXPECT_EQ(DialogueRemixSetCurveType(&r, 9), -10006);
    ASSERT_EQ(DialogueRemixSetLevel(&r, 24.0f), 0);
    // Inputs of constant 1 turn the output into the gain curve itself, so the samples can be
    // compared directly with the running gains.
    std::vector<float> d(kN, 1.0f), b(kN, 1.0f), o(kN);
    float* dp[1] = {d.data()};
    const float* bp[1] = {b.data()};
    float* op[1] = {o.data()};
    ASSERT_EQ(DialogueRemixProcess(&r, dp, bp, op, 1, 1, kN), 0);
    float td = 0, tb = 0;
    DialogueRemixTargets(&r, &td, &tb);
    // About 0.653 for a frame of 1024 samples. With a dialogue target of 1.995 the gain ends the
    // frame near 1.995 - 0.995 x 0.653, or 1.346; the background, heading for 0.631, ends near
    // 0.872.
    const double decay = std::pow(0.9995834, kN);
    EXPECT_NEAR(r.dialogueGain, td + (1 - td) * decay, 1e-4);
    EXPECT_NEAR(r.backgroundGain, tb + (1 - tb) * decay, 1e-4);
    // The dialogue is scaled in place, so d now holds the output, while the background goes from b
    // to o.
    EXPECT_NEAR(d[kN - 1], r.dialogueGain, 1e-6);
    EXPECT_NEAR(o[kN - 1], r.backgroundGain, 1e-6);
    // The gain moves before the first sample is scaled: sample 0 already carries one step from 1
    // toward the target.
    EXPECT_NEAR(d[0], 0.9995834 + 0.000416576862 * td, 1e-6);
    // Many frames later both gains sit on their targets exactly.
    for (int t = 0; t < 60; ++t) ASSERT_EQ(DialogueRemixProcess(&r, dp, bp, op, 1, 1, kN), 0);
    EXPECT_EQ(r.dialogueGain, td);
    EXPECT_EQ(r.backgroundGain, tb);
}

TEST(ClearDialogueEnhancer, PresenceCascadeFollowsItsDesignRule) {
    // One text row per filter section: the step, then a1, a2, b0, b1, b2. Ten steps of four
    // sections make 40 rows, which the script finds again as (step - 1) x 4 + k, so the row order
    // matters.
    std::string table;
    for (int step = 1; step <= 10; ++step) {
        const BiquadCoefficients* set = EnhancerPresenceCoefficients(step);
        ASSERT_NE(set, nullptr);
        for (int k = 0; k < 4; ++k) {
            table += std::to_string(step) + " " + Join({set[k].a1, set[k].a2, set[k].b0, set[k].b1, set[k].b2}) + "\n";
        }
    }
    // Steps run from 1 to 10; both neighbours of that range give null.
    EXPECT_EQ(EnhancerPresenceCoefficients(0), nullptr);
    EXPECT_EQ(EnhancerPresenceCoefficients(11), nullptr);
    // The rule's response from its own coefficients against the stored sets',
    // and the cascade's largest boost and where it lies.
    const auto result = Kiv::Testing::RunPython(
        "import sys, numpy as np\n"
        "from scipy.signal import freqz\n"
        "rows = [list(map(float, l.split())) for l in sys.stdin.read().strip().splitlines()]\n"
        "sections = [(80, 1.425, -0.1), (430, 0.5692, 0.57), (2800, 0.5985, 0.84), (9500, 0.8679, -0.22)]\n"
        "f = np.linspace(5, 23995, 4800)\n"
        "for step in range(1, 11):\n"
        "    factor = 6.0206 if step == 6 else step\n"
        "    rule = np.zeros_like(f); got = np.zeros_like(f)\n"
        "    for k, (f0, q, g) in enumerate(sections):\n"
        "        G = factor * g; w0 = 2 * np.pi * f0 / 48000; al = np.sin(w0) / (2 * q); V = 10 ** (abs(G) / 20)\n"
        "        if G > 0:\n"
        "            a = [1, -2 * np.cos(w0) / (1 + al), (1 - al) / (1 + al)]\n"
        "            b = [(1 + al * V) / (1 + al), a[1], (1 - al * V) / (1 + al)]\n"
        "        else:\n"
        "            a = [1, -2 * np.cos(w0) / (1 + al * V), (1 - al * V) / (1 + al * V)]\n"
        "            b = [(1 + al) / (1 + al * V), a[1], (1 - al) / (1 + al * V)]\n"
        "        rule += 20 * np.log10(abs(freqz(b, a, worN=f, fs=48000)[1]))\n"
        "        r = rows[(step - 1) * 4 + k]\n"
        "        got += 20 * np.log10(abs(freqz([r[3], r[4], r[5]], [1, r[1], r[2]], worN=f, fs=48000)[1]))\n"
        "    d = abs(got - rule)\n"
        "    print(step, d.max(), d[f > 150].max(), got.max(), rule.max(), f[np.argmax(got)])\n",
        table);
    ASSERT_EQ(result.exitCode, 0);
    const auto v = ParseNumbers(result.output);
    // Six numbers for each of the ten steps. A partial result would make the indexing below read
    // past the end, so this check is fatal.
    ASSERT_EQ(v.size(), 60u);
    // The cascade's largest boost at the three named steps.
    const double peaks[] = {0.86, 0, 0, 0, 0, 5.32, 0, 0, 0, 9.08};
    for (int s = 0; s < 10; ++s) {
        SCOPED_TRACE("step " + std::to_string(s + 1));
        // Order within a step: the step number, the largest deviation, the largest deviation above
        // 150 Hz, the stored cascade's peak, the rule's peak, and the frequency of the stored
        // peak.
        const double* r = &v[6 * static_cast<std::size_t>(s)];
        EXPECT_NEAR(r[3], r[4], 0.01) << "peak against the rule's";
        EXPECT_LT(r[2], 0.01) << "above 150 Hz";
        // Below, the 80 Hz cut's poles sit so close to the unit circle that
        // single-precision coefficients move its response by about 0.01 dB.
        EXPECT_LT(r[1], 0.02);
        // The combined peak lies below the 2800 Hz section's own centre, since the sections on
        // either side shift it. The frequency grid is about 5 Hz wide, fine enough for these
        // bounds.
        EXPECT_GE(r[5], 2260.0);
        EXPECT_LE(r[5], 2650.0);
        if (peaks[s] != 0) {
            EXPECT_NEAR(r[3], peaks[s], 0.01);
        }
    }
}

TEST(ClearDialogueEnhancer, PresenceFilterShapesTheDialogueInTheFrame) {
    // A 2.5 kHz tone through the unity model: with the filter on it comes out
    // louder by the default cascade's response there.
    const double f = 2500.0;
    // 30 frames are 30720 samples. The part measured, from 24000 on, holds 6720 samples, which is
    // exactly 350 periods of 2.5 kHz, so no partial period disturbs the energy.
    std::vector<std::vector<float>> in(2, std::vector<float>(30 * kN));
    for (int c = 0; c < 2; ++c) {
        for (std::size_t i = 0; i < in[c].size(); ++i) {
            in[c][i] = 0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * f * i / 48000 + c));
        }
    }
    // These are sums of squares without a root or a mean. Both runs sum the same number of
    // samples, so the ratio needs neither.
    double rms[2] = {0, 0};
    for (int on = 0; on < 2; ++on) {
        Enhancer e("unity.bin");
        ASSERT_EQ(e.status(), 0);
        // The two runs differ in this switch alone; input gain, level curve and model gain
        // therefore cancel in the ratio.
        ASSERT_EQ(e.Set(EnhancerProperty::PresenceFilterEnable, on), 0);
        std::vector<std::vector<float>> out;
        ASSERT_EQ(e.Run(in, out), 0);
        for (std::size_t i = 24000; i < out[1].size(); ++i) rms[on] += out[1][i] * out[1][i];
    }
    std::string table;
    // Step 6 is the default filter gain, which the enhancer above was left at.
    const BiquadCoefficients* set = EnhancerPresenceCoefficients(6);
    // These rows carry no step number, so a1 is column 0 in this script, not column 1 as in the
    // design-rule test.
    for (int k = 0; k < 4; ++k) table += Join({set[k].a1, set[k].a2, set[k].b0, set[k].b1, set[k].b2}) + "\n";
    const auto result = Kiv::Testing::RunPython(
        "import sys, numpy as np\n"
        "from scipy.signal import freqz\n"
        "g = 0\n"
        "for l in sys.stdin.read().strip().splitlines():\n"
        "    r = list(map(float, l.split()))\n"
        "    g += 20 * np.log10(abs(freqz([r[2], r[3], r[4]], [1, r[0], r[1]], worN=[2500.0], fs=48000)[1][0]))\n"
        "print(g)\n",
        table);
    ASSERT_EQ(result.exitCode, 0);
    const auto expected = ParseNumbers(result.output);
    ASSERT_EQ(expected.size(), 1u);
    // Makes sure the expected boost is large enough that a filter without effect could not pass
    // the comparison below.
    EXPECT_GT(expected[0], 4.0);
    EXPECT_NEAR(10 * std::log10(rms[1] / rms[0]), expected[0], 0.05);
}

TEST(ClearDialogueEnhancer, PropertiesValidateAndReadBack) {
    namespace Id = EnhancerProperty;
    // readId may name another property than id, to show a side effect: bypass 1 is checked through
    // Latency reading 0, and discard 1 through LoudnessLatency reading 0. After a refused set,
    // readBack is the old value, as with level 25, which leaves 0.
    struct Case {
        std::uint32_t id;
        std::int32_t value, status;
        std::uint32_t readId;
        std::int32_t readBack;  // after the set
    };
    // Range limits are tested at the edge: 0x07FFFFFF and 0x40000001 are refused as input gain,
    // while 0x40000000 is accepted. Positive statuses are a separate group: 10004 answers a write
    // to a word that can only be read, 10003 an unknown id.
    const Case cases[] = {
        {Id::ChannelMask, 7, -401002, Id::ChannelMask, 6},
        {Id::ChannelMask, 63, 0, Id::ChannelMask, 63},
        {Id::Level, 25, -401005, Id::Level, 0},
        {Id::Level, -24, 0, Id::Level, -24},
        {Id::Bypass, 2, -401001, Id::Bypass, 0},
        {Id::Bypass, 1, 0, Id::Latency, 0},
        {Id::Enable, 2, -401009, Id::Enable, 1},
        {Id::InputGain, 0x07FFFFFF, -401003, Id::AppliedInputGain, 0x10000000},
        {Id::InputGain, 0x40000001, -401003, Id::InputGain, 0x10000000},
        {Id::InputGain, 0x40000000, 0, Id::AppliedInputGain, 0x40000000},
        {Id::LevelCurve, 3, -401004, Id::LevelCurve, 0},
        {Id::LevelCurve, 1, 0, Id::LevelCurve, 1},
        {Id::PresenceFilterEnable, 2, -401006, Id::PresenceFilterEnable, 1},
        {Id::PresenceFilterGain, 0, -401007, Id::PresenceFilterGain, 6},
        {Id::PresenceFilterGain, 11, -401007, Id::PresenceFilterGain, 6},
        {Id::PresenceFilterGain, 10, 0, Id::PresenceFilterGain, 10},
        {Id::CentreOutGain, 0x1FFFFFFF, -401010, Id::CentreOutGain, 0x28491E00},
        {Id::CentreInLRGain, 0x400001, -401011, Id::CentreInLRGain, 0x100000},
        {Id::CentreInLRGain, 0x400000, 0, Id::CentreInLRGain, 0x400000},
        {Id::Latency, 0, 10004, Id::Latency, kLatency},
        {Id::AppliedInputGain, 0, 10004, Id::AppliedInputGain, 0x10000000},
        {Id::LoudnessLatency, 0, 10004, Id::LoudnessLatency, 256},
        {Id::UpmixGain, 0x04000000, -401012, Id::UpmixGain, -401012},
        {Id::UpmixStatus, 6, -401012, Id::UpmixStatus + 1, -401012},
        {0x10017F1F, 0, 10003, 0x10017F1F, 10003},
        {Id::LoudnessPreset, 0, -401020, Id::LoudnessPreset, 3},
        {Id::LoudnessPreset, 10, 0, Id::LoudnessPreset, 10},
        {Id::LoudnessLatencyMode, 1, 0, Id::LoudnessLatency, 2304},
        {Id::LoudnessDiscard, 1, 0, Id::LoudnessLatency, 0},
        {Id::LoudnessTargetLoudness, 1, -401019, Id::LoudnessTargetLoudness, -18},
        {Id::LoudnessMaxGain, 41, -401024, Id::LoudnessMaxGain, 3},
        {Id::NoiseManagerSumThreshold, 101, -401027, Id::NoiseManagerSumThreshold, 60},
        {Id::NoiseManagerEnable, 2, -401025, Id::NoiseManagerEnable, 0},
    };
    for (const Case& c : cases) {
        // Subtracting the common base leaves a short number in the trace that tells the properties
        // apart.
        SCOPED_TRACE(std::to_string(c.id - 0x10017F00u) + " := " + std::to_string(c.value));
        // A fresh enhancer per case, so that a value accepted in one row cannot change what the
        // next one reads. The loudness stage is on because the later rows need it.
        Enhancer e("unity.bin", 1);
        ASSERT_EQ(e.status(), 0);
        EXPECT_EQ(e.Set(c.id, c.value), c.status);
        EXPECT_EQ(e.Get(c.readId), c.readBack);
    }

    Enhancer e("unity.bin", 0);
    ASSERT_EQ(e.status(), 0);
    // Commands are not read, even without a handle; sizes without a value.
    std::uint32_t size = 4;
    // The 10005 answer comes before the handle and size checks, whereas an ordinary property with
    // a null handle gives -10006.
    EXPECT_EQ(ClearDialogueEnhancerGetProperty(nullptr, Id::RestoreDefaults, nullptr, nullptr), 10005);
    EXPECT_EQ(ClearDialogueEnhancerGetProperty(e.handle(), Id::Reset, nullptr, &size), 10005);
    EXPECT_EQ(ClearDialogueEnhancerGetProperty(nullptr, Id::Level, nullptr, &size), -10006);
    EXPECT_EQ(ClearDialogueEnhancerGetProperty(e.handle(), Id::Level, nullptr, nullptr), -10006);
    // A null value with a size pointer is a size query: the incoming 0 is not refused, and the
    // required size is written back.
    size = 0;
    EXPECT_EQ(ClearDialogueEnhancerGetProperty(e.handle(), Id::Level, nullptr, &size), 0);
    EXPECT_EQ(size, 4u);
    size = 0;
    EXPECT_EQ(ClearDialogueEnhancerGetProperty(e.handle(), Id::CustomLevelCurves, nullptr, &size), 0);
    // One curve record: a 4-byte stage index and two tables of 49 floats, 4 + 2 x 196.
    EXPECT_EQ(size, 396u);
    std::int32_t word = 0;
    // One byte too small for a 4-byte property; get and set both refuse it.
    size = 3;
    EXPECT_EQ(ClearDialogueEnhancerGetProperty(e.handle(), Id::Level, &word, &size), -10006);
    EXPECT_EQ(ClearDialogueEnhancerSetProperty(e.handle(), Id::Level, &word, 3), -10006);
    EXPECT_EQ(ClearDialogueEnhancerSetProperty(e.handle(), Id::Level, nullptr, 4), -10006);
    EXPECT_EQ(ClearDialogueEnhancerSetProperty(nullptr, Id::Level, &word, 4), -10006);
    // Loudness words without the stage.
    EXPECT_EQ(e.Get(Id::LoudnessPreset), -401012);
    EXPECT_EQ(e.Set(Id::LoudnessPreset, 3), -401012);
    const EnhancerLoudnessSettings loud{1, -18, 3, 0, 0, 256, 3, 60, 60, 0};
    EXPECT_EQ(ClearDialogueEnhancerSetLoudnessParameters(e.handle(), &loud), -401012);
    // A null record is refused as such even without the loudness stage, so the pointer check comes
    // before the stage check.
    EXPECT_EQ(ClearDialogueEnhancerSetLoudnessParameters(e.handle(), nullptr), -10006);

    // With extended output there are two curve stages, hence the doubled size of 792 below, and
    // the upmix words that gave -401012 above become readable and writable.
    Enhancer wide("unity.bin", 1, 1);
    ASSERT_EQ(wide.status(), 0);
    size = 0;
    EXPECT_EQ(ClearDialogueEnhancerGetProperty(wide.handle(), Id::CustomLevelCurves, nullptr, &size), 0);
    EXPECT_EQ(size, 792u);
    EXPECT_EQ(wide.Get(Id::UpmixDelay), 60);
    EXPECT_EQ(wide.Get(Id::UpmixGain), 0x04000000);
    EXPECT_EQ(wide.Set(Id::UpmixDelay, 1025), -401030);
    EXPECT_EQ(wide.Set(Id::UpmixGain, 0x01FFFFFF), -401029);
    EXPECT_EQ(wide.Set(Id::UpmixOutputMask, 8), -401028);
    EXPECT_EQ(wide.Set(Id::UpmixOutputMask, 40966 | (3 << 23)), 0);
    EXPECT_EQ(wide.Get(Id::UpmixStatus + 1), 6);
    EXPECT_EQ(wide.Set(Id::UpmixOutputMask, 7), 0);
    EXPECT_EQ(wide.Get(Id::UpmixStatus + 1), 7);
    EXPECT_EQ(wide.Set(Id::UpmixStatus, 6), 10004);
    // A command goes through the ordinary set call with a 4-byte value; it puts the upmix output
    // mask back to 6.
    EXPECT_EQ(wide.Set(Id::RestoreDefaults, 0), 0);
    EXPECT_EQ(wide.Get(Id::UpmixOutputMask), 6);
    // Its frame step is refused.
    std::vector<std::vector<float>> out;
    // The extended enhancer can be created and configured, but a frame returns -401012.
    EXPECT_EQ(wide.Run(Signals(2, 1, 0.1f), out), -401012);

    // Loudness record: the first bad word in order wins and nothing changes.
    Enhancer l("unity.bin", 1);
    ASSERT_EQ(l.status(), 0);
    // The third word is the preset, and 0 is not a valid one. The target of -20 before it is
    // valid, so the following read shows whether part of a refused record was stored.
    EnhancerLoudnessSettings bad{1, -20, 0, 0, 0, 256, 3, 60, 60, 0};
    EXPECT_EQ(ClearDialogueEnhancerSetLoudnessParameters(l.handle(), &bad), -401020);
    EXPECT_EQ(l.Get(Id::LoudnessTargetLoudness), -18);
    // Preset 0 is still in the record, so the answer -401021 shows that discard is checked before
    // the preset.
    bad.discard = 2;
    EXPECT_EQ(ClearDialogueEnhancerSetLoudnessParameters(l.handle(), &bad), -401021);
    const EnhancerLoudnessSettings good{1, -20, 4, 0, 1, 0, 6, 50, 40, 1};
    EXPECT_EQ(ClearDialogueEnhancerSetLoudnessParameters(l.handle(), &good), 0);
    EXPECT_EQ(l.Get(Id::LoudnessTargetLoudness), -20);
    EXPECT_EQ(l.Get(Id::NoiseManagerSumThreshold), 40);
    // The same latency that latency mode 1 gives when set as a single property.
    EXPECT_EQ(l.Get(Id::LoudnessLatency), 2304);
}

// A custom curve record for a stage whose dialogue and background are flat.
EnhancerLevelCurve FlatCurve(std::int32_t stage, float dialogueDb, float backgroundDb) {
    EnhancerLevelCurve c{};
    c.stage = stage;
    for (int i = 0; i < kEnhancerCurvePoints; ++i) c.dialogueDb[i] = dialogueDb, c.backgroundDb[i] = backgroundDb;
    return c;
}

TEST(ClearDialogueEnhancer, CustomCurvesLoadInWholeRecordsAndDefaultsForgetThem) {
    namespace Id = EnhancerProperty;
    Enhancer e("unity.bin");
    ASSERT_EQ(e.status(), 0);
    ASSERT_EQ(e.Set(Id::PresenceFilterEnable, 0), 0);
    const auto in = Signals(2, 40, 0.3f);
    // Filled with 7, a value the enhancer's limited output cannot take, so any write during a
    // refused frame is visible.
    std::vector<std::vector<float>> out(2, std::vector<float>(in[0].size(), 7.0f));
    // Curve 2 before any curve: refused before any output is written, bypassed too.
    ASSERT_EQ(e.Set(Id::LevelCurve, 2), 0);
    for (std::int32_t bypass : {0, 1}) {
        ASSERT_EQ(e.Set(Id::Bypass, bypass), 0);
        const float* ip[2] = {in[0].data(), in[1].data()};
        float* op[2] = {out[0].data(), out[1].data()};
        // Called directly and not through Run, because Run would overwrite the marker values
        // before the first frame.
        EXPECT_EQ(ClearDialogueEnhancerProcess(e.handle(), ip, op, kN, e.scratch()), -401008);
        EXPECT_EQ(out[0][0], 7.0f);
        EXPECT_EQ(out[1][kN - 1], 7.0f);
    }
    ASSERT_EQ(e.Set(Id::Bypass, 0), 0);

    // 395 bytes are refused; 400 read as one record; a stage index 2 stops after the records before it.
    std::vector<std::uint8_t> block(400 + 396, 0);
    const EnhancerLevelCurve first = FlatCurve(0, 6.0f, -6.0f);
    std::memcpy(block.data(), &first, sizeof(first));
    EXPECT_EQ(ClearDialogueEnhancerSetProperty(e.handle(), Id::CustomLevelCurves, block.data(), 395), -10006);
    // Four bytes past one whole record are ignored: 400 / 396 gives one record.
    EXPECT_EQ(ClearDialogueEnhancerSetProperty(e.handle(), Id::CustomLevelCurves, block.data(), 400), 0);
    const EnhancerLevelCurve second = FlatCurve(0, 0.0f, 0.0f), third = FlatCurve(2, 0.0f, 0.0f);
    std::memcpy(block.data(), &second, sizeof(second));
    std::memcpy(block.data() + 396, &third, sizeof(third));
    // The second record (stage 2) is refused; the first, flat 0 dB, stays stored and in force.
    EXPECT_EQ(ClearDialogueEnhancerSetProperty(e.handle(), Id::CustomLevelCurves, block.data(), 792), -10006);
    EnhancerLevelCurve back{};
    std::uint32_t size = sizeof(back);
    ASSERT_EQ(ClearDialogueEnhancerGetProperty(e.handle(), Id::CustomLevelCurves, &back, &size), 0);
    EXPECT_EQ(back.dialogueDb[10], 0.0f);
    EXPECT_EQ(back.stage, 0);
    // Puts the +6 and -6 dB curve back, since the partly refused write left the flat 0 dB one in
    // force.
    std::memcpy(block.data(), &first, sizeof(first));
    ASSERT_EQ(ClearDialogueEnhancerSetProperty(e.handle(), Id::CustomLevelCurves, block.data(), 396), 0);
    // +6 dB on the dialogue at once (curve 2 in force).
    ASSERT_EQ(e.Run(in, out), 0);
    for (int c = 0; c < 2; ++c) {
        // The factor is 0.25 x 1.995, about 0.499.
        EXPECT_LT(DelayedErrorDb(out[c], in[c], 0.25 * std::pow(10.0, 6.0 / 20), kLatency, 24000), -60.0);
    }
    // Defaults forget the curve: curve 2 is refused again, the points stay stored.
    ASSERT_EQ(ClearDialogueEnhancerSetDefaults(e.handle()), 0);
    EXPECT_EQ(e.Get(Id::LevelCurve), 0);
    ASSERT_EQ(e.Set(Id::LevelCurve, 2), 0);
    EXPECT_EQ(e.Run(in, out), -401008);
    ASSERT_EQ(ClearDialogueEnhancerGetProperty(e.handle(), Id::CustomLevelCurves, &back, &size), 0);
    EXPECT_EQ(back.dialogueDb[48], 6.0f);
}

TEST(ClearDialogueEnhancer, SizesCallerMemoryAndAllocatorRules) {
    const Bytes model = ReadModelFile("default.bin");
    // A wrong or missing model file is caught here, before the size checks that depend on it.
    ASSERT_EQ(model.size(), 194464u);
    const EnhancerCreateConfig config = ConfigFor(model, 1);
    std::uint32_t persistent = 0, scratch = 0;
    ASSERT_EQ(ClearDialogueEnhancerGetMemorySizes(&config, &persistent, &scratch), 0);
    std::uint32_t rtInstance = 0, rtScratch = 0, rtIn = 0, rtOut = 0;
    ASSERT_EQ(NeuralRuntimeGetMemorySizes(model.data(), static_cast<std::uint32_t>(model.size()), 0, &rtInstance,
                                          &rtScratch, &rtIn, &rtOut), 0);
    // Twelve delay lines and frame buffers and the runtime at the least.
    EXPECT_GT(persistent, rtInstance + 12u * (16384u + 4096u));
    EXPECT_GE(scratch, rtScratch + rtIn + rtOut);
    EXPECT_EQ(persistent % 8, 0u);
    EXPECT_EQ(scratch % 8, 0u);

    // One word more than usual, because the misaligned case starts 4 bytes into the block and
    // still claims the full size.
    std::vector<std::uint64_t> block(persistent / 8 + 2, 0);
    auto* base = reinterpret_cast<std::uint8_t*>(block.data());
    ClearDialogueEnhancer* h = nullptr;
    struct Case {
        const char* name;
        void* memory;
        std::uint32_t size;
        std::int32_t extended, loudness;
        std::int32_t status;
    };
    const Case cases[] = {
        {"exact", base, persistent, 0, 1, 0},
        {"one byte short", base, persistent - 1, 0, 1, -10006},
        {"misaligned", base + 4, persistent, 0, 1, -10003},
        {"no memory", nullptr, persistent, 0, 1, -10006},
        {"extended 2", base, persistent, 2, 1, -10006},
        {"loudness 2", base, persistent, 0, 2, -10006},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EnhancerCreateConfig cfg = config;
        cfg.extendedOutput = c.extended;
        cfg.loudnessControl = c.loudness;
        // Cleared for each case, so the handle checked after a success cannot be one left from an
        // earlier case.
        h = nullptr;
        EXPECT_EQ(ClearDialogueEnhancerCreate(&h, c.memory, c.size, nullptr, &cfg), c.status);
        if (c.status == 0) {
            ASSERT_NE(h, nullptr);
            EXPECT_EQ(ClearDialogueEnhancerRelease(h, nullptr), 0);
        }
    }
    // A null handle pointer, a null config and a null model each get -10006, the same status as a
    // block that is too small.
    EXPECT_EQ(ClearDialogueEnhancerCreate(nullptr, base, persistent, nullptr, &config), -10006);
    EXPECT_EQ(ClearDialogueEnhancerCreate(&h, base, persistent, nullptr, nullptr), -10006);
    EnhancerCreateConfig noModel = config;
    noModel.model = nullptr;
    EXPECT_EQ(ClearDialogueEnhancerCreate(&h, base, persistent, nullptr, &noModel), -10006);

    // Through an allocator: every block tagged, 8-aligned, and all given back.
    {
        TagAllocator a;
        const RuntimeAllocator record = a.record();
        h = nullptr;
        // A null memory pointer is accepted here because an allocator is given; without one, the
        // table above expects -10006.
        ASSERT_EQ(ClearDialogueEnhancerCreate(&h, nullptr, persistent, &record, &config), 0);
        std::size_t delays = 0, frames = 0, frontEnd = 0;
        for (const auto& r : a.requests) {
            EXPECT_EQ(r.alignment & 0xFFu, 8u);
            // The comparison result adds 0 or 1. Size and tag are both tested, so other blocks
            // that share a tag are not counted.
            delays += r.tag == 0x40000004 && r.size == 16384;
            frames += r.tag == 0x40000005 && r.size == 4096;
            frontEnd += r.tag == 0x40000001;
        }
        // The number of lines does not follow the mask: twelve are allocated although the default
        // mask has two channels.
        EXPECT_EQ(delays, 12u);
        EXPECT_EQ(frames, 12u);
        EXPECT_GE(frontEnd, 1u);
        EXPECT_EQ(a.requests.front().tag, 0x40000000u);
        // Release gets the same allocator record as the creation, since that is where the blocks
        // have to return.
        EXPECT_EQ(ClearDialogueEnhancerRelease(h, &record), 0);
        EXPECT_TRUE(a.live.empty());
        EXPECT_EQ(a.foreignFrees, 0u);
    }
    // A refused allocation anywhere fails the creation with -10004.
    for (std::size_t n : {1u, 2u, 3u, 8u, 20u}) {
        TagAllocator a;
        a.failAt = n;
        const RuntimeAllocator record = a.record();
        h = nullptr;
        EXPECT_EQ(ClearDialogueEnhancerCreate(&h, nullptr, persistent, &record, &config), -10004) << n;
    }

    // The frame step's own refusals.
    Enhancer e("unity.bin");
    ASSERT_EQ(e.status(), 0);
    const auto in = Signals(2, 1, 0.1f);
    std::vector<float> o0(kN), o1(kN);
    const float* ip[2] = {in[0].data(), in[1].data()};
    float* op[2] = {o0.data(), o1.data()};
    // One valid and one null channel pointer, so checking the pointer array or the first channel
    // alone would not be enough.
    const float* halfNull[2] = {in[0].data(), nullptr};
    EXPECT_EQ(ClearDialogueEnhancerProcess(e.handle(), ip, op, 512, e.scratch()), -10006);
    EXPECT_EQ(ClearDialogueEnhancerProcess(e.handle(), ip, op, kN, nullptr), -10006);
    EXPECT_EQ(ClearDialogueEnhancerProcess(nullptr, ip, op, kN, e.scratch()), -10006);
    EXPECT_EQ(ClearDialogueEnhancerProcess(e.handle(), halfNull, op, kN, e.scratch()), -10006);
    // The same handle and buffers then process a frame, so the refusals above left the enhancer
    // usable.
    EXPECT_EQ(ClearDialogueEnhancerProcess(e.handle(), ip, op, kN, e.scratch()), 0);
}

// A speech-like signal: a glottal pulse train at a gliding pitch through
// three formant resonators, in syllables of about 200 ms with pauses.
std::vector<float> SpeechLike(std::size_t n, unsigned seed) {
    std::vector<float> x(n);
    const auto noise = Noise(n, seed);
    double phase = 0, y[3][2] = {};
    const double formants[3][2] = {{700, 80}, {1220, 90}, {2600, 120}};
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / 48000;
        // The pitch glides between 90 and 150 Hz, with the seed as a phase offset so that two
        // seeds give different voices.
        const double pitch = 120 + 30 * std::sin(2 * std::numbers::pi * 0.7 * t + seed);
        phase += pitch / 48000;
        double source = 0;
        // Subtracting 1 instead of clearing keeps the fractional part, so the pulse rate follows
        // the pitch without rounding drift. At 120 Hz that is a pulse about every 400 samples.
        if (phase >= 1) phase -= 1, source = 1;
        source += 0.05 * noise[i];
        // The negative half of the 2.5 Hz sine is cut to zero, leaving 200 ms of sound and then
        // 200 ms of pause.
        const double syllable = std::max(0.0, std::sin(2 * std::numbers::pi * 2.5 * t));
        double sum = 0;
        for (int k = 0; k < 3; ++k) {
            // The pole radius follows from the bandwidth: 80 Hz gives about 0.9948. It stays below
            // 1, which keeps the resonator stable.
            const double r = std::exp(-std::numbers::pi * formants[k][1] / 48000);
            const double w = 2 * std::numbers::pi * formants[k][0] / 48000;
            const double v = source + 2 * r * std::cos(w) * y[k][0] - r * r * y[k][1];
            // The older sample must be saved before y[k][0] is overwritten, or the recursion would
            // lose its second delay.
            y[k][1] = y[k][0];
            y[k][0] = v;
            // Scaling by 1 - r holds down the narrow resonances, which would otherwise ring far
            // louder than the wide ones.
            sum += v * (1 - r);
        }
        x[i] = static_cast<float>(0.5 * syllable * sum);
    }
    return x;
}

using SignalSet = std::vector<std::pair<std::string, std::vector<std::vector<float>>>>;

// The shipped model on each two-channel signal at masks 6, 63 and 25208743
// (the extra channels take the pair at half level): every output sample
// finite and within full scale, some output for a non-silent input, and a
// reset gives a byte-identical rerun.
void ExpectFiniteAndRerunsByteForByte(const SignalSet& signals) {
    for (const std::int32_t mask : {6, 63, 25208743}) {
        Enhancer e("default.bin", 1);
        ASSERT_EQ(e.status(), 0);
        ASSERT_EQ(e.Set(EnhancerProperty::ChannelMask, mask), 0);
        for (const auto& [name, x] : signals) {
            SCOPED_TRACE(name + " mask " + std::to_string(mask));
            std::vector<std::vector<float>> in = x;
            // The count of mask bits is the number of channels wanted: 2 for mask 6, 6 for 63 and
            // 12 for 25208743. Added channels alternate between copies of the first and the
            // second.
            while (in.size() < static_cast<std::size_t>(std::popcount(static_cast<unsigned>(mask)))) {
                in.push_back(x[in.size() % 2]);
                for (float& v : in.back()) v *= 0.5f;
            }
            std::vector<std::vector<float>> first, second;
            // One enhancer serves all signals of a mask, so this clears the delay lines and filter
            // state of the signal before it.
            ASSERT_EQ(ClearDialogueEnhancerReset(e.handle()), 0);
            ASSERT_EQ(e.Run(in, first), 0);
            double energy = 0;
            for (const auto& ch : first) {
                for (float v : ch) {
                    ASSERT_TRUE(std::isfinite(v));
                    ASSERT_LE(std::fabs(v), 1.0f);
                    energy += v * v;
                }
            }
            // Without this, an enhancer that wrote only zeros would pass each of the other checks.
            // The name decides, so a silent signal has to be called "silence".
            if (name != "silence") {
                EXPECT_GT(energy, 0.0);
            }
            ASSERT_EQ(ClearDialogueEnhancerReset(e.handle()), 0);
            ASSERT_EQ(e.Run(in, second), 0);
            for (std::size_t c = 0; c < in.size(); ++c) {
                // Compares bits, which is stricter than float equality: 0 and -0 would count as
                // different.
                EXPECT_EQ(std::memcmp(first[c].data(), second[c].data(), x[0].size() * sizeof(float)), 0)
                    << "channel " << c;
            }
        }
    }
}

TEST(ClearDialogueEnhancer, ShippedModelStaysFiniteAndResetRerunsByteForByte) {
    // 24576 samples, about half a second: enough for one whole syllable with its pause, and well
    // past the latency of 3072.
    const std::size_t frames = 24;
    const std::size_t n = frames * kN;
    SignalSet signals;
    signals.push_back({"white noise", {Noise(n, 7), Noise(n, 8)}});
    signals.push_back({"speech-like", {SpeechLike(n, 1), SpeechLike(n, 2)}});
    signals.push_back({"silence", {std::vector<float>(n, 0.0f), std::vector<float>(n, 0.0f)}});
    std::vector<std::vector<float>> square(2, std::vector<float>(n));
    for (std::size_t i = 0; i < n; ++i) {
        // Half periods of 55 and 240 samples give about 436 Hz and 100 Hz. The two channels differ
        // in rate and start with opposite signs.
        square[0][i] = (i / 55) % 2 ? 1.0f : -1.0f;
        square[1][i] = (i / 240) % 2 ? -1.0f : 1.0f;
    }
    signals.push_back({"full-scale squares", square});
    ExpectFiniteAndRerunsByteForByte(signals);
}

// A frame reads only scratch it wrote in that frame: scratch filled with
// zeros, with all ones (NaN floats) or with 0x5A bytes before every frame
// gives the same output bits as scratch left as the last frame left it, for
// the shipped and an 8-bit model, on two, six and eight channels.
TEST(ClearDialogueEnhancer, ScratchContentsBeforeAFrameNeverReachItsOutput) {
    for (const char* model : {"default.bin", "random-8bit-1.bin"}) {
        for (const std::int32_t mask : {6, 63, 25208743}) {
            SCOPED_TRACE(std::string(model) + " mask " + std::to_string(mask));
            // Five frames are 5120 samples, so about two of them lie beyond the latency and carry
            // the delayed signal.
            const auto in = Signals(static_cast<std::size_t>(std::popcount(static_cast<unsigned>(mask))), 5, 0.5f);
            std::vector<std::vector<float>> kept;
            // The run with -1 has to come first, as its output is the reference for the other
            // three.
            for (const std::int32_t fill : {-1, 0x00, 0xFF, 0x5A}) {
                // A new enhancer for each fill, so that the runs can differ in scratch contents
                // and not in state carried over.
                Enhancer e(model, 1);
                ASSERT_EQ(e.status(), 0);
                ASSERT_EQ(e.Set(EnhancerProperty::ChannelMask, mask), 0);
                std::vector<std::vector<float>> out;
                ASSERT_EQ(e.Run(in, out, fill), 0);
                if (fill < 0) {
                    kept = out;
                    continue;
                }
                for (std::size_t c = 0; c < in.size(); ++c) {
                    EXPECT_EQ(std::memcmp(out[c].data(), kept[c].data(), in[c].size() * sizeof(float)), 0)
                        << "channel " << c << ", scratch filled with " << fill;
                }
            }
        }
    }
}

// Speech spoken by espeak-ng into a temporary WAV, taken to 48 kHz by scipy's
// polyphase resampler: n samples from the start, zero-padded when shorter;
// empty when espeak-ng fails.
std::vector<float> Espeak(const Kiv::Testing::TempDirectory& dir, const std::string& voice, const std::string& text,
                          std::size_t n) {
    // The voice names the file, so two voices can share one folder without overwriting each other.
    const std::string wav = (dir.Path() / (voice + ".wav")).string();
    // espeak-ng's sound library makes its runtime and configuration folders
    // even when it only writes a file: they go into the test's own folder.
    const std::string pulse = "PULSE_RUNTIME_PATH='" + (dir.Path() / "pulse-runtime").string() + "' PULSE_CONFIG_PATH='" +
                              (dir.Path() / "pulse-config").string() + "' ";
    // The text stands in single quotes on the shell command line, so it must not contain a single
    // quote itself.
    const std::string command = pulse + "espeak-ng -v " + voice + " -s 170 -w '" + wav + "' '" + text + "'";
    if (std::system(command.c_str()) != 0) return {};
    const auto result = Kiv::Testing::RunPython(R"(
import sys, wave
from fractions import Fraction
import numpy as np
from scipy.signal import resample_poly
path, n = sys.stdin.read().split('\n')[:2]
with wave.open(path) as f:
    assert f.getnchannels() == 1 and f.getsampwidth() == 2
    rate = f.getframerate()
    x = np.frombuffer(f.readframes(f.getnframes()), '<i2') / 32768.0
r = Fraction(48000, rate)
y = resample_poly(x, r.numerator, r.denominator)[:int(n)]
y = np.concatenate([y, np.zeros(int(n) - len(y))])
print(' '.join('%.9g' % v for v in y))
)",
                                                wav + "\n" + std::to_string(n) + "\n");
    if (result.exitCode != 0) return {};
    // The script prints nine significant digits, enough to give back the same single-precision
    // value.
    const std::vector<double> v = ParseNumbers(result.output);
    return std::vector<float>(v.begin(), v.end());
}

TEST(ClearDialogueEnhancer, ShippedModelStaysFiniteOnSpokenSpeech) {
    // Only a missing program skips the test. If it is installed but fails, Espeak returns an empty
    // vector and the length checks below fail.
    if (std::system("command -v espeak-ng > /dev/null 2>&1") != 0) {
        GTEST_SKIP() << "espeak-ng is not installed (Debian package espeak-ng): no spoken speech to feed";
    }
    const std::size_t n = 96 * kN;  // about 2 s
    Kiv::Testing::TempDirectory dir;
    const std::vector<float> left = Espeak(dir, "en-us", "The quick brown fox jumps over the lazy dog.", n);
    const std::vector<float> right = Espeak(dir, "en-gb", "She sells sea shells by the sea shore.", n);
    ASSERT_EQ(left.size(), n);
    ASSERT_EQ(right.size(), n);
    // Enough of it is speech, not silence.
    for (const auto* ch : {&left, &right}) {
        // The result is padded with zeros to n, so the right length alone does not prove that
        // there is speech in it.
        std::size_t loud = 0;
        for (float v : *ch) loud += std::fabs(v) > 0.01f ? 1 : 0;
        EXPECT_GT(loud, n / 4);
    }
    ExpectFiniteAndRerunsByteForByte({{"spoken speech", {left, right}}});
}

TEST(ClearDialogueEnhancer, ModelVariantGoesToTheRuntimeOnly) {
    const Bytes model = ReadModelFile("unity.bin");
    for (const std::int32_t variant : {0, 1, 2}) {
        SCOPED_TRACE(variant);
        EnhancerCreateConfig config = ConfigFor(model, 0);
        config.modelVariant = variant;
        std::uint32_t persistent = 0, scratch = 0;
        // Variant 1 is refused for this model as early as the size query, so there are no sizes to
        // create from and the loop moves on; 0 and 2 run a frame.
        const std::int32_t expected = variant == 1 ? -10006 : 0;
        EXPECT_EQ(ClearDialogueEnhancerGetMemorySizes(&config, &persistent, &scratch), expected);
        if (expected != 0) continue;
        std::vector<std::uint64_t> block(persistent / 8 + 1), work(scratch / 8 + 1);
        ClearDialogueEnhancer* h = nullptr;
        ASSERT_EQ(ClearDialogueEnhancerCreate(&h, block.data(), persistent, nullptr, &config), 0);
        const auto in = Signals(2, 1, 0.2f);
        std::vector<float> o0(kN), o1(kN);
        const float* ip[2] = {in[0].data(), in[1].data()};
        float* op[2] = {o0.data(), o1.data()};
        EXPECT_EQ(ClearDialogueEnhancerProcess(h, ip, op, kN, work.data()), 0);
        EXPECT_EQ(ClearDialogueEnhancerRelease(h, nullptr), 0);
    }
}

TEST(ClearDialogueEnhancer, FramesPropertiesAndResetAllocateNothing) {
    // Without the hooks the counter would stay 0 and the test would pass without having measured
    // anything.
    if (!Kiv::Nn::Testing::g_hooksInstalled) GTEST_SKIP() << "no allocation hooks in this build";
    using Kiv::Nn::Testing::g_allocations;
    using Kiv::Nn::Testing::g_counting;
    Enhancer e("default.bin", 1);
    ASSERT_EQ(e.status(), 0);
    ASSERT_EQ(e.Set(EnhancerProperty::ChannelMask, 63), 0);
    // Input, output and pointer arrays are allocated up front, before counting begins.
    std::vector<std::vector<float>> in = Signals(6, 4, 0.3f), out(6, std::vector<float>(4 * kN));
    std::vector<const float*> ip(6);
    std::vector<float*> op(6);
    g_allocations = 0;
    for (std::int32_t t = 0; t < 4; ++t) {
        for (std::size_t c = 0; c < 6; ++c) {
            ip[c] = in[c].data() + t * kN;
            op[c] = out[c].data() + t * kN;
        }
        // Counting covers just the enhancer calls; the assertion on the status comes after it is
        // switched off, so the test framework's own allocations stay out.
        g_counting = true;
        const std::int32_t st = ClearDialogueEnhancerProcess(e.handle(), ip.data(), op.data(), kN, e.scratch());
        const std::int32_t level = 3 - t;
        ClearDialogueEnhancerSetProperty(e.handle(), EnhancerProperty::Level, &level, 4);
        std::int32_t latency = 0;
        std::uint32_t size = 4;
        ClearDialogueEnhancerGetProperty(e.handle(), EnhancerProperty::LoudnessLatency, &latency, &size);
        // After the third of four frames, so the last one also shows that a frame following a
        // reset allocates nothing.
        if (t == 2) ClearDialogueEnhancerReset(e.handle());
        g_counting = false;
        ASSERT_EQ(st, 0);
    }
    EXPECT_EQ(g_allocations.load(), 0u);
}

TEST(ClearDialogueEnhancer, NonFiniteInputDoesNotPoisonLaterFrames) {
    Enhancer e("default.bin", 1);
    ASSERT_EQ(e.status(), 0);
    auto in = Signals(2, 16, 0.3f);
    // The NaN falls in the first frame and the infinity in the second, samples 1024 to 2047, one
    // in each channel.
    in[0][100] = std::nanf("");
    in[1][2000] = INFINITY;
    std::vector<std::vector<float>> out;
    ASSERT_EQ(e.Run(in, out), 0);
    for (const auto& ch : out) {
        // The check covers the whole output, including the frames that received the bad samples
        // and those where the delay lines would bring them out.
        for (float v : ch) ASSERT_TRUE(std::isfinite(v));
    }
}

}  // namespace EnhancerTests
