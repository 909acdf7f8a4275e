// The clear dialogue multi-rate path. Layout and init run on the
// configuration thread; the FIFO, stage, delay and reorder operations run on
// the audio thread and touch only the memory laid out here.
#include "kiv/clear-dialogue/MultiRatePath.h"

#include <cstring>

namespace {

using Status = std::int32_t;
namespace S = KivMultiRateStatus;

// The size functions and the code that places the parts both round through this helper; if they
// rounded differently, the closing size checks would fail.
constexpr std::uint64_t Up32(std::uint64_t x) noexcept { return KivModuleAlignUp(x); }

// ---------------------------------------------------------------------------
// Allpass cascades
// ---------------------------------------------------------------------------
//
// A cascade is a 40-byte head followed by its sections: the three-coefficient
// sections (4 states, 3 coefficients), then at most one two-coefficient section
// (3 states, 2 coefficients) or one one-coefficient section (2 states, 1
// coefficient). Cascades sit at 4-byte offsets inside a pair, so the head is
// read and written by copy.

struct CascadeHead {
    // Absolute addresses into the bytes right behind the head, so a cascade cannot be moved or
    // copied elsewhere once it is set up.
    float* one;
    float* two;
    float* three;
    std::int32_t oneCount;
    std::int32_t twoCount;
    std::int32_t threeCount;
    std::int32_t reserved;
};
static_assert(sizeof(CascadeHead) == 40);

// A head of 40 bytes, 28 for each full group of three coefficients, and 20 or 12 for a remainder
// of two or one. m = 3 gives 68 and m = 2 gives 60.
constexpr std::uint64_t CascadeSize(std::int32_t m) noexcept {
    return 40 + 28u * static_cast<std::uint64_t>(m / 3) + (m % 3 == 2 ? 20 : 0) + (m % 3 == 1 ? 12 : 0);
}

CascadeHead LoadCascade(const std::uint8_t* cascade) noexcept {
    CascadeHead head;
    std::memcpy(&head, cascade, sizeof head);
    return head;
}

// Lays a cascade of m coefficients out at `cascade`; *used receives its bytes.
Status CascadeInit(std::uint8_t* cascade, const float* coefficients, std::int32_t m, std::uint64_t* used) noexcept {
    if (cascade == nullptr || coefficients == nullptr) return S::NullCascade;
    if (m <= 0) return S::NoCoefficients;
    CascadeHead head{};
    // Splits m into threes plus at most one shorter section: m = 5 gives one section of three and
    // one of two, 40 + 28 + 20 = 88 bytes.
    head.threeCount = m / 3;
    head.twoCount = m % 3 == 2 ? 1 : 0;
    head.oneCount = m % 3 == 1 ? 1 : 0;
    auto* floats = reinterpret_cast<float*>(cascade + sizeof head);
    head.three = floats;
    head.two = head.three + 7 * head.threeCount;
    head.one = head.two + 5 * head.twoCount;
    std::int32_t k = 0;
    for (std::int32_t s = 0; s < head.threeCount; ++s) {
        float* sec = head.three + 7 * s;
        // States start at zero. The coefficients are taken in the order given, which is also the
        // order in which CascadeProcess runs the sections.
        std::memset(sec, 0, 4 * sizeof(float));
        for (int c = 0; c < 3; ++c) sec[4 + c] = coefficients[k++];
    }
    if (head.twoCount != 0) {
        std::memset(head.two, 0, 3 * sizeof(float));
        head.two[3] = coefficients[k++];
        head.two[4] = coefficients[k++];
    }
    if (head.oneCount != 0) {
        std::memset(head.one, 0, 2 * sizeof(float));
        head.one[2] = coefficients[k++];
    }
    std::memcpy(cascade, &head, sizeof head);
    *used = CascadeSize(m);
    return S::Ok;
}

// Zeroes the states and leaves the coefficients in place, so the cascade then behaves as if
// freshly laid out.
void CascadeClear(std::uint8_t* cascade) noexcept {
    const CascadeHead head = LoadCascade(cascade);
    for (std::int32_t s = 0; s < head.threeCount; ++s) std::memset(head.three + 7 * s, 0, 4 * sizeof(float));
    if (head.twoCount != 0) std::memset(head.two, 0, 3 * sizeof(float));
    if (head.oneCount != 0) std::memset(head.one, 0, 2 * sizeof(float));
}

// N sections in a row, over sec = [previous input of the chain, previous
// output of every section, the N coefficients]:
// y[t] = a (x[t] - y[t-1]) + x[t-1] per section.
template <int N>
void ChainProcess(float* sec, float* x, std::int32_t n) noexcept {
    // The previous output of one section is the previous input of the next, so N + 1 floats serve
    // N sections. The state is worked on in locals and written back once after the loop, which
    // lets the next block carry on where this one stopped.
    float state[N + 1];
    float a[N];
    for (int i = 0; i <= N; ++i) state[i] = sec[i];
    for (int i = 0; i < N; ++i) a[i] = sec[N + 1 + i];
    for (std::int32_t t = 0; t < n; ++t) {
        float v = x[t];
        for (int i = 0; i < N; ++i) {
            // state[i] is this section's previous input and state[i + 1] its previous output. With
            // a = 0.5, zero states and the input 1, 0, a section gives 0.5 and then 0.5 * (0 -
            // 0.5) + 1 = 0.75.
            const float o = a[i] * (v - state[i + 1]) + state[i];
            // Can be overwritten now, because section i - 1 has already read this slot as its own
            // previous output.
            state[i] = v;
            v = o;
        }
        state[N] = v;
        x[t] = v;
    }
    for (int i = 0; i <= N; ++i) sec[i] = state[i];
}

// The sections are in series: each one filters the whole block in place before the next one
// starts, and its output is the next one's input.
void CascadeProcess(std::uint8_t* cascade, float* x, std::int32_t n) noexcept {
    const CascadeHead head = LoadCascade(cascade);
    for (std::int32_t s = 0; s < head.threeCount; ++s) ChainProcess<3>(head.three + 7 * s, x, n);
    if (head.twoCount != 0) ChainProcess<2>(head.two, x, n);
    if (head.oneCount != 0) ChainProcess<1>(head.one, x, n);
}

}  // namespace

