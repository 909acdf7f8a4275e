// The endpoints this machine has, listed under the system root: one folder per
// endpoint (PropertyStorePath names it) holding "endpoint.txt" with the lines
//   id=<endpoint id, UTF-8>
//   flow=render | capture
//   state=<DEVICE_STATE_* in decimal>
//   store-class=<{GUID}>      one line per store class the endpoint carries
// beside its device properties ("device.store") and effects stores ("fx/").
// This is the set-up side, as a driver installation would create it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kiv/platform/MMDevice.h"

namespace Kiv::Platform {

struct EndpointDescription {
    std::u16string id;
    EDataFlow flow = eRender;
    DWORD state = DEVICE_STATE_ACTIVE;
    std::vector<GUID> storeClassIds;
};

// Creates or replaces the listing (the stores are kept). E_INVALIDARG for an
// empty id or a flow other than render or capture.
HRESULT AddEndpoint(const EndpointDescription& endpoint);
std::optional<EndpointDescription> FindEndpoint(std::u16string_view endpointId);
// Every listed endpoint, ordered by id.
std::vector<EndpointDescription> ListEndpoints();

}  // namespace Kiv::Platform
