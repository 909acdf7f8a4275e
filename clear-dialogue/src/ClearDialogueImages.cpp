// UNCO and COMP images of the clear dialogue records. Any thread; touches
// only its arguments.
#include "kiv/clear-dialogue/ClearDialogueModule.h"
#include "kiv/dsp/KivImageVerbs.h"

namespace {

constexpr KivImageLayout kParameters{
    KivClearDialogueUuid, KivImageTagParameters, KivClearDialogueParametersImageVersion, [](auto& f, auto& r) {
        auto& l = r.loudness;
        f.Flag(l.enable);
        f(l.targetLoudness, l.preset, l.discard, l.latencyMode, l.maxGain);
        f.Flag(l.noiseManagerEnable);
        f(l.noiseManagerSpectralFlatness, l.noiseManagerSumThreshold, r.level, r.inputGain, r.levelCurve, r.dialogueMode);
        f.Flag(r.presenceFilterEnable);
        f(r.presenceFilterGain, r.centreInLRGain, r.centreOutGain, r.crossFadeSmoothing);
    }};

// The configuration, then words 6..24 of the record as they stand; of the two
// loudness-control flags only their byte is stored.
constexpr KivImageLayout kCompiled{
    KivClearDialogueUuid, KivImageTagCompiled, KivClearDialogueCompiledImageVersion, [](auto& f, auto& r) {
        auto& l = r.loudness;
        f(r.config, r.reserved, r.crossFadeCoefficient, r.dialogueMode, r.level);
        f.Byte(l.enable);
        f(l.targetLoudness, l.preset, l.discard, l.latencyMode, l.maxGain);
        f.Byte(l.noiseManagerEnable);
        f(l.noiseManagerSpectralFlatness, l.noiseManagerSumThreshold, r.inputGain, r.levelCurve);
        f(r.presenceFilterEnable, r.presenceFilterGain, r.centreInLRGain, r.centreOutGain);
    }};

// Both readers zero the record first, so that the padding of the flags is zero.
constexpr auto kParametersImage = KivImage::Kind<KivClearDialogueParameters>(
    kParameters, kivClearDialogueCheckParameters, KivImage::OneSize{}, KivImage::Zeroed{});

constexpr auto kCompiledImage = KivImage::Kind<KivClearDialogueCompiledParameters>(
    kCompiled,
    [](const KivClearDialogueCompiledParameters* c) { return kivClearDialogueCheckCompiledParameters(&c->config, c); },
    KivImage::Configured{kivClearDialogueGetCompiledParametersSize}, KivImage::Zeroed{});

}  // namespace

KIV_IMAGE_SIZE_VERB(kParametersImage, kivClearDialogueGetParametersImageSize)
KIV_IMAGE_WRITE_VERB(kParametersImage, kivClearDialogueWriteParametersImage)
KIV_IMAGE_SIZE_QUERY(kParametersImage, kivClearDialogueGetParametersSizeFromImage)
KIV_IMAGE_READ_VERB(kParametersImage, kivClearDialogueReadParametersImage)
KIV_IMAGE_SIZE_VERB(kCompiledImage, kivClearDialogueGetCompiledImageSize)
KIV_IMAGE_WRITE_VERB(kCompiledImage, kivClearDialogueWriteCompiledImage)
KIV_IMAGE_SIZE_QUERY(kCompiledImage, kivClearDialogueGetCompiledParametersSizeFromImage)
KIV_IMAGE_READ_VERB(kCompiledImage, kivClearDialogueReadCompiledImage)
