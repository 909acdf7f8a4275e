// Loudness control stage and noise manager. Process, Reset and the setters
// are real-time safe: no allocation, no locks, no system calls.
#include "kiv/clear-dialogue/EnhancerLoudness.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numbers>

#include "kiv/dsp/BiquadCascade.h"
#include "kiv/dsp/FloatArrays.h"

namespace {

constexpr std::int32_t kMaxChannels = 12;
constexpr std::int32_t kBlock = 64;
constexpr std::int32_t kRingFrames = 2304;
constexpr std::int32_t kRingBlocks = kRingFrames / kBlock;  // 36
constexpr std::int32_t kLowBlocks = 256 / kBlock;           // 4
constexpr std::int32_t kAnalysisSize = 1024;
constexpr std::int32_t kAnalysisBins = 128;
constexpr std::int32_t kHistory = 16;
constexpr std::int32_t kRuns = 32;
constexpr float kLatencyFadeMs = 50.0f;

struct Preset {
    float deadBand, gate, t1, t2, compressorThreshold, slope;
};
constexpr Preset kPresets[10] = {
    {10.0f, -50.0f, 6000.0f, 120.0f, 16.0f, 0.0f},
    {1.0f, -50.0f, 6000.0f, 110.0f, 5.0f, 8192.0f / 32767.0f},
    {0.5f, -50.0f, 4000.0f, 90.0f, 5.0f, 12451.0f / 32767.0f},
    {0.0f, -50.0f, 2000.0f, 70.0f, 5.0f, 16384.0f / 32767.0f},
    {0.0f, -60.0f, 1000.0f, 70.0f, 5.0f, 24576.0f / 32767.0f},
    {0.0f, -70.0f, 500.0f, 115.0f, 3.0f, 26214.0f / 32767.0f},
    {0.0f, -75.0f, 500.0f, 80.0f, 3.0f, 26214.0f / 32767.0f},
    {0.0f, -80.0f, 500.0f, 40.0f, 3.0f, 26214.0f / 32767.0f},
    {0.0f, -80.0f, 100.0f, 30.0f, 3.0f, 29491.0f / 32767.0f},
    {0.0f, -80.0f, 100.0f, 30.0f, 0.0f, 32767.0f / 32767.0f},
};

struct MaskWeights {
    std::int32_t mask;
    float weights[kMaxChannels];
};
constexpr MaskWeights kMasks[] = {
    {6, {1, 1}},
    {38, {1, 1, 0}},
    {7, {1, 1, 1}},
    {39, {1, 1, 1, 0}},
    {63, {1, 1, 1, 1.41f, 1.41f, 0}},
    {1959, {1, 1, 1, 0, 1, 1, 1.41f, 1.41f}},
    {41023, {1, 1, 1, 1.41f, 1.41f, 0, 1, 1}},
    {25206847, {1, 1, 1, 1.41f, 1.41f, 0, 1, 1, 1, 1}},
    {25208743, {1, 1, 1, 0, 1, 1, 1.41f, 1.41f, 1, 1, 1, 1}},
};

// K-weighting stages 1 and 2 per rate (a1, a2, b0, b1, b2).
struct KWeighting {
    std::int32_t rate;
    BiquadCoefficients stage1, stage2;
};
constexpr KWeighting kKWeighting[] = {
    {48000,
     {-1.69065928f, 0.73248076f, 1.5351249f, -2.69169617f, 1.19839287f},
     {-1.99004745f, 0.99007225f, 1.0f, -2.0f, 1.0f}},
    {44100,
     {-1.6635282f, 0.71249616f, 1.53087449f, -2.65083504f, 1.16892862f},
     {-1.98916268f, 0.98919201f, 0.99955666f, -1.99911332f, 0.99955666f}},
    {32000,
     {-1.53887641f, 0.62684613f, 1.51121187f, -2.46468115f, 1.04143906f},
     {-1.98508f, 0.98513567f, 0.99751174f, -1.99502349f, 0.99751174f}},
};

std::uint32_t Align8(std::uint64_t v) noexcept { return static_cast<std::uint32_t>((v + 7u) & ~std::uint64_t{7}); }

const MaskWeights* FindMask(std::int32_t mask) noexcept {
    for (const MaskWeights& m : kMasks) {
        if (m.mask == mask) return &m;
    }
    return nullptr;
}

const KWeighting* FindRate(std::int32_t rate) noexcept {
    for (const KWeighting& k : kKWeighting) {
        if (k.rate == rate) return &k;
    }
    return nullptr;
}

// The widest accepted mask for a capacity (0 for one channel: channel 0 alone).
std::int32_t FullMask(std::int32_t capacity) noexcept {
    std::int32_t best = 0, bestCount = 0;
    for (const MaskWeights& m : kMasks) {
        const std::int32_t count = std::popcount(static_cast<std::uint32_t>(m.mask));
        if (count <= capacity && count >= bestCount) {
            best = m.mask;
            bestCount = count;
        }
    }
    return best;
}

// A fast 10^(v/20): the float built from 2^u with a quadratic correction of
// the fraction of u in its mantissa bits.
float FastDbToGain(float v) noexcept {
    const float u = std::clamp(v * 0.05f * 3.321928f, -125.0f, 125.0f);
    const float f = u - std::floor(u);
    const auto bits = static_cast<std::int32_t>((u + 127.0f - 0.33971f * (f - f * f)) * 8388608.0f);
    float out;
    std::memcpy(&out, &bits, sizeof out);
    return out;
}

struct NoiseHistory {
    float flatness[kHistory];
    float difference[kHistory];
};

}  // namespace

