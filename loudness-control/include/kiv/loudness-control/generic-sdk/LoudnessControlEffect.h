// The loudness control as the generic adapters see it: identity, the parameter tree
// and the module verbs. Its three plug-in libraries are built from this type.
#pragma once

#include "kiv/loudness-control/LoudnessControlModuleVerbs.h"
#include "kiv/plugin-core/effect/EffectLibraries.h"

namespace Kiv::GenericSdk {

inline constexpr EffectIdentity KivLoudnessControlIdentity = {
    .displayName = "KIV Loudness Control", .identifier = "KivLoudnessControl",
    .description = "The KIV Loudness Control", .version = {2025, 3, 0, 0}, .uuid = KivLoudnessControlUuid,
    .featureImageVersion = 0, .parametersVersion = KivLoudnessControlParametersImageVersion,
    .compiledParametersVersion = KivLoudnessControlCompiledImageVersion};

struct KivLoudnessControlEffect
    : IdentifiedEffect<KivLoudnessControlIdentity, KivLoudnessControlParameters, KivLoudnessControlCompiledParameters> {
    // Trees (LoudnessControlTree.cpp).
    static void BuildParameters(const Common& creator, const FeatureRecord& feature, List& list);
    static bool FillParameterRecord(const List& list, const FeatureRecord& feature, ParameterRecord* params);
    static bool ApplyParameterRecord(const ParameterRecord* params, const FeatureRecord& feature, const List& list,
                                     ParameterSetter& set);

    // Module verbs (LoudnessControlModuleVerbs.h).
    static constexpr auto Verbs = kivLoudnessControlModuleVerbs;
};

KIV_GENERIC_SDK_EFFECT_TYPES(KivLoudnessControl, KivLoudnessControlEffect);

}  // namespace Kiv::GenericSdk
