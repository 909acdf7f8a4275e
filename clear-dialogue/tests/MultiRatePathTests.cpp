// Clear dialogue multi-rate path: the half-band stages against the allpass
// product they must realise (scipy), the high-band delay and its cross-fade,
// the re-blocking FIFO, the channel maps and the layout checks.
#include "kiv/clear-dialogue/MultiRatePath.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kiv/testing/AlignedBuffers.h"
#include "kiv/testing/Python.h"
#include "kiv/testing/Signals.h"

namespace MultiRatePathTesting {

namespace S = KivMultiRateStatus;
using Kiv::Testing::AlignedMemory;

constexpr double kPathPi = 3.14159265358979323846;

KivModuleConfig StreamConfig(std::uint32_t rate, std::uint32_t channels) {
    return {rate, 1024, channels, rate, 1024, channels};
}

std::uint32_t StageFactor(std::uint32_t rate) { return rate <= 48000 ? 1 : rate <= 96000 ? 2 : 4; }

KivModuleConfig EnhancerSide(const KivModuleConfig& c) {
    const std::uint32_t k = StageFactor(c.inputSampleRate);
    return {c.inputSampleRate / k, 1024, c.inputChannelCount, c.outputSampleRate / k, 1024, c.outputChannelCount};
}

std::int32_t DelayCapacity(std::uint32_t rate) { return 4352 * static_cast<std::int32_t>(StageFactor(rate)); }

// The stages and buffers of one stream, with the enhancer replaced by a
// pass-through of `latency` frames at the enhancer rate.
class StagePath {
public:
    StagePath(std::uint32_t rate, std::uint32_t channels, std::int32_t latency)
        : m_config(StreamConfig(rate, channels)), m_enhancer(EnhancerSide(m_config)),
          m_stagesMemory(StagesSize()), m_buffersMemory(BuffersSize()),
          m_stages(reinterpret_cast<ClearDialogueHalfBandStages*>(m_stagesMemory.bytes())),
          m_buffers(reinterpret_cast<ClearDialogueStageBuffers*>(m_buffersMemory.bytes())),
          m_latency(latency), m_rings(channels, std::vector<float>(latency + 1024, 0.0f)) {
        EXPECT_EQ(ClearDialogueStagesInit(m_stages, &m_config, DelayCapacity(rate)), S::Ok);
        EXPECT_EQ(ClearDialogueStageBuffersLayout(m_buffers, &m_config, &m_enhancer), S::Ok);
        EXPECT_EQ(ClearDialogueSetHighBandDelay(m_stages, latency), S::Ok);
    }

    std::int32_t FrameLength() const { return 1024 * static_cast<std::int32_t>(StageFactor(m_config.inputSampleRate)); }
    ClearDialogueHalfBandStages* stages() { return m_stages; }
    ClearDialogueStageBuffers* buffers() { return m_buffers; }

    // One frame of every channel through decimation, the pass-through and
    // interpolation; `in` and `out` hold the channels one after the other.
    void Frame(const float* in, float* out) {
        const std::int32_t L = FrameLength();
        float** stream = ClearDialogueStageBuffersStreamRate(m_buffers);
        for (std::uint32_t c = 0; c < m_config.inputChannelCount; ++c) std::memcpy(stream[c], in + c * L, 4 * L);
        ASSERT_EQ(ClearDialogueDecimate(m_stages, m_buffers), S::Ok);
        for (std::uint32_t c = 0; c < m_config.inputChannelCount; ++c) PassThrough(m_rings[c], m_buffers->low1[c]);
        ASSERT_EQ(ClearDialogueInterpolate(m_stages, m_buffers), S::Ok);
        for (std::uint32_t c = 0; c < m_config.inputChannelCount; ++c) std::memcpy(out + c * L, stream[c], 4 * L);
    }