struct EnhancerLoudnessStage {
    // Settings.
    std::int32_t enable, discard, target, maxGain, latencyMode, preset;
    std::int32_t noiseEnable, flatnessWord, sumWord, spreadWord, mask, rate;
    float flatnessThreshold, sumThreshold, spreadThreshold;
    Preset row;
    float weights[kMaxChannels];
    std::int32_t channels, capacity;

    // Per channel.
    float* ring[kMaxChannels];
    BiquadStage* sections[kMaxChannels][5];
    float limiterGain[kMaxChannels];
    float limiterThreshold, limiterRelease;

    // Look-ahead and loudness tracking.
    std::int32_t ringBlock;  // block written next, 0..35
    std::int32_t delayBlocks, fadeFromBlocks;
    std::int32_t fadePosition, fadeLength;  // samples into the fade, its length
    float history[kRingBlocks];
    float estimate, smooth1, smooth2, fast;
    std::int32_t hold;
    float gain;
    float lastLoudness;
    // The weighted mean square of the loudest full-scale block of one
    // channel: the most a block measures per unit of channel weight.
    double loudestPower;

    // Noise manager.
    RealFft* fft;
    float window[kAnalysisSize];
    float analysis[2][kAnalysisSize];
    NoiseHistory noiseHistory[3];  // left, right, single channel
    std::int32_t frameCounter, noiseRun, cleanRun, noise;
};

