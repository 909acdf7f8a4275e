// The test gain effect as the generic adapters see it: its identity, its
// parameter trees and the table of its module's verbs. Its three libraries
// are built from this one type.
#pragma once

#include "kiv/plugin-core/effect/EffectLibraries.h"
#include "kiv/test-gain/KivGainModule.h"

namespace Kiv::GenericSdk {

// The gain module's verbs.
inline constexpr ModuleVerbs<KivGainFeatureConfig, KivGainParameters, KivGainCompiledParameters>
    kivGainModuleVerbs = {
        .CheckFeatureConfiguration = kivGainCheckFeatureConfiguration,
        .GetFeatureConfigurationImageSize = kivGainGetFeatureConfigurationImageSize,
        .WriteFeatureConfigurationImage = kivGainWriteFeatureConfigurationImage,
        .GetFeatureConfigurationSizeFromImage = kivGainGetFeatureConfigurationSizeFromImage,
        .ReadFeatureConfigurationImage = kivGainReadFeatureConfigurationImage,
        .CheckParameters = kivGainCheckParameters,
        .GetParametersSize = kivGainGetParametersSize,
        .InitialiseParameters = kivGainInitialiseParameters,
        .GetParametersImageSize = kivGainGetParametersImageSize,
        .WriteParametersImage = kivGainWriteParametersImage,
        .GetParametersSizeFromImage = kivGainGetParametersSizeFromImage,
        .ReadParametersImage = kivGainReadParametersImage,
        .GetCompiledParametersSize = kivGainGetCompiledParametersSize,
        .GetCompileScratchSize = kivGainGetCompileScratchSize,
        .CompileParameters = Adapt<kivGainCompileParameters>,
        .GetCompiledParametersImageSize = kivGainGetCompiledParametersImageSize,
        .WriteCompiledParametersImage = kivGainWriteCompiledParametersImage,
        .GetCompiledParametersSizeFromImage = kivGainGetCompiledParametersSizeFromImage,
        .ReadCompiledParametersImage = kivGainReadCompiledParametersImage,
        .GetInstanceSize = kivGainGetInstanceSize,
        .Init = kivGainInit,
        .Release = kivGainRelease,
        .Process = kivGainProcess,
        .Reset = kivGainReset,
        .GetCurrentLatency = kivGainGetCurrentLatency,
        .GetEnabled = kivGainGetEnabled,
        .SetEnabled = kivGainSetEnabled,
        .SetCompiledParameters = kivGainSetCompiledParameters,
};

// The adapters take this type as a template argument and use its static members, so no object of
// it is needed. The order in which the Build functions add parameters is a contract: the Fill and
// Apply functions find them again by index, so a change to one has to be made in all three.
struct KivTestGainEffect {
    using FeatureRecord = KivGainFeatureConfig;
    using ParameterRecord = KivGainParameters;
    using CompiledRecord = KivGainCompiledParameters;
    using Common = Kiv::PluginCore::PluginCoreCommon;
    using List = Kiv::PluginCore::ParameterEnumerable;

    static constexpr const char* DisplayName = "Test Gain";
    static constexpr const char* Identifier = "TestGain";
    static constexpr const char* Description = "A gain in dB with an enable cross-fade";
    static constexpr std::uint32_t Version[4] = {2026, 1, 0, 0};
    // Stands in the header of the effect's images; an image with another uuid is refused when
    // read.
    static constexpr InterfaceId Uuid = KivGainEffectUuid;
    // The three image versions come from the module's constants, so the headers the adapters check
    // agree with what the module declares. An image with another version is refused.
    static constexpr std::uint32_t FeatureImageVersion = KivGainFeatureImageVersion;
    static constexpr std::uint32_t ParametersVersion = KivGainParametersImageVersion;
    static constexpr std::uint32_t CompiledParametersVersion = KivGainCompiledImageVersion;
    static constexpr bool LegacySystemConfiguration = false;
    static constexpr bool HasFeature = true;
    static constexpr bool HasCompileScratch = true;
    static constexpr bool ProcessorOnIProcessor2 = true;

