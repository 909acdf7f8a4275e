// The loudness control as the generic adapters see it: identity, the parameter tree
// and the module verbs. Its three plug-in libraries are built from this type.
#pragma once

#include "kiv/loudness-control/LoudnessControlModuleVerbs.h"
#include "kiv/plugin-core/effect/EffectLibraries.h"

namespace Kiv::GenericSdk {

struct KivLoudnessControlEffect : NoFeatureEffect {
    using ParameterRecord = KivLoudnessControlParameters;
    using CompiledRecord = KivLoudnessControlCompiledParameters;
    using Common = Kiv::PluginCore::PluginCoreCommon;
    using List = Kiv::PluginCore::ParameterEnumerable;

    static constexpr const char* DisplayName = "KIV Loudness Control";
    static constexpr const char* Identifier = "KivLoudnessControl";
    static constexpr const char* Description = "The KIV Loudness Control";
    static constexpr std::uint32_t Version[4] = {2025, 3, 0, 0};
    static constexpr InterfaceId Uuid = KivLoudnessControlUuid;
    static constexpr std::uint32_t FeatureImageVersion = 0;
    static constexpr std::uint32_t ParametersVersion = KivLoudnessControlParametersImageVersion;
    static constexpr std::uint32_t CompiledParametersVersion = KivLoudnessControlCompiledImageVersion;
    static constexpr bool LegacySystemConfiguration = false;
    static constexpr bool ProcessorOnIProcessor2 = true;

    // Trees (LoudnessControlTree.cpp).
    static void BuildParameters(const Common& creator, const FeatureRecord& feature, List& list);
    static bool FillParameterRecord(const List& list, const FeatureRecord& feature, ParameterRecord* params);
    static bool ApplyParameterRecord(const ParameterRecord* params, const FeatureRecord& feature, const List& list,
                                     ParameterSetter& set);

    // Module verbs (LoudnessControlModuleVerbs.h).
    static constexpr auto Verbs = kivLoudnessControlModuleVerbs;
};

using KivLoudnessControlGenericSdkDefinition = EffectDefinition<KivLoudnessControlEffect>;
using KivLoudnessControlGenericSdkFeatureConfiguration = EffectFeatureConfiguration<KivLoudnessControlEffect>;
using KivLoudnessControlGenericSdkParameters = EffectParameterGroup<KivLoudnessControlEffect>;
using KivLoudnessControlGenericSdkProcessor = EffectProcessor<KivLoudnessControlEffect>;
using KivLoudnessControlGenericSdkCompiler = EffectCompiler<KivLoudnessControlEffect>;
using KivLoudnessControlGenericSdkProcessorFactory = ProcessorLibraryFactory<KivLoudnessControlEffect>;
using KivLoudnessControlGenericSdkCompilerFactory = CompilerLibraryFactory<KivLoudnessControlEffect>;
using KivLoudnessControlGenericSdkDefinitionFactory = DefinitionLibraryFactory<KivLoudnessControlEffect>;

}  // namespace Kiv::GenericSdk
