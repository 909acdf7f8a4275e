// The downmix as the generic adapters see it: identity, the parameter tree
// and the module verbs. Its three plug-in libraries are built from this type.
#pragma once

#include "kiv/downmix/DownmixModule.h"
#include "kiv/plugin-core/effect/EffectLibraries.h"

namespace Kiv::GenericSdk {

struct KivDownmixEffect : NoFeatureTraits {
    using ParameterRecord = KivDownmixParameters;
    using CompiledRecord = KivDownmixCompiledParameters;
    using Common = Kiv::PluginCore::PluginCoreCommon;
    using List = Kiv::PluginCore::ParameterEnumerable;

    static constexpr const char* DisplayName = "KIV Downmix";
    static constexpr const char* Identifier = "KivDownmix";
    static constexpr const char* Description = "The KIV Downmix";
    static constexpr std::uint32_t Version[4] = {2025, 3, 0, 0};
    static constexpr InterfaceId Uuid = KivDownmixUuid;
    static constexpr std::uint32_t ParametersVersion = KivDownmixParametersImageVersion;
    static constexpr std::uint32_t CompiledParametersVersion = KivDownmixCompiledImageVersion;
    static constexpr bool LegacySystemConfiguration = false;
    static constexpr bool HasCompileScratch = false;
    static constexpr bool ProcessorOnIProcessor2 = true;

    // Trees (DownmixTree.cpp).
    static void BuildParameters(const Common& creator, const FeatureRecord& feature, List& list);
    static bool FillParameterRecord(const List& list, const FeatureRecord& feature, ParameterRecord* params);
    static bool ApplyParameterRecord(const ParameterRecord* params, const FeatureRecord& feature, const List& list,
                                     ParameterSetter& set);

    // Module verbs.
    static KivModuleResult CheckParameters(const FeatureRecord*, const ParameterRecord* p)
    {
        return kivDownmixCheckParameters(p);
    }
    static KivModuleResult GetParametersSize(const FeatureRecord*, std::uint64_t* s) { return kivDownmixGetParametersSize(s); }
    static KivModuleResult InitialiseParameters(const FeatureRecord*, ParameterRecord* p)
    {
        return kivDownmixInitialiseParameters(p);
    }
    static KivModuleResult GetParametersImageSize(const ParameterRecord* p, std::uint64_t* s)
    {
        return kivDownmixGetParametersImageSize(p, s);
    }
    static KivModuleResult WriteParametersImage(std::uint8_t* b, const ParameterRecord* p)
    {
        return kivDownmixWriteParametersImage(b, p);
    }
    static KivModuleResult GetParametersSizeFromImage(const std::uint8_t* i, std::uint64_t n, std::uint64_t* s)
    {
        return kivDownmixGetParametersSizeFromImage(i, n, s);
    }
    static KivModuleResult ReadParametersImage(const std::uint8_t* i, std::uint64_t n, ParameterRecord* p, std::uint64_t s)
    {
        return kivDownmixReadParametersImage(i, n, p, s);
    }
    static KivModuleResult GetCompiledParametersSize(const KivModuleConfig* c, const FeatureRecord*, std::uint64_t* s)
    {
        return kivDownmixGetCompiledParametersSize(c, s);
    }
    static KivModuleResult CompileParameters(const KivModuleConfig* c, const FeatureRecord*, const ParameterRecord* p,
                                             CompiledRecord* compiled, void*)
    {
        return kivDownmixCompileParameters(c, p, compiled);
    }
    static KivModuleResult GetCompiledParametersImageSize(const CompiledRecord* r, std::uint64_t* s)
    {
        return kivDownmixGetCompiledParametersImageSize(r, s);
    }
    static KivModuleResult WriteCompiledParametersImage(std::uint8_t* b, const CompiledRecord* r)
    {
        return kivDownmixWriteCompiledParametersImage(b, r);
    }
    static KivModuleResult GetCompiledParametersSizeFromImage(const std::uint8_t* i, std::uint64_t n, std::uint64_t* s)
    {
        return kivDownmixGetCompiledParametersSizeFromImage(i, n, s);
    }
    static KivModuleResult ReadCompiledParametersImage(const std::uint8_t* i, std::uint64_t n, CompiledRecord* r, std::uint64_t s)
    {
        return kivDownmixReadCompiledParametersImage(i, n, r, s);
    }
    static KivModuleResult GetInstanceSize(const KivModuleConfig* c, const FeatureRecord*, std::uint64_t* s)
    {
        return kivDownmixGetInstanceSize(c, s);
    }
    static KivModuleResult Init(KivModuleInst* i, const KivModuleConfig* c, const FeatureRecord*, const CompiledRecord* r,
                                bool enabled)
    {
        return kivDownmixInit(i, c, r, enabled);
    }
    static KivModuleResult Release(KivModuleInst* i) { return kivDownmixRelease(i); }
    static KivModuleResult Process(KivModuleInst* i, float* const* channels) { return kivDownmixProcess(i, channels); }
    static KivModuleResult Reset(KivModuleInst* i) { return kivDownmixReset(i); }
    static KivModuleResult GetCurrentLatency(KivModuleInst* i, std::uint32_t* l) { return kivDownmixGetCurrentLatency(i, l); }
    static KivModuleResult GetEnabled(KivModuleInst* i, bool* e) { return kivDownmixGetEnabled(i, e); }
    static KivModuleResult SetEnabled(KivModuleInst* i, bool e) { return kivDownmixWriteEnabledFlag(i, e); }
    static KivModuleResult SetCompiledParameters(KivModuleInst* i, const CompiledRecord* r)
    {
        return kivDownmixSetCompiledParameters(i, r);
    }
};

using KivDownmixGenericSdkDefinition = EffectDefinition<KivDownmixEffect>;
using KivDownmixGenericSdkFeatureConfiguration = EffectFeatureConfiguration<KivDownmixEffect>;
using KivDownmixGenericSdkParameters = EffectParameterGroup<KivDownmixEffect>;
using KivDownmixGenericSdkProcessor = EffectProcessor<KivDownmixEffect>;
using KivDownmixGenericSdkCompiler = EffectCompiler<KivDownmixEffect>;
using KivDownmixGenericSdkProcessorFactory = ProcessorLibraryFactory<KivDownmixEffect>;
using KivDownmixGenericSdkCompilerFactory = CompilerLibraryFactory<KivDownmixEffect>;
using KivDownmixGenericSdkDefinitionFactory = DefinitionLibraryFactory<KivDownmixEffect>;

}  // namespace Kiv::GenericSdk
