// Spectral front end: sizing and creation from a model's head, analysis into
// log-band features, synthesis by overlap-add. Analyse, Synthesise and Reset
// are real-time safe: no allocation, no locks, no system calls.
#include "kiv/clear-dialogue/SpectralFrontEnd.h"

#include <cmath>
#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kiv/clear-dialogue/EnhancerPrimitives.h"
#include "kiv/dsp/FloatArrays.h"
#include "kiv/dsp/LaneEngine.h"

namespace {

// Turns hops of audio into log-band features and, from band masks, rebuilds dialogue and
// background delayed by a fixed number of samples. ReadLayout derives every size from the model's
// header, so SpectralFrontEndGetSizes and SpectralFrontEndCreate agree on the block that the
// caller supplies. For each hop Analyse runs first, adding input to the history and a spectrum to
// the ring; Synthesise then steps the ring to its oldest spectrum, masks it and overlap-adds the
// result. Both share the ring position and the history, so skipping or swapping a call breaks the
// alignment between them. The scratch carries nothing from one call to the next.
constexpr std::int32_t kMaxChannels = 3;
constexpr std::int32_t kMaxExtraHops = 256;

// High-pass near 75 Hz at 48 kHz.
constexpr BiquadCoefficients kPreFilter{-1.98519063f, 0.985299528f, 0.992622554f, -1.985245109f, 0.992622554f};

// Rounds up to a multiple of eight, for byte counts and addresses alike: 13 becomes 16, and 16
// stays 16.
std::uint64_t Align8(std::uint64_t v) noexcept { return (v + 7u) & ~std::uint64_t{7}; }

// Copies the bytes because the table inside the model head need not be aligned for a 32-bit read.
std::uint32_t U32(const std::uint8_t* p) noexcept {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The pointers lead into the block laid out by SpectralFrontEndCreate. The history and the ring
// reach equally far back, so a masked spectrum can be set against the very input it came from.
struct FrontEndChannel {
    float* history;           // H K + N: the input as far back as the dialogue reaches, a ring
    float* synthesisOverlap;  // N - H
    float* ring;              // K + 1 slots of Nb interleaved bins
    BiquadStage* preFilter;   // null without the pre-filter
    std::int32_t historyAt;   // the oldest sample, where the next hop goes
};

// Filled from the container before any of the caller's memory is touched. The byte counts here
// must match the steps by which SpectralFrontEndCreate walks through the block.
struct Layout {
    ModelDescriptor d;
    std::int32_t n, h, k, bins, streams, channels;
    std::uint32_t headBytes;
    std::uint64_t objectBytes, scratchBytes, totalBytes;
    std::uint64_t overlapBytes, historyBytes, ringBytes, fftBytes;
    std::int32_t enciphered;
};

}  // namespace

// Lives in the caller's block behind the handle and the plain model head, and points into both
// that head and the buffers after it, so the block must not be moved once created.
struct SpectralFrontEnd {
    RealFft* fft;
    ModelDescriptor descriptor;
    ModelSections sections;
    FrontEndChannel channel[kMaxChannels];
    // The slot Analyse writes next. Synthesise alone advances it.
    std::int32_t ringPosition;
    std::int32_t channels;
    std::int32_t streams;
    std::int32_t n, h, k, bins, historyLength;
    std::uint64_t magnitudeStride;  // floats per stream in the scratch
    float floorDb, level;
    std::int32_t curveType, testFlag, remixEnable;
};

namespace {

// The 96 header bytes (deciphered), the head length and every size derived
// from them; nothing here reads past the 96 bytes.
std::int32_t ReadLayout(const std::uint8_t* container, std::uint32_t containerSize, std::int32_t resolution,
                        std::int32_t extraHops, Layout* out) noexcept {
    if (container == nullptr) return KivModelStatus::BadArgument;
    if (resolution != 64 && resolution != 128) return KivModelStatus::BadArgument;
    if (extraHops < 0 || extraHops > kMaxExtraHops) return KivModelStatus::BadArgument;
    if (containerSize <= kModelLeadInBytes) return KivModelStatus::Malformed;
    std::int32_t kind = 0, version = 0, layout = 0, enciphered = 0;
    if (IdentifyModelHeader(container, containerSize, &kind, &version, &layout, &enciphered) != 0) {
        return KivModelStatus::Malformed;
    }
    if (kind != 2 || version < 4 || containerSize <= kModelHeaderBytes) return KivModelStatus::Malformed;
    std::uint8_t header[kModelHeaderBytes];
    // Works on a copy, so the caller's container stays as it was when the header is deciphered in
    // place.
    std::memcpy(header, container, kModelHeaderBytes);
    if (enciphered != 0) {
        ModelCipherContext cipher;
        ModelCipherInit(&cipher, BuiltInModelKey());
        ModelCipherDecrypt(&cipher, header, kModelHeaderBytes);
    }
    Layout l{};
    l.enciphered = enciphered;
    if (const std::int32_t s = ReadModelHeader(&l.d, nullptr, nullptr, 0, 0, header, kModelHeaderBytes); s != 0) {
        return s;
    }
    if (const std::int32_t s = ModelHeadBytes(header, containerSize, &l.headBytes); s != 0) return s;
    const ModelDescriptor& d = l.d;
    if (d.channelCount < 1 || d.channelCount > kMaxChannels) return KivModelStatus::BadArgument;
    // Channels 0 and 1 take streams 0 and 1, channel 2 stream 4 (or 2); mid
    // and side need streams 2 and 3.
    if (d.streamCount < 2 || d.streamCount > 5 || (d.channelCount == 3 && d.streamCount < 3)) {
        return KivModelStatus::Malformed;
    }
    // The overlap-add keeps N - H samples and adds one hop: N >= 2H.
    if (d.hopSize < 1 || d.fftSize < 2 * d.hopSize) return KivModelStatus::Malformed;
    // A NaN or infinity in any of these would spread to every feature or output sample, so it is
    // refused before anything is built on it.
    if (!std::isfinite(d.windowGain) || !std::isfinite(d.featureScale) || !std::isfinite(d.featureOffset) ||
        !std::isfinite(d.maskScale) || !std::isfinite(d.maskOffset)) {
        return KivModelStatus::Malformed;
    }
    l.n = d.fftSize;
    l.h = d.hopSize;
    // K is the model's own look-back plus the caller's extra hops, and sets the history length,
    // the number of ring slots and the latency.
    l.k = d.historyFrames + extraHops;
    l.bins = l.n / 2 + 1;
    l.streams = d.streamCount;
    l.channels = d.channelCount;
    // A size of zero means the transform does not support this length, so a length that is not a
    // power of two is refused here.
    l.fftBytes = RealFftStateSize(l.n);
    if (l.fftBytes == 0) return KivModelStatus::Malformed;
    // Widened to 64 bits so that the products below do not wrap before they are held against the
    // limit.
    const auto n = static_cast<std::uint64_t>(l.n), h = static_cast<std::uint64_t>(l.h),
               k = static_cast<std::uint64_t>(l.k), bins = static_cast<std::uint64_t>(l.bins);
    // For N = 1024, H = 256 and K = 4 a channel takes 4 x 768 = 3072 bytes of overlap, 4 x 2048 =
    // 8192 of history and 8 x 513 x 5 = 20520 of ring.
    l.overlapBytes = Align8(4 * (n - h));
    l.historyBytes = Align8(4 * (h * k + n));
    l.ringBytes = 8 * bins * (k + 1);
    const std::uint64_t preFilterBytes = d.preFilter != 0 ? l.channels * sizeof(BiquadStage) : 0;
    l.objectBytes = Align8(sizeof(SpectralFrontEnd)) +
                    static_cast<std::uint64_t>(l.channels) * (l.overlapBytes + l.historyBytes + l.ringBytes) +
                    Align8(l.fftBytes) + preFilterBytes + 8;
    // In order: one padded row of bins per stream, a frame of N floats, 2N floats for the
    // transform, then room for hops that wrap. With N = 1024, H = 256, five streams and three
    // channels that is 10280 + 4096 + 8192 + 9216 = 31784 bytes.
    l.scratchBytes = static_cast<std::uint64_t>(l.streams) * Align8(4 * bins) + 4 * n + 8 * n +
                     12 * h * static_cast<std::uint64_t>(l.channels);
    // The leading 8 covers the up to 7 bytes lost when the object is aligned behind a head of any
    // length.
    l.totalBytes = 8 + Align8(l.objectBytes) + l.headBytes + Align8(sizeof(SpectralFrontEndHandle));
    // Below this limit the totals fit the 32-bit results, and the history length, computed later
    // in plain 32-bit arithmetic, cannot overflow.
    if (l.totalBytes > 0x7FFFFFFFu || l.scratchBytes > 0x7FFFFFFFu) return KivModelStatus::Malformed;
    *out = l;
    return KivModelStatus::Ok;
}

// Run once over the window and the weights at creation, so the loops of each hop can use them
// without testing. An empty run passes.
bool AllFinite(const float* v, std::int64_t n) noexcept {
    for (std::int64_t i = 0; i < n; ++i) {
        if (!std::isfinite(v[i])) return false;
    }
    return true;
}

// sqrt(re^2 + im^2) of each of `bins` interleaved bins, four at a time where
// SSE serves (the same operations in the same order per bin).
void Magnitudes(const float* x, float* m, std::int32_t bins) noexcept {
    std::int32_t b = 0;
#if defined(__SSE2__)
    for (; b + 4 <= bins; b += 4) {
        const __m128 lo = _mm_loadu_ps(x + 2 * b), hi = _mm_loadu_ps(x + 2 * b + 4);
        // The two loads hold r0 i0 r1 i1 and r2 i2 r3 i3; taking places 0 and 2 of each gives r0
        // r1 r2 r3, and places 1 and 3 give the imaginary parts.
        const __m128 re = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 im = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
        _mm_storeu_ps(m + b, _mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(re, re), _mm_mul_ps(im, im))));
    }
#endif
    // N/2 is a multiple of four for every supported size, so after the SSE loop just the last bin
    // is left: 513 = 4 x 128 + 1.
    for (; b < bins; ++b) {
        const float re = x[2 * b], im = x[2 * b + 1];
        m[b] = std::sqrt(re * re + im * im);
    }
}

