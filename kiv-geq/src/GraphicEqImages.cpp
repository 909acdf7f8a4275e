// FEAT, UNCO and COMP images of the graphic equalizer records. Any thread;
// touches only its arguments.
#include <cstring>

#include "kiv/dsp/KivImageVerbs.h"
#include "kiv/geq/GraphicEqModule.h"

namespace {

// Describes how each graphic equalizer record maps onto an image and builds the public image
// functions from that. Three layouts list the fields of the feature, parameters and compiled
// records in image order, and this shared field list keeps the feature section the same in all
// three. Each layout is joined to a check and, for the two records with band gains, to a function
// that works out the record size from a payload and a step that prepares the caller's memory. The
// macros at the end turn the three results into functions.
constexpr auto kFeatureFields = [](auto& f, auto& r) { f(r.numCentreFrequencies, r.minCentreFrequency, r.maxCentreFrequency); };

constexpr KivImageLayout kFeature{KivGraphicEqualizerUuid, KivImageTagFeature, KivGraphicEqualizerFeatureImageVersion,
                                  kFeatureFields};

// The feature comes first because the length of the band gain run is taken from the record's own
// band count.
constexpr KivImageLayout kParameters{KivGraphicEqualizerUuid, KivImageTagParameters,
                                     KivGraphicEqualizerParametersImageVersion, [](auto& f, auto& r) {
                                         kFeatureFields(f, r.feature);
                                         f(r.inputGain, r.crossFadeSmoothing);
                                         f.Floats(r.bandGains, r.feature.numCentreFrequencies);
                                         f.Flag(r.enableHSF);
                                         f.Flag(r.enableLSF);
                                     }};

// Configuration, reserved word and feature must stay first and in this order:
// kivGraphicEqualizerGetCompiledParametersSizeFromPayload reads those same 40 bytes by hand.
constexpr KivImageLayout kCompiled{KivGraphicEqualizerUuid, KivImageTagCompiled, KivGraphicEqualizerCompiledImageVersion,
                                   [](auto& f, auto& r) {
                                       f(r.config, r.reserved);
                                       kFeatureFields(f, r.feature);
                                       f(r.crossFadeCoefficient, r.inputGainLinear);
                                       f.Floats(r.bandGains, r.feature.numCentreFrequencies);
                                       f(r.enableHSF, r.enableLSF);
                                   }};

// The UNCO payload and the record size for the feature it stores; the
// payload must be exactly as long as that feature asks.
KivModuleResult ParametersPayloadSize(const KivModuleImagePayload& payload, std::uint64_t* recordSize)
{
    KivGraphicEqualizerParameters head{};
    if (const KivModuleResult r = kParameters.HeadOf(payload, &head); r != KivResult::Success) return r;
    // The size function also checks the stored feature, so a band count out of range is refused
    // before it is used to measure the payload.
    if (const KivModuleResult r = kivGraphicEqualizerGetParametersSize(&head.feature, recordSize);
        r != KivResult::Success) {
        return r;
    }
    return kParameters.PayloadFits(payload, head);
}

// The COMP payload and the record size for its configuration and feature; the
// payload must hold as many band gains as that record.
KivModuleResult CompiledPayloadSize(const KivModuleImagePayload& payload, std::uint64_t* recordSize)
{
    if (const KivModuleResult r =
            kivGraphicEqualizerGetCompiledParametersSizeFromPayload(payload.data, payload.size, recordSize);
        r != KivResult::Success) {
        return r;
    }
    KivGraphicEqualizerCompiledParameters head{};
    // Only the count is needed to measure the payload, and it is recovered from the size just
    // computed. Ten bands give the record plus 40 bytes, and 40 / 4 is 10 again. This relies on
    // that size being exactly the record plus 4 bytes per gain.
    head.feature.numCentreFrequencies =
        static_cast<std::uint32_t>((*recordSize - sizeof(KivGraphicEqualizerCompiledParameters)) / 4);
    return kCompiled.PayloadFits(payload, head);
}

// A parameters record against the feature it holds.
KivModuleResult CheckParametersRecord(const KivGraphicEqualizerParameters* params)
{
    // The record serves as its own reference, so the feature comparison inside has nothing foreign
    // to compare with; the range checks do the work.
    return kivGraphicEqualizerCheckParameters(&params->feature, params);
}

// The record's own consistency: its configuration and feature copy, then the record against them.
KivModuleResult CheckCompiledRecord(const KivGraphicEqualizerCompiledParameters* compiled)
{
    // The last check only compares the configuration and feature and does not test their ranges,
    // so both are checked first. The band count must be valid before the gains are walked.
    if (const KivModuleResult r = kivGraphicEqualizerCheckConfiguration(&compiled->config); r != KivResult::Success) {
        return r;
    }
    if (const KivModuleResult r = kivGraphicEqualizerCheckFeatureConfiguration(&compiled->feature);
        r != KivResult::Success) {
        return r;
    }
    return kivGraphicEqualizerCheckCompiledParametersConfiguration(&compiled->config, &compiled->feature, compiled);
}

constexpr auto kFeatureImage =
    KivImage::Kind<KivGraphicEqualizerFeatureConfig>(kFeature, kivGraphicEqualizerCheckFeatureConfiguration);

// The band gains follow the record.
constexpr auto kParametersImage = KivImage::Kind<KivGraphicEqualizerParameters>(
    kParameters, CheckParametersRecord, ParametersPayloadSize,
    [](KivGraphicEqualizerParameters* params, std::uint64_t, const std::uint8_t*) {
        // The gains lie in the same block, directly behind the record, as
        // kivGraphicEqualizerInitialiseParameters places them.
        params->bandGains = reinterpret_cast<float*>(params + 1);
    });

constexpr auto kCompiledImage = KivImage::Kind<KivGraphicEqualizerCompiledParameters>(
    kCompiled, CheckCompiledRecord, CompiledPayloadSize,
    [](KivGraphicEqualizerCompiledParameters* compiled, std::uint64_t size, const std::uint8_t*) {
        // Clearing has to come before the pointer is set, or it would wipe it.
        std::memset(compiled, 0, static_cast<std::size_t>(size));
        compiled->bandGains = reinterpret_cast<float*>(compiled + 1);
    });

}  // namespace

