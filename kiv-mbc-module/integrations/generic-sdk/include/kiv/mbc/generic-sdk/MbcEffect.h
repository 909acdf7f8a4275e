// The multi-band compressor module as the generic adapters see it: records,
// trees and verbs shared by its two effects (content multi-band compressor
// and multi-band compressor), which differ only in identity and framework
// build. Each effect is MbcEffect<its identity>; images carry that
// identity's uuid.
#pragma once

#include "kiv/mbc/MultiBandCompressorModule.h"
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

// Records, trees and the verbs that do not touch images.
struct MbcEffectCommon {
    using FeatureRecord = KivMultiBandCompressorFeatureConfig;
    using ParameterRecord = KivMultiBandCompressorParameters;
    using CompiledRecord = KivMultiBandCompressorCompiledParameters;
    using Common = Kiv::PluginCore::PluginCoreCommon;
    using List = Kiv::PluginCore::ParameterEnumerable;

    static constexpr std::uint32_t Version[4] = {2026, 1, 0, 0};
    static constexpr std::uint32_t FeatureImageVersion = KivMbcFeatureImageVersion;
    static constexpr std::uint32_t ParametersVersion = KivMbcParametersImageVersion;
    static constexpr std::uint32_t CompiledParametersVersion = KivMbcCompiledImageVersion;
    static constexpr bool LegacySystemConfiguration = false;
    static constexpr bool HasFeature = true;
    static constexpr bool HasCompileScratch = false;
    static constexpr bool ProcessorOnIProcessor2 = true;

    // Trees (MbcTree.cpp).
    static void BuildFeatureParameters(const Common& creator, List& list);
    static bool FillFeatureRecord(const List& list, FeatureRecord& feature);
    static bool ApplyFeatureRecord(const FeatureRecord& feature, const List& list, ParameterSetter& set);
    static void BuildParameters(const Common& creator, const FeatureRecord& feature, List& list);
    static bool FillParameterRecord(const List& list, const FeatureRecord& feature, ParameterRecord* params);
    static bool ApplyParameterRecord(const ParameterRecord* params, const FeatureRecord& feature, const List& list,
                                     ParameterSetter& set);

    static KivModuleResult CheckFeatureConfiguration(const FeatureRecord* f)
    {
        return kivMultiBandCompressorCheckFeatureConfiguration(f);
    }
    static KivModuleResult GetFeatureConfigurationImageSize(const FeatureRecord* f, std::uint64_t* s)
    {
        return kivMultiBandCompressorGetFeatureConfigurationImageSize(f, s);
    }
    // A record read from an image is checked against its own band count, so
    // that an image of another count reshapes the group.
    static KivModuleResult CheckParameters(const FeatureRecord*, const ParameterRecord* p)
    {
        if (p == nullptr) return KivResult::NullArgument;
        const FeatureRecord own{p->bandCount};
        return kivMultiBandCompressorCheckParameters(&own, p);
    }
    static KivModuleResult GetParametersSize(const FeatureRecord* f, std::uint64_t* s)
    {
        return kivMultiBandCompressorGetParametersSize(f, s);
    }
    static KivModuleResult InitialiseParameters(const FeatureRecord* f, ParameterRecord* p)
    {
        return kivMultiBandCompressorInitialiseParameters(f, p);
    }
    static KivModuleResult GetParametersImageSize(const ParameterRecord* p, std::uint64_t* s)
    {
        return kivMultiBandCompressorGetParametersImageSize(p, s);
    }
    static KivModuleResult GetCompiledParametersSize(const KivModuleConfig* c, const FeatureRecord* f, std::uint64_t* s)
    {
        return kivMultiBandCompressorGetCompiledParametersSize(c, f, s);
    }
    static KivModuleResult GetCompileScratchSize(const KivModuleConfig* c, const FeatureRecord* f, std::uint64_t* s)
    {
        return kivMultiBandCompressorGetCompileScratchSize(c, f, s);
    }
    static KivModuleResult CompileParameters(const KivModuleConfig* c, const FeatureRecord* f, const ParameterRecord* p,
                                             CompiledRecord* compiled, void*)
    {
        return kivMultiBandCompressorCompileParameters(c, f, p, compiled);
    }
    static KivModuleResult GetCompiledParametersImageSize(const CompiledRecord* r, std::uint64_t* s)
    {
        return kivMultiBandCompressorGetCompiledParametersImageSize(r, s);
    }
    static KivModuleResult GetInstanceSize(const KivModuleConfig* c, const FeatureRecord* f, std::uint64_t* s)
    {
        return kivMultiBandCompressorGetInstanceSize(c, f, s);
    }
    static KivModuleResult Init(KivModuleInst* i, const KivModuleConfig* c, const FeatureRecord* f,
                                const CompiledRecord* r, bool enabled)
    {
        return kivMultiBandCompressorInit(i, c, f, r, enabled ? 1 : 0);
    }
    static KivModuleResult Release(KivModuleInst* i) { return kivMultiBandCompressorRelease(i); }
    static KivModuleResult Process(KivModuleInst* i, float* const* channels)
    {
        return kivMultiBandCompressorProcess(i, const_cast<float**>(channels));
    }
    static KivModuleResult Reset(KivModuleInst* i) { return kivMultiBandCompressorReset(i); }
    static KivModuleResult GetCurrentLatency(KivModuleInst* i, std::uint32_t* l)
    {
        return kivMultiBandCompressorGetCurrentLatency(i, l);
    }
    static KivModuleResult GetEnabled(KivModuleInst* i, bool* e)
    {
        std::uint8_t flag = 0;
        const KivModuleResult r = kivMultiBandCompressorGetEnabled(i, e != nullptr ? &flag : nullptr);
        if (r == KivResult::Success) *e = flag != 0;
        return r;
    }
    static KivModuleResult SetEnabled(KivModuleInst* i, bool e) { return kivMultiBandCompressorSetEnabled(i, e ? 1 : 0); }
    static KivModuleResult SetCompiledParameters(KivModuleInst* i, const CompiledRecord* r)
    {
        return kivMultiBandCompressorSetCompiledParameters(i, r);
    }
};

