// The parametric equalizer as the generic adapters see it: identity, the
// feature and parameter trees and the module verbs. Its three plug-in
// libraries are built from this one type.
#pragma once

#include "kiv/peq/ParametricEqModule.h"
#include "kiv/plugin-core/effect/EffectLibraries.h"

namespace Kiv::GenericSdk {

// One element of the filter array.
class KivParametricEqualizerGenericSdkPFilterParameter final
    : public Kiv::PluginCore::StructureParameterBase<KivParametricEqualizerGenericSdkPFilterParameter> {
public:
    using StructureParameterBase::StructureParameterBase;
};

struct KivParametricEqualizerEffect {
    using FeatureRecord = KivParametricEqualizerFeatureConfig;
    using ParameterRecord = KivParametricEqualizerParameters;
    using CompiledRecord = KivParametricEqualizerCompiledParameters;
    using Common = Kiv::PluginCore::PluginCoreCommon;
    using List = Kiv::PluginCore::ParameterEnumerable;

    static constexpr const char* DisplayName = "KIV Parametric Equalizer";
    static constexpr const char* Identifier = "KivParametricEqualizer";
    static constexpr const char* Description = "The KIV Parametric Equalizer";
    static constexpr std::uint32_t Version[4] = {2025, 4, 0, 0};
    static constexpr InterfaceId Uuid = KivParametricEqualizerUuid;
    static constexpr std::uint32_t FeatureImageVersion = KivParametricEqualizerImageVersion;
    static constexpr std::uint32_t ParametersVersion = KivParametricEqualizerImageVersion;
    static constexpr std::uint32_t CompiledParametersVersion = KivParametricEqualizerImageVersion;
    static constexpr bool LegacySystemConfiguration = false;
    static constexpr bool HasFeature = true;
    static constexpr bool HasCompileScratch = true;
    static constexpr bool ProcessorOnIProcessor2 = true;
    // Built without processor image caches; a failed feature WriteTo leaves
    // its target as it was.
    static constexpr bool ProcessorImageCaches = false;
    static constexpr bool FeatureWriteEmptiesTarget = false;

    // Processor initialise codes of this effect: the configuration refused,
    // the compiled record refused by Init.
    static constexpr std::int32_t InstanceSizeRefused = -9;
    static constexpr std::int32_t InitRefused = -7;

