#include "AdaptiveAuEffSwitch.h"

IAdaptiveAuEffSwitch* CreateAdaptiveAuEffSwitch(UINT32) noexcept { return nullptr; }
