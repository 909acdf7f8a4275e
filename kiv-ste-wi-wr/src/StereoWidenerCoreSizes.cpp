// Checks, the requirement record and the sizes of the stereo widener core.
// Any thread; touches only its arguments.
#include <cstring>

#include "kiv/ox7u/ConvolutionRenderer.h"
#include "kiv/ox7u/FilterChunk.h"
#include "kiv/stereo-widener/StereoWidenerCore.h"
#include "kiv/virtualiser/BuiltinFilterSets.h"
#include "StereoWidenerInternal.h"

namespace {

namespace C = Kiv::Ox7u::FilterChunk;
namespace R = KivStereoWidenerResult;

// Section header offsets the requirement scan reads.
constexpr std::uint32_t kSectionDelayLines = 60;
// This word and the one at 68 are read as 32-bit floats, the one at 60 as an unsigned count.
constexpr std::uint32_t kSectionDelayMs = 64;
constexpr std::uint32_t kSectionDelayScale = 68;

// v & (v - 1) clears the lowest set bit, so a power of two leaves 0: 64 & 63 is 0, while 48 & 47
// is 32. Zero needs its own test because it would also leave 0.
bool PowerOfTwo(std::uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// The whole part of a positive delay time, 0 otherwise.
float WholeMs(float ms) { return ms > 0.0f && ms < 1e9f ? static_cast<float>(static_cast<std::uint32_t>(ms)) : 0.0f; }

}  // namespace

// Returns the first mismatch in the order rate, frame count, channels. Input and output must agree
// in all three, since the core neither resamples nor changes the block or channel layout.
KivModuleResult kivStereoWidenerCheckConfig(const KivModuleConfig* config) noexcept
{
    if (config == nullptr) return KivResult::NullArgument;
    if (KivModuleFindSharedSampleRate(config->inputSampleRate) < 0 ||
        config->outputSampleRate != config->inputSampleRate) {
        return KivResult::SampleRateUnsupported;
    }
    const std::uint32_t frames = config->inputFrameCount;
    // The range alone is not enough: 480 frames lie within 32 to 32768, but 480 & 479 is 448, so
    // the count is refused.
    if (!KivModuleInRange(frames, 32u, 32768u) || !PowerOfTwo(frames) || config->outputFrameCount != frames) {
        return KivResult::FrameCountUnsupported;
    }
    if (!KivModuleInRange(config->inputChannelCount, 2u, 8u)) return KivResult::InputChannelsUnsupported;
    if (!KivModuleInRange(config->outputChannelCount, 2u, 8u)) return KivResult::OutputChannelsUnsupported;
    // Two counts that are each valid but differ, such as 2 in and 6 out, are reported as an input
    // channel error.
    if (config->inputChannelCount != config->outputChannelCount) return KivResult::InputChannelsUnsupported;
    return KivResult::Success;
}

// Tests one field at a time and returns the code of the first that is out of range. A maxSetBytes
// of 0 is accepted; the other fields have a lower bound above zero.
KivModuleResult kivStereoWidenerCheckRequirements(const KivStereoWidenerRequirements* q) noexcept
{
    if (q == nullptr) return KivResult::NullArgument;
    if (q->maxSetBytes > 1048576u) return R::SetBytesOutside;
    if (!KivModuleInRange(q->minSampleRate, 16000u, 192000u)) return R::MinRateOutside;
    if (!KivModuleInRange(q->maxSampleRate, 16000u, 192000u)) return R::MaxRateOutside;
    if (!KivModuleInRange(q->maxChannels, 1u, 1000u)) return R::ChannelsOutside;
    if (!KivModuleInRange(q->maxFilterLength, 1u, 1048576u)) return R::FilterLengthOutside;
    if (!KivModuleInRange(q->maxDelayScale, 0.001f, 1000.0f)) return R::DelayScaleOutside;
    if (!KivModuleInRange(q->maxDelayLines, 1u, 16u)) return R::DelayLinesOutside;
    if (!KivModuleInRange(q->maxDelayMs, 1.0f, 1000.0f)) return R::DelayTimeOutside;
    return KivResult::Success;
}

// Tells whether a compiled record was made for this stream format. When the image code passes the
// record's own config, the format comparisons match by themselves, and the reserved word and the
// coefficient decide the result.
KivModuleResult kivStereoWidenerCheckCompiledParameters(const KivModuleConfig* config,
                                                        const KivStereoWidenerRequirements* requirements,
                                                        const KivStereoWidenerCompiledParameters* compiled) noexcept
{
    if (config == nullptr || requirements == nullptr || compiled == nullptr) return KivResult::NullArgument;
    const KivModuleConfig& c = compiled->config;
    if (c.inputChannelCount != config->inputChannelCount || c.outputChannelCount != config->outputChannelCount) {
        return -1003006;
    }
    if (c.inputFrameCount != config->inputFrameCount || c.outputFrameCount != config->outputFrameCount) {
        return -1003007;
    }
    if (c.inputSampleRate != config->inputSampleRate || c.outputSampleRate != config->outputSampleRate) {
        return -1003005;
    }
    if (compiled->reserved != 0) return -1003008;
    // A coefficient outside 0 < c <= 1 (NaN included) would never settle or
    // would blow the mix up.
    if (!(compiled->crossFadeCoefficient > 0.0f && compiled->crossFadeCoefficient <= 1.0f)) {
        return R::CoefficientOutside;
    }
    return KivResult::Success;
}

// Replaces the whole record with starting values, so it must come before
// kivStereoWidenerAddFilterSetRequirements, not after. The initialiser is positional and depends
// on the member order of the struct.
KivModuleResult kivStereoWidenerInitialiseRequirements(KivStereoWidenerRequirements* q) noexcept
{
    if (q == nullptr) return KivResult::NullArgument;
    *q = KivStereoWidenerRequirements{3, 1024, 21.0f, 4, 0.4f, 1024, 48000, 48000};
    return KivResult::Success;
}

// Widens the record until it also covers this set, and never narrows it, so it can be called once
// per set in any order to cover them all.
KivModuleResult kivStereoWidenerAddFilterSetRequirements(const std::uint8_t* set, std::uint32_t bytes,
                                                         KivStereoWidenerRequirements* q) noexcept
{
    if (set == nullptr || q == nullptr) return KivResult::NullArgument;
    KivFilterSetView view;
    // The view's pointers and offsets are used only after this read succeeds; each failure of the
    // reader becomes InnerFailure.
    if (kivFilterSetRead(set, bytes, &view) != 0) return KivResult::InnerFailure;
    if (view.channels > q->maxChannels) q->maxChannels = view.channels;
    std::uint32_t length = 0, lines = 0;
    float delayMs = 0.0f, scale = 0.0f;
    for (std::uint32_t s = 0; s < C::kSectionCount; ++s) {
        // Bit s marks section s as present. With flags 2, section 0 is skipped and section 1 is
        // read; the offset of an absent section is not used.
        if ((view.sectionFlags & (1u << s)) == 0) continue;
        const std::uint8_t* section = view.rchn + view.sectionOffset[s];
        const std::uint32_t sectionLength = C::ReadU32(section + C::kSectionLength);
        const std::uint32_t sectionLines = C::ReadU32(section + kSectionDelayLines);
        // Only whole milliseconds count: 21.7 becomes 21. Negative, NaN and values from 1e9 up
        // become 0, which keeps the integer cast in range and leaves the maximum unchanged.
        const float sectionMs = WholeMs(C::ReadF32(section + kSectionDelayMs));
        const float sectionScale = C::ReadF32(section + kSectionDelayScale);
        // Each maximum is taken on its own, so the result can pair the length of one section with
        // the delay count of the other.
        if (sectionLength > length) length = sectionLength;
        if (sectionLines > lines) lines = sectionLines;
        if (sectionMs > delayMs) delayMs = sectionMs;
        if (sectionScale > scale) scale = sectionScale;
    }
    if (length > q->maxFilterLength) q->maxFilterLength = length;
    if (lines > q->maxDelayLines) q->maxDelayLines = lines;
    if (scale > q->maxDelayScale) q->maxDelayScale = scale;
    if (delayMs > q->maxDelayMs) q->maxDelayMs = delayMs;
    const std::uint32_t rate = C::ReadU32(view.rchn + C::kSampleRate);
    // The rates widen in both directions: a 44100 Hz set added to a 48000 to 48000 range gives
    // 44100 to 48000.
    if (rate < q->minSampleRate) q->minSampleRate = rate;
    if (rate > q->maxSampleRate) q->maxSampleRate = rate;
    if (bytes > q->maxSetBytes) q->maxSetBytes = bytes;
    // The limits are checked after the merge, so q is already changed when this fails, for example
    // on a set above 1048576 bytes. A caller that needs the earlier record must keep a copy.
    return kivStereoWidenerCheckRequirements(q);
}

// kivStereoWidenerCompile also sends the results of the filter preparation calls through here, so
// their codes are read by the same table as the renderer's.
KivModuleResult kivStereoWidenerMapRendererResult(std::int32_t result) noexcept
{
    switch (result) {
        case 0: return KivResult::Success;
        case ConvolutionRendererErrorNotLoaded: return KivResult::NotInitialised;
        case ConvolutionRendererErrorLoaded: return KivResult::AlreadyInitialised;
        case ConvolutionRendererErrorAlignment: return KivResult::NotAligned;
        case ConvolutionRendererErrorBlock: return R::RendererBlock;
        case ConvolutionRendererErrorRate: return R::RendererRate;
        case ConvolutionRendererErrorNull: return KivResult::NullArgument;
        // Codes without a case of their own end here, and their number is lost to the caller.
        default: return KivResult::InnerFailure;
    }
}

// Gives the room reserved for a CHAN chunk: one head plus two sections at the largest channel
// count and the aligned scaled length. It does not range-check config or q; StereoWidenerGetSizes
// does that before calling it.
KivModuleResult kivStereoWidenerGetFilterMemorySize(const KivModuleConfig* config, const KivStereoWidenerRequirements* q,
                                                    std::uint64_t* size) noexcept
{
    if (config == nullptr || q == nullptr || size == nullptr) return KivResult::NullArgument;
    std::uint32_t length = 0;
    // The longest filter is taken to be at the lowest permitted set rate and scaled from there to
    // the output rate.
    if (const std::int32_t r =
            ConvolutionRendererScaleLength(q->minSampleRate, q->maxFilterLength, config->outputSampleRate, &length);
        r != 0) {
        return kivStereoWidenerMapRendererResult(r);
    }
    // Both sections are always counted.
    *size = C::kHeadBytes + 2 * C::SectionBytes(q->maxChannels, KivModuleAlignUp(length));
    return KivResult::Success;
}

// The common gate for config and requirements: the other size, layout and prepare functions rely
// on its checks. The config is tested first, so its error wins when both are invalid.
KivModuleResult StereoWidenerGetSizes(const KivModuleConfig* config, const KivStereoWidenerRequirements* q,
                                      StereoWidenerSizes* sizes) noexcept
{
    if (config == nullptr || q == nullptr || sizes == nullptr) return KivResult::NullArgument;
    if (const KivModuleResult r = kivStereoWidenerCheckConfig(config); r != KivResult::Success) return r;
    if (const KivModuleResult r = kivStereoWidenerCheckRequirements(q); r != KivResult::Success) return r;
    if (const KivModuleResult r = kivStereoWidenerGetFilterMemorySize(config, q, &sizes->filter);
        r != KivResult::Success) {
        return r;
    }
    // The filter bytes start straight after the fixed-size head. The image code depends on this
    // when it subtracts the head size to find the room for the filter.
    sizes->compiled = KivModuleAlignUp(sizes->filter) + KivStereoWidenerCompiledHeadSize;
    return KivResult::Success;
}

KivModuleResult kivStereoWidenerGetCompiledParametersSize(const KivModuleConfig* config,
                                                          const KivStereoWidenerRequirements* q,
                                                          std::uint64_t* size) noexcept
{
    if (size == nullptr) return KivResult::NullArgument;
    StereoWidenerSizes sizes{};
    if (const KivModuleResult r = StereoWidenerGetSizes(config, q, &sizes); r != KivResult::Success) return r;
    *size = sizes.compiled;
    return KivResult::Success;
}

// The caller's memory must hold the size from kivStereoWidenerGetCompiledParametersSize for the
// same config and requirements. The coefficient is left at 0, which
// kivStereoWidenerCheckCompiledParameters refuses, so the caller still has to set it.
KivModuleResult kivStereoWidenerPrepareCompiledParameters(const KivModuleConfig* config,
                                                          const KivStereoWidenerRequirements* q,
                                                          KivStereoWidenerCompiledParameters* compiled) noexcept
{
    if (compiled == nullptr) return KivResult::NullArgument;
    StereoWidenerSizes sizes{};
    if (const KivModuleResult r = StereoWidenerGetSizes(config, q, &sizes); r != KivResult::Success) return r;
    // Clears the head and the filter room together, so it must precede the assignments below. For
    // the same reason config and q must not point into compiled.
    std::memset(static_cast<void*>(compiled), 0, static_cast<std::size_t>(sizes.compiled));
    compiled->config = *config;
    compiled->requirements = *q;
    // Both this pointer and header.data point into the record's own memory. A plain byte copy to
    // another address would still refer to the old place, so the pointers must be set again there.
    compiled->filter = &compiled->header;
    compiled->header.data = reinterpret_cast<std::uint8_t*>(compiled) + KivStereoWidenerCompiledHeadSize;
    // Recomputes the total from its parts, so that a change to the formula in
    // StereoWidenerGetSizes without one here is caught as an error.
    if (KivStereoWidenerCompiledHeadSize + KivModuleAlignUp(sizes.filter) != sizes.compiled) {
        return KivResult::LayoutMismatch;
    }
    return KivResult::Success;
}

// Renderer sizing and the compiled image reader both build their config here, so a chunk read from
// an image is sized with the same fields as the instance.
ConvolutionRendererConfig StereoWidenerRendererConfig(std::uint32_t rate, std::uint32_t frames) noexcept
{
    return ConvolutionRendererConfig{rate, frames};
}

namespace {

// The renderer's sizing limits from the requirement record.
VirtualiserFilterRequirements RendererLimits(const KivStereoWidenerRequirements& q) noexcept
{
    // Value-initialised, so a limit that is not assigned below is zero rather than indeterminate.
    VirtualiserFilterRequirements limits{};
    limits.maxChannels = q.maxChannels;
    limits.maxFilterLength = q.maxFilterLength;
    limits.maxPreDelayMs = q.maxDelayMs;
    limits.maxDelayLines = q.maxDelayLines;
    limits.maxDelayScale = q.maxDelayScale;
    limits.minRate = q.minSampleRate;
    limits.maxRate = q.maxSampleRate;
    return limits;
}

}  // namespace

// Tests only for null; StereoWidenerGetLayout calls it after StereoWidenerGetSizes has checked the
// ranges.
KivModuleResult kivStereoWidenerGetRendererSize(const KivModuleConfig* config, const KivStereoWidenerRequirements* q,
                                                std::uint64_t* size) noexcept
{
    if (config == nullptr || q == nullptr || size == nullptr) return KivResult::NullArgument;
    const ConvolutionRendererConfig rc = StereoWidenerRendererConfig(config->inputSampleRate, config->inputFrameCount);
    const VirtualiserFilterRequirements limits = RendererLimits(*q);
    return kivStereoWidenerMapRendererResult(ConvolutionRendererGetInstanceSize(&rc, &limits, size));
}

KivModuleResult StereoWidenerGetLayout(const KivModuleConfig* config, const KivStereoWidenerRequirements* q,
                                       StereoWidenerLayout* layout) noexcept
{
    if (layout == nullptr) return KivResult::NullArgument;
    // Must come first: it validates config and q, which the renderer size and the products below
    // then use unchecked.
    if (const KivModuleResult r = StereoWidenerGetSizes(config, q, &layout->sizes); r != KivResult::Success) return r;
    if (const KivModuleResult r = kivStereoWidenerGetRendererSize(config, q, &layout->renderer);
        r != KivResult::Success) {
        return r;
    }
    // One block of floats for all channels: 512 frames of 2 channels take 512 * 2 * 4 = 4096 bytes
    // before alignment. The frame count is widened first so that the product is formed in 64 bits.
    layout->dry = KivModuleAlignUp(std::uint64_t{config->inputFrameCount} * config->inputChannelCount * sizeof(float));
    // Each area is counted at its aligned size, while the stored renderer and filter sizes stay
    // unaligned; code that places the areas must align them the same way. The filter room is
    // counted again, apart from the one inside the compiled record.
    layout->total = StereoWidenerInstanceHeadSize + layout->dry + KivModuleAlignUp(layout->sizes.compiled) +
                    KivModuleAlignUp(layout->renderer) + KivModuleAlignUp(layout->sizes.filter);
    return KivResult::Success;
}

KivModuleResult kivStereoWidenerGetInstanceSize(const KivModuleConfig* config, const KivStereoWidenerRequirements* q,
                                                std::uint64_t* size) noexcept
{
    if (size == nullptr) return KivResult::NullArgument;
    StereoWidenerLayout layout;
    if (const KivModuleResult r = StereoWidenerGetLayout(config, q, &layout); r != KivResult::Success) return r;
    *size = layout.total;
    return KivResult::Success;
}

// Rounds 0.15 s to the nearest whole number of blocks. At 48000 Hz and 1024 frames, 7200 + 512 =
// 7712, and removing the remainder 544 gives 7168, which is 7 blocks.
std::uint32_t kivStereoWidenerGetRampLength(std::uint32_t sampleRate, std::uint32_t frames) noexcept
{
    // Avoids the modulo by zero below and still returns a length that is not zero.
    if (frames == 0) return 1;
    const auto a = static_cast<std::uint32_t>(static_cast<float>(sampleRate) * 0.15f);
    const std::uint32_t c = a + frames / 2;
    // With 16384 frames at 48000 Hz, c is 7200 + 8192 = 15392, less than one block, so this gives
    // 0 and the return line falls back to 16384.
    const std::uint32_t length = c - c % frames;
    // Blocks longer than twice 0.15 s round to 0: one block instead.
    return length != 0 ? length : frames;
}

// An empty filter passes even with null data. Otherwise the count must fit the capacity and cover
// the chunk as the chunk itself states its size; the sections inside are not examined here.
KivModuleResult StereoWidenerCheckFilter(const KivStereoWidenerFilter& filter, std::uint64_t capacity) noexcept
{
    // The sign is tested before the cast, which would turn a negative count into a huge unsigned
    // one.
    if (filter.filterBytes < 0 || static_cast<std::uint64_t>(filter.filterBytes) > capacity) return R::SetDoesNotFit;
    if (filter.filterBytes == 0) return KivResult::Success;
    if (filter.data == nullptr) return KivResult::NullArgument;
    // The renderer reads as far as the chunk's own size word.
    const auto bytes = static_cast<std::uint32_t>(filter.filterBytes);
    // The head test comes first so that the size word is read only when the count covers a whole
    // head. A size word below the count is accepted, one above it is not.
    if (bytes < C::kHeadBytes || C::ReadU32(filter.data + C::kSize) > bytes) return R::SetDoesNotFit;
    return KivResult::Success;
}
