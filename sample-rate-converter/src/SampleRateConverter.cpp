// Windowed-sinc sample-rate converter. The output instants are tracked with an
// exact integer phase (units of 1/L input samples, L = outRate / gcd), so the
// output count never drifts and needs no correction. Every call consumes its
// whole input block; input whose output does not fit the output block stays in
// the ring and is converted on the next call.
#include "kiv/sample-rate-converter/SampleRateConverter.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <numeric>

#include "kiv/dsp/FloatArrays.h"

namespace KivSampleRateConverter_1 {

struct KivSampleRateConverterInst {
    KivSampleRateConverterConfig config;
    std::uint64_t marker;
    std::int32_t tableLength;
    std::int32_t taps;
    std::uint32_t halfWidth;
    std::uint32_t capacity;
    float* window;
    float* kernel;
    float* difference;
    float* weights;
    float* rings;
    float ratio;
    float tableScale;  // table points per input sample of tap offset
    std::int64_t step;       // L: phase units per input sample
    std::int64_t outStep;    // phase units per output sample
    std::int64_t latency;
    std::int64_t produced;   // output frames since the last rebase
    std::int64_t pushed;     // input frames since the last rebase
    std::uint32_t writeSlot;
    std::uint32_t down;
};

}  // namespace KivSampleRateConverter_1

namespace {

using namespace KivSampleRateConverter_1;

constexpr std::uint64_t kMarker = 0xC0FFEE;
constexpr std::size_t kHeaderSize = 192;
static_assert(sizeof(KivSampleRateConverterInst) <= kHeaderSize, "converter header outgrew its space");

constexpr std::uint64_t RoundUp32(std::uint64_t x) { return (x + 31u) & ~std::uint64_t{31}; }

bool Aligned(const void* p) { return (reinterpret_cast<std::uintptr_t>(p) & 31u) == 0; }

std::uint32_t TableLength(const KivSampleRateConverterParameters& p) {
    const std::uint32_t n = p.halfLength * p.oversampling;
    return (n % 2u == 0u) ? n + 1u : n;
}

std::uint32_t GetConverterHalfWidth(std::uint32_t inRate, std::uint32_t outRate, std::uint32_t halfLength) {
    if (inRate == outRate) return 0;
    if (inRate < outRate) return halfLength;
    return static_cast<std::uint32_t>(
        std::ceil(static_cast<float>(inRate) * static_cast<float>(halfLength) / static_cast<float>(outRate)));
}

KivSampleRateConverterResult CheckParameters(const KivSampleRateConverterParameters& p) {
    if (p.halfLength < 2 || p.halfLength > 100) return kivSrcBadHalfLength;
    if (p.oversampling < 32 || p.oversampling > 2048) return kivSrcBadOversampling;
    if (!(p.kaiserBeta >= 1.0f && p.kaiserBeta <= 25.0f)) return kivSrcBadKaiserBeta;
    return kivSrcSuccess;
}

bool RateOk(std::uint32_t r) { return r >= 1000 && r <= 192000; }
bool BlockOk(std::uint32_t b) { return b >= 32 && b <= 4096; }

KivSampleRateConverterResult CheckConverterConfig(const KivSampleRateConverterConfig* c) {
    if (c == nullptr) return kivSrcNullArgument;
    if (!RateOk(c->inRate) || !RateOk(c->outRate)) return kivSrcBadRate;
    if (!BlockOk(c->inBlock) || !BlockOk(c->outBlock)) return kivSrcBadBlock;
    std::uint32_t expected = 0;
    kivSampleRateConverterComputeOutputBlockSize(c->inRate, c->inBlock, c->outRate, &expected);
    if (c->outBlock != expected) return kivSrcBadOutBlock;
    if (c->channels == 0) return kivSrcNoChannels;
    if (c->outChannels != c->channels) return kivSrcChannelMismatch;
    return CheckParameters(c->parameters);
}

// Abramowitz and Stegun 9.8.1 and 9.8.2.
double BesselI0(double x) {
    const double ax = std::fabs(static_cast<double>(static_cast<float>(x)));
    if (ax < 3.75) {
        const double t = (x / 3.75) * (x / 3.75);
        return 1.0 + t * (3.5156229 + t * (3.0899424 + t * (1.2067492 + t * (0.2659732 + t * (0.0360768 + t * 0.0045813)))));
    }
    const double t = 3.75 / std::fabs(x);
    const double p = 0.39894228 + t * (0.01328592 + t * (0.00225319 + t * (-0.00157565 + t * (0.00916281 +
                     t * (-0.02057706 + t * (0.02635537 + t * (-0.01647633 + t * 0.00392377)))))));
    return p * std::exp(std::fabs(x)) / std::sqrt(std::fabs(x));
}

// Right half, centre outward, of a symmetric Kaiser window of 2n - 1 points.
void KaiserWindowHalf(float* w, std::int32_t n, double beta) {
    const double norm = BesselI0(beta);
    for (std::int32_t k = 0; k < n; ++k) {
        const double x = static_cast<double>(k) / static_cast<double>(n - 1);
        const double s = std::sqrt(std::fmax(0.0, 1.0 - x * x));
        w[k] = static_cast<float>(BesselI0(beta * s) / norm);
    }
}

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && (a < 0)) --q;
    return q;
}

