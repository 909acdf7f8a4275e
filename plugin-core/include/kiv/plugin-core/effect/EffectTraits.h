// The one type through which an effect plugs into the generic adapters
// (definition, feature configuration, parameter group, processor, compiler
// and the three library factories). It holds only the effect's own facts and
// names the table of its module's verbs:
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
//   Optional default input/output configuration (48000 Hz, 256 frames, 2 channels when absent)
//     static constexpr std::uint32_t DefaultInputOutput[3];  // sample rate, frame count, channel count
//   Records
//     using FeatureRecord = ...;   // NoFeatureRecord exactly when HasFeature is false
//     using ParameterRecord = ...; using CompiledRecord = ...;
//   Trees (ParameterSetter applies values in a check and an apply pass)
//     static void BuildFeatureParameters(const PluginCoreCommon&, ParameterEnumerable&);
//     static bool FillFeatureRecord(const ParameterEnumerable&, FeatureRecord&);
//     static bool ApplyFeatureRecord(const FeatureRecord&, const ParameterEnumerable&, ParameterSetter&);
//     static void BuildParameters(const PluginCoreCommon&, const FeatureRecord&, ParameterEnumerable&);
//     static bool FillParameterRecord(const ParameterEnumerable&, const FeatureRecord&, ParameterRecord*);
//     static bool ApplyParameterRecord(const ParameterRecord*, const FeatureRecord&, const ParameterEnumerable&,
//                                      ParameterSetter&);
//   Module verbs
//     static constexpr auto Verbs = kiv<Module>ModuleVerbs;  // ModuleVerbs<FeatureRecord, ParameterRecord,
//                                                           //             CompiledRecord> (ModuleVerbs.h)
//   IdentifiedEffect<identity, table> (EffectSupport.h) supplies the
//   identity facts, the records, the verbs and the usual build flags; the
//   effect's struct adds its trees and the flags that differ.
//
//   The adapters call Traits::Verbs.CheckParameters(...) and so on: every
//   verb with the feature argument present (ignored by modules without one),
//   sizes as std::uint64_t*, and every reader given the image and its real
//   byte count (the blob's size, ImageBytes), reading nothing beyond it. The
//   table is held by value, so each call compiles to a direct call and a
//   library links only the module functions it calls.
#pragma once

#include <concepts>
#include <cstdint>
#include <type_traits>

#include "kiv/plugin-core/effect/EffectSupport.h"

namespace Kiv::GenericSdk {

template <class T>
concept EffectTraits =
    requires {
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
        T::Verbs;
    } &&
    std::same_as<std::remove_cv_t<decltype(T::Verbs)>,
                 ModuleVerbs<typename T::FeatureRecord, typename T::ParameterRecord, typename T::CompiledRecord>> &&
    T::HasFeature != std::same_as<typename T::FeatureRecord, NoFeatureRecord>;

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