// ---------------------------------------------------------------------------
// Half-band filter pairs
// ---------------------------------------------------------------------------

struct ClearDialogueHalfBandPair {
    // Decimation filters the even branch with A and the odd branch with B; interpolation then
    // gives each branch the other set. After a round trip both branches have passed through A and
    // B and so share the same phase. Assigning a set to the wrong cascade would break this.
    std::uint8_t* decimationEven;   // cascade A
    std::uint8_t* decimationOdd;    // cascade B
    // The last odd sample of the previous block, already halved; it becomes the first odd-branch
    // sample of the next block.
    float savedOdd;
    float pad0;
    std::uint8_t* interpolationSum;   // cascade B
    std::uint8_t* interpolationDiff;  // cascade A
    float reserved;
    float pad1;
};
static_assert(sizeof(ClearDialogueHalfBandPair) == 48);

// The set lengths are passed by hand as 3 for Q1 and 2 for Q2, so a change of length must also be
// made in StagesSize and ClearDialogueStagesInit.
const float ClearDialogueQ1SetA[3] = {0.045362163f, 0.33714968f, 0.70806414f};
const float ClearDialogueQ1SetB[3] = {0.16808748f, 0.52237785f, 0.8974456f};
const float ClearDialogueQ2SetA[2] = {0.049551036f, 0.42673668f};
const float ClearDialogueQ2SetB[2] = {0.19357033f, 0.76707006f};

// Each set is counted twice, once for decimation and once for interpolation. Counts of 3 and 3
// give 2 * (68 + 68) + 48 = 320 bytes; 2 and 2 give 288.
KivModuleResult ClearDialogueHalfBandPairSize(std::int32_t countA, std::int32_t countB, std::uint64_t* size) noexcept {
    if (size == nullptr) return S::NullArgument;
    if (countA <= 0 || countB <= 0) return S::NoCoefficients;
    *size = 2 * (CascadeSize(countA) + CascadeSize(countB)) + sizeof(ClearDialogueHalfBandPair);
    return S::Ok;
}

// The pair must point at as many bytes as ClearDialogueHalfBandPairSize reports, not just at the
// struct: the four cascades are placed back to back behind it. The struct keeps their addresses,
// so the pair must stay where it was set up.
KivModuleResult ClearDialogueHalfBandPairInit(ClearDialogueHalfBandPair* pair, const float* setA, std::int32_t countA,
                                              const float* setB, std::int32_t countB) noexcept {
    if (pair == nullptr) return S::NullArgument;
    std::uint64_t size = 0;
    if (const Status r = ClearDialogueHalfBandPairSize(countA, countB, &size); r != S::Ok) return r;
    std::memset(pair, 0, sizeof *pair);
    std::uint8_t* at = reinterpret_cast<std::uint8_t*>(pair) + sizeof *pair;
    std::uint64_t total = 0;
    std::uint8_t** slots[4] = {&pair->decimationEven, &pair->decimationOdd, &pair->interpolationSum,
                               &pair->interpolationDiff};
    const float* sets[4] = {setA, setB, setB, setA};
    const std::int32_t counts[4] = {countA, countB, countB, countA};
    for (int i = 0; i < 4; ++i) {
        std::uint64_t used = 0;
        if (const Status r = CascadeInit(at, sets[i], counts[i], &used); r != S::Ok) return r;
        *slots[i] = at;
        at += used;
        total += used;
    }
    if (total + sizeof *pair != size) return S::PairSizeMismatch;
    return S::Ok;
}

void ClearDialogueHalfBandPairClear(ClearDialogueHalfBandPair* pair) noexcept {
    if (pair == nullptr) return;
    CascadeClear(pair->decimationEven);
    CascadeClear(pair->decimationOdd);
    CascadeClear(pair->interpolationSum);
    CascadeClear(pair->interpolationDiff);
    pair->savedOdd = 0.0f;
    pair->reserved = 0.0f;
}

