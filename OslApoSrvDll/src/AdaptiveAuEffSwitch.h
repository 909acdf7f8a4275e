// A scenario switch: decides tick by tick whether the surroundings of one
// capture endpoint are quiet or noisy and applies the decision itself. Every
// method runs on the manager's worker thread; a switch takes no lock.
#pragma once

#include "kiv/platform/Types.h"

using INT32 = std::int32_t;

class IAdaptiveAuEffSwitch {
public:
    // Releases everything the switch holds.
    virtual ~IAdaptiveAuEffSwitch() = default;
    // Prepares the switch for the endpoint; required before Process.
    virtual HRESULT Initialize(const WCHAR* endpointId) = 0;
    // The tick period the switch wants, in ms.
    virtual HRESULT GetPeriod(UINT32* periodMs) = 0;
    // One tick; E_FAIL before a successful Initialize. The environment mode
    // (0 noise, 1 quiet, 2 normal) is reported when the pointer is given.
    virtual HRESULT Process(INT32* environmentMode) = 0;
    // The next Process starts afresh.
    virtual HRESULT Reset() = 0;
    // The level last read, in dB.
    virtual HRESULT GetNoiseLevel(float* levelDb) = 0;
};

// A new switch for the scenario id, owned by the caller; none for an id
// without a scenario class or when allocation fails.
IAdaptiveAuEffSwitch* CreateAdaptiveAuEffSwitch(UINT32 scenarioId) noexcept;

using AdaptiveAuEffSwitchFactory = IAdaptiveAuEffSwitch* (*)(UINT32 scenarioId) noexcept;