    // A whole signal of `channels` equal-length channels, frame by frame.
    std::vector<std::vector<float>> Run(const std::vector<std::vector<float>>& in) {
        const std::size_t L = FrameLength();
        const std::size_t n = in.size();
        std::vector<std::vector<float>> out(n, std::vector<float>(in[0].size()));
        std::vector<float> a(n * L), b(n * L);
        for (std::size_t t = 0; t + L <= in[0].size(); t += L) {
            for (std::size_t c = 0; c < n; ++c) std::memcpy(&a[c * L], &in[c][t], 4 * L);
            Frame(a.data(), b.data());
            for (std::size_t c = 0; c < n; ++c) std::memcpy(&out[c][t], &b[c * L], 4 * L);
        }
        return out;
    }

private:
    std::uint64_t StagesSize() const {
        std::uint64_t size = 0;
        EXPECT_EQ(ClearDialogueStagesGetSize(&m_config, DelayCapacity(m_config.inputSampleRate), &size), S::Ok);
        return size;
    }
    std::uint64_t BuffersSize() const {
        std::uint64_t size = 0;
        EXPECT_EQ(ClearDialogueStageBuffersGetSize(&m_config, &m_enhancer, &size), S::Ok);
        return size;
    }
    // ring holds the last `latency` samples ahead of the frame.
    void PassThrough(std::vector<float>& ring, float* x) const {
        std::memcpy(&ring[m_latency], x, 4 * 1024);
        std::memcpy(x, ring.data(), 4 * 1024);
        std::memmove(ring.data(), &ring[1024], 4 * m_latency);
    }

    KivModuleConfig m_config;
    KivModuleConfig m_enhancer;
    AlignedMemory m_stagesMemory;
    AlignedMemory m_buffersMemory;
    ClearDialogueHalfBandStages* m_stages;
    ClearDialogueStageBuffers* m_buffers;
    std::int32_t m_latency;
    std::vector<std::vector<float>> m_rings;
};

// Linear chirp from f0 to f1 over n samples at `rate`, faded in and out.
std::vector<float> PathChirp(std::size_t n, double rate, double f0, double f1) {
    std::vector<float> x(n, 0.0f);
    const double duration = n / rate;
    const std::size_t fade = n / 50;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = i / rate;
        double g = 0.5;
        if (i < fade) g *= 0.5 - 0.5 * std::cos(kPathPi * i / fade);
        if (i + fade > n) g *= 0.5 - 0.5 * std::cos(kPathPi * (n - i) / fade);
        x[i] = static_cast<float>(g * std::sin(2 * kPathPi * (f0 * t + 0.5 * (f1 - f0) * t * t / duration)));
    }
    return x;
}

std::string FloatBytes(const std::vector<float>& x) {
    return std::string(reinterpret_cast<const char*>(x.data()), 4 * x.size());
}

// Reads channel pairs of input and output of the 96 kHz path (float32, equal
// lengths), measures each transfer function as the ratio of their spectra and
// compares it with the allpass product A(z^2) B(z^2) z^-1 of the inner split's
// coefficient sets, times the 2E-sample delay of the pass-through. Prints per
// channel the largest magnitude deviation (dB) and phase error (rad) below 20 kHz.
const char* kAllpassProductOracle = R"(
import sys
import numpy as np
from scipy import signal
raw = np.frombuffer(sys.stdin.buffer.read(), dtype=np.float32).astype(np.float64)
rate, latency, n, channels = float(raw[0]), int(raw[1]), int(raw[2]), int(raw[3])
coeffs = [float(v) for v in raw[4:10]]
f = np.fft.rfftfreq(n, 1.0 / rate)
band = (f >= 20.0) & (f <= 20000.0)
w = 2 * np.pi * f[band] / rate
expected = np.exp(-1j * w * (1 + 2 * latency))
for a in coeffs:
    _, h = signal.freqz([a, 0.0, 1.0], [1.0, 0.0, a], worN=w)
    expected = expected * h
for c in range(channels):
    x = raw[10 + 2 * c * n:10 + (2 * c + 1) * n]
    y = raw[10 + (2 * c + 1) * n:10 + (2 * c + 2) * n]
    measured = np.fft.rfft(y)[band] / np.fft.rfft(x)[band]
    print(np.max(np.abs(20 * np.log10(np.abs(measured)))), np.max(np.abs(np.angle(measured / expected))))
)";

