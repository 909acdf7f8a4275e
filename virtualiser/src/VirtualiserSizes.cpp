// Checks, the requirement scan over the built-in sets and the sizes derived
// from it. Any thread; touches only its arguments and constant data.
#include <cstring>

#include "kiv/dsp/KivModuleShell.h"
#include "kiv/ox7u/FilterChunk.h"
#include "kiv/virtualiser/BuiltinFilterSets.h"
#include "kiv/virtualiser/VirtualiserModule.h"
#include "VirtualiserInternal.h"

namespace {

namespace C = Kiv::Ox7u::FilterChunk;

// Validates virtualiser configs, parameters and filter records, and works out how many bytes a
// compiled record takes. The size path runs from the config check through a scan of the built-in
// sets for their largest dimensions, to a filter data capacity at the output rate, and ends with
// the record head added in front. The check of a compiled record derives that same capacity again,
// so the data it accepts fits what the size call reserved. The functions keep no state and stop at
// the first failure, whose code they return.
constexpr KivModuleResult kFilterChannelsOutside = -1003011;
constexpr KivModuleResult kFilterDataTooLarge = -1003012;
constexpr KivModuleResult kGainOrCoefficientOutside = -1003013;

// Section header offsets the scan reads (reverberator parameters at +20).
constexpr std::uint32_t kSectionDelayLines = 60;
constexpr std::uint32_t kSectionPreDelayMs = 64;
constexpr std::uint32_t kSectionDelayScale = 68;

// Keeps a running maximum. A NaN candidate compares false and leaves the value as it was.
template <class T>
void Raise(T& value, T candidate)
{
    if (candidate > value) value = candidate;
}

// The start values of the requirement scan already lie inside these ranges, so a refusal means
// that a set pushed a value out.
bool WithinLimits(const VirtualiserFilterRequirements& q)
{
    return q.blockFrames <= 0x100000 && KivModuleInRange(q.minRate, 16000u, 192000u) &&
           KivModuleInRange(q.maxRate, 16000u, 192000u) && KivModuleInRange(q.maxChannels, 1u, 1000u) &&
           KivModuleInRange(q.maxFilterLength, 1u, 0x100000u) && KivModuleInRange(q.maxLatencyMs, 0.0f, 1000.0f) &&
           KivModuleInRange(q.maxDelayScale, 0.001f, 1000.0f) && KivModuleInRange(q.maxDelayLines, 1u, 16u) &&
           KivModuleInRange(q.maxPreDelayMs, 1.0f, 1000.0f);
}

}  // namespace

// The order of the tests decides which code a config with several faults gets: an odd input frame
// count is reported before a differing output rate, for example.
KivModuleResult kivVirtualiserCheckConfig(const KivModuleConfig* config) noexcept
{
    if (config == nullptr) return KivResult::NullArgument;
    if (KivModuleFindSharedSampleRate(config->inputSampleRate) < 0) return KivResult::SampleRateUnsupported;
    // 480 passes; 481 fails for being odd and 5000 for being too large.
    auto framesOk = [](std::uint32_t frames) { return KivModuleInRange(frames, 32u, 4096u) && frames % 2 == 0; };
    if (!framesOk(config->inputFrameCount) || !framesOk(config->outputFrameCount)) {
        return KivResult::FrameCountUnsupported;
    }
    // The output rate needs no lookup of its own, since it has to equal the input rate that was
    // just found.
    if (config->outputSampleRate != config->inputSampleRate) return KivResult::SampleRateUnsupported;
    if (config->outputFrameCount != config->inputFrameCount) return KivResult::FrameCountUnsupported;
    const std::uint32_t in = config->inputChannelCount;
    if (in != 2 && in != 6 && in != 8) return KivResult::InputChannelsUnsupported;
    if (config->outputChannelCount != 2) return KivResult::OutputChannelsUnsupported;
    return KivResult::Success;
}

// Adds a power-of-two rule to the general config check: 512 & 511 is 0 and passes, while 480 & 479
// is 448 and is refused. Zero would slip through the bit test, but the first check has already
// turned it away.
KivModuleResult VirtualiserCheckRunnable(const KivModuleConfig* config) noexcept
{
    if (const KivModuleResult r = kivVirtualiserCheckConfig(config); r != KivResult::Success) return r;
    const std::uint32_t frames = config->inputFrameCount;
    return (frames & (frames - 1)) == 0 ? KivResult::Success : KivResult::FrameCountUnsupported;
}

// The number in the error is the zero-based position of the failing parameter, one less than its
// id in the parameter tree. Only the first failure is reported.
KivModuleResult kivVirtualiserCheckParameters(const KivVirtualiserParameters* params) noexcept
{
    if (params == nullptr) return KivResult::NullArgument;
    if (!KivModuleInRange(params->crossFadeSmoothing, 0.0f, 100.0f)) return KivResult::ParameterOutOfRange(0);
    if (!KivModuleInRange(params->OutputGain, -60.0f, 0.0f)) return KivResult::ParameterOutOfRange(1);
    if (params->MultiChannelMode > 10) return KivResult::ParameterOutOfRange(2);
    if (params->StereoMode > 3) return KivResult::ParameterOutOfRange(3);
    return KivResult::Success;
}

