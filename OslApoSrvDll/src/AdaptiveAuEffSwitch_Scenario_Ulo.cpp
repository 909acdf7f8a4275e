/*
 * Sorts level readings into low, middle and high and lets their shares in two sliding windows pick
 * the mode. Parameters come in through Apply, either from the constructor or from the endpoint's
 * property store during Initialize. On each tick Process reads the level, pushes its state into
 * both windows and compares the shares with the ratios; a change of mode goes out through
 * SetQuiteMode or SetNoiseMode. The low and high counters must match the contents of their
 * windows, so Push, Apply and the reset in Process change them together.
 */
#include "AdaptiveAuEffSwitch_Scenario_Ulo.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "AdaptiveAuEffKeys.h"
#include "OslTrace.h"
#include "kiv/platform/MMDevice.h"

namespace {

// The codec vendor's processing object: its stores hold the parameter blob.
constexpr CLSID kCodecApoClass = Kiv::Platform::MakeGuid("12325C6D-6D93-4AB3-BFF6-D04968D361DD");

// One entry per 100 ms, rounded down: 2000 ms gives 20 entries, 250 ms gives 2. At least 1, so a
// window is never without room.
INT32 WindowTicks(INT32 ms) { return std::max(1, ms / 100); }

// A window length from the blob: rounded, 100 ms at least.
INT32 WindowMs(float ms) {
    // Adding 0.5 and cutting rounds to nearest: 1999.6 becomes 2000. The work is done in double
    // because a float cannot hold 2147483647 exactly, and the clamp keeps the cast within INT32.
    const double rounded = std::trunc(static_cast<double>(ms) + 0.5);
    return static_cast<INT32>(std::clamp(rounded, 100.0, 2147483647.0));
}

}  // namespace

CAdaptiveAuEffSwitch_Scenario_Ulo::CAdaptiveAuEffSwitch_Scenario_Ulo(const NoiseParams* fromFile) noexcept {
    if (fromFile != nullptr) {
        NoiseParams params = *fromFile;
        params.windowNoiseMs = std::max(params.windowNoiseMs, 100);
        params.windowQuietMs = std::max(params.windowQuietMs, 100);
        Apply(params);
        // Makes Initialize skip the property store, so the file's values stay in force.
        m_bParamsLoaded = 1;
    }
}

CAdaptiveAuEffSwitch_Scenario_Ulo::~CAdaptiveAuEffSwitch_Scenario_Ulo() {
    m_pSrc.reset();
    // The setting's code may live in a library that m_DllHelper loaded, so the release has to come
    // before FreeLibraries.
    if (m_pEffectSetting != nullptr) m_pEffectSetting->Release();
    m_DllHelper.FreeLibraries();
}

void CAdaptiveAuEffSwitch_Scenario_Ulo::Apply(const NoiseParams& params) noexcept {
    m_fLower = params.lower;
    m_fUpper = params.upper;
    m_nWindowNoiseMs = params.windowNoiseMs;
    m_nWindowQuietMs = params.windowQuietMs;
    m_fLowRatio = std::clamp(params.lowRatio, 0.0f, 1.0f);
    m_fHighRatio = std::clamp(params.highRatio, 0.0f, 1.0f);
    m_nWindowNLen = WindowTicks(m_nWindowNoiseMs);
    m_nWindowQLen = WindowTicks(m_nWindowQuietMs);
    // Shrinks a window that is longer than its new capacity by dropping the oldest entries, taking
    // each one out of its counter as it goes. Skipping the counters would leave shares that no
    // longer fit the window.
    const auto fit = [](std::deque<INT32>& window, INT32& low, INT32& high, INT32 capacity) {
        while (static_cast<INT32>(window.size()) > capacity) {
            low -= window.front() < 0 ? 1 : 0;
            high -= window.front() > 0 ? 1 : 0;
            window.pop_front();
        }
    };
    fit(WindowN, m_nWindowNLow, m_nWindowNHigh, m_nWindowNLen);
    fit(WindowQ, m_nWindowQLow, m_nWindowQHigh, m_nWindowQLen);
}