// Half the magnitudes of x0 + x1 (mid) and of x0 - x1 (side), likewise.
void MidSideMagnitudes(const float* x0, const float* x1, float* mid, float* side, std::int32_t bins) noexcept {
    std::int32_t b = 0;
#if defined(__SSE2__)
    const __m128 half = _mm_set1_ps(0.5f);
    for (; b + 4 <= bins; b += 4) {
        const __m128 lo0 = _mm_loadu_ps(x0 + 2 * b), hi0 = _mm_loadu_ps(x0 + 2 * b + 4);
        const __m128 lo1 = _mm_loadu_ps(x1 + 2 * b), hi1 = _mm_loadu_ps(x1 + 2 * b + 4);
        const __m128 r0 = _mm_shuffle_ps(lo0, hi0, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 i0 = _mm_shuffle_ps(lo0, hi0, _MM_SHUFFLE(3, 1, 3, 1));
        const __m128 r1 = _mm_shuffle_ps(lo1, hi1, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 i1 = _mm_shuffle_ps(lo1, hi1, _MM_SHUFFLE(3, 1, 3, 1));
        const __m128 sr = _mm_add_ps(r0, r1), si = _mm_add_ps(i0, i1);
        const __m128 dr = _mm_sub_ps(r0, r1), di = _mm_sub_ps(i0, i1);
        _mm_storeu_ps(mid + b, _mm_mul_ps(_mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(sr, sr), _mm_mul_ps(si, si))), half));
        _mm_storeu_ps(side + b, _mm_mul_ps(_mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(dr, dr), _mm_mul_ps(di, di))), half));
    }
