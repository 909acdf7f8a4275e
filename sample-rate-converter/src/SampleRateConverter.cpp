// Windowed-sinc sample-rate converter. The output instants are tracked with an
// exact integer phase (units of 1/L input samples, L = outRate / gcd), so the
// output count never drifts and needs no correction. Every call consumes its
// whole input block; input whose output does not fit the output block stays in
// the history and is converted on the next call. When the L phases' tap
// weights fit the window table's place (the window is needed only to build the
// kernel), Init computes them once; otherwise each frame computes its own.
// An output frame is one dot product per channel over contiguous samples,
// every channel against the same weights: frames whose taps reach back before
// the block read a bridge of the history followed by the block's head.
// Process and Flush allocate nothing, take no lock and make no system call;
// the conversion loops run with AVX2 and FMA where the processor has them.
#include "kiv/sample-rate-converter/SampleRateConverter.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <numeric>

#include <immintrin.h>

#include "kiv/dsp/FloatArrays.h"

namespace KivSampleRateConverter_1 {

struct KivSampleRateConverterInst {
    KivSampleRateConverterConfig config;
    std::int32_t span;  // taps rounded up to a multiple of 4; the weights lead with span - taps zeros
    std::uint64_t marker;
    std::int32_t tableLength;
    std::int32_t taps;
    std::uint32_t halfWidth;
    std::uint32_t history;  // input samples kept before the block, per channel
    float* window;
    float* kernel;
    float* difference;
    float* weights;       // one frame's weights when they are computed per frame
    float* bridges;       // per channel: the history, then room for the block's head
    float* phaseWeights;  // tap weights per phase, or null: computed per frame
    float ratio;
    float tableScale;  // table points per input sample of tap offset
    std::int64_t step;       // L: phase units per input sample
    std::int64_t outStep;    // phase units per output sample
    std::int64_t nextN;      // input sample n of the next output frame's position n + nextP / step
    std::int32_t nextP;
    std::int32_t stepQuotient;   // outStep = stepQuotient * step + stepRemainder
    std::int32_t stepRemainder;
    std::int32_t latency;
    std::int64_t produced;   // output frames since the last rebase
    std::int64_t pushed;     // input frames since the last rebase
    std::uint32_t bridgeStride;  // floats from one channel's bridge to the next
    std::uint32_t down;
    std::uint32_t level;  // KivSampleRateConverterLevels::Level of the conversion loops
};

}  // namespace KivSampleRateConverter_1