void ResetSignalState(KivSampleRateConverterInst* s) {
    std::memset(s->rings, 0, sizeof(float) * s->capacity * s->config.channels);
    std::memset(s->weights, 0, sizeof(float) * static_cast<std::size_t>(s->taps));
    s->produced = 0;
    s->pushed = 0;
    s->writeSlot = 0;
}

// Output frame `index` of the stream sits at input position (index - latency) * outStep / step.
void Emit(KivSampleRateConverterInst* s, std::int64_t index, float** out, std::uint32_t frame) {
    const std::int64_t pos = (index - s->latency) * s->outStep;
    const std::int64_t n = FloorDiv(pos, s->step);
    const double phase = static_cast<double>(pos - n * s->step) / static_cast<double>(s->step);
    const std::int32_t taps = s->taps;
    const std::int32_t w = static_cast<std::int32_t>(s->halfWidth);
    const std::int32_t len = s->tableLength;
    const float gain = s->down ? s->ratio : 1.0f;
    for (std::int32_t k = 0; k < taps; ++k) {
        const float r = static_cast<float>(std::fabs(static_cast<double>(k - w) - phase)) * s->tableScale;
        const std::int32_t i = static_cast<std::int32_t>(r);
        s->weights[k] = (i >= len) ? 0.0f : ((r - static_cast<float>(i)) * s->difference[i] + s->kernel[i]) * gain;
    }
    // The first tap is input sample n - W; the next input sample to arrive is `pushed`.
    const std::uint32_t cap = s->capacity;
    const std::uint32_t back = static_cast<std::uint32_t>(s->pushed - (n - w));
    const std::uint32_t first = (s->writeSlot + cap - back) % cap;
    const std::uint32_t run1 = (cap - first < static_cast<std::uint32_t>(taps)) ? cap - first : static_cast<std::uint32_t>(taps);
    for (std::uint32_t ch = 0; ch < s->config.channels; ++ch) {
        const float* ring = s->rings + static_cast<std::size_t>(ch) * cap;
        float acc = 0.0f;
        for (std::uint32_t k = 0; k < run1; ++k) acc += s->weights[k] * ring[first + k];
        for (std::uint32_t k = run1; k < static_cast<std::uint32_t>(taps); ++k) acc += s->weights[k] * ring[k - run1];
        out[ch][frame] = acc;
    }
}

}  // namespace

