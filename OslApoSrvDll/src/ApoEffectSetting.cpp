/*
 * Obtains the effect-setting object through the DLL helper and sets the quiet condition on it for
 * one endpoint.
 */
#include "ApoEffectSetting.h"

#include "OslTrace.h"

HRESULT ObtainApoEffectSetting(HkrComDllHelper& helper, IApoEffectSetting** setting) noexcept {
    *setting = nullptr;
    const HRESULT hr = helper.CreateInstance(0, CLSID_ApoEffectSetting, IID_IApoEffectSetting,
                                             reinterpret_cast<void**>(setting));
    // A success code with a null object counts as failure too, so callers that get S_OK can use
    // the pointer unchecked.
    if (FAILED(hr) || *setting == nullptr) {
        *setting = nullptr;
        OSL_TRACE(2, "CoCreateInstance(ApoEffectSetting) failed: 0x%08X", hr);
        return FAILED(hr) ? hr : E_NOINTERFACE;
    }
    return S_OK;
}

HRESULT SetQuietCondition(IApoEffectSetting* setting, const std::u16string& endpointId, INT32 value) noexcept {
    if (setting == nullptr) return E_POINTER;
    return setting->SetCondition(endpointId.c_str(), 1, &AdaptiveAuEffQuietCondition, &value);
}
