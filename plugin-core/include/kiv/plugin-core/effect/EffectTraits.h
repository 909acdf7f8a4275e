// The one type through which an effect plugs into the generic adapters
// (definition, feature configuration, parameter group, processor, compiler
// and the three library factories). It holds only the effect's own facts and
// one-line wrappers of its module's verbs:
//
//   Identity
//     static constexpr const char* DisplayName, Identifier, Description;
//     static constexpr std::uint32_t Version[4];            // major.minor.patch.build
//     static constexpr InterfaceId Uuid;                     // also the uuid of every image
//     static constexpr std::uint32_t FeatureImageVersion, ParametersVersion, CompiledParametersVersion;
//     static constexpr bool LegacySystemConfiguration;       // slot 14 creates SystemConfiguration
//     static constexpr bool HasFeature;                      // the module takes a feature record
//     static constexpr bool HasCompileScratch;               // the module asks for compile scratch
//     static constexpr bool ProcessorOnIProcessor2;          // the processor library creates on IID_IProcessor2 too
//   Optional build variants (default true when absent)
//     static constexpr bool ProcessorImageCaches;      // false: the processor turns objects into
//                                                      // temporary images (-6 when it cannot) and
//                                                      // answers a system image without data with -1003000
//     static constexpr bool FeatureWriteEmptiesTarget; // false: a failed feature WriteTo leaves the
//                                                      // target as it was when the size cannot be computed
//   Records
//     using FeatureRecord = ...;   // NoFeatureRecord when HasFeature is false
//     using ParameterRecord = ...; using CompiledRecord = ...;
//   Trees (ParameterSetter applies values in a check and an apply pass)
//     static void BuildFeatureParameters(const PluginCoreCommon&, ParameterEnumerable&);
//     static bool FillFeatureRecord(const ParameterEnumerable&, FeatureRecord&);
//     static bool ApplyFeatureRecord(const FeatureRecord&, const ParameterEnumerable&, ParameterSetter&);
//     static void BuildParameters(const PluginCoreCommon&, const FeatureRecord&, ParameterEnumerable&);
//     static bool FillParameterRecord(const ParameterEnumerable&, const FeatureRecord&, ParameterRecord*);
//     static bool ApplyParameterRecord(const ParameterRecord*, const FeatureRecord&, const ParameterEnumerable&,
//                                      ParameterSetter&);
//   Module verbs, with the feature argument always present (ignored by
//   modules without one) and sizes as std::uint64_t*. Every reader takes the
//   image and its real byte count (the blob's size, ImageBytes), and reads
//   nothing beyond it:
//     CheckFeatureConfiguration, GetFeatureConfigurationImageSize, WriteFeatureConfigurationImage,
//     GetFeatureConfigurationSizeFromImage (image, length, size*),
//     ReadFeatureConfigurationImage (image, length, record),
//     CheckParameters, GetParametersSize, InitialiseParameters, GetParametersImageSize,
//     WriteParametersImage, GetParametersSizeFromImage (image, length, size*),
//     ReadParametersImage (image, length, record, size),
//     GetCompiledParametersSize, GetCompileScratchSize, CompileParameters (config, feature,
//     params, compiled, scratch), GetCompiledParametersImageSize, WriteCompiledParametersImage,
//     GetCompiledParametersSizeFromImage (image, length, size*),
//     ReadCompiledParametersImage (image, length, record, size),
//     GetInstanceSize, Init, Release, Process, Reset, GetCurrentLatency, GetEnabled,
//     SetEnabled, SetCompiledParameters.
#pragma once

#include <concepts>
#include <cstdint>

#include "kiv/plugin-core/effect/EffectSupport.h"

namespace Kiv::GenericSdk {

template <class T>
concept EffectTraits = requires {
    { T::DisplayName } -> std::convertible_to<const char*>;
    { T::Identifier } -> std::convertible_to<const char*>;
    { T::Description } -> std::convertible_to<const char*>;
    { T::Uuid } -> std::convertible_to<InterfaceId>;
    { T::FeatureImageVersion } -> std::convertible_to<std::uint32_t>;
    { T::ParametersVersion } -> std::convertible_to<std::uint32_t>;
    { T::CompiledParametersVersion } -> std::convertible_to<std::uint32_t>;
    { T::LegacySystemConfiguration } -> std::convertible_to<bool>;
    { T::HasFeature } -> std::convertible_to<bool>;
    { T::HasCompileScratch } -> std::convertible_to<bool>;
    { T::ProcessorOnIProcessor2 } -> std::convertible_to<bool>;
    typename T::FeatureRecord;
    typename T::ParameterRecord;
    typename T::CompiledRecord;
};

// The feature half of the traits of an effect whose module takes no feature
// record (HasFeature false): an empty tree, an empty image, nothing to check.
// Such an effect's traits derive from it.
struct NoFeatureTraits {
    using FeatureRecord = NoFeatureRecord;
    static constexpr std::uint32_t FeatureImageVersion = 0;
    static constexpr bool HasFeature = false;

    static void BuildFeatureParameters(const Kiv::PluginCore::PluginCoreCommon&, Kiv::PluginCore::ParameterEnumerable&) {}
    static bool FillFeatureRecord(const Kiv::PluginCore::ParameterEnumerable&, FeatureRecord&) { return true; }
    static bool ApplyFeatureRecord(const FeatureRecord&, const Kiv::PluginCore::ParameterEnumerable&, ParameterSetter&)
    {
        return true;
    }
    static std::int32_t CheckFeatureConfiguration(const FeatureRecord*) { return 0; }
    static std::int32_t GetFeatureConfigurationImageSize(const FeatureRecord*, std::uint64_t* s)
    {
        if (s == nullptr) return ModuleNullArgument;
        *s = 0;
        return 0;
    }
    static std::int32_t WriteFeatureConfigurationImage(std::uint8_t*, const FeatureRecord*) { return 0; }
    static std::int32_t GetFeatureConfigurationSizeFromImage(const std::uint8_t*, std::uint64_t, std::uint64_t* s)
    {
        return GetFeatureConfigurationImageSize(nullptr, s);
    }
    static std::int32_t ReadFeatureConfigurationImage(const std::uint8_t*, std::uint64_t, FeatureRecord*) { return 0; }
    static std::int32_t GetCompileScratchSize(const KivModuleConfig*, const FeatureRecord*, std::uint64_t* s)
    {
        return GetFeatureConfigurationImageSize(nullptr, s);
    }
};

template <class T>
constexpr bool ProcessorImageCaches() {
    if constexpr (requires { T::ProcessorImageCaches; }) {
        return T::ProcessorImageCaches;
    } else {
        return true;
    }
}

template <class T>
constexpr bool FeatureWriteEmptiesTarget() {
    if constexpr (requires { T::FeatureWriteEmptiesTarget; }) {
        return T::FeatureWriteEmptiesTarget;
    } else {
        return true;
    }
}

}  // namespace Kiv::GenericSdk