// Identity provides DisplayName, Identifier, Description, Uuid and the
// framework build flags.
template <class Identity>
struct MbcEffect : MbcEffectCommon, Identity {
    using Identity::Uuid;

    static KivModuleResult WriteFeatureConfigurationImage(std::uint8_t* b, const FeatureRecord* f)
    {
        return kivMultiBandCompressorWriteFeatureConfigurationImage(Uuid, b, f);
    }
    static KivModuleResult GetFeatureConfigurationSizeFromImage(const std::uint8_t* i, std::uint64_t n, std::uint64_t* s)
    {
        return kivMultiBandCompressorGetFeatureConfigurationSizeFromImage(Uuid, i, n, s);
    }
    static KivModuleResult ReadFeatureConfigurationImage(const std::uint8_t* i, std::uint64_t n, FeatureRecord* f)
    {
        return kivMultiBandCompressorReadFeatureConfigurationImage(Uuid, i, n, f);
    }
    static KivModuleResult WriteParametersImage(std::uint8_t* b, const ParameterRecord* p)
    {
        return kivMultiBandCompressorWriteParametersImage(Uuid, b, p);
    }
    static KivModuleResult GetParametersSizeFromImage(const std::uint8_t* i, std::uint64_t n, std::uint64_t* s)
    {
        return kivMultiBandCompressorGetParametersSizeFromImage(Uuid, i, n, s);
    }
    static KivModuleResult ReadParametersImage(const std::uint8_t* i, std::uint64_t n, ParameterRecord* p, std::uint64_t s)
    {
        return kivMultiBandCompressorReadParametersImage(Uuid, i, n, p, s);
    }
    static KivModuleResult WriteCompiledParametersImage(std::uint8_t* b, const CompiledRecord* r)
    {
        return kivMultiBandCompressorWriteCompiledParametersImage(Uuid, b, r);
    }
    static KivModuleResult GetCompiledParametersSizeFromImage(const std::uint8_t* i, std::uint64_t n, std::uint64_t* s)
    {
        return kivMultiBandCompressorGetCompiledParametersSizeFromImage(Uuid, i, n, s);
    }
    static KivModuleResult ReadCompiledParametersImage(const std::uint8_t* i, std::uint64_t n, CompiledRecord* r,
                                                       std::uint64_t s)
    {
        return kivMultiBandCompressorReadCompiledParametersImage(Uuid, i, n, r, s);
    }
};

}  // namespace Kiv::GenericSdk