namespace {

void PointFilters(EnhancerLoudnessStage* s) noexcept {
    const KWeighting* k = FindRate(s->rate);
    for (std::int32_t c = 0; c < s->capacity; ++c) {
        BiquadSetCoefficients(s->sections[c][0], &k->stage1);
        BiquadSetCoefficients(s->sections[c][1], &k->stage2);
    }
}

// The loudest full-scale block on its own through the rate's weighting, so
// that no input beyond full scale (short of a glitch) moves the trackers
// further than such a block.
void SetLoudestPower(EnhancerLoudnessStage* s) noexcept {
    const KWeighting* k = FindRate(s->rate);
    const KivBiquadCoefficients weighting[2] = {
        {k->stage1.b0, k->stage1.b1, k->stage1.b2, k->stage1.a1, k->stage1.a2},
        {k->stage2.b0, k->stage2.b1, k->stage2.b2, k->stage2.a1, k->stage2.a2},
    };
    s->loudestPower = BiquadLoudestFullScaleBlock(weighting, 2, kBlock, 0);
}

void InitLimiters(EnhancerLoudnessStage* s) noexcept {
    s->fadeLength = static_cast<std::int32_t>(kLatencyFadeMs * static_cast<float>(s->rate) / 1000.0f);
    s->fadePosition = std::min(s->fadePosition, s->fadeLength);
    s->limiterThreshold = std::pow(10.0f, -2.0f / 20.0f);
    s->limiterRelease = 500.0f / (static_cast<float>(s->rate) * 1000.0f);
    for (float& g : s->limiterGain) g = 1.0f;
}

void LoadMask(EnhancerLoudnessStage* s, std::int32_t mask) noexcept {
    s->mask = mask;
    for (float& w : s->weights) w = 0.0f;
    if (const MaskWeights* m = FindMask(mask)) {
        s->channels = std::popcount(static_cast<std::uint32_t>(mask));
        std::copy(m->weights, m->weights + s->channels, s->weights);
    } else {
        s->channels = 1;
        s->weights[0] = 1.0f;
    }
}

void ResetNoiseManager(EnhancerLoudnessStage* s) noexcept {
    std::memset(s->analysis, 0, sizeof s->analysis);
    std::memset(s->noiseHistory, 0, sizeof s->noiseHistory);
    s->frameCounter = s->noiseRun = s->cleanRun = s->noise = 0;
}

std::int32_t Delay(const EnhancerLoudnessStage* s) noexcept { return s->latencyMode != 0 ? kRingBlocks : kLowBlocks; }

void ApplyDefaults(EnhancerLoudnessStage* s) noexcept {
    s->enable = 1;
    s->discard = 0;
    s->target = -18;
    s->maxGain = 3;
    s->latencyMode = 0;
    s->preset = 7;
    s->row = kPresets[6];
    s->noiseEnable = 1;
    s->flatnessWord = 60;
    s->flatnessThreshold = 0.6f;
    s->sumWord = 60;
    s->sumThreshold = 0.6f;
    s->spreadWord = 70;
    s->spreadThreshold = 0.7f;
    s->delayBlocks = s->fadeFromBlocks = Delay(s);
    s->fadePosition = 0;
}

// Pushes one magnitude frame into a history and tells whether the last 16
// frames look like steady noise.
bool ClassifyFrame(const EnhancerLoudnessStage* s, NoiseHistory* h, const float* m) noexcept {
    double sum = 0.0, logSum = 0.0, diff = 0.0;
    for (std::int32_t k = 0; k < kAnalysisBins; ++k) {
        sum += m[k];
        if (m[k] > 0.0f) logSum += std::log(static_cast<double>(m[k]));
        if (k > 0) diff += std::fabs(static_cast<double>(m[k]) - m[k - 1]);
    }
    const float flatness =
        sum > 0.0 ? static_cast<float>(std::exp(logSum / kAnalysisBins) * kAnalysisBins / sum) : 1.0f;
    const float difference = sum > 0.0 ? static_cast<float>(diff / sum) : 0.0f;
    std::memmove(h->flatness, h->flatness + 1, sizeof(float) * (kHistory - 1));
    std::memmove(h->difference, h->difference + 1, sizeof(float) * (kHistory - 1));
    h->flatness[kHistory - 1] = flatness;
    h->difference[kHistory - 1] = difference;

    float flatSum = 0.0f, diffSum = 0.0f;
    for (std::int32_t i = 0; i < kHistory; ++i) {
        flatSum += h->flatness[i];
        diffSum += h->difference[i];
    }
    if (!(flatSum / kHistory > 0.6f / (1.5f * s->flatnessThreshold + 0.5f) - 0.3f)) return false;
    if (!(diffSum < 3.333f / (2.5f - (1.5f * s->sumThreshold + 0.5f)) + 4.333f)) return false;
    const float mean = diffSum / kHistory;
    float spread = 0.0f;
    for (std::int32_t i = 0; i < kHistory; ++i) spread += (h->difference[i] - mean) * (h->difference[i] - mean);
    return std::sqrt(spread) / kHistory < 0.039f / (2.5f - (1.5f * s->spreadThreshold + 0.5f)) - 0.017f;
}

// One channel's sliding analysis: false when its block is at or below the gate.
bool AnalyseChannel(EnhancerLoudnessStage* s, std::int32_t slot, NoiseHistory* h, const float* block, float gate,
                    float* scratch) noexcept {
    float* buffer = s->analysis[slot];
    std::memmove(buffer, buffer + kBlock, sizeof(float) * (kAnalysisSize - kBlock));
    std::memcpy(buffer + kAnalysisSize - kBlock, block, sizeof(float) * kBlock);
    double energy = 0.0;
    for (std::int32_t i = 0; i < kBlock; ++i) energy += static_cast<double>(block[i]) * block[i];
    if (!(energy / kBlock > gate)) return false;

    float* fftScratch = scratch;                        // 2 x 1024 floats
    float* spectrum = scratch + 2 * kAnalysisSize;      // 1026 floats, the windowed frame first
    float* magnitudes = spectrum + kAnalysisSize + 2;   // 128 floats
    VectorMultiply(buffer, s->window, spectrum, kAnalysisSize);
    // The forward transform reads its whole input before it writes the spectrum.
    RealFftForward(s->fft, spectrum, spectrum, fftScratch);
    magnitudes[0] = std::fabs(spectrum[0]);
    for (std::int32_t k = 1; k < kAnalysisBins; ++k) {
        magnitudes[k] = std::sqrt(spectrum[2 * k] * spectrum[2 * k] + spectrum[2 * k + 1] * spectrum[2 * k + 1]);
    }
    return ClassifyFrame(s, h, magnitudes);
}

void RunNoiseManager(EnhancerLoudnessStage* s, float* const* block, float* scratch) noexcept {
    const bool stereo = s->mask == 6 || s->mask == 38;
    bool noiseFrame = false, cleanFrame = false;
    if (stereo) {
        const float gate = std::pow(10.0f, s->row.gate / 10.0f);
        const bool l = AnalyseChannel(s, 0, &s->noiseHistory[0], block[0], gate, scratch);
        const bool r = AnalyseChannel(s, 1, &s->noiseHistory[1], block[1], gate, scratch);
        noiseFrame = l && r;
        cleanFrame = !l && !r;
    } else {
        noiseFrame = AnalyseChannel(s, 0, &s->noiseHistory[2], block[0], 1e-14f, scratch);
        cleanFrame = !noiseFrame;
    }
    if (s->frameCounter <= kHistory) {
        ++s->frameCounter;
        if (s->frameCounter <= kHistory) {
            s->noise = 0;
            return;
        }
    }
    if (noiseFrame) {
        s->noiseRun = std::min(s->noiseRun + 1, kRuns + 1);
        s->cleanRun = 1;
    } else if (cleanFrame) {
        s->noiseRun = 1;
        s->cleanRun = std::min(s->cleanRun + 1, kRuns + 1);
    }
    if (s->noiseRun > kRuns) s->noise = 1;
    if (s->cleanRun > kRuns) s->noise = 0;
}

// The measurement's two weighting sections on every channel, from `in` to
// `weighted`: up to four channels side by side.
void FilterWeighting(EnhancerLoudnessStage* s, float* const* in, float* const* weighted, std::int32_t channels) noexcept {
    for (std::int32_t first = 0; first < channels; first += 4) {
        const std::int32_t group = std::min<std::int32_t>(4, channels - first);
        BiquadStage* stages[4 * 2];
        for (std::int32_t c = 0; c < group; ++c) {
            stages[2 * c] = s->sections[first + c][0];
            stages[2 * c + 1] = s->sections[first + c][1];
        }
        BiquadProcessChains(stages, 2, in + first, weighted + first, group, kBlock);
    }
}

void ProcessBlock(EnhancerLoudnessStage* s, const float* const* input, float* const* output, std::int32_t offset,
                  float* scratch) noexcept {
    const std::int32_t channels = s->channels;
    const float rate = static_cast<float>(s->rate);
    const bool high = s->latencyMode != 0;
    const std::int32_t ringLength = Delay(s);
    float* out[kMaxChannels];
    for (std::int32_t c = 0; c < channels; ++c) {
        out[c] = output[c] + offset;
        const float* in = input[c] + offset;
        // A non-finite sample counts as silence, so it cannot stick in the
        // filters; a glitch far beyond full scale enters as full scale.
        for (std::int32_t i = 0; i < kBlock; ++i) out[c][i] = std::isfinite(in[i]) ? in[i] : 0.0f;
        BoundGlitchFloats(out[c], kBlock);
    }
    float* work = scratch + 2 * kAnalysisSize + kAnalysisSize + 2 + kAnalysisBins;  // per channel, 2 x 64 floats
    if (s->noiseEnable != 0) RunNoiseManager(s, out, scratch);

    // Measurement, of the input within full scale: a sample beyond it
    // (short of a glitch) reads as full scale, so that neither it nor the
    // weighting's tail after it reads louder than full-scale input can.
    double power = 0.0;
    float* weighted[kMaxChannels];
    for (std::int32_t c = 0; c < channels; ++c) {
        weighted[c] = work + 2 * kBlock * c;
        for (std::int32_t i = 0; i < kBlock; ++i) weighted[c][i] = std::clamp(out[c][i], -1.0f, 1.0f);
    }
    FilterWeighting(s, weighted, weighted, channels);
    for (std::int32_t c = 0; c < channels; ++c) {
        const float* k = weighted[c];
        double sum = 0.0;
        for (std::int32_t i = 0; i < kBlock; ++i) sum += static_cast<double>(k[i] * k[i]);
        power += s->weights[c] * sum;
    }
    double weights = 0.0;
    for (std::int32_t c = 0; c < channels; ++c) weights += s->weights[c];
    const double ms = std::min(power / kBlock, weights * s->loudestPower);
    float lb = ms < 1e-14 ? -100.691f : static_cast<float>(10.0 * std::log10(ms) - 0.691);
    lb = std::max(lb, -80.0f);
    s->lastLoudness = lb;

    // Look-ahead: the block of the current delay, cross-faded from the old
    // delay after a latency-mode change; the ring always holds 36 blocks.
    const std::int32_t w = s->ringBlock;
    const std::int32_t readNew = (w - s->delayBlocks + kRingBlocks) % kRingBlocks;
    const std::int32_t readOld = (w - s->fadeFromBlocks + kRingBlocks) % kRingBlocks;
    const bool fading = s->fadeFromBlocks != s->delayBlocks;
    float mix[kBlock];  // weight of the new delay: a raised cosine, flat at both ends
    if (fading) {
        const float scale = std::numbers::pi_v<float> / static_cast<float>(s->fadeLength);
        for (std::int32_t i = 0; i < kBlock; ++i) {
            const std::int32_t p = std::min(s->fadePosition + i + 1, s->fadeLength);
            mix[i] = 0.5f - 0.5f * std::cos(scale * static_cast<float>(p));
        }
    }
    for (std::int32_t c = 0; c < channels; ++c) {
        float* delayed = work + 2 * kBlock * c + kBlock;
        float* ring = s->ring[c];
        const float* fresh = ring + readNew * kBlock;
        if (fading) {
            const float* old = ring + readOld * kBlock;
            for (std::int32_t i = 0; i < kBlock; ++i) delayed[i] = (1.0f - mix[i]) * old[i] + mix[i] * fresh[i];
        } else {
            std::memcpy(delayed, fresh, sizeof(float) * kBlock);
        }
        std::memcpy(ring + w * kBlock, out[c], sizeof(float) * kBlock);
    }
    if (fading) {
        s->fadePosition += kBlock;
        if (s->fadePosition >= s->fadeLength) {
            s->fadePosition = 0;
            s->fadeFromBlocks = s->delayBlocks;
        }
    }
    const float ld = s->history[(w - ringLength + kRingBlocks) % kRingBlocks];
    s->history[w] = lb;
    s->ringBlock = (w + 1) % kRingBlocks;

    // Penalties.
    const float target = static_cast<float>(s->target);
    const bool holdForNoise = s->noiseEnable != 0 && s->noise == 1 && target > std::max(lb, s->estimate);
    float p1 = 0.0f, p2 = 0.0f;
    float d = lb > s->row.gate ? lb - s->estimate : 0.0f;
    if (!holdForNoise && d > 4.0f) {
        d -= 4.0f;
        p1 = (high && d > 2.0f) ? d * 2.0f : d * d;
    }
    const float x = lb - s->fast;
    if (x > 8.0f) p2 = (x - 8.0f) * (x - 8.0f);

    // Fast tracker.
    float tau;
    if (lb > s->fast) {
        s->hold = 0;
        tau = 0.048f;
    } else if (static_cast<float>(s->hold) < 3.0f * rate / kBlock) {
        ++s->hold;
        tau = 40.0f;
    } else {
        tau = 4.0f;
    }
    const float a = std::clamp(std::exp(-kBlock / (rate * tau)), 0.0f, 1.0f);
    s->fast = (1.0f - a) * lb + a * s->fast;

    // Estimate.
    float t1 = 2.0f * s->row.t1 / (1.0f + p1);
    float t2 = (s->row.t2 - 10.0f) * 33.0f / (1.0f + p1 + p2);
    if (high) {
        t1 += 10.0f;
        t2 += 10.0f;
    }
    const float k1 = std::clamp(std::exp(-kBlock / (rate * 0.001f * t1)), 0.0f, 1.0f);
    const float k2 = std::clamp(std::exp(-kBlock / (rate * 0.001f * std::max(1.0f, t2))), 0.0f, 1.0f);
    const float y = (lb <= s->row.gate || holdForNoise) ? s->estimate : lb;
    s->smooth1 = (1.0f - k1) * y + k1 * s->smooth1;
    s->smooth2 = (1.0f - k2) * y + k2 * s->smooth2;
    float delta = std::max(s->smooth1, s->smooth2) - s->estimate;
    const float halfBand = s->row.deadBand * 0.5f;
    if (delta > 0.0f) {
        delta = std::max(0.0f, delta - halfBand);
    } else if (delta < 0.0f) {
        delta = std::min(0.0f, delta + halfBand);
    }
    const float maxGain = static_cast<float>(s->maxGain);
    s->estimate = std::max(s->estimate + delta, target - maxGain);

    // Gain, compressor, ramp, limiter; the gain and the limiter take the
    // delayed input within full scale, so that a sample beyond it holds the
    // limiter down no deeper and no longer than a full-scale sample does.
    const float gainDb = std::min(target - s->estimate, maxGain);
    float comp = 0.0f;
    if (s->enable != 0 && ld + gainDb - target > s->row.compressorThreshold) {
        comp = -((ld + gainDb - target) - s->row.compressorThreshold) * s->row.slope;
    }
    const float end = FastDbToGain(gainDb) * FastDbToGain(comp);
    const float step = (end - s->gain) / kBlock;
    const float start = s->gain;
    for (std::int32_t c = 0; c < channels; ++c) {
        const float* delayed = work + 2 * kBlock * c + kBlock;
        if (s->enable == 0) {
            std::memcpy(out[c], delayed, sizeof(float) * kBlock);
            continue;
        }
        float g = start;
        float limiter = s->limiterGain[c];
        for (std::int32_t i = 0; i < kBlock; ++i) {
            g += step;
            const float v = std::clamp(delayed[i], -1.0f, 1.0f) * g;
            const float h = std::min(s->limiterThreshold / std::max(s->limiterThreshold, std::fabs(v)),
                                     limiter + s->limiterRelease);
            out[c][i] = std::min(h, 1.0f) * v;
            limiter = h;
        }
        s->limiterGain[c] = limiter;
    }
    s->gain = end;
}

}  // namespace

