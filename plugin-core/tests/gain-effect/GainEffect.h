// The test gain effect as the generic adapters see it: its identity, its
// parameter trees and its module's verbs. Its three libraries are built from
// this one type.
#pragma once

#include "kiv/plugin-core/effect/EffectLibraries.h"
#include "kiv/test-gain/KivGainModule.h"

namespace Kiv::GenericSdk {

struct KivTestGainEffect {
    using FeatureRecord = KivGainFeatureConfig;
    using ParameterRecord = KivGainParameters;
    using CompiledRecord = KivGainCompiledParameters;
    using Common = Kiv::PluginCore::PluginCoreCommon;
    using List = Kiv::PluginCore::ParameterEnumerable;

    static constexpr const char* DisplayName = "Test Gain";
    static constexpr const char* Identifier = "TestGain";
    static constexpr const char* Description = "A gain in dB with an enable cross-fade";
    static constexpr std::uint32_t Version[4] = {2026, 1, 0, 0};
    static constexpr InterfaceId Uuid = KivGainEffectUuid;
    static constexpr std::uint32_t FeatureImageVersion = KivGainFeatureImageVersion;
    static constexpr std::uint32_t ParametersVersion = KivGainParametersImageVersion;
    static constexpr std::uint32_t CompiledParametersVersion = KivGainCompiledImageVersion;
    static constexpr bool LegacySystemConfiguration = false;
    static constexpr bool HasFeature = true;
    static constexpr bool HasCompileScratch = true;
    static constexpr bool ProcessorOnIProcessor2 = true;

    // Feature parameters: 1 rampLength.
    static void BuildFeatureParameters(const Common& creator, List& list) {
        Kiv::PluginCore::Ref<Kiv::PluginCore::IntegerParameter> ramp(creator.CreateIntegerParameter(
            1, "Ramp Length", "rampLength", "Samples over which a new gain glides", 1, 8192,
            KivGainDefaultRampLength, KivGainDefaultRampLength));
        list.Add(ramp.Get());
    }
    static bool FillFeatureRecord(const List& list, FeatureRecord& feature) {
        auto* ramp = IntegerAt(list, 0);
        if (ramp == nullptr) return false;
        feature.rampLength = static_cast<std::uint32_t>(ramp->GetValue());
        return true;
    }
    static bool ApplyFeatureRecord(const FeatureRecord& feature, const List& list, ParameterSetter& set) {
        return set.Integer(list.At(0), static_cast<std::int32_t>(feature.rampLength));
    }

    // Parameters: 1 gainDb, 2 crossFadeSmoothing.
    static void BuildParameters(const Common& creator, const FeatureRecord&, List& list) {
        Kiv::PluginCore::Ref<Kiv::PluginCore::FloatParameter> gain(creator.CreateFloatParameter(
            1, "Gain", "gainDb", "Gain in dB", -96.0f, 24.0f, KivGainDefaultGainDb, KivGainDefaultGainDb));
        Kiv::PluginCore::Ref<Kiv::PluginCore::FloatParameter> fade(creator.CreateFloatParameter(
            2, "Cross-Fade Smoothing", "crossFadeSmoothing", "Enable cross-fade time in ms", 0.0f, 1000.0f,
            KivGainDefaultCrossFadeSmoothing, KivGainDefaultCrossFadeSmoothing));
        list.Add(gain.Get());
        list.Add(fade.Get());
    }
    static bool FillParameterRecord(const List& list, const FeatureRecord&, ParameterRecord* params) {
        auto* gain = FloatAt(list, 0);
        auto* fade = FloatAt(list, 1);
        if (gain == nullptr || fade == nullptr) return false;
        params->gainDb = gain->GetValue();
        params->crossFadeSmoothing = fade->GetValue();
        return true;
    }
    static bool ApplyParameterRecord(const ParameterRecord* params, const FeatureRecord&, const List& list,
                                     ParameterSetter& set) {
        return set.Float(list.At(0), params->gainDb) && set.Float(list.At(1), params->crossFadeSmoothing);
    }