#endif
    for (; b < bins; ++b) {
        const float sr = x0[2 * b] + x1[2 * b], si = x0[2 * b + 1] + x1[2 * b + 1];
        const float dr = x0[2 * b] - x1[2 * b], di = x0[2 * b + 1] - x1[2 * b + 1];
        // Two equal bins of 3 + 4i sum to 6 + 8i, whose magnitude 10 halves to 5 for the mid,
        // while the side is 0.
        mid[b] = std::sqrt(sr * sr + si * si) * 0.5f;
        side[b] = std::sqrt(dr * dr + di * di) * 0.5f;
    }
}

// A NaN fails both comparisons and comes back unchanged, so it has to be removed before this
// point.
float Limit(float v) noexcept { return v > 1.0f ? 1.0f : (v < -1.0f ? -1.0f : v); }

// Σ magnitude[start + i] x w[i] per band, w running through the weights.
void PoolBands(const SpectralFrontEnd& fe, const float* magnitudes, float* out) noexcept {
    const std::uint8_t* table = fe.sections.BandTable();
    const float* w = fe.sections.BandWeights();
    for (std::int32_t b = 0; b < fe.descriptor.bandCount; ++b) {
        // Each band has two 32-bit words, its first bin and its bin count. The reads below rely on
        // start + count staying within the bins, which creation checks.
        const std::uint32_t start = U32(table + 8 * b);
        const std::uint32_t count = U32(table + 8 * b + 4);
        float sum = 0.0f;
        for (std::uint32_t i = 0; i < count; ++i) sum += magnitudes[start + i] * w[i];
        // The weights of all bands lie end to end without offsets of their own, so the pointer
        // must pass over each band in table order. After counts of 2 and 3 the third band starts
        // at weight 5.
        w += count;
        out[b] = sum;
    }
}

// `count` samples of a ring of `length` from `at`: a run to the end, then
// the rest from the start.
struct RingRun {
    float* first;
    std::int32_t firstCount;
    float* second;
    std::int32_t secondCount;
};

// Expects `at` inside the ring and a count no greater than its length. With length 10, at 8 and
// count 4 the runs are 2 samples from index 8 and 2 from index 0; without a wrap the second count
// is 0.
RingRun RingRunAt(float* ring, std::int32_t length, std::int32_t at, std::int32_t count) noexcept {
    const std::int32_t first = count < length - at ? count : length - at;
    return {ring + at, first, ring, count - first};
}