// A 96 kHz sweep through decimation and interpolation around a pass-through
// enhancer: flat within 0.01 dB below 20 kHz, with the phase of the inner
// split's allpass product; the second channel carries a sweep the other way,
// so a channel mix-up shows.
TEST(MultiRatePath, SweepAt96kHzIsFlatWithTheAllpassProductPhase) {
    for (const std::int32_t latency : {0, 37, 1500}) {
        SCOPED_TRACE(latency);
        StagePath path(96000, 2, latency);
        const std::size_t n = 2048 * 96;
        std::vector<std::vector<float>> in{PathChirp(n - 2048 * 8, 96000.0, 10.0, 24000.0),
                                           PathChirp(n - 2048 * 8, 96000.0, 23000.0, 5.0)};
        for (auto& ch : in) ch.resize(n, 0.0f);  // room for the tails
        const auto out = path.Run(in);
        std::vector<float> message{96000.0f, static_cast<float>(latency), static_cast<float>(n), 2.0f};
        message.insert(message.end(), ClearDialogueQ1SetA, ClearDialogueQ1SetA + 3);
        message.insert(message.end(), ClearDialogueQ1SetB, ClearDialogueQ1SetB + 3);
        for (std::size_t c = 0; c < 2; ++c) {
            message.insert(message.end(), in[c].begin(), in[c].end());
            message.insert(message.end(), out[c].begin(), out[c].end());
        }
        const auto result = Kiv::Testing::RunPython(kAllpassProductOracle, FloatBytes(message));
        ASSERT_EQ(result.exitCode, 0);
        std::istringstream words(result.output);
        for (std::size_t c = 0; c < 2; ++c) {
            double magnitudeDb = 1e9, phase = 1e9;
            words >> magnitudeDb >> phase;
            EXPECT_LT(magnitudeDb, 0.01) << "channel " << c;
            EXPECT_LT(phase, 1e-3) << "channel " << c;
        }
    }
}

// Least-squares amplitude and phase of a sine of normalised frequency w in x[from..].
void FitSine(const std::vector<float>& x, std::size_t from, double w, double* amplitude, double* phase) {
    double sc = 0, ss = 0, cc = 0, xs = 0, xc = 0;
    for (std::size_t t = from; t < x.size(); ++t) {
        const double s = std::sin(w * t), c = std::cos(w * t);
        ss += s * s;
        cc += c * c;
        sc += s * c;
        xs += x[t] * s;
        xc += x[t] * c;
    }
    const double det = ss * cc - sc * sc;
    const double a = (xs * cc - xc * sc) / det;  // sin weight
    const double b = (xc * ss - xs * sc) / det;  // cos weight
    *amplitude = std::hypot(a, b);
    *phase = std::atan2(b, a);
}

// Tones below 20 kHz leave the stages at unit gain at both split depths,
// delayed by about the stage delay plus the enhancer's latency scaled to the
// stream rate (2E + 6 at 96 kHz, 4E + 18 at 192 kHz); towards 20 kHz the
// allpass phase delay grows by a few samples.
TEST(MultiRatePath, TonesPassAtUnitGainDelayedByTheStages) {
    struct Case {
        std::uint32_t rate;
        double frequency;
        double stageDelay;
        double delayTolerance;
    };
    const Case cases[] = {{96000, 1000.0, 6.0, 1.0},   {96000, 9000.0, 6.0, 1.0},   {96000, 19000.0, 6.0, 3.0},
                          {192000, 1000.0, 18.0, 1.0}, {192000, 9000.0, 18.0, 1.0}, {192000, 19000.0, 18.0, 6.0}};
    constexpr std::int32_t kLatency = 200;
    for (const Case& tc : cases) {
        SCOPED_TRACE(testing::Message() << tc.rate << " Hz, " << tc.frequency << " Hz");
        StagePath path(tc.rate, 2, kLatency);
        const std::size_t n = static_cast<std::size_t>(path.FrameLength()) * 12;
        const double w = 2 * kPathPi * tc.frequency / tc.rate;
        std::vector<std::vector<float>> in(2, std::vector<float>(n));
        for (std::size_t t = 0; t < n; ++t) {
            in[0][t] = static_cast<float>(0.5 * std::sin(w * t));
            in[1][t] = static_cast<float>(-0.25 * std::sin(w * t + 1.0));
        }
        const auto out = path.Run(in);
        const double k = StageFactor(tc.rate);
        const double nominal = k * kLatency + tc.stageDelay;
        for (std::size_t c = 0; c < 2; ++c) {
            double inAmp, inPhase, outAmp, outPhase;
            FitSine(in[c], n / 2, w, &inAmp, &inPhase);
            FitSine(out[c], n / 2, w, &outAmp, &outPhase);
            EXPECT_NEAR(20 * std::log10(outAmp / inAmp), 0.0, 0.01) << "channel " << c;
            // Delay in samples from the phase lag, unwrapped near the nominal value.
            double lag = inPhase - outPhase;
            const double turns = std::round((w * nominal - lag) / (2 * kPathPi));
            lag += 2 * kPathPi * turns;
            EXPECT_NEAR(lag / w, nominal, tc.delayTolerance) << "channel " << c;
        }
    }
}

