// Bass enhancement as the generic adapters see it: identity, the parameter
// tree and the module verbs. Its three plug-in libraries are built from
// this one type.
#pragma once

#include "kiv/bass-enhancement/BassEnhancementModuleVerbs.h"
#include "kiv/plugin-core/effect/EffectLibraries.h"

namespace Kiv::GenericSdk {

struct KivBassEnhancementEffect : NoFeatureEffect {
    using ParameterRecord = KivBassEnhancementParameters;
    using CompiledRecord = KivBassEnhancementCompiledParameters;
    using Common = Kiv::PluginCore::PluginCoreCommon;
    using List = Kiv::PluginCore::ParameterEnumerable;

    static constexpr const char* DisplayName = "KIV Bass Enhancement";
    static constexpr const char* Identifier = "KivBassEnhancement";
    static constexpr const char* Description = "The KIV Bass Enhancement";
    static constexpr std::uint32_t Version[4] = {2025, 2, 0, 0};
    static constexpr InterfaceId Uuid = KivBassEnhancementUuid;
    static constexpr std::uint32_t FeatureImageVersion = KivBassEnhancementImageVersion;
    static constexpr std::uint32_t ParametersVersion = KivBassEnhancementImageVersion;
    static constexpr std::uint32_t CompiledParametersVersion = KivBassEnhancementImageVersion;
    static constexpr bool LegacySystemConfiguration = true;
    static constexpr bool HasCompileScratch = true;
    static constexpr bool ProcessorOnIProcessor2 = true;
    static constexpr bool ProcessorImageCaches = false;

    // Trees (BassEnhancementTree.cpp); the feature half is NoFeatureEffect's.
    static void BuildParameters(const Common& creator, const FeatureRecord&, List& list);
    static bool FillParameterRecord(const List& list, const FeatureRecord&, ParameterRecord* params);
    static bool ApplyParameterRecord(const ParameterRecord* params, const FeatureRecord&, const List& list,
                                     ParameterSetter& set);

    // Module verbs (BassEnhancementModuleVerbs.h).
    static constexpr auto Verbs = kivBassEnhancementModuleVerbs;
};

using KivBassEnhancementGenericSdkDefinition = EffectDefinition<KivBassEnhancementEffect>;
using KivBassEnhancementGenericSdkFeatureConfiguration = EffectFeatureConfiguration<KivBassEnhancementEffect>;
using KivBassEnhancementGenericSdkParameters = EffectParameterGroup<KivBassEnhancementEffect>;
using KivBassEnhancementGenericSdkProcessor = EffectProcessor<KivBassEnhancementEffect>;
using KivBassEnhancementGenericSdkCompiler = EffectCompiler<KivBassEnhancementEffect>;
using KivBassEnhancementGenericSdkProcessorFactory = ProcessorLibraryFactory<KivBassEnhancementEffect>;
using KivBassEnhancementGenericSdkCompilerFactory = CompilerLibraryFactory<KivBassEnhancementEffect>;
using KivBassEnhancementGenericSdkDefinitionFactory = DefinitionLibraryFactory<KivBassEnhancementEffect>;

}  // namespace Kiv::GenericSdk
