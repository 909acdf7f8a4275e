// UNCO and COMP images of the loudness control records and the compile step.
// Any thread; touches only its arguments.
#include <cstddef>
#include <cstring>

#include "kiv/dsp/KivImageVerbs.h"
#include "kiv/dsp/KivModuleCompile.h"
#include "kiv/loudness-control/LoudnessControlModule.h"

namespace {

// The twelve controls targetRatio .. targetLoudness, alike in both records.
template <class Fields, class Record>
void Controls(Fields& f, Record& r)
{
    // One list serves both layouts, so the order here is part of both image formats: moving a name
    // changes the bytes of the UNCO and the COMP image alike.
    f(r.targetRatio, r.maxGain, r.upperLoudnessThreshold, r.lowerLoudnessThreshold, r.freezeWindow, r.quietThreshold);
    f(r.attack, r.release, r.compressorThreshold, r.compressorRatio, r.loudnessShaping, r.targetLoudness);
}

// Visits 1 + 12 + 3 fields of 4 bytes, 64 bytes in all; the remaining 40 of the 104-byte image are
// framing.
constexpr KivImageLayout kParameters{KivLoudnessControlUuid, KivImageTagParameters,
                                     KivLoudnessControlParametersImageVersion, [](auto& f, auto& r) {
                                         f(r.crossFadeSmoothing);
                                         Controls(f, r);
                                         f(r.latencyMode);
                                         // The flag goes through ExactFlag here, whereas the
                                         // compiled layout passes it as an ordinary field.
                                         f.ExactFlag(r.enableLimiter);
                                         f(r.limiterCeiling);
                                     }};

// The trailing unused[4] is not visited, so 92 of the record's 96 bytes are stored; with 40 bytes
// of framing that makes the 132-byte image.
constexpr KivImageLayout kCompiled{KivLoudnessControlUuid, KivImageTagCompiled, KivLoudnessControlCompiledImageVersion,
                                   [](auto& f, auto& r) {
                                       f(r.config, r.reserved, r.crossFadeCoefficient);
                                       Controls(f, r);
                                       f(r.latencyMode, r.enableLimiter, r.limiterCeiling);
                                   }};

// The UNCO reader checks the record size before the image.
constexpr auto kParametersImage =
    KivImage::Kind<KivLoudnessControlParameters>(kParameters, kivLoudnessControlCheckParameters, KivImage::OneSize{},
                                                 KivImage::AsIs{}, KivImage::SizeArgument::ExactFirst);

// The check looks at reserved alone and dereferences the record without a null test. The record
// size comes from a verb that takes a configuration, unlike the fixed size of the parameter
// record.
constexpr auto kCompiledImage = KivImage::Kind<KivLoudnessControlCompiledParameters>(
    kCompiled,
    [](const KivLoudnessControlCompiledParameters* c) { return c->reserved != 0 ? -1003008 : KivResult::Success; },
    KivImage::Configured{kivLoudnessControlGetCompiledParametersSize}, KivImage::Zeroed{});

}  // namespace

// These macros define the eight image functions declared in the module header, four for each kind,
// so the names must match those declarations exactly.
KIV_IMAGE_SIZE_VERB(kParametersImage, kivLoudnessControlGetParametersImageSize)
KIV_IMAGE_WRITE_VERB(kParametersImage, kivLoudnessControlWriteParametersImage)
KIV_IMAGE_SIZE_QUERY(kParametersImage, kivLoudnessControlGetParametersSizeFromImage)
KIV_IMAGE_READ_VERB(kParametersImage, kivLoudnessControlReadParametersImage)
KIV_IMAGE_SIZE_VERB(kCompiledImage, kivLoudnessControlGetCompiledParametersImageSize)
KIV_IMAGE_WRITE_VERB(kCompiledImage, kivLoudnessControlWriteCompiledParametersImage)
KIV_IMAGE_SIZE_QUERY(kCompiledImage, kivLoudnessControlGetCompiledParametersSizeFromImage)
KIV_IMAGE_READ_VERB(kCompiledImage, kivLoudnessControlReadCompiledParametersImage)

// Compile ----------------------------------------------------------------------

KivModuleResult kivLoudnessControlCompileParameters(const KivModuleConfig* config,
                                                    const KivLoudnessControlParameters* params,
                                                    KivLoudnessControlCompiledParameters* compiled) noexcept
{
    // Has to come first: on failure the function returns before any control is copied. The lines
    // below do not set config, reserved or crossFadeCoefficient.
    if (const KivModuleResult r = KivModuleBeginCompile(config, params, compiled, kivLoudnessControlCheckConfiguration,
                                                        kivLoudnessControlCheckParameters);
        r != KivResult::Success) {
        return r;
    }
    // Twelve consecutive floats put the last one 11 * 4 = 44 bytes after the first. A field
    // inserted into the run in either record stops the build, but two swapped fields would pass.
    static_assert(offsetof(KivLoudnessControlParameters, targetLoudness) -
                      offsetof(KivLoudnessControlParameters, targetRatio) == 11 * sizeof(float));
    static_assert(offsetof(KivLoudnessControlCompiledParameters, targetLoudness) -
                      offsetof(KivLoudnessControlCompiledParameters, targetRatio) == 11 * sizeof(float));
    // Copies 48 bytes, targetRatio through targetLoudness, in one go. It relies on both records
    // listing the twelve controls in the same order.
    std::memcpy(&compiled->targetRatio, &params->targetRatio, 12 * sizeof(float));
    // These three follow the float run and are copied by name, so their position in the records
    // does not matter here.
    compiled->latencyMode = params->latencyMode;
    compiled->enableLimiter = params->enableLimiter;
    compiled->limiterCeiling = params->limiterCeiling;
    return KivResult::Success;
}
