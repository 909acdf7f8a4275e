// The treble enhancement module on the shared one-shelf core: its
// configuration rules, its shelf and per-channel routing.
#include "kiv/treble-enhance/TrebleEnhancementModule.h"

#include "kiv/shelf-enhancement/ShelfEnhancementModule.h"

namespace {

void FilterEachChannel(KivShelfEnhancement::Instance& head, float* const* channels) noexcept {
    for (std::uint32_t ch = 0; ch < 2; ++ch) {
        RampedBiquadCascadeProcess(head.cascades[ch], channels[ch], channels[ch], head.config.inputFrameCount);
    }
}

// Level in dB (-60..60) on a 5 kHz shelf, one cascade a channel.
constexpr KivShelfEnhancement::Design kTreble{
    .uuid = KivTrebleEnhancementUuid, .layout = {2, false}, .minLevel = -60.0f, .maxLevel = 60.0f,
    .defaults = {50.0f, 6.0f}, .frequency = 5000.0f, .q = 0.707f, .gainDbPerLevel = 1.0f,
    .minChannels = 2, .maxChannels = 2, .route = FilterEachChannel};

}  // namespace

#define KIV_SHELF_PREFIX kivTrebleEnhancement
#define KIV_SHELF_DESIGN kTreble
#include "kiv/shelf-enhancement/ShelfEnhancementVerbs.inc"
