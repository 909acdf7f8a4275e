// Room reverberator. Set-up code sizes and designs; kivReverbProcess and
// kivReverbClear are real-time: no allocation, no lock, no system call.
#include "kiv/ox7u/Reverb.h"

#include <math.h>
#include <string.h>

#include "ReverbRun.h"
#include "kiv/ox7u/SseControl.h"
#include "kiv/ox7u/VectorMath.h"

namespace {

constexpr uint32_t kBase4[4] = {1499, 2039, 2767, 3739};
constexpr uint32_t kBase8[8] = {1499, 1709, 1949, 2221, 2531, 2887, 3299, 3739};
constexpr uint32_t kBase16[16] = {1499, 1597, 1693, 1801, 1913, 2039, 2161, 2297,
                                  2447, 2593, 2767, 2939, 3121, 3319, 3527, 3739};
// Gain vector signs (+1 / -1), scaled by 1/sqrt(R) at set-up.
constexpr int8_t kSignsL4[4] = {1, 1, -1, 1};
constexpr int8_t kSignsR4[4] = {1, -1, 1, 1};
constexpr int8_t kSignsL8[8] = {1, 1, -1, 1, 1, 1, 1, -1};
constexpr int8_t kSignsR8[8] = {1, -1, 1, 1, -1, 1, 1, 1};
constexpr int8_t kSignsL16[16] = {1, 1, -1, 1, 1, 1, 1, -1, 1, 1, -1, 1, 1, 1, 1, -1};
constexpr int8_t kSignsR16[16] = {1, 1, 1, -1, -1, 1, 1, 1, 1, -1, 1, 1, -1, 1, 1, 1};
constexpr uint32_t kDiffuserLengths[4] = {7, 11, 19, 37};
constexpr float kDiffuserCoefficient = -0.62f;
constexpr float kPi = 3.1415927f;
// Designs stay strictly below the Nyquist frequency: a design at or above it
// would leave zero coefficients and silence the reverberator.
constexpr float kMaxDesignFraction = 0.49f;

// The first 1000 primes, built once on first use (set-up code only).
struct PrimeTable {
    uint32_t p[1000];
    PrimeTable() {
        uint32_t n = 0;
        for (uint32_t c = 2; n < 1000; ++c) {
            bool prime = true;
            for (uint32_t d = 2; d * d <= c; ++d)
                if (c % d == 0) {
                    prime = false;
                    break;
                }
            if (prime) p[n++] = c;
        }
    }
};
const PrimeTable& Primes() {
    static const PrimeTable table;
    return table;
}

const uint32_t* BaseDelays(uint32_t lines) {
    return lines == 4 ? kBase4 : lines == 8 ? kBase8 : kBase16;
}

bool InRange(float v, float lo, float hi) { return v >= lo && v <= hi; }

float ClampDesignFrequency(float f, float rate) {
    const float limit = rate * kMaxDesignFraction;
    return f < limit ? f : limit;
}

uint64_t Round8(uint64_t n) { return (n + 7) / 8 * 8; }  // floats: 32 bytes

float LargestRt60(const KivReverbParameters* p, bool sizing) {
    float a = p->rt60LowMs, b = p->rt60MidMs, c = p->rt60HighMs;
    if (sizing) {
        a = truncf(a);
        b = truncf(b);
        c = truncf(c);
    }
    float t = a > b ? a : b;
    return t > c ? t : c;
}

uint32_t AutomaticLineCount(float t) { return t >= 2000.0f ? 16 : t >= 1000.0f ? 8 : 4; }


void ResetBiquad(KivReverbBiquad& q) {
    q = KivReverbBiquad{};
    q.type = -1;
}

int32_t InitLine(KivReverbDelayLine& l, float* buffer, uint32_t capacity, uint32_t length) {
    l = KivReverbDelayLine{};
    l.buffer = buffer;
    l.capacity = capacity;
    l.gain = 1.0f;
    ResetBiquad(l.decay);
    l.decayParameters = KivReverbDecayParameters{48000.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f};
    if (length > capacity) return KivReverbErrorLength;
    l.length = length;
    return 0;
}

void ClearLine(KivReverbDelayLine& l) {
    if (l.buffer != nullptr && l.capacity != 0) memset(l.buffer, 0, sizeof(float) * l.capacity);
    l.position = 0;
    l.decay.s1 = l.decay.s2 = 0.0f;
}

}  // namespace

