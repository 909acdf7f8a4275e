// The treble enhancement module on the shared one-shelf core: its
// configuration rules, its shelf and per-channel routing.
#include "kiv/treble-enhance/TrebleEnhancementModule.h"

#include "kiv/shelf-enhancement/ShelfEnhancementModule.h"

namespace {

// Both channels' shelves in one pass, their recursions in flight together.
void FilterEachChannel(KivShelfEnhancement::Instance& head, float* const* channels) noexcept {
    RampedBiquadCascadeProcessBuffers(head.cascades, channels, 2, head.config.inputFrameCount);
}

// Level in dB (-60..60) on a 5 kHz shelf, one cascade a channel.
constexpr KivShelfEnhancement::Design kTreble{
    .uuid = KivTrebleEnhancementUuid, .layout = {2, false}, .minLevel = -60.0f, .maxLevel = 60.0f,
    .defaults = {50.0f, 6.0f}, .frequency = 5000.0f, .q = 0.707f, .gainDbPerLevel = 1.0f,
    .minChannels = 2, .maxChannels = 2, .route = FilterEachChannel};

using Treble = KivShelfEnhancement::Module<kTreble>;

}  // namespace

// Each verb on a line of its own, grouped by the form that defines it: the
// core's, the enable flag's, the shell's, the image kinds'.
KIV_SHELF_CHECK_CONFIGURATION(Treble, kivTrebleEnhancementCheckConfiguration)
KIV_SHELF_CHECK_PARAMETERS(Treble, kivTrebleEnhancementCheckParameters)
KIV_SHELF_CHECK_COMPILED(Treble, kivTrebleEnhancementCheckCompiledParametersConfiguration)
KIV_SHELF_INITIALISE_PARAMETERS(Treble, kivTrebleEnhancementInitialiseParameters)
KIV_SHELF_COMPILE(Treble, kivTrebleEnhancementCompileParameters)
KIV_SHELF_SET_COMPILED(Treble, kivTrebleEnhancementSetCompiledParameters)
KIV_SHELF_PROCESS(Treble, kivTrebleEnhancementProcess)
KIV_SHELF_RESET(Treble, kivTrebleEnhancementReset)
KIV_SHELF_LATENCY(Treble, kivTrebleEnhancementGetCurrentLatency)

KIV_MODULE_RUNTIME_GET_ENABLED(Treble, bool, kivTrebleEnhancementGetEnabled)
KIV_MODULE_RUNTIME_SET_ENABLED(Treble, bool, kivTrebleEnhancementSetEnabled)

KIV_MODULE_SHELL_PARAMETERS_SIZE(Treble::Shell, kivTrebleEnhancementGetParametersSize)
KIV_MODULE_SHELL_COMPILED_SIZE(Treble::Shell, kivTrebleEnhancementGetCompiledParametersSize)
KIV_MODULE_SHELL_INSTANCE_SIZE(Treble::Shell, kivTrebleEnhancementGetInstanceSize)
KIV_MODULE_SHELL_INIT(Treble::Shell, kivTrebleEnhancementInit)
KIV_MODULE_SHELL_RELEASE(Treble::Shell, kivTrebleEnhancementRelease)

KIV_IMAGE_SIZE_VERB(Treble::ParametersImage, kivTrebleEnhancementGetParametersImageSize)
KIV_IMAGE_WRITE_VERB(Treble::ParametersImage, kivTrebleEnhancementWriteParametersImage)
KIV_IMAGE_SIZE_QUERY(Treble::ParametersImage, kivTrebleEnhancementGetParametersSizeFromImage)
KIV_IMAGE_READ_VERB(Treble::ParametersImage, kivTrebleEnhancementReadParametersImage)
KIV_IMAGE_SIZE_VERB(Treble::CompiledImage, kivTrebleEnhancementGetCompiledParametersImageSize)
KIV_IMAGE_WRITE_VERB(Treble::CompiledImage, kivTrebleEnhancementWriteCompiledParametersImage)
KIV_IMAGE_SIZE_QUERY(Treble::CompiledImage, kivTrebleEnhancementGetCompiledParametersSizeFromImage)
KIV_IMAGE_READ_VERB(Treble::CompiledImage, kivTrebleEnhancementReadCompiledParametersImage)
