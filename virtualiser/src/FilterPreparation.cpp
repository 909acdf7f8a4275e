// Filter-set validation, the Kaiser-windowed sinc resampler and the RCHN to
// CHAN conversion. Compiler side; double precision throughout, taps stored
// as f32.
#include "kiv/virtualiser/FilterPreparation.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "kiv/ox7u/ConvolutionRenderer.h"
#include "kiv/ox7u/FilterChunk.h"
#include "kiv/ox7u/VectorMath.h"

namespace {

namespace C = Kiv::Ox7u::FilterChunk;

// Byte offset of the three double tables behind the state in the same scratch block. Being a
// multiple of 32, as is kTableBytes, it keeps each table 32-byte aligned when the state is.
constexpr std::uint64_t kTablesAt = 96;
constexpr double kBeta = 5.0;
constexpr double kPi = 3.14159265358979323846;
constexpr std::uint32_t kSetHead = 12;  // SPAC size, tag, version
constexpr std::uint32_t kRpanHead = 24;

constexpr std::uint64_t Round16(std::uint64_t x) { return (x + 15) / 16 * 16; }
constexpr std::uint64_t Round32(std::uint64_t x) { return (x + 31) / 32 * 32; }

// Gives an odd length: with 4 crossings of 8 points, 32 becomes 33, so index 32 lies on the fourth
// crossing.
constexpr std::uint32_t TableLength(std::uint32_t z, std::uint32_t p) { return z * p % 2 == 0 ? z * p + 1 : z * p; }
constexpr std::uint64_t kTableBytes =
    Round32(std::uint64_t{TableLength(FilterPreparationZeroCrossings, FilterPreparationPointsPerZeroCrossing)} * 8);
constexpr std::uint64_t kScratchBytes = kTablesAt + 3 * kTableBytes;
static_assert(sizeof(FilterPreparationState) <= kTablesAt);

bool RateInRange(std::uint32_t rate) { return rate >= FilterPreparationMinRate && rate <= FilterPreparationMaxRate; }

// Modified Bessel function I0 (Abramowitz and Stegun 9.8.1 and 9.8.2).
double BesselI0(double x)
{
    const double ax = std::fabs(x);
    // Two polynomial fits meet at 3.75. With beta 5, i0Beta takes the second one, while window
    // entries near the outer edge (u above about 0.66) take the first.
    if (ax < 3.75) {
        const double y = (x / 3.75) * (x / 3.75);
        return 1.0 + y * (3.5156229 + y * (3.0899424 + y * (1.2067492 + y * (0.2659732 + y * (0.0360768 + y * 0.0045813)))));
    }
    const double y = 3.75 / ax;
    return std::exp(ax) / std::sqrt(ax) *
           (0.39894228 + y * (0.01328592 + y * (0.00225319 + y * (-0.00157565 + y * (0.00916281 +
            y * (-0.02057706 + y * (0.02635537 + y * (-0.01647633 + y * 0.00392377))))))));
}

// Infinite, NaN or denormal.
bool Unusable(std::uint32_t bits)
{
    // Works on the bit pattern, so no float operation sees the value; plain zero passes, because
    // its mantissa bits are zero too.
    const std::uint32_t exponent = (bits >> 23) & 0xFF;
    return exponent == 0xFF || (exponent == 0 && (bits & 0x7FFFFF) != 0);
}

// The set's chunks, located and checked within `setBytes`.
struct SetView {
    // The pointers lead into the caller's set, which has to outlive the view.
    const std::uint8_t* rchn;
    std::uint32_t rchnBytes;
    std::uint32_t rate;
    std::uint32_t channels;
    std::uint32_t flags;
    C::SectionOffsets sections;
    const std::uint8_t* rpan;
    std::uint32_t rpanBytes;
    std::uint64_t speakers;
};

// Walks the set front to back, proving that each part lies inside the declared total before
// reading it, so later code can follow the section offsets without new bounds checks. Fields are
// filled along the way, so the view is complete only when 0 comes back.
std::int32_t ReadSet(const std::uint8_t* set, std::uint64_t setBytes, SetView* v)
{
    if (set == nullptr) return ConvolutionRendererErrorNull;
    if (setBytes < kSetHead) return -25;
    const std::uint32_t total = C::ReadU32(set);
    if (total < kSetHead || total > setBytes) return -25;
    if (!C::TagIs(set + 4, "SPAC")) return ConvolutionRendererErrorTag;
    if (C::ReadU32(set + 8) != 2) return ConvolutionRendererErrorVersion;

    if (std::uint64_t{kSetHead} + C::kHeadBytes > total) return -25;
    const std::uint8_t* rchn = set + kSetHead;
    if (!C::TagIs(rchn + C::kTag, "RCHN")) return ConvolutionRendererErrorTag;
    if (C::ReadU32(rchn + C::kVersion) != 2) return ConvolutionRendererErrorVersion;
    v->rate = C::ReadU32(rchn + C::kSampleRate);
    if (v->rate < 24000 || v->rate > 192000) return ConvolutionRendererErrorRate;
    v->channels = C::ReadU32(rchn + C::kChannels);
    if (v->channels < 1 || v->channels > 999) return ConvolutionRendererErrorValue;
    v->rchnBytes = C::ReadU32(rchn + C::kSize);
    // Added in 64 bits, as a chunk size near the 32-bit maximum would otherwise wrap and pass.
    if (v->rchnBytes < C::kHeadBytes || std::uint64_t{kSetHead} + v->rchnBytes > total) return -25;
    v->rchn = rchn;
    v->flags = C::ReadU32(rchn + C::kFlags) & 3u;
    if (v->flags == 0) return ConvolutionRendererErrorTag;
    // Each section: its header and taps inside the chunk, consistent with its
    // length and the chunk's channel count, then the renderer's own checks.
    std::uint64_t at = C::kHeadBytes;
    v->sections = C::SectionOffsets{{0, 0}, 0, C::kHeadBytes};
    for (std::uint32_t s = 0; s < C::kSectionCount; ++s) {
        if ((v->flags & (1u << s)) == 0) continue;
        if (at + C::kSectionHeaderBytes > v->rchnBytes) return -25;
        const std::uint8_t* section = rchn + at;
        const std::uint32_t length = C::ReadU32(section + C::kSectionLength);
        if (length < 1 || length > 999999) return ConvolutionRendererErrorValue;
        const std::uint64_t bytes = C::SectionBytes(v->channels, length);
        // The stored size has to equal the one derived from channels and length, because the walk
        // advances by the derived one.
        if (C::ReadU32(section + C::kSectionChannels) != v->channels || C::ReadU32(section + C::kSectionSize) != bytes) {
            return ConvolutionRendererErrorValue;
        }
        if (at + bytes > v->rchnBytes) return -25;
        if (const std::int32_t r = ConvolutionRendererCheckSectionHeader(section); r != 0) return r;
        v->sections.offset[s] = static_cast<std::uint32_t>(at);
        v->sections.mask |= 1u << s;
        at += bytes;
        v->sections.end = static_cast<std::uint32_t>(at);
    }

    const std::uint64_t rpanAt = std::uint64_t{kSetHead} + v->rchnBytes;
    if (rpanAt + kRpanHead > total) return -25;
    const std::uint8_t* rpan = set + rpanAt;
    v->rpanBytes = C::ReadU32(rpan);
    if (v->rpanBytes < kRpanHead || rpanAt + v->rpanBytes > total) return -25;
    if (!C::TagIs(rpan + 4, "RPAN")) return ConvolutionRendererErrorTag;
    v->speakers = 0;
    for (std::uint32_t g = 0; g < 4; ++g) {
        const std::uint32_t count = C::ReadU32(rpan + 8 + 4 * g);
        if (count > 100) return -26;
        v->speakers += count;
    }
    if (v->speakers == 0) return -26;
    if (kRpanHead + 12 * v->speakers > v->rpanBytes) return -25;
    for (std::uint64_t i = 0; i < 3 * v->speakers; ++i) {
        if (Unusable(C::ReadU32(rpan + kRpanHead + 4 * i))) return ConvolutionRendererErrorNotFinite;
    }
    v->rpan = rpan;

    // Sets whose upmix asks for it carry the speaker ids 1, 2, 3 first.
    for (std::uint32_t s = 0; s < C::kSectionCount; ++s) {
        if ((v->sections.mask & (1u << s)) == 0) continue;
        if (C::ReadU32(rchn + v->sections.offset[s] + C::kSectionUpmixAvailable) == 0) continue;
        const std::uint64_t ids = kRpanHead + 12 * v->speakers;
        // The order of these tests matters: the ids are read only after it is known that 12 bytes
        // of them fit in the chunk.
        if (v->speakers <= 2 || ids + 12 > v->rpanBytes || C::ReadU32(rpan + ids) != 1 ||
            C::ReadU32(rpan + ids + 4) != 2 || C::ReadU32(rpan + ids + 8) != 3) {
            return -35;
        }
        // The ids belong to the whole set, so one section that asks for them settles the matter
        // for both.
        break;
    }
    return 0;
}

// Setup stores the address of the state's own storage last, so this test fails for zeroed memory
// and for a state copied to another address, whose table pointers would still lead to the old
// block.
const FilterResampler* ReadyResampler(const FilterPreparationState* state)
{
    if (state == nullptr || state->resampler != &state->storage) return nullptr;
    return state->resampler;
}

// Filter length of a section at the target rate: L' and N.
std::int32_t ResampledLength(std::uint32_t length, std::uint32_t from, std::uint32_t to, std::uint32_t* resampled,
                             std::uint32_t* stored)
{
    if (from == to) {
        *resampled = *stored = length;
        return 0;
    }
    if (const std::int32_t r = ConvolutionRendererScaleLength(from, length, to, resampled); r != 0) return r;
    // Storage is padded to a multiple of 16 taps: 118 resampled taps take 128 places. Rounding in
    // 64 bits lets the topmost 32-bit lengths show up as overflow instead of wrapping to 0.
    const std::uint64_t n = Round16(*resampled);
    if (n > 0xFFFFFFFFull) return ConvolutionRendererErrorValue;
    *stored = static_cast<std::uint32_t>(n);
    return 0;
}

std::int32_t ChanSize(const SetView& v, std::uint32_t rate, std::uint64_t* bytes)
{
    std::uint64_t total = C::kHeadBytes;
    for (std::uint32_t s = 0; s < C::kSectionCount; ++s) {
        if ((v.sections.mask & (1u << s)) == 0) continue;
        const std::uint32_t length = C::ReadU32(v.rchn + v.sections.offset[s] + C::kSectionLength);
        std::uint32_t resampled = 0, stored = 0;
        if (const std::int32_t r = ResampledLength(length, v.rate, rate, &resampled, &stored); r != 0) return r;
        // Each channel has two filters of 4-byte taps, hence 8 bytes per tap, and the 2 adds its
        // 16 bytes of send gains. With 2 channels and 118 resampled taps this is (128 + 2) * 2 * 8
        // = 2080 bytes behind the header.
        total += C::kSectionHeaderBytes + (Round16(resampled) + 2) * v.channels * 8;
    }
    *bytes = total;
    return 0;
}

}  // namespace

