// The content equalizer as the generic adapters see it: identity, the
// feature and parameter trees and the module verbs. Its three plug-in
// libraries are built from this one type.
#pragma once

#include "kiv/content-eq/ContentEqModuleVerbs.h"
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

    // Trees (ContentEqTree.cpp).
    static void BuildFeatureParameters(const Common& creator, List& list);
    static bool FillFeatureRecord(const List& list, FeatureRecord& feature);
    static bool ApplyFeatureRecord(const FeatureRecord& feature, const List& list, ParameterSetter& set);
    static void BuildParameters(const Common& creator, const FeatureRecord& feature, List& list);
    static bool FillParameterRecord(const List& list, const FeatureRecord& feature, ParameterRecord* params);
    static bool ApplyParameterRecord(const ParameterRecord* params, const FeatureRecord& feature, const List& list,
                                     ParameterSetter& set);

    // Module verbs (ContentEqModuleVerbs.h).
    static constexpr auto Verbs = kivContentEqModuleVerbs;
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
