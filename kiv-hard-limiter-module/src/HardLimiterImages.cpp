// UNCO and COMP images of the hard limiter records. Any thread; touches only
// its arguments.
#include <cstring>

#include "kiv/dsp/KivModuleImages.h"
#include "kiv/hard-limiter/HardLimiterModule.h"

namespace {

constexpr std::uint64_t kFramingSize = 40;
constexpr std::uint64_t kParametersPayload = 52;
constexpr std::uint64_t kCompiledPayload = 112;

KivModuleResult ReadPayload(const std::uint8_t* image, std::uint64_t length, const char (&tag)[4],
                            std::uint64_t expected, KivModuleImagePayload* payload) {
    const KivModuleResult read =
        KivModuleReadImageHeader(image, length, KivHardLimiterUuid, tag, KivHardLimiterImageVersion, payload);
    if (read != KivResult::Success) return read;
    return payload->size == expected ? KivResult::Success : KivResult::ImageSizeDiffers;
}

std::uint8_t* WriteSmoother(std::uint8_t* p, const KivGainSmoother& s) {
    p = kivWriteFloat(p, s.hysteresis);
    p = kivWriteFloat(p, s.attackCoefficient);
    return kivWriteFloat(p, s.releaseCoefficient);
}

const std::uint8_t* ReadSmoother(const std::uint8_t* p, KivGainSmoother& s) {
    p = kivReadFloat(p, &s.hysteresis);
    p = kivReadFloat(p, &s.attackCoefficient);
    return kivReadFloat(p, &s.releaseCoefficient);
}

}  // namespace

KivModuleResult kivHardLimiterGetParametersImageSize(const KivHardLimiterParameters* params, std::uint64_t* size) noexcept {
    if (size == nullptr) return KivResult::NullArgument;
    const KivModuleResult check = kivHardLimiterCheckParameters(params);
    if (check != KivResult::Success) return check;
    *size = kFramingSize + kParametersPayload;
    return KivResult::Success;
}

KivModuleResult kivHardLimiterWriteParametersImage(std::uint8_t* buffer, const KivHardLimiterParameters* p) noexcept {
    if (buffer == nullptr) return KivResult::NullArgument;
    std::uint64_t size = 0;
    const KivModuleResult check = kivHardLimiterGetParametersImageSize(p, &size);
    if (check != KivResult::Success) return check;
    std::uint8_t* w = KivModuleBeginImage(buffer, size, KivHardLimiterUuid, KivImageTagParameters, KivHardLimiterImageVersion);
    w = kivWriteFloat(w, p->boost);
    w = kivWriteFloat(w, p->threshold);
    w = kivWriteFloat(w, p->slowOffset);
    w = kivWriteUInt32(w, p->delaySubframeCount);
    w = kivWriteFloat(w, p->fastAttack);
    w = kivWriteFloat(w, p->fastRelease);
    w = kivWriteFloat(w, p->slowAttack);
    w = kivWriteFloat(w, p->slowRelease);
    w = kivWriteUInt32(w, p->antiClipEnable != 0 ? 1 : 0);
    w = kivWriteFloat(w, p->antiClipLevel);
    w = kivWriteUInt32(w, p->centerProtectionEnable != 0 ? 1 : 0);
    w = kivWriteFloat(w, p->centerProtectionLevel);
    w = kivWriteFloat(w, p->crossFadeSmoothing);
    return KivModuleFinishImage(buffer, w, size);
}

KivModuleResult kivHardLimiterGetParametersSizeFromImage(const std::uint8_t* image, std::uint64_t length,
                                                         std::uint64_t* size) noexcept {
    if (image == nullptr || size == nullptr) return KivResult::NullArgument;
    KivModuleImagePayload payload;
    const KivModuleResult read = ReadPayload(image, length, KivImageTagParameters, kParametersPayload, &payload);
    if (read != KivResult::Success) return read;
    *size = sizeof(KivHardLimiterParameters);
    return KivResult::Success;
}

KivModuleResult kivHardLimiterReadParametersImage(const std::uint8_t* image, std::uint64_t length,
                                                  KivHardLimiterParameters* p, std::uint64_t size) noexcept {
    if (image == nullptr || p == nullptr) return KivResult::NullArgument;
    KivModuleImagePayload payload;
    const KivModuleResult read = ReadPayload(image, length, KivImageTagParameters, kParametersPayload, &payload);
    if (read != KivResult::Success) return read;
    if (size != sizeof(KivHardLimiterParameters)) return KivResult::ImageSizeDiffers;
    const std::uint8_t* r = payload.data;
    bool flag = false;  // a flag word is on only when it is 1
    r = kivReadFloat(r, &p->boost);
    r = kivReadFloat(r, &p->threshold);
    r = kivReadFloat(r, &p->slowOffset);
    r = kivReadUInt32(r, &p->delaySubframeCount);
    r = kivReadFloat(r, &p->fastAttack);
    r = kivReadFloat(r, &p->fastRelease);
    r = kivReadFloat(r, &p->slowAttack);
    r = kivReadFloat(r, &p->slowRelease);
    r = kivReadBool(r, &flag);
    p->antiClipEnable = flag ? 1 : 0;
    r = kivReadFloat(r, &p->antiClipLevel);
    r = kivReadBool(r, &flag);
    p->centerProtectionEnable = flag ? 1 : 0;
    r = kivReadFloat(r, &p->centerProtectionLevel);
    kivReadFloat(r, &p->crossFadeSmoothing);
    return KivResult::Success;
}

