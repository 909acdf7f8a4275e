// UNCO and COMP images of the hard limiter records. Any thread; touches only
// its arguments.
#include <cstring>

#include "kiv/dsp/KivImageRecord.h"
#include "kiv/hard-limiter/HardLimiterModule.h"

namespace {

constexpr KivImageLayout kParameters{KivHardLimiterUuid, KivImageTagParameters, KivHardLimiterImageVersion,
                                     [](auto& f, auto& r) {
                                         for (auto* v : {&r.boost, &r.threshold, &r.slowOffset}) f.Float(*v);
                                         f.Word(r.delaySubframeCount);
                                         for (auto* v : {&r.fastAttack, &r.fastRelease, &r.slowAttack, &r.slowRelease}) {
                                             f.Float(*v);
                                         }
                                         f.Flag(r.antiClipEnable);
                                         f.Float(r.antiClipLevel);
                                         f.Flag(r.centerProtectionEnable);
                                         f.Float(r.centerProtectionLevel);
                                         f.Float(r.crossFadeSmoothing);
                                     }};

// The active word stands twice; a reader keeps the second.
constexpr KivImageLayout kCompiled{KivHardLimiterUuid, KivImageTagCompiled, KivHardLimiterImageVersion,
                                   [](auto& f, auto& r) {
                                       f.Config(r.config);
                                       f.Word(r.reserved);
                                       f.Float(r.crossFadeCoefficient);
                                       f.Word(r.limiterActive);
                                       f.Word(r.limiterActive);
                                       for (auto* v : {&r.boost, &r.unityGain, &r.threshold, &r.slowOffset}) f.Float(*v);
                                       f.Word(r.delaySubframeCount);
                                       for (auto* s : {&r.clipSmoother, &r.fastSmoother, &r.slowSmoother}) {
                                           f.Float(s->hysteresis);
                                           f.Float(s->attackCoefficient);
                                           f.Float(s->releaseCoefficient);
                                       }
                                       f.Word(r.antiClipEnable);
                                       f.Float(r.antiClipDrive);
                                       f.Word(r.centerProtectionEnable);
                                       f.Float(r.centerProtectionLevel);
                                   }};

}  // namespace

KivModuleResult kivHardLimiterGetParametersImageSize(const KivHardLimiterParameters* params, std::uint64_t* size) noexcept {
    if (size == nullptr) return KivResult::NullArgument;
    const KivModuleResult check = kivHardLimiterCheckParameters(params);
    if (check != KivResult::Success) return check;
    *size = kParameters.ImageSize(*params);
    return KivResult::Success;
}

KivModuleResult kivHardLimiterWriteParametersImage(std::uint8_t* buffer, const KivHardLimiterParameters* p) noexcept {
    if (buffer == nullptr) return KivResult::NullArgument;
    std::uint64_t size = 0;
    const KivModuleResult check = kivHardLimiterGetParametersImageSize(p, &size);
    if (check != KivResult::Success) return check;
    return kParameters.Write(buffer, size, *p);
}

KivModuleResult kivHardLimiterGetParametersSizeFromImage(const std::uint8_t* image, std::uint64_t length,
                                                         std::uint64_t* size) noexcept {
    if (image == nullptr || size == nullptr) return KivResult::NullArgument;
    KivModuleImagePayload payload;
    const KivModuleResult read = kParameters.Payload<KivHardLimiterParameters>(image, length, &payload);
    if (read != KivResult::Success) return read;
    *size = sizeof(KivHardLimiterParameters);
    return KivResult::Success;
}

KivModuleResult kivHardLimiterReadParametersImage(const std::uint8_t* image, std::uint64_t length,
                                                  KivHardLimiterParameters* p, std::uint64_t size) noexcept {
    if (image == nullptr || p == nullptr) return KivResult::NullArgument;
    KivModuleImagePayload payload;
    const KivModuleResult read = kParameters.Payload<KivHardLimiterParameters>(image, length, &payload);
    if (read != KivResult::Success) return read;
    if (size != sizeof(KivHardLimiterParameters)) return KivResult::ImageSizeDiffers;
    kParameters.Read(payload.data, p);
    return KivResult::Success;
}

KivModuleResult kivHardLimiterGetCompiledParametersImageSize(const KivHardLimiterCompiledParameters* compiled,
                                                             std::uint64_t* size) noexcept {
    if (compiled == nullptr || size == nullptr) return KivResult::NullArgument;
    KivModuleResult check = kivHardLimiterCheckConfiguration(&compiled->config);
    if (check == KivResult::Success) check = kivHardLimiterCheckCompiledParametersConfiguration(&compiled->config, compiled);
    if (check != KivResult::Success) return check;
    *size = kCompiled.ImageSize(*compiled);
    return KivResult::Success;
}

KivModuleResult kivHardLimiterWriteCompiledParametersImage(std::uint8_t* buffer,
                                                           const KivHardLimiterCompiledParameters* k) noexcept {
    if (buffer == nullptr) return KivResult::NullArgument;
    std::uint64_t size = 0;
    const KivModuleResult check = kivHardLimiterGetCompiledParametersImageSize(k, &size);
    if (check != KivResult::Success) return check;
    return kCompiled.Write(buffer, size, *k);
}

KivModuleResult kivHardLimiterGetCompiledParametersSizeFromImage(const std::uint8_t* image, std::uint64_t length,
                                                                 std::uint64_t* size) noexcept {
    if (image == nullptr || size == nullptr) return KivResult::NullArgument;
    KivModuleImagePayload payload;
    return kCompiled.ConfiguredPayload<KivHardLimiterCompiledParameters>(image, length, &payload,
                                                                         kivHardLimiterGetCompiledParametersSize, size);
}

KivModuleResult kivHardLimiterReadCompiledParametersImage(const std::uint8_t* image, std::uint64_t length,
                                                          KivHardLimiterCompiledParameters* k, std::uint64_t size) noexcept {
    if (image == nullptr || k == nullptr) return KivResult::NullArgument;
    std::uint64_t needed = 0;
    const KivModuleResult sized = kivHardLimiterGetCompiledParametersSizeFromImage(image, length, &needed);
    if (sized != KivResult::Success) return sized;
    if (needed != size) return KivResult::ImageSizeDiffers;
    std::memset(static_cast<void*>(k), 0, sizeof(*k));
    kCompiled.Read(image + kivImageGetHeaderSize(), k);
    return KivResult::Success;
}
