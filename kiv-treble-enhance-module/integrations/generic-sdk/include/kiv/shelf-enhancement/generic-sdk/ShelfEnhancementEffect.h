// A one-shelf enhancement effect as the generic adapters see it. An effect
// supplies its facts (identity, the texts and range of its two parameters
// and its module's verbs); everything else is shared.
#pragma once

#include "kiv/plugin-core/effect/EffectLibraries.h"
#include "kiv/shelf-enhancement/ShelfEnhancement.h"

namespace Kiv::GenericSdk {

// Facts an effect provides, besides identity (DisplayName, Identifier,
// Description, Uuid):
//   CrossFadeDescription, LevelDisplayName, LevelDescription, LevelMin, LevelMax, LevelDefault;
//   the module verbs as static functions: CheckParameters, CheckConfiguration,
//   GetCompiledParametersSize, GetInstanceSize, CompileParameters, Init, Process,
//   Reset, Release, GetCurrentLatency, GetEnabled, SetEnabled, SetCompiledParameters,
//   WriteParametersImage, GetParametersImageSize, GetParametersSizeFromImage,
//   ReadParametersImage, GetCompiledParametersImageSize, WriteCompiledParametersImage,
//   GetCompiledParametersSizeFromImage, ReadCompiledParametersImage.
template <class Facts>
struct ShelfEnhancementEffect {
    using FeatureRecord = NoFeatureRecord;
    using ParameterRecord = KivShelfEnhancementParameters;
    using CompiledRecord = KivShelfEnhancementCompiledParameters;
    using Common = Kiv::PluginCore::PluginCoreCommon;
    using List = Kiv::PluginCore::ParameterEnumerable;
    using M = typename Facts::Module;

    static constexpr const char* DisplayName = Facts::DisplayName;
    static constexpr const char* Identifier = Facts::Identifier;
    static constexpr const char* Description = Facts::Description;
    static constexpr std::uint32_t Version[4] = {2025, 4, 0, 0};
    static constexpr InterfaceId Uuid = Facts::Uuid;
    static constexpr std::uint32_t FeatureImageVersion = KivShelfEnhancement::ImageVersion;
    static constexpr std::uint32_t ParametersVersion = KivShelfEnhancement::ImageVersion;
    static constexpr std::uint32_t CompiledParametersVersion = KivShelfEnhancement::ImageVersion;
    static constexpr bool LegacySystemConfiguration = false;
    static constexpr bool HasFeature = false;
    static constexpr bool HasCompileScratch = false;
    static constexpr bool ProcessorOnIProcessor2 = true;
    static constexpr bool ProcessorImageCaches = false;

    static void BuildFeatureParameters(const Common&, List&) {}
    static bool FillFeatureRecord(const List&, FeatureRecord&) { return true; }
    static bool ApplyFeatureRecord(const FeatureRecord&, const List&, ParameterSetter&) { return true; }

    // Parameters: 1 crossFadeSmoothing, 2 level.
    static void BuildParameters(const Common& creator, const FeatureRecord&, List& list) {
        Kiv::PluginCore::Ref<Kiv::PluginCore::FloatParameter> fade(creator.CreateFloatParameter(
            1, "CrossFade Smoothing", "crossFadeSmoothing", Facts::CrossFadeDescription, 0.0f, 100.0f, 50.0f, 50.0f));
        Kiv::PluginCore::Ref<Kiv::PluginCore::FloatParameter> level(
            creator.CreateFloatParameter(2, Facts::LevelDisplayName, "level", Facts::LevelDescription, Facts::LevelMin,
                                         Facts::LevelMax, Facts::LevelDefault, Facts::LevelDefault));
        list.Add(fade.Get());
        list.Add(level.Get());
    }
    static bool FillParameterRecord(const List& list, const FeatureRecord&, ParameterRecord* params) {
        auto* fade = FloatAt(list, 0);
        auto* level = FloatAt(list, 1);
        if (fade == nullptr || level == nullptr) return false;
        params->crossFadeSmoothing = fade->GetValue();
        params->level = level->GetValue();
        return true;
    }
    static bool ApplyParameterRecord(const ParameterRecord* params, const FeatureRecord&, const List& list,
                                     ParameterSetter& set) {
        return set.Float(list.At(0), params->crossFadeSmoothing) && set.Float(list.At(1), params->level);
    }

