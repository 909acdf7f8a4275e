// Convolution renderer. Validation, sizing and loading run before any block;
// the block calls, Reset and SelectSection are real-time: no allocation, no
// lock, no system call, and no loop longer than the loaded set.
//
// Each section's convolution keeps, per input channel, a ring of the spectra
// of its last P blocks (the frequency-domain delay line); block t's ear
// spectrum is the sum over k < P of X(t - k) * H_k. A filter partition H_k is
// first needed k blocks after load (the ring starts empty), so partition k of
// every filter is transformed in that block: the load itself transforms
// nothing, and no block transforms more than one partition per filter.
#include "kiv/ox7u/ConvolutionRenderer.h"

#include <math.h>
#include <string.h>

#include "kiv/ox7u/FilterChunk.h"
#include "kiv/ox7u/Fft.h"
#include "kiv/ox7u/Reverb.h"
#include "kiv/ox7u/SseControl.h"
#include "kiv/ox7u/VectorMath.h"

namespace C = Kiv::Ox7u::FilterChunk;

// Convolution state of one section. Every pointer leads into the renderer's own memory, laid out
// at load, and nothing here is freed separately. The spectra and history blocks are left uncleared
// at load, so built and present decide which parts may be read.
struct ConvolutionSet {
    KivOx7uFftPlan* plan;
    uint32_t channels;     // C
    uint32_t length;       // L
    uint32_t partitions;   // P
    uint32_t fftSize;      // N = 2B
    uint32_t built;        // partitions transformed so far (0..P)
    uint32_t newest;       // ring slot of the newest block
    const float* taps;     // 2C filters of L taps, in the chunk copy
    float* spectra;        // 2C filters x P partitions x N floats
    float* history;        // C channels x P slots x N floats
    uint8_t* present;      // C x P: slot holds a spectrum (0: silent block)
    float* time;           // N floats
    float* scratch;        // N floats for the inverse transform
    float* accumulator[2];  // left, right: N floats each
    float* overlap;        // left 2B, right 2B
    uint8_t reverbLoaded;
    float upmixCentre, upmixMid;
    uint8_t upmixAvailable;
    float* sendGain[2];    // left, right: C floats each
};

// Both sections are loaded side by side, each with its own set and reverberator, so that changing
// section is just a change of the active index. An active of -1 means no section was found.
struct ConvolutionRendererState {
    uint32_t presentMask;
    // Raised at load and by each rendered block, dropped once the active set has been cleared; a
    // second reset in a row therefore skips the clearing.
    uint8_t resetPending;
    int32_t active;
    uint32_t chunkRate;
    uint32_t channels;
    ConvolutionSet sets[2];
    KivReverb reverbs[2];
    float* send[2];
    const float** table;  // C entries
    uint8_t* chunk;       // the copy
};

// Hands one up-mixed stereo block over to the next multichannel call. The stereoInput flag says
// the buffers hold a block not yet consumed.
struct ConvolutionRendererStereoPath {
    float* buffers[3];  // centre (sum), left' (difference), right'
    uint8_t stereoInput;
};

namespace {

using Kiv::Ox7u::ScopedSseControl;

// Rounds up to a multiple of 32, so 33 gives 64 and 0 stays 0. Sizing and carving both go through
// it, which keeps their totals equal and every carved block 32-byte aligned.
constexpr uint64_t A32(uint64_t n) { return (n + 31) / 32 * 32; }
bool Aligned32(const void* p) { return (reinterpret_cast<uintptr_t>(p) & 31) == 0; }
bool PowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }
uint32_t Log2(uint32_t v) {
    uint32_t o = 0;
    while ((1u << o) < v) ++o;
    return o;
}

// Finite and not denormal (zero is fine).
bool Normal(float v) {
    // The bit pattern is tested rather than the float value, because under denormals-are-zero a
    // float comparison would see a denormal as zero. An exponent of 0xFF is an infinity or NaN; an
    // exponent of 0 with a nonzero mantissa is a denormal.
    uint32_t bits;
    memcpy(&bits, &v, 4);
    const uint32_t exponent = (bits >> 23) & 0xFF;
    if (exponent == 0xFF) return false;
    return exponent != 0 || (bits & 0x7FFFFF) == 0;
}

// Decoded fields of one present section. The base pointer refers to the caller's chunk, not to the
// copy, so a view must not outlive the call that made it.
struct SectionView {
    const uint8_t* base;
    uint32_t length;
    uint8_t reverb;
    KivReverbParameters reverbParameters;
    uint8_t upmix;
    float upmixCentre, upmixMid;
    float latencyMs;
};

struct ChunkView {
    uint32_t size;  // the bytes read: head and present sections (the size word may be larger)
    uint32_t rate, channels, mask;
    SectionView sections[2];
};

