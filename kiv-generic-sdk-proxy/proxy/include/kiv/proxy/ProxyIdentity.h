// The identity of each effect's proxy: one build of the proxy libraries per
// offloaded effect, differing only in these values.
#pragma once

#include "kiv/platform/Guid.h"

namespace Kiv::GenericSdk {

struct ProxyIdentity {
    const char* displayName;
    const char* identifier;
    const char* description;
    GUID componentUuid;
    // The uuid of the CPU effect whose DSP module the proxy drives.
    GUID moduleUuid;
};

inline constexpr ProxyIdentity kProxyIdentities[] = {
    {"Kiv Multiband Compressor Proxy Component", "KivMultiBandCompressorProxyComponent",
     "The Proxy for the offloaded KIV Multiband Compressor",
     Kiv::Platform::MakeGuid("2991C5A9-1A0B-4CE7-9367-720891362566"),
     Kiv::Platform::MakeGuid("A88BB058-30B1-40F1-B65F-BE050C8E8B82")},
    {"Kiv Parametric Equalizer SDK Proxy Component", "KivPeqProxyComponent",
     "The Proxy for the offloaded KIV Parametric Equalizer",
     Kiv::Platform::MakeGuid("AFFCCFE3-A033-427D-B70A-2A61EBC05782"),
     Kiv::Platform::MakeGuid("AB941249-1569-48D2-B111-4DF3DFBAB75B")},
    {"Kiv Hard Limiter SDK Proxy Component", "KivHardLimiterProxyComponent",
     "The Proxy for the offloaded KIV Hard Limiter", Kiv::Platform::MakeGuid("2AA9455E-552C-42B5-871A-1B4A08162BE4"),
     Kiv::Platform::MakeGuid("81290D4D-DFE4-41B1-96F3-6FBCE7BBE39F")},
    {"Kiv Graphic Equalizer SDK Proxy Component", "KivGeqProxyComponent",
     "The Proxy for the offloaded KIV Graphic Equalizer",
     Kiv::Platform::MakeGuid("D1F1334B-E6C8-42C7-AA13-5A2112E5AEEC"),
     Kiv::Platform::MakeGuid("7859129E-2137-45F5-A8E1-CCB305C8CB26")},
};

}  // namespace Kiv::GenericSdk