// A 48 kHz stream has nothing to split: decimation and interpolation leave the
// frame as it is.
TEST(MultiRatePath, FortyEightKilohertzFramesPassUntouched) {
    for (const std::uint32_t rate : {44100u, 48000u}) {
        StagePath path(rate, 2, 300);
        const auto a = Kiv::Testing::Noise(1024, 3), b = Kiv::Testing::Noise(1024, 4);
        std::memcpy(path.buffers()->low1[0], a.data(), 4096);
        std::memcpy(path.buffers()->low1[1], b.data(), 4096);
        ASSERT_EQ(ClearDialogueStageBuffersStreamRate(path.buffers()), path.buffers()->low1);
        EXPECT_EQ(ClearDialogueDecimate(path.stages(), path.buffers()), S::Ok);
        EXPECT_EQ(ClearDialogueInterpolate(path.stages(), path.buffers()), S::Ok);
        EXPECT_EQ(std::memcmp(path.buffers()->low1[0], a.data(), 4096), 0);
        EXPECT_EQ(std::memcmp(path.buffers()->low1[1], b.data(), 4096), 0);
    }
}

// The high band is delayed by E at 48 kHz, and a change of E cross-fades
// linearly from the old delay to the new one over the next frame. Reference:
// a second path with no high-band delay, fed a high band that the test itself
// delays and cross-fades; both run the same low band (silence) through the
// same filters, so their outputs agree.
TEST(MultiRatePath, HighBandDelayChangeCrossFadesOverOneFrame) {
    struct Case {
        std::int32_t from;
        std::int32_t to;
    };
    for (const Case tc : {Case{100, 400}, Case{400, 100}, Case{0, 3000}, Case{250, 250}}) {
        SCOPED_TRACE(testing::Message() << tc.from << " -> " << tc.to);
        StagePath delayed(96000, 1, 0), reference(96000, 1, 0);
        ASSERT_EQ(ClearDialogueSetHighBandDelay(delayed.stages(), tc.from), S::Ok);
        // Let the first delay take effect before the signal starts.
        std::vector<float> frameIn(2048, 0.0f), frameOut(2048);
        delayed.Frame(frameIn.data(), frameOut.data());
        reference.Frame(frameIn.data(), frameOut.data());

        const auto high = Kiv::Testing::Noise(1024 * 8, 11);
        auto at = [&](std::int64_t t) { return t < 0 ? 0.0f : high[t]; };
        constexpr int kSwitchFrame = 4;
        for (int f = 0; f < 8; ++f) {
            if (f == kSwitchFrame) {
                ASSERT_EQ(ClearDialogueSetHighBandDelay(delayed.stages(), tc.to), S::Ok);
            }
            std::vector<float> expectedHigh(1024);
            for (std::int64_t j = 0; j < 1024; ++j) {
                const std::int64_t t = f * 1024 + j;
                if (f < kSwitchFrame) {
                    expectedHigh[j] = at(t - tc.from);
                } else if (f > kSwitchFrame) {
                    expectedHigh[j] = at(t - tc.to);
                } else {
                    const float g = static_cast<float>(j) * (1.0f / 1023.0f);
                    expectedHigh[j] = (1.0f - g) * at(t - tc.from) + g * at(t - tc.to);
                }
            }
            std::vector<float> outDelayed(2048), outReference(2048);
            for (auto* p : {&delayed, &reference}) {
                ZeroFloats(p->buffers()->low1[0], 1024);
                const float* h = p == &delayed ? &high[f * 1024] : expectedHigh.data();
                std::memcpy(p->buffers()->high1[0], h, 4096);
                ASSERT_EQ(ClearDialogueInterpolate(p->stages(), p->buffers()), S::Ok);
                std::memcpy(p == &delayed ? outDelayed.data() : outReference.data(), p->buffers()->low2[0], 8192);
            }
            for (std::size_t i = 0; i < 2048; ++i) {
                ASSERT_NEAR(outDelayed[i], outReference[i], 1e-6f) << "frame " << f << " sample " << i;
            }
        }
    }
}