std::uint32_t EnhancerLoudnessGetPersistentSize(const std::int32_t* channelCount) noexcept {
    const std::int32_t n = channelCount != nullptr ? *channelCount : kMaxChannels;
    if (n < 1 || n > kMaxChannels) return 0;
    return Align8(sizeof(EnhancerLoudnessStage)) +
           static_cast<std::uint32_t>(n) * (Align8(4u * kRingFrames) + 5u * Align8(sizeof(BiquadStage))) +
           Align8(RealFftStateSize(kAnalysisSize)) + 8u;
}

std::uint32_t EnhancerLoudnessGetScratchSize(const std::int32_t* channelCount) noexcept {
    const std::int32_t n = channelCount != nullptr ? *channelCount : kMaxChannels;
    if (n < 1 || n > kMaxChannels) return 0;
    return 8192u + 1024u * static_cast<std::uint32_t>(n) + 5128u;
}

std::int32_t EnhancerLoudnessCreate(EnhancerLoudnessStage** stage, void* memory, const RuntimeAllocator* allocator,
                                    const std::int32_t* channelCount, std::uint32_t memorySize) noexcept {
    const std::int32_t n = channelCount != nullptr ? *channelCount : kMaxChannels;
    if (stage == nullptr || n < 1 || n > kMaxChannels || (memory == nullptr && allocator == nullptr)) {
        return KivEnhancerStatus::BadArgument;
    }
    MemoryArena arena{};
    RuntimeAllocator own{};
    if (allocator == nullptr) {
        if (memorySize < EnhancerLoudnessGetPersistentSize(&n)) return KivEnhancerStatus::BadArgument;
        if ((reinterpret_cast<std::uintptr_t>(memory) & 7u) != 0) return KivEnhancerStatus::Misaligned;
        arena = {static_cast<std::uint8_t*>(memory), static_cast<std::int32_t>(std::min(memorySize, 0x7FFFFFFFu))};
        own = ArenaAllocator(&arena);
        allocator = &own;
    }
    if (allocator->alloc == nullptr) return KivEnhancerStatus::BadArgument;
    std::int32_t status = KivEnhancerStatus::Ok;
    const auto take = [&](std::uint32_t bytes, std::uint32_t tag) noexcept -> void* {
        if (status != KivEnhancerStatus::Ok) return nullptr;
        void* p = allocator->alloc(bytes, 8, tag, allocator->context);
        if (p == nullptr) {
            status = KivEnhancerStatus::MissingObject;
        } else if ((reinterpret_cast<std::uintptr_t>(p) & 7u) != 0) {
            status = KivEnhancerStatus::Misaligned;
            return nullptr;
        }
        return p;
    };
    auto* s = static_cast<EnhancerLoudnessStage*>(take(sizeof(EnhancerLoudnessStage), 0x40000000u));
    if (s == nullptr) return status;
    std::memset(static_cast<void*>(s), 0, sizeof *s);
    s->capacity = n;
    constexpr std::uint32_t kSectionTags[5] = {0x40000002u, 0x40000003u, 0x40000004u, 0x40000004u, 0x40000004u};
    for (std::int32_t c = 0; c < n; ++c) {
        s->ring[c] = static_cast<float*>(take(4u * kRingFrames, 0x40000001u));
        for (std::int32_t j = 0; j < 5; ++j) {
            s->sections[c][j] = static_cast<BiquadStage*>(take(sizeof(BiquadStage), kSectionTags[j]));
        }
    }
    s->fft = static_cast<RealFft*>(take(static_cast<std::uint32_t>(RealFftStateSize(kAnalysisSize)), 0x40000004u));
    if (status != KivEnhancerStatus::Ok) return status;
    for (std::int32_t c = 0; c < n; ++c) {
        for (BiquadStage* b : s->sections[c]) BiquadInit(b, nullptr);
    }
    if (RealFftInit(s->fft, kAnalysisSize) != 0) return KivEnhancerStatus::OtherFailure;

    // Three-term cosine window, scaled so that its values sum to 2.
    double sum = 0.0;
    double w[kAnalysisSize];
    for (std::int32_t i = 0; i < kAnalysisSize; ++i) {
        const double t = 2.0 * std::numbers::pi * i / (kAnalysisSize - 1);
        w[i] = 1.0 - 1.1719226 * std::cos(t) + 0.1844557 * std::cos(2.0 * t);
        sum += w[i];
    }
    for (std::int32_t i = 0; i < kAnalysisSize; ++i) s->window[i] = static_cast<float>(2.0 * w[i] / sum);

    s->rate = 44100;
    ApplyDefaults(s);
    LoadMask(s, FullMask(n));
    PointFilters(s);
    SetLoudestPower(s);
    InitLimiters(s);
    EnhancerLoudnessReset(s);
    *stage = s;
    return KivEnhancerStatus::Ok;
}

