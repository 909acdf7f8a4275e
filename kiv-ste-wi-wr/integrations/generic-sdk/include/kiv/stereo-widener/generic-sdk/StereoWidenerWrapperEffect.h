// The stereo widener wrapper as the generic adapters see it: identity, the
// parameter tree and the module verbs. Its three plug-in libraries are built
// from this type.
#pragma once

#include "kiv/plugin-core/effect/EffectLibraries.h"
#include "kiv/stereo-widener/StereoWidenerWrapper.h"

namespace Kiv::GenericSdk {

struct KivStereoWidenerWrapperEffect : NoFeatureEffect {
    using ParameterRecord = KivStereoWidenerWrapperParameters;
    using CompiledRecord = KivStereoWidenerWrapperCompiledParameters;
    using Common = Kiv::PluginCore::PluginCoreCommon;
    using List = Kiv::PluginCore::ParameterEnumerable;

    static constexpr const char* DisplayName = "KIV Stereo Widener Wrapper";
    static constexpr const char* Identifier = "KivStereoWidenerWrapper";
    static constexpr const char* Description = "The KIV Stereo Widener Wrapper";
    static constexpr std::uint32_t Version[4] = {2024, 4, 0, 1};
    static constexpr InterfaceId Uuid = KivStereoWidenerWrapperUuid;
    static constexpr std::uint32_t FeatureImageVersion = 1;
    static constexpr std::uint32_t ParametersVersion = KivStereoWidenerWrapperParametersImageVersion;
    static constexpr std::uint32_t CompiledParametersVersion = KivStereoWidenerWrapperCompiledImageVersion;
    static constexpr bool LegacySystemConfiguration = false;
    static constexpr bool ProcessorOnIProcessor2 = true;
    static constexpr bool HasCompileScratch = true;

    // Trees (StereoWidenerWrapperTree.cpp).
    static void BuildParameters(const Common& creator, const FeatureRecord& feature, List& list);
    static bool FillParameterRecord(const List& list, const FeatureRecord& feature, ParameterRecord* params);
    static bool ApplyParameterRecord(const ParameterRecord* params, const FeatureRecord& feature, const List& list,
                                     ParameterSetter& set);

