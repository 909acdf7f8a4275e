// The staged scenario (ids 1 and 2): noise mode waits 20 s, then checks the
// level for 10 s; unless five consecutive readings were loud, quiet mode
// follows, which waits 10 s and then ends at five consecutive loud readings.
#pragma once

#include <memory>
#include <string>

#include "AdaptiveAuEffSwitchBase.h"

class CAdaptiveAuEffSwitch_Scenario_1 final : public CAdaptiveAuEffSwitchBase {
public:
    // checkAmdDsp: scenario 2, which reads the DSP's level in quiet mode and sends it modes.
    explicit CAdaptiveAuEffSwitch_Scenario_1(bool checkAmdDsp) noexcept : m_fCheckAmdDSP(checkAmdDsp ? 1 : 0) {}
    ~CAdaptiveAuEffSwitch_Scenario_1() override;

    HRESULT Initialize(const WCHAR* endpointId) override;
    HRESULT Process(INT32* environmentMode) override;
    HRESULT Reset() override;

private:
    void RestartNoiseMode() noexcept;
    void EnterQuiteMode() noexcept;
    void EnterNoiseMode() noexcept;

    INT32 m_fCheckAmdDSP;
    INT32 m_bQuiteMode = 0;
    INT32 m_nNoiseStage1Ticks = 0;
    INT32 m_nNoiseStage2Ticks = 0;
    INT32 m_nModeNoise5LargeCount = 0;
    INT32 m_nQuiteStage1Ticks = 0;
    INT32 m_nModeQuite5LargeCount = 0;
    INT32 m_nInternalResetCount = 0;
};