// m[start + i] += g w[i] per band into bins that start at zero; a bin's first
// term is taken as 0 + g w[i], so that only bins beyond the covered prefix
// are zeroed.
void SpreadBandMasks(const SpectralFrontEnd& fe, const float* masks, float* m) noexcept {
    const std::uint8_t* table = fe.sections.BandTable();
    const float* w = fe.sections.BandWeights();
    const float scale = fe.descriptor.maskScale, offset = fe.descriptor.maskOffset;
    std::uint32_t filled = 0;  // bins below are set
    for (std::int32_t b = 0; b < fe.descriptor.bandCount; ++b) {
        const std::uint32_t start = U32(table + 8 * b);
        const std::uint32_t count = U32(table + 8 * b + 4);
        // The mask is a base-ten logarithm after scaling: with scale 1 and offset 0, a mask of -1
        // gives a gain of 0.1.
        float g = std::pow(10.0f, scale * masks[b] + offset);
        // An overflowing power or a NaN mask silences the band instead of spoiling the spectrum.
        if (!std::isfinite(g)) g = 0.0f;
        const std::uint32_t end = start + count;
        // The scratch still holds old values, so a gap between bands has to be cleared before
        // `filled` may move past it.
        if (start > filled) {
            ZeroFloats(m + filled, start - filled);
            filled = start;
        }
        // Bins below the split already hold a term and are added to; those from it on are
        // assigned. With filled = 5 and a band at 3 of 4 bins, the end is 7 and the split 5: bins
        // 3 and 4 add, 5 and 6 are set, and filled becomes 7.
        const std::uint32_t split = end < filled ? end : filled;
        std::uint32_t i = 0;
        for (; start + i < split; ++i) m[start + i] += g * w[i];
        for (; i < count; ++i) m[start + i] = 0.0f + g * w[i];
        if (end > filled) filled = end;
        w += count;
    }
    const auto bins = static_cast<std::uint32_t>(fe.bins);
    // Bins above the last band get a mask of zero and so are muted.
    if (filled < bins) ZeroFloats(m + filled, bins - filled);
}

// A three-channel model also takes two channels; both runs then leave the third channel's buffers
// alone.
bool ChannelCountFits(const SpectralFrontEnd& fe, std::int32_t count) noexcept {
    return count == fe.channels || (fe.channels == 3 && count == 2);
}

}  // namespace

std::int32_t SpectralFrontEndGetSizes(const std::uint8_t* container, std::uint32_t containerSize,
                                      std::int32_t resolution, std::int32_t extraHistoryHops, std::uint32_t* bytes,
                                      std::uint32_t* scratch, std::uint32_t* featureBytes,
                                      std::uint32_t* maskBytes) noexcept {
    Layout l;
    if (const std::int32_t s = ReadLayout(container, containerSize, resolution, extraHistoryHops, &l); s != 0) return s;
    // Features and masks have the same shape, one float per band and stream: 32 bands in five
    // streams take 640 bytes.
    const auto block = static_cast<std::uint32_t>(4 * l.d.bandCount * l.streams);
    if (bytes != nullptr) *bytes = static_cast<std::uint32_t>(l.totalBytes);
    if (scratch != nullptr) *scratch = static_cast<std::uint32_t>(l.scratchBytes);
    if (featureBytes != nullptr) *featureBytes = block;
    if (maskBytes != nullptr) *maskBytes = block;
    return KivModelStatus::Ok;
}