std::int32_t EnhancerLoudnessRelease(EnhancerLoudnessStage* stage, const RuntimeAllocator* allocator) noexcept {
    if (stage == nullptr) return KivEnhancerStatus::BadArgument;
    if (allocator == nullptr || allocator->free == nullptr) return KivEnhancerStatus::Ok;
    if (stage->fft != nullptr) {
        RealFftRelease(stage->fft);
        allocator->free(stage->fft, allocator->context);
    }
    for (std::int32_t c = stage->capacity - 1; c >= 0; --c) {
        for (std::int32_t j = 4; j >= 0; --j) {
            if (stage->sections[c][j] != nullptr) allocator->free(stage->sections[c][j], allocator->context);
        }
        if (stage->ring[c] != nullptr) allocator->free(stage->ring[c], allocator->context);
    }
    allocator->free(stage, allocator->context);
    return KivEnhancerStatus::Ok;
}

std::int32_t EnhancerLoudnessReset(EnhancerLoudnessStage* stage) noexcept {
    if (stage == nullptr) return KivEnhancerStatus::BadArgument;
    EnhancerLoudnessStage* s = stage;
    for (std::int32_t c = 0; c < s->capacity; ++c) {
        ZeroFloats(s->ring[c], kRingFrames);
        for (BiquadStage* b : s->sections[c]) BiquadClearState(b);
        s->limiterGain[c] = 1.0f;
    }
    for (float& h : s->history) h = -18.0f;
    s->estimate = s->smooth1 = s->smooth2 = -18.0f;
    s->fast = -80.0f;
    s->hold = 0;
    s->gain = 0.0f;
    s->lastLoudness = -80.0f;
    s->ringBlock = 0;
    s->delayBlocks = s->fadeFromBlocks = Delay(s);
    s->fadePosition = 0;
    ResetNoiseManager(s);
    return KivEnhancerStatus::Ok;
}