KIV_IMAGE_SIZE_VERB(kFeatureImage, kivGraphicEqualizerGetFeatureConfigurationImageSize)
KIV_IMAGE_WRITE_VERB(kFeatureImage, kivGraphicEqualizerWriteFeatureConfigurationImage)
KIV_IMAGE_SIZE_QUERY(kFeatureImage, kivGraphicEqualizerGetFeatureConfigurationSizeFromImage)
KIV_IMAGE_READ_VERB_UNSIZED(kFeatureImage, kivGraphicEqualizerReadFeatureConfigurationImage)
KIV_IMAGE_SIZE_VERB(kParametersImage, kivGraphicEqualizerGetParametersImageSize)
KIV_IMAGE_WRITE_VERB(kParametersImage, kivGraphicEqualizerWriteParametersImage)
KIV_IMAGE_SIZE_QUERY(kParametersImage, kivGraphicEqualizerGetParametersSizeFromImage)
KIV_IMAGE_READ_VERB(kParametersImage, kivGraphicEqualizerReadParametersImage)
KIV_IMAGE_SIZE_VERB(kCompiledImage, kivGraphicEqualizerGetCompiledParametersImageSize)
KIV_IMAGE_WRITE_VERB(kCompiledImage, kivGraphicEqualizerWriteCompiledParametersImage)
KIV_IMAGE_SIZE_QUERY(kCompiledImage, kivGraphicEqualizerGetCompiledParametersSizeFromImage)
KIV_IMAGE_READ_VERB(kCompiledImage, kivGraphicEqualizerReadCompiledParametersImage)
