// The virtualiser as the generic adapters see it: identity, the parameter
// tree and the module verbs. Its three plug-in libraries are built from this
// type.
#pragma once

#include "kiv/plugin-core/effect/EffectLibraries.h"
#include "kiv/virtualiser/VirtualiserModuleVerbs.h"

namespace Kiv::GenericSdk {

inline constexpr EffectIdentity KivVirtualiserIdentity = {
    .displayName = "KIV Virtualiser", .identifier = "KivVirtualiser", .description = "The KIV Virtualiser",
    .version = {2025, 3, 3, 0}, .uuid = KivVirtualiserUuid, .featureImageVersion = 0,
    .parametersVersion = KivVirtualiserParametersImageVersion,
    .compiledParametersVersion = KivVirtualiserCompiledImageVersion};

struct KivVirtualiserEffect
    : IdentifiedEffect<KivVirtualiserIdentity, KivVirtualiserParameters, KivVirtualiserCompiledParameters> {
    static constexpr bool HasCompileScratch = true;

    // Trees (VirtualiserTree.cpp).
    static void BuildParameters(const Common& creator, const FeatureRecord& feature, List& list);
    static bool FillParameterRecord(const List& list, const FeatureRecord& feature, ParameterRecord* params);
    static bool ApplyParameterRecord(const ParameterRecord* params, const FeatureRecord& feature, const List& list,
                                     ParameterSetter& set);

    // Module verbs (VirtualiserModuleVerbs.h).
    static constexpr auto Verbs = kivVirtualiserModuleVerbs;
};

KIV_GENERIC_SDK_EFFECT_TYPES(KivVirtualiser, KivVirtualiserEffect);

}  // namespace Kiv::GenericSdk
