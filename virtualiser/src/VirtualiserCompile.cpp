// The compile step: parameters to a compiled record with the selected
// built-in set converted to the stream rate as a CHAN chunk and the channel
// map from its speaker ids.
// Any thread; touches only its arguments and constant data.
#include <cmath>
#include <cstring>

#include "kiv/ox7u/FilterChunk.h"
#include "kiv/virtualiser/BuiltinFilterSets.h"
#include "kiv/virtualiser/FilterPreparation.h"
#include "kiv/virtualiser/VirtualiserModule.h"
#include "VirtualiserInternal.h"

namespace {

namespace C = Kiv::Ox7u::FilterChunk;

// Speaker bits by the low 24 bits of an id whose top byte is 0, or 2.
constexpr std::uint32_t kSpeakerIdBits[16] = {0,   1,   2,    4,    8,    16,   64,    128,
                                              256, 512, 1024, 2048, 4096, 8192, 16384, 32768};
// The second table fills the gap left in the first, which steps from 16 at index 5 to 64 at index
// 6: id 0x02000001 yields bit 32, and id 0x02000002 yields bit 65536.
constexpr std::uint32_t kExtendedSpeakerIdBits[3] = {0, 32, 65536};

// Each mask has as many bits set as the stream has channels, so 0x7A7 carries eight. An unlisted
// channel count yields 0, which makes PositionOf answer KivVirtualiserNoInput for whatever id it
// is given.
std::uint32_t LayoutMask(std::uint32_t channels)
{
    switch (channels) {
        case 2: return 0x6;
        case 6: return 0x3F;
        case 8: return 0x7A7;
        default: return 0;
    }
}

// The position is the rank of the speaker's bit among the bits of the layout mask. For id 7 in an
// eight-channel stream the bit is 128; 0x7A7 & 127 is 0x27, which has four bits set, so the
// position is 4. Render uses this number as an index into the canonical channel order.
std::uint32_t PositionOf(std::uint32_t id, std::uint32_t mask)
{
    const std::uint32_t index = id & 0xFFFFFF;
    std::uint32_t bit = 0;
    if (id >> 24 == 0 && index < 16) {
        bit = kSpeakerIdBits[index];
    } else if (id >> 24 == 2 && index < 3) {
        bit = kExtendedSpeakerIdBits[index];
    }
    // An unknown id leaves bit at 0 and ends here too, so bit - 1 below cannot wrap around.
    if ((bit & mask) == 0) return KivVirtualiserNoInput;
    return static_cast<std::uint32_t>(__builtin_popcount(mask & (bit - 1)));
}

}  // namespace

void kivVirtualiserBuildChannelMap(const std::uint8_t* speakerIds, std::uint32_t count, std::uint32_t inputChannels,
                                   std::uint32_t* map) noexcept
{
    // Entries past the set's channel count stay 0, which is also a valid position, so a reader
    // must stop at filterChannelCount.
    std::memset(map, 0, sizeof(std::uint32_t) * KivVirtualiserChannelMapSize);
    const std::uint32_t mask = LayoutMask(inputChannels);
    for (std::uint32_t i = 0; i < count && i < KivVirtualiserChannelMapSize; ++i) {
        map[i] = PositionOf(C::ReadU32(speakerIds + 4 * i), mask);
    }
}

KivModuleResult kivVirtualiserGetCompileScratchSize(const KivModuleConfig* config, std::uint64_t* bytes) noexcept
{
    if (config == nullptr || bytes == nullptr) return KivResult::NullArgument;
    std::uint64_t scratch = 0;
    // The size depends on the output rate alone, the same rate that kivVirtualiserCompile hands to
    // FilterPreparationSetup.
    if (FilterPreparationGetScratchSize(&config->outputSampleRate, &scratch) != 0) return -1003005;
    *bytes = KivModuleAlignUp(scratch);
    return KivResult::Success;
}