KivModuleResult kivHardLimiterGetCompiledParametersImageSize(const KivHardLimiterCompiledParameters* compiled,
                                                             std::uint64_t* size) noexcept {
    if (compiled == nullptr || size == nullptr) return KivResult::NullArgument;
    KivModuleResult check = kivHardLimiterCheckConfiguration(&compiled->config);
    if (check == KivResult::Success) check = kivHardLimiterCheckCompiledParametersConfiguration(&compiled->config, compiled);
    if (check != KivResult::Success) return check;
    *size = kFramingSize + kCompiledPayload;
    return KivResult::Success;
}

KivModuleResult kivHardLimiterWriteCompiledParametersImage(std::uint8_t* buffer,
                                                           const KivHardLimiterCompiledParameters* k) noexcept {
    if (buffer == nullptr) return KivResult::NullArgument;
    std::uint64_t size = 0;
    const KivModuleResult check = kivHardLimiterGetCompiledParametersImageSize(k, &size);
    if (check != KivResult::Success) return check;
    std::uint8_t* w = KivModuleBeginImage(buffer, size, KivHardLimiterUuid, KivImageTagCompiled, KivHardLimiterImageVersion);
    w = kivWriteModuleConfig(w, &k->config);
    w = kivWriteUInt32(w, k->reserved);
    w = kivWriteFloat(w, k->crossFadeCoefficient);
    w = kivWriteUInt32(w, k->limiterActive);
    w = kivWriteUInt32(w, k->limiterActive);
    w = kivWriteFloat(w, k->boost);
    w = kivWriteFloat(w, k->unityGain);
    w = kivWriteFloat(w, k->threshold);
    w = kivWriteFloat(w, k->slowOffset);
    w = kivWriteUInt32(w, k->delaySubframeCount);
    w = WriteSmoother(w, k->clipSmoother);
    w = WriteSmoother(w, k->fastSmoother);
    w = WriteSmoother(w, k->slowSmoother);
    w = kivWriteUInt32(w, k->antiClipEnable);
    w = kivWriteFloat(w, k->antiClipDrive);
    w = kivWriteUInt32(w, k->centerProtectionEnable);
    w = kivWriteFloat(w, k->centerProtectionLevel);
    return KivModuleFinishImage(buffer, w, size);
}

KivModuleResult kivHardLimiterGetCompiledParametersSizeFromImage(const std::uint8_t* image, std::uint64_t length,
                                                                 std::uint64_t* size) noexcept {
    if (image == nullptr || size == nullptr) return KivResult::NullArgument;
    KivModuleImagePayload payload;
    const KivModuleResult read = ReadPayload(image, length, KivImageTagCompiled, kCompiledPayload, &payload);
    if (read != KivResult::Success) return read;
    KivModuleConfig config{};
    kivReadModuleConfig(payload.data, &config);
    return kivHardLimiterGetCompiledParametersSize(&config, size);
}

KivModuleResult kivHardLimiterReadCompiledParametersImage(const std::uint8_t* image, std::uint64_t length,
                                                          KivHardLimiterCompiledParameters* k, std::uint64_t size) noexcept {
    if (image == nullptr || k == nullptr) return KivResult::NullArgument;
    std::uint64_t needed = 0;
    const KivModuleResult sized = kivHardLimiterGetCompiledParametersSizeFromImage(image, length, &needed);
    if (sized != KivResult::Success) return sized;
    if (needed != size) return KivResult::ImageSizeDiffers;
    std::memset(static_cast<void*>(k), 0, sizeof(*k));
    const std::uint8_t* r = image + kivImageGetHeaderSize();
    r = kivReadModuleConfig(r, &k->config);
    r = kivReadUInt32(r, &k->reserved);
    r = kivReadFloat(r, &k->crossFadeCoefficient);
    r = kivReadUInt32(r, &k->limiterActive);
    r = kivReadUInt32(r, &k->limiterActive);
    r = kivReadFloat(r, &k->boost);
    r = kivReadFloat(r, &k->unityGain);
    r = kivReadFloat(r, &k->threshold);
    r = kivReadFloat(r, &k->slowOffset);
    r = kivReadUInt32(r, &k->delaySubframeCount);
    r = ReadSmoother(r, k->clipSmoother);
    r = ReadSmoother(r, k->fastSmoother);
    r = ReadSmoother(r, k->slowSmoother);
    r = kivReadUInt32(r, &k->antiClipEnable);
    r = kivReadFloat(r, &k->antiClipDrive);
    r = kivReadUInt32(r, &k->centerProtectionEnable);
    kivReadFloat(r, &k->centerProtectionLevel);
    return KivResult::Success;
}