// Bounds the channel count before the map is walked, and the data size before the data is read. An
// empty record passes without a data pointer.
KivModuleResult VirtualiserCheckFilterHeader(const VirtualiserFilterHeader& header, std::uint64_t capacity) noexcept
{
    if (header.filterChannelCount > KivVirtualiserCanonicalPositions) return kFilterChannelsOutside;
    for (std::uint32_t i = 0; i < header.filterChannelCount; ++i) {
        if (header.channelMap[i] > KivVirtualiserNoInput) return kFilterChannelsOutside;
    }
    if (header.filterDataSize > capacity) return kFilterDataTooLarge;
    if (header.filterDataSize == 0) return KivResult::Success;
    // Must precede the read of the chunk's size word. The head-size test on the left of the next
    // condition likewise stops that read when the data is shorter than a chunk head.
    if (header.filterData == nullptr) return KivResult::NullArgument;
    // The renderer reads as far as the chunk's own size word: it must lie
    // within the data the record holds.
    if (header.filterDataSize < C::kHeadBytes || C::ReadU32(header.filterData + C::kSize) > header.filterDataSize) {
        return kFilterDataTooLarge;
    }
    return KivResult::Success;
}

// Goes from the outside in: the record against its config, then the two mix values, then the
// filter header against a freshly derived capacity.
KivModuleResult kivVirtualiserCheckCompiledParameters(const KivModuleConfig* config,
                                                      const KivVirtualiserCompiledParameters* compiled) noexcept
{
    if (const KivModuleResult r = KivModuleCheckCompiledRecord(config, compiled, KivModuleCompiledMatch::FramesToo);
        r != KivResult::Success) {
        return r;
    }
    // A coefficient outside 0 < c <= 1 or a gain outside 0..1 (NaN included)
    // would blow up the mix or the output.
    if (!(compiled->crossFadeCoefficient > 0.0f && compiled->crossFadeCoefficient <= 1.0f) ||
        !KivModuleInRange(compiled->outputGain, 0.0f, 1.0f)) {
        return kGainOrCoefficientOutside;
    }
    if (compiled->filter == nullptr) return KivResult::NullArgument;
    VirtualiserFilterRequirements q;
    // The limit comes from the config and the built-in sets, so the record has no say in how much
    // data it may claim.
    if (const KivModuleResult r = kivVirtualiserScanFilterSetRequirements(&q); r != KivResult::Success) return r;
    std::uint64_t capacity = 0;
    if (const KivModuleResult r = kivVirtualiserGetFilterDataCapacity(config, &q, &capacity); r != KivResult::Success) {
        return r;
    }
    return VirtualiserCheckFilterHeader(*compiled->filter, capacity);
}

// Translates the renderer's codes into module codes. A code without a case of its own becomes
// InnerFailure, so a new renderer error needs a case here to stay distinguishable.
KivModuleResult kivVirtualiserMapRendererResult(std::int32_t result) noexcept
{
    switch (result) {
        case 0: return KivResult::Success;
        case ConvolutionRendererErrorNotLoaded: return KivResult::NotInitialised;
        case ConvolutionRendererErrorLoaded: return KivResult::AlreadyInitialised;
        case ConvolutionRendererErrorAlignment: return KivResult::NotAligned;
        case ConvolutionRendererErrorBlock: return -1003007;
        case ConvolutionRendererErrorRate: return -1003005;
        case ConvolutionRendererErrorNull: return KivResult::NullArgument;
        default: return KivResult::InnerFailure;
    }
}

