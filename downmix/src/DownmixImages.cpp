// UNCO and COMP images of the downmix records, the compile step and the
// channel-position map. Any thread; touches only its arguments.
#include <cstring>

#include "kiv/dsp/KivImageVerbs.h"
#include "kiv/dsp/KivModuleCompile.h"
#include "kiv/downmix/DownmixModule.h"

namespace {

// Describes how the two downmix records map to their byte images, and fills a compiled record from
// parameters. Each layout lists the fields in stored order, and each image kind joins a layout to
// the check for its record; the eight image verbs are then generated from those two kinds.
// Compiling is separate: it validates its input, derives the channel map from the speaker mask and
// gathers the map's codes into one word.
constexpr KivImageLayout kParameters{KivDownmixUuid, KivImageTagParameters, KivDownmixParametersImageVersion,
                                     [](auto& f, auto& r) { f(r.crossFadeSmoothing, r.channelMask); }};

constexpr KivImageLayout kCompiled{
    KivDownmixUuid, KivImageTagCompiled, KivDownmixCompiledImageVersion, [](auto& f, auto& r) {
        // This order is the stored order and differs from the struct: channelPositions comes last
        // and `unused` is not stored. The fields take 24 + 4 + 48 + 4 + 4 = 84 of the 124 bytes.
        // Reordering them changes the image format.
        f(r.config, r.reserved, r.channelMap, r.crossFadeCoefficient, r.channelPositions);
    }};

// Codes of mask bits 0..17; the back pair of a mask without side or
// centre-pair bits is the surround pair.
constexpr std::uint32_t kPositions[18] = {0x2,   0x4,   0x1,    0x20,   0x80,   0x100,    0x800,    0x1000,   0x40,
                                          0x200, 0x400, 0x80000, 0x2000, 0x4000, 0x8000, 0x800000, 0x400000, 0x1000000};
// Bits 6 to 10 of the mask.
constexpr std::uint32_t kSideOrCentrePairBits = 0x7C0;

// Either reader takes a record at least as large as its own, checked first.
constexpr auto kParametersImage = KivImage::Kind<KivDownmixParameters>(
    kParameters, kivDownmixCheckParameters, KivImage::OneSize{}, KivImage::AsIs{}, KivImage::SizeArgument::AtLeastFirst);

// The size query sizes the record for the stored configuration.
constexpr auto kCompiledImage = KivImage::Kind<KivDownmixCompiledParameters>(
    kCompiled,
    [](const KivDownmixCompiledParameters* c) { return kivDownmixCheckCompiledParametersConfiguration(&c->config, c); },
    KivImage::Configured{kivDownmixGetCompiledParametersSize}, KivImage::Zeroed{}, KivImage::SizeArgument::AtLeastFirst);

}  // namespace

KIV_IMAGE_SIZE_VERB(kParametersImage, kivDownmixGetParametersImageSize)
KIV_IMAGE_WRITE_VERB(kParametersImage, kivDownmixWriteParametersImage)
KIV_IMAGE_SIZE_QUERY(kParametersImage, kivDownmixGetParametersSizeFromImage)
KIV_IMAGE_READ_VERB(kParametersImage, kivDownmixReadParametersImage)
KIV_IMAGE_SIZE_VERB(kCompiledImage, kivDownmixGetCompiledParametersImageSize)
KIV_IMAGE_WRITE_VERB(kCompiledImage, kivDownmixWriteCompiledParametersImage)
KIV_IMAGE_SIZE_QUERY(kCompiledImage, kivDownmixGetCompiledParametersSizeFromImage)
KIV_IMAGE_READ_VERB(kCompiledImage, kivDownmixReadCompiledParametersImage)

std::uint8_t* kivWriteUInt32Array(std::uint8_t* position, const std::uint32_t* values, std::size_t count) noexcept
{
    // kivWriteUInt32 returns the position after the word it wrote, so a count of 0 returns
    // `position` unchanged.
    for (std::size_t i = 0; i < count; ++i) position = kivWriteUInt32(position, values[i]);
    return position;
}

// Compile ----------------------------------------------------------------------

void DownmixBuildChannelMap(std::uint32_t* map, std::uint32_t channelMask, std::uint32_t channels) noexcept
{
    std::memset(map, 0, sizeof(std::uint32_t) * KivDownmixChannelMapSize);
    // One and two channels have fixed codes, and the mask is ignored for them.
    if (channels == 1) {
        map[0] = 0x1;
        return;
    }
    if (channels == 2) {
        map[0] = 0x2;
        map[1] = 0x4;
        return;
    }
    if (channels < 3 || channelMask == 0) return;
    // Mask 63 has none of these bits, so its bits 4 and 5 become 0x8 and 0x10. Mask 1599 has bits
    // 9 and 10 set, so there they keep 0x80 and 0x100.
    const bool surroundPair = (channelMask & kSideOrCentrePairBits) == 0;
    std::uint32_t n = 0;
    // Entries are packed in ascending bit order, and their number follows the mask, not
    // `channels`. Mask 63 gives 0x2, 0x4, 0x1, 0x20, 0x8, 0x10 and leaves six zeros. The bound on
    // n keeps a mask with more than 12 known bits inside the map.
    for (std::uint32_t bit = 0; bit < 18 && n < KivDownmixChannelMapSize; ++bit) {
        if ((channelMask & (1u << bit)) == 0) continue;
        std::uint32_t code = kPositions[bit];
        if (surroundPair && bit == 4) code = 0x8;
        if (surroundPair && bit == 5) code = 0x10;
        map[n++] = code;
    }
}

KivModuleResult kivDownmixCompileParameters(const KivModuleConfig* config, const KivDownmixParameters* params,
                                            KivDownmixCompiledParameters* compiled) noexcept
{
    // The shared step comes first, so the lines below run only once both the configuration and the
    // parameters have passed their checks.
    if (const KivModuleResult r = KivModuleBeginCompile(config, params, compiled, kivDownmixCheckConfiguration,
                                                        kivDownmixCheckParameters);
        r != KivResult::Success) {
        return r;
    }
    DownmixBuildChannelMap(compiled->channelMap, params->channelMask, config->inputChannelCount);
    // The OR builds on what the field already holds, so it counts on a zero start. Unused map
    // entries are zero and add nothing; mask 63 gives 0x3F.
    for (const std::uint32_t entry : compiled->channelMap) compiled->channelPositions |= entry;
    return KivResult::Success;
}