// Splits n samples into n / 2 low-band and n / 2 high-band samples: the even samples pass through
// A, the odd ones through B, and the sum and difference of the branches are the bands. x is
// altered on the way, and neither output may overlap it, as samples would be overwritten before
// they are read.
KivModuleResult ClearDialogueHalfBandDecimate(ClearDialogueHalfBandPair* pair, float* x, float* low, float* high,
                                              std::int32_t n) noexcept {
    if (pair == nullptr || x == nullptr || low == nullptr || high == nullptr) return S::NullArgument;
    if (n <= 0 || (n & 1) != 0) return S::DecimationFailed;
    // A non-finite sample would stay in the cascade states: it enters as silence.
    ClearNonFiniteFloats(x, static_cast<std::uint32_t>(n));
    const std::int32_t h = n / 2;
    // The interpolator's sum and difference double each branch again, so this halving brings a
    // round trip back to unit gain.
    for (std::int32_t i = 0; i < n; ++i) x[i] *= 0.5f;
    // For x halved to 0.5, 1, 1.5 and 2, low receives 0.5 and 1.5, high receives the saved sample
    // and 1, and 2 is kept for the next call. The blocks of a stream must therefore come in order.
    high[0] = pair->savedOdd;
    for (std::int32_t j = 0; j < h; ++j) low[j] = x[2 * j];
    for (std::int32_t j = 1; j < h; ++j) high[j] = x[2 * j - 1];
    pair->savedOdd = x[n - 1];
    CascadeProcess(pair->decimationEven, low, h);
    CascadeProcess(pair->decimationOdd, high, h);
    for (std::int32_t j = 0; j < h; ++j) {
        const float e = low[j];
        const float o = high[j];
        low[j] = e + o;
        high[j] = e - o;
    }
    return S::Ok;
}

// With unchanged bands, low + high is twice the even branch and low - high twice the odd one, and
// each then goes through the set it has not met yet. Both inputs serve as work space and no longer
// hold the bands afterwards.
KivModuleResult ClearDialogueHalfBandInterpolate(ClearDialogueHalfBandPair* pair, float* low, float* high, float* y,
                                                 std::int32_t n) noexcept {
    if (pair == nullptr || low == nullptr || high == nullptr || y == nullptr) return S::NullArgument;
    if (n <= 0 || (n & 1) != 0) return S::InterpolationFailed;
    const std::int32_t h = n / 2;
    // Done before the sum, since one non-finite sample would otherwise enter both branches and
    // stay in their states.
    ClearNonFiniteFloats(low, static_cast<std::uint32_t>(h));
    ClearNonFiniteFloats(high, static_cast<std::uint32_t>(h));
    for (std::int32_t j = 0; j < h; ++j) {
        const float l = low[j];
        const float b = high[j];
        low[j] = l + b;   // sum branch
        high[j] = l - b;  // difference branch
    }
    CascadeProcess(pair->interpolationSum, low, h);
    CascadeProcess(pair->interpolationDiff, high, h);
    for (std::int32_t j = 0; j < h; ++j) {
        // The difference branch holds odd samples that decimation delayed by one pair, so it is
        // written first. With unchanged bands the output is the input one sample late, apart from
        // the allpass phase.
        y[2 * j] = high[j];
        y[2 * j + 1] = low[j];
    }
    return S::Ok;
}

// ---------------------------------------------------------------------------
// High-band delay lines
// ---------------------------------------------------------------------------

namespace {

struct DelayLine {
    std::int32_t write;
    std::int32_t read;
    std::int32_t delay;
    std::int32_t pad;
    float* data;
    // The delay in force during the last processed block. When it differs from delay, the next
    // block fades from one to the other.
    std::int32_t previousDelay;
    std::int32_t capacity;
};
static_assert(sizeof(DelayLine) == 32);

std::uint64_t DelayLineSize(std::int32_t capacity) noexcept {
    return Up32(4 * static_cast<std::uint64_t>(capacity) + sizeof(DelayLine));
}

// The line needs DelayLineSize(capacity) bytes, because the ring lies directly behind the struct.
// delay and previousDelay start out equal, so there is no fade unless the delay is changed.
void DelayLineInit(DelayLine* line, std::int32_t capacity, std::int32_t start) noexcept {
    line->data = reinterpret_cast<float*>(reinterpret_cast<std::uint8_t*>(line) + sizeof(DelayLine));
    line->capacity = capacity;
    line->write = capacity > 0 ? start % capacity : 0;
    line->read = 0;
    line->delay = start;
    line->previousDelay = start;
    line->pad = 0;
    ZeroFloats(line->data, static_cast<std::uint32_t>(capacity));
}

// In place. Each sample is stored before the one `delay` samples older is
// read, so any delay below the capacity works for any block length.
void DelayLineProcess(DelayLine* line, float* x, std::int32_t n) noexcept {
    const std::int32_t cap = line->capacity;
    float* ring = line->data;
    std::int32_t w = line->write;
    // With capacity 10, write position 2 and delay 5, the read position is -3 + 10 = 7. One
    // addition is enough as long as the delay stays below the capacity.
    std::int32_t rNew = w - line->delay;
    if (rNew < 0) rNew += cap;
    if (line->delay == line->previousDelay) {
        for (std::int32_t j = 0; j < n; ++j) {
            ring[w] = x[j];
            x[j] = ring[rNew];
            if (++w == cap) w = 0;
            if (++rNew == cap) rNew = 0;
        }
    } else {
        // The delay has changed: this block reads at the old and the new distance and blends them
        // linearly, as a sudden jump in position would be heard as a click.
        std::int32_t rOld = w - line->previousDelay;
        if (rOld < 0) rOld += cap;
        // For n = 5 the step is 0.25 and g runs through 0, 0.25, 0.5, 0.75 and 1. A block of one
        // sample has g = 0 and still plays the old delay; the new one starts with the next block.
        const float step = n > 1 ? 1.0f / static_cast<float>(n - 1) : 1.0f;
        for (std::int32_t j = 0; j < n; ++j) {
            ring[w] = x[j];
            const float g = static_cast<float>(j) * step;
            x[j] = (1.0f - g) * ring[rOld] + g * ring[rNew];
            if (++w == cap) w = 0;
            if (++rNew == cap) rNew = 0;
            if (++rOld == cap) rOld = 0;
        }
    }
    line->write = w;
    line->read = rNew;
    // Ends the fade; without this, later blocks would fade from the old delay again.
    line->previousDelay = line->delay;
}

}  // namespace

