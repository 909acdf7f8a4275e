// The record checks the content equalizer's verbs open with.
#pragma once

#include "kiv/content-eq/ContentEqModule.h"
#include "kiv/dsp/KivModuleFeatureChecks.h"

// The configuration check, then the feature check.
inline constexpr KivModuleConfigurationAndFeature<kivContentEqCheckConfiguration, kivContentEqCheckFeatureConfiguration>
    KivContentEqCheckRecords{};

// The checks of kivContentEqGetCompiledParametersSize, then the parametric
// feature the records embed into `inner`.
KivModuleResult KivContentEqCheckedInnerFeature(const KivModuleConfig* config, const KivContentEqFeatureConfig* feature,
                                                KivParametricEqualizerFeatureConfig* inner) noexcept;
