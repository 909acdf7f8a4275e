// The hard limiter as the generic adapters see it: identity, the parameter
// tree and the module verbs. Its three plug-in libraries are built from this type.
#pragma once

#include "kiv/hard-limiter/HardLimiterModuleVerbs.h"
#include "kiv/plugin-core/effect/EffectLibraries.h"

namespace Kiv::GenericSdk {

struct KivHardLimiterEffect : NoFeatureEffect {
    using ParameterRecord = KivHardLimiterParameters;
    using CompiledRecord = KivHardLimiterCompiledParameters;
    using Common = Kiv::PluginCore::PluginCoreCommon;
    using List = Kiv::PluginCore::ParameterEnumerable;

    static constexpr const char* DisplayName = "KIV Hard Limiter";
    static constexpr const char* Identifier = "KivHardLimiter";
    static constexpr const char* Description = "The KIV Hard Limiter";
    static constexpr std::uint32_t Version[4] = {2025, 1, 1, 0};
    static constexpr InterfaceId Uuid = KivHardLimiterUuid;
    static constexpr std::uint32_t FeatureImageVersion = 0;
    static constexpr std::uint32_t ParametersVersion = KivHardLimiterImageVersion;
    static constexpr std::uint32_t CompiledParametersVersion = KivHardLimiterImageVersion;
    static constexpr bool LegacySystemConfiguration = false;
    static constexpr bool ProcessorOnIProcessor2 = true;
    // Built without processor image caches.
    static constexpr bool ProcessorImageCaches = false;

    // Trees (HardLimiterTree.cpp); the feature half is NoFeatureEffect's.
    static void BuildParameters(const Common& creator, const FeatureRecord& feature, List& list);
    static bool FillParameterRecord(const List& list, const FeatureRecord& feature, ParameterRecord* params);
    static bool ApplyParameterRecord(const ParameterRecord* params, const FeatureRecord& feature, const List& list,
                                     ParameterSetter& set);

    // Module verbs (HardLimiterModuleVerbs.h).
    static constexpr auto Verbs = kivHardLimiterModuleVerbs;
};

using KivHardLimiterGenericSdkDefinition = EffectDefinition<KivHardLimiterEffect>;
using KivHardLimiterGenericSdkFeatureConfiguration = EffectFeatureConfiguration<KivHardLimiterEffect>;
using KivHardLimiterGenericSdkParameters = EffectParameterGroup<KivHardLimiterEffect>;
using KivHardLimiterGenericSdkProcessor = EffectProcessor<KivHardLimiterEffect>;
using KivHardLimiterGenericSdkCompiler = EffectCompiler<KivHardLimiterEffect>;
using KivHardLimiterGenericSdkProcessorFactory = ProcessorLibraryFactory<KivHardLimiterEffect>;
using KivHardLimiterGenericSdkCompilerFactory = CompilerLibraryFactory<KivHardLimiterEffect>;
using KivHardLimiterGenericSdkDefinitionFactory = DefinitionLibraryFactory<KivHardLimiterEffect>;

}  // namespace Kiv::GenericSdk
