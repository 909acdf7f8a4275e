// FEAT, UNCO and COMP images of the gain module. No allocation.
#include <cstring>

#include "GainInternal.h"
#include "kiv/dsp/KivModuleImages.h"

using namespace KivGainInternal;

namespace {

// Payload bytes of each image kind: one 32-bit word for the feature record and two floats for the
// parameters. They must change together with the field lists in the writers and readers below.
constexpr std::uint32_t kFeaturePayload = 4;
constexpr std::uint32_t kParametersPayload = 8;
// The 16 bytes after the configuration section are reserved, rampLength, linearGain and
// crossFadeCoefficient, 4 bytes each.
constexpr std::uint32_t kCompiledPayload = KivModuleConfigImageSize + 16;

// Adds the fixed cost of an image around its payload. With the documented sizes that is 40 bytes:
// 4 becomes 44 for FEAT, 8 becomes 48 for UNCO and 40 becomes 80 for COMP.
constexpr std::uint32_t ImageSize(std::uint32_t payload) { return KivImageMinimumSize + payload; }

// Header checks of one image kind of `length` bytes, mapped to module codes;
// on success *position is the payload, which holds exactly `payload` bytes.
KivModuleResult ReadHeader(const std::uint8_t** position, std::uint64_t length, const char tag[4],
                           std::uint32_t version, std::uint32_t payload) {
    KivModuleImagePayload read;
    // *position still points at the start of the image here and moves only once both checks have
    // passed, so a failed call leaves the caller's pointer alone.
    if (const KivModuleResult r = KivModuleReadImageHeader(*position, length, KivGainEffectUuid, tag, version, &read);
        r != KivResult::Success) {
        return r;
    }
    // An exact match is required, so a longer payload is refused just like a shorter one. The
    // field reads that follow depend on this and do no length checks of their own.
    if (read.size != payload) return KivResult::ImageSizeDiffers;
    *position = read.data;
    return KivResult::Success;
}

// Zero fill, header, the payload written by `fields`, trailer, length check.
template <class Fields>
KivModuleResult WriteImage(std::uint8_t* buffer, const char tag[4], std::uint32_t version, std::uint32_t payload,
                           Fields&& fields) {
    const std::uint32_t total = ImageSize(payload);
    std::uint8_t* p = KivModuleBeginImage(buffer, total, KivGainEffectUuid, tag, version);
    // fields(p) is evaluated before the call is made, so the payload is in place when the image is
    // finished. It must return the position just past its last field, because that is what gets
    // compared with the expected total.
    return KivModuleFinishImage(buffer, fields(p), total);
}

// A compiled record's own values: a valid configuration and the value ranges.
KivModuleResult CheckCompiledRecord(const KivGainCompiledParameters* compiled) {
    // Checks a record against the module's own limits, since the image functions have no instance
    // configuration to compare it with. The null test must come first, as CheckCompiledValues does
    // none.
    if (compiled == nullptr) return KivResult::NullArgument;
    if (const KivModuleResult r = kivGainCheckConfiguration(&compiled->config); r != KivResult::Success) return r;
    // Wraps rampLength in a feature record to reuse its range check, so a bad length is reported
    // with the feature code -1004000 and not with -1003008.
    const KivGainFeatureConfig feature{compiled->rampLength};
    if (const KivModuleResult r = kivGainCheckFeatureConfiguration(&feature); r != KivResult::Success) return r;
    return CheckCompiledValues(compiled);
}

}  // namespace

// Only a valid record gets a size, so the caller learns of a bad rampLength before it sets aside a
// buffer.
KivModuleResult kivGainGetFeatureConfigurationImageSize(const KivGainFeatureConfig* feature,
                                                        std::uint64_t* size) noexcept {
    if (size == nullptr) return KivResult::NullArgument;
    if (const KivModuleResult r = kivGainCheckFeatureConfiguration(feature); r != KivResult::Success) return r;
    *size = ImageSize(kFeaturePayload);
    return KivResult::Success;
}