    static KivModuleResult CheckFeatureConfiguration(const FeatureRecord*) { return 0; }
    static KivModuleResult GetFeatureConfigurationImageSize(const FeatureRecord*, std::uint64_t* s) {
        if (s != nullptr) *s = 0;
        return 0;
    }
    static KivModuleResult WriteFeatureConfigurationImage(std::uint8_t*, const FeatureRecord*) { return 0; }
    static KivModuleResult GetFeatureConfigurationSizeFromImage(const std::uint8_t*, std::uint64_t, std::uint64_t* s) {
        if (s != nullptr) *s = 0;
        return 0;
    }
    static KivModuleResult ReadFeatureConfigurationImage(const std::uint8_t*, std::uint64_t, FeatureRecord*) { return 0; }

    static KivModuleResult CheckParameters(const FeatureRecord*, const ParameterRecord* p) { return M::CheckParameters(p); }
    static KivModuleResult GetParametersSize(const FeatureRecord*, std::uint64_t* s) { return M::GetParametersSize(s); }
    static KivModuleResult InitialiseParameters(const FeatureRecord*, ParameterRecord* p) {
        return M::InitialiseParameters(p);
    }
    static KivModuleResult GetParametersImageSize(const ParameterRecord* p, std::uint64_t* s) {
        return M::GetParametersImageSize(p, s);
    }
    static KivModuleResult WriteParametersImage(std::uint8_t* b, const ParameterRecord* p) {
        return M::WriteParametersImage(b, p);
    }
    static KivModuleResult GetParametersSizeFromImage(const std::uint8_t* i, std::uint64_t n, std::uint64_t* s) {
        return M::GetParametersSizeFromImage(i, n, s);
    }
    static KivModuleResult ReadParametersImage(const std::uint8_t* i, std::uint64_t n, ParameterRecord* p,
                                               std::uint64_t s) {
        return M::ReadParametersImage(i, n, p, s);
    }
    static KivModuleResult GetCompiledParametersSize(const KivModuleConfig* c, const FeatureRecord*, std::uint64_t* s) {
        return M::GetCompiledParametersSize(c, s);
    }
    static KivModuleResult GetCompileScratchSize(const KivModuleConfig*, const FeatureRecord*, std::uint64_t* s) {
        if (s != nullptr) *s = 0;
        return 0;
    }
    static KivModuleResult CompileParameters(const KivModuleConfig* c, const FeatureRecord*, const ParameterRecord* p,
                                             CompiledRecord* compiled, void*) {
        return M::CompileParameters(c, p, compiled);
    }
    static KivModuleResult GetCompiledParametersImageSize(const CompiledRecord* r, std::uint64_t* s) {
        return M::GetCompiledParametersImageSize(r, s);
    }
    static KivModuleResult WriteCompiledParametersImage(std::uint8_t* b, const CompiledRecord* r) {
        return M::WriteCompiledParametersImage(b, r);
    }
    static KivModuleResult GetCompiledParametersSizeFromImage(const std::uint8_t* i, std::uint64_t n, std::uint64_t* s) {
        return M::GetCompiledParametersSizeFromImage(i, n, s);
    }
    static KivModuleResult ReadCompiledParametersImage(const std::uint8_t* i, std::uint64_t n, CompiledRecord* r,
                                                       std::uint64_t s) {
        return M::ReadCompiledParametersImage(i, n, r, s);
    }
    static KivModuleResult GetInstanceSize(const KivModuleConfig* c, const FeatureRecord*, std::uint64_t* s) {
        return M::GetInstanceSize(c, s);
    }
    static KivModuleResult Init(KivModuleInst* i, const KivModuleConfig* c, const FeatureRecord*, const CompiledRecord* r,
                                bool enabled) {
        return M::Init(i, c, r, enabled);
    }
    static KivModuleResult Release(KivModuleInst* i) { return M::Release(i); }
    static KivModuleResult Process(KivModuleInst* i, float* const* channels) { return M::Process(i, channels); }
    static KivModuleResult Reset(KivModuleInst* i) { return M::Reset(i); }
    static KivModuleResult GetCurrentLatency(KivModuleInst* i, std::uint32_t* l) { return M::GetCurrentLatency(i, l); }
    static KivModuleResult GetEnabled(KivModuleInst* i, bool* e) { return M::GetEnabled(i, e); }
    static KivModuleResult SetEnabled(KivModuleInst* i, bool e) { return M::SetEnabled(i, e); }
    static KivModuleResult SetCompiledParameters(KivModuleInst* i, const CompiledRecord* r) {
        return M::SetCompiledParameters(i, r);
    }
};

}  // namespace Kiv::GenericSdk