namespace {

using namespace KivSampleRateConverter_1;
using KivSampleRateConverterLevels::Level;

constexpr std::uint64_t kMarker = 0xC0FFEE;
constexpr std::size_t kHeaderSize = 192;
static_assert(sizeof(KivSampleRateConverterInst) <= kHeaderSize, "converter header outgrew its space");

constexpr std::uint64_t RoundUp32(std::uint64_t x) { return (x + 31u) & ~std::uint64_t{31}; }

bool Aligned(const void* p) { return (reinterpret_cast<std::uintptr_t>(p) & 31u) == 0; }

bool ProcessorHasAvx2Fma() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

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

std::int64_t CeilDiv(std::int64_t a, std::int64_t b) { return -FloorDiv(-a, b); }

// Position of the output frame `produced` (frame index - latency, in input
// samples): n + p / step.
void LocateNext(KivSampleRateConverterInst* s) {
    const std::int64_t pos = (s->produced - s->latency) * s->outStep;
    s->nextN = FloorDiv(pos, s->step);
    s->nextP = static_cast<std::int32_t>(pos - s->nextN * s->step);
}

// Without a branch: the wrap of the phase follows the rate ratio's pattern.
inline void AdvanceNext(KivSampleRateConverterInst* s) {
    ++s->produced;
    const std::int32_t p = s->nextP + s->stepRemainder;
    const std::int32_t wrap = p >= s->step ? 1 : 0;
    s->nextP = p - wrap * static_cast<std::int32_t>(s->step);
    s->nextN += s->stepQuotient + wrap;
}

void ResetSignalState(KivSampleRateConverterInst* s) {
    std::memset(s->bridges, 0, sizeof(float) * s->bridgeStride * s->config.channels);
    std::memset(s->weights, 0, sizeof(float) * static_cast<std::size_t>(s->span));
    s->produced = 0;
    s->pushed = 0;
    LocateNext(s);
}

// First input sample a frame at input sample n reads: its first tap, less the
// leading zero weights.
inline std::int64_t FirstRead(const KivSampleRateConverterInst* s, std::int64_t n) {
    return n - static_cast<std::int64_t>(s->halfWidth) - (s->span - s->taps);
}

// The tap weights of phase p / step (0 <= p < step) into `weights`, after
// span - taps leading zeros.
void PhaseWeights(const KivSampleRateConverterInst* s, std::int64_t p, float* weights) {
    const double phase = static_cast<double>(p) / static_cast<double>(s->step);
    const std::int32_t w = static_cast<std::int32_t>(s->halfWidth);
    const std::int32_t len = s->tableLength;
    const std::int32_t lead = s->span - s->taps;
    const float gain = s->down ? s->ratio : 1.0f;
    for (std::int32_t k = 0; k < lead; ++k) weights[k] = 0.0f;
    for (std::int32_t k = 0; k < s->taps; ++k) {
        const float r = static_cast<float>(std::fabs(static_cast<double>(k - w) - phase)) * s->tableScale;
        const std::int32_t i = static_cast<std::int32_t>(r);
        weights[lead + k] =
            (i >= len) ? 0.0f : ((r - static_cast<float>(i)) * s->difference[i] + s->kernel[i]) * gain;
    }
}

// Where a frame's samples lie: channel c's sample i at base(c) + (i - origin).
struct BlockSamples {
    float* const* in;
    std::int64_t origin;
    const float* base(std::uint32_t c) const { return in[c]; }
};
struct BridgeSamples {
    const float* bridges;
    std::uint32_t stride;
    std::int64_t origin;
    const float* base(std::uint32_t c) const { return bridges + static_cast<std::size_t>(c) * stride; }
};

// Baseline (SSE2) loops: four-wide partial sums, stereo pairs sharing the weight loads.

float Dot(const float* w, const float* x, std::uint32_t n) {
    __m128 acc = _mm_setzero_ps();
    for (std::uint32_t k = 0; k < n; k += 4) acc = _mm_add_ps(acc, _mm_mul_ps(_mm_loadu_ps(w + k), _mm_loadu_ps(x + k)));
    acc = _mm_add_ps(acc, _mm_movehl_ps(acc, acc));
    acc = _mm_add_ss(acc, _mm_shuffle_ps(acc, acc, 1));
    return _mm_cvtss_f32(acc);
}

void Dot2(const float* w, const float* x0, const float* x1, std::uint32_t n, float* y0, float* y1) {
    __m128 acc0 = _mm_setzero_ps();
    __m128 acc1 = _mm_setzero_ps();
    for (std::uint32_t k = 0; k < n; k += 4) {
        const __m128 wk = _mm_loadu_ps(w + k);
        acc0 = _mm_add_ps(acc0, _mm_mul_ps(wk, _mm_loadu_ps(x0 + k)));
        acc1 = _mm_add_ps(acc1, _mm_mul_ps(wk, _mm_loadu_ps(x1 + k)));
    }
    // (a0 + a2, b0 + b2, a1 + a3, b1 + b3), then the two halves added.
    __m128 sum = _mm_add_ps(_mm_unpacklo_ps(acc0, acc1), _mm_unpackhi_ps(acc0, acc1));
    sum = _mm_add_ps(sum, _mm_movehl_ps(sum, sum));
    *y0 = _mm_cvtss_f32(sum);
    *y1 = _mm_cvtss_f32(_mm_shuffle_ps(sum, sum, 1));
}

// Four sums of four lanes each: (sum a, sum b, sum c, sum d).
inline __m128 Sum4x4(__m128 a, __m128 b, __m128 c, __m128 d) {
    _MM_TRANSPOSE4_PS(a, b, c, d);
    return _mm_add_ps(_mm_add_ps(a, b), _mm_add_ps(c, d));
}

// Four consecutive frames with precomputed weights: weights w[f], reads from
// sample offset o[f] of every channel; the four sums of a channel are stored
// at once.
template <class Samples>
void FourFramesBaseline(const float* const* w, const std::size_t* o, std::uint32_t span, std::uint32_t channels,
                        const Samples& x, float** out, std::uint32_t b) {
    std::uint32_t c = 0;
    for (; c + 2 <= channels; c += 2) {
        const float* x0 = x.base(c);
        const float* x1 = x.base(c + 1);
        __m128 a0 = _mm_setzero_ps(), a1 = a0, a2 = a0, a3 = a0, b0 = a0, b1 = a0, b2 = a0, b3 = a0;
        for (std::uint32_t k = 0; k < span; k += 4) {
            const __m128 w0 = _mm_loadu_ps(w[0] + k), w1 = _mm_loadu_ps(w[1] + k);
            const __m128 w2 = _mm_loadu_ps(w[2] + k), w3 = _mm_loadu_ps(w[3] + k);
            a0 = _mm_add_ps(a0, _mm_mul_ps(w0, _mm_loadu_ps(x0 + o[0] + k)));
            b0 = _mm_add_ps(b0, _mm_mul_ps(w0, _mm_loadu_ps(x1 + o[0] + k)));
            a1 = _mm_add_ps(a1, _mm_mul_ps(w1, _mm_loadu_ps(x0 + o[1] + k)));
            b1 = _mm_add_ps(b1, _mm_mul_ps(w1, _mm_loadu_ps(x1 + o[1] + k)));
            a2 = _mm_add_ps(a2, _mm_mul_ps(w2, _mm_loadu_ps(x0 + o[2] + k)));
            b2 = _mm_add_ps(b2, _mm_mul_ps(w2, _mm_loadu_ps(x1 + o[2] + k)));
            a3 = _mm_add_ps(a3, _mm_mul_ps(w3, _mm_loadu_ps(x0 + o[3] + k)));
            b3 = _mm_add_ps(b3, _mm_mul_ps(w3, _mm_loadu_ps(x1 + o[3] + k)));
        }
        _mm_storeu_ps(out[c] + b, Sum4x4(a0, a1, a2, a3));
        _mm_storeu_ps(out[c + 1] + b, Sum4x4(b0, b1, b2, b3));
    }
    if (c < channels) {
        const float* x0 = x.base(c);
        __m128 a0 = _mm_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
        for (std::uint32_t k = 0; k < span; k += 4) {
            a0 = _mm_add_ps(a0, _mm_mul_ps(_mm_loadu_ps(w[0] + k), _mm_loadu_ps(x0 + o[0] + k)));
            a1 = _mm_add_ps(a1, _mm_mul_ps(_mm_loadu_ps(w[1] + k), _mm_loadu_ps(x0 + o[1] + k)));
            a2 = _mm_add_ps(a2, _mm_mul_ps(_mm_loadu_ps(w[2] + k), _mm_loadu_ps(x0 + o[2] + k)));
            a3 = _mm_add_ps(a3, _mm_mul_ps(_mm_loadu_ps(w[3] + k), _mm_loadu_ps(x0 + o[3] + k)));
        }
        _mm_storeu_ps(out[c] + b, Sum4x4(a0, a1, a2, a3));
    }
}

// The next four frames' weights and read offsets when all four are due
// (their first reads before `readLimit`, last taps at or before
// `lastSample`): the instance then stands after them. False, and no change,
// otherwise.
template <class Samples>
bool NextFourFrames(KivSampleRateConverterInst* s, const Samples& x, std::int64_t readLimit, std::int64_t lastSample,
                    const float** weights, std::size_t* offsets) {
    const std::size_t span = static_cast<std::size_t>(s->span);
    const std::int64_t n0 = s->nextN;
    const std::int32_t p0 = s->nextP;
    const std::int64_t produced0 = s->produced;
    for (int f = 0; f < 4; ++f) {
        weights[f] = s->phaseWeights + static_cast<std::size_t>(s->nextP) * span;
        offsets[f] = static_cast<std::size_t>(FirstRead(s, s->nextN) - x.origin);
        if (f < 3) AdvanceNext(s);
    }
    // Frames advance monotonically: the fourth being due means all four are.
    if (FirstRead(s, s->nextN) >= readLimit || s->nextN + static_cast<std::int64_t>(s->halfWidth) > lastSample) {
        s->nextN = n0;
        s->nextP = p0;
        s->produced = produced0;
        return false;
    }
    AdvanceNext(s);
    return true;
}

// Frames [b, count) while their first read lies before `readLimit` and their
// last tap at or before `lastSample`; returns the new b. Four frames at a
// time where the weights are at hand, their sums of a channel reduced
// together.
template <class Samples>
std::uint32_t FramesBaseline(KivSampleRateConverterInst* s, const Samples& x, std::int64_t readLimit,
                             std::int64_t lastSample, float** out, std::uint32_t b, std::uint32_t count) {
    const std::uint32_t span = static_cast<std::uint32_t>(s->span);
    const std::uint32_t channels = s->config.channels;
    const std::int64_t w = s->halfWidth;
    const float* four[4];
    std::size_t offsets[4];
    while (s->phaseWeights != nullptr && b + 4 <= count && NextFourFrames(s, x, readLimit, lastSample, four, offsets)) {
        FourFramesBaseline(four, offsets, span, channels, x, out, b);
        b += 4;
    }
    for (; b < count; ++b) {
        const std::int64_t first = FirstRead(s, s->nextN);
        if (first >= readLimit || s->nextN + w > lastSample) break;
        const float* weights = s->weights;
        if (s->phaseWeights != nullptr) {
            weights = s->phaseWeights + static_cast<std::size_t>(s->nextP) * span;
        } else {
            PhaseWeights(s, s->nextP, s->weights);
        }
        const std::size_t offset = static_cast<std::size_t>(first - x.origin);
        std::uint32_t c = 0;
        for (; c + 2 <= channels; c += 2)
            Dot2(weights, x.base(c) + offset, x.base(c + 1) + offset, span, &out[c][b], &out[c + 1][b]);
        if (c < channels) out[c][b] = Dot(weights, x.base(c) + offset, span);
        AdvanceNext(s);
    }
    return b;
}

// AVX2 and FMA loops: eight-wide partial sums (a four-wide step for the rest
// of the span), stereo pairs sharing the weight loads.

// Eight floats, or four and four zeros when `half` (the last step of a span
// that is not a multiple of eight).
__attribute__((target("avx2,fma"))) inline __m256 Load8(const float* p, bool half) {
    return half ? _mm256_zextps128_ps256(_mm_loadu_ps(p)) : _mm256_loadu_ps(p);
}

__attribute__((target("avx2,fma"))) inline __m128 Sum8x2(__m256 a, __m256 b) {
    // (a01, a23, b01, b23 | a45, a67, b45, b67), halves added, then (a, b, a, b).
    const __m256 h = _mm256_hadd_ps(a, b);
    const __m128 q = _mm_add_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1));
    return _mm_hadd_ps(q, q);
}