ConvolutionRendererResult CheckConfig(const ConvolutionRendererConfig* config, bool strict) {
    if (config->sampleRate == 0) return ConvolutionRendererErrorRate;
    if (!PowerOfTwo(config->blockSize)) return ConvolutionRendererErrorBlock;
    if (strict) {
        if (config->sampleRate < 24000 || config->sampleRate > 192000) return ConvolutionRendererErrorRate;
        // These limits make the FFT size N = 2B run from 64 to 65536, which is exactly the order
        // range 6 to 16 the FFT accepts.
        if (config->blockSize < 32 || config->blockSize > 32768) return ConvolutionRendererErrorBlock;
    }
    return 0;
}

// Validates the chunk head and every present section.
ConvolutionRendererResult ReadChunk(const uint8_t* chunk, ChunkView* view) {
    *view = ChunkView{};
    // The size word bounds every later read, the head's own fields included.
    if (C::ReadU32(chunk + C::kSize) < C::kHeadBytes) return ConvolutionRendererErrorValue;
    if (!C::TagIs(chunk + C::kTag, "CHAN")) return ConvolutionRendererErrorTag;
    if (C::ReadU32(chunk + C::kVersion) != 1) return ConvolutionRendererErrorVersion;
    view->size = C::ReadU32(chunk + C::kSize);
    view->rate = C::ReadU32(chunk + C::kSampleRate);
    view->channels = C::ReadU32(chunk + C::kChannels);
    if (view->rate < 24000 || view->rate > 192000) return ConvolutionRendererErrorRate;
    if (view->channels < 1 || view->channels > 999) return ConvolutionRendererErrorValue;
    // At least one of the two lowest flag bits must be set.
    if ((C::ReadU32(chunk + C::kFlags) & 3u) == 0) return ConvolutionRendererErrorTag;
    C::SectionOffsets offsets;
    switch (C::LocateSections(chunk, view->size, &offsets)) {
    case C::LocateResult::Ok: break;
    case C::LocateResult::NoSection: return ConvolutionRendererErrorTag;
    default: return ConvolutionRendererErrorValue;
    }
    view->mask = offsets.mask;
    // From here on the size is the end of the last section read, so trailing bytes covered by the
    // size word are neither counted nor copied.
    view->size = offsets.end;
    for (uint32_t s = 0; s < 2; ++s) {
        if ((view->mask & (1u << s)) == 0) continue;
        const uint8_t* section = chunk + offsets.offset[s];
        // Runs before any field of the section is taken over, and only after the sections were
        // located within the chunk, since it reads the whole payload.
        const ConvolutionRendererResult r = ConvolutionRendererCheckSectionHeader(section);
        if (r != 0) return r;
        SectionView& v = view->sections[s];
        v.base = section;
        v.length = C::ReadU32(section + C::kSectionLength);
        v.reverb = C::ReadU32(section + C::kSectionReverbPresent) != 0;
        // Copied bytewise, as the section may lie at any offset and the struct has the stored
        // layout.
        memcpy(&v.reverbParameters, section + C::kSectionReverbParameters, sizeof(KivReverbParameters));
        v.upmix = C::ReadU32(section + C::kSectionUpmixAvailable) != 0;
        v.upmixCentre = C::ReadF32(section + C::kSectionUpmixCentre);
        v.upmixMid = C::ReadF32(section + C::kSectionUpmixMid);
        v.latencyMs = C::ReadF32(section + C::kSectionLatencyMs);
    }
    return 0;
}

// Byte sizes of one section's convolution at block size B.
struct SectionBytes {
    uint64_t plan, spectra, history, present, time, scratch, accumulators, overlap, sendGains;
    uint64_t Total() const {
        return plan + spectra + history + present + time + scratch + accumulators + overlap + sendGains;
    }
};

// Example with 2 channels, 1000 taps and B = 256: N = 512 and P = 1255 / 256 = 4, so the spectra
// take 2 * 2 * 4 * 512 * 4 = 32768 bytes, the history 16384 and the presence flags 8, rounded up
// to 32.
SectionBytes SizeSection(uint32_t channels, uint32_t length, uint32_t block) {
    const uint64_t n = 2ull * block;
    const uint64_t p = (uint64_t{length} + block - 1) / block;
    uint64_t plan = 0;
    KivOx7uFftGetPlanSize(Log2(static_cast<uint32_t>(n)), &plan);
    SectionBytes b;
    b.plan = A32(plan);
    // The 64-bit factor comes first because the product can pass 32 bits: 999 channels of 999999
    // taps at B = 32 have 31250 partitions of 64 floats, nearly 16 GB.
    b.spectra = A32(2ull * channels * p * n * 4);
    b.history = A32(uint64_t{channels} * p * n * 4);
    b.present = A32(uint64_t{channels} * p);
    b.time = A32(n * 4);
    b.scratch = A32(n * 4);
    // Each ear's buffer is rounded separately, because the load halves this figure and carves the
    // two buffers one after the other. The send gains work the same way.
    b.accumulators = 2 * A32(n * 4);
    b.overlap = A32(4ull * block * 4);
    b.sendGains = 2 * A32(uint64_t{channels} * 4);
    return b;
}

