// The graphic equalizer as the generic adapters see it: identity, the
// feature and parameter trees and the module verbs. Its three plug-in
// libraries are built from this one type.
#pragma once

#include "kiv/geq/GraphicEqModule.h"
#include "kiv/plugin-core/effect/EffectLibraries.h"

namespace Kiv::GenericSdk {

struct KivGraphicEqualizerEffect {
    using FeatureRecord = KivGraphicEqualizerFeatureConfig;
    using ParameterRecord = KivGraphicEqualizerParameters;
    using CompiledRecord = KivGraphicEqualizerCompiledParameters;
    using Common = Kiv::PluginCore::PluginCoreCommon;
    using List = Kiv::PluginCore::ParameterEnumerable;

    static constexpr const char* DisplayName = "KIV Graphic Equalizer";
    static constexpr const char* Identifier = "KivGraphicEqualizer";
    static constexpr const char* Description = "The KIV Graphic Equalizer SDK";
    static constexpr std::uint32_t Version[4] = {2026, 2, 0, 0};
    static constexpr InterfaceId Uuid = KivGraphicEqualizerUuid;
    static constexpr std::uint32_t FeatureImageVersion = KivGraphicEqualizerFeatureImageVersion;
    static constexpr std::uint32_t ParametersVersion = KivGraphicEqualizerParametersImageVersion;
    static constexpr std::uint32_t CompiledParametersVersion = KivGraphicEqualizerCompiledImageVersion;
    static constexpr bool LegacySystemConfiguration = false;
    static constexpr bool HasFeature = true;
    static constexpr bool HasCompileScratch = false;
    static constexpr bool ProcessorOnIProcessor2 = true;
    static constexpr bool ProcessorImageCaches = false;
    static constexpr bool FeatureWriteEmptiesTarget = false;
    // This effect's definition creates 44100 Hz, 512 frames, 2 channels.
    static constexpr std::uint32_t DefaultInputOutput[3] = {44100, 512, 2};

    // Trees (GraphicEqualizerTree.cpp).
    static void BuildFeatureParameters(const Common& creator, List& list);
    static bool FillFeatureRecord(const List& list, FeatureRecord& feature);
    static bool ApplyFeatureRecord(const FeatureRecord& feature, const List& list, ParameterSetter& set);
    static void BuildParameters(const Common& creator, const FeatureRecord& feature, List& list);
    static bool FillParameterRecord(const List& list, const FeatureRecord& feature, ParameterRecord* params);
    static bool ApplyParameterRecord(const ParameterRecord* params, const FeatureRecord& feature, const List& list,
                                     ParameterSetter& set);

