// The content equalizer as the generic adapters see it: identity, the
// feature and parameter trees and the module verbs. Its three plug-in
// libraries are built from this one type.
#pragma once

#include "kiv/content-eq/ContentEqModule.h"
#include "kiv/plugin-core/effect/EffectLibraries.h"

namespace Kiv::GenericSdk {

// One element of the filter array.
class KivContentEqGenericSdkPFilterParametersParameter final
    : public Kiv::PluginCore::StructureParameterBase<KivContentEqGenericSdkPFilterParametersParameter> {
public:
    using StructureParameterBase::StructureParameterBase;
};

struct KivContentEqEffect {
    using FeatureRecord = KivContentEqFeatureConfig;
    using ParameterRecord = KivContentEqParameters;
    using CompiledRecord = KivContentEqCompiledParameters;
    using Common = Kiv::PluginCore::PluginCoreCommon;
    using List = Kiv::PluginCore::ParameterEnumerable;

    static constexpr const char* DisplayName = "KIV Content EQ";
    static constexpr const char* Identifier = "KivContentEq";
    static constexpr const char* Description = "The KIV Content EQ SDK";
    static constexpr std::uint32_t Version[4] = {2025, 1, 0, 0};
    static constexpr InterfaceId Uuid = KivContentEqUuid;
    static constexpr std::uint32_t FeatureImageVersion = KivContentEqFeatureImageVersion;
    static constexpr std::uint32_t ParametersVersion = KivContentEqParametersImageVersion;
    // The version the module's compiled images carry.
    static constexpr std::uint32_t CompiledParametersVersion = KivContentEqCompiledImageVersion;
    static constexpr bool LegacySystemConfiguration = false;
    static constexpr bool HasFeature = true;
    static constexpr bool HasCompileScratch = true;
    static constexpr bool ProcessorOnIProcessor2 = true;
    // Built without processor image caches; a failed feature WriteTo leaves
    // its target as it was.
    static constexpr bool ProcessorImageCaches = false;
    static constexpr bool FeatureWriteEmptiesTarget = false;

    // The processor's code when the inner runtime cannot be sized or initialised.
    static constexpr std::int32_t RuntimeRefused = KivResult::InnerFailure;

    // Trees (ContentEqTree.cpp).
    static void BuildFeatureParameters(const Common& creator, List& list);
    static bool FillFeatureRecord(const List& list, FeatureRecord& feature);
    static bool ApplyFeatureRecord(const FeatureRecord& feature, const List& list, ParameterSetter& set);
    static void BuildParameters(const Common& creator, const FeatureRecord& feature, List& list);
    static bool FillParameterRecord(const List& list, const FeatureRecord& feature, ParameterRecord* params);
    static bool ApplyParameterRecord(const ParameterRecord* params, const FeatureRecord& feature, const List& list,
                                     ParameterSetter& set);