std::int32_t SpectralFrontEndCreate(SpectralFrontEndHandle** handle, void* memory, std::uint32_t memorySize,
                                    const std::uint8_t* container, std::uint32_t containerSize,
                                    std::int32_t resolution, std::int32_t extraHistoryHops) noexcept {
    if (handle == nullptr) return KivModelStatus::BadArgument;
    if (memory == nullptr) return KivModelStatus::NoMemory;
    if ((reinterpret_cast<std::uintptr_t>(memory) & 7u) != 0) return KivModelStatus::BadArgument;
    Layout l;
    if (const std::int32_t s = ReadLayout(container, containerSize, resolution, extraHistoryHops, &l); s != 0) return s;
    if (memorySize < l.totalBytes) return KivModelStatus::TooSmall;

    auto* base = static_cast<std::uint8_t*>(memory);
    // Clearing the block gives silent histories, overlaps and spectra, and leaves the pre-filter
    // pointers null, which is how Analyse knows that there is no pre-filter.
    std::memset(base, 0, static_cast<std::size_t>(l.totalBytes));
    auto* h = reinterpret_cast<SpectralFrontEndHandle*>(base);
    std::uint8_t* head = base + Align8(sizeof(SpectralFrontEndHandle));
    std::uint32_t headBytes = 0;
    if (const std::int32_t s = CopyModelHead(head, l.headBytes, container, containerSize, l.enciphered, &headBytes);
        s != 0) {
        // The caller's memory has already passed its size check, so a head that does not fit is
        // the container's doing. TooSmall thus keeps its one meaning here, that the caller must
        // supply more memory.
        return s == KivModelStatus::TooSmall ? KivModelStatus::Malformed : s;
    }
    // The sections are read from the plain copy and must lie inside it; the
    // band table is checked against the bins once more.
    ModelDescriptor d;
    ModelSections sections;
    if (const std::int32_t s = ReadModelHeader(&d, &sections, head, headBytes, 0, head, headBytes); s != 0) return s;
    // All sizes came from the first reading of the header. If the plain copy disagreed, the parts
    // could outgrow the block measured for them.
    if (std::memcmp(&d, &l.d, offsetof(ModelDescriptor, bandWeightCount)) != 0) return KivModelStatus::Malformed;
    if (!AllFinite(sections.Window(), l.n) || !AllFinite(sections.BandWeights(), d.bandWeightCount)) {
        return KivModelStatus::Malformed;
    }
    // Set only after the comparison above, which would fail for any extra hops if K were already
    // in place.
    d.historyFrames = l.k;

    std::uint8_t* at = head + headBytes;
    at = reinterpret_cast<std::uint8_t*>(Align8(reinterpret_cast<std::uintptr_t>(at)));
    auto* fe = reinterpret_cast<SpectralFrontEnd*>(at);
    at += Align8(sizeof(SpectralFrontEnd));
    fe->descriptor = d;
    fe->sections = sections;
    fe->channels = l.channels;
    fe->streams = l.streams;
    fe->n = l.n;
    fe->h = l.h;
    fe->k = l.k;
    fe->bins = l.bins;
    fe->historyLength = l.h * l.k + l.n;
    // Counted in floats, after padding the row to eight bytes: 513 bins take 2052 bytes, padded to
    // 2056, so the stride is 514.
    fe->magnitudeStride = Align8(4u * static_cast<std::uint64_t>(l.bins)) / 4;
    for (std::int32_t c = 0; c < l.channels; ++c) {
        FrontEndChannel& ch = fe->channel[c];
        ch.history = reinterpret_cast<float*>(at);
        at += l.historyBytes;
        ch.synthesisOverlap = reinterpret_cast<float*>(at);
        at += l.overlapBytes;
        ch.ring = reinterpret_cast<float*>(at);
        at += l.ringBytes;
    }
    // Follows the last ring. All steps so far are multiples of eight, which keeps the address
    // aligned as RealFftInit demands.
    fe->fft = reinterpret_cast<RealFft*>(at);
    at += Align8(l.fftBytes);
    if (RealFftInit(fe->fft, l.n) != 0) return KivModelStatus::OtherFailure;
    if (d.preFilter != 0) {
        for (std::int32_t c = 0; c < l.channels; ++c) {
            fe->channel[c].preFilter = reinterpret_cast<BiquadStage*>(at);
            at += sizeof(BiquadStage);
            BiquadInit(fe->channel[c].preFilter, &kPreFilter);
        }
    }

    // The handle's fields are filled in once every check has passed, and the caller's pointer is
    // written last, so a failed creation leaves that pointer as it was.
    h->head = head;
    h->object = fe;
    h->bandCount = d.bandCount;
    // The output hop starts HK + N samples before the newest input and the incoming hop only H
    // before it, so the delay is the difference. N = 2048, H = 512 and K = 4 give 1536 + 2048 =
    // 3584 samples.
    h->latency = l.h * (l.k - 1) + l.n;
    h->hop = l.h;
    h->channels = l.channels;
    h->sampleRate = d.sampleRate;
    h->featureBytes = 4 * d.bandCount * l.streams;
    h->maskBytes = h->featureBytes;
    std::memcpy(h->leadIn, head, kModelLeadInBytes);
    *handle = h;
    return KivModelStatus::Ok;
}

std::int32_t SpectralFrontEndQuery(const SpectralFrontEndHandle* handle, std::uint8_t* leadIn, std::int32_t* hop,
                                   std::int32_t* channels, std::int32_t* latency, std::int32_t* sampleRate) noexcept {
    if (handle == nullptr) return KivModelStatus::BadArgument;
    if (leadIn != nullptr) std::memcpy(leadIn, handle->leadIn, kModelLeadInBytes);
    if (hop != nullptr) *hop = handle->hop;
    if (channels != nullptr) *channels = handle->channels;
    if (latency != nullptr) *latency = handle->latency;
    if (sampleRate != nullptr) *sampleRate = handle->sampleRate;
    return KivModelStatus::Ok;
}

