// The endpoints this machine has, listed under the system root: one folder per
// endpoint (PropertyStorePath names it) holding "endpoint.txt" with the lines
//   id=<endpoint id, UTF-8>
//   flow=render | capture
//   state=<DEVICE_STATE_* in decimal>
//   store-class=<{GUID}>      one line per store class the endpoint carries
// beside its device properties ("device.store") and effects stores ("fx/").
// The default endpoints are "<root>/endpoints/~defaults", one line
// "<flow> <role>=<endpoint id>" each ('~' never starts an endpoint folder).
// This is the set-up side, as a driver installation or the user would change
// it; a running process learns of every change through IMMNotificationClient.
// Every function refuses an id that IsValidEndpointId refuses.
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

// Creates or replaces the listing (the stores are kept). E_INVALIDARG for a
// refused id or a flow other than render or capture.
HRESULT AddEndpoint(const EndpointDescription& endpoint);
// Removes the listing; the stores stay for the endpoint's return.
// E_NOTFOUND when it is not listed.
HRESULT RemoveEndpoint(std::u16string_view endpointId);
// Rewrites the listing with another DEVICE_STATE_* value.
HRESULT SetEndpointState(std::u16string_view endpointId, DWORD state);
std::optional<EndpointDescription> FindEndpoint(std::u16string_view endpointId);
// Every listed endpoint, ordered by id.
std::vector<EndpointDescription> ListEndpoints();

// The default endpoint of a flow (eRender or eCapture) for one role; an empty
// id clears it. The endpoint need not be listed.
HRESULT SetDefaultEndpoint(EDataFlow flow, ERole role, std::u16string_view endpointId);
// The id set for the flow and role, listed or not; empty when none.
std::u16string GetDefaultEndpoint(EDataFlow flow, ERole role);

}  // namespace Kiv::Platform