// A non-finite sample in one frame leaves the following frames finite and at
// the level of the input.
TEST(MultiRatePath, NonFiniteInputDoesNotPoisonLaterFrames) {
    for (const std::uint32_t rate : {96000u, 192000u}) {
        SCOPED_TRACE(rate);
        StagePath path(rate, 2, 64);
        const std::size_t L = path.FrameLength();
        std::vector<std::vector<float>> in{Kiv::Testing::Noise(L * 8, 5), Kiv::Testing::Noise(L * 8, 6)};
        in[0][L + 17] = std::numeric_limits<float>::quiet_NaN();
        in[1][L + 3] = std::numeric_limits<float>::infinity();
        const auto out = path.Run(in);
        for (std::size_t c = 0; c < 2; ++c) {
            double energy = 0;
            for (std::size_t t = 4 * L; t < 8 * L; ++t) {
                ASSERT_TRUE(std::isfinite(out[c][t])) << t;
                energy += double(out[c][t]) * out[c][t];
            }
            EXPECT_NEAR(energy / (4 * L), 1.0 / 3.0, 0.05);  // uniform noise in [-1, 1)
        }
    }
}

// Layout and argument checks of the stage functions.
TEST(MultiRatePath, StageFunctionsRefuseInconsistentSetUps) {
    // The pair sizes the module's instance layout is computed from.
    std::uint64_t size = 0;
    EXPECT_EQ(ClearDialogueHalfBandPairSize(3, 3, &size), S::Ok);
    EXPECT_EQ(size, 320u);
    EXPECT_EQ(ClearDialogueHalfBandPairSize(2, 2, &size), S::Ok);
    EXPECT_EQ(size, 288u);
    EXPECT_EQ(ClearDialogueHalfBandPairSize(0, 2, &size), S::NoCoefficients);

    // The stream rate must be a multiple of the enhancer rate.
    const KivModuleConfig stream = StreamConfig(96000, 2);
    KivModuleConfig enhancer = EnhancerSide(stream);
    EXPECT_EQ(ClearDialogueStageBuffersGetSize(&stream, &enhancer, &size), S::Ok);
    enhancer.inputSampleRate = 44100;
    EXPECT_EQ(ClearDialogueStageBuffersGetSize(&stream, &enhancer, &size), S::BadRate);
    EXPECT_EQ(ClearDialogueStageBuffersGetSize(&stream, nullptr, &size), S::NullArgument);

    // Stage set and buffer set of different streams do not run together.
    StagePath a(96000, 2, 0), b(192000, 2, 0), c(96000, 6, 0);
    EXPECT_EQ(ClearDialogueDecimate(a.stages(), b.buffers()), S::Disagree);
    EXPECT_EQ(ClearDialogueInterpolate(a.stages(), c.buffers()), S::Disagree);
    EXPECT_EQ(ClearDialogueDecimate(nullptr, a.buffers()), S::NullArgument);

    // Delays the lines cannot hold.
    EXPECT_EQ(ClearDialogueSetHighBandDelay(a.stages(), -1), S::BadDelay);
    EXPECT_EQ(ClearDialogueSetHighBandDelay(a.stages(), DelayCapacity(96000)), S::BadDelay);
    EXPECT_EQ(ClearDialogueSetHighBandDelay(a.stages(), DelayCapacity(96000) - 1), S::Ok);
    EXPECT_EQ(ClearDialogueStagesGetSize(&stream, -1, &size), S::BadDelay);
}

