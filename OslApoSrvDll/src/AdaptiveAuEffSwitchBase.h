// What the scenario switches share: the endpoint, its level source and effect
// setting, the tick period and the last level read.
#pragma once

#include <memory>
#include <string>

#include "AdaptiveAuEffSrc.h"
#include "AdaptiveAuEffSwitch.h"
#include "ApoEffectSetting.h"
#include "HkrComDllHelper.h"

class CAdaptiveAuEffSwitchBase : public IAdaptiveAuEffSwitch {
public:
    HRESULT GetPeriod(UINT32* periodMs) override;
    HRESULT GetNoiseLevel(float* levelDb) override;

protected:
    // The endpoint's level source: E_INVALIDARG without an endpoint, E_FAIL once initialised.
    HRESULT OpenSource(const WCHAR* endpointId);
    // The effect setting, and the endpoint id kept.
    HRESULT OpenSetting(const WCHAR* endpointId);

    INT32 m_bInitialized = 0;
    INT32 m_nPeriodMs = 100;
    std::u16string m_EndpointId;
    std::unique_ptr<IAdaptiveAuEffSrc> m_pSrc;
    IApoEffectSetting* m_pEffectSetting = nullptr;
    float m_fNoiseLevel = 0.0f;
    HkrComDllHelper m_DllHelper;
    INT32 m_nResetCount = 0;
};