namespace {

// The two runs each hop makes, in the widest instructions the processor has:
// built for the baseline and, without fused multiply-adds, for AVX2.
[[gnu::always_inline]] inline std::int32_t Analyse(SpectralFrontEndHandle* handle, const float* const* channels,
                                                   float* features, std::int32_t frames, std::int32_t channelCount,
                                                   void* scratch) noexcept {
    if (handle == nullptr || handle->object == nullptr || channels == nullptr || features == nullptr ||
        scratch == nullptr) {
        return KivModelStatus::BadArgument;
    }
    SpectralFrontEnd& fe = *handle->object;
    // The transform pointer is null after a release, so a released handle is refused here.
    if (fe.fft == nullptr || frames != fe.h) return KivModelStatus::BadArgument;
    if (!ChannelCountFits(fe, channelCount)) return KivModelStatus::TooSmall;

    const std::int32_t n = fe.n, h = fe.h, bins = fe.bins, streams = fe.streams, length = fe.historyLength;
    const std::uint64_t stride = fe.magnitudeStride;
    // The same division of the scratch that ReadLayout sized: rows of magnitudes, the windowed
    // frame, then the transform's 2N floats.
    auto* magnitudes = static_cast<float*>(scratch);
    float* work = magnitudes + stride * static_cast<std::uint64_t>(streams);
    float* fftScratch = work + n;
    const float* window = fe.sections.Window();
    const std::int64_t slot = static_cast<std::int64_t>(fe.ringPosition) * 2 * bins;

    // The streams no channel and no mid/side sum writes stay zero.
    std::uint32_t written = streams > 3 ? 0xCu : 0u;
    // One bit per stream that gets data. Five streams with three channels give 0xC | 1 | 2 | 0x10
    // = 0x1F; with two channels the result is 0xF, so stream 4 is cleared below.
    for (std::int32_t c = 0; c < channelCount; ++c) written |= 1u << (c < 2 ? c : (streams == 5 ? 4 : 2));
    for (std::int32_t j = 0; j < streams; ++j) {
        if ((written >> j & 1u) == 0) {
            ZeroFloats(magnitudes + stride * static_cast<std::uint64_t>(j), static_cast<std::uint32_t>(stride));
        }
    }

    // Each hop goes into its history ring in place, or through the scratch
    // after the transform's when it wraps there; the pre-filters run side by side.
    RingRun hops[kMaxChannels] = {};
    float* fresh[kMaxChannels] = {};
    BiquadStage* preFilters[kMaxChannels] = {};
    for (std::int32_t c = 0; c < channelCount; ++c) {
        FrontEndChannel& ch = fe.channel[c];
        // The new hop overwrites the oldest one, which the previous Synthesise has already used
        // for its background.
        hops[c] = RingRunAt(ch.history, length, ch.historyAt, h);
        fresh[c] = hops[c].secondCount == 0 ? hops[c].first : fftScratch + 2 * n + static_cast<std::int64_t>(c) * h;
        preFilters[c] = ch.preFilter;
        const float* in = channels[c];
        for (std::int32_t i = 0; i < h; ++i) {
            // A missing channel counts as silence, and a non-finite sample becomes zero, since it
            // would otherwise linger in the filter state and the history.
            const float v = in != nullptr ? in[i] : 0.0f;
            fresh[c][i] = std::isfinite(v) ? v : 0.0f;
        }
    }
    // Testing channel 0 is enough, as creation gives a pre-filter to every channel or to none.
    // This must come before the copies below, so that the history holds filtered samples.
    if (fe.channel[0].preFilter != nullptr) BiquadProcessChains(preFilters, 1, fresh, fresh, channelCount, h);

    for (std::int32_t c = 0; c < channelCount; ++c) {
        FrontEndChannel& ch = fe.channel[c];
        const RingRun& hop = hops[c];
        if (hop.secondCount != 0) {
            CopyFloats(fresh[c], hop.first, static_cast<std::uint32_t>(hop.firstCount));
            CopyFloats(fresh[c] + hop.firstCount, hop.second, static_cast<std::uint32_t>(hop.secondCount));
        }
        // Moves past the new hop to what is now the oldest sample. The frame position below and
        // the delayed input in Synthesise both count from here.
        ch.historyAt = (ch.historyAt + h) % length;
        // The frame is the newest N samples of the history.
        const RingRun frame = RingRunAt(ch.history, length, (ch.historyAt + length - n) % length, n);
        // The frame may wrap, so the window is split at the same point. With a length of 4096, N =
        // 1024 and historyAt = 256 the frame starts at 3328: 768 samples to the end, then 256 from
        // the start.
        VectorMultiply(frame.first, window, work, frame.firstCount);
        VectorMultiply(frame.second, window + frame.firstCount, work + frame.firstCount, frame.secondCount);
        float* spectrum = ch.ring + slot;
        // Written straight into the ring, where it waits K hops until Synthesise masks it.
        RealFftForward(fe.fft, work, spectrum, fftScratch);

        const std::int32_t stream = c < 2 ? c : (streams == 5 ? 4 : 2);
        Magnitudes(spectrum, magnitudes + stride * static_cast<std::uint64_t>(stream), bins);
    }
    if (streams > 3) {
        MidSideMagnitudes(fe.channel[0].ring + slot, fe.channel[1].ring + slot, magnitudes + 2 * stride,
                          magnitudes + 3 * stride, bins);
    }

    const std::int32_t bands = fe.descriptor.bandCount;
    const float scale = fe.descriptor.featureScale, offset = fe.descriptor.featureOffset;
    for (std::int32_t j = 0; j < streams; ++j) {
        float* out = features + static_cast<std::int64_t>(j) * bands;
        PoolBands(fe, magnitudes + stride * static_cast<std::uint64_t>(j), out);
        for (std::int32_t b = 0; b < bands; ++b) {
            // The floor meets the curve, as log10 of 0.001 is -3, and it keeps silence from
            // reaching the logarithm of zero. A band of 0.1 gives -1, which scale 0.5 and offset 1
            // turn into 0.5.
            const float v = out[b] < 0.001f ? -3.0f : std::log10(out[b]);
            out[b] = scale * v + offset;
        }
    }
    return KivModelStatus::Ok;
}

[[gnu::always_inline]] inline std::int32_t Synthesise(SpectralFrontEndHandle* handle, const float* masks,
                                                      float* const* dialogue, float* const* background,
                                                      std::int32_t frames, std::int32_t channelCount,
                                                      void* scratch) noexcept {
    if (handle == nullptr || handle->object == nullptr || masks == nullptr || scratch == nullptr) {
        return KivModelStatus::BadArgument;
    }
    SpectralFrontEnd& fe = *handle->object;
    if (fe.fft == nullptr || frames != fe.h) return KivModelStatus::BadArgument;
    if (!ChannelCountFits(fe, channelCount)) return KivModelStatus::TooSmall;

    const std::int32_t n = fe.n, h = fe.h, bins = fe.bins, streams = fe.streams;
    const std::int32_t bands = fe.descriptor.bandCount;
    const std::uint64_t stride = fe.magnitudeStride;
    // In a ring of K + 1 slots the one after the newest is the oldest, written K hops ago: with K
    // = 4, after Analyse has filled slot 2, slot 3 is due. The next Analyse then overwrites it, so
    // masking it in place below does no harm. With K = 0 it is the slot just written.
    fe.ringPosition = (fe.ringPosition + 1) % (fe.k + 1);
    const std::int64_t slot = static_cast<std::int64_t>(fe.ringPosition) * 2 * bins;

    // Band masks spread to bin masks (SpreadBandMasks) only where the loops
    // below read them: m0 to m3 when there are more than three streams, m4
    // when a third channel comes in with five streams.
    auto* binMasks = static_cast<float*>(scratch);
    float* y = binMasks + stride * static_cast<std::uint64_t>(streams);
    float* fftScratch = y + n;
    if (streams > 3) {
        const std::int32_t used = channelCount == 3 && streams == 5 ? 5 : 4;
        for (std::int32_t j = 0; j < used; ++j) {
            SpreadBandMasks(fe, masks + static_cast<std::int64_t>(j) * bands,
                            binMasks + stride * static_cast<std::uint64_t>(j));
        }
        float* x0 = fe.channel[0].ring + slot;
        float* x1 = fe.channel[1].ring + slot;
        const float* m0 = binMasks;
        const float* m1 = binMasks + stride;
        const float* m2 = binMasks + 2 * stride;
        const float* m3 = binMasks + 3 * stride;
        for (std::int32_t b = 0; b < bins; ++b) {
            // Mid and side are both taken before x0 and x1 are overwritten. Their sum and
            // difference give the two channels back, so masks of one change nothing. For x0 = 1
            // and x1 = 0.5 the mid is 0.75 and the side 0.25; a side mask of 0 leaves 0.75 in
            // both.
            const float mr = (x0[2 * b] + x1[2 * b]) * 0.5f * m2[b], mi = (x0[2 * b + 1] + x1[2 * b + 1]) * 0.5f * m2[b];
            const float dr = (x0[2 * b] - x1[2 * b]) * 0.5f * m3[b], di = (x0[2 * b + 1] - x1[2 * b + 1]) * 0.5f * m3[b];
            x0[2 * b] = (mr + dr) * m0[b];
            x0[2 * b + 1] = (mi + di) * m0[b];
            x1[2 * b] = (mr - dr) * m1[b];
            x1[2 * b + 1] = (mi - di) * m1[b];
        }
        if (channelCount == 3 && streams == 5) {
            float* x2 = fe.channel[2].ring + slot;
            const float* m4 = binMasks + 4 * stride;
            for (std::int32_t b = 0; b < bins; ++b) {
                x2[2 * b] *= m4[b];
                x2[2 * b + 1] *= m4[b];
            }
        }
    }

    const float* window = fe.sections.Window();
    const float gain = fe.descriptor.windowGain;
    const std::int32_t keep = n - h;
    for (std::int32_t c = 0; c < channelCount; ++c) {
        FrontEndChannel& ch = fe.channel[c];
        RealFftInverse(fe.fft, ch.ring + slot, y, fftScratch);
        for (std::int32_t i = 0; i < n; ++i) {
            // The window is applied a second time, with the gain that scales the overlapped sum. A
            // non-finite sample is dropped here, before the overlap could carry it into later
            // hops.
            const float v = y[i] * window[i] * gain;
            y[i] = std::isfinite(v) ? v : 0.0f;
        }
        float* o = ch.synthesisOverlap;
        // The first H samples now have all their contributions, since the next frame starts H
        // later.
        for (std::int32_t i = 0; i < h; ++i) y[i] += o[i];
        // Shifts the overlap down by a hop while adding the new frame; going upwards reads each
        // value before it is overwritten. With N = 8 and H = 2, places 0 to 3 take old 2 to 5 plus
        // y[2] to y[5], and the copy puts y[6] and y[7] in 4 and 5. With N = 2H the loop does
        // nothing.
        for (std::int32_t i = 0; i < keep - h; ++i) o[i] = o[i + h] + y[i + h];
        CopyFloats(y + n - h, o + keep - h, static_cast<std::uint32_t>(h));

        // Either output may be null, for all channels or for one, and is then skipped; the overlap
        // has moved on already, so later hops are unaffected.
        float* d = dialogue != nullptr ? dialogue[c] : nullptr;
        float* r = background != nullptr ? background[c] : nullptr;
        if (d != nullptr) {
            for (std::int32_t i = 0; i < h; ++i) d[i] = Limit(y[i]);
        }
        if (r != nullptr) {
            // The oldest hop of the history, the input the dialogue came from.
            const RingRun delayed = RingRunAt(ch.history, fe.historyLength, ch.historyAt, h);
            // The background is the delayed input minus the dialogue before limiting, so the two
            // add up to that input as long as neither is clipped. An input of 0.5 with dialogue
            // 0.2 leaves 0.3. The input is the pre-filtered one where there is a pre-filter.
            for (std::int32_t i = 0; i < delayed.firstCount; ++i) r[i] = Limit(delayed.first[i] - y[i]);
            float* rest = r + delayed.firstCount;
            const float* later = y + delayed.firstCount;
            for (std::int32_t i = 0; i < delayed.secondCount; ++i) rest[i] = Limit(delayed.second[i] - later[i]);
        }
    }
    return KivModelStatus::Ok;
}

}  // namespace