KivModuleResult kivVirtualiserCompile(const KivModuleConfig* config, const KivVirtualiserParameters* params,
                                      KivVirtualiserCompiledParameters* compiled, void* scratch) noexcept
{
    if (config == nullptr || params == nullptr || compiled == nullptr || scratch == nullptr) {
        return KivResult::NullArgument;
    }
    // Configuration, parameters and sizes are checked before the record is first written. A
    // failure after kivVirtualiserInitCompiledRecord leaves a partly filled record that must not
    // be used.
    if (const KivModuleResult r = kivVirtualiserCheckConfig(config); r != KivResult::Success) return r;
    if (const KivModuleResult r = kivVirtualiserCheckParameters(params); r != KivResult::Success) return r;
    VirtualiserSizes sizes;
    if (const KivModuleResult r = VirtualiserGetSizes(config, &sizes); r != KivResult::Success) return r;
    kivVirtualiserInitCompiledRecord(config, compiled);
    if (const KivModuleResult r = ComputeSmoothingCoefficient(config->inputSampleRate, params->crossFadeSmoothing,
                                                              -100.0f, &compiled->crossFadeCoefficient);
        r != KivResult::Success) {
        return r;
    }

    const bool stereo = config->inputChannelCount == 2;
    const std::uint32_t set = stereo ? kivVirtualiserSetForStereoMode(params->StereoMode)
                                     : kivVirtualiserSetForMultiChannelMode(params->MultiChannelMode);
    // Set 0 means no filter: the header stays as kivVirtualiserInitCompiledRecord left it, and
    // scratch is not touched.
    if (set != 0) {
        std::uint32_t bytes = 0;
        const std::uint8_t* data = kivVirtualiserGetBuiltinFilterSet(set, &bytes);
        FilterSetInfo info;
        if (data == nullptr || FilterPreparationDescribeSet(data, bytes, &info) != 0) return KivResult::InnerFailure;
        auto* state = static_cast<FilterPreparationState*>(scratch);
        if (const std::int32_t r = FilterPreparationSetup(state, &config->outputSampleRate); r != 0) {
            return kivVirtualiserMapRendererResult(r);
        }
        std::uint64_t chanBytes = 0;
        if (const std::int32_t r = FilterPreparationGetChanSize(state, data, bytes, &chanBytes); r != 0) {
            return kivVirtualiserMapRendererResult(r);
        }
        // The converted size is compared with the capacity first, because the conversion writes
        // straight into the record's own data area.
        if (chanBytes > sizes.capacity) return -1001005;
        VirtualiserFilterHeader& filter = compiled->header;
        if (const std::int32_t r = FilterPreparationConvert(state, data, bytes, filter.filterData, sizes.capacity);
            r != 0) {
            return kivVirtualiserMapRendererResult(r);
        }
        filter.filterDataSize = static_cast<std::uint32_t>(chanBytes);
        filter.filterChannelCount = info.channels;
        kivVirtualiserBuildChannelMap(info.speakerIds, info.channels, config->inputChannelCount, filter.channelMap);
    }

    if (stereo) {
        // StereoMode 0 renders as multichannel, 1 and 2 as stereo, and 3 upwards as downmix only.
        compiled->renderingMode = params->StereoMode == 0   ? KivVirtualiserRenderMultichannel
                                  : params->StereoMode < 3 ? KivVirtualiserRenderStereo
                                                           : KivVirtualiserRenderDownmixOnly;
    } else {
        compiled->renderingMode =
            params->MultiChannelMode == 10 ? KivVirtualiserRenderDownmixOnly : KivVirtualiserRenderMultichannel;
    }
    // OutputGain is in decibels and becomes a linear factor: -6 gives 10^-0.3, about 0.501, and 0
    // gives 1.
    compiled->outputGain = std::pow(10.0f, params->OutputGain * 0.05f);
    return KivResult::Success;
}