    // Module verbs.
    static KivModuleResult CheckFeatureConfiguration(const FeatureRecord* f) { return kivContentEqCheckFeatureConfiguration(f); }
    static KivModuleResult GetFeatureConfigurationImageSize(const FeatureRecord* f, std::uint64_t* s)
    {
        return kivContentEqGetFeatureConfigurationImageSize(f, s);
    }
    static KivModuleResult WriteFeatureConfigurationImage(std::uint8_t* b, const FeatureRecord* f)
    {
        return kivContentEqWriteFeatureConfigurationImage(b, f);
    }
    static KivModuleResult GetFeatureConfigurationSizeFromImage(const std::uint8_t* i, std::uint64_t n, std::uint64_t* s)
    {
        return kivContentEqGetFeatureConfigurationSizeFromImage(i, n, s);
    }
    static KivModuleResult ReadFeatureConfigurationImage(const std::uint8_t* i, std::uint64_t n, FeatureRecord* f)
    {
        return kivContentEqReadFeatureConfigurationImage(i, n, f);
    }
    // The record's count stands for the feature value.
    static KivModuleResult CheckParameters(const FeatureRecord*, const ParameterRecord* p)
    {
        if (p == nullptr) return KivResult::NullArgument;
        const FeatureRecord own{p->filterCount};
        return kivContentEqCheckParameters(&own, p);
    }
    static KivModuleResult GetParametersSize(const FeatureRecord* f, std::uint64_t* s) { return kivContentEqGetParametersSize(f, s); }
    static KivModuleResult InitialiseParameters(const FeatureRecord* f, ParameterRecord* p)
    {
        return kivContentEqInitialiseParameters(f, p);
    }
    static KivModuleResult GetParametersImageSize(const ParameterRecord* p, std::uint64_t* s)
    {
        return kivContentEqGetParametersImageSize(p, s);
    }
    static KivModuleResult WriteParametersImage(std::uint8_t* b, const ParameterRecord* p)
    {
        return kivContentEqWriteParametersImage(b, p);
    }
    static KivModuleResult GetParametersSizeFromImage(const std::uint8_t* i, std::uint64_t n, std::uint64_t* s)
    {
        return kivContentEqGetParametersSizeFromImage(i, n, s);
    }
    // The content readers size their records from the image themselves.
    static KivModuleResult ReadParametersImage(const std::uint8_t* i, std::uint64_t n, ParameterRecord* p, std::uint64_t)
    {
        return kivContentEqReadParametersImage(i, n, p);
    }
    static KivModuleResult GetCompiledParametersSize(const KivModuleConfig* c, const FeatureRecord* f, std::uint64_t* s)
    {
        return kivContentEqGetCompiledParametersSize(c, f, s);
    }
    static KivModuleResult GetCompileScratchSize(const KivModuleConfig* c, const FeatureRecord* f, std::uint64_t* s)
    {
        return kivContentEqGetCompileScratchSize(c, f, s);
    }
    static KivModuleResult CompileParameters(const KivModuleConfig* c, const FeatureRecord* f, const ParameterRecord* p,
                                             CompiledRecord* compiled, void* scratch)
    {
        return kivContentEqCompileParameters(c, f, p, compiled, scratch);
    }
    static KivModuleResult GetCompiledParametersImageSize(const CompiledRecord* r, std::uint64_t* s)
    {
        return kivContentEqGetCompiledParametersImageSize(r, s);
    }
    static KivModuleResult WriteCompiledParametersImage(std::uint8_t* b, const CompiledRecord* r)
    {
        return kivContentEqWriteCompiledParametersImage(b, r);
    }
    static KivModuleResult GetCompiledParametersSizeFromImage(const std::uint8_t* i, std::uint64_t n, std::uint64_t* s)
    {
        return kivContentEqGetCompiledParametersSizeFromImage(i, n, s);
    }
    static KivModuleResult ReadCompiledParametersImage(const std::uint8_t* i, std::uint64_t n, CompiledRecord* r, std::uint64_t)
    {
        return kivContentEqReadCompiledParametersImage(i, n, r);
    }
    static KivModuleResult GetInstanceSize(const KivModuleConfig* c, const FeatureRecord* f, std::uint64_t* s)
    {
        return kivContentEqGetInstanceSize(c, f, s) == 0 ? 0 : RuntimeRefused;
    }
    static KivModuleResult Init(KivModuleInst* i, const KivModuleConfig* c, const FeatureRecord* f,
                                const CompiledRecord* r, bool enabled)
    {
        return kivContentEqInit(i, c, f, r, enabled) == 0 ? 0 : RuntimeRefused;
    }
    static KivModuleResult Release(KivModuleInst* i) { return kivParametricEqualizerRelease(i); }
    static KivModuleResult Process(KivModuleInst* i, float* const* channels) { return kivParametricEqualizerProcess(i, channels); }
    static KivModuleResult Reset(KivModuleInst* i) { return kivParametricEqualizerReset(i); }
    static KivModuleResult GetCurrentLatency(KivModuleInst* i, std::uint32_t* l)
    {
        return kivParametricEqualizerGetCurrentLatency(i, l);
    }
    static KivModuleResult GetEnabled(KivModuleInst* i, bool* e) { return kivParametricEqualizerGetEnabled(i, e); }
    static KivModuleResult SetEnabled(KivModuleInst* i, bool e) { return kivContentEqSetEnabled(i, e); }
    static KivModuleResult SetCompiledParameters(KivModuleInst* i, const CompiledRecord* r)
    {
        return kivContentEqSetCompiledParameters(i, r);
    }
};

using KivContentEqGenericSdkDefinition = EffectDefinition<KivContentEqEffect>;
using KivContentEqGenericSdkFeatureConfiguration = EffectFeatureConfiguration<KivContentEqEffect>;
using KivContentEqGenericSdkParameters = EffectParameterGroup<KivContentEqEffect>;
using KivContentEqGenericSdkProcessor = EffectProcessor<KivContentEqEffect>;
using KivContentEqGenericSdkCompiler = EffectCompiler<KivContentEqEffect>;
using KivContentEqGenericSdkProcessorFactory = ProcessorLibraryFactory<KivContentEqEffect>;
using KivContentEqGenericSdkCompilerFactory = CompilerLibraryFactory<KivContentEqEffect>;
using KivContentEqGenericSdkDefinitionFactory = DefinitionLibraryFactory<KivContentEqEffect>;

}  // namespace Kiv::GenericSdk
