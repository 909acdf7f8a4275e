// The hard limiter as the generic adapters see it: identity, the parameter
// tree and the module verbs. Its three plug-in libraries are built from this type.
#pragma once

#include "kiv/hard-limiter/HardLimiterModule.h"
#include "kiv/plugin-core/effect/EffectLibraries.h"

namespace Kiv::GenericSdk {

struct KivHardLimiterEffect : NoFeatureEffect {
    using ParameterRecord = KivHardLimiterParameters;
    using CompiledRecord = KivHardLimiterCompiledParameters;
    using Common = Kiv::PluginCore::PluginCoreCommon;
    using List = Kiv::PluginCore::ParameterEnumerable;

    static constexpr const char* DisplayName = "KIV Hard Limiter";
    static constexpr const char* Identifier = "KivHardLimiter";
    static constexpr const char* Description = "The KIV Hard Limiter";
    static constexpr std::uint32_t Version[4] = {2025, 1, 1, 0};
    static constexpr InterfaceId Uuid = KivHardLimiterUuid;
    static constexpr std::uint32_t FeatureImageVersion = 0;
    static constexpr std::uint32_t ParametersVersion = KivHardLimiterImageVersion;
    static constexpr std::uint32_t CompiledParametersVersion = KivHardLimiterImageVersion;
    static constexpr bool LegacySystemConfiguration = false;
    static constexpr bool ProcessorOnIProcessor2 = true;
    // Built without processor image caches.
    static constexpr bool ProcessorImageCaches = false;

    // Trees (HardLimiterTree.cpp); the feature half is NoFeatureEffect's.
    static void BuildParameters(const Common& creator, const FeatureRecord& feature, List& list);
    static bool FillParameterRecord(const List& list, const FeatureRecord& feature, ParameterRecord* params);
    static bool ApplyParameterRecord(const ParameterRecord* params, const FeatureRecord& feature, const List& list,
                                     ParameterSetter& set);

    // Module verbs.
    static KivModuleResult CheckParameters(const FeatureRecord*, const ParameterRecord* p)
    {
        return kivHardLimiterCheckParameters(p);
    }
    static KivModuleResult GetParametersSize(const FeatureRecord*, std::uint64_t* s) { return kivHardLimiterGetParametersSize(s); }
    static KivModuleResult InitialiseParameters(const FeatureRecord*, ParameterRecord* p)
    {
        return kivHardLimiterInitialiseParameters(p);
    }
    static KivModuleResult GetParametersImageSize(const ParameterRecord* p, std::uint64_t* s)
    {
        return kivHardLimiterGetParametersImageSize(p, s);
    }
    static KivModuleResult WriteParametersImage(std::uint8_t* b, const ParameterRecord* p)
    {
        return kivHardLimiterWriteParametersImage(b, p);
    }
    static KivModuleResult GetParametersSizeFromImage(const std::uint8_t* i, std::uint64_t n, std::uint64_t* s)
    {
        return kivHardLimiterGetParametersSizeFromImage(i, n, s);
    }
    static KivModuleResult ReadParametersImage(const std::uint8_t* i, std::uint64_t n, ParameterRecord* p, std::uint64_t s)
    {
        return kivHardLimiterReadParametersImage(i, n, p, s);
    }
    static KivModuleResult GetCompiledParametersSize(const KivModuleConfig* c, const FeatureRecord*, std::uint64_t* s)
    {
        return kivHardLimiterGetCompiledParametersSize(c, s);
    }
    static KivModuleResult CompileParameters(const KivModuleConfig* c, const FeatureRecord*, const ParameterRecord* p,
                                             CompiledRecord* compiled, void*)
    {
        return kivHardLimiterCompileParameters(c, p, compiled);
    }
    static KivModuleResult GetCompiledParametersImageSize(const CompiledRecord* r, std::uint64_t* s)
    {
        return kivHardLimiterGetCompiledParametersImageSize(r, s);
    }
    static KivModuleResult WriteCompiledParametersImage(std::uint8_t* b, const CompiledRecord* r)
    {
        return kivHardLimiterWriteCompiledParametersImage(b, r);
    }
    static KivModuleResult GetCompiledParametersSizeFromImage(const std::uint8_t* i, std::uint64_t n, std::uint64_t* s)
    {
        return kivHardLimiterGetCompiledParametersSizeFromImage(i, n, s);
    }
    static KivModuleResult ReadCompiledParametersImage(const std::uint8_t* i, std::uint64_t n, CompiledRecord* r,
                                                       std::uint64_t s)
    {
        return kivHardLimiterReadCompiledParametersImage(i, n, r, s);
    }
    static KivModuleResult GetInstanceSize(const KivModuleConfig* c, const FeatureRecord*, std::uint64_t* s)
    {
        return kivHardLimiterGetInstanceSize(c, s);
    }
    static KivModuleResult Init(KivModuleInst* i, const KivModuleConfig* c, const FeatureRecord*, const CompiledRecord* r,
                                bool enabled)
    {
        return kivHardLimiterInit(i, c, r, enabled ? 1 : 0);
    }
    static KivModuleResult Release(KivModuleInst* i) { return kivHardLimiterRelease(i); }
    static KivModuleResult Process(KivModuleInst* i, float* const* channels)
    {
        return kivHardLimiterProcess(i, const_cast<float**>(channels));
    }
    static KivModuleResult Reset(KivModuleInst* i) { return kivHardLimiterReset(i); }
    static KivModuleResult GetCurrentLatency(KivModuleInst* i, std::uint32_t* l) { return kivHardLimiterGetCurrentLatency(i, l); }
    static KivModuleResult GetEnabled(KivModuleInst* i, bool* e)
    {
        std::uint8_t flag = 0;
        const KivModuleResult r = kivHardLimiterGetEnabled(i, e != nullptr ? &flag : nullptr);
        if (r == KivResult::Success) *e = flag != 0;
        return r;
    }
    static KivModuleResult SetEnabled(KivModuleInst* i, bool e) { return kivHardLimiterSetEnabled(i, e ? 1 : 0); }
    static KivModuleResult SetCompiledParameters(KivModuleInst* i, const CompiledRecord* r)
    {
        return kivHardLimiterSetCompiledParameters(i, r);
    }
};

using KivHardLimiterGenericSdkDefinition = EffectDefinition<KivHardLimiterEffect>;
using KivHardLimiterGenericSdkFeatureConfiguration = EffectFeatureConfiguration<KivHardLimiterEffect>;
using KivHardLimiterGenericSdkParameters = EffectParameterGroup<KivHardLimiterEffect>;
using KivHardLimiterGenericSdkProcessor = EffectProcessor<KivHardLimiterEffect>;
using KivHardLimiterGenericSdkCompiler = EffectCompiler<KivHardLimiterEffect>;
using KivHardLimiterGenericSdkProcessorFactory = ProcessorLibraryFactory<KivHardLimiterEffect>;
using KivHardLimiterGenericSdkCompilerFactory = CompilerLibraryFactory<KivHardLimiterEffect>;
using KivHardLimiterGenericSdkDefinitionFactory = DefinitionLibraryFactory<KivHardLimiterEffect>;

}  // namespace Kiv::GenericSdk
