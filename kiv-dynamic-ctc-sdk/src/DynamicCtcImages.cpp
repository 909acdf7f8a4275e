// UNCO and COMP images of the dynamic crosstalk cancellation records. Any
// thread; touches only its arguments.
#include <cstring>

#include "kiv/dsp/KivImageVerbs.h"
#include "kiv/dynamic-ctc/DynamicCtcModule.h"

namespace {

// The order of the calls is the order of the fields in the image, so moving one changes the
// format. The fields are 22 floats, 88 bytes, which leaves 40 of the 128 image bytes for
// everything else.
constexpr KivImageLayout kParameters{
    KivDynamicCtcUuid, KivImageTagParameters, KivDynamicCtcParametersImageVersion, [](auto& f, auto& r) {
        const auto point = [&f](auto& v) { f(v.x, v.y, v.z); };
        f(r.crossFadeSmoothing);
        for (auto* v : {&r.cameraPosition, &r.cameraLookAt, &r.speakerLeft, &r.speakerRight}) point(*v);
        f(r.hingeAngle);
        for (auto* v : {&r.headPosition, &r.headLookAt}) point(*v);
        f(r.gainDb, r.crossoverFrequency);
    }};

// `unused` is not listed, so 212 of the record's 224 bytes are carried; with the same 40 bytes
// beside them they make the 252-byte image.
constexpr KivImageLayout kCompiled{
    KivDynamicCtcUuid, KivImageTagCompiled, KivDynamicCtcCompiledImageVersion, [](auto& f, auto& r) {
        f(r.config, r.reserved, r.crossFadeCoefficient, r.distanceLeft, r.distanceRight, r.speakerAngle);
        // The image interleaves the two bands section by section, whereas the record keeps each
        // band together. A block copy of the record would therefore swap coefficients.
        f(r.highPass[0], r.lowPass[0], r.highPass[1], r.lowPass[1], r.shaping);
        f(r.crosstalkFilter, r.crosstalkDelay, r.outputGain);
    }};

// The UNCO reader checks the record size before the image.
constexpr auto kParametersImage = KivImage::Kind<KivDynamicCtcParameters>(
    kParameters, kivDynamicCtcCheckParameters, KivImage::OneSize{}, KivImage::AsIs{}, KivImage::SizeArgument::ExactFirst);

// A non-zero `reserved` is refused with a code of its own. The record size comes from the
// configuration-based size verb, not from a fixed size.
constexpr auto kCompiledImage = KivImage::Kind<KivDynamicCtcCompiledParameters>(
    kCompiled, [](const KivDynamicCtcCompiledParameters* c) { return c->reserved != 0 ? -1003008 : KivResult::Success; },
    KivImage::Configured{kivDynamicCtcGetCompiledParametersSize}, KivImage::Zeroed{});

}  // namespace

KIV_IMAGE_SIZE_VERB(kParametersImage, kivDynamicCtcGetParametersImageSize)
KIV_IMAGE_WRITE_VERB(kParametersImage, kivDynamicCtcWriteParametersImage)
KIV_IMAGE_SIZE_QUERY(kParametersImage, kivDynamicCtcGetParametersSizeFromImage)
KIV_IMAGE_READ_VERB(kParametersImage, kivDynamicCtcReadParametersImage)
KIV_IMAGE_SIZE_VERB(kCompiledImage, kivDynamicCtcGetCompiledParametersImageSize)
KIV_IMAGE_WRITE_VERB(kCompiledImage, kivDynamicCtcWriteCompiledParametersImage)
KIV_IMAGE_SIZE_QUERY(kCompiledImage, kivDynamicCtcGetCompiledParametersSizeFromImage)
KIV_IMAGE_READ_VERB(kCompiledImage, kivDynamicCtcReadCompiledParametersImage)
