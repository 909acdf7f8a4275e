// The dynamic crosstalk cancellation as the generic adapters see it: identity, the parameter tree
// and the module verbs. Its three plug-in libraries are built from this type.
#pragma once

#include "kiv/dynamic-ctc/DynamicCtcModuleVerbs.h"
#include "kiv/plugin-core/effect/EffectLibraries.h"

namespace Kiv::GenericSdk {

inline constexpr EffectIdentity KivDynamicCtcIdentity = {
    .displayName = "KIV Dynamic Ctc", .identifier = "KivDynamicCtc", .description = "The KIV Dynamic Ctc",
    .version = {2025, 3, 0, 0}, .uuid = KivDynamicCtcUuid, .featureImageVersion = 0,
    .parametersVersion = KivDynamicCtcParametersImageVersion,
    .compiledParametersVersion = KivDynamicCtcCompiledImageVersion};

struct KivDynamicCtcEffect
    : IdentifiedEffect<KivDynamicCtcIdentity, KivDynamicCtcParameters, KivDynamicCtcCompiledParameters> {
    static constexpr bool ProcessorOnIProcessor2 = false;

    // Trees (DynamicCtcTree.cpp).
    static void BuildParameters(const Common& creator, const FeatureRecord& feature, List& list);
    static bool FillParameterRecord(const List& list, const FeatureRecord& feature, ParameterRecord* params);
    static bool ApplyParameterRecord(const ParameterRecord* params, const FeatureRecord& feature, const List& list,
                                     ParameterSetter& set);

    // Module verbs (DynamicCtcModuleVerbs.h).
    static constexpr auto Verbs = kivDynamicCtcModuleVerbs;
};

KIV_GENERIC_SDK_EFFECT_TYPES(KivDynamicCtc, KivDynamicCtcEffect);

}  // namespace Kiv::GenericSdk