__attribute__((target("avx2,fma"))) void Dot2Avx2(const float* w, const float* x0, const float* x1, std::uint32_t n,
                                                  float* y0, float* y1) {
    __m256 acc0 = _mm256_setzero_ps();
    __m256 acc1 = _mm256_setzero_ps();
    std::uint32_t k = 0;
    for (; k + 8 <= n; k += 8) {
        const __m256 wk = _mm256_loadu_ps(w + k);
        acc0 = _mm256_fmadd_ps(wk, _mm256_loadu_ps(x0 + k), acc0);
        acc1 = _mm256_fmadd_ps(wk, _mm256_loadu_ps(x1 + k), acc1);
    }
    if (k < n) {
        const __m256 wk = Load8(w + k, true);
        acc0 = _mm256_fmadd_ps(wk, Load8(x0 + k, true), acc0);
        acc1 = _mm256_fmadd_ps(wk, Load8(x1 + k, true), acc1);
    }
    const __m128 sum = Sum8x2(acc0, acc1);
    *y0 = _mm_cvtss_f32(sum);
    *y1 = _mm_cvtss_f32(_mm_shuffle_ps(sum, sum, 1));
}

__attribute__((target("avx2,fma"))) float DotAvx2(const float* w, const float* x, std::uint32_t n) {
    __m256 acc = _mm256_setzero_ps();
    std::uint32_t k = 0;
    for (; k + 8 <= n; k += 8) acc = _mm256_fmadd_ps(_mm256_loadu_ps(w + k), _mm256_loadu_ps(x + k), acc);
    if (k < n) acc = _mm256_fmadd_ps(Load8(w + k, true), Load8(x + k, true), acc);
    return _mm_cvtss_f32(Sum8x2(acc, acc));
}

