// The loudness control as the generic adapters see it: identity, the parameter tree
// and the module verbs. Its three plug-in libraries are built from this type.
#pragma once

#include "kiv/loudness-control/LoudnessControlModule.h"
#include "kiv/plugin-core/effect/EffectLibraries.h"

namespace Kiv::GenericSdk {

struct KivLoudnessControlEffect : NoFeatureEffect {
    using ParameterRecord = KivLoudnessControlParameters;
    using CompiledRecord = KivLoudnessControlCompiledParameters;
    using Common = Kiv::PluginCore::PluginCoreCommon;
    using List = Kiv::PluginCore::ParameterEnumerable;

    static constexpr const char* DisplayName = "KIV Loudness Control";
    static constexpr const char* Identifier = "KivLoudnessControl";
    static constexpr const char* Description = "The KIV Loudness Control";
    static constexpr std::uint32_t Version[4] = {2025, 3, 0, 0};
    static constexpr InterfaceId Uuid = KivLoudnessControlUuid;
    static constexpr std::uint32_t FeatureImageVersion = 0;
    static constexpr std::uint32_t ParametersVersion = KivLoudnessControlParametersImageVersion;
    static constexpr std::uint32_t CompiledParametersVersion = KivLoudnessControlCompiledImageVersion;
    static constexpr bool LegacySystemConfiguration = false;
    static constexpr bool ProcessorOnIProcessor2 = false;

    // Trees (LoudnessControlTree.cpp).
    static void BuildParameters(const Common& creator, const FeatureRecord& feature, List& list);
    static bool FillParameterRecord(const List& list, const FeatureRecord& feature, ParameterRecord* params);
    static bool ApplyParameterRecord(const ParameterRecord* params, const FeatureRecord& feature, const List& list,
                                     ParameterSetter& set);

    // Module verbs.
    static KivModuleResult CheckParameters(const FeatureRecord*, const ParameterRecord* p)
    {
        return kivLoudnessControlCheckParameters(p);
    }
    static KivModuleResult GetParametersSize(const FeatureRecord*, std::uint64_t* s) { return kivLoudnessControlGetParametersSize(s); }
    static KivModuleResult InitialiseParameters(const FeatureRecord*, ParameterRecord* p)
    {
        return kivLoudnessControlInitialiseParameters(p);
    }
    static KivModuleResult GetParametersImageSize(const ParameterRecord* p, std::uint64_t* s)
    {
        return kivLoudnessControlGetParametersImageSize(p, s);
    }
    static KivModuleResult WriteParametersImage(std::uint8_t* b, const ParameterRecord* p)
    {
        return kivLoudnessControlWriteParametersImage(b, p);
    }
    static KivModuleResult GetParametersSizeFromImage(const std::uint8_t* i, std::uint64_t n, std::uint64_t* s)
    {
        return kivLoudnessControlGetParametersSizeFromImage(i, n, s);
    }
    static KivModuleResult ReadParametersImage(const std::uint8_t* i, std::uint64_t n, ParameterRecord* p, std::uint64_t s)
    {
        return kivLoudnessControlReadParametersImage(i, n, p, s);
    }
    static KivModuleResult GetCompiledParametersSize(const KivModuleConfig* c, const FeatureRecord*, std::uint64_t* s)
    {
        return kivLoudnessControlGetCompiledParametersSize(c, s);
    }
    static KivModuleResult CompileParameters(const KivModuleConfig* c, const FeatureRecord*, const ParameterRecord* p,
                                             CompiledRecord* compiled, void*)
    {
        return kivLoudnessControlCompileParameters(c, p, compiled);
    }
    static KivModuleResult GetCompiledParametersImageSize(const CompiledRecord* r, std::uint64_t* s)
    {
        return kivLoudnessControlGetCompiledParametersImageSize(r, s);
    }
    static KivModuleResult WriteCompiledParametersImage(std::uint8_t* b, const CompiledRecord* r)
    {
        return kivLoudnessControlWriteCompiledParametersImage(b, r);
    }
    static KivModuleResult GetCompiledParametersSizeFromImage(const std::uint8_t* i, std::uint64_t n, std::uint64_t* s)
    {
        return kivLoudnessControlGetCompiledParametersSizeFromImage(i, n, s);
    }
    static KivModuleResult ReadCompiledParametersImage(const std::uint8_t* i, std::uint64_t n, CompiledRecord* r, std::uint64_t s)
    {
        return kivLoudnessControlReadCompiledParametersImage(i, n, r, s);
    }
    static KivModuleResult GetInstanceSize(const KivModuleConfig* c, const FeatureRecord*, std::uint64_t* s)
    {
        return kivLoudnessControlGetInstanceSize(c, s);
    }
    static KivModuleResult Init(KivModuleInst* i, const KivModuleConfig* c, const FeatureRecord*, const CompiledRecord* r,
                                bool enabled)
    {
        return kivLoudnessControlInit(i, c, r, enabled);
    }
    static KivModuleResult Release(KivModuleInst* i) { return kivLoudnessControlRelease(i); }
    static KivModuleResult Process(KivModuleInst* i, float* const* channels) { return kivLoudnessControlProcess(i, channels); }
    static KivModuleResult Reset(KivModuleInst* i) { return kivLoudnessControlReset(i); }
    static KivModuleResult GetCurrentLatency(KivModuleInst* i, std::uint32_t* l) { return kivLoudnessControlGetCurrentLatency(i, l); }
    static KivModuleResult GetEnabled(KivModuleInst* i, bool* e) { return kivLoudnessControlGetEnabled(i, e); }
    static KivModuleResult SetEnabled(KivModuleInst* i, bool e) { return kivLoudnessControlSetEnabled(i, e); }
    static KivModuleResult SetCompiledParameters(KivModuleInst* i, const CompiledRecord* r)
    {
        return kivLoudnessControlSetCompiledParameters(i, r);
    }
};

using KivLoudnessControlGenericSdkDefinition = EffectDefinition<KivLoudnessControlEffect>;
using KivLoudnessControlGenericSdkFeatureConfiguration = EffectFeatureConfiguration<KivLoudnessControlEffect>;
using KivLoudnessControlGenericSdkParameters = EffectParameterGroup<KivLoudnessControlEffect>;
using KivLoudnessControlGenericSdkProcessor = EffectProcessor<KivLoudnessControlEffect>;
using KivLoudnessControlGenericSdkCompiler = EffectCompiler<KivLoudnessControlEffect>;
using KivLoudnessControlGenericSdkProcessorFactory = ProcessorLibraryFactory<KivLoudnessControlEffect>;
using KivLoudnessControlGenericSdkCompilerFactory = CompilerLibraryFactory<KivLoudnessControlEffect>;
using KivLoudnessControlGenericSdkDefinitionFactory = DefinitionLibraryFactory<KivLoudnessControlEffect>;

}  // namespace Kiv::GenericSdk