// The parts needed once per renderer, whatever the sections hold. Each term has a matching block
// in ConvolutionRendererInit; a buffer added there must be added here too.
uint64_t FixedBytes(uint32_t channels, uint32_t block) {
    return A32(sizeof(ConvolutionRendererInst)) + A32(sizeof(ConvolutionRendererState)) +
           A32(sizeof(ConvolutionRendererStereoPath)) + 2 * A32(uint64_t{block} * 4) +  // send buffers
           A32(uint64_t{channels} * sizeof(float*)) +                                   // pointer table
           3 * A32(uint64_t{block} * 4);                                                // stereo path
}

// Adds up exactly what the load will carve for this chunk, and so must change together with
// ConvolutionRendererInit. An error from the reverberator sizing is passed on and leaves the
// output untouched.
ConvolutionRendererResult SizeChunk(const ConvolutionRendererConfig* config, const ChunkView& view,
                                    uint64_t* bytes) {
    uint64_t total = FixedBytes(view.channels, config->blockSize) + A32(view.size);
    for (uint32_t s = 0; s < 2; ++s) {
        if ((view.mask & (1u << s)) == 0) continue;
        const SectionView& v = view.sections[s];
        total += SizeSection(view.channels, v.length, config->blockSize).Total();
        if (v.reverb) {
            uint64_t reverb = 0;
            const int32_t r = kivReverbGetMemorySize(&v.reverbParameters, static_cast<float>(view.rate), &reverb);
            if (r != 0) return r;
            total += A32(reverb);
        }
    }
    *bytes = total;
    return 0;
}

// Bump allocator over the renderer memory.
struct Carver {
    // The next free byte. There is no limit check here; the load compares the final position with
    // the computed size.
    uint8_t* at;
    template <class T>
    T* Take(uint64_t bytes) {
        T* p = reinterpret_cast<T*>(at);
        // Advancing by the rounded size keeps the next block 32-byte aligned, provided the
        // starting address was.
        at += A32(bytes);
        return p;
    }
};

// Makes the set silent without touching the history spectra: a slot whose flag is 0 is skipped
// when the lags are summed. The ring position and the transformed filter partitions stay valid, so
// nothing has to be built again.
void ClearHistory(ConvolutionSet& set) {
    memset(set.present, 0, uint64_t{set.channels} * set.partitions);
    // 4N / 2 = 4B floats, which covers the overlap buffers of both ears.
    KivOx7uMathZero32f(set.overlap, 4ull * set.fftSize / 2);
}

// Transforms partition p of every filter of the set.
void BuildPartition(ConvolutionSet& set, uint32_t p) {
    const uint32_t n = set.fftSize, b = n / 2;
    const uint32_t first = p * b;
    // The last partition may be short. With 1000 taps and B = 256, partition 3 starts at tap 768
    // and has 232 taps, so 280 of the 512 floats are zero.
    const uint32_t count = set.length - first < b ? set.length - first : b;
    for (uint32_t f = 0; f < 2 * set.channels; ++f) {
        // The time buffer is shared workspace, also used for the input transforms and the
        // overlap-add, so nothing may be kept in it across this call.
        KivOx7uMathCopy32f(set.taps + uint64_t{f} * set.length + first, set.time, count);
        KivOx7uMathZero32f(set.time + count, n - count);
        KivOx7uFftForwardReal(set.plan, set.time, set.spectra + (uint64_t{f} * set.partitions + p) * n);
    }
}

ConvolutionRendererResult CheckLoaded(const ConvolutionRendererInst* renderer) {
    if (renderer == nullptr) return ConvolutionRendererErrorNull;
    if (renderer->marker != ConvolutionRendererLoadedMarker) return ConvolutionRendererErrorNotLoaded;
    return 0;
}

// Clears the convolution and reverberation tails of the active section only; the other section
// keeps its state.
void ResetActive(ConvolutionRendererInst* renderer) {
    ConvolutionRendererState* st = renderer->state;
    if (st->resetPending && st->active >= 0) {
        ConvolutionSet& set = st->sets[st->active];
        ClearHistory(set);
        if (set.reverbLoaded) kivReverbClear(&st->reverbs[st->active]);
        st->resetPending = 0;
    }
    // Done even when no clearing was due: a gain ramp not yet run is dropped and the next block
    // starts at the target.
    renderer->outputGainCurrent = renderer->outputGainTarget;
}

}  // namespace

