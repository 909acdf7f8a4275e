// The configuration check, then the feature check: the opening of every
// verb that takes both records.
#pragma once

#include "kiv/dsp/KivModuleFeatureChecks.h"
#include "kiv/geq/GraphicEqModule.h"

inline constexpr KivModuleConfigurationAndFeature<kivGraphicEqualizerCheckConfiguration,
                                                  kivGraphicEqualizerCheckFeatureConfiguration>
    KivGraphicEqCheckRecords{};
