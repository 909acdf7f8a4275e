/*
 * Runs a two-mode state machine on counters that Process moves by one step per call. A tick either
 * uses up a wait, takes a reading or changes the mode, and EnterQuiteMode and EnterNoiseMode pass
 * a change on to the effect setting and, with m_fCheckAmdDSP set, to the DSP. Initialize must
 * succeed before Process does any work. Reset leaves the state alone and only raises a counter,
 * which the next Process acts on.
 */
#include "AdaptiveAuEffSwitch_Scenario_1.h"

#include "OslTrace.h"

namespace {

// Waits count Process calls: at the default period of 100 ms, 200 ticks are 20 s.
constexpr INT32 kNoiseWaitTicks = 200;
constexpr INT32 kNoiseCheckTicks = 100;
constexpr INT32 kQuiteWaitTicks = 100;
constexpr INT32 kLoudRun = 5;
constexpr float kLoudDb = -55.0f;
constexpr INT32 kDspNoiseMode = 4;
constexpr INT32 kDspQuiteMode = 5;

}  // namespace

CAdaptiveAuEffSwitch_Scenario_1::~CAdaptiveAuEffSwitch_Scenario_1() {
    m_bQuiteMode = 0;
    m_pSrc.reset();
    if (m_pEffectSetting != nullptr) {
        // Withdraws the quiet condition, so that it does not outlive the switch. The pointer is
        // null when Initialize failed before the setting was obtained.
        SetQuietCondition(m_pEffectSetting, m_EndpointId, 0);
        m_pEffectSetting->Release();
    }
    m_DllHelper.FreeLibraries();  // after the object made from them is gone
    OSL_TRACE(0, "CAdaptiveAuEffSwitch_Scenario_1 for endpoint id '%s' uninitialized", m_EndpointId.c_str());
}

HRESULT CAdaptiveAuEffSwitch_Scenario_1::Initialize(const WCHAR* endpointId) {
    HRESULT hr = OpenSource(endpointId);
    if (FAILED(hr)) return hr;
    if (m_fCheckAmdDSP != 0) {
        // A trial read. If it fails, the flag stays 0 for the life of this switch: quiet mode then
        // reads the NSM level, and no modes are sent to the DSP.
        float level = 0.0f;
        hr = m_pSrc->GetSource(AAESrcId_AMD_DSP_APO_Noise_Level, 4, &level);
        if (FAILED(hr)) {
            OSL_TRACE(1, "GetSource(AAESrcId_AMD_DSP_APO_Noise_Level) failed: 0x%08X, set m_fCheckAmdDSP = FALSE", hr);
            m_fCheckAmdDSP = 0;
        }
    }
    hr = OpenSetting(endpointId);
    if (FAILED(hr)) return hr;
    m_bQuiteMode = 0;
    RestartNoiseMode();
    m_nQuiteStage1Ticks = kQuiteWaitTicks;
    m_nModeQuite5LargeCount = 0;
    m_bInitialized = 1;
    OSL_TRACE(0, "CAdaptiveAuEffSwitch_Scenario_1 initialized successfully for endpoint id: '%s'", endpointId);
    return S_OK;
}

HRESULT CAdaptiveAuEffSwitch_Scenario_1::Reset() {
    ++m_nResetCount;
    return S_OK;
}

void CAdaptiveAuEffSwitch_Scenario_1::RestartNoiseMode() noexcept {
    m_nNoiseStage1Ticks = kNoiseWaitTicks;
    m_nNoiseStage2Ticks = kNoiseCheckTicks;
    m_nModeNoise5LargeCount = 0;
}

void CAdaptiveAuEffSwitch_Scenario_1::EnterQuiteMode() noexcept {
    m_bQuiteMode = 1;
    m_nQuiteStage1Ticks = kQuiteWaitTicks;
    m_nModeQuite5LargeCount = 0;
    // The mode has already changed at this point; a failure here or in SetSource is traced and
    // does not undo it.
    const HRESULT hr = SetQuietCondition(m_pEffectSetting, m_EndpointId, 1);
    OSL_TRACE(0, "*-*-*-*-*-*-*-*-* Switch to quite mode: SetCondition hr=0x%08X", hr);
    if (m_fCheckAmdDSP != 0) {
        const HRESULT sent = m_pSrc->SetSource(AAESrcCtrlId_AMD_DSP_APO_Mode, 4, &kDspQuiteMode);
        if (FAILED(sent)) OSL_TRACE(2, "SetSource(AAESrcCtrlId_AMD_DSP_APO_Mode) to 5 failed: 0x%08X", sent);
    }
}