// ---------------------------------------------------------------------------
// Stage set
// ---------------------------------------------------------------------------

struct ClearDialogueHalfBandStages {
    KivModuleConfig config;
    std::int32_t channels;
    std::int32_t delayCapacity;
    // Tables with one pointer per channel. q2 works between four times and twice the lowest rate,
    // q1 between twice and once. h1 delays the high band that q1 splits off, h2 the one from q2.
    ClearDialogueHalfBandPair** q1;
    ClearDialogueHalfBandPair** q2;
    DelayLine** h1;
    DelayLine** h2;
    std::uint64_t size;
    std::uint8_t reserved[24];
};
static_assert(sizeof(ClearDialogueHalfBandStages) == 96);

namespace {

// Adds up exactly what ClearDialogueStagesInit lays out: the struct, four pointer tables, and two
// filter pairs and two delay lines for each channel. The second line gets 2 * d + 6 samples
// because its band runs at twice the rate. A change to one of the two functions has to be made in
// the other.
Status StagesSize(std::int32_t n, std::int32_t d, std::uint64_t* size) noexcept {
    std::uint64_t q1 = 0, q2 = 0;
    if (ClearDialogueHalfBandPairSize(3, 3, &q1) != S::Ok || ClearDialogueHalfBandPairSize(2, 2, &q2) != S::Ok) {
        return S::PairSizeFailed;
    }
    const std::uint64_t nn = static_cast<std::uint64_t>(n);
    *size = sizeof(ClearDialogueHalfBandStages) + 4 * Up32(8 * nn) +
            nn * (Up32(q1) + Up32(q2) + DelayLineSize(d) + DelayLineSize(2 * d + 6));
    return S::Ok;
}

// A table of n pointers at *at, then n objects of `each` bytes, each set up
// by init; *at moves past them. False as soon as an init fails.
template <typename T, typename Init>
bool PlacePerChannel(std::uint8_t** at, std::int32_t n, std::uint64_t each, T*** table, Init init) noexcept {
    *table = reinterpret_cast<T**>(*at);
    *at += Up32(8 * static_cast<std::uint64_t>(n));
    // The loop step moves *at past each finished object, the last included, so the next table
    // starts right there. After a failed init *at stays on the object that failed.
    for (std::int32_t c = 0; c < n; ++c, *at += each) {
        (*table)[c] = reinterpret_cast<T*>(*at);
        if (!init((*table)[c])) return false;
    }
    return true;
}

// Both given, and made for the same channels and rate.
Status Agree(const ClearDialogueHalfBandStages* stages, const ClearDialogueStageBuffers* buffers) noexcept {
    if (stages == nullptr || buffers == nullptr) return S::NullArgument;
    // The processing functions loop over the buffers' channel count and use it to index the
    // stages' tables, and they choose the stages by the buffers' rate, so both values have to
    // match.
    const bool same = stages->channels == buffers->channels &&
                      static_cast<std::int32_t>(stages->config.inputSampleRate) == buffers->rate;
    return same ? S::Ok : S::Disagree;
}

}  // namespace

// The size depends on the channel count and delayCapacity, so the same values must go to
// ClearDialogueStagesInit with the memory obtained.
KivModuleResult ClearDialogueStagesGetSize(const KivModuleConfig* config, std::int32_t delayCapacity,
                                           std::uint64_t* size) noexcept {
    if (config == nullptr || size == nullptr) return S::NullArgument;
    if (delayCapacity < 0) return S::BadDelay;
    return StagesSize(static_cast<std::int32_t>(config->inputChannelCount), delayCapacity, size);
}

