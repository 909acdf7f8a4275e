// The multi-band compressor module's verbs as the generic adapters call them,
// for each identity the module serves: its images carry that identity's uuid.
#pragma once

#include "kiv/mbc/MultiBandCompressorModule.h"
#include "kiv/plugin-core/effect/ModuleVerbs.h"

namespace Kiv::GenericSdk {

template <const GUID& Uuid>
inline constexpr ModuleVerbs<KivMultiBandCompressorFeatureConfig, KivMultiBandCompressorParameters,
                             KivMultiBandCompressorCompiledParameters>
    kivMultiBandCompressorModuleVerbs = {
        .CheckFeatureConfiguration = kivMultiBandCompressorCheckFeatureConfiguration,
        .GetFeatureConfigurationImageSize = kivMultiBandCompressorGetFeatureConfigurationImageSize,
        .WriteFeatureConfigurationImage = Verb([](std::uint8_t* b, const KivMultiBandCompressorFeatureConfig* f) noexcept {
            return kivMultiBandCompressorWriteFeatureConfigurationImage(Uuid, b, f);
        }),
        .GetFeatureConfigurationSizeFromImage = Verb([](const std::uint8_t* i, std::uint64_t n, std::uint64_t* s) noexcept {
            return kivMultiBandCompressorGetFeatureConfigurationSizeFromImage(Uuid, i, n, s);
        }),
        .ReadFeatureConfigurationImage =
            Verb([](const std::uint8_t* i, std::uint64_t n, KivMultiBandCompressorFeatureConfig* f) noexcept {
                return kivMultiBandCompressorReadFeatureConfigurationImage(Uuid, i, n, f);
            }),
        // A record read from an image is checked against its own band count, so
        // that an image of another count reshapes the group.
        .CheckParameters = Verb([](const KivMultiBandCompressorFeatureConfig*,
                                   const KivMultiBandCompressorParameters* p) noexcept {
            if (p == nullptr) return KivResult::NullArgument;
            const KivMultiBandCompressorFeatureConfig own{p->bandCount};
            return kivMultiBandCompressorCheckParameters(&own, p);
        }),
        .GetParametersSize = kivMultiBandCompressorGetParametersSize,
        .InitialiseParameters = kivMultiBandCompressorInitialiseParameters,
        .GetParametersImageSize = kivMultiBandCompressorGetParametersImageSize,
        .WriteParametersImage = Verb([](std::uint8_t* b, const KivMultiBandCompressorParameters* p) noexcept {
            return kivMultiBandCompressorWriteParametersImage(Uuid, b, p);
        }),
        .GetParametersSizeFromImage = Verb([](const std::uint8_t* i, std::uint64_t n, std::uint64_t* s) noexcept {
            return kivMultiBandCompressorGetParametersSizeFromImage(Uuid, i, n, s);
        }),
        .ReadParametersImage = Verb([](const std::uint8_t* i, std::uint64_t n, KivMultiBandCompressorParameters* p,
                                       std::uint64_t s) noexcept {
            return kivMultiBandCompressorReadParametersImage(Uuid, i, n, p, s);
        }),
        .GetCompiledParametersSize = kivMultiBandCompressorGetCompiledParametersSize,
        .GetCompileScratchSize = kivMultiBandCompressorGetCompileScratchSize,
        .CompileParameters = Adapt<kivMultiBandCompressorCompileParameters>,
        .GetCompiledParametersImageSize = kivMultiBandCompressorGetCompiledParametersImageSize,
        .WriteCompiledParametersImage =
            Verb([](std::uint8_t* b, const KivMultiBandCompressorCompiledParameters* r) noexcept {
                return kivMultiBandCompressorWriteCompiledParametersImage(Uuid, b, r);
            }),
        .GetCompiledParametersSizeFromImage =
            Verb([](const std::uint8_t* i, std::uint64_t n, std::uint64_t* s) noexcept {
                return kivMultiBandCompressorGetCompiledParametersSizeFromImage(Uuid, i, n, s);
            }),
        .ReadCompiledParametersImage = Verb([](const std::uint8_t* i, std::uint64_t n,
                                               KivMultiBandCompressorCompiledParameters* r, std::uint64_t s) noexcept {
            return kivMultiBandCompressorReadCompiledParametersImage(Uuid, i, n, r, s);
        }),
        .GetInstanceSize = kivMultiBandCompressorGetInstanceSize,
        .Init = Verb([](KivModuleInst* i, const KivModuleConfig* c, const KivMultiBandCompressorFeatureConfig* f,
                        const KivMultiBandCompressorCompiledParameters* r, bool enabled) noexcept {
            return kivMultiBandCompressorInit(i, c, f, r, enabled ? 1 : 0);
        }),
        .Release = kivMultiBandCompressorRelease,
        .Process = Verb([](KivModuleInst* i, float* const* channels) noexcept {
            return kivMultiBandCompressorProcess(i, const_cast<float**>(channels));
        }),
        .Reset = kivMultiBandCompressorReset,
        .GetCurrentLatency = kivMultiBandCompressorGetCurrentLatency,
        .GetEnabled = GetByteFlag<kivMultiBandCompressorGetEnabled>,
        .SetEnabled = Verb([](KivModuleInst* i, bool e) noexcept { return kivMultiBandCompressorSetEnabled(i, e ? 1 : 0); }),
        .SetCompiledParameters = kivMultiBandCompressorSetCompiledParameters,
};

}  // namespace Kiv::GenericSdk