namespace KivSampleRateConverter_1 {

KivSampleRateConverterResult kivSampleRateConverterComputeOutputBlockSize(std::uint32_t inRate, std::uint32_t inBlock,
                                                                         std::uint32_t outRate,
                                                                         std::uint32_t* outBlock) {
    if (outBlock == nullptr) return kivSrcNullArgument;
    if (!RateOk(inRate) || !RateOk(outRate)) return kivSrcBadRate;
    if (!BlockOk(inBlock)) return kivSrcBadBlock;
    const float product = (static_cast<float>(outRate) / static_cast<float>(inRate)) * static_cast<float>(inBlock);
    *outBlock = static_cast<std::uint32_t>(std::ceil(product));
    return kivSrcSuccess;
}

KivSampleRateConverterResult kivSampleRateConverterGetDefaultParameters(KivSampleRateConverterParameters* parameters) {
    if (parameters == nullptr) return kivSrcNullArgument;
    parameters->halfLength = 10;
    parameters->oversampling = 512;
    parameters->kaiserBeta = 5.0f;
    return kivSrcSuccess;
}

KivSampleRateConverterResult kivSampleRateConverterGetInstanceSize(const KivSampleRateConverterConfig* config,
                                                                  std::uint64_t* size) {
    const KivSampleRateConverterResult check = CheckConverterConfig(config);
    if (check != kivSrcSuccess) return check;
    if (size == nullptr) return kivSrcNullArgument;
    const std::uint64_t n = TableLength(config->parameters);
    const std::uint64_t ch = config->channels;
    const std::uint64_t w = GetConverterHalfWidth(config->inRate, config->outRate, config->parameters.halfLength);
    const std::uint64_t t = 2 * w + 1;
    *size = kHeaderSize + 3 * RoundUp32(4 * n) + RoundUp32(4 * ch) + 2 * RoundUp32(4 * ch * t) + RoundUp32(24 * ch) +
            32 * ch * w;
    return kivSrcSuccess;
}

KivSampleRateConverterResult kivSampleRateConverterInit(KivSampleRateConverterInst* inst,
                                                       const KivSampleRateConverterConfig* config) {
    if (inst == nullptr || config == nullptr) return kivSrcNullArgument;
    if (!Aligned(inst)) return kivSrcMisaligned;
    if (inst->marker == kMarker) return kivSrcAlreadyInitialised;
    inst->marker = 0;
    const KivSampleRateConverterResult check = CheckConverterConfig(config);
    if (check != kivSrcSuccess) return check;

    KivSampleRateConverterInst* s = inst;
    s->config = *config;
    const KivSampleRateConverterConfig& c = s->config;
    const std::uint32_t w = GetConverterHalfWidth(c.inRate, c.outRate, c.parameters.halfLength);
    s->halfWidth = w;
    s->taps = static_cast<std::int32_t>(2 * w + 1);
    s->capacity = 8 * w;
    s->tableLength = static_cast<std::int32_t>(TableLength(c.parameters));
    s->ratio = static_cast<float>(c.outRate) / static_cast<float>(c.inRate);
    s->down = c.inRate > c.outRate ? 1u : 0u;
    s->tableScale = static_cast<float>(c.parameters.oversampling) * (s->down ? s->ratio : 1.0f);
    const std::int64_t g = std::gcd(static_cast<std::int64_t>(c.inRate), static_cast<std::int64_t>(c.outRate));
    s->step = c.outRate / g;
    s->outStep = c.inRate / g;
    if (c.inRate == c.outRate) {
        s->latency = 0;
    } else if (c.inRate < c.outRate) {
        s->latency = static_cast<std::int64_t>(s->ratio * static_cast<float>(c.parameters.halfLength) * 2.0f + 2.0f);
    } else {
        s->latency = 2 * static_cast<std::int64_t>(c.parameters.halfLength) + 1;
    }

    const std::size_t n = static_cast<std::size_t>(s->tableLength);
    const std::size_t ch = c.channels;
    const std::size_t taps = static_cast<std::size_t>(s->taps);
    unsigned char* p = reinterpret_cast<unsigned char*>(inst) + kHeaderSize;
    s->window = reinterpret_cast<float*>(p);
    p += RoundUp32(4 * n);
    s->kernel = reinterpret_cast<float*>(p);
    p += RoundUp32(4 * n);
    s->difference = reinterpret_cast<float*>(p);
    p += RoundUp32(4 * n);
    p += RoundUp32(4 * ch);  // phase region of the published layout; the phase is shared and kept in the header
    s->weights = reinterpret_cast<float*>(p);
    p += 2 * RoundUp32(4 * ch * taps) + RoundUp32(24 * ch);
    s->rings = reinterpret_cast<float*>(p);

    const std::int32_t len = s->tableLength;
    KaiserWindowHalf(s->window, len, static_cast<double>(c.parameters.kaiserBeta));
    const float step = (1.0f / static_cast<float>(c.parameters.oversampling)) * 3.14159265358979f;
    s->kernel[0] = 1.0f;
    for (std::int32_t i = 1; i < len; ++i) {
        const float x = static_cast<float>(i) * step;
        s->kernel[i] = static_cast<float>(std::sin(static_cast<double>(x))) / x * s->window[i];
    }
    for (std::int32_t i = 0; i + 1 < len; ++i) s->difference[i] = s->kernel[i + 1] - s->kernel[i];
    s->difference[len - 1] = -s->kernel[len - 1];
    if (w > 0) ResetSignalState(s);
    s->marker = kMarker;
    return kivSrcSuccess;
}

KivSampleRateConverterResult kivSampleRateConverterProcess(KivSampleRateConverterInst* inst, float** in, float** out,
                                                          std::uint32_t* frames) {
    if (inst == nullptr || in == nullptr || out == nullptr || frames == nullptr) return kivSrcNullArgument;
    if (!Aligned(inst)) return kivSrcMisaligned;
    if (inst->marker != kMarker) return kivSrcNotInitialised;
    KivSampleRateConverterInst* s = inst;
    const std::uint32_t channels = s->config.channels;
    const std::uint32_t inBlock = s->config.inBlock;
    const std::uint32_t outBlock = s->config.outBlock;
    if (s->halfWidth == 0) {
        for (std::uint32_t ch = 0; ch < channels; ++ch) ::CopyFloats(in[ch], out[ch], inBlock);
        *frames = inBlock;
        return kivSrcSuccess;
    }
    const std::int64_t w = s->halfWidth;
    const std::int64_t cap = s->capacity;
    std::uint32_t j = 0;
    std::uint32_t b = 0;
    for (;;) {
        // Every output instant whose time the input has reached.
        while (b < outBlock && s->produced * s->outStep < s->pushed * s->step) {
            const std::int64_t n = FloorDiv((s->produced - s->latency) * s->outStep, s->step);
            if (n + w > s->pushed - 1) break;  // its last tap has not arrived
            Emit(s, s->produced, out, b);
            ++s->produced;
            ++b;
        }
        if (j == inBlock) break;
        const std::int64_t oldest = FloorDiv((s->produced - s->latency) * s->outStep, s->step) - w;
        if (s->pushed - cap >= oldest) {
            // Only when the output block is below the mean rate: the ring cannot
            // keep the next instant's taps, so that frame is skipped.
            ++s->produced;
            continue;
        }
        for (std::uint32_t ch = 0; ch < channels; ++ch) s->rings[static_cast<std::size_t>(ch) * s->capacity + s->writeSlot] = in[ch][j];
        s->writeSlot = (s->writeSlot + 1 == s->capacity) ? 0 : s->writeSlot + 1;
        ++s->pushed;
        ++j;
    }
    // Rebase the counters by whole periods of the rate ratio (slots are relative).
    const std::int64_t periods = std::min(s->produced / s->step, s->pushed / s->outStep);
    if (periods > 0) {
        s->produced -= periods * s->step;
        s->pushed -= periods * s->outStep;
    }
    *frames = b;
    return kivSrcSuccess;
}

KivSampleRateConverterResult kivSampleRateConverterFlush(KivSampleRateConverterInst* inst) {
    if (inst == nullptr) return kivSrcNullArgument;
    if (inst->marker != kMarker) return kivSrcNotInitialised;
    if (inst->halfWidth > 0) ResetSignalState(inst);
    return kivSrcSuccess;
}

KivSampleRateConverterResult kivSampleRateConverterGetCurrentLatency(KivSampleRateConverterInst* inst,
                                                                    std::int32_t* latency) {
    if (inst == nullptr || latency == nullptr) return kivSrcNullArgument;
    if (inst->marker != kMarker) return kivSrcNotInitialised;
    *latency = static_cast<std::int32_t>(inst->latency);
    return kivSrcSuccess;
}

KivSampleRateConverterResult kivSampleRateConverterGetParameters(KivSampleRateConverterInst* inst,
                                                                KivSampleRateConverterParameters* parameters) {
    if (inst == nullptr || parameters == nullptr) return kivSrcNullArgument;
    if (inst->marker != kMarker) return kivSrcNotInitialised;
    *parameters = inst->config.parameters;
    return kivSrcSuccess;
}

KivSampleRateConverterResult kivSampleRateConverterRelease(KivSampleRateConverterInst* inst) {
    if (inst == nullptr) return kivSrcNullArgument;
    if (inst->marker != kMarker) return kivSrcNotInitialised;
    inst->marker = 0;
    return kivSrcSuccess;
}

}  // namespace KivSampleRateConverter_1