    // Module verbs.
    static KivModuleResult CheckFeatureConfiguration(const FeatureRecord* f)
    {
        return kivGraphicEqualizerCheckFeatureConfiguration(f);
    }
    static KivModuleResult GetFeatureConfigurationImageSize(const FeatureRecord* f, std::uint64_t* s)
    {
        return kivGraphicEqualizerGetFeatureConfigurationImageSize(f, s);
    }
    static KivModuleResult WriteFeatureConfigurationImage(std::uint8_t* b, const FeatureRecord* f)
    {
        return kivGraphicEqualizerWriteFeatureConfigurationImage(b, f);
    }
    static KivModuleResult GetFeatureConfigurationSizeFromImage(const std::uint8_t* i, std::uint64_t n, std::uint64_t* s)
    {
        return kivGraphicEqualizerGetFeatureConfigurationSizeFromImage(i, n, s);
    }
    static KivModuleResult ReadFeatureConfigurationImage(const std::uint8_t* i, std::uint64_t n, FeatureRecord* f)
    {
        return kivGraphicEqualizerReadFeatureConfigurationImage(i, n, f);
    }
    // A record made for another feature configuration than the group's is refused.
    static KivModuleResult CheckParameters(const FeatureRecord* f, const ParameterRecord* p)
    {
        return kivGraphicEqualizerCheckParameters(f, p);
    }
    static KivModuleResult GetParametersSize(const FeatureRecord* f, std::uint64_t* s)
    {
        return kivGraphicEqualizerGetParametersSize(f, s);
    }
    static KivModuleResult InitialiseParameters(const FeatureRecord* f, ParameterRecord* p)
    {
        return kivGraphicEqualizerInitialiseParameters(f, p);
    }
    static KivModuleResult GetParametersImageSize(const ParameterRecord* p, std::uint64_t* s)
    {
        return kivGraphicEqualizerGetParametersImageSize(p, s);
    }
    static KivModuleResult WriteParametersImage(std::uint8_t* b, const ParameterRecord* p)
    {
        return kivGraphicEqualizerWriteParametersImage(b, p);
    }
    static KivModuleResult GetParametersSizeFromImage(const std::uint8_t* i, std::uint64_t n, std::uint64_t* s)
    {
        return kivGraphicEqualizerGetParametersSizeFromImage(i, n, s);
    }
    static KivModuleResult ReadParametersImage(const std::uint8_t* i, std::uint64_t n, ParameterRecord* p, std::uint64_t s)
    {
        return kivGraphicEqualizerReadParametersImage(i, n, p, s);
    }
    static KivModuleResult GetCompiledParametersSize(const KivModuleConfig* c, const FeatureRecord* f, std::uint64_t* s)
    {
        return kivGraphicEqualizerGetCompiledParametersSize(c, f, s);
    }
    static KivModuleResult CompileParameters(const KivModuleConfig* c, const FeatureRecord* f, const ParameterRecord* p,
                                             CompiledRecord* compiled, void*)
    {
        return kivGraphicEqualizerCompileParameters(c, f, p, compiled);
    }
    static KivModuleResult GetCompiledParametersImageSize(const CompiledRecord* r, std::uint64_t* s)
    {
        return kivGraphicEqualizerGetCompiledParametersImageSize(r, s);
    }
    static KivModuleResult WriteCompiledParametersImage(std::uint8_t* b, const CompiledRecord* r)
    {
        return kivGraphicEqualizerWriteCompiledParametersImage(b, r);
    }
    static KivModuleResult GetCompiledParametersSizeFromImage(const std::uint8_t* i, std::uint64_t n, std::uint64_t* s)
    {
        return kivGraphicEqualizerGetCompiledParametersSizeFromImage(i, n, s);
    }
    static KivModuleResult ReadCompiledParametersImage(const std::uint8_t* i, std::uint64_t n, CompiledRecord* r, std::uint64_t s)
    {
        return kivGraphicEqualizerReadCompiledParametersImage(i, n, r, s);
    }
    static KivModuleResult GetInstanceSize(const KivModuleConfig* c, const FeatureRecord* f, std::uint64_t* s)
    {
        return kivGraphicEqualizerGetInstanceSize(c, f, s);
    }
    static KivModuleResult Init(KivModuleInst* i, const KivModuleConfig* c, const FeatureRecord* f,
                                const CompiledRecord* r, bool enabled)
    {
        return kivGraphicEqualizerInit(i, c, f, r, enabled);
    }
    static KivModuleResult Release(KivModuleInst* i) { return kivGraphicEqualizerRelease(i); }
    static KivModuleResult Process(KivModuleInst* i, float* const* channels)
    {
        return kivGraphicEqualizerProcess(i, channels);
    }
    static KivModuleResult Reset(KivModuleInst* i) { return kivGraphicEqualizerReset(i); }
    static KivModuleResult GetCurrentLatency(KivModuleInst* i, std::uint32_t* l)
    {
        return kivGraphicEqualizerGetCurrentLatency(i, l);
    }
    static KivModuleResult GetEnabled(KivModuleInst* i, bool* e) { return kivGraphicEqualizerGetEnabled(i, e); }
    static KivModuleResult SetEnabled(KivModuleInst* i, bool e) { return kivGraphicEqualizerWriteEnabledFlag(i, e); }
    static KivModuleResult SetCompiledParameters(KivModuleInst* i, const CompiledRecord* r)
    {
        return kivGraphicEqualizerSetCompiledParameters(i, r);
    }
};

using KivGraphicEqualizerGenericSdkDefinition = EffectDefinition<KivGraphicEqualizerEffect>;
using KivGraphicEqualizerGenericSdkFeatureConfiguration = EffectFeatureConfiguration<KivGraphicEqualizerEffect>;
using KivGraphicEqualizerGenericSdkParameters = EffectParameterGroup<KivGraphicEqualizerEffect>;
using KivGraphicEqualizerGenericSdkProcessor = EffectProcessor<KivGraphicEqualizerEffect>;
using KivGraphicEqualizerGenericSdkCompiler = EffectCompiler<KivGraphicEqualizerEffect>;
using KivGraphicEqualizerGenericSdkProcessorFactory = ProcessorLibraryFactory<KivGraphicEqualizerEffect>;
using KivGraphicEqualizerGenericSdkCompilerFactory = CompilerLibraryFactory<KivGraphicEqualizerEffect>;
using KivGraphicEqualizerGenericSdkDefinitionFactory = DefinitionLibraryFactory<KivGraphicEqualizerEffect>;

}  // namespace Kiv::GenericSdk
