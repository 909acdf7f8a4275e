// The virtualiser as the generic adapters see it: identity, the parameter
// tree and the module verbs. Its three plug-in libraries are built from this
// type.
#pragma once

#include "kiv/plugin-core/effect/EffectLibraries.h"
#include "kiv/virtualiser/VirtualiserModule.h"

namespace Kiv::GenericSdk {

struct KivVirtualiserEffect : NoFeatureEffect {
    using ParameterRecord = KivVirtualiserParameters;
    using CompiledRecord = KivVirtualiserCompiledParameters;
    using Common = Kiv::PluginCore::PluginCoreCommon;
    using List = Kiv::PluginCore::ParameterEnumerable;

    static constexpr const char* DisplayName = "KIV Virtualiser";
    static constexpr const char* Identifier = "KivVirtualiser";
    static constexpr const char* Description = "The KIV Virtualiser";
    static constexpr std::uint32_t Version[4] = {2025, 3, 3, 0};
    static constexpr InterfaceId Uuid = KivVirtualiserUuid;
    static constexpr std::uint32_t FeatureImageVersion = 0;
    static constexpr std::uint32_t ParametersVersion = KivVirtualiserParametersImageVersion;
    static constexpr std::uint32_t CompiledParametersVersion = KivVirtualiserCompiledImageVersion;
    static constexpr bool LegacySystemConfiguration = false;
    static constexpr bool ProcessorOnIProcessor2 = true;
    static constexpr bool HasCompileScratch = true;

    // Trees (VirtualiserTree.cpp).
    static void BuildParameters(const Common& creator, const FeatureRecord& feature, List& list);
    static bool FillParameterRecord(const List& list, const FeatureRecord& feature, ParameterRecord* params);
    static bool ApplyParameterRecord(const ParameterRecord* params, const FeatureRecord& feature, const List& list,
                                     ParameterSetter& set);

    // Module verbs.
    static KivModuleResult CheckParameters(const FeatureRecord*, const ParameterRecord* p)
    {
        return kivVirtualiserCheckParameters(p);
    }
    static KivModuleResult GetParametersSize(const FeatureRecord*, std::uint64_t* s)
    {
        return kivVirtualiserGetParametersSize(s);
    }
    static KivModuleResult InitialiseParameters(const FeatureRecord*, ParameterRecord* p)
    {
        return kivVirtualiserInitialiseParameters(p);
    }
    static KivModuleResult GetParametersImageSize(const ParameterRecord* p, std::uint64_t* s)
    {
        return kivVirtualiserGetParametersImageSize(p, s);
    }
    static KivModuleResult WriteParametersImage(std::uint8_t* b, const ParameterRecord* p)
    {
        return kivVirtualiserWriteParametersImage(b, p);
    }
    static KivModuleResult GetParametersSizeFromImage(const std::uint8_t* i, std::uint64_t n, std::uint64_t* s)
    {
        return kivVirtualiserGetParametersSizeFromImage(i, n, s);
    }
    static KivModuleResult ReadParametersImage(const std::uint8_t* i, std::uint64_t n, ParameterRecord* p, std::uint64_t s)
    {
        return kivVirtualiserReadParametersImage(i, n, p, s);
    }
    static KivModuleResult GetCompiledParametersSize(const KivModuleConfig* c, const FeatureRecord*, std::uint64_t* s)
    {
        return kivVirtualiserGetCompiledParametersSize(c, s);
    }
    static KivModuleResult GetCompileScratchSize(const KivModuleConfig* c, const FeatureRecord*, std::uint64_t* s)
    {
        return kivVirtualiserGetCompileScratchSize(c, s);
    }
    static KivModuleResult CompileParameters(const KivModuleConfig* c, const FeatureRecord*, const ParameterRecord* p,
                                             CompiledRecord* compiled, void* scratch)
    {
        return kivVirtualiserCompile(c, p, compiled, scratch);
    }
    static KivModuleResult GetCompiledParametersImageSize(const CompiledRecord* r, std::uint64_t* s)
    {
        return kivVirtualiserGetCompiledImageSize(r, s);
    }
    static KivModuleResult WriteCompiledParametersImage(std::uint8_t* b, const CompiledRecord* r)
    {
        return kivVirtualiserWriteCompiledImage(b, r);
    }
    static KivModuleResult GetCompiledParametersSizeFromImage(const std::uint8_t* i, std::uint64_t n, std::uint64_t* s)
    {
        return kivVirtualiserGetCompiledParametersSizeFromImage(i, n, s);
    }
    static KivModuleResult ReadCompiledParametersImage(const std::uint8_t* i, std::uint64_t n, CompiledRecord* r,
                                                       std::uint64_t s)
    {
        return kivVirtualiserReadCompiledImage(i, n, r, s);
    }
    static KivModuleResult GetInstanceSize(const KivModuleConfig* c, const FeatureRecord*, std::uint64_t* s)
    {
        return kivVirtualiserGetInstanceSize(c, s);
    }
    static KivModuleResult Init(KivModuleInst* i, const KivModuleConfig* c, const FeatureRecord*, const CompiledRecord* r,
                                bool enabled)
    {
        return kivVirtualiserInit(i, c, r, enabled);
    }
    static KivModuleResult Release(KivModuleInst* i) { return kivVirtualiserRelease(i); }
    static KivModuleResult Process(KivModuleInst* i, float* const* channels) { return kivVirtualiserProcess(i, channels); }
    static KivModuleResult Reset(KivModuleInst* i) { return kivVirtualiserReset(i); }
    static KivModuleResult GetCurrentLatency(KivModuleInst* i, std::uint32_t* l) { return kivVirtualiserGetLatency(i, l); }
    static KivModuleResult GetEnabled(KivModuleInst* i, bool* e) { return kivVirtualiserGetEnabled(i, e); }
    static KivModuleResult SetEnabled(KivModuleInst* i, bool e) { return kivVirtualiserWriteEnabledFlag(i, e); }
    static KivModuleResult SetCompiledParameters(KivModuleInst* i, const CompiledRecord* r)
    {
        return kivVirtualiserSetCompiledParameters(i, r);
    }
};

using KivVirtualiserGenericSdkDefinition = EffectDefinition<KivVirtualiserEffect>;
using KivVirtualiserGenericSdkFeatureConfiguration = EffectFeatureConfiguration<KivVirtualiserEffect>;
using KivVirtualiserGenericSdkParameters = EffectParameterGroup<KivVirtualiserEffect>;
using KivVirtualiserGenericSdkProcessor = EffectProcessor<KivVirtualiserEffect>;
using KivVirtualiserGenericSdkCompiler = EffectCompiler<KivVirtualiserEffect>;
using KivVirtualiserGenericSdkProcessorFactory = ProcessorLibraryFactory<KivVirtualiserEffect>;
using KivVirtualiserGenericSdkCompilerFactory = CompilerLibraryFactory<KivVirtualiserEffect>;
using KivVirtualiserGenericSdkDefinitionFactory = DefinitionLibraryFactory<KivVirtualiserEffect>;

}  // namespace Kiv::GenericSdk