// Frames written in blocks of one size and read in blocks of another come out
// in order, each channel its own, after the pre-fill of zeros; reset empties
// the FIFO and writes the pre-fill again.
TEST(MultiRatePath, FifoCarriesFramesInOrderAcrossWraps) {
    struct Case {
        std::int32_t nin;       // frames written per block
        std::int32_t frameLen;  // frames read per block
    };
    for (const Case tc : {Case{480, 1024}, Case{4096, 1024}, Case{481, 2048}, Case{1024, 1024}}) {
        SCOPED_TRACE(testing::Message() << tc.nin << " in, " << tc.frameLen << " out");
        const std::int32_t capacity = ClearDialogueInputFifoCapacity(tc.nin, tc.frameLen);
        const std::int32_t prefill = ClearDialogueInputFifoPrefill(tc.nin, tc.frameLen);
        constexpr std::int32_t kChannels = 3;
        AlignedMemory memory(ClearDialogueFifoStorageSize(kChannels, capacity));
        ClearDialogueFifo fifo{};
        ASSERT_EQ(ClearDialogueFifoLayout(&fifo, memory.bytes(), kChannels, capacity),
                  memory.bytes() + memory.size());
        EXPECT_EQ(ClearDialogueFifoLayout(&fifo, memory.bytes(), kChannels, capacity), nullptr) << "twice";

        for (int round = 0; round < 2; ++round) {
            ClearDialogueFifoResetWithPrefill(&fifo, prefill);
            EXPECT_EQ(ClearDialogueFifoFree(&fifo), capacity - prefill);
            std::vector<std::vector<float>> written(kChannels), read(kChannels);
            std::vector<float> in(tc.nin * kChannels), out(tc.frameLen * kChannels);
            float value = 1.0f;
            for (int block = 0; block < 40; ++block) {
                float* src[kChannels];
                for (int c = 0; c < kChannels; ++c) {
                    src[c] = &in[c * tc.nin];
                    for (int i = 0; i < tc.nin; ++i) src[c][i] = value + 0.25f * c + 1000.0f * round;
                    value += 1.0f;
                    written[c].insert(written[c].end(), src[c], src[c] + tc.nin);
                }
                ASSERT_GE(ClearDialogueFifoFree(&fifo), tc.nin);
                ASSERT_TRUE(ClearDialogueFifoWrite(&fifo, src, tc.nin));
                while (fifo.fill >= tc.frameLen) {
                    float* dst[kChannels];
                    for (int c = 0; c < kChannels; ++c) dst[c] = &out[c * tc.frameLen];
                    ASSERT_TRUE(ClearDialogueFifoRead(&fifo, dst, tc.frameLen));
                    for (int c = 0; c < kChannels; ++c) read[c].insert(read[c].end(), dst[c], dst[c] + tc.frameLen);
                }
            }
            for (int c = 0; c < kChannels; ++c) {
                std::vector<float> expected(prefill, 0.0f);
                expected.insert(expected.end(), written[c].begin(), written[c].end());
                expected.resize(read[c].size());
                EXPECT_EQ(read[c], expected) << "channel " << c;
            }
        }
    }
}

// The capacities the module lays out: room for one host block beside a frame,
// and a pre-fill only when blocks do not line up with frames.
TEST(MultiRatePath, FifoCapacitiesFollowBlockAndFrame) {
    struct Case {
        std::int32_t nin, frameLen, frames;
        std::int32_t inCapacity, prefill, outCapacity;
    };
    const Case cases[] = {{4096, 1024, 4096, 4096, 0, 8192},
                          {480, 1024, 480, 1504, 1024, 2048},
                          {1024, 1024, 1024, 1024, 0, 2048},
                          {481, 1024, 441, 1505, 1024, 2048},
                          {2048, 4096, 2048, 6144, 4096, 8192}};
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.nin);
        EXPECT_EQ(ClearDialogueInputFifoCapacity(tc.nin, tc.frameLen), tc.inCapacity);
        EXPECT_EQ(ClearDialogueInputFifoPrefill(tc.nin, tc.frameLen), tc.prefill);
        EXPECT_EQ(ClearDialogueOutputFifoCapacity(tc.frameLen, tc.frames), tc.outCapacity);
    }
}

// Enhancer channel j carries host channel map[j], and the way back restores
// host order.
TEST(MultiRatePath, ChannelMapsPutTheCentreFirstAndBack) {
    struct Case {
        std::int32_t channels;
        std::vector<int> enhancerOrder;  // host channel of each enhancer channel
    };
    const Case cases[] = {{1, {0}},
                          {2, {0, 1}},
                          {6, {2, 0, 1, 4, 5, 3}},
                          {8, {2, 0, 1, 3, 4, 5, 6, 7}}};
    float host[8][1];
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.channels);
        const std::int32_t code = ClearDialogueLayoutCode(tc.channels);
        ASSERT_GE(code, 0);
        float* p[8];
        for (int c = 0; c < tc.channels; ++c) p[c] = host[c];
        ASSERT_EQ(ClearDialogueReorderToEnhancer(p, code), 0);
        for (int j = 0; j < tc.channels; ++j) EXPECT_EQ(p[j], host[tc.enhancerOrder[j]]) << j;
        ASSERT_EQ(ClearDialogueReorderToHost(p, code), 0);
        for (int c = 0; c < tc.channels; ++c) EXPECT_EQ(p[c], host[c]) << c;
    }
    float* p[8] = {};
    EXPECT_EQ(ClearDialogueLayoutCode(4), -1);
    EXPECT_EQ(ClearDialogueReorderToEnhancer(nullptr, 1), 1);
    EXPECT_EQ(ClearDialogueReorderToEnhancer(p, 4), 2);
    EXPECT_EQ(ClearDialogueReorderToHost(p, -1), 2);
}

}  // namespace MultiRatePathTesting
