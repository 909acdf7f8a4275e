// UNCO and COMP images of the hard limiter records. Any thread; touches only
// its arguments.
#include <cstring>

#include "kiv/dsp/KivImageVerbs.h"
#include "kiv/hard-limiter/HardLimiterModule.h"

namespace {

// Lists the fields of the parameters and of the compiled record in image order, and builds the
// size, write, query and read verbs from the two lists. Writing and reading walk the same list, so
// a field added, dropped or moved changes the image format for both. Each kind is tied to a check
// of its record; the two differ in tag but share the module's UUID and version.
constexpr KivImageLayout kParameters{KivHardLimiterUuid, KivImageTagParameters, KivHardLimiterImageVersion,
                                     [](auto& f, auto& r) {
                                         f(r.boost, r.threshold, r.slowOffset, r.delaySubframeCount);
                                         f(r.fastAttack, r.fastRelease, r.slowAttack, r.slowRelease);
                                         f.Flag(r.antiClipEnable);
                                         f(r.antiClipLevel);
                                         f.Flag(r.centerProtectionEnable);
                                         f(r.centerProtectionLevel, r.crossFadeSmoothing);
                                     }};

// The active word stands twice; a reader keeps the second.
constexpr KivImageLayout kCompiled{KivHardLimiterUuid, KivImageTagCompiled, KivHardLimiterImageVersion,
                                   [](auto& f, auto& r) {
                                       f(r.config, r.reserved, r.crossFadeCoefficient, r.limiterActive, r.limiterActive);
                                       f(r.boost, r.unityGain, r.threshold, r.slowOffset, r.delaySubframeCount);
                                       // Nine values in the order clip, fast, slow; the order is
                                       // part of the image format.
                                       for (auto* s : {&r.clipSmoother, &r.fastSmoother, &r.slowSmoother}) {
                                           f(s->hysteresis, s->attackCoefficient, s->releaseCoefficient);
                                       }
                                       // The enables are plain values in this record, while those
                                       // of the parameters go through Flag.
                                       f(r.antiClipEnable, r.antiClipDrive, r.centerProtectionEnable, r.centerProtectionLevel);
                                   }};

// The compile step uses the same range check, so both hold parameters to the same limits.
constexpr auto kParametersImage = KivImage::Kind<KivHardLimiterParameters>(kParameters, kivHardLimiterCheckParameters);

constexpr auto kCompiledImage = KivImage::Kind<KivHardLimiterCompiledParameters>(
    kCompiled,
    [](const KivHardLimiterCompiledParameters* k) {
        // The record is checked against its own config, so the rate and channel comparisons hold
        // by themselves. What is really tested is the config, the reserved field and the delay
        // limit.
        const KivModuleResult r = kivHardLimiterCheckConfiguration(&k->config);
        return r != KivResult::Success ? r : kivHardLimiterCheckCompiledParametersConfiguration(&k->config, k);
    },
    KivImage::Configured{kivHardLimiterGetCompiledParametersSize}, KivImage::Zeroed{});

}  // namespace

KIV_IMAGE_SIZE_VERB(kParametersImage, kivHardLimiterGetParametersImageSize)
KIV_IMAGE_WRITE_VERB(kParametersImage, kivHardLimiterWriteParametersImage)
KIV_IMAGE_SIZE_QUERY(kParametersImage, kivHardLimiterGetParametersSizeFromImage)
KIV_IMAGE_READ_VERB(kParametersImage, kivHardLimiterReadParametersImage)
KIV_IMAGE_SIZE_VERB(kCompiledImage, kivHardLimiterGetCompiledParametersImageSize)
KIV_IMAGE_WRITE_VERB(kCompiledImage, kivHardLimiterWriteCompiledParametersImage)
KIV_IMAGE_SIZE_QUERY(kCompiledImage, kivHardLimiterGetCompiledParametersSizeFromImage)
KIV_IMAGE_READ_VERB(kCompiledImage, kivHardLimiterReadCompiledParametersImage)
