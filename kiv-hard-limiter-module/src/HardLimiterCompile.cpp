// Compile step: parameters to the compiled record, and the three gain
// smoothers. Any thread; no allocation.
#include <cmath>
#include <cstring>

#include "kiv/dsp/CrossFade.h"
#include "kiv/hard-limiter/HardLimiterModule.h"

namespace {

// Turns the limiter's parameters into the record that processing reads: it checks the inputs,
// converts decibel levels to linear gains and designs three gain smoothers.
// DesignLimiterBallistics runs last because the clip smoother's attack comes from the delay
// already stored in the record. The smoothers step once a sub-frame, so their coefficients are
// worked out for the sub-frame rate, not the sample rate.
float Linear(float db) noexcept { return std::pow(10.0f, db * 0.05f); }

}  // namespace

KivModuleResult DesignLimiterBallistics(KivHardLimiterCompiledParameters* k, float fastAttack, float fastRelease,
                                        float slowAttack, float slowRelease, std::int32_t rate) noexcept {
    if (k == nullptr || rate <= 0) return KivCompressorBandError;
    // Sub-frames per second: at 48000 with sub-frames of 16 samples it is 3000.
    const float C = static_cast<float>(rate / GetRateFactor(rate, 16));
    // The delay divided by C is in seconds, so 355 in place of 1000 gives 35.5 % of the look-ahead
    // in milliseconds: 6 sub-frames at C = 3000 last 2 ms and give 0.71.
    const float lookAheadMs = static_cast<float>(k->delaySubframeCount) / C * 355.0f;
    k->clipSmoother = {1.0f, BallisticsCoefficient(C, lookAheadMs), BallisticsCoefficient(C, fastAttack * 0.1f)};
    k->fastSmoother = {Linear(-0.0f), BallisticsCoefficient(C, fastAttack), BallisticsCoefficient(C, fastRelease)};
    k->slowSmoother = {Linear(-1.0f), BallisticsCoefficient(C, slowAttack), BallisticsCoefficient(C, slowRelease)};
    return KivResult::Success;
}

KivModuleResult kivHardLimiterCompileParameters(const KivModuleConfig* config, const KivHardLimiterParameters* p,
                                                KivHardLimiterCompiledParameters* k) noexcept {
    if (config == nullptr || p == nullptr || k == nullptr) return KivResult::NullArgument;
    KivModuleResult r = kivHardLimiterCheckConfiguration(config);
    if (r == KivResult::Success) r = kivHardLimiterCheckParameters(p);
    if (r != KivResult::Success) return r;
    std::memset(static_cast<void*>(k), 0, sizeof(*k));
    k->config = *config;
    // Centre protection works on a mid/side pair, so it needs exactly two channels. A refusal here
    // leaves the record cleared except for its config.
    if (p->centerProtectionEnable != 0 && config->inputChannelCount != 2) return -1006001;
    k->reserved = 0;
    ComputeSmoothingCoefficient(config->inputSampleRate, p->crossFadeSmoothing, -100.0f, &k->crossFadeCoefficient);
    k->limiterActive = 1;
    k->boost = Linear(p->boost);
    k->unityGain = Linear(0.0f);
    k->threshold = Linear(p->threshold);
    k->slowOffset = Linear(p->slowOffset);
    k->delaySubframeCount = p->delaySubframeCount;
    k->antiClipEnable = p->antiClipEnable != 0 ? 1 : 0;
    k->antiClipDrive = Linear(p->antiClipLevel);
    k->centerProtectionEnable = p->centerProtectionEnable != 0 ? 1 : 0;
    k->centerProtectionLevel = Linear(p->centerProtectionLevel);
    if (DesignLimiterBallistics(k, p->fastAttack, p->fastRelease, p->slowAttack, p->slowRelease,
                                static_cast<std::int32_t>(config->inputSampleRate)) != 0)
        return KivResult::InnerFailure;
    return KivResult::Success;
}
