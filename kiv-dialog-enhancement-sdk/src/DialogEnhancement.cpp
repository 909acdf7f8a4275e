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

using Dialog = KivShelfEnhancement::Module<kDialog>;

}  // namespace

// Each verb on a line of its own, in the order a host calls them: the
// parameter record and its image, the compile and the compiled image, then an
// instance's life.
KIV_MODULE_SHELL_PARAMETERS_SIZE(Dialog::Shell, kivDialogEnhancementGetParametersSize)
KIV_SHELF_INITIALISE_PARAMETERS(Dialog, kivDialogEnhancementInitialiseParameters)
KIV_SHELF_CHECK_PARAMETERS(Dialog, kivDialogEnhancementCheckParameters)
KIV_IMAGE_SIZE_VERB(Dialog::ParametersImage, kivDialogEnhancementGetParametersImageSize)
KIV_IMAGE_WRITE_VERB(Dialog::ParametersImage, kivDialogEnhancementWriteParametersImage)
KIV_IMAGE_SIZE_QUERY(Dialog::ParametersImage, kivDialogEnhancementGetParametersSizeFromImage)
KIV_IMAGE_READ_VERB(Dialog::ParametersImage, kivDialogEnhancementReadParametersImage)

KIV_SHELF_CHECK_CONFIGURATION(Dialog, kivDialogEnhancementCheckConfiguration)
KIV_MODULE_SHELL_COMPILED_SIZE(Dialog::Shell, kivDialogEnhancementGetCompiledParametersSize)
KIV_SHELF_COMPILE(Dialog, kivDialogEnhancementCompileParameters)
KIV_IMAGE_SIZE_VERB(Dialog::CompiledImage, kivDialogEnhancementGetCompiledParametersImageSize)
KIV_IMAGE_WRITE_VERB(Dialog::CompiledImage, kivDialogEnhancementWriteCompiledParametersImage)
KIV_IMAGE_SIZE_QUERY(Dialog::CompiledImage, kivDialogEnhancementGetCompiledParametersSizeFromImage)
KIV_IMAGE_READ_VERB(Dialog::CompiledImage, kivDialogEnhancementReadCompiledParametersImage)

KIV_SHELF_CHECK_COMPILED(Dialog, kivDialogEnhancementCheckCompiledParametersConfiguration)
KIV_MODULE_SHELL_INSTANCE_SIZE(Dialog::Shell, kivDialogEnhancementGetInstanceSize)
KIV_MODULE_SHELL_INIT(Dialog::Shell, kivDialogEnhancementInit)
KIV_SHELF_PROCESS(Dialog, kivDialogEnhancementProcess)
KIV_MODULE_RUNTIME_SET_ENABLED(Dialog, bool, kivDialogEnhancementSetEnabled)
KIV_SHELF_SET_COMPILED(Dialog, kivDialogEnhancementSetCompiledParameters)
KIV_SHELF_RESET(Dialog, kivDialogEnhancementReset)
KIV_MODULE_RUNTIME_GET_ENABLED(Dialog, bool, kivDialogEnhancementGetEnabled)
KIV_SHELF_LATENCY(Dialog, kivDialogEnhancementGetCurrentLatency)
KIV_MODULE_SHELL_RELEASE(Dialog::Shell, kivDialogEnhancementRelease)
