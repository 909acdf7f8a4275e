// The dynamic crosstalk cancellation as the generic adapters see it: identity, the parameter tree
// and the module verbs. Its three plug-in libraries are built from this type.
#pragma once

#include "kiv/dynamic-ctc/DynamicCtcModuleVerbs.h"
#include "kiv/plugin-core/effect/EffectLibraries.h"

namespace Kiv::GenericSdk {

struct KivDynamicCtcEffect : NoFeatureEffect {
    using ParameterRecord = KivDynamicCtcParameters;
    using CompiledRecord = KivDynamicCtcCompiledParameters;
    using Common = Kiv::PluginCore::PluginCoreCommon;
    using List = Kiv::PluginCore::ParameterEnumerable;

    static constexpr const char* DisplayName = "KIV Dynamic Ctc";
    static constexpr const char* Identifier = "KivDynamicCtc";
    static constexpr const char* Description = "The KIV Dynamic Ctc";
    static constexpr std::uint32_t Version[4] = {2025, 3, 0, 0};
    static constexpr InterfaceId Uuid = KivDynamicCtcUuid;
    static constexpr std::uint32_t FeatureImageVersion = 0;
    static constexpr std::uint32_t ParametersVersion = KivDynamicCtcParametersImageVersion;
    static constexpr std::uint32_t CompiledParametersVersion = KivDynamicCtcCompiledImageVersion;
    static constexpr bool LegacySystemConfiguration = false;
    static constexpr bool ProcessorOnIProcessor2 = false;

    // Trees (DynamicCtcTree.cpp).
    static void BuildParameters(const Common& creator, const FeatureRecord& feature, List& list);
    static bool FillParameterRecord(const List& list, const FeatureRecord& feature, ParameterRecord* params);
    static bool ApplyParameterRecord(const ParameterRecord* params, const FeatureRecord& feature, const List& list,
                                     ParameterSetter& set);

    // Module verbs (DynamicCtcModuleVerbs.h).
    static constexpr auto Verbs = kivDynamicCtcModuleVerbs;
};

using KivDynamicCtcGenericSdkDefinition = EffectDefinition<KivDynamicCtcEffect>;
using KivDynamicCtcGenericSdkFeatureConfiguration = EffectFeatureConfiguration<KivDynamicCtcEffect>;
using KivDynamicCtcGenericSdkParameters = EffectParameterGroup<KivDynamicCtcEffect>;
using KivDynamicCtcGenericSdkProcessor = EffectProcessor<KivDynamicCtcEffect>;
using KivDynamicCtcGenericSdkCompiler = EffectCompiler<KivDynamicCtcEffect>;
using KivDynamicCtcGenericSdkProcessorFactory = ProcessorLibraryFactory<KivDynamicCtcEffect>;
using KivDynamicCtcGenericSdkCompilerFactory = CompilerLibraryFactory<KivDynamicCtcEffect>;
using KivDynamicCtcGenericSdkDefinitionFactory = DefinitionLibraryFactory<KivDynamicCtcEffect>;

}  // namespace Kiv::GenericSdk