// PhaseWeights eight taps at a time: tap k's table position |k - W - phase| *
// scale, the table point below it and the one-step interpolation.
__attribute__((target("avx2,fma"))) void PhaseWeightsAvx2(const KivSampleRateConverterInst* s, std::int64_t p,
                                                          float* weights) {
    const std::int32_t lead = s->span - s->taps;
    const float gain = s->down ? s->ratio : 1.0f;
    const float phase = static_cast<float>(static_cast<double>(p) / static_cast<double>(s->step));
    const __m256 scale = _mm256_set1_ps(s->tableScale);
    const __m256 vgain = _mm256_set1_ps(gain);
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    const __m256i last = _mm256_set1_epi32(s->tableLength - 1);
    // Offset of weight j (lead zeros first): j - lead - W - phase.
    const __m256 origin = _mm256_set1_ps(-static_cast<float>(lead + static_cast<std::int32_t>(s->halfWidth)) - phase);
    const __m256 ramp = _mm256_setr_ps(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i leadV = _mm256_set1_epi32(lead);
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const std::int32_t span = s->span;
    for (std::int32_t j = 0; j < span; j += 8) {
        const __m256 offset = _mm256_add_ps(_mm256_add_ps(ramp, _mm256_set1_ps(static_cast<float>(j))), origin);
        const __m256 r = _mm256_mul_ps(_mm256_and_ps(offset, magnitude), scale);
        const __m256i i = _mm256_cvttps_epi32(r);
        const __m256i inside = _mm256_andnot_si256(_mm256_cmpgt_epi32(i, last),
                                                   _mm256_cmpgt_epi32(_mm256_add_epi32(lanes, _mm256_set1_epi32(j)),
                                                                      _mm256_sub_epi32(leadV, _mm256_set1_epi32(1))));
        const __m256i at = _mm256_min_epi32(i, last);
        const __m256 h = _mm256_i32gather_ps(s->kernel, at, 4);
        const __m256 d = _mm256_i32gather_ps(s->difference, at, 4);
        const __m256 value = _mm256_mul_ps(_mm256_fmadd_ps(_mm256_sub_ps(r, _mm256_cvtepi32_ps(i)), d, h), vgain);
        const __m256 kept = _mm256_and_ps(value, _mm256_castsi256_ps(inside));
        if (j + 8 <= span) {
            _mm256_storeu_ps(weights + j, kept);
        } else {
            _mm_storeu_ps(weights + j, _mm256_castps256_ps128(kept));
        }
    }
}

// Four sums of eight lanes each: (sum a, sum b, sum c, sum d).
__attribute__((target("avx2,fma"))) inline __m128 Sum8x4(__m256 a, __m256 b, __m256 c, __m256 d) {
    const __m256 h = _mm256_hadd_ps(_mm256_hadd_ps(a, b), _mm256_hadd_ps(c, d));
    return _mm_add_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1));
}

