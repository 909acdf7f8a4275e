// The product every device-manager fixture belongs to.
#pragma once

#include <string_view>

#include "kiv/device-manager/EndpointStoreKeys.h"
#include "kiv/platform/Guid.h"

namespace DeviceManagerTests {

inline const KivUuid kProduct =
    GuidToKivUuid(Kiv::Platform::ParseGuid(std::string_view("6F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F1")).value());

}  // namespace DeviceManagerTests
