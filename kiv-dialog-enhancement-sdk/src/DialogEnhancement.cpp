// The dialog enhancement module on the shared one-shelf core: its
// configuration rules, its shelf and the routing of the dialogue through its
// one cascade.
#include "kiv/dialog-enhancement/DialogEnhancementModule.h"

#include "kiv/shelf-enhancement/ShelfEnhancementModule.h"

namespace {

// Mono: the channel; stereo: the mid, rebuilt with the side; three or more:
// the centre (channel 2). The stereo weights (mid -6 dB, side -3 dB) change a
// stereo block even when the shelf is flat, and tunings are made with them.
constexpr float kMidWeight = 0.5011872f;
constexpr float kSideWeight = 0.70794576f;

void FilterDialogue(KivShelfEnhancement::Instance& head, float* const* channels) noexcept {
    const std::uint32_t n = head.config.inputFrameCount;
    KivRampedBiquadCascade* cascade = head.cascades[0];
    if (head.config.inputChannelCount == 1) {
        RampedBiquadCascadeProcess(cascade, channels[0], channels[0], n);
    } else if (head.config.inputChannelCount == 2) {
        float* left = channels[0];
        float* right = channels[1];
        for (std::uint32_t i = 0; i < n; ++i) head.mid[i] = (right[i] + left[i]) * kMidWeight;
        RampedBiquadCascadeProcess(cascade, head.mid, head.mid, n);
        for (std::uint32_t i = 0; i < n; ++i) {
            const float side = (left[i] - right[i]) * kSideWeight;
            left[i] = side + head.mid[i];
            right[i] = head.mid[i] - side;
        }
    } else {
        RampedBiquadCascadeProcess(cascade, channels[2], channels[2], n);
    }
}

// Level 0..1 lifts a 450 Hz shelf by up to 9.7 dB.
constexpr KivShelfEnhancement::Design kDialog{
    .uuid = KivDialogEnhancementUuid, .layout = {1, true}, .minLevel = 0.0f, .maxLevel = 1.0f,
    .defaults = {50.0f, 0.4f}, .frequency = 450.0f, .q = 0.48f, .gainDbPerLevel = 9.7f,
    .minChannels = 1, .maxChannels = 16, .route = FilterDialogue};

}  // namespace

#define KIV_SHELF_PREFIX kivDialogEnhancement
#define KIV_SHELF_DESIGN kDialog
#include "kiv/shelf-enhancement/ShelfEnhancementVerbs.inc"
