// The multi-band compressor effect: its identity over the shared module
// adapter, and the classes its three plug-in libraries are built from.
#pragma once

#include "kiv/mbc/generic-sdk/MbcEffect.h"

namespace Kiv::GenericSdk {

KIV_MBC_EFFECT_IDENTITY(KivMultiBandCompressor, "KIV Multi Band Compressor", "The KIV Multi Band Compressor");

struct KivMultiBandCompressorEffect : MbcEffect<KivMultiBandCompressorIdentity, KivMultiBandCompressorUuid> {
    // Built without processor image caches; a failed feature WriteTo leaves
    // its target as it was.
    static constexpr bool ProcessorImageCaches = false;
    static constexpr bool FeatureWriteEmptiesTarget = false;
};

KIV_GENERIC_SDK_EFFECT_TYPES(KivMultiBandCompressor, KivMultiBandCompressorEffect);
using KivMultiBandCompressorGenericSdkPCompressorsParameters = Kiv::PluginCore::ArrayParameter;
using KivMultiBandCompressorGenericSdkPCompressorsParameter = MbcBandParameter;

}  // namespace Kiv::GenericSdk
