// The multi-band compressor module as the generic adapters see it: records
// and trees shared by its two effects (content multi-band compressor and
// multi-band compressor), which differ only in identity and framework build.
// Each effect is MbcEffect<its identity>, with the module verbs of that
// identity: its images carry the identity's uuid.
#pragma once

#include "kiv/mbc/MultiBandCompressorModuleVerbs.h"
#include "kiv/plugin-core/effect/EffectLibraries.h"

namespace Kiv::GenericSdk {

// One element of the band array; each member in a field of its own.
class MbcBandParameter final : public Kiv::PluginCore::StructureParameterBase<MbcBandParameter> {
public:
    using StructureParameterBase::StructureParameterBase;

    // Members with a reference added, or null before they are attached.
    Kiv::PluginCore::IBooleanParameter* GetEnable() const { return Share(m_enable); }
    Kiv::PluginCore::IFloatParameter* GetLowerCutoffFrequency() const { return Share(m_lowerCutoffFrequency); }
    Kiv::PluginCore::IFloatParameter* GetUpperCutoffFrequency() const { return Share(m_upperCutoffFrequency); }
    Kiv::PluginCore::IFloatParameter* GetThreshold() const { return Share(m_threshold); }
    Kiv::PluginCore::IFloatParameter* GetRatio() const { return Share(m_ratio); }
    Kiv::PluginCore::IIntegerParameter* GetAttack() const { return Share(m_attack); }
    Kiv::PluginCore::IIntegerParameter* GetRelease() const { return Share(m_release); }
    Kiv::PluginCore::IFloatParameter* GetPreGain() const { return Share(m_preGain); }
    Kiv::PluginCore::IFloatParameter* GetPostGain() const { return Share(m_postGain); }
    Kiv::PluginCore::IFloatParameter* GetHeadroom() const { return Share(m_headroom); }
    Kiv::PluginCore::IFloatParameter* GetMaxAttenuation() const { return Share(m_maxAttenuation); }
    Kiv::PluginCore::IBooleanParameter* GetCenterProtectionEnable() const { return Share(m_centerProtectionEnable); }
    Kiv::PluginCore::IFloatParameter* GetCenterProtectionLevel() const { return Share(m_centerProtectionLevel); }

    // Builds the 13 members of band `index` of `count` bands; false when one could not be made.
    bool AttachMembers(const Kiv::PluginCore::PluginCoreCommon& creator, std::uint32_t index, std::uint32_t count);
    // The band record from the members, and the members from a band record.
    void Fill(KivMultiBandCompressorBandParameters& band) const;
    bool Apply(const KivMultiBandCompressorBandParameters& band, ParameterSetter& set) const;

private:
    template <class T>
    static T* Share(T* member) { return Kiv::PluginCore::AddReference(member); }

    // Owned through the member list.
    Kiv::PluginCore::BooleanParameter* m_enable = nullptr;
    Kiv::PluginCore::FloatParameter* m_lowerCutoffFrequency = nullptr;
    Kiv::PluginCore::FloatParameter* m_upperCutoffFrequency = nullptr;
    Kiv::PluginCore::FloatParameter* m_threshold = nullptr;
    Kiv::PluginCore::FloatParameter* m_ratio = nullptr;
    Kiv::PluginCore::IntegerParameter* m_attack = nullptr;
    Kiv::PluginCore::IntegerParameter* m_release = nullptr;
    Kiv::PluginCore::FloatParameter* m_preGain = nullptr;
    Kiv::PluginCore::FloatParameter* m_postGain = nullptr;
    Kiv::PluginCore::FloatParameter* m_headroom = nullptr;
    Kiv::PluginCore::FloatParameter* m_maxAttenuation = nullptr;
    Kiv::PluginCore::BooleanParameter* m_centerProtectionEnable = nullptr;
    Kiv::PluginCore::FloatParameter* m_centerProtectionLevel = nullptr;
};

// Edge k of n default bands: 0, then log-spaced from 20 Hz to 20 kHz.
float MbcDefaultBandEdge(std::uint32_t k, std::uint32_t n);

// The trees both effects share (MbcTree.cpp).
struct MbcTrees {
    using FeatureRecord = KivMultiBandCompressorFeatureConfig;
    using ParameterRecord = KivMultiBandCompressorParameters;
    using Common = Kiv::PluginCore::PluginCoreCommon;
    using List = Kiv::PluginCore::ParameterEnumerable;

    KIV_EFFECT_FEATURE_TREE;
    KIV_EFFECT_PARAMETER_TREE;
};

// The identity of an effect of this module: its texts, with the version and
// image versions both effects report.
#define KIV_MBC_EFFECT_IDENTITY(Name, DisplayName, Description)                                                        \
    KIV_EFFECT_IDENTITY_VERSIONED(Name, DisplayName, Description, KivMbcFeatureImageVersion,                           \
                                  KivMbcParametersImageVersion, KivMbcCompiledImageVersion, 2026, 1, 0, 0)

// The effect of one identity, with the module verbs whose images carry its
// uuid (Identity's, named again as a complete object).
template <const EffectIdentity& Identity, const GUID& Uuid>
struct MbcEffect : IdentifiedEffect<Identity, kivMultiBandCompressorModuleVerbs<Uuid>>, MbcTrees {
    using MbcTrees::Common;
    using MbcTrees::FeatureRecord;
    using MbcTrees::List;
    using MbcTrees::ParameterRecord;
};

}  // namespace Kiv::GenericSdk