void CAdaptiveAuEffSwitch_Scenario_1::EnterNoiseMode() noexcept {
    m_bQuiteMode = 0;
    RestartNoiseMode();
    const HRESULT hr = SetQuietCondition(m_pEffectSetting, m_EndpointId, 0);
    OSL_TRACE(0, "*-*-*-*-*-*-*-*-* Switch to noise mode: SetCondition hr=0x%08X", hr);
    if (m_fCheckAmdDSP != 0) {
        const HRESULT sent = m_pSrc->SetSource(AAESrcCtrlId_AMD_DSP_APO_Mode, 4, &kDspNoiseMode);
        if (FAILED(sent)) OSL_TRACE(2, "SetSource(AAESrcCtrlId_AMD_DSP_APO_Mode) to 4 failed: 0x%08X", sent);
    }
}

HRESULT CAdaptiveAuEffSwitch_Scenario_1::Process(INT32* environmentMode) {
    if (m_bInitialized == 0) return E_FAIL;
    // Written before the reset and the decision below, so the caller gets the mode that the
    // previous tick left; a change made now shows on the next call.
    if (environmentMode != nullptr) *environmentMode = m_bQuiteMode != 0 ? 1 : 0;
    // Several Reset calls between two ticks cause one restart, because the whole count is taken
    // over at once.
    if (m_nInternalResetCount < m_nResetCount) {
        m_nInternalResetCount = m_nResetCount;
        m_bQuiteMode = 0;
        RestartNoiseMode();
        m_nQuiteStage1Ticks = kQuiteWaitTicks;
        m_nModeQuite5LargeCount = 0;
        OSL_TRACE(0, "Internal reset triggered by external Reset call: m_nResetCount=%d", m_nResetCount);
    }
    if (m_bQuiteMode == 0) {
        if (m_nNoiseStage1Ticks > 0) {
            --m_nNoiseStage1Ticks;
            return S_OK;
        }
        if (m_nNoiseStage2Ticks > 0) {
            float level = 0.0f;
            // No reading is no evidence either way: the tick is skipped.
            if (FAILED(m_pSrc->GetSource(AAESrcId_NSM_Noise_Level, 4, &level))) return S_OK;
            m_fNoiseLevel = level;
            // Five loud readings in a row latch the result: after that a softer reading no longer
            // clears the count. Four loud and one soft give 0; five loud and one soft stay at 5.
            if (level > kLoudDb)
                ++m_nModeNoise5LargeCount;
            else if (m_nModeNoise5LargeCount < kLoudRun)
                m_nModeNoise5LargeCount = 0;
            OSL_TRACE(0, "NoiseLevel=%.2f dB, m_nModeNoise5LargeCount=%d", static_cast<double>(level),
                      m_nModeNoise5LargeCount);
            // Reached after a successful read only, so the stage lasts for 100 readings, however
            // many ticks failed in between.
            --m_nNoiseStage2Ticks;
            return S_OK;
        }
        // The decision takes a tick of its own: with no failed reads, it falls on tick 301, after
        // 200 waiting and 100 checking.
        if (m_nModeNoise5LargeCount >= kLoudRun)
            RestartNoiseMode();
        else
            EnterQuiteMode();
        return S_OK;
    }
    if (m_nQuiteStage1Ticks > 0) {
        --m_nQuiteStage1Ticks;
        return S_OK;
    }
    float level = 0.0f;
    const INT32 source = m_fCheckAmdDSP != 0 ? AAESrcId_AMD_DSP_APO_Noise_Level : AAESrcId_NSM_Noise_Level;
    if (FAILED(m_pSrc->GetSource(source, 4, &level))) return S_OK;
    m_fNoiseLevel = level;
    // There is no latch here: one reading at or below -55 dB starts the run again, while a failed
    // read leaves it as it was.
    m_nModeQuite5LargeCount = level > kLoudDb ? m_nModeQuite5LargeCount + 1 : 0;
    OSL_TRACE(0, "Quite mode check: NoiseLevel=%.2f, LargeCount=%d", static_cast<double>(level),
              m_nModeQuite5LargeCount);
    if (m_nModeQuite5LargeCount >= kLoudRun) EnterNoiseMode();
    return S_OK;
}