std::int32_t SpectralFrontEndAnalyse(SpectralFrontEndHandle* handle, const float* const* channels,
                                     float* features, std::int32_t frames, std::int32_t channelCount,
                                     void* scratch) noexcept {
    // Every argument check is inside the dispatched body, so its status is passed on as it is.
    return KivLanes::Dispatch([&] { return Analyse(handle, channels, features, frames, channelCount, scratch); });
}

std::int32_t SpectralFrontEndSynthesise(SpectralFrontEndHandle* handle, const float* masks, float* const* dialogue,
                                        float* const* background, float* const* /*third*/, std::int32_t frames,
                                        std::int32_t channelCount, void* scratch) noexcept {
    return KivLanes::Dispatch(
        [&] { return Synthesise(handle, masks, dialogue, background, frames, channelCount, scratch); });
}

std::int32_t SpectralFrontEndReset(SpectralFrontEndHandle* handle) noexcept {
    if (handle == nullptr || handle->object == nullptr) return KivModelStatus::BadArgument;
    SpectralFrontEnd& fe = *handle->object;
    fe.ringPosition = 0;
    // After a release the buffer pointers are null and there is nothing to clear, which still
    // counts as success.
    if (fe.fft == nullptr) return KivModelStatus::Ok;
    const auto keep = static_cast<std::uint32_t>(fe.n - fe.h);
    for (std::int32_t c = 0; c < fe.channels; ++c) {
        FrontEndChannel& ch = fe.channel[c];
        ZeroFloats(ch.synthesisOverlap, keep);
        ZeroFloats(ch.history, static_cast<std::uint32_t>(fe.historyLength));
        // Returns to the position set at creation. With the buffers cleared as well, the next
        // output starts from silence, while the parameters stay as set.
        ch.historyAt = 0;
        ZeroFloats(ch.ring, static_cast<std::uint32_t>(2 * fe.bins * (fe.k + 1)));
        if (ch.preFilter != nullptr) BiquadClearState(ch.preFilter);
    }
    return KivModelStatus::Ok;
}