    // Feature parameters: 1 rampLength.
    static void BuildFeatureParameters(const Common& creator, List& list) {
        // The lower bound of 1 keeps a ramp length of 0 out. The local Ref ends with this
        // function, so the list must hold its own reference from Add on.
        Kiv::PluginCore::Ref<Kiv::PluginCore::IntegerParameter> ramp(creator.CreateIntegerParameter(
            1, "Ramp Length", "rampLength", "Samples over which a new gain glides", 1, 8192,
            KivGainDefaultRampLength, KivGainDefaultRampLength));
        list.Add(ramp.Get());
    }
    // Index 0 is the place BuildFeatureParameters gave the ramp length. On failure the record is
    // left as it was.
    static bool FillFeatureRecord(const List& list, FeatureRecord& feature) {
        auto* ramp = IntegerAt(list, 0);
        if (ramp == nullptr) return false;
        // The parameter is signed and the record unsigned: -1 would turn into 4294967295, which
        // the parameter's range from 1 excludes.
        feature.rampLength = static_cast<std::uint32_t>(ramp->GetValue());
        return true;
    }
    // The way back from record to list; the result tells whether the setter accepted the value. A
    // length above 2147483647 becomes negative in the cast and so falls outside the range of 1 to
    // 8192.
    static bool ApplyFeatureRecord(const FeatureRecord& feature, const List& list, ParameterSetter& set) {
        return set.Integer(list.At(0), static_cast<std::int32_t>(feature.rampLength));
    }

    // Parameters: 1 gainDb, 2 crossFadeSmoothing.
    static void BuildParameters(const Common& creator, const FeatureRecord&, List& list) {
        // The feature record is not used: the two parameters and their ranges are the same for
        // each ramp length.
        Kiv::PluginCore::Ref<Kiv::PluginCore::FloatParameter> gain(creator.CreateFloatParameter(
            1, "Gain", "gainDb", "Gain in dB", -96.0f, 24.0f, KivGainDefaultGainDb, KivGainDefaultGainDb));
        Kiv::PluginCore::Ref<Kiv::PluginCore::FloatParameter> fade(creator.CreateFloatParameter(
            2, "Cross-Fade Smoothing", "crossFadeSmoothing", "Enable cross-fade time in ms", 0.0f, 1000.0f,
            KivGainDefaultCrossFadeSmoothing, KivGainDefaultCrossFadeSmoothing));
        // This order fixes gain at index 0 and fade at index 1. The ids given above, 1 and 2, are
        // not these indices.
        list.Add(gain.Get());
        list.Add(fade.Get());
    }
    static bool FillParameterRecord(const List& list, const FeatureRecord&, ParameterRecord* params) {
        auto* gain = FloatAt(list, 0);
        auto* fade = FloatAt(list, 1);
        // Both lookups are checked before the first write, so a failure never leaves a half-filled
        // record.
        if (gain == nullptr || fade == nullptr) return false;
        params->gainDb = gain->GetValue();
        params->crossFadeSmoothing = fade->GetValue();
        return true;
    }
    static bool ApplyParameterRecord(const ParameterRecord* params, const FeatureRecord&, const List& list,
                                     ParameterSetter& set) {
        // The same indices as in FillParameterRecord. If the gain is refused, the smoothing is not
        // tried, and the caller gets false.
        return set.Float(list.At(0), params->gainDb) && set.Float(list.At(1), params->crossFadeSmoothing);
    }

    // Module verbs.
    static constexpr auto Verbs = kivGainModuleVerbs;
};

using KivTestGainGenericSdkDefinition = EffectDefinition<KivTestGainEffect>;
using KivTestGainGenericSdkProcessor = EffectProcessor<KivTestGainEffect>;
using KivTestGainGenericSdkCompiler = EffectCompiler<KivTestGainEffect>;
using KivTestGainGenericSdkProcessorFactory = ProcessorLibraryFactory<KivTestGainEffect>;
using KivTestGainGenericSdkCompilerFactory = CompilerLibraryFactory<KivTestGainEffect>;
using KivTestGainGenericSdkDefinitionFactory = DefinitionLibraryFactory<KivTestGainEffect>;

}  // namespace Kiv::GenericSdk