KivModuleResult kivGainWriteFeatureConfigurationImage(std::uint8_t* buffer,
                                                      const KivGainFeatureConfig* feature) noexcept {
    if (buffer == nullptr || feature == nullptr) return KivResult::NullArgument;
    // Validation comes before the first write, so a refused record leaves the buffer as it was.
    if (const KivModuleResult r = kivGainCheckFeatureConfiguration(feature); r != KivResult::Success) return r;
    return WriteImage(buffer, KivImageTagFeature, KivGainFeatureImageVersion, kFeaturePayload,
                      [&](std::uint8_t* p) { return kivWriteUInt32(p, feature->rampLength); });
}

// Reports the size of the record in memory, not of the image: for a valid 44-byte image the answer
// is the 4 bytes of KivGainFeatureConfig.
KivModuleResult kivGainGetFeatureConfigurationSizeFromImage(const std::uint8_t* image, std::uint64_t length,
                                                     std::uint64_t* size) noexcept {
    if (image == nullptr || size == nullptr) return KivResult::NullArgument;
    const std::uint8_t* p = image;
    if (const KivModuleResult r = ReadHeader(&p, length, KivImageTagFeature, KivGainFeatureImageVersion, kFeaturePayload);
        r != KivResult::Success) {
        return r;
    }
    *size = sizeof(KivGainFeatureConfig);
    return KivResult::Success;
}

KivModuleResult kivGainReadFeatureConfigurationImage(const std::uint8_t* image, std::uint64_t length,
                                                     KivGainFeatureConfig* feature) noexcept {
    if (image == nullptr || feature == nullptr) return KivResult::NullArgument;
    const std::uint8_t* p = image;
    if (const KivModuleResult r = ReadHeader(&p, length, KivImageTagFeature, KivGainFeatureImageVersion, kFeaturePayload);
        r != KivResult::Success) {
        return r;
    }
    // The value is stored as found; its range is the business of kivGainCheckFeatureConfiguration.
    kivReadUInt32(p, &feature->rampLength);
    return KivResult::Success;
}

KivModuleResult kivGainGetParametersImageSize(const KivGainParameters* params, std::uint64_t* size) noexcept {
    if (size == nullptr) return KivResult::NullArgument;
    // CheckParameterValues also refuses a null record, so only size needs its own test above.
    if (const KivModuleResult r = CheckParameterValues(params); r != KivResult::Success) return r;
    *size = ImageSize(kParametersPayload);
    return KivResult::Success;
}

KivModuleResult kivGainWriteParametersImage(std::uint8_t* buffer, const KivGainParameters* params) noexcept {
    if (buffer == nullptr || params == nullptr) return KivResult::NullArgument;
    if (const KivModuleResult r = CheckParameterValues(params); r != KivResult::Success) return r;
    return WriteImage(buffer, KivImageTagParameters, KivGainParametersImageVersion, kParametersPayload,
                      [&](std::uint8_t* p) {
                          // The order of the writes is the image layout and must match
                          // kivGainReadParametersImage: gainDb in payload bytes 0..3,
                          // crossFadeSmoothing in 4..7.
                          p = kivWriteFloat(p, params->gainDb);
                          return kivWriteFloat(p, params->crossFadeSmoothing);
                      });
}

KivModuleResult kivGainGetParametersSizeFromImage(const std::uint8_t* image, std::uint64_t length,
                                                     std::uint64_t* size) noexcept {
    if (image == nullptr || size == nullptr) return KivResult::NullArgument;
    const std::uint8_t* p = image;
    if (const KivModuleResult r =
            ReadHeader(&p, length, KivImageTagParameters, KivGainParametersImageVersion, kParametersPayload);
        r != KivResult::Success) {
        return r;
    }
    *size = sizeof(KivGainParameters);
    return KivResult::Success;
}

KivModuleResult kivGainReadParametersImage(const std::uint8_t* image, std::uint64_t length, KivGainParameters* params,
                                           std::uint64_t size) noexcept {
    if (image == nullptr || params == nullptr) return KivResult::NullArgument;
    std::uint64_t needed = 0;
    // Does all header and length checks for the read below, so nothing is taken from the payload
    // until they have passed.
    if (const KivModuleResult r = kivGainGetParametersSizeFromImage(image, length, &needed); r != KivResult::Success) return r;
    if (needed != size) return KivResult::ImageSizeDiffers;
    // The pointer moved by ReadHeader stayed inside the size call, so the payload position is
    // worked out again from the fixed header size.
    const std::uint8_t* p = image + KivImageHeaderSize;
    // Both values are stored without a range check; kivGainCheckParameters does that for a record
    // that has been read.
    p = kivReadFloat(p, &params->gainDb);
    kivReadFloat(p, &params->crossFadeSmoothing);
    return KivResult::Success;
}