// Gives no memory back, as the block is the caller's. The object itself stays reachable, so a
// second release succeeds too, while Analyse and Synthesise refuse the handle from now on.
std::int32_t SpectralFrontEndRelease(SpectralFrontEndHandle* handle) noexcept {
    if (handle == nullptr || handle->object == nullptr) return KivModelStatus::BadArgument;
    SpectralFrontEnd& fe = *handle->object;
    for (FrontEndChannel& ch : fe.channel) ch = FrontEndChannel{};
    if (fe.fft != nullptr) RealFftRelease(fe.fft);
    fe.fft = nullptr;
    return KivModelStatus::Ok;
}

std::int32_t SpectralFrontEndSetParameters(SpectralFrontEndHandle* handle, float floorDb, float level,
                                           std::int32_t curveType, std::int32_t testFlag,
                                           std::int32_t remixEnable) noexcept {
    // A non-zero remixEnable is refused before anything is stored, so the earlier values survive
    // the call.
    if (handle == nullptr || handle->object == nullptr || remixEnable != 0) return KivModelStatus::BadArgument;
    SpectralFrontEnd& fe = *handle->object;
    fe.floorDb = floorDb;
    fe.level = level;
    fe.curveType = curveType;
    fe.testFlag = testFlag;
    fe.remixEnable = remixEnable;
    return KivModelStatus::Ok;
}