// Four consecutive frames with precomputed weights: weights w[f], reads from
// sample offset o[f] of every channel; the four sums of a channel are stored
// at once.
// kSpan: the span when known at compile time (the loops then unroll), else 0.
template <std::uint32_t kSpan, class Samples>
__attribute__((target("avx2,fma"))) void FourFramesAvx2(const float* const* w, const std::size_t* o,
                                                        std::uint32_t spanAtRunTime, std::uint32_t channels,
                                                        const Samples& x, float** out, std::uint32_t b) {
    const std::uint32_t span = kSpan != 0 ? kSpan : spanAtRunTime;
    std::uint32_t c = 0;
    for (; c + 2 <= channels; c += 2) {
        const float* x0 = x.base(c);
        const float* x1 = x.base(c + 1);
        __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0, b0 = a0, b1 = a0, b2 = a0, b3 = a0;
        for (std::uint32_t k = 0; k < span; k += 8) {
            const bool half = k + 8 > span;
            const __m256 w0 = Load8(w[0] + k, half);
            const __m256 w1 = Load8(w[1] + k, half);
            const __m256 w2 = Load8(w[2] + k, half);
            const __m256 w3 = Load8(w[3] + k, half);
            a0 = _mm256_fmadd_ps(w0, Load8(x0 + o[0] + k, half), a0);
            b0 = _mm256_fmadd_ps(w0, Load8(x1 + o[0] + k, half), b0);
            a1 = _mm256_fmadd_ps(w1, Load8(x0 + o[1] + k, half), a1);
            b1 = _mm256_fmadd_ps(w1, Load8(x1 + o[1] + k, half), b1);
            a2 = _mm256_fmadd_ps(w2, Load8(x0 + o[2] + k, half), a2);
            b2 = _mm256_fmadd_ps(w2, Load8(x1 + o[2] + k, half), b2);
            a3 = _mm256_fmadd_ps(w3, Load8(x0 + o[3] + k, half), a3);
            b3 = _mm256_fmadd_ps(w3, Load8(x1 + o[3] + k, half), b3);
        }
        _mm_storeu_ps(out[c] + b, Sum8x4(a0, a1, a2, a3));
        _mm_storeu_ps(out[c + 1] + b, Sum8x4(b0, b1, b2, b3));
    }
    if (c < channels) {
        const float* x0 = x.base(c);
        __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
        for (std::uint32_t k = 0; k < span; k += 8) {
            const bool half = k + 8 > span;
            a0 = _mm256_fmadd_ps(Load8(w[0] + k, half), Load8(x0 + o[0] + k, half), a0);
            a1 = _mm256_fmadd_ps(Load8(w[1] + k, half), Load8(x0 + o[1] + k, half), a1);
            a2 = _mm256_fmadd_ps(Load8(w[2] + k, half), Load8(x0 + o[2] + k, half), a2);
            a3 = _mm256_fmadd_ps(Load8(w[3] + k, half), Load8(x0 + o[3] + k, half), a3);
        }
        _mm_storeu_ps(out[c] + b, Sum8x4(a0, a1, a2, a3));
    }
}