    // Module verbs.
    static KivModuleResult CheckFeatureConfiguration(const FeatureRecord* f) { return kivGainCheckFeatureConfiguration(f); }
    static KivModuleResult GetFeatureConfigurationImageSize(const FeatureRecord* f, std::uint64_t* s) {
        return kivGainGetFeatureConfigurationImageSize(f, s);
    }
    static KivModuleResult WriteFeatureConfigurationImage(std::uint8_t* b, const FeatureRecord* f) {
        return kivGainWriteFeatureConfigurationImage(b, f);
    }
    static KivModuleResult GetFeatureConfigurationSizeFromImage(const std::uint8_t* i, std::uint64_t n, std::uint64_t* s) {
        return kivGainGetFeatureConfigurationSizeFromImage(i, n, s);
    }
    static KivModuleResult ReadFeatureConfigurationImage(const std::uint8_t* i, std::uint64_t n, FeatureRecord* f) {
        return kivGainReadFeatureConfigurationImage(i, n, f);
    }
    static KivModuleResult CheckParameters(const FeatureRecord* f, const ParameterRecord* p) {
        return kivGainCheckParameters(f, p);
    }
    static KivModuleResult GetParametersSize(const FeatureRecord* f, std::uint64_t* s) { return kivGainGetParametersSize(f, s); }
    static KivModuleResult InitialiseParameters(const FeatureRecord* f, ParameterRecord* p) {
        return kivGainInitialiseParameters(f, p);
    }
    static KivModuleResult GetParametersImageSize(const ParameterRecord* p, std::uint64_t* s) {
        return kivGainGetParametersImageSize(p, s);
    }
    static KivModuleResult WriteParametersImage(std::uint8_t* b, const ParameterRecord* p) {
        return kivGainWriteParametersImage(b, p);
    }
    static KivModuleResult GetParametersSizeFromImage(const std::uint8_t* i, std::uint64_t n, std::uint64_t* s) {
        return kivGainGetParametersSizeFromImage(i, n, s);
    }
    static KivModuleResult ReadParametersImage(const std::uint8_t* i, std::uint64_t n, ParameterRecord* p, std::uint64_t s) {
        return kivGainReadParametersImage(i, n, p, s);
    }
    static KivModuleResult GetCompiledParametersSize(const KivModuleConfig* c, const FeatureRecord* f, std::uint64_t* s) {
        return kivGainGetCompiledParametersSize(c, f, s);
    }
    static KivModuleResult GetCompileScratchSize(const KivModuleConfig* c, const FeatureRecord* f, std::uint64_t* s) {
        return kivGainGetCompileScratchSize(c, f, s);
    }
    static KivModuleResult CompileParameters(const KivModuleConfig* c, const FeatureRecord* f, const ParameterRecord* p,
                                             CompiledRecord* compiled, void*) {
        return kivGainCompileParameters(c, f, p, compiled);
    }
    static KivModuleResult GetCompiledParametersImageSize(const CompiledRecord* r, std::uint64_t* s) {
        return kivGainGetCompiledParametersImageSize(r, s);
    }
    static KivModuleResult WriteCompiledParametersImage(std::uint8_t* b, const CompiledRecord* r) {
        return kivGainWriteCompiledParametersImage(b, r);
    }
    static KivModuleResult GetCompiledParametersSizeFromImage(const std::uint8_t* i, std::uint64_t n, std::uint64_t* s) {
        return kivGainGetCompiledParametersSizeFromImage(i, n, s);
    }
    static KivModuleResult ReadCompiledParametersImage(const std::uint8_t* i, std::uint64_t n, CompiledRecord* r, std::uint64_t s) {
        return kivGainReadCompiledParametersImage(i, n, r, s);
    }
    static KivModuleResult GetInstanceSize(const KivModuleConfig* c, const FeatureRecord* f, std::uint64_t* s) {
        return kivGainGetInstanceSize(c, f, s);
    }
    static KivModuleResult Init(KivModuleInst* i, const KivModuleConfig* c, const FeatureRecord* f,
                                const CompiledRecord* r, bool enabled) {
        return kivGainInit(i, c, f, r, enabled);
    }
    static KivModuleResult Release(KivModuleInst* i) { return kivGainRelease(i); }
    static KivModuleResult Process(KivModuleInst* i, float* const* channels) { return kivGainProcess(i, channels); }
    static KivModuleResult Reset(KivModuleInst* i) { return kivGainReset(i); }
    static KivModuleResult GetCurrentLatency(KivModuleInst* i, std::uint32_t* l) { return kivGainGetCurrentLatency(i, l); }
    static KivModuleResult GetEnabled(KivModuleInst* i, bool* e) { return kivGainGetEnabled(i, e); }
    static KivModuleResult SetEnabled(KivModuleInst* i, bool e) { return kivGainSetEnabled(i, e); }
    static KivModuleResult SetCompiledParameters(KivModuleInst* i, const CompiledRecord* r) {
        return kivGainSetCompiledParameters(i, r);
    }
};

using KivTestGainGenericSdkDefinition = EffectDefinition<KivTestGainEffect>;
using KivTestGainGenericSdkProcessor = EffectProcessor<KivTestGainEffect>;
using KivTestGainGenericSdkCompiler = EffectCompiler<KivTestGainEffect>;
using KivTestGainGenericSdkProcessorFactory = ProcessorLibraryFactory<KivTestGainEffect>;
using KivTestGainGenericSdkCompilerFactory = CompilerLibraryFactory<KivTestGainEffect>;
using KivTestGainGenericSdkDefinitionFactory = DefinitionLibraryFactory<KivTestGainEffect>;

}  // namespace Kiv::GenericSdk
