// The stereo widener wrapper as the generic adapters see it: identity, the
// parameter tree and the module verbs. Its three plug-in libraries are built
// from this type.
#pragma once

#include "kiv/plugin-core/effect/EffectLibraries.h"
#include "kiv/stereo-widener/StereoWidenerWrapperVerbs.h"

namespace Kiv::GenericSdk {

struct KivStereoWidenerWrapperEffect : NoFeatureEffect {
    using ParameterRecord = KivStereoWidenerWrapperParameters;
    using CompiledRecord = KivStereoWidenerWrapperCompiledParameters;
    using Common = Kiv::PluginCore::PluginCoreCommon;
    using List = Kiv::PluginCore::ParameterEnumerable;

    static constexpr const char* DisplayName = "KIV Stereo Widener Wrapper";
    static constexpr const char* Identifier = "KivStereoWidenerWrapper";
    static constexpr const char* Description = "The KIV Stereo Widener Wrapper";
    static constexpr std::uint32_t Version[4] = {2024, 4, 0, 1};
    static constexpr InterfaceId Uuid = KivStereoWidenerWrapperUuid;
    static constexpr std::uint32_t FeatureImageVersion = 1;
    static constexpr std::uint32_t ParametersVersion = KivStereoWidenerWrapperParametersImageVersion;
    static constexpr std::uint32_t CompiledParametersVersion = KivStereoWidenerWrapperCompiledImageVersion;
    static constexpr bool LegacySystemConfiguration = false;
    static constexpr bool ProcessorOnIProcessor2 = true;
    static constexpr bool HasCompileScratch = true;

    // Trees (StereoWidenerWrapperTree.cpp).
    static void BuildParameters(const Common& creator, const FeatureRecord& feature, List& list);
    static bool FillParameterRecord(const List& list, const FeatureRecord& feature, ParameterRecord* params);
    static bool ApplyParameterRecord(const ParameterRecord* params, const FeatureRecord& feature, const List& list,
                                     ParameterSetter& set);

    // Module verbs (StereoWidenerWrapperVerbs.h).
    static constexpr auto Verbs = kivStereoWidenerWrapperModuleVerbs;
};

using KivStereoWidenerWrapperGenericSdkDefinition = EffectDefinition<KivStereoWidenerWrapperEffect>;
using KivStereoWidenerWrapperGenericSdkFeatureConfiguration = EffectFeatureConfiguration<KivStereoWidenerWrapperEffect>;
using KivStereoWidenerWrapperGenericSdkParameters = EffectParameterGroup<KivStereoWidenerWrapperEffect>;
using KivStereoWidenerWrapperGenericSdkProcessor = EffectProcessor<KivStereoWidenerWrapperEffect>;
using KivStereoWidenerWrapperGenericSdkCompiler = EffectCompiler<KivStereoWidenerWrapperEffect>;
using KivStereoWidenerWrapperGenericSdkProcessorFactory = ProcessorLibraryFactory<KivStereoWidenerWrapperEffect>;
using KivStereoWidenerWrapperGenericSdkCompilerFactory = CompilerLibraryFactory<KivStereoWidenerWrapperEffect>;
using KivStereoWidenerWrapperGenericSdkDefinitionFactory = DefinitionLibraryFactory<KivStereoWidenerWrapperEffect>;

}  // namespace Kiv::GenericSdk
