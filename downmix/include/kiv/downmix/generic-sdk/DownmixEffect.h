// The downmix as the generic adapters see it: identity, the parameter tree
// and the module verbs. Its three plug-in libraries are built from this type.
#pragma once

#include "kiv/downmix/DownmixModuleVerbs.h"
#include "kiv/plugin-core/effect/EffectLibraries.h"

namespace Kiv::GenericSdk {

struct KivDownmixEffect : NoFeatureEffect {
    using ParameterRecord = KivDownmixParameters;
    using CompiledRecord = KivDownmixCompiledParameters;
    using Common = Kiv::PluginCore::PluginCoreCommon;
    using List = Kiv::PluginCore::ParameterEnumerable;

    static constexpr const char* DisplayName = "KIV Downmix";
    static constexpr const char* Identifier = "KivDownmix";
    static constexpr const char* Description = "The KIV Downmix";
    static constexpr std::uint32_t Version[4] = {2025, 3, 0, 0};
    static constexpr InterfaceId Uuid = KivDownmixUuid;
    static constexpr std::uint32_t FeatureImageVersion = 0;
    static constexpr std::uint32_t ParametersVersion = KivDownmixParametersImageVersion;
    static constexpr std::uint32_t CompiledParametersVersion = KivDownmixCompiledImageVersion;
    static constexpr bool LegacySystemConfiguration = false;
    static constexpr bool ProcessorOnIProcessor2 = true;

    // Trees (DownmixTree.cpp).
    static void BuildParameters(const Common& creator, const FeatureRecord& feature, List& list);
    static bool FillParameterRecord(const List& list, const FeatureRecord& feature, ParameterRecord* params);
    static bool ApplyParameterRecord(const ParameterRecord* params, const FeatureRecord& feature, const List& list,
                                     ParameterSetter& set);

    // Module verbs (DownmixModuleVerbs.h).
    static constexpr auto Verbs = kivDownmixModuleVerbs;
};

using KivDownmixGenericSdkDefinition = EffectDefinition<KivDownmixEffect>;
using KivDownmixGenericSdkFeatureConfiguration = EffectFeatureConfiguration<KivDownmixEffect>;
using KivDownmixGenericSdkParameters = EffectParameterGroup<KivDownmixEffect>;
using KivDownmixGenericSdkProcessor = EffectProcessor<KivDownmixEffect>;
using KivDownmixGenericSdkCompiler = EffectCompiler<KivDownmixEffect>;
using KivDownmixGenericSdkProcessorFactory = ProcessorLibraryFactory<KivDownmixEffect>;
using KivDownmixGenericSdkCompilerFactory = CompilerLibraryFactory<KivDownmixEffect>;
using KivDownmixGenericSdkDefinitionFactory = DefinitionLibraryFactory<KivDownmixEffect>;

}  // namespace Kiv::GenericSdk