extern "C" {

int32_t FilterPreparationGetScratchSize(const uint32_t* targetRate, uint64_t* bytes)
{
    if (targetRate == nullptr || bytes == nullptr) return ConvolutionRendererErrorNull;
    if (!RateInRange(*targetRate)) return ConvolutionRendererErrorRate;
    *bytes = kScratchBytes;
    return 0;
}

// Builds the lookup tables inside the caller's block, which must hold the bytes given by
// FilterPreparationGetScratchSize. Until this has succeeded, the functions that take a state turn
// it away, the kernel by returning 0. The block must then stay where it is, as the tables are
// reached by absolute pointers.
int32_t FilterPreparationSetup(FilterPreparationState* state, const uint32_t* targetRate)
{
    if (state == nullptr || targetRate == nullptr) return ConvolutionRendererErrorNull;
    if (!RateInRange(*targetRate)) return ConvolutionRendererErrorRate;
    if (reinterpret_cast<std::uintptr_t>(state) % 32 != 0) return ConvolutionRendererErrorAlignment;
    if (!Kiv::Ox7u::CpuFeaturesDetected()) Kiv::Ox7u::InitVectorMathTable();

    FilterResampler& rs = state->storage;
    rs.targetRate = *targetRate;
    SincInterpolationTable& t = rs.table;
    t.zeroCrossings = FilterPreparationZeroCrossings;
    t.pointsPerZeroCrossing = FilterPreparationPointsPerZeroCrossing;
    t.beta = kBeta;
    t.length = TableLength(t.zeroCrossings, t.pointsPerZeroCrossing);
    if (std::uint64_t{t.length} * 8 > kTableBytes) return ConvolutionRendererErrorLayout;
    auto* base = reinterpret_cast<std::uint8_t*>(state) + kTablesAt;
    t.window = reinterpret_cast<double*>(base);
    t.sinc = reinterpret_cast<double*>(base + kTableBytes);
    t.diff = reinterpret_cast<double*>(base + 2 * kTableBytes);

    const std::uint32_t e = t.length;
    const double p = t.pointsPerZeroCrossing;
    const double i0Beta = BesselI0(t.beta);
    for (std::uint32_t j = 0; j < e; ++j) {
        // The table covers half of the symmetric window: u runs from 0 at the centre to 1 at the
        // last entry, so the root never sees a negative number. TableLength gives an odd e, so the
        // first form applies.
        const double u = e % 2 == 1 ? static_cast<double>(j) / (e - 1) : (2.0 * j + 1.0) / (2.0 * e - 1.0);
        t.window[j] = BesselI0(t.beta * std::sqrt(1.0 - u * u)) / i0Beta;
    }
    // Set by hand because sin(x) / x is 0 / 0 here; the window at this point is 1.
    t.sinc[0] = 1.0;
    for (std::uint32_t g = 1; g < e; ++g) {
        const double x = kPi * g / p;
        t.sinc[g] = std::sin(x) / x * t.window[g];
    }
    for (std::uint32_t g = 0; g + 1 < e; ++g) t.diff[g] = t.sinc[g + 1] - t.sinc[g];
    // The slope after the last entry leads down to 0, so interpolation past it fades out instead
    // of reading beyond the table.
    t.diff[e - 1] = -t.sinc[e - 1];
    state->resampler = &rs;
    return 0;
}

// Windowed sinc at x, counted in zero crossings and linearly interpolated between table points.
// With 8 points per crossing, x = -0.3 gives u = 2.4, so the result is sinc[2] + 0.4 * diff[2].
double FilterPreparationKernel(const FilterPreparationState* state, double x)
{
    const FilterResampler* rs = ReadyResampler(state);
    if (rs == nullptr) return 0.0;
    const SincInterpolationTable& t = rs->table;
    const double u = std::fabs(x) * t.pointsPerZeroCrossing;
    // Written as a negation so that NaN also ends here, before the cast to an integer index.
    if (!(u < t.length)) return 0.0;
    const auto k = static_cast<std::uint32_t>(u);
    return t.sinc[k] + (u - k) * t.diff[k];
}

int32_t FilterPreparationResampleTaps(const FilterPreparationState* state, const float* source, uint32_t length,
                                      double sourceRate, float* destination, uint32_t resampledLength)
{
    const FilterResampler* rs = ReadyResampler(state);
    if (rs == nullptr) return ConvolutionRendererErrorNull;
    const double r = sourceRate;
    const double s = rs->targetRate;
    if (!(r > 0.0)) return ConvolutionRendererErrorRate;
    if (length == 0) return ConvolutionRendererErrorBlock;
    if (source == nullptr) return ConvolutionRendererErrorNull;
    if (resampledLength == 0) return ConvolutionRendererErrorBlock;
    const double ratio = (1.0 / r) * s;
    // The caller's length has to agree with the one derived from the rates: 128 taps from 48000 to
    // 44100 Hz give 117.6, so resampledLength must be 118.
    if (std::ceil(length * ratio) != resampledLength) return ConvolutionRendererErrorBlock;
    if (destination == nullptr) return ConvolutionRendererErrorNull;
    if (destination == source) return ConvolutionRendererErrorSameTable;

    std::memset(destination, 0, sizeof(float) * resampledLength);
    const SincInterpolationTable& table = rs->table;
    const bool up = ratio >= 1.0;
    // Half the kernel's reach in seconds. Upsampling keeps the cut-off at the source's Nyquist
    // frequency; downsampling stretches the kernel to suit the target's, so that content the new
    // rate cannot hold is attenuated, and more source taps enter each sum.
    const double half = table.length / (static_cast<double>(table.pointsPerZeroCrossing) * (up ? r : s));
    const double step = 1.0 / r;
    double t = 0.0;
    for (std::uint32_t n = 0; n < resampledLength; ++n) {
        const double first = std::floor((t - half) * r);
        // Clamped before the cast, since converting a negative double to an unsigned type is
        // undefined; taps outside the source count as zero.
        const std::uint64_t lo = first < 0.0 ? 0 : static_cast<std::uint64_t>(first);
        const double last = std::ceil((t + half) * r);
        const std::uint64_t hi = last < length ? static_cast<std::uint64_t>(last) : length;
        double acc = 0.0;
        for (std::uint64_t i = lo; i < hi; ++i) {
            if (up) {
                acc += FilterPreparationKernel(state, (i * step - t) * r) * source[i];
            } else {
                // The stretched kernel covers more source taps, so each is weighted by ratio,
                // below 1 here, to keep the sum at unity level.
                acc += FilterPreparationKernel(state, (i * step - t) * s) * (ratio * source[i]);
            }
        }
        destination[n] = static_cast<float>(acc);
        t += 1.0 / s;
    }
    return 0;
}

int32_t FilterPreparationValidateSet(const uint8_t* set, uint64_t setBytes)
{
    SetView v;
    return ReadSet(set, setBytes, &v);
}

int32_t FilterPreparationDescribeSet(const uint8_t* set, uint64_t setBytes, FilterSetInfo* info)
{
    if (info == nullptr) return ConvolutionRendererErrorNull;
    std::memset(info, 0, sizeof(*info));
    SetView v;
    if (const std::int32_t r = ReadSet(set, setBytes, &v); r != 0) return r;
    const std::uint64_t ids = kRpanHead + 12 * v.speakers;
    // ReadSet does not prove that one 4-byte id per channel is present, so it is checked here,
    // before a pointer to the ids is handed out.
    if (ids + 4ull * v.channels > v.rpanBytes) return -25;
    info->sampleRate = v.rate;
    info->channels = v.channels;
    info->sectionFlags = v.flags;
    info->speakerIds = v.rpan + ids;
    info->setBytes = C::ReadU32(set);
    return 0;
}

int32_t FilterPreparationGetChanSize(const FilterPreparationState* state, const uint8_t* set, uint64_t setBytes,
                                     uint64_t* bytes)
{
    const FilterResampler* rs = ReadyResampler(state);
    if (rs == nullptr || set == nullptr || bytes == nullptr) return ConvolutionRendererErrorNull;
    // Same rule as in Convert, which reads the taps in place as floats, so a set that gets a size
    // here is not refused there for its alignment.
    if (reinterpret_cast<std::uintptr_t>(set) % 4 != 0) return ConvolutionRendererErrorAlignment;
    SetView v;
    if (const std::int32_t r = ReadSet(set, setBytes, &v); r != 0) return r;
    return ChanSize(v, rs->targetRate, bytes);
}

int32_t FilterPreparationConvert(const FilterPreparationState* state, const uint8_t* set, uint64_t setBytes,
                                 uint8_t* out, uint64_t capacity)
{
    const FilterResampler* rs = ReadyResampler(state);
    if (rs == nullptr || set == nullptr || out == nullptr) return ConvolutionRendererErrorNull;
    if (reinterpret_cast<std::uintptr_t>(set) % 4 != 0) return ConvolutionRendererErrorAlignment;
    if (reinterpret_cast<std::uintptr_t>(out) % 32 != 0) return ConvolutionRendererErrorAlignment;
    SetView v;
    if (const std::int32_t r = ReadSet(set, setBytes, &v); r != 0) return r;
    const std::uint32_t rate = rs->targetRate;
    std::uint64_t total = 0;
    if (const std::int32_t r = ChanSize(v, rate, &total); r != 0) return r;
    // Nothing has been written to out up to here. Failures inside the section loop come after the
    // head is written and can leave an incomplete chunk behind.
    if (total > capacity || total > 0xFFFFFFFFull) return -25;

    C::WriteU32(out + C::kSize, static_cast<std::uint32_t>(total));
    std::memcpy(out + C::kTag, "CHAN", 4);
    C::WriteU32(out + C::kVersion, 1);
    C::WriteU32(out + C::kSampleRate, rate);
    C::WriteU32(out + C::kChannels, v.channels);
    C::WriteU32(out + C::kFlags, C::ReadU32(v.rchn + C::kFlags));
    // From 48000 to 44100 Hz this is about 1.088: fewer taps represent the same response, so each
    // must grow for their sum to stay the same. It is not applied when the rates are equal.
    const float gain = static_cast<float>(v.rate) / static_cast<float>(rate);
    std::uint8_t* to = out + C::kHeadBytes;
    std::int32_t result = 0;
    for (std::uint32_t s = 0; s < C::kSectionCount; ++s) {
        if ((v.sections.mask & (1u << s)) == 0) continue;
        const std::uint8_t* from = v.rchn + v.sections.offset[s];
        const std::uint32_t length = C::ReadU32(from + C::kSectionLength);
        std::uint32_t resampled = 0, stored = 0;
        if (const std::int32_t r = ResampledLength(length, v.rate, rate, &resampled, &stored); r != 0) return r;
        std::memcpy(to, from, C::kSectionHeaderBytes);
        C::WriteU32(to + C::kSectionLength, stored);
        const std::uint64_t filters = 2ull * v.channels;
        const auto* taps = reinterpret_cast<const float*>(from + C::kSectionHeaderBytes);
        auto* converted = reinterpret_cast<float*>(to + C::kSectionHeaderBytes);
        for (std::uint64_t k = 0; k < filters; ++k) {
            const float* src = taps + length * k;
            float* dst = converted + std::uint64_t{stored} * k;
            if (v.rate == rate) {
                result = KivOx7uMathCopy32f(src, dst, length);
            } else {
                if (const std::int32_t r = FilterPreparationResampleTaps(state, src, length, v.rate, dst, resampled);
                    r != 0) {
                    return r;
                }
                // With 118 resampled taps in 128 places, the last 10 still hold whatever the
                // caller's memory had, and the loop below reads all stored taps.
                if (stored > resampled) KivOx7uMathZero32f(dst + resampled, stored - resampled);
                // Scaled to keep each filter's low-frequency gain; a tap that
                // would be denormal is 0, as the renderer refuses denormals.
                for (std::uint32_t i = 0; i < stored; ++i) {
                    const float tap = dst[i] * gain;
                    dst[i] = std::fabs(tap) < 1.17549435e-38f ? 0.0f : tap;
                }
            }
        }
        // The send-gain blocks are copied as they are.
        const float* tail = taps + length * filters;
        // The gains sit directly behind the last filter, so their place moves with the stored
        // length. The 2 * filters floats are 4 per channel.
        float* tailTo = converted + std::uint64_t{stored} * filters;
        result = KivOx7uMathCopy32f(tail, tailTo, 2 * filters);
        const std::uint64_t bytes = C::SectionBytes(v.channels, stored);
        C::WriteU32(to + C::kSectionSize, static_cast<std::uint32_t>(bytes));
        to += bytes;
    }
    return result;
}

}  // extern "C"