extern "C" {

// The caller must have made sure that the entire section is readable, because the length and
// channel count found here decide how far the value scan goes.
ConvolutionRendererResult ConvolutionRendererCheckSectionHeader(const uint8_t* section) {
    if (section == nullptr) return ConvolutionRendererErrorNull;
    const uint32_t length = C::ReadU32(section + C::kSectionLength);
    const uint32_t channels = C::ReadU32(section + C::kSectionChannels);
    if (length < 1 || length > 999999) return ConvolutionRendererErrorValue;
    if (C::ReadU32(section + C::kSectionUpmixAvailable) != 0) {
        const float x = C::ReadF32(section + C::kSectionUpmixCentre);
        const float a = C::ReadF32(section + C::kSectionUpmixMid);
        // Written as negated range tests so that a NaN, for which every comparison is false, is
        // rejected as well.
        if (!(x >= 0.0f && x <= 1.0f) || !(a >= 0.0f && a <= 1.0f)) return ConvolutionRendererErrorValue;
    }
    if (C::ReadU32(section + C::kSectionReverbPresent) != 0) {
        KivReverbParameters p;
        memcpy(&p, section + C::kSectionReverbParameters, sizeof(p));
        const int32_t r = kivReverbCheckParameters(&p);
        if (r != 0) return r;
    }
    // Two filters per channel plus two send gains per channel: 2 channels of 1000 taps give 4000 +
    // 4 = 4004 floats. The 64-bit factors keep the count from wrapping.
    const uint64_t values = 2ull * channels * length + 2ull * channels;
    const uint8_t* data = section + C::kSectionHeaderBytes;
    for (uint64_t i = 0; i < values; ++i)
        if (!Normal(C::ReadF32(data + 4 * i))) return ConvolutionRendererErrorNotFinite;
    return 0;
}

ConvolutionRendererResult ConvolutionRendererScaleLength(double from, uint32_t length, double to, uint32_t* out) {
    // The negated form also refuses a NaN rate.
    if (!(from > 0.0) || !(to > 0.0)) return ConvolutionRendererErrorRate;
    if (length == 0) return ConvolutionRendererErrorBlock;
    if (out == nullptr) return ConvolutionRendererErrorNull;
    // Rounded up so that no part of the filter is cut off: 1000 taps from 48000 to 44100 Hz give
    // 918.75, hence 919.
    const double scaled = ceil(to / from * length);
    // Tested before the conversion, since converting a double outside the range of uint32_t is
    // undefined.
    if (!(scaled < 4294967296.0)) return ConvolutionRendererErrorValue;
    *out = static_cast<uint32_t>(scaled);
    return 0;
}

ConvolutionRendererResult ConvolutionRendererGetFilterMemorySize(const ConvolutionRendererConfig* config,
                                                                 const uint8_t* chunk, uint64_t* bytes) {
    if (config == nullptr || chunk == nullptr || bytes == nullptr) return ConvolutionRendererErrorNull;
    if (!Aligned32(chunk)) return ConvolutionRendererErrorAlignment;
    // The reverberator sizes come from float arithmetic, so sizing runs under the same control
    // word as the load to reach the same numbers.
    ScopedSseControl mode;
    ConvolutionRendererResult r = CheckConfig(config, true);
    if (r != 0) return r;
    ChunkView view;
    r = ReadChunk(chunk, &view);
    if (r != 0) return r;
    return SizeChunk(config, view, bytes);
}

// Computes a size from limits alone, before any chunk is known. It assumes the worst case of two
// sections, both at the maximum length and both with a reverberator.
ConvolutionRendererResult ConvolutionRendererGetInstanceSize(const ConvolutionRendererConfig* config,
                                                             const VirtualiserFilterRequirements* q,
                                                             uint64_t* bytes) {
    if (config == nullptr || q == nullptr || bytes == nullptr) return ConvolutionRendererErrorNull;
    ConvolutionRendererResult r = CheckConfig(config, false);
    if (r != 0) return r;
    // Unlike the stored parameter, 0 (automatic) is not accepted, because the bound needs a
    // definite number of lines.
    if (q->maxDelayLines != 4 && q->maxDelayLines != 8 && q->maxDelayLines != 16)
        return ConvolutionRendererErrorLineCount;
    // The limits the requirement scan guarantees; beyond them the sizes could wrap.
    if (q->maxChannels < 1 || q->maxChannels > 1000 || q->maxFilterLength < 1 || q->maxFilterLength > 0x100000)
        return ConvolutionRendererErrorValue;
    uint32_t length = q->maxFilterLength;
    if (config->sampleRate != q->minRate) {
        // Filters grow when brought to a higher rate, and starting from the lowest rate gives the
        // largest factor. From 44100 to 48000 Hz, 1000 taps become 1089, and the rounding below
        // makes that 1120.
        r = ConvolutionRendererScaleLength(q->minRate, q->maxFilterLength, config->sampleRate, &length);
        if (r != 0) return r;
        length = (length + 31) / 32 * 32;
    }
    const uint32_t c = q->maxChannels;
    // Chunk copy of two sections at that length.
    const uint64_t chunkBytes = C::kHeadBytes + 2 * C::SectionBytes(c, length);
    uint64_t reverb = 0;
    r = kivReverbGetBoundMemorySize(q->maxDelayLines, q->maxDelayScale, q->maxPreDelayMs,
                                    static_cast<float>(config->sampleRate), &reverb);
    if (r != 0) return r;
    *bytes = FixedBytes(c, config->blockSize) + A32(chunkBytes) +
             2 * (SizeSection(c, length, config->blockSize).Total() + A32(reverb));
    return 0;
}

// Validates everything first, then lays out the caller's memory in one pass. The order of the Take
// calls is the memory layout, and their sizes must stay those summed by SizeChunk.
ConvolutionRendererResult ConvolutionRendererInit(ConvolutionRendererInst* renderer,
                                                  const ConvolutionRendererConfig* config, const uint8_t* chunk,
                                                  uint32_t reserved) {
    if (renderer == nullptr) return ConvolutionRendererErrorNull;
    if (!Aligned32(renderer)) return ConvolutionRendererErrorAlignment;
    if (chunk == nullptr || config == nullptr) return ConvolutionRendererErrorNull;
    if (!Aligned32(chunk)) return ConvolutionRendererErrorAlignment;
    ScopedSseControl mode;
    // The kernels are called through function pointers, which must be filled before the first FFT
    // or clearing call below.
    if (!Kiv::Ox7u::CpuFeaturesDetected()) Kiv::Ox7u::InitVectorMathTable();
    // The marker is read from memory the caller supplies, so for a first load it must already hold
    // something other than the loaded value.
    if (renderer->marker == ConvolutionRendererLoadedMarker) return ConvolutionRendererErrorLoaded;

    ConvolutionRendererResult r = CheckConfig(config, true);
    if (r != 0) return r;
    ChunkView view;
    r = ReadChunk(chunk, &view);
    if (r != 0) return r;
    // Filters are used as stored, without resampling, so the chunk must have been made for the
    // configured rate.
    if (view.rate != config->sampleRate) return ConvolutionRendererErrorRate;
    uint64_t expected = 0;
    r = SizeChunk(config, view, &expected);
    if (r != 0) return r;
    renderer->outputGainCurrent = 1.0f;
    renderer->outputGainTarget = 1.0f;
    renderer->config = *config;

    const uint32_t b = config->blockSize, n = 2 * b, channels = view.channels;
    uint8_t* const base = reinterpret_cast<uint8_t*>(renderer);
    Carver carve{base + A32(sizeof(ConvolutionRendererInst))};
    ConvolutionRendererState* st = carve.Take<ConvolutionRendererState>(sizeof(ConvolutionRendererState));
    // The zeros carry meaning: a reverberator with sample rate 0 counts as not loaded, and a set
    // without the reverbLoaded flag never runs one.
    memset(st, 0, sizeof(*st));
    renderer->state = st;
    st->resetPending = 1;
    st->active = -1;
    st->chunkRate = view.rate;
    st->channels = channels;
    st->chunk = carve.Take<uint8_t>(view.size);
    memcpy(st->chunk, chunk, view.size);

    for (uint32_t s = 0; s < 2; ++s) {
        if ((view.mask & (1u << s)) == 0) continue;
        const SectionView& v = view.sections[s];
        // The lower-numbered present section becomes active.
        if (st->active < 0) st->active = static_cast<int32_t>(s);
        st->presentMask |= 1u << s;
        const SectionBytes sizes = SizeSection(channels, v.length, b);
        ConvolutionSet& set = st->sets[s];
        set.plan = carve.Take<KivOx7uFftPlan>(sizes.plan);
        if (KivOx7uFftInitPlan(Log2(n), set.plan) != 0) return ConvolutionRendererErrorBlock;
        set.channels = channels;
        set.length = v.length;
        set.partitions = (v.length + b - 1) / b;
        set.fftSize = n;
        set.built = 0;
        set.newest = 0;
        // The section's offset in the caller's chunk is applied to the copy. The taps are still
        // read during the first P blocks, when the partitions are transformed, so they must not
        // depend on the caller's buffer.
        set.taps = reinterpret_cast<const float*>(st->chunk + (v.base - chunk) + C::kSectionHeaderBytes);
        set.spectra = carve.Take<float>(sizes.spectra);
        set.history = carve.Take<float>(sizes.history);
        set.present = carve.Take<uint8_t>(sizes.present);
        set.time = carve.Take<float>(sizes.time);
        set.scratch = carve.Take<float>(sizes.scratch);
        set.accumulator[0] = carve.Take<float>(sizes.accumulators / 2);
        set.accumulator[1] = carve.Take<float>(sizes.accumulators / 2);
        set.overlap = carve.Take<float>(sizes.overlap);
        set.sendGain[0] = carve.Take<float>(sizes.sendGains / 2);
        set.sendGain[1] = carve.Take<float>(sizes.sendGains / 2);
        // The send gains follow the 2C filters as left and right pairs per channel; they are split
        // into one array per side.
        const float* gains = set.taps + 2ull * channels * v.length;
        for (uint32_t i = 0; i < channels; ++i) {
            set.sendGain[0][i] = gains[2 * i];
            set.sendGain[1][i] = gains[2 * i + 1];
        }
        KivOx7uMathZero32f(set.time, n);
        set.upmixAvailable = v.upmix;
        set.upmixCentre = v.upmixCentre;
        set.upmixMid = v.upmixMid;
        ClearHistory(set);
        if (v.reverb) {
            uint64_t reverb = 0;
            r = kivReverbGetMemorySize(&v.reverbParameters, static_cast<float>(view.rate), &reverb);
            if (r != 0) return r;
            float* memory = carve.Take<float>(reverb);
            r = kivReverbSetup(&st->reverbs[s], &v.reverbParameters, static_cast<float>(view.rate), memory, reverb);
            if (r != 0) return r;
            // Set only after the set-up succeeded, as it is what allows the block and reset calls
            // to use the reverberator.
            set.reverbLoaded = 1;
        }
    }
    st->send[0] = carve.Take<float>(uint64_t{b} * 4);
    st->send[1] = carve.Take<float>(uint64_t{b} * 4);
    st->table = carve.Take<const float*>(uint64_t{channels} * sizeof(float*));
    ConvolutionRendererStereoPath* stereo =
        carve.Take<ConvolutionRendererStereoPath>(sizeof(ConvolutionRendererStereoPath));
    renderer->stereo = stereo;
    for (float*& buffer : stereo->buffers) {
        buffer = carve.Take<float>(uint64_t{b} * 4);
        KivOx7uMathZero32f(buffer, b);
    }
    stereo->stereoInput = 0;

    if (st->active < 0) return ConvolutionRendererErrorNotActive;
    ResetActive(renderer);
    // Catches a block that was carved but not counted in SizeChunk or FixedBytes.
    if (static_cast<uint64_t>(carve.at - base) > expected) return ConvolutionRendererErrorLayout;
    // Written last, so a load that returned early is still refused by CheckLoaded.
    renderer->marker = ConvolutionRendererLoadedMarker;
    return 0;
}

// Only the index changes. Each set keeps its own ring, overlap and count of built partitions, so a
// section picked again resumes from where it last ran. On an error the current section stays
// active.
ConvolutionRendererResult ConvolutionRendererSelectSection(ConvolutionRendererInst* renderer, uint32_t selector) {
    ConvolutionRendererResult r = CheckLoaded(renderer);
    if (r != 0) return r;
    ScopedSseControl mode;
    if (selector != 1 && selector != 2) return ConvolutionRendererErrorTag;
    const uint32_t s = selector - 1;
    if ((renderer->state->presentMask & (1u << s)) == 0) return ConvolutionRendererErrorNoSection;
    renderer->state->active = static_cast<int32_t>(s);
    return 0;
}

// Renders nothing itself: it prepares three channels for the next
// ConvolutionRendererProcessMultichannel call. With mid gain m and centre gain c, the centre is
// c(L + R) / 2 and the sides are ±(L - R) / 2 + m(L + R) / 2. For L = 1, R = 0, m = 0.5 and c = 1
// that gives a centre of 0.5, left 0.75 and right -0.25; with m = 1 the sides are L and R again.
ConvolutionRendererResult ConvolutionRendererProcessStereo(ConvolutionRendererInst* renderer, const float* left,
                                                           const float* right) {
    if (renderer == nullptr || left == nullptr || right == nullptr) return ConvolutionRendererErrorNull;
    if (!Aligned32(left) || !Aligned32(right)) return ConvolutionRendererErrorAlignment;
    ConvolutionRendererResult r = CheckLoaded(renderer);
    if (r != 0) return r;
    ScopedSseControl mode;
    ConvolutionRendererState* st = renderer->state;
    if (st->active < 0 || !st->sets[st->active].upmixAvailable) return ConvolutionRendererErrorNoSection;
    const ConvolutionSet& set = st->sets[st->active];
    const uint64_t b = renderer->config.blockSize;
    float* sum = renderer->stereo->buffers[0];
    float* difference = renderer->stereo->buffers[1];
    float* rightOut = renderer->stereo->buffers[2];
    const float half = set.upmixMid * 0.5f;
    KivOx7uMathAdd32f(left, right, sum, b);
    KivOx7uMathSub32f(left, right, difference, b);
    // Must come before the next line, which halves the difference in place.
    KivOx7uMathMulScalar32f(difference, -0.5f, rightOut, b);
    KivOx7uMathMulScalarInPlace32f(0.5f, difference, b);
    KivOx7uMathMulAddScalarInPlace32f(sum, half, difference, b);
    KivOx7uMathMulAddScalarInPlace32f(sum, half, rightOut, b);
    // The sum is scaled last because both side channels are mixed from its unscaled value.
    KivOx7uMathMulScalarInPlace32f(set.upmixCentre * 0.5f, sum, b);
    renderer->stereo->stereoInput = 1;
    return 0;
}

ConvolutionRendererResult ConvolutionRendererProcessMultichannel(ConvolutionRendererInst* renderer,
                                                                 const float* const* inputs, uint32_t count,
                                                                 float* const* outputs) {
    if (renderer == nullptr || outputs == nullptr || outputs[0] == nullptr || outputs[1] == nullptr)
        return ConvolutionRendererErrorNull;
    if (!Aligned32(outputs[0]) || !Aligned32(outputs[1])) return ConvolutionRendererErrorAlignment;
    // Only the pointer tables must differ. An input buffer may also be an output buffer, since all
    // inputs have been read before the first output sample is written.
    if (inputs != nullptr && static_cast<const void*>(inputs) == static_cast<const void*>(outputs))
        return ConvolutionRendererErrorSameTable;
    ConvolutionRendererResult r = CheckLoaded(renderer);
    if (r != 0) return r;
    ScopedSseControl mode;
    ConvolutionRendererState* st = renderer->state;
    const uint32_t channels = st->channels;
    // Null inputs with a count of 0 are allowed and stand for silence on every channel, which lets
    // tails ring out or a stereo block play alone.
    if (inputs != nullptr || count != 0) {
        if (count != channels) return ConvolutionRendererErrorChannels;
        if (inputs != nullptr)
            for (uint32_t i = 0; i < count; ++i)
                if (inputs[i] != nullptr && !Aligned32(inputs[i])) return ConvolutionRendererErrorAlignment;
    }
    ConvolutionRendererStereoPath* stereo = renderer->stereo;
    // The stereo block occupies channels 0 to 2, so at least three are needed.
    if (stereo->stereoInput && (channels < 3 || channels > 128)) return ConvolutionRendererErrorChannels;
    if (st->active < 0) return ConvolutionRendererErrorNotActive;

    const uint32_t b = renderer->config.blockSize;
    const float** table = st->table;
    // A private copy of the table, so that redirecting entries to the stereo buffers leaves the
    // caller's table alone.
    for (uint32_t i = 0; i < channels; ++i) table[i] = inputs != nullptr ? inputs[i] : nullptr;
    if (stereo->stereoInput) {
        // Cleared here so that one prepared stereo block is heard only once.
        stereo->stereoInput = 0;
        for (uint32_t i = 0; i < 3; ++i) {
            // The caller's channel is added into the stereo buffer, not the other way round, so
            // the input samples stay unchanged.
            if (table[i] != nullptr) KivOx7uMathAddInPlace32f(table[i], stereo->buffers[i], b);
            table[i] = stereo->buffers[i];
        }
    }

    ConvolutionSet& set = st->sets[st->active];
    // Reverberator sends.
    KivOx7uMathZero32f(st->send[0], b);
    KivOx7uMathZero32f(st->send[1], b);
    for (uint32_t i = 0; i < channels; ++i) {
        if (table[i] == nullptr) continue;
        KivOx7uMathMulAddScalarInPlace32f(table[i], set.sendGain[0][i], st->send[0], b);
        KivOx7uMathMulAddScalarInPlace32f(table[i], set.sendGain[1][i], st->send[1], b);
    }

    // Input spectra into the ring.
    const uint32_t n = set.fftSize, p = set.partitions;
    // With P = 4 the slot runs 0, 1, 2, 3, 0; with P = 1 it stays at 0.
    set.newest = set.newest + 1 == p ? 0 : set.newest + 1;
    for (uint32_t i = 0; i < channels; ++i) {
        uint8_t& present = set.present[uint64_t{i} * p + set.newest];
        // Written for silent channels too; otherwise the spectrum from P blocks ago would still
        // count as present in this slot.
        present = table[i] != nullptr;
        if (!present) continue;
        KivOx7uMathCopy32f(table[i], set.time, b);
        // A block of B samples convolved with B taps gives 2B - 1 samples. Padding both to N = 2B
        // leaves room for them, so the circular product equals the linear one.
        KivOx7uMathZero32f(set.time + b, b);
        KivOx7uFftForwardReal(set.plan, set.time, set.history + (uint64_t{i} * p + set.newest) * n);
    }
    // Has to precede the summation: the first block needs partition 0 at once, and by block k
    // partition k is there when the first input reaches that lag.
    if (set.built < p) BuildPartition(set, set.built++);

    // Ear spectra: sum over channels and lags of X(t - k) * H_k.
    KivOx7uMathZero32f(set.accumulator[0], n);
    KivOx7uMathZero32f(set.accumulator[1], n);
    for (uint32_t i = 0; i < channels; ++i) {
        // Filters are ordered left then right per channel, as BuildPartition stores them, each
        // taking P * N floats.
        const float* left = set.spectra + uint64_t{2 * i} * p * n;
        const float* right = set.spectra + uint64_t{2 * i + 1} * p * n;
        uint32_t slot = set.newest;
        for (uint32_t k = 0; k < set.built; ++k) {
            if (set.present[uint64_t{i} * p + slot]) {
                const float* x = set.history + (uint64_t{i} * p + slot) * n;
                KivOx7uMathMulAccumFdCoeffs(x, left + uint64_t{k} * n, set.accumulator[0], n);
                KivOx7uMathMulAccumFdCoeffs(x, right + uint64_t{k} * n, set.accumulator[1], n);
            }
            // Walks back from the newest block, so lag k meets partition k. With P = 4 and the
            // newest in slot 1 the order is 1, 0, 3, 2.
            slot = slot == 0 ? p - 1 : slot - 1;
        }
    }
    // Overlap-add per ear: the previous tail plus the first half of the new block.
    for (uint32_t ear = 0; ear < 2; ++ear) {
        float* overlap = set.overlap + uint64_t{ear} * n;
        // The inverse transform overwrites all N floats of the overlap buffer, so the previous
        // tail in its upper half is saved first. The new tail is then left there for the next
        // block.
        KivOx7uMathCopy32f(overlap + b, set.time, b);
        KivOx7uFftInverseReal(set.plan, set.accumulator[ear], overlap, set.scratch);
        KivOx7uMathAdd32f(overlap, set.time, outputs[ear], b);
    }

    ConvolutionRendererResult result = 0;
    // The sample rate is tested as well because 0 marks a reverberator that is not loaded.
    if (set.reverbLoaded && st->reverbs[st->active].sampleRate != 0.0f) {
        if (kivReverbProcess(&st->reverbs[st->active], st->send[0], st->send[1], b) != 0) {
            // The outputs then hold the convolution alone, and the gain stage below is skipped.
            result = ConvolutionRendererErrorReverb;
        } else {
            KivOx7uMathAddInPlace32f(st->send[0], outputs[0], b);
            KivOx7uMathAddInPlace32f(st->send[1], outputs[1], b);
        }
    }
    if (result == 0) {
        const float current = renderer->outputGainCurrent, target = renderer->outputGainTarget;
        if (current != target) {
            // From gain 0 to 1 with B = 256 the step is 1/256: the first sample is multiplied by 0
            // and the last by 255/256. Both ears start from the same value and so get the same
            // ramp.
            const float step = (target - current) / static_cast<float>(b);
            for (uint32_t ear = 0; ear < 2; ++ear) {
                float g = current;
                for (uint32_t t = 0; t < b; ++t) {
                    outputs[ear][t] *= g;
                    g += step;
                }
            }
        } else {
            KivOx7uMathMulScalarInPlace32f(current, outputs[0], b);
            KivOx7uMathMulScalarInPlace32f(current, outputs[1], b);
        }
        // Stored as the exact target, so rounding in the accumulated ramp does not carry over into
        // later blocks.
        renderer->outputGainCurrent = target;
    }
    // Also set after a reverberator error, because the ring and the overlap have already advanced.
    st->resetPending = 1;
    return result;
}

ConvolutionRendererResult ConvolutionRendererReset(ConvolutionRendererInst* renderer) {
    ConvolutionRendererResult r = CheckLoaded(renderer);
    if (r != 0) return r;
    ScopedSseControl mode;
    ResetActive(renderer);
    return 0;
}

// Works from the chunk alone, without a loaded renderer, and does not run the full validation of
// ReadChunk.
ConvolutionRendererResult ConvolutionRendererGetLatency(const ConvolutionRendererConfig* config,
                                                        const uint8_t* chunk, uint32_t selector, uint32_t* frames) {
    if (config == nullptr || chunk == nullptr || frames == nullptr) return ConvolutionRendererErrorNull;
    ScopedSseControl mode;
    if (selector != 1 && selector != 2) return ConvolutionRendererErrorNoSection;
    C::SectionOffsets offsets;
    const C::LocateResult located = C::LocateSections(chunk, C::ReadU32(chunk + C::kSize), &offsets);
    if (located != C::LocateResult::Ok && located != C::LocateResult::NoSection) return ConvolutionRendererErrorValue;
    const uint32_t s = selector - 1;
    if ((offsets.mask & (1u << s)) == 0) return ConvolutionRendererErrorNoSection;
    const float ms = C::ReadF32(chunk + offsets.offset[s] + C::kSectionLatencyMs);
    // The conversion below drops the fraction: 1 ms at 44100 Hz is 44.1, hence 44 frames. Zero,
    // negative, NaN and too large values give 0; the upper limit is the largest float below 2^32.
    const float value = static_cast<float>(config->sampleRate) * ms * 0.001f;
    *frames = value > 0.0f && value < 4294967040.0f ? static_cast<uint32_t>(value) : 0;
    return 0;
}

// Frees nothing, as the memory belongs to the caller. Clearing the marker makes later calls fail
// with the not-loaded code and lets the same memory be loaded again.
ConvolutionRendererResult ConvolutionRendererRelease(ConvolutionRendererInst* renderer) {
    ConvolutionRendererResult r = CheckLoaded(renderer);
    if (r != 0) return r;
    renderer->state->reverbs[0].sampleRate = 0.0f;
    renderer->state->reverbs[1].sampleRate = 0.0f;
    renderer->marker = 0;
    return 0;
}

}  // extern "C"