extern "C" {

int32_t kivReverbCheckParameters(const KivReverbParameters* p) {
    if (p == nullptr) return KivReverbErrorNull;
    if (!InRange(p->lowGainDb, -50, 50) || !InRange(p->broadbandGainDb, -50, 50) || !InRange(p->highGainDb, -50, 50))
        return KivReverbErrorParameter;
    if (!InRange(p->lowShelfHz, 20, 20000) || !InRange(p->highShelfHz, 20, 20000) ||
        !InRange(p->lowCrossoverHz, 20, 20000) || !InRange(p->highCrossoverHz, 20, 20000) ||
        !InRange(p->sideHighPassHz, 20, 20000))
        return KivReverbErrorParameter;
    if (!InRange(p->rt60LowMs, 0, 10000) || !InRange(p->rt60MidMs, 0, 10000) || !InRange(p->rt60HighMs, 0, 10000) ||
        !InRange(p->preDelayMs, 0, 10000))
        return KivReverbErrorParameter;
    if (!InRange(p->delayScale, 0, 1)) return KivReverbErrorParameter;
    if (p->lineCount != 0 && p->lineCount != 4 && p->lineCount != 8 && p->lineCount != 16)
        return KivReverbErrorLineCount;
    return 0;
}

uint32_t kivReverbNearestPrime(uint32_t n) {
    const PrimeTable& t = Primes();
    uint32_t best = t.p[0];
    uint32_t bestDistance = n > best ? n - best : best - n;
    for (uint32_t i = 1; i < 1000; ++i) {
        const uint32_t d = n > t.p[i] ? n - t.p[i] : t.p[i] - n;
        if (d < bestDistance) {
            best = t.p[i];
            bestDistance = d;
        }
    }
    return best;
}

float kivReverbDefaultDelayScale(uint32_t lineCount, float rate, float largestRt60Ms) {
    if (!(rate > 0.0f)) return 1.0f;
    const uint32_t* base = BaseDelays(lineCount);
    uint32_t sum = 0;
    for (uint32_t i = 0; i < lineCount; ++i) sum += base[i];
    const float t = largestRt60Ms < 4000.0f ? largestRt60Ms : 4000.0f;
    return 2.5e-4f / (static_cast<float>(sum) / rate) * t;
}

int32_t kivReverbGetLayout(const KivReverbParameters* p, float rate, int sizing, KivReverbLayout* out) {
    if (p == nullptr || out == nullptr) return KivReverbErrorNull;
    *out = KivReverbLayout{};
    if (!(p->rt60LowMs > 0.0f) || !(p->rt60MidMs > 0.0f) || !(p->rt60HighMs > 0.0f) || !(p->delayScale >= 0.0f))
        return KivReverbErrorParameter;
    if (p->lineCount != 0 && p->lineCount != 4 && p->lineCount != 8 && p->lineCount != 16)
        return KivReverbErrorLineCount;
    const float t = LargestRt60(p, sizing != 0);
    const uint32_t lines = p->lineCount != 0 ? p->lineCount : AutomaticLineCount(t);
    const float scale = p->delayScale != 0.0f ? p->delayScale : kivReverbDefaultDelayScale(lines, rate, t);
    const uint32_t* base = BaseDelays(lines);
    out->lineCount = lines;
    out->delayScale = scale;
    uint32_t shortest = 0xFFFFFFFFu;
    uint64_t floats = 0;
    for (uint32_t k = 0; k < lines; ++k) {
        const float product = static_cast<float>(base[k]) * scale;
        const uint32_t length = kivReverbNearestPrime(static_cast<uint32_t>(product));
        out->lineLengths[k] = length;
        if (length < shortest) shortest = length;
        floats += Round8(length);
    }
    const float delay = (p->preDelayMs * 0.001f) * rate;
    const uint32_t d = delay > 0.0f ? static_cast<uint32_t>(delay) : 0;
    out->tapLineOutputs = d >= shortest ? 1 : 0;
    out->outputDelay = out->tapLineOutputs ? d - shortest : d;
    floats += 2 * Round8(out->outputDelay) + KivReverbDiffuserLines * Round8(KivReverbDiffuserCapacity);
    out->memoryBytes = floats * sizeof(float);
    return 0;
}

int32_t kivReverbGetMemorySize(const KivReverbParameters* p, float rate, uint64_t* bytes) {
    if (bytes == nullptr) return KivReverbErrorNull;
    KivReverbLayout sizing, setup;
    int32_t r = kivReverbGetLayout(p, rate, 1, &sizing);
    if (r == 0) r = kivReverbGetLayout(p, rate, 0, &setup);
    if (r != 0) return r;
    *bytes = sizing.memoryBytes > setup.memoryBytes ? sizing.memoryBytes : setup.memoryBytes;
    return 0;
}

int32_t kivReverbGetBoundMemorySize(uint32_t lineCount, float delayScale, float preDelayMs, float rate,
                                    uint64_t* bytes) {
    if (bytes == nullptr) return KivReverbErrorNull;
    if (lineCount != 4 && lineCount != 8 && lineCount != 16) return KivReverbErrorLineCount;
    const uint32_t* base = BaseDelays(lineCount);
    uint64_t floats = 0;
    for (uint32_t k = 0; k < lineCount; ++k)
        floats += Round8(kivReverbNearestPrime(static_cast<uint32_t>(static_cast<float>(base[k]) * delayScale)));
    const float delay = (preDelayMs * 0.001f) * rate;
    const uint32_t d = delay > 0.0f ? static_cast<uint32_t>(delay) : 0;
    floats += 2 * Round8(d) + KivReverbDiffuserLines * Round8(KivReverbDiffuserCapacity);
    *bytes = floats * sizeof(float);
    return 0;
}

void kivReverbDesignDecayFilter(float fs, float gLow, float fLow, float gMid, float fHigh, float gHigh,
                                KivBiquadCoefficients* out) {
    auto clamp = [](float v) { return fminf(fmaxf(v, 1e-5f), 1e4f); };
    fLow = ClampDesignFrequency(fLow, fs);
    fHigh = ClampDesignFrequency(fHigh, fs);
    const float l = clamp(powf(10.0f, gMid * 0.05f));
    const float t = clamp(powf(10.0f, (gLow - gMid) * 0.05f));
    const float c = clamp(powf(10.0f, (gHigh - gMid) * 0.05f));
    const float r = tanf(fLow * kPi / fs) / sqrtf(t);
    const float u = (r - 1.0f) / (r + 1.0f);
    const float v = (t + 1.0f) * 0.5f - u * 0.5f * (1.0f - t);
    const float w = (t + 1.0f) * u * 0.5f - (1.0f - t) * 0.5f;
    float b = tanf(fHigh * kPi / fs) * sqrtf(c);
    b = (b - 1.0f) / (b + 1.0f);
    const float d = (c + 1.0f) * b * 0.5f + (1.0f - c) * 0.5f;
    const float e = b * 0.5f * (1.0f - c) + c * 0.5f + 0.5f;
    out->a1 = u + b;
    out->a2 = u * b;
    out->b0 = e * v * l;
    out->b1 = (e * w + d * v) * l;
    out->b2 = d * w * l;
}

void kivReverbDesignBiquad(KivReverbBiquad* q, int32_t type, float rate, float frequency, float gainDb, float slope) {
    if (q->type == type && q->rate == rate && q->frequency == frequency && q->gainDb == gainDb && q->slope == slope)
        return;
    q->type = type;
    q->rate = rate;
    q->frequency = frequency;
    q->gainDb = gainDb;
    q->slope = slope;
    if (!(rate > 0.0f)) return;
    const float f = ClampDesignFrequency(frequency, rate);
    const float w0 = 2.0f * kPi * f / rate;
    const float cs = cosf(w0), sn = sinf(w0);
    float b0, b1, b2, a0, a1, a2;
    if (type == KivReverbHighPass) {
        const float alpha = sn * 0.70710677f;
        b0 = (1.0f + cs) / 2.0f;
        b1 = -(1.0f + cs);
        b2 = (1.0f + cs) / 2.0f;
        a0 = 1.0f + alpha;
        a1 = -2.0f * cs;
        a2 = 1.0f - alpha;
    } else {
        const float a = powf(10.0f, gainDb * 0.025f);
        const float s = a + 1.0f / a;
        const float beta = sn * sqrtf((s / slope - s + 2.0f) * a);  // 2 sqrt(A) alpha
        if (type == KivReverbLowShelf) {
            b0 = a * ((a + 1.0f) - (a - 1.0f) * cs + beta);
            b1 = 2.0f * a * ((a - 1.0f) - (a + 1.0f) * cs);
            b2 = a * ((a + 1.0f) - (a - 1.0f) * cs - beta);
            a0 = (a + 1.0f) + (a - 1.0f) * cs + beta;
            a1 = -2.0f * ((a - 1.0f) + (a + 1.0f) * cs);
            a2 = (a + 1.0f) + (a - 1.0f) * cs - beta;
        } else {
            b0 = a * ((a + 1.0f) + (a - 1.0f) * cs + beta);
            b1 = -2.0f * a * ((a - 1.0f) + (a + 1.0f) * cs);
            b2 = a * ((a + 1.0f) + (a - 1.0f) * cs - beta);
            a0 = (a + 1.0f) - (a - 1.0f) * cs + beta;
            a1 = 2.0f * ((a - 1.0f) - (a + 1.0f) * cs);
            a2 = (a + 1.0f) - (a - 1.0f) * cs - beta;
        }
    }
    q->k = KivBiquadCoefficients{b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

int32_t kivReverbSetDecay(KivReverbDelayLine* line, const KivReverbDecayParameters* d) {
    line->decayParameters = *d;
    line->decayOn = 0;
    line->threeBand = 0;
    const bool allUnset = d->rt60Low == -1.0f && d->rt60Mid == -1.0f && d->rt60High == -1.0f;
    if (d->sampleRate < 0.0f || allUnset) return 0;
    const float o = static_cast<float>(line->length) / d->sampleRate;
    if (d->lowCrossover != -1.0f && d->highCrossover != -1.0f) {
        const float high = d->highCrossover < d->lowCrossover ? d->lowCrossover : d->highCrossover;
        auto band = [o](float rt60) { return o * (rt60 > 0.0f ? -60000.0f / rt60 : -200.0f); };
        kivReverbDesignDecayFilter(d->sampleRate, band(d->rt60Low), d->lowCrossover, band(d->rt60Mid), high,
                                   band(d->rt60High), &line->decay.k);
        line->decay.s1 = line->decay.s2 = 0.0f;
        line->threeBand = 1;
        line->decayOn = 1;
        return 0;
    }
    float t = d->rt60Low > d->rt60Mid ? d->rt60Low : d->rt60Mid;
    t = t > d->rt60High ? t : d->rt60High;
    if (t <= 0.0f) return KivReverbErrorLength;
    line->gain = powf(10.0f, (-3000.0f / t) * o);
    line->decayOn = 1;
    return 0;
}

int32_t kivReverbSetup(KivReverb* r, const KivReverbParameters* p, float rate, float* memory, uint64_t bytes) {
    if (r == nullptr || p == nullptr || memory == nullptr) return KivReverbErrorNull;
    Kiv::Ox7u::ScopedSseControl mode;
    int32_t result = kivReverbCheckParameters(p);
    if (result != 0) return result;
    KivReverbLayout layout;
    result = kivReverbGetLayout(p, rate, 0, &layout);
    if (result != 0) return result;
    if (layout.memoryBytes > bytes) return KivReverbErrorCapacity;
    memset(r, 0, sizeof(*r));
    r->parameters = *p;

    // Input equaliser.
    float fLow = p->lowShelfHz, fHigh = p->highShelfHz;
    if (fLow > fHigh) {
        const float f = fLow;
        fLow = fHigh;
        fHigh = f;
    }
    const float g = p->broadbandGainDb;
    const float lowGain = fminf(fmaxf(p->lowGainDb, g - 30.0f), g + 30.0f);
    const float highGain = fminf(fmaxf(p->highGainDb, g - 30.0f), g + 30.0f);
    r->broadbandFactor = powf(10.0f, g / 20.0f);
    for (int c = 0; c < 2; ++c) {
        ResetBiquad(r->lowShelf[c]);
        ResetBiquad(r->highShelf[c]);
        kivReverbDesignBiquad(&r->lowShelf[c], KivReverbLowShelf, rate, fLow, lowGain - g, 1.0f);
        kivReverbDesignBiquad(&r->highShelf[c], KivReverbHighShelf, rate, fHigh, highGain - g, 1.0f);
    }

    // Lines, matrix, gain vectors.
    const KivReverbDecayParameters decay{rate, p->rt60LowMs, p->lowCrossoverHz, p->rt60MidMs, p->highCrossoverHz,
                                         p->rt60HighMs};
    float* at = memory;
    const uint32_t lines = layout.lineCount;
    r->lineCount = lines;
    for (uint32_t i = 0; i < lines; ++i) {
        const uint32_t capacity = static_cast<uint32_t>(Round8(layout.lineLengths[i]));
        if (InitLine(r->lines[i], at, capacity, layout.lineLengths[i]) != 0) return KivReverbErrorCapacity;
        kivReverbSetDecay(&r->lines[i], &decay);
        r->lineLengths[i] = layout.lineLengths[i];
        at += capacity;
    }
    const float norm = 1.0f / sqrtf(static_cast<float>(lines));
    for (uint32_t i = 0; i < lines; ++i)
        for (uint32_t j = 0; j < lines; ++j)
            r->matrix[i][j] = (__builtin_popcount(i & j) & 1) ? -norm : norm;
    const int8_t* sl = lines == 4 ? kSignsL4 : lines == 8 ? kSignsL8 : kSignsL16;
    const int8_t* sr = lines == 4 ? kSignsR4 : lines == 8 ? kSignsR8 : kSignsR16;
    for (uint32_t i = 0; i < lines; ++i) {
        r->gL[i] = sl[i] * norm;
        r->gR[i] = sr[i] * norm;
    }

    // Output delays.
    const uint32_t outCapacity = static_cast<uint32_t>(Round8(layout.outputDelay));
    KivReverbDelayLine* outputs[2] = {&r->outputLeft, &r->outputRight};
    for (KivReverbDelayLine* line : outputs) {
        if (InitLine(*line, at, outCapacity, layout.outputDelay) != 0) return KivReverbErrorCapacity;
        kivReverbSetDecay(line, &decay);
        at += outCapacity;
    }
    r->tapLineOutputs = layout.tapLineOutputs;

    // Diffuser: single-band decay from the largest RT60.
    const float t = LargestRt60(p, false);
    const KivReverbDecayParameters single{rate, t, -1.0f, -1.0f, -1.0f, -1.0f};
    for (uint32_t k = 0; k < KivReverbDiffuserLines; ++k) {
        InitLine(r->diffuser[k], at, KivReverbDiffuserCapacity, kDiffuserLengths[k]);
        kivReverbSetDecay(&r->diffuser[k], &single);
        at += Round8(KivReverbDiffuserCapacity);
    }
    r->diffuserCoefficient = kDiffuserCoefficient;

    // Side high-pass.
    ResetBiquad(r->sideHighPass);
    r->sideHighPassOn = p->sideHighPassHz > 0.0f && p->sideHighPassHz <= rate / 2.0f;
    if (r->sideHighPassOn) kivReverbDesignBiquad(&r->sideHighPass, KivReverbHighPass, rate, p->sideHighPassHz, 0, 1);

    r->sampleRate = rate;
    kivReverbClear(r);
    return 0;
}

int32_t kivReverbClear(KivReverb* r) {
    if (r == nullptr) return KivReverbErrorNull;
    for (uint32_t i = 0; i < r->lineCount; ++i) ClearLine(r->lines[i]);
    ClearLine(r->outputLeft);
    ClearLine(r->outputRight);
    for (auto& line : r->diffuser) ClearLine(line);
    for (int c = 0; c < 2; ++c) {
        r->lowShelf[c].s1 = r->lowShelf[c].s2 = 0.0f;
        r->highShelf[c].s1 = r->highShelf[c].s2 = 0.0f;
    }
    r->sideHighPass.s1 = r->sideHighPass.s2 = 0.0f;
    memset(r->y, 0, sizeof(r->y));
    return 0;
}

void kivReverbRunBaseline(KivReverb* r, float* left, float* right, uint32_t frames) {
    ReverbRun(*r, left, right, frames);
}

int32_t kivReverbProcess(KivReverb* r, float* left, float* right, uint32_t frames) {
    if (r == nullptr || left == nullptr || right == nullptr) return KivReverbErrorNull;
    if (!(r->sampleRate > 0.0f)) return KivReverbErrorParameter;
    Kiv::Ox7u::ScopedSseControl mode;
    if ((Kiv::Ox7u::CpuFeatureWord() & Kiv::Ox7u::kCpuAvx2) != 0) {
        kivReverbRunAvx2(r, left, right, frames);
    } else {
        kivReverbRunBaseline(r, left, right, frames);
    }
    return 0;
}

}  // extern "C"