std::int32_t EnhancerLoudnessGetLatency(const EnhancerLoudnessStage* stage, std::int32_t* latency) noexcept {
    if (stage == nullptr || latency == nullptr) return KivEnhancerStatus::BadArgument;
    *latency = stage->discard != 0 ? 0 : (stage->latencyMode != 0 ? kRingFrames : 256);
    return KivEnhancerStatus::Ok;
}

std::int32_t EnhancerLoudnessSetSampleRate(EnhancerLoudnessStage* stage, std::int32_t rate) noexcept {
    if (stage == nullptr) return KivEnhancerStatus::BadArgument;
    if (FindRate(rate) == nullptr) return KivEnhancerStatus::OtherFailure;
    stage->rate = rate;
    InitLimiters(stage);
    PointFilters(stage);
    SetLoudestPower(stage);
    return KivEnhancerStatus::Ok;
}

std::int32_t EnhancerLoudnessSetChannelMask(EnhancerLoudnessStage* stage, std::int32_t mask) noexcept {
    if (stage == nullptr) return KivEnhancerStatus::BadArgument;
    if (FindMask(mask) == nullptr) return EnhancerLoudnessStatus::BadChannelMask;
    const std::int32_t count = std::popcount(static_cast<std::uint32_t>(mask));
    if (count > stage->capacity) return KivEnhancerStatus::BadArgument;
    const bool changed = count != stage->channels;
    LoadMask(stage, mask);
    if (changed) {
        InitLimiters(stage);
        PointFilters(stage);
    }
    return KivEnhancerStatus::Ok;
}