// Goes from the endpoint id to the device, activates the property stores of the codec's processing
// object on it, and reads one blob from the user store. Each interface is released as soon as the
// next one has been asked for, so the error returns have nothing left to free. The members change
// only at the end, through Apply, so a failed load keeps the earlier parameters.
HRESULT CAdaptiveAuEffSwitch_Scenario_Ulo::LoadParamsFromPropertyStore(const WCHAR* endpointId) {
    if (endpointId == nullptr || *endpointId == u'\0') return E_INVALIDARG;
    IMMDeviceEnumerator* enumerator = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                  reinterpret_cast<void**>(&enumerator));
    if (FAILED(hr)) {
        OSL_TRACE(2, "CoCreateInstance(MMDeviceEnumerator) failed: 0x%08X", hr);
        return hr;
    }
    IMMDevice* device = nullptr;
    hr = enumerator->GetDevice(endpointId, &device);
    enumerator->Release();
    if (FAILED(hr)) {
        OSL_TRACE(2, "IMMDeviceEnumerator::GetDevice failed: 0x%08X, endpoint='%s'", hr, endpointId);
        return hr;
    }
    PROPVARIANT activation;
    // The activation parameter names the processing object whose stores are wanted.
    hr = InitPropVariantFromCLSID(kCodecApoClass, &activation);
    IAudioSystemEffectsPropertyStore* stores = nullptr;
    if (SUCCEEDED(hr))
        hr = device->Activate(IID_IAudioSystemEffectsPropertyStore, CLSCTX_INPROC_SERVER, &activation,
                              reinterpret_cast<void**>(&stores));
    PropVariantClear(&activation);
    device->Release();
    // A success code without an object is turned into an error, so the pointer can be used below
    // without another check.
    if (SUCCEEDED(hr) && stores == nullptr) hr = E_NOINTERFACE;
    if (FAILED(hr)) {
        OSL_TRACE(2, "IMMDevice::Activate(IAudioSystemEffectsPropertyStore) failed: 0x%08X", hr);
        return hr;
    }
    IPropertyStore* store = nullptr;
    hr = stores->OpenUserPropertyStore(STGM_READ, &store);
    stores->Release();
    if (SUCCEEDED(hr) && store == nullptr) hr = E_HANDLE;
    if (FAILED(hr)) {
        OSL_TRACE(2, "OpenUserPropertyStore failed: 0x%08X", hr);
        return hr;
    }
    PROPVARIANT value;
    PropVariantInit(&value);
    hr = store->GetValue(PKEY_ADAPTIVE_AUDIO_EFFECT_NOISE_PARAMS, &value);
    store->Release();
    if (FAILED(hr)) {
        OSL_TRACE(2, "%s: GetValue failed: 0x%08X", u"UserStore", hr);
        return hr;
    }
    // Six floats, 24 bytes: lower, upper, noise window in ms, quiet window in ms, low ratio, high
    // ratio. A longer blob is accepted and its tail ignored. The copy has to come before
    // PropVariantClear, which frees the blob.
    float fields[6] = {};
    const bool shaped = value.vt == VT_BLOB && value.blob.cbSize >= sizeof(fields) && value.blob.pBlobData != nullptr;
    if (shaped) std::memcpy(fields, value.blob.pBlobData, sizeof(fields));
    PropVariantClear(&value);
    if (!shaped) {
        OSL_TRACE(2, "%s: type/size mismatch", u"UserStore");
        return TYPE_E_TYPEMISMATCH;
    }
    // Non-finite values would make every comparison false and a window length undefined.
    if (!std::all_of(std::begin(fields), std::end(fields), [](float f) { return std::isfinite(f); })) {
        OSL_TRACE(2, "%s: non-finite noise parameter refused", u"UserStore");
        return E_INVALIDARG;
    }
    NoiseParams params;
    params.lower = fields[0];
    params.upper = fields[1];
    params.windowNoiseMs = WindowMs(fields[2]);
    params.windowQuietMs = WindowMs(fields[3]);
    params.lowRatio = fields[4];
    params.highRatio = fields[5];
    Apply(params);
    m_bParamsLoaded = 1;
    return S_OK;
}

HRESULT CAdaptiveAuEffSwitch_Scenario_Ulo::Initialize(const WCHAR* endpointId) {
    // A failed load ends Initialize, so the switch does not start on the default values of the
    // members.
    if (m_bParamsLoaded == 0) {
        const HRESULT hr = LoadParamsFromPropertyStore(endpointId);
        if (FAILED(hr)) {
            OSL_TRACE(2, "Parameters not loaded before Initialize and LoadParamsFromPropertyStore failed: 0x%08X", hr);
            return hr;
        }
    }
    HRESULT hr = OpenSource(endpointId);
    if (FAILED(hr)) return hr;
    hr = OpenSetting(endpointId);
    if (FAILED(hr)) return hr;
    m_bInitialized = 1;
    OSL_TRACE(0, "initialized successfully for endpoint id: '%s'", endpointId);
    return S_OK;
}

HRESULT CAdaptiveAuEffSwitch_Scenario_Ulo::Reset() {
    ++m_nResetCount;
    OSL_TRACE(0, "CAdaptiveAuEffSwitch_Scenario_Ulo::Reset called, count=%d", m_nResetCount);
    return S_OK;
}

HRESULT CAdaptiveAuEffSwitch_Scenario_Ulo::UpdateNoiseLevel(float* levelDb) {
    float level = 0.0f;
    // This method is public and virtual and may be called before Initialize, when there is no
    // source yet.
    const HRESULT hr = m_pSrc ? m_pSrc->GetSource(AAESrcId_NSM_Noise_Level, 4, &level) : E_FAIL;
    if (FAILED(hr)) return hr;
    m_fNoiseLevel = level;
    *levelDb = level;
    return S_OK;
}

