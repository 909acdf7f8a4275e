// The dynamic crosstalk cancellation as the generic adapters see it: identity, the parameter tree
// and the module verbs. Its three plug-in libraries are built from this type.
#pragma once

#include "kiv/dynamic-ctc/DynamicCtcModule.h"
#include "kiv/plugin-core/effect/EffectLibraries.h"

namespace Kiv::GenericSdk {

struct KivDynamicCtcEffect : NoFeatureEffect {
    using ParameterRecord = KivDynamicCtcParameters;
    using CompiledRecord = KivDynamicCtcCompiledParameters;
    using Common = Kiv::PluginCore::PluginCoreCommon;
    using List = Kiv::PluginCore::ParameterEnumerable;

    static constexpr const char* DisplayName = "KIV Dynamic Ctc";
    static constexpr const char* Identifier = "KivDynamicCtc";
    static constexpr const char* Description = "The KIV Dynamic Ctc";
    static constexpr std::uint32_t Version[4] = {2025, 3, 0, 0};
    static constexpr InterfaceId Uuid = KivDynamicCtcUuid;
    static constexpr std::uint32_t FeatureImageVersion = 0;
    static constexpr std::uint32_t ParametersVersion = KivDynamicCtcParametersImageVersion;
    static constexpr std::uint32_t CompiledParametersVersion = KivDynamicCtcCompiledImageVersion;
    static constexpr bool LegacySystemConfiguration = false;
    static constexpr bool ProcessorOnIProcessor2 = false;

    // Trees (DynamicCtcTree.cpp).
    static void BuildParameters(const Common& creator, const FeatureRecord& feature, List& list);
    static bool FillParameterRecord(const List& list, const FeatureRecord& feature, ParameterRecord* params);
    static bool ApplyParameterRecord(const ParameterRecord* params, const FeatureRecord& feature, const List& list,
                                     ParameterSetter& set);

    // Module verbs.
    static KivModuleResult CheckParameters(const FeatureRecord*, const ParameterRecord* p)
    {
        return kivDynamicCtcCheckParameters(p);
    }
    static KivModuleResult GetParametersSize(const FeatureRecord*, std::uint64_t* s) { return kivDynamicCtcGetParametersSize(s); }
    static KivModuleResult InitialiseParameters(const FeatureRecord*, ParameterRecord* p)
    {
        return kivDynamicCtcInitialiseParameters(p);
    }
    static KivModuleResult GetParametersImageSize(const ParameterRecord* p, std::uint64_t* s)
    {
        return kivDynamicCtcGetParametersImageSize(p, s);
    }
    static KivModuleResult WriteParametersImage(std::uint8_t* b, const ParameterRecord* p)
    {
        return kivDynamicCtcWriteParametersImage(b, p);
    }
    static KivModuleResult GetParametersSizeFromImage(const std::uint8_t* i, std::uint64_t n, std::uint64_t* s)
    {
        return kivDynamicCtcGetParametersSizeFromImage(i, n, s);
    }
    static KivModuleResult ReadParametersImage(const std::uint8_t* i, std::uint64_t n, ParameterRecord* p, std::uint64_t s)
    {
        return kivDynamicCtcReadParametersImage(i, n, p, s);
    }
    static KivModuleResult GetCompiledParametersSize(const KivModuleConfig* c, const FeatureRecord*, std::uint64_t* s)
    {
        return kivDynamicCtcGetCompiledParametersSize(c, s);
    }
    static KivModuleResult CompileParameters(const KivModuleConfig* c, const FeatureRecord*, const ParameterRecord* p,
                                             CompiledRecord* compiled, void*)
    {
        return kivDynamicCtcCompileParameters(c, p, compiled);
    }
    static KivModuleResult GetCompiledParametersImageSize(const CompiledRecord* r, std::uint64_t* s)
    {
        return kivDynamicCtcGetCompiledParametersImageSize(r, s);
    }
    static KivModuleResult WriteCompiledParametersImage(std::uint8_t* b, const CompiledRecord* r)
    {
        return kivDynamicCtcWriteCompiledParametersImage(b, r);
    }
    static KivModuleResult GetCompiledParametersSizeFromImage(const std::uint8_t* i, std::uint64_t n, std::uint64_t* s)
    {
        return kivDynamicCtcGetCompiledParametersSizeFromImage(i, n, s);
    }
    static KivModuleResult ReadCompiledParametersImage(const std::uint8_t* i, std::uint64_t n, CompiledRecord* r, std::uint64_t s)
    {
        return kivDynamicCtcReadCompiledParametersImage(i, n, r, s);
    }
    static KivModuleResult GetInstanceSize(const KivModuleConfig* c, const FeatureRecord*, std::uint64_t* s)
    {
        return kivDynamicCtcGetInstanceSize(c, s);
    }
    static KivModuleResult Init(KivModuleInst* i, const KivModuleConfig* c, const FeatureRecord*, const CompiledRecord* r,
                                bool enabled)
    {
        return kivDynamicCtcInit(i, c, r, enabled);
    }
    static KivModuleResult Release(KivModuleInst* i) { return kivDynamicCtcRelease(i); }
    static KivModuleResult Process(KivModuleInst* i, float* const* channels) { return kivDynamicCtcProcess(i, channels); }
    static KivModuleResult Reset(KivModuleInst* i) { return kivDynamicCtcReset(i); }
    static KivModuleResult GetCurrentLatency(KivModuleInst* i, std::uint32_t* l) { return kivDynamicCtcGetCurrentLatency(i, l); }
    static KivModuleResult GetEnabled(KivModuleInst* i, bool* e) { return kivDynamicCtcGetEnabled(i, e); }
    static KivModuleResult SetEnabled(KivModuleInst* i, bool e) { return kivDynamicCtcSetEnabled(i, e); }
    static KivModuleResult SetCompiledParameters(KivModuleInst* i, const CompiledRecord* r)
    {
        return kivDynamicCtcSetCompiledParameters(i, r);
    }
};

using KivDynamicCtcGenericSdkDefinition = EffectDefinition<KivDynamicCtcEffect>;
using KivDynamicCtcGenericSdkFeatureConfiguration = EffectFeatureConfiguration<KivDynamicCtcEffect>;
using KivDynamicCtcGenericSdkParameters = EffectParameterGroup<KivDynamicCtcEffect>;
using KivDynamicCtcGenericSdkProcessor = EffectProcessor<KivDynamicCtcEffect>;
using KivDynamicCtcGenericSdkCompiler = EffectCompiler<KivDynamicCtcEffect>;
using KivDynamicCtcGenericSdkProcessorFactory = ProcessorLibraryFactory<KivDynamicCtcEffect>;
using KivDynamicCtcGenericSdkCompilerFactory = CompilerLibraryFactory<KivDynamicCtcEffect>;
using KivDynamicCtcGenericSdkDefinitionFactory = DefinitionLibraryFactory<KivDynamicCtcEffect>;

}  // namespace Kiv::GenericSdk