// Starts from floor values and raises them set by set, so the result never drops below the floors,
// such as 3 channels or 21 ms pre-delay. On failure the output may be left partly raised.
KivModuleResult kivVirtualiserScanFilterSetRequirements(VirtualiserFilterRequirements* q) noexcept
{
    if (q == nullptr) return KivResult::NullArgument;
    *q = VirtualiserFilterRequirements{3, 1024, 0.0f, 21.0f, 4, 0.4f, 1024, 48000, 48000};
    // The stereo-mode sets, then the multichannel-mode sets.
    std::uint32_t sets[13];
    for (std::uint32_t mode = 0; mode < 3; ++mode) sets[mode] = kivVirtualiserSetForStereoMode(mode);
    // Multichannel mode 10 and stereo mode 3 are left out because they select no set. A set
    // reached through both tables is simply scanned twice, which leaves the maxima unchanged.
    for (std::uint32_t mode = 0; mode < 10; ++mode) sets[3 + mode] = kivVirtualiserSetForMultiChannelMode(mode);
    for (const std::uint32_t set : sets) {
        std::uint32_t bytes = 0;
        const std::uint8_t* data = kivVirtualiserGetBuiltinFilterSet(set, &bytes);
        KivFilterSetView view;
        if (data == nullptr || kivFilterSetRead(data, bytes, &view) != 0) return KivResult::FilterSetOutOfRange;
        Raise(q->maxChannels, view.channels);
        for (std::uint32_t s = 0; s < C::kSectionCount; ++s) {
            // Bit s of the flags tells whether section s is present; its offset is used only then.
            if ((view.sectionFlags & (1u << s)) == 0) continue;
            const std::uint8_t* section = view.rchn + view.sectionOffset[s];
            const float latency = C::ReadF32(section + C::kSectionLatencyMs);
            const float scale = C::ReadF32(section + kSectionDelayScale);
            const float preDelay = C::ReadF32(section + kSectionPreDelayMs);
            Raise(q->maxFilterLength, C::ReadU32(section + C::kSectionLength));
            Raise(q->maxLatencyMs, latency > 0.0f ? latency : 0.0f);
            Raise(q->maxDelayLines, C::ReadU32(section + kSectionDelayLines));
            Raise(q->maxDelayScale, scale > 0.0f ? scale : 0.0f);
            // The fraction is dropped, so 18.75 counts as 18 and leaves the floor of 21 standing.
            // The upper bound keeps the cast inside the 32-bit range, and NaN fails both
            // comparisons.
            if (preDelay > 0.0f && preDelay < 1e9f) Raise(q->maxPreDelayMs, static_cast<float>(static_cast<std::int32_t>(preDelay)));
        }
        const std::uint32_t rate = C::ReadU32(view.rchn + C::kSampleRate);
        if (rate < q->minRate) q->minRate = rate;
        Raise(q->maxRate, rate);
        if (q->blockFrames < 8) q->blockFrames = 8;
        // Checked after each set, so the scan ends at the first one that breaks a limit.
        if (!WithinLimits(*q)) return KivResult::FilterSetOutOfRange;
    }
    return KivResult::Success;
}

// Takes the longest filter at the lowest set rate, which gives the greatest length after scaling
// to the output rate, and reserves two sections of that length.
KivModuleResult kivVirtualiserGetFilterDataCapacity(const KivModuleConfig* config,
                                                    const VirtualiserFilterRequirements* q,
                                                    std::uint64_t* bytes) noexcept
{
    if (config == nullptr || q == nullptr || bytes == nullptr) return KivResult::NullArgument;
    std::uint32_t length = 0;
    if (const std::int32_t r = ConvolutionRendererScaleLength(q->minRate, q->maxFilterLength, config->outputSampleRate,
                                                              &length);
        r != 0) {
        return kivVirtualiserMapRendererResult(r);
    }
    // Each channel has two ear filters of 4-byte taps, hence the 8; the 2 extra values per filter
    // hold the send gains. With 10 channels and 1024 aligned taps that is 10 x 8 x 1026 = 82080
    // bytes after the header. The 64-bit operand keeps large products from wrapping.
    const std::uint64_t section = C::kSectionHeaderBytes + std::uint64_t{q->maxChannels} * 8 * (KivModuleAlignUp(length) + 2);
    *bytes = C::kHeadBytes + 2 * section;
    return KivResult::Success;
}

// Each step feeds the next, so the order matters. On failure the output may hold the values of the
// steps that succeeded.
KivModuleResult VirtualiserGetSizes(const KivModuleConfig* config, VirtualiserSizes* sizes) noexcept
{
    if (config == nullptr || sizes == nullptr) return KivResult::NullArgument;
    if (const KivModuleResult r = kivVirtualiserCheckConfig(config); r != KivResult::Success) return r;
    if (const KivModuleResult r = kivVirtualiserScanFilterSetRequirements(&sizes->requirements);
        r != KivResult::Success) {
        return r;
    }
    if (const KivModuleResult r = kivVirtualiserGetFilterDataCapacity(config, &sizes->requirements, &sizes->capacity);
        r != KivResult::Success) {
        return r;
    }
    sizes->compiled = VirtualiserCompiledHeadSize + KivModuleAlignUp(sizes->capacity);
    return KivResult::Success;
}

// Writes the size only on success.
KivModuleResult kivVirtualiserGetCompiledParametersSize(const KivModuleConfig* config, std::uint64_t* size) noexcept
{
    if (size == nullptr) return KivResult::NullArgument;
    VirtualiserSizes sizes;
    if (const KivModuleResult r = VirtualiserGetSizes(config, &sizes); r != KivResult::Success) return r;
    *size = sizes.compiled;
    return KivResult::Success;
}

// Needs a block of the size kivVirtualiserGetCompiledParametersSize reports. Only the structure is
// cleared, not the filter data behind it. The zero crossfade coefficient left here is refused by
// kivVirtualiserCheckCompiledParameters until a real one is stored.
KivModuleResult kivVirtualiserInitCompiledRecord(const KivModuleConfig* config,
                                                 KivVirtualiserCompiledParameters* compiled) noexcept
{
    if (config == nullptr || compiled == nullptr) return KivResult::NullArgument;
    std::memset(compiled, 0, sizeof(*compiled));
    compiled->config = *config;
    // Both pointers lead back into this same block, so a byte copy of the record would still point
    // at the original.
    compiled->filter = &compiled->header;
    compiled->header.filterData = reinterpret_cast<std::uint8_t*>(compiled) + VirtualiserCompiledHeadSize;
    return KivResult::Success;
}