void CAdaptiveAuEffSwitch_Scenario_Ulo::SetQuiteMode() {
    const HRESULT hr = SetQuietCondition(m_pEffectSetting, m_EndpointId, 1);
    std::printf("*-*-*-*-*-*-*-*-* Switch to quite mode: SetCondition hr=0x%08X\n", static_cast<unsigned>(hr));
    std::fflush(stdout);
}

void CAdaptiveAuEffSwitch_Scenario_Ulo::SetNoiseMode() {
    const HRESULT hr = SetQuietCondition(m_pEffectSetting, m_EndpointId, 0);
    std::printf("*-*-*-*-*-*-*-*-* Switch to noise mode: SetCondition hr=0x%08X\n", static_cast<unsigned>(hr));
    std::fflush(stdout);
}

void CAdaptiveAuEffSwitch_Scenario_Ulo::Push(std::deque<INT32>& window, INT32& low, INT32& high, INT32 capacity,
                                             INT32 state) {
    // The counters follow the push, so if it throws they still match the window. With capacity 20,
    // the 21st push drops the oldest entry and takes it back out of its counter, which saves
    // counting the window again on each tick.
    window.push_back(state);
    low += state < 0 ? 1 : 0;
    high += state > 0 ? 1 : 0;
    while (static_cast<INT32>(window.size()) > capacity) {
        low -= window.front() < 0 ? 1 : 0;
        high -= window.front() > 0 ? 1 : 0;
        window.pop_front();
    }
}

HRESULT CAdaptiveAuEffSwitch_Scenario_Ulo::Process(INT32* environmentMode) {
    if (m_bInitialized == 0) return E_FAIL;
    // Old readings must not weigh on the new start, so windows, counters and mode are cleared
    // together. The effect setting is not called here.
    if (m_nInternalResetCount < m_nResetCount) {
        m_nInternalResetCount = m_nResetCount;
        WindowN.clear();
        WindowQ.clear();
        m_nWindowNLow = m_nWindowNHigh = m_nWindowQLow = m_nWindowQHigh = 0;
        m_eMode = 0;
    }
    // Translates the internal mode to the caller's numbering: 0 becomes 2, 1 stays 1, 2 becomes 0.
    // It is the mode before this tick's decision.
    if (environmentMode != nullptr) *environmentMode = m_eMode == 0 ? 2 : m_eMode == 1 ? 1 : 0;
    float level = 0.0f;
    // No reading is no evidence either way: the tick is skipped.
    if (FAILED(UpdateNoiseLevel(&level))) return S_OK;
    // With the default thresholds -80 dB gives -1, -55 dB gives 1, and -75 and -60 dB themselves
    // count as middle, 0.
    const INT32 state = level < m_fLower ? -1 : level > m_fUpper ? 1 : 0;
    try {
        Push(WindowN, m_nWindowNLow, m_nWindowNHigh, m_nWindowNLen, state);
        Push(WindowQ, m_nWindowQLow, m_nWindowQHigh, m_nWindowQLen, state);
    } catch (const std::bad_alloc&) {
        return S_OK;
    }
    // Shares are taken over the readings held, not over the capacity, so a window that is still
    // filling can decide: a first low reading gives 1/1 = 1.0.
    const float nN = static_cast<float>(std::max<std::size_t>(WindowN.size(), 1));
    const float nQ = static_cast<float>(std::max<std::size_t>(WindowQ.size(), 1));
    const float lowN = static_cast<float>(m_nWindowNLow) / nN;
    const float highN = static_cast<float>(m_nWindowNHigh) / nN;
    const float highQ = static_cast<float>(m_nWindowQHigh) / nQ;
    // A middle reading has already thinned out both shares, but it does not itself cause a change
    // of mode.
    if (state == 0) return S_OK;

    INT32 selected = m_eMode;
    // Windows of equal length hold the same readings, so WindowN serves both tests, low first.
    // With 20 entries and the default ratios, 12 low ones (0.6) select quiet and 11 high ones
    // (0.55) select noise. With different lengths, WindowN decides when to leave noise mode and
    // WindowQ when to leave quiet mode.
    if (m_nWindowNLen == m_nWindowQLen) {
        if (lowN >= m_fLowRatio)
            selected = 1;
        else if (highN >= m_fHighRatio)
            selected = 2;
    } else if (m_eMode == 2) {
        if (lowN >= m_fLowRatio) selected = 1;
    } else if (m_eMode == 1) {
        if (highQ >= m_fHighRatio) selected = 2;
    } else if (lowN >= m_fLowRatio) {
        selected = 1;
    } else if (highQ >= m_fHighRatio) {
        selected = 2;
    }
    // The effect setting is called on a change only, not on each tick that confirms the mode.
    if (selected == m_eMode) return S_OK;
    m_eMode = selected;
    if (selected == 1)
        SetQuiteMode();
    else
        SetNoiseMode();
    return S_OK;
}
