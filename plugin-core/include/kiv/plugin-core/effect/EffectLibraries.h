// The class factories of an effect's three libraries. Each library defines
// its export as
//   extern "C" KIV_PLUGIN_EXPORT IFactory* PluginCoreGetClassFactory(PluginCoreAllocate a, PluginCoreFree f) {
//       return CreateClassFactory<ProcessorLibraryFactory<MyEffect>>(a, f);
//   }
#pragma once

#include "kiv/plugin-core/ClassFactory.h"
#include "kiv/plugin-core/effect/EffectCompiler.h"
#include "kiv/plugin-core/effect/EffectDefinition.h"
#include "kiv/plugin-core/effect/EffectProcessor.h"

namespace Kiv::GenericSdk {

// The processor for IID_IProcessor2 (where the effect allows) and IID_IProcessor.
template <EffectTraits Traits>
struct ProcessorLibrary {
    static constexpr Kiv::PluginCore::CreationEntry Both[] = {
        {&IID_IProcessor2, &Kiv::PluginCore::CreateAs<EffectProcessor<Traits>>},
        {&IID_IProcessor, &Kiv::PluginCore::CreateAs<EffectProcessor<Traits>>},
    };
    static constexpr std::span<const Kiv::PluginCore::CreationEntry> Entries =
        Traits::ProcessorOnIProcessor2 ? std::span<const Kiv::PluginCore::CreationEntry>(Both)
                                       : std::span<const Kiv::PluginCore::CreationEntry>(Both).subspan(1);
    static constexpr bool GenericSdkObjects = false;
};

// The compiler for IID_ICompiler.
template <EffectTraits Traits>
struct CompilerLibrary {
    static constexpr Kiv::PluginCore::CreationEntry Entries[] = {
        {&IID_ICompiler, &Kiv::PluginCore::CreateAs<EffectCompiler<Traits>>},
    };
    static constexpr bool GenericSdkObjects = false;
};

// The definition for IID_IDefinition (never for IID_IDefinition2).
template <EffectTraits Traits>
struct DefinitionLibrary {
    static constexpr Kiv::PluginCore::CreationEntry Entries[] = {
        {&IID_IDefinition, &Kiv::PluginCore::CreateAs<EffectDefinition<Traits>>},
    };
    static constexpr bool GenericSdkObjects = false;
};

template <EffectTraits Traits>
using ProcessorLibraryFactory = Kiv::PluginCore::ClassFactory<ProcessorLibrary<Traits>>;
template <EffectTraits Traits>
using CompilerLibraryFactory = Kiv::PluginCore::ClassFactory<CompilerLibrary<Traits>>;
template <EffectTraits Traits>
using DefinitionLibraryFactory = Kiv::PluginCore::ClassFactory<DefinitionLibrary<Traits>>;

}  // namespace Kiv::GenericSdk

// The adapters' types of one effect under the effect's names, inside
// Kiv::GenericSdk: Name##GenericSdkDefinition, ...FeatureConfiguration,
// ...Parameters, ...Processor, ...Compiler and the three library factories
// ...ProcessorFactory, ...CompilerFactory, ...DefinitionFactory.
#define KIV_GENERIC_SDK_EFFECT_TYPES(Name, Effect)                                         \
    using Name##GenericSdkDefinition = EffectDefinition<Effect>;                           \
    using Name##GenericSdkFeatureConfiguration = EffectFeatureConfiguration<Effect>;       \
    using Name##GenericSdkParameters = EffectParameterGroup<Effect>;                       \
    using Name##GenericSdkProcessor = EffectProcessor<Effect>;                             \
    using Name##GenericSdkCompiler = EffectCompiler<Effect>;                               \
    using Name##GenericSdkProcessorFactory = ProcessorLibraryFactory<Effect>;              \
    using Name##GenericSdkCompilerFactory = CompilerLibraryFactory<Effect>;                \
    using Name##GenericSdkDefinitionFactory = DefinitionLibraryFactory<Effect>