KivModuleResult kivGainGetCompiledParametersImageSize(const KivGainCompiledParameters* compiled,
                                                      std::uint64_t* size) noexcept {
    if (size == nullptr) return KivResult::NullArgument;
    // Covers null, the configuration, rampLength and the compiled values, so a record that gets a
    // size here also passes the checks of kivGainWriteCompiledParametersImage.
    if (const KivModuleResult r = CheckCompiledRecord(compiled); r != KivResult::Success) return r;
    *size = ImageSize(kCompiledPayload);
    return KivResult::Success;
}

KivModuleResult kivGainWriteCompiledParametersImage(std::uint8_t* buffer,
                                                    const KivGainCompiledParameters* compiled) noexcept {
    if (buffer == nullptr || compiled == nullptr) return KivResult::NullArgument;
    if (const KivModuleResult r = CheckCompiledRecord(compiled); r != KivResult::Success) return r;
    return WriteImage(buffer, KivImageTagCompiled, KivGainCompiledImageVersion, kCompiledPayload,
                      [&](std::uint8_t* p) {
                          p = kivWriteModuleConfig(p, &compiled->config);
                          // The image holds reserved before rampLength, while the struct declares
                          // them the other way round. The fields must therefore be moved one by
                          // one, not copied as a block.
                          p = kivWriteUInt32(p, compiled->reserved);
                          p = kivWriteUInt32(p, compiled->rampLength);
                          p = kivWriteFloat(p, compiled->linearGain);
                          return kivWriteFloat(p, compiled->crossFadeCoefficient);
                      });
}

KivModuleResult kivGainGetCompiledParametersSizeFromImage(const std::uint8_t* image, std::uint64_t length,
                                                     std::uint64_t* size) noexcept {
    if (image == nullptr || size == nullptr) return KivResult::NullArgument;
    const std::uint8_t* p = image;
    if (const KivModuleResult r = ReadHeader(&p, length, KivImageTagCompiled, KivGainCompiledImageVersion, kCompiledPayload);
        r != KivResult::Success) {
        return r;
    }
    // ReadHeader has confirmed that the payload has exactly kCompiledPayload bytes, so that
    // constant can serve as the length. The call also validates the stored configuration and
    // rampLength, so an image with a sound header can still fail here, for example on an
    // unsupported sample rate.
    return kivGainGetCompiledParametersSizeFromPayload(p, kCompiledPayload, size);
}

KivModuleResult kivGainReadCompiledParametersImage(const std::uint8_t* image, std::uint64_t length,
                                                   KivGainCompiledParameters* compiled, std::uint64_t size) noexcept {
    if (image == nullptr || compiled == nullptr) return KivResult::NullArgument;
    std::uint64_t needed = 0;
    if (const KivModuleResult r = kivGainGetCompiledParametersSizeFromImage(image, length, &needed); r != KivResult::Success) {
        return r;
    }
    // The caller's size has to equal the record size, which keeps the memset below within the
    // record.
    if (needed != size) return KivResult::ImageSizeDiffers;
    // Clearing waits until all checks have passed, so a refused image leaves the caller's record
    // unchanged.
    std::memset(compiled, 0, size);
    const std::uint8_t* p = kivReadModuleConfig(image + KivImageHeaderSize, &compiled->config);
    // Same order as in kivGainWriteCompiledParametersImage. The configuration and rampLength were
    // validated by the size call above; reserved, linearGain and crossFadeCoefficient are stored
    // as found, and kivGainCheckCompiledParametersConfiguration is what tests them.
    p = kivReadUInt32(p, &compiled->reserved);
    p = kivReadUInt32(p, &compiled->rampLength);
    p = kivReadFloat(p, &compiled->linearGain);
    kivReadFloat(p, &compiled->crossFadeCoefficient);
    return KivResult::Success;
}