// stages must point at a block of the size reported by ClearDialogueStagesGetSize. The tables and
// objects behind the struct refer to each other by address, so the block must not be moved later.
// Delays start at 0 for h1 and 6 for h2 until ClearDialogueSetHighBandDelay is called.
KivModuleResult ClearDialogueStagesInit(ClearDialogueHalfBandStages* stages, const KivModuleConfig* config,
                                        std::int32_t delayCapacity) noexcept {
    if (stages == nullptr || config == nullptr) return S::NullArgument;
    if (delayCapacity < 0) return S::BadDelay;
    std::uint64_t size = 0;
    const std::int32_t n = static_cast<std::int32_t>(config->inputChannelCount);
    if (const Status r = StagesSize(n, delayCapacity, &size); r != S::Ok) return r;
    std::uint64_t q1Size = 0, q2Size = 0;
    ClearDialogueHalfBandPairSize(3, 3, &q1Size);
    ClearDialogueHalfBandPairSize(2, 2, &q2Size);

    std::memset(stages, 0, sizeof *stages);
    stages->config = *config;
    stages->channels = n;
    stages->delayCapacity = delayCapacity;
    stages->size = size;
    std::uint8_t* const base = reinterpret_cast<std::uint8_t*>(stages);
    std::uint8_t* at = base + sizeof *stages;
    const auto q1 = [](ClearDialogueHalfBandPair* p) {
        return ClearDialogueHalfBandPairInit(p, ClearDialogueQ1SetA, 3, ClearDialogueQ1SetB, 3) == S::Ok;
    };
    const auto q2 = [](ClearDialogueHalfBandPair* p) {
        return ClearDialogueHalfBandPairInit(p, ClearDialogueQ2SetA, 2, ClearDialogueQ2SetB, 2) == S::Ok;
    };
    if (!PlacePerChannel(&at, n, Up32(q1Size), &stages->q1, q1) ||
        !PlacePerChannel(&at, n, Up32(q2Size), &stages->q2, q2)) {
        return S::PairInitFailed;
    }
    PlacePerChannel(&at, n, DelayLineSize(delayCapacity), &stages->h1, [&](DelayLine* line) {
        DelayLineInit(line, delayCapacity, 0);
        return true;
    });
    PlacePerChannel(&at, n, DelayLineSize(2 * delayCapacity + 6), &stages->h2, [&](DelayLine* line) {
        DelayLineInit(line, 2 * delayCapacity + 6, 6);
        return true;
    });
    // Catches a layout that was changed without StagesSize, or the other way round.
    if (static_cast<std::uint64_t>(at - base) != size) return S::LayoutMismatch;
    return S::Ok;
}

// The latency counts samples at the rate of h1. The band in h2 runs at twice that rate, so its
// delay is doubled and the constant 6 from the initial setup added. Nothing is moved here: each
// line fades to the new delay in the next block it processes.
KivModuleResult ClearDialogueSetHighBandDelay(ClearDialogueHalfBandStages* stages, std::int32_t enhancerLatency) noexcept {
    if (stages == nullptr) return S::NullArgument;
    // A line serves delays below its capacity.
    if (enhancerLatency < 0 || enhancerLatency >= stages->delayCapacity) return S::BadDelay;
    for (std::int32_t c = 0; c < stages->channels; ++c) {
        stages->h1[c]->delay = enhancerLatency;
        stages->h2[c]->delay = 2 * enhancerLatency + 6;
    }
    return S::Ok;
}

// Drops the signal history but keeps the delays and ring positions, since a ring full of zeros is
// silent from whatever position it is read.
KivModuleResult ClearDialogueStagesReset(ClearDialogueHalfBandStages* stages) noexcept {
    if (stages == nullptr) return S::NullArgument;
    for (std::int32_t c = 0; c < stages->channels; ++c) {
        ClearDialogueHalfBandPairClear(stages->q1[c]);
        ClearDialogueHalfBandPairClear(stages->q2[c]);
        ZeroFloats(stages->h1[c]->data, static_cast<std::uint32_t>(stages->h1[c]->capacity));
        ZeroFloats(stages->h2[c]->data, static_cast<std::uint32_t>(stages->h2[c]->capacity));
    }
    return S::Ok;
}

// ---------------------------------------------------------------------------
// Stage buffers
// ---------------------------------------------------------------------------

namespace {

constexpr std::uint64_t kStageBuffersHead = 64;
static_assert(sizeof(ClearDialogueStageBuffers) <= kStageBuffersHead);

Status CheckBufferConfigs(const KivModuleConfig* config, const KivModuleConfig* enhancerConfig) noexcept {
    if (config == nullptr || enhancerConfig == nullptr) return S::NullArgument;
    // The zero test stands first because the rate is a divisor. A host rate of 96000 fits an
    // enhancer rate of 48000, while 44100 leaves a remainder and is refused.
    if (enhancerConfig->inputSampleRate == 0 || config->inputSampleRate % enhancerConfig->inputSampleRate != 0) {
        return S::BadRate;
    }
    return S::Ok;
}

// For each channel, low1 and high1 hold f floats, low2 and high2 hold 2 * f, and low4 holds 4 * f.
// With f = 512 that is 2048, 4096 and 8192 bytes an array before rounding.
std::uint64_t BuffersSize(std::uint64_t n, std::uint64_t f) noexcept {
    return kStageBuffersHead + 5 * Up32(8 * n) + n * (2 * Up32(4 * f) + 2 * Up32(8 * f) + Up32(16 * f));
}

}  // namespace

KivModuleResult ClearDialogueStageBuffersGetSize(const KivModuleConfig* config, const KivModuleConfig* enhancerConfig,
                                                 std::uint64_t* size) noexcept {
    if (size == nullptr) return S::NullArgument;
    if (const Status r = CheckBufferConfigs(config, enhancerConfig); r != S::Ok) return r;
    *size = BuffersSize(config->inputChannelCount, enhancerConfig->inputFrameCount);
    return S::Ok;
}

