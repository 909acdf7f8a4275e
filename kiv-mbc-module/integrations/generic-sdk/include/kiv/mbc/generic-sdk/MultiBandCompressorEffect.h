// The multi-band compressor effect: its identity over the shared module
// adapter, and the classes its three plug-in libraries are built from.
#pragma once

#include "kiv/mbc/generic-sdk/MbcEffect.h"

namespace Kiv::GenericSdk {

struct KivMultiBandCompressorIdentity {
    static constexpr const char* DisplayName = "KIV Multi Band Compressor";
    static constexpr const char* Identifier = "KivMultiBandCompressor";
    static constexpr const char* Description = "The KIV Multi Band Compressor";
    static constexpr InterfaceId Uuid = KivMultiBandCompressorUuid;
    // Built without processor image caches; a failed feature WriteTo leaves
    // its target as it was.
    static constexpr bool ProcessorImageCaches = false;
    static constexpr bool FeatureWriteEmptiesTarget = false;
};

using KivMultiBandCompressorEffect = MbcEffect<KivMultiBandCompressorIdentity>;

KIV_GENERIC_SDK_EFFECT_TYPES(KivMultiBandCompressor, KivMultiBandCompressorEffect);
using KivMultiBandCompressorGenericSdkPCompressorsParameters = Kiv::PluginCore::ArrayParameter;
using KivMultiBandCompressorGenericSdkPCompressorsParameter = MbcBandParameter;

}  // namespace Kiv::GenericSdk