    // Module verbs.
    static KivModuleResult CheckParameters(const FeatureRecord*, const ParameterRecord* p)
    {
        return kivStereoWidenerWrapperCheckParameters(p);
    }
    static KivModuleResult GetParametersSize(const FeatureRecord*, std::uint64_t* s)
    {
        return kivStereoWidenerWrapperGetParametersSize(s);
    }
    static KivModuleResult InitialiseParameters(const FeatureRecord*, ParameterRecord* p)
    {
        return kivStereoWidenerWrapperInitialiseParameters(p);
    }
    static KivModuleResult GetParametersImageSize(const ParameterRecord* p, std::uint64_t* s)
    {
        return kivStereoWidenerWrapperGetParametersImageSize(p, s);
    }
    static KivModuleResult WriteParametersImage(std::uint8_t* b, const ParameterRecord* p)
    {
        return kivStereoWidenerWrapperWriteParametersImage(b, p);
    }
    static KivModuleResult GetParametersSizeFromImage(const std::uint8_t* i, std::uint64_t n, std::uint64_t* s)
    {
        return kivStereoWidenerWrapperGetParametersSizeFromImage(i, n, s);
    }
    static KivModuleResult ReadParametersImage(const std::uint8_t* i, std::uint64_t n, ParameterRecord* p, std::uint64_t s)
    {
        return kivStereoWidenerWrapperReadParametersImage(i, n, p, s);
    }
    static KivModuleResult GetCompiledParametersSize(const KivModuleConfig* c, const FeatureRecord*, std::uint64_t* s)
    {
        return kivStereoWidenerWrapperGetCompiledParametersSize(c, s);
    }
    static KivModuleResult GetCompileScratchSize(const KivModuleConfig* c, const FeatureRecord*, std::uint64_t* s)
    {
        return kivStereoWidenerWrapperGetCompileScratchSize(c, s);
    }
    static KivModuleResult CompileParameters(const KivModuleConfig* c, const FeatureRecord*, const ParameterRecord* p,
                                             CompiledRecord* compiled, void* scratch)
    {
        return kivStereoWidenerWrapperCompile(c, p, compiled, scratch);
    }
    static KivModuleResult GetCompiledParametersImageSize(const CompiledRecord* r, std::uint64_t* s)
    {
        return kivStereoWidenerWrapperGetCompiledImageSize(r, s);
    }
    static KivModuleResult WriteCompiledParametersImage(std::uint8_t* b, const CompiledRecord* r)
    {
        return kivStereoWidenerWrapperWriteCompiledImage(b, r);
    }
    static KivModuleResult GetCompiledParametersSizeFromImage(const std::uint8_t* i, std::uint64_t n, std::uint64_t* s)
    {
        return kivStereoWidenerWrapperGetCompiledParametersSizeFromImage(i, n, s);
    }
    static KivModuleResult ReadCompiledParametersImage(const std::uint8_t* i, std::uint64_t n, CompiledRecord* r,
                                                       std::uint64_t s)
    {
        return kivStereoWidenerWrapperReadCompiledImage(i, n, r, s);
    }
    static KivModuleResult GetInstanceSize(const KivModuleConfig* c, const FeatureRecord*, std::uint64_t* s)
    {
        return kivStereoWidenerWrapperGetInstanceSize(c, s);
    }
    static KivModuleResult Init(KivModuleInst* i, const KivModuleConfig* c, const FeatureRecord*, const CompiledRecord* r,
                                bool enabled)
    {
        return kivStereoWidenerWrapperInit(i, c, r, enabled);
    }
    static KivModuleResult Release(KivModuleInst* i) { return kivStereoWidenerWrapperRelease(i); }
    static KivModuleResult Process(KivModuleInst* i, float* const* channels)
    {
        return kivStereoWidenerWrapperProcess(i, channels);
    }
    static KivModuleResult Reset(KivModuleInst* i) { return kivStereoWidenerWrapperReset(i); }
    static KivModuleResult GetCurrentLatency(KivModuleInst* i, std::uint32_t* l)
    {
        return kivStereoWidenerWrapperGetLatency(i, l);
    }
    static KivModuleResult GetEnabled(KivModuleInst* i, bool* e) { return kivStereoWidenerWrapperGetEnabled(i, e); }
    static KivModuleResult SetEnabled(KivModuleInst* i, bool e) { return kivStereoWidenerWrapperSetEnabled(i, e); }
    static KivModuleResult SetCompiledParameters(KivModuleInst* i, const CompiledRecord* r)
    {
        return kivStereoWidenerWrapperSetCompiledParameters(i, r);
    }
};

using KivStereoWidenerWrapperGenericSdkDefinition = EffectDefinition<KivStereoWidenerWrapperEffect>;
using KivStereoWidenerWrapperGenericSdkFeatureConfiguration = EffectFeatureConfiguration<KivStereoWidenerWrapperEffect>;
using KivStereoWidenerWrapperGenericSdkParameters = EffectParameterGroup<KivStereoWidenerWrapperEffect>;
using KivStereoWidenerWrapperGenericSdkProcessor = EffectProcessor<KivStereoWidenerWrapperEffect>;
using KivStereoWidenerWrapperGenericSdkCompiler = EffectCompiler<KivStereoWidenerWrapperEffect>;
using KivStereoWidenerWrapperGenericSdkProcessorFactory = ProcessorLibraryFactory<KivStereoWidenerWrapperEffect>;
using KivStereoWidenerWrapperGenericSdkCompilerFactory = CompilerLibraryFactory<KivStereoWidenerWrapperEffect>;
using KivStereoWidenerWrapperGenericSdkDefinitionFactory = DefinitionLibraryFactory<KivStereoWidenerWrapperEffect>;

}  // namespace Kiv::GenericSdk
