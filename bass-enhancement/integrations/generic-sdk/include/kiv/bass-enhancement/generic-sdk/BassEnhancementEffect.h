// Bass enhancement as the generic adapters see it: identity, the parameter
// tree and the module verbs. Its three plug-in libraries are built from
// this one type.
#pragma once

#include "kiv/bass-enhancement/BassEnhancementModule.h"
#include "kiv/plugin-core/effect/EffectLibraries.h"

namespace Kiv::GenericSdk {

struct KivBassEnhancementEffect {
    using FeatureRecord = NoFeatureRecord;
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
    static constexpr bool HasFeature = false;
    static constexpr bool HasCompileScratch = true;
    static constexpr bool ProcessorOnIProcessor2 = true;
    static constexpr bool ProcessorImageCaches = false;

    static void BuildFeatureParameters(const Common&, List&) {}
    static bool FillFeatureRecord(const List&, FeatureRecord&) { return true; }
    static bool ApplyFeatureRecord(const FeatureRecord&, const List&, ParameterSetter&) { return true; }

    // Trees (BassEnhancementTree.cpp).
    static void BuildParameters(const Common& creator, const FeatureRecord&, List& list);
    static bool FillParameterRecord(const List& list, const FeatureRecord&, ParameterRecord* params);
    static bool ApplyParameterRecord(const ParameterRecord* params, const FeatureRecord&, const List& list,
                                     ParameterSetter& set);

    static KivModuleResult CheckFeatureConfiguration(const FeatureRecord*) { return 0; }
    static KivModuleResult GetFeatureConfigurationImageSize(const FeatureRecord*, std::uint64_t* s)
    {
        if (s != nullptr) *s = 0;
        return 0;
    }
    static KivModuleResult WriteFeatureConfigurationImage(std::uint8_t*, const FeatureRecord*) { return 0; }
    static KivModuleResult GetFeatureConfigurationSizeFromImage(const std::uint8_t*, std::uint64_t, std::uint64_t* s)
    {
        if (s != nullptr) *s = 0;
        return 0;
    }
    static KivModuleResult ReadFeatureConfigurationImage(const std::uint8_t*, std::uint64_t, FeatureRecord*) { return 0; }

    static KivModuleResult CheckParameters(const FeatureRecord*, const ParameterRecord* p)
    {
        return kivBassEnhancementCheckParameters(p);
    }
    static KivModuleResult GetParametersSize(const FeatureRecord*, std::uint64_t* s)
    {
        return kivBassEnhancementGetParametersSize(s);
    }
    static KivModuleResult InitialiseParameters(const FeatureRecord*, ParameterRecord* p)
    {
        return kivBassEnhancementInitialiseParameters(p);
    }
    static KivModuleResult GetParametersImageSize(const ParameterRecord* p, std::uint64_t* s)
    {
        return kivBassEnhancementGetParametersImageSize(p, s);
    }
    static KivModuleResult WriteParametersImage(std::uint8_t* b, const ParameterRecord* p)
    {
        return kivBassEnhancementWriteParametersImage(b, p);
    }
    static KivModuleResult GetParametersSizeFromImage(const std::uint8_t* i, std::uint64_t n, std::uint64_t* s)
    {
        return kivBassEnhancementGetParametersSizeFromImage(i, n, s);
    }
    static KivModuleResult ReadParametersImage(const std::uint8_t* i, std::uint64_t n, ParameterRecord* p, std::uint64_t s)
    {
        return kivBassEnhancementReadParametersImage(i, n, p, s);
    }
    static KivModuleResult GetCompiledParametersSize(const KivModuleConfig* c, const FeatureRecord*, std::uint64_t* s)
    {
        return kivBassEnhancementGetCompiledParametersSize(c, s);
    }
    static KivModuleResult GetCompileScratchSize(const KivModuleConfig*, const FeatureRecord*, std::uint64_t* s)
    {
        return kivBassEnhancementGetCompileScratchSize(s);
    }
    static KivModuleResult CompileParameters(const KivModuleConfig* c, const FeatureRecord*, const ParameterRecord* p,
                                             CompiledRecord* compiled, void* scratch)
    {
        return kivBassEnhancementCompileParameters(c, p, compiled, scratch);
    }
    static KivModuleResult GetCompiledParametersImageSize(const CompiledRecord* r, std::uint64_t* s)
    {
        return kivBassEnhancementGetCompiledParametersImageSize(r, s);
    }
    static KivModuleResult WriteCompiledParametersImage(std::uint8_t* b, const CompiledRecord* r)
    {
        return kivBassEnhancementWriteCompiledParametersImage(b, r);
    }
    static KivModuleResult GetCompiledParametersSizeFromImage(const std::uint8_t* i, std::uint64_t n, std::uint64_t* s)
    {
        return kivBassEnhancementGetCompiledParametersSizeFromImage(i, n, s);
    }
    static KivModuleResult ReadCompiledParametersImage(const std::uint8_t* i, std::uint64_t n, CompiledRecord* r,
                                                       std::uint64_t s)
    {
        return kivBassEnhancementReadCompiledParametersImage(i, n, r, s);
    }
    static KivModuleResult GetInstanceSize(const KivModuleConfig* c, const FeatureRecord*, std::uint64_t* s)
    {
        return kivBassEnhancementGetInstanceSize(c, s);
    }
    static KivModuleResult Init(KivModuleInst* i, const KivModuleConfig* c, const FeatureRecord*, const CompiledRecord* r,
                                bool enabled)
    {
        return kivBassEnhancementInit(i, c, r, enabled);
    }
    static KivModuleResult Release(KivModuleInst* i) { return kivBassEnhancementRelease(i); }
    static KivModuleResult Process(KivModuleInst* i, float* const* channels) { return kivBassEnhancementProcess(i, channels); }
    static KivModuleResult Reset(KivModuleInst* i) { return kivBassEnhancementReset(i); }
    static KivModuleResult GetCurrentLatency(KivModuleInst* i, std::uint32_t* l)
    {
        return kivBassEnhancementGetCurrentLatency(i, l);
    }
    static KivModuleResult GetEnabled(KivModuleInst* i, bool* e) { return kivBassEnhancementGetEnabled(i, e); }
    static KivModuleResult SetEnabled(KivModuleInst* i, bool e) { return kivBassEnhancementSetEnabled(i, e); }
    static KivModuleResult SetCompiledParameters(KivModuleInst* i, const CompiledRecord* r)
    {
        return kivBassEnhancementSetCompiledParameters(i, r);
    }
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