// Places five groups behind the head, each a pointer table followed by its channels' zeroed
// arrays. The memory must have the size that ClearDialogueStageBuffersGetSize reports for the same
// two configurations, and must not be moved afterwards.
KivModuleResult ClearDialogueStageBuffersLayout(ClearDialogueStageBuffers* buffers, const KivModuleConfig* config,
                                                const KivModuleConfig* enhancerConfig) noexcept {
    if (buffers == nullptr) return S::NullArgument;
    if (const Status r = CheckBufferConfigs(config, enhancerConfig); r != S::Ok) return r;
    const std::uint32_t n = config->inputChannelCount;
    const std::uint32_t f = enhancerConfig->inputFrameCount;
    std::memset(buffers, 0, kStageBuffersHead);
    buffers->rate = static_cast<std::int32_t>(config->inputSampleRate);
    buffers->channels = static_cast<std::int32_t>(n);
    buffers->frames = static_cast<std::int32_t>(f);
    std::uint8_t* const base = reinterpret_cast<std::uint8_t*>(buffers);
    std::uint8_t* at = base + kStageBuffersHead;
    float*** groups[5] = {&buffers->low1, &buffers->high1, &buffers->low2, &buffers->high2, &buffers->low4};
    // Listed in the same order as groups, and the lengths must agree with BuffersSize, which the
    // closing check compares.
    const std::uint32_t lengths[5] = {f, f, 2 * f, 2 * f, 4 * f};
    for (int g = 0; g < 5; ++g) {
        *groups[g] = reinterpret_cast<float**>(at);
        at += Up32(8 * static_cast<std::uint64_t>(n));
        for (std::uint32_t c = 0; c < n; ++c) {
            (*groups[g])[c] = reinterpret_cast<float*>(at);
            ZeroFloats((*groups[g])[c], lengths[g]);
            at += Up32(4 * static_cast<std::uint64_t>(lengths[g]));
        }
    }
    if (static_cast<std::uint64_t>(at - base) != BuffersSize(n, f)) return S::LayoutMismatch;
    return S::Ok;
}

// Selects the arrays that hold the stream at the host rate: low1 at 48000, low2 at 96000 and low4
// at 192000. Decimation starts from them and interpolation ends in them.
float** ClearDialogueStageBuffersStreamRate(const ClearDialogueStageBuffers* buffers) noexcept {
    if (buffers == nullptr) return nullptr;
    if (buffers->rate <= 48000) return buffers->low1;
    if (buffers->rate <= 96000) return buffers->low2;
    return buffers->low4;
}

// Works downwards, because the low2 written by q2 is the input of q1. At 192000 both stages run,
// at 96000 just q1, and at 48000 neither, as low1 already holds the stream. A failure returns at
// once, with earlier channels already processed.
KivModuleResult ClearDialogueDecimate(ClearDialogueHalfBandStages* stages, ClearDialogueStageBuffers* buffers) noexcept {
    if (const Status agreed = Agree(stages, buffers); agreed != S::Ok) return agreed;
    const std::int32_t r = buffers->rate;
    const std::int32_t f = buffers->frames;
    if (r < 88200) return S::Ok;
    for (std::int32_t c = 0; c < buffers->channels; ++c) {
        if (r >= 176400 &&
            ClearDialogueHalfBandDecimate(stages->q2[c], buffers->low4[c], buffers->low2[c], buffers->high2[c], 4 * f) !=
                S::Ok) {
            return S::DecimationFailed;
        }
        if (ClearDialogueHalfBandDecimate(stages->q1[c], buffers->low2[c], buffers->low1[c], buffers->high1[c], 2 * f) !=
            S::Ok) {
            return S::DecimationFailed;
        }
    }
    return S::Ok;
}

// Goes back up in the opposite order: q1 rebuilds low2 from low1 and high1, and q2 needs that low2
// to rebuild low4. The high bands are delayed first so that they line up with the low band. The
// delay lines and filters keep state, so it should run once for each block.
KivModuleResult ClearDialogueInterpolate(ClearDialogueHalfBandStages* stages,
                                         ClearDialogueStageBuffers* buffers) noexcept {
    if (const Status agreed = Agree(stages, buffers); agreed != S::Ok) return agreed;
    const std::int32_t r = buffers->rate;
    const std::int32_t f = buffers->frames;
    if (r < 88200) return S::Ok;
    for (std::int32_t c = 0; c < buffers->channels; ++c) {
        DelayLineProcess(stages->h1[c], buffers->high1[c], f);
        if (ClearDialogueHalfBandInterpolate(stages->q1[c], buffers->low1[c], buffers->high1[c], buffers->low2[c],
                                             2 * f) != S::Ok) {
            return S::InterpolationFailed;
        }
        if (r >= 176400) {
            // high2 holds twice as many samples for a block as high1, hence the doubled count.
            DelayLineProcess(stages->h2[c], buffers->high2[c], 2 * f);
            if (ClearDialogueHalfBandInterpolate(stages->q2[c], buffers->low2[c], buffers->high2[c], buffers->low4[c],
                                                 4 * f) != S::Ok) {
                return S::InterpolationFailed;
            }
        }
    }
    return S::Ok;
}