// FramesBaseline's walk, written out in an AVX2 function: a shared walk built
// for the baseline target keeps the AVX2 loops from inlining into it.
template <class Samples>
__attribute__((target("avx2,fma"))) std::uint32_t FramesAvx2(KivSampleRateConverterInst* s, const Samples& x,
                                                             std::int64_t readLimit, std::int64_t lastSample,
                                                             float** out, std::uint32_t b, std::uint32_t count) {
    const std::uint32_t span = static_cast<std::uint32_t>(s->span);
    const std::uint32_t channels = s->config.channels;
    const std::int64_t w = s->halfWidth;
    const float* four[4];
    std::size_t offsets[4];
    while (s->phaseWeights != nullptr && b + 4 <= count && NextFourFrames(s, x, readLimit, lastSample, four, offsets)) {
        switch (span) {
        case 8: FourFramesAvx2<8>(four, offsets, span, channels, x, out, b); break;
        case 12: FourFramesAvx2<12>(four, offsets, span, channels, x, out, b); break;
        case 16: FourFramesAvx2<16>(four, offsets, span, channels, x, out, b); break;
        case 20: FourFramesAvx2<20>(four, offsets, span, channels, x, out, b); break;
        case 24: FourFramesAvx2<24>(four, offsets, span, channels, x, out, b); break;
        default: FourFramesAvx2<0>(four, offsets, span, channels, x, out, b); break;
        }
        b += 4;
    }
    for (; b < count; ++b) {
        const std::int64_t first = FirstRead(s, s->nextN);
        if (first >= readLimit || s->nextN + w > lastSample) break;
        const float* weights = s->weights;
        if (s->phaseWeights != nullptr) {
            weights = s->phaseWeights + static_cast<std::size_t>(s->nextP) * span;
        } else {
            PhaseWeightsAvx2(s, s->nextP, s->weights);
        }
        const std::size_t offset = static_cast<std::size_t>(first - x.origin);
        std::uint32_t c = 0;
        for (; c + 2 <= channels; c += 2)
            Dot2Avx2(weights, x.base(c) + offset, x.base(c + 1) + offset, span, &out[c][b], &out[c + 1][b]);
        if (c < channels) out[c][b] = DotAvx2(weights, x.base(c) + offset, span);
        AdvanceNext(s);
    }
    return b;
}

