// The clear dialogue as the generic adapters see it: identity, the parameter
// tree and the table of its module verbs. Its three plug-in libraries are
// built from this type; only the processor library links the module's run
// time.
#pragma once

#include "kiv/clear-dialogue/ClearDialogueModuleVerbs.h"
#include "kiv/plugin-core/effect/EffectLibraries.h"

namespace Kiv::GenericSdk {

// The loudness-control structure: its nine members in record order.
class KivClearDialogueGenericSdkLoudnessControlParametersParameter final
    : public Kiv::PluginCore::StructureParameterBase<KivClearDialogueGenericSdkLoudnessControlParametersParameter> {
public:
    using StructureParameterBase::StructureParameterBase;

    // Builds the members; false when one could not be made.
    bool AttachMembers(const Kiv::PluginCore::PluginCoreCommon& creator);
    bool Fill(KivClearDialogueLoudnessControl& record) const;
    bool Apply(const KivClearDialogueLoudnessControl& record, ParameterSetter& set) const;

private:
    // Owned through the member list.
    Kiv::PluginCore::BooleanParameter* m_enable = nullptr;
    Kiv::PluginCore::IntegerParameter* m_targetLoudness = nullptr;
    Kiv::PluginCore::IntegerParameter* m_preset = nullptr;
    Kiv::PluginCore::IntegerParameter* m_discard = nullptr;
    Kiv::PluginCore::EnumParameter* m_latencyMode = nullptr;
    Kiv::PluginCore::IntegerParameter* m_maxGain = nullptr;
    Kiv::PluginCore::BooleanParameter* m_noiseManagerEnable = nullptr;
    Kiv::PluginCore::IntegerParameter* m_spectralFlatness = nullptr;
    Kiv::PluginCore::IntegerParameter* m_sumThreshold = nullptr;
};

struct KivClearDialogueEffect : NoFeatureEffect {
    using ParameterRecord = KivClearDialogueParameters;
    using CompiledRecord = KivClearDialogueCompiledParameters;
    using Common = Kiv::PluginCore::PluginCoreCommon;
    using List = Kiv::PluginCore::ParameterEnumerable;

    static constexpr const char* DisplayName = "KIV Clear Dialogue";
    static constexpr const char* Identifier = "KivClearDialogue";
    static constexpr const char* Description = "The KIV Clear Dialogue";
    static constexpr std::uint32_t Version[4] = {2026, 1, 2, 0};
    static constexpr InterfaceId Uuid = KivClearDialogueUuid;
    static constexpr std::uint32_t FeatureImageVersion = 0;
    static constexpr std::uint32_t ParametersVersion = KivClearDialogueParametersImageVersion;
    static constexpr std::uint32_t CompiledParametersVersion = KivClearDialogueCompiledImageVersion;
    static constexpr std::uint32_t DefaultInputOutput[3] = {48000, 256, 2};
    static constexpr bool LegacySystemConfiguration = false;
    static constexpr bool ProcessorOnIProcessor2 = true;

    // Trees (ClearDialogueTree.cpp).
    static void BuildParameters(const Common& creator, const FeatureRecord& feature, List& list);
    static bool FillParameterRecord(const List& list, const FeatureRecord& feature, ParameterRecord* params);
    static bool ApplyParameterRecord(const ParameterRecord* params, const FeatureRecord& feature, const List& list,
                                     ParameterSetter& set);

    // Module verbs (ClearDialogueModuleVerbs.h).
    static constexpr auto Verbs = kivClearDialogueModuleVerbs;
};

using KivClearDialogueGenericSdkDefinition = EffectDefinition<KivClearDialogueEffect>;
using KivClearDialogueGenericSdkFeatureConfiguration = EffectFeatureConfiguration<KivClearDialogueEffect>;
using KivClearDialogueGenericSdkParameters = EffectParameterGroup<KivClearDialogueEffect>;
using KivClearDialogueGenericSdkProcessor = EffectProcessor<KivClearDialogueEffect>;
using KivClearDialogueGenericSdkCompiler = EffectCompiler<KivClearDialogueEffect>;
using KivClearDialogueGenericSdkProcessorFactory = ProcessorLibraryFactory<KivClearDialogueEffect>;
using KivClearDialogueGenericSdkCompilerFactory = CompilerLibraryFactory<KivClearDialogueEffect>;
using KivClearDialogueGenericSdkDefinitionFactory = DefinitionLibraryFactory<KivClearDialogueEffect>;

}  // namespace Kiv::GenericSdk