    // Trees (ParametricEqualizerTree.cpp).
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
        return kivParametricEqualizerCheckFeatureConfiguration(f);
    }
    static KivModuleResult GetFeatureConfigurationImageSize(const FeatureRecord* f, std::uint64_t* s)
    {
        return kivParametricEqualizerGetFeatureConfigurationImageSize(f, s);
    }
    static KivModuleResult WriteFeatureConfigurationImage(std::uint8_t* b, const FeatureRecord* f)
    {
        return kivParametricEqualizerWriteFeatureConfigurationImage(b, f);
    }
    static KivModuleResult GetFeatureConfigurationSizeFromImage(const std::uint8_t* i, std::uint64_t n, std::uint64_t* s)
    {
        return kivParametricEqualizerGetFeatureConfigurationSizeFromImage(i, n, s);
    }
    static KivModuleResult ReadFeatureConfigurationImage(const std::uint8_t* i, std::uint64_t n, FeatureRecord* f)
    {
        return kivParametricEqualizerReadFeatureConfigurationImage(i, n, f);
    }
    // A record read from an image is checked against its own head, so that an
    // image of another filter count reshapes the group.
    static KivModuleResult CheckParameters(const FeatureRecord*, const ParameterRecord* p)
    {
        if (p == nullptr) return KivResult::NullArgument;
        const FeatureRecord head{p->numFilters, p->smoothingNumSamples};
        return kivParametricEqualizerCheckParameters(&head, p);
    }
    static KivModuleResult GetParametersSize(const FeatureRecord* f, std::uint64_t* s)
    {
        return kivParametricEqualizerGetParametersSize(f, s);
    }
    static KivModuleResult InitialiseParameters(const FeatureRecord* f, ParameterRecord* p)
    {
        return kivParametricEqualizerInitialiseParameters(f, p);
    }
    static KivModuleResult GetParametersImageSize(const ParameterRecord* p, std::uint64_t* s)
    {
        return kivParametricEqualizerGetParametersImageSize(p, s);
    }
    static KivModuleResult WriteParametersImage(std::uint8_t* b, const ParameterRecord* p)
    {
        return kivParametricEqualizerWriteParametersImage(b, p);
    }
    static KivModuleResult GetParametersSizeFromImage(const std::uint8_t* i, std::uint64_t n, std::uint64_t* s)
    {
        return kivParametricEqualizerGetParametersSizeFromImage(i, n, s);
    }
    static KivModuleResult ReadParametersImage(const std::uint8_t* i, std::uint64_t n, ParameterRecord* p, std::uint64_t s)
    {
        return kivParametricEqualizerReadParametersImage(i, n, p, s);
    }
    static KivModuleResult GetCompiledParametersSize(const KivModuleConfig* c, const FeatureRecord* f, std::uint64_t* s)
    {
        return kivParametricEqualizerGetCompiledParametersSize(c, f, s);
    }
    static KivModuleResult GetCompileScratchSize(const KivModuleConfig* c, const FeatureRecord* f, std::uint64_t* s)
    {
        return kivParametricEqualizerGetCompileScratchSize(c, f, s);
    }
    static KivModuleResult CompileParameters(const KivModuleConfig* c, const FeatureRecord* f, const ParameterRecord* p,
                                             CompiledRecord* compiled, void* scratch)
    {
        return kivParametricEqualizerCompileParameters(c, f, p, compiled, scratch);
    }
    static KivModuleResult GetCompiledParametersImageSize(const CompiledRecord* r, std::uint64_t* s)
    {
        return kivParametricEqualizerGetCompiledParametersImageSize(r, s);
    }
    static KivModuleResult WriteCompiledParametersImage(std::uint8_t* b, const CompiledRecord* r)
    {
        return kivParametricEqualizerWriteCompiledParametersImage(b, r);
    }
    static KivModuleResult GetCompiledParametersSizeFromImage(const std::uint8_t* i, std::uint64_t n, std::uint64_t* s)
    {
        return kivParametricEqualizerGetCompiledParametersSizeFromImage(i, n, s);
    }
    static KivModuleResult ReadCompiledParametersImage(const std::uint8_t* i, std::uint64_t n, CompiledRecord* r, std::uint64_t s)
    {
        return kivParametricEqualizerReadCompiledParametersImage(i, n, r, s);
    }
    static KivModuleResult GetInstanceSize(const KivModuleConfig* c, const FeatureRecord* f, std::uint64_t* s)
    {
        return kivParametricEqualizerGetInstanceSize(c, f, s) == 0 ? 0 : InstanceSizeRefused;
    }
    static KivModuleResult Init(KivModuleInst* i, const KivModuleConfig* c, const FeatureRecord* f,
                                const CompiledRecord* r, bool enabled)
    {
        return kivParametricEqualizerInit(i, c, f, r, enabled) == 0 ? 0 : InitRefused;
    }
    static KivModuleResult Release(KivModuleInst* i) { return kivParametricEqualizerRelease(i); }
    static KivModuleResult Process(KivModuleInst* i, float* const* channels)
    {
        return kivParametricEqualizerProcess(i, channels);
    }
    static KivModuleResult Reset(KivModuleInst* i) { return kivParametricEqualizerReset(i); }
    static KivModuleResult GetCurrentLatency(KivModuleInst* i, std::uint32_t* l)
    {
        return kivParametricEqualizerGetCurrentLatency(i, l);
    }
    static KivModuleResult GetEnabled(KivModuleInst* i, bool* e) { return kivParametricEqualizerGetEnabled(i, e); }
    static KivModuleResult SetEnabled(KivModuleInst* i, bool e) { return kivParametricEqualizerWriteEnabledFlag(i, e); }
    static KivModuleResult SetCompiledParameters(KivModuleInst* i, const CompiledRecord* r)
    {
        return kivParametricEqualizerSetCompiledParameters(i, r);
    }
};

using KivParametricEqualizerGenericSdkDefinition = EffectDefinition<KivParametricEqualizerEffect>;
using KivParametricEqualizerGenericSdkFeatureConfig = EffectFeatureConfiguration<KivParametricEqualizerEffect>;
using KivParametricEqualizerGenericSdkParameters = EffectParameterGroup<KivParametricEqualizerEffect>;
using KivParametricEqualizerGenericSdkProcessor = EffectProcessor<KivParametricEqualizerEffect>;
using KivParametricEqualizerGenericSdkCompiler = EffectCompiler<KivParametricEqualizerEffect>;
using KivParametricEqualizerGenericSdkProcessorFactory = ProcessorLibraryFactory<KivParametricEqualizerEffect>;
using KivParametricEqualizerGenericSdkCompilerFactory = CompilerLibraryFactory<KivParametricEqualizerEffect>;
using KivParametricEqualizerGenericSdkDefinitionFactory = DefinitionLibraryFactory<KivParametricEqualizerEffect>;

}  // namespace Kiv::GenericSdk