namespace {

// field = value where lowest <= value <= highest; refused otherwise.
std::int32_t SetInRange(EnhancerLoudnessStage* stage, std::int32_t value, std::int32_t lowest, std::int32_t highest,
                        std::int32_t refused, std::int32_t EnhancerLoudnessStage::*field) noexcept {
    if (stage == nullptr) return KivEnhancerStatus::BadArgument;
    if (value < lowest || value > highest) return refused;
    stage->*field = value;
    return KivEnhancerStatus::Ok;
}

std::int32_t SetPercent(EnhancerLoudnessStage* stage, std::int32_t value, std::int32_t refused,
                        std::int32_t EnhancerLoudnessStage::*word, float EnhancerLoudnessStage::*fraction) noexcept {
    if (stage == nullptr) return KivEnhancerStatus::BadArgument;
    if (value < 0 || value > 100) return refused;
    stage->*word = value;
    stage->*fraction = static_cast<float>(value) / 100.0f;
    return KivEnhancerStatus::Ok;
}

}  // namespace

std::int32_t EnhancerLoudnessSetEnable(EnhancerLoudnessStage* stage, std::int32_t value) noexcept {
    return SetInRange(stage, value, 0, 1, EnhancerLoudnessStatus::BadEnable, &EnhancerLoudnessStage::enable);
}

std::int32_t EnhancerLoudnessSetDiscard(EnhancerLoudnessStage* stage, std::int32_t value) noexcept {
    return SetInRange(stage, value, 0, 1, EnhancerLoudnessStatus::BadDiscard, &EnhancerLoudnessStage::discard);
}

std::int32_t EnhancerLoudnessSetNoiseManagerEnable(EnhancerLoudnessStage* stage, std::int32_t value) noexcept {
    return SetInRange(stage, value, 0, 1, EnhancerLoudnessStatus::BadNoiseManagerEnable,
                      &EnhancerLoudnessStage::noiseEnable);
}

