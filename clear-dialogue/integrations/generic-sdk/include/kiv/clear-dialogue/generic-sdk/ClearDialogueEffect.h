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

KIV_EFFECT_IDENTITY(KivClearDialogue, "KIV Clear Dialogue", "The KIV Clear Dialogue", 2026, 1, 2, 0);

struct KivClearDialogueEffect : IdentifiedEffect<KivClearDialogueIdentity, kivClearDialogueModuleVerbs> {
    static constexpr std::uint32_t DefaultInputOutput[3] = {48000, 256, 2};

    // Trees (ClearDialogueTree.cpp).
    KIV_EFFECT_PARAMETER_TREE;
};

KIV_GENERIC_SDK_EFFECT_TYPES(KivClearDialogue, KivClearDialogueEffect);

}  // namespace Kiv::GenericSdk
