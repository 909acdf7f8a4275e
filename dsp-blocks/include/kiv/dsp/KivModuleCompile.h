// The opening of a module's compile step, said once. [any thread]; touches
// only its arguments.
#pragma once

#include <cstring>

#include "kiv/dsp/CrossFade.h"
#include "kiv/dsp/KivModule.h"

// The pointers (-1003000), `checkConfiguration(config)` and
// `checkParameters(params)`; then the record zeroed, the configuration copied
// in and the enable fade's coefficient for params->crossFadeSmoothing (to
// -100 dB) set. The module fills in the rest.
template <class Parameters, class Compiled, class CheckConfiguration, class CheckParameters>
KivModuleResult KivModuleBeginCompile(const KivModuleConfig* config, const Parameters* params, Compiled* compiled,
                                      CheckConfiguration checkConfiguration,
                                      CheckParameters checkParameters) noexcept {
    if (config == nullptr || params == nullptr || compiled == nullptr) return KivResult::NullArgument;
    if (const KivModuleResult r = checkConfiguration(config); r != KivResult::Success) return r;
    if (const KivModuleResult r = checkParameters(params); r != KivResult::Success) return r;
    std::memset(static_cast<void*>(compiled), 0, sizeof(Compiled));
    compiled->config = *config;
    return ComputeSmoothingCoefficient(config->inputSampleRate, params->crossFadeSmoothing, -100.0f,
                                       &compiled->crossFadeCoefficient);
}
