// The process's endpoint notifications: one thread watches the endpoint
// listing under the system root (inotify) while any client is registered and
// turns what another process (or this one) changed into IMMNotificationClient
// calls; a property-store watcher reports changed device properties.
#pragma once

#include "kiv/platform/MMDevice.h"

namespace Kiv::Platform::EndpointNotifier {

HRESULT Register(IMMNotificationClient* client) noexcept;
HRESULT Unregister(IMMNotificationClient* client) noexcept;

}  // namespace Kiv::Platform::EndpointNotifier