std::int32_t EnhancerLoudnessSetTargetLoudness(EnhancerLoudnessStage* stage, std::int32_t db) noexcept {
    return SetInRange(stage, db, -40, 0, EnhancerLoudnessStatus::BadTarget, &EnhancerLoudnessStage::target);
}

std::int32_t EnhancerLoudnessSetPreset(EnhancerLoudnessStage* stage, std::int32_t preset) noexcept {
    if (stage == nullptr) return KivEnhancerStatus::BadArgument;
    if (preset < 1 || preset > 10) return EnhancerLoudnessStatus::BadPreset;
    stage->preset = preset;
    stage->row = kPresets[preset - 1];
    return KivEnhancerStatus::Ok;
}

std::int32_t EnhancerLoudnessSetLatencyMode(EnhancerLoudnessStage* stage, std::int32_t mode) noexcept {
    if (stage == nullptr) return KivEnhancerStatus::BadArgument;
    if (mode < 0 || mode > 1) return EnhancerLoudnessStatus::BadLatencyMode;
    stage->latencyMode = mode;
    const std::int32_t next = Delay(stage);
    if (next == stage->delayBlocks) return KivEnhancerStatus::Ok;
    if (stage->fadeFromBlocks == next) {
        // Back to where a fade started: run it backwards from where it stands.
        stage->fadePosition = stage->fadeLength - stage->fadePosition;
    } else {
        stage->fadePosition = 0;
    }
    stage->fadeFromBlocks = stage->delayBlocks;
    stage->delayBlocks = next;
    return KivEnhancerStatus::Ok;
}

std::int32_t EnhancerLoudnessSetMaxGain(EnhancerLoudnessStage* stage, std::int32_t db) noexcept {
    return SetInRange(stage, db, 0, 40, KivEnhancerStatus::OtherFailure, &EnhancerLoudnessStage::maxGain);
}

std::int32_t EnhancerLoudnessSetSpectralFlatness(EnhancerLoudnessStage* stage, std::int32_t value) noexcept {
    return SetPercent(stage, value, EnhancerLoudnessStatus::BadFlatness, &EnhancerLoudnessStage::flatnessWord,
                      &EnhancerLoudnessStage::flatnessThreshold);
}

std::int32_t EnhancerLoudnessSetSumThreshold(EnhancerLoudnessStage* stage, std::int32_t value) noexcept {
    return SetPercent(stage, value, EnhancerLoudnessStatus::BadThreshold, &EnhancerLoudnessStage::sumWord,
                      &EnhancerLoudnessStage::sumThreshold);
}

std::int32_t EnhancerLoudnessSetSpreadThreshold(EnhancerLoudnessStage* stage, std::int32_t value) noexcept {
    return SetPercent(stage, value, EnhancerLoudnessStatus::BadThreshold, &EnhancerLoudnessStage::spreadWord,
                      &EnhancerLoudnessStage::spreadThreshold);
}

std::int32_t EnhancerLoudnessProcess(EnhancerLoudnessStage* stage, const float* const* input, float* const* output,
                                     std::int32_t frames, void* scratch) noexcept {
    if (stage == nullptr || input == nullptr || output == nullptr || frames < 1 || frames > 256) {
        return KivEnhancerStatus::BadArgument;
    }
    for (std::int32_t c = 0; c < stage->channels; ++c) {
        if (input[c] == nullptr || output[c] == nullptr) return KivEnhancerStatus::BadArgument;
    }
    if (stage->discard != 0) {
        for (std::int32_t c = 0; c < stage->channels; ++c) {
            CopyFloats(input[c], output[c], static_cast<std::uint32_t>(frames));
        }
        return KivEnhancerStatus::Ok;
    }
    if (scratch == nullptr) return KivEnhancerStatus::BadArgument;
    const std::int32_t blocks = frames / kBlock;
    for (std::int32_t b = 0; b < blocks; ++b) ProcessBlock(stage, input, output, b * kBlock, static_cast<float*>(scratch));
    const std::int32_t done = blocks * kBlock;
    if (done < frames) {
        for (std::int32_t c = 0; c < stage->channels; ++c) {
            ZeroFloats(output[c] + done, static_cast<std::uint32_t>(frames - done));
        }
    }
    return KivEnhancerStatus::Ok;
}

std::int32_t EnhancerLoudnessGetMeter(const EnhancerLoudnessStage* stage, EnhancerLoudnessMeter* meter) noexcept {
    if (stage == nullptr || meter == nullptr) return KivEnhancerStatus::BadArgument;
    meter->blockLoudness = stage->lastLoudness;
    meter->estimate = stage->estimate;
    meter->gain = stage->gain;
    meter->noise = stage->noise;
    return KivEnhancerStatus::Ok;
}
