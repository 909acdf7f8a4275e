// The parametric equalizer runtime with a choice of compiled-record check,
// for modules that run this runtime on records of their own (the content
// equalizer checks frame counts too and tests stability without margin).
#pragma once

#include "kiv/peq/ParametricEqModule.h"

enum class KivEqCompiledCheck : std::uint8_t {
    Parametric = 0,  // rates, channels, filter count, reserved; sections with the 1e-7 margin
    Content = 1,     // as Parametric, plus frame counts; sections by the closed triangle
};

KivModuleResult KivParametricEqCheckCompiled(const KivModuleConfig* config,
                                             const KivParametricEqualizerFeatureConfig* feature,
                                             const KivParametricEqualizerCompiledParameters* compiled,
                                             KivEqCompiledCheck check) noexcept;

// Init and SetCompiledParameters of the runtime; the instance keeps `check`
// for every later record.
KivModuleResult KivParametricEqRuntimeInit(KivModuleInst* inst, const KivModuleConfig* config,
                                           const KivParametricEqualizerFeatureConfig* feature,
                                           const KivParametricEqualizerCompiledParameters* compiled, bool enabled,
                                           KivEqCompiledCheck check) noexcept;
