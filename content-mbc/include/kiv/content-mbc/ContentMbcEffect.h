// The content multi-band compressor effect: its identity over the shared
// multi-band compressor module adapter, and the classes its three plug-in
// libraries are built from.
#pragma once

#include "kiv/mbc/generic-sdk/MbcEffect.h"

namespace Kiv::GenericSdk {

// Built with the framework's image caches.
struct KivContentMbcIdentity {
    static constexpr const char* DisplayName = "KIV Content Mbc";
    static constexpr const char* Identifier = "KivContentMbc";
    static constexpr const char* Description = "The KIV Content Multi Band Compressor";
    static constexpr InterfaceId Uuid = KivContentMbcUuid;
};

using KivContentMbcEffect = MbcEffect<KivContentMbcIdentity>;

KIV_GENERIC_SDK_EFFECT_TYPES(KivContentMbc, KivContentMbcEffect);
using KivContentMbcGenericSdkPCompressorsParameters = Kiv::PluginCore::ArrayParameter;
using KivContentMbcGenericSdkPCompressorsParameter = MbcBandParameter;

}  // namespace Kiv::GenericSdk