template <class Samples>
std::uint32_t Frames(KivSampleRateConverterInst* s, const Samples& x, std::int64_t readLimit, std::int64_t lastSample,
                     float** out, std::uint32_t b, std::uint32_t count) {
    if (s->level == KivSampleRateConverterLevels::Avx2Fma) return FramesAvx2(s, x, readLimit, lastSample, out, b, count);
    return FramesBaseline(s, x, readLimit, lastSample, out, b, count);
}

// Input samples before the block that a frame can read: back to its first
// read from an instant one latency (and one frame of backlog) before the block.
std::uint32_t HistoryNeeded(const KivSampleRateConverterInst* s) {
    const std::int64_t latencySpan = CeilDiv(static_cast<std::int64_t>(s->latency + 1) * s->outStep, s->step);
    return static_cast<std::uint32_t>(latencySpan + 1 + s->halfWidth + (s->span - s->taps));
}

// The history keeps the last `history` input samples of every channel.
void StoreHistory(KivSampleRateConverterInst* s, float* const* in, std::uint32_t count) {
    const std::uint32_t h = s->history;
    for (std::uint32_t c = 0; c < s->config.channels; ++c) {
        float* hist = s->bridges + static_cast<std::size_t>(c) * s->bridgeStride;
        if (count >= h) {
            std::memcpy(hist, in[c] + (count - h), sizeof(float) * h);
        } else {
            std::memmove(hist, hist + count, sizeof(float) * (h - count));
            std::memcpy(hist + (h - count), in[c], sizeof(float) * count);
        }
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
    s->span = (s->taps + 3) & ~3;
    s->tableLength = static_cast<std::int32_t>(TableLength(c.parameters));
    s->ratio = static_cast<float>(c.outRate) / static_cast<float>(c.inRate);
    s->down = c.inRate > c.outRate ? 1u : 0u;
    s->tableScale = static_cast<float>(c.parameters.oversampling) * (s->down ? s->ratio : 1.0f);
    const std::int64_t g = std::gcd(static_cast<std::int64_t>(c.inRate), static_cast<std::int64_t>(c.outRate));
    s->step = c.outRate / g;
    s->outStep = c.inRate / g;
    s->stepQuotient = static_cast<std::int32_t>(s->outStep / s->step);
    s->stepRemainder = static_cast<std::int32_t>(s->outStep % s->step);
    if (c.inRate == c.outRate) {
        s->latency = 0;
    } else if (c.inRate < c.outRate) {
        s->latency = static_cast<std::int32_t>(s->ratio * static_cast<float>(c.parameters.halfLength) * 2.0f + 2.0f);
    } else {
        s->latency = 2 * static_cast<std::int32_t>(c.parameters.halfLength) + 1;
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
    // The tap, ring descriptor and ring regions of the published layout hold
    // one frame's weights, then a bridge per channel.
    const std::size_t spanBytes = RoundUp32(4 * static_cast<std::size_t>(s->span));
    const std::size_t areaBytes = 2 * RoundUp32(4 * ch * taps) + RoundUp32(24 * ch) + 32 * ch * w;
    s->weights = reinterpret_cast<float*>(p);
    s->bridges = reinterpret_cast<float*>(p + spanBytes);
    s->bridgeStride = static_cast<std::uint32_t>((areaBytes - spanBytes) / 4 / ch) & ~7u;
    // A bridge holds the history and the block's first span - 1 samples; a
    // frame reaching back further than the history is skipped.
    s->history = 0;
    if (w > 0) s->history = std::min(HistoryNeeded(s), s->bridgeStride - static_cast<std::uint32_t>(s->span - 1));
    s->level = ProcessorHasAvx2Fma() ? KivSampleRateConverterLevels::Avx2Fma : KivSampleRateConverterLevels::Baseline;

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
    s->phaseWeights = nullptr;
    if (w > 0 && s->step * s->span <= len) {
        s->phaseWeights = s->window;
        for (std::int64_t phase = 0; phase < s->step; ++phase) PhaseWeights(s, phase, s->phaseWeights + phase * s->span);
    }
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
    // A frame is due once the input has passed its instant and its last tap.
    const std::int64_t start = s->pushed;
    const std::int64_t end = start + inBlock;
    const std::int64_t due = CeilDiv(end * s->step, s->outStep) - s->produced;
    const std::uint32_t count = static_cast<std::uint32_t>(std::clamp<std::int64_t>(due, 0, outBlock));
    // Frames reading before the block take the bridge: history, then the block's head.
    const std::uint32_t head = std::min(inBlock, static_cast<std::uint32_t>(s->span - 1));
    for (std::uint32_t ch = 0; ch < channels; ++ch)
        std::memcpy(s->bridges + static_cast<std::size_t>(ch) * s->bridgeStride + s->history, in[ch],
                    sizeof(float) * head);
    std::uint32_t b = Frames(s, BridgeSamples{s->bridges, s->bridgeStride, start - s->history}, start, end - 1, out,
                             0, count);
    b = Frames(s, BlockSamples{in, start}, end, end - 1, out, b, count);
    StoreHistory(s, in, inBlock);
    s->pushed = end;
    // Only when the output block is below the mean rate: frames reaching back
    // beyond the history are skipped.
    while (FirstRead(s, s->nextN) < end - static_cast<std::int64_t>(s->history)) AdvanceNext(s);
    // Rebase the counters by whole periods of the rate ratio (slots are relative).
    const std::int64_t periods = std::min(s->produced / s->step, s->pushed / s->outStep);
    if (periods > 0) {
        s->produced -= periods * s->step;
        s->pushed -= periods * s->outStep;
        s->nextN -= periods * s->outStep;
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

namespace KivSampleRateConverterLevels {

Level GetLevel(const KivSampleRateConverter_1::KivSampleRateConverterInst* inst) {
    if (inst == nullptr || inst->marker != kMarker) return Baseline;
    return static_cast<Level>(inst->level);
}

bool SetLevel(KivSampleRateConverter_1::KivSampleRateConverterInst* inst, Level level) {
    if (inst == nullptr || inst->marker != kMarker) return false;
    if (level == Avx2Fma && !ProcessorHasAvx2Fma()) return false;
    if (level != Baseline && level != Avx2Fma) return false;
    inst->level = level;
    return true;
}

}  // namespace KivSampleRateConverterLevels
