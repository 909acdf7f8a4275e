// The graphic equalizer as the generic adapters see it: identity, the
// feature and parameter trees and the module verbs. Its three plug-in
// libraries are built from this one type.
#pragma once

#include "kiv/geq/GraphicEqModuleVerbs.h"
#include "kiv/plugin-core/effect/EffectLibraries.h"

namespace Kiv::GenericSdk {

struct KivGraphicEqualizerEffect {
    using FeatureRecord = KivGraphicEqualizerFeatureConfig;
    using ParameterRecord = KivGraphicEqualizerParameters;
    using CompiledRecord = KivGraphicEqualizerCompiledParameters;
    using Common = Kiv::PluginCore::PluginCoreCommon;
    using List = Kiv::PluginCore::ParameterEnumerable;

    static constexpr const char* DisplayName = "KIV Graphic Equalizer";
    static constexpr const char* Identifier = "KivGraphicEqualizer";
    static constexpr const char* Description = "The KIV Graphic Equalizer SDK";
    static constexpr std::uint32_t Version[4] = {2026, 2, 0, 0};
    static constexpr InterfaceId Uuid = KivGraphicEqualizerUuid;
    static constexpr std::uint32_t FeatureImageVersion = KivGraphicEqualizerFeatureImageVersion;
    static constexpr std::uint32_t ParametersVersion = KivGraphicEqualizerParametersImageVersion;
    static constexpr std::uint32_t CompiledParametersVersion = KivGraphicEqualizerCompiledImageVersion;
    static constexpr bool LegacySystemConfiguration = false;
    static constexpr bool HasFeature = true;
    static constexpr bool HasCompileScratch = false;
    static constexpr bool ProcessorOnIProcessor2 = true;
    static constexpr bool ProcessorImageCaches = false;
    static constexpr bool FeatureWriteEmptiesTarget = false;
    // This effect's definition creates 44100 Hz, 512 frames, 2 channels.
    static constexpr std::uint32_t DefaultInputOutput[3] = {44100, 512, 2};

    // Trees (GraphicEqualizerTree.cpp).
    static void BuildFeatureParameters(const Common& creator, List& list);
    static bool FillFeatureRecord(const List& list, FeatureRecord& feature);
    static bool ApplyFeatureRecord(const FeatureRecord& feature, const List& list, ParameterSetter& set);
    static void BuildParameters(const Common& creator, const FeatureRecord& feature, List& list);
    static bool FillParameterRecord(const List& list, const FeatureRecord& feature, ParameterRecord* params);
    static bool ApplyParameterRecord(const ParameterRecord* params, const FeatureRecord& feature, const List& list,
                                     ParameterSetter& set);

    // Module verbs (GraphicEqModuleVerbs.h).
    static constexpr auto Verbs = kivGraphicEqualizerModuleVerbs;
};

using KivGraphicEqualizerGenericSdkDefinition = EffectDefinition<KivGraphicEqualizerEffect>;
using KivGraphicEqualizerGenericSdkFeatureConfiguration = EffectFeatureConfiguration<KivGraphicEqualizerEffect>;
using KivGraphicEqualizerGenericSdkParameters = EffectParameterGroup<KivGraphicEqualizerEffect>;
using KivGraphicEqualizerGenericSdkProcessor = EffectProcessor<KivGraphicEqualizerEffect>;
using KivGraphicEqualizerGenericSdkCompiler = EffectCompiler<KivGraphicEqualizerEffect>;
using KivGraphicEqualizerGenericSdkProcessorFactory = ProcessorLibraryFactory<KivGraphicEqualizerEffect>;
using KivGraphicEqualizerGenericSdkCompilerFactory = CompilerLibraryFactory<KivGraphicEqualizerEffect>;
using KivGraphicEqualizerGenericSdkDefinitionFactory = DefinitionLibraryFactory<KivGraphicEqualizerEffect>;

}  // namespace Kiv::GenericSdk