// ---------------------------------------------------------------------------
// FIFOs
// ---------------------------------------------------------------------------

std::int32_t ClearDialogueInputFifoCapacity(std::int32_t nin, std::int32_t frameLength) noexcept {
    // When nin is not a multiple of frameLength, there is room for a full frame on top of the
    // input: nin 480 with frames of 512 gives 992. When it is a multiple, the larger of the two is
    // enough, so 1024 with 512 gives 1024.
    if (frameLength <= 0) return 0;
    return nin % frameLength != 0 ? nin + frameLength : (nin > frameLength ? nin : frameLength);
}

std::int32_t ClearDialogueInputFifoPrefill(std::int32_t nin, std::int32_t frameLength) noexcept {
    if (frameLength <= 0) return 0;
    // Belongs to the capacity rule above: with 480 and 512, the prefill of 512 and a first write
    // of 480 fill the 992 frames exactly.
    return nin % frameLength != 0 ? frameLength : 0;
}

std::int32_t ClearDialogueOutputFifoCapacity(std::int32_t frameLength, std::int32_t frames) noexcept {
    // Twice the larger of the two block sizes: 512 and 480 give 1024.
    return 2 * (frameLength > frames ? frameLength : frames);
}

// Counts 32 bytes for the block table, then the channel pointers, then the samples of each
// channel. It must match the steps of ClearDialogueFifoLayout.
std::uint64_t ClearDialogueFifoStorageSize(std::int32_t channels, std::int32_t capacity) noexcept {
    if (channels <= 0 || capacity <= 0) return 0;
    const std::uint64_t n = static_cast<std::uint64_t>(channels);
    return 32 + Up32(8 * n) + n * Up32(4 * static_cast<std::uint64_t>(capacity));
}

// Sets up a FIFO of one block inside memory and returns the first byte behind it, so that several
// can be laid out one after another. The fifo's initialised field must be zero on entry, which
// means a fresh struct has to be cleared beforehand and an existing FIFO cannot be laid out again.
std::uint8_t* ClearDialogueFifoLayout(ClearDialogueFifo* fifo, std::uint8_t* memory, std::int32_t channels,
                                      std::int32_t capacity) noexcept {
    if (fifo == nullptr || memory == nullptr || channels <= 0 || capacity <= 0 || fifo->initialised != 0) {
        return nullptr;
    }
    auto** table = reinterpret_cast<float***>(memory);
    std::uint8_t* at = memory + 32;
    auto** pointers = reinterpret_cast<float**>(at);
    at += Up32(8 * static_cast<std::uint64_t>(channels));
    for (std::int32_t c = 0; c < channels; ++c) {
        pointers[c] = reinterpret_cast<float*>(at);
        at += Up32(4 * static_cast<std::uint64_t>(capacity));
    }
    table[0] = pointers;
    if (!ClearDialogueFifoInit(fifo, table, 1, channels, capacity)) return nullptr;
    ClearDialogueFifoReset(fifo);
    return at;
}

// Works on a table indexed by block and then channel. It keeps the pointer, so the table and its
// arrays must outlive the FIFO. The samples are not cleared here; ClearDialogueFifoReset does
// that, and needs this to have run first.
bool ClearDialogueFifoInit(ClearDialogueFifo* fifo, float*** blockTable, std::int32_t blockCount,
                           std::int32_t channels, std::int32_t blockLength) noexcept {
    if (fifo == nullptr || blockTable == nullptr || fifo->initialised != 0) return false;
    if (blockCount <= 0 || channels <= 0 || blockLength <= 0) return false;
    fifo->blocks = blockTable;
    fifo->readPos = fifo->readBlock = fifo->writePos = fifo->writeBlock = 0;
    fifo->blockCount = blockCount;
    fifo->blockLength = blockLength;
    fifo->channels = channels;
    fifo->fill = 0;
    fifo->capacity = blockCount * blockLength;
    fifo->initialised = 1;
    return true;
}

void ClearDialogueFifoReset(ClearDialogueFifo* fifo) noexcept {
    if (fifo == nullptr || fifo->initialised == 0) return;
    for (std::int32_t b = 0; b < fifo->blockCount; ++b) {
        for (std::int32_t c = 0; c < fifo->channels; ++c) {
            ZeroFloats(fifo->blocks[b][c], static_cast<std::uint32_t>(fifo->blockLength));
        }
    }
    fifo->readPos = fifo->readBlock = fifo->writePos = fifo->writeBlock = 0;
    fifo->fill = 0;
}

// The silence is written as ordinary frames after the reset, so it counts towards fill and is read
// before real samples. The prefill must fit in the capacity.
void ClearDialogueFifoResetWithPrefill(ClearDialogueFifo* fifo, std::int32_t prefill) noexcept {
    ClearDialogueFifoReset(fifo);
    if (prefill > 0) ClearDialogueFifoWrite(fifo, nullptr, prefill);
}

std::int32_t ClearDialogueFifoFree(const ClearDialogueFifo* fifo) noexcept {
    return fifo == nullptr ? 0 : fifo->capacity - fifo->fill;
}

