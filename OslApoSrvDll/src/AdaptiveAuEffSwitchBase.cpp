/*
 * Start-up steps shared by the scenario switches: a derived Initialize calls OpenSource first,
 * then OpenSetting, and sets m_bInitialized itself once both have succeeded.
 */
#include "AdaptiveAuEffSwitchBase.h"

#include "OslTrace.h"

HRESULT CAdaptiveAuEffSwitchBase::GetPeriod(UINT32* periodMs) {
    if (periodMs == nullptr) return E_POINTER;
    *periodMs = static_cast<UINT32>(m_nPeriodMs);
    return S_OK;
}

HRESULT CAdaptiveAuEffSwitchBase::GetNoiseLevel(float* levelDb) {
    if (levelDb == nullptr) return E_POINTER;
    *levelDb = m_fNoiseLevel;
    return S_OK;
}

HRESULT CAdaptiveAuEffSwitchBase::OpenSource(const WCHAR* endpointId) {
    if (endpointId == nullptr) return E_INVALIDARG;
    // Refused before m_pSrc.reset, so a second call cannot replace the source of a running switch.
    if (m_bInitialized != 0) return E_FAIL;
    m_pSrc.reset(CreateDefaultAdaptiveAuEffSrc());
    if (!m_pSrc) {
        OSL_TRACE(2, "CreateDefaultAdaptiveAuEffSrc failed");
        return E_FAIL;
    }
    const HRESULT hr = m_pSrc->Initialize(endpointId);
    if (FAILED(hr)) OSL_TRACE(2, "CDefaultAdaptiveAuEffSrc::Initialize failed: 0x%08X", hr);
    return hr;
}

HRESULT CAdaptiveAuEffSwitchBase::OpenSetting(const WCHAR* endpointId) {
    // On success m_pEffectSetting holds a reference, which the derived class's destructor
    // releases.
    const HRESULT hr = ObtainApoEffectSetting(m_DllHelper, &m_pEffectSetting);
    if (FAILED(hr)) return hr;
    try {
        m_EndpointId = endpointId;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}
