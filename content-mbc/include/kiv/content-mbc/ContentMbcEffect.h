// The content multi-band compressor effect: its identity over the shared
// multi-band compressor module adapter, and the classes its three plug-in
// libraries are built from.
#pragma once

#include "kiv/mbc/generic-sdk/MbcEffect.h"

namespace Kiv::GenericSdk {

// Built with the framework's image caches.
KIV_MBC_EFFECT_IDENTITY(KivContentMbc, "KIV Content Mbc", "The KIV Content Multi Band Compressor");

using KivContentMbcEffect = MbcEffect<KivContentMbcIdentity, KivContentMbcUuid>;

KIV_GENERIC_SDK_EFFECT_TYPES(KivContentMbc, KivContentMbcEffect);
using KivContentMbcGenericSdkPCompressorsParameters = Kiv::PluginCore::ArrayParameter;
using KivContentMbcGenericSdkPCompressorsParameter = MbcBandParameter;

}  // namespace Kiv::GenericSdk