namespace {

// Walks count frames through the blocks from (*block, *pos), which it moves
// on; step(block's channels, offset in the block, frames before, frames)
// moves each run that lies in one block.
template <typename Step>
void WalkBlocks(ClearDialogueFifo* fifo, std::int32_t* block, std::int32_t* pos, std::int32_t count,
                Step step) noexcept {
    std::int32_t done = 0;
    while (count > 0) {
        std::int32_t space = fifo->blockLength - *pos;
        // A run that ends exactly at the block's end leaves pos equal to blockLength, and the wrap
        // happens when the next run starts. With a single block of 992 and pos at 900, 200 frames
        // become runs of 92 and 108, and the modulo leads back to block 0.
        if (space <= 0) {
            *block = (*block + 1) % fifo->blockCount;
            *pos = 0;
            space = fifo->blockLength;
        }
        const std::int32_t m = count < space ? count : space;
        step(fifo->blocks[*block], *pos, done, m);
        *pos += m;
        done += m;
        count -= m;
    }
}

}  // namespace

// Removes count frames from the front and lowers fill by the same amount. The count is not
// compared with fill here, so the caller must ask for no more frames than were written.
bool ClearDialogueFifoRead(ClearDialogueFifo* fifo, float* const* dst, std::int32_t count) noexcept {
    if (fifo == nullptr || fifo->initialised == 0 || dst == nullptr) return false;
    WalkBlocks(fifo, &fifo->readBlock, &fifo->readPos, count,
               [&](float* const* block, std::int32_t at, std::int32_t done, std::int32_t m) {
                   for (std::int32_t c = 0; c < fifo->channels; ++c) {
                       CopyFloats(block[c] + at, dst[c] + done, static_cast<std::uint32_t>(m));
                   }
                   fifo->fill -= m;
               });
    return true;
}

// A null src appends silence, which is how the prefill is made. The count is not compared with the
// space left, so the caller has to keep it within ClearDialogueFifoFree, or unread frames would be
// overwritten.
bool ClearDialogueFifoWrite(ClearDialogueFifo* fifo, const float* const* src, std::int32_t count) noexcept {
    if (fifo == nullptr || fifo->initialised == 0) return false;
    WalkBlocks(fifo, &fifo->writeBlock, &fifo->writePos, count,
               [&](float* const* block, std::int32_t at, std::int32_t done, std::int32_t m) {
                   for (std::int32_t c = 0; c < fifo->channels; ++c) {
                       if (src == nullptr) {
                           ZeroFloats(block[c] + at, static_cast<std::uint32_t>(m));
                       } else {
                           CopyFloats(src[c] + done, block[c] + at, static_cast<std::uint32_t>(m));
                       }
                   }
                   fifo->fill += m;
               });
    return true;
}

// ---------------------------------------------------------------------------
// Channel reordering
// ---------------------------------------------------------------------------

namespace {

struct ChannelMap {
    // toEnhancer[i] names the host channel that goes to enhancer slot i, and toHost is the inverse
    // permutation. With six channels, slot 0 takes host channel 2, and toHost[2] = 0 brings it
    // back. The two lists of a row must be changed together.
    std::int32_t channels;
    std::int32_t toEnhancer[8];
    std::int32_t toHost[8];
};

constexpr ChannelMap kChannelMaps[4] = {
    {1, {0}, {0}},
    {2, {0, 1}, {0, 1}},
    {6, {2, 0, 1, 4, 5, 3}, {1, 2, 0, 5, 3, 4}},
    {8, {2, 0, 1, 3, 4, 5, 6, 7}, {1, 2, 0, 3, 4, 5, 6, 7}},
};

std::int32_t Reorder(float** channels, std::int32_t layoutCode, bool toEnhancer) noexcept {
    if (channels == nullptr) return 1;
    if (layoutCode < 0 || layoutCode > 3) return 2;
    const ChannelMap& map = kChannelMaps[layoutCode];
    const std::int32_t* index = toEnhancer ? map.toEnhancer : map.toHost;
    // The old pointers are saved first, since rearranging in place would lose some of them. The
    // samples themselves are not moved. Eight slots match the widest map.
    float* old[8];
    for (std::int32_t i = 0; i < map.channels; ++i) old[i] = channels[i];
    for (std::int32_t i = 0; i < map.channels; ++i) channels[i] = old[index[i]];
    return 0;
}

}  // namespace

// The code is the row number in kChannelMaps: 1, 2, 6 and 8 channels give 0 to 3. Other counts
// give -1, which the reorder functions answer with 2.
std::int32_t ClearDialogueLayoutCode(std::int32_t channels) noexcept {
    for (std::int32_t code = 0; code < 4; ++code) {
        if (kChannelMaps[code].channels == channels) return code;
    }
    return -1;
}

// Rearranges the caller's pointer array itself. Calling ClearDialogueReorderToHost with the same
// layout code restores the earlier order; calling this one twice does not do so for 6 or 8
// channels.
std::int32_t ClearDialogueReorderToEnhancer(float** channels, std::int32_t layoutCode) noexcept {
    return Reorder(channels, layoutCode, true);
}

std::int32_t ClearDialogueReorderToHost(float** channels, std::int32_t layoutCode) noexcept {
    return Reorder(channels, layoutCode, false);
}
