// The threshold scenario (id 3): every reading is low, middle or high against
// two thresholds; two sliding windows of readings choose quiet mode from the
// share of low ones and noise mode from the share of high ones.
#pragma once

#include <deque>
#include <memory>
#include <string>

#include "AdaptiveAuEffSwitchBase.h"
#include "NoiseParams.h"

class CAdaptiveAuEffSwitch_Scenario_Ulo : public CAdaptiveAuEffSwitchBase {
public:
    // With parameters (already checked, from noise_params.txt), or with the
    // defaults, which Initialize then replaces from the endpoint's stores.
    explicit CAdaptiveAuEffSwitch_Scenario_Ulo(const NoiseParams* fromFile = nullptr) noexcept;
    ~CAdaptiveAuEffSwitch_Scenario_Ulo() override;

    HRESULT Initialize(const WCHAR* endpointId) override;
    HRESULT Process(INT32* environmentMode) override;
    HRESULT Reset() override;

    // Reads the level; a failed read fails and leaves the last level.
    virtual HRESULT UpdateNoiseLevel(float* levelDb);
    virtual void SetNoiseMode();
    virtual void SetQuiteMode();

    // PKEY_ADAPTIVE_AUDIO_EFFECT_NOISE_PARAMS from the user store of the codec
    // vendor's processing object on the endpoint.
    HRESULT LoadParamsFromPropertyStore(const WCHAR* endpointId);

private:
    void Apply(const NoiseParams& params) noexcept;
    void Push(std::deque<INT32>& window, INT32& low, INT32& high, INT32 capacity, INT32 state);

    INT32 m_bParamsLoaded = 0;
    float m_fLower = -75.0f;
    float m_fUpper = -60.0f;
    INT32 m_nWindowNoiseMs = 2000;
    INT32 m_nWindowQuietMs = 2000;
    INT32 m_nWindowNLen = 20;
    INT32 m_nWindowQLen = 20;
    float m_fLowRatio = 0.6f;
    float m_fHighRatio = 0.55f;
    INT32 m_eMode = 0;  // 0 normal, 1 quiet, 2 noise
    std::deque<INT32> WindowN;
    INT32 m_nWindowNLow = 0;
    INT32 m_nWindowNHigh = 0;
    std::deque<INT32> WindowQ;
    INT32 m_nWindowQLow = 0;
    INT32 m_nWindowQHigh = 0;
    INT32 m_nInternalResetCount = 0;
};
