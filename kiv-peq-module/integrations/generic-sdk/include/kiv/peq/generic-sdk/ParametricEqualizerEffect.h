// The parametric equalizer as the generic adapters see it: identity, the
// feature and parameter trees and the module verbs. Its three plug-in
// libraries are built from this one type.
#pragma once

#include "kiv/peq/ParametricEqModuleVerbs.h"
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

    // Trees (ParametricEqualizerTree.cpp).
    static void BuildFeatureParameters(const Common& creator, List& list);
    static bool FillFeatureRecord(const List& list, FeatureRecord& feature);
    static bool ApplyFeatureRecord(const FeatureRecord& feature, const List& list, ParameterSetter& set);
    static void BuildParameters(const Common& creator, const FeatureRecord& feature, List& list);
    static bool FillParameterRecord(const List& list, const FeatureRecord& feature, ParameterRecord* params);
    static bool ApplyParameterRecord(const ParameterRecord* params, const FeatureRecord& feature, const List& list,
                                     ParameterSetter& set);

    // Module verbs (ParametricEqModuleVerbs.h).
    static constexpr auto Verbs = kivParametricEqualizerModuleVerbs;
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
