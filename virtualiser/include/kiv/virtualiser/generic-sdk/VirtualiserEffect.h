// The virtualiser as the generic adapters see it: identity, the parameter
// tree and the module verbs. Its three plug-in libraries are built from this
// type.
#pragma once

#include "kiv/plugin-core/effect/EffectLibraries.h"
#include "kiv/virtualiser/VirtualiserModuleVerbs.h"

namespace Kiv::GenericSdk {

struct KivVirtualiserEffect : NoFeatureEffect {
    using ParameterRecord = KivVirtualiserParameters;
    using CompiledRecord = KivVirtualiserCompiledParameters;
    using Common = Kiv::PluginCore::PluginCoreCommon;
    using List = Kiv::PluginCore::ParameterEnumerable;

    static constexpr const char* DisplayName = "KIV Virtualiser";
    static constexpr const char* Identifier = "KivVirtualiser";
    static constexpr const char* Description = "The KIV Virtualiser";
    static constexpr std::uint32_t Version[4] = {2025, 3, 3, 0};
    static constexpr InterfaceId Uuid = KivVirtualiserUuid;
    static constexpr std::uint32_t FeatureImageVersion = 0;
    static constexpr std::uint32_t ParametersVersion = KivVirtualiserParametersImageVersion;
    static constexpr std::uint32_t CompiledParametersVersion = KivVirtualiserCompiledImageVersion;
    static constexpr bool LegacySystemConfiguration = false;
    static constexpr bool ProcessorOnIProcessor2 = true;
    static constexpr bool HasCompileScratch = true;

    // Trees (VirtualiserTree.cpp).
    static void BuildParameters(const Common& creator, const FeatureRecord& feature, List& list);
    static bool FillParameterRecord(const List& list, const FeatureRecord& feature, ParameterRecord* params);
    static bool ApplyParameterRecord(const ParameterRecord* params, const FeatureRecord& feature, const List& list,
                                     ParameterSetter& set);

    // Module verbs (VirtualiserModuleVerbs.h).
    static constexpr auto Verbs = kivVirtualiserModuleVerbs;
};

using KivVirtualiserGenericSdkDefinition = EffectDefinition<KivVirtualiserEffect>;
using KivVirtualiserGenericSdkFeatureConfiguration = EffectFeatureConfiguration<KivVirtualiserEffect>;
using KivVirtualiserGenericSdkParameters = EffectParameterGroup<KivVirtualiserEffect>;
using KivVirtualiserGenericSdkProcessor = EffectProcessor<KivVirtualiserEffect>;
using KivVirtualiserGenericSdkCompiler = EffectCompiler<KivVirtualiserEffect>;
using KivVirtualiserGenericSdkProcessorFactory = ProcessorLibraryFactory<KivVirtualiserEffect>;
using KivVirtualiserGenericSdkCompilerFactory = CompilerLibraryFactory<KivVirtualiserEffect>;
using KivVirtualiserGenericSdkDefinitionFactory = DefinitionLibraryFactory<KivVirtualiserEffect>;

}  // namespace Kiv::GenericSdk
